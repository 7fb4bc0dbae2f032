#pragma once

#include <QWidget>

namespace Ui {
class StyleTestWidget;
}

// A developer's form with one of each standard control, enabled and disabled,
// for judging the style sheet at a glance. Nothing in the viewer opens it.
class StyleTestWidget : public QWidget
{
    Q_OBJECT
public:
    explicit StyleTestWidget(QWidget* parent = nullptr);
    ~StyleTestWidget() override;

private:
    Ui::StyleTestWidget* m_ui = nullptr;
};

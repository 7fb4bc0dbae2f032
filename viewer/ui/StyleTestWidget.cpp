/*
 * Builds the form from its generated layout class and deletes that object with the widget.
 */
#include "ui/StyleTestWidget.h"

#include "ui_StyleTestWidget.h"

StyleTestWidget::StyleTestWidget(QWidget* parent)
    : QWidget(parent)
    , m_ui(new Ui::StyleTestWidget)
{
    m_ui->setupUi(this);
}

StyleTestWidget::~StyleTestWidget()
{
    delete m_ui;
}

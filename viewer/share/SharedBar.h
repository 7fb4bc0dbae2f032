#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QToolButton;

// A strip of two 48 x 48 buttons laid over the 3D view, each opening the shown
// model's page on one hosting service in the system browser. A button shows
// only while its address is set; the strip's height follows the visible
// buttons (Sketchfab on top, then P3D). A right click offers to remove the
// address from the collection: the strip only emits the matching signal, the
// owner clears the address and sets the new (empty) one back. Main thread.
class SharedBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ButtonSize = 48;

    explicit SharedBar(QWidget* parent);

    void setP3dUrl(const QString& url);
    void setSketchfabUrl(const QString& url);

    QToolButton* p3dButton() const { return m_p3d; }
    QToolButton* sketchfabButton() const { return m_sketchfab; }

    // The services' site names, as the texts show them.
    static QString p3dSiteName();
    static QString sketchfabSiteName();

    // Re-stacks the visible buttons from the top and fits the height to them.
    void onUrlChanged();

signals:
    void p3dUrlCleared();
    void sketchfabUrlCleared();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void initP3D();
    void initSketchfab();
    void initButton(QToolButton* button, const QString& icon, const QString& siteName, const QString& removeText,
                    void (SharedBar::*cleared)());
    static void setUrl(QToolButton* button, const QString& url);

    QToolButton* m_p3d = nullptr;
    QToolButton* m_sketchfab = nullptr;
    QList<QWidget*> m_stack;
};

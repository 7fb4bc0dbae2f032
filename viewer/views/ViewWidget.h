#pragma once

#include <QFrame>
#include <QMenu>
#include <QPoint>
#include <QString>

#include "render/Frame.h"
#include "views/ViewModes.h"

namespace Ui {
class CViewWidget;
}

// Translated title of a camera preset (translated once, on the first call).
QString CameraModeTitle(CameraMode mode);

// One view of the 3D area: a transparent frame over the view host that owns the
// view's SFrame (camera, device-pixel rectangle, flags), shows its camera
// preset as a clickable title with a preset menu, orbits (left drag) and pans
// (right drag) its camera, re-centres on a double click or Z, and marks itself
// active with a border. Main thread.
class CViewWidget : public QFrame
{
    Q_OBJECT
public:
    explicit CViewWidget(QWidget* parent = nullptr);
    explicit CViewWidget(const SFrame& frame, QWidget* parent = nullptr);
    ~CViewWidget() override;

    void setFrame(const SFrame& frame);
    SFrame& frame() { return m_frame; }
    const SFrame& frame() const { return m_frame; }
    // Rectangle (device pixels, y from the bottom of the parent) and aspect ratio.
    void updateFrame();

    void setActive(bool active);
    bool isActive() const { return m_active; }
    void setBorderVisible(bool visible);
    bool isBorderVisible() const { return m_borderVisible; }

    CameraMode cameraMode() const { return m_cameraMode; }
    CameraMode defaultCameraMode() const { return m_defaultCameraMode; }
    void setDefaultCameraMode(const CameraMode& mode) { m_defaultCameraMode = mode; }

    void centerView();
    void setLabel(const QString& text);
    QString labelText() const;
    QMenu* cameraMenu() { return &m_menu; }

    // A camera of the preset around `from`'s target at `from`'s distance.
    CCamera createCamera(const CCamera& from, CameraMode preset) const;

    QSize sizeHint() const override;
    void showMenuEvent(QMouseEvent* event);

public slots:
    void setCameraMode(CameraMode preset);

signals:
    void cameraModeChanged(CameraMode camera);
    void toggled(bool active);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void initMenu();
    void markMode(CameraMode mode);

    Ui::CViewWidget* m_ui = nullptr;
    QString m_activeStyle;
    QString m_inactiveStyle;
    QMenu m_menu;
    SFrame m_frame;
    QPoint m_lastPos;
    CameraMode m_cameraMode = Perspective;
    bool m_active = false;
    bool m_borderVisible = true;
    CameraMode m_defaultCameraMode = Perspective;
};

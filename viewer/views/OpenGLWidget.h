#pragma once

#include "render/GLHeaders.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QVector>

#include <functional>

#include "render/Frame.h"
#include "views/ViewModes.h"

class CViewBackground;
class CViewWidget;
class CWorldAxis;
class MasterRender;

// The main window's 3D area: holds the program's OpenGL context, lays out one,
// two or four views over its surface with one MasterRender each, owns the
// background and axis decorations, starts the core's GL side on its first
// initializeGL and ends it in its destructor, repaints while the application
// is active and something may have changed the picture (see eventFilter),
// opens dropped files, zooms the view under the wheel and renders off-screen
// pictures. Main thread.
class OpenGLWidget : public QOpenGLWidget
{
    Q_OBJECT
public:
    explicit OpenGLWidget(QWidget* parent = nullptr);
    ~OpenGLWidget() override;

    void setViewLayout(LayoutMode mode);
    LayoutMode viewLayout() const { return m_layoutMode; }

    CViewWidget* activeView() const;
    int viewCount() const { return m_views.size(); }
    CViewWidget* view(int index) const;

    void resetCamera();
    // The active view's shading mode; its option bits are kept.
    void setRenderingMode(RenderingMode mode);
    void setRenderingOption(RenderingMode option, bool on);
    void setCamera(CameraMode mode);
    void setMultisampling(int samples);

    // The scene (no background, no axis) rendered off-screen into an image of
    // frame.width x frame.height, transparent where nothing was drawn. Null
    // when the core's GL side is not up.
    QImage drawToImage(const SFrame& frame);

    QSize minimumSizeHint() const override;

    int renderCount() const { return m_renders.size(); }
    MasterRender* render(int index) const;
    // Whether a repaint is due: while the application is active, from any
    // event that may change the picture until a frame drawn after it.
    bool isRepainting() const { return m_repaintTimer->isActive(); }

    // Where dropped files go; the import/export hub unless replaced.
    using FileOpener = std::function<bool(const QString& path)>;
    void setFileOpener(FileOpener opener) { m_fileOpener = std::move(opener); }

signals:
    void viewChanged(CViewWidget* view);

public slots:
    void onViewToggled(bool active);
    void onViewCameraChanged(CameraMode camera);
    void onAppStateChanged(Qt::ApplicationState state);

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void wheelEvent(QWheelEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Watches the application's events for those that may change the picture.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void draw();
    void deleteRenders();
    bool changesPicture(QObject* watched, QEvent* event) const;
    void noteChange(bool input);

    QVector<CViewWidget*> m_views;
    QVector<MasterRender*> m_renders;
    LayoutMode m_layoutMode = SingleView;
    int m_activeIndex = 0;
    CViewBackground* m_background = nullptr;
    CWorldAxis* m_axis = nullptr;
    QTimer* m_repaintTimer = nullptr;
    bool m_active = true;        // the application is active
    bool m_changed = true;       // an event since the current frame began may change the picture
    bool m_inputChanged = false; // ... and one of them was user input
    double m_paintMs = 0;        // how long the last frame took
    QElapsedTimer m_sinceFrame;  // since the last frame began
    FileOpener m_fileOpener;
    bool m_ssaoConnected = false;
};

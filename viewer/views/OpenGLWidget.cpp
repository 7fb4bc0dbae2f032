/*
 * Draws one or more views of the scene inside a single GL widget. Each child CViewWidget holds an
 * SFrame with its rectangle, camera and flags; paintGL() pairs each view with a MasterRender,
 * which draws into its own buffers and is then copied to the view's rectangle. Frames are drawn on
 * demand: an application-wide event filter decides which events may change the picture and runs
 * the repaint timer, and paintGL() stops it again when nothing new came. Changing the layout
 * replaces the views at once, but the renders follow only in the next frame, where the GL context
 * is current.
 */
#include "views/OpenGLWidget.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>

#include "core/Config.h"
#include "core/Core.h"
#include "io/SceneIO.h"
#include "render/DefaultFrameBuffer.h"
#include "render/Graphics.h"
#include "render/MasterRender.h"
#include "scene/Decorations.h"
#include "scene/Scene.h"
#include "views/ViewUtils.h"
#include "views/ViewWidget.h"

namespace {

// The opener dropEvent() uses unless another is set. False, also when there is no core yet, lets
// the drop go on to its next file.
bool openWithHub(const QString& path)
{
    return core() && core()->sceneIO() && core()->sceneIO()->loadFile(path);
}

} // namespace

OpenGLWidget::OpenGLWidget(QWidget* parent)
    : QOpenGLWidget(parent)
    , m_fileOpener(openWithHub)
{
    // Only the objects are made here; their init() waits for initializeGL(), when there is a
    // context and the core is up.
    m_background = new CViewBackground();
    m_axis = new CWorldAxis();
    setAcceptDrops(true);
    m_repaintTimer = new QTimer(this);
    connect(m_repaintTimer, &QTimer::timeout, this, QOverload<>::of(&QWidget::update));
    // Interval 0 fires on each pass of the event loop; the first frame without a new change stops
    // it.
    m_repaintTimer->start(0);
    // setViewLayout() returns early when the mode is unchanged, so a mode other than the wanted
    // one is put in first to make it build the single view.
    m_layoutMode = QuadView;
    setViewLayout(SingleView);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &OpenGLWidget::onAppStateChanged);
    // On the application object the filter sees the events of every object in this thread, before
    // their receivers do.
    qApp->installEventFilter(this);
}

OpenGLWidget::~OpenGLWidget()
{
    makeCurrent();
    // Every GL object goes while this context is current, before the core's
    // GL side (and Graphics) is torn down.
    deleteRenders();
    delete m_background;
    delete m_axis;
    m_background = nullptr;
    m_axis = nullptr;
    if (core())
        core()->cleanup();
    doneCurrent();
}

// The GL context must be current: the destructor makes it so, and paintGL() is called with it.
void OpenGLWidget::deleteRenders()
{
    for (MasterRender* render : m_renders)
        delete render;
    m_renders.clear();
}

CViewWidget* OpenGLWidget::activeView() const
{
    return view(m_activeIndex);
}

CViewWidget* OpenGLWidget::view(int index) const
{
    return index >= 0 && index < m_views.size() ? m_views[index] : nullptr;
}

// After a layout change this still reflects the old views until the next frame: from two views to
// four, index 3 gives nullptr until paintGL() has run.
MasterRender* OpenGLWidget::render(int index) const
{
    return index >= 0 && index < m_renders.size() ? m_renders[index] : nullptr;
}

QSize OpenGLWidget::minimumSizeHint() const
{
    return QSize(300, 300);
}

// Rebuilds the child views for another layout. The last view's frame is the template for all new
// ones, and the last view of each layout gets no preset camera, so the free view's camera carries
// over from layout to layout. Pointers to the old views are invalid afterwards.
void OpenGLWidget::setViewLayout(LayoutMode mode)
{
    if (mode == m_layoutMode)
        return;
    // Holds back painting while the old views are gone and the new ones are not yet placed.
    setUpdatesEnabled(false);
    m_layoutMode = mode;
    // A widget takes only one layout, so the old one must go before a new one is constructed on
    // this widget. Deleting it leaves the views alive; they are deleted below.
    delete layout();

    SFrame templateFrame;
    // Copied by value, because the view it comes from is deleted next.
    if (!m_views.isEmpty())
        templateFrame = m_views.last()->frame();
    for (CViewWidget* v : m_views)
        delete v;
    m_views.clear();

    auto preset = [&](CameraMode camera) {
        auto* v = new CViewWidget(templateFrame);
        v->setCameraMode(camera);
        v->setDefaultCameraMode(camera);
        return v;
    };

    switch (mode) {
    case SingleView: {
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(0);
        auto* single = new CViewWidget(templateFrame);
        single->setBorderVisible(false);
        grid->addWidget(single, 0, 0);
        m_views = {single};
        m_activeIndex = 0;
        break;
    }
    case TwinView: {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(3, 3, 3, 3);
        row->setSpacing(3);
        CViewWidget* top = preset(Top);
        auto* right = new CViewWidget(templateFrame);
        row->addWidget(top);
        row->addWidget(right);
        m_views = {top, right};
        m_activeIndex = 0;
        break;
    }
    case QuadView: {
        auto* grid = new QGridLayout(this);
        grid->setContentsMargins(3, 3, 3, 3);
        grid->setSpacing(3);
        CViewWidget* top = preset(Top);
        CViewWidget* front = preset(Front);
        CViewWidget* left = preset(Left);
        auto* kept = new CViewWidget(templateFrame);
        grid->addWidget(top, 0, 0);
        grid->addWidget(front, 0, 1);
        grid->addWidget(left, 1, 0);
        grid->addWidget(kept, 1, 1);
        m_views = {top, front, left, kept};
        // The view that continues the former frame starts as the active one; in the twin layout it
        // is the top view instead.
        m_activeIndex = 3;
        break;
    }
    }

    // Place the views now, so their rectangles are right for the next frame
    // whether or not the event loop runs before it (a layout shows and
    // places new children only from the event loop).
    for (CViewWidget* v : m_views)
        v->show();
    layout()->activate();

    // Connected only now, so the camera modes set by the presets did not reach
    // onViewCameraChanged().
    for (int i = 0; i < m_views.size(); ++i) {
        CViewWidget* v = m_views[i];
        connect(v, &CViewWidget::cameraModeChanged, this, &OpenGLWidget::onViewCameraChanged);
        connect(v, &CViewWidget::toggled, this, &OpenGLWidget::onViewToggled);
        v->setActive(i == m_activeIndex);
    }
    setUpdatesEnabled(true);
    emit viewChanged(activeView());
    update();
}

void OpenGLWidget::resetCamera()
{
    for (CViewWidget* v : m_views)
        v->centerView();
}

// Replaces the active view's base mode but keeps its option flags. With WireframeOverlay on,
// choosing another mode gives that mode plus WireframeOverlay; option bits inside the given mode
// are masked out, as setRenderingOption() handles those. No repaint is requested here: the next
// frame comes from an event the filter counts.
void OpenGLWidget::setRenderingMode(RenderingMode mode)
{
    CViewWidget* v = activeView();
    if (!v)
        return;
    const RenderingModes options = ShowNormals | WireframeOverlay | DisableTextures;
    const RenderingModes previous = v->frame().flags;
    v->frame().flags = (RenderingModes(mode) & ~options) | (previous & options);
}

void OpenGLWidget::setRenderingOption(RenderingMode option, bool on)
{
    if (CViewWidget* v = activeView())
        v->frame().flags.setFlag(option, on);
}

void OpenGLWidget::setCamera(CameraMode mode)
{
    if (CViewWidget* v = activeView())
        v->setCameraMode(mode);
}

void OpenGLWidget::setMultisampling(int samples)
{
    // Called from outside paintGL(), where Qt has not made the context current.
    makeCurrent();
    for (MasterRender* render : m_renders)
        render->setMultisampling(samples);
    doneCurrent();
}

// Makes the sender the active view and clears the others, so one view at a time is active. The new
// state is ignored: whichever view sends the signal becomes active.
void OpenGLWidget::onViewToggled(bool)
{
    auto* sender = qobject_cast<CViewWidget*>(QObject::sender());
    const int index = m_views.indexOf(sender);
    // indexOf() gives -1 for a sender that is not among the current views.
    if (index < 0)
        return;
    m_activeIndex = index;
    for (CViewWidget* v : m_views) {
        if (v == sender)
            continue;
        // Without this, deactivating a view could call this slot again, and since the slot ignores
        // the state it would make that very view active. The former blocking state is put back
        // afterwards.
        const bool blocked = v->blockSignals(true);
        v->setActive(false);
        v->blockSignals(blocked);
    }
    emit viewChanged(sender);
}

// Reports the view whose camera changed, which need not be the active one.
void OpenGLWidget::onViewCameraChanged(CameraMode)
{
    if (auto* sender = qobject_cast<CViewWidget*>(QObject::sender()))
        emit viewChanged(sender);
}

// Drawing stops while the application is inactive, and the event filter notes nothing then. Both
// flags are therefore set on return, so that a frame is drawn at once and shows whatever changed
// in between.
void OpenGLWidget::onAppStateChanged(Qt::ApplicationState state)
{
    m_active = state == Qt::ApplicationActive;
    if (m_active) {
        m_changed = m_inputChanged = true;
        m_repaintTimer->start(0);
    } else {
        m_repaintTimer->stop();
    }
}

namespace {

bool isInput(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::InputMethod:
        return true;
    case QEvent::MouseMove:
        // Moving with a button held is a drag and counts as input; without a button it is left to
        // isPassing().
        return static_cast<const QMouseEvent*>(event)->buttons() != Qt::NoButton;
    default:
        return false;
    }
}

// The events of drawing itself.
bool isPainting(const QEvent* event)
{
    return event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest ||
           event->type() == QEvent::UpdateLater;
}

// Focus, activation and the pointer's passing: the views show none of them.
bool isPassing(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::FocusAboutToChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ActivationChange:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::ToolTip:
    case QEvent::StatusTip:
        return true;
    case QEvent::MouseMove:
        return static_cast<const QMouseEvent*>(event)->buttons() == Qt::NoButton;
    default:
        return false;
    }
}

} // namespace

// Nothing but events changes what the views show: user input, the results of
// background work handed over as queued calls or posted tasks, timers. Of the
// events of other widgets and of the platform windows only user input and
// queued or posted calls count; the rest (their painting, layout, hovering,
// focus, their own animation timers) changes nothing here, and neither do
// drawing, focus, activation and the pointer's passing anywhere, or this
// widget's own repaint timer. Everything else counts, to be safe.
bool OpenGLWidget::changesPicture(QObject* watched, QEvent* event) const
{
    // Must come first: the repaint timer is neither a widget nor a window, so its own events would
    // count at the last line, each frame would call for another, and the timer would never stop.
    // Paint events would do the same through the next test.
    if (watched == m_repaintTimer || isPainting(event) || isPassing(event))
        return false;
    // This widget and its child views: everything not ruled out above counts, such as a resize.
    if (watched->isWidgetType() && (watched == this || isAncestorOf(static_cast<QWidget*>(watched))))
        return true;
    if (isInput(event) || event->type() == QEvent::MetaCall || event->type() >= QEvent::User)
        return true;
    // Plain objects remain: a timer event of some QObject counts, while a resize of a tool bar or
    // of a platform window does not.
    return !watched->isWidgetType() && !watched->isWindowType();
}

// Notes the change before the receiver handles the event; that is early enough, because drawing
// waits for the timer. The result is the base class's, so nothing is swallowed here.
bool OpenGLWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (m_active && changesPicture(watched, event))
        noteChange(isInput(event));
    return QOpenGLWidget::eventFilter(watched, event);
}

// A change from user input is drawn on the next pass of the event loop; one
// from background work (a load's progress, say) waits until the last frame
// is three frame times old, so background work is not slowed by drawing.
void OpenGLWidget::noteChange(bool input)
{
    m_changed = true;
    // Stays set until the next frame, so a background change after an input does not delay the
    // input's frame.
    m_inputChanged = m_inputChanged || input;
    // A running timer is left alone when it is already due at once or when the new change is only
    // background work; restarting it for each progress step would push the frame back again and
    // again. Only input cuts a running wait short.
    if (m_repaintTimer->isActive() && (m_repaintTimer->interval() == 0 || !input))
        return;
    int wait = 0;
    // The age counts from the start of the last frame. If that took 20 ms and began 15 ms ago, the
    // wait is 60 - 15 = 45 ms; a frame older than 60 ms gives 0. A 100 ms frame that has just
    // begun would ask for 300 ms and is held to 250. Before the first frame there is nothing to
    // measure, so the wait is 0.
    if (!m_inputChanged && m_sinceFrame.isValid())
        wait = int(std::min(250.0, std::max(0.0, 3.0 * m_paintMs - double(m_sinceFrame.elapsed()))));
    m_repaintTimer->start(wait);
}

// Qt calls this again when the widget gets a new context, so the core is initialised only if it is
// not yet, and the config signal is connected once. The background and the axis follow the core's
// initialisation.
void OpenGLWidget::initializeGL()
{
    if (core() && !core()->isInitialized()) {
        if (core()->initialize()) {
            core()->graphics()->setMakeCurrentFunc([this] {
                makeCurrent();
                return true;
            });
            core()->graphics()->setDoneCurrentFunc([this] {
                doneCurrent();
                return true;
            });
            m_background->init();
            m_axis->init();
        } else {
            qCritical() << "Fail to initialize core system!";
        }
    }
    if (!m_ssaoConnected && core() && core()->config()) {
        m_ssaoConnected = true;
        // The signal comes from outside a frame, so the context has to be made current around the
        // calls.
        connect(core()->config(), &CConfig::ssaoChanged, this, [this](bool on) {
            makeCurrent();
            for (MasterRender* render : m_renders)
                render->setSSAO(on);
            doneCurrent();
        });
    }
}

// Nothing to do: draw() reads each view's rectangle anew in every frame.
void OpenGLWidget::resizeGL(int, int) {}

void OpenGLWidget::paintGL()
{
    // This frame shows every change so far; the timer goes on only for
    // changes that come while it is drawn, and stops once nothing changed.
    m_changed = m_inputChanged = false;
    m_sinceFrame.start();
    // Its destructor runs on every way out, including the early return without a core, so the
    // timer does not keep spinning there either. It stores the frame's duration for noteChange()
    // and stops the timer unless a change was noted while drawing.
    struct AfterFrame
    {
        OpenGLWidget* widget;
        ~AfterFrame()
        {
            widget->m_paintMs = double(widget->m_sinceFrame.nsecsElapsed()) / 1e6;
            if (!widget->m_changed)
                widget->m_repaintTimer->stop();
        }
    } afterFrame{this};
    if (!core() || !core()->isInitialized())
        return;
    Graphics* g = core()->graphics();
    const float* outer = CConfig::BackgroundOuterColor;
    g->setClearColor(outer[0], outer[1], outer[2], 1.0f);
    // Covers the whole widget; what no view is copied onto, such as the gaps between views, keeps
    // this colour.
    g->clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Renders are rebuilt only when the number of views differs: from single to quad, one is
    // deleted and four are made. With equal numbers they are reused, since each gets its view's
    // frame anew while drawing.
    if (m_renders.size() != m_views.size()) {
        deleteRenders();
        for (int i = 0; i < m_views.size(); ++i)
            m_renders.append(new MasterRender());
    }
    draw();
}

void OpenGLWidget::draw()
{
    const double ratio = getPixRatio(this);
    // QOpenGLWidget draws into a framebuffer of its own, not number 0, and may replace it on a
    // resize, so the number is asked for in each frame.
    DefaultFrameBuffer target(defaultFramebufferObject());
    const int axisMax = int(100 * ratio);
    const int axisMin = int(75 * ratio);
    const int margin = int(5 * ratio);
    CScene* scene = core()->scene();
    const bool axisShown = core()->config() && core()->config()->isWorldAxisShown();
    for (int i = 0; i < m_views.size() && i < m_renders.size(); ++i) {
        const SFrame& f = m_views[i]->frame();
        // A view without an area has nothing to draw into.
        if (f.width <= 0 || f.height <= 0)
            continue;
        MasterRender* render = m_renders[i];
        render->bind(f);
        render->DrawBackground(m_background);
        render->DrawScene(f, scene);
        if (axisShown) {
            // A tenth of the shorter side, held between the two limits. At ratio 1, a 1200x900
            // view gives 90, a 400x300 view is raised from 30 to 75, and a 3000x2000 view is
            // lowered from 200 to 100.
            int side = int(std::min(f.width, f.height) * 0.1);
            side = std::min(side, axisMax);
            side = std::max(side, axisMin);
            // Relative to the render's own buffer, whose origin is the lower left, so the axis
            // sits in the same corner of each view. It must be drawn before the copy below, or it
            // would be missing from the picture.
            core()->graphics()->setViewport(margin, margin, side, side);
            render->DrawAxis(f, m_axis);
        }
        render->blitTo(&target, f.x, f.y, f.width, f.height);
        render->unbind();
    }
    // Leaves the widget's own framebuffer bound after the renders have bound theirs.
    target.bind();
}

void OpenGLWidget::wheelEvent(QWheelEvent* event)
{
    // The view under the pointer zooms, which need not be the active one. Only the sign of the
    // wheel's turn matters, not its size.
    auto* v = qobject_cast<CViewWidget*>(childAt(event->position().toPoint()));
    if (!v)
        return;
    v->frame().camera.zoom(event->angleDelta().y() > 0 ? 0.9f : 1.1f);
}

void OpenGLWidget::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

void OpenGLWidget::dragMoveEvent(QDragMoveEvent* event)
{
    event->acceptProposedAction();
}

void OpenGLWidget::dragLeaveEvent(QDragLeaveEvent* event)
{
    event->accept();
}

// Tries the dropped local files in order until one is taken. With a web address, a file the opener
// refuses and a second file, the first is skipped, the next fails and the third is opened.
void OpenGLWidget::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (!data || !data->hasUrls() || !m_fileOpener)
        return;
    const QList<QUrl> urls = data->urls();
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            continue;
        if (m_fileOpener(url.toLocalFile()))
            break;
    }
}

void OpenGLWidget::closeEvent(QCloseEvent* event)
{
    event->accept();
}

// Draws the scene alone, without background and axis, at the frame's size and returns it with a
// transparent ground. The result is a null image when the core is not up, the frame has no area or
// no framebuffer can be made.
QImage OpenGLWidget::drawToImage(const SFrame& frame)
{
    if (!core() || !core()->isInitialized() || frame.width <= 0 || frame.height <= 0)
        return QImage();
    makeCurrent();
    Graphics* g = core()->graphics();
    DefaultFrameBuffer own(defaultFramebufferObject());

    auto colour = g->createRenderBuffer();
    colour->bind();
    colour->setStorage(RenderBuffer::RGBA, size_t(frame.width), size_t(frame.height), 0);
    colour->unbind();
    FrameBuffer* picture = g->createFrameBuffer();
    if (!picture) {
        // Released by hand while the context is still current; leaving the scope would free it
        // only after doneCurrent().
        colour.reset();
        doneCurrent();
        return QImage();
    }
    picture->bind();
    picture->attachRenderbuffer(FrameBuffer::ColorAttachment0, colour);

    {
        // The inner scope ends the render's life while the context is current, after its picture
        // has been copied out.
        MasterRender render;
        render.bind(frame);
        // Alpha 0, so that parts the scene does not cover stay transparent.
        g->setClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        g->clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        render.DrawScene(frame, core()->scene());
        // The picture is its own frame: the rectangle starts at its origin.
        render.blitTo(picture, 0, 0, frame.width, frame.height);
        render.unbind();
    }

    QImage image(frame.width, frame.height, QImage::Format_RGBA8888);
    picture->bind();
    g->setPackParameters(PixelStoreParameters(), false);
    // Rows of four-byte pixels need no padding, in GL or in QImage: a width of 101 gives 404 bytes
    // in both, so the whole image can be read in one call.
    glReadPixels(0, 0, frame.width, frame.height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // The widget's framebuffer is bound again before the temporary one is removed, so no deleted
    // one stays in use.
    own.bind();
    picture->remove();
    delete picture;
    colour.reset(); // its last holder: freed while the context is current
    doneCurrent();
    // GL delivers the bottom row first and QImage starts at the top, so the picture is flipped
    // vertically.
    return image.mirrored(false, true);
}

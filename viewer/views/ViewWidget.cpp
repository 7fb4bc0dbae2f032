/*
 * Keeps one view's camera, title, menu check mark and border in step. Menu choices go through
 * setCameraMode, which changes the camera and then announces the new mode, while drags change the
 * camera in m_frame directly. Resizes and moves go through updateFrame, which recomputes the
 * device-pixel rectangle and the aspect ratio. Activation is only announced through toggled: a
 * view does not deactivate its siblings, so that is up to whoever listens.
 */
#include "views/ViewWidget.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include "core/Core.h"
#include "scene/Model.h"
#include "scene/Scene.h"
#include "ui_ViewWidget.h"
#include "views/ViewUtils.h"

QString CameraModeTitle(CameraMode mode)
{
    // Kept for the life of the process: the titles stay in the language of
    // the first view.
    static const QStringList titles = {
        QCoreApplication::translate("CViewWidget", "Perspective"),
        QCoreApplication::translate("CViewWidget", "Ortographic"),
        QCoreApplication::translate("CViewWidget", "Top"),
        QCoreApplication::translate("CViewWidget", "Front"),
        QCoreApplication::translate("CViewWidget", "Left"),
    };
    const int index = int(mode);
    // A value outside the enum gives a null string instead of reading past the list.
    return index >= 0 && index < titles.size() ? titles[index] : QString();
}

namespace {

struct Preset
{
    // Points from the target towards the camera and has unit length, so that createCamera can
    // scale it by the wanted distance.
    glm::vec3 direction;
    glm::vec3 up;
    CCamera::ProjectionType projection;
};

Preset preset(CameraMode mode)
{
    switch (mode) {
    case Orthographic:
        return {glm::vec3(0.0f, 0.37139067f, 0.9284767f), glm::vec3(0, 1, 0), CCamera::Orthographic};
    case Top:
        // Looking straight down the y axis, an up vector of +y would be parallel to the view
        // direction, so -z serves as up.
        return {glm::vec3(0, 1, 0), glm::vec3(0, 0, -1), CCamera::Orthographic};
    case Front:
        return {glm::vec3(0, 0, 1), glm::vec3(0, 1, 0), CCamera::Orthographic};
    case Left:
        return {glm::vec3(-1, 0, 0), glm::vec3(0, 1, 0), CCamera::Orthographic};
    case Perspective:
    default:
        return {glm::vec3(0.0f, 0.37139067f, 0.9284767f), glm::vec3(0, 1, 0), CCamera::Perspective};
    }
}

} // namespace

CViewWidget::CViewWidget(QWidget* parent)
    : QFrame(parent)
    , m_ui(new Ui::CViewWidget)
{
    qRegisterMetaType<CameraMode>("CameraMode");
    m_ui->setupUi(this);
    setFocusPolicy(Qt::ClickFocus);
    // The class name as selector keeps the border off the title label, which is a QFrame too and
    // would match a plain QFrame rule.
    const QString pattern = QString::fromLatin1(metaObject()->className()) + QStringLiteral(" {border: 1px solid %1;}");
    m_activeStyle = pattern.arg(QStringLiteral("#ffaa00"));
    m_inactiveStyle = pattern.arg(palette().color(QPalette::Dark).name());
    setStyleSheet(m_inactiveStyle);
    m_ui->label->setStyleSheet(
        QStringLiteral("QLabel{ color: white; background-color: transparent;  } QLabel:hover{ color: yellow}"));
    m_ui->label->installEventFilter(this);
    setLabel(CameraModeTitle(Perspective));
    initMenu();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

CViewWidget::CViewWidget(const SFrame& frame, QWidget* parent)
    : CViewWidget(parent)
{
    setFrame(frame);
}

CViewWidget::~CViewWidget()
{
    delete m_ui;
}

void CViewWidget::initMenu()
{
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    // Actions are added in enum order, so an action's index in the menu equals its CameraMode;
    // markMode relies on this.
    for (int mode = Perspective; mode <= Left; ++mode) {
        QAction* action = m_menu.addAction(CameraModeTitle(CameraMode(mode)));
        action->setCheckable(true);
        action->setData(mode);
        group->addAction(action);
        // Connected to triggered, which setChecked does not emit, so markMode can move the check
        // mark without calling back into setCameraMode.
        connect(action, &QAction::triggered, this, [this, mode] { setCameraMode(CameraMode(mode)); });
    }
    markMode(m_cameraMode);
}

void CViewWidget::markMode(CameraMode mode)
{
    const QList<QAction*> actions = m_menu.actions();
    const int index = int(mode);
    if (index >= 0 && index < actions.size())
        actions[index]->setChecked(true);
}

void CViewWidget::setLabel(const QString& text)
{
    m_ui->label->setText(QStringLiteral("[ ") + text + QStringLiteral(" ]"));
}

QString CViewWidget::labelText() const
{
    return m_ui->label->text();
}

void CViewWidget::setFrame(const SFrame& frame)
{
    m_frame = frame;
    // Only the projection tells the mode here, so a frame whose orthographic camera looks along an
    // axis is still titled as Orthographic, not Top, Front or Left.
    m_cameraMode = frame.camera.projection() == CCamera::Orthographic ? Orthographic : Perspective;
    setLabel(CameraModeTitle(m_cameraMode));
    markMode(m_cameraMode);
    updateFrame();
    emit cameraModeChanged(m_cameraMode);
}

void CViewWidget::updateFrame()
{
    const int parentHeight = parentWidget() ? parentWidget()->height() : 0;
    const QRect g = geometry();
    const float ratio = float(getPixRatio(this));
    m_frame.x = int(float(g.x()) * ratio);
    // Flips y to count from the bottom. With a parent 300 high, a view at y 10 with height 100 and
    // a ratio of 2, this gives (300 - 10 - 100) * 2 = 380.
    m_frame.y = int(float(parentHeight - g.y() - g.height()) * ratio);
    m_frame.width = int(float(g.width()) * ratio);
    m_frame.height = int(float(g.height()) * ratio);
    // An unplaced view has no height yet; its aspect follows once it has one.
    if (g.height() > 0)
        m_frame.camera.setAspectRatio(float(g.width()) / float(g.height()));
}

void CViewWidget::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    // With the border hidden only the state changes; setBorderVisible(true) later picks the style
    // that fits it.
    if (m_borderVisible)
        setStyleSheet(m_active ? m_activeStyle : m_inactiveStyle);
    emit toggled(m_active);
}

void CViewWidget::setBorderVisible(bool visible)
{
    m_borderVisible = visible;
    if (visible)
        setStyleSheet(m_active ? m_activeStyle : m_inactiveStyle);
    else
        setStyleSheet(QString::fromLatin1(metaObject()->className()) + QStringLiteral(" {border: none;}"));
}

// Keeps only the target and distance of the given camera; its orbit angle is replaced by the
// preset's direction. The aspect ratio comes from this view's own frame, once that has a height.
CCamera CViewWidget::createCamera(const CCamera& from, CameraMode mode) const
{
    const Preset p = preset(mode);
    const glm::vec3 target = from.target();
    const glm::vec3 position = target + p.direction * from.distance();
    CCamera camera(target, position, p.up);
    camera.setProjection(p.projection);
    if (m_frame.height > 0)
        camera.setAspectRatio(float(m_frame.width) / float(m_frame.height));
    return camera;
}

void CViewWidget::setCameraMode(CameraMode mode)
{
    if (mode == m_cameraMode)
        return;
    // Between Perspective and Orthographic the camera stays where the user orbited it and only the
    // projection is swapped. Any change to or from an axis preset rebuilds the camera, so Top to
    // Orthographic gives the slanted preset direction, not a view from above.
    const bool projectionOnly = (mode == Perspective || mode == Orthographic) &&
                                (m_cameraMode == Perspective || m_cameraMode == Orthographic);
    if (projectionOnly)
        m_frame.camera.setProjection(mode == Orthographic ? CCamera::Orthographic : CCamera::Perspective);
    else
        m_frame.camera = createCamera(m_frame.camera, mode);
    m_cameraMode = mode;
    markMode(mode);
    setLabel(CameraModeTitle(mode));
    emit cameraModeChanged(mode);
}

void CViewWidget::centerView()
{
    // setCameraMode returns at once when the mode is unchanged, so a view already in its default
    // mode has its camera rebuilt here, starting from a default-constructed one.
    if (m_cameraMode == m_defaultCameraMode)
        m_frame.camera = createCamera(CCamera(), m_defaultCameraMode);
    else
        setCameraMode(m_defaultCameraMode);
    // Only the first model is framed. Without a core, scene or model the camera stays as set
    // above.
    CScene* scene = core() ? core()->scene() : nullptr;
    if (scene && !scene->models().empty())
        m_frame.camera.ensureVisible(scene->models().front()->boundingSphere(), 1.5f);
}

QSize CViewWidget::sizeHint() const
{
    return QSize(300, 300);
}

void CViewWidget::showMenuEvent(QMouseEvent* event)
{
    m_menu.popup(event->globalPos());
}

bool CViewWidget::eventFilter(QObject* object, QEvent* event)
{
    if (object == m_ui->label && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // The press lands on the label, not on the view, so it is handed over by hand: the view
        // becomes active before its menu opens. Returning true then keeps the label from handling
        // it as well.
        mousePressEvent(mouse);
        m_menu.popup(mouse->globalPos());
        return true;
    }
    return QFrame::eventFilter(object, event);
}

void CViewWidget::mousePressEvent(QMouseEvent* event)
{
    if (!m_active) {
        m_active = true;
        if (m_borderVisible)
            setStyleSheet(m_activeStyle);
        emit toggled(true);
    }
    m_lastPos = event->pos();
}

void CViewWidget::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = event->pos();
    const int dx = pos.x() - m_lastPos.x();
    // Widget y grows downwards; the difference is reversed so that dragging up is positive.
    const int dy = m_lastPos.y() - pos.y();
    event->accept();
    // An event without movement must stop here, or it would turn a Top, Front or Left view into an
    // Orthographic one below.
    if (dx == 0 && dy == 0)
        return;
    m_lastPos = pos;
    const float d = m_frame.camera.distance();
    const float w = float(std::max(1, width()));
    const float h = float(std::max(1, height()));
    if (event->buttons() & Qt::LeftButton) {
        // Scaled by the view's size, so a drag across the full width turns by the same amount in a
        // small view as in a large one.
        m_frame.camera.rotate(-3.0f * float(dx) / w, 3.0f * float(dy) / h);
        // The mode is assigned directly because setCameraMode would rebuild the camera from the
        // preset and lose the rotation just made.
        if (m_cameraMode == Top || m_cameraMode == Front || m_cameraMode == Left) {
            // Turned away from its axis, the view is a plain orthographic one.
            m_cameraMode = m_frame.camera.projection() == CCamera::Orthographic ? Orthographic : Perspective;
            markMode(m_cameraMode);
            setLabel(CameraModeTitle(m_cameraMode));
            emit cameraModeChanged(m_cameraMode);
        }
    } else if (event->buttons() & Qt::RightButton) {
        // Scaled by distance so that panning keeps pace with zoom: at distance 200 in a view 400
        // wide, dragging 100 pixels moves 0.8 * 200 * 100 / 400 = 40 units.
        m_frame.camera.translate(0.8f * d * float(dx) / w, 0.8f * d * float(dy) / h);
    }
}

void CViewWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends this event in place of a second press, so the start point of a following drag is
    // stored here too.
    m_lastPos = event->pos();
    if (event->buttons() & Qt::LeftButton)
        centerView();
}

void CViewWidget::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Z)
        centerView();
    QFrame::keyPressEvent(event);
}

void CViewWidget::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    updateFrame();
}

void CViewWidget::moveEvent(QMoveEvent* event)
{
    // The rectangle counts from the parent's bottom: a move changes it too.
    QFrame::moveEvent(event);
    updateFrame();
}

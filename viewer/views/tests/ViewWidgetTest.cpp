// One view widget: rectangle and aspect in device pixels, presets, mouse and
// keys, the title menu. Runs with the view host's test set-up (also at ratio 2).
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

#include "core/Core.h"
#include "views/ViewUtils.h"
#include "views/ViewWidget.h"

namespace {

// Drives a CViewWidget inside a larger host window through direct calls and synthetic events, then
// checks its frame rectangle, camera, preset menu, signals and border style. The camera lives in
// the view's frame, which tests change directly as well as through the widget. A drag needs a
// QTest press first to set its starting point; move then delivers a mouse move with the given
// buttons held. Delivery is synchronous, so the camera can be read on the next line.
void move(QWidget* w, QPoint to, Qt::MouseButtons buttons)
{
    QMouseEvent event(QEvent::MouseMove, QPointF(to), w->mapToGlobal(to), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Each test gets a fresh fixture, so presets, camera changes and the active state do not carry
// over.
class ViewWidgetTest : public ::testing::Test
{
protected:
    // The ratio is read only after the window is exposed, when it is settled on a screen. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override
    {
        host.resize(600, 600);
        view = new CViewWidget(&host);
        // The size of 300 by 200 is where the expected aspect of 1.5 comes from; the position
        // enters the rectangle checks.
        view->setGeometry(10, 20, 300, 200);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        ratio = getPixRatio(view);
    }

    QWidget host;
    // Owned by the host as its child widget, so tests must not delete it.
    CViewWidget* view = nullptr;
    double ratio = 1.0;
};

TEST_F(ViewWidgetTest, RectangleCountsFromTheBottomInDevicePixels)
{
    const SFrame& f = view->frame();
    EXPECT_EQ(f.x, int(10 * ratio));
    // Qt counts y from the top, the frame from the bottom: 600 - 20 - 200 = 380, which becomes 760
    // at ratio 2.
    EXPECT_EQ(f.y, int((600 - 20 - 200) * ratio));
    EXPECT_EQ(f.width, int(300 * ratio));
    EXPECT_EQ(f.height, int(200 * ratio));
    EXPECT_FLOAT_EQ(f.camera.aspectRatio(), 1.5f);
    // Only the presence of the variable is tested, while the literals below hold for a factor of
    // exactly 2.
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        EXPECT_EQ(ratio, 2.0);
        EXPECT_EQ(f.x, 20);
        EXPECT_EQ(f.y, 760);
        EXPECT_EQ(f.width, 600);
        EXPECT_EQ(f.height, 400);
    }
    // A move alone changes the rectangle too.
    view->move(30, 40);
    // The size stays the same, so no resize can trigger this update: y becomes 360 times the
    // ratio.
    EXPECT_EQ(view->frame().y, int((600 - 40 - 200) * ratio));

    CViewWidget orphan;
    EXPECT_EQ(orphan.frame().width, 0); // a zero rectangle until placed
    orphan.updateFrame();
    EXPECT_EQ(orphan.frame().y, int(-orphan.height() * ratio)); // no parent: height 0
    EXPECT_EQ(orphan.sizeHint(), QSize(300, 300));
    EXPECT_EQ(orphan.frame().flags, RenderingModes(Shaded));
}

TEST_F(ViewWidgetTest, TitlesAndPresetMenu)
{
    EXPECT_EQ(CameraModeTitle(Perspective), "Perspective");
    EXPECT_EQ(CameraModeTitle(Orthographic), "Ortographic");
    EXPECT_EQ(CameraModeTitle(Top), "Top");
    EXPECT_EQ(CameraModeTitle(Front), "Front");
    EXPECT_EQ(CameraModeTitle(Left), "Left");
    EXPECT_EQ(view->labelText(), "[ Perspective ]");
    // Tests pick these actions by index: 0 is perspective, 1 orthographic and 3 front. Reordering
    // the menu breaks them.
    const QList<QAction*> actions = view->cameraMenu()->actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_TRUE(actions[0]->isChecked());

    QSignalSpy changed(view, &CViewWidget::cameraModeChanged);
    actions[3]->trigger(); // Front
    EXPECT_EQ(view->cameraMode(), Front);
    EXPECT_EQ(view->labelText(), "[ Front ]");
    EXPECT_TRUE(actions[3]->isChecked());
    EXPECT_FALSE(actions[0]->isChecked());
    // Moving the check mark must not cause a second signal for the same change.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<CameraMode>(), Front);
    view->setCameraMode(Front); // unchanged: nothing
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(ViewWidgetTest, PerspectiveAndOrthographicOnlySwitchProjection)
{
    // Turning the camera off its starting direction first makes a switch that resets the
    // orientation show up as a moved eye.
    view->frame().camera.rotate(0.7f, 0.2f);
    const glm::vec3 eye = view->frame().camera.position();
    view->setCameraMode(Orthographic);
    EXPECT_EQ(view->frame().camera.projection(), CCamera::Orthographic);
    EXPECT_EQ(view->frame().camera.position(), eye);
    EXPECT_TRUE(view->cameraMenu()->actions()[1]->isChecked());

    // Distance and target are copied before the axis presets, which must keep both and change only
    // the direction of the eye from the target.
    const float d = view->frame().camera.distance();
    const glm::vec3 target = view->frame().camera.target();
    view->setCameraMode(Front);
    EXPECT_NEAR(glm::distance(view->frame().camera.position(), target + glm::vec3(0, 0, d)), 0.0f, 1e-2f);
    view->setCameraMode(Top);
    // This is a reference into the view's frame, so it describes the top view only until the next
    // preset is set. The direction tested below has w = 0, which leaves the camera's translation
    // out.
    const CCamera& top = view->frame().camera;
    EXPECT_NEAR(glm::distance(top.position(), target + glm::vec3(0, d, 0)), 0.0f, 1e-2f);
    // World -z is up on the screen of the top view.
    EXPECT_NEAR((top.viewMatrix() * glm::vec4(0, 0, -1, 0)).y, 1.0f, 1e-4f);
    view->setCameraMode(Left);
    EXPECT_NEAR(glm::distance(view->frame().camera.position(), target + glm::vec3(-d, 0, 0)), 0.0f, 1e-2f);
    EXPECT_FLOAT_EQ(view->frame().camera.aspectRatio(), 1.5f);
}

TEST_F(ViewWidgetTest, LeftDragOrbitsAndTurnsAnAxisPresetOrthographic)
{
    view->setCameraMode(Top);
    // Created after the switch to Top, so only the change caused by the drag is counted.
    QSignalSpy changed(view, &CViewWidget::cameraModeChanged);
    const glm::vec3 before = view->frame().camera.eulerAngles();
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(0, 100));
    // The drag covers 300 of 300 pixels, so yaw changes by the full factor of 3, negative for a
    // move to the right. The y coordinate stays at 100, which keeps the pitch.
    move(view, QPoint(view->width(), 100), Qt::LeftButton); // the full width to the right
    const glm::vec3 after = view->frame().camera.eulerAngles();
    EXPECT_NEAR(after.y - before.y, -3.0f, 1e-4f);
    EXPECT_NEAR(after.x, before.x, 1e-5f);
    // After the turn the view no longer matches an axis, so the mode becomes the free orthographic
    // one, not perspective.
    EXPECT_EQ(view->cameraMode(), Orthographic);
    EXPECT_EQ(view->labelText(), "[ Ortographic ]");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<CameraMode>(), Orthographic);
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width(), 100));

    // Upwards is positive pitch.
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(50, 100));
    // Widget y grows downwards, so moving from 100 to 50 has to be negated: 3 * 50 / 200 = 0.75 of
    // pitch.
    move(view, QPoint(50, 50), Qt::LeftButton);
    EXPECT_NEAR(view->frame().camera.eulerAngles().x - after.x, 3.0f * 50 / view->height(), 1e-4f);
    // No movement: nothing.
    const glm::mat4 view0 = view->frame().camera.viewMatrix();
    // Also shows that each move updates the last position; measured from the press, this event
    // would turn the camera by another 50 pixels.
    move(view, QPoint(50, 50), Qt::LeftButton);
    EXPECT_EQ(view->frame().camera.viewMatrix(), view0);
}

TEST_F(ViewWidgetTest, RightDragPans)
{
    // A reference, so the checks below see the camera as the drag leaves it; target and distance
    // are copies.
    CCamera& c = view->frame().camera;
    const glm::vec3 target = c.target();
    const float d = c.distance();
    QTest::mousePress(view, Qt::RightButton, {}, QPoint(100, 100));
    // With 30 of 300 pixels the target shifts by 2 * 0.8 * 0.1 = 0.16 times the distance.
    move(view, QPoint(130, 100), Qt::RightButton);
    // translate(0.8 d dx / W, 0): the target moves twice that along -right (-x here).
    EXPECT_NEAR(c.target().x - target.x, -2 * 0.8f * d * 30 / view->width(), 1e-2f);
    EXPECT_NEAR(c.distance(), d, 1e-2f);
    // The right button was pressed earlier, but the buttons held in the move event decide, so the
    // target stays put.
    move(view, QPoint(200, 100), Qt::MiddleButton); // other buttons: nothing
    EXPECT_NEAR(c.target().x - target.x, -2 * 0.8f * d * 30 / view->width(), 1e-2f);
}

TEST_F(ViewWidgetTest, RecentringByDoubleClickAndZ)
{
    view->setDefaultCameraMode(Perspective);
    // Moves the target off the origin, otherwise recentring would have no visible effect.
    view->frame().camera.translate(40, 10);
    const glm::vec3 moved = view->frame().camera.target();
    QTest::mouseDClick(view, Qt::RightButton, {}, QPoint(50, 50));
    EXPECT_EQ(view->frame().camera.target(), moved); // right button: no
    QTest::mouseDClick(view, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_NEAR(glm::length(view->frame().camera.target()), 0.0f, 1e-4f);
    EXPECT_NEAR(view->frame().camera.distance(), 382.08f, 1e-2f);

    view->setCameraMode(Orthographic);
    view->frame().camera.translate(5, 5);
    QTest::keyClick(view, Qt::Key_Z);
    EXPECT_EQ(view->cameraMode(), Perspective); // back to the default preset
    EXPECT_EQ(view->frame().camera.projection(), CCamera::Perspective);
}

TEST_F(ViewWidgetTest, PressActivatesAndTheTitleOpensTheMenu)
{
    QSignalSpy toggled(view, &CViewWidget::toggled);
    EXPECT_FALSE(view->isActive());
    // Kept for the comparison at the end; only its prefix is checked, so the inactive colour is
    // left open.
    const QString inactive = view->styleSheet();
    EXPECT_TRUE(inactive.startsWith(QLatin1String("CViewWidget {border: 1px solid #"))) << inactive.toStdString();
    // Found by object name, so renaming the label in the widget breaks this test.
    auto* label = view->findChild<QLabel*>(QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    // One press on the child label must both activate the view and open the menu. The menu has to
    // open without blocking, since the test goes on while it is visible.
    QTest::mousePress(label, Qt::LeftButton, {}, label->rect().center());
    EXPECT_TRUE(view->isActive());
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled[0][0].toBool());
    EXPECT_EQ(view->styleSheet(), "CViewWidget {border: 1px solid #ffaa00;}");
    EXPECT_TRUE(view->cameraMenu()->isVisible());
    view->cameraMenu()->hide();

    view->setActive(true); // unchanged: nothing
    EXPECT_EQ(toggled.count(), 1);
    view->setBorderVisible(false);
    EXPECT_EQ(view->styleSheet(), "CViewWidget {border: none;}");
    // A hidden border wins over the active state, but the state is still recorded: showing the
    // border again gives the inactive style.
    view->setActive(false);
    EXPECT_EQ(view->styleSheet(), "CViewWidget {border: none;}");
    view->setBorderVisible(true);
    EXPECT_EQ(view->styleSheet(), inactive);
}

TEST_F(ViewWidgetTest, SetFrameTakesTheProjectionAsTheMode)
{
    SFrame f;
    f.camera.setProjection(CCamera::Orthographic);
    f.flags = XRay;
    QSignalSpy changed(view, &CViewWidget::cameraModeChanged);
    view->setFrame(f);
    // The mode follows from the projection of the new camera, and the signal is sent because the
    // view started in perspective.
    EXPECT_EQ(view->cameraMode(), Orthographic);
    EXPECT_EQ(view->frame().flags, RenderingModes(XRay));
    EXPECT_EQ(view->frame().width, int(300 * ratio)); // the rectangle is the view's own
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(view->cameraMenu()->actions()[1]->isChecked());
}

} // namespace

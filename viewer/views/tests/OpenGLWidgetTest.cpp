// The view host on a real window: core start-up and tear-down, layouts,
// rendering modes, wheel, drops, off-screen pictures and the axis gizmo. The
// whole suite runs again at device pixel ratio 2 in a child process.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "TestScenes.h"

#include <QApplication>
#include <QScreen>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>

#include <unistd.h>

#include <cmath>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/MasterRender.h"
#include "render/SSAO.h"
#include "scene/Model.h"
#include "scene/Scene.h"
#include "testing/Scenario.h"
#include "views/OpenGLWidget.h"
#include "views/ViewUtils.h"
#include "views/ViewWidget.h"

namespace {

qivgl::Options viewOptions()
{
    qivgl::Options options;
    options.offscreenContext = false; // the widget owns the context
    options.initializeCore = false;
    return options;
}

const bool registered = [] {
    qivgl::registerEnvironment(viewOptions());
    return true;
}();

const QRgb Inner = qRgba(83, 94, 102, 255);

bool near(QRgb a, QRgb b, int tolerance)
{
    return qivgl::channelDistance(a, b) <= tolerance;
}

class OpenGLWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        core()->config()->setShowTable(false);
        core()->config()->setShowWorldAxes(true);
        qRegisterMetaType<CViewWidget*>("CViewWidget*");
        widget = new OpenGLWidget();
        widget->resize(400, 300);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
        // Frames are driven by the tests, not by the repaint timer.
        widget->onAppStateChanged(Qt::ApplicationInactive);
        ratio = getPixRatio(widget);
        first = widget->grabFramebuffer();
        ASSERT_TRUE(core()->isInitialized());
    }
    void TearDown() override
    {
        delete widget;
        core()->config()->setShowTable(true);
        EXPECT_FALSE(core()->isInitialized());
        EXPECT_EQ(core()->graphics(), nullptr);
    }

    // Adds a model to the scene inside a make-current bracket.
    void addModel(const CMeshData& data)
    {
        core()->graphics()->makeCurrent();
        core()->scene()->addModel(qivgl::makeModel(data));
        core()->graphics()->doneCurrent();
    }

    QImage frame() { return widget->grabFramebuffer(); }

    OpenGLWidget* widget = nullptr;
    double ratio = 1.0;
    QImage first;
};

TEST_F(OpenGLWidgetTest, FirstPaintStartsTheCoreAndDrawsTheBackground)
{
    EXPECT_EQ(first.width(), int(400 * ratio));
    EXPECT_TRUE(core()->graphics()->makeCurrent());
    EXPECT_TRUE(core()->graphics()->doneCurrent());
    EXPECT_EQ(widget->renderCount(), 1);
    EXPECT_TRUE(near(first.pixel(first.width() / 2, first.height() / 2), Inner, 3))
        << std::hex << first.pixel(first.width() / 2, first.height() / 2);
    EXPECT_EQ(widget->minimumSizeHint(), QSize(300, 300));
}

TEST_F(OpenGLWidgetTest, AModelBuiltHereAppearsInEveryMode)
{
    addModel(qivgl::cubeData(30));
    widget->resetCamera(); // frames the first model
    const QImage cube = frame();
    const QPoint centre(cube.width() / 2, cube.height() / 2);
    EXPECT_FALSE(near(cube.pixel(centre), Inner, 10));
    for (RenderingMode mode : {Shaded, Faceted, XRay, Wireframe}) {
        widget->setRenderingMode(mode);
        for (RenderingMode option : {ShowNormals, WireframeOverlay, DisableTextures}) {
            widget->setRenderingOption(option, true);
            const QImage image = frame();
            EXPECT_GT(qivgl::differingFraction(image, first, 4), 0.01) << mode << " " << option;
            widget->setRenderingOption(option, false);
        }
        const QImage plain = frame();
        EXPECT_GT(qivgl::differingFraction(plain, first, 4), 0.01) << mode;
        if (mode == Shaded || mode == Faceted) { // lit surfaces cover the centre
            EXPECT_FALSE(near(plain.pixel(centre), first.pixel(centre), 6)) << mode;
        }
    }
}

TEST_F(OpenGLWidgetTest, RenderingModeKeepsTheOptions)
{
    SFrame& f = widget->activeView()->frame();
    f.flags = Shaded | ShowNormals;
    widget->setRenderingMode(Faceted);
    EXPECT_EQ(f.flags, Faceted | ShowNormals);
    widget->setRenderingMode(RenderingMode(int(XRay) | int(WireframeOverlay))); // option bits in `mode` are ignored
    EXPECT_EQ(f.flags, XRay | ShowNormals);
    widget->setRenderingOption(DisableTextures, true);
    widget->setRenderingOption(ShowNormals, false);
    EXPECT_EQ(f.flags, XRay | DisableTextures);
}

TEST_F(OpenGLWidgetTest, SingleToQuadKeepsTheTemplateViewAndAddsPresets)
{
    CViewWidget* single = widget->activeView();
    single->frame().flags = Wireframe | ShowNormals;
    single->frame().camera.rotate(0.4f, 0.1f);
    single->frame().camera.translate(3, 2);
    const CCamera camera = single->frame().camera;
    QSignalSpy changed(widget, &OpenGLWidget::viewChanged);

    widget->setViewLayout(QuadView);
    ASSERT_EQ(widget->viewCount(), 4);
    // Activating the view and finishing the layout both announce it.
    ASSERT_GE(changed.count(), 1);
    CViewWidget* kept = widget->view(3);
    EXPECT_EQ(widget->activeView(), kept);
    for (const QList<QVariant>& args : changed)
        EXPECT_EQ(args[0].value<CViewWidget*>(), kept);
    EXPECT_TRUE(kept->isActive());
    EXPECT_EQ(kept->frame().flags, Wireframe | ShowNormals);
    EXPECT_EQ(kept->frame().camera.position(), camera.position());
    const CameraMode presets[3] = {Top, Front, Left};
    for (int i = 0; i < 3; ++i) {
        CViewWidget* v = widget->view(i);
        EXPECT_FALSE(v->isActive());
        EXPECT_EQ(v->cameraMode(), presets[i]);
        EXPECT_EQ(v->defaultCameraMode(), presets[i]);
        EXPECT_EQ(v->frame().camera.projection(), CCamera::Orthographic);
        EXPECT_NEAR(glm::distance(v->frame().camera.target(), camera.target()), 0.0f, 1e-3f);
        EXPECT_NEAR(v->frame().camera.distance(), camera.distance(), 1e-2f);
    }
    frame();
    EXPECT_EQ(widget->renderCount(), 4); // follows on the next paint

    // Views in the quad split the host; their rectangles are in device pixels.
    const SFrame& topLeft = widget->view(0)->frame();
    const SFrame& bottomRight = widget->view(3)->frame();
    EXPECT_GT(topLeft.y, bottomRight.y); // counted from the bottom
    EXPECT_NEAR(topLeft.width + bottomRight.width, (400 - 9) * ratio, 2 * ratio);
    EXPECT_NEAR(double(kept->frame().camera.aspectRatio()), double(kept->width()) / kept->height(), 1e-4);

    changed.clear();
    widget->setViewLayout(QuadView); // unchanged: nothing
    EXPECT_EQ(changed.count(), 0);

    widget->setViewLayout(TwinView);
    ASSERT_EQ(widget->viewCount(), 2);
    EXPECT_EQ(widget->activeView(), widget->view(0));
    EXPECT_EQ(widget->view(0)->cameraMode(), Top);
    EXPECT_EQ(widget->view(1)->frame().flags, Wireframe | ShowNormals);
    EXPECT_EQ(widget->view(1)->frame().camera.position(), camera.position());
    ASSERT_GE(changed.count(), 1);
    EXPECT_EQ(changed.last()[0].value<CViewWidget*>(), widget->view(0));

    // Clicking another view makes it the active one.
    changed.clear();
    QTest::mousePress(widget->view(1), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(widget->activeView(), widget->view(1));
    EXPECT_FALSE(widget->view(0)->isActive());
    ASSERT_GE(changed.count(), 1);
    EXPECT_EQ(changed.last()[0].value<CViewWidget*>(), widget->view(1));

    widget->setViewLayout(SingleView);
    EXPECT_EQ(widget->viewCount(), 1);
    EXPECT_FALSE(widget->activeView()->isBorderVisible());
}

TEST_F(OpenGLWidgetTest, CameraPresetsAndReset)
{
    QSignalSpy changed(widget, &OpenGLWidget::viewChanged);
    widget->setCamera(Front);
    EXPECT_EQ(widget->activeView()->cameraMode(), Front);
    ASSERT_EQ(changed.count(), 1);
    const CCamera& c = widget->activeView()->frame().camera;
    EXPECT_NEAR(c.position().z, c.distance(), 1e-2f);
    EXPECT_NEAR(c.position().x, 0.0f, 1e-3f);

    addModel(qivgl::cubeData(10, glm::vec3(50, 0, 0)));
    widget->resetCamera(); // back to Perspective, framing the model
    EXPECT_EQ(widget->activeView()->cameraMode(), Perspective);
    EXPECT_NEAR(glm::distance(widget->activeView()->frame().camera.target(), glm::vec3(50, 0, 0)), 0.0f, 1e-3f);
}

TEST_F(OpenGLWidgetTest, WheelZoomsTheViewUnderTheMouse)
{
    CViewWidget* v = widget->activeView();
    const float d = v->frame().camera.distance();
    auto wheel = [&](QPoint angle, QPointF at) {
        QWheelEvent event(at, widget->mapToGlobal(at.toPoint()), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(widget, &event);
    };
    wheel(QPoint(0, 120), QPointF(100, 150));
    EXPECT_NEAR(v->frame().camera.distance(), d * 0.9f, 1e-2f);
    wheel(QPoint(120, 0), QPointF(100, 150)); // horizontal only: out
    EXPECT_NEAR(v->frame().camera.distance(), d * 0.9f * 1.1f, 1e-2f);
    // Over the title label (a child of the view, not a view): nothing.
    QWidget* label = v->findChild<QWidget*>(QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    const QPointF onLabel = label->mapTo(widget, label->rect().center());
    wheel(QPoint(0, 120), onLabel);
    EXPECT_NEAR(v->frame().camera.distance(), d * 0.9f * 1.1f, 1e-2f);
}

TEST_F(OpenGLWidgetTest, DropOpensTheFirstFileTheHubTakes)
{
    QStringList asked;
    widget->setFileOpener([&](const QString& path) {
        asked << path;
        return path.endsWith(QLatin1String(".obj"));
    });
    QMimeData data;
    data.setUrls({QUrl(QStringLiteral("https://example.org/remote.obj")), QUrl::fromLocalFile("/tmp/notes.txt"),
                  QUrl::fromLocalFile("/tmp/scan.obj"), QUrl::fromLocalFile("/tmp/other.obj")});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &drop);
    EXPECT_EQ(asked, (QStringList{"/tmp/notes.txt", "/tmp/scan.obj"}));
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    QDropEvent plain(QPointF(50, 50), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &plain);
    EXPECT_EQ(asked.size(), 2);
}

TEST_F(OpenGLWidgetTest, DrawToImageHasNoBackgroundOrAxis)
{
    SFrame f = widget->activeView()->frame();
    f.x = 7; // the picture is its own frame; the view's offset does not matter
    f.y = 5;
    f.width = 400;
    f.height = 300;
    f.flags = Shaded;
    const QImage empty = widget->drawToImage(f);
    ASSERT_EQ(empty.size(), QSize(400, 300));
    EXPECT_EQ(empty.format(), QImage::Format_RGBA8888);
    for (QPoint p : {QPoint(0, 0), QPoint(200, 150), QPoint(5, 290), QPoint(399, 299)})
        EXPECT_EQ(qAlpha(empty.pixel(p)), 0) << p.x() << "," << p.y();

    addModel(qivgl::cubeData(40));
    f.camera = CCamera(glm::vec3(0), glm::vec3(0, 0, 300));
    f.camera.setAspectRatio(400.0f / 300.0f);
    const QImage cube = widget->drawToImage(f);
    EXPECT_EQ(qAlpha(cube.pixel(200, 150)), 255);
    EXPECT_EQ(qAlpha(cube.pixel(3, 296)), 0); // where the gizmo would be
    // Row 0 is the top: a model above the centre shows in the upper half.
    core()->graphics()->makeCurrent();
    core()->scene()->clear();
    core()->scene()->addModel(qivgl::makeModel(qivgl::cubeData(10, glm::vec3(0, 60, 0))));
    core()->graphics()->doneCurrent();
    const QImage high = widget->drawToImage(f);
    EXPECT_EQ(qAlpha(high.pixel(200, 150 - int(60 / (2 * 300 * 0.36397f) * 300))), 255);
    EXPECT_EQ(qAlpha(high.pixel(200, 150 + 60)), 0);

    // The picture's frame, render buffers and the temporary renderer's
    // objects all leave GL again.
    auto live = [&] {
        widget->makeCurrent();
        int n = 0;
        for (GLuint id = 1; id < 2048; ++id)
            n += (glIsRenderbuffer(id) ? 1 : 0) + (glIsFramebuffer(id) ? 1 : 0) + (glIsTexture(id) ? 1 : 0);
        widget->doneCurrent();
        return n;
    };
    const int before = live();
    widget->drawToImage(f);
    EXPECT_EQ(live(), before);
}

TEST_F(OpenGLWidgetTest, AxisSquareScalesWithThePixelRatio)
{
    // Where the gizmo's saturated lines are, in device pixels from the lower left.
    auto bounds = [](const QImage& image) {
        QRect box;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                const int r = qRed(p), g = qGreen(p), b = qBlue(p);
                if (r > g + 60 || g > r + 60 || b > r + 80)
                    box |= QRect(x, image.height() - 1 - y, 1, 1);
            }
        }
        return box;
    };
    const QRect box = bounds(first);
    ASSERT_FALSE(box.isEmpty());
    const int margin = int(5 * ratio);
    const int h = int(300 * ratio), w = int(400 * ratio);
    const int side = std::max(std::min(int(std::min(w, h) * 0.1), int(100 * ratio)), int(75 * ratio));
    EXPECT_GE(box.left(), margin);
    EXPECT_GE(box.top(), margin);
    EXPECT_LE(box.right(), margin + side);
    EXPECT_LE(box.bottom(), margin + side);
    // The X label reaches close to the square's right edge: not a smaller square.
    EXPECT_GT(box.right(), margin + 0.8 * side);
    if (ratio == 2.0) {
        EXPECT_EQ(side, 150);
    }

    core()->config()->setShowWorldAxes(false);
    EXPECT_TRUE(bounds(frame()).isEmpty());
    core()->config()->setShowWorldAxes(true);
}

TEST_F(OpenGLWidgetTest, RepaintsContinuouslyOnlyWhileActive)
{
    EXPECT_FALSE(widget->isRepainting());
    widget->onAppStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(widget->isRepainting());
    widget->onAppStateChanged(Qt::ApplicationHidden);
    EXPECT_FALSE(widget->isRepainting());
}

// Frames come while something may have changed the picture and stop once one
// was drawn after the last change: idle, nothing is drawn; user input on a
// view, a queued call or a timer brings frames back; painting, hovering over
// other widgets and their own events do not.
TEST_F(OpenGLWidgetTest, RepaintsOnlyAfterAChange)
{
    QSignalSpy frames(widget, &QOpenGLWidget::frameSwapped);
    // Until the timer has stopped and a frame already asked for has come.
    auto settle = [&] {
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 500 && widget->isRepainting(); ++i)
                QTest::qWait(10);
            QTest::qWait(100);
        }
        return !widget->isRepainting();
    };
    // Whether the repaint timer runs at any time in the next `ms` (frames
    // of the window's own exposure, which other windows on the display can
    // cause, are Qt's and not counted).
    auto repaintsDuring = [&](int ms) {
        bool repainting = false;
        for (int waited = 0; waited < ms; waited += 5) {
            QTest::qWait(5);
            repainting = repainting || widget->isRepainting();
        }
        return repainting;
    };

    widget->onAppStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(widget->isRepainting());
    ASSERT_TRUE(settle()) << "frames go on with nothing changing";
    EXPECT_GE(frames.count(), 1);
    EXPECT_FALSE(repaintsDuring(300));

    // Events of other widgets that are not user input change nothing here.
    QWidget other;
    other.resize(50, 50);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    ASSERT_TRUE(settle());
    const int beforeOther = frames.count();
    other.update();
    QMouseEvent hover(QEvent::MouseMove, QPointF(10, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&other, &hover);
    EXPECT_FALSE(widget->isRepainting());
    EXPECT_FALSE(repaintsDuring(200));

    // User input on a view.
    QTest::mouseClick(widget->activeView(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_TRUE(widget->isRepainting());
    ASSERT_TRUE(settle());
    EXPECT_GT(frames.count(), beforeOther);

    // A queued call, as background work hands its results over.
    const int beforeQueued = frames.count();
    QObject receiver;
    QMetaObject::invokeMethod(&receiver, [] {}, Qt::QueuedConnection);
    QTest::qWait(1);
    ASSERT_TRUE(settle());
    EXPECT_GT(frames.count(), beforeQueued);

    // Inactive: no frames of its own at all, whatever happens.
    widget->onAppStateChanged(Qt::ApplicationInactive);
    QMetaObject::invokeMethod(&receiver, [] {}, Qt::QueuedConnection);
    QTest::mouseClick(widget->activeView(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_FALSE(widget->isRepainting());
}

TEST_F(OpenGLWidgetTest, SettingsReachEveryRenderer)
{
    widget->setViewLayout(QuadView);
    frame();
    ASSERT_EQ(widget->renderCount(), 4);
    widget->setMultisampling(2);
    widget->makeCurrent();
    const int most = core()->graphics()->maxMultisampling();
    widget->doneCurrent();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(widget->render(i)->samples(), std::min(2, most));

    const bool was = core()->config()->ssao();
    core()->config()->setSsao(!was);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(widget->render(i)->ssao() != nullptr, !was);
    core()->config()->setSsao(was);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(widget->render(i)->ssao() != nullptr, was);
    frame();
}

TEST(PixelRatio, WidgetOnNoScreenTakesThePrimaryRatio)
{
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        EXPECT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    }
    QWidget hidden;
    EXPECT_DOUBLE_EQ(getPixRatio(&hidden), QGuiApplication::primaryScreen()->devicePixelRatio());
    EXPECT_DOUBLE_EQ(getPixRatio(nullptr), QGuiApplication::primaryScreen()->devicePixelRatio());
}

// A driver below 3.3: the widget logs the failure and never draws.
QIV_SCENARIO(ViewHostOnGl32)
{
    qivgl::Options options = viewOptions();
    options.major = 3;
    options.minor = 2;
    if (!qivgl::setUpProcess(options))
        return 2;
    qivgl::MessageCapture messages;
    auto* widget = new OpenGLWidget();
    widget->resize(200, 200);
    widget->show();
    if (!QTest::qWaitForWindowExposed(widget))
        return 3;
    widget->onAppStateChanged(Qt::ApplicationInactive);
    widget->grabFramebuffer();
    std::cout << "initialized=" << core()->isInitialized() << "\n";
    std::cout << "logged=" << messages.contains("Fail to initialize core system!") << "\n";
    delete widget;
    std::cout << "deleted\n";
    return 0;
}

TEST(ViewHost, FailedInitialisationIsLoggedAndDrawsNothing)
{
    const qivtest::ChildResult r = qivtest::runScenario(
        "ViewHostOnGl32", {{"MESA_GL_VERSION_OVERRIDE", "3.2"}, {"MESA_GLSL_VERSION_OVERRIDE", "150"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("initialized=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("logged=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("deleted"), std::string::npos);
}

TEST(ViewHost, WholeSuiteAtDevicePixelRatio2)
{
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
        GTEST_SKIP() << "this is the ratio-2 run";
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const qivtest::ChildResult r = qivtest::runProgram(
        self, {"--gtest_filter=-ViewHost.*"}, {{"QT_SCALE_FACTOR", "2"}}, 300);
    EXPECT_EQ(r.exitCode, 0) << r.out.substr(r.out.size() > 20000 ? r.out.size() - 20000 : 0) << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos);
}

} // namespace

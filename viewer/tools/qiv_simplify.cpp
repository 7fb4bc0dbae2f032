// qiv_simplify: Edit > Simplify Model without the window. Loads an OBJ scan as the viewer does,
// runs the remeshing pipeline (decimation, atlas, tangents, the OpenCL bake) and saves the shown
// result as the viewer's File > Save does: the remeshed OBJ, its MTL and the baked maps beside it
// (<name>_normal.png, and <name>_diffuse.png when the scan has a texture).
//   qiv_simplify INPUT.obj OUTPUT.obj [--texture-size N] [--verbose]
// Needs an X display for its OpenGL context (scripts/simplify runs it under Xvfb when there is none)
// and the OpenCL device the viewer would choose ("gpu_allow_cpu" in commonconfig.ini admits a
// processor device).
#include "render/GLHeaders.h"

#include <QApplication>
#include <QFileInfo>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "core/Core.h"
#include "core/GraphicCard.h"
#include "io/SceneIO.h"
#include "remesh/Remeshing.h"
#include "render/Graphics.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Scene.h"

namespace {

bool g_verbose = false;

void messages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (g_verbose || type >= QtWarningMsg)
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

int usage()
{
    std::fprintf(stderr, "usage: qiv_simplify INPUT.obj OUTPUT.obj [--texture-size N] [--verbose]\n");
    return 2;
}

// Spins the event loop until `done` holds (the main thread serves the pool thread's GL work).
void waitFor(const std::function<bool()>& done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done())
            QThread::usleep(500);
    }
}

// Runs one load or save of the scene hub to its end.
bool runSceneIO(bool load, const QString& path, QString& failure)
{
    CSceneIO* io = core()->sceneIO();
    bool finished = false, result = false;
    QStringList errors;
    const auto c1 = QObject::connect(io, &CSceneIO::finished, [&](bool r) {
        finished = true;
        result = r;
    });
    const auto c2 = QObject::connect(io, &CSceneIO::error, [&](const QString& e) { errors << e; });
    const auto c3 = QObject::connect(io, &CSceneIO::warning, [](const QString& w) {
        std::fprintf(stderr, "warning: %s\n", w.toLocal8Bit().constData());
    });
    const bool started = load ? io->loadFile(path) : io->saveFile(path);
    if (started)
        waitFor([&] { return finished; });
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    QObject::disconnect(c3);
    if (!started)
        errors << io->errorString();
    failure = errors.join(QLatin1Char(' '));
    return started && result;
}

int simplify(const QString& input, const QString& output, int textureSize);

} // namespace

int main(int argc, char** argv)
{
    QString input, output;
    int textureSize = 2048;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--texture-size" && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            if (!end || *end || v < 64 || v > 8192)
                return usage();
            textureSize = int(v);
        } else if (arg == "--verbose") {
            g_verbose = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (input.isEmpty()) {
            input = QString::fromLocal8Bit(argv[i]);
        } else if (output.isEmpty()) {
            output = QString::fromLocal8Bit(argv[i]);
        } else {
            return usage();
        }
    }
    if (input.isEmpty() || output.isEmpty())
        return usage();
    if (!output.endsWith(QLatin1String(".obj"), Qt::CaseInsensitive)) {
        std::fprintf(stderr, "qiv_simplify: the output must be an OBJ file\n");
        return 2;
    }
    // Nothing that the save would write may exist: the viewer would ask before overwriting a map.
    const QFileInfo target(output);
    const QString base = target.absolutePath() + QLatin1Char('/') + target.completeBaseName();
    for (const QString& path : {output, base + QStringLiteral(".mtl"), base + QStringLiteral("_diffuse.png"),
                                base + QStringLiteral("_normal.png")})
        if (QFileInfo::exists(path)) {
            std::fprintf(stderr, "qiv_simplify: %s exists; choose a new name\n", path.toLocal8Bit().constData());
            return 2;
        }

    initProxyCL();
    GraphicCard::SetGLVersion(3, 3);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("QIV Viewer"));
    QCoreApplication::setOrganizationName(QStringLiteral("Mardoxa"));

    // The core's log takes the standard streams over; this program reports through C's stdio and
    // shows the viewer's own progress lines only when asked.
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    if (!g_verbose)
        std::cout.rdbuf(nullptr);
    CCore::create();
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(g_verbose ? out : nullptr);
    std::cerr.rdbuf(err);
    qInstallMessageHandler(messages);
    const int status = simplify(input, output, textureSize);
    CCore::release();
    std::cout.rdbuf(out);
    return status;
}

namespace {

int simplify(const QString& input, const QString& output, int textureSize)
{

    // An offscreen context stands in for the view's.
    QOpenGLContext context;
    context.setFormat(QSurfaceFormat::defaultFormat());
    QOffscreenSurface surface;
    if (!context.create()) {
        std::fprintf(stderr, "qiv_simplify: no OpenGL context (is there an X display?)\n");
        return 1;
    }
    surface.setFormat(context.format());
    surface.create();
    if (!context.makeCurrent(&surface) || !core()->initialize()) {
        std::fprintf(stderr, "qiv_simplify: the OpenGL side cannot be set up\n");
        return 1;
    }
    core()->graphics()->setMakeCurrentFunc([&] { return context.makeCurrent(&surface); });
    core()->graphics()->setDoneCurrentFunc([&] {
        context.doneCurrent();
        return true;
    });
    context.doneCurrent();
    // The scene goes with the context current; its models' temporary files go with it.
    struct Cleanup
    {
        QOpenGLContext& context;
        QOffscreenSurface& surface;
        ~Cleanup()
        {
            context.makeCurrent(&surface);
            core()->cleanup();
            context.doneCurrent();
        }
    } cleanup{context, surface};

    // The device check the viewer makes at start-up.
    CCore::IsOpenClSupported = GraphicCard::CheckCL();
    if (!CCore::IsOpenClSupported) {
        std::fprintf(stderr, "qiv_simplify: no usable OpenCL device (a processor device needs gpu_allow_cpu=true in "
                             "commonconfig.ini)\n");
        return 1;
    }

    QString failure;
    std::printf("loading %s\n", input.toLocal8Bit().constData());
    std::fflush(stdout);
    if (!runSceneIO(true, input, failure) || core()->scene()->models().empty()) {
        std::fprintf(stderr, "qiv_simplify: cannot load %s: %s\n", input.toLocal8Bit().constData(),
                     failure.toLocal8Bit().constData());
        return 1;
    }
    CModel* source = core()->scene()->models().front();
    // The window's conditions for the command.
    if (!source->textures(TextureUnit::Normal).isEmpty() || source->meshCount() != 1 || !source->location() ||
        !source->location()->fileName().endsWith(QLatin1String(".obj"), Qt::CaseInsensitive)) {
        std::fprintf(stderr, "qiv_simplify: only an OBJ model of one mesh without a normal map can be simplified\n");
        return 1;
    }
    const size_t sourceFaces = source->facesCount();

    std::printf("simplifying %zu triangles, maps of %d x %d\n", sourceFaces, textureSize, textureSize);
    std::fflush(stdout);
    auto remeshing = std::make_shared<Remeshing>(nullptr);
    std::atomic<int> outcome{-1};
    QStringList errors;
    QObject::connect(remeshing.get(), &Remeshing::error, qApp, [&](const QString& e) { errors << e; },
                     Qt::QueuedConnection);
    QObject::connect(remeshing.get(), &Remeshing::done, qApp, [&](bool r) { outcome = r ? 1 : 0; },
                     Qt::QueuedConnection);
    Remeshing::Options options;
    options.textureSize = textureSize;
    core()->ExecuteInWorkerThread([remeshing, source, options] { remeshing->Remesh(source, options); });
    waitFor([&] { return outcome >= 0; });
    if (outcome != 1) {
        std::fprintf(stderr, "qiv_simplify: %s\n", errors.join(QLatin1Char(' ')).toLocal8Bit().constData());
        return 1;
    }
    const auto& models = core()->scene()->models();
    if (models.size() != 2) {
        std::fprintf(stderr, "qiv_simplify: no remeshed model\n");
        return 1;
    }
    std::printf("remeshed: %zu triangles\n", models.back()->facesCount());

    // Only shown models are saved: the source is hidden now.
    if (!runSceneIO(false, output, failure)) {
        std::fprintf(stderr, "qiv_simplify: cannot save %s: %s\n", output.toLocal8Bit().constData(),
                     failure.toLocal8Bit().constData());
        return 1;
    }
    std::printf("saved %s\n", output.toLocal8Bit().constData());
    return 0;
}

} // namespace

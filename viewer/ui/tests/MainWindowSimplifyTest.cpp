// Edit > Simplify Model through the main window under Xvfb, baking on PoCL's processor device (allowed
// through "gpu_allow_cpu"): the new textured model, its textures read back from the GPU against an
// independent decoder of the baked files, File > Save As of the result (textured and untextured scans),
// cancel, refusals and a failing bake.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QPushButton>
#include <QLabel>
#include <QSettings>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "testing/TempHome.h"
#include "WindowTestSupport.h"
#include "core/CommonConfig.h"
#include "core/GraphicCard.h"
#include "remesh/Remeshing.h"
#include "render/Graphics.h"
#include "render/Texture.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Node.h"

using qivui::WindowSession;

namespace {

void allowProcessorDevice(qivui::ChildSetup& setup)
{
    ASSERT_TRUE(qivtest::writeFile(setup.commonConfigPath(), "gpu_allow_cpu=true\n"));
    setup.env.emplace_back("POCL_CACHE_DIR", QIV_POCL_CACHE_DIR);
    setup.timeoutSeconds = 280;
}

// The child's start-up: the device chooser runs as the program runs it.
void chooseDevice()
{
    initProxyCL();
    CCore::IsOpenClSupported = GraphicCard::CheckCL();
}

// Files of a remesh left in the child's temporary folder.
QStringList remeshFiles()
{
    return QDir(QDir::tempPath())
        .entryList({QStringLiteral("remeshed_*"), QStringLiteral("normal_map_*"), QStringLiteral("diffuse_map_*")},
                   QDir::Files);
}

// RGBA bytes of a GL texture, rows bottom to top as the loader uploaded them.
QImage readTexture(const Texture& texture, int& width, int& height)
{
    core()->graphics()->makeCurrent();
    glBindTexture(GL_TEXTURE_2D, texture.id());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    QImage image(width, height, QImage::Format_RGBA8888);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    glBindTexture(GL_TEXTURE_2D, 0);
    core()->graphics()->doneCurrent();
    return image.mirrored(false, true); // file order: top row first
}

void expectSameAsFile(const STextureMap& map, int size)
{
    ASSERT_TRUE(map.texture && map.file);
    EXPECT_TRUE(QFileInfo::exists(map.file->fileName()));
    QImage file(map.file->fileName());
    ASSERT_FALSE(file.isNull()) << map.file->fileName().toStdString();
    EXPECT_EQ(file.width(), size);
    EXPECT_EQ(file.height(), size);
    int w = 0, h = 0;
    const QImage gpu = readTexture(*map.texture, w, h);
    ASSERT_EQ(w, size);
    ASSERT_EQ(h, size);
    const QImage expected = file.convertToFormat(QImage::Format_RGBA8888);
    int differing = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            differing += gpu.pixel(x, y) != expected.pixel(x, y);
    EXPECT_EQ(differing, 0);
}

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, TheSampleScanBecomesATexturedRemeshedModel, allowProcessorDevice(setup))
{
    chooseDevice();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    WindowSession w;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_TRUE(w.progressGone());
    CModel* source = w.firstModel();
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(w.ui()->actionRemesh->isEnabled());
    EXPECT_TRUE(w->canRemesh(true));
    const size_t sourceFaces = source->facesCount();

    const int size = 256;
    w->setRemeshTextureSize(size);
    bool canceled = true;
    ASSERT_TRUE(w->Remesh(canceled));
    EXPECT_FALSE(canceled);
    EXPECT_TRUE(w.answerer.texts().isEmpty()) << w.answerer.texts().join(QLatin1Char('|')).toStdString();

    const auto& models = core()->scene()->models();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0], source);
    EXPECT_FALSE(source->isShown());
    CModel* remeshed = models[1];
    EXPECT_EQ(remeshed->name(), "remeshed");
    EXPECT_TRUE(remeshed->isShown());
    EXPECT_EQ(w->currentIndex(), 1u);
    EXPECT_FALSE(w.ui()->actionRemesh->isEnabled());
    EXPECT_FALSE(w->canRemesh(true));
    EXPECT_LT(remeshed->facesCount(), sourceFaces / 5);
    EXPECT_GT(remeshed->facesCount(), 0u);

    // Its file is the unwrapped OBJ, kept while the model holds it.
    ASSERT_TRUE(remeshed->location());
    EXPECT_TRUE(QFileInfo(remeshed->location()->fileName()).fileName().startsWith(QStringLiteral("remeshed_")));
    EXPECT_TRUE(QFileInfo::exists(remeshed->location()->fileName()));

    // One mesh with positions, normals and texture coordinates on the GPU.
    ASSERT_EQ(remeshed->rootNode()->children().size(), 1u);
    CNode* node = remeshed->rootNode()->children().front();
    ASSERT_EQ(node->meshes().size(), 1u);
    core()->graphics()->makeCurrent();
    const CMeshData data = node->meshes().front()->getMeshData();
    core()->graphics()->doneCurrent();
    EXPECT_GT(data.vertexCount, 0u);
    EXPECT_TRUE(node->meshes().front()->hasAttribute(Attribs::Normal));
    EXPECT_TRUE(node->meshes().front()->hasAttribute(Attribs::TexCoord));
    EXPECT_EQ(data.normals.size(), data.vertexCount);
    EXPECT_EQ(data.texCoords.size(), data.vertexCount);
    EXPECT_EQ(node->meshes().front()->material(), 0u);

    // A copy of the source material with the two baked maps.
    ASSERT_EQ(remeshed->materialCount(), 1u);
    CMaterial* material = remeshed->material(0);
    CMaterial* sourceMaterial = source->material(0);
    ASSERT_TRUE(material && sourceMaterial);
    EXPECT_NE(material, sourceMaterial);
    EXPECT_TRUE(sourceMaterial->hasDiffuseMap());
    EXPECT_FALSE(sourceMaterial->hasNormalMap());
    ASSERT_TRUE(material->hasDiffuseMap());
    ASSERT_TRUE(material->hasNormalMap());
    const STextureMap normal = material->maps.value(TextureUnit::Normal);
    const STextureMap diffuse = material->maps.value(TextureUnit::Diffuse);
    EXPECT_TRUE(QFileInfo(normal.file->fileName()).fileName().startsWith(QStringLiteral("normal_map_")));
    EXPECT_TRUE(QFileInfo(diffuse.file->fileName()).fileName().startsWith(QStringLiteral("diffuse_map_")));
    EXPECT_NE(diffuse.file, sourceMaterial->maps.value(TextureUnit::Diffuse).file);
    expectSameAsFile(normal, size);
    expectSameAsFile(diffuse, size);

    // Tangent-space normals point mostly along +z (blue); the colour map is not black.
    QImage normals(normal.file->fileName());
    QImage colours(diffuse.file->fileName());
    double blue = 0, lit = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            blue += qBlue(normals.pixel(x, y));
            const QRgb c = colours.pixel(x, y);
            lit += qRed(c) + qGreen(c) + qBlue(c) > 0;
        }
    EXPECT_GT(blue / (size * size), 200.0);
    EXPECT_GT(lit / (size * size), 0.3);
}

namespace {

// A copy of the sample scan without its material file and texture.
QString untexturedScan()
{
    QFile in(qivui::sampleScanPath());
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray bare;
    for (const QByteArray& line : in.readAll().split('\n'))
        if (!line.startsWith("mtllib") && !line.startsWith("usemtl"))
            bare += line + '\n';
    const QString path = QDir::tempPath() + QStringLiteral("/plain/plain.obj");
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bare) == bare.size());
    return path;
}

// Edit > Simplify Model on `input`, then File > Save As under `name` in a new folder: the files it holds
// afterwards, their names in the MTL and their permissions.
void simplifyAndSaveAs(const QString& input, const QString& name, bool textured)
{
    ::umask(027); // a mask that a private 0600 file would not show
    chooseDevice();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    WindowSession w;
    ASSERT_TRUE(w.load(input));
    ASSERT_TRUE(w.progressGone());
    ASSERT_NE(w.firstModel(), nullptr);
    EXPECT_EQ(w.firstModel()->textures(TextureUnit::Diffuse).isEmpty(), !textured);
    w->setRemeshTextureSize(128);
    w.ui()->actionRemesh->trigger();
    ASSERT_EQ(core()->scene()->models().size(), 2u);
    ASSERT_TRUE(w.progressGone());

    const QString folder = QDir::tempPath() + QStringLiteral("/saved");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString target = folder + QLatin1Char('/') + name + QStringLiteral(".obj");
    w.dialogHandler = [&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (!dialog)
            return false;
        qivui::typeIntoFileDialog(dialog, target);
        return true;
    };
    EXPECT_TRUE(w.runAndWait([&] {
        w.press(Qt::Key_S);
        return true;
    }));
    if (ProgressDialog* dialog = w->currentProgressDialog()) // warnings wait for OK
        dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    EXPECT_TRUE(w.progressGone());
    EXPECT_TRUE(w.answerer.texts().isEmpty()) << w.answerer.texts().join(QLatin1Char('|')).toStdString();

    QStringList expected{name + QStringLiteral(".mtl"), name + QStringLiteral(".obj"),
                         name + QStringLiteral("_normal.png")};
    std::map<std::string, std::string> maps{{"normal", (name + QStringLiteral("_normal.png")).toStdString()}};
    if (textured) {
        expected.insert(2, name + QStringLiteral("_diffuse.png"));
        maps.emplace("diffuse", (name + QStringLiteral("_diffuse.png")).toStdString());
    }
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    EXPECT_EQ(files, expected);
    for (const QString& file : files)
        EXPECT_EQ(qivtest::fileMode((folder + QLatin1Char('/') + file).toStdString()), 0640) << file.toStdString();
    EXPECT_EQ(qivtest::mtlMaps((folder + QLatin1Char('/') + name + QStringLiteral(".mtl")).toStdString()), maps);
    for (const auto& [role, map] : maps) {
        const QImage image(folder + QLatin1Char('/') + QString::fromStdString(map));
        EXPECT_EQ(image.size(), QSize(128, 128)) << map;
    }
}

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, SaveAsAfterSimplifyingATexturedScanNamesItsMapsAfterTheModel,
                          allowProcessorDevice(setup))
{
    simplifyAndSaveAs(qivui::sampleScanPath(), QStringLiteral("light"), true);
}

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, SaveAsAfterSimplifyingAnUntexturedScanNamesItsNormalMapAfterTheModel,
                          allowProcessorDevice(setup))
{
    simplifyAndSaveAs(untexturedScan(), QStringLiteral("light"), false);
}

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, AnUntexturedScanSimplifiedIntoTheCollectionRefersToTheMapItSaved,
                          allowProcessorDevice(setup))
{
    ::umask(027);
    chooseDevice();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    WindowSession w;
    ASSERT_TRUE(w.load(untexturedScan()));
    ASSERT_TRUE(w.progressGone());
    w->setRemeshTextureSize(128);
    w.ui()->actionRemesh->trigger();
    ASSERT_EQ(core()->scene()->models().size(), 2u);
    ASSERT_TRUE(w.progressGone());
    // As a share command adds the shown, simplified model before its upload.
    CModel* remeshed = core()->scene()->models()[1];
    ASSERT_TRUE(w->addToCollection(remeshed));
    ASSERT_TRUE(remeshed->location());
    const QFileInfo obj(remeshed->location()->fileName());
    EXPECT_EQ(obj.fileName(), QStringLiteral("mesh.obj"));
    const QString folder = obj.absolutePath() + QLatin1Char('/');
    EXPECT_EQ(qivtest::mtlMaps((folder + QStringLiteral("mesh.mtl")).toStdString()),
              (std::map<std::string, std::string>{{"normal", "mesh_normal.png"}}));
    ASSERT_EQ(remeshed->materialCount(), 1u);
    const STextureMap normal = remeshed->material(0)->maps.value(TextureUnit::Normal);
    ASSERT_TRUE(normal.file);
    EXPECT_EQ(normal.file->fileName(), folder + QStringLiteral("mesh_normal.png"));
    EXPECT_EQ(QImage(normal.file->fileName()).size(), QSize(128, 128));
    EXPECT_EQ(qivtest::fileMode(normal.file->fileName().toStdString()), 0640);
}

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, CancelLeavesTheSceneAndNoFiles, allowProcessorDevice(setup))
{
    chooseDevice();
    WindowSession w;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_TRUE(w.progressGone());
    CModel* source = w.firstModel();
    // The user cancels as the dialog shows: before the run's first step on the main thread, however
    // fast the run is (the dialog's reject only asks for the cancel, it stays up).
    qivtest::ShownDialogs cancels([](QDialog* d) { return qobject_cast<ProgressDialog*>(d) != nullptr; },
                                  [](QDialog* d) { d->reject(); });
    w->setRemeshTextureSize(256);
    bool canceled = false;
    EXPECT_FALSE(w->Remesh(canceled));
    EXPECT_TRUE(canceled);
    EXPECT_EQ(cancels.shown, 1);
    ASSERT_EQ(core()->scene()->models().size(), 1u);
    EXPECT_TRUE(source->isShown());
    EXPECT_EQ(w->currentIndex(), 0u);
    EXPECT_TRUE(w.ui()->actionRemesh->isEnabled());
    EXPECT_TRUE(remeshFiles().isEmpty()) << remeshFiles().join(QLatin1Char(' ')).toStdString();
}

namespace {

// Progress lines of the bake's tasks ("Mesh mapping 0.25", ...) as the pool thread logs them, one
// before each step; at the third the bake's thread waits for `g_atThirdStep` to run.
std::atomic<int> g_bakeSteps{0};
std::function<void()> g_atThirdStep;
QtMessageHandler g_previousHandler = nullptr;
void watchBake(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    for (const char* task : {"Mesh mapping ", "Normals ", "Diffuse Texture "})
        if (text.startsWith(QLatin1String(task)) && ++g_bakeSteps == 3 && g_atThirdStep)
            g_atThirdStep();
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, CancelDuringTheBakeLeavesTheSceneAndNoFiles, allowProcessorDevice(setup))
{
    chooseDevice();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    WindowSession w;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_TRUE(w.progressGone());
    CModel* source = w.firstModel();
    // The user cancels once the bake's tasks have taken a few steps (a large map has many): the bake's
    // thread waits at its third step until the dialog has asked for the cancel, however fast it bakes.
    std::atomic<ProgressDialog*> dialog{nullptr};
    qivtest::ShownDialogs shown([](QDialog* d) { return qobject_cast<ProgressDialog*>(d) != nullptr; },
                                [&](QDialog* d) { dialog = static_cast<ProgressDialog*>(d); });
    int stepsAtCancel = -1;
    g_atThirdStep = [&] {
        ProgressDialog* progress = dialog;
        ASSERT_NE(progress, nullptr);
        QMetaObject::invokeMethod(
            progress,
            [&, progress] {
                stepsAtCancel = g_bakeSteps;
                progress->reject();
            },
            Qt::BlockingQueuedConnection);
    };
    g_previousHandler = qInstallMessageHandler(watchBake);
    w->setRemeshTextureSize(2048);
    bool canceled = false;
    const bool result = w->Remesh(canceled);
    qInstallMessageHandler(g_previousHandler);
    g_atThirdStep = nullptr;
    EXPECT_FALSE(result);
    EXPECT_TRUE(canceled);
    ASSERT_GE(stepsAtCancel, 3) << "the dialog closed before the bake ran";
    // The bake stopped at its next step instead of running to the end (a 2048 map has over a hundred).
    EXPECT_LT(g_bakeSteps - stepsAtCancel, 20);
    ASSERT_EQ(core()->scene()->models().size(), 1u);
    EXPECT_EQ(core()->scene()->models()[0], source);
    EXPECT_TRUE(source->isShown());
    EXPECT_EQ(source->materialCount(), 1u);
    EXPECT_FALSE(source->material(0)->hasNormalMap());
    EXPECT_EQ(w->currentIndex(), 0u);
    EXPECT_TRUE(w.ui()->actionRemesh->isEnabled());
    EXPECT_TRUE(remeshFiles().isEmpty()) << remeshFiles().join(QLatin1Char(' ')).toStdString();
}

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, AFailingBakeEndsOnFailAndKeepsTheSource, allowProcessorDevice(setup))
{
    chooseDevice();
    ASSERT_TRUE(CCore::IsOpenClSupported);
    // The stored device vanishes after start-up: the bake's context cannot be made.
    QSettings ini(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    ini.setValue(QStringLiteral("gpu_platform_name"), QStringLiteral("No such platform"));
    ini.sync();
    WindowSession w;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_TRUE(w.progressGone());
    CModel* source = w.firstModel();
    QString label, log;
    w.answerer.setHandler([&](QWidget* widget) {
        auto* dialog = qobject_cast<ProgressDialog*>(widget);
        if (!dialog)
            return false;
        // Pressed once the run has ended on "Fail!".
        auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("okButton"));
        if (ok && ok->isVisible()) {
            label = dialog->findChild<QLabel*>(QStringLiteral("label"))->text();
            for (QWidget* child : dialog->findChildren<QWidget*>())
                if (auto* text = qobject_cast<QTextEdit*>(child))
                    log += text->toPlainText();
            ok->click();
        }
        return true;
    });
    w->setRemeshTextureSize(128);
    bool canceled = true;
    EXPECT_FALSE(w->Remesh(canceled));
    EXPECT_FALSE(canceled);
    EXPECT_EQ(label, QStringLiteral("Fail!"));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "Unable to simplify your model. Please update your graphic card driver and try again. [Err. 0x2500:01] ")))
        << log.toStdString();
    ASSERT_EQ(core()->scene()->models().size(), 1u);
    EXPECT_TRUE(source->isShown());
    EXPECT_EQ(w->currentIndex(), 0u);
    EXPECT_TRUE(remeshFiles().isEmpty()) << remeshFiles().join(QLatin1Char(' ')).toStdString();
}

QIV_UI_CORE_TEST(MainWindowSimplify, RefusalsShowTheirReason)
{
    WindowSession w;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_TRUE(w.progressGone());
    CCore::IsOpenClSupported = false;
    bool canceled = true;
    EXPECT_FALSE(w->Remesh(canceled));
    EXPECT_FALSE(canceled);
    EXPECT_EQ(w.answerer.texts(),
              QStringList{QStringLiteral("Unable to initialize simplifying module!\nTry to reinstall graphic card driver")});
    EXPECT_FALSE(w->canRemesh(true)); // silent: no further box
    EXPECT_EQ(w.answerer.texts().size(), 1);
    EXPECT_EQ(core()->scene()->models().size(), 1u);

    CCore::IsOpenClSupported = true;
    // A model with a normal map.
    CModel* model = w.firstModel();
    CMaterial* material = model->material(0);
    ASSERT_NE(material, nullptr);
    material->maps[TextureUnit::Normal] = material->maps.value(TextureUnit::Diffuse);
    EXPECT_FALSE(w->canRemesh(false));
    EXPECT_EQ(w.answerer.texts().last(), QStringLiteral("This model has a normal map and could not be simplified!"));
    material->maps.remove(TextureUnit::Normal);
    // A model not read from an OBJ file; a capitalised ".OBJ" is one.
    const std::shared_ptr<QFile> obj = model->location();
    model->setLocation(std::make_shared<QFile>(QDir::tempPath() + QStringLiteral("/scan.ply")));
    EXPECT_FALSE(w->canRemesh(false));
    EXPECT_EQ(w.answerer.texts().last(),
              QStringLiteral("Sorry, currently only OBJ files can be simplified, please save this model as OBJ or add "
                             "it to collection"));
    model->setLocation(std::make_shared<QFile>(QDir::tempPath() + QStringLiteral("/MODEL.OBJ")));
    EXPECT_TRUE(w->canRemesh(false));
    model->setLocation(obj);
    EXPECT_TRUE(w->canRemesh(false));
    EXPECT_EQ(w.answerer.texts().size(), 3);
}

namespace {

// Runs Remesh on the pool as the window does and waits for its signals.
struct RemeshRun
{
    QStringList errors;
    QList<bool> dones;
};
RemeshRun runRemesh(CModel* model)
{
    RemeshRun run;
    auto remeshing = std::make_shared<Remeshing>(nullptr);
    // Queued to this thread, as the window's connections are.
    QObject::connect(remeshing.get(), &Remeshing::error, qApp, [&run](const QString& e) { run.errors << e; });
    QObject::connect(remeshing.get(), &Remeshing::done, qApp, [&run](bool r) { run.dones << r; });
    Remeshing::Options options;
    options.textureSize = 128;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    core()->ExecuteInWorkerThread([remeshing, model, options, ended] {
        remeshing->Remesh(model, options);
        *ended = true;
    });
    // Once the run has returned, every signal it sent is queued: nothing may follow done.
    EXPECT_TRUE(qivui::waitFor([&] { return ended->load(); }, 120000));
    QCoreApplication::processEvents();
    return run;
}

const QString kRemeshFailure = QStringLiteral(
    "Unable to simplify your model. Please update your graphic card driver and try again. [Err. 0x2500:01] ");

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, AMeshWithoutMaterialEndsWithAnError, allowProcessorDevice(setup))
{
    chooseDevice();
    WindowSession w;
    // A model built by hand: one mesh without a material, its file an OBJ of the same triangle.
    const QString path = qivui::writeTriangle(QDir::tempPath() + QStringLiteral("/bare/triangle.obj"));
    auto* model = new CModel("bare");
    model->setLocation(std::make_shared<QFile>(path));
    CMeshData data;
    data.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    data.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    data.vertexCount = 3;
    data.indices = {0, 1, 2};
    data.indexCount = 3;
    core()->graphics()->makeCurrent();
    auto* node = new CNode;
    node->addMesh(CMesh::fromMeshData(data));
    model->rootNode()->addChild(node);
    core()->graphics()->doneCurrent();
    core()->scene()->addModel(model);

    const RemeshRun run = runRemesh(model);
    EXPECT_EQ(run.dones, QList<bool>{false});
    EXPECT_EQ(run.errors, QStringList{kRemeshFailure});
    EXPECT_EQ(core()->scene()->models().size(), 1u);
    EXPECT_TRUE(model->isShown());
    EXPECT_TRUE(remeshFiles().isEmpty()) << remeshFiles().join(QLatin1Char(' ')).toStdString();
}

QIV_UI_CORE_TEST_PREPARED(MainWindowSimplify, ASourceTextureThatCannotBeDecodedEndsWithAnError,
                          allowProcessorDevice(setup))
{
    chooseDevice();
    WindowSession w;
    // A copy of the sample scan whose picture is spoilt after the load.
    const QString dir = QDir::tempPath() + QStringLiteral("/scan");
    QDir().mkpath(dir);
    for (const char* name : {"sample_scan.obj", "sample_scan.mtl", "sample_scan.png"})
        ASSERT_TRUE(QFile::copy(QFileInfo(qivui::sampleScanPath()).path() + QLatin1Char('/') + QLatin1String(name),
                                dir + QLatin1Char('/') + QLatin1String(name)));
    ASSERT_TRUE(w.load(dir + QStringLiteral("/sample_scan.obj")));
    ASSERT_TRUE(w.progressGone());
    CModel* model = w.firstModel();
    ASSERT_NE(model, nullptr);
    {
        QFile png(dir + QStringLiteral("/sample_scan.png"));
        ASSERT_TRUE(png.open(QIODevice::ReadWrite));
        png.write(QByteArray(int(png.size()), 'x'));
    }
    const RemeshRun run = runRemesh(model);
    EXPECT_EQ(run.dones, QList<bool>{false});
    EXPECT_EQ(run.errors, QStringList{kRemeshFailure});
    EXPECT_EQ(core()->scene()->models().size(), 1u);
    EXPECT_TRUE(model->isShown());
    EXPECT_TRUE(remeshFiles().isEmpty()) << remeshFiles().join(QLatin1Char(' ')).toStdString();
}

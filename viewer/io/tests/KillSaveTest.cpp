// Saving over an existing file while the process is killed (SIGKILL) at
// random moments of the save: the destination is always either the old file
// byte for byte or the complete new one, and nothing the user would take for
// the model is left beside it. The save runs in a child copy of this binary
// (the real plug-ins on the real core); the parent kills it.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

constexpr const char* SavingMarker = "QIV-SAVING\n";
constexpr int RunsPerFormat = 50;
// 62,500 vertices and about 124,000 triangles: a save of 0.1 to 1 s here.
constexpr int LargeGrid = 250;
constexpr int LargePointCloud = 200000;

void say(const std::string& text)
{
    // Straight to the pipe: the core's log owns std::cout.
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(1, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

// A textured quad in `dir`: scan.obj, scan.mtl and maps/skin.png. `shade`
// and the diffuse colour tell one source from the other.
void writeSource(const QString& dir, int shade, const char* diffuse)
{
    iotest::writeFile(dir, "scan.obj",
                      "mtllib scan.mtl\no scan\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                      "vn 0 0 1\nusemtl skin\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n");
    iotest::writeFile(dir, "scan.mtl", QByteArray("newmtl skin\nKd ") + diffuse + "\nmap_Kd maps/skin.png\n");
    iotest::saveImage(iotest::makeImage(64, 64, QImage::Format_RGB32,
                                        [shade](int x, int y) { return QColor(4 * x, 4 * y, shade); }),
                      dir, "maps/skin.png");
}

// A wavy grid of n x n vertices (2 (n-1)^2 triangles) with normals and UVs.
CMeshData grid(int n)
{
    CMeshData d;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float u = float(x) / float(n - 1), v = float(y) / float(n - 1);
            d.positions.emplace_back(2 * u, 2 * v, 0.05f * std::sin(31 * u) * std::cos(37 * v));
            d.normals.push_back(glm::normalize(glm::vec3(0.1f * std::cos(31 * u), 0.1f * std::sin(37 * v), 1.0f)));
            d.texCoords.emplace_back(u, v, 0.0f);
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const uint32_t a = uint32_t(y * n + x), b = a + 1, c = a + uint32_t(n) + 1, e = a + uint32_t(n);
            d.indices.insert(d.indices.end(), {a, b, c, a, c, e});
        }
    d.vertexCount = d.positions.size();
    d.indexCount = d.indices.size();
    return d;
}

} // namespace

// argv[1]: the model to load, argv[2]: where to save it, argv[3]: the size of
// a grid added to the model with its first material (0: none). With "-" as
// the model, a point cloud of argv[3] points is the scene instead. Answers Yes
// when asked whether a texture may be replaced. Exit 0 when the save succeeded.
QIV_SCENARIO(kill_save_child)
{
    QElapsedTimer timer;
    timer.start();
    if (argc < 4 || !qivgl::setUpProcess(qivgl::Options()))
        return 2;
    say("set up in " + std::to_string(timer.nsecsElapsed() / 1000) + " us\n");
    timer.restart();
    qivtest::ModalAnswerer answerer;
    answerer.setHandler(iotest::answerOverwrite(QDialogButtonBox::Yes, nullptr));
    if (std::string(argv[1]) == "-") {
        iotest::addModel(iotest::points(size_t(std::atoi(argv[3])), true, true, false), "cloud");
    } else if (const iotest::RunResult loaded = iotest::load(QString::fromLocal8Bit(argv[1])); !loaded.result) {
        say("load failed: " + loaded.errors.join('|').toStdString() + "\n");
        return 3;
    } else if (const int n = std::atoi(argv[3]); n > 1) {
        qivgl::makeCurrent();
        CModel* model = iotest::models().front();
        CMesh* mesh = CMesh::fromMeshData(grid(n));
        if (!mesh)
            return 3;
        mesh->setMaterial(0);
        model->rootNode()->addMesh(mesh);
    }
    say("loaded in " + std::to_string(timer.nsecsElapsed() / 1000) + " us\n");
    say(SavingMarker);
    timer.restart();
    const iotest::RunResult saved = iotest::save(QString::fromLocal8Bit(argv[2]));
    say("saved in " + std::to_string(timer.nsecsElapsed() / 1000) + " us\n");
    if (!saved.result) {
        say("save failed: " + saved.errors.join('|').toStdString() + "\n");
        return 4;
    }
    iotest::clearScene();
    return 0;
}

namespace {

struct Format
{
    const char* name;
    const char* ext;
    bool points; // a point cloud rather than a textured mesh
    // The files of one save, the model file first.
    std::vector<const char*> files;
};

void PrintTo(const Format& format, std::ostream* os)
{
    *os << format.name;
}

// COLLADA stamps the time of writing into the file; everything else must match.
QByteArray comparable(const QString& name, QByteArray bytes)
{
    if (!name.endsWith(".dae"))
        return bytes;
    QString text = QString::fromUtf8(bytes);
    text.replace(QRegularExpression("<(created|modified)>[^<]*</\\1>"), "<\\1/>");
    return text.toUtf8();
}

std::map<QString, QByteArray> readSet(const QString& dir, const Format& format)
{
    std::map<QString, QByteArray> set;
    for (const char* file : format.files) {
        const QString path = QDir(dir).filePath(file);
        set[file] = QFileInfo::exists(path) ? comparable(file, iotest::readAll(path)) : QByteArray("<missing>");
    }
    return set;
}

void copySet(const QString& from, const QString& to, const Format& format)
{
    QDir().mkpath(to);
    for (const char* file : format.files)
        ASSERT_TRUE(QFile::copy(QDir(from).filePath(file), QDir(to).filePath(file))) << file;
}

class KillSaveTest : public ::testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(tmp());
        env = {{"TMPDIR", tmp().toStdString()}};
        if (!std::getenv("LIBGL_ALWAYS_SOFTWARE"))
            env.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
    }
    QString at(const QString& name) const { return dir.filePath(name); }
    QString tmp() const { return at("tmp"); }

    qivtest::ChildResult save(const QString& source, int gridSize, const QString& folder,
                              const qivtest::KillAt* kill = nullptr)
    {
        const std::vector<std::string> args{source.toStdString(),
                                            QDir(folder).filePath(QString("scan.") + GetParam().ext).toStdString(),
                                            std::to_string(gridSize)};
        return kill ? qivtest::runScenarioKilled("kill_save_child", *kill, env, args, 240)
                    : qivtest::runScenario("kill_save_child", env, args, 240);
    }

    QTemporaryDir dir;
    qivtest::EnvList env;
};

TEST_P(KillSaveTest, DestinationIsTheOldOrTheCompleteNewFile)
{
    const Format& format = GetParam();
    writeSource(at("src_old"), 200, "0.9 0.1 0.2");
    writeSource(at("src_new"), 20, "0.5 0.6 0.7");

    // The old file: a small model saved by the same code.
    QDir().mkpath(at("old"));
    const QString oldSource = format.points ? QString("-") : at("src_old/scan.obj");
    const QString newSource = format.points ? QString("-") : at("src_new/scan.obj");
    const int oldSize = format.points ? 10 : 0;
    const int newSize = format.points ? LargePointCloud : LargeGrid;
    qivtest::ChildResult r = save(oldSource, oldSize, at("old"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The reference: the large model saved over a copy of the old file, no kill.
    copySet(at("old"), at("ref"), format);
    r = save(newSource, newSize, at("ref"));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::map<QString, QByteArray> oldSet = readSet(at("old"), format);
    const std::map<QString, QByteArray> newSet = readSet(at("ref"), format);
    for (const char* file : format.files)
        ASSERT_TRUE(oldSet.at(file) != newSet.at(file)) << file << ": old and new must differ to tell them apart";
    EXPECT_EQ(iotest::filesIn(at("ref")).size(), format.files.size()) << iotest::filesIn(at("ref")).join(' ').toStdString();

    // How long the save takes in the child: the median of the reference and
    // two more saves, so that one slow or fast moment of the machine does not
    // set the scale.
    const auto savedIn = [](const qivtest::ChildResult& child) {
        const auto pos = child.out.find("saved in ");
        return pos == std::string::npos ? -1LL : std::stoll(child.out.substr(pos + 9));
    };
    std::vector<long long> durations{savedIn(r)};
    for (int i = 0; i < 2; ++i) {
        const QString folder = at(QString("timing%1").arg(i));
        copySet(at("old"), folder, format);
        const qivtest::ChildResult timed = save(newSource, newSize, folder);
        ASSERT_EQ(timed.exitCode, 0) << timed.out << timed.err;
        durations.push_back(savedIn(timed));
        qivtest::removeTree(folder.toStdString());
    }
    std::sort(durations.begin(), durations.end());
    const long long saveMicros = durations[1];
    ASSERT_GT(saveMicros, 0);

    const unsigned baseSeed =
        0x51a7e000u + unsigned(format.ext[0]) * 97u + unsigned(format.ext[1]) + (format.points ? 5000u : 0u);
    int killed = 0, finished = 0, oldKept = 0, newWhole = 0;
    std::map<QString, int> leftBeside;
    std::map<QString, int> leftInTmp;
    for (int run = 0; run < RunsPerFormat; ++run) {
        const unsigned seed = baseSeed + unsigned(run);
        std::mt19937 rng(seed);
        // Spread over the whole save and as long again past it (a loaded
        // machine slows the killed runs): run k falls in
        // the k-th of RunsPerFormat equal slices, at a random point of it.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const long long delay = static_cast<long long>((run + u) / RunsPerFormat * 2.0 * double(saveMicros));
        const QString folder = at(QString("run%1").arg(run));
        copySet(at("old"), folder, format);
        qivtest::removeTree(tmp().toStdString());
        QDir().mkpath(tmp());

        const qivtest::KillAt kill{SavingMarker, delay};
        r = save(newSource, newSize, folder, &kill);
        const std::string where =
            "seed " + std::to_string(seed) + " (run " + std::to_string(run) + ", kill " + std::to_string(delay) + " us)";
        ASSERT_FALSE(r.timedOut) << where;
        ASSERT_NE(r.out.find(SavingMarker), std::string::npos) << where << "\n" << r.out << r.err;
        if (r.signal == SIGKILL) {
            ++killed;
        } else {
            ASSERT_EQ(r.exitCode, 0) << where << "\n" << r.out << r.err;
            ++finished;
        }

        const std::map<QString, QByteArray> got = readSet(folder, format);
        const bool modelIsNew = got.at(format.files[0]) == newSet.at(format.files[0]);
        for (const char* file : format.files) {
            const QByteArray& bytes = got.at(file);
            EXPECT_TRUE(bytes == oldSet.at(file) || bytes == newSet.at(file))
                << file << " is neither the old nor the new file (" << bytes.size() << " bytes), " << where;
            // A new model file names only complete new side files.
            if (modelIsNew) {
                EXPECT_TRUE(bytes == newSet.at(file)) << file << " is old beside a new model file, " << where;
            }
        }
        (modelIsNew ? newWhole : oldKept) += 1;
        if (r.signal != SIGKILL) {
            EXPECT_TRUE(modelIsNew) << where;
        }

        // What a kill leaves: never a file that looks like a model or one of
        // its side files.
        for (const QString& name : iotest::filesIn(folder)) {
            if (std::find(format.files.begin(), format.files.end(), name) != format.files.end())
                continue;
            const QString suffix = QFileInfo(name).suffix().toLower();
            for (const char* known : {"obj", "mtl", "png", "ply", "stl", "dae", "xyz"})
                EXPECT_NE(suffix, known) << name.toStdString() << " left beside the model, " << where;
            leftBeside[QString(name).replace(QRegularExpression("\\.[A-Za-z0-9]{6}$"), ".XXXXXX")] += 1;
        }
        for (const QString& name : QDir(tmp()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
            leftInTmp[QString(name).replace(QRegularExpression("[A-Za-z0-9]{6}$"), "XXXXXX")] += 1;
        if (::testing::Test::HasFailure()) {
            const size_t tail = std::min<size_t>(r.err.size(), 4000);
            ADD_FAILURE() << where << ", child " << (r.signal ? "killed" : "exited") << "\n"
                          << r.out << "\n--- stderr (end) ---\n"
                          << r.err.substr(r.err.size() - tail);
            break;
        }
        qivtest::removeTree(folder.toStdString());
    }

    std::ostringstream summary;
    summary << "kill test " << format.name << ": " << RunsPerFormat << " runs over a " << saveMicros
            << " us save, killed " << killed << ", finished first " << finished << "; old file kept " << oldKept
            << ", new file complete " << newWhole << "; left beside:";
    for (const auto& [name, count] : leftBeside)
        summary << ' ' << name.toStdString() << " x" << count;
    summary << "; left in the temporary folder:";
    for (const auto& [name, count] : leftInTmp)
        summary << ' ' << name.toStdString() << " x" << count;
    std::printf("%s\n", summary.str().c_str());
    std::fflush(stdout);
    // The kill moments must have hit the save itself, on both sides of its end.
    EXPECT_GT(killed, RunsPerFormat / 4);
    EXPECT_GT(oldKept, 0);
    EXPECT_GT(newWhole, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, KillSaveTest,
                         ::testing::Values(Format{"obj", "obj", false, {"scan.obj", "scan.mtl", "scan.png"}},
                                           Format{"ply", "ply", false, {"scan.ply", "scan.png"}},
                                           Format{"stl", "stl", false, {"scan.stl"}},
                                           Format{"dae", "dae", false, {"scan.dae", "scan.png"}},
                                           Format{"xyz", "xyz", false, {"scan.xyz"}},
                                           Format{"ply_points", "ply", true, {"scan.ply"}},
                                           Format{"obj_points", "obj", true, {"scan.obj"}}),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

} // namespace

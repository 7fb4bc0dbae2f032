// Export and import of a collection of 20 scans with 20 MB of meshes and
// textures each, against the floor of Python's zlib compressing and
// decompressing the same files at the same level in one process. Also the
// peak memory each operation adds, against the largest single file.
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "collection/QivDatabase.h"
#include "collection/QivProgressDialog.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

constexpr int Scans = 20;
// 10 MiB, or 10485760 bytes; with the texture a scan takes 20 MiB and all 20 scans 400 MiB.
constexpr size_t MeshBytes = 10u << 20;
constexpr size_t TextureBytes = 10u << 20;

// Returns the number after a key such as "VmRSS:" in the process status, in KiB, or 0 if no line
// starts with the key. std::stol skips the padding and stops at the unit, so "VmRSS:   1234 kB"
// gives 1234.
long statusKib(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    }
    return 0;
}

// Resets the peak resident size to the current one.
void resetPeak()
{
    // The temporary stream is flushed and closed at the end of the statement, so the reset has
    // been written before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

void writeScan(const std::string& folder, int index)
{
    // Seeding with the index makes the scans differ from each other while each run writes the same
    // bytes.
    std::mt19937 rng{unsigned(index)};
    std::string mesh;
    mesh.reserve(MeshBytes);
    while (mesh.size() < MeshBytes) {
        char line[96];
        // The longest possible pair of lines has 46 characters, so the buffer does not truncate
        // and n is the true length.
        const int n = std::snprintf(line, sizeof line, "v %.5f %.5f %.5f\nvt %.4f %.4f\n", (rng() % 100000) / 1000.0,
                                    (rng() % 100000) / 1000.0, (rng() % 100000) / 1000.0, (rng() % 10000) / 10000.0,
                                    (rng() % 10000) / 10000.0);
        mesh.append(line, size_t(n));
    }
    // The loop stops after the line that passes the limit; cutting the rest gives each mesh
    // exactly the same size.
    mesh.resize(MeshBytes);
    qivtest::writeFile(folder + "/output/mesh.obj", mesh);
    // Texture files are compressed images already: close to incompressible.
    std::string texture(TextureBytes, '\0');
    for (char& c : texture)
        c = char(rng());
    qivtest::writeFile(folder + "/output/texture_0.png", texture);
}

struct Measure
{
    double seconds = 0;
    long addedKib = 0;
};

// Runs f, which must return whether it succeeded, and takes its time and the memory it added. A
// failure is only reported on standard error; the figures are returned all the same.
template <typename F>
Measure measure(F&& f)
{
    // The current size is read before the peak is reset, so the difference below is growth alone:
    // 60000 KiB before and a peak of 85000 KiB give 25000.
    const long before = statusKib("VmRSS:");
    resetPeak();
    QElapsedTimer t;
    t.start();
    const bool ok = f();
    Measure m;
    m.seconds = t.nsecsElapsed() / 1e9;
    m.addedKib = statusKib("VmHWM:") - before;
    if (!ok)
        std::cerr << "operation failed" << std::endl;
    return m;
}

// Fills in the file dialog that export or import opens, so that both run unattended. The handler
// runs after this function has returned, hence the copy of the path.
void answerWith(qivtest::ModalAnswerer& answerer, const QString& path)
{
    answerer.setHandler([path](QWidget* w) {
        if (dynamic_cast<QivProgressDialog*>(w))
            return true;
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        // The property marks the dialog as done, so a further call for the same dialog does not
        // queue a second accept.
        if (!dialog->property("answered").toBool()) {
            dialog->setProperty("answered", true);
            // The line edit is found by the object name it has in Qt's own file dialog, so the
            // dialog must not be a native one.
            dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
            // Queued, so the dialog closes from the event loop after this handler has returned.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        }
        return true;
    });
}

} // namespace

int main(int argc, char** argv)
{
    // Must be set before the QApplication is constructed, as that is when the platform plugin is
    // chosen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir work;
    const QString file = work.filePath(QStringLiteral("bench.qiv"));

    // Stays alive to the end of main because the Python floor reads the collection under it after
    // both operations.
    qivtest::TempHome source;
    const std::string collection = source.qivRoot() + "collection/";
    Measure exportRun;
    {
        QivDatabase db(nullptr);
        // Each scan needs its files and a row whose FOLDER names the same directory; index 3 gives
        // scan_BENCH03_01.01.2024-10.00.00 in both.
        for (int i = 0; i < Scans; ++i) {
            const QString folder = QStringLiteral("scan_BENCH%1_01.01.2024-10.00.00").arg(i, 2, 10, QLatin1Char('0'));
            writeScan(collection + folder.toStdString(), i);
            QSqlQuery insert;
            db.getQuery(insert);
            insert.prepare("INSERT INTO DATA (CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED) VALUES "
                           "('2024-01-01T10:00:00.000',:folder,'bench','B1',1);");
            insert.bindValue(":folder", folder);
            insert.exec();
        }
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        answerWith(answerer, file);
        exportRun = measure([&] { return db.exportCollection({}, nullptr); });
    }
    Measure importRun;
    {
        // The import gets a fresh home, so it starts apart from the collection that was exported.
        qivtest::TempHome target;
        QivDatabase db(nullptr);
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        answerWith(answerer, file);
        importRun = measure([&] { return db.importCollection(nullptr); });
    }

    const auto floor = qivtest::runProgram("/usr/bin/python3", {QIV_BENCH_ZLIB_FLOOR, collection}, {}, 600);
    double pyCompress = 0;
    double pyDecompress = 0;
    long pyPeak = 0;
    // The three lines must come in this order; parsing stops at the first mismatch and the
    // remaining values keep their 0.
    std::sscanf(floor.out.c_str(), "compress %lf\ndecompress %lf\npeak_kib %ld", &pyCompress, &pyDecompress, &pyPeak);

    // The export and the import each wait 0.5 s once for their progress dialog to be painted.
    const double paintWait = 0.5;
    const long largestKib = long(std::max(MeshBytes, TextureBytes) / 1024);
    std::printf("collection files: %d scans, %zu MB each\n", Scans, (MeshBytes + TextureBytes) >> 20);
    std::printf("%-26s %10s %10s %8s\n", "operation", "ours s", "zlib s", "ratio");
    std::printf("%-26s %10.2f %10.2f %8.2f\n", "export", exportRun.seconds, pyCompress, exportRun.seconds / pyCompress);
    // Takes the fixed wait out of the ratio: 5.5 s against 5.0 s is 1.10 with the wait and 1.00
    // without it.
    std::printf("%-26s %10.2f %10.2f %8.2f\n", "export less paint wait", exportRun.seconds - paintWait, pyCompress,
                (exportRun.seconds - paintWait) / pyCompress);
    std::printf("%-26s %10.2f %10.2f %8.2f\n", "import", importRun.seconds, pyDecompress,
                importRun.seconds / pyDecompress);
    std::printf("%-26s %10.2f %10.2f %8.2f\n", "import less paint wait", importRun.seconds - paintWait, pyDecompress,
                (importRun.seconds - paintWait) / pyDecompress);
    std::printf("%-26s %10.2f %10.2f %8.2f\n", "both", exportRun.seconds + importRun.seconds,
                pyCompress + pyDecompress, (exportRun.seconds + importRun.seconds) / (pyCompress + pyDecompress));
    // Our two figures are growth over the size before the operation, while the Python one is the
    // peak of its whole process. With 10 MiB files the largest is 10240 KiB and the limit 20480
    // KiB.
    std::printf("peak memory added: export %ld KiB, import %ld KiB; largest file %ld KiB (limit 2x: %ld KiB); "
                "python floor process peak %ld KiB\n",
                exportRun.addedKib, importRun.addedKib, largestKib, 2 * largestKib, pyPeak);
    std::printf("file size %lld bytes\n", static_cast<long long>(QFileInfo(file).size()));
    return 0;
}

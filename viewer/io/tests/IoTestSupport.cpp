/*
 * Runs the viewer's real import and export for tests and gives them the means to prepare input and
 * inspect results. A load or save goes through run(), which attaches a HubRecorder to the shared
 * hub, starts the job, pumps the event loop until it finishes and returns the recorded signals as
 * one RunResult. Dialogs that open on the way are answered by callbacks that report whether a
 * widget was theirs. Further helpers write files, build mesh data, read buffers and textures back
 * from OpenGL, or let Python scripts write and read models independently. Scene and GL context are
 * shared, so helpers that touch GL make the context current first.
 */
#include "IoTestSupport.h"

#include "render/GLHeaders.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QThread>

#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QPushButton>

#include <csignal>
#include <random>

#include <sys/resource.h>

#include <zlib.h>

#include "GLTestSupport.h"
#include "core/Core.h"
#include "io/SceneIO.h"
#include "render/VertexLayout.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "testing/Scenario.h"

namespace iotest {

// Creates missing folders, so the name may contain a sub-path. The path is returned even if the
// file couldn't be opened, and the failure then shows when the test uses it.
QString writeFile(const QString& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(dir).absoluteFilePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

// An unreadable file and an empty one both give an empty array.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage makeImage(int w, int h, QImage::Format format, const std::function<QColor(int, int)>& colour)
{
    QImage image(w, h, format);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y, colour(x, y));
    }
    return image;
}

QString saveImage(const QImage& image, const QString& dir, const QString& name, const char* format)
{
    const QString path = QDir(dir).absoluteFilePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // With a null format Qt picks the encoder from the name's suffix. Quality 100 keeps the loss
    // of lossy formats such as JPEG as low as possible.
    image.save(path, format, 100);
    return path;
}

// Assembles the PNG by hand, since QImage has no pixel format that pairs grey with alpha. Grey
// rises by 40 per column and alpha stays 200. Columns 0 to 6 give 0 to 240; from column 7 on the
// byte wraps, 280 becoming 24.
QByteArray greyAlphaPng(int w, int h)
{
    // PNG stores its integers with the highest byte first, whatever the machine's own order.
    auto be32 = [](QByteArray& out, quint32 v) {
        out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    };
    // The length field counts the data alone, but the checksum covers type and data: the header
    // chunk says 13 and its checksum runs over 17 bytes.
    auto chunk = [&](QByteArray& out, const char* type, const QByteArray& data) {
        be32(out, quint32(data.size()));
        QByteArray body = QByteArray(type, 4) + data;
        out.append(body);
        be32(out, quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
    };
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    be32(header, quint32(w));
    be32(header, quint32(h));
    // Bit depth 8 and colour type 4, which is grey with alpha, then the standard compression and
    // filter methods and no interlacing.
    header.append(char(8)).append(char(4)).append(char(0)).append(char(0)).append(char(0));
    chunk(png, "IHDR", header);
    QByteArray raw;
    for (int y = 0; y < h; ++y) {
        // Each row starts with its filter type, 0 for none, so a row takes 1 + 2 * w bytes before
        // compression.
        raw.append(char(0));
        for (int x = 0; x < w; ++x)
            raw.append(char(x * 40)).append(char(200));
    }
    // compressBound() gives the worst case for the buffer. compress() then overwrites size with
    // the bytes really used, and the rest is cut off.
    uLongf size = compressBound(uLong(raw.size()));
    QByteArray packed(int(size), '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.constData()),
             uLong(raw.size()));
    packed.truncate(int(size));
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", QByteArray());
    return png;
}

// The standard fixes the output of mt19937, so the same seed gives the same bytes on every run and
// a failure can be repeated.
QByteArray garbage(int size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(rng() & 0xFF);
    return bytes;
}

// Passing this as the context object ends the connections with the recorder, so a short-lived
// recorder can listen to the longer-lived hub.
HubRecorder::HubRecorder(CSceneIO* h)
    : hub(h)
{
    connect(hub, &CSceneIO::started, this, [this] { ++started; });
    connect(hub, &CSceneIO::progress, this, [this](int v) { progress << v; });
    connect(hub, &CSceneIO::warning, this, [this](const QString& m) { warnings << m; });
    connect(hub, &CSceneIO::error, this, [this](const QString& m) { errors << m; });
    connect(hub, &CSceneIO::finished, this, [this](bool r) {
        finished << r;
        // Read inside the handler, because a test may need the state that listeners see at this
        // moment, not the one after the signal has returned.
        stateInFinished = hub->state();
    });
}

// Signals queued from other threads arrive only while this thread handles events, so waiting means
// pumping. False means that the time ran out with no finished signal.
bool HubRecorder::waitFinished(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (finished.isEmpty() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    // Anything queued behind finished() (there should be nothing) shows up too.
    QCoreApplication::processEvents();
    return !finished.isEmpty();
}

namespace {

RunResult run(bool loading, const QString& path, const std::function<void()>& afterStart)
{
    CSceneIO* hub = core()->sceneIO();
    // Attached before the job starts, so signals sent from within loadFile() or saveFile() are
    // recorded as well.
    HubRecorder recorder(hub);
    RunResult result;
    result.started = loading ? hub->loadFile(path) : hub->saveFile(path);
    if (result.started) {
        // Runs after the start succeeded but before the wait begins to pump events, which lets a
        // test act while the job is still under way.
        if (afterStart)
            afterStart();
        result.done = recorder.waitFinished();
    } else {
        // A refused start sends no finished signal to wait for. One pass over the event queue
        // still collects messages that were queued.
        QCoreApplication::processEvents();
    }
    result.result = !recorder.finished.isEmpty() && recorder.finished.first();
    if (recorder.finished.size() > 1)
        result.done = false; // more than one end is a fault
    result.progress = recorder.progress;
    result.warnings = recorder.warnings;
    result.errors = recorder.errors;
    result.stateInFinished = recorder.stateInFinished;
    // Callers go on to read GL buffers and textures directly, so the context is made current again
    // after the event handling.
    qivgl::makeCurrent();
    return result;
}

} // namespace

RunResult load(const QString& path, const std::function<void()>& afterStart)
{
    return run(true, path, afterStart);
}

RunResult save(const QString& path, const std::function<void()>& afterStart)
{
    return run(false, path, afterStart);
}

// The returned function answers false for a widget that isn't this dialog and leaves it untouched.
// It holds a copy of the answer, whose two preview pointers are dereferenced unchecked and must be
// set.
std::function<bool(QWidget*)> answerXyzDialog(const XyzAnswer& answer)
{
    return [answer](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (!dialog || dialog->objectName() != QLatin1String("XyzImportOptionsDialog"))
            return false;
        auto* skip = dialog->findChild<QSpinBox*>(QStringLiteral("skipLinesBox"));
        auto* separator = dialog->findChild<QLineEdit*>(QStringLiteral("separatorEdit"));
        auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("tableWidget"));
        if (!skip || !separator || !table)
            return false;
        skip->setValue(answer.skipLines);
        if (!answer.separator.isEmpty()) {
            separator->clear();
            // Typed key by key, so the edit sends the signals of user input, textEdited among
            // them, which setText() would not.
            QTest::keyClicks(separator, answer.separator);
        }
        for (size_t c = 0; c < answer.columns.size() && int(c) < table->columnCount(); ++c) {
            // Row 0 of the table holds the combo boxes that choose the column types; the text
            // captured below comes from row 1.
            auto* box = qobject_cast<QComboBox*>(table->cellWidget(0, int(c)));
            if (box)
                box->setCurrentIndex(box->findData(int(answer.columns[c])));
        }
        *answer.previewColumns = table->columnCount();
        // The preview is captured after the answers are filled in and before the dialog closes.
        // Cells without an item are noted as empty strings, so the list keeps one entry per
        // column.
        answer.previewFirstRow->clear();
        for (int c = 0; c < table->columnCount(); ++c)
            *answer.previewFirstRow << (table->item(1, c) ? table->item(1, c)->text() : QString());
        if (answer.accept)
            dialog->accept();
        else
            dialog->reject();
        return true;
    };
}

std::vector<CModel*> models()
{
    return core()->scene() ? core()->scene()->models() : std::vector<CModel*>();
}

void clearScene()
{
    // Clearing can destroy models that own GL objects, and deleting those needs a current context.
    qivgl::makeCurrent();
    if (core()->scene())
        core()->scene()->clear();
}

// Collects a node's own meshes before those of its children, depth first. A null node gives an
// empty list.
std::vector<CMesh*> meshes(CNode* node)
{
    std::vector<CMesh*> out;
    if (!node)
        return out;
    out.insert(out.end(), node->meshes().begin(), node->meshes().end());
    for (CNode* child : node->children()) {
        const auto more = meshes(child);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::vector<float> readAttribute(const CMesh* mesh, Attribs::Location location)
{
    std::vector<float> out;
    qivgl::makeCurrent();
    glBindVertexArray(0);
    auto buffer = mesh->vertexLayout() ? mesh->vertexLayout()->getVertexBuffer(location) : nullptr;
    if (!buffer)
        return out;
    buffer->bind();
    // size() is in bytes: three positions take 36 bytes and give 9 floats. The result is
    // meaningful only if the buffer holds nothing but this attribute, as floats.
    out.resize(size_t(buffer->size()) / sizeof(float));
    if (!out.empty())
        buffer->getSubData(0, long(out.size() * sizeof(float)), out.data());
    buffer->unbind();
    return out;
}

std::vector<uint32_t> readIndices(const CMesh* mesh)
{
    std::vector<uint32_t> out;
    qivgl::makeCurrent();
    // The element buffer binding is part of the vertex array object. Unbinding the array first
    // keeps the bind and unbind below from changing the mesh that was drawn last.
    glBindVertexArray(0);
    auto buffer = mesh->vertexLayout() ? mesh->vertexLayout()->getIndexBuffer() : nullptr;
    if (!buffer)
        return out;
    buffer->bind();
    out.resize(size_t(buffer->size()) / sizeof(uint32_t));
    if (!out.empty())
        buffer->getSubData(0, long(out.size() * sizeof(uint32_t)), out.data());
    buffer->unbind();
    return out;
}

std::vector<unsigned char> readTexture(unsigned id, int& width, int& height, int& internalFormat)
{
    qivgl::makeCurrent();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, id);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
    // Four bytes per pixel whatever the internal format, because the read below asks for RGBA
    // bytes.
    std::vector<unsigned char> pixels(size_t(width) * size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // Keep the wrapper's pack cache true to the context.
    PixelStoreParameters pack;
    pack.alignment = 1;
    core()->graphics()->setPackParameters(pack, true);
    glBindTexture(GL_TEXTURE_2D, 0);
    return pixels;
}

// The mesh gets material 0 only if at least one material is added, so its index is never left
// pointing at nothing. If the data yields no mesh, the model is still added, with an empty root
// node.
CModel* addModel(const CMeshData& data, const char* name, int materials)
{
    qivgl::makeCurrent();
    auto* model = new CModel(name);
    CMesh* mesh = CMesh::fromMeshData(data);
    if (mesh) {
        if (materials > 0)
            mesh->setMaterial(0);
        model->rootNode()->addMesh(mesh);
    }
    for (int i = 0; i < materials; ++i)
        model->addMaterial(new CMaterial());
    core()->scene()->addModel(model);
    return model;
}

CMeshData points(size_t n, bool normals, bool colours, bool texCoords)
{
    CMeshData d;
    d.primitive = Graphics::Points;
    for (size_t i = 0; i < n; ++i) {
        // Every value follows from f, which runs from 0 to just below 1. With n = 4, vertex 1 has
        // f = 0.25 and lies at (0.25, 0.5, 0.75). For n = 0 the loop doesn't run, so nothing is
        // divided by zero.
        const float f = float(i) / float(n);
        d.positions.emplace_back(f, 2 * f, 3 * f);
        if (normals)
            d.normals.push_back(glm::normalize(glm::vec3(1.0f, f, 0.5f)));
        if (colours)
            d.colors.emplace_back(f, 1.0f - f, 0.5f, 0.25f);
        if (texCoords)
            d.texCoords.emplace_back(f, 1.0f - f, 7.0f);
    }
    d.vertexCount = n;
    return d;
}

CMeshData square()
{
    CMeshData d;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    d.texCoords = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Two triangles that share the diagonal from corner 0 to corner 2, both counter-clockwise when
    // seen from +z, which agrees with the normals.
    d.indices = {0, 1, 2, 0, 2, 3};
    d.vertexCount = 4;
    d.indexCount = 6;
    return d;
}

// An empty object means failure: either the script ended with an error code or its output was no
// JSON object. The script's error stream is then copied to error, if the caller passed one.
QJsonObject pyRead(const QString& kind, const QString& path, QString* error)
{
    const qivtest::ChildResult r = qivtest::runProgram(
        "/usr/bin/python3", {IO_TESTS_DIR "/read_export.py", kind.toStdString(), path.toStdString()}, {}, 120);
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &parse);
    if (r.exitCode != 0 || !doc.isObject()) {
        if (error)
            *error = QString::fromStdString(r.err);
        return QJsonObject();
    }
    return doc.object();
}

// Fails by the same rules as pyRead(). The folder must exist for as long as the files named in the
// result are used.
QJsonObject pyWriteModels(const QString& folder, QString* error)
{
    const qivtest::ChildResult r = qivtest::runProgram(
        "/usr/bin/python3", {IO_TESTS_DIR "/write_models.py", folder.toStdString()}, {}, 120);
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &parse);
    if (r.exitCode != 0 || !doc.isObject()) {
        if (error)
            *error = QString::fromStdString(r.err);
        return QJsonObject();
    }
    return doc.object();
}

QStringList filesIn(const QString& dir)
{
    // Hidden and System are included so that leftovers such as dot files show up in a comparison.
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

FileSizeLimit::FileSizeLimit(long long bytes)
{
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code under test can handle. The destructor doesn't undo
    // this.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    m_soft = (long long)limit.rlim_cur;
    m_hard = (long long)limit.rlim_max;
    // Only the soft limit is lowered. Lowering the hard one too could not be reversed without
    // privileges. The limit applies to the whole process, so keep the object's scope short.
    limit.rlim_cur = rlim_t(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit limit{};
    limit.rlim_cur = rlim_t(m_soft);
    limit.rlim_max = rlim_t(m_hard);
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Button 0 closes the dialog without pressing anything; other values are QDialogButtonBox standard
// buttons. The shared pointer keeps the list alive for as long as the callback exists.
std::function<bool(QWidget*)> answerOverwrite(int button, std::shared_ptr<QStringList> seen)
{
    return [button, seen](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (!dialog || dialog->objectName() != QLatin1String("ConfirmOverwriteDlg"))
            return false;
        // Stores the files that the dialog lists, one per line, before a button closes it. A null
        // pointer means that the caller doesn't want them.
        if (seen) {
            auto* list = dialog->findChild<QPlainTextEdit*>(QStringLiteral("plainTextEdit"));
            *seen = list ? list->toPlainText().split(QLatin1Char('\n')) : QStringList();
        }
        auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (button == 0 || !box) {
            dialog->close();
            return true;
        }
        if (QPushButton* b = box->button(QDialogButtonBox::StandardButton(button)))
            b->click();
        return true;
    };
}

} // namespace iotest

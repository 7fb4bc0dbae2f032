#pragma once

// Support for the import and export tests: fixture files, a recorder of the
// hub's signals, scene helpers and GPU read-back of mesh attributes. Needs the
// GL test environment (core, QApplication, current off-screen context).

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "io/XyzImportOptions.h"
#include "scene/Mesh.h"

class CModel;
class CNode;
class CSceneIO;
class QWidget;

namespace iotest {

// Writes bytes to dir/name (folders made); returns the path.
QString writeFile(const QString& dir, const QString& name, const QByteArray& bytes);
QByteArray readAll(const QString& path);

// A w x h image whose pixel (x, y) (y = 0 at the top) is colour(x, y).
QImage makeImage(int w, int h, QImage::Format format, const std::function<QColor(int, int)>& colour);
QString saveImage(const QImage& image, const QString& dir, const QString& name, const char* format = nullptr);

// A PNG with two channels (grey and alpha), which Qt cannot write.
QByteArray greyAlphaPng(int w, int h);

// Deterministic noise.
QByteArray garbage(int size, unsigned seed);

// Records everything the hub emits from construction on.
class HubRecorder : public QObject
{
public:
    explicit HubRecorder(CSceneIO* hub);

    // Runs the event loop until finished() arrived (or the time-out passed).
    bool waitFinished(int timeoutMs = 60000);

    CSceneIO* hub;
    int started = 0;
    QList<int> progress;
    QStringList warnings;
    QStringList errors;
    QList<bool> finished;
    int stateInFinished = -1;
};

struct RunResult
{
    bool started = false; // loadFile / saveFile returned true
    bool done = false;    // finished() arrived
    bool result = false;  // its value
    QList<int> progress;
    QStringList warnings;
    QStringList errors;
    int stateInFinished = -1;
};

// loadFile / saveFile through the core's hub and waits for the end. `afterStart`
// runs right after the call returned true (e.g. to cancel).
RunResult load(const QString& path, const std::function<void()>& afterStart = {});
RunResult save(const QString& path, const std::function<void()>& afterStart = {});

// Options dialog answer: skip lines, separator text to type, column kinds
// (empty: keep the dialog's defaults) and whether to press OK.
struct XyzAnswer
{
    int skipLines = 0;
    QString separator;
    std::vector<XyzColumnType> columns;
    bool accept = true;
    // Filled by the handler: the preview's column count and row-1 texts.
    std::shared_ptr<int> previewColumns = std::make_shared<int>(-1);
    std::shared_ptr<QStringList> previewFirstRow = std::make_shared<QStringList>();
};
std::function<bool(QWidget*)> answerXyzDialog(const XyzAnswer& answer);

// The scene's models; clears the scene (context made current).
std::vector<CModel*> models();
void clearScene();

// Meshes of a node tree, depth first.
std::vector<CMesh*> meshes(CNode* node);
// A whole attribute buffer read back from the GPU (empty when absent).
std::vector<float> readAttribute(const CMesh* mesh, Attribs::Location location);
std::vector<uint32_t> readIndices(const CMesh* mesh);
// Level 0 of a texture as RGBA8, bottom row first; width/height out.
std::vector<unsigned char> readTexture(unsigned id, int& width, int& height, int& internalFormat);

// Fixture models built straight into the scene (no file involved).
CModel* addModel(const CMeshData& data, const char* name, int materials = 0);
// A point cloud of n points: positions (i, 2i, 3i) / n and, when asked, normals,
// colours and texture coordinates derived from the index.
CMeshData points(size_t n, bool normals, bool colours, bool texCoords);
// Two triangles forming the unit square, with normals and UVs.
CMeshData square();

// Runs read_export.py <kind> <path> with Debian's Python; the printed JSON,
// or an empty object (with the reason in `error`) when it failed.
QJsonObject pyRead(const QString& kind, const QString& path, QString* error = nullptr);

// Runs write_models.py <folder> with Debian's Python (model files written by
// meshio); the printed JSON of what they hold, or an empty object.
QJsonObject pyWriteModels(const QString& folder, QString* error = nullptr);

// Every file of a folder, names only, sorted.
QStringList filesIn(const QString& dir);

// While it lives, files of this process cannot grow past `bytes` (writes fail
// with EFBIG instead of raising SIGXFSZ).
class FileSizeLimit
{
public:
    explicit FileSizeLimit(long long bytes);
    ~FileSizeLimit();

private:
    long long m_soft;
    long long m_hard;
};

// Answers a ConfirmOverwriteDlg with the given button (0: close the window);
// records the listed file names.
std::function<bool(QWidget*)> answerOverwrite(int button, std::shared_ptr<QStringList> seen);

} // namespace iotest

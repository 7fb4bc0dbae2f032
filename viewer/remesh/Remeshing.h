// Turning the open scan's dense mesh into a light textured model: decimation of its OBJ file and the
// UV atlas of the result. The steps run on one pool thread; `cancel` may be called from any thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryFile>

#include <atomic>
#include <memory>

#include "atlas/atlasgen.h"
#include "scene/Mesh.h"

class CModel;

class Remeshing : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        int padding = 16;        // dilation of the baked maps; half of it pads the atlas charts
        int textureSize = 2048;  // atlas and map side in pixels
    };

    explicit Remeshing(QObject* parent = nullptr);

    void cancel() { canceled = true; }
    bool hasCanceled() const { return canceled; }

    // Reads the model's OBJ file again, decimates it to 5 % of its triangles, removes zero-area
    // triangles, welds equal positions and gives smooth unit normals. An empty record (primitive
    // triangles) when the file cannot be read, holds no faces, or on cancel. Holds the decimator's
    // session for the whole call, so concurrent calls run one after the other.
    CMeshData Decimate(const CModel* model);

    // Atlas of `mesh` at the fixed chart and pack options, written as a temporary "remeshed_XXXXXX.obj"
    // into `file`, and the seam-split mesh in `out`. False, with both left untouched, on cancel, for a
    // mesh that breaks its invariants or has no normals, when the atlas gives no output, or when the
    // OBJ file cannot be written.
    bool UnwrapUV(const CMeshData& mesh, const Options& options, CMeshData& out,
                  std::shared_ptr<QTemporaryFile>& file);

signals:
    void message(const QString& str);
    void error(const QString& str);
    void done(bool result);

private:
    std::atomic<bool> canceled{false};
};

// Atlas progress: logs and answers whether to go on (the user pointer is the cancel flag or null).
bool unwrapProgressCallback(atlasgen::ProgressCategory category, int progress, void* userData);

// Writes the atlas's output meshes as OBJ text, one v/vt (and vn when `mesh` has normals) per output
// vertex, numbers in the C locale. False when the file cannot be written or the atlas does not match
// `mesh`.
bool writeAtlas(const atlasgen::Atlas* atlas, const CMeshData& mesh, const char* path);

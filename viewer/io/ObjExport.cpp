/*
 * Exports the scene as OBJ along two routes: through the Assimp runner once any model is not a
 * point cloud, otherwise through a text writer on a pool thread. That writer walks each model's
 * node tree, sends vertex lines through an OutputBuffer into a temporary file and commits it at
 * the end. Progress is split between writing and committing, and m_cancel is polled along the way.
 */
#include "io/ObjExport.h"

#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "core/Core.h"
#include "io/AssimpExportWorker.h"
#include "io/FileIO.h"
#include "ui/OSTools.h"
#include "io/OutputBuffer.h"
#include "io/ReadBack.h"
#include "io/PointExportFile.h"
#include "io/TemporaryFile.h"
#include "io/WorldTransform.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

CObjExport::CObjExport()
    : m_runner(std::make_unique<AssimpExportRunner>(this))
{
}

CObjExport::~CObjExport() = default;

QList<SFormat> CObjExport::formats() const
{
    return {{{QStringLiteral("obj")}, tr("Wavefront OBJ file format")}};
}

QString CObjExport::description() const
{
    return QStringLiteral("Asset Import backended export plugin");
}

bool CObjExport::cancel()
{
    // Set before anything else, so the point writer sees it at its next check even when the runner
    // is idle.
    m_cancel = true;
    bool running = false;
    const bool result = m_runner->cancel(running);
    if (running)
        return result;
    // The lock keeps the temporary file from being withdrawn by run() between the test and the
    // call.
    std::lock_guard<std::mutex> lock(m_commitMutex);
    if (m_committing)
        m_committing->cancel();
    return true;
}

bool CObjExport::write(const QString& path)
{
    m_cancel = false;
    CScene* scene = core()->scene();
    bool meshes = false;
    if (scene) {
        // A single mesh model sends the whole scene to Assimp; a missing or empty scene takes the
        // point route.
        for (const CModel* model : scene->models())
            meshes = meshes || !model->isPointCloud();
    }
    if (meshes)
        m_runner->start(path);
    else
        (void)QtConcurrent::run(QThreadPool::globalInstance(), [this, path] { writePointCloud(path); });
    return true;
}

bool CObjExport::writePointCloud(const QString& path)
{
    return runPointExport(*this, staticMetaObject.className(), [&] { return run(path); });
}

bool CObjExport::run(const QString& path)
{
    PointExportFile target(*this, staticMetaObject.className(), path);
    PointExportFile::Options options;
    options.destination = PointExportFile::Destination::Temporary;
    options.text = true;
    if (!target.open(options))
        return false;
    // On a network path writing fills 0 to 50 and the commit 50 to 100; elsewhere writing may use
    // the whole range.
    m_writeShare = OSTools::isNetworkPath(path) ? 50.0f : 100.0f;
    CScene* scene = target.scene();
    const size_t total = target.total();
    TemporaryFile& temporary = *target.temporary();
    QFile& file = target.file();
    m_progress = 1;
    emit progress(1);
    size_t written = 0;
    bool ok = true;
    {
        OutputBuffer out(file);
        for (CModel* model : scene->models()) {
            processNode(model->rootNode(), WorldTransform(), out, written, total);
            if (m_cancel)
                return false; // the temporary file goes with `target`
        }
        ok = out.flush();
    }
    // Fetched before closing, because closing a QIODevice clears its error text.
    const QString failure = file.errorString();
    // closeChecked() stands first so that the file is closed even when the flush has already
    // failed.
    if (!closeChecked(file) || !ok) {
        emit error(tr("Fail to write file %1: %2").arg(path, failure));
        return false;
    }

    const float share = m_writeShare;
    connect(
        &temporary, &TemporaryFile::progress, &temporary,
        [this, share](size_t done, size_t fileTotal) {
            // With a share of 50, a commit that is half done gives 50 + 25 = 75. With a share of
            // 100 the value starts again from 0, and the test below keeps the bar from running
            // backwards.
            const float value = (100.0f - share) + (fileTotal ? float(done) * share / float(fileTotal) : share);
            if (int(value) > m_progress) {
                m_progress = int(value);
                emit progress(int(value));
            }
        },
        Qt::DirectConnection);
    {
        std::lock_guard<std::mutex> lock(m_commitMutex);
        m_committing = &temporary;
    }
    const bool committed = temporary.commit();
    {
        std::lock_guard<std::mutex> lock(m_commitMutex);
        // Withdrawn under the lock before the temporary file goes away with `target`, so cancel()
        // cannot reach a dead object.
        m_committing = nullptr;
    }
    if (!committed) {
        // A commit stopped by the user is not reported as an error.
        if (!m_cancel)
            emit error(tr("Fail to save file!"));
        return false;
    }
    if (m_progress != 100)
        emit progress(100);
    return true;
}

// Writes a node's meshes, then its children, depth first. `written` runs on across all nodes and
// models, so progress relates to the whole scene.
void CObjExport::processNode(CNode* node, const WorldTransform& parent, OutputBuffer& out, size_t& written,
                             size_t total)
{
    if (m_cancel)
        return;
    // Node matrices are relative to the parent, so the transform is accumulated on the way down.
    const WorldTransform world = parent.child(node->modelMatrix());
    for (CMesh* mesh : node->meshes()) {
        if (!mesh->vertexLayout())
            continue;
        const MeshBuffers b = readBackMesh(
            mesh, MeshBuffers::Positions | MeshBuffers::Normals | MeshBuffers::TexCoords | MeshBuffers::Colours);
        for (size_t i = 0; i < b.vertexCount; ++i) {
            const glm::vec3 p = world.point(&b.positions[3 * i]);
            out.append("v ", 2);
            out.appendFloat(p.x);
            out.append(' ');
            out.appendFloat(p.y);
            out.append(' ');
            out.appendFloat(p.z);
            // An empty array means the mesh lacks that attribute, and its part of the output is
            // left out.
            if (!b.colours.empty()) {
                for (int k = 0; k < 3; ++k) {
                    out.append(' ');
                    // Colours take four floats per vertex and the fourth is not written: vertex 2
                    // reads elements 8, 9 and 10.
                    out.appendFloat(b.colours[4 * i + size_t(k)]);
                }
            }
            out.append('\n');
            if (!b.normals.empty()) {
                const glm::vec3 n = world.normal(&b.normals[3 * i]);
                out.append("vn ", 3);
                out.appendFloat(n.x);
                out.append(' ');
                out.appendFloat(n.y);
                out.append(' ');
                out.appendFloat(n.z);
                out.append('\n');
            }
            if (!b.texCoords.empty()) {
                out.append("vt ", 3);
                // Texture coordinates take three floats per vertex, of which the first two are
                // written.
                out.appendFloat(b.texCoords[3 * i]);
                out.append(' ');
                out.appendFloat(b.texCoords[3 * i + 1]);
                out.append('\n');
            }
            // Stopping in mid-file is fine here, as run() then returns without committing.
            if (m_cancel)
                return;
            ++written;
            if (written % 1024 == 0 || written == total) {
                // With a share of 50, 1024 of 4096 vertices give 12.5, cut to 12; a signal goes
                // out only when the whole number rises.
                const int value = int(float(written) * m_writeShare / float(total));
                if (value > m_progress) {
                    m_progress = value;
                    emit progress(value);
                }
            }
        }
    }
    for (CNode* child : node->children()) {
        processNode(child, world, out, written, total);
        if (m_cancel)
            return;
    }
}

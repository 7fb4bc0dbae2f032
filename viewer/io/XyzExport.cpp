/*
 * Walks the node trees of the scene's models on a pool thread and streams one text line per vertex
 * into an OutputBuffer. write() queues writeFile(), which executes run() through runPointExport();
 * run() opens the target, writes the count and calls processNode() on the models' root nodes. The
 * written count and m_progress carry on across meshes and models, so the percentage covers the
 * whole scene. cancel() only sets a flag that the loops poll.
 */
#include "io/XyzExport.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "io/OutputBuffer.h"
#include "io/PointExportFile.h"
#include "io/ReadBack.h"
#include "io/WorldTransform.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

CXyzExport::CXyzExport() = default;

QList<SFormat> CXyzExport::formats() const
{
    return {{{QStringLiteral("xyz")}, tr("XYZ text format")}};
}

QString CXyzExport::description() const
{
    return tr("XYZ simple text files import plugin");
}

bool CXyzExport::cancel()
{
    m_cancel = true;
    return true;
}

bool CXyzExport::write(const QString& path)
{
    // Cleared before the task is queued, so a cancel() that arrives before the task starts is
    // kept.
    m_cancel = false;
    (void)QtConcurrent::run(QThreadPool::globalInstance(), [this, path] { writeFile(path); });
    return true;
}

void CXyzExport::writeFile(const QString& path)
{
    runPointExport(*this, staticMetaObject.className(), [&] { return run(path); });
}

bool CXyzExport::run(const QString& path)
{
    // Every run starts at 0, also one that fails before writing.
    emit progress(0);
    PointExportFile target(*this, staticMetaObject.className(), path);
    PointExportFile::Options options;
    options.text = true;
    options.openErrorPrefix = QT_TR_NOOP("Fail to create file, ");
    if (!target.open(options))
        return false;
    const size_t total = target.total();
    return target.writeInPlace(m_cancel, [&](OutputBuffer& out) {
        m_progress = 1;
        emit progress(1);
        // The count precedes the vertex lines, so it has to be known before any mesh is read back.
        out.appendUInt(total);
        out.append('\n');
        size_t written = 0;
        for (CModel* model : target.scene()->models()) {
            processNode(model->rootNode(), WorldTransform(), out, written, total);
            if (m_cancel)
                break;
        }
    });
}

void CXyzExport::processNode(CNode* node, const WorldTransform& parent, OutputBuffer& out, size_t& written,
                             size_t total)
{
    if (m_cancel)
        return;
    // The children receive this product as their parent, so a node's matrix applies to its whole
    // subtree.
    const WorldTransform world = parent.child(node->modelMatrix());
    for (CMesh* mesh : node->meshes()) {
        if (!mesh->vertexLayout())
            continue;
        const MeshBuffers b =
            readBackMesh(mesh, MeshBuffers::Positions | MeshBuffers::Normals | MeshBuffers::Colours);
        const bool normals = !b.normals.empty();
        const bool colours = !b.colours.empty();
        // The next count of lines at which the percentage changes.
        size_t next = (size_t(m_progress) * total + 98) / 99;
        for (size_t i = 0; i < b.vertexCount; ++i) {
            const glm::vec3 p = world.point(&b.positions[3 * i]);
            out.appendFloat(p.x);
            out.append(' ');
            out.appendFloat(p.y);
            out.append(' ');
            out.appendFloat(p.z);
            if (normals) {
                const glm::vec3 n = world.normal(&b.normals[3 * i]);
                for (int k = 0; k < 3; ++k) {
                    out.append(' ');
                    out.appendFloat(n[k]);
                }
            }
            if (colours) {
                for (int k = 0; k < 3; ++k) {
                    out.append(' ');
                    // Colours are stored with four components per vertex; the fourth is not
                    // written.
                    out.appendFloat(b.colours[4 * i + size_t(k)]);
                }
            }
            out.append('\n');
            ++written;
            if (m_cancel)
                return;
            // With total 1000 and m_progress 1, next is (1000 + 98) / 99 = 11: 10 lines still give
            // 990 / 1000 + 1 = 1, while 11 give 1089 / 1000 + 1 = 2. The division below thus runs
            // only when a new percentage is due, and the last line gives 99 + 1 = 100.
            if (written >= next) {
                const int value = int(written * 99 / total + 1);
                if (value > m_progress) {
                    m_progress = value;
                    emit progress(value);
                }
                next = (size_t(m_progress) * total + 98) / 99;
            }
        }
    }
    for (CNode* child : node->children()) {
        processNode(child, world, out, written, total);
        if (m_cancel)
            return;
    }
}

/*
 * Exports the scene to PLY by one of two routes. write() checks the scene on the calling thread,
 * then starts the Assimp runner if a shown model is not a point cloud, or otherwise a pool task
 * that goes through writePointCloud() and run() to processNode(). run() fixes the vertex count and
 * the property set in the header before the first vertex, so the node walk has to deliver exactly
 * those. cancel() reaches the pool task through m_cancel, which the walk polls.
 */
#include "io/PlyExport.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/Core.h"
#include "io/AssimpExportWorker.h"
#include "io/OutputBuffer.h"
#include "io/PointExportFile.h"
#include "io/ReadBack.h"
#include "io/WorldTransform.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

// run() declares binary_little_endian in the header; on a machine with another byte order the
// values would contradict it.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the PLY writer stores values in the machine's byte order");

unsigned char colourByte(float value)
{
    if (!(value > 0.0f))
        return 0; // also NaN
    if (value >= 1.0f)
        return 255;
    // lround takes halves away from zero: 0.5 gives 127.5 and so 128.
    return static_cast<unsigned char>(std::lround(value * 255.0f));
}

CPlyExport::CPlyExport()
    : m_runner(std::make_unique<AssimpExportRunner>(this))
{
}

CPlyExport::~CPlyExport() = default;

QList<SFormat> CPlyExport::formats() const
{
    return {{{QStringLiteral("ply")}, tr("Polygon file format")}};
}

QString CPlyExport::description() const
{
    return QStringLiteral("Asset Import backended export plugin");
}

// Sets the flag first, which stops the point writer at its next check. The runner's answer counts
// only while it is running; otherwise the result is true, even when no export is under way.
bool CPlyExport::cancel()
{
    m_cancel = true;
    bool running = false;
    const bool result = m_runner->cancel(running);
    return running ? result : true;
}

bool CPlyExport::write(const QString& path)
{
    // Reset here and not in the pool task, so that a cancel() arriving while the task is still
    // queued is kept.
    m_cancel = false;
    CScene* scene = core()->scene();
    // Stays true without a scene or without shown models; those cases take the point writer, whose
    // open() reports a missing scene.
    bool pointCloud = true;
    int diffuseMaps = 0, normalMaps = 0;
    if (scene) {
        for (const CModel* model : scene->models()) {
            if (!model->isShown())
                continue;
            pointCloud = pointCloud && model->isPointCloud();
            for (const CMaterial* material : model->materials()) {
                diffuseMaps += material && material->hasDiffuseMap() ? 1 : 0;
                normalMaps += material && material->hasNormalMap() ? 1 : 0;
            }
        }
    }
    if (normalMaps > 0) {
        emit error(tr("This model has normal map and thus can not be saved in PLY format, use DAE or OBJ instead"));
        return false;
    }
    if (diffuseMaps >= 2) {
        emit error(
            tr("This model has more than one texture and thus can not be saved in PLY format, use DAE or OBJ instead"));
        return false;
    }
    // The task gets its own copy of the path because it outlives this call; this object has to
    // live until the task is done.
    if (!pointCloud)
        m_runner->start(path);
    else
        (void)QtConcurrent::run(QThreadPool::globalInstance(), [this, path] { writePointCloud(path); });
    return true;
}

bool CPlyExport::hasAttribute(CNode* node, Attribs::Location location) const
{
    for (const CMesh* mesh : node->meshes()) {
        if (!mesh->hasAttribute(location))
            return false;
    }
    for (CNode* child : node->children()) {
        if (!hasAttribute(child, location))
            return false;
    }
    return true;
}

bool CPlyExport::writePointCloud(const QString& path)
{
    return runPointExport(*this, staticMetaObject.className(), [&] { return run(path); });
}

bool CPlyExport::run(const QString& path)
{
    PointExportFile target(*this, staticMetaObject.className(), path);
    PointExportFile::Options options;
    options.requireVertices = false; // an empty scene gives a file with no vertices
    if (!target.open(options))
        return false;

    const size_t total = target.total();
    // Every vertex record has the same properties, so one mesh without normals drops the normals
    // of the whole file. With no models all three stay on, and the header lists them for zero
    // vertices.
    Layout layout{true, true, true};
    for (CModel* model : target.scene()->models()) {
        layout.normals = layout.normals && hasAttribute(model->rootNode(), Attribs::Normal);
        layout.colours = layout.colours && hasAttribute(model->rootNode(), Attribs::Color);
        layout.texCoords = layout.texCoords && hasAttribute(model->rootNode(), Attribs::TexCoord);
    }

    return target.writeInPlace(m_cancel, [&](OutputBuffer& out) {
        QByteArray header = "ply\nformat binary_little_endian 1.0\nelement vertex " + QByteArray::number(qulonglong(total)) +
                            "\nproperty float x\nproperty float y\nproperty float z\n";
        if (layout.normals)
            header += "property float nx\nproperty float ny\nproperty float nz\n";
        if (layout.colours)
            header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
        if (layout.texCoords)
            header += "property float s\nproperty float t\n";
        // The property order above is the order in which processNode() appends the values. With
        // everything on, a record takes 12 + 12 + 3 + 8 = 35 bytes.
        header += "end_header\n";
        out.append(header.constData(), size_t(header.size()));

        m_progress = 1;
        emit progress(1);
        size_t written = 0;
        for (CModel* model : target.scene()->models()) {
            processNode(model->rootNode(), WorldTransform(), out, layout, written, total);
            if (m_cancel)
                break;
        }
        // The header already holds the total, so a different number of records would make the file
        // unreadable. The exception makes writeInPlace() drop the temporary file, and
        // runPointExport() reports its text. A cancelled walk is short by nature and is not
        // checked.
        if (!m_cancel && written != total)
            throw std::runtime_error("the scene's vertex count changed while it was written");
    });
}

void CPlyExport::processNode(CNode* node, const WorldTransform& parent, OutputBuffer& out, const Layout& layout,
                             size_t& written, size_t total)
{
    if (m_cancel)
        return;
    // Matrices accumulate on the way down, so the children below start from this node's transform.
    const WorldTransform world = parent.child(node->modelMatrix());
    for (CMesh* mesh : node->meshes()) {
        if (!mesh->vertexLayout())
            continue;
        unsigned parts = MeshBuffers::Positions;
        parts |= layout.normals ? MeshBuffers::Normals : 0u;
        parts |= layout.colours ? MeshBuffers::Colours : 0u;
        parts |= layout.texCoords ? MeshBuffers::TexCoords : 0u;
        const MeshBuffers b = readBackMesh(mesh, parts);
        // run() chose the layout from hasAttribute() before this read-back. An attribute that is
        // empty now would be indexed past its end in the loop below.
        if ((layout.normals && b.normals.empty()) || (layout.colours && b.colours.empty()) ||
            (layout.texCoords && b.texCoords.empty()))
            throw std::runtime_error("a mesh lost a vertex attribute while it was written");
        // The smallest count that raises the percentage, m_progress * total / 99 rounded up, which
        // spares the division for most vertices. With a total of 1000 and progress 1 it is 1098 /
        // 99 = 11: 10 vertices still give 990 / 1000 + 1 = 1, and 11 give 1089 / 1000 + 1 = 2.
        size_t next = (size_t(m_progress) * total + 98) / 99;
        for (size_t i = 0; i < b.vertexCount; ++i) {
            const glm::vec3 p = world.point(&b.positions[3 * i]);
            const float position[3] = {p.x, p.y, p.z};
            out.appendBinary(position);
            if (layout.normals) {
                const glm::vec3 n = world.normal(&b.normals[3 * i]);
                const float normal[3] = {n.x, n.y, n.z};
                out.appendBinary(normal);
            }
            if (layout.colours) {
                const unsigned char colour[3] = {colourByte(b.colours[4 * i]), colourByte(b.colours[4 * i + 1]),
                                                 colourByte(b.colours[4 * i + 2])};
                out.appendBinary(colour);
            }
            if (layout.texCoords) {
                // Texture coordinates are read back with three floats per vertex; the third has no
                // property in the header and is left out.
                const float st[2] = {b.texCoords[3 * i], b.texCoords[3 * i + 1]};
                out.appendBinary(st);
            }
            if (m_cancel)
                return;
            ++written;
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
        processNode(child, world, out, layout, written, total);
        if (m_cancel)
            return;
    }
}

/*
 * Runs the two remeshing steps: decimating a model's OBJ file, then unwrapping the light mesh into
 * a UV atlas that is also written as OBJ. Decimation works in the global lists of the Simplify
 * module, so it holds that module's session from loading until the lists are cleared. Unwrapping
 * takes a mesh with normals, as decimation returns, and hands out its results only after every
 * check has passed. Both steps share the atomic cancel flag, which decimation polls between stages
 * and the atlas generator reads through a callback.
 */
#include "remesh/Remeshing.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <string>

#include "Baking/objparse.h"
#include "remesh/DecimateCleanup.h"
#include "remesh/Simplify.h"
#include "scene/Model.h"

namespace {

// The lists are global and outlive a call, so each way out of Decimate after loading empties them.
// Call it while the session is still held.
void clearDecimator()
{
    Simplify::vertices.clear();
    Simplify::triangles.clear();
    Simplify::refs.clear();
    Simplify::materials.clear();
}

CMeshData emptyMesh()
{
    CMeshData m;
    m.primitive = Graphics::Triangles;
    return m;
}

} // namespace

Remeshing::Remeshing(QObject* parent) : QObject(parent) {}

CMeshData Remeshing::Decimate(const CModel* model)
{
    qDebug() << "Loading OBJ file";
    std::string path;
    if (model) {
        std::shared_ptr<QFile> location = model->location();
        if (location)
            path = QFile::encodeName(location->fileName()).toStdString();
    }
    // The session's lock is recursive: the Simplify calls below take it again on this thread
    // without blocking, while other threads wait until this function returns.
    Simplify::Session session;
    // The result needs no test here. A failed load leaves both lists empty, the later steps then
    // do nothing, and the outcome is an empty mesh.
    Simplify::load_obj(path.c_str(), false);
    if (canceled) {
        clearDecimator();
        return emptyMesh();
    }
    qDebug() << "Decimate" << " Start decimation";
    const size_t before = Simplify::triangles.size();
    // The target is truncated to a whole number: 1000 triangles give 50, and 30 give 1. A cancel
    // during this call takes effect only once it returns.
    Simplify::simplify_mesh(int(double(before) * 0.05), 7.0, false);
    if (canceled) {
        clearDecimator();
        return emptyMesh();
    }
    // Collapsed vertices are doubles that may meet once rounded to float, so both cleanups run
    // after the decimator and before the conversion.
    decimation::removeZeroAreaTriangles(Simplify::triangles, Simplify::vertices);
    decimation::weldEqualPositions(Simplify::vertices, Simplify::triangles);
    qDebug() << "Decimate" << " Finish decimation: " << qulonglong(before) << " -> "
             << qulonglong(Simplify::triangles.size());
    if (canceled) {
        clearDecimator();
        return emptyMesh();
    }
    CMeshData result = decimation::toMeshData(Simplify::vertices, Simplify::triangles);
    // The result owns its own arrays, so the global lists can be emptied now.
    clearDecimator();
    return result;
}

bool unwrapProgressCallback(atlasgen::ProgressCategory category, int progress, void* userData)
{
    qDebug() << "Atlas progress" << atlasgen::StringForEnum(category) << " " << progress;
    // The cast is unchecked: the pointer registered with this callback must be a std::atomic<bool>
    // or null.
    const auto* flag = static_cast<const std::atomic<bool>*>(userData);
    return !flag || !flag->load();
}

// The whole text is built in memory before the file is opened, so an atlas that does not match the
// mesh leaves an existing file untouched.
bool writeAtlas(const atlasgen::Atlas* atlas, const CMeshData& mesh, const char* path)
{
    if (!atlas || !path || atlas->width == 0 || atlas->height == 0)
        return false;
    const bool withNormals = mesh.normals.size() == mesh.vertexCount && mesh.vertexCount > 0;
    const float w = float(atlas->width), h = float(atlas->height);
    std::string out;
    // OBJ numbers start at 1 and run on across meshes. If the first mesh has 4 vertices, index 0
    // of the second is written as 0 + 4 + 1 = 5.
    uint64_t base = 0;
    for (uint32_t m = 0; m < atlas->meshCount; ++m) {
        const atlasgen::AtlasMesh& am = atlas->meshes[m];
        for (uint32_t i = 0; i < am.vertexCount; ++i) {
            const atlasgen::AtlasVertex& v = am.vertices[i];
            if (v.sourceVertex >= mesh.positions.size())
                return false;
            const glm::vec3& p = mesh.positions[v.sourceVertex];
            out += "v ";
            bake::obj::appendG(out, p.x);
            out += ' ';
            bake::obj::appendG(out, p.y);
            out += ' ';
            bake::obj::appendG(out, p.z);
            out += '\n';
            if (withNormals) {
                const glm::vec3& n = mesh.normals[v.sourceVertex];
                out += "vn ";
                bake::obj::appendG(out, n.x);
                out += ' ';
                bake::obj::appendG(out, n.y);
                out += ' ';
                bake::obj::appendG(out, n.z);
                out += '\n';
            }
            out += "vt ";
            // Atlas coordinates are in texels; dividing by the atlas size brings them to 0..1, so
            // 512 in a width of 1024 becomes 0.5.
            bake::obj::appendG(out, v.uv[0] / w);
            out += ' ';
            bake::obj::appendG(out, v.uv[1] / h);
            out += '\n';
        }
        out += "o name\ns off\n";
        // The bound `i + 2` leaves out an incomplete triple at the end.
        for (uint32_t i = 0; i + 2 < am.indexCount; i += 3) {
            out += "f ";
            for (int k = 0; k < 3; ++k) {
                if (am.indices[i + k] >= am.vertexCount)
                    return false;
                const std::string n = std::to_string(uint64_t(am.indices[i + k]) + base + 1);
                out += n + '/' + n + '/' + n + (k < 2 ? ' ' : '\n');
            }
        }
        base += am.vertexCount;
    }
    std::FILE* f = std::fopen(path, "w");
    if (!f)
        return false;
    // Buffered output may reach the disk only in fclose, so its result counts as much as that of
    // fwrite.
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0)
        ok = false;
    return ok;
}

bool Remeshing::UnwrapUV(const CMeshData& mesh, const Options& options, CMeshData& out,
                         std::shared_ptr<QTemporaryFile>& file)
{
    qDebug() << "UnwrapUV" << "Generating atlass";
    // The upper limits protect the narrowing to uint32_t below, where a larger count would
    // silently wrap.
    if (!mesh.isValid() || mesh.indexCount == 0 || mesh.indexCount % 3 != 0 ||
        mesh.normals.size() != mesh.vertexCount || mesh.vertexCount > 0xFFFFFFFFull ||
        mesh.indexCount > 0xFFFFFFFFull) {
        qDebug() << "UnwrapUV" << "mesh without faces, normals or valid indices";
        return false;
    }
    atlasgen::Atlas* atlas = atlasgen::Create();
    atlasgen::MeshDecl decl;
    decl.vertexCount = uint32_t(mesh.vertexCount);
    decl.vertexPositionData = mesh.positions.data();
    // Twelve bytes is one tightly packed vector of three floats.
    decl.vertexPositionStride = 12;
    decl.vertexNormalData = mesh.normals.data();
    decl.vertexNormalStride = 12;
    decl.vertexUvData = nullptr;
    decl.vertexUvStride = 0;
    decl.indexCount = uint32_t(mesh.indexCount);
    decl.indexData = mesh.indices.data();
    decl.indexOffset = 0;
    decl.indexFormat = atlasgen::IndexFormat::UInt32;
    decl.faceIgnoreFlags = nullptr;
    decl.epsilon = 1.1920929e-07f;
    const atlasgen::AddMeshError added = atlasgen::AddMesh(atlas, decl, 0);
    if (added != atlasgen::AddMeshError::Success) {
        qDebug() << "UnwrapUV" << atlasgen::StringForEnum(added);
        atlasgen::Destroy(atlas);
        return false;
    }
    // The generator keeps a pointer to the member flag, so this object must stay alive until
    // generation ends.
    atlasgen::SetProgressCallback(atlas, unwrapProgressCallback, &canceled);

    atlasgen::ChartOptions chart;
    chart.chartAreaLimit = 0.0f;
    chart.boundaryLengthLimit = 0.0f;
    chart.normalDeviationWeight = 2.0f;
    chart.roundnessWeight = 0.01f;
    chart.straightnessWeight = 6.0f;
    chart.normalSeamWeight = 4.0f;
    chart.textureSeamWeight = 0.5f;
    chart.costLimit = 2.0f;
    chart.growIterations = 3;
    atlasgen::PackOptions pack;
    pack.bilinearMargin = true;
    pack.alignToBlocks = false;
    pack.exhaustiveSearch = false;
    pack.createAtlasImage = false;
    pack.chartSizeLimit = 0;
    // The shift halves and rounds down: the default 16 gives 8, and 5 gives 2.
    pack.padding = uint32_t(options.padding) >> 1;
    pack.texelsPerUnit = 0.0f;
    pack.resolution = 0;
    atlasgen::Generate(atlas, chart, nullptr, pack);
    // Generation may have been cut short by the callback, so the flag is tested before the atlas
    // is read.
    if (canceled) {
        atlasgen::Destroy(atlas);
        return false;
    }
    if (atlas->meshCount == 0 || !atlas->meshes || atlas->width == 0 || atlas->height == 0) {
        qDebug() << "UnwrapUV" << "the atlas has no output mesh";
        atlasgen::Destroy(atlas);
        return false;
    }
    qDebug() << "UnwrapUV" << "Write Atlas";
    auto tmp = std::make_shared<QTemporaryFile>(QDir::tempPath() + "/remeshed_XXXXXX.obj");
    // Opening creates the file and fixes its unique name; writeAtlas then opens that name itself.
    // On failure `tmp` goes out of scope and the temporary file is deleted with it.
    if (!tmp->open() || !writeAtlas(atlas, mesh, QFile::encodeName(tmp->fileName()).constData())) {
        qDebug() << "UnwrapUV" << "cannot write the atlas OBJ file" << tmp->fileName();
        atlasgen::Destroy(atlas);
        return false;
    }

    // Just one mesh was added to the atlas, so the first output mesh is the one to return.
    const atlasgen::AtlasMesh& am = atlas->meshes[0];
    const float w = float(atlas->width), h = float(atlas->height);
    CMeshData result;
    result.primitive = Graphics::Triangles;
    result.vertexCount = am.vertexCount;
    result.positions.resize(am.vertexCount);
    result.normals.resize(am.vertexCount);
    result.texCoords.resize(am.vertexCount);
    for (uint32_t j = 0; j < am.vertexCount; ++j) {
        const atlasgen::AtlasVertex& v = am.vertices[j];
        result.positions[j] = mesh.positions[v.sourceVertex];  // checked by writeAtlas
        result.normals[j] = mesh.normals[v.sourceVertex];
        result.texCoords[j] = glm::vec3(v.uv[0] / w, v.uv[1] / h, 0.0f);
    }
    result.indexCount = am.indexCount;
    result.indices.assign(am.indices, am.indices + am.indexCount);
    // Vertices and indices have been copied by now; `am` points into the atlas and is invalid
    // after this.
    atlasgen::Destroy(atlas);
    // The outputs are assigned last, which keeps them untouched on each failing path above. The
    // caller's pointer keeps the temporary file on disk.
    out = std::move(result);
    file = std::move(tmp);
    return true;
}

#include "remesh/Remeshing.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "Baking/Bakery.h"
#include "Baking/objparse.h"
#include "core/Core.h"
#include "io/TextureLoader.h"
#include "remesh/TangentCalculator.h"
#include "render/Graphics.h"
#include "scene/Material.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "remesh/DecimateCleanup.h"
#include "remesh/Simplify.h"
#include "scene/Model.h"

namespace {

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
    Simplify::Session session;
    Simplify::load_obj(path.c_str(), false);
    if (canceled) {
        clearDecimator();
        return emptyMesh();
    }
    qDebug() << "Decimate" << " Start decimation";
    const size_t before = Simplify::triangles.size();
    Simplify::simplify_mesh(int(double(before) * 0.05), 7.0, false);
    if (canceled) {
        clearDecimator();
        return emptyMesh();
    }
    decimation::removeZeroAreaTriangles(Simplify::triangles, Simplify::vertices);
    decimation::weldEqualPositions(Simplify::vertices, Simplify::triangles);
    qDebug() << "Decimate" << " Finish decimation: " << qulonglong(before) << " -> "
             << qulonglong(Simplify::triangles.size());
    if (canceled) {
        clearDecimator();
        return emptyMesh();
    }
    CMeshData result = decimation::toMeshData(Simplify::vertices, Simplify::triangles);
    clearDecimator();
    return result;
}

namespace {

// The failure the user sees; the cause is only in the debug log.
QString remeshFailure()
{
    return QCoreApplication::translate("Remeshing",
                                       "Unable to simplify your model. Please update your graphic card driver and "
                                       "try again.") +
           QStringLiteral(" [Err. 0x2500:01] ");
}

std::shared_ptr<QTemporaryFile> openTemporary(const char* pattern)
{
    auto file = std::make_shared<QTemporaryFile>(QDir::tempPath() + QLatin1String(pattern));
    if (!file->open())
        return nullptr;
    qDebug() << "Remesh" << " create temporary file " << file->fileName();
    return file;
}

// The mesh read back as the dense source: the first child's first mesh, else the root's first mesh.
CMesh* sourceMesh(CModel* model)
{
    CNode* root = model ? model->rootNode() : nullptr;
    if (!root)
        return nullptr;
    CNode* node = root->hasChildren() ? root->children().front() : root;
    if (!node || node->meshes().empty())
        return nullptr;
    return node->meshes().front();
}

} // namespace

void Remeshing::Remesh(CModel* model, const Options& options)
{
    bool result = false;
    QString failure;
    try {
        result = runRemesh(model, options, failure);
    } catch (const std::exception& e) {
        qDebug() << "Remesh failed: " << e.what();
        failure = remeshFailure();
        result = false;
    } catch (...) {
        qDebug() << "Remesh failed with an unknown exception";
        failure = remeshFailure();
        result = false;
    }
    if (!failure.isEmpty())
        emit error(failure);
    emit done(result);
}

bool Remeshing::runRemesh(CModel* model, const Options& options, QString& failure)
{
    // Every object of the run lives in this frame, so all are gone when Remesh emits done.
    if (canceled)
        return false;
    emit message(QCoreApplication::translate("Remeshing", "Remeshing model, please wait..."));
    if (!model || !core()) {
        failure = remeshFailure();
        return false;
    }

    // The source mesh and its material are checked before the long steps.
    CMesh* source = nullptr;
    CMaterial* sourceMaterial = nullptr;
    if (!core()->ExecuteInMainThreadAndWait([&] {
            source = sourceMesh(model);
            if (source)
                sourceMaterial = model->material(source->material()); // throws "no material assigned"
        }))
        return false;
    if (!source || !sourceMaterial) {
        qDebug() << "Remesh: the model has no mesh or its material index names no material";
        failure = remeshFailure();
        return false;
    }
    const bool bakeDiffuse = sourceMaterial->hasDiffuseMap();
    std::shared_ptr<QFile> sourceTexture;
    if (bakeDiffuse)
        sourceTexture = sourceMaterial->maps.value(TextureUnit::Diffuse).file;

    CMeshData low = Decimate(model);
    if (canceled)
        return false;

    CMeshData unwrapped;
    unwrapped.primitive = Graphics::Triangles;
    std::shared_ptr<QTemporaryFile> objFile;
    const bool unwrappedOk = UnwrapUV(low, options, unwrapped, objFile);
    if (canceled)
        return false;
    if (!unwrappedOk) {
        qDebug() << "Remesh: no atlas for the decimated mesh";
        failure = remeshFailure();
        return false;
    }

    qDebug() << "Calculate Tangent";
    TangentCalculator::Calculate(unwrapped);
    if (canceled)
        return false;

    std::shared_ptr<QTemporaryFile> normalFile = openTemporary("/normal_map_XXXXXX.png");
    std::shared_ptr<QTemporaryFile> diffuseFile = openTemporary("/diffuse_map_XXXXXX.png");
    if (!normalFile || !diffuseFile) {
        qDebug() << "Remesh: cannot create the map files in " << QDir::tempPath();
        failure = remeshFailure();
        return false;
    }

    bool baked = false;
    {
        bake::Bakery bakery;
        bakery.setProgressCallback([this](const char* name, float progress) {
            qDebug() << name << progress;
            return !canceled;
        });
        bake::BakeryParameters p;
        p.lowPolyNormals = 0;
        p.highPolyNormals = 0;
        p.bvhLeafSize = 8;
        p.width = uint32_t(std::max(1, options.textureSize));
        p.height = p.width;
        p.dilation = options.padding;
        p.meshMappingFlag = true;
        p.mappingMode = 1;
        p.hybridFactor = 0.05f;
        p.bakeNormals = true;
        p.tangentSpaceNormals = true;
        p.normalMapPath = normalFile->fileName().toStdString();
        p.bakeDiffuse = bakeDiffuse;
        if (bakeDiffuse) {
            p.diffuseMapPath = diffuseFile->fileName().toStdString();
            p.sourceDiffuseTexture = sourceTexture;
        }
        qDebug() << "Start baking";
        CMeshData high;
        high.primitive = Graphics::Triangles;
        if (!core()->ExecuteInMainThreadAndWait([&] {
                core()->graphics()->makeCurrent();
                high = source->getMeshData();
                core()->graphics()->doneCurrent();
            }))
            return false;
        bakery.setHighPolyMesh(high);
        bakery.setLowPolyMesh(unwrapped);
        baked = bakery.run(p);
    }
    // A cancel stops the bake through its callback: no error line then.
    if (canceled)
        return false;
    if (!baked) {
        failure = remeshFailure();
        return false;
    }

    // The new model: textures first, so that a texture that cannot be loaded leaves the scene as it was;
    // the source is hidden last.
    bool added = false;
    if (!core()->ExecuteInMainThreadAndWait([&] {
            Graphics* graphics = core()->graphics();
            graphics->makeCurrent();
            try {
                STextureMap normalMap{TextureLoader::fromFile(normalFile), normalFile};
                STextureMap diffuseMap;
                if (bakeDiffuse)
                    diffuseMap = STextureMap{TextureLoader::fromFile(diffuseFile), diffuseFile};
                // The loader's upload ends with doneCurrent, which does not nest.
                graphics->makeCurrent();
                std::unique_ptr<CMaterial> material(sourceMaterial->copy());
                material->maps[TextureUnit::Normal] = normalMap;
                if (bakeDiffuse)
                    material->maps[TextureUnit::Diffuse] = diffuseMap;
                std::unique_ptr<CMesh> mesh(CMesh::fromMeshData(unwrapped));
                if (!mesh)
                    throw std::runtime_error("the remeshed mesh cannot be uploaded");
                mesh->setName(QStringLiteral("remeshed"));
                mesh->setMaterial(0);
                auto node = std::make_unique<CNode>();
                node->addMesh(mesh.release());
                auto remeshed = std::make_unique<CModel>("remeshed");
                remeshed->setLocation(objFile);
                remeshed->rootNode()->addChild(node.release());
                remeshed->addMaterial(material.release());
                core()->scene()->addModel(remeshed.release());
                model->hide();
                added = true;
            } catch (const std::exception& e) {
                qDebug() << "Remesh: the new model cannot be built: " << e.what();
            }
            graphics->doneCurrent();
        }) ||
        !added) {
        failure = remeshFailure();
        return false;
    }
    qDebug() << "Done!";
    return true;
}

bool unwrapProgressCallback(atlasgen::ProgressCategory category, int progress, void* userData)
{
    qDebug() << "Atlas progress" << atlasgen::StringForEnum(category) << " " << progress;
    const auto* flag = static_cast<const std::atomic<bool>*>(userData);
    return !flag || !flag->load();
}

bool writeAtlas(const atlasgen::Atlas* atlas, const CMeshData& mesh, const char* path)
{
    if (!atlas || !path || atlas->width == 0 || atlas->height == 0)
        return false;
    const bool withNormals = mesh.normals.size() == mesh.vertexCount && mesh.vertexCount > 0;
    const float w = float(atlas->width), h = float(atlas->height);
    std::string out;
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
            bake::obj::appendG(out, v.uv[0] / w);
            out += ' ';
            bake::obj::appendG(out, v.uv[1] / h);
            out += '\n';
        }
        out += "o name\ns off\n";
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
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0)
        ok = false;
    return ok;
}

bool Remeshing::UnwrapUV(const CMeshData& mesh, const Options& options, CMeshData& out,
                         std::shared_ptr<QTemporaryFile>& file)
{
    qDebug() << "UnwrapUV" << "Generating atlass";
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
    pack.padding = uint32_t(options.padding) >> 1;
    pack.texelsPerUnit = 0.0f;
    pack.resolution = 0;
    atlasgen::Generate(atlas, chart, nullptr, pack);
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
    if (!tmp->open() || !writeAtlas(atlas, mesh, QFile::encodeName(tmp->fileName()).constData())) {
        qDebug() << "UnwrapUV" << "cannot write the atlas OBJ file" << tmp->fileName();
        atlasgen::Destroy(atlas);
        return false;
    }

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
    atlasgen::Destroy(atlas);
    out = std::move(result);
    file = std::move(tmp);
    return true;
}

/*
 * Turns a model file into a CModel in the scene. run() reads the file with Assimp, lets
 * sceneDefect() check the raw structure, post-processes it, and then has meshes, bounding sphere
 * and materials converted off the main thread. Two closures given to ExecuteInMainThread()
 * complete the work: the first builds the nodes and their meshes, the second calls finalize(),
 * which puts the model into the scene or deletes it. The aiScene belongs to the importer, so the
 * importer is passed along until finalize() lets go of it. Cancelling is cooperative: the steps
 * poll m_cancel.
 */
#include "io/AssimpImportWorker.h"

#include <QDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "io/IoPlugin.h"
#include "io/AssimpSceneCheck.h"
#include "io/PlyHeaderCheck.h"
#include "io/TextureLoader.h"
#include "io/TexturePath.h"
#include "remesh/TangentCalculator.h"
#include "render/Graphics.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

// Used for the root node's matrix and for the bounding sphere, both only for the suffix dae. The
// two must agree, or the sphere no longer fits the model: a vertex at 0.5 ends up at 500.
constexpr float DaeScale = 1000.0f;

// aiMatrix4x4 is indexed by row first and glm by column first, so the indices swap: the
// translation in m[0][3] to m[2][3] lands in out[3].
glm::mat4 toGlm(const aiMatrix4x4& m)
{
    glm::mat4 out(1.0f);
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column)
            out[column][row] = m[row][column];
    }
    return out;
}

// Grows the box lo..hi by the vertices below this node; `parent` is the product of the transforms
// above it. A mesh used by several nodes counts at each of its places. A NaN coordinate leaves the
// box alone, because std::min and std::max keep their first argument when the comparison is false.
void widen(const aiNode* node, const aiScene* scene, const aiMatrix4x4& parent, aiVector3D& lo, aiVector3D& hi)
{
    const aiMatrix4x4 global = parent * node->mTransformation;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        if (node->mMeshes[i] >= scene->mNumMeshes)
            continue;
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[i]];
        if (!mesh->mVertices)
            continue;
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            const aiVector3D p = global * mesh->mVertices[v];
            lo.x = std::min(lo.x, p.x);
            lo.y = std::min(lo.y, p.y);
            lo.z = std::min(lo.z, p.z);
            hi.x = std::max(hi.x, p.x);
            hi.y = std::max(hi.y, p.y);
            hi.z = std::max(hi.z, p.z);
        }
    }
    for (unsigned i = 0; i < node->mNumChildren; ++i)
        widen(node->mChildren[i], scene, global, lo, hi);
}

// Second pass over the nodes that widen() visited, with the same start matrix: distances can be
// measured only once the centre is known. The radius only grows, so the caller starts it at 0.
void farthest(const aiNode* node, const aiScene* scene, const aiMatrix4x4& parent, const aiVector3D& center,
              float& radius)
{
    const aiMatrix4x4 global = parent * node->mTransformation;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        if (node->mMeshes[i] >= scene->mNumMeshes)
            continue;
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[i]];
        if (!mesh->mVertices)
            continue;
        for (unsigned v = 0; v < mesh->mNumVertices; ++v)
            radius = std::max(radius, (global * mesh->mVertices[v] - center).Length());
    }
    for (unsigned i = 0; i < node->mNumChildren; ++i)
        farthest(node->mChildren[i], scene, global, center, radius);
}

// Runs work(begin, end) over [0, count) in a few contiguous pieces, on this
// thread and up to three more, when each piece gets at least `minimum`
// items; the pieces write disjoint elements. A thread that cannot be started
// leaves its piece to this one.
template <typename Work>
void inPieces(size_t count, size_t minimum, const Work& work)
{
    // The division keeps small work on this thread: with a minimum of 65536, 100000 items make 1
    // piece, 200000 make 3, and 1000000 would make 15 but are held at 4.
    const size_t pieces = std::max<size_t>(1, std::min<size_t>(4, count / std::max<size_t>(1, minimum)));
    std::vector<std::thread> threads;
    std::vector<size_t> leftOver;
    // With the room reserved, neither vector has to grow inside the loop. An exception that left
    // the loop while a started thread is still joinable would end the program through
    // std::terminate.
    threads.reserve(pieces);
    leftOver.reserve(pieces);
    for (size_t p = 1; p < pieces; ++p) {
        try {
            // Each piece ends where the next begins, so rounding leaves no gap: 10 items in 3
            // pieces give 0 to 3, 3 to 6 and 6 to 10. p is copied because the loop changes it
            // while the thread runs.
            threads.emplace_back([&work, p, pieces, count] { work(count * p / pieces, count * (p + 1) / pieces); });
        } catch (const std::system_error&) {
            leftOver.push_back(p);
        } catch (const std::bad_alloc&) {
            leftOver.push_back(p);
        }
    }
    work(0, count / pieces);
    for (const size_t p : leftOver)
        work(count * p / pieces, count * (p + 1) / pieces);
    for (std::thread& t : threads)
        t.join();
}

} // namespace

bool checkScene(const aiScene* scene)
{
    return scene && !(scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) && scene->mRootNode && scene->mNumMeshes > 0;
}

glm::vec3 to_vec3(const aiColor3D& color)
{
    return glm::vec3(color.r, color.g, color.b);
}

bool ImportProgressHandler::Update(float percentage)
{
    if (m_worker->isCanceled())
        return false;
    // Written as a negation so that NaN is caught along with negative values; converting NaN to
    // int is undefined.
    if (!(percentage >= 0.0f))
        return true; // no estimate
    // 0.5 gives 49 and 1.0 gives 99; the 100 is left to finalize(). Repeats of the last value are
    // not emitted.
    const int value = std::min(99, int(percentage * 99.0f));
    if (value != m_last) {
        m_last = value;
        emit m_worker->progress(value);
    }
    return true;
}

AssimpImportWorker::AssimpImportWorker()
    : QObject(nullptr)
{
}

// True means only that the rest was handed to the main thread. Whether the model reached the scene
// is told by finished().
bool AssimpImportWorker::importFile(const QString& path)
{
    try {
        return run(path);
    } catch (...) {
        // Nothing was handed to the main thread yet (run() catches from there on).
        emit error(exceptionText(std::current_exception()));
        emit finished(false);
        return false;
    }
}

bool AssimpImportWorker::run(const QString& path)
{
    m_fileInfo = QFileInfo(path);
    m_suffix = m_fileInfo.suffix().toLower();
    m_folder = m_fileInfo.absolutePath();

    if (m_suffix == QLatin1String("ply") && !plyCountsFitFile(path)) {
        emit error(tr("The file is damaged: it declares more data than it holds!"));
        emit finished(false);
        return false;
    }

    auto importer = std::make_shared<Assimp::Importer>();
    // The importer takes ownership of the handler and deletes it.
    importer->SetProgressHandler(new ImportProgressHandler(this));
    // Read without post-processing, check the structure, then post-process.
    const aiScene* scene = importer->ReadFile(path.toUtf8().constData(), 0);
    // Stays empty as long as nothing is wrong. After a cancel it is not filled at all, since a
    // stopped read can look like a failed one and would be reported as an error.
    QString refusal;
    if (!m_cancel) {
        if (!scene) {
            refusal = QString::fromUtf8(importer->GetErrorString());
        } else if ((scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) || scene->mNumMeshes == 0) {
            // Assimp marks a file without geometry incomplete (and may add a stand-in mesh).
            const QString contents = sceneContents(scene);
            refusal = contents.isEmpty() ? tr("The file contains no mesh!")
                                         : tr("The file contains no mesh, only %1!").arg(contents);
        } else {
            const QString defect = sceneDefect(scene);
            if (!defect.isEmpty()) {
                refusal = tr("The file is damaged: %1!").arg(defect);
            } else {
                scene = importer->ApplyPostProcessing(AssimpImportFlags);
                if (!scene)
                    refusal = QString::fromUtf8(importer->GetErrorString());
            }
        }
    }

    if (m_cancel) {
        emit finished(false);
        return false;
    }
    if (refusal.isEmpty() && !checkScene(scene))
        refusal = QString::fromUtf8(importer->GetErrorString());
    if (!refusal.isEmpty() || !checkScene(scene)) {
        if (refusal.isEmpty())
            refusal = tr("Fail to load file!");
        emit error(refusal);
        emit finished(false);
        return false;
    }

    auto* model = new CModel(m_fileInfo.baseName().toStdString());
    auto location = std::make_shared<QFile>(path);
    location->open(QIODevice::ReadOnly);
    model->setLocation(location);

    // The first mesh is converted (with its tangents) on this thread, whose
    // allocator keeps the pages of the last run, the other meshes in
    // parallel on the pool, and the pool also does the bounding sphere, the
    // materials and the textures meanwhile.
    auto jobs = std::make_shared<MeshJobs>(scene->mNumMeshes);
    for (unsigned i = 0; i < scene->mNumMeshes; ++i)
        (*jobs)[i].source = scene->mMeshes[i];
    // Exceptions are kept in the job. One that escaped from the call for the first mesh would
    // unwind run() while the pool task below still writes to the local `failure`.
    const auto convert = [this](MeshJob& job) {
        if (m_cancel)
            return;
        try {
            job.data = toMeshData(job.source);
        } catch (...) {
            job.failure = exceptionText(std::current_exception());
        }
    };
    // begin() + 1 is valid because checkScene() has made sure of at least one mesh; with exactly
    // one the range is empty and nothing is queued.
    QFuture<void> conversion = QtConcurrent::map(jobs->begin() + 1, jobs->end(), convert);

    // From here on every way out goes through finalize(), which owns the model.
    QString failure;
    QFuture<void> modelWork = QtConcurrent::run([this, model, scene, &failure] {
        try {
            model->setBoundingSphere(getBoundingSphere(scene));
            processMaterials(model, scene);
        } catch (...) {
            failure = exceptionText(std::current_exception());
        }
    });
    convert(jobs->front());
    // Both waits must come before `failure` and the jobs are read, and before run() returns, as
    // the pool works on its locals.
    modelWork.waitForFinished();
    conversion.waitForFinished();
    // The first failure wins: one from the sphere or the materials goes before those of the
    // meshes, and among these the lowest index.
    for (const MeshJob& job : *jobs) {
        if (failure.isEmpty() && !job.failure.isEmpty())
            failure = job.failure;
    }

    auto nodeFailure = std::make_shared<QString>();
    if (failure.isEmpty()) {
        // `scene` is a bare pointer into the importer, which the second closure holds. This
        // closure therefore has to run before that one, which is the order in which they are
        // handed over.
        core()->ExecuteInMainThread([this, model, scene, jobs, nodeFailure] {
            Graphics* graphics = core()->graphics();
            if (graphics)
                graphics->makeCurrent();
            try {
                model->setRootNode(processNode(scene->mRootNode, scene, *jobs));
            } catch (...) {
                *nodeFailure = exceptionText(std::current_exception());
            }
            jobs->clear();
            if (graphics)
                graphics->doneCurrent();
        });
    }
    // Queued after a failure too, since finalize() deletes the model. nodeFailure is read inside
    // the closure because the nodes may not have been built when this line runs.
    core()->ExecuteInMainThread([this, importer, model, failure, nodeFailure]() mutable {
        finalize(std::move(importer), model, failure.isEmpty() ? *nodeFailure : failure);
    });
    return true;
}

CNode* AssimpImportWorker::processNode(aiNode* node, const aiScene* scene, const MeshJobs& jobs)
{
    auto* result = new CNode();
    try {
        result->setName(QString::fromUtf8(node->mName.C_Str()));
        aiMatrix4x4 matrix = node->mTransformation;
        // Scaling the first three rows, translation included, equals putting a scaling matrix in
        // front of the root's own: a shift of 0.2 becomes 200. Only the root is scaled; doing the
        // same to its children would multiply the factor again at each level.
        if (node == scene->mRootNode && m_suffix == QLatin1String("dae")) {
            for (int row = 0; row < 3; ++row) {
                for (int column = 0; column < 4; ++column)
                    matrix[row][column] *= DaeScale;
            }
        }
        result->setModelMatrix(toGlm(matrix));

        for (unsigned i = 0; i < node->mNumMeshes; ++i) {
            if (m_cancel) {
                delete result;
                return nullptr;
            }
            const unsigned index = node->mMeshes[i];
            if (index >= jobs.size())
                continue;
            result->addMesh(from_aiMesh(jobs[index].source, jobs[index].data));
        }
        for (unsigned i = 0; i < node->mNumChildren; ++i)
            result->addChild(processNode(node->mChildren[i], scene, jobs));
    } catch (...) {
        delete result;
        throw;
    }
    return result;
}

// Copies what the mesh has into plain vectors; an absent attribute leaves its vector empty. Only
// the first colour set and the first set of texture coordinates are taken.
CMeshData AssimpImportWorker::toMeshData(const aiMesh* mesh)
{
    CMeshData data;
    const size_t n = mesh->mNumVertices;
    data.vertexCount = n;
    // The attribute arrays are sized here and filled in pieces below.
    if (n && mesh->mVertices)
        data.positions.resize(n);
    if (n && mesh->mColors[0])
        data.colors.resize(n);
    if (n && mesh->mTextureCoords[0])
        data.texCoords.resize(n);
    if (n && mesh->mNormals)
        data.normals.resize(n);
    const auto vec3s = [](const aiVector3D* source, std::vector<glm::vec3>& out, size_t begin, size_t end) {
        if (out.empty())
            return;
        std::transform(source + begin, source + end, out.begin() + std::ptrdiff_t(begin),
                       [](const aiVector3D& v) { return glm::vec3(v.x, v.y, v.z); });
    };
    inPieces(n, 65536, [&](size_t begin, size_t end) {
        vec3s(mesh->mVertices, data.positions, begin, end);
        vec3s(mesh->mTextureCoords[0], data.texCoords, begin, end);
        vec3s(mesh->mNormals, data.normals, begin, end);
        if (!data.colors.empty()) {
            std::transform(mesh->mColors[0] + begin, mesh->mColors[0] + end,
                           data.colors.begin() + std::ptrdiff_t(begin),
                           [](const aiColor4D& c) { return glm::vec4(c.r, c.g, c.b, c.a); });
        }
    });

    // The n-gon marker says how triangles came about, not what they are.
    switch (mesh->mPrimitiveTypes & (aiPrimitiveType_POINT | aiPrimitiveType_LINE | aiPrimitiveType_TRIANGLE |
                                     aiPrimitiveType_POLYGON)) {
    case aiPrimitiveType_POINT:
        data.primitive = Graphics::Points;
        break;
    case aiPrimitiveType_LINE:
        data.primitive = Graphics::Lines;
        break;
    case aiPrimitiveType_POLYGON:
        // The message does not end the import: the mesh is still converted with its indices, and
        // no failure is recorded for it.
        data.primitive = Graphics::Patches;
        emit error(tr("Unsupported patch type detected!"));
        break;
    default:
        data.primitive = Graphics::Triangles;
        break;
    }

    // Each face's indices are a block of their own: the faces' first indices
    // are counted first, then the pieces of faces copied apart.
    const size_t faces = mesh->mNumFaces;
    // A running sum with one extra entry for the total: faces of 3, 3 and 4 indices give 0, 3, 6,
    // 10, so the last face writes elements 6 to 9 of 10. Each entry needs the one before, so this
    // loop cannot be split like the copying.
    std::vector<size_t> firstIndex(faces + 1, 0);
    for (size_t f = 0; f < faces; ++f)
        firstIndex[f + 1] = firstIndex[f] + (mesh->mFaces[f].mIndices ? mesh->mFaces[f].mNumIndices : 0);
    data.indices.resize(firstIndex[faces]);
    inPieces(faces, 65536, [&](size_t begin, size_t end) {
        for (size_t f = begin; f < end; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mIndices)
                std::copy(face.mIndices, face.mIndices + face.mNumIndices,
                          data.indices.begin() + std::ptrdiff_t(firstIndex[f]));
        }
    });
    data.indexCount = data.indices.size();

    if (data.primitive == Graphics::Triangles && !data.texCoords.empty() && n)
        TangentCalculator::Calculate(data);
    return data;
}

CMesh* AssimpImportWorker::from_aiMesh(const aiMesh* mesh, const CMeshData& data)
{
    CMesh* result = CMesh::fromMeshData(data);
    const QString name = QString::fromUtf8(mesh->mName.C_Str());
    if (!result) {
        // Without a Graphics object the data is not blamed: null is returned with no message.
        if (core()->graphics())
            emit error(tr("Mesh %1 holds invalid data and was skipped").arg(name));
        return nullptr;
    }
    result->setName(name);
    // The index fits the model's materials because processMaterials() adds them in the scene's
    // order, leaving none out unless cancelled.
    result->setMaterial(mesh->mMaterialIndex);
    return result;
}

// The centre is the middle of the bounding box, the radius the distance from there to the farthest
// vertex. That can be tighter than half the box's diagonal: for vertices at (-2,0,0), (2,0,0),
// (0,-1,0) and (0,1,0) it gives 2 instead of about 2.24.
BoundingSphere AssimpImportWorker::getBoundingSphere(const aiScene* scene) const
{
    aiMatrix4x4 start;
    if (m_suffix == QLatin1String("dae")) {
        aiMatrix4x4::Scaling(aiVector3D(DaeScale, DaeScale, DaeScale), start);
    }
    const float inf = std::numeric_limits<float>::infinity();
    // The box starts inside out, so the first vertex sets both corners. If none is reached, lo
    // stays above hi, which the test below recognises.
    aiVector3D lo(inf, inf, inf), hi(-inf, -inf, -inf);
    widen(scene->mRootNode, scene, start, lo, hi);

    BoundingSphere sphere;
    if (!(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z))
        return sphere; // no vertex reached: an empty sphere at the origin
    const aiVector3D center = (lo + hi) * 0.5f;
    float radius = 0.0f;
    farthest(scene->mRootNode, scene, start, center, radius);
    sphere.center = glm::vec3(center.x, center.y, center.z);
    sphere.radius = radius;
    return sphere;
}

void AssimpImportWorker::processMaterials(CModel* model, const aiScene* scene)
{
    const bool plainColours = m_suffix == QLatin1String("ply") || m_suffix == QLatin1String("stl");
    for (unsigned i = 0; i < scene->mNumMaterials; ++i) {
        CMaterial* material = processMaterial(scene->mMaterials[i]);
        if (plainColours) {
            // These formats carry no material: Assimp's stand-in colours would only darken the model.
            const CMaterial defaults;
            material->ambient = defaults.ambient;
            material->diffuse = defaults.diffuse;
            material->specular = defaults.specular;
            material->shininess = defaults.shininess;
        }
        model->addMaterial(material);
        if (m_cancel)
            break;
    }
}

CMaterial* AssimpImportWorker::processMaterial(const aiMaterial* source)
{
    auto* material = new CMaterial();
    aiString name;
    if (source->Get(AI_MATKEY_NAME, name) == AI_SUCCESS)
        material->name = name.C_Str();

    // The AI_MATKEY_COLOR macros each expand to key, type and index, so the calls below pass three
    // arguments. A colour the material lacks becomes black.
    auto colour = [source](const char* key, unsigned type, unsigned index) {
        aiColor3D c(0.0f, 0.0f, 0.0f);
        if (source->Get(key, type, index, c) != AI_SUCCESS)
            c = aiColor3D(0.0f, 0.0f, 0.0f);
        return to_vec3(c);
    };
    material->ambient = colour(AI_MATKEY_COLOR_AMBIENT);
    material->diffuse = colour(AI_MATKEY_COLOR_DIFFUSE);
    material->specular = colour(AI_MATKEY_COLOR_SPECULAR);
    float shininess = 0.0f;
    if (source->Get(AI_MATKEY_SHININESS, shininess) != AI_SUCCESS || shininess == 0.0f)
        shininess = 32.0f;
    material->shininess = shininess;

    // Assimp's OBJ importer files bump maps under HEIGHT, which is why that type feeds the Normal
    // slot.
    const std::pair<aiTextureType, TextureUnit::TextureUnits> textureSlots[] = {
        {aiTextureType_DIFFUSE, TextureUnit::Diffuse},
        {aiTextureType_HEIGHT, TextureUnit::Normal},
    };
    for (const auto& slot : textureSlots) {
        if (source->GetTextureCount(slot.first) == 0)
            continue;
        aiString texturePath;
        if (source->GetTexture(slot.first, 0, &texturePath) != AI_SUCCESS)
            continue;
        QString path = QString::fromUtf8(texturePath.C_Str());
        path.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        // The warning is sent for any absolute path, but one that exists is kept. Otherwise only
        // the file name goes on to findTextureFile(): /home/maps/wood.png becomes wood.png.
        if (QFileInfo(path).isAbsolute()) {
            emit warning(tr("Absolute texture path was detected: %1").arg(path));
            if (!QFileInfo::exists(path))
                path = QFileInfo(path).fileName();
        }
        const QString resolved = findTextureFile(m_folder, path);

        STextureMap map;
        map.file = std::make_shared<QFile>(resolved);
        // A texture that fails to load with a std::exception costs only an error message: the map
        // is still inserted, with its file set. Anything else thrown ends up as the failure of the
        // whole run.
        try {
            map.texture = TextureLoader::fromFile(map.file);
        } catch (const std::exception& e) {
            emit error(tr("Fail to load texture file %1: %2")
                           .arg(QFileInfo(resolved).fileName(), QString::fromUtf8(e.what())));
        }
        material->maps.insert(slot.second, map);
    }
    return material;
}

void AssimpImportWorker::finalize(std::shared_ptr<Assimp::Importer> importer, CModel* model, const QString& failure)
{
    Graphics* graphics = core()->graphics();
    // The context is current for the whole body, since deleting the model or clearing the scene
    // can free GL objects.
    if (graphics)
        graphics->makeCurrent();
    // Assimp's scene holds no GPU objects: it is freed on the pool, off the
    // path of the finished load.
    (void)QtConcurrent::run(QThreadPool::globalInstance(), [importer = std::move(importer)]() mutable { importer.reset(); });

    // The aiScene may be gone from here on, so only `model` may be used.
    CScene* scene = core()->scene();
    bool result = false;
    // Tested before the failure, so a cancelled run ends without an error message.
    if (m_cancel) {
        delete model;
    } else if (!failure.isEmpty() || !scene) {
        delete model;
        emit error(failure.isEmpty() ? tr("No scene object present!") : failure);
    } else {
        // The old scene is cleared only at this point, so a failed or cancelled import leaves it
        // as it was.
        scene->clear();
        scene->addModel(model);
        result = true;
    }
    emit progress(100);
    emit finished(result);
    if (graphics)
        graphics->doneCurrent();
}

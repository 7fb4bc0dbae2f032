/*
 * Turns the shown models into an Assimp scene on a pool thread and puts the exported files at
 * their destination. run() counts the texture maps first, because the names checked in
 * resolveConflicts() and written in to_aiMaterial() depend on those counts. It then converts each
 * model's materials before its node tree, since to_aiMesh() checks material indices against the
 * range they set. Assimp writes into temporary files, which are moved only after the export has
 * succeeded. One atomic cancel flag is polled between the steps, and exceptions end in
 * exportFile(), which reports them as an error.
 */
#include "io/AssimpExportWorker.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <assimp/DefaultLogger.hpp>
#include <assimp/commonMetaData.h>
#include <assimp/postprocess.h>
#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/metadata.h>
#include <assimp/scene.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/Core.h"
#include "io/AssimpTemporaryIOProxy.h"
#include "io/ConfirmOverwriteDlg.h"
#include "io/IoPlugin.h"
#include "io/ReadBack.h"
#include "io/TemporaryFile.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

// Applied to COLLADA output only; for the other formats the root matrix stays unscaled.
constexpr float DaeScale = 0.001f;

// An aiString has room for MAXLEN - 1 bytes and a terminating zero. A longer name is cut to that
// length when cutLong is true; otherwise the target is left as it was, so a new node with an
// overlong name stays unnamed.
void setName(aiString& target, const QByteArray& name, bool cutLong)
{
    if (name.size() >= int(MAXLEN)) {
        if (!cutLong)
            return;
        target.Set(std::string(name.constData(), MAXLEN - 1));
        return;
    }
    target.Set(std::string(name.constData(), size_t(name.size())));
}

// Everything converted so far, freed together when the export stops early.
struct Collected
{
    std::vector<aiMesh*> meshes;
    std::vector<aiMaterial*> materials;
    std::vector<aiNode*> nodes;
    // Deletes what the vectors still hold. run() clears each vector once the aiScene has its
    // pointers, otherwise both owners would delete them. Deleting a node also deletes the children
    // attached to it.
    ~Collected()
    {
        for (aiMesh* m : meshes)
            delete m;
        for (aiMaterial* m : materials)
            delete m;
        for (aiNode* n : nodes)
            delete n;
    }
};

} // namespace

unsigned to_aiPrimitiveType(Graphics::PrimitiveType type)
{
    switch (type) {
    case Graphics::Points:
        return aiPrimitiveType_POINT;
    case Graphics::Lines:
        return aiPrimitiveType_LINE;
    case Graphics::Triangles:
        return aiPrimitiveType_TRIANGLE;
    // A patch is exported as one polygon face. Its corner count comes from the mesh's
    // patchVertices, which to_aiMesh() reads itself because elementsForPrimitive() throws for
    // patches.
    case Graphics::Patches:
        return aiPrimitiveType_POLYGON;
    default:
        throw std::invalid_argument("Unsupported primitive type!");
    }
}

unsigned elementsForPrimitive(Graphics::PrimitiveType type)
{
    switch (type) {
    case Graphics::Points:
        return 1;
    case Graphics::Lines:
        return 2;
    case Graphics::Triangles:
        return 3;
    default:
        throw std::invalid_argument("Unsupported primitive type!");
    }
}

// Ignores Assimp's percentage, because the progress shown to the user comes from the bytes moved
// in run(). The cancel flag is tested again there after Export() returns.
bool ExportProgressHandler::Update(float)
{
    if (!m_worker->isCanceled())
        return true;
    qDebug() << "Update" << " canceling";
    return false;
}

AssimpExportWorker::AssimpExportWorker()
    : QObject(nullptr)
{
}

bool AssimpExportWorker::cancel()
{
    // The flag is set before the file operation is stopped: when replace() or commit() then fails,
    // run() reads the flag to tell a cancel from a real write error. It is not reset anywhere, so
    // a worker cancelled before its task starts still stops at the first check.
    m_cancel = true;
    m_fileIO.cancel();
    return true;
}

void AssimpExportWorker::emitProgress(int value)
{
    // Equal values in a row are dropped, so many small byte counts within one percent give one
    // signal. m_progress starts at -2 so that the -1 sent at the start of run() gets through.
    if (value != m_progress) {
        m_progress = value;
        emit progress(value);
    }
}

// For a destination scan.dae and a single diffuse map photo.jpg the result is scan.jpg, or
// scan_diffuse.jpg when the material has a normal map too. With two diffuse maps, photo.jpg keeps
// its name. Both counts must be final before the first call, and the conflict check must pass the
// same suffixes as to_aiMaterial(), or it would look for other files than those written.
QString AssimpExportWorker::textureName(const QString& textureFile, const char* suffix) const
{
    // A normal map alone (a simplified untextured scan) is named as it is beside a diffuse map.
    if (diffuseMapCount == 1 || (diffuseMapCount == 0 && normalMapCount == 1))
        return m_destination.baseName() + QLatin1String(suffix) + QLatin1Char('.') + QFileInfo(textureFile).suffix();
    return QFileInfo(textureFile).fileName();
}

namespace {

QString mapFile(const STextureMap& map)
{
    return map.file ? map.file->fileName() : QString();
}

} // namespace

bool AssimpExportWorker::exportFile(const QString& path)
{
    bool result = false;
    // Helpers further down throw for unusable input, and all of that becomes one error signal
    // here. A cancel makes run() return false without an exception, so normally only
    // finished(false) follows it.
    try {
        result = run(path);
    } catch (...) {
        emit error(exceptionText(std::current_exception()));
        result = false;
    }
    emit finished(result);
    return result;
}

bool AssimpExportWorker::run(const QString& path)
{
    emitProgress(-1);
    textureCopies.clear();
    m_keep.clear();
    m_destination = QFileInfo(path);

    CScene* scene = core()->scene();
    if (!scene || scene->models().empty()) {
        emit error(tr("No scene object present"));
        return false;
    }

    const QByteArray nativePath = QDir::toNativeSeparators(path).toUtf8();
    // Assimp picks its writer by format id and not by the file's suffix: stlb and plyb are the
    // binary writers, collada is the one for .dae. Another suffix, such as obj, is passed on in
    // lower case as the id.
    QByteArray format = m_destination.suffix().toLower().toLocal8Bit();
    if (format == "ply" || format == "stl")
        format += 'b';
    else if (format == "dae")
        format = "collada";

    // These count materials that have a map, not distinct files: two materials sharing one photo
    // count as two, and the photo then keeps its own file name.
    diffuseMapCount = 0;
    normalMapCount = 0;
    for (const CModel* model : scene->models()) {
        if (!model->isShown())
            continue;
        for (const CMaterial* material : model->materials()) {
            diffuseMapCount += material && material->hasDiffuseMap() ? 1 : 0;
            normalMapCount += material && material->hasNormalMap() ? 1 : 0;
        }
    }
    if (format == "stlb" && diffuseMapCount > 0)
        emit warning(tr("STL format does not support textures, all texture information will be lost!"));

    // False comes back only after cancel() was called, so the next check ends the run. A "No" from
    // the user arrives as true, with the names to spare in m_keep.
    copyTextures = resolveConflicts();
    if (m_cancel)
        return false;

    Collected collected;
    std::vector<aiNode*> kept;
    for (CModel* model : scene->models()) {
        if (!model->isShown())
            continue;
        // Meshes number their materials within their model, while the aiScene has one list for
        // all. If the first model added 2 materials and the second adds 3, the second has offset 2
        // and limit 5, and its material 1 becomes entry 3. Both values must be set before
        // processNode() runs for the model.
        materialOffset = unsigned(collected.materials.size());
        for (const CMaterial* material : model->materials()) {
            if (m_cancel)
                break;
            if (aiMaterial* converted = to_aiMaterial(material, model))
                collected.materials.push_back(converted);
        }
        m_materialLimit = unsigned(collected.materials.size());
        if (aiNode* node = processNode(model->rootNode(), collected.meshes))
            collected.nodes.push_back(node);
        if (m_cancel)
            return false;
    }
    // processNode() returns null only on a cancel, which has already left the loop, so an empty
    // list means that no model is shown.
    if (collected.nodes.empty())
        throw std::runtime_error("nothing to export");

    auto out = std::make_unique<aiScene>();
    aiNode* root = nullptr;
    // An aiScene has exactly one root. A single model's root node takes that place itself; several
    // models are hung under a new node with an identity matrix.
    if (collected.nodes.size() == 1) {
        root = collected.nodes.front();
    } else {
        root = new aiNode();
        root->mNumChildren = unsigned(collected.nodes.size());
        root->mChildren = new aiNode*[collected.nodes.size()];
        for (size_t i = 0; i < collected.nodes.size(); ++i) {
            root->mChildren[i] = collected.nodes[i];
            collected.nodes[i]->mParent = root;
        }
    }
    collected.nodes.clear();
    out->mRootNode = root;
    if (format == "collada") {
        // On the same side as the import's factor, so a round trip keeps the root's translation.
        aiMatrix4x4 scale;
        aiMatrix4x4::Scaling(aiVector3D(DaeScale, DaeScale, DaeScale), scale);
        // Scaling from the left shrinks the translation as well: an offset of 2500 becomes 2.5.
        // The product is an identity only for a root that itself scaled by 1000, so the extra node
        // below is nearly always added.
        root->mTransformation = scale * root->mTransformation;
        // The COLLADA writer turns the root into the visual scene and drops its
        // matrix: carry it one level down.
        if (!root->mTransformation.IsIdentity()) {
            auto* holder = new aiNode();
            holder->mNumChildren = 1;
            holder->mChildren = new aiNode*[1]{root};
            root->mParent = holder;
            // From here root means the new top node, so the metadata below lands on the scene's
            // actual root.
            root = holder;
            out->mRootNode = root;
        }
    }
    delete root->mMetaData;
    // Alloc() fixes the number of entries, and Set() refuses an index beyond it: a fourth entry
    // needs a larger count here.
    root->mMetaData = aiMetadata::Alloc(3);
    root->mMetaData->Set(0, "Author", aiString(std::string("Unknown")));
    root->mMetaData->Set(1, "AuthoringTool", aiString(std::string("QIV Viewer by Mardoxa")));
    // The key under which this Assimp's COLLADA writer looks for the tool.
    root->mMetaData->Set(2, AI_METADATA_SOURCE_GENERATOR, aiString(std::string("QIV Viewer by Mardoxa")));

    if (!collected.meshes.empty()) {
        out->mNumMeshes = unsigned(collected.meshes.size());
        out->mMeshes = new aiMesh*[collected.meshes.size()];
        std::copy(collected.meshes.begin(), collected.meshes.end(), out->mMeshes);
        collected.meshes.clear();
    }
    if (!collected.materials.empty()) {
        out->mNumMaterials = unsigned(collected.materials.size());
        out->mMaterials = new aiMaterial*[collected.materials.size()];
        std::copy(collected.materials.begin(), collected.materials.end(), out->mMaterials);
        collected.materials.clear();
    }

    Assimp::Exporter exporter;
    // The exporter takes ownership of the proxy and of the progress handler. The plain pointer is
    // used until the end of run(), so the exporter has to stay alive until the last commit.
    auto* proxy = new AssimpTemporaryIOProxy();
    exporter.SetIOHandler(proxy);
    exporter.SetProgressHandler(new ExportProgressHandler(this));
    // STL and PLY keep no node tree: their writers take the meshes as stored,
    // so the node matrices are applied to the vertices first.
    const unsigned steps = (format == "stlb" || format == "plyb") ? unsigned(aiProcess_PreTransformVertices) : 0u;
    const aiReturn written = exporter.Export(out.get(), format.constData(), nativePath.constData(), steps, nullptr);
    Assimp::DefaultLogger::kill();

    // Tested before the result, because an export that fails after a cancel should not be reported
    // to the user as an error.
    if (m_cancel) {
        qDebug() << "canceling after assimp " << (written == AI_SUCCESS ? "true" : "false");
        return false;
    }
    if (written != AI_SUCCESS) {
        emit error(QString::fromUtf8(exporter.GetErrorString()));
        return false;
    }

    // A file the exporter could not write completely is never committed.
    for (auto it = proxy->openedFiles.begin(); it != proxy->openedFiles.end(); ++it) {
        if (proxy->writeFailed(it.key())) {
            emit error(tr("Fail to write %1").arg(it.value()->originalFileName()));
            return false;
        }
    }

    // The sum of all bytes to be moved, model files and textures together, is the 100 percent of
    // the progress below.
    size_t total = 0;
    for (const auto& file : proxy->openedFiles)
        total += fileio::fileSize(file->tempFileName());
    for (const auto& copy : qAsConst(textureCopies))
        total += fileio::fileSize(copy.first);
    qDebug() << "Copying model file";
    // Bytes of the files already finished. With a total of 400, a first file of 100 bytes ends at
    // 25 percent and raises this to 100; when 60 bytes of the next are done, the result is (100 +
    // 60) / 400, or 40 percent. The percentage is computed before the finished file is added, or
    // its bytes would count twice.
    size_t kept_bytes = 0;
    const auto connection = connect(
        &m_fileIO, &FileIO::progress, &m_fileIO,
        [this, &kept_bytes, total](size_t done, size_t fileTotal) {
            const double percent = total ? 100.0 * double(kept_bytes + done) / double(total) : 100.0;
            qDebug() << "Total bytes moved " << (kept_bytes + done) << "/" << total << "\t\t| " << percent << "%";
            if (done == fileTotal)
                kept_bytes += done;
            emitProgress(int(percent));
        },
        Qt::DirectConnection);
    // The handler refers to kept_bytes, a local of this function, while m_fileIO lives on as a
    // member. Being declared after kept_bytes, this object is destroyed first and cuts the
    // connection on each way out, early returns included.
    struct Disconnect
    {
        QMetaObject::Connection c;
        ~Disconnect() { QObject::disconnect(c); }
    } disconnectLater{connection};

    // Textures first, then the side files (the MTL), the model file last: a
    // model file that is new always finds what it names complete, even when
    // the process dies between two of these steps.
    qDebug() << "Copying textures";
    bool result = true;
    // A missing source only costs a warning, and the export goes on. A failed copy ends it, at a
    // point where the model file at the destination has not been replaced yet.
    for (const auto& copy : qAsConst(textureCopies)) {
        if (!QFileInfo::exists(copy.first)) {
            emit warning(tr("Texture file %1 is missing and was not copied").arg(copy.first));
            continue;
        }
        result = m_fileIO.replace(copy.first, copy.second);
        if (!result) {
            if (!m_cancel)
                emit error(tr("Fail to write texture file %1").arg(copy.first));
            return false;
        }
    }

    // Compares absolute paths, so a relative and an absolute spelling of the destination count as
    // the same file.
    const auto isModelFile = [&](const QString& path) {
        return QFileInfo(path).absoluteFilePath() == m_destination.absoluteFilePath();
    };
    for (const bool modelFile : {false, true}) {
        for (auto it = proxy->openedFiles.begin(); it != proxy->openedFiles.end(); ++it) {
            if (isModelFile(it.key()) != modelFile)
                continue;
            // The commit gets the worker's own FileIO, the object that cancel() stops and whose
            // progress signal feeds the handler above.
            it.value()->setFileIO(&m_fileIO);
            if (!it.value()->commit()) {
                if (!m_cancel)
                    emit error(tr("Fail to write %1").arg(it.value()->originalFileName()));
                return false;
            }
        }
    }
    // Brings the display to the end even if no file was large enough to report progress;
    // emitProgress() drops it when 100 was already sent.
    emitProgress(100);
    return true;
}

// Finds the texture names already present in the destination folder and lets the user decide about
// them all at once. Returns true when there are none, on Yes (overwrite) and on No (spare these
// files). Any other outcome, such as a closed dialog or one that could not be shown, cancels the
// whole export.
bool AssimpExportWorker::resolveConflicts()
{
    const QDir folder = m_destination.absoluteDir();
    QStringList conflicts;
    const auto check = [&](const QString& name) {
        // One entry per material that names the file, repeats included.
        if (QFileInfo::exists(folder.absoluteFilePath(name)))
            conflicts << name;
    };
    for (const CModel* model : core()->scene()->models()) {
        if (!model->isShown())
            continue;
        for (const CMaterial* material : model->materials()) {
            if (!material)
                continue;
            if (material->hasDiffuseMap())
                check(textureName(mapFile(material->maps.value(TextureUnit::Diffuse)),
                                  material->hasNormalMap() ? "_diffuse" : ""));
            if (material->hasNormalMap())
                check(textureName(mapFile(material->maps.value(TextureUnit::Normal)), "_normal"));
        }
    }
    if (conflicts.isEmpty())
        return true;

    int code = 0;
    // Widgets may be used only on the main thread, and this runs on a pool thread. The lambda
    // refers to locals, which is possible because the call waits for it to end.
    const bool shown = core()->ExecuteInMainThreadAndWait([&code, &conflicts] {
        ConfirmOverwriteDlg dialog(conflicts, nullptr);
        code = dialog.exec();
    });
    if (shown && code == QDialogButtonBox::Yes)
        return true;
    if (shown && code == QDialogButtonBox::No) {
        // Keep the existing files; the other textures are still copied.
        for (const QString& name : qAsConst(conflicts))
            m_keep.insert(name);
        return true;
    }
    cancel();
    return false;
}

// Converts one material and, except for STL, queues its texture files for copying; nothing is
// copied before the export has succeeded. The caller owns the result. AddProperty() stores copies
// of the values, so the local colours and strings may go out of scope.
aiMaterial* AssimpExportWorker::to_aiMaterial(const CMaterial* material, const CModel* model)
{
    if (!material)
        return nullptr;
    auto* out = new aiMaterial();
    try {
        aiString name;
        setName(name, QByteArray::fromStdString(material->name), true);
        out->AddProperty(&name, AI_MATKEY_NAME);
        const aiColor3D ambient(material->ambient.r, material->ambient.g, material->ambient.b);
        const aiColor3D diffuse(material->diffuse.r, material->diffuse.g, material->diffuse.b);
        const aiColor3D specular(material->specular.r, material->specular.g, material->specular.b);
        out->AddProperty(&ambient, 1, AI_MATKEY_COLOR_AMBIENT);
        out->AddProperty(&diffuse, 1, AI_MATKEY_COLOR_DIFFUSE);
        out->AddProperty(&specular, 1, AI_MATKEY_COLOR_SPECULAR);
        out->AddProperty(&material->shininess, 1, AI_MATKEY_SHININESS);

        // For STL no texture is referenced, so none is queued and textureCopies stays empty.
        if (m_destination.suffix().toLower() != QLatin1String("stl")) {
            // Relative texture names are relative to the model's own file.
            const QDir sourceFolder = model && model->location()
                                          ? QFileInfo(model->location()->fileName()).absoluteDir()
                                          : QDir::current();
            const QDir destinationFolder = m_destination.absoluteDir();
            const auto reference = [&](const STextureMap& map, aiTextureType type, const char* suffix) {
                const QString file = mapFile(map);
                // A file ../tex/a.png named by a model in /m/sub resolves to /m/sub/../tex/a.png,
                // which cleanPath() shortens to /m/tex/a.png. Without that, the comparison with
                // the destination could miss that both are the same path.
                const QString source = QDir::cleanPath(sourceFolder.absoluteFilePath(file));
                const QString name = textureName(file, suffix);
                const QString destination = destinationFolder.absoluteFilePath(name);
                // No copy is queued when the texture already lies at its destination or the user
                // chose to keep the file there. The reference is written into the material in each
                // of these cases, so the exported model then names the existing file.
                if (source != destination && !fileio::sameFile(source, destination) && copyTextures &&
                    !m_keep.contains(name))
                    textureCopies.append(qMakePair(source, destination));
                aiString texture;
                setName(texture, name.toUtf8(), true);
                out->AddProperty(&texture, AI_MATKEY_TEXTURE(type, 0));
                // Points the texture at UV set 0, the one to_aiMesh() fills.
                const int channel = 0;
                out->AddProperty(&channel, 1, AI_MATKEY_UVWSRC(type, 0));
            };
            if (material->hasDiffuseMap())
                reference(material->maps.value(TextureUnit::Diffuse), aiTextureType_DIFFUSE,
                          material->hasNormalMap() ? "_diffuse" : "");
            if (material->hasNormalMap())
                reference(material->maps.value(TextureUnit::Normal), aiTextureType_NORMALS, "_normal");
        }
    } catch (...) {
        // The material is not yet in any list at this point, so nobody else would free it.
        delete out;
        throw;
    }
    return out;
}

// Converts a node, its meshes and then its children by recursion. Finished meshes go into the
// shared list, and the node keeps only their positions in it. The caller owns the returned tree;
// null means that the export was cancelled.
aiNode* AssimpExportWorker::processNode(CNode* node, std::vector<aiMesh*>& meshes)
{
    auto* out = new aiNode();
    std::vector<aiMesh*> made;
    try {
        setName(out->mName, node->name().toUtf8(), false);
        const glm::mat4& m = node->modelMatrix();
        // glm addresses a matrix by column first, Assimp by row first, so the indices are swapped.
        // The translation in m[3][0..2] ends up in the last column, [0..2][3].
        for (int row = 0; row < 4; ++row) {
            for (int column = 0; column < 4; ++column)
                out->mTransformation[row][column] = m[column][row];
        }
        for (CMesh* mesh : node->meshes()) {
            if (m_cancel)
                break;
            if (aiMesh* converted = to_aiMesh(mesh))
                made.push_back(converted);
        }
        if (!m_cancel && !made.empty()) {
            out->mNumMeshes = unsigned(made.size());
            out->mMeshes = new unsigned[made.size()];
            // The positions are taken before the insertion: with 4 meshes in the list and 2 new
            // ones, the node refers to 4 and 5.
            for (size_t i = 0; i < made.size(); ++i)
                out->mMeshes[i] = unsigned(meshes.size() + i);
            meshes.insert(meshes.end(), made.begin(), made.end());
            // The shared list owns these meshes now. Were they left in made, the cleanup below
            // would delete them a second time.
            made.clear();
        }
        std::vector<aiNode*> children;
        for (CNode* child : node->children()) {
            if (m_cancel)
                break;
            if (aiNode* converted = processNode(child, meshes))
                children.push_back(converted);
        }
        if (!children.empty()) {
            out->mNumChildren = unsigned(children.size());
            out->mChildren = new aiNode*[children.size()];
            for (size_t i = 0; i < children.size(); ++i) {
                out->mChildren[i] = children[i];
                // Assimp needs the link upwards too, for example to compute a node's global
                // transformation.
                children[i]->mParent = out;
            }
        }
    } catch (...) {
        for (aiMesh* m : made)
            delete m;
        delete out;
        throw;
    }
    // Drops a tree that may lack meshes or children because a loop above was left early. Meshes
    // already handed to the shared list stay there and are freed by its owner in run().
    if (m_cancel) {
        for (aiMesh* m : made)
            delete m;
        delete out;
        return nullptr;
    }
    return out;
}

// Reads the mesh's buffers back and copies them into an aiMesh owned by the caller. Null means no
// mesh or a cancel; unusable data throws, and the unique_ptr frees what was built until then.
aiMesh* AssimpExportWorker::to_aiMesh(CMesh* mesh)
{
    if (!mesh)
        return nullptr;
    const MeshBuffers b = readBackMesh(mesh, MeshBuffers::Positions | MeshBuffers::TexCoords | MeshBuffers::Normals |
                                                 MeshBuffers::Colours | MeshBuffers::Indices);
    auto out = std::make_unique<aiMesh>();
    setName(out->mName, mesh->name().toUtf8(), true);
    const unsigned material = mesh->material(); // throws "no material assigned"
    // With offset 2 and limit 5, material 2 maps to entry 4, while material 3 would give 5 and
    // throws. Without the test the mesh could take a material of another model or point past the
    // list.
    if (materialOffset + material >= m_materialLimit)
        throw std::runtime_error("mesh refers to a material the model does not have");
    out->mMaterialIndex = materialOffset + material;
    const size_t n = b.vertexCount;
    out->mNumVertices = unsigned(n);
    out->mPrimitiveTypes = to_aiPrimitiveType(b.primitive);

    // With no vertices the arrays stay null, and any index then fails the range check further
    // down.
    if (n > 0) {
        out->mVertices = new aiVector3D[n];
        for (size_t i = 0; i < n; ++i)
            out->mVertices[i] = aiVector3D(b.positions[3 * i], b.positions[3 * i + 1], b.positions[3 * i + 2]);
        if (!b.normals.empty()) {
            out->mNormals = new aiVector3D[n];
            for (size_t i = 0; i < n; ++i)
                out->mNormals[i] = aiVector3D(b.normals[3 * i], b.normals[3 * i + 1], b.normals[3 * i + 2]);
        }
        if (!b.texCoords.empty()) {
            out->mTextureCoords[0] = new aiVector3D[n];
            out->mNumUVComponents[0] = 2;
            for (size_t i = 0; i < n; ++i)
                out->mTextureCoords[0][i] = aiVector3D(b.texCoords[3 * i], b.texCoords[3 * i + 1], 0.0f);
        }
        if (!b.colours.empty()) {
            out->mColors[0] = new aiColor4D[n];
            for (size_t i = 0; i < n; ++i)
                out->mColors[0][i] = aiColor4D(b.colours[4 * i], b.colours[4 * i + 1], b.colours[4 * i + 2],
                                               b.colours[4 * i + 3]);
        }
        // Copying a large mesh takes time, so the flag is looked at once more before the faces are
        // built.
        if (m_cancel)
            return nullptr;
    }

    if (b.indexed) {
        // A negative patch size is raised to 0 and so rejected by the test below, which also keeps
        // the division by per from dividing by zero.
        const unsigned per = b.primitive == Graphics::Patches ? unsigned(std::max(0, b.patchVertices))
                                                              : elementsForPrimitive(b.primitive);
        if (per == 0)
            throw std::invalid_argument("Unsupported primitive type!");
        // All indices are checked before any face is made, because code that follows them, in
        // Assimp too, would otherwise read past the vertex arrays. With 8 vertices the highest
        // valid index is 7.
        for (uint32_t index : b.indices) {
            if (index >= n)
                throw std::runtime_error("mesh index beyond its vertices");
        }
        // Integer division leaves out an incomplete last face: 10 indices of a triangle mesh give
        // 3 faces, and the tenth index is ignored. Face 1 takes the indices 3 to 5.
        const size_t faces = b.indices.size() / per;
        if (faces > 0) {
            out->mNumFaces = unsigned(faces);
            out->mFaces = new aiFace[faces];
        }
        for (size_t f = 0; f < faces; ++f) {
            aiFace& face = out->mFaces[f];
            face.mNumIndices = per;
            face.mIndices = new unsigned[per];
            std::copy(b.indices.begin() + long(f * per), b.indices.begin() + long(f * per + per), face.mIndices);
        }
    }
    // Ownership passes to the caller; processNode() holds the mesh in made until the shared list
    // takes it.
    return out.release();
}

AssimpExportRunner::AssimpExportRunner(CIoPlugin* plugin)
    : m_plugin(plugin)
{
}

void AssimpExportRunner::start(const QString& path)
{
    // The worker belongs to the thread that calls start(), but its signals are emitted on a pool
    // thread. Qt's default connection type therefore queues them for a plug-in that lives on
    // another thread.
    auto* worker = new AssimpExportWorker();
    QObject::connect(worker, &AssimpExportWorker::progress, m_plugin, &CIoPlugin::progress);
    QObject::connect(worker, &AssimpExportWorker::error, m_plugin, &CIoPlugin::error);
    QObject::connect(worker, &AssimpExportWorker::warning, m_plugin, &CIoPlugin::warning);
    QObject::connect(worker, &AssimpExportWorker::finished, m_plugin, &CIoPlugin::finished);
    {
        // The worker is registered before its task is queued, so a cancel() that comes while the
        // task still waits for a pool thread finds it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_worker = worker;
    }
    (void)QtConcurrent::run(QThreadPool::globalInstance(), [this, worker, path] {
        worker->exportFile(path);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A later start() may have registered another worker in the meantime; clearing the
            // pointer without this test would put that one out of reach of cancel().
            if (m_worker == worker)
                m_worker = nullptr;
        }
        // Comes after the pointer was cleared under the lock, so cancel() can no longer pick up
        // this worker.
        worker->deleteLater(); // it lives on the main thread
    });
}

bool AssimpExportRunner::cancel(bool& running)
{
    // The lock is held during the worker's cancel() as well, so the pool task cannot go on to the
    // deletion in between. The worker's cancel() only sets a flag and stops the FileIO; it does
    // not wait for the export to end.
    std::lock_guard<std::mutex> lock(m_mutex);
    running = m_worker != nullptr;
    return running ? m_worker->cancel() : false;
}

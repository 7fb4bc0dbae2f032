/*
 * Imports a text point cloud in steps that alternate between a worker and the main thread. read()
 * starts readFile() on the worker, where parse() asks for the column layout, reads the points and
 * computes the bounding sphere; finalize() then builds the scene objects on the main thread. A
 * shared ModelData carries the result across. finished() comes from parse() when it stops early,
 * from readFile() when it catches an exception, and from finalize() otherwise.
 */
#include "io/XyzImport.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "core/Core.h"
#include "io/XyzImportOptionsDialog.h"
#include "io/XyzParser.h"
#include "render/Graphics.h"
#include "scene/Mesh.h"
#include "scene/Node.h"
#include "scene/Scene.h"

CXyzImport::CXyzImport() = default;

QList<SFormat> CXyzImport::formats() const
{
    return {{{QStringLiteral("xyz")}, tr("XYZ text format")}};
}

QString CXyzImport::description() const
{
    return tr("XYZ simple text files import plugin");
}

bool CXyzImport::cancel()
{
    m_cancel = true;
    return true;
}

bool CXyzImport::read(const QString& path)
{
    m_cancel = false;
    emit progress(0);
    core()->ExecuteInWorkerThread([this, path] { readFile(path); });
    return true;
}

std::shared_ptr<XyzImportOptions> CXyzImport::getOptions(std::shared_ptr<QFile> file) const
{
    std::shared_ptr<XyzImportOptions> options;
    // options can be captured by reference because the call waits until the dialog has closed; a
    // rejected dialog leaves it null.
    core()->ExecuteInMainThreadAndWait([&options, file] {
        XyzImportOptionsDialog dialog(file, nullptr);
        if (dialog.exec() == QDialog::Accepted)
            options.reset(dialog.options());
    });
    return options;
}

void CXyzImport::readFile(const QString& path)
{
    // Exceptions from parse() become an error() and a finished(false) here, so listeners waiting
    // for the end of the run are not left hanging.
    try {
        parse(path);
    } catch (const std::bad_alloc&) {
        emit error(tr("Not enough memory to import the file!"));
        emit finished(false);
    } catch (const std::exception& e) {
        emit error(QString::fromUtf8(e.what()));
        emit finished(false);
    } catch (...) {
        emit error(tr("Fail to import file!"));
        emit finished(false);
    }
}

void CXyzImport::parse(const QString& path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        emit error(file->errorString());
        emit finished(false);
        return;
    }
    // The dialog previews rows from this same open file, so the file has to be opened first.
    const std::shared_ptr<XyzImportOptions> options = getOptions(file);
    if (!options) {
        emit finished(false);
        return;
    }

    auto data = std::make_shared<ModelData>();
    xyz::ReadObserver observer;
    observer.rowRefused = [this](qint64 line, xyz::RowError result) {
        QString reason;
        switch (result) {
        case xyz::RowError::InvalidNumberOfElements:
            reason = tr("invalid number of elements");
            break;
        case xyz::RowError::CannotConvert:
            reason = tr("can not convert string to number");
            break;
        default:
            reason = tr("row does not contains vertex position");
            break;
        }
        emit warning(tr("Row %1 was skipped: %2").arg(line).arg(reason));
    };
    observer.progress = [this](int value) { emit progress(value); };
    observer.cancelled = [this] { return m_cancel.load(); };
    if (!xyz::readPoints(file.get(), *options, data->positions, data->normals, data->colours, observer)) {
        emit finished(false);
        return;
    }

    if (data->positions.empty()) {
        emit error(tr("No vertex positions imported!"));
        emit finished(false);
        return;
    }
    emit progress(98);

    // The inverted start values let the first point set both corners. The centre is that of the
    // bounding box, not the mean of the points: (0,0,0), (0,0,0) and (2,0,0) give centre (1,0,0)
    // and radius 1.
    const float inf = std::numeric_limits<float>::infinity();
    glm::vec3 lo(inf), hi(-inf);
    for (const glm::vec3& p : data->positions) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    const glm::vec3 center = (lo + hi) * 0.5f;
    float radius = 0.0f;
    for (const glm::vec3& p : data->positions)
        radius = std::max(radius, glm::length(p - center));
    data->boundingSphere.center = center;
    data->boundingSphere.radius = radius;
    emit progress(99);

    // baseName() stops at the first dot: "scan.v2.xyz" becomes "scan".
    data->name = QFileInfo(path).baseName().toStdString();
    data->file = file;
    core()->ExecuteInMainThread([this, data] { finalize(data); });
}

void CXyzImport::finalize(std::shared_ptr<ModelData> data)
{
    // A cancel() may arrive while this call waits for the main thread. This is the last check;
    // after it the import runs to its end.
    if (m_cancel) {
        emit finished(false);
        return;
    }
    Graphics* graphics = core()->graphics();
    CScene* scene = core()->scene();
    if (!graphics || !scene) {
        emit error(tr("No scene object present!"));
        emit finished(false);
        return;
    }
    graphics->makeCurrent();
    bool result = false;
    try {
        CMeshData mesh;
        // The count is read before the move below empties positions.
        mesh.vertexCount = data->positions.size();
        mesh.positions = std::move(data->positions);
        mesh.normals = std::move(data->normals);
        mesh.colors = std::move(data->colours);
        mesh.primitive = Graphics::Points;
        CMesh* points = CMesh::fromMeshData(mesh);
        if (points) {
            auto* model = new CModel(data->name);
            model->setLocation(data->file);
            model->setBoundingSphere(data->boundingSphere);
            model->rootNode()->addMesh(points);
            // The old models go only once the new one is complete, so a failure above leaves the
            // scene as it was.
            scene->clear();
            scene->addModel(model);
            result = true;
        } else {
            emit error(tr("Fail to create the point mesh!"));
        }
    } catch (const std::exception& e) {
        emit error(QString::fromUtf8(e.what()));
    }
    // Standard exceptions are caught above, so the context is released and finished() is sent on
    // that path too.
    graphics->doneCurrent();
    if (result)
        emit progress(100);
    emit finished(result);
}

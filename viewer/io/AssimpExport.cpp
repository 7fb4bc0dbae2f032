/*
 * Offers STL and COLLADA export as a plug-in: write() refuses a scene in which each model is a
 * point cloud and otherwise hands the path to the runner, whose background worker reports the
 * outcome through the plug-in's signals.
 */
#include "io/AssimpExport.h"

#include "core/Core.h"
#include "io/AssimpExportWorker.h"
#include "scene/Model.h"
#include "scene/Scene.h"

CAssimpExport::CAssimpExport()
    : m_runner(std::make_unique<AssimpExportRunner>(this))
{
}

CAssimpExport::~CAssimpExport() = default;

QList<SFormat> CAssimpExport::formats() const
{
    return {
        {{QStringLiteral("stl")}, tr("Stereolithography file format")},
        {{QStringLiteral("dae")}, tr("Khronos Group COLLADA file format")},
    };
}

QString CAssimpExport::description() const
{
    return QStringLiteral("Asset Import backended export plugin");
}

bool CAssimpExport::cancel()
{
    // Only the first call after a write() reaches the runner; repeats answer true at once, until
    // the next write() clears the flag.
    if (m_cancel.exchange(true))
        return true;
    bool running = false;
    const bool result = m_runner->cancel(running);
    return running ? result : true;
}

bool CAssimpExport::write(const QString& path)
{
    m_cancel = false;
    CScene* scene = core()->scene();
    bool meshes = false;
    if (scene) {
        for (const CModel* model : scene->models())
            meshes = meshes || !model->isPointCloud();
    }
    if (!meshes) {
        emit error(tr("Point clouds can not be saved in this file format! Use PLY or OBJ formats."));
        return false;
    }
    m_runner->start(path);
    return true;
}

#pragma once

#include <QFile>

#include <glm/glm.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "io/IoPlugin.h"
#include "io/XyzImportOptions.h"
#include "scene/Model.h"

// A parsed point cloud, handed from the pool thread to the main thread. The
// normal and colour arrays are empty or as long as the positions.
struct ModelData
{
    std::string name;
    std::shared_ptr<QFile> file;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec4> colours;
    std::vector<glm::vec3> normals;
    BoundingSphere boundingSphere;
};

// Import of point clouds stored as text, one point per line, in a column
// layout that the user chooses in XyzImportOptionsDialog.
class CXyzImport : public CImportPlugin
{
    Q_OBJECT
public:
    CXyzImport();

    QList<SFormat> formats() const override;
    QString description() const override;
    bool cancel() override;
    bool read(const QString& path) override;

    // Pool thread: the whole run; ends with exactly one finished().
    void readFile(const QString& path);
    // Pool thread: shows the options dialog on the main thread and waits;
    // null when the user cancelled it.
    std::shared_ptr<XyzImportOptions> getOptions(std::shared_ptr<QFile> file) const;
    // Main thread: builds the point mesh and replaces the scene's models.
    void finalize(std::shared_ptr<ModelData> data);

private:
    void parse(const QString& path);

    std::atomic<bool> m_cancel{false};
};

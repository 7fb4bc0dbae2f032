#pragma once

#include <QFile>

#include <atomic>
#include <cstddef>
#include <memory>

#include "io/IoPlugin.h"
#include "scene/Mesh.h"

class AssimpExportRunner;
class CNode;
class OutputBuffer;
struct WorldTransform;

// Export to PLY: refuses scenes whose textures PLY cannot carry; a scene
// with any shown mesh model goes through Assimp (binary PLY); otherwise the
// own writer writes a binary little-endian PLY of vertices only, in place
// behind a backup copy that is put back when the writing fails or is
// cancelled.
class CPlyExport : public CExportPlugin
{
    Q_OBJECT
public:
    CPlyExport();
    ~CPlyExport() override;

    QList<SFormat> formats() const override;
    QString description() const override;
    bool cancel() override;
    bool write(const QString& path) override;

    // Pool thread: the point-cloud writer; ends with exactly one finished().
    bool writePointCloud(const QString& path);
    // True when every mesh of the tree has the attribute (an empty tree has).
    bool hasAttribute(CNode* node, Attribs::Location location) const;

private:
    struct Layout
    {
        bool normals = false;
        bool colours = false;
        bool texCoords = false;
    };
    bool run(const QString& path);
    void processNode(CNode* node, const WorldTransform& parent, OutputBuffer& out, const Layout& layout,
                     size_t& written, size_t total);

    std::atomic<bool> m_cancel{false};
    std::unique_ptr<AssimpExportRunner> m_runner;
    int m_progress = 0;
};

// A colour channel as a byte: clamped to 0..1 and rounded.
unsigned char colourByte(float value);

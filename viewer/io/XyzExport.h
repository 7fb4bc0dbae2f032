#pragma once

#include <QTextStream>

#include <glm/glm.hpp>

#include <atomic>
#include <cstddef>

#include "io/IoPlugin.h"

class CNode;
class OutputBuffer;
struct WorldTransform;

// Writes every vertex of every model of the scene as a line of text: the
// position, then the normal and the colour where the mesh has them, after a
// line with the vertex count. Written in place behind a backup copy, which is
// put back when the writing fails or is cancelled.
class CXyzExport : public CExportPlugin
{
    Q_OBJECT
public:
    CXyzExport();

    QList<SFormat> formats() const override;
    QString description() const override;
    bool cancel() override;
    bool write(const QString& path) override;

    // Pool thread: the whole run; ends with exactly one finished().
    void writeFile(const QString& path);

private:
    bool run(const QString& path);
    void processNode(CNode* node, const WorldTransform& parent, OutputBuffer& out, size_t& written, size_t total);

    std::atomic<bool> m_cancel{false};
    int m_progress = 0;
};

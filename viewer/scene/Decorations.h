#pragma once

#include <glm/glm.hpp>

#include "scene/Model.h"

// The fixed models drawn around the scene, built in code from line and fan
// primitives with per-vertex colours (PerVertexColor program). Their init()
// makes GL objects: context current.

// Radial gradient behind the scene: a fan of 22 vertices in the box [-1, 1].
class CViewBackground : public CModel
{
public:
    CViewBackground();
    ~CViewBackground() override;
    bool init();
};

// Translucent turntable on the ground plane: three rings, four spokes and a
// dark disc, scaled by 80. Each init() adds the meshes again.
class CTable : public CModel
{
public:
    CTable();
    ~CTable() override;
    bool init();
};

// Axis gizmo: three lines and letter labels that update() turns to the viewer.
class CWorldAxis : public CModel
{
public:
    CWorldAxis();
    ~CWorldAxis() override;
    bool init();
    // Label nodes get translation * transpose(view).
    void update(const glm::mat4& view);

    glm::mat4 xLabelMatrix() const;
    glm::mat4 yLabelMatrix() const;
    glm::mat4 zLabelMatrix() const;

private:
    void createAxis();
    void createXLabel();
    void createYLabel();
    void createZLabel();

    float m_labelWidth = 0.1f;
    float m_labelHeight = 0.15f;
};

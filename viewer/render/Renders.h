#pragma once

#include <glm/glm.hpp>

#include "render/Frame.h"

class CMesh;
class CModel;
class CNode;
class CScene;
class Graphics;
class ShaderProgram;
class Texture;

// One render pass: binds a program and state, walks every shown model's node
// tree (children before a node's own meshes) and draws the meshes it is for.
class BaseRender
{
public:
    virtual ~BaseRender() = default;
    virtual void bind(const SFrame& frame, CScene* scene) = 0;
    virtual void draw(const SFrame& frame, CModel* model);
    virtual void draw(const SFrame& frame, CScene* scene);
    virtual void unbind() = 0;

protected:
    virtual void processModel(CModel* model);
    virtual void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) = 0;
    virtual void processNode(CModel* model, CNode* node, const glm::mat4& parent);
};

// Shaded and faceted surfaces (Phong or Faceted program).
class PhongRender : public BaseRender
{
public:
    void bind(const SFrame& frame, CScene* scene) override;
    void unbind() override;
    // The occlusion map to multiply the ambient light with; null: none.
    void setSSAO(Texture* map) { m_ssaoMap = map; }
    Texture* ssaoMap() const { return m_ssaoMap; }

protected:
    void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) override;

private:
    ShaderProgram* m_program = nullptr;
    Graphics* m_graphics = nullptr;
    bool m_texturing = true;
    Texture* m_ssaoMap = nullptr;
    CScene* m_scene = nullptr;
};

// Translucent silhouettes, additive over the frame; every mesh.
class XRayRender : public BaseRender
{
public:
    void bind(const SFrame& frame, CScene* scene) override;
    void unbind() override;

protected:
    void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) override;

private:
    ShaderProgram* m_program = nullptr;
};

// Point meshes only, shaded by depth through the model's bounding sphere.
class PointCloudRender : public BaseRender
{
public:
    void bind(const SFrame& frame, CScene* scene) override;
    void unbind() override;

protected:
    void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) override;

private:
    ShaderProgram* m_program = nullptr;
};

// Polygon edges in the wireframe colour, with the Phong program.
class WireframeRender : public BaseRender
{
public:
    void bind(const SFrame& frame, CScene* scene) override;
    void unbind() override;

protected:
    void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) override;

private:
    ShaderProgram* m_program = nullptr;
    Graphics* m_graphics = nullptr;
};

// Vertex normals as short lines (geometry stage), for meshes with normals.
class NormalsRender : public BaseRender
{
public:
    void bind(const SFrame& frame, CScene* scene) override;
    void unbind() override;

protected:
    void drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world) override;

private:
    ShaderProgram* m_program = nullptr;
    Graphics* m_graphics = nullptr;
};

/*
 * Draws the meshes of a scene in five styles: surfaces, points, X-ray, edges and normal lines.
 * BaseRender::draw for a scene calls the style's bind, walks each model's node tree, hands every
 * mesh with its world matrix to drawMesh, and ends with unbind. bind picks the shader program and
 * leaves m_program null when it cannot draw; drawMesh and unbind then do nothing. The passes share
 * the OpenGL state, so a depth function, polygon mode or blend setting that one of them leaves
 * behind carries into the next.
 */
#include "render/Renders.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/Shaders.h"
#include "render/VertexLayout.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

Graphics* graphics()
{
    return core() ? core()->graphics() : nullptr;
}

// Without a core or a configuration the answer is false, the usual depth order in which smaller
// values are nearer.
bool reversedDepth()
{
    return core() && core()->config() && core()->config()->reversedZ();
}

Texture* defaultTexture(CScene* scene)
{
    return scene ? CScene::get<Texture*>(scene->resources(), "DefaultTexture") : nullptr;
}

// The scene's lights with light 0 moved to the camera: the head light.
std::vector<SLightSource> headLit(const CScene* scene, const CCamera& camera)
{
    if (!scene)
        return {};
    // This is a copy, so moving light 0 to the camera leaves the scene's own light untouched. It
    // is cut to CScene::MaxShaderLights entries.
    std::vector<SLightSource> lights(scene->lights().begin(),
                                     scene->lights().begin() +
                                         long(std::min(scene->lights().size(), CScene::MaxShaderLights)));
    if (!lights.empty())
        lights[0].position = camera.position();
    return lights;
}

void setVec3(ShaderProgram* program, const char* name, const glm::vec3& v)
{
    program->setUniformArrayf(name, 3, glm::value_ptr(v));
}

// A null texture clears the unit, so the sampler does not go on reading what an earlier mesh or
// pass bound there.
void bindOrUnbind(Texture* texture, int unit)
{
    if (texture)
        texture->bind(unit);
    else
        Texture::unbind(unit, Texture::Texture2D);
}

} // namespace

// Draws one model without calling bind or unbind; the caller must have bound the pass already.
void BaseRender::draw(const SFrame&, CModel* model)
{
    processModel(model);
}

void BaseRender::draw(const SFrame& frame, CScene* scene)
{
    bind(frame, scene);
    if (scene) {
        for (CModel* model : scene->models())
            draw(frame, model);
    }
    unbind();
}

void BaseRender::processModel(CModel* model)
{
    if (!model || !model->isShown())
        return;
    processNode(model, model->rootNode(), glm::mat4(1.0f));
}

// The parent matrix stands on the left, so a node's own transform acts first. With a parent that
// moves x by 1 and a node that scales by 2, a vertex at x = 1 lands at 2 * 1 + 1 = 3; the reverse
// order would give 4.
void BaseRender::processNode(CModel* model, CNode* node, const glm::mat4& parent)
{
    if (!node)
        return;
    const glm::mat4 world = parent * node->modelMatrix();
    for (CNode* child : node->children())
        processNode(model, child, world);
    for (CMesh* mesh : node->meshes())
        drawMesh(model, mesh, world);
}

void PhongRender::bind(const SFrame& frame, CScene* scene)
{
    // Cleared first, so that an early return below turns the whole pass into a no-op instead of
    // reusing an old program.
    m_program = nullptr;
    // Kept for drawMesh, which looks up the default texture and material in this scene.
    m_scene = scene;
    m_graphics = graphics();
    if (!m_graphics)
        return;
    // Faceted wins when both flags are set; with neither, the pass draws nothing.
    if (frame.flags & Faceted)
        m_program = Shaders::Faceted;
    else if (frame.flags & Shaded)
        m_program = Shaders::Phong;
    if (!m_program)
        return;
    m_texturing = !(frame.flags & DisableTextures);

    m_graphics->depthTest()->Enable();
    Blending::Disable();
    m_program->bind();
    Helpers::SetMatrices(m_program, frame.camera.viewMatrix(), frame.camera.projectionMatrix());
    setVec3(m_program, "CameraPosition", frame.camera.position());
    m_program->setUniformValue("GammaCorrectionEnabled", core()->config() && core()->config()->gammaCorrection());
    Helpers::setLights(m_program, headLit(scene, frame.camera));
    m_program->setUniformValue("diffuse_map", 0);
    m_program->setUniformValue("normal_map", 2);
    // Texture units are fixed for this pass: 0 diffuse, 1 occlusion, 2 normal map. Both branches
    // set ssaoEnabled because a uniform keeps its value in the program from one frame to the next.
    if (m_ssaoMap) {
        m_ssaoMap->bind(1);
        m_program->setUniformValue("ssaoMap", 1);
        m_program->setUniformValue("ssaoEnabled", true);
    } else {
        bindOrUnbind(defaultTexture(scene), 1);
        m_program->setUniformValue("ssaoEnabled", false);
    }
}

// Point meshes are skipped here and left to PointCloudRender.
void PhongRender::drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world)
{
    if (!m_program || !mesh || !mesh->vertexLayout() || mesh->primitiveType() == Graphics::Points)
        return;
    m_program->setUniformMatrix("Model", glm::value_ptr(world));
    // An index that names no material counts as no material.
    const CMaterial* material = mesh->hasMaterial() ? model->material(mesh->material()) : nullptr;
    // Both branches write NormalMappingEnabled, or a mesh would inherit the setting of the one
    // drawn before it.
    if (material) {
        Helpers::setMaterial(m_program, material, m_texturing);
        Texture* normalMap = material->hasNormalMap() ? material->maps.value(TextureUnit::Normal).texture.get()
                                                      : nullptr;
        m_program->setUniformValue("NormalMappingEnabled", normalMap != nullptr);
        // Without a normal map the default texture fills unit 2, replacing the map of the previous
        // mesh.
        bindOrUnbind(normalMap ? normalMap : defaultTexture(m_scene), 2);
    } else {
        m_program->setUniformValue("NormalMappingEnabled", false);
        CMaterial* fallback = m_scene ? CScene::get<CMaterial*>(m_scene->resources(), "DefaultMaterial") : nullptr;
        Helpers::setMaterial(m_program, fallback, m_texturing);
    }
    m_graphics->draw(mesh->vertexLayout());
}

// Empties the three texture units that bind and drawMesh filled, so later passes do not sample
// this pass's maps.
void PhongRender::unbind()
{
    if (!m_program)
        return;
    m_program->unbind();
    Texture::unbind(2, Texture::Texture2D);
    Texture::unbind(0, Texture::Texture2D);
    Texture::unbind(1, Texture::Texture2D);
    m_program = nullptr;
}

void PointCloudRender::bind(const SFrame& frame, CScene*)
{
    m_program = graphics() ? Shaders::PointCloud : nullptr;
    if (!m_program)
        return;
    m_program->bind();
    glm::vec3 direction = frame.camera.target() - frame.camera.position();
    const float length = glm::length(direction);
    // A camera that sits on its target has no direction, and dividing by the zero length would
    // give NaN, so -z is used. A camera at (0, 0, 5) looking at the origin gives (0, 0, -5) / 5 =
    // (0, 0, -1).
    direction = length > 0.0f ? direction / length : glm::vec3(0.0f, 0.0f, -1.0f);
    setVec3(m_program, "Camera", direction);
    Helpers::SetMatrices(m_program, frame.camera.viewMatrix(), frame.camera.projectionMatrix());
}

void PointCloudRender::drawMesh(CModel* model, CMesh* mesh, const glm::mat4& world)
{
    if (!m_program || !mesh || !mesh->vertexLayout() || mesh->primitiveType() != Graphics::Points)
        return;
    const BoundingSphere& sphere = model->boundingSphere();
    // A sphere around a single point would divide by zero in the shader.
    const glm::vec4 packed(sphere.center, CCamera::framingRadius(sphere));
    m_program->setUniformArrayf("BoundingSphere", 4, glm::value_ptr(packed));
    m_program->setUniformMatrix("Model", glm::value_ptr(world));
    graphics()->draw(mesh->vertexLayout());
}

void PointCloudRender::unbind()
{
    if (m_program)
        m_program->unbind();
    m_program = nullptr;
}

void XRayRender::bind(const SFrame& frame, CScene*)
{
    Graphics* g = graphics();
    m_program = g ? Shaders::XRay : nullptr;
    if (!m_program)
        return;
    // With the depth test off, surfaces behind others add to the picture too, and the depth buffer
    // keeps what earlier passes wrote.
    g->depthTest()->Disable();
    g->depthTest()->SetWriteMask(false);
    Blending::Enable();
    // The result is source * source alpha + destination * destination alpha. Over a destination of
    // 0.3 with alpha 1, a source of 0.5 with alpha 0.2 gives 0.1 + 0.3 = 0.4, so overlapping
    // layers grow brighter.
    Blending::SetFunction(Blending::SrcAlpha, Blending::DstAlpha);
    Blending::SetEquation(Blending::Add);
    m_program->bind();
    m_program->setUniformArrayf("Color", 4, CConfig::XRayColor);
    Helpers::SetMatrices(m_program, frame.camera.viewMatrix(), frame.camera.projectionMatrix());
}

void XRayRender::drawMesh(CModel*, CMesh* mesh, const glm::mat4& world)
{
    if (!m_program || !mesh || !mesh->vertexLayout())
        return;
    m_program->setUniformMatrix("Model", glm::value_ptr(world));
    graphics()->draw(mesh->vertexLayout());
}

// Restores the write mask and blending but leaves the depth test off; a later pass that needs it
// must enable it, as PhongRender::bind does.
void XRayRender::unbind()
{
    if (!m_program)
        return;
    m_program->unbind();
    graphics()->depthTest()->SetWriteMask(true);
    Blending::Disable();
    m_program = nullptr;
}

void WireframeRender::bind(const SFrame& frame, CScene* scene)
{
    m_graphics = graphics();
    m_program = m_graphics ? Shaders::Phong : nullptr;
    if (!m_program)
        return;
    // Edges drawn over the same surfaces can have exactly the depth already stored, which a strict
    // comparison would reject. With reversed depth the larger value is nearer, hence the other
    // direction.
    m_graphics->depthTest()->SetFunction(reversedDepth() ? DepthTest::GreaterOrEqual : DepthTest::LessOrEqual);
    m_graphics->setPolygonMode(Graphics::FrontAndBack, Graphics::Line);
    m_program->bind();
    Helpers::SetMatrices(m_program, frame.camera.viewMatrix(), frame.camera.projectionMatrix());
    setVec3(m_program, "CameraPosition", frame.camera.position());
    Helpers::setLights(m_program, headLit(scene, frame.camera));
    m_program->setUniformValue("diffuse_map", 0);
    // Edges reuse the Phong program with a plain one-colour material, with texturing and normal
    // mapping switched off.
    CMaterial edges;
    edges.diffuse = core()->config() ? core()->config()->wireframeColorGlm() : glm::vec3(178.0f / 255.0f);
    Helpers::setMaterial(m_program, &edges, false);
    m_program->setUniformValue("NormalMappingEnabled", false);
    Texture* fallback = defaultTexture(scene);
    bindOrUnbind(fallback, 2);
    bindOrUnbind(fallback, 1);
}

void WireframeRender::drawMesh(CModel*, CMesh* mesh, const glm::mat4& world)
{
    if (!m_program || !mesh || !mesh->vertexLayout() || mesh->primitiveType() == Graphics::Points)
        return;
    m_program->setUniformMatrix("Model", glm::value_ptr(world));
    m_graphics->draw(mesh->vertexLayout());
}

// Puts back the strict depth function and filled polygons; otherwise the next pass would draw its
// surfaces as lines.
void WireframeRender::unbind()
{
    if (!m_program)
        return;
    m_program->unbind();
    m_graphics->depthTest()->SetFunction(reversedDepth() ? DepthTest::Greater : DepthTest::Less);
    m_graphics->setPolygonMode(Graphics::FrontAndBack, Graphics::Fill);
    m_program = nullptr;
}

void NormalsRender::bind(const SFrame& frame, CScene*)
{
    m_graphics = graphics();
    m_program = m_graphics ? Shaders::Normals : nullptr;
    if (!m_program)
        return;
    m_graphics->depthTest()->Enable();
    Blending::Disable();
    m_program->bind();
    CConfig* config = core()->config();
    m_program->setUniformValue("Length", config ? config->normalLength() : 1.0f);
    setVec3(m_program, "ColorBegin", config ? config->normalBeginColorGlm() : glm::vec3(1, 0, 0));
    setVec3(m_program, "ColorEnd", config ? config->normalEndColorGlm() : glm::vec3(1, 1, 0));
    Helpers::SetMatrices(m_program, frame.camera.viewMatrix(), frame.camera.projectionMatrix());
}

void NormalsRender::drawMesh(CModel*, CMesh* mesh, const glm::mat4& world)
{
    if (!m_program || !mesh || !mesh->vertexLayout() || !mesh->hasNormals())
        return;
    m_program->setUniformMatrix("Model", glm::value_ptr(world));
    const VertexLayout* layout = mesh->vertexLayout();
    layout->bind();
    // Ignores the mesh's own primitive type and sends each stored vertex once as a point, so a
    // vertex shared by several triangles gives one line rather than several.
    m_graphics->drawArrays(Graphics::Points, 0, layout->vertexCount());
    layout->unbind();
}

void NormalsRender::unbind()
{
    if (m_program)
        m_program->unbind();
    m_program = nullptr;
}

/*
 * Creates the viewer's shader programs, keeps them in global handles, and offers helpers that fill
 * their common uniforms. init asks Graphics for each program and stores the pointer both in its
 * handle and in AllShaders, the list from which clear later deletes them. The helpers set uniforms
 * by name, so the program must be bound before SetMatrices, setLights or setMaterial is called.
 * They return early on a null program, which covers handles that are unset or already cleared.
 */
#include "render/Shaders.h"

#include <algorithm>
#include <cstdio>

#include "core/Core.h"
#include "render/Graphics.h"
#include "render/ShaderSources.h"
#include "scene/Material.h"
#include "scene/Scene.h"

namespace Shaders {

ShaderProgram* PerVertexColor = nullptr;
ShaderProgram* Phong = nullptr;
ShaderProgram* Faceted = nullptr;
ShaderProgram* PointCloud = nullptr;
ShaderProgram* XRay = nullptr;
ShaderProgram* Normals = nullptr;
ShaderProgram* UniformColor = nullptr;
ShaderProgram* SSAO = nullptr;
ShaderProgram* SSAOBlur = nullptr;
QList<ShaderProgram*> AllShaders;

// Stops at the first program that cannot be created. Those made before it stay in AllShaders with
// their handles set, so clear can still release them after a false return.
bool init()
{
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    if (!graphics)
        return false;
    using namespace ShaderSources;
    struct Entry
    {
        ShaderProgram** handle;
        const char* name;
        const char* vertex;
        const char* geometry;
        const char* fragment;
    };
    // Each row ties a global handle to its sources; a new program needs a row here and its handle
    // reset in clear.
    const Entry entries[] = {
        {&PerVertexColor, "PerVertexColor", PerVertexColorVertex, nullptr, PerVertexColorFragment},
        {&Phong, "Phong", PhongVertex, nullptr, PhongFragment},
        {&Faceted, "Faceted", FacetedVertex, nullptr, FacetedFragment},
        {&PointCloud, "PointCloud", PointCloudVertex, nullptr, PointCloudFragment},
        {&XRay, "XRay", XRayVertex, nullptr, XRayFragment},
        {&Normals, "Normals", NormalsVertex, NormalsGeometry, NormalsFragment},
        {&UniformColor, "UniformColor", UniformColorVertex, nullptr, UniformColorFragment},
        {&SSAO, "SSAO", SSAOVertex, nullptr, SSAOFragment},
        {&SSAOBlur, "SSAOBlur", SSAOBlurVertex, nullptr, SSAOBlurFragment},
    };
    for (const Entry& e : entries) {
        ShaderProgram* program =
            e.geometry ? graphics->createShaderProgram(e.name, e.vertex, e.geometry, nullptr, nullptr, e.fragment,
                                                       nullptr)
                       : graphics->createShaderProgram(e.name, e.vertex, e.fragment);
        if (!program)
            return false;
        *e.handle = program;
        AllShaders.append(program);
    }
    return true;
}

// remove has to come before delete because the destructor does not delete the GL program, so the
// context must still be current. Resetting the handles keeps later code from reaching freed
// programs.
void clear()
{
    for (ShaderProgram* program : AllShaders) {
        program->remove();
        delete program;
    }
    AllShaders.clear();
    PerVertexColor = Phong = Faceted = PointCloud = XRay = Normals = UniformColor = SSAO = SSAOBlur = nullptr;
}

} // namespace Shaders

namespace Helpers {

// Model is not set here, as it changes per object while these two belong to the camera.
void SetMatrices(ShaderProgram* program, const glm::mat4& view, const glm::mat4& projection)
{
    if (!program)
        return;
    program->setUniformMatrix("View", &view[0][0]);
    program->setUniformMatrix("Projection", &projection[0][0]);
}

void setLights(ShaderProgram* program, const std::vector<SLightSource>& lights)
{
    if (!program)
        return;
    // Lights past the limit are dropped. Array elements past count keep their old values, which is
    // harmless because the shaders loop only up to LightCount; an empty list sends 0 and lit
    // surfaces turn black.
    const int count = int(std::min(lights.size(), CScene::MaxShaderLights));
    program->setUniformValue("LightCount", count);
    char name[32];
    for (int i = 0; i < count; ++i) {
        const SLightSource& light = lights[size_t(i)];
        const struct
        {
            const char* member;
            const glm::vec3& value;
        } members[] = {{"Position", light.position},
                       {"Ambient", light.ambient},
                       {"Diffuse", light.diffuse},
                       {"Specular", light.specular}};
        for (const auto& m : members) {
            // Builds the full GLSL name of one struct member, such as Lights[2].Diffuse, since GL
            // gives each member of a struct array its own location.
            std::snprintf(name, sizeof(name), "Lights[%d].%s", i, m.member);
            program->setUniformArrayf(name, 3, &m.value[0]);
        }
    }
}

// Sends the material's colours and binds a diffuse texture to unit 0, the unit a sampler uses when
// it is never set. A null material changes nothing, so the values of the previous one stay in the
// program.
void setMaterial(ShaderProgram* program, const CMaterial* material, bool texturing)
{
    if (!program || !material)
        return;
    program->setUniformArrayf("MaterialAmbient", 3, &material->ambient[0]);
    program->setUniformArrayf("MaterialDiffuse", 3, &material->diffuse[0]);
    program->setUniformArrayf("MaterialSpecular", 3, &material->specular[0]);
    program->setUniformValue("MaterialShininess", material->shininess);
    program->setUniformValue("EnableTexturing", texturing);

    Texture* texture = nullptr;
    if (texturing && material->hasDiffuseMap())
        texture = material->maps.value(TextureUnit::Diffuse).texture.get();
    // A map without a texture must not leave the previous mesh's texture bound.
    if (!texture && core() && core()->scene())
        texture = CScene::get<Texture*>(core()->scene()->resources(), "DefaultTexture");
    if (texture)
        texture->bind(0);
}

// Supplies opaque white for attribute 1, the colour input of the per-vertex colour and point cloud
// shaders, for meshes that bring no colours.
void setDefaultColor()
{
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    if (!graphics)
        return;
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    graphics->setVertexAttrib(1, white, 4);
}

// Supplies a zero vector for attribute 3. XRayFragment, SSAOFragment and NormalsGeometry test for
// zero length and take it to mean that there is no normal.
void setDefaultNormal()
{
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    if (!graphics)
        return;
    const float zero[3] = {0.0f, 0.0f, 0.0f};
    graphics->setVertexAttrib(3, zero, 3);
}

} // namespace Helpers

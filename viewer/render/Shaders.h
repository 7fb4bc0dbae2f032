#pragma once

#include <QList>

#include <glm/glm.hpp>

#include <vector>

class CMaterial;
class ShaderProgram;
struct SLightSource;

// The nine GLSL 3.30 programs of the viewer, built once by CCore::initialize
// and freed by CCore::cleanup (context current). Handles are null before init
// and after clear, and for a program whose build failed.
namespace Shaders {
extern ShaderProgram* PerVertexColor; // background, table, axis
extern ShaderProgram* Phong;          // shaded and wireframe passes
extern ShaderProgram* Faceted;        // one colour per triangle
extern ShaderProgram* PointCloud;     // depth-shaded points
extern ShaderProgram* XRay;           // translucent silhouettes
extern ShaderProgram* Normals;        // normals as lines (geometry stage)
extern ShaderProgram* UniformColor;   // one colour; no pass uses it
extern ShaderProgram* SSAO;           // ambient-occlusion estimate
extern ShaderProgram* SSAOBlur;       // box blur of the estimate
extern QList<ShaderProgram*> AllShaders; // every program built, in build order; owned

// Stops at the first program that fails; true when all nine are built.
bool init();
void clear();
} // namespace Shaders

// Uniform loaders shared by several passes; each does nothing for a null program.
namespace Helpers {
void SetMatrices(ShaderProgram* program, const glm::mat4& view, const glm::mat4& projection);
// "LightCount" and "Lights[i].Position/Ambient/Diffuse/Specular", at most five.
void setLights(ShaderProgram* program, const std::vector<SLightSource>& lights);
// Material colours, "EnableTexturing", and the diffuse map (or the scene's
// "DefaultTexture") on unit 0.
void setMaterial(ShaderProgram* program, const CMaterial* material, bool texturing);
// Constant attribute values standing in for missing colour and normal buffers.
void setDefaultColor();
void setDefaultNormal();
} // namespace Helpers

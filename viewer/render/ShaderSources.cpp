/*
 * Holds the GLSL text of the viewer's programs, one string per stage. Most vertex stages take a
 * position through Model, View and Projection, which default to identity, and hand colours,
 * normals or lighting to the fragment stage through variables whose names and types must match on
 * both sides. The lit programs are assembled by joining string literals: the version line comes
 * first, as GLSL requires, then the shared macros, then the stage body. Uniform names are a
 * contract with the C++ code that sets them by string, so renaming one here means changing the
 * callers too.
 */
#include "render/ShaderSources.h"

// Attribute locations: position 0, colour 1, texture coordinate 2, normal 3,
// tangent 4. Texture units: 0 diffuse map, 1 ambient-occlusion map, 2 normal map.

namespace ShaderSources {

// Colour is passed on unlit. Position is a vec4, and when an attribute array supplies only three
// components GL fills in w = 1, so translation still applies.
const char* const PerVertexColorVertex = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
out vec4 vColor;
void main()
{
    vColor = color;
    gl_Position = Projection * View * Model * position;
}
)";

// Keeps the interpolated alpha, so blending can use it, unlike the point cloud stage that forces
// alpha to 1.
const char* const PerVertexColorFragment = R"(#version 330 core
in vec4 vColor;
layout(location = 0) out vec4 fragColor;
void main()
{
    fragColor = vColor;
}
)";

// Shared by the lit fragment stages: tone mapping and sRGB encoding.
#define QIV_GLSL_ENCODE                                                                                            \
    "vec3 encodeColor(vec3 c)\n"                                                                                   \
    "{\n"                                                                                                          \
    "    vec3 x = c / (c + vec3(1.0));\n"                                                                          \
    "    vec3 low = 12.92 * x;\n"                                                                                  \
    "    vec3 high = 1.055 * pow(clamp(x, 0.0, 1.0), vec3(1.0 / 2.4)) - 0.055;\n"                                 \
    "    return mix(high, low, vec3(lessThan(x, vec3(0.0031308))));\n"                                             \
    "}\n"

// Pasted into both Phong stages and the faceted vertex stage. Where two stages of one program
// declare the same uniform they share it, so both need this identical text. MaxLights sizes the
// uniform array and the Phong varyings, and the shaders clamp LightCount to it; Helpers::setLights
// applies its own limit, CScene::MaxShaderLights, so the two limits should be changed together.
#define QIV_GLSL_LIGHTS                                                                                            \
    "struct Light\n"                                                                                               \
    "{\n"                                                                                                          \
    "    vec3 Position;\n"                                                                                         \
    "    vec3 Ambient;\n"                                                                                          \
    "    vec3 Diffuse;\n"                                                                                          \
    "    vec3 Specular;\n"                                                                                         \
    "};\n"                                                                                                         \
    "const int MaxLights = 5;\n"                                                                                   \
    "uniform Light Lights[MaxLights];\n"                                                                           \
    "uniform int LightCount = 1;\n"

// Works in world space: the vectors to the camera and to each light are left unnormalized so that
// they interpolate linearly, and the fragment stage normalizes them. Normal and tangent use w = 0,
// which drops the translation of Model. A mesh without tangents yields a zero vTangent instead of
// a division by zero. Every vToLight element is written, with zeros past the light count, because
// an unwritten output is undefined.
const char* const PhongVertex = "#version 330 core\n" QIV_GLSL_LIGHTS R"(
layout(location = 0) in vec4 position;
layout(location = 2) in vec2 texCoord;
layout(location = 3) in vec3 normal;
layout(location = 4) in vec4 tangent;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
uniform vec3 CameraPosition;
out vec3 vNormal;
out vec3 vTangent;
out float vHandedness;
out vec2 vTexCoord;
out vec3 vToCamera;
out vec3 vToLight[MaxLights];
void main()
{
    vec4 world = Model * position;
    vNormal = normalize((Model * vec4(normal, 0.0)).xyz);
    vec3 t = (Model * vec4(tangent.xyz, 0.0)).xyz;
    vTangent = length(t) > 0.0 ? normalize(t) : vec3(0.0);
    vHandedness = tangent.w;
    int count = min(LightCount, MaxLights);
    for (int i = 0; i < MaxLights; ++i)
        vToLight[i] = i < count ? Lights[i].Position - world.xyz : vec3(0.0);
    vToCamera = CameraPosition - world.xyz;
    vTexCoord = texCoord;
    gl_Position = Projection * View * world;
}
)";

// Lights each pixel with ambient, diffuse and mirror-reflection terms, summed over the active
// lights. A normal map texel of (0.5, 0.5, 1.0) decodes to (0, 0, 1) and leaves the surface normal
// unchanged; the tangent's w gives the sign of the bitangent. The highlight is added only where
// NdotL is positive, so faces turned away from a light get none. Occlusion dims the ambient part
// alone and is read by window position, so ssaoMap must cover the same pixels as the target. With
// gamma on, the base colour is made linear first and encodeColor runs last: a linear 1.0 is tone
// mapped to 0.5 and stored as about 0.735.
const char* const PhongFragment = "#version 330 core\n" QIV_GLSL_LIGHTS QIV_GLSL_ENCODE R"(
in vec3 vNormal;
in vec3 vTangent;
in float vHandedness;
in vec2 vTexCoord;
in vec3 vToCamera;
in vec3 vToLight[MaxLights];
uniform bool NormalMappingEnabled = false;
uniform sampler2D diffuse_map;
uniform sampler2D normal_map;
uniform bool GammaCorrectionEnabled = false;
uniform vec3 MaterialAmbient = vec3(1.0);
uniform vec3 MaterialDiffuse = vec3(1.0);
uniform vec3 MaterialSpecular = vec3(0.5);
uniform float MaterialShininess = 128.0;
uniform bool EnableTexturing = true;
uniform vec3 OverrideColor = vec3(0.8);
uniform bool ssaoEnabled = false;
uniform sampler2D ssaoMap;
layout(location = 0) out vec4 fragColor;
void main()
{
    vec3 base = EnableTexturing ? texture(diffuse_map, vTexCoord).rgb : OverrideColor;
    if (GammaCorrectionEnabled)
        base = pow(base, vec3(2.2));

    vec3 N;
    if (NormalMappingEnabled) {
        vec3 n = vNormal;
        vec3 T = vTangent;
        vec3 B = vHandedness * cross(n, T);
        vec3 m = normalize(texture(normal_map, vTexCoord).rgb * 2.0 - 1.0);
        N = normalize(m.x * T + m.y * B + m.z * n);
    } else {
        N = normalize(vNormal);
    }

    vec3 V = normalize(vToCamera);
    vec3 ambient = vec3(0.0);
    vec3 diffuse = vec3(0.0);
    vec3 specular = vec3(0.0);
    int count = min(LightCount, MaxLights);
    for (int i = 0; i < count; ++i) {
        vec3 L = normalize(vToLight[i]);
        float NdotL = dot(N, L);
        ambient += MaterialAmbient * Lights[i].Ambient;
        diffuse += MaterialDiffuse * Lights[i].Diffuse * max(0.0, NdotL);
        if (NdotL > 0.0) {
            vec3 R = reflect(-L, N);
            specular += MaterialSpecular * Lights[i].Specular * pow(max(dot(R, V), 0.0), MaterialShininess);
        }
    }
    if (ssaoEnabled)
        ambient *= texture(ssaoMap, gl_FragCoord.xy / vec2(textureSize(ssaoMap, 0))).r;

    vec3 color = base * (ambient + diffuse + specular);
    if (GammaCorrectionEnabled)
        color = encodeColor(color);
    fragColor = vec4(color, 1.0);
}
)";

// Does the lighting once per vertex and hands it over as flat, so a whole triangle shows the value
// of one vertex, by GL's default the last. Vertices are lit with their own normals, so which
// vertex comes last affects the look. The occlusion lookup turns clip coordinates into texture
// coordinates, for example x / w = 0 becomes 0.5, and uses textureLod because a vertex stage has
// no derivatives to choose a mip level. The exponent is a quarter of MaterialShininess, 32 for the
// default 128, which gives a wider highlight than the Phong program.
const char* const FacetedVertex = "#version 330 core\n" QIV_GLSL_LIGHTS R"(
layout(location = 0) in vec4 position;
layout(location = 2) in vec2 texCoord;
layout(location = 3) in vec3 normal;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
uniform vec3 CameraPosition;
uniform vec3 MaterialAmbient = vec3(1.0);
uniform vec3 MaterialDiffuse = vec3(1.0);
uniform vec3 MaterialSpecular = vec3(0.5);
uniform float MaterialShininess = 128.0;
uniform bool ssaoEnabled = false;
uniform sampler2D ssaoMap;
flat out vec3 vLighting;
out vec2 vTexCoord;
void main()
{
    vec4 world = Model * position;
    gl_Position = Projection * View * world;
    vec3 N = normalize(mat3(Model) * normal);
    vec3 V = normalize(CameraPosition - world.xyz);
    vec3 ambient = vec3(0.0);
    vec3 diffuse = vec3(0.0);
    vec3 specular = vec3(0.0);
    int count = min(LightCount, MaxLights);
    for (int i = 0; i < count; ++i) {
        vec3 L = normalize(Lights[i].Position - world.xyz);
        float NdotL = dot(N, L);
        ambient += MaterialAmbient * Lights[i].Ambient;
        diffuse += MaterialDiffuse * Lights[i].Diffuse * clamp(NdotL, 0.0, 1.0);
        if (NdotL > 0.0) {
            vec3 R = reflect(-L, N);
            specular += MaterialSpecular * Lights[i].Specular * pow(max(dot(R, V), 0.0), MaterialShininess / 4.0);
        }
    }
    if (ssaoEnabled) {
        vec2 screen = gl_Position.xy / gl_Position.w * 0.5 + 0.5;
        ambient *= textureLod(ssaoMap, screen, 0.0).r;
    }
    vLighting = ambient + diffuse + specular;
    vTexCoord = texCoord;
}
)";

// Only the lighting is constant over a face; the texture is still sampled per pixel. The qualifier
// flat must stand here as well as in the vertex stage. Gamma handling follows the same order as in
// PhongFragment: linearize, light, encode.
const char* const FacetedFragment = "#version 330 core\n" QIV_GLSL_ENCODE R"(
flat in vec3 vLighting;
in vec2 vTexCoord;
uniform sampler2D diffuse_map;
uniform bool GammaCorrectionEnabled = false;
uniform bool EnableTexturing = true;
uniform vec3 OverrideColor = vec3(0.8);
layout(location = 0) out vec4 fragColor;
void main()
{
    vec3 base = EnableTexturing ? texture(diffuse_map, vTexCoord).rgb : OverrideColor;
    if (GammaCorrectionEnabled)
        base = pow(base, vec3(2.2));
    vec3 color = base * vLighting;
    if (GammaCorrectionEnabled)
        color = encodeColor(color);
    fragColor = vec4(color, 1.0);
}
)";

// Darkens points with depth. The reference plane touches the bounding sphere (centre in xyz,
// radius in w) on the side that Camera points away from, and brightness falls from 1 there to 0 on
// the far side. With the centre at the origin, radius 2 and Camera (0, 0, -1), a point at z = 2
// gets 1, z = 0 gets 0.5 and z = -2 gets 0. Camera must be a unit direction, and both uniforms
// must be in model space because position is used before Model is applied. The radius must not be
// 0.
const char* const PointCloudVertex = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
uniform vec3 Camera;
uniform vec4 BoundingSphere;
out vec4 vColor;
void main()
{
    gl_Position = Projection * View * Model * position;
    vec3 nearPoint = BoundingSphere.xyz - Camera * BoundingSphere.w;
    float d = abs(dot(Camera, position.xyz) - dot(Camera, nearPoint));
    float f = 1.0 - d / (2.0 * BoundingSphere.w);
    vColor = vec4(color.rgb * f, 1.0);
}
)";

// Alpha is already 1 from the vertex stage, so points come out opaque.
const char* const PointCloudFragment = R"(#version 330 core
in vec4 vColor;
layout(location = 0) out vec4 fragColor;
void main()
{
    fragColor = vColor;
}
)";

// Position and normal go out in view space, where the camera sits at the origin; the fragment
// stage relies on that to get its view direction from vPosition alone. The normal is left
// unnormalized so that a zero normal can still be recognized there.
const char* const XRayVertex = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 3) in vec3 normal;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
uniform vec4 Color = vec4(0.0, 0.3, 1.0, 1.0);
out vec3 vPosition;
out vec3 vNormal;
out vec4 vColor;
void main()
{
    vec4 p = View * Model * position;
    vPosition = p.xyz;
    gl_Position = Projection * p;
    vNormal = mat3(View * Model) * normal;
    vColor = Color;
}
)";

// Opacity grows towards the silhouette: a surface seen head-on has facing = 1 and a = 0, while one
// seen edge-on has facing = 0 and a = Intensity, 0.9 by default. The absolute value makes front
// and back faces look alike. Colour is already multiplied by alpha, so the blend function should
// use a source factor of one, not source alpha.
const char* const XRayFragment = R"(#version 330 core
in vec3 vPosition;
in vec3 vNormal;
in vec4 vColor;
uniform float EdgeFallOff = 0.7;
uniform float Intensity = 0.9;
layout(location = 0) out vec4 fragColor;
void main()
{
    // Geometry without normals (points) is shown as all silhouette.
    float n = length(vNormal);
    float facing = n > 0.0 ? abs(dot(-vNormal / n, normalize(-vPosition))) : 0.0;
    float a = Intensity * (1.0 - pow(facing, EdgeFallOff));
    fragColor = vec4(a * vColor.rgb, a);
}
)";

// Stops at world space and writes no gl_Position, because the geometry stage places both ends of
// the line and applies View and Projection itself.
const char* const NormalsVertex = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 3) in vec3 normal;
uniform mat4 Model = mat4(1.0);
out vec3 vWorldPosition;
out vec3 vWorldNormal;
void main()
{
    vWorldPosition = (Model * position).xyz;
    vWorldNormal = mat3(Model) * normal;
}
)";

// Turns each input point into one line from the vertex along its normal, so the mesh has to be
// drawn as points. The direction is normalized after Model, which makes Length a world-space
// length whatever the model's scale. A zero normal gives a line of no length instead of invalid
// coordinates. Outputs are undefined after EmitVertex, so gColor is set again for the second end.
const char* const NormalsGeometry = R"(#version 330 core
layout(points) in;
layout(line_strip, max_vertices = 2) out;
in vec3 vWorldPosition[];
in vec3 vWorldNormal[];
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
uniform float Length = 0.1;
uniform vec3 ColorBegin = vec3(1.0, 0.0, 0.0);
uniform vec3 ColorEnd = vec3(1.0, 1.0, 0.0);
out vec4 gColor;
void main()
{
    vec3 p = vWorldPosition[0];
    vec3 n = vWorldNormal[0];
    vec3 direction = length(n) > 0.0 ? normalize(n) : vec3(0.0);
    gl_Position = Projection * View * vec4(p, 1.0);
    gColor = vec4(ColorBegin, 1.0);
    EmitVertex();
    gl_Position = Projection * View * vec4(p + direction * Length, 1.0);
    gColor = vec4(ColorEnd, 1.0);
    EmitVertex();
    EndPrimitive();
}
)";

// The colour blends from ColorBegin at the vertex to ColorEnd at the tip, which shows which way a
// normal points.
const char* const NormalsFragment = R"(#version 330 core
in vec4 gColor;
layout(location = 0) out vec4 fragColor;
void main()
{
    fragColor = gColor;
}
)";

// Needs only the position attribute, so it can draw geometry that has neither normals nor colours.
const char* const UniformColorVertex = R"(#version 330 core
layout(location = 0) in vec4 position;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
void main()
{
    gl_Position = Projection * View * Model * position;
}
)";

// Color keeps its last value in the program between draws; the default applies only until it is
// first set.
const char* const UniformColorFragment = R"(#version 330 core
uniform vec4 Color = vec4(0.0, 0.3, 1.0, 1.0);
layout(location = 0) out vec4 fragColor;
void main()
{
    fragColor = Color;
}
)";

// Outputs view-space data, because the occlusion test compares view-space depths and offsets its
// samples in view units.
const char* const SSAOVertex = R"(#version 330 core
layout(location = 0) in vec4 position;
layout(location = 3) in vec3 normal;
uniform mat4 Model = mat4(1.0);
uniform mat4 View = mat4(1.0);
uniform mat4 Projection = mat4(1.0);
out vec3 vPosition;
out vec3 vNormal;
void main()
{
    vec4 p = View * Model * position;
    vPosition = p.xyz;
    vNormal = mat3(View * Model) * normal;
    gl_Position = Projection * p;
}
)";

// Estimates how much of the hemisphere above a pixel is blocked. Noise turns the tangent frame and
// advances one texture repeat every 4 pixels, so texNoise needs repeat wrapping. Each sample is
// projected, and the stored depth there is taken back to view space by invProjection, which must
// be the inverse of Projection. View z is negative ahead of the camera: with p.z = -10, a sample
// at -9 and stored depth -8, the sample counts, as -8 >= -9 and the gap 2 is below radius 8. With
// 16 of 64 blocked, the result is 0.75 to the 4th power, about 0.32.
const char* const SSAOFragment = R"(#version 330 core
in vec3 vPosition;
in vec3 vNormal;
uniform sampler2D texNoise;
uniform sampler2D depthTexture;
uniform mat4 Projection = mat4(1.0);
uniform mat4 invProjection = mat4(1.0);
uniform vec3 ssaoSamples[64];
uniform vec2 screenSize;
uniform float power = 4.0;
uniform float bias = 0.0;
uniform float radius = 8.0;
uniform int KernelSize = 64;
layout(location = 0) out float occlusionOut;
void main()
{
    vec3 p = vPosition;
    float nl = length(vNormal);
    vec3 N = nl > 0.0 ? vNormal / nl : vec3(0.0, 0.0, 1.0);
    vec2 u = gl_FragCoord.xy / screenSize;
    vec3 r = texture(texNoise, u * (screenSize / 4.0)).rgb;
    vec3 T = normalize(r - N * dot(r, N));
    vec3 B = normalize(cross(N, T));
    int count = min(KernelSize, 64);
    float occluded = 0.0;
    for (int i = 0; i < count; ++i) {
        vec3 k = ssaoSamples[i];
        vec3 s = p + (T * k.x + B * k.y + N * k.z) * radius;
        vec4 projected = Projection * vec4(s, 1.0);
        projected.xyz /= projected.w;
        projected.xyz = projected.xyz * 0.5 + 0.5;
        float stored = texture(depthTexture, projected.xy).r;
        vec4 q = invProjection * vec4(projected.x * 2.0 - 1.0, projected.y * 2.0 - 1.0, stored * 2.0 - 1.0, 1.0);
        float storedDepth = q.z / q.w;
        if (storedDepth >= s.z + bias && abs(p.z - storedDepth) < radius)
            occluded += 1.0;
    }
    occlusionOut = pow(1.0 - occluded / float(max(count, 1)), power);
}
)";

// Takes positions already in clip space, so a quad from (-1, -1) to (1, 1) fills the viewport with
// texture coordinates from 0 to 1 and needs no matrices.
const char* const SSAOBlurVertex = R"(#version 330 core
layout(location = 0) in vec2 position;
noperspective out vec2 vTexCoord;
void main()
{
    vTexCoord = position * 0.5 + 0.5;
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Averages a BlurSize by BlurSize block centred on the pixel. For size 4 the offsets are -1.5,
// -0.5, 0.5 and 1.5 texels, and the sum of 16 reads is divided by 16. The default equals the
// 4-pixel period of the noise in SSAOFragment, so one block spans a full repeat of the pattern.
// The max keeps a size of 0 from dividing by zero.
const char* const SSAOBlurFragment = R"(#version 330 core
noperspective in vec2 vTexCoord;
uniform sampler2D ssaoInput;
uniform int BlurSize = 4;
layout(location = 0) out float blurred;
void main()
{
    vec2 texel = 1.0 / vec2(textureSize(ssaoInput, 0));
    float s = float(BlurSize);
    float sum = 0.0;
    for (int i = 0; i < BlurSize; ++i) {
        for (int j = 0; j < BlurSize; ++j) {
            vec2 offset = vec2(-s / 2.0 + 0.5 + float(i), -s / 2.0 + 0.5 + float(j)) * texel;
            sum += texture(ssaoInput, vTexCoord + offset).r;
        }
    }
    blurred = sum / max(s * s, 1.0);
}
)";

} // namespace ShaderSources

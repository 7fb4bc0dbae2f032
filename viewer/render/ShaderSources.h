/*
 * Declares the stage strings that Shaders::init turns into programs, with the program name as
 * prefix and the stage as suffix. The extern matters: a const pointer at namespace scope is
 * otherwise local to its source file, so the file with the definitions must include this header.
 */
#pragma once

// GLSL 3.30 core sources of the viewer's programs (see Shaders.h).
namespace ShaderSources {
extern const char* const PerVertexColorVertex;
extern const char* const PerVertexColorFragment;
extern const char* const PhongVertex;
extern const char* const PhongFragment;
extern const char* const FacetedVertex;
extern const char* const FacetedFragment;
extern const char* const PointCloudVertex;
extern const char* const PointCloudFragment;
extern const char* const XRayVertex;
extern const char* const XRayFragment;
extern const char* const NormalsVertex;
extern const char* const NormalsGeometry;
extern const char* const NormalsFragment;
extern const char* const UniformColorVertex;
extern const char* const UniformColorFragment;
extern const char* const SSAOVertex;
extern const char* const SSAOFragment;
extern const char* const SSAOBlurVertex;
extern const char* const SSAOBlurFragment;
} // namespace ShaderSources

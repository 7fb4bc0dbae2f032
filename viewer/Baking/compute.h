// Texel maps: every low-polygon triangle rasterised into a width x height grid in its UV space, with
// the surface point, texture coordinate, ray direction and tangent frame of each covered texel; and
// the compressed map of the texels that got a usable direction. Also the per-texel records that the
// mesh-mapping kernel reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Baking/mesh.h"

namespace bake {

// Row-major grid, texel (x, y) at x + y * width; row 0 at v = 0. Uncovered texels are all zero.
struct MapUV {
  std::vector<Vector3> positions;
  std::vector<Vector2> uvs;
  std::vector<Vector3> directions;
  std::vector<Vector3> normals;
  std::vector<Vector3> tangents;
  std::vector<Vector3> bitangents;
  uint32_t width = 0;
  uint32_t height = 0;

  // Zero-filled positions, uvs, directions and normals; no tangents.
  MapUV(uint32_t width, uint32_t height);

  // Rasterises `mesh`; ray directions from its own normals. Null when `mesh` is null or fails
  // Mesh::isValid, when a triangle corner has no texture coordinate or no normal, or when the grid
  // has more than 2^32 texels.
  static std::unique_ptr<MapUV> fromMesh(const Mesh* mesh, unsigned width, unsigned height);
  // As fromMesh, directions from the normals of `meshDirs`, read with `mesh`'s corner indices (the two
  // must share their corner list; null when they do not).
  static std::unique_ptr<MapUV> fromMeshes(const Mesh* mesh, const Mesh* meshDirs, unsigned width,
                                           unsigned height);
  // Directions blended from meshDirs' normals on the triangle's edges to the mesh's own normals at a
  // distance of `factor` and more from all three edges.
  static std::unique_ptr<MapUV> fromMeshes_Hybrid(const Mesh* mesh, const Mesh* meshDirs, unsigned width,
                                                  unsigned height, float factor);
};

// The kept texels (squared direction length > 0.5) in increasing grid index; shared read-only by the
// mapping, the solvers and the image writers. normals, tangents and bitangents are filled only when
// the source map has tangents.
struct CompressedMapUV {
  std::vector<Vector3> positions;
  std::vector<Vector2> uvs;
  std::vector<Vector3> directions;
  std::vector<Vector3> normals;
  std::vector<Vector3> tangents;
  std::vector<Vector3> bitangents;
  std::vector<uint32_t> indices;
  uint32_t width = 0;
  uint32_t height = 0;

  // A null map, or one whose arrays do not have width x height entries (tangents and bitangents may be
  // empty, together), gives an empty compressed map of that size.
  explicit CompressedMapUV(const MapUV* map);
  size_t size() const { return indices.size(); }
};

// The texel ray as the kernel reads it (float3 members take 16 bytes on the device).
struct Pix {
  float p[3];
  float pad0;
  float d[3];
  float pad1;
};
static_assert(sizeof(Pix) == 32 && offsetof(Pix, p) == 0 && offsetof(Pix, d) == 16, "Pix layout");

// The texel's tangent frame as the kernel reads it.
struct PixelT {
  float n[3];
  float pad0;
  float t[3];
  float pad1;
  float b[3];
  float pad2;
};
static_assert(sizeof(PixelT) == 48 && offsetof(PixelT, n) == 0 && offsetof(PixelT, t) == 16 &&
                  offsetof(PixelT, b) == 32,
              "PixelT layout");

// One record per kept texel, padding zero. makePixelsT is empty for a map without tangents.
std::vector<Pix> makePixels(const CompressedMapUV& map);
std::vector<PixelT> makePixelsT(const CompressedMapUV& map);

}  // namespace bake

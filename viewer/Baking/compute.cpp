/*
 * Rasterises the low-polygon triangles in texture space and packs the covered texels into arrays.
 * createMapUV, behind the three factory methods, fills a full grid with a position, direction,
 * normal and tangent frame per texel. A texel that no triangle reaches keeps a zero direction, and
 * CompressedMapUV uses that to drop it. makePixels and makePixelsT then turn the kept texels into
 * records, in the same order as CompressedMapUV::indices.
 */
#include "Baking/compute.h"

#include <algorithm>
#include <cmath>

namespace bake {

namespace {

// Texel range [lo, hi] of corner coordinates in texel units, clamped into 0..size-1; false when the
// range is empty or a coordinate is not finite.
bool texelRange(float a, float b, float c, uint32_t size, int64_t& lo, int64_t& hi) {
  float mn = std::min(a, std::min(b, c)), mx = std::max(a, std::max(b, c));
  if (!std::isfinite(mn) || !std::isfinite(mx)) return false;
  double rlo = std::round(double(mn)), rhi = std::round(double(mx));
  double top = double(size) - 1.0;
  // Clamping in double before the cast keeps a far-off coordinate from overflowing the integer. A
  // triangle wholly outside collapses to border texels, which are left to the weight test in
  // createMapUV.
  rlo = std::min(std::max(rlo, 0.0), top);
  rhi = std::min(std::max(rhi, 0.0), top);
  lo = int64_t(rlo);
  hi = int64_t(rhi);
  return lo <= hi;
}

Vector3 blend(const Vector3 v[3], float w0, float w1, float w2) { return v[0] * w0 + v[1] * w1 + v[2] * w2; }

// Measures to the whole line through a and b, as s is not limited to 0..1. For a point inside the
// triangle the smallest of the three results is still its distance to the border.
float edgeDistance(const Vector3& p, const Vector3& a, const Vector3& b) {
  Vector3 e = b - a;
  float s = dot(p - a, e) / dot(e, e);
  return (a + e * s - p).length();
}

std::unique_ptr<MapUV> createMapUV(const Mesh* mesh, const Mesh* meshDirs, unsigned width, unsigned height,
                                   bool hybrid, float factor) {
  if (!mesh || !mesh->isValid()) return nullptr;
  // Both meshes are read with the same corner numbers, so meshDirs needs at least as many corners.
  if (meshDirs && (!meshDirs->isValid() || meshDirs->corners.size() < mesh->corners.size())) return nullptr;
  // Texel numbers are kept in 32 bits: 65536 by 65536 still fits, with last index 4294967295.
  if (uint64_t(width) * uint64_t(height) > 4294967296ull) return nullptr;
  auto map = std::make_unique<MapUV>(width, height);
  if (mesh->triangles.empty() || width == 0 || height == 0) return map;
  map->tangents.assign(map->normals.size(), Vector3());
  map->bitangents.assign(map->normals.size(), Vector3());

  const float W = float(width), H = float(height);
  const bool cornerFrames = !mesh->tangents.empty() && mesh->tangents.size() >= mesh->corners.size() &&
                            mesh->bitangents.size() == mesh->tangents.size();
  for (const Mesh::Triangle& tri : mesh->triangles) {
    Vector3 P[3], N[3], D[3], T[3], B[3], nDirs[3];
    Vector2 U[3];
    for (int k = 0; k < 3; ++k) {
      const Mesh::Corner& c = mesh->corners[tri[k]];
      if (c.texcoord == Mesh::None || c.normal == Mesh::None) return nullptr;
      P[k] = mesh->positions[c.position];
      U[k] = mesh->texcoords[c.texcoord];
      N[k] = mesh->normals[c.normal];
      D[k] = N[k];
      if (meshDirs) {
        const Mesh::Corner& dc = meshDirs->corners[tri[k]];
        if (dc.normal == Mesh::None) return nullptr;
        D[k] = meshDirs->normals[dc.normal];
      }
      nDirs[k] = D[k];
      // Hybrid mode looks tangent frames up by normal index, the other modes by corner index.
      uint32_t frame = hybrid ? c.normal : tri[k];
      if (hybrid ? (frame < mesh->tangents.size() && mesh->bitangents.size() == mesh->tangents.size())
                 : cornerFrames) {
        T[k] = mesh->tangents[frame];
        B[k] = mesh->bitangents[frame];
      }
    }
    int64_t x0, x1, y0, y1;
    // Taking off half a texel puts whole numbers on texel centres: with W = 4, U = 0.625 gives 2,
    // and the centre of texel 2 is 2.5 / 4 = 0.625.
    if (!texelRange((U[0].x - 0.5f / W) * W, (U[1].x - 0.5f / W) * W, (U[2].x - 0.5f / W) * W, width, x0, x1))
      continue;
    if (!texelRange((U[0].y - 0.5f / H) * H, (U[1].y - 0.5f / H) * H, (U[2].y - 0.5f / H) * H, height, y0, y1))
      continue;
    // Twice the signed area in texture space; dividing by it gives the same weights for either
    // winding.
    const float det = (U[1].x - U[0].x) * (U[2].y - U[0].y) - (U[1].y - U[0].y) * (U[2].x - U[0].x);
    for (int64_t y = y0; y <= y1; ++y) {
      for (int64_t x = x0; x <= x1; ++x) {
        Vector2 c(float(x) / W + 0.5f / W, float(y) / H + 0.5f / H);
        // For corners (0,0), (1,0), (0,1) and centre (0.25,0.5), det is 1 and the weights are w1 =
        // 0.25, w2 = 0.5, w0 = 0.25.
        float w1 = ((U[2].y - U[0].y) * (c.x - U[0].x) - (U[2].x - U[0].x) * (c.y - U[0].y)) / det;
        float w2 = ((U[1].x - U[0].x) * (c.y - U[0].y) - (c.x - U[0].x) * (U[1].y - U[0].y)) / det;
        float w0 = 1.0f - w1 - w2;
        const float lo = -0.001f;
        // Written as a negation so that the NaN weights of a zero-area triangle fail too. The
        // small negative limit takes in centres just outside an edge, against rounding gaps along
        // shared edges.
        if (!(w0 >= lo && w0 <= 1.0f && w1 >= lo && w1 <= 1.0f && w2 >= lo && w2 <= 1.0f)) continue;
        size_t i = size_t(x) + size_t(y) * width;
        Vector3 p = blend(P, w0, w1, w2);
        // Where triangles overlap in texture space, the later one overwrites.
        map->positions[i] = p;
        map->uvs[i] = U[0] * w0 + U[1] * w1 + U[2] * w2;
        map->tangents[i] = normalize(blend(T, w0, w1, w2));
        map->bitangents[i] = normalize(blend(B, w0, w1, w2));
        if (!hybrid) {
          map->directions[i] = normalize(blend(D, w0, w1, w2));
          map->normals[i] = normalize(blend(N, w0, w1, w2));
        } else {
          float d = std::min(edgeDistance(p, P[0], P[1]),
                             std::min(edgeDistance(p, P[0], P[2]), edgeDistance(p, P[1], P[2])));
          float m = d / factor;
          // The weight grows from 0 on an edge to 1 at distance factor: d = 0.02 with factor =
          // 0.05 gives 0.4, so the direction takes 0.4 of the mesh's own normal and 0.6 of that
          // from meshDirs.
          float weight = std::isnan(m) ? 1.0f : std::min(1.0f, m);
          Vector3 nLow = normalize(blend(N, w0, w1, w2));
          Vector3 nD = normalize(blend(nDirs, w0, w1, w2));
          map->directions[i] = normalize(nLow * weight + nD * (1.0f - weight));
          map->normals[i] = nLow;
        }
      }
    }
  }
  return map;
}

}  // namespace

MapUV::MapUV(uint32_t w, uint32_t h) : width(w), height(h) {
  size_t n = size_t(w) * size_t(h);
  positions.assign(n, Vector3());
  uvs.assign(n, Vector2());
  directions.assign(n, Vector3());
  normals.assign(n, Vector3());
}

std::unique_ptr<MapUV> MapUV::fromMesh(const Mesh* mesh, unsigned width, unsigned height) {
  return createMapUV(mesh, nullptr, width, height, false, 0.0f);
}

std::unique_ptr<MapUV> MapUV::fromMeshes(const Mesh* mesh, const Mesh* meshDirs, unsigned width,
                                         unsigned height) {
  // createMapUV reads a null meshDirs as a request for the mesh's own normals, so null is refused
  // here.
  if (!meshDirs) return nullptr;
  return createMapUV(mesh, meshDirs, width, height, false, 0.0f);
}

std::unique_ptr<MapUV> MapUV::fromMeshes_Hybrid(const Mesh* mesh, const Mesh* meshDirs, unsigned width,
                                                unsigned height, float factor) {
  if (!meshDirs) return nullptr;
  return createMapUV(mesh, meshDirs, width, height, true, factor);
}

CompressedMapUV::CompressedMapUV(const MapUV* map) {
  if (!map) return;
  width = map->width;
  height = map->height;
  const size_t n = size_t(width) * size_t(height);
  if (map->positions.size() != n || map->uvs.size() != n || map->directions.size() != n ||
      map->normals.size() != n)
    return;
  const bool frames = map->tangents.size() == n && map->bitangents.size() == n;
  for (size_t j = 0; j < n; ++j) {
    const Vector3& d = map->directions[j];
    // Unit directions give 1 and untouched texels 0; the negated test also drops NaN.
    if (!(dot(d, d) > 0.5f)) continue;
    // Leads from the entry back to its texel: x = 3, y = 2 at width 1024 is 2051.
    indices.push_back(uint32_t(j));
    positions.push_back(map->positions[j]);
    uvs.push_back(map->uvs[j]);
    directions.push_back(d);
    if (frames) {
      normals.push_back(map->normals[j]);
      tangents.push_back(map->tangents[j]);
      bitangents.push_back(map->bitangents[j]);
    }
  }
}

std::vector<Pix> makePixels(const CompressedMapUV& map) {
  std::vector<Pix> out(map.positions.size());
  for (size_t i = 0; i < out.size(); ++i) {
    Pix& r = out[i];
    r = Pix{};
    r.p[0] = map.positions[i].x, r.p[1] = map.positions[i].y, r.p[2] = map.positions[i].z;
    r.d[0] = map.directions[i].x, r.d[1] = map.directions[i].y, r.d[2] = map.directions[i].z;
  }
  return out;
}

std::vector<PixelT> makePixelsT(const CompressedMapUV& map) {
  std::vector<PixelT> out;
  // Normals are stored only together with the tangent frames, so a map without frames gives an
  // empty result.
  if (map.normals.size() != map.size() || map.tangents.size() != map.size() || map.bitangents.size() != map.size())
    return out;
  out.resize(map.size());
  for (size_t i = 0; i < out.size(); ++i) {
    PixelT& r = out[i];
    r = PixelT{};
    const Vector3 *n = &map.normals[i], *t = &map.tangents[i], *b = &map.bitangents[i];
    r.n[0] = n->x, r.n[1] = n->y, r.n[2] = n->z;
    r.t[0] = t->x, r.t[1] = t->y, r.t[2] = t->z;
    r.b[0] = b->x, r.b[1] = b->y, r.b[2] = b->z;
  }
  return out;
}

}  // namespace bake

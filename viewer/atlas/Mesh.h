// Internal indexed triangle mesh of the atlas generator: colocal vertex rings, face groups, edge lookup
// and boundaries. Input meshes, chart groups, charts and piecewise charts all use it.
#pragma once

#include "AtlasCommon.h"

namespace atlasgen {
namespace internal {

struct MeshFlags {
  enum {
    HasFaceGroups = 1,
    HasIgnoreFlags = 2,
    HasNormals = 4,
  };
};

// Face group ids are 32-bit; kInvalidFaceGroup marks a face in no group.
constexpr u32 kInvalidFaceGroup = 0xFFFFFFFFu;

inline u32 nextCorner(u32 corner) { return 3 * (corner / 3) + (corner + 1) % 3; }

class Mesh {
 public:
  enum class AddFaceResult { OK, RepeatedEdge };

  Mesh(float epsilon, u32 approxVertexCount, u32 approxFaceCount, u32 flags = 0, u32 id = kNone);
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  void addVertex(const Vector3& position, const Vector3& normal = Vector3(), const Vector2& uv = Vector2());
  AddFaceResult addFace(u32 v0, u32 v1, u32 v2, bool ignore = false, bool hashEdges = true);

  void createColocals();
  void createFaceGroups();
  void createBoundaries();
  // Edge running from `from` to `to` (through colocal rings when present), or kNone.
  u32 findEdge(u32 from, u32 to) const;
  // Whether a directed edge from `from` to `to` exists by exact vertex index.
  bool hasExactEdge(u32 from, u32 to) const;

  u32 id() const { return m_id; }
  // Positions are the caller's coordinates (less an offset) times 2^unitExponent (0 for meshes kept
  // as given).
  i32 unitExponent() const { return m_unitExponent; }
  void setUnitExponent(i32 exponent) { m_unitExponent = exponent; }
  u32 flags() const { return m_flags; }
  float epsilon() const { return m_colocalEpsilon; }
  u32 vertexCount() const { return m_vertexPositions.size(); }
  u32 indexCount() const { return m_cornerIndices.size(); }
  u32 faceCount() const { return m_cornerIndices.size() / 3; }
  u32 ignoredFaceCount() const { return m_ignoredFaceTotal; }
  u32 vertexAt(u32 corner) const { return m_cornerIndices[corner]; }
  const u32* indices() const { return m_cornerIndices.data(); }
  const Vector3& position(u32 v) const { return m_vertexPositions[v]; }
  const Vector3* positions() const { return m_vertexPositions.data(); }
  const Vector3& normal(u32 v) const {
    ATLAS_ASSERT_AS(m_flags & MeshFlags::HasNormals, "normal", "m_flags & MeshFlags::HasNormals");
    return m_vertexNormals[v];
  }
  const Vector2& texcoord(u32 v) const { return m_vertexUvs[v]; }
  Vector2& texcoord(u32 v) { return m_vertexUvs[v]; }
  Vector2* texcoords() { return m_vertexUvs.data(); }
  const Vector2* texcoords() const { return m_vertexUvs.data(); }
  bool isFaceIgnored(u32 face) const {
    return (m_flags & MeshFlags::HasIgnoreFlags) && m_faceIgnoredFlags[face];
  }

  // Colocal rings.
  bool hasColocals() const { return !m_nextColocalVertex.isEmpty(); }
  u32 nextColocal(u32 v) const { return m_nextColocalVertex.isEmpty() ? v : m_nextColocalVertex[v]; }
  // Smallest vertex index on v's ring (v itself without rings).
  u32 firstColocal(u32 v) const;
  u32 colocatedVertexCount() const { return m_colocatedVertexTotal; }

  // Face groups.
  u32 faceGroupCount() const {
    ATLAS_ASSERT_AS(m_flags & MeshFlags::HasFaceGroups, "faceGroupCount", "m_flags & MeshFlags::HasFaceGroups");
    return m_groupSizes.size();
  }
  u32 faceGroupAt(u32 face) const {
    ATLAS_ASSERT_AS(m_flags & MeshFlags::HasFaceGroups, "faceGroupAt", "m_flags & MeshFlags::HasFaceGroups");
    return m_groupOfFace[face];
  }
  u32 faceGroupFaceCount(u32 group) const {
    ATLAS_ASSERT_AS(m_flags & MeshFlags::HasFaceGroups, "faceGroupFaceCount", "m_flags & MeshFlags::HasFaceGroups");
    return m_groupSizes[group];
  }
  u32 faceGroupHeadFace(u32 group) const { return m_groupHeadFace[group]; }
  u32 faceGroupNextFace(u32 face) const { return m_groupFaceLink[face]; }

  // Boundaries (after createBoundaries).
  u32 oppositeEdge(u32 edge) const { return m_twinEdge[edge]; }
  bool isBoundaryEdge(u32 edge) const { return m_twinEdge[edge] == kNone; }
  bool isBoundaryVertex(u32 v) const { return m_openVertexBits.get(v); }
  const Array<u32>& boundaryEdges() const { return m_openEdges; }
  Array<u32>& nextOpenEdges() { return m_nextOpenEdge; }
  const Array<u32>& nextOpenEdges() const { return m_nextOpenEdge; }

  // Face geometry.
  float computeFaceArea(u32 face) const;
  Vector3 computeFaceNormal(u32 face) const;
  Vector3 computeFaceCentre(u32 face) const;

  // Calls f(edge, s, t) for every edge s -> t with s on the ring of `to` and t on the ring of `from`
  // (the edges opposite to from -> to), skipping ignored faces; f returns false to stop.
  template <typename F>
  void forEachOppositeEdge(u32 from, u32 to, F&& f) const {
    forEachEdgeBetween(to, from, f);
  }
  // Same, for edges running the same way (s on the ring of `from`, t on the ring of `to`).
  template <typename F>
  void forEachEdgeBetween(u32 from, u32 to, F&& f) const {
    u32 s = from;
    do {
      u32 t = to;
      do {
        const EdgeKey key{s, t};
        for (u32 e = m_edgeLookup.get(key); e != kNone; e = m_edgeLookup.getNext(key, e)) {
          if (isFaceIgnored(e / 3)) continue;
          if (!f(e, s, t)) return;
        }
        t = nextColocal(t);
      } while (t != to);
      s = nextColocal(s);
    } while (s != from);
  }

 private:
  float m_colocalEpsilon;
  u32 m_flags;
  u32 m_id;
  i32 m_unitExponent = 0;
  Array<bool> m_faceIgnoredFlags;
  u32 m_ignoredFaceTotal = 0;
  Array<u32> m_cornerIndices;
  Array<Vector3> m_vertexPositions;
  Array<Vector3> m_vertexNormals;
  Array<Vector2> m_vertexUvs;
  Array<u32> m_groupOfFace;
  Array<u32> m_groupHeadFace;
  Array<u32> m_groupFaceLink;
  Array<u32> m_groupSizes;
  u32 m_colocatedVertexTotal = 0;
  Array<u32> m_nextColocalVertex;
  BitArray m_openVertexBits;
  Array<u32> m_openEdges;
  Array<u32> m_twinEdge;
  Array<u32> m_nextOpenEdge;
  HashLookup<EdgeKey> m_edgeLookup;
};

}  // namespace internal
}  // namespace atlasgen

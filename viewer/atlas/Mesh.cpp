/*
 * Builds connectivity over an indexed triangle list. Faces and vertices are appended first; corner
 * 3 * face + k also names the directed edge leaving that corner, so edge / 3 gives its face.
 * createColocals then links vertices at nearly the same position into rings, and the edge searches
 * walk those rings to match edges across seams. Face groups and boundaries rest on these searches,
 * so rings must exist beforehand if seams are to be bridged; without rings, edges match by exact
 * vertex index.
 */
#include "Mesh.h"

namespace atlasgen {
namespace internal {

namespace {

struct VertexBox {
  Vector3 min;
  Vector3 max;
};

// Touching boxes count as overlapping, which zero-size boxes of identical points depend on. A NaN
// coordinate makes the test false.
inline bool overlaps(const VertexBox& a, const VertexBox& b) {
  return a.min.x <= b.max.x && a.max.x >= b.min.x && a.min.y <= b.max.y && a.max.y >= b.min.y &&
         a.min.z <= b.max.z && a.max.z >= b.min.z;
}

// Bounding-box tree over vertex boxes; only speeds up the colocal search.
class BoxTree {
 public:
  // The tree keeps a reference to the boxes, so they must outlive it and stay unchanged. No boxes
  // means no nodes, and query returns at once.
  explicit BoxTree(const Array<VertexBox>& boxes) : m_boxes(boxes) {
    const u32 n = boxes.size();
    m_order.resize(n);
    for (u32 i = 0; i < n; i++) m_order[i] = i;
    if (n > 0) build(0, n);
  }

  template <typename F>
  void query(const VertexBox& box, F&& f) const {
    if (m_nodes.isEmpty()) return;
    // The stack is a shared member to avoid an allocation per query. A callback must not query the
    // same tree, because that would clear the stack of the walk in progress.
    Array<u32>& stack = m_stack;
    stack.clear();
    stack.push_back(0);
    while (!stack.isEmpty()) {
      const u32 n = stack.back();
      stack.pop_back();
      const Node& node = m_nodes[n];
      if (!overlaps(node.bounds, box)) continue;
      if (node.count > 0) {
        for (u32 i = 0; i < node.count; i++) {
          const u32 b = m_order[node.first + i];
          if (overlaps(m_boxes[b], box)) f(b);
        }
      } else {
        // The right child is pushed first so the left one is visited first. Boxes are reported in
        // leaf order, not in index order.
        stack.push_back(node.right);
        stack.push_back(n + 1);
      }
    }
  }

 private:
  struct Node {
    VertexBox bounds;
    u32 first;
    u32 count;  // > 0 for leaves
    u32 right;  // interior: index of the right child; the left child follows its parent
  };

  static void grow(VertexBox& b, const VertexBox& o) {
    // Comparisons that are false for NaN leave the bounds unchanged.
    if (o.min.x < b.min.x) b.min.x = o.min.x;
    if (o.min.y < b.min.y) b.min.y = o.min.y;
    if (o.min.z < b.min.z) b.min.z = o.min.z;
    if (o.max.x > b.max.x) b.max.x = o.max.x;
    if (o.max.y > b.max.y) b.max.y = o.max.y;
    if (o.max.z > b.max.z) b.max.z = o.max.z;
  }

  // Builds the subtree over m_order[first, first + count) and returns its node index. The node is
  // stored before its children, which puts the left child at nodeIndex + 1, where query looks for
  // it.
  u32 build(u32 first, u32 count) {
    const u32 nodeIndex = m_nodes.size();
    Node node;
    node.bounds.min = Vector3(FLT_MAX);
    node.bounds.max = Vector3(-FLT_MAX);
    VertexBox centres;
    centres.min = Vector3(FLT_MAX);
    centres.max = Vector3(-FLT_MAX);
    for (u32 i = 0; i < count; i++) {
      const VertexBox& b = m_boxes[m_order[first + i]];
      grow(node.bounds, b);
      // The split uses the bounds of the box centres rather than of the boxes, so large
      // overlapping boxes can still be separated.
      const Vector3 c = (b.min + b.max) * 0.5f;
      grow(centres, VertexBox{c, c});
    }
    node.first = first;
    node.count = count;
    node.right = 0;
    m_nodes.push_back(node);
    if (count <= 4) return nodeIndex;
    const Vector3 extent = centres.max - centres.min;
    int axis = 0;
    if (extent.x >= extent.y && extent.x >= extent.z) axis = 0;
    else if (extent.y >= extent.z) axis = 1;
    else axis = 2;
    auto component = [axis](const Vector3& v) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); };
    const float middle = (component(centres.min) + component(centres.max)) * 0.5f;
    u32 split = first;
    for (u32 i = first; i < first + count; i++) {
      const VertexBox& b = m_boxes[m_order[i]];
      const float c = (component(b.min) + component(b.max)) * 0.5f;
      // Partitions in place: entries before split have centres below the middle, and the rest stay
      // behind it.
      if (c < middle) std::swap(m_order[i], m_order[split++]);
    }
    u32 leftCount = split - first;
    // When the centres coincide, nothing lies below the middle and one side would be empty,
    // recursing without end. Halving by count guarantees progress: 5 equal boxes become 2 and 3.
    if (leftCount == 0 || leftCount == count) leftCount = count / 2;
    // A zero count turns the node into an interior one. It is reached by index because pushing the
    // children can move the array.
    m_nodes[nodeIndex].count = 0;
    build(first, leftCount);
    const u32 right = build(first + leftCount, count - leftCount);
    m_nodes[nodeIndex].right = right;
    return nodeIndex;
  }

  const Array<VertexBox>& m_boxes;
  Array<u32> m_order;
  Array<Node> m_nodes;
  mutable Array<u32> m_stack;
};

}  // namespace

// The counts are estimates that size the storage; more vertices and faces may be added.
Mesh::Mesh(float epsilon, u32 approxVertexCount, u32 approxFaceCount, u32 flags, u32 id)
    : m_colocalEpsilon(epsilon), m_flags(flags), m_id(id), m_edgeLookup(approxFaceCount * 3) {
  m_cornerIndices.reserve(approxFaceCount * 3);
  m_vertexPositions.reserve(approxVertexCount);
  m_vertexUvs.reserve(approxVertexCount);
  if (m_flags & MeshFlags::HasFaceGroups) m_groupOfFace.reserve(approxFaceCount);
  if (m_flags & MeshFlags::HasIgnoreFlags) m_faceIgnoredFlags.reserve(approxFaceCount);
  if (m_flags & MeshFlags::HasNormals) m_vertexNormals.reserve(approxVertexCount);
}

void Mesh::addVertex(const Vector3& position, const Vector3& normal, const Vector2& uv) {
  m_vertexPositions.push_back(position);
  // Without HasNormals the normal is dropped. Positions and UVs stay parallel, one entry per
  // vertex.
  if (m_flags & MeshFlags::HasNormals) m_vertexNormals.push_back(normal);
  m_vertexUvs.push_back(uv);
}

// The face is appended even when RepeatedEdge is returned, so the caller decides what to do about
// it. The optional arrays get an entry per face to stay aligned with the face index.
Mesh::AddFaceResult Mesh::addFace(u32 v0, u32 v1, u32 v2, bool ignore, bool hashEdges) {
  if (m_flags & MeshFlags::HasFaceGroups) m_groupOfFace.push_back(kInvalidFaceGroup);
  if (m_flags & MeshFlags::HasIgnoreFlags) {
    m_faceIgnoredFlags.push_back(ignore);
    if (ignore) m_ignoredFaceTotal++;
  }
  const u32 v[3] = {v0, v1, v2};
  for (u32 i = 0; i < 3; i++) m_cornerIndices.push_back(v[i]);
  AddFaceResult result = AddFaceResult::OK;
  if (hashEdges) {
    if (m_edgeLookup.entryCount() == 0) {
      // Meshes built without a face estimate still get a usable table.
      u32 expected = m_cornerIndices.capacity();
      if (expected < 3) expected = 3;
      m_edgeLookup.setExpectedSize(expected);
    }
    for (u32 i = 0; i < 3; i++) {
      // Lookup entries are read back as edge indices, so edges are added in corner order, one per
      // corner.
      const EdgeKey key{v[i], v[(i + 1) % 3]};
      // Compares exact indices and direction, before the edge itself is added. After (0,1,2), face
      // (0,1,3) repeats 0->1, whereas (1,0,3) is a proper neighbour.
      if (m_edgeLookup.get(key) != kNone) result = AddFaceResult::RepeatedEdge;
      m_edgeLookup.add(key);
    }
  }
  return result;
}

void Mesh::createColocals() {
  const u32 vertexCount = m_vertexPositions.size();
  const float eps = m_colocalEpsilon;
  Array<VertexBox> boxes;
  boxes.resize(vertexCount);
  for (u32 i = 0; i < vertexCount; i++) {
    const Vector3& p = m_vertexPositions[i];
    if (eps > 0.0f) {
      // Both boxes are grown, so pairs up to twice eps apart on an axis pass the tree; equalWithin
      // makes the real decision.
      boxes[i].min = p - Vector3(eps);
      boxes[i].max = p + Vector3(eps);
    } else {
      boxes[i].min = p;
      boxes[i].max = p;
    }
  }
  BoxTree tree(boxes);
  // During the loop below, kNone means the vertex is not on a ring yet.
  m_nextColocalVertex.resize(vertexCount, kNone);
  m_colocatedVertexTotal = 0;
  Array<u32> colocals;
  for (u32 i = 0; i < vertexCount; i++) {
    // Rings are formed around their first vertex, not transitively. With eps 1 and x at 0, 0.8 and
    // 1.6, vertices 0 and 1 share a ring and vertex 2 stays alone.
    if (m_nextColocalVertex[i] != kNone) continue;
    colocals.clear();
    // The vertex is added by hand and skipped in the callback, so one with a NaN position, which
    // the tree cannot report, still gets a ring.
    colocals.push_back(i);
    const Vector3 pi = m_vertexPositions[i];
    tree.query(boxes[i], [&](u32 j) {
      if (j == i || m_nextColocalVertex[j] != kNone) return;
      if (equalWithin(m_vertexPositions[j], pi, eps)) colocals.push_back(j);
    });
    if (colocals.size() == 1) {
      // A lone vertex points to itself, since ring walks run until they return to their start.
      m_nextColocalVertex[i] = i;
      continue;
    }
    // Ascending order, linked into a cycle.
    for (u32 a = 1; a < colocals.size(); a++) {
      const u32 v = colocals[a];
      u32 b = a;
      while (b > 0 && colocals[b - 1] > v) {
        colocals[b] = colocals[b - 1];
        b--;
      }
      colocals[b] = v;
    }
    // For vertices 2, 5 and 9 the links become 2->5->9->2.
    for (u32 a = 0; a < colocals.size(); a++)
      m_nextColocalVertex[colocals[a]] = colocals[(a + 1) % colocals.size()];
    m_colocatedVertexTotal += colocals.size();
  }
}

u32 Mesh::firstColocal(u32 v) const {
  if (m_nextColocalVertex.isEmpty()) return v;
  u32 best = v;
  for (u32 c = m_nextColocalVertex[v]; c != v; c = m_nextColocalVertex[c])
    if (c < best) best = c;
  return best;
}

// Flood-fills faces across opposite edges. Faces must still carry the kInvalidFaceGroup given by
// addFace, as other faces are neither seeds nor candidates. Ignored faces stay ungrouped.
void Mesh::createFaceGroups() {
  ATLAS_ASSERT(m_flags & MeshFlags::HasFaceGroups);
  const u32 faceCount = this->faceCount();
  m_groupFaceLink.resize(faceCount);
  m_groupHeadFace.clear();
  m_groupSizes.clear();
  u32 group = 0;
  u32 cursor = 0;
  Array<u32> stack;
  for (;;) {
    u32 seed = kNone;
    // Faces do not leave a group once taken, so the cursor need not go back.
    for (; cursor < faceCount; cursor++) {
      if (m_groupOfFace[cursor] == kInvalidFaceGroup && !isFaceIgnored(cursor)) {
        seed = cursor;
        break;
      }
    }
    if (seed == kNone) break;
    m_groupOfFace[seed] = group;
    m_groupFaceLink[seed] = kNone;
    m_groupHeadFace.push_back(seed);
    u32 lastFace = seed;
    u32 faceCountInGroup = 1;
    stack.clear();
    stack.push_back(seed);
    while (!stack.isEmpty()) {
      const u32 f = stack.back();
      stack.pop_back();
      for (u32 k = 0; k < 3; k++) {
        const u32 p = m_cornerIndices[3 * f + k];
        const u32 q = m_cornerIndices[3 * f + (k + 1) % 3];
        u32 candidate = kNone;
        bool stop = false;
        forEachOppositeEdge(p, q, [&](u32 edge, u32 s, u32 t) {
          const u32 other = edge / 3;
          const u32 otherGroup = m_groupOfFace[other];
          // The group already has a face across this edge, so the edge is settled and any
          // candidate found so far is dropped.
          if (otherGroup == group) {
            stop = true;
            return false;
          }
          if (otherGroup != kInvalidFaceGroup) return true;
          // Taking `other` must not give the group two edges running the same way.
          bool sameDirection = false;
          // With faces (0,1,2), (1,0,3) and (1,0,4), one of the last two can join the first; the
          // other would bring a second 1->0, even if reached through another edge.
          for (u32 j = 0; j < 3 && !sameDirection; j++) {
            const u32 a = m_cornerIndices[3 * other + j];
            const u32 b = m_cornerIndices[3 * other + (j + 1) % 3];
            forEachEdgeBetween(a, b, [&](u32 e2, u32, u32) {
              if (m_groupOfFace[e2 / 3] == group) {
                sameDirection = true;
                return false;
              }
              return true;
            });
          }
          if (sameDirection) return true;
          // Exact index matches are visited first and the last acceptable one wins. A colocal
          // match is used when there is no exact one.
          if (candidate == kNone || (s == q && t == p)) candidate = other;
          return true;
        });
        if (stop || candidate == kNone) continue;
        m_groupOfFace[candidate] = group;
        m_groupFaceLink[candidate] = kNone;
        // Appends to the group's linked list, which starts at the seed and ends with kNone.
        m_groupFaceLink[lastFace] = candidate;
        lastFace = candidate;
        faceCountInGroup++;
        stack.push_back(candidate);
      }
    }
    m_groupSizes.push_back(faceCountInGroup);
    group++;
    cursor = seed + 1;
  }
}

void Mesh::createBoundaries() {
  const u32 edgeCount = m_cornerIndices.size();
  const u32 faceCount = edgeCount / 3;
  m_openEdges.clear();
  m_openEdges.reserve(edgeCount / 10);
  m_twinEdge.clear();
  m_twinEdge.resize(edgeCount, kNone);
  m_openVertexBits.resize(m_vertexPositions.size());
  m_openVertexBits.clearAll();
  for (u32 f = 0; f < faceCount; f++) {
    // Edges of ignored faces keep kNone as twin, so isBoundaryEdge is true for them although they
    // are not listed in m_openEdges.
    if (isFaceIgnored(f)) continue;
    for (u32 i = 0; i < 3; i++) {
      const u32 p = m_cornerIndices[3 * f + i];
      const u32 q = m_cornerIndices[3 * f + (i + 1) % 3];
      // Twins run in opposite directions. They need not be mutual: where three faces meet, two
      // edges may name the same twin.
      const u32 twin = findEdge(q, p);
      if (twin == kNone) {
        m_openEdges.push_back(3 * f + i);
        // Marks these exact indices, not the other vertices on their rings.
        m_openVertexBits.set(p);
        m_openVertexBits.set(q);
      } else {
        m_twinEdge[3 * f + i] = twin;
      }
    }
  }
}

// With several matches the last one visited is returned. Meshes without an id assert that there is
// just one.
u32 Mesh::findEdge(u32 from, u32 to) const {
  u32 result = kNone;
  if (m_nextColocalVertex.isEmpty()) {
    const EdgeKey key{from, to};
    for (u32 e = m_edgeLookup.get(key); e != kNone; e = m_edgeLookup.getNext(key, e)) {
      if (isFaceIgnored(e / 3)) continue;
      ATLAS_ASSERT_AS(m_id != kNone || result == kNone, "findEdge",
                      "m_id != 4294967295U || (m_id == 4294967295U && result == 4294967295U)");
      result = e;
    }
    return result;
  }
  forEachEdgeBetween(from, to, [&](u32 e, u32, u32) {
    ATLAS_ASSERT_AS(m_id != kNone || result == kNone, "findEdge",
                    "m_id != 4294967295U || (m_id == 4294967295U && result == 4294967295U)");
    result = e;
    return true;
  });
  return result;
}

bool Mesh::hasExactEdge(u32 from, u32 to) const {
  const EdgeKey key{from, to};
  for (u32 e = m_edgeLookup.get(key); e != kNone; e = m_edgeLookup.getNext(key, e))
    if (!isFaceIgnored(e / 3)) return true;
  return false;
}

bool Mesh::hasRepeatedEdges() const {
  const u32 faceCount = this->faceCount();
  for (u32 f = 0; f < faceCount; f++) {
    if (isFaceIgnored(f)) continue;
    for (u32 i = 0; i < 3; i++) {
      u32 count = 0;
      forEachEdgeBetween(m_cornerIndices[3 * f + i], m_cornerIndices[3 * f + (i + 1) % 3], [&](u32, u32, u32) {
        // Each hashed edge finds itself, so a second hit proves a repeat and ends the search.
        return ++count < 2;
      });
      if (count > 1) return true;
    }
  }
  return false;
}

float Mesh::computeFaceArea(u32 face) const {
  const Vector3& p0 = m_vertexPositions[m_cornerIndices[3 * face + 0]];
  const Vector3& p1 = m_vertexPositions[m_cornerIndices[3 * face + 1]];
  const Vector3& p2 = m_vertexPositions[m_cornerIndices[3 * face + 2]];
  return length(cross(p1 - p0, p2 - p0)) * 0.5f;
}

Vector3 Mesh::computeFaceNormal(u32 face) const {
  const Vector3& p0 = m_vertexPositions[m_cornerIndices[3 * face + 0]];
  const Vector3& p1 = m_vertexPositions[m_cornerIndices[3 * face + 1]];
  const Vector3& p2 = m_vertexPositions[m_cornerIndices[3 * face + 2]];
  // The operands are swapped relative to computeFaceArea, so the normal opposes the right-hand
  // rule: (0,0,0), (1,0,0), (0,1,0) gives (0,0,-1).
  const Vector3 n = cross(p2 - p0, p1 - p0);
  const float len = length(n);
  // A face without area has no direction; a fixed unit vector avoids dividing by zero.
  if (len == 0.0f) return Vector3(0.0f, 0.0f, 1.0f);
  return n / len;
}

Vector3 Mesh::computeFaceCentre(u32 face) const {
  const Vector3& p0 = m_vertexPositions[m_cornerIndices[3 * face + 0]];
  const Vector3& p1 = m_vertexPositions[m_cornerIndices[3 * face + 1]];
  const Vector3& p2 = m_vertexPositions[m_cornerIndices[3 * face + 2]];
  const float l0 = length(p1 - p0);
  const float l1 = length(p2 - p1);
  const float l2 = length(p0 - p2);
  // Edge midpoints are weighted by edge length, giving the centre of the outline. For (0,0),
  // (3,0), (3,4) that is (24,18) / 12 = (2,1.5), not the corner mean (2,1.33).
  const Vector3 m0 = (p0 + p1) * (0.5f * l0);
  const Vector3 m1 = (p1 + p2) * (0.5f * l1);
  const Vector3 m2 = (p2 + p0) * (0.5f * l2);
  return (m0 + m1 + m2) / (l0 + l1 + l2);
}

}  // namespace internal
}  // namespace atlasgen

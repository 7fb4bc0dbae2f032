/*
 * Simplifies a triangle mesh by collapsing edges in order of rising quadric error, and reads and
 * writes it as OBJ. All work happens in global lists guarded by one recursive lock, which a
 * Session holds across several calls. A run first builds plane quadrics, edge errors, border flags
 * and per-vertex triangle lists, then makes passes that collapse edges under a threshold, and last
 * compacts the lists. During passes, triangles are only marked as removed and the reference list
 * grows at its end, so both need a rebuild from time to time. Each collapse must first pass tests
 * for flips, slivers and manifoldness.
 */
#include "remesh/Simplify.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Baking/objparse.h"

namespace Simplify {

std::vector<Triangle> triangles;
std::vector<Vertex> vertices;
// The triangles around a vertex are the slice of `refCount` entries from `firstRef`. A slice may
// still name removed triangles, so walks over it test `removed`.
std::vector<TriangleRef> refs;
// Triangles refer to these names by position. Loading a file appends to the list without clearing
// it, so names stay until a caller empties it.
std::vector<std::string> materials;
std::string mtllib;

namespace {

// Recursive, because a thread holding a Session calls public functions that lock again. The local
// static is created on first use, which C++ makes thread-safe.
std::recursive_mutex& moduleLock() {
  static std::recursive_mutex lock;
  return lock;
}

using Guard = std::lock_guard<std::recursive_mutex>;

double minOf(double a, double b) { return a < b ? a : b; }  // a NaN first argument yields b

// Solves for the weights of `p` from dot products, so `p` may lie off the triangle's plane. The
// weights sum to 1. A triangle without area makes `denom` zero and the weights non-finite, which
// the caller must catch.
vec3f barycentric(const vec3f& p, const vec3f& a, const vec3f& b, const vec3f& c) {
  vec3f v0 = b - a, v1 = c - a, v2 = p - a;
  double d00 = v0.dot(v0), d01 = v0.dot(v1), d11 = v1.dot(v1), d20 = v2.dot(v0), d21 = v2.dot(v1);
  double denom = d00 * d11 - d01 * d01;
  double v = (d11 * d20 - d01 * d21) / denom;
  double w = (d00 * d21 - d01 * d20) / denom;
  return {1.0 - v - w, v, w};
}

vec3f interpolate(const vec3f& p, const vec3f& a, const vec3f& b, const vec3f& c, const vec3f attrs[3]) {
  vec3f bary = barycentric(p, a, b, c);
  return attrs[0] * bary.x + attrs[1] * bary.y + attrs[2] * bary.z;
}

// The ten values are the upper half of a symmetric 4x4 matrix, row by row, so each off-diagonal
// term counts twice. With only q[7] = 1, the plane z = 0, the error is z * z, the squared distance
// to it.
double vertexError(const SymetricMatrix& q, double x, double y, double z) {
  return q[0] * x * x + 2 * q[1] * x * y + 2 * q[2] * x * z + 2 * q[3] * x + q[4] * y * y + 2 * q[5] * y * z +
         2 * q[6] * y + q[7] * z * z + 2 * q[8] * z + q[9];
}

// Returns the cost of merging two vertices and writes the best place for the merged one. It reads
// current positions and quadrics, so stored edge errors go stale when either end changes.
double calculateError(int id_v1, int id_v2, vec3f& p_result) {
  const SymetricMatrix q = vertices[id_v1].quadric + vertices[id_v2].quadric;
  const int border = vertices[id_v1].onBorder & vertices[id_v2].onBorder;
  double error = 0;
  // Determinant of the upper-left 3x3 part. It is zero when the error has no single lowest point,
  // for instance where all the planes are the same.
  const double det = q.det(0, 1, 2, 1, 4, 5, 2, 5, 7);
  if (det != 0 && !border) {  // a NaN det counts as non-zero
    // Cramer's rule for the point where the gradient of the error vanishes.
    p_result.x = -1 / det * (q.det(1, 2, 3, 4, 5, 6, 5, 7, 8));
    p_result.y = 1 / det * (q.det(0, 2, 3, 1, 5, 6, 2, 7, 8));
    p_result.z = -1 / det * (q.det(0, 1, 3, 1, 4, 6, 2, 5, 8));
    error = vertexError(q, p_result.x, p_result.y, p_result.z);
  } else {
    // Border edges and singular systems choose between the two ends and the midpoint, so a
    // collapsed border vertex stays on its old edge.
    const vec3f p1 = vertices[id_v1].position;
    const vec3f p2 = vertices[id_v2].position;
    const vec3f p3 = (p1 + p2) * 0.5;
    const double error1 = vertexError(q, p1.x, p1.y, p1.z);
    const double error2 = vertexError(q, p2.x, p2.y, p2.z);
    const double error3 = vertexError(q, p3.x, p3.y, p3.z);
    error = minOf(error1, minOf(error2, error3));
    // Later tests win ties: on a flat patch where all three errors are 0, the midpoint is taken.
    // If all three are NaN, no test holds and `p_result` keeps its old value.
    if (error1 == error) p_result = p1;
    if (error2 == error) p_result = p2;
    if (error3 == error) p_result = p3;
  }
  return error;
}

// Whether moving the corner `from` of the triangle (from, q1, q2) makes that corner a sliver
// (|cos| > 0.999) it was not, or a sliver corner thinner. `d1`, `d2` are the unit directions from the
// new place to q1 and q2; NaN (the new place on a corner) counts as a sliver. Long thin triangles are
// common in CAD exports (strips along a wall, fans on a flat face); sliding a sliver corner of sine s
// along its strip by k base lengths narrows it by about (k s)^2, under 1 % for two base lengths at
// the sliver limit, so a sliver may lose that much of its sine.
bool makesSliver(const vec3f& d1, const vec3f& d2, const vec3f& from, const vec3f& q1, const vec3f& q2) {
  // The limit 0.999 is an angle of about 2.6 degrees from a straight or folded corner.
  if (std::fabs(d1.dot(d2)) <= 0.999) return false;
  const vec3f e1 = (q1 - from).normalized(), e2 = (q2 - from).normalized();
  if (!(std::fabs(e1.dot(e2)) > 0.999)) return true;
  const vec3f after = d1.cross(d2), before = e1.cross(e2);
  // The cross products of unit vectors have the sine as length, so squares are compared and no
  // root is needed. The negated test also refuses when either side is NaN.
  return !(after.dot(after) >= 0.99 * 0.99 * before.dot(before));
}

// Tests every live triangle around `v0` as if the vertex stood at `p`, and records in `deleted`,
// slot by slot, which ones hold the edge's other end. On true the flags are only partly filled.
// Slots of removed triangles are not written and may hold old values, so readers must check
// `removed` first.
bool flippedImpl(const vec3f& p, int i1, const Vertex& v0, std::vector<int>& deleted) {
  for (int k = 0; k < v0.refCount; ++k) {
    const TriangleRef& r = refs[size_t(v0.firstRef + k)];
    const Triangle& t = triangles[size_t(r.triangle)];
    if (t.removed) continue;
    const int s = r.corner;
    const int id1 = t.indices[(s + 1) % 3];
    const int id2 = t.indices[(s + 2) % 3];
    // A triangle with both ends loses its area in the collapse and disappears, so its shape needs
    // no test.
    if (id1 == i1 || id2 == i1) {
      deleted[size_t(k)] = 1;
      continue;
    }
    const vec3f& q1 = vertices[size_t(id1)].position;
    const vec3f& q2 = vertices[size_t(id2)].position;
    vec3f d1 = (q1 - p).normalized();
    vec3f d2 = (q2 - p).normalized();
    if (makesSliver(d1, d2, v0.position, q1, q2)) return true;
    vec3f n = d1.cross(d2).normalized();
    deleted[size_t(k)] = 0;
    // A cosine of 0.2 lets the normal turn by about 78 degrees at most.
    if (n.dot(t.normal) < 0.2) return true;
    // The stored normal is the one the slot had before any collapse; after a few collapses the
    // triangle may lie far from it, so the turn from where it lies now is checked too (n . now/|now|
    // < 0.2, squared). A triangle without area now has no side to fold over.
    const vec3f now = (q1 - v0.position).cross(q2 - v0.position);
    const double along = n.dot(now);
    if (along < 0 || along * along < 0.04 * now.dot(now)) return true;
  }
  return false;
}

// Whether collapsing the edge (i0, i1) keeps the surface a manifold: the edge has two triangles (one
// on a border edge), and the ends share no neighbour other than the far corners of those triangles
// (the link condition; otherwise the collapse glues two sheets together along an edge). Two border
// vertices joined by an inner edge would pinch the border; a closed fan left with fewer than three
// neighbours (a tetrahedron) would become two triangles on the same corners, and a border fan left
// with fewer than two (a lone triangle, whose three edges are all on the border) would become an edge
// of no triangle, its piece gone. `deleted0` is v0's flag list from `flippedImpl`: 1 for the
// triangles that hold both ends.
bool keepsManifold(int i0, int i1, const Vertex& v0, const Vertex& v1, const std::vector<int>& deleted0,
                   std::vector<int>& ring0, std::vector<int>& ring1) {
  // Collects the distinct neighbours of a vertex, leaving out the edge's other end. The linear
  // search suits the short lists around a vertex.
  auto gather = [](const Vertex& v, int other, std::vector<int>& ring) {
    ring.clear();
    for (int k = 0; k < v.refCount; ++k) {
      const TriangleRef& r = refs[size_t(v.firstRef + k)];
      const Triangle& t = triangles[size_t(r.triangle)];
      if (t.removed) continue;
      for (int c : {t.indices[(r.corner + 1) % 3], t.indices[(r.corner + 2) % 3]})
        if (c != other && std::find(ring.begin(), ring.end(), c) == ring.end()) ring.push_back(c);
    }
  };
  int shared = 0;
  // The third corners of the triangles on the edge. On a border edge the second entry stays -1, so
  // the comparison of the two below cannot reject it.
  int far[2] = {-1, -1};
  for (int k = 0; k < v0.refCount; ++k) {
    const TriangleRef& r = refs[size_t(v0.firstRef + k)];
    const Triangle& t = triangles[size_t(r.triangle)];
    if (t.removed || !deleted0[size_t(k)]) continue;
    if (shared == 2) return false;  // an edge of three or more triangles
    const int c1 = t.indices[(r.corner + 1) % 3], c2 = t.indices[(r.corner + 2) % 3];
    far[shared++] = c1 == i1 ? c2 : c1;
  }
  const bool border = v0.onBorder && v1.onBorder;
  // Equal far corners on an inner edge mean two triangles on the same three vertices.
  if (shared != (border ? 1 : 2) || far[0] == far[1]) return false;
  gather(v0, i1, ring0);
  gather(v1, i0, ring1);
  size_t common = 0;
  for (int c : ring0) {
    if (std::find(ring1.begin(), ring1.end(), c) == ring1.end()) continue;
    if (c != far[0] && c != far[1]) return false;
    ++common;
  }
  if (common != size_t(shared)) return false;
  // This is the number of neighbours the merged vertex will have. In a tetrahedron both rings hold
  // the same two corners, so 2 + 2 - 2 = 2 is below 3 and the collapse is refused.
  return ring0.size() + ring1.size() - common >= (border ? 2u : 3u);
}

// Gives the moved corner the texture coordinates found at `p` in the triangle's old shape. It must
// run before the vertex position changes, as the weights come from the stored positions.
void updateUvs(const Vertex& v, const vec3f& p, std::vector<int>& deleted) {
  for (int k = 0; k < v.refCount; ++k) {
    const TriangleRef& r = refs[size_t(v.firstRef + k)];
    Triangle& t = triangles[size_t(r.triangle)];
    if (t.removed || deleted[size_t(k)]) continue;
    const vec3f& p1 = vertices[size_t(t.indices[0])].position;
    const vec3f& p2 = vertices[size_t(t.indices[1])].position;
    const vec3f& p3 = vertices[size_t(t.indices[2])].position;
    // A triangle without area has no barycentric frame: its corner keeps the
    // coordinates it has rather than NaN.
    const vec3f uv = interpolate(p, p1, p2, p3, t.texcoords);
    if (std::isfinite(uv.x) && std::isfinite(uv.y) && std::isfinite(uv.z)) t.texcoords[r.corner] = uv;
  }
}

// Entry j belongs to the edge from corner j to the next one. Entry 3 is the smallest, which lets a
// pass skip a triangle with one comparison.
void setEdgeErrors(Triangle& t) {
  vec3f p;
  for (int j = 0; j < 3; ++j) t.edgeError[j] = calculateError(t.indices[j], t.indices[(j + 1) % 3], p);
  t.edgeError[3] = minOf(t.edgeError[0], minOf(t.edgeError[1], t.edgeError[2]));
}

// Marks the flagged triangles as removed, hands the others to vertex `i0` and appends their
// references to the end of `refs`. The caller runs it for both ends of the edge and then points
// the surviving vertex at the new entries.
void updateTriangles(int i0, Vertex& v, std::vector<int>& deleted, int& deleted_triangles) {
  // refs grows while walking: index, never hold a reference across push_back.
  for (int k = 0; k < v.refCount; ++k) {
    const TriangleRef r = refs[size_t(v.firstRef + k)];
    Triangle& t = triangles[size_t(r.triangle)];
    // A triangle on the collapsed edge is in both fans. The first call marks it and the second
    // skips it here, so it is counted once.
    if (t.removed) continue;
    if (deleted[size_t(k)]) {
      t.removed = 1;
      ++deleted_triangles;
      continue;
    }
    t.indices[r.corner] = i0;
    // The mark keeps the current pass from starting another collapse from this triangle.
    t.changed = 1;
    // The errors depend on the merged position and quadric, so the caller must have stored both in
    // `i0`, and the corner must already be renumbered.
    setEdgeErrors(t);
    refs.push_back(r);
  }
}

// Iteration 0 sets up quadrics, normals, edge errors and border flags; later calls only drop
// removed triangles and rebuild the reference slices. Quadrics must not be reset later, because
// they carry the error gathered by earlier collapses.
void updateMesh(int iteration) {
  if (iteration > 0) {
    size_t dst = 0;
    for (size_t i = 0; i < triangles.size(); ++i)
      if (!triangles[i].removed) triangles[dst++] = triangles[i];
    triangles.resize(dst);
  }
  if (iteration == 0) {
    for (Vertex& v : vertices) v.quadric = SymetricMatrix(0.0);
    for (Triangle& t : triangles) {
      vec3f p[3];
      for (int j = 0; j < 3; ++j) p[j] = vertices[size_t(t.indices[j])].position;
      vec3f n = (p[1] - p[0]).cross(p[2] - p[0]).normalized();
      t.normal = n;
      // Adds the triangle's plane to its three corners. The last argument is the plane's offset: a
      // triangle at z = 2 with normal (0, 0, 1) gives -2.
      for (int j = 0; j < 3; ++j)
        vertices[size_t(t.indices[j])].quadric =
            vertices[size_t(t.indices[j])].quadric + SymetricMatrix(n.x, n.y, n.z, -n.dot(p[0]));
    }
    // A separate loop, because an edge error needs the finished quadrics of both ends.
    for (Triangle& t : triangles) setEdgeErrors(t);
  }
  for (Vertex& v : vertices) {
    v.firstRef = 0;
    v.refCount = 0;
  }
  for (const Triangle& t : triangles)
    for (int j = 0; j < 3; ++j) vertices[size_t(t.indices[j])].refCount++;
  // Running sums turn counts into slice starts: counts 2, 1, 3 give starts 0, 2, 3. `refCount`
  // then goes back to zero and serves as the fill position in the loop below.
  int firstRef = 0;
  for (Vertex& v : vertices) {
    v.firstRef = firstRef;
    firstRef += v.refCount;
    v.refCount = 0;
  }
  // This also cuts off the entries that collapses appended, which the rebuilt slices no longer
  // use.
  refs.resize(triangles.size() * 3);
  for (size_t i = 0; i < triangles.size(); ++i) {
    const Triangle& t = triangles[i];
    for (int j = 0; j < 3; ++j) {
      Vertex& v = vertices[size_t(t.indices[j])];
      refs[size_t(v.firstRef + v.refCount)] = TriangleRef{int(i), j};
      v.refCount++;
    }
  }
  if (iteration == 0) {
    std::vector<int> vcount, vids;
    for (Vertex& v : vertices) v.onBorder = 0;
    // Counts how often each vertex occurs in the triangles around `v`. A neighbour seen once
    // shares an edge with `v` that has a single triangle, so it is on the border; across an inner
    // edge it is seen twice. The other end is marked when its neighbour's turn comes.
    for (Vertex& v : vertices) {
      vcount.clear();
      vids.clear();
      for (int j = 0; j < v.refCount; ++j) {
        const Triangle& t = triangles[size_t(refs[size_t(v.firstRef + j)].triangle)];
        for (int k = 0; k < 3; ++k) {
          size_t ofs = 0;
          const int id = t.indices[k];
          while (ofs < vcount.size() && vids[ofs] != id) ++ofs;
          if (ofs == vcount.size()) {
            vcount.push_back(1);
            vids.push_back(id);
          } else {
            vcount[ofs]++;
          }
        }
      }
      for (size_t j = 0; j < vcount.size(); ++j)
        if (vcount[j] == 1) vertices[size_t(vids[j])].onBorder = 1;
    }
  }
}

// Drops removed triangles and unused vertices. It reuses `refCount` as a mark for used vertices
// and `firstRef` as their new number, so the reference slices are invalid until updateMesh runs
// again.
void compactMesh() {
  for (Vertex& v : vertices) v.refCount = 0;
  size_t dst = 0;
  for (size_t i = 0; i < triangles.size(); ++i) {
    if (triangles[i].removed) continue;
    triangles[dst] = triangles[i];
    for (int j = 0; j < 3; ++j) vertices[size_t(triangles[dst].indices[j])].refCount = 1;
    ++dst;
  }
  triangles.resize(dst);
  int counter = 0;
  for (size_t i = 0; i < vertices.size(); ++i) {
    if (!vertices[i].refCount) continue;
    vertices[i].firstRef = counter;
    // Only the position moves down. Copying the whole vertex would overwrite the `firstRef` of the
    // slot it lands in, which the renumbering below still needs. `counter` does not exceed `i`, so
    // no unread position is lost.
    vertices[size_t(counter)].position = vertices[i].position;
    ++counter;
  }
  for (Triangle& t : triangles)
    for (int j = 0; j < 3; ++j) t.indices[j] = vertices[size_t(t.indices[j])].firstRef;
  vertices.resize(size_t(counter));
}

// The prefetch is only a hint to the processor and does not affect the result.
void prefetchFan(const Vertex& v) {
#if defined(__GNUC__)
  const TriangleRef* r = refs.data() + v.firstRef;
  for (int k = 0; k < v.refCount; ++k) __builtin_prefetch(&triangles[size_t(r[k].triangle)]);
#else
  (void)v;
#endif
}

// One walk over the triangles collapsing qualifying edges; stops early once `stop` says so.
template <typename Stop>
void collapsePass(double threshold, int& deleted_triangles, std::vector<int>& deleted0,
                  std::vector<int>& deleted1, Stop stop) {
  std::vector<int> ring0, ring1;
  for (size_t ti = 0; ti < triangles.size(); ++ti) {
    {
      const Triangle& t = triangles[ti];
      // Triangles changed in this pass wait for the next one, which spreads the collapses over the
      // mesh. A NaN minimum passes this test, but the edge test below is negated and rejects NaN.
      if (t.edgeError[3] > threshold || t.removed || t.changed) continue;
    }
    for (int j = 0; j < 3; ++j) {
      if (!(triangles[ti].edgeError[j] < threshold)) continue;
      const int i0 = triangles[ti].indices[j];
      const int i1 = triangles[ti].indices[(j + 1) % 3];
      Vertex& v0 = vertices[size_t(i0)];
      Vertex& v1 = vertices[size_t(i1)];
      // Joining a border vertex to an inner one would pull the outline inward. As both flags are
      // equal, the surviving vertex also keeps a valid flag without a new border search.
      if (v0.onBorder != v1.onBorder) continue;
      // The walks below are bound by memory latency: start loading both fans' triangles now.
      prefetchFan(v0);
      prefetchFan(v1);
      vec3f p;
      // Stored errors do not include the place for the merged vertex, so it is worked out again
      // here.
      calculateError(i0, i1, p);
      deleted0.resize(size_t(v0.refCount));
      deleted1.resize(size_t(v1.refCount));
      // These calls also fill the flag lists, so they must come before keepsManifold and the
      // updates that read them. Nothing in the mesh has changed yet, so `continue` can simply try
      // the next edge.
      if (flippedImpl(p, i1, v0, deleted0)) continue;
      if (flippedImpl(p, i0, v1, deleted1)) continue;
      if (!keepsManifold(i0, i1, v0, v1, deleted0, ring0, ring1)) continue;
      // Bit 4 marks triangles that carry texture coordinates. The corners are updated here, while
      // both ends still have their old positions.
      if (triangles[ti].attributes & 4) {
        updateUvs(v0, p, deleted0);
        updateUvs(v1, p, deleted1);
      }
      v0.position = p;
      v0.quadric = v1.quadric + v0.quadric;
      const int tstart = int(refs.size());
      updateTriangles(i0, v0, deleted0, deleted_triangles);
      updateTriangles(i0, v1, deleted1, deleted_triangles);
      const int tcount = int(refs.size()) - tstart;
      // The new slice goes into v0's old place if it fits, which slows the growth of `refs`;
      // otherwise it stays at the end. Fans of 6 and 6 sharing 2 triangles leave 4 + 4 = 8
      // entries, too many for 6, while fans of 6 and 3 leave 4 + 1 = 5, which fit.
      if (tcount <= v0.refCount) {
        if (tcount) std::memmove(&refs[size_t(v0.firstRef)], &refs[size_t(tstart)], size_t(tcount) * sizeof(TriangleRef));
      } else {
        v0.firstRef = tstart;
      }
      v0.refCount = tcount;
      // The current triangle held both ends and is now removed, so its other edges must not be
      // tried.
      break;
    }
    // An inner edge takes two triangles with it, so the count can end one below the target.
    if (stop()) break;
  }
}

}  // namespace

// The lock is released by the destructor on the same thread, so a Session must not be handed to
// another thread.
Session::Session() { moduleLock().lock(); }
Session::~Session() { moduleLock().unlock(); }

void update_mesh(int iteration) {
  Guard g(moduleLock());
  updateMesh(iteration);
}

double calculate_error(int id_v1, int id_v2, vec3f& p_result) {
  Guard g(moduleLock());
  return calculateError(id_v1, id_v2, p_result);
}

double vertex_error(const SymetricMatrix& q, double x, double y, double z) { return vertexError(q, x, y, z); }

// The public forms take the lock and grow the caller's flag list to one entry per reference before
// the shared code indexes it.
bool flipped(const vec3f& p, int /*i0*/, int i1, const Vertex& v0, const Vertex& /*v1*/, std::vector<int>& deleted) {
  Guard g(moduleLock());
  if (deleted.size() < size_t(v0.refCount)) deleted.resize(size_t(v0.refCount));
  return flippedImpl(p, i1, v0, deleted);
}

void update_uvs(int /*i0*/, const Vertex& v, const vec3f& p, std::vector<int>& deleted) {
  Guard g(moduleLock());
  if (deleted.size() < size_t(v.refCount)) deleted.resize(size_t(v.refCount));
  updateUvs(v, p, deleted);
}

void update_triangles(int i0, Vertex& v, std::vector<int>& deleted, int& deleted_triangles) {
  Guard g(moduleLock());
  if (deleted.size() < size_t(v.refCount)) deleted.resize(size_t(v.refCount));
  updateTriangles(i0, v, deleted, deleted_triangles);
}

void compact_mesh() {
  Guard g(moduleLock());
  compactMesh();
}

// Raises the threshold from pass to pass, so cheap edges go first and costlier ones only while the
// target is not reached. It gives up after 100 passes, so more triangles than asked may remain. A
// mesh already at the target is only compacted, which drops its unused vertices.
void simplify_mesh(int target_count, double agressiveness, bool verbose) {
  Guard g(moduleLock());
  for (Triangle& t : triangles) t.removed = 0;
  int deleted_triangles = 0;
  std::vector<int> deleted0, deleted1;
  const int triangle_count = int(triangles.size());
  for (int iteration = 0; iteration < 100; ++iteration) {
    if (triangle_count - deleted_triangles <= target_count) break;
    // Rebuilding costs a walk over the whole mesh, so it is done every fifth pass; the slices stay
    // usable in between because walks skip removed triangles. Pass 0 must rebuild, since it sets
    // up all the data.
    if (iteration % 5 == 0) updateMesh(iteration);
    for (Triangle& t : triangles) t.changed = 0;
    // With an aggressiveness of 7, pass 0 gives 3^7 * 1e-9, about 0.0000022, and pass 10 gives
    // 13^7 * 1e-9, about 0.063.
    const double threshold = 0.000000001 * std::pow(double(iteration + 3), agressiveness);
    if (verbose && iteration % 5 == 0)
      std::printf("iteration %d - triangles %d threshold %g\n", iteration, triangle_count - deleted_triangles,
                  threshold);
    collapsePass(threshold, deleted_triangles, deleted0, deleted1,
                 [&] { return triangle_count - deleted_triangles <= target_count; });
  }
  compactMesh();
}

// Keeps one tiny threshold, so only collapses that leave the shape practically unchanged are made,
// and rebuilds before every pass. The counter is per pass: the first pass that removes nothing
// ends the loop.
void simplify_mesh_lossless(bool verbose) {
  Guard g(moduleLock());
  for (Triangle& t : triangles) t.removed = 0;
  int deleted_triangles = 0;
  std::vector<int> deleted0, deleted1;
  for (int iteration = 0; iteration < 9999; ++iteration) {
    updateMesh(iteration);
    for (Triangle& t : triangles) t.changed = 0;
    const double threshold = 2.220446049250313e-16;
    if (verbose) std::printf("lossless iteration %d\n", iteration);
    collapsePass(threshold, deleted_triangles, deleted0, deleted1, [] { return false; });
    if (deleted_triangles <= 0) break;
    deleted_triangles = 0;
  }
  compactMesh();
}

// Cuts the trailing blanks in place and returns a pointer into the same buffer, so the result
// lives only as long as `str`. A blank string yields its terminator. The casts matter because
// isspace is undefined for negative values.
char* trimwhitespace(char* str) {
  while (std::isspace((unsigned char)*str)) ++str;
  if (*str == 0) return str;
  char* end = str + std::strlen(str) - 1;
  while (end > str && std::isspace((unsigned char)*end)) --end;
  end[1] = 0;
  return str;
}

// Replaces the mesh with the file's content, splitting larger faces into triangles. Every failure
// returns false with vertices and triangles empty, so callers do not see half a mesh.
bool load_obj(const char* filename, bool process_uv) {
  Guard g(moduleLock());
  vertices.clear();
  triangles.clear();
  if (!filename || !filename[0]) return false;
  std::string text;
  if (!bake::obj::readFile(filename, text)) {
    std::printf("File %s not found!\n", filename);
    return false;
  }
  auto fail = [&](size_t line, const char* why) {
    std::printf("load_obj: %s: line %zu: %s\n", filename, line, why);
    std::fflush(stdout);
    vertices.clear();
    triangles.clear();
    return false;
  };
  std::vector<vec3f> uvs;
  std::vector<std::array<uint32_t, 3>> uvIndices;  // per triangle, when it carries texture numbers
  std::vector<bake::obj::CornerNumbers> corners;
  int material = -1;
  size_t pos = 0, lineNo = 0;
  const char* p;
  const char* end;
  while (bake::obj::nextLine(text, pos, p, end)) {
    ++lineNo;
    bake::obj::skipBlanks(p, end);
    if (p == end || *p == '#') continue;
    const std::string key = bake::obj::keyword(p, end);
    if (key == "mtllib" || key == "usemtl") {
      std::string rest(p, end);
      // The extra terminator keeps the write in trimwhitespace inside the string's own characters.
      rest.push_back('\0');
      std::string name = trimwhitespace(&rest[0]);
      if (key == "mtllib") {
        mtllib = name;
      } else {
        // A material's number is its place in order of first use; a repeated name finds its old
        // number again.
        size_t k = 0;
        while (k < materials.size() && materials[k] != name) ++k;
        if (k == materials.size()) materials.push_back(name);
        material = int(k);
      }
    } else if (key == "v") {
      double v[3];
      for (double& x : v)
        if (!bake::obj::parseNumber(p, end, x)) return fail(lineNo, "bad or non-finite number in v line");
      Vertex vertex;
      vertex.position = vec3f(v[0], v[1], v[2]);
      vertices.push_back(vertex);
    } else if (key == "vt") {
      double u, v, w = 0.0;
      if (!bake::obj::parseNumber(p, end, u) || !bake::obj::parseNumber(p, end, v))
        return fail(lineNo, "bad or non-finite number in vt line");
      if (!bake::obj::atEnd(p, end) && !bake::obj::parseNumber(p, end, w))
        return fail(lineNo, "bad or non-finite number in vt line");
      uvs.push_back(vec3f(u, v, w));
    } else if (key == "f") {
      corners.clear();
      while (!bake::obj::atEnd(p, end)) {
        bake::obj::CornerNumbers c;
        if (!bake::obj::parseCorner(p, end, c)) {
          std::printf("unrecognized sequence\n%s\n", std::string(p, end).c_str());
          return fail(lineNo, "bad face corner");
        }
        corners.push_back(c);
      }
      if (corners.size() < 3) return fail(lineNo, "face with fewer than three corners");
      // Faces of up to 64 corners use these stack arrays, which avoids an allocation for each
      // face.
      uint32_t vi[64], ti[64];
      std::vector<uint32_t> vbig, tbig;
      uint32_t* vidx = vi;
      uint32_t* tidx = ti;
      if (corners.size() > 64) {
        vbig.resize(corners.size());
        tbig.resize(corners.size());
        vidx = vbig.data();
        tidx = tbig.data();
      }
      bool withUv = process_uv;
      for (size_t k = 0; k < corners.size(); ++k) {
        // The upper limit lets the index fit an int and still allows the + 1 of the OBJ numbering
        // without overflow.
        if (!bake::obj::resolveIndex(corners[k].position, vertices.size(), vidx[k]) || vidx[k] > 2147483646u)
          return fail(lineNo, "face index out of range");
        // One corner without a texture number turns off the coordinates for the whole face.
        if (!corners[k].hasTexcoord)
          withUv = false;
        else if (!bake::obj::resolveIndex(corners[k].texcoord, uvs.size(), tidx[k]))
          return fail(lineNo, "texture index out of range");
      }
      // Fans the face out from its first corner: corners 0, 1, 2, 3 give (0, 1, 2) and (0, 2, 3).
      for (size_t k = 1; k + 1 < corners.size(); ++k) {
        // The reference list has three entries per triangle and is addressed by int, so the
        // triangle count stays within a third of the int range.
        if (triangles.size() >= size_t(INT32_MAX / 3)) return fail(lineNo, "too many triangles");
        Triangle t;
        t.indices[0] = int(vidx[0]);
        t.indices[1] = int(vidx[k]);
        t.indices[2] = int(vidx[k + 1]);
        t.material = material;
        if (withUv) {
          t.attributes |= 4;
          uvIndices.push_back({tidx[0], tidx[k], tidx[k + 1]});
        }
        triangles.push_back(t);
      }
    }
  }
  // Positive numbers may name elements defined later: check against the final counts.
  for (const Triangle& t : triangles)
    for (int j = 0; j < 3; ++j)
      if (size_t(t.indices[j]) >= vertices.size()) return fail(0, "face index out of range");
  // `uvIndices` has entries only for triangles with bit 4, in triangle order, so this counter
  // moves only when such a triangle is met.
  size_t next = 0;
  for (Triangle& t : triangles) {
    if (!(t.attributes & 4)) continue;
    const auto& ids = uvIndices[next++];
    for (int j = 0; j < 3; ++j) {
      if (ids[size_t(j)] >= uvs.size()) return fail(0, "texture index out of range");
      t.texcoords[j] = uvs[ids[size_t(j)]];
    }
  }
  return true;
}

// Writes the lists as they stand, leaving out removed triangles but no vertices, so the face
// numbers need only the shift from 0-based to 1-based.
bool write_obj(const char* filename) {
  Guard g(moduleLock());
  std::FILE* file = filename ? std::fopen(filename, "w") : nullptr;
  if (!file) {
    std::printf("write_obj: can't write data file \"%s\".\n", filename ? filename : "");
    std::fflush(stdout);
    return false;
  }
  // The first triangle decides for the whole file whether texture coordinates are written.
  const bool uv = !triangles.empty() && (triangles[0].attributes & 4);
  std::string out;
  if (!mtllib.empty()) out += "mtllib " + mtllib + "\n";
  for (const Vertex& v : vertices) {
    out += "v ";
    bake::obj::appendG(out, v.position.x);
    out += ' ';
    bake::obj::appendG(out, v.position.y);
    out += ' ';
    bake::obj::appendG(out, v.position.z);
    out += '\n';
  }
  if (uv)
    for (const Triangle& t : triangles) {
      // Both loops must skip the same triangles, or the running texture numbers would no longer
      // match the vt lines.
      if (t.removed) continue;
      for (int j = 0; j < 3; ++j) {
        out += "vt ";
        bake::obj::appendG(out, t.texcoords[j].x);
        out += ' ';
        bake::obj::appendG(out, t.texcoords[j].y);
        out += '\n';
      }
    }
  // Coordinates are written per corner without sharing, so the first written triangle uses numbers
  // 1 to 3 and the second 4 to 6.
  long long uvIndex = 1;
  for (const Triangle& t : triangles) {
    if (t.removed) continue;
    char line[128];
    if (uv) {
      std::snprintf(line, sizeof line, "f %d/%lld %d/%lld %d/%lld\n", t.indices[0] + 1, uvIndex, t.indices[1] + 1,
                    uvIndex + 1, t.indices[2] + 1, uvIndex + 2);
      uvIndex += 3;
    } else {
      std::snprintf(line, sizeof line, "f %d %d %d\n", t.indices[0] + 1, t.indices[1] + 1, t.indices[2] + 1);
    }
    out += line;
  }
  bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  // Closing flushes the buffer, so a full disk may show only here.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::printf("write_obj: can't write data file \"%s\".\n", filename);
    std::fflush(stdout);
  }
  return ok;
}

}  // namespace Simplify

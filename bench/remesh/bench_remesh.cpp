// Remeshing figures on 1M-triangle scanned-like meshes, ours beside the peers, in one run:
//  1. decimation to 5 %: time, symmetric Hausdorff and RMS distance to the input (sampled with CGAL's
//     Polygon_mesh_processing, distances through a CGAL AABB tree), against meshoptimizer's
//     meshopt_simplify and OpenMesh's quadric decimater at the same target;
//  2. bake hierarchy: build time and single-thread CPU rays per second of the flattened arrays,
//     against Embree 3 (one thread) on the same mesh and rays;
//  3. dilation of a 2048 x 2048 map by 16: time with 1 and 8 threads, and whether the bytes agree;
//     also on a closed CAD solid of genus 7, with each result's edge count and Euler characteristic;
//  4. the decimation clean-up (zero-area removal and welding) on a seam-split 1M-triangle mesh.
// Usage: bench_remesh [triangles [time | distances SAMPLES]]   (default 1000000; "time": decimation times
// only; "distances": decimation beside meshoptimizer with SAMPLES points per direction)
#include "TestMeshes.h"

// OpenMesh's vector copies trip this warning inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <OpenMesh/Core/Mesh/TriMesh_ArrayKernelT.hh>
#include <OpenMesh/Tools/Decimater/DecimaterT.hh>
#include <OpenMesh/Tools/Decimater/ModQuadricT.hh>
#include <embree3/rtcore.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Baking/bvh.h"
#include "Baking/image.h"
#include "remesh/DecimateCleanup.h"
#include "remesh/Simplify.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The common form of a mesh here: every decimator takes one and returns one, so distances and
// topology are worked out the same way for all of them. The indices must come in threes.
struct Tri {
  std::vector<float> positions;  // three per vertex
  std::vector<uint32_t> indices;
  size_t faces() const { return indices.size() / 3; }
};

// Takes over positions and triangles only; whatever else the test mesh has plays no part in these
// figures.
Tri fromTestMesh(const atlastest::TestMesh& m) { return {m.positions, m.indices}; }

// A knotted tube with a scan's relief and noise: a (3, 2) torus knot swept by a bumpy circle.
Tri knotTube(size_t targetFaces) {
  // The circle has a fixed 256 points and the length adapts: 1000000 / 512 gives 1953 rings, hence
  // 999936 triangles.
  const int around = 256;
  const int along = int(targetFaces / (2 * around));
  // A fixed seed gives the same noise in every run with the same standard library, so times and
  // distances can be compared between runs.
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.0015f);
  auto curve = [](double t, double out[3]) {
    const double p = 3, q = 2;
    double r = 2 + std::cos(q * t);
    out[0] = r * std::cos(p * t);
    out[1] = r * std::sin(p * t);
    out[2] = -std::sin(q * t);
  };
  Tri m;
  const double twoPi = 2 * M_PI;
  for (int i = 0; i < along; ++i) {
    // The tangent comes from the difference to a point slightly further along the curve; its
    // length is divided out below, so the step size doesn't matter for the scale.
    double t = twoPi * i / along, c[3], c2[3];
    curve(t, c);
    curve(t + 1e-4, c2);
    double tan[3] = {c2[0] - c[0], c2[1] - c[1], c2[2] - c[2]};
    double tl = std::sqrt(tan[0] * tan[0] + tan[1] * tan[1] + tan[2] * tan[2]);
    for (double& v : tan) v /= tl;
    double up[3] = {0, 0, 1};
    // Crossing with the z axis would fail only where the tube runs straight up. That can't happen:
    // the curve circles the axis at a radius of at least 1 with p = 3, so it has sideways motion
    // everywhere.
    double nx[3] = {tan[1] * up[2] - tan[2] * up[1], tan[2] * up[0] - tan[0] * up[2], tan[0] * up[1] - tan[1] * up[0]};
    double nl = std::sqrt(nx[0] * nx[0] + nx[1] * nx[1] + nx[2] * nx[2]);
    for (double& v : nx) v /= nl;
    // Already of unit length, since tan and nx are unit vectors at right angles. Together nx and
    // by span the plane of the ring.
    double by[3] = {tan[1] * nx[2] - tan[2] * nx[1], tan[2] * nx[0] - tan[0] * nx[2], tan[0] * nx[1] - tan[1] * nx[0]};
    for (int j = 0; j < around; ++j) {
      double a = twoPi * j / around;
      // The radius stays between 0.39 and 0.51. All factors of a and t are whole numbers, so the
      // relief meets itself without a step where the ring and the knot close.
      double r = 0.45 + 0.04 * std::sin(7 * a + 11 * t) * std::cos(5 * t) + 0.02 * std::sin(23 * a);
      for (int k = 0; k < 3; ++k)
        m.positions.push_back(float(c[k] + r * (std::cos(a) * nx[k] + std::sin(a) * by[k])) + noise(rng));
    }
  }
  for (int i = 0; i < along; ++i)
    for (int j = 0; j < around; ++j) {
      // The modulo joins the last point of a ring to its first and the last ring to ring 0. The
      // surface has no border and no doubled vertices: with V vertices there are 3V edges and 2V
      // triangles, so the input's Euler characteristic is 0.
      uint32_t a = uint32_t(i * around + j), b = uint32_t(i * around + (j + 1) % around);
      uint32_t c = uint32_t(((i + 1) % along) * around + j), d = uint32_t(((i + 1) % along) * around + (j + 1) % around);
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  return m;
}

// ---- decimators -----------------------------------------------------------------------------------

Tri runOurs(const Tri& in, size_t target, double& time) {
  // Simplify works on arrays shared by the whole program. They are emptied, filled from the input,
  // reduced in place, copied out and emptied again, with the session held throughout. Only the
  // reduction itself is timed.
  Simplify::Session session;
  Simplify::vertices.clear();
  Simplify::triangles.clear();
  for (size_t i = 0; i < in.positions.size(); i += 3) {
    Simplify::Vertex v;
    v.position = {in.positions[i], in.positions[i + 1], in.positions[i + 2]};
    Simplify::vertices.push_back(v);
  }
  for (size_t i = 0; i < in.indices.size(); i += 3) {
    Simplify::Triangle t;
    for (int k = 0; k < 3; ++k) t.indices[k] = int(in.indices[i + size_t(k)]);
    Simplify::triangles.push_back(t);
  }
  auto t0 = Clock::now();
  Simplify::simplify_mesh(int(target), 7.0, false);
  time = seconds(t0, Clock::now());
  Tri out;
  for (const auto& v : Simplify::vertices)
    out.positions.insert(out.positions.end(), {float(v.position.x), float(v.position.y), float(v.position.z)});
  for (const auto& t : Simplify::triangles)
    for (int k : t.indices) out.indices.push_back(uint32_t(k));
  // Leaves nothing of this mesh in the shared arrays for the next run.
  Simplify::vertices.clear();
  Simplify::triangles.clear();
  Simplify::refs.clear();
  return out;
}

Tri runMeshopt(const Tri& in, size_t target, double& time) {
  // meshoptimizer may return as many indices as it was given, so the output starts at full size
  // and is cut to the returned count.
  std::vector<uint32_t> dst(in.indices.size());
  auto t0 = Clock::now();
  // Vertices are 12 bytes apart, and the target is counted in indices, hence the factor 3. The
  // error limit of 1.0 is relative to the mesh's extent and so loose that the count is what
  // normally ends the run.
  size_t n = meshopt_simplify(dst.data(), in.indices.data(), in.indices.size(), in.positions.data(), in.positions.size() / 3,
                              12, target * 3, 1.0f, 0, nullptr);
  time = seconds(t0, Clock::now());
  dst.resize(n);
  // All input vertices are returned, used or not. This does no harm to the figures, because
  // topologyOf counts only vertices that a triangle refers to.
  return {in.positions, dst};
}

using OMesh = OpenMesh::TriMesh_ArrayKernelT<>;

// Filling OpenMesh's own structure is left out of the time, as filling Simplify's arrays is in
// runOurs; setting up the decimater and compacting the result are included.
Tri runOpenMesh(const Tri& in, size_t target, double& time) {
  OMesh mesh;
  std::vector<OMesh::VertexHandle> vh;
  for (size_t i = 0; i < in.positions.size(); i += 3)
    vh.push_back(mesh.add_vertex(OMesh::Point(in.positions[i], in.positions[i + 1], in.positions[i + 2])));
  for (size_t i = 0; i < in.indices.size(); i += 3) mesh.add_face(vh[in.indices[i]], vh[in.indices[i + 1]], vh[in.indices[i + 2]]);
  auto t0 = Clock::now();
  OpenMesh::Decimater::DecimaterT<OMesh> decimater(mesh);
  OpenMesh::Decimater::ModQuadricT<OMesh>::Handle quadric;
  decimater.add(quadric);
  decimater.initialize();
  // The first number is the vertex target; 0 switches it off in effect, so the face count decides
  // when to stop.
  decimater.decimate_to_faces(0, target);
  // Decimation only marks elements as deleted. Compacting removes them and renumbers the rest,
  // without which v.idx() below would not match the order in which the positions are written.
  mesh.garbage_collection();
  time = seconds(t0, Clock::now());
  Tri out;
  for (auto v : mesh.vertices()) {
    auto p = mesh.point(v);
    out.positions.insert(out.positions.end(), {float(p[0]), float(p[1]), float(p[2])});
  }
  for (auto f : mesh.faces())
    for (auto v : mesh.fv_range(f)) out.indices.push_back(uint32_t(v.idx()));
  return out;
}

// ---- distances with CGAL -------------------------------------------------------------------------

using K = CGAL::Simple_cartesian<double>;
using SM = CGAL::Surface_mesh<K::Point_3>;
using Primitive = CGAL::AABB_face_graph_triangle_primitive<SM>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;
namespace PMP = CGAL::Polygon_mesh_processing;

// Vertices are added in the order of the input, so v maps an index straight to its handle.
// Surface_mesh takes only faces that keep it manifold and returns a null face for others;
// topologyOf works on the Tri instead and sees every triangle.
SM toSurfaceMesh(const Tri& t) {
  SM sm;
  std::vector<SM::Vertex_index> v;
  for (size_t i = 0; i < t.positions.size(); i += 3) v.push_back(sm.add_vertex(K::Point_3(t.positions[i], t.positions[i + 1], t.positions[i + 2])));
  for (size_t i = 0; i < t.indices.size(); i += 3) sm.add_face(v[t.indices[i]], v[t.indices[i + 1]], v[t.indices[i + 2]]);
  return sm;
}

// Keeps the sum and the count instead of a mean, so that distances can pool two directions of
// unequal sample counts.
struct OneWay {
  double max = 0, sumSq = 0;
  size_t n = 0;
};

// Measures from points on a to the nearest place on b, which is one-sided: a bump that b has lost
// shows up when sampling a, but may stay unseen from b. Hence distances calls it both ways.
OneWay distancesFrom(const SM& a, const SM& b, size_t samples) {
  std::vector<K::Point_3> points;
  PMP::sample_triangle_mesh(a, std::back_inserter(points),
                            CGAL::parameters::number_of_points_on_faces(samples).do_sample_edges(false));
  // The tree refers to the faces of b rather than copying the mesh, so b must outlive it.
  Tree tree(faces(b).first, faces(b).second, b);
  tree.accelerate_distance_queries();
  OneWay r;
  for (const auto& p : points) {
    // The squared distance goes into the sum as it is; a root is needed only for the maximum.
    double d2 = tree.squared_distance(p);
    r.max = std::max(r.max, std::sqrt(d2));
    r.sumSq += d2;
    // Counts the points really sampled, which need not be exactly the number asked for.
    ++r.n;
  }
  return r;
}

// Both are in the mesh's own units; decimationFigures divides them by the diagonal before
// printing.
struct Distances {
  double hausdorff, rms;
};

Distances distances(const SM& input, const Tri& out, size_t samples) {
  SM o = toSurfaceMesh(out);
  OneWay ab = distancesFrom(input, o, samples), ba = distancesFrom(o, input, samples);
  // The RMS is taken over all points together, not as a mean of two means: sums of 4 over 3 points
  // and 0 over 1 point give sqrt(4 / 4) = 1.
  return {std::max(ab.max, ba.max), std::sqrt((ab.sumSq + ba.sumSq) / double(ab.n + ba.n))};
}

// Length of the bounding box's diagonal, the scale that makes distances on meshes of different
// size comparable. Positions lie flat in one array, so i % 3 is the axis.
double diagonal(const Tri& t) {
  float mn[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, mx[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (size_t i = 0; i < t.positions.size(); ++i) {
    mn[i % 3] = std::min(mn[i % 3], t.positions[i]);
    mx[i % 3] = std::max(mx[i % 3], t.positions[i]);
  }
  return std::sqrt(double(mx[0] - mn[0]) * (mx[0] - mn[0]) + double(mx[1] - mn[1]) * (mx[1] - mn[1]) +
                   double(mx[2] - mn[2]) * (mx[2] - mn[2]));
}

// Edges not used by exactly two triangles, directed edges used more than once, and V - E + F over the
// vertices in use: 0, 0 and 2 - 2g for a closed, oriented surface of genus g.
struct Topology {
  size_t badEdges = 0, turned = 0;
  long euler = 0;
};

// Counts each triangle side twice, with and without its direction. Neighbours with the same
// orientation run along their common edge in opposite directions, so a direction seen twice means
// that one of them is turned over. A single triangle gives 3 bad edges, 0 turned and an Euler
// characteristic of 3 - 3 + 1 = 1.
Topology topologyOf(const Tri& t) {
  std::map<std::pair<uint32_t, uint32_t>, int> directed, undirected;
  std::set<uint32_t> used;
  for (size_t i = 0; i < t.indices.size(); i += 3)
    for (size_t k = 0; k < 3; ++k) {
      const uint32_t a = t.indices[i + k], b = t.indices[i + (k + 1) % 3];
      // Adding a alone is enough, as every corner is a in one of the three turns.
      used.insert(a);
      ++directed[{a, b}];
      // Ordering the pair makes both directions fall on the same key.
      ++undirected[{std::min(a, b), std::max(a, b)}];
    }
  Topology r;
  for (const auto& e : undirected) r.badEdges += e.second != 2;
  for (const auto& e : directed) r.turned += e.second > 1;
  // Signed arithmetic is needed because the result can be negative, such as -12 for genus 7.
  r.euler = long(used.size()) - long(undirected.size()) + long(t.faces());
  return r;
}

// Positions and triangles of an OBJ file with plain "f a b c" faces.
Tri readObj(const char* path) {
  // A file that can't be opened yields an empty mesh.
  Tri m;
  std::FILE* f = std::fopen(path, "r");
  if (!f) return m;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    float x, y, z;
    unsigned a, b, c;
    // Lines starting with vn or vt don't match, because the letter after the v is not a number;
    // they are passed over.
    if (std::sscanf(line, "v %f %f %f", &x, &y, &z) == 3)
      m.positions.insert(m.positions.end(), {x, y, z});
    else if (std::sscanf(line, "f %u %u %u", &a, &b, &c) == 3)
      m.indices.insert(m.indices.end(), {a - 1, b - 1, c - 1});
  }
  std::fclose(f);
  return m;
}

// Runs each decimator on the same input with the same target, then prints one row per result and
// the ratios. Distances are sampled in both directions for each, which takes far more work than is
// shown in the time column.
void decimationFigures(const char* name, const Tri& in, size_t samples = 1000000, bool withOpenMesh = true) {
  const size_t target = size_t(double(in.faces()) * 0.05);
  std::printf("\n== decimation: %s, %zu -> %zu triangles ==\n", name, in.faces(), target);
  SM input = toSurfaceMesh(in);
  const double diag = diagonal(in);
  struct Row {
    const char* who;
    double time;
    size_t faces;
    Distances d;
    Topology topology;
  } rows[3];
  double t;
  Tri ours = runOurs(in, target, t);
  // t must be read before the next run overwrites it, so each row is filled straight after its
  // decimator.
  rows[0] = {"ours (Simplify)", t, ours.faces(), distances(input, ours, samples), topologyOf(ours)};
  Tri mo = runMeshopt(in, target, t);
  rows[1] = {"meshoptimizer", t, mo.faces(), distances(input, mo, samples), topologyOf(mo)};
  // Stands in when OpenMesh is left out. Its face count of 0 is what the row loop and the last
  // ratio test for.
  rows[2] = {"OpenMesh quadric", 0.0, 0, {0.0, 0.0}, {}};
  if (withOpenMesh) {
    Tri om = runOpenMesh(in, target, t);
    rows[2] = {"OpenMesh quadric", t, om.faces(), distances(input, om, samples), topologyOf(om)};
  }
  // The input gets a row of its own, so that bad edges it already had are not blamed on a
  // decimator.
  const Topology input0 = topologyOf(in);
  std::printf("%-18s %10s %10s %14s %14s %10s %7s %6s\n", "", "time s", "faces", "Hausdorff/diag", "RMS/diag", "bad edges",
              "turned", "euler");
  std::printf("%-18s %10s %10zu %14s %14s %10zu %7zu %6ld\n", "input", "", in.faces(), "", "", input0.badEdges, input0.turned,
              input0.euler);
  for (const Row& r : rows) {
    if (!r.faces) continue;
    std::printf("%-18s %10.3f %10zu %14.6f %14.7f %10zu %7zu %6ld\n", r.who, r.time, r.faces, r.d.hausdorff / diag,
                r.d.rms / diag, r.topology.badEdges, r.topology.turned, r.topology.euler);
  }
  std::printf("ratio ours/meshopt: time %.2f (target <= 1.5), Hausdorff %.2f (target <= 1)\n", rows[0].time / rows[1].time,
              rows[0].d.hausdorff / rows[1].d.hausdorff);
  if (rows[2].faces)
    std::printf("ratio ours/OpenMesh: time %.2f, Hausdorff %.2f (target <= 1)\n", rows[0].time / rows[2].time,
                rows[0].d.hausdorff / rows[2].d.hausdorff);
}

// ---- hierarchy and rays ---------------------------------------------------------------------------

float rayBox(const float o[3], const float d[3], const float mn[3], const float mx[3]) {
  // Narrows the ray to the part inside all three pairs of planes and returns where it enters, or
  // FLT_MAX for a miss. With a box from 1 to 2 and a ray from 0 along that axis it returns 1; from
  // 1.5 it returns -0.5, so a box around the origin counts as very near. Boxes wholly behind the
  // origin fail on b >= 0.
  float a = -FLT_MAX, b = FLT_MAX;
  for (int k = 0; k < 3; ++k) {
    // A direction component of 0 gives infinities: opposite ones if the origin lies between the
    // planes, which sets no limit, and equal ones if it lies outside, which makes a exceed b or b
    // negative.
    float t1 = (mn[k] - o[k]) / d[k], t2 = (mx[k] - o[k]) / d[k];
    a = std::max(a, std::min(t1, t2));
    b = std::min(b, std::max(t1, t2));
  }
  return (b >= 0.0f && a <= b) ? a : FLT_MAX;
}

// The mapping kernel's walk, on the CPU: plane distance plus barycentric test, forward only.
float raycastFlat(const std::vector<bake::BVHNodeCL>& nodes, const std::vector<bake::Vector3>& c, const float o[3],
                  const float d[3]) {
  using bake::Vector3;
  float best = FLT_MAX;
  const Vector3 O(o[0], o[1], o[2]), D(d[0], d[1], d[2]);
  // The nodes lie in depth-first order, so no stack is needed: i + 1 goes into the node or on to
  // the next one, and jump skips everything below it. The walk ends when i passes the last node.
  size_t i = 0;
  while (i < nodes.size()) {
    const bake::BVHNodeCL& n = nodes[i];
    // One comparison does two jobs: it skips boxes that begin no nearer than the best hit, and
    // boxes that are missed, since FLT_MAX is never below best.
    if (rayBox(o, d, n.aabbMin, n.aabbMax) < best) {
      // start and end count corners, three per triangle. A node where they are equal tests nothing
      // and just leads on to the next.
      for (uint32_t k = n.start; k < n.end; k += 3) {
        const Vector3 &a = c[k], &b = c[k + 1], &cc = c[k + 2];
        // The normal is not brought to unit length: its length cancels in t, and the inside test
        // uses only signs.
        Vector3 N = bake::cross(b - a, cc - a);
        float nd = bake::dot(D, N);
        // The ray runs parallel to the triangle's plane, and the division below would have no
        // meaning.
        if (nd == 0.0f) continue;
        float t = (bake::dot(a, N) - bake::dot(O, N)) / nd;
        if (t < 0.0f || t >= best) continue;
        Vector3 p = O + D * t;
        // The point is inside if it lies on the same side of all three edges as the normal says. A
        // value of 0, right on an edge, counts as a hit, so rays don't slip between neighbours.
        // The direction of the ray plays no part, so back faces are hit as well.
        if (bake::dot(N, bake::cross(b - a, p - a)) < 0 || bake::dot(N, bake::cross(cc - b, p - b)) < 0 ||
            bake::dot(N, bake::cross(a - cc, p - cc)) < 0)
          continue;
        best = t;
      }
      ++i;
    } else {
      i = n.jump;
    }
  }
  return best;
}

void rayFigures(const char* name, const Tri& in) {
  std::printf("\n== bake hierarchy: %s, %zu triangles, one thread ==\n", name, in.faces());
  bake::Mesh mesh;
  for (size_t i = 0; i < in.positions.size(); i += 3) {
    mesh.positions.emplace_back(in.positions[i], in.positions[i + 1], in.positions[i + 2]);
    // The walk reads only nodes and corner positions; normals and UVs are filled in just to make
    // the mesh complete for flattenBvh.
    mesh.normals.emplace_back(0.0f, 0.0f, 1.0f);
    mesh.texcoords.emplace_back();
    // One corner per vertex, with the same number throughout, so the triangle indices of the input
    // can be used as corner indices unchanged.
    mesh.corners.push_back({uint32_t(i / 3), uint32_t(i / 3), uint32_t(i / 3)});
  }
  for (size_t i = 0; i < in.indices.size(); i += 3) {
    bake::Mesh::Triangle t;
    for (int k = 0; k < 3; ++k) t[k] = in.indices[i + size_t(k)];
    mesh.triangles.push_back(t);
  }
  auto t0 = Clock::now();
  // The build time covers both making the tree and flattening it, as the walk needs the flat
  // arrays.
  auto root = bake::BVH::createBinary(&mesh, 8, 8192);
  std::vector<bake::BVHNodeCL> nodes;
  std::vector<bake::Vector3> cp, cn;
  std::vector<bake::Vector2> cuv;
  bake::flattenBvh(&mesh, root.get(), nodes, cp, cn, cuv);
  const double ourBuild = seconds(t0, Clock::now());

  RTCDevice device = rtcNewDevice("threads=1");
  RTCScene scene = rtcNewScene(device);
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float* vb = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, in.positions.size() / 3));
  unsigned* ib = static_cast<unsigned*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, in.faces()));
  // Tri stores its floats and indices tightly packed, three by three, which is the 12-byte layout
  // requested above, so whole arrays can be copied.
  std::memcpy(vb, in.positions.data(), in.positions.size() * 4);
  std::memcpy(ib, in.indices.data(), in.indices.size() * 4);
  // Copying the buffers is left out; the time covers the commits, in which Embree builds its
  // hierarchy.
  t0 = Clock::now();
  rtcCommitGeometry(geom);
  rtcAttachGeometry(scene, geom);
  rtcReleaseGeometry(geom);
  rtcCommitScene(scene);
  const double embreeBuild = seconds(t0, Clock::now());

  // Rays from points near the surface towards random points of the bounding region, as the bake casts.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const size_t rays = 400000;
  std::vector<float> orig(rays * 3), dir(rays * 3);
  for (size_t r = 0; r < rays; ++r) {
    // Picks a random triangle and starts from its first corner, moved by up to 0.01 along each
    // axis.
    uint32_t v = in.indices[(rng() % in.faces()) * 3];
    float d[3] = {u(rng), u(rng), u(rng)};
    // The tiny addend keeps the division defined even for a direction of length 0.
    float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-12f;
    for (int k = 0; k < 3; ++k) {
      orig[r * 3 + size_t(k)] = in.positions[v * 3 + uint32_t(k)] + 0.01f * u(rng);
      dir[r * 3 + size_t(k)] = d[k] / l;
    }
  }
  // Results are stored rather than compared at once, so that checking stays out of both timed
  // loops.
  std::vector<float> ours(rays), theirs(rays);
  t0 = Clock::now();
  for (size_t r = 0; r < rays; ++r) ours[r] = raycastFlat(nodes, cp, &orig[r * 3], &dir[r * 3]);
  const double ourRays = seconds(t0, Clock::now());
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  t0 = Clock::now();
  for (size_t r = 0; r < rays; ++r) {
    RTCRayHit rh;
    rh.ray.org_x = orig[r * 3], rh.ray.org_y = orig[r * 3 + 1], rh.ray.org_z = orig[r * 3 + 2];
    rh.ray.dir_x = dir[r * 3], rh.ray.dir_y = dir[r * 3 + 1], rh.ray.dir_z = dir[r * 3 + 2];
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = FLT_MAX;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.flags = 0;
    rh.ray.time = 0.0f;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &context, &rh);
    // A miss becomes FLT_MAX, the same mark raycastFlat returns, so the two arrays can be compared
    // directly.
    theirs[r] = rh.hit.geomID == RTC_INVALID_GEOMETRY_ID ? FLT_MAX : rh.ray.tfar;
  }
  const double embreeRays = seconds(t0, Clock::now());
  size_t disagree = 0, hits = 0;
  for (size_t r = 0; r < rays; ++r) {
    if (theirs[r] != FLT_MAX) ++hits;
    // Counts rays where only one side hit, or where both hit but more than 1e-4 apart, relative to
    // the distance once that exceeds 1.
    if ((ours[r] == FLT_MAX) != (theirs[r] == FLT_MAX) ||
        (ours[r] != FLT_MAX && std::fabs(ours[r] - theirs[r]) > 1e-4f * std::max(1.0f, theirs[r])))
      ++disagree;
  }
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  std::printf("%-10s %12s %14s\n", "", "build s", "Mrays/s");
  std::printf("%-10s %12.3f %14.3f   (%zu nodes)\n", "ours", ourBuild, rays / ourRays / 1e6, nodes.size());
  std::printf("%-10s %12.3f %14.3f\n", "Embree 3", embreeBuild, rays / embreeRays / 1e6);
  // The two ratios read in opposite ways: below 1 is better for the build time, above 1 for the
  // rays.
  std::printf("ratio ours/Embree: build %.2f, rays per second %.2f; %zu of %zu rays hit, %zu differ beyond 1e-4\n",
              ourBuild / embreeBuild, (rays / ourRays) / (rays / embreeRays), hits, rays, disagree);
}

// ---- dilation -------------------------------------------------------------------------------------

void dilationFigures() {
  const uint32_t W = 2048, H = 2048;
  std::printf("\n== dilation: %u x %u, distance 16 ==\n", W, H);
  // Charts: random discs covering about half the map, as a packed atlas.
  std::vector<uint8_t> covered(size_t(W) * H, 0);
  std::mt19937 rng(8);
  for (int c = 0; c < 1500; ++c) {
    // Radii run from 8 to 37. Discs may overlap or reach over the border, where the loops below
    // clip them.
    int cx = int(rng() % W), cy = int(rng() % H), r = 8 + int(rng() % 30);
    for (int y = std::max(0, cy - r); y < std::min(int(H), cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min(int(W), cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) covered[size_t(x) + size_t(y) * W] = 1;
  }
  // A map made from an empty one has no texels; size and indices are then set by hand, so no mesh
  // has to be rasterised for this test.
  bake::MapUV empty(0, 0);
  bake::CompressedMapUV map(&empty);
  map.width = W;
  map.height = H;
  for (uint32_t j = 0; j < W * H; ++j)
    if (covered[j]) map.indices.push_back(j);
  std::vector<unsigned char> image(size_t(W) * H * 3, 0);
  for (uint32_t j : map.indices) {
    // Texel rows count from the bottom and picture rows from the top, so the row is turned round:
    // texel 0 goes to row 2047, byte 2047 * 2048 * 3 = 12576768.
    size_t px = ((H - 1 - j / W) * size_t(W) + j % W) * 3;
    // Red runs from 1 to 251, so a covered texel differs from the black background. Green keeps
    // only the low byte of the row number.
    image[px] = (unsigned char)(1 + j % 251);
    image[px + 1] = (unsigned char)(j / W);
    image[px + 2] = 200;
  }
  // Made once outside the timing and used by both runs, so only the dilation itself is compared.
  bake::ValidPixels valid = bake::createValidPixelsTableRGB(&map, image.data(), 0, 0, 0);
  double times[2];
  std::vector<unsigned char> results[2];
  const int threads[2] = {1, 8};
  for (int i = 0; i < 2; ++i) {
    // Dilation changes the picture in place, so each run needs a fresh copy; otherwise the second
    // would start from an already filled one.
    results[i] = image;
    auto t0 = Clock::now();
    bake::dilateRGB(results[i].data(), &map, valid, 16, threads[i]);
    times[i] = seconds(t0, Clock::now());
  }
  std::printf("1 thread %.3f s, 8 threads %.3f s, speed-up %.2f, identical bytes: %s (%.1f %% of texels kept)\n", times[0],
              times[1], times[0] / times[1], results[0] == results[1] ? "yes" : "NO",
              100.0 * double(map.indices.size()) / (double(W) * H));
}

// ---- clean-up after decimation ----------------------------------------------------------------

void cleanupFigures(const Tri& in) {
  std::printf("\n== decimation clean-up: seam-split mesh of %zu triangles ==\n", in.faces());
  // Every triangle with its own three vertices (the worst case of a seam split), 1 % zero-area.
  std::vector<Simplify::Vertex> vertices;
  std::vector<Simplify::Triangle> triangles;
  vertices.reserve(in.indices.size());
  for (size_t i = 0; i < in.indices.size(); i += 3) {
    Simplify::Triangle t;
    for (int k = 0; k < 3; ++k) {
      uint32_t v = in.indices[i + size_t(k)];
      // i goes up in threes, so this picks every hundredth triangle and gives its third corner the
      // position of the first.
      if (i % 300 == 0 && k == 2) v = in.indices[i];  // zero area
      Simplify::Vertex sv;
      sv.position = {in.positions[v * 3], in.positions[v * 3 + 1], in.positions[v * 3 + 2]};
      // The size before push_back is the index the new vertex is about to get.
      t.indices[k] = int(vertices.size());
      vertices.push_back(sv);
    }
    triangles.push_back(t);
  }
  const size_t v0 = vertices.size();
  auto t0 = Clock::now();
  size_t degenerate = decimation::removeZeroAreaTriangles(triangles, vertices);
  auto t1 = Clock::now();
  // Corners that came from the same input vertex have bit-identical positions, so comparing for
  // equality is enough to join them again.
  size_t welded = decimation::weldEqualPositions(vertices, triangles);
  auto t2 = Clock::now();
  std::printf("zero-area removal %.3f s (%zu removed), welding %.3f s (%zu -> %zu vertices), total %.3f s\n", seconds(t0, t1),
              degenerate, seconds(t1, t2), v0, v0 - welded, seconds(t0, t2));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t faces = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
  Tri sphere = fromTestMesh(atlastest::makeBumpySphere(uint32_t(faces), 1.0f));
  Tri knot = knotTube(faces);
  // A CAD export: long thin triangles, sharp edges, flat faces, genus 7 (Euler characteristic -12).
  Tri cad = readObj(QIV_REMESH_TEST_DATA "/closed-genus7.obj");
  if (argc > 2 && std::string(argv[2]) == "time") {  // decimation times only, ours and meshoptimizer
    // A twentieth of the faces is the same 5 % as in decimationFigures. The returned meshes are
    // dropped; only the times written to a and b are used.
    for (const Tri* m : {&sphere, &knot}) {
      double a, b;
      runOurs(*m, m->faces() / 20, a);
      runMeshopt(*m, m->faces() / 20, b);
      std::printf("ours %.3f s, meshoptimizer %.3f s, ratio %.2f\n", a, b, a / b);
    }
    return 0;
  }
  // Needs the sample count as a third argument; without it the program goes on to the full run
  // below.
  if (argc > 3 && std::string(argv[2]) == "distances") {  // decimation without OpenMesh, given sample count
    decimationFigures("bumpy sphere", sphere, size_t(std::strtoull(argv[3], nullptr, 10)), false);
    decimationFigures("knotted scan-like tube", knot, size_t(std::strtoull(argv[3], nullptr, 10)), false);
    decimationFigures("closed CAD solid of genus 7", cad, size_t(std::strtoull(argv[3], nullptr, 10)), false);
    return 0;
  }
  decimationFigures("bumpy sphere", sphere);
  decimationFigures("knotted scan-like tube", knot);
  decimationFigures("closed CAD solid of genus 7", cad);
  rayFigures("bumpy sphere", sphere);
  rayFigures("knotted scan-like tube", knot);
  dilationFigures();
  cleanupFigures(sphere);
  return 0;
}

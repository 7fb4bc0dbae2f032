// Decimation keeps closed meshes closed and open ones with their border loops: manifold, consistently
// oriented and of their Euler characteristic. The check counts edges on its own (every undirected edge
// used once on a border or twice inside, every directed edge once, two border edges at each border
// vertex, one fan of triangles around each vertex) and takes the Euler characteristic; distances are
// measured by brute force.
#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "DecimationTestMeshes.h"
#include "remesh/Remeshing.h"
#include "remesh/Simplify.h"
#include "scene/Model.h"

namespace {

const double kPi = 3.14159265358979323846;

std::unique_ptr<CModel> modelOf(const std::string& path) {
  auto model = std::make_unique<CModel>("source");
  model->setLocation(std::make_shared<QFile>(QString::fromStdString(path)));
  return model;
}

// The decimator's own arrays after a run to `target` triangles, as an index list; empty when the mesh
// cannot be read.
std::vector<uint32_t> simplified(const dectest::ObjMesh& in, int target) {
  Simplify::Session session;
  std::vector<uint32_t> indices;
  if (!Simplify::load_obj(dectest::writeFile("simplified.obj", dectest::objText(in, false)).c_str())) return indices;
  Simplify::simplify_mesh(target, 7.0, false);
  for (const Simplify::Triangle& t : Simplify::triangles)
    for (int k : t.indices) indices.push_back(uint32_t(k));
  Simplify::vertices.clear();
  Simplify::triangles.clear();
  Simplify::refs.clear();
  return indices;
}

// Sphere with single pole vertices and no seam column, relief `bump`.
dectest::ObjMesh closedSphere(int rings, int segments, double bump) {
  dectest::ObjMesh m;
  m.positions = {0, 0, 1};
  for (int r = 1; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const double th = kPi * r / rings, ph = 2 * kPi * s / segments;
      const double rad = 1.0 + bump * std::sin(5 * th) * std::cos(3 * ph);
      m.positions.insert(m.positions.end(), {rad * std::sin(th) * std::cos(ph), rad * std::sin(th) * std::sin(ph), rad * std::cos(th)});
    }
  m.positions.insert(m.positions.end(), {0, 0, -1});
  const int south = 1 + (rings - 1) * segments;
  auto id = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
  for (int s = 0; s < segments; ++s) {
    m.indices.insert(m.indices.end(), {0, id(1, s), id(1, s + 1)});
    m.indices.insert(m.indices.end(), {south, id(rings - 1, s + 1), id(rings - 1, s)});
  }
  for (int r = 1; r < rings - 1; ++r)
    for (int s = 0; s < segments; ++s) {
      const int a = id(r, s), b = id(r, s + 1), c = id(r + 1, s), d = id(r + 1, s + 1);
      m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
    }
  return m;
}

// Torus with relief, outward winding.
dectest::ObjMesh torus(int around, int tube, double bump) {
  dectest::ObjMesh m;
  for (int i = 0; i < around; ++i)
    for (int j = 0; j < tube; ++j) {
      const double u = 2 * kPi * i / around, v = 2 * kPi * j / tube;
      const double r = 0.35 * (1.0 + bump * std::sin(4 * u) * std::cos(3 * v));
      m.positions.insert(m.positions.end(), {(1 + r * std::cos(v)) * std::cos(u), (1 + r * std::cos(v)) * std::sin(u), r * std::sin(v)});
    }
  auto id = [&](int i, int j) { return (i % around) * tube + (j % tube); };
  for (int i = 0; i < around; ++i)
    for (int j = 0; j < tube; ++j) {
      const int a = id(i, j), b = id(i + 1, j), c = id(i, j + 1), d = id(i + 1, j + 1);
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  return m;
}

// Boundary of a set of unit cells, each cell face split into `split` x `split` squares of two
// triangles: flat faces and sharp edges as a CAD export has them. `solid(x, y, z)` says which cells
// are filled; cells must not meet only along an edge or at a corner.
dectest::ObjMesh cellSolid(int nx, int ny, int nz, int split, const std::function<bool(int, int, int)>& solid) {
  dectest::ObjMesh m;
  std::map<std::tuple<int, int, int>, int> ids;
  auto vertex = [&](int x, int y, int z) {
    auto [it, added] = ids.emplace(std::make_tuple(x, y, z), int(ids.size()));
    if (added) m.positions.insert(m.positions.end(), {double(x) / split, double(y) / split, double(z) / split});
    return it->second;
  };
  auto filled = [&](int x, int y, int z) {
    return x >= 0 && y >= 0 && z >= 0 && x < nx && y < ny && z < nz && solid(x, y, z);
  };
  for (int x = 0; x < nx; ++x)
    for (int y = 0; y < ny; ++y)
      for (int z = 0; z < nz; ++z) {
        if (!filled(x, y, z)) continue;
        for (int axis = 0; axis < 3; ++axis)
          for (int side = 0; side < 2; ++side) {
            int n[3] = {x, y, z};
            n[axis] += side ? 1 : -1;
            if (filled(n[0], n[1], n[2])) continue;
            // Face corners in the cell's fine grid: the face plane, then two in-plane axes chosen so
            // that (u, v, outward) is right-handed.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            for (int a = 0; a < split; ++a)
              for (int b = 0; b < split; ++b) {
                int c[4][3];
                const int du[4] = {a, a + 1, a + 1, a}, dv[4] = {b, b, b + 1, b + 1};
                for (int k = 0; k < 4; ++k) {
                  int base[3] = {x * split, y * split, z * split};
                  base[axis] += side ? split : 0;
                  base[u] += du[k];
                  base[v] += dv[k];
                  std::copy(base, base + 3, c[k]);
                }
                int q[4];
                for (int k = 0; k < 4; ++k) q[k] = vertex(c[k][0], c[k][1], c[k][2]);
                if (side)
                  m.indices.insert(m.indices.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
                else
                  m.indices.insert(m.indices.end(), {q[0], q[2], q[1], q[0], q[3], q[2]});
              }
          }
      }
  return m;
}

// A plate of 2 * holes + 1 by 3 cells, one cell thick, with `holes` square holes in a row.
dectest::ObjMesh plateWithHoles(int holes, int split) {
  return cellSolid(2 * holes + 1, 3, 1, split, [](int x, int y, int) { return !(y == 1 && x % 2 == 1); });
}

// Ring of square cross-section (side 2 * half) around the z axis, `segments` sections: its four flat
// or cylindrical faces are strips of long thin triangles (about 1:40 on the inner wall), as a CAD
// export writes a hole's wall. Genus 1.
dectest::ObjMesh sliverRing(int segments, double radius, double half) {
  dectest::ObjMesh m;
  const double section[4][2] = {{radius - half, -half}, {radius + half, -half}, {radius + half, half}, {radius - half, half}};
  for (int i = 0; i < segments; ++i) {
    const double u = 2 * kPi * i / segments;
    for (const auto& rz : section) m.positions.insert(m.positions.end(), {rz[0] * std::cos(u), rz[0] * std::sin(u), rz[1]});
  }
  for (int i = 0; i < segments; ++i) {
    const int j = (i + 1) % segments;
    for (int k = 0; k < 4; ++k) {
      const int a0 = 4 * i + k, a1 = 4 * i + (k + 1) % 4, b0 = 4 * j + k, b1 = 4 * j + (k + 1) % 4;
      m.indices.insert(m.indices.end(), {a0, b0, b1, a0, b1, a1});
    }
  }
  return m;
}

// Closed cylinder (radius 1, height 2) of `segments` sides: the wall a strip of triangles 1:64 at 200
// sides, each cap a fan of needles from its centre. Genus 0.
dectest::ObjMesh sliverCylinder(int segments) {
  dectest::ObjMesh m;
  m.positions = {0, 0, -1, 0, 0, 1};
  for (int i = 0; i < segments; ++i) {
    const double u = 2 * kPi * i / segments;
    m.positions.insert(m.positions.end(), {std::cos(u), std::sin(u), -1.0, std::cos(u), std::sin(u), 1.0});
  }
  for (int i = 0; i < segments; ++i) {
    const int b0 = 2 + 2 * i, t0 = b0 + 1, b1 = 2 + 2 * ((i + 1) % segments), t1 = b1 + 1;
    m.indices.insert(m.indices.end(), {b0, b1, t1, b0, t1, t0, 0, b1, b0, 1, t0, t1});
  }
  return m;
}

// Grid of nx by ny quads over [0, nx / 10] x [0, ny / 10] with relief `bump` (none: a flat plate),
// less the quads that `hole(x, y)` names; holes must not meet the outline or each other, not even at
// a corner.
dectest::ObjMesh holedSheet(int nx, int ny, double bump, const std::function<bool(int, int)>& hole) {
  dectest::ObjMesh m;
  for (int y = 0; y <= ny; ++y)
    for (int x = 0; x <= nx; ++x) {
      const double u = x / 10.0, v = y / 10.0;
      m.positions.insert(m.positions.end(), {u, v, bump * std::sin(3 * u) * std::cos(2 * v)});
    }
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) {
      if (hole(x, y)) continue;
      const int a = y * (nx + 1) + x, b = a + 1, c = a + nx + 1, d = c + 1;
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  return m;
}

// Tube of radius 1 and height `height` around the z axis, `rows` rows of `segments` quads, open at
// both ends (a band when it is one row). Relief `bump`.
dectest::ObjMesh openTube(int segments, int rows, double height, double bump) {
  dectest::ObjMesh m;
  for (int r = 0; r <= rows; ++r)
    for (int s = 0; s < segments; ++s) {
      const double u = 2 * kPi * s / segments, z = height * r / rows;
      const double rad = 1.0 + bump * std::sin(3 * u) * std::sin(kPi * z / height);
      m.positions.insert(m.positions.end(), {rad * std::cos(u), rad * std::sin(u), z});
    }
  auto id = [&](int r, int s) { return r * segments + s % segments; };
  for (int r = 0; r < rows; ++r)
    for (int s = 0; s < segments; ++s) {
      const int a = id(r, s), b = id(r, s + 1), c = id(r + 1, s), d = id(r + 1, s + 1);
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  return m;
}

// Disc of radius 1 on a dome of height `dome`: a centre vertex, `rings` rings of `segments` vertices.
dectest::ObjMesh disc(int rings, int segments, double dome) {
  dectest::ObjMesh m;
  m.positions = {0, 0, dome};
  for (int r = 1; r <= rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const double rad = double(r) / rings, u = 2 * kPi * s / segments;
      m.positions.insert(m.positions.end(), {rad * std::cos(u), rad * std::sin(u), dome * (1 - rad * rad)});
    }
  auto id = [&](int r, int s) { return 1 + (r - 1) * segments + s % segments; };
  for (int s = 0; s < segments; ++s) m.indices.insert(m.indices.end(), {0, id(1, s), id(1, s + 1)});
  for (int r = 1; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      const int a = id(r, s), b = id(r, s + 1), c = id(r + 1, s), d = id(r + 1, s + 1);
      m.indices.insert(m.indices.end(), {a, c, d, a, d, b});
    }
  return m;
}

// Open strip one quad wide along a wave: every vertex is on its single border loop.
dectest::ObjMesh ribbon(int quads) {
  dectest::ObjMesh m;
  for (int i = 0; i <= quads; ++i) {
    const double x = 4.0 * i / quads;
    m.positions.insert(m.positions.end(), {x, 0.3 * std::sin(2 * x), 0.0, x, 0.3 * std::sin(2 * x), 0.1});
  }
  for (int i = 0; i < quads; ++i) {
    const int a = 2 * i, b = a + 2, c = a + 1, d = a + 3;
    m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
  }
  return m;
}

dectest::ObjMesh looseTriangle() {
  dectest::ObjMesh m;
  m.positions = {0, 0, 0, 0.2, 0, 0, 0, 0.2, 0.05};
  m.indices = {0, 1, 2};
  return m;
}

// Both meshes in one, the second moved 3 along x.
dectest::ObjMesh besideEachOther(dectest::ObjMesh a, const dectest::ObjMesh& b) {
  const int base = int(a.positions.size() / 3);
  for (size_t i = 0; i < b.positions.size(); ++i) a.positions.push_back(b.positions[i] + (i % 3 == 0 ? 3.0 : 0.0));
  for (int k : b.indices) a.indices.push_back(base + k);
  return a;
}

dectest::ObjMesh readObj(const std::string& path) {
  dectest::ObjMesh m;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    s.imbue(std::locale::classic());
    std::string key;
    s >> key;
    if (key == "v") {
      double x, y, z;
      s >> x >> y >> z;
      m.positions.insert(m.positions.end(), {x, y, z});
    } else if (key == "f") {
      int a, b, c;
      s >> a >> b >> c;
      m.indices.insert(m.indices.end(), {a - 1, b - 1, c - 1});
    }
  }
  return m;
}

struct Topology {
  size_t faces = 0, vertices = 0, edges = 0;
  size_t borderEdges = 0;        // undirected edges of one triangle
  size_t nonManifoldEdges = 0;   // undirected edges of three or more triangles
  size_t badDirected = 0;        // directed edges used more than once (a triangle turned over)
  size_t badBorderVertices = 0;  // vertices on a number of border edges other than none or two
  size_t pinchedVertices = 0;    // vertices whose triangles are not one fan joined through edges
  size_t borderLoops = 0;        // connected sets of border edges
  long euler() const { return long(vertices) - long(edges) + long(faces); }
};

Topology topologyOf(const std::vector<uint32_t>& indices) {
  Topology t;
  std::map<std::pair<uint32_t, uint32_t>, int> directed, undirected;
  std::map<uint32_t, std::vector<size_t>> fans;  // triangles around each vertex
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    ++t.faces;
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = indices[i + size_t(k)], b = indices[i + size_t((k + 1) % 3)];
      fans[a].push_back(i);
      ++directed[{a, b}];
      ++undirected[{std::min(a, b), std::max(a, b)}];
    }
  }
  for (const auto& e : directed) t.badDirected += e.second != 1;
  std::map<uint32_t, int> borderDegree;
  std::map<uint32_t, uint32_t> loopOf;  // union-find over the border vertices
  std::function<uint32_t(uint32_t)> root = [&](uint32_t v) { return loopOf[v] == v ? v : loopOf[v] = root(loopOf[v]); };
  for (const auto& e : undirected) {
    t.nonManifoldEdges += e.second > 2;
    if (e.second != 1) continue;
    ++t.borderEdges;
    for (uint32_t v : {e.first.first, e.first.second})
      if (borderDegree[v]++ == 0) loopOf[v] = v;
    loopOf[root(e.first.first)] = root(e.first.second);
  }
  for (const auto& d : borderDegree) t.badBorderVertices += d.second != 2;
  for (const auto& l : loopOf) t.borderLoops += root(l.first) == l.first;
  // A fan: the triangles at v joined when they share an edge at v; more than one group is a pinch.
  for (const auto& [v, fan] : fans) {
    std::vector<size_t> group(fan.size());
    for (size_t a = 0; a < fan.size(); ++a) group[a] = a;
    std::function<size_t(size_t)> top = [&](size_t a) { return group[a] == a ? a : group[a] = top(group[a]); };
    auto others = [&](size_t tri) {
      std::set<uint32_t> o;
      for (int k = 0; k < 3; ++k)
        if (indices[tri + size_t(k)] != v) o.insert(indices[tri + size_t(k)]);
      return o;
    };
    for (size_t a = 0; a < fan.size(); ++a)
      for (size_t b = a + 1; b < fan.size(); ++b) {
        const std::set<uint32_t> oa = others(fan[a]), ob = others(fan[b]);
        if (std::any_of(oa.begin(), oa.end(), [&](uint32_t c) { return ob.count(c) != 0; })) group[top(a)] = top(b);
      }
    size_t groups = 0;
    for (size_t a = 0; a < fan.size(); ++a) groups += top(a) == a;
    t.pinchedVertices += groups > 1;
  }
  t.vertices = fans.size();
  t.edges = undirected.size();
  return t;
}

std::vector<uint32_t> indicesOf(const dectest::ObjMesh& m) { return {m.indices.begin(), m.indices.end()}; }

double pointTriangleDistance(const glm::dvec3& p, const glm::dvec3& a, const glm::dvec3& b, const glm::dvec3& c) {
  // Closest point by regions (Ericson, Real-Time Collision Detection 5.1.5).
  const glm::dvec3 ab = b - a, ac = c - a, ap = p - a;
  const double d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return glm::length(p - a);
  const glm::dvec3 bp = p - b;
  const double d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return glm::length(p - b);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return glm::length(p - (a + ab * (d1 / (d1 - d3))));
  const glm::dvec3 cp = p - c;
  const double d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return glm::length(p - c);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return glm::length(p - (a + ac * (d2 / (d2 - d6))));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
    return glm::length(p - (b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)))));
  const double denom = 1 / (va + vb + vc);
  return glm::length(p - (a + ab * (vb * denom) + ac * (vc * denom)));
}

// Farthest input vertex from the result, over the input's bounding-box diagonal.
double farthestInputVertex(const dectest::ObjMesh& in, const CMeshData& out) {
  glm::dvec3 lo(1e300), hi(-1e300);
  for (size_t i = 0; i < in.positions.size(); i += 3) {
    const glm::dvec3 p(in.positions[i], in.positions[i + 1], in.positions[i + 2]);
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  double worst = 0;
  for (size_t i = 0; i < in.positions.size(); i += 3) {
    const glm::dvec3 p(in.positions[i], in.positions[i + 1], in.positions[i + 2]);
    double best = 1e300;
    for (size_t k = 0; k + 2 < out.indices.size(); k += 3)
      best = std::min(best, pointTriangleDistance(p, glm::dvec3(out.positions[out.indices[k]]),
                                                  glm::dvec3(out.positions[out.indices[k + 1]]),
                                                  glm::dvec3(out.positions[out.indices[k + 2]])));
    worst = std::max(worst, best);
  }
  return worst / glm::length(hi - lo);
}

struct ClosedCase {
  const char* name;
  std::function<dectest::ObjMesh()> make;
  int genus;
  double maxDistance;  // farthest input vertex from the result, over the diagonal
  double maxShare;     // most triangles left, as a share of the input's
};

}  // namespace

TEST(DecimateClosed, StaysClosedManifoldOrientedAndKeepsItsGenus) {
  // The plates are cut to a few dozen triangles: their bound is about a third of a cell. The meshes
  // made of long thin triangles (the CAD export, the ring, the cylinder) must come near the 5 % asked
  // for: OpenMesh's quadric decimator takes each of them to 5 % with the topology kept (402 of 8066,
  // 160 of 3200, 40 of 800), so twice that leaves room for the collapses our stricter tests refuse.
  // Their distance bounds are about twice that of OpenMesh's results (0.026, 0.009, 0.022).
  const ClosedCase cases[] = {
      {"bumpy sphere", [] { return closedSphere(40, 80, 0.05); }, 0, 0.05, 0.6},
      {"bumpy torus", [] { return torus(120, 40, 0.1); }, 1, 0.05, 0.6},
      {"plate with one hole", [] { return plateWithHoles(1, 4); }, 1, 0.1, 0.6},
      {"plate with three holes", [] { return plateWithHoles(3, 2); }, 3, 0.1, 0.6},
      {"plate with five holes", [] { return plateWithHoles(5, 2); }, 5, 0.1, 0.6},
      {"CAD solid of genus 7", [] { return readObj(QIV_REMESH_TEST_DATA "/closed-genus7.obj"); }, 7, 0.05, 0.1},
      {"ring of sliver strips", [] { return sliverRing(400, 1.0, 0.25); }, 1, 0.02, 0.1},
      {"cylinder of sliver strips and fans", [] { return sliverCylinder(200); }, 0, 0.05, 0.1},
  };
  for (const ClosedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const dectest::ObjMesh in = c.make();
    const Topology before = topologyOf(indicesOf(in));
    ASSERT_EQ(before.borderEdges + before.nonManifoldEdges + before.pinchedVertices, 0u);
    ASSERT_EQ(before.badDirected, 0u);
    ASSERT_EQ(before.euler(), 2 - 2 * c.genus);
    Remeshing r;
    const CMeshData out = r.Decimate(modelOf(dectest::writeFile("closed.obj", dectest::objText(in, false))).get());
    ASSERT_GT(out.indices.size(), 0u);
    EXPECT_LE(double(out.indices.size()), double(in.indices.size()) * c.maxShare);
    const Topology after = topologyOf(out.indices);
    EXPECT_EQ(after.borderEdges, 0u);
    EXPECT_EQ(after.nonManifoldEdges, 0u);
    EXPECT_EQ(after.pinchedVertices, 0u);
    EXPECT_EQ(after.badDirected, 0u);
    EXPECT_EQ(after.euler(), 2 - 2 * c.genus);
    EXPECT_EQ(after.vertices, out.vertexCount);
    EXPECT_LT(farthestInputVertex(in, out), c.maxDistance);
  }
}

// Collapses at target 0 go on only while the surface stays closed: a tetrahedron is as far as it goes.
TEST(DecimateClosed, TargetZeroStopsAtTheSmallestClosedSurface) {
  const Topology after = topologyOf(simplified(closedSphere(6, 8, 0.0), 0));
  EXPECT_GE(after.faces, 4u);
  EXPECT_EQ(after.borderEdges, 0u);
  EXPECT_EQ(after.nonManifoldEdges, 0u);
  EXPECT_EQ(after.pinchedVertices, 0u);
  EXPECT_EQ(after.badDirected, 0u);
  EXPECT_EQ(after.euler(), 2);
}

namespace {

struct OpenCase {
  const char* name;
  std::function<dectest::ObjMesh()> make;
  long euler;  // 2 - 2 genus - loops, summed over the pieces
  size_t loops;
};

struct OpenTarget {
  const char* name;
  double share;  // of the input's triangles
  bool viewer;   // through Remeshing::Decimate, which asks for 5 %
};

}  // namespace

// Collapses along a border and beside it keep every border loop a simple loop, keep loops apart and
// never close one: to half, to the 5 % the viewer asks for (its whole path, welding included) and as
// far as the decimator goes.
TEST(DecimateOpen, KeepsItsBorderLoopsManifoldOrientedAndItsEulerCharacteristic) {
  const auto squareHoles = [](int x, int y) {  // three 4 x 4 holes in a row
    return y >= 4 && y < 8 && x % 8 >= 3 && x % 8 < 7 && x < 24;
  };
  const OpenCase cases[] = {
      {"flat plate with three holes", [&] { return holedSheet(26, 12, 0.0, squareHoles); }, -2, 4},
      {"wavy sheet with three holes", [&] { return holedSheet(26, 12, 0.2, squareHoles); }, -2, 4},
      {"open cylinder", [] { return openTube(60, 20, 2.0, 0.05); }, 0, 2},
      {"domed disc", [] { return disc(20, 60, 0.3); }, 1, 1},
      {"flat disc", [] { return disc(12, 40, 0.0); }, 1, 1},
      {"ribbon", [] { return ribbon(200); }, 1, 1},
      {"band", [] { return openTube(120, 1, 0.2, 0.0); }, 0, 2},
      {"disc and a loose triangle", [] { return besideEachOther(disc(12, 40, 0.2), looseTriangle()); }, 2, 2},
  };
  const OpenTarget targets[] = {{"to half", 0.5, false}, {"the viewer's 5 %", 0.05, true}, {"as far as it goes", 0.0, false}};
  for (const OpenCase& c : cases) {
    const dectest::ObjMesh in = c.make();
    const Topology before = topologyOf(indicesOf(in));
    SCOPED_TRACE(c.name);
    ASSERT_EQ(before.nonManifoldEdges + before.badDirected + before.badBorderVertices + before.pinchedVertices, 0u);
    ASSERT_EQ(before.euler(), c.euler);
    ASSERT_EQ(before.borderLoops, c.loops);
    for (const OpenTarget& target : targets) {
      SCOPED_TRACE(target.name);
      std::vector<uint32_t> out;
      if (target.viewer) {
        Remeshing r;
        out = r.Decimate(modelOf(dectest::writeFile("open.obj", dectest::objText(in, false))).get()).indices;
      } else {
        out = simplified(in, int(double(in.triangleCount()) * target.share));
      }
      const Topology after = topologyOf(out);
      EXPECT_LT(after.faces, in.triangleCount());
      EXPECT_EQ(after.nonManifoldEdges, 0u);
      EXPECT_EQ(after.badDirected, 0u);
      EXPECT_EQ(after.badBorderVertices, 0u);
      EXPECT_EQ(after.pinchedVertices, 0u);
      EXPECT_EQ(after.borderLoops, c.loops);
      EXPECT_EQ(after.euler(), c.euler);
    }
  }
}

// Polygon triangulation, polygon output, vertex placement, and whole extractions
// of analytic fields on adaptive trees (no solver): closed, consistently oriented
// meshes of the right genus, the same at one and many threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "EvalTestUtil.h"
#include "MeshCheck.h"
#include "core/Error.h"
#include "extract/IsoSurfaceExtractor.h"
#include "extract/MinimalAreaTriangulation.h"

using namespace surface_fit;
using namespace sfeval;

namespace {

using Triangles = std::vector<SimplexIndex<2>>;

// Adds up the areas with the same Area function that the exhaustive search below uses, so the two
// totals differ only by the rounding of another summation order.
double TotalArea(const std::vector<Point3D>& p, const Triangles& t)
{
    double s = 0;
    for (const auto& tri : t)
        s += _MinimalAreaTriangulation<double, 3>::Area(p[tri[0]], p[tri[1]], p[tri[2]]);
    return s;
}

// Drops both the order of the triangles and the order of the corners inside each one, so two
// triangulations compare equal when they cut the polygon the same way, whatever their winding.
std::set<std::set<int>> AsSet(const Triangles& t)
{
    std::set<std::set<int>> s;
    for (const auto& tri : t)
        s.insert({tri[0], tri[1], tri[2]});
    return s;
}

// Every triangulation of the sub-polygon i .. j (indices in order) by exhaustion.
void Enumerate(int i, int j, std::vector<std::vector<std::set<int>>>& out)
{
    // The recursion hands in fresh vectors, but a caller may reuse one: old results never mix with
    // the new ones.
    out.clear();
    // A single edge has exactly one triangulation, the empty one. It must be pushed as an entry,
    // because the product of left and right below would otherwise have nothing to combine and lose
    // every split next to an edge.
    if (j - i < 2)
    {
        out.push_back({});
        return;
    }
    // The edge i-j belongs to exactly one triangle, and k runs over its possible third corners, so
    // no triangulation comes up twice. For 0 .. 3, k = 1 gives {1,2,3} and {0,1,3}, while k = 2
    // gives {0,1,2} and {0,2,3}.
    for (int k = i + 1; k < j; k++)
    {
        std::vector<std::vector<std::set<int>>> left, right;
        Enumerate(i, k, left);
        Enumerate(k, j, right);
        for (auto& l : left)
            for (auto& r : right)
            {
                std::vector<std::set<int>> t = l;
                t.insert(t.end(), r.begin(), r.end());
                t.push_back({i, k, j});
                out.push_back(t);
            }
    }
}

} // namespace

// Compares the routine with a brute-force minimum over all triangulations, from 5 of them for a
// pentagon to 132 for eight corners. Both the total area and the chosen triangles must agree.
TEST(MinimalAreaTriangulationTest, EqualsExhaustiveEnumeration)
{
    // The fixed seed makes a failing trial repeatable; the trace message gives its n and trial
    // number.
    std::mt19937 rng(5);
    std::normal_distribution<double> N(0, 1);
    // Triangles and quads are left out here; the next test holds them to fixed answers.
    for (int n = 5; n <= 8; n++)
        for (int trial = 0; trial < 25; trial++)
        {
            SCOPED_TRACE(testing::Message() << "n " << n << " trial " << trial);
            std::vector<Point3D> p;
            for (int k = 0; k < n; k++)
            {
                double a = 2 * M_PI * k / n;
                // A wobbly, non-planar loop.
                p.push_back(Point3D(std::cos(a) + 0.3 * N(rng), std::sin(a) + 0.3 * N(rng), 0.4 * N(rng)));
            }
            Triangles t = MinimalAreaTriangulation<double, 3>(p.data(), p.size());
            // Any triangulation of n corners has n - 2 triangles. This is checked first, since a
            // short list could also have a small total area.
            ASSERT_EQ(static_cast<int>(t.size()), n - 2);
            std::vector<std::vector<std::set<int>>> all;
            Enumerate(0, n - 1, all);
            double best = 1e300;
            std::set<std::set<int>> bestSet;
            for (auto& tri : all)
            {
                double a = 0;
                for (auto& s : tri)
                {
                    // The set hands out its indices in ascending order, which may change the
                    // winding but not the area.
                    std::vector<int> v(s.begin(), s.end());
                    a += _MinimalAreaTriangulation<double, 3>::Area(p[v[0]], p[v[1]], p[v[2]]);
                }
                // The strict comparison keeps the first of equal totals. The random offsets make
                // exact ties practically impossible, which is what allows the comparison of the
                // triangles themselves below.
                if (a < best)
                    best = a, bestSet = std::set<std::set<int>>(tri.begin(), tri.end());
            }
            EXPECT_NEAR(TotalArea(p, t), best, 1e-12 * best);
            EXPECT_EQ(AsSet(t), bestSet);
        }
}

// Pins exact triangles and their corner order for the small cases, where the choice between equal
// areas matters, and then the degenerate inputs.
TEST(MinimalAreaTriangulationTest, FixedRulesAndWorkedCases)
{
    // The points are taken by value, so the pointer passed on stays valid for the whole call.
    auto tri = [](std::vector<Point3D> p) { return MinimalAreaTriangulation<double, 3>(p.data(), p.size()); };
    // ASSERT_EQ needs a function that returns void, and on a size mismatch it leaves only this
    // lambda, before the loop could read past the end of the shorter list.
    auto same = [](const Triangles& t, std::vector<std::array<int, 3>> want) {
        ASSERT_EQ(t.size(), want.size());
        for (size_t i = 0; i < t.size(); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(t[i][k], want[i][static_cast<size_t>(k)]) << i << " " << k;
    };
    same(tri({Point3D(0, 0, 0), Point3D(1, 0, 0), Point3D(0, 1, 0)}), {{0, 1, 2}});
    // (2, 3, 0) has squared area 2.25 against 1 for (3, 1, 2).
    same(tri({Point3D(0, 0, 0), Point3D(1, 0, 0), Point3D(1, 1, 0), Point3D(-1, 2, 0)}), {{0, 1, 3}, {3, 1, 2}});
    // The unit square ties: the first split.
    same(tri({Point3D(0, 0, 0), Point3D(1, 0, 0), Point3D(1, 1, 0), Point3D(0, 1, 0)}), {{0, 1, 2}, {2, 3, 0}});
    // Regular pentagon: three triangles, the first on the base (1, 0).
    std::vector<Point3D> pentagon;
    // Corners run counter-clockwise from (1, 0), so corner k sits at 72 k degrees.
    for (int k = 0; k < 5; k++)
        pentagon.push_back(Point3D(std::cos(2 * M_PI * k / 5), std::sin(2 * M_PI * k / 5), 0));
    Triangles t = tri(pentagon);
    // Only the base of the first triangle is pinned. The five triangulations of a regular pentagon
    // are congruent, so rounding decides among them and the apex is left open.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0][0], 1);
    EXPECT_EQ(t[0][2], 0);
    // All points equal: every area 0, still n - 2 triangles; collinear triples add 0.
    Triangles flat = tri(std::vector<Point3D>(7, Point3D(0.5, 0.5, 0.5)));
    EXPECT_EQ(flat.size(), 5u);
    using MAT = _MinimalAreaTriangulation<double, 3>;
    // The edge vectors (1, 1, 1) and (3, 3, 3) are parallel and small integers are exact in
    // doubles, so the result is compared with 0 without a tolerance.
    EXPECT_EQ(MAT::Area(Point3D(0, 0, 0), Point3D(1, 1, 1), Point3D(3, 3, 3)), 0);
}

namespace {

// Puts x into the normal as well, so an averaged vertex shows whether its data was averaged along
// with its position.
PlyVertexWithData At(double x, double y, double z)
{
    PlyVertexWithData v;
    v.point = Point3D(x, y, z);
    v.data.normal() = Point3D(x, 0, 0);
    return v;
}

// Reads the mesh back as plain index lists. It rewinds the mesh first and then calls nextPolygon
// exactly polygonCount times, so it can be called again on the same mesh.
std::vector<std::vector<int>> Polygons(CoredVectorMeshData<PlyVertexWithData>& mesh)
{
    std::vector<std::vector<int>> out;
    mesh.resetIterator();
    std::vector<CoredVertexIndex> p;
    for (int i = 0, n = mesh.polygonCount(); i < n; i++)
    {
        mesh.nextPolygon(p);
        std::vector<int> v;
        for (auto& c : p)
            v.push_back(c.inCore ? c.idx : c.idx);
        out.push_back(v);
    }
    return out;
}

} // namespace

// Each block uses its own mesh and one way of writing a loop: whole polygon, single triangle, fan
// around a centre, or minimal-area triangles. The return value is the number of polygons added,
// and every way reverses the order of the input loop.
TEST(IsoPolygons, PolygonsTrianglesFansAndTriangulations)
{
    using E = IsoSurfaceExtractor;
    auto polygon = [](std::vector<PlyVertexWithData> vs) {
        std::vector<std::pair<int, PlyVertexWithData>> p;
        // The vertex numbers start at 10, so a centre vertex, which gets a number of its own from
        // the mesh, can't be mistaken for a corner.
        for (size_t i = 0; i < vs.size(); i++)
            p.emplace_back(static_cast<int>(10 + i), vs[i]);
        return p;
    };
    {
        CoredVectorMeshData<PlyVertexWithData> mesh;
        int count = 0;
        auto quad = polygon({At(0, 0, 0), At(1, 0, 0), At(1, 1, 0), At(0, 1, 0)});
        EXPECT_EQ(E::_AddIsoPolygons(mesh, quad, true, true, count), 1);
        // Polygon output passes a loop of two vertices through unchanged except for its order.
        // Triangle output, in the next block, drops it and returns 0.
        auto two = polygon({At(0, 0, 0), At(1, 0, 0)});
        EXPECT_EQ(E::_AddIsoPolygons(mesh, two, true, false, count), 1);
        auto polys = Polygons(mesh);
        ASSERT_EQ(polys.size(), 2u);
        EXPECT_EQ(polys[0], (std::vector<int>{13, 12, 11, 10}));
        EXPECT_EQ(polys[1], (std::vector<int>{11, 10}));
        // No centre vertex was added, so the running count stays at 0.
        EXPECT_EQ(count, 0);
    }
    {
        CoredVectorMeshData<PlyVertexWithData> mesh;
        int count = 0;
        // All three corners share z = 0 and barycentres are on, yet a triangle is written as it
        // is: a centre would only split it for nothing.
        auto triangle = polygon({At(0, 0, 0), At(1, 0, 0), At(0, 1, 0)});
        EXPECT_EQ(E::_AddIsoPolygons(mesh, triangle, false, true, count), 1);
        auto two = polygon({At(0, 0, 0), At(1, 0, 1)});
        EXPECT_EQ(E::_AddIsoPolygons(mesh, two, false, true, count), 0);
        auto polys = Polygons(mesh);
        ASSERT_EQ(polys.size(), 1u);
        EXPECT_EQ(polys[0], (std::vector<int>{12, 11, 10}));
    }
    {
        // Opposite corners of the square share x: a centre vertex and a fan of four.
        CoredVectorMeshData<PlyVertexWithData> mesh;
        // The counter and the vertex number are separate things. The count goes from 5 to 6 for
        // the one added vertex, while the triangles below refer to that vertex as 0, its place in
        // this still empty mesh.
        int count = 5;
        auto quad = polygon({At(0, 0, 0), At(1, 0, 0.1), At(2, 1, 0.2), At(1, 1, 0.3)});
        EXPECT_EQ(E::_AddIsoPolygons(mesh, quad, false, true, count), 4);
        EXPECT_EQ(count, 6);
        ASSERT_EQ(mesh.outOfCorePointCount(), 1);
        mesh.resetIterator();
        PlyVertexWithData c;
        mesh.nextOutOfCorePoint(c);
        // The centre is the mean of the four corners: x = (0 + 1 + 2 + 1) / 4 = 1, y = (0 + 0 + 1
        // + 1) / 4 = 0.5 and z = 0.6 / 4 = 0.15. The normal is averaged the same way, so its x is
        // 1 too.
        EXPECT_DOUBLE_EQ(c.point[0], 1);
        EXPECT_DOUBLE_EQ(c.point[1], 0.5);
        EXPECT_DOUBLE_EQ(c.point[2], 0.15);
        EXPECT_DOUBLE_EQ(c.data.normal()[0], 1);
        auto polys = Polygons(mesh);
        ASSERT_EQ(polys.size(), 4u);
        // Triangle i joins corner i, the centre and the next corner, and the modulo closes the
        // fan: the last one is {13, 0, 10}. With the centre in the middle, the outer edge runs
        // from i + 1 to i, the reversed direction of the loop.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(polys[static_cast<size_t>(i)], (std::vector<int>{10 + i, 0, 10 + (i + 1) % 4}));
    }
    {
        // No shared coordinate (or no barycentres): the reversed minimal-area triangles.
        CoredVectorMeshData<PlyVertexWithData> mesh;
        int count = 0;
        auto quad = polygon({At(0, 0, 0), At(1, 0.1, 0.01), At(1.2, 1.1, 0.02), At(-1, 2, 0.03)});
        std::vector<Point3D> pts;
        for (auto& v : quad)
            pts.push_back(v.second.point);
        // The expected cut comes from the same routine that the extractor is compared with, so
        // this block checks the mapping to vertex numbers and the reversal, not that the area is
        // minimal.
        Triangles t = MinimalAreaTriangulation<double, 3>(pts.data(), pts.size());
        EXPECT_EQ(E::_AddIsoPolygons(mesh, quad, false, true, count), 2);
        EXPECT_EQ(mesh.outOfCorePointCount(), 0);
        auto polys = Polygons(mesh);
        ASSERT_EQ(polys.size(), 2u);
        for (size_t i = 0; i < 2; i++)
            EXPECT_EQ(polys[i], (std::vector<int>{10 + t[i][2], 10 + t[i][1], 10 + t[i][0]}));
    }
}

// Covers the two parts that decide whether neighbouring cells share a vertex: the position of the
// crossing along an edge, and the key under which the edge or face is stored.
TEST(IsoVertices, RootsWarningsAndKeys)
{
    using E = IsoSurfaceExtractor;
    // The linear root is (0 - x0) / (x1 - x0) = (0 + 1) / (3 + 1) = 0.25.
    EXPECT_DOUBLE_EQ(E::_IsoRoot(-1, 3, false, 0, 0, 0.25, 0), 0.25);
    // Equal end slopes reduce the fit to the linear root.
    EXPECT_DOUBLE_EQ(E::_IsoRoot(-1, 3, true, 7, 7, 0.25, 0), 0.25);
    // A curved fit: P(t) = x0 + d0 t + c2 t^2 with P(0) = x0, P(1) = x1.
    double t = E::_IsoRoot(-1, 1, true, 0.5, 1.5, 1, 0);
    // The slopes are scaled so that their mean equals the rise x1 - x0, which removes the cubic
    // term of the fit. Here s = 2, d0 = 1, d1 = 3 and c2 = 6 - 3 - 2 = 1, so P(t) = -1 + t + t^2
    // with its root near 0.618.
    double s = (1 - -1) / (0.5 * (0.5 + 1.5)), d0 = 0.5 * s, d1 = 1.5 * s, c2 = 3 * 2 - d1 - 2 * d0;
    EXPECT_NEAR(-1 + d0 * t + c2 * t * t, 0, 1e-12);
    testing::internal::CaptureStderr();
    // A root exactly on an end of the edge is still returned, 0 for the first call and 1 for the
    // second, and each call leaves one warning. The whole text is compared, so an additional
    // message would fail the test too.
    EXPECT_EQ(E::_IsoRoot(0, 3, false, 0, 0, 1, 0), 0);
    EXPECT_EQ(E::_IsoRoot(-2, 0, false, 0, 0, 1, 0), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[WARNING] Bad average root: 0.000000\n\t(0.000000 3.000000) (0.000000)\n"
                   "[WARNING] Bad average root: 1.000000\n\t(-2.000000 0.000000) (0.000000)\n");
    testing::internal::CaptureStderr();
    // NaN gives no sign change to interpolate, so the call throws instead of returning a position
    // that would spread through the mesh.
    EXPECT_THROW(E::_IsoRoot(NAN, 1, false, 0, 0, 1, 0), InternalError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] Not a zero-crossing root: nan 1\n");

    // Keys: one geometric edge from its four cells; a coarse edge and its halves differ.
    SliceData::SetHyperCubeTables();
    RegularTreeNode root;
    // Two levels of children are needed: the first gives the coarse edges, the second the finer
    // edges on the same lines.
    root.initChildren(nullptr);
    for (int c = 0; c < 8; c++)
        root.children()[c].initChildren(nullptr);
    const RegularTreeNode* kids = root.children();
    int idx[3];
    // The z edge through the centre of the root: edge 7 of child 0, 6 of child 1, 5 of 2, 4 of 3.
    long long k0 = E::_VertexData::EdgeIndex(&kids[0], 7, 3, idx);
    // The positions count half cells of depth 3, so the root is 16 units wide. The edge lies at x
    // = y = 8 and runs from 0 to 8 in z; its midpoint 4 identifies it.
    EXPECT_EQ(idx[0], 8);
    EXPECT_EQ(idx[1], 8);
    EXPECT_EQ(idx[2], 4);
    EXPECT_EQ(E::_VertexData::EdgeIndex(&kids[1], 6, 3, idx), k0);
    EXPECT_EQ(E::_VertexData::EdgeIndex(&kids[2], 5, 3, idx), k0);
    EXPECT_EQ(E::_VertexData::EdgeIndex(&kids[3], 4, 3, idx), k0);
    // The upper half of the coarse edge runs from 4 to 8 and has its midpoint at 6 instead of 4.
    // Edges of different depths on one line thus get different keys, which lets each hold its own
    // vertex.
    long long half0 = E::_VertexData::EdgeIndex(&kids[0].children()[7], 7, 3, idx);
    long long half1 = E::_VertexData::EdgeIndex(&kids[4].children()[3], 7, 3, idx);
    EXPECT_NE(half0, k0);
    EXPECT_NE(half1, k0);
    EXPECT_NE(half0, half1);
    // Faces: the same key from both cells.
    EXPECT_EQ(E::_VertexData::FaceIndex(&kids[0], 3, 3, idx), E::_VertexData::FaceIndex(&kids[1], 2, 3, idx));
    EXPECT_EQ(E::_VertexData::FaceIndex(&kids[0], 5, 3, idx), E::_VertexData::FaceIndex(&kids[4], 0, 3, idx));
    // At the largest depth the keys allow, the far corner still fits its 21 bits.
    RegularTreeNode deep;
    deep.depth = 19;
    deep.off[0] = deep.off[1] = deep.off[2] = 0xffff;
    E::_VertexData::EdgeIndex(&deep, 11, E::MaxKeyDepth, idx);
    EXPECT_LT(idx[1], 1 << 21);
    EXPECT_LT(idx[2], 1 << 21);
    root.cleanChildren(nullptr);
}

namespace {

// The result of one extraction. vertices[i] is the position of full[i], and the polygons index
// both lists.
struct Extraction
{
    std::vector<Point3D> vertices;
    std::vector<PlyVertexWithData> full;
    std::vector<std::vector<int>> polygons;
    IsoSurfaceExtractor::IsoStats stats;
    MeshReport report;
};

// Runs one extraction into a fresh mesh and copies everything out of it before the mesh goes away.
// The defaults give triangles, outward orientation, non-linear roots and barycentres, without
// sample data.
Extraction Extract(const FEMTree& tree, const DenseNodeData<double>& c, double iso, bool polygonMesh = false,
                   bool flip = false, const SparseNodeData<FEMTree::DataFieldValue>* data = nullptr,
                   bool nonLinear = true, bool barycenter = true)
{
    Extraction e;
    CoredVectorMeshData<PlyVertexWithData> mesh;
    SetVertexFunction set = [](PlyVertexWithData& v, Point3D p, double, MultiPointStreamData d) {
        v.point = p;
        v.data = d;
    };
    // The order of the flags differs from that of this helper's parameters: root fit and
    // barycentres come first here, polygon output and flip last.
    e.stats = ExtractIsoSurface(tree, nullptr, data, c, iso, mesh, set, nonLinear, barycenter, polygonMesh, flip);
    mesh.resetIterator();
    PlyVertexWithData v;
    while (mesh.nextOutOfCorePoint(v))
    {
        e.full.push_back(v);
        e.vertices.push_back(v.point);
    }
    e.polygons = Polygons(mesh);
    e.report = AnalyzeMesh(e.vertices, e.polygons);
    return e;
}

// Fields positive inside, with the level Iso on the surface: the Dirichlet boundary
// (value 0) then lies on the outside's side of the level.
constexpr double Iso = 0.1;

// The field falls by 1 per unit of distance from the centre, so |field - Iso| is the distance to
// the sphere. With r = 0.3 it is 0.4 at the centre, 0.1 on the sphere and 0 at distance 0.4.
double SphereField(const Point3D& p, const Point3D& c, double r)
{
    return Iso + r - std::sqrt(Point3D::SquareNorm(p - c));
}

// ring and q[2] give the offset from the centre circle of the tube. On that circle the value is
// Iso + r = 0.2 for r = 0.1; at the centre of the hole it is 0.1 + 0.1 - 0.25 = -0.05, which is
// outside.
double TorusField(const Point3D& p, const Point3D& c, double R, double r)
{
    Point3D q = p - c;
    double ring = std::sqrt(q[0] * q[0] + q[1] * q[1]) - R;
    return Iso + r - std::sqrt(ring * ring + q[2] * q[2]);
}

struct AnalyticCase
{
    const char* name;
    bool torus;
};
// GoogleTest finds this by argument-dependent lookup and prints the shape's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const AnalyticCase& c, std::ostream* os) { *os << c.name; }

// One tree and field per shape, shared by the tests of that shape.
struct AnalyticFixture
{
    static constexpr double R = 0.25, r = 0.1;
    Point3D centre{0.51, 0.49, 0.5};
    std::unique_ptr<TestTree> tree;
    DenseNodeData<double> c;
    std::function<double(const Point3D&)> field;

    explicit AnalyticFixture(bool torus)
    {
        auto points = torus ? TorusPoints(6000, centre, R, r) : SpherePoints(4000, centre, 0.3);
        tree.reset(new TestTree(points, 6, 3));
        // The lambdas capture this local copy and not the fixture itself, so a copy of field stays
        // usable on its own.
        Point3D o = centre;
        if (torus)
            field = [o](const Point3D& p) { return TorusField(p, o, R, r); };
        else
            field = [o](const Point3D& p) { return SphereField(p, o, 0.3); };
        // This must follow the choice of field. The extraction sees only these coefficients, so
        // its surface follows the interpolant and is near the analytic surface, not on it.
        c = InterpolantCoefficients(tree->tree, field);
    }
};

// Hands each test read access to the fixture of its shape. The pointers are borrowed from the
// static store in SetUp and are not freed here.
class AnalyticExtraction : public ::testing::TestWithParam<AnalyticCase>
{
protected:
    static constexpr double R = AnalyticFixture::R, r = AnalyticFixture::r;
    std::unique_ptr<TestTree>* tree = nullptr;
    const DenseNodeData<double>* coefficients = nullptr;
    std::function<double(const Point3D&)> field;

    void SetUp() override
    {
        // One slot per shape, filled by the first test that asks for it and kept until the program
        // ends. As later tests see the same tree and coefficients, a test must not change them.
        static std::unique_ptr<AnalyticFixture> shapes[2];
        std::unique_ptr<AnalyticFixture>& f = shapes[GetParam().torus ? 1 : 0];
        if (!f)
            f.reset(new AnalyticFixture(GetParam().torus));
        tree = &f->tree;
        coefficients = &f->c;
        field = f->field;
    }
};

} // namespace

// Takes a single-thread extraction, measures it against the known surface, and then holds an
// eight-thread run to the same result.
TEST_P(AnalyticExtraction, ClosedOrientedMeshOnTheSurface)
{
    const FEMTree& t = (*tree)->tree;
    const DenseNodeData<double>& c = *coefficients;
    ASSERT_EQ(t.maxDepth(), 6);
    Extraction one = WithThreads(1, [&] { return Extract(t, c, Iso); });
    const MeshReport& m = one.report;
    EXPECT_TRUE(m.watertight()) << m.badEdges << " bad edges, " << m.misorientedEdges << " misoriented, "
                                << m.degenerate << " degenerate";
    EXPECT_EQ(m.usedVertices, m.vertices);
    EXPECT_EQ(m.euler(), GetParam().torus ? 0 : 2);
    // Outward: the field is positive inside.
    EXPECT_GT(m.signedVolume, 0);
    // The volumes are 2 pi^2 R r^2, about 0.0493, for the torus and 4/3 pi r^3, about 0.1131, for
    // the sphere. The 3 percent leave room for the interpolation and for flat triangles on a
    // curved surface.
    double expectedVolume = GetParam().torus ? 2 * M_PI * M_PI * R * r * r : 4. / 3 * M_PI * 0.3 * 0.3 * 0.3;
    EXPECT_NEAR(m.signedVolume, expectedVolume, 0.03 * expectedVolume);
    // Vertices lie on the surface within a small fraction of a finest cell.
    double cell = 1. / 64, worst = 0;
    // Both fields measure distance, so |field - Iso| is how far the vertex lies off the surface. A
    // finest cell is 1/64 at depth 6, which puts the limit near 0.0016.
    for (const Point3D& v : one.vertices)
        worst = std::max(worst, std::fabs(field(v) - Iso));
    EXPECT_LT(worst, 0.1 * cell);
    for (double s : {one.stats.cornersTime, one.stats.verticesTime, one.stats.edgesTime, one.stats.surfaceTime,
                     one.stats.copyFinerTime, one.stats.setTableTime})
        EXPECT_GE(s, 0);

    // Eight threads: the same vertices and triangles, in another order.
    Extraction many = WithThreads(8, [&] { return Extract(t, c, Iso); });
    ASSERT_EQ(many.vertices.size(), one.vertices.size());
    ASSERT_EQ(many.polygons.size(), one.polygons.size());
    EXPECT_TRUE(many.report.watertight());
    EXPECT_EQ(UnmatchedPoints(one.vertices, many.vertices, 1e-12), 0u);
    // Triangles compared as sets of corner positions.
    auto triangleSet = [](const Extraction& e) {
        std::vector<std::vector<double>> s;
        for (const auto& p : e.polygons)
        {
            std::vector<std::tuple<double, double, double>> corners;
            for (int v : p)
                corners.emplace_back(std::round(e.vertices[v][0] * 1e9), std::round(e.vertices[v][1] * 1e9),
                                     std::round(e.vertices[v][2] * 1e9));
            // Rotating the smallest corner to the front gives (a, b, c), (b, c, a) and (c, a, b)
            // one key. Sorting the corners instead would also merge (a, c, b) and hide a flipped
            // triangle.
            std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
            std::vector<double> flat;
            for (auto& cc : corners)
                flat.insert(flat.end(), {std::get<0>(cc), std::get<1>(cc), std::get<2>(cc)});
            s.push_back(flat);
        }
        std::sort(s.begin(), s.end());
        return s;
    };
    EXPECT_EQ(triangleSet(one), triangleSet(many));
}

// Varies one extraction option at a time against the default triangle mesh; the surface must stay
// closed with the same genus.
TEST_P(AnalyticExtraction, PolygonsFlipAndLinearFit)
{
    const FEMTree& t = (*tree)->tree;
    const DenseNodeData<double>& c = *coefficients;
    Extraction tri = Extract(t, c, Iso);
    Extraction poly = Extract(t, c, Iso, true);
    EXPECT_TRUE(poly.report.watertight());
    EXPECT_EQ(poly.report.euler(), GetParam().torus ? 0 : 2);
    EXPECT_GT(poly.report.signedVolume, 0);
    // In triangle output a loop of more than three corners becomes several triangles, while
    // polygon output keeps it as one face.
    EXPECT_LT(poly.polygons.size(), tri.polygons.size());
    Extraction flipped = Extract(t, c, Iso, false, true);
    EXPECT_TRUE(flipped.report.watertight());
    EXPECT_LT(flipped.report.signedVolume, 0);
    EXPECT_NEAR(flipped.report.signedVolume, -tri.report.signedVolume, 1e-3 * tri.report.signedVolume);
    // Linear placement without barycentres: still closed (minimal-area triangles only).
    Extraction linear = Extract(t, c, Iso, false, false, nullptr, false, false);
    EXPECT_EQ(linear.report.badEdges, 0u);
    EXPECT_EQ(linear.report.euler(), GetParam().torus ? 0 : 2);
}

// The name generator makes the shape's name part of the test name, so each name must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, AnalyticExtraction,
                         ::testing::Values(AnalyticCase{"sphere", false}, AnalyticCase{"torus", true}),
                         [](const testing::TestParamInfo<AnalyticCase>& i) { return std::string(i.param.name); });

// Covers vertex data from the samples, the smallest useful tree, and a level that the field never
// reaches.
TEST(Extraction, SampleDataShallowTreesAndEmptyFields)
{
    // The interpolated sample data: the splatted outward normals.
    TestTree t(SpherePoints(3000, Point3D(0.5, 0.5, 0.5), 0.3), 5, 3);
    DenseNodeData<double> c = InterpolantCoefficients(
        t.tree, [](const Point3D& p) { return SphereField(p, Point3D(0.5, 0.5, 0.5), 0.3); });
    std::vector<MultiPointStreamData> sampleData = t.sampleData;
    SparseNodeData<FEMTree::DataFieldValue> data = t.tree.setDataField(t.samples, sampleData, nullptr, false);
    Extraction e = Extract(t.tree, c, Iso, false, false, &data);
    ASSERT_GT(e.full.size(), 100u);
    EXPECT_TRUE(e.report.watertight());
    int aligned = 0;
    for (const PlyVertexWithData& v : e.full)
    {
        Point3D n = v.data.normal(), radial = v.point - Point3D(0.5, 0.5, 0.5);
        // The product of both lengths turns the dot product into a cosine. The limit 0.9 allows
        // about 26 degrees, and the test for len > 0 keeps vertices with a zero normal from
        // dividing by zero; they count as not aligned.
        double len = std::sqrt(Point3D::SquareNorm(n) * Point3D::SquareNorm(radial));
        if (len > 0 && Point3D::Dot(n, radial) / len > 0.9)
            aligned++;
    }
    EXPECT_GT(aligned, static_cast<int>(0.95 * e.full.size()));

    // Depth 1: one function (the centre hat); its level set is a closed octahedron.
    TestTree shallow(SpherePoints(50, Point3D(0.5, 0.5, 0.5), 0.3), 1, 1);
    ASSERT_EQ(shallow.tree.maxDepth(), 1);
    DenseNodeData<double> one(static_cast<size_t>(shallow.tree.nodesSize()));
    // Coefficients are addressed by nodeIndex. Only the valid nodes get a 1; the others keep their
    // initial value.
    for (const ValidNode& n : ValidNodes(shallow.tree))
        one[n.node->nodeData.nodeIndex] = 1;
    Extraction o = Extract(shallow.tree, one, 0.5);
    EXPECT_TRUE(o.report.watertight());
    EXPECT_EQ(o.report.euler(), 2);
    EXPECT_GT(o.polygons.size(), 0u);

    // A field without crossings gives an empty mesh.
    DenseNodeData<double> zero(static_cast<size_t>(t.tree.nodesSize()));
    // The field is 0 everywhere and so stays below the level 0.5 on every edge.
    Extraction none = Extract(t.tree, zero, 0.5);
    EXPECT_EQ(none.vertices.size(), 0u);
    EXPECT_EQ(none.polygons.size(), 0u);
}

// Builds the stores of one slab by hand and plants faults in the record of a single face. Each of
// three attempts must end in InternalError with its own message and leave the mesh without
// polygons, instead of looping or writing a broken face.
TEST(Extraction, InconsistentStoresFailCleanly)
{
    // A leaf whose only segment ends in a vertex with no way on: the loop cannot close.
    TestTree t(SpherePoints(500, Point3D(0.5, 0.5, 0.5), 0.3), 3, 2);
    const FEMTree& tree = t.tree;
    int D = tree.maxDepth(), g = D + tree.depthOffset();
    std::vector<IsoSurfaceExtractor::_SlabValues> slabs(static_cast<size_t>(D) + 1);
    int slab = 3;
    auto& sv = slabs[static_cast<size_t>(D)];
    // The tables come before the loops below, which take their face counts from them. Slab 3 has
    // slice 3 below and slice 4 above, and the inset shifts it to its position at the global depth
    // g.
    SliceData::SetSliceTableData(tree.sortedNodes(), &sv.sliceValues(slab).sliceData, &sv.xSliceValues(slab).xSliceData,
                                 &sv.sliceValues(slab + 1).sliceData, g, slab + tree.inset(g));
    sv.sliceValues(slab).reset(false);
    sv.sliceValues(slab + 1).reset(false);
    sv.xSliceValues(slab).reset();
    for (auto* s : {&sv.sliceValues(slab), &sv.sliceValues(slab + 1)})
        for (int f = 0; f < s->sliceData.faceCount; f++)
        {
            // Every face is marked as done but holds no segments, so the only segments the
            // extractor can find are the ones planted below.
            s->faceSet[f] = 1;
            s->faceEdges[f] = IsoSurfaceExtractor::_FaceIsoEdges();
        }
    auto& x = sv.xSliceValues(slab);
    for (int f = 0; f < x.xSliceData.faceCount; f++)
    {
        x.faceSet[f] = 1;
        x.faceEdges[f] = IsoSurfaceExtractor::_FaceIsoEdges();
    }
    int begin, end;
    IsoSurfaceExtractor::SlabRange(tree, D, slab, begin, end);
    int leaf = begin;
    while (!FEMTree::IsValidSpaceNode(tree.sortedNodes()[leaf]))
        leaf++;
    auto& record = sv.sliceValues(slab).faceEdges[sv.sliceValues(slab).sliceData.face(leaf)];
    // One segment from key 100 to key 200. No segment starts at 200 and no vertex pair leads on
    // from it, so the walk cannot get back to 100.
    record.edges[0] = IsoSurfaceExtractor::_IsoEdge(100, 200);
    record.count = 1;
    CoredVectorMeshData<PlyVertexWithData> mesh;
    int count = 0;
    testing::internal::CaptureStderr();
    EXPECT_THROW(IsoSurfaceExtractor::_SetIsoSurface(tree, D, slab, sv.sliceValues(slab), sv.sliceValues(slab + 1),
                                                     x, mesh, false, true, count, false),
                 InternalError);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Failed to close loop ["), std::string::npos) << err;
    EXPECT_NE(err.find("| (" + std::to_string(leaf) + "): 100\n"), std::string::npos) << err;

    // Vertex pairs that send the walk back and forth: the walk is bounded.
    sv.sliceValues(slab).vertexPairMap[100] = 300;
    sv.sliceValues(slab).vertexPairMap[300] = 100;
    testing::internal::CaptureStderr();
    EXPECT_THROW(IsoSurfaceExtractor::_SetIsoSurface(tree, D, slab, sv.sliceValues(slab), sv.sliceValues(slab + 1),
                                                     x, mesh, false, true, count, false),
                 InternalError);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] Failed to close loop ["), std::string::npos) << err;

    // A closed loop whose keys have no vertex.
    sv.sliceValues(slab).vertexPairMap.clear();
    // The second segment runs back from 200 to 100 and closes the loop. The walk now succeeds, and
    // the failure moves on to the lookup of the vertices, since neither key was ever stored.
    record.edges[1] = IsoSurfaceExtractor::_IsoEdge(200, 100);
    record.count = 2;
    testing::internal::CaptureStderr();
    EXPECT_THROW(IsoSurfaceExtractor::_SetIsoSurface(tree, D, slab, sv.sliceValues(slab), sv.sliceValues(slab + 1),
                                                     x, mesh, false, true, count, false),
                 InternalError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] Couldn't find vertex in edge map\n");
    EXPECT_EQ(mesh.polygonCount(), 0);
}

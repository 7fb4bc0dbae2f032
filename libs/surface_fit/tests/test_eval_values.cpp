// Point evaluation, coarse coefficients, corner values and the regular grid
// against brute-force sums over every basis function of finalised trees.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "EvalTestUtil.h"
#include "eval/CornerValues.h"
#include "eval/MultiThreadedEvaluator.h"
#include "pipeline/ExtractionSeam.h"

using namespace surface_fit;
using namespace sfeval;

namespace {

// A sphere of 3000 samples at depth 6 (complete to depth 3), random coefficients.
struct Fixture
{
    // Members are built in this order, and the later ones need it: the coefficients, node list and
    // brute-force field are all made from the tree in t.
    TestTree t;
    DenseNodeData<double> c;
    std::vector<ValidNode> nodes;
    HatField field;
    explicit Fixture(int depth = 6, int fullDepth = 3, unsigned seed = 1,
                     const Point3D& centre = Point3D(0.5, 0.5, 0.5), double radius = 0.3)
        : t(SpherePoints(3000, centre, radius), depth, fullDepth), c(RandomCoefficients(t.tree, seed)),
          nodes(ValidNodes(t.tree)), field(t.tree, c)
    {
    }
};

// Built on the first call and then used by several tests, so a test must not change it; one that
// needs other samples works on a copy.
Fixture& Shared()
{
    static Fixture f;
    return f;
}

// A node whose children exist but are inactive still counts as a leaf.
bool IsLeafNode(const RegularTreeNode* n) { return FEMTree::IsValidSpaceNode(n) && !HasActiveChildren(n); }

// Tells whether the corner test may also ask for the precomputed stencils. The parent must lie in
// the unit cube and have offsets from 1 to 2^d - 1 on all axes: at parent depth 2 offsets 1 to 3
// pass and 0 fails. A parent at depth 0 can't pass.
bool InteriorParent(const FEMTree& tree, const RegularTreeNode* n)
{
    if (!n->parent)
        return false;
    int d, o[3];
    tree.localDepthAndOffset(n->parent, d, o);
    if (d < 0)
        return false;
    for (int a = 0; a < 3; a++)
        if (o[a] <= 0 || o[a] >= (1 << d))
            return false;
    return true;
}

} // namespace

TEST(PointEvaluation, CoarseCoefficientsHoldEveryCoarserDepth)
{
    Fixture& f = Shared();
    const FEMTree& tree = f.t.tree;
    DenseNodeData<double> coarse = tree.coarseCoefficients(f.c);
    // The array ends where the finest depth begins, so nodes of that depth have no entry and are
    // skipped in the loop below before they are used as an index.
    ASSERT_EQ(coarse.size(), static_cast<size_t>(tree.nodesBegin(tree.maxDepth())));
    int checked = 0;
    for (const ValidNode& n : f.nodes)
    {
        if (n.depth >= tree.maxDepth())
            continue;
        // Hats interpolate at their own grid point, so the depth-d coefficient of the
        // function of depths 0..d is its value there.
        double w = 1. / (1 << n.depth);
        Point3D p(n.off[0] * w, n.off[1] * w, n.off[2] * w);
        ASSERT_NEAR(coarse[n.node->nodeData.nodeIndex], f.field.value(p, n.depth), 1e-9)
            << n.depth << " " << n.off[0] << " " << n.off[1] << " " << n.off[2];
        checked++;
    }
    EXPECT_GT(checked, 100);
    // Nodes above the unit cube have no function: their entries stay zero.
    for (int i = 0; i < tree.nodesBegin(0); i++)
        EXPECT_EQ(coarse[i], 0);
}

TEST(PointEvaluation, ValuesEqualBruteForceWithClampingAtTheFaces)
{
    Fixture& f = Shared();
    const FEMTree& tree = f.t.tree;
    FEMTree::_MultiThreadedEvaluator ev(&tree, f.c, 1);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(0, 1);
    std::vector<Point3D> points;
    for (int i = 0; i < 300; i++)
        points.push_back(Point3D(U(rng), U(rng), U(rng)));
    // Near the surface, where the tree is deepest.
    for (const PointAndData& s : SpherePoints(200, Point3D(0.5, 0.5, 0.5), 0.301))
        points.push_back(s.first);
    for (const Point3D& p : points)
    {
        const RegularTreeNode* leaf = tree.leaf(p);
        ASSERT_TRUE(leaf);
        EXPECT_NEAR(ev.value(p, leaf), f.field.value(p), 1e-9);
    }
    // Coordinates exactly 0 or 1 evaluate as 0.000001 and 0.999999.
    const Point3D faces[] = {Point3D(0, 0.3, 0.7), Point3D(1, 0.5, 0.2), Point3D(0.4, 1, 0), Point3D(0, 1, 1)};
    for (const Point3D& p : faces)
    {
        Point3D q = p;
        // The leaf is looked up with the clamped q while value() gets the raw p, so the clamping
        // has to happen inside value().
        for (int a = 0; a < 3; a++)
            q[a] = p[a] == 0 ? 0.000001 : p[a] == 1 ? 0.999999 : p[a];
        double v = ev.value(p, tree.leaf(q));
        // Close to a face the hats are tiny, at depth 6 about 64 * 0.000001 = 0.000064, so the
        // tolerance is tighter than for the inner points.
        EXPECT_NEAR(v, f.field.value(q), 1e-12);
        // The function vanishes on the faces themselves. A nonzero reference shows that the
        // clamped point differs from the face.
        EXPECT_NE(f.field.value(q), 0);
    }
}

TEST(PointEvaluation, WarningsKeysAndTheWalkUp)
{
    Fixture& f = Shared();
    const FEMTree& tree = f.t.tree;
    // Thread counts below one are raised to one, so there is at least one key to evaluate with.
    EXPECT_EQ(FEMTree::_MultiThreadedEvaluator(&tree, f.c, 0).pointKeys.size(), 1u);
    EXPECT_EQ(FEMTree::_MultiThreadedEvaluator(&tree, f.c, -3).pointKeys.size(), 1u);
    FEMTree::_MultiThreadedEvaluator ev(&tree, f.c, 2);
    EXPECT_EQ(ev.threadCount, 2);
    Point3D p(0.41, 0.52, 0.33);

    // A node with active children: one warning per call, and still a value.
    testing::internal::CaptureStderr();
    double v = ev.value(p, tree.spaceRoot());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[WARNING] getValue assumes leaf node\n");
    EXPECT_TRUE(std::isfinite(v));

    // A leaf prints nothing.
    testing::internal::CaptureStderr();
    ev.value(p, tree.leaf(p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A node without an active ancestor: the walk stops at the root, the value is 0.
    const RegularTreeNode* root = &tree.tree()[0];
    testing::internal::CaptureStderr();
    EXPECT_EQ(ev.value(p, root), 0);
    // Reading the output ends the capture; its text is not checked for this node.
    testing::internal::GetCapturedStderr();
}

TEST(PointEvaluation, IsoValueSumsAtOneAndManyThreads)
{
    Fixture& f = Shared();
    const FEMTree& tree = f.t.tree;
    // A copy, because the fixture is shared and two samples are altered below.
    std::vector<NodeAndPointSample> samples = f.t.samples;
    // One sample without its node, one of weight zero.
    samples[0].node = nullptr;
    samples[1].sample.weight = 0;
    double value = 0, weight = 0;
    for (size_t i = 0; i < samples.size(); i++)
    {
        double w = samples[i].sample.weight;
        // Leaves out the sample of weight zero, which would otherwise divide by zero below. Sample
        // 0, whose node is null, stays in the expected sums, so the evaluation has to manage from
        // its position alone.
        if (!(w > 0))
            continue;
        Point3D p = samples[i].sample.data * (1. / w);
        weight += w;
        value += w * f.field.value(p);
    }
    // The same totals are expected for one and four threads, with a relative tolerance since the
    // split changes the order of the additions.
    for (int threads : {1, 4})
    {
        IsoValueSums s = WithThreads(threads, [&] { return EvaluateIsoValueSums(tree, f.c, samples); });
        EXPECT_NEAR(s.weightSum, weight, 1e-9 * weight) << threads;
        EXPECT_NEAR(s.valueSum, value, 1e-9 * (1 + std::fabs(value))) << threads;
    }
}

class CornerValues : public ::testing::TestWithParam<int>
{
};

// 0: a centred sphere; 1: a small sphere in one corner, leaving coarse interior
// leaves (depth 3) whose windows reach the unit cube's boundary functions.
TEST_P(CornerValues, EqualBruteForceAtEveryLeafCorner)
{
    // Static, so the second tree is built once, on the first run of this test body, whichever
    // parameter that run has.
    static Fixture corner(6, 3, 2, Point3D(0.74, 0.72, 0.7), 0.16);
    Fixture& f = GetParam() == 0 ? Shared() : corner;
    const FEMTree& tree = f.t.tree;
    DenseNodeData<double> coarse = tree.coarseCoefficients(f.c);
    FEMTree::_Evaluator<1> ev;
    ev.set(tree.maxDepth());
    // At a corner just one hat per depth of that spacing has a value, but the hats beside it still
    // have a slope. Gradients therefore need the wide window, while values alone can be read
    // through either key, and the test tries both.
    ConstCornerSupportKey1 wide;
    ConstPointSupportKey<1> narrow;
    // Keys count depth from the topmost node, not from the space root, so the offset between the
    // two has to be added.
    wide.set(tree.maxDepth() + tree.depthOffset());
    narrow.set(tree.maxDepth() + tree.depthOffset());
    // leaves counts just the leaves deeper than 3, so the first of them is tested, then the sixth,
    // and so on.
    int checked = 0, interiorCount = 0, leaves = 0;
    for (int i = 0; i < tree.nodesSize(); i++)
    {
        const RegularTreeNode* n = tree.sortedNodes()[i];
        // Every leaf of the coarse depths, every fifth of the finer ones.
        if (!IsLeafNode(n) || (tree.localDepth(n) > 3 && leaves++ % 5))
            continue;
        int d, o[3];
        tree.localDepthAndOffset(n, d, o);
        // Fills the keys for this node before any corner is evaluated; one fill serves all eight
        // corners.
        wide.getNeighbors(n);
        narrow.getNeighbors(n);
        bool interior = InteriorParent(tree, n);
        interiorCount += interior;
        double w = 1. / (1 << d);
        for (int c = 0; c < 8; c++)
        {
            // Bits 0, 1 and 2 of c choose the upper side in x, y and z. For offsets (4, 5, 6) at
            // depth 3, c = 5 gives the point (5/8, 5/8, 7/8).
            Point3D p((o[0] + (c & 1)) * w, (o[1] + ((c >> 1) & 1)) * w, (o[2] + ((c >> 2) & 1)) * w);
            Point<double, 4> want = f.field.corner(p);
            // Slopes of a depth-d hat grow like 2^d, so the gradient components get a tolerance
            // that grows with depth, 256 times wider at depth 6; the value keeps the plain one.
            double scale = 1 << (d + 2);
            // For a node that is not interior both entries are false, so the stencil path is never
            // requested there.
            for (bool useStencils : {false, interior})
            {
                auto g = tree._getCornerValues<1>(wide, n, c, f.c.data(), coarse.data(), ev, tree.maxDepth(),
                                                  useStencils);
                for (int k = 0; k < 4; k++)
                    ASSERT_NEAR(g[k], want[k], 1e-9 * (k ? scale : 1))
                        << "depth " << d << " corner " << c << " component " << k << " stencils " << useStencils;
                auto v = tree._getCornerValues<0>(narrow, n, c, f.c.data(), coarse.data(), ev, tree.maxDepth(),
                                                  useStencils);
                ASSERT_NEAR(v[0], want[0], 1e-9);
                auto v0 = tree._getCornerValues<0>(wide, n, c, f.c.data(), coarse.data(), ev, tree.maxDepth(),
                                                   useStencils);
                ASSERT_NEAR(v0[0], want[0], 1e-9);
            }
            checked++;
        }
    }
    // Guards against a pass with hardly any corner or interior node visited.
    EXPECT_GT(checked, 1000);
    EXPECT_GT(interiorCount, 100);
}

INSTANTIATE_TEST_SUITE_P(Trees, CornerValues, ::testing::Values(0, 1));

TEST(RegularGrid, PrimalAndCentreGridsEqualBruteSampling)
{
    Fixture f(4, 2, 5);
    const FEMTree& tree = f.t.tree;
    ASSERT_EQ(tree.maxDepth(), 4);
    for (bool primal : {true, false})
        for (int depth : {-1, 0, 3, 5})
        {
            SCOPED_TRACE(testing::Message() << "primal " << primal << " depth " << depth);
            int res = 0;
            std::unique_ptr<double[]> grid(RegularGridEvaluate(tree, f.c, res, depth, primal));
            // Depths of 0 and below select the tree's own depth, 4 here. Depth 5 goes beyond the
            // tree and samples the same function more finely.
            int d = depth > 0 ? depth : tree.maxDepth();
            int n = 1 << d;
            // The primal grid includes both end points: depth 3 gives 9 samples per axis at k/8,
            // the centre grid 8 samples at (k + 0.5)/8.
            ASSERT_EQ(res, primal ? n + 1 : n);
            for (int z = 0; z < res; z++)
                for (int y = 0; y < res; y++)
                    for (int x = 0; x < res; x++)
                    {
                        double off = primal ? 0 : 0.5;
                        Point3D p((x + off) / n, (y + off) / n, (z + off) / n);
                        // A grid of a depth below the tree's holds the depths up to its own.
                        double want = f.field.value(p, d);
                        // x runs fastest, then y, then z. The casts come before the products so
                        // that the index is computed in size_t.
                        double got = grid[static_cast<size_t>(x) + static_cast<size_t>(y) * res +
                                          static_cast<size_t>(z) * res * res];
                        ASSERT_NEAR(got, want, 1e-9) << x << " " << y << " " << z;
                        if (primal && (x == 0 || y == 0 || z == 0 || x == n || y == n || z == n))
                        {
                            // Exact zero, not a tolerance: no basis function is nonzero on the
                            // boundary of the cube.
                            ASSERT_EQ(got, 0);
                        }
                    }
        }
}

TEST(RegularGrid, UpSampledLevelZeroIsEmptyAndPrimalInteriorIsTheCoefficients)
{
    Fixture f(3, 2, 9);
    const FEMTree& tree = f.t.tree;
    // Begin equals end, an empty range, and the call must still return a non-null array.
    int begin[3] = {1, 1, 1}, end[3] = {1, 1, 1};
    std::unique_ptr<double[]> empty(tree.regularGridUpSample(f.c, begin, end, -1));
    EXPECT_TRUE(empty);
    // The up-sampled grid at the finest depth holds the function's values at the grid points.
    int n = 1 << tree.maxDepth();
    // The end is exclusive, so the range holds the inner grid points 1 to n - 1; for n = 8 that is
    // 7 per axis and 343 in all.
    int b[3] = {1, 1, 1}, e[3] = {n, n, n};
    std::unique_ptr<double[]> up(tree.regularGridUpSample(f.c, b, e, 0));
    size_t s = static_cast<size_t>(n - 1);
    for (int z = 1; z < n; z++)
        for (int y = 1; y < n; y++)
            for (int x = 1; x < n; x++)
            {
                Point3D p(double(x) / n, double(y) / n, double(z) / n);
                // Grid point 1 is stored at index 0, hence the subtraction on each axis and the
                // stride s = n - 1.
                ASSERT_NEAR(up[static_cast<size_t>(x - 1) + static_cast<size_t>(y - 1) * s +
                               static_cast<size_t>(z - 1) * s * s],
                            f.field.value(p), 1e-9);
            }
}

/*
 * Checks how samples spread into density, normal and data fields on an octree, and how the
 * finalised tree is laid out, against values worked out by hand. Sphere points go into a tree, the
 * density estimate is built from the samples, the normal field from samples and density, and
 * finalisation then uses the normal field to shape the tree; later steps need the results of
 * earlier ones. The formula tests skip the samples and fill densities by hand on a complete tree,
 * so that one number can be followed. The threading tests repeat a build and compare the results
 * node by node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <omp.h>
#include <tuple>

#include "TreeTestUtil.h"

using namespace surface_fit;
using namespace sftest;

namespace {
// Walks down the z axis in equal steps while turning by a constant angle, which spreads the points
// over the sphere without randomness. The half step in z keeps them off the poles: n = 2 gives z =
// 0.5 and -0.5, so rr is above zero.
std::vector<Point3D> SpherePoints(int n, double r = 0.3)
{
    std::vector<Point3D> pts;
    for (int i = 0; i < n; i++)
    {
        double z = 1 - 2 * (i + 0.5) / n, rr = std::sqrt(1 - z * z), phi = i * 2.399963229728653;
        pts.push_back(Point3D(0.5 + r * rr * std::cos(phi), 0.5 + r * rr * std::sin(phi), 0.5 + r * z));
    }
    return pts;
}

// Descends from the space root, setting bit a of the child index when p lies above the centre on
// axis a. A coordinate equal to the centre goes to the lower child. The walk ends early at a node
// without children, so callers that need an exact depth must check it.
RegularTreeNode* NodeAt(FEMTree& tree, const Point3D& p, int depth)
{
    RegularTreeNode* n = tree.spaceRoot();
    while (tree.localDepth(n) < depth && n->children())
    {
        Point3D c;
        double w;
        tree.centerAndWidth(n, c, w);
        int k = 0;
        for (int a = 0; a < 3; a++)
            if (p[a] > c[a])
                k |= 1 << a;
        n = n->children() + k;
    }
    return n;
}

// Samples with outward normals of a sphere, inserted at `depth`.
struct SphereSetup
{
    // Declared first and so destroyed last: samples holds pointers to nodes that live in this
    // tree.
    FEMTree tree{4096};
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    explicit SphereSetup(int n, int depth)
    {
        auto pts = SpherePoints(n);
        std::vector<PointAndData> pairs;
        for (const Point3D& p : pts)
        {
            MultiPointStreamData d;
            // Unit length only because 0.3 is the default radius of SpherePoints; change both
            // together.
            d.normal() = (p - Point3D(0.5, 0.5, 0.5)) / 0.3;
            pairs.emplace_back(p, d);
        }
        MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
        FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, depth, samples, data, true, tree.nodeAllocator(),
                                       tree.nodeInitializer(), UnitWeight);
        tree.renumberNodes();
    }
};
} // namespace

TEST(Density, SingleSampleWorkedCase)
{
    FEMTree tree(4096);
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    auto pairs = PairsOf({Point3D(0.375, 0.375, 0.375)});
    MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
    FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, 2, samples, data, true, tree.nodeAllocator(),
                                   tree.nodeInitializer(), [](const Point3D&, MultiPointStreamData&) { return 1.5; });
    tree.renumberNodes();
    std::unique_ptr<FEMTree::DensityEstimator> density(tree.setDensityEstimator(samples, 2, 1.5, 1));
    EXPECT_EQ(density->kernelDepth(), 2);
    RegularTreeNode* leaf = samples[0].node;
    ASSERT_NE(density->operator()(leaf), nullptr);
    // The sample sits at the centre of its depth-2 cell [0.25, 0.5]^3, where the weights per axis
    // are 1/8, 3/4, 1/8. The normalising factor is 1 / (9/16 + 2/64) = 32/19, so the leaf holds
    // 32/19 * 0.75^3 = 13.5/19. The +x neighbour swaps one factor 3/4 for 1/8.
    EXPECT_NEAR(*(*density)(leaf), 0.7105263157894737, 1e-15);
    // Face neighbour in +x at depth 2.
    RegularTreeNode* right = NodeAt(tree, Point3D(0.625, 0.375, 0.375), 2);
    ASSERT_EQ(tree.localDepth(right), 2);
    EXPECT_NEAR(*(*density)(right), 32. / 19 * 0.75 * 0.75 / 8, 1e-15);

    // Requested kernel depths are clamped: 10 comes down to 2, the depth the sample was inserted
    // at, and -3 comes up to 0.
    std::unique_ptr<FEMTree::DensityEstimator> big(tree.setDensityEstimator(samples, 10, 1.5, 1));
    EXPECT_EQ(big->kernelDepth(), 2);
    std::unique_ptr<FEMTree::DensityEstimator> neg(tree.setDensityEstimator(samples, -3, 1.5, 1));
    EXPECT_EQ(neg->kernelDepth(), 0);
}

TEST(Density, SampleDepthFormulas)
{
    FEMTree tree(4096);
    tree._setFullDepth(4);
    tree.renumberNodes();
    FEMTree::DensityEstimator density(3, 1);
    // Gives all nodes of one depth the same density, so interpolating at that depth returns v
    // wherever the point lies, and the expected depths follow from the filled numbers alone.
    auto fill = [&](int depth, double v) {
        tree.spaceRoot()->processNodes([&](RegularTreeNode* n) {
            if (tree.localDepth(n) == depth)
                density[n] = v;
        });
    };
    fill(3, 4);
    fill(2, 8);
    PointSupportKey<2> key;
    key.set(4);
    Point3D p(0.52, 0.47, 0.55);
    double depth, weight;
    tree._getSampleDepthAndWeight(density, NodeAt(tree, p, 4), p, key, depth, weight);
    // The value 4 at kernel depth 3 is at least 1, so the depth is 3 + log 4 / log 4 = 4. The 8 at
    // depth 2 must not matter here; using it would give 2 + 1.5 = 3.5.
    EXPECT_NEAR(depth, 4, 1e-12);
    EXPECT_NEAR(weight, std::pow(4., -4), 1e-15);
    fill(3, 0.5);
    fill(2, 2);
    tree._getSampleDepthAndWeight(density, NodeAt(tree, p, 3), p, key, depth, weight);
    // At depth 3 the density 0.5 is below 1, so the search moves up to depth 2, where it is 2: 2 +
    // log 2 / log 4 = 2.5.
    EXPECT_NEAR(depth, 2.5, 1e-12);
    // Too sparse everywhere: the run fails instead of producing a non-finite depth.
    fill(3, 0.1);
    fill(2, 0.1);
    fill(1, 0.1);
    fill(0, 0.1);
    EXPECT_THROW(tree._getSampleDepthAndWeight(density, NodeAt(tree, p, 3), p, key, depth, weight), RunFailure);
}

TEST(NormalField, FractionalDepthSplitsBetweenTwoDepths)
{
    // The two densities lead to depths 4 and 3.75. The first is a whole number and must fill one
    // depth; the second must split 0.75 to 0.25 between depths 4 and 3.
    for (double s : {4.0, std::pow(4., 0.75)})
    {
        FEMTree tree(4096);
        tree._setFullDepth(5);
        tree.renumberNodes();
        FEMTree::DensityEstimator density(3, 1);
        tree.spaceRoot()->processNodes([&](RegularTreeNode* n) {
            if (tree.localDepth(n) == 3)
                density[n] = s;
        });
        SparseNodeData<Point3D> field;
        PointSupportKey<2> key;
        key.set(5);
        Point3D p(0.52, 0.47, 0.55), v(1, 0, 0);
        double w = tree._splatPointData(density, p, v, field, key, key, 0, 5, 3, 0.);
        double sum[6] = {0, 0, 0, 0, 0, 0};
        // v points along x with length 1, so summing the x components per depth gives the total
        // weight splatted there, independent of how it was shared among neighbouring nodes.
        // Starting at the space root keeps the local depth, used as index, within 0 to 5.
        tree.spaceRoot()->processNodes([&](RegularTreeNode* n) {
            if (const Point3D* f = field(n))
                sum[tree.localDepth(n)] += (*f)[0];
        });
        double depth = 3 + std::log(s) / std::log(4.);
        EXPECT_NEAR(w, std::pow(4., -depth), 1e-15);
        if (s == 4.0)
        {
            EXPECT_NEAR(sum[4], w * std::ldexp(1., 12), 1e-9);
            EXPECT_EQ(sum[3], 0);
        }
        else
        {
            // Shares are scaled by 8^depth, the inverse of the cell volume. With w = 4^-3.75,
            // about 0.005524, depth 4 gets 0.75 * w * 4096, about 16.97, and depth 3 gets 0.25 * w
            // * 512, about 0.707.
            EXPECT_NEAR(sum[4], 0.75 * w * std::ldexp(1., 12), 1e-9);
            EXPECT_NEAR(sum[3], 0.25 * w * std::ldexp(1., 9), 1e-9);
        }
    }
}

TEST(NormalField, SkipsZeroNormalsAndWarnsOutOfBounds)
{
    SphereSetup s(200, 5);
    std::unique_ptr<FEMTree::DensityEstimator> density(s.tree.setDensityEstimator(s.samples, 3, 1.5, 1));
    s.data[0].normal() = Point3D(0, 0, 0);
    // A sample stores its position multiplied by its weight, so the replacement has to be
    // multiplied too. The density was built before these edits and still reflects the original
    // samples.
    s.samples[1].sample.data = Point3D(1.0000001, 0.5, 0.5) * s.samples[1].sample.weight;
    double pws;
    testing::internal::CaptureStderr();
    auto field = s.tree.setNormalField(s.samples, s.data, density.get(), pws, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // The whole output is compared, so the zero normal of sample 0 must pass without a message.
    // The coordinate 1.0000001 appears as 1 because streams print six significant digits by
    // default.
    EXPECT_EQ(err, "[WARNING] FEMTree:setNormalField: Point sample is out of bounds: 1 0.5 0.5\n");
    EXPECT_GT(field.size(), 0u);
    EXPECT_TRUE(std::isfinite(pws));
    EXPECT_GT(pws, 0);
}

namespace {
// Runs the whole chain up to a finalised tree. The density is needed just for the normal field and
// is freed when the constructor ends. The normals stay, because finalisation reads them through
// the functor and also receives them directly, and tests look them up by node afterwards.
struct Finalized
{
    SphereSetup s;
    std::unique_ptr<SparseNodeData<Point3D>> normals;
    double pws = 0;
    Finalized(int n, int depth, int fullDepth) : s(n, depth)
    {
        std::unique_ptr<FEMTree::DensityEstimator> density(s.tree.setDensityEstimator(s.samples, depth - 2, 1.5, 1));
        normals.reset(new SparseNodeData<Point3D>(s.tree.setNormalField(s.samples, s.data, density.get(), pws, nullptr)));
        FEMTree::HasNormalDataFunctor has{*normals};
        s.tree.finalizeForMultigrid(fullDepth, has, normals.get(), nullptr);
    }
};
} // namespace

TEST(Finalize, TreeInvariants)
{
    Finalized f(400, 6, 3);
    FEMTree& tree = f.s.tree;
    EXPECT_EQ(tree.depthOffset(), 2);
    EXPECT_EQ(tree.spaceRoot()->depth, 2);
    for (int a = 0; a < 3; a++)
    {
        // Stored offsets are global. The local offset is the stored one minus 2^(depth - 1), here
        // 2 - 2 = 0, which is why the local offsets below sum to 0.
        EXPECT_EQ(tree.spaceRoot()->off[a], 2);
    }
    int d, off[3];
    tree.localDepthAndOffset(tree.spaceRoot(), d, off);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(off[0] + off[1] + off[2], 0);
    EXPECT_EQ(tree.maxDepth(), 6);
    const SortedTreeNodes& sorted = tree.sortedNodes();
    for (int i = 0; i < sorted.size(); i++)
        ASSERT_EQ(sorted[i]->nodeData.nodeIndex, i);
    size_t ghosts = 0;
    std::map<std::tuple<int, int, int, int>, const RegularTreeNode*> byCell;
    // Starts at the topmost node rather than the space root, so cells outside the unit cube and
    // inactive nodes are visited as well.
    tree.tree()[0].processNodes([&](RegularTreeNode* n) {
        byCell[std::make_tuple(int(n->depth), int(n->off[0]), int(n->off[1]), int(n->off[2]))] = n;
        if (!IsActiveNode(n))
        {
            ghosts++;
            EXPECT_EQ(n->nodeData.nodeIndex, -1);
        }
        int ld, o[3];
        tree.localDepthAndOffset(n, ld, o);
        // Nodes above the space root have a negative local depth. Testing it first also stops the
        // loop before it would shift by a negative count.
        bool inside = ld >= 0;
        for (int a = 0; a < 3 && inside; a++)
            inside = o[a] >= 0 && o[a] < (1 << ld);
        if (IsActiveNode(n))
        {
            EXPECT_EQ((n->nodeData.flags & InSpaceFlag) != 0, inside);
        }
    });
    EXPECT_GT(ghosts, 1u);
    // Full depth: every node of local depth <= 3 within the one-cell border exists and is active.
    for (int ld = 0; ld <= 3; ld++)
    {
        // Converts local to stored coordinates: local depth 3 has g = 5 and in = 16, so x from -1
        // to 8 becomes 15 to 24, a block of 10 cells per axis.
        int g = ld + 2, in = 1 << (g - 1);
        for (int x = -1; x <= (1 << ld); x++)
            for (int y = -1; y <= (1 << ld); y++)
                for (int z = -1; z <= (1 << ld); z++)
                {
                    auto it = byCell.find(std::make_tuple(g, x + in, y + in, z + in));
                    ASSERT_NE(it, byCell.end()) << ld << " " << x << " " << y << " " << z;
                    EXPECT_TRUE(IsActiveNode(it->second));
                }
    }
    // Thickening: nodes within two cells of a same-depth node with active children are active.
    for (auto& e : byCell)
    {
        const RegularTreeNode* n = e.second;
        if (!IsActiveNode(n) || !HasActiveChildren(n) || tree.localDepth(n) < 0)
            continue;
        for (int dx = -2; dx <= 2; dx++)
            for (int dy = -2; dy <= 2; dy++)
                for (int dz = -2; dz <= 2; dz++)
                {
                    // A neighbour may be absent; the rule is that one which exists must be active.
                    auto it = byCell.find(std::make_tuple(int(n->depth), n->off[0] + dx, n->off[1] + dy, n->off[2] + dz));
                    if (it != byCell.end())
                    {
                        EXPECT_TRUE(IsActiveNode(it->second));
                    }
                }
    }
}

TEST(Finalize, OneAndManyThreadsAgree)
{
    // Builds the complete chain under a given thread count and then restores the old count, so
    // that later tests are not affected.
    auto run = [](int threads) {
        int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        auto f = std::make_unique<Finalized>(600, 6, 3);
        omp_set_num_threads(saved);
        return f;
    };
    auto one = run(1), many = run(8);
    const SortedTreeNodes &a = one->s.tree.sortedNodes(), &b = many->s.tree.sortedNodes();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NEAR(one->pws, many->pws, 1e-12 * one->pws);
    for (int i = 0; i < a.size(); i++)
    {
        ASSERT_EQ(a[i]->depth, b[i]->depth);
        for (int k = 0; k < 3; k++)
            ASSERT_EQ(a[i]->off[k], b[i]->off[k]);
        // The trees are separate objects, so nodes are paired by sorted position, after depth and
        // offsets have been found equal. The normals get a tolerance, since the order of additions
        // may differ between thread counts.
        const Point3D* na = (*one->normals)(a[i]);
        const Point3D* nb = (*many->normals)(b[i]);
        ASSERT_EQ(na == nullptr, nb == nullptr);
        if (na)
            for (int k = 0; k < 3; k++)
            {
                EXPECT_NEAR((*na)[k], (*nb)[k], 1e-9 * (1 + std::fabs((*na)[k])));
            }
    }
}

TEST(DataField, CentredSampleAndScale)
{
    Finalized f(300, 5, 3);
    FEMTree& tree = f.s.tree;
    // One sample at the centre of a depth-3 active space node.
    RegularTreeNode* leaf = NodeAt(tree, Point3D(0.3, 0.45, 0.5), 3);
    ASSERT_EQ(tree.localDepth(leaf), 3);
    Point3D c;
    double w;
    tree.centerAndWidth(leaf, c, w);
    std::vector<NodeAndPointSample> samples(1);
    samples[0].node = leaf;
    // Both position and normal are stored multiplied by the weight 2, so the sample stands for the
    // point c with normal (0, 0, 1). Hence weight and z component must come out equal below.
    samples[0].sample = ProjectiveData<Point3D, double>(c * 2., 2.);
    std::vector<MultiPointStreamData> data(1);
    data[0].normal() = Point3D(0, 0, 2);
    auto field = tree.setDataField(samples, data, nullptr, false);
    // At the leaf's depth each of the eight entries (leaf, +1 per axis) gets 1/8 of 2 * 64.
    double total = 0;
    int entries = 0;
    tree.tree()[0].processNodes([&](RegularTreeNode* n) {
        if (tree.localDepth(n) != 3)
            return;
        if (const FEMTree::DataFieldValue* v = field(n))
        {
            EXPECT_NEAR(v->weight, 2 * 64 / 8., 1e-12);
            EXPECT_NEAR(v->data.normal()[2], 2 * 64 / 8., 1e-12);
            total += v->weight;
            entries++;
        }
    });
    EXPECT_EQ(entries, 8);
    EXPECT_NEAR(total, 128, 1e-9);
    // The space root (depth 0, scale 1): weight share (1 - l) per axis at l = the centre.
    ASSERT_NE(field(tree.spaceRoot()), nullptr);
    // The leaf is cell (2, 3, 3) of depth 3, as 0.5 falls to the lower side, so c = (0.3125,
    // 0.4375, 0.4375) and the expected weight is about 0.435.
    EXPECT_NEAR(field(tree.spaceRoot())->weight, 2 * (1 - c[0]) * (1 - c[1]) * (1 - c[2]), 1e-12);

    // Out of bounds: reported and skipped.
    samples[0].sample = ProjectiveData<Point3D, double>(Point3D(0.5, -0.01, 0.5), 1.);
    testing::internal::CaptureStderr();
    auto none = tree.setDataField(samples, data, nullptr, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARNING] Point is out of bounds: 0.500000 -0.010000 0.500000 <- 0.500000 -0.010000 0.500000 [1.000000]\n");
    EXPECT_EQ(none.size(), 0u);

    // Nearest: only the leaf and its ancestors.
    samples[0].sample = ProjectiveData<Point3D, double>(c, 1.);
    auto nearest = tree.setDataField(samples, data, nullptr, true);
    int count = 0;
    tree.tree()[0].processNodes([&](RegularTreeNode* n) {
        if (const FEMTree::DataFieldValue* v = nearest(n))
        {
            count++;
            // The scale is 4^depth, so the four nodes from space root to leaf hold 1, 4, 16 and
            // 64.
            EXPECT_NEAR(v->weight, std::ldexp(1., 2 * tree.localDepth(n)), 1e-12);
        }
    });
    EXPECT_EQ(count, 4);
}

// The threaded splat (coarse depths summed per thread, finer slots by atomic adds)
// against the plain additions in sample order of one thread; coarse-depth sums are
// the same on every run with a given thread count.
TEST(DataField, ThreadedSplatMatchesSerial)
{
    Finalized f(4000, 6, 3);
    FEMTree& tree = f.s.tree;
    ASSERT_GT(f.s.samples.size(), 500u);
    const int threads = omp_get_max_threads();
    for (bool nearest : {false, true})
    {
        SCOPED_TRACE(nearest ? "nearest" : "multi-node");
        omp_set_num_threads(1);
        auto serial = tree.setDataField(f.s.samples, f.s.data, nullptr, nearest);
        omp_set_num_threads(4);
        auto first = tree.setDataField(f.s.samples, f.s.data, nullptr, nearest);
        auto second = tree.setDataField(f.s.samples, f.s.data, nullptr, nearest);
        omp_set_num_threads(threads);
        ASSERT_EQ(first.size(), serial.size());
        ASSERT_GT(serial.size(), 100u);
        int coarse = 0;
        tree.tree()[0].processNodes([&](RegularTreeNode* n) {
            const FEMTree::DataFieldValue* s = serial(n);
            const FEMTree::DataFieldValue* a = first(n);
            const FEMTree::DataFieldValue* b = second(n);
            // An ASSERT inside the lambda leaves just this call; the traversal goes on with the
            // next node.
            ASSERT_EQ(s == nullptr, a == nullptr);
            ASSERT_EQ(s == nullptr, b == nullptr);
            if (!s)
                return;
            double tolerance = 1e-12 * std::max(1.0, std::fabs(s->weight));
            EXPECT_NEAR(a->weight, s->weight, tolerance);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(a->data.normal()[k], s->data.normal()[k], tolerance);
            if (tree.localDepth(n) <= 2)
            {
                coarse++;
                // Exact equality is asked between the two runs with four threads, not against the
                // serial run, whose additions are grouped differently.
                EXPECT_EQ(a->weight, b->weight);
                for (int k = 0; k < 3; k++)
                    EXPECT_EQ(a->data.normal()[k], b->data.normal()[k]);
            }
        });
        EXPECT_GT(coarse, 8);
    }
}

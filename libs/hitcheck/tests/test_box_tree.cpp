// Box tests and the box tree built by finalize.

#include "test_support.h"

#include <CGAL/Exact_rational.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

using namespace hctest;
using HITCHECK::Box;
using HITCHECK::BoxedTriangle;
using HITCHECK::BoxTreeInnerNode;
using HITCHECK::BoxTreeNode;
using HITCHECK::CollisionModel3DImpl;
using HITCHECK::RotationState;

namespace {

std::unique_ptr<CollisionModel3DImpl> model(const Mesh& mesh)
{
    return std::unique_ptr<CollisionModel3DImpl>(built(mesh));
}

K::Iso_cuboid_3 cgBox(const Box& b)
{
    return K::Iso_cuboid_3(cg(b.corner), cg(b.corner + b.size));
}

// corner + size may fall an ulp short of the largest coordinate.
bool contains(const Box& outer, const Vector3D& p)
{
    for (int k = 0; k < 3; ++k) {
        const float v = HITCHECK::component(p, k), lo = HITCHECK::component(outer.corner, k);
        const float hi = lo + HITCHECK::component(outer.size, k);
        const float slack = 1e-6f * (1.0f + std::fabs(v));
        if (v < lo - slack || v > hi + slack)
            return false;
    }
    return true;
}

// Inside the oriented box, in double precision (no margin of our own).
bool insideFitted(const HITCHECK::OrientedBox& box, const Vector3D& p)
{
    const double half[3] = {box.half.x, box.half.y, box.half.z};
    for (int k = 0; k < 3; ++k) {
        const Vector3D& a = box.axes[k];
        const double along = (double(p.x) - box.center.x) * a.x + (double(p.y) - box.center.y) * a.y +
                             (double(p.z) - box.center.z) * a.z;
        if (std::fabs(along) > half[k])
            return false;
    }
    return true;
}

// Walks the tree checking its shape; collects the leaf triangles.
void checkNode(BoxTreeNode* node, std::vector<const BoxedTriangle*>& leaves, const CollisionModel3DImpl& m)
{
    if (node->isLeaf()) {
        auto* t = static_cast<BoxedTriangle*>(node);
        ASSERT_EQ(node->getTrianglesNumber(), 1);
        ASSERT_EQ(node->getTriangle(0), t);
        ASSERT_EQ(node->getTriangle(1), nullptr);
        ASSERT_EQ(node->getSonsNumber(), 0);
        ASSERT_EQ(node->getSon(0), nullptr);
        leaves.push_back(t);
        return;
    }
    auto* inner = static_cast<BoxTreeInnerNode*>(node);
    const int sons = node->getSonsNumber();
    if (sons == 0) {
        // A bucket: its triangles inside its box.
        ASSERT_GT(node->getTrianglesNumber(), 0);
        for (int i = 0; i < node->getTrianglesNumber(); ++i) {
            const BoxedTriangle* t = node->getTriangle(i);
            EXPECT_TRUE(contains(*node, t->a) && contains(*node, t->b) && contains(*node, t->c));
            leaves.push_back(t);
        }
        ASSERT_EQ(node->getTriangle(node->getTrianglesNumber()), nullptr);
        return;
    }
    ASSERT_EQ(sons, 2);
    ASSERT_EQ(node->getTrianglesNumber(), 0);
    ASSERT_TRUE(inner->hasFitted);
    ASSERT_EQ(node->getSon(2), nullptr);
    ASSERT_EQ(inner->ownsFirstSon, !inner->firstSon->isLeaf());
    ASSERT_EQ(inner->ownsSecondSon, !inner->secondSon->isLeaf());
    for (int s = 0; s < 2; ++s) {
        std::vector<const BoxedTriangle*> below;
        checkNode(node->getSon(s), below, m);
        for (const BoxedTriangle* t : below) {
            EXPECT_TRUE(contains(*node, t->a) && contains(*node, t->b) && contains(*node, t->c));
            EXPECT_TRUE(insideFitted(inner->fitted, t->a) && insideFitted(inner->fitted, t->b) &&
                        insideFitted(inner->fitted, t->c));
        }
        leaves.insert(leaves.end(), below.begin(), below.end());
    }
}

} // namespace

TEST(HitcheckBoxedTriangle, BoxIsTheExactBoundsAndCentroidUsesTheSinglePrecisionThird)
{
    const BoxedTriangle t({1, 5, 0}, {3, 2, 0}, {2, 4, 0});
    EXPECT_EQ(t.corner.x, 1.0f);
    EXPECT_EQ(t.corner.y, 2.0f);
    EXPECT_EQ(t.size.x, 2.0f);
    EXPECT_EQ(t.size.y, 3.0f);
    EXPECT_EQ(t.size.z, 0.0f); // no widening of a single triangle
    EXPECT_EQ(t.center.x, 2.0f);
    EXPECT_EQ(t.centroid.x, 6.0f * 0.33333334f);
    EXPECT_EQ(t.centroid.y, 11.0f * 0.33333334f);
}

TEST(HitcheckBoxTree, UnitSquareGetsAFlatRootBoxAndTriangleLeaves)
{
    auto m = model({{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}}});
    EXPECT_FLOAT_EQ(m->root.size.z, 0.002f);
    EXPECT_FLOAT_EQ(m->root.corner.z, -0.001f);
    EXPECT_FLOAT_EQ(m->root.size.x, 1.0f);
    ASSERT_EQ(m->root.getSonsNumber(), 2);
    std::set<BoxTreeNode*> sons{m->root.getSon(0), m->root.getSon(1)};
    EXPECT_EQ(sons, (std::set<BoxTreeNode*>{&m->triangles[0], &m->triangles[1]}));
    EXPECT_FALSE(m->root.ownsFirstSon);
    EXPECT_FALSE(m->root.ownsSecondSon);
    EXPECT_EQ(m->triangles[0].size.z, 0.0f);
}

TEST(HitcheckBoxTree, SameCentroidsMakeOneBucket)
{
    auto m = model({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}});
    EXPECT_EQ(m->root.getSonsNumber(), 0);
    EXPECT_EQ(m->root.getTrianglesNumber(), 2);
    EXPECT_FALSE(m->root.isLeaf());
}

TEST(HitcheckBoxTree, OneTriangleIsARootBucketWithWidenedFlatAxes)
{
    auto m = model({{{0, 0, 2}, {1, 0, 2}, {0, 3, 2}}});
    EXPECT_EQ(m->root.getSonsNumber(), 0);
    ASSERT_EQ(m->root.getTrianglesNumber(), 1);
    EXPECT_EQ(m->root.getTriangle(0), &m->triangles[0]);
    EXPECT_FLOAT_EQ(m->root.size.y, 3.0f);
    // 0.002 of the largest side.
    EXPECT_FLOAT_EQ(m->root.size.z, 0.006f);
    EXPECT_FLOAT_EQ(m->root.corner.z, 2.0f - 0.003f);
    EXPECT_FLOAT_EQ(m->root.center.z, 2.0f);
}

TEST(HitcheckBoxTree, FlatBoxesScaleWithTheModel)
{
    for (int e : {-20, -12, 0, 12, 20}) {
        const float s = std::ldexp(1.0f, e);
        auto m = model({{{0, 0, 2 * s}, {s, 0, 2 * s}, {0, 3 * s, 2 * s}}});
        const float flat = 0.002f * (3.0f * s);
        EXPECT_EQ(m->root.size.z, flat) << e;
        EXPECT_EQ(m->root.corner.z, 2.0f * s - 0.5f * flat) << e;
    }
    // A model whose vertices all lie at one point.
    auto point = model({{{4, 4, 4}, {4, 4, 4}, {4, 4, 4}}});
    EXPECT_GT(point->root.size.x, 0.0f);
    EXPECT_TRUE(point->root.intersect(Vector3D(4, 4, 4)));
}

TEST(HitcheckBoxTree, EmptyModelKeepsAnAllZeroRootWithoutSons)
{
    auto m = model({});
    EXPECT_EQ(m->root.getSonsNumber(), 0);
    EXPECT_EQ(m->root.getTrianglesNumber(), 0);
    EXPECT_EQ(m->root.size.x, 0.0f);
    EXPECT_EQ(m->root.corner.x, 0.0f);
}

TEST(HitcheckBoxTree, SplitAtTheMeanSendsEqualCentroidsToTheSecondSon)
{
    // Centroids at x = 0, 1 and 2: the mean 1 goes with 2.
    auto m = model({{{-1, 0, 0}, {1, 0, 0}, {0, 0.1f, 0}},
                    {{0, 0, 0}, {2, 0, 0}, {1, 0.1f, 0}},
                    {{1, 0, 0}, {3, 0, 0}, {2, 0.1f, 0}}});
    ASSERT_EQ(m->root.getSonsNumber(), 2);
    EXPECT_EQ(m->root.getSon(0), &m->triangles[0]);
    BoxTreeNode* second = m->root.getSon(1);
    ASSERT_FALSE(second->isLeaf());
    EXPECT_EQ(second->getSonsNumber(), 2);
}

TEST(HitcheckBoxTree, SplitAxisTiesGoToX)
{
    BoxedTriangle a({0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    BoxedTriangle b({0, 3, 3}, {0, 3, 3}, {0, 3, 3});
    BoxTreeInnerNode node;
    node.boxedTriangles = {&a, &b};
    Vector3D mean;
    node.recalcBounds(mean);
    EXPECT_FLOAT_EQ(mean.y, 1.5f);
    // Spread 0 on x, equal on y and z: the tie for the largest goes to x.
    EXPECT_EQ(node.createSons(mean), 0);
    ASSERT_NE(node.firstSon, nullptr);
    EXPECT_TRUE(node.ownsFirstSon);
    BoxedTriangle c({0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    BoxedTriangle d({0, 3, 1}, {0, 3, 1}, {0, 3, 1});
    BoxTreeInnerNode other;
    other.boxedTriangles = {&c, &d};
    other.recalcBounds(mean);
    EXPECT_EQ(other.createSons(mean), 1);
}

TEST(HitcheckBoxTree, RandomMeshesGiveValidTreesHoldingEveryTriangleOnce)
{
    Rng rng(21);
    for (int round = 0; round < 20; ++round) {
        Mesh mesh = round % 2 ? randomSoup(rng, 1 + rng.index(600), 5, 0.5f) : bumpySphere(8 + round, 12, 2, 0.1f);
        if (round == 4) // duplicates make buckets
            for (int i = 0; i < 50; ++i)
                mesh.push_back(mesh[static_cast<std::size_t>(rng.index(static_cast<int>(mesh.size())))]);
        auto m = model(mesh);
        std::vector<const BoxedTriangle*> leaves;
        checkNode(&m->root, leaves, *m);
        ASSERT_EQ(leaves.size(), mesh.size());
        std::set<const BoxedTriangle*> unique(leaves.begin(), leaves.end());
        ASSERT_EQ(unique.size(), mesh.size());
        for (const BoxedTriangle* t : leaves)
            ASSERT_TRUE(t >= m->triangles.data() && t < m->triangles.data() + m->triangles.size());
    }
}

TEST(HitcheckBoxTests, PointBoxAndSphere)
{
    const Box box({0, 0, 0}, {1, 2, 3});
    EXPECT_TRUE(box.intersect(Vector3D(1, 2, 3)));
    EXPECT_TRUE(box.intersect(Vector3D(0.5f, 0, 1)));
    EXPECT_FALSE(box.intersect(Vector3D(1.01f, 1, 1)));

    // Unit cubes with touching faces overlap.
    EXPECT_TRUE(Box({0, 0, 0}, {1, 1, 1}).intersect(Box({1, 0, 0}, {1, 1, 1})));
    EXPECT_FALSE(Box({0, 0, 0}, {1, 1, 1}).intersect(Box({1.01f, 0, 0}, {1, 1, 1})));
    EXPECT_TRUE(Box({0, 0, 0}, {1, 1, 1}).intersect(Box({1, 0, 0}, {1, 1, 1}), RotationState(Matrix3D::Identity)));

    Rng rng(22);
    for (int i = 0; i < 2000; ++i) {
        const Vector3D c = rng.point(-3, 5);
        const float r = rng.uniform(0, 2);
        double d2 = 0; // distance to the box, per axis, in double precision
        for (int k = 0; k < 3; ++k) {
            const double v = HITCHECK::component(c, k), lo = HITCHECK::component(box.corner, k),
                         hi = lo + HITCHECK::component(box.size, k);
            const double gap = v < lo ? lo - v : (v > hi ? v - hi : 0.0);
            d2 += gap * gap;
        }
        if (std::fabs(d2 - double(r) * r) < 1e-5)
            continue;
        ASSERT_EQ(box.intersect(c, r), d2 <= double(r) * r) << i;
    }
}

TEST(HitcheckBoxTests, SegmentAndRayTestsNeverRejectAMeetingSegment)
{
    Rng rng(23);
    int rejected = 0;
    for (int i = 0; i < 20000; ++i) {
        const Box box(rng.point(-1, 0), rng.point(0, 1.5f));
        const Vector3D o = rng.point(-4, 4);
        const Vector3D d = rng.point(-1, 1);
        const float length = rng.chance(0.2) ? 1e31f : rng.uniform(0, 6);
        const bool accepted = box.intersect(o, d, length);
        rejected += !accepted;
        if (accepted)
            continue;
        // Grow the box slightly: a rejected segment misses even that.
        const Box grown(box.corner - Vector3D(1e-4f, 1e-4f, 1e-4f), box.size + Vector3D(2e-4f, 2e-4f, 2e-4f));
        bool meets;
        if (length > 3e30f)
            meets = CGAL::do_intersect(K::Ray_3(cg(o), K::Vector_3(d.x, d.y, d.z)), cgBox(grown));
        else
            meets = CGAL::do_intersect(K::Segment_3(cg(o), cg(o + d * length)), cgBox(grown));
        ASSERT_FALSE(meets) << i;
    }
    EXPECT_GT(rejected, 5000); // the test does reject
}

TEST(HitcheckBoxTests, SegmentTestUsesTheFullSizeAsReach)
{
    const Box box({0, 0, 0}, {2, 2, 2}); // centre (1, 1, 1)
    // Parallel to the face z = 2, up to size / 2 beyond it: still accepted.
    EXPECT_TRUE(box.intersect(Vector3D(-1, 1, 2.9f), Vector3D(1, 0, 0), 4.0f));
    EXPECT_FALSE(box.intersect(Vector3D(-1, 1, 3.1f), Vector3D(1, 0, 0), 4.0f));
    // A ray whose origin is farther than size from the centre and points away.
    EXPECT_FALSE(box.intersect(Vector3D(3.5f, 1, 1), Vector3D(1, 0, 0)));
    EXPECT_TRUE(box.intersect(Vector3D(3.5f, 1, 1), Vector3D(-1, 0, 0)));
    EXPECT_TRUE(box.intersect(Vector3D(3.5f, 1, 1), Vector3D(-1, 0, 0), 1e31f));
}

namespace {

// Exact overlap of an axis-aligned box A and box B carried by t (in double):
// a face triangle of B meets the solid A, or A's corner lies inside B.
bool exactOverlap(const Box& a, const Box& b, const Matrix3D& t, double grow)
{
    P3 v[8];
    const Vector3D half = b.size * 0.5f;
    for (int i = 0; i < 8; ++i) {
        const double l[3] = {b.center.x + ((i & 1) ? 1 : -1) * half.x * (1 + grow),
                             b.center.y + ((i & 2) ? 1 : -1) * half.y * (1 + grow),
                             b.center.z + ((i & 4) ? 1 : -1) * half.z * (1 + grow)};
        double w[3];
        for (int k = 0; k < 3; ++k)
            w[k] = l[0] * t(0, k) + l[1] * t(1, k) + l[2] * t(2, k) + t(3, k);
        v[i] = P3(w[0], w[1], w[2]);
    }
    const K::Iso_cuboid_3 box = cgBox(a);
    const int faces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    for (const auto& f : faces)
        if (CGAL::do_intersect(K::Triangle_3(v[f[0]], v[f[1]], v[f[2]]), box) ||
            CGAL::do_intersect(K::Triangle_3(v[f[0]], v[f[2]], v[f[3]]), box))
            return true;
    // No face meets A: A is inside B exactly when its corner is.
    const P3 p = cg(a.corner);
    const P3 inside = CGAL::midpoint(v[0], v[7]);
    for (const auto& f : faces)
        if (CGAL::orientation(v[f[0]], v[f[1]], v[f[2]], p) != CGAL::orientation(v[f[0]], v[f[1]], v[f[2]], inside))
            return false;
    return true;
}

} // namespace

TEST(HitcheckBoxTests, RotatedBoxTestAgreesWithExactOverlap)
{
    Rng rng(24);
    int compared = 0, overlapping = 0;
    for (int i = 0; i < 6000; ++i) {
        const Box a(rng.point(-1, 0), rng.point(0.01f, 1.5f));
        const Box b(rng.point(-1, 0), rng.point(0.01f, 1.5f));
        Matrix3D t = rigid(rng, rng.point(-1.5f, 1.5f));
        const bool sheared = i % 3 == 0;
        if (sheared)
            for (int k = 0; k < 9; ++k)
                t(k / 3, k % 3) += rng.uniform(-0.4f, 0.4f);
        const bool grown = exactOverlap(a, b, t, 1e-3), shrunk = exactOverlap(a, b, t, -1e-3);
        if (grown != shrunk)
            continue;
        ++compared;
        overlapping += grown;
        const bool ours = a.intersect(b, RotationState(t));
        if (sheared) {
            // The candidate axes are complete for rigid placements only; under
            // shear the test may miss a separation, never invent one.
            if (grown) {
                ASSERT_TRUE(ours) << i;
            }
        } else {
            ASSERT_EQ(ours, grown) << i;
        }
    }
    EXPECT_GT(compared, 5800);
    EXPECT_GT(overlapping, compared / 10);
    EXPECT_LT(overlapping, compared * 9 / 10);
}

TEST(HitcheckBoxTests, SimilarityScaleRecognisesScaledRotations)
{
    Rng rng(25);
    for (int i = 0; i < 50; ++i) {
        const Matrix3D r = rigid(rng, rng.point(-100, 100));
        EXPECT_NEAR(HITCHECK::similarityScale(r), 1.0f, 1e-6);
        Matrix3D scaled = r, mirrored = r, sheared = r;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                scaled(k, j) *= 2.5f;
        for (int j = 0; j < 3; ++j)
            mirrored(0, j) = -mirrored(0, j);
        sheared(1, 0) += 0.01f;
        EXPECT_NEAR(HITCHECK::similarityScale(scaled), 2.5f, 1e-5);
        EXPECT_NEAR(HITCHECK::similarityScale(mirrored), 1.0f, 1e-6);
        EXPECT_EQ(HITCHECK::similarityScale(sheared), 0.0f);
    }
    Matrix3D flat;
    flat(2, 2) = 0;
    EXPECT_EQ(HITCHECK::similarityScale(flat), 0.0f);
}

namespace {

HITCHECK::OrientedBox randomOrientedBox(Rng& rng)
{
    const Matrix3D r = rigid(rng, Vector3D());
    HITCHECK::OrientedBox box;
    for (int k = 0; k < 3; ++k)
        box.axes[k] = Vector3D(r(k, 0), r(k, 1), r(k, 2));
    box.center = rng.point(-1, 1);
    box.half = rng.point(0.01f, 0.8f);
    return box;
}

// The oriented box as an axis-aligned box and the placement that turns the
// axis-aligned one into it (row k of the rotation = axis k).
Matrix3D placementOf(const HITCHECK::OrientedBox& box)
{
    Matrix3D m;
    for (int k = 0; k < 3; ++k) {
        m(k, 0) = box.axes[k].x;
        m(k, 1) = box.axes[k].y;
        m(k, 2) = box.axes[k].z;
    }
    m(3, 0) = box.center.x;
    m(3, 1) = box.center.y;
    m(3, 2) = box.center.z;
    return m;
}

} // namespace

// Oriented boxes in both frames against the exact overlap of the solids:
// never a false "apart", and apart boxes are mostly found.
TEST(HitcheckBoxTests, OrientedBoxTestNeverSeparatesMeetingBoxes)
{
    Rng rng(26);
    int apart = 0, found = 0;
    for (int i = 0; i < 4000; ++i) {
        const auto a = randomOrientedBox(rng), b = randomOrientedBox(rng);
        Matrix3D t = rigid(rng, rng.point(-1.5f, 1.5f));
        float scale = 1.0f;
        if (i % 2) {
            scale = rng.uniform(0.3f, 3.0f);
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 3; ++j)
                    t(k, j) *= scale;
        }
        const bool ours = HITCHECK::orientedBoxesOverlap(a, b, t, HITCHECK::similarityScale(t));
        // Exact: b's box placed by (b's own placement, then t) against a's box
        // in a's own frame.
        const Box unitA(Vector3D() - a.half, a.half * 2.0f), unitB(Vector3D() - b.half, b.half * 2.0f);
        const Matrix3D into = placementOf(b) * t * placementOf(a).Inverse();
        if (exactOverlap(unitA, unitB, into, 0.0)) {
            ASSERT_TRUE(ours) << i;
        } else if (!exactOverlap(unitA, unitB, into, 1e-3)) {
            ++apart;
            found += !ours;
        }
    }
    EXPECT_GT(apart, 1000);
    EXPECT_GT(found, apart * 9 / 10);
}

TEST(HitcheckBoxTests, SegmentEntryNeverRejectsAMeetingSegment)
{
    Rng rng(27);
    int rejected = 0;
    for (int i = 0; i < 20000; ++i) {
        const Box box(rng.point(-1, 0), rng.point(0, 1.5f));
        const Vector3D o = rng.point(-4, 4);
        Vector3D d = rng.point(-1, 1);
        if (i % 10 == 0)
            d.y = 0; // parallel to a pair of faces
        const float length = rng.uniform(0, 6);
        float entry = -1;
        const bool accepted = box.segmentEntry(HITCHECK::SegmentProbe(o, d, length), entry);
        const bool meets = CGAL::do_intersect(K::Segment_3(cg(o), cg(o + d * length)), cgBox(box));
        if (meets) {
            ASSERT_TRUE(accepted) << i;
            // No point of the segment before the entry lies in the box.
            for (int k = 0; k <= 256; ++k) {
                const float t = length * static_cast<float>(k) / 256.0f;
                if (box.intersect(o + d * t)) {
                    ASSERT_LE(entry, t) << i;
                    break;
                }
            }
        }
        rejected += !accepted;
    }
    EXPECT_GT(rejected, 5000);
}

namespace {

using Exact = CGAL::Exact_rational;

// Every vertex of `below` inside the node's box on every axis, in exact
// arithmetic, both as corner .. corner + size and as center -+ size / 2 (the
// forms the box tests read). Returns the number of vertices outside.
int verticesOutside(const Box& box, const std::vector<const BoxedTriangle*>& below)
{
    int outside = 0;
    for (const BoxedTriangle* t : below)
        for (const Vector3D* v : {&t->a, &t->b, &t->c})
            for (int k = 0; k < 3; ++k) {
                const Exact p = HITCHECK::component(*v, k);
                const Exact corner = HITCHECK::component(box.corner, k), size = HITCHECK::component(box.size, k),
                            center = HITCHECK::component(box.center, k);
                const bool inCorner = corner <= p && p <= corner + size;
                const bool inCentre = center - size / 2 <= p && p <= center + size / 2;
                outside += !(inCorner && inCentre);
            }
    return outside;
}

// The triangles below `node`; adds the vertices outside the boxes of it and
// of every node under it to `outside`.
std::vector<const BoxedTriangle*> boundsBelow(BoxTreeNode* node, int& outside)
{
    std::vector<const BoxedTriangle*> below;
    if (node->isLeaf()) {
        below.push_back(static_cast<const BoxedTriangle*>(node));
    } else if (node->getSonsNumber() == 0) {
        for (int i = 0; i < node->getTrianglesNumber(); ++i)
            below.push_back(node->getTriangle(i));
    } else {
        for (int s = 0; s < 2; ++s) {
            const std::vector<const BoxedTriangle*> son = boundsBelow(node->getSon(s), outside);
            below.insert(below.end(), son.begin(), son.end());
        }
    }
    outside += verticesOutside(*node, below);
    return below;
}

// A grid of n x n squares (two triangles each) of side `step` from (x0, y0)
// in the plane `axis` = `level`; the other two axes in increasing order.
Mesh axisPlaneGrid(int axis, float level, float x0, float y0, float step, int n)
{
    auto at = [&](float u, float w) {
        float c[3];
        c[axis] = level;
        c[(axis + 1) % 3] = u;
        c[(axis + 2) % 3] = w;
        return Vector3D(c[0], c[1], c[2]);
    };
    Mesh m;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float u = x0 + static_cast<float>(i) * step, w = y0 + static_cast<float>(j) * step;
            m.push_back({at(u, w), at(u + step, w), at(u + step, w + step)});
            m.push_back({at(u, w), at(u + step, w + step), at(u, w + step)});
        }
    return m;
}

} // namespace

// The box of every leaf and every inner node holds the vertices of all its
// triangles exactly, in both of its forms: for random triangles, a closed
// surface, and triangles lying in axis planes (boxes of zero thickness, and
// flat nodes whose thickness is close to the rounding of their plane's
// coordinate), at three power-of-two scales.
TEST(HitcheckBoxTree, EveryBoxHoldsItsTrianglesExactlyInBothForms)
{
    Rng rng(28);
    std::vector<std::pair<const char*, Mesh>> meshes;
    meshes.push_back({"random triangles", randomSoup(rng, 400, 3.7f, 0.6f)});
    meshes.push_back({"bumpy sphere", bumpySphere(12, 18, 1.3f, 0.15f)});
    Mesh cube; // faces in the planes x, y, z = 0.1 and 0.7
    for (int axis = 0; axis < 3; ++axis)
        for (const float level : {0.1f, 0.7f}) {
            const Mesh face = axisPlaneGrid(axis, level, 0.1f, 0.1f, 0.6f / 7.0f, 7);
            cube.insert(cube.end(), face.begin(), face.end());
        }
    meshes.push_back({"cube of axis-plane faces", cube});
    // Small flat patches far from the origin: the 0.002 relative thickness
    // of their nodes is below the spacing of floats at their plane.
    Mesh far;
    for (int axis = 0; axis < 3; ++axis) {
        const Mesh patch = axisPlaneGrid(axis, 1000.1f + static_cast<float>(axis), 999.3f, -1000.7f, 0.0043f, 4);
        far.insert(far.end(), patch.begin(), patch.end());
    }
    meshes.push_back({"small flat patches far out", far});
    // One flat triangle whose node is exactly one rounding unit of its plane
    // thick (0.002 of 125/256 is 2^-10, the spacing of floats at 8192), the
    // plane on a float with an odd last digit: the plain corner and centre,
    // each rounded to even, end the centre form half a unit short.
    const float side = 0.48828125f, level = 8192.0f + 0x1p-10f;
    ASSERT_EQ(0.002f * side, 0x1p-10f);
    const char* const inPlane[] = {"one triangle in x = 8192 + 2^-10", "one triangle in y = 8192 + 2^-10",
                                   "one triangle in z = 8192 + 2^-10"};
    for (int axis = 0; axis < 3; ++axis) {
        Mesh one = axisPlaneGrid(axis, level, 0.0f, 0.0f, side, 1);
        one.pop_back();
        meshes.push_back({inPlane[axis], one});
    }
    Mesh flatSoup; // random triangles in one axis plane each
    for (const Tri& t : randomSoup(rng, 300, 2.3f, 0.4f)) {
        const int axis = rng.index(3);
        Tri f = t;
        for (Vector3D* p : {&f.a, &f.b, &f.c})
            (axis == 0 ? p->x : axis == 1 ? p->y : p->z) = HITCHECK::component(t.a, axis);
        flatSoup.push_back(f);
    }
    meshes.push_back({"random triangles in axis planes", flatSoup});

    for (const auto& [name, mesh] : meshes)
        for (const int e : {-10, 0, 10}) {
            const float s = std::ldexp(1.0f, e);
            Mesh scaled;
            for (const Tri& t : mesh)
                scaled.push_back({t.a * s, t.b * s, t.c * s});
            auto m = model(scaled);
            int outside = 0;
            const std::vector<const BoxedTriangle*> all = boundsBelow(&m->root, outside);
            ASSERT_EQ(all.size(), scaled.size()) << name;
            EXPECT_EQ(outside, 0) << name << " at 2^" << e;
        }
}

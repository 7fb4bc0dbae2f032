// Collision models: building, model against model, rays and spheres; worked
// cases and random comparisons with brute force over all triangles.

#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace hctest;
using HITCHECK::CollisionModel3DImpl;
using HITCHECK::transformPoint;
using HITCHECK::transformVector;
using HITCHECK::Triangle;

namespace {

using ModelPtr = std::unique_ptr<CollisionModel3DImpl>;

// The model comes back filled and finalized, so a further finalize or addTriangle on it throws.
// The caller owns it through the returned pointer.
ModelPtr make(const Mesh& mesh, bool cacheInverse = false)
{
    return ModelPtr(built(mesh, cacheInverse));
}

// The triangle covers the points with y <= x, and its farthest vertex (1, 1, 0) gives a radius of
// sqrt(2). Several expected hits and misses below depend on which side of the diagonal a point
// lies.
const Mesh unitTriangle{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}};

// Two unit squares, at z = 0 and z = 2.
const Mesh twoSquares{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
                      {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                      {{0, 0, 2}, {1, 0, 2}, {1, 1, 2}},
                      {{0, 0, 2}, {1, 1, 2}, {0, 1, 2}}};

// Takes (x, y, z) to (10 - y, x, z): the model point (0.25, 0.75, 2) lands at (9.25, 0.25, 2) in
// the world.
Matrix3D quarterTurnAndShift()
{
    float e[16] = {};
    e[1] = 1;
    e[4] = -1;
    e[10] = 1;
    e[12] = 10;
    e[15] = 1;
    return Matrix3D(e);
}

// Installs a fake clock for the time budget: the first reading is `start`,
// every later one `later`.
class FakeClock
{
public:
    // The values are set before the clock is installed, so no reading can see those of an earlier
    // instance. They are static because the clock is a plain function without an object; two
    // instances alive at once would therefore share and overwrite them.
    FakeClock(unsigned start, unsigned later)
    {
        first = start;
        rest = later;
        readings = 0;
        HITCHECK::queryClock.store(&read);
    }
    // Puts the real clock back when the scope ends, also when a failed assertion or an exception
    // leaves it early, so later tests are not run on fake time.
    ~FakeClock() { HITCHECK::queryClock.store(&get_tick_count); }
    static int readings;

private:
    // The count rises with each reading, so a test can also check whether the query looked at the
    // clock again after its start.
    static unsigned read() { return readings++ == 0 ? first : rest; }
    static unsigned first, rest;
};
unsigned FakeClock::first, FakeClock::rest;
int FakeClock::readings;

// A bed of n x n upright slivers on a grid, shifted by `offset`: two beds
// shifted half a step apart interleave, so every group of slivers overlaps
// groups of the other bed while no two slivers touch. Many pairs to walk, no
// hit.
Mesh bedOfNails(int n, float offset)
{
    Mesh m;
    const float s = 1.0f / static_cast<float>(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // With n = 30 the step is 1/30 and a sliver is a tenth of that wide. Each sliver lies
            // in a plane of constant y, so a bed shifted by half a step has its slivers in
            // parallel planes between these and cannot touch them.
            const float x = static_cast<float>(i) * s + offset, y = static_cast<float>(j) * s + offset;
            m.push_back({{x, y, 0}, {x + 0.1f * s, y, 0}, {x, y, 1}});
        }
    return m;
}

} // namespace

// ---- Building ---------------------------------------------------------------

TEST(HitcheckModelBuilding, RadiusIsSquaredWhileBuildingThenTheRadius)
{
    CollisionModel3DImpl m(false);
    // The first vertex gives 1 + 4 + 4 = 9 and the third gives 3 * 3 = 9. The square root is taken
    // by finalize, so a radius read before it is not a length.
    m.addTriangle(1, 2, 2, 0, 0, 0, 0, 3, 0);
    EXPECT_FLOAT_EQ(m.getRadius(), 9.0f);
    m.finalize();
    EXPECT_FLOAT_EQ(m.getRadius(), 3.0f);
}

TEST(HitcheckModelBuilding, AllThreeAddFormsStoreTheVerticesInOrder)
{
    CollisionModel3DImpl m(false);
    const float a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 9};
    m.addTriangle(1, 2, 3, 4, 5, 6, 7, 8, 9);
    m.addTriangle(a, b, c);
    m.addTriangle(Vector3D(1, 2, 3), Vector3D(4, 5, 6), Vector3D(7, 8, 9));
    ASSERT_EQ(m.triangles.size(), 3u);
    // One different coordinate of each vertex is enough to reveal vertices stored in the wrong
    // order, since the nine inputs are all different.
    for (const auto& t : m.triangles) {
        EXPECT_EQ(t.a.x, 1.0f);
        EXPECT_EQ(t.b.y, 5.0f);
        EXPECT_EQ(t.c.z, 9.0f);
    }
}

TEST(HitcheckModelBuilding, EmptyModelFinalizesWithRadiusZeroAndCollidesWithNothing)
{
    auto empty = make({});
    auto other = make(unitTriangle);
    EXPECT_EQ(empty->getRadius(), 0.0f);
    // Both directions are asked, because the empty model can be the one that asks or the one that
    // is passed in.
    EXPECT_FALSE(empty->collision(other.get()));
    EXPECT_FALSE(other->collision(empty.get()));
    auto empty2 = make({});
    EXPECT_FALSE(empty->collision(empty2.get()));
    const float o[3] = {0, 0, 0}, d[3] = {0, 0, 1};
    EXPECT_FALSE(empty->rayCollision(o, d, true));
    // The sphere surrounds the origin with plenty of room, so a miss can come only from the lack
    // of triangles, not from the geometry.
    EXPECT_FALSE(empty->sphereCollision(o, 100.0f));
}

TEST(HitcheckModelBuilding, FinalizeTwiceThrowsAndTheModelStaysUsable)
{
    auto m = make(unitTriangle);
    EXPECT_THROW(m->finalize(), Inconsistency);
    auto other = make(unitTriangle);
    EXPECT_TRUE(m->collision(other.get()));
}

TEST(HitcheckModelBuilding, AddingAfterFinalizeThrowsAndChangesNothing)
{
    auto m = make(unitTriangle);
    EXPECT_THROW(m->addTriangle(0, 0, 0, 1, 1, 1, 2, 2, 2), Inconsistency);
    const float p[3] = {5, 5, 5};
    EXPECT_THROW(m->addTriangle(p, p, p), Inconsistency);
    // Had the refused vertices been counted, the radius would have grown to sqrt(12) from (2, 2,
    // 2) or sqrt(75) from (5, 5, 5). Checking it beside the triangle count shows that nothing was
    // updated before the throw.
    EXPECT_EQ(m->triangles.size(), 1u);
    EXPECT_FLOAT_EQ(m->getRadius(), std::sqrt(2.0f));
}

TEST(HitcheckModelBuilding, TriangleNumberIsAHintAndANegativeCountFails)
{
    CollisionModel3DImpl m(false);
    m.setTriangleNumber(100);
    EXPECT_GE(m.triangles.capacity(), 100u);
    // The failed call must leave the model usable: the triangle added next is stored and the model
    // can still be finalized.
    EXPECT_THROW(m.setTriangleNumber(-1), std::length_error);
    m.addTriangle(0, 0, 0, 1, 0, 0, 0, 1, 0);
    m.finalize();
    m.setTriangleNumber(-1); // ignored once finalized
    m.setTriangleNumber(5000);
    EXPECT_EQ(m.triangles.size(), 1u);
}

TEST(HitcheckModelBuilding, CachedInverseFollowsEverySetTransform)
{
    Rng rng(31);
    CollisionModel3DImpl cached(true), plain(false);
    // Several transforms in a row are needed, since a cache filled once and then left alone would
    // pass a single round. The two models also cover both forms of setTransform, the matrix and
    // the bare array of sixteen floats.
    for (int i = 0; i < 5; ++i) {
        const Matrix3D t = rigid(rng, rng.point(-5, 5));
        cached.setTransform(t);
        plain.setTransform(t.m);
        const Matrix3D inv = t.Inverse();
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(cached.inverseTransform.m[k], inv.m[k]);
            EXPECT_EQ(cached.transform.m[k], t.m[k]);
        }
    }
    EXPECT_EQ(plain.inverseTransform.m[12], 0.0f); // nothing stored without the cache
}

// ---- Model against model ----------------------------------------------------

TEST(HitcheckModelCollision, SameTriangleCollidesWithIndicesZero)
{
    auto a = make(unitTriangle), b = make(unitTriangle);
    // Identical triangles are coplanar and overlap completely; this counts as a collision even
    // though such a pair has no single contact point.
    ASSERT_TRUE(a->collision(b.get()));
    int i1 = -1, i2 = -1;
    EXPECT_TRUE(a->getCollidingTriangles(i1, i2));
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 0);
    // Nine floats hold the vertices a, b and c in turn, so element 3 is the x of b.
    float t1[9], t2[9];
    a->getCollidingTriangles(t1, t2, true);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(t1[k], t2[k]);
    EXPECT_EQ(t1[3], 1.0f);
}

TEST(HitcheckModelCollision, VerticalTriangleThroughTheFaceGivesTheContactPoint)
{
    auto flat = make({{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}});
    auto upright = make({{{0.5f, 0.5f, -1}, {0.6f, 0.5f, 1}, {0.4f, 0.6f, 1}}});
    ASSERT_TRUE(flat->collision(upright.get()));
    float p[3];
    flat->getCollisionPoint(p, true);
    // The upright triangle crosses z = 0 halfway up its two long edges, at (0.55, 0.5) and (0.45,
    // 0.55). The flat one covers y <= x, so only the first of these lies inside it, and that one
    // is reported.
    EXPECT_NEAR(p[0], 0.55f, 1e-6);
    EXPECT_NEAR(p[1], 0.5f, 1e-6);
    EXPECT_NEAR(p[2], 0.0f, 1e-6);
    // Queried the other way, the flat triangle's diagonal pierces the upright
    // one first: a point on the crossing from (0.55, 0.5) to (0.45, 0.55).
    ASSERT_TRUE(upright->collision(flat.get()));
    // On the crossing, x = 0.55 - 0.1 t and y = 0.5 + 0.05 t. They meet the diagonal x = y at t =
    // 1/3, which is about (0.5167, 0.5167). The reported point thus depends on which model asks.
    upright->getCollisionPoint(p, true);
    EXPECT_NEAR(p[0], 0.55f - 0.1f / 3, 1e-6);
    EXPECT_NEAR(p[1], p[0], 1e-6);
    EXPECT_NEAR(p[2], 0.0f, 1e-6);

    // Moved away: no hit, the recorded pair stays.
    upright->setTransform(translation(0, 0, 10));
    float before[9], after[9];
    // Passing null for the second array asks for the first triangle alone.
    flat->getCollidingTriangles(before, nullptr, true);
    EXPECT_FALSE(flat->collision(upright.get()));
    flat->getCollidingTriangles(after, nullptr, true);
    for (int k = 0; k < 9; ++k)
        EXPECT_EQ(before[k], after[k]);
    flat->getCollisionPoint(p, true);
    EXPECT_NEAR(p[0], 0.55f, 1e-6);
}

TEST(HitcheckModelCollision, OtherTransformOverridesWithoutChangingTheOtherModel)
{
    Rng rng(32);
    auto a = make(bumpySphere(10, 14, 1, 0.1f));
    auto b = make(randomSoup(rng, 200, 1, 0.3f));
    for (int i = 0; i < 40; ++i) {
        const Matrix3D t = rigid(rng, rng.point(-2.5f, 2.5f));
        // The other model is reset first, so a result that matches the placement t can come only
        // from the matrix passed in the call.
        b->setTransform(Matrix3D::Identity);
        // The parameter is a pointer to non-const floats, so the const matrix cannot be passed
        // directly.
        Matrix3D copy = t;
        const bool overridden = a->collision(b.get(), -1, 0, copy.m);
        EXPECT_EQ(b->transform.m[12], 0.0f);
        // The same placement, now installed in the model itself, must give the same answer as the
        // override did.
        b->setTransform(t);
        EXPECT_EQ(a->collision(b.get()), overridden) << i;
    }
}

TEST(HitcheckModelCollision, TouchingConfigurationsCollide)
{
    const Tri base{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    struct Case
    {
        const char* name;
        Tri other;
        bool coplanar;
    } cases[] = {
        {"shared edge at an angle", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, false},
        {"coplanar, shared vertex only", {{1, 0, 0}, {2, -1, 0}, {2, 1, 0}}, true},
        {"parallel, closer than the threshold", {{0, 0, 1e-7f}, {1, 0, 1e-7f}, {0, 1, 1e-7f}}, true},
    };
    for (const Case& c : cases) {
        auto a = make({base}), b = make({c.other});
        // Both models get the same shift, so their relative position is as listed, while the model
        // origin and its world position (3, 4, 5) become distinguishable in the read-back.
        a->setTransform(translation(3, 4, 5));
        b->setTransform(translation(3, 4, 5));
        ASSERT_TRUE(a->collision(b.get())) << c.name;
        if (c.coplanar) {
            // No contact point for coplanar triangles: the model origin.
            float p[3];
            a->getCollisionPoint(p, true);
            EXPECT_EQ(p[0], 0.0f) << c.name;
            EXPECT_EQ(p[2], 0.0f) << c.name;
            a->getCollisionPoint(p, false);
            EXPECT_EQ(p[0], 3.0f) << c.name;
            EXPECT_EQ(p[2], 5.0f) << c.name;
        }
    }
}

// Two single-triangle models whose edges cross exactly at one point, the
// second placed 10 units up: each model asked about the other gives the same
// answer, a contact. Each query works in its own model's frame, so the two
// see the pair at different coordinates.
TEST(HitcheckModelCollision, ExactEdgeTouchCollidesAskedFromEitherModel)
{
    const Mesh first{{{0, 0, 0}, {10, 0, 47}, {0, 10, 0}}};
    const Mesh second{{{0, 0, 10}, {-1, -1, -1}, {5, 0, 0}}};
    // The exact library confirms the touch on the second triangle already shifted by 10. Both
    // edges lie in the plane y = 0, where z = 4.7 x meets z = 20 - 2 x at x = 200/67, a value no
    // float holds exactly.
    ASSERT_TRUE(CGAL::do_intersect(cg(first[0]), cg({{0, 0, 20}, {-1, -1, 9}, {5, 0, 10}})));
    // The cached inverse and the one worked out on demand must lead to the same answer.
    for (const bool cached : {false, true}) {
        auto a = make(first, cached), b = make(second, cached);
        b->setTransform(translation(0, 0, 10));
        EXPECT_TRUE(a->collision(b.get())) << cached;
        EXPECT_TRUE(b->collision(a.get())) << cached;
    }
}

// A model whose triangle lies 2^20 from its own origin, placed by a turn
// about the diagonal and a shift that lands its corner bit-exactly on the
// top corner of a triangle at the origin: the placed triangles touch there
// and only there, and the balls around the two boxes just touch. Placing the
// far model's centre in single precision rounds by far more than anything
// near the placed result, but not beyond the magnitudes of its terms.
TEST(HitcheckModelCollision, TouchIsFoundWhereThePlacementOfAFarModelRounds)
{
    const Tri near{{1, 1, 1}, {0, 1, 0}, {1, 0, 0}}; // box [0, 1]^3, touching at its top corner
    // At 2^20 neighbouring floats are 1/8 apart, so k + 1 is still exact, but products with the
    // elements of a rotation are rounded coarsely.
    const float k = 0x1p20f;
    const Tri far{{k, k, k}, {k + 1, k, k + 1}, {k, k + 1, k + 1}}; // box [k, k + 1]^3 from that corner
    auto a = make({near}), b = make({far});
    for (const double angle : {0.3, 0.7, 1.1, 1.9, 2.3, 2.9, 4.1, 5.3}) {
        // Row i is the image of axis i; the diagonal stays where it is.
        const double c = std::cos(angle), s = std::sin(angle) / std::sqrt(3.0), t = (1.0 - c) / 3.0;
        Matrix3D pose;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                pose(i, j) = static_cast<float>((i == j ? c : 0.0) + t +
                                                ((j - i + 3) % 3 == 1 ? s : ((j - i + 3) % 3 == 2 ? -s : 0.0)));
        // The corner is turned while the pose has no shift yet, and the shift is then taken from
        // that rounded result. A shift worked out from the exact rotation would leave the rounding
        // error in the placed corner, and the three exact checks below would fail.
        const Vector3D turned = transformPoint(far.a, pose);
        for (int j = 0; j < 3; ++j)
            pose(3, j) = 1.0f - HITCHECK::component(turned, j);
        const Tri placed{transformPoint(far.a, pose), transformPoint(far.b, pose), transformPoint(far.c, pose)};
        ASSERT_EQ(placed.a.x, 1.0f);
        ASSERT_EQ(placed.a.y, 1.0f);
        ASSERT_EQ(placed.a.z, 1.0f);
        ASSERT_TRUE(CGAL::do_intersect(cg(near), cg(placed))) << angle;
        // The exact library and the library's own triangle test both accept the placed pair. If
        // the query then misses, the cause lies in how it places or prunes the boxes, not in the
        // triangle test.
        ASSERT_TRUE(Triangle(near.a, near.b, near.c).intersect(Triangle(placed.a, placed.b, placed.c))) << angle;
        b->setTransform(pose);
        EXPECT_TRUE(a->collision(b.get())) << angle;
    }
}

TEST(HitcheckModelCollision, UnfinalizedOrForeignModelsThrowInconsistency)
{
    auto done = make(unitTriangle);
    CollisionModel3DImpl open(false);
    open.addTriangle(0, 0, 0, 1, 0, 0, 1, 1, 0);
    EXPECT_THROW(open.collision(done.get()), Inconsistency);
    EXPECT_EQ(open.lastQuery, CollisionModel3DImpl::QueryModel);
    const float o[3] = {0.5f, 0.2f, 1}, d[3] = {0, 0, -1};
    // The ray query changes lastQuery, so the check after the next throw proves that a model query
    // is recorded before its argument is examined.
    EXPECT_TRUE(done->rayCollision(o, d));
    EXPECT_EQ(done->lastQuery, CollisionModel3DImpl::QueryRay);
    EXPECT_THROW(done->collision(&open), Inconsistency);
    EXPECT_EQ(done->lastQuery, CollisionModel3DImpl::QueryModel);
    EXPECT_THROW(done->collision(nullptr), Inconsistency);

    // Implements the public interface without being the library's own model class, so there are no
    // triangles or boxes in it that a query could read. It must be refused by its actual type,
    // with the same exception as null and unfinalized models.
    struct Foreign : CollisionModel3D
    {
        void setTriangleNumber(int) override {}
        void addTriangle(float, float, float, float, float, float, float, float, float) override {}
        void addTriangle(const float*, const float*, const float*) override {}
        void finalize() override {}
        float getRadius() override { return 0; }
        void setTransform(const float*) override {}
        bool collision(CollisionModel3D*, int, int, float*) override { return false; }
        bool rayCollision(const float*, const float*, bool, float, float) override { return false; }
        bool sphereCollision(const float*, float) override { return false; }
        bool getCollidingTriangles(float*, float*, bool) override { return false; }
        bool getCollidingTriangles(int&, int&) override { return false; }
        bool getCollisionPoint(float*, bool) override { return false; }
    } foreign;
    EXPECT_THROW(done->collision(&foreign), Inconsistency);
}

TEST(HitcheckModelCollision, ReadBackBeforeAnyQueryGivesTheOrigin)
{
    auto m = make(unitTriangle);
    m->setTransform(translation(1, 2, 3));
    // The output starts at 9 and the indices at -1, so a read-back that wrote nothing would be
    // noticed. Index 0 is also the value before any hit, so it does not by itself prove one.
    float p[3] = {9, 9, 9};
    m->getCollisionPoint(p, true);
    EXPECT_EQ(p[0], 0.0f);
    m->getCollisionPoint(p, false);
    EXPECT_EQ(p[0], 1.0f);
    int i1 = -1, i2 = -1;
    m->getCollidingTriangles(i1, i2);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 0);
}

TEST(HitcheckModelCollision, NegativeBudgetExpiresAtOnceAndKeepsTheLastHit)
{
    auto a = make(unitTriangle), b = make(unitTriangle);
    ASSERT_TRUE(a->collision(b.get()));
    // The shifted triangle still overlaps the first, so without the budget this query would hit
    // and record the x of vertex b as 1.5. Finding the old value 1 afterwards shows that the
    // expired query recorded nothing. The index alone could not show it, being 0 in both cases.
    b->setTransform(translation(0.5f, 0, 0));
    const int before = a->collidingIndex1;
    const Vector3D kept = a->collidingTriangle2.b;
    EXPECT_THROW(a->collision(b.get(), -1, -1), TimeoutExpired);
    EXPECT_EQ(a->collidingIndex1, before);
    EXPECT_EQ(a->collidingTriangle2.b.x, kept.x);
}

TEST(HitcheckModelCollision, BudgetIsMeasuredAcrossTheClockWrap)
{
    // Each bed has 900 slivers, and the second is shifted by half a step. The search must run long
    // enough to consult the clock after its start, and a hit would end it too early.
    auto lower = make(bedOfNails(30, 0)), upper = make(bedOfNails(30, 0.5f / 30));
    ASSERT_FALSE(lower->collision(upper.get())); // many passes, no hit
    const unsigned end = HITCHECK::TickPeriod;
    struct Case
    {
        // The first reading of a query returns start and the following ones return later. A query
        // expires as soon as the elapsed time reaches the budget: 1005 - 1000 = 5 expires a budget
        // of 5 but not one of 6. Across the wrap, end - 3 to 2 is also 5.
        unsigned start, later;
        int budget;
        bool expires;
    } cases[] = {
        {1000, 1005, 5, true},
        {1000, 1005, 6, false},
        {end - 3, 2, 5, true}, // 5 ms across the wrap
        {end - 3, 2, 6, false},
        {0, 16777214, 0, false}, // 0 stands for 16777215 ms
        {0, 16777215, 0, true},
        {0, 0, -1, true},
    };
    for (const Case& c : cases) {
        // The clock lives for one round, so the real one is back before the next case installs its
        // own and the count of readings starts again at 0.
        FakeClock clock(c.start, c.later);
        if (c.expires)
            EXPECT_THROW(lower->collision(upper.get(), -1, c.budget), TimeoutExpired) << c.start << " " << c.later;
        else
            EXPECT_FALSE(lower->collision(upper.get(), -1, c.budget)) << c.start << " " << c.later;
        if (c.budget >= 0) { // a negative budget needs no second reading
            EXPECT_GT(FakeClock::readings, 1);
        }
    }
}

TEST(HitcheckModelCollision, CheckStackStartsAtTheLargerCountOverSixteen)
{
    Rng rng(37);
    auto big = make(randomSoup(rng, 20000, 1, 0.05f));
    auto small = make(randomSoup(rng, 100, 1, 0.05f));
    // The hit or miss does not matter here. The stack belongs to the model that asks but is sized
    // by the larger of the two: 20000 / 16 = 1250.
    small->collision(big.get());
    EXPECT_EQ(small->checkStack.size(), 1250u);
    auto tiny = make(unitTriangle);
    tiny->collision(small.get());
    // 100 / 16 is only 6, so the lower limit of 64 entries applies.
    EXPECT_EQ(tiny->checkStack.size(), 64u);
}

namespace {

// All pairs: does any triangle of `b`, carried into a's frame exactly as the
// query carries it, touch any triangle of `a`?
bool bruteCollision(const CollisionModel3DImpl& a, const CollisionModel3DImpl& b, const Matrix3D& bPlacement)
{
    // Points are row vectors, so the product first carries a point of b into the world and then
    // into the frame of a.
    const Matrix3D t = bPlacement * a.queryInverse();
    for (const auto& u : b.triangles) {
        // The same triangle test as in the query is used, with the placed triangle on the left. A
        // disagreement therefore points to the tree walk or its pruning and not to a different
        // notion of touching.
        const Triangle placed(transformPoint(u.a, t), transformPoint(u.b, t), transformPoint(u.c, t));
        for (const auto& w : a.triangles)
            if (placed.intersect(w))
                return true;
    }
    return false;
}

} // namespace

TEST(HitcheckModelCollision, AgreesWithAllPairsOnRandomMeshesAndTransforms)
{
    Rng rng(33);
    int hits = 0;
    const int rounds = 200;
    for (int round = 0; round < rounds; ++round) {
        // Exactly one of the two models caches its inverse, and the roles change from round to
        // round.
        const bool cache = round % 2 == 0;
        const Mesh ma = round % 3 == 0 ? bumpySphere(6 + rng.index(8), 8 + rng.index(8), 1, 0.15f)
                                       : randomSoup(rng, 20 + rng.index(250), 1, rng.uniform(0.05f, 0.5f));
        const Mesh mb = round % 4 == 0 ? bumpySphere(6 + rng.index(8), 8 + rng.index(8), 0.8f, 0.1f)
                                       : randomSoup(rng, 20 + rng.index(250), 0.8f, rng.uniform(0.05f, 0.5f));
        auto a = make(ma, cache), b = make(mb, !cache);
        const Matrix3D ta = rigid(rng, rng.point(-1, 1));
        Matrix3D tb = rigid(rng, rng.point(-2.5f, 2.5f));
        // Placements: rigid mostly, also non-uniformly and uniformly scaled
        // (the pruning by oriented boxes applies to rigid and uniform ones).
        const float uniform = rng.uniform(0.5f, 1.5f);
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) {
                // Row k is the image of axis k, so different factors of 0.7, 0.8 and 0.9 stretch
                // the model along its own axes, while one common factor keeps its shape. Row 3,
                // the position, is left alone.
                if (round % 5 == 0)
                    tb(k, j) *= 0.7f + 0.1f * static_cast<float>(k);
                else if (round % 5 == 1)
                    tb(k, j) *= uniform;
            }
        a->setTransform(ta);
        b->setTransform(tb);
        const bool expected = bruteCollision(*a, *b, tb);
        ASSERT_EQ(a->collision(b.get()), expected) << "round " << round;
        hits += expected;
        if (!expected)
            continue;
        // The recorded pair touches, and the read-back matches it.
        int i1, i2;
        // The query stops at the first pair it finds, which need not be the first one of the
        // brute-force loop. The indices are therefore checked for range and for a real contact,
        // not against a particular pair.
        a->getCollidingTriangles(i1, i2);
        ASSERT_GE(i1, 0);
        ASSERT_LT(i1, static_cast<int>(ma.size()));
        ASSERT_GE(i2, 0);
        ASSERT_LT(i2, static_cast<int>(mb.size()));
        EXPECT_EQ(a->collidingTriangle1.a.x, ma[static_cast<std::size_t>(i1)].a.x);
        // The matrix is formed exactly as for the query, which is why the recorded vertex can be
        // compared without a tolerance.
        const Matrix3D t = tb * a->queryInverse();
        const auto& u = b->triangles[static_cast<std::size_t>(i2)];
        EXPECT_EQ(a->collidingTriangle2.c.y, transformPoint(u.c, t).y);
        EXPECT_TRUE(a->collidingTriangle2.intersect(a->collidingTriangle1));
        float world[9];
        a->getCollidingTriangles(world, nullptr, false);
        // Elements 3 to 5 of the array are vertex b, here carried to the world by the placement of
        // a.
        const Vector3D w = transformPoint(a->collidingTriangle1.b, ta);
        EXPECT_EQ(world[3], w.x);
        EXPECT_EQ(world[5], w.z);
    }
    // With 200 rounds, more than 40 and fewer than 160 must hit. Otherwise the comparison could
    // pass while seeing almost nothing but hits or almost nothing but misses.
    EXPECT_GT(hits, rounds / 5);
    EXPECT_LT(hits, rounds * 4 / 5);
}

// Placements at the edge of contact, where only a few triangle pairs touch:
// the tree walk and its pruning must still find them.
TEST(HitcheckModelCollision, AgreesWithAllPairsAtTheEdgeOfContact)
{
    Rng rng(36);
    int hits = 0, total = 0;
    for (int round = 0; round < 40; ++round) {
        const Mesh ma = round % 2 ? bumpySphere(8 + rng.index(6), 10 + rng.index(6), 1, 0.15f)
                                  : randomSoup(rng, 100 + rng.index(150), 0.8f, 0.3f);
        const Mesh mb = bumpySphere(8 + rng.index(6), 10 + rng.index(6), 0.7f, 0.1f);
        auto a = make(ma, round % 3 == 0), b = make(mb);
        // A rotation without a shift; the position is filled in later for each distance tried,
        // along one fixed direction.
        const Matrix3D turn = rigid(rng, Vector3D());
        Vector3D dir = rng.point(-1, 1);
        dir = HITCHECK::unitLength(dir);
        auto placed = [&](float dist) {
            Matrix3D t = turn;
            t(3, 0) = dir.x * dist;
            t(3, 1) = dir.y * dist;
            t(3, 2) = dir.z * dist;
            return t;
        };
        // Bisect the distance where the models stop touching.
        float lo = 0, hi = 4;
        // The conditional picks the bound that moves: a hit raises lo, a miss lowers hi. After 24
        // halvings the bracket of 4 has shrunk to about 2.4e-7. The query under test only chooses
        // the distance here, and the brute force below decides the right answer.
        for (int i = 0; i < 24; ++i) {
            const float mid = 0.5f * (lo + hi);
            b->setTransform(placed(mid));
            (a->collision(b.get()) ? lo : hi) = mid;
        }
        // Negative offsets move the models together and positive ones apart. The larger steps
        // reach past the contact, the smallest ones stay where few pairs decide.
        for (float offset : {-1e-2f, -1e-3f, -1e-4f, 1e-4f, 1e-3f}) {
            const Matrix3D t = placed(lo + offset);
            b->setTransform(t);
            const bool expected = bruteCollision(*a, *b, t);
            ASSERT_EQ(a->collision(b.get()), expected) << "round " << round << " offset " << offset;
            hits += expected;
            ++total;
        }
    }
    // Of the 200 placements more than 66 and fewer than 160 must hit, so both sides of the contact
    // are really visited.
    EXPECT_GT(hits, total / 3);
    EXPECT_LT(hits, total * 4 / 5);
}

// ---- Rays -------------------------------------------------------------------

TEST(HitcheckRayCollision, WorkedCasesOnTwoSquares)
{
    auto m = make(twoSquares);
    // At (0.25, 0.75) y is greater than x, so the ray passes through the second triangle of each
    // square: index 3 at z = 2 and index 1 at z = 0.
    const float origin[3] = {0.25f, 0.75f, 5}, down[3] = {0, 0, -1};
    float p[3];
    int i1, i2;

    ASSERT_TRUE(m->rayCollision(origin, down, true, 0, 1e31f));
    m->getCollisionPoint(p, true);
    EXPECT_FLOAT_EQ(p[0], 0.25f);
    EXPECT_FLOAT_EQ(p[1], 0.75f);
    EXPECT_FLOAT_EQ(p[2], 2.0f);
    m->getCollidingTriangles(i1, i2);
    EXPECT_EQ(i1, 3);

    // A segment of length 2 from z = 5 ends at z = 3, one unit above the upper square.
    EXPECT_FALSE(m->rayCollision(origin, down, true, 0, 2));

    // Given from the far end: walked from z = -5 up to z = 1.
    ASSERT_TRUE(m->rayCollision(origin, down, true, 10, 4));
    // The start at length 10 is z = -5 and the end at length 4 is z = 1. The lower square is thus
    // the first one met, and the upper one is out of reach.
    m->getCollisionPoint(p, true);
    EXPECT_FLOAT_EQ(p[2], 0.0f);
    m->getCollidingTriangles(i1, i2);
    EXPECT_EQ(i1, 1);

    // Lengths are in units of the direction.
    const float down2[3] = {0, 0, -2};
    ASSERT_TRUE(m->rayCollision(origin, down2, true, 0, 1.6f));
    // 1.6 steps of 2 cover 3.2 and reach the square 3 below the start; 1.4 steps cover 2.8 and
    // stop short.
    m->getCollisionPoint(p, true);
    EXPECT_FLOAT_EQ(p[2], 2.0f);
    EXPECT_FALSE(m->rayCollision(origin, down2, false, 0, 1.4f));

    // The first hit found, without `closest`, is one of the two squares.
    ASSERT_TRUE(m->rayCollision(origin, down, false));
    m->getCollidingTriangles(i1, i2);
    // Which square is found first depends on the order of the tree walk, so callers must not rely
    // on it being the nearer one.
    EXPECT_TRUE(i1 == 1 || i1 == 3);
}

TEST(HitcheckRayCollision, PlacedModelReportsModelAndWorldPoints)
{
    auto m = make(twoSquares);
    m->setTransform(quarterTurnAndShift());
    // The inverse placement takes this world position to (0.25, 0.75) in the model, the same spot
    // as in the unplaced cases.
    const float origin[3] = {9.25f, 0.25f, 5}, down[3] = {0, 0, -1};
    ASSERT_TRUE(m->rayCollision(origin, down, true, 0, 4.5f));
    float p[3];
    m->getCollisionPoint(p, true);
    EXPECT_NEAR(p[0], 0.25f, 1e-6);
    EXPECT_NEAR(p[1], 0.75f, 1e-6);
    EXPECT_NEAR(p[2], 2.0f, 1e-6);
    // Starting 4 units along the ray, at z = 1, skips the upper square, so the nearest hit is the
    // lower one at length 5.
    ASSERT_TRUE(m->rayCollision(origin, down, true, 4, 10));
    m->getCollisionPoint(p, true);
    EXPECT_NEAR(p[0], 0.25f, 1e-6);
    EXPECT_NEAR(p[1], 0.75f, 1e-6);
    EXPECT_NEAR(p[2], 0.0f, 1e-6);
    m->getCollisionPoint(p, false);
    EXPECT_NEAR(p[0], 9.25f, 1e-6);
    EXPECT_NEAR(p[1], 0.25f, 1e-6);
    EXPECT_NEAR(p[2], 0.0f, 1e-6);
    EXPECT_EQ(m->lastQuery, CollisionModel3DImpl::QueryRay);
}

TEST(HitcheckRayCollision, RayOrSphereQueryLeavesTheSecondTriangleOfTheLastModelHit)
{
    auto m = make(twoSquares), other = make({{{0.5f, 0.5f, -1}, {0.6f, 0.5f, 1}, {0.4f, 0.6f, 1}}});
    ASSERT_TRUE(m->collision(other.get()));
    int i1, i2;
    m->getCollidingTriangles(i1, i2);
    // This is a copy of the vertex, with z = -1, so it can show later whether the ray query
    // cleared or replaced the second triangle.
    const Vector3D second = m->collidingTriangle2.a;
    const float origin[3] = {0.25f, 0.75f, 5}, down[3] = {0, 0, -1};
    ASSERT_TRUE(m->rayCollision(origin, down, true));
    int j1, j2;
    m->getCollidingTriangles(j1, j2);
    EXPECT_EQ(j1, 3);
    // The second index still belongs to the earlier model hit. After a ray or sphere query only
    // the first index describes the new hit.
    EXPECT_EQ(j2, i2);
    EXPECT_EQ(m->collidingTriangle2.a.z, second.z);
}

TEST(HitcheckRayCollision, AgreesWithBruteForceOnRandomRays)
{
    Rng rng(34);
    int hits = 0, total = 0;
    for (int round = 0; round < 12; ++round) {
        const Mesh mesh = round % 2 ? bumpySphere(12, 16, 1, 0.2f) : randomSoup(rng, 300, 1, 0.3f);
        auto m = make(mesh, round % 3 == 0);
        const Matrix3D t = rigid(rng, rng.point(-1, 1));
        m->setTransform(t);
        for (int i = 0; i < 150; ++i, ++total) {
            const Vector3D o = rng.point(-3, 3);
            // Aiming at a point inside the cube around the mesh, placed like the mesh itself,
            // makes hits frequent even though the rays start far outside.
            const Vector3D target = transformPoint(rng.point(-1, 1), t);
            // The direction gets a random length, so the test also covers segment limits counted
            // in units of a direction that is not of length 1.
            const Vector3D dir = (target - o) * rng.uniform(0.2f, 2.0f);
            const bool closest = rng.chance(0.6);
            float segmin = 0, segmax = 3.4e38f;
            if (rng.chance(0.5)) {
                // The two ranges overlap, so some segments have their end before their start and
                // are walked backwards.
                segmin = rng.uniform(-0.5f, 1.0f);
                segmax = rng.uniform(-0.5f, 2.0f);
            }
            const float o3[3] = {o.x, o.y, o.z}, d3[3] = {dir.x, dir.y, dir.z};
            const bool ours = m->rayCollision(o3, d3, closest, segmin, segmax);

            // Brute force with the same triangle test on the same model-frame segment.
            const Matrix3D inv = m->queryInverse();
            // The origin is carried as a point and the direction as a vector, which the shift of
            // the placement must not affect.
            Vector3D mo = transformPoint(o, inv), md = transformVector(dir, inv);
            if (segmin != 0)
                mo = mo + md * segmin;
            float length = segmax - segmin;
            // The start is already at segmin, so a reversed segment only needs its direction
            // turned round. With segmin = 1 and segmax = 0.25 the walk starts at o + dir and runs
            // 0.75 against dir.
            if (length < 0) {
                md = -md;
                length = -length;
            }
            int bestIndex = -1, anyIndex = -1;
            float best = 9e9f;
            for (std::size_t k = 0; k < m->triangles.size(); ++k) {
                Vector3D p;
                float at;
                // The qualified call picks Triangle's own test whatever the element's class
                // declares under that name.
                if (m->triangles[k].Triangle::intersect(mo, md, p, at, length)) {
                    anyIndex = static_cast<int>(k);
                    // Two indices are kept: anyIndex tells whether there is a hit at all,
                    // bestIndex names the nearest. The strict comparison keeps the first of
                    // equally near triangles.
                    if (at < best) {
                        best = at;
                        bestIndex = static_cast<int>(k);
                    }
                }
            }
            ASSERT_EQ(ours, anyIndex >= 0) << round << "/" << i;
            hits += ours;
            if (!ours)
                continue;
            int i1, i2;
            m->getCollidingTriangles(i1, i2);
            // Only a closest-hit query has one right triangle. Otherwise the index may be that of
            // another crossed triangle, and just the point below is checked.
            if (closest) {
                EXPECT_EQ(i1, bestIndex);
            }
            // The point lies on the recorded triangle (model frame).
            float p[3];
            m->getCollisionPoint(p, true);
            // The distance is squared, so 1e-9 allows the point to lie about 3e-5 away from the
            // triangle.
            EXPECT_LT(CGAL::squared_distance(P3(p[0], p[1], p[2]), cg(Tri{m->triangles[i1].a, m->triangles[i1].b,
                                                                           m->triangles[i1].c})),
                      1e-9);
        }
    }
    // At least a fifth of the 1800 rays must hit, or the checks after the early continue would
    // hardly run.
    EXPECT_GT(hits, total / 5);
}

// ---- Spheres ----------------------------------------------------------------

TEST(HitcheckSphereCollision, WorkedCasesOnTwoSquares)
{
    auto m = make(twoSquares);
    float p[3];
    // The centre is 0.3 above the lower square and 1.7 below the upper one, so the radius of 0.5
    // reaches the lower alone, straight below the centre.
    const float c1[3] = {0.5f, 0.5f, 0.3f};
    ASSERT_TRUE(m->sphereCollision(c1, 0.5f));
    m->getCollisionPoint(p, true);
    EXPECT_FLOAT_EQ(p[0], 0.5f);
    EXPECT_FLOAT_EQ(p[1], 0.5f);
    EXPECT_FLOAT_EQ(p[2], 0.0f);
    EXPECT_EQ(m->lastQuery, CollisionModel3DImpl::QuerySphere);

    // Halfway between the squares both planes are 1 away, twice the radius.
    const float c2[3] = {0.5f, 0.5f, 1};
    EXPECT_FALSE(m->sphereCollision(c2, 0.5f));

    // The nearest point is on the edge x = 1, at a distance of 0.3. That edge belongs to triangle
    // 0; triangle 1 ends at the diagonal, about 0.57 away, so index 0 is the only possible answer.
    const float c3[3] = {1.3f, 0.5f, 0};
    ASSERT_TRUE(m->sphereCollision(c3, 0.5f));
    m->getCollisionPoint(p, true);
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    EXPECT_FLOAT_EQ(p[1], 0.5f);
    EXPECT_FLOAT_EQ(p[2], 0.0f);
    int i1, i2;
    m->getCollidingTriangles(i1, i2);
    EXPECT_EQ(i1, 0);
}

// Unlike the query between models, which throws, ray and sphere queries answer false before
// finalize. The sphere surrounds the triangle and the ray passes through its first vertex, so a
// finalized model would not be missed for its geometry.
TEST(HitcheckSphereCollision, QueriesOnAModelThatIsNotFinalizedMiss)
{
    CollisionModel3DImpl m(false);
    m.addTriangle(0, 0, 0, 1, 0, 0, 0, 1, 0);
    const float c[3] = {0, 0, 0}, d[3] = {0, 0, 1};
    EXPECT_FALSE(m.sphereCollision(c, 10));
    EXPECT_FALSE(m.rayCollision(c, d, true, -5, 5));
}

TEST(HitcheckSphereCollision, AgreesWithBruteForceOnRandomSpheres)
{
    Rng rng(35);
    int hits = 0, total = 0;
    for (int round = 0; round < 10; ++round) {
        const Mesh mesh = round % 2 ? bumpySphere(12, 16, 1, 0.2f) : randomSoup(rng, 300, 1, 0.3f);
        auto m = make(mesh, round % 2 == 0);
        const Matrix3D t = rigid(rng, rng.point(-1, 1));
        m->setTransform(t);
        for (int i = 0; i < 200; ++i, ++total) {
            // Centres are spread over a cube somewhat larger than the mesh and placed along with
            // it, which yields both hits and misses.
            const Vector3D c = transformPoint(rng.point(-1.5f, 1.5f), t);
            const float r = rng.uniform(0.01f, 0.4f);
            const float c3[3] = {c.x, c.y, c.z};
            const bool ours = m->sphereCollision(c3, r);
            // The brute force works in the model frame with the same inverse as the query, so both
            // test the same rounded centre.
            const Vector3D mc = transformPoint(c, m->queryInverse());
            bool any = false;
            for (const auto& tri : m->triangles) {
                Vector3D p;
                // Once a triangle has been hit, the short circuit skips the remaining tests.
                any = any || tri.Triangle::intersect(mc, r, p);
            }
            ASSERT_EQ(ours, any) << round << "/" << i;
            hits += ours;
            if (!ours)
                continue;
            int i1, i2;
            m->getCollidingTriangles(i1, i2);
            Vector3D p;
            // The sphere may touch several triangles, so the point is worked out again on the
            // recorded one. The last point left over from the loop above could belong to another.
            EXPECT_TRUE(m->triangles[static_cast<std::size_t>(i1)].Triangle::intersect(mc, r, p));
            float world[3];
            m->getCollisionPoint(world, false);
            // The reported point is in world coordinates, so the one computed in the model frame
            // has to be placed before the comparison.
            const Vector3D expected = transformPoint(p, t);
            EXPECT_NEAR(world[0], expected.x, 1e-5);
            EXPECT_NEAR(world[2], expected.z, 1e-5);
        }
    }
    // More than 200 of the 2000 spheres must hit, so the checks on the recorded triangle and point
    // really take place.
    EXPECT_GT(hits, total / 10);
}

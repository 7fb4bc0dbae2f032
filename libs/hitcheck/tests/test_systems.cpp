// Multi-object systems and the sweep and prune behind one of them.

#include "multi_object.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

using namespace hctest;
using HITCHECK::CollisionDetails;
using HITCHECK::MultiObjectSystem;
using HITCHECK::SNP::SweepPrune;

namespace {

using SystemPtr = std::unique_ptr<MultiObjectSystem>;
using Pairs = std::set<std::pair<int, int>>;

// Pairs a label for failure messages with a plain function pointer. Captureless lambdas convert to
// that pointer type, so the table below needs no std::function. Each call to make returns a new
// system owned by the caller, so nothing carries over from one loop iteration to the next.
struct Factory
{
    const char* name;
    SystemPtr (*make)();
};
// Tests that loop over this table hold both systems to the same answers. The capacity of 64 is
// well above the handful of objects those tests add, so refusals for lack of room cannot occur in
// them.
const Factory factories[] = {
    {"spheres", [] { return SystemPtr(HITCHECK::newSpheresSystem()); }},
    {"sweep and prune", [] { return SystemPtr(HITCHECK::newSweepPruneSystem(64)); }},
};

// Runs one check and reads its records back by index, from 0 up to the returned count. Each record
// must name the lower id first, which is why expected sets are written that way. The set makes the
// order of the records irrelevant and folds repeated pairs into one.
Pairs collisions(MultiObjectSystem& s, bool exact = false)
{
    Pairs out;
    const int n = s.check_collisions(exact);
    for (int i = 0; i < n; ++i) {
        CollisionDetails d;
        EXPECT_TRUE(s.get_collision(i, d));
        EXPECT_LT(d.id1, d.id2);
        out.insert({d.id1, d.id2});
    }
    return out;
}

// Copies the live intersections into an ordered set, so that tests can compare them with a literal
// whatever order the sweep and prune keeps them in.
Pairs pairsOf(const SweepPrune& sp)
{
    Pairs out;
    for (const auto& p : sp.intersections)
        out.insert({p.first, p.second});
    return out;
}

// Hands out a pointer to its own matrix, so the object has to outlive its use by a system, and a
// change to the matrix is seen at the next update. The counter is mutable because update is const;
// it lets a test tell when a system asks for a placement.
class CountingUpdater : public TransformUpdater
{
public:
    explicit CountingUpdater(const Matrix3D& m) : matrix(m) {}
    const float* update() const override
    {
        ++calls;
        return matrix.m;
    }
    Matrix3D matrix;
    mutable int calls = 0;
};

} // namespace

// Sphere 2 has radius 0.5. At x = 2.5 it is 1 from sphere 1, less than the radius sum of 1.5, but
// 2.5 from sphere 0, so only {1, 2} is added.
TEST(HitcheckMultiObject, SpheresMeetAndPartInBothSystems)
{
    for (const Factory& f : factories) {
        SystemPtr s = f.make();
        const float a[3] = {0, 0, 0}, b[3] = {1.5f, 0, 0}, c[3] = {10, 0, 0};
        EXPECT_EQ(s->add_sphere_object(1, a), 0);
        EXPECT_EQ(s->add_sphere_object(1, b), 1);
        EXPECT_EQ(s->add_sphere_object(0.5f, c), 2);
        EXPECT_EQ(collisions(*s), (Pairs{{0, 1}})) << f.name;
        const float near[3] = {2.5f, 0, 0}, touching[3] = {3, 0, 0};
        s->move_object(2, near);
        EXPECT_EQ(collisions(*s), (Pairs{{0, 1}, {1, 2}})) << f.name;
        // Now the distance to sphere 1 is 3 - 1.5 = 1.5, exactly the sum of the radii. Contact
        // without overlap is not a collision in either system.
        s->move_object(2, touching);
        EXPECT_EQ(collisions(*s), (Pairs{{0, 1}})) << f.name;
        // Unknown ids are ignored.
        s->move_object(7, near);
        s->move_object(-1, near);
        s->remove_object(9);
        EXPECT_EQ(collisions(*s), (Pairs{{0, 1}})) << f.name;
    }
}

// Id 3 is removed before id 1, so the next adds must return 3, then 1, and only then the fresh id
// 4. Handing out the lowest free id first, or the latest one freed, would fail here.
TEST(HitcheckMultiObject, RemovedIdsAreReusedOldestFirstWithoutStalePairs)
{
    for (const Factory& f : factories) {
        SystemPtr s = f.make();
        const float a[3] = {0, 0, 0}, b[3] = {1.5f, 0, 0}, far[3] = {50, 0, 0};
        s->add_sphere_object(1, a);
        s->add_sphere_object(1, b);
        s->add_sphere_object(1, far);
        s->add_sphere_object(1, far);
        s->remove_object(3);
        s->remove_object(1);
        EXPECT_TRUE(collisions(*s).empty()) << f.name;
        EXPECT_EQ(s->get_collision_model(1), nullptr);
        // Reused where it overlaps nothing: no pair with the id.
        const float alone[3] = {-30, 0, 0};
        EXPECT_EQ(s->add_sphere_object(1, alone), 3) << f.name;
        EXPECT_EQ(s->add_sphere_object(1, alone), 1) << f.name;
        // Both reused ids sit at x = -30, so they meet each other and neither of the survivors at
        // 0 and 50. A pair left over from the old id 1, which overlapped object 0, would show up
        // here.
        EXPECT_EQ(collisions(*s), (Pairs{{1, 3}})) << f.name;
        EXPECT_EQ(s->add_sphere_object(1, alone), 4) << f.name;
    }
}

TEST(HitcheckMultiObject, NullModelsAndUpdatersAreRefused)
{
    for (const Factory& f : factories) {
        SystemPtr s = f.make();
        const float at[3] = {0, 0, 0};
        EXPECT_EQ(s->add_object(nullptr, at), -1);
        CountingUpdater updater(Matrix3D::Identity);
        EXPECT_EQ(s->add_object(nullptr, &updater), -1);
        std::unique_ptr<CollisionModel3D> m(newCollisionModel3D());
        m->finalize();
        // The cast picks the overload: a bare nullptr would fit both the position pointer and the
        // updater pointer, and the call would not compile.
        EXPECT_EQ(s->add_object(m.get(), static_cast<const TransformUpdater*>(nullptr)), -1);
        EXPECT_EQ(s->add_object(m.get(), at), 0) << f.name; // nothing was taken by the refusals
        CollisionDetails d{};
        // A marker value: a failed get_collision must return false and leave the caller's record
        // as it was, for an index past the end as well as a negative one.
        d.id1 = 77;
        EXPECT_EQ(s->check_collisions(false), 0);
        EXPECT_FALSE(s->get_collision(0, d));
        EXPECT_FALSE(s->get_collision(-1, d));
        EXPECT_EQ(d.id1, 77);
    }
}

// The broad phase pairs up all four objects, and the exact pass then has to drop two of the six
// pairs: {0, 3}, where there is a gap, and {2, 3}, where both are plain spheres.
TEST(HitcheckMultiObject, ExactChecksConfirmModelPairsAndModelSpherePairs)
{
    for (const Factory& f : factories) {
        SystemPtr s = f.make();
        // A unit square at z = 0 in its model frame, placed at (5, 0, 0).
        std::unique_ptr<CollisionModel3D> square(newCollisionModel3D());
        square->addTriangle(0, 0, 0, 1, 0, 0, 1, 1, 0);
        square->addTriangle(0, 0, 0, 1, 1, 0, 0, 1, 0);
        square->finalize();
        // The model's own transform is set to the same place as the position given to add_object
        // below, so the broad phase and the exact test speak of the same spot.
        square->setTransform(translation(5, 0, 0));
        std::unique_ptr<CollisionModel3D> upright(newCollisionModel3D());
        upright->addTriangle(0.5f, 0.5f, -1, 0.6f, 0.5f, 1, 0.4f, 0.6f, 1);
        upright->finalize();
        upright->setTransform(translation(5, 0, 0));

        const float at[3] = {5, 0, 0};
        ASSERT_EQ(s->add_object(square.get(), at), 0);
        ASSERT_EQ(s->add_object(upright.get(), at), 1);
        // The sphere centres are 0.7 apart and the radii sum to 1, so these two do overlap in the
        // broad phase. Above the square, the first reaches down to z = -0.2 and the second only to
        // z = 0.5.
        const float sphereAt[3] = {5.5f, 0.5f, 0.3f}, elsewhere[3] = {5.5f, 0.5f, 1.0f};
        ASSERT_EQ(s->add_sphere_object(0.5f, sphereAt), 2);
        ASSERT_EQ(s->add_sphere_object(0.5f, elsewhere), 3);

        EXPECT_EQ(collisions(*s), (Pairs{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}})) << f.name;
        // Exact: the model pair by collision, model-sphere pairs by
        // sphereCollision; the two overlapping spheres are dropped.
        const int n = s->check_collisions(true);
        std::map<std::pair<int, int>, CollisionDetails> found;
        for (int i = 0; i < n; ++i) {
            CollisionDetails d;
            ASSERT_TRUE(s->get_collision(i, d));
            found[{d.id1, d.id2}] = d;
        }
        // {0, 3}: the sphere floats 0.5 above the square.
        EXPECT_EQ(found.size(), 4u) << f.name;
        // These are assertions because the lookups below use operator[], which would quietly
        // insert an empty record for a missing pair.
        ASSERT_TRUE(found.count({0, 1}));
        ASSERT_TRUE(found.count({0, 2}));
        ASSERT_TRUE(found.count({1, 2}));
        ASSERT_TRUE(found.count({1, 3}));
        const CollisionDetails& models = found[{0, 1}];
        // The upright triangle crosses z = 0 from (0.45, 0.55) to (0.55, 0.5).
        EXPECT_NEAR(models.point[0], 5.5f, 0.051f);
        // The tolerances span the whole crossing segment, x from 5.45 to 5.55 and y from 0.5 to
        // 0.55, so any point of it may be reported.
        EXPECT_NEAR(models.point[1], 0.525f, 0.026f);
        EXPECT_NEAR(models.point[2], 0.0f, 1e-6);
        // Both triangles of the square start at the model's origin, which lands at x = 5, so it
        // does not matter which one is reported. Together with the next line this checks that
        // triangle1 belongs to id1 and triangle2 to id2.
        EXPECT_NEAR(models.triangle1[0], 5.0f, 1e-6); // square's triangle in the world
        EXPECT_NEAR(models.triangle2[2], -1.0f, 1e-6); // the upright triangle
        const CollisionDetails& sphere = found[{0, 2}];
        // The foot of the perpendicular from the sphere's centre. It falls on the diagonal shared
        // by the square's two triangles, so either gives the same point.
        EXPECT_NEAR(sphere.point[0], 5.5f, 1e-6);
        EXPECT_NEAR(sphere.point[1], 0.5f, 1e-6);
        EXPECT_NEAR(sphere.point[2], 0.0f, 1e-6);
        // On the upright triangle, within the sphere.
        const CollisionDetails& upright2 = found[{1, 2}];
        EXPECT_LE(std::hypot(upright2.point[0] - 5.5f, upright2.point[1] - 0.5f, upright2.point[2] - 0.3f), 0.5f);
    }
}

TEST(HitcheckMultiObject, UpdatersPlaceModelsAtAddAndAtEveryExactCheck)
{
    for (const Factory& f : factories) {
        SystemPtr s = f.make();
        std::unique_ptr<CollisionModel3D> a(newCollisionModel3D()), b(newCollisionModel3D());
        for (auto* m : {a.get(), b.get()}) {
            m->addTriangle(-1, -1, 0, 1, -1, 0, 0, 1, 0);
            m->finalize();
        }
        CountingUpdater ua(translation(20, 0, 0)), ub(translation(20, 0, 0.5f));
        ASSERT_EQ(s->add_object(a.get(), &ua), 0);
        ASSERT_EQ(s->add_object(b.get(), &ub), 1);
        // One call at the add. The count of 2 after the exact check further down also shows that
        // the broad check in between asks for no update.
        EXPECT_EQ(ua.calls, 1);
        // The broad phase took the translations: the objects are together.
        EXPECT_EQ(collisions(*s), (Pairs{{0, 1}})) << f.name;
        // Parallel triangles 0.5 apart: the exact check places both and misses.
        EXPECT_EQ(s->check_collisions(true), 0) << f.name;
        EXPECT_EQ(ua.calls, 2);
        EXPECT_EQ(ub.calls, 2);
        // The updater moves b onto a's plane, turned a quarter about x.
        ub.matrix = Matrix3D::Identity;
        // Row i is the image of axis i, so y turns to z and z to -y. Triangle b then stands in the
        // plane y = 0 with corners at z = -1, -1 and 1, and cuts a's plane from x = 19.5 to 20.5,
        // which is why x is allowed to be 1 off below.
        ub.matrix(1, 1) = 0;
        ub.matrix(1, 2) = 1;
        ub.matrix(2, 1) = -1;
        ub.matrix(2, 2) = 0;
        ub.matrix(3, 0) = 20;
        ASSERT_EQ(s->check_collisions(true), 1) << f.name;
        EXPECT_EQ(ub.calls, 3);
        CollisionDetails d;
        ASSERT_TRUE(s->get_collision(0, d));
        EXPECT_NEAR(d.point[2], 0.0f, 1e-5);
        EXPECT_NEAR(d.point[0], 20.0f, 1.0f);
        int i1, i2;
        a->getCollidingTriangles(i1, i2);
        EXPECT_EQ(i1, 0);
    }
}

// The broad check works on models that were never finalized and finds their pair; only the exact
// check needs finalize and throws without it.
TEST(HitcheckMultiObject, ExactChecksOnModelsThatAreNotFinalizedThrow)
{
    SystemPtr s(HITCHECK::newSpheresSystem());
    std::unique_ptr<CollisionModel3D> a(newCollisionModel3D()), b(newCollisionModel3D());
    a->addTriangle(0, 0, 0, 1, 0, 0, 0, 1, 0);
    b->addTriangle(0, 0, 0, 1, 0, 0, 0, 1, 0);
    const float at[3] = {0, 0, 0};
    s->add_object(a.get(), at);
    s->add_object(b.get(), at);
    EXPECT_EQ(s->check_collisions(false), 1);
    EXPECT_THROW(s->check_collisions(true), Inconsistency);
    // The record of the pair under test stays.
    CollisionDetails d;
    EXPECT_TRUE(s->get_collision(0, d));
    EXPECT_EQ(d.id2, 1);
}

// The capacity bounds the objects alive at once, not the number of adds: removing one makes room
// for exactly one more. A negative capacity gives a system that refuses the add and reports no
// collisions.
TEST(HitcheckSweepPruneSystem, AddsBeyondTheCapacityAreRefused)
{
    SystemPtr s(HITCHECK::newSweepPruneSystem(2));
    const float at[3] = {0, 0, 0};
    EXPECT_EQ(s->add_sphere_object(1, at), 0);
    EXPECT_EQ(s->add_sphere_object(1, at), 1);
    EXPECT_EQ(s->add_sphere_object(1, at), -1);
    EXPECT_EQ(collisions(*s), (Pairs{{0, 1}}));
    s->remove_object(0);
    EXPECT_EQ(s->add_sphere_object(1, at), 0); // a freed id fits again
    EXPECT_EQ(s->add_sphere_object(1, at), -1);
    EXPECT_EQ(collisions(*s), (Pairs{{0, 1}}));

    SystemPtr none(HITCHECK::newSweepPruneSystem(-5));
    EXPECT_EQ(none->add_sphere_object(1, at), -1);
    EXPECT_EQ(none->check_collisions(false), 0);
}

// The boxes share their y and z intervals, so x alone decides. In each block two ends coincide,
// and whether that counts as an overlap depends on which end came first or from which side it
// moved in.
TEST(HitcheckSweepPrune, TouchingEndsDependOnTheOrderOfArrival)
{
    const float x0[3] = {0, 0, 0}, x2[3] = {2, 0, 0};
    {
        SweepPrune sp(8);
        sp.add_box(0, x0, 1);
        sp.add_box(1, x2, 1);
        EXPECT_TRUE(pairsOf(sp).empty()); // the earlier upper end at 1 comes first
    }
    {
        SweepPrune sp(8);
        sp.add_box(0, x2, 1);
        sp.add_box(1, x0, 1);
        EXPECT_EQ(pairsOf(sp), (Pairs{{0, 1}}));
    }
    {
        SweepPrune sp(8);
        const float x5[3] = {5, 0, 0}, back[3] = {-3, 0, 0};
        sp.add_box(0, x0, 1);
        sp.add_box(1, x5, 1);
        // move_box takes an offset, not a position: 5 - 3 puts the centre at 2 and the interval at
        // [1, 3]. Its lower end comes down to the other's upper end at 1 and does not pass it.
        sp.move_box(1, back);
        EXPECT_TRUE(pairsOf(sp).empty());
    }
    {
        SweepPrune sp(8);
        const float xm5[3] = {-5, 0, 0}, forward[3] = {3, 0, 0};
        sp.add_box(0, x0, 1);
        sp.add_box(1, xm5, 1);
        // From -5 the offset leads to -2 and the interval [-3, -1]. The upper end rises to the
        // other's lower end at -1 and does pass it, so this tie is a pair.
        sp.move_box(1, forward);
        EXPECT_EQ(pairsOf(sp), (Pairs{{0, 1}}));
    }
}

TEST(HitcheckSweepPrune, CapacityTwoRefusesAThirdIdOnEveryAxis)
{
    SweepPrune sp(2);
    const float at[3] = {0, 0, 0};
    sp.add_box(0, at, 1);
    sp.add_box(1, at, 1);
    sp.add_box(2, at, 1);
    sp.add_box(-1, at, 1);
    // Two boxes give two ends each, hence four per axis. Ends left by a refused id on even one
    // axis would break the sorted lists for the others.
    for (const auto& axe : sp.axes)
        EXPECT_EQ(axe.endPoints.size(), 4u);
    EXPECT_EQ(pairsOf(sp), (Pairs{{0, 1}}));
    // Adding an id twice changes nothing.
    const float far[3] = {100, 100, 100};
    sp.add_box(1, far, 1);
    EXPECT_EQ(pairsOf(sp), (Pairs{{0, 1}}));
}

TEST(HitcheckSweepPrune, RemovalDropsPairsRowAndColumn)
{
    SweepPrune sp(8);
    const float at[3] = {0, 0, 0}, far[3] = {40, 0, 0};
    sp.add_box(0, at, 1);
    sp.add_box(1, at, 1);
    sp.add_box(2, at, 1);
    EXPECT_EQ(pairsOf(sp), (Pairs{{0, 1}, {0, 2}, {1, 2}}));
    sp.remove_box(1);
    EXPECT_EQ(pairsOf(sp), (Pairs{{0, 2}}));
    for (const auto& axe : sp.axes) {
        // Overlap bits are stored both ways round, so removal has to clear the row of the id and
        // its column in the other rows.
        EXPECT_FALSE(axe.overlaps.rows[1].any());
        for (const auto& row : axe.overlaps.rows)
            EXPECT_FALSE(row.get(1));
        EXPECT_FALSE(axe.hasInterval(1));
    }
    // Id 1 comes back far off in x but still level with the others in y and z. A stale x bit from
    // its first life would complete the three axes and bring back a false pair.
    sp.add_box(1, far, 1);
    EXPECT_EQ(pairsOf(sp), (Pairs{{0, 2}}));
}

TEST(HitcheckBitMatrix, ResizeKeepsWholeWordsAndClearsTheBitsBeyondTheWidth)
{
    BitMatrix m;
    // Two 64-bit words per row, all bits set. Narrowing to 70 keeps both words, so bits 70 to 127
    // remain in storage and must be cleared, while the added fourth row starts at zero.
    m.resize(128, 3);
    for (auto& row : m.rows)
        for (auto& w : row.words)
            w = ~std::uint64_t(0);
    m.resize(70, 4);
    ASSERT_EQ(m.rows.size(), 4u);
    EXPECT_EQ(m.width, 70u);
    EXPECT_EQ(m.height, 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        ASSERT_EQ(m.rows[r].words.size(), 2u);
        for (unsigned j = 0; j < 128; ++j)
            EXPECT_EQ(m.rows[r].get(j), r < 3 && j < 70) << r << " " << j;
    }
    m.resize(0, 9); // nothing changes
    EXPECT_EQ(m.rows.size(), 4u);
    EXPECT_EQ(m.width, 70u);
}

namespace {

// The intervals an object holds on each axis, moved exactly as the sweep and
// prune moves them.
struct Interval
{
    float lo[3], hi[3];
};

// Pairs whose intervals overlap strictly on all three axes; pairs with an
// end shared exactly on some axis are ambiguous and collected apart.
Pairs brutePairs(const std::map<int, Interval>& live, Pairs& ambiguous)
{
    Pairs out;
    // The map iterates in id order and j starts after i, so each pair is visited once, lower id
    // first, as in the sets it is compared with.
    for (auto i = live.begin(); i != live.end(); ++i)
        for (auto j = std::next(i); j != live.end(); ++j) {
            bool all = true, tie = false;
            for (int k = 0; k < 3; ++k) {
                const Interval& a = i->second;
                const Interval& b = j->second;
                // Equal lower ends or equal upper ends count as ties too. One tie on one axis sets
                // the pair aside, even if another axis separates the two.
                if (a.hi[k] == b.lo[k] || b.hi[k] == a.lo[k] || a.lo[k] == b.lo[k] || a.hi[k] == b.hi[k])
                    tie = true;
                if (!(a.lo[k] < b.hi[k] && b.lo[k] < a.hi[k]))
                    all = false;
            }
            if (tie)
                ambiguous.insert({i->first, j->first});
            else if (all)
                out.insert({i->first, j->first});
        }
    return out;
}

// Checks the structure behind the pairs: ends sorted on each axis with equal values allowed, each
// id's recorded positions pointing back at its ends, and overlap bits symmetric. It returns void
// because the ASSERT macros need that; a failure leaves this function, not the calling test.
void checkAxes(const SweepPrune& sp)
{
    for (const auto& axe : sp.axes) {
        for (std::size_t p = 0; p < axe.endPoints.size(); ++p) {
            if (p > 0) {
                ASSERT_LE(axe.endPoints[p - 1].value, axe.endPoints[p].value);
            }
            const auto& e = axe.endPoints[p];
            const auto& ix = axe.indices[e.id];
            ASSERT_EQ(e.isMin ? ix.minPos : ix.maxPos, p);
        }
        for (unsigned i = 0; i < axe.capacity; ++i)
            for (unsigned j = 0; j < axe.capacity; ++j)
                ASSERT_EQ(axe.overlaps.rows[i].get(j), axe.overlaps.rows[j].get(i));
    }
}

} // namespace

// Drives the sweep and prune with random adds, removals and moves, and compares its pairs with the
// quadratic count after each step, so a failure names the first step that went wrong.
TEST(HitcheckSweepPrune, LongRandomSequencesMatchBruteForceOverlaps)
{
    for (unsigned seed = 41; seed < 45; ++seed) {
        Rng rng(seed);
        const int capacity = 48;
        SweepPrune sp(capacity);
        std::map<int, Interval> live;
        std::map<int, Vector3D> centre;
        for (int step = 0; step < 2500; ++step) {
            const int id = rng.index(capacity);
            const bool present = live.count(id) > 0;
            const int op = rng.index(10);
            // An absent id is added whatever op was drawn. For a present one, 0 removes it, 1
            // makes a long jump, and 2 to 9 make short moves.
            if (!present || op == 0) {
                if (present) {
                    sp.remove_box(id);
                    live.erase(id);
                    centre.erase(id);
                } else {
                    const Vector3D c = rng.point(-20, 20);
                    const float r = rng.uniform(0.5f, 4.0f);
                    const float at[3] = {c.x, c.y, c.z};
                    sp.add_box(id, at, r);
                    live[id] = Interval{{c.x - r, c.y - r, c.z - r}, {c.x + r, c.y + r, c.z + r}};
                    centre[id] = c;
                }
            } else {
                // Small moves mostly (coherence), sometimes a jump.
                const float reach = op == 1 ? 30.0f : 1.5f;
                const Vector3D to = centre[id] + rng.point(-reach, reach);
                const Vector3D delta = to - centre[id];
                const float d[3] = {delta.x, delta.y, delta.z};
                sp.move_box(id, d);
                Interval& iv = live[id];
                for (int k = 0; k < 3; ++k) {
                    // The offset is added to the stored ends instead of rebuilding them from the
                    // centre. Rounding then builds up in the same way as in the structure under
                    // test, and exact comparison stays fair.
                    iv.lo[k] += d[k];
                    iv.hi[k] += d[k];
                }
                centre[id] = to;
            }
            Pairs ambiguous;
            const Pairs expected = brutePairs(live, ambiguous);
            // Ambiguous pairs are erased from the actual set only, as brutePairs already left them
            // out of the expected one.
            Pairs actual = pairsOf(sp);
            for (const auto& p : ambiguous)
                actual.erase(p);
            ASSERT_EQ(actual, expected) << "seed " << seed << " step " << step;
            // The axis check compares all pairs of ids on three axes, so it runs at every
            // hundredth step only.
            if (step % 100 == 0)
                checkAxes(sp);
        }
    }
}

// The same comparison through the system interface, where ids are chosen by the system and moves
// give absolute positions. Only the broad check runs, so spheres count as meeting when their
// bounding cubes overlap, even if the spheres themselves do not.
TEST(HitcheckSweepPruneSystem, RandomObjectsMatchBruteForceCubeOverlaps)
{
    Rng rng(46);
    SystemPtr s(HITCHECK::newSweepPruneSystem(40));
    struct Object
    {
        Vector3D at;
        float r;
    };
    std::map<int, Object> objects;
    for (int step = 0; step < 1500; ++step) {
        const int op = rng.index(10);
        // Three draws in ten add, one removes and the rest move, so the population tends to grow
        // towards the capacity of 40 and the refusal branch can be exercised.
        if (op < 3 || objects.empty()) {
            const Vector3D c = rng.point(-10, 10);
            const float r = rng.uniform(0.5f, 3);
            const float at[3] = {c.x, c.y, c.z};
            const int id = s->add_sphere_object(r, at);
            if (static_cast<int>(objects.size()) >= 40)
                ASSERT_EQ(id, -1);
            else {
                ASSERT_GE(id, 0);
                // An id handed out must not belong to an object that is still alive.
                ASSERT_EQ(objects.count(id), 0u);
                objects[id] = {c, r};
            }
        } else if (op < 4) {
            auto it = objects.begin();
            std::advance(it, rng.index(static_cast<int>(objects.size())));
            s->remove_object(it->first);
            objects.erase(it);
        } else {
            auto it = objects.begin();
            std::advance(it, rng.index(static_cast<int>(objects.size())));
            it->second.at = it->second.at + rng.point(-2, 2);
            const float to[3] = {it->second.at.x, it->second.at.y, it->second.at.z};
            s->move_object(it->first, to);
        }
        Pairs expected, actual = collisions(*s);
        for (auto i = objects.begin(); i != objects.end(); ++i)
            for (auto j = std::next(i); j != objects.end(); ++j) {
                // Moves accumulate rounding in the end points: skip near ties.
                bool all = true, near = false;
                for (int k = 0; k < 3; ++k) {
                    // Centre distance along one axis less the sum of the radii: centres 3 apart
                    // with radii 1 and 1.5 give 0.5, a gap, while a negative value is an overlap.
                    const float gap = std::fabs(HITCHECK::component(i->second.at - j->second.at, k)) -
                                      (i->second.r + j->second.r);
                    near = near || std::fabs(gap) < 1e-3f;
                    all = all && gap < 0;
                }
                // One axis close to a tie is enough to drop the pair from both sides of the
                // comparison.
                if (near)
                    actual.erase({i->first, j->first});
                else if (all)
                    expected.insert({i->first, j->first});
            }
        ASSERT_EQ(actual, expected) << "step " << step;
    }
}

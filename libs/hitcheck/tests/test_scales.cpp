// Answers that must not depend on the models' units: real scanned and
// modelled meshes (the data of Debian's libcgal-demo) placed in contact and at
// near misses, rescaled by exact powers of two from 2^-12 to 2^12, against
// CGAL's exact triangle-triangle predicate; and the same meshes placed in exact
// touch (a quarter-turn, extreme planes landing bit-exactly on each other).

#include "test_support.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace hctest;
using HITCHECK::CollisionModel3DImpl;

namespace {

const char* const CgalData = "/usr/share/doc/libcgal-dev/data.tar.gz";

// A word for the shell, in single quotes.
std::string shellQuoted(const std::string& word)
{
    std::string out = "'";
    for (const char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The named meshes of the CGAL data, extracted once into a private folder
// under the test's temporary folder (TEST_TMPDIR or TMPDIR, else /tmp),
// removed at exit.
class MeshArchive
{
public:
    static MeshArchive& get()
    {
        static MeshArchive archive;
        return archive;
    }
    bool available() const { return !folder.empty(); }
    std::string path(const std::string& name) const { return folder + "/data/meshes/" + name; }

private:
    MeshArchive()
    {
        std::string pattern = ::testing::TempDir() + "hitcheck-meshes-XXXXXX";
        if (access(CgalData, R_OK) != 0 || !mkdtemp(pattern.data()))
            return;
        const std::string cmd = "tar -xzf " + shellQuoted(CgalData) + " -C " + shellQuoted(pattern) +
                                " data/meshes/elephant.off data/meshes/fandisk.off data/meshes/camel.off"
                                " data/meshes/man.off data/meshes/bunny00.off data/meshes/cube-meshed.off"
                                " data/meshes/cylinder.off data/meshes/couplingdown.off";
        created = pattern;
        if (std::system(cmd.c_str()) == 0)
            folder = pattern;
    }
    ~MeshArchive()
    {
        if (!created.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(created, ignored);
        }
    }
    std::string created; // the private folder, removed at exit
    std::string folder;  // the same once the meshes are in it
};

// An OFF file's faces as triangles (polygons as fans).
Mesh readOff(const std::string& file)
{
    std::ifstream in(file);
    std::string word;
    in >> word;
    if (word != "OFF")
        throw std::runtime_error("not an OFF file: " + file);
    long nv = 0, nf = 0, ne = 0;
    in >> nv >> nf >> ne;
    std::vector<Vector3D> v(static_cast<std::size_t>(nv));
    for (Vector3D& p : v)
        in >> p.x >> p.y >> p.z;
    Mesh m;
    for (long f = 0; f < nf; ++f) {
        int k = 0;
        in >> k;
        std::vector<long> idx(static_cast<std::size_t>(k));
        for (long& i : idx)
            in >> i;
        for (int j = 1; j + 1 < k; ++j)
            m.push_back({v.at(idx[0]), v.at(idx[j]), v.at(idx[j + 1])});
    }
    if (!in)
        throw std::runtime_error("truncated OFF file: " + file);
    return m;
}

// The mesh centred on its box and scaled so that its largest box side is
// `size` (the result's coordinates are the floats the test works with).
Mesh normalised(const Mesh& m, double size)
{
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const Tri& t : m)
        for (const Vector3D* p : {&t.a, &t.b, &t.c}) {
            const double c[3] = {p->x, p->y, p->z};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::fmin(lo[k], c[k]);
                hi[k] = std::fmax(hi[k], c[k]);
            }
        }
    const double side = std::fmax(hi[0] - lo[0], std::fmax(hi[1] - lo[1], hi[2] - lo[2]));
    const double k = size / side;
    auto map = [&](const Vector3D& p) {
        return Vector3D(static_cast<float>((p.x - 0.5 * (lo[0] + hi[0])) * k),
                        static_cast<float>((p.y - 0.5 * (lo[1] + hi[1])) * k),
                        static_cast<float>((p.z - 0.5 * (lo[2] + hi[2])) * k));
    };
    Mesh out;
    out.reserve(m.size());
    for (const Tri& t : m)
        out.push_back({map(t.a), map(t.b), map(t.c)});
    return out;
}

Mesh scaled(const Mesh& m, float s)
{
    Mesh out;
    out.reserve(m.size());
    for (const Tri& t : m)
        out.push_back({t.a * s, t.b * s, t.c * s});
    return out;
}

Matrix3D scaledPlacement(Matrix3D m, float s)
{
    for (int j = 0; j < 3; ++j)
        m(3, j) *= s;
    return m;
}

// CGAL's exact answer: whether any triangle of `b`, placed by `pose` exactly
// as the library places it (in single precision), meets any triangle of `a`.
class ExactOracle
{
public:
    explicit ExactOracle(const Mesh& a)
    {
        for (const Tri& t : a)
            triangles.push_back(cg(t));
        tree.insert(triangles.begin(), triangles.end());
        tree.build();
        const CGAL::Bbox_3 box = tree.bbox();
        bounds = box;
    }
    bool collides(const Mesh& b, const Matrix3D& pose) const
    {
        for (const Tri& t : b) {
            const Tri placed{HITCHECK::transformPoint(t.a, pose), HITCHECK::transformPoint(t.b, pose),
                             HITCHECK::transformPoint(t.c, pose)};
            const K::Triangle_3 q = cg(placed);
            if (!CGAL::do_overlap(q.bbox(), bounds))
                continue;
            if (tree.do_intersect(q))
                return true;
        }
        return false;
    }
    bool pairCollides(const Tri& a, const Tri& b, const Matrix3D& pose) const
    {
        const Tri placed{HITCHECK::transformPoint(b.a, pose), HITCHECK::transformPoint(b.b, pose),
                         HITCHECK::transformPoint(b.c, pose)};
        return CGAL::do_intersect(cg(a), cg(placed));
    }

private:
    using Iterator = std::vector<K::Triangle_3>::const_iterator;
    using Primitive = CGAL::AABB_triangle_primitive<K, Iterator>;
    using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;
    std::vector<K::Triangle_3> triangles;
    Tree tree;
    CGAL::Bbox_3 bounds;
};

struct Answer
{
    bool hit;
    int first, second;
    bool operator==(const Answer& o) const
    {
        return hit == o.hit && (!hit || (first == o.first && second == o.second));
    }
};

Answer ask(CollisionModel3DImpl& a, CollisionModel3DImpl& b, const Matrix3D& pose)
{
    b.setTransformMatrix(pose);
    Answer r{a.collision(&b), -1, -1};
    if (r.hit)
        a.getCollidingTriangles(r.first, r.second);
    return r;
}

struct PairCase
{
    const char* first;
    const char* second;
    double size; // the largest box side of both meshes at scale 1
    int rotations;
};

void PrintTo(const PairCase& c, std::ostream* os)
{
    *os << c.first << " / " << c.second << " at size " << c.size;
}

// Placements of b against a: for random turns and directions, the distance
// at which b just stops touching a (by bisection at scale 1), then b moved in
// by 0.3 % of the size (contact) and out by 0.05 % to 1 % (near misses).
std::vector<Matrix3D> placements(CollisionModel3DImpl& a, CollisionModel3DImpl& b, double size, int rotations,
                                 unsigned seed)
{
    Rng rng(seed);
    std::vector<Matrix3D> out;
    const double gaps[] = {-3e-3, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2};
    for (int r = 0; r < rotations; ++r) {
        Matrix3D turn = rigid(rng, {0, 0, 0});
        Vector3D dir = rng.point(-1, 1);
        dir = HITCHECK::unitLength(dir);
        auto at = [&](double dist) {
            Matrix3D m = turn;
            m(3, 0) = static_cast<float>(dir.x * dist);
            m(3, 1) = static_cast<float>(dir.y * dist);
            m(3, 2) = static_cast<float>(dir.z * dist);
            return m;
        };
        double lo = 0.0, hi = 2.0 * size;
        if (!ask(a, b, at(lo)).hit || ask(a, b, at(hi)).hit)
            continue;
        for (int i = 0; i < 30; ++i) {
            const double mid = 0.5 * (lo + hi);
            (ask(a, b, at(mid)).hit ? lo : hi) = mid;
        }
        for (double g : gaps)
            out.push_back(at(hi + g * size));
    }
    return out;
}

class HitcheckRealMeshes : public ::testing::TestWithParam<PairCase>
{
};

TEST_P(HitcheckRealMeshes, AnswersAreTheSameAtEveryScaleAndExact)
{
    const PairCase& pc = GetParam();
    MeshArchive& archive = MeshArchive::get();
    ASSERT_TRUE(archive.available()) << CgalData << " missing or unreadable (Debian package libcgal-demo, "
                                                  "installed by scripts/install-deps)";
    const Mesh meshA = normalised(readOff(archive.path(pc.first)), pc.size);
    const Mesh meshB = normalised(readOff(archive.path(pc.second)), pc.size);

    std::unique_ptr<CollisionModel3DImpl> a(built(meshA, true)), b(built(meshB));
    const std::vector<Matrix3D> poses = placements(*a, *b, pc.size, pc.rotations, 41);
    ASSERT_GE(poses.size(), static_cast<std::size_t>(pc.rotations) * 6 / 2);

    // The exact answers, and the library's at scale 1.
    const ExactOracle oracle(meshA);
    std::vector<Answer> base;
    int hits = 0, nearMisses = 0;
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const Answer ours = ask(*a, *b, poses[i]);
        const bool exact = oracle.collides(meshB, poses[i]);
        ASSERT_EQ(ours.hit, exact) << pc.first << " / " << pc.second << " placement " << i;
        if (ours.hit) {
            // The reported pair itself meets.
            ASSERT_TRUE(oracle.pairCollides(meshA.at(static_cast<std::size_t>(ours.first)),
                                            meshB.at(static_cast<std::size_t>(ours.second)), poses[i]))
                << "placement " << i;
        }
        hits += exact;
        nearMisses += !exact;
        base.push_back(ours);
    }
    EXPECT_GT(hits, 0);
    EXPECT_GT(nearMisses, 0);

    // An exact power-of-two rescale of both meshes and of the placements
    // keeps every true answer: the library's must not change either.
    for (int e = -12; e <= 12; ++e) {
        if (e == 0)
            continue;
        const float s = std::ldexp(1.0f, e);
        std::unique_ptr<CollisionModel3DImpl> as(built(scaled(meshA, s), true)), bs(built(scaled(meshB, s)));
        ASSERT_FLOAT_EQ(as->getRadius(), a->getRadius() * s);
        for (std::size_t i = 0; i < poses.size(); ++i) {
            const Answer r = ask(*as, *bs, scaledPlacement(poses[i], s));
            ASSERT_TRUE(r == base[i]) << pc.first << " / " << pc.second << " at scale 2^" << e << ", placement "
                                      << i << ": " << r.hit << " (" << r.first << ", " << r.second
                                      << ") against " << base[i].hit << " (" << base[i].first << ", "
                                      << base[i].second << ")";
        }
    }
}

// Sizes of 1 (an object in metres), 256 (in millimetres) and 1/64.
INSTANTIATE_TEST_SUITE_P(CgalData, HitcheckRealMeshes,
                         ::testing::Values(PairCase{"elephant.off", "fandisk.off", 1.0, 8},
                                           PairCase{"camel.off", "man.off", 256.0, 6},
                                           PairCase{"bunny00.off", "elephant.off", 1.0 / 64.0, 4}),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             std::string n = std::string(info.param.first) + "_" + info.param.second;
                             for (char& c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

// ---- Exact touches ------------------------------------------------------------

// What a mesh has on one extreme plane of its box.
enum class Feature { Vertex, Edge, Face, None };

struct Side
{
    int axis = 0;
    float value = 0.0f;
    std::vector<Vector3D> vertices;
    std::vector<std::array<Vector3D, 2>> edges;
    std::vector<Tri> faces;
    Feature feature = Feature::None;
};

// The part of `m` on its extreme plane along `axis`, the maximum for dir +1
// and the minimum for -1.
Side sideOf(const Mesh& m, int axis, int dir)
{
    Side s;
    s.axis = axis;
    s.value = HITCHECK::component(m.front().a, axis);
    for (const Tri& t : m)
        for (const Vector3D* p : {&t.a, &t.b, &t.c}) {
            const float v = HITCHECK::component(*p, axis);
            if (dir > 0 ? v > s.value : v < s.value)
                s.value = v;
        }
    auto on = [&](const Vector3D& p) { return HITCHECK::component(p, axis) == s.value; };
    auto same = [](const Vector3D& p, const Vector3D& q) { return p.x == q.x && p.y == q.y && p.z == q.z; };
    bool anyFace = false;
    for (const Tri& t : m) {
        const Vector3D* v[3] = {&t.a, &t.b, &t.c};
        for (int k = 0; k < 3; ++k) {
            if (on(*v[k]) && std::none_of(s.vertices.begin(), s.vertices.end(),
                                           [&](const Vector3D& q) { return same(q, *v[k]); }))
                s.vertices.push_back(*v[k]);
            if (on(*v[k]) && on(*v[(k + 1) % 3]))
                s.edges.push_back({*v[k], *v[(k + 1) % 3]});
        }
        // Faces far from slivers, so that a point landed on a centroid lies
        // well inside: twice the area at least a tenth of the longest side squared.
        using HITCHECK::squaredLength;
        const float longest = std::fmax(squaredLength(t.b - t.a),
                                        std::fmax(squaredLength(t.c - t.b), squaredLength(t.a - t.c)));
        if (on(t.a) && on(t.b) && on(t.c)) {
            anyFace = true;
            if (std::sqrt(squaredLength(HITCHECK::cross(t.b - t.a, t.c - t.a))) >= 0.1f * longest)
                s.faces.push_back(t);
        }
    }
    s.feature = anyFace                  ? (s.faces.empty() ? Feature::None : Feature::Face)
                : !s.edges.empty()       ? Feature::Edge
                : s.vertices.size() == 1 ? Feature::Vertex
                                         : Feature::None;
    return s;
}

// The 24 rotations whose matrices hold only 0 and +-1 (row i = image of axis i).
std::vector<Matrix3D> quarterTurns()
{
    std::vector<Matrix3D> out;
    int perm[3] = {0, 1, 2};
    do {
        for (int signs = 0; signs < 8; ++signs) {
            Matrix3D q;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    q(i, j) = 0.0f;
            for (int i = 0; i < 3; ++i)
                q(i, perm[i]) = (signs >> i & 1) ? -1.0f : 1.0f;
            if (q.Determinant() > 0.0f)
                out.push_back(q);
        }
    } while (std::next_permutation(perm, perm + 3));
    return out;
}

Mesh turned(const Mesh& m, const Matrix3D& q)
{
    Mesh out;
    out.reserve(m.size());
    for (const Tri& t : m)
        out.push_back({HITCHECK::transformVector(t.a, q), HITCHECK::transformVector(t.b, q),
                       HITCHECK::transformVector(t.c, q)});
    return out;
}

// A translation t with from + t == to exactly (no rounding), so that the
// inverse placement lands just as exactly; NaN when to - from is no float.
float exactShift(float from, float to)
{
    const float t = to - from;
    const float sum = from + t;
    // The rounding error of from + t (two-sum).
    const float bb = sum - from;
    const float error = (from - (sum - bb)) + (t - bb);
    return sum == to && error == 0.0f ? t : std::numeric_limits<float>::quiet_NaN();
}

Vector3D midpoint(const Vector3D& p, const Vector3D& q)
{
    return (p + q) * 0.5f;
}

Vector3D centroidOf(const Tri& t)
{
    return (t.a + t.b + t.c) * (1.0f / 3.0f);
}

// The one in-plane axis (other than `normal`) along which p and q agree, or -1.
int sharedAxis(const Vector3D& p, const Vector3D& q, int normal)
{
    for (int k = 0; k < 3; ++k)
        if (k != normal && HITCHECK::component(p, k) == HITCHECK::component(q, k))
            return k;
    return -1;
}

enum class TouchKind { FaceFace, EdgeFace, VertexFace, VertexEdge, EdgeEdge, VertexVertex };
const char* const TouchNames[] = {"face on face",   "edge on face", "vertex on face",
                                  "vertex on edge", "edge on edge", "vertex on vertex"};

struct Placement
{
    TouchKind kind;
    int a, b;      // mesh indices
    Matrix3D pose; // of b, at scale 1; a stays at the identity
    double gap;    // along the outward normal of a's plane, in units of the size
};

TEST(HitcheckExactTouches, EveryKindOfTouchAtEveryScaleBothWays)
{
    MeshArchive& archive = MeshArchive::get();
    ASSERT_TRUE(archive.available()) << CgalData << " missing or unreadable (Debian package libcgal-demo, "
                                                  "installed by scripts/install-deps)";
    // CAD parts with flat faces on their box (cube-meshed, fandisk,
    // couplingdown), straight edges on it (cylinder, couplingdown) and scans
    // with a single extreme vertex (elephant, camel), all of size 1.
    const char* const names[] = {"cube-meshed.off", "fandisk.off", "couplingdown.off",
                                 "cylinder.off",    "elephant.off", "camel.off"};
    std::vector<Mesh> meshes;
    for (const char* n : names)
        meshes.push_back(normalised(readOff(archive.path(n)), 1.0));

    // Placements of b against a: a's side along axis n (max for dir +1),
    // b turned so that one of its sides faces it, a point of b's feature
    // landing on a point of a's; the normal coordinate always lands
    // bit-exactly, the others where the kind needs it.
    const std::vector<Matrix3D> turns = quarterTurns();
    ASSERT_EQ(turns.size(), 24u);
    Rng rng(40);
    std::vector<Placement> placements;
    const int perKind = 30;
    struct Want
    {
        TouchKind kind;
        Feature a, b;
    };
    const Want wants[] = {{TouchKind::FaceFace, Feature::Face, Feature::Face},
                          {TouchKind::EdgeFace, Feature::Face, Feature::Edge},
                          {TouchKind::VertexFace, Feature::Face, Feature::Vertex},
                          {TouchKind::VertexEdge, Feature::Edge, Feature::Vertex},
                          {TouchKind::EdgeEdge, Feature::Edge, Feature::Edge},
                          {TouchKind::VertexVertex, Feature::Vertex, Feature::Vertex}};
    for (const Want& w : wants) {
        struct Candidate
        {
            int a, b, n, dir, turn;
        };
        std::vector<Candidate> candidates;
        for (int a = 0; a < static_cast<int>(meshes.size()); ++a)
            for (int n = 0; n < 3; ++n)
                for (int dir : {-1, 1}) {
                    if (sideOf(meshes[a], n, dir).feature != w.a)
                        continue;
                    for (int b = 0; b < static_cast<int>(meshes.size()); ++b)
                        for (int q = 0; q < 24; ++q)
                            if (sideOf(turned(meshes[b], turns[q]), n, -dir).feature == w.b)
                                candidates.push_back({a, b, n, dir, q});
                }
        ASSERT_FALSE(candidates.empty()) << TouchNames[static_cast<int>(w.kind)];
        int made = 0;
        for (int attempt = 0; made < perKind && attempt < 50 * perKind; ++attempt) {
            const Candidate& c = candidates[static_cast<std::size_t>(rng.index(static_cast<int>(candidates.size())))];
            const Side sa = sideOf(meshes[c.a], c.n, c.dir);
            const Side sb = sideOf(turned(meshes[c.b], turns[c.turn]), c.n, -c.dir);
            auto pick = [&](const auto& list) {
                return list[static_cast<std::size_t>(rng.index(static_cast<int>(list.size())))];
            };
            auto pickFace = [&](const Side& s) { return pick(s.faces); };
            auto pickEdge = [&](const Side& s) { return pick(s.edges); };
            Vector3D from, to;                     // b's point (turned) and a's point
            bool exact[3] = {false, false, false}; // coordinates that must land bit-exactly
            exact[c.n] = true;
            switch (w.kind) {
            case TouchKind::FaceFace:
                from = centroidOf(pickFace(sb));
                to = centroidOf(pickFace(sa));
                break;
            case TouchKind::EdgeFace: {
                const auto e = pickEdge(sb);
                from = midpoint(e[0], e[1]);
                to = centroidOf(pickFace(sa));
                break;
            }
            case TouchKind::VertexFace:
                from = sb.vertices.front();
                to = centroidOf(pickFace(sa));
                break;
            case TouchKind::VertexEdge: {
                // On a straight edge of a along an axis: its constant in-plane
                // coordinate lands exactly, the other between its ends.
                const auto e = pickEdge(sa);
                const int k = sharedAxis(e[0], e[1], c.n);
                if (k < 0)
                    continue;
                from = sb.vertices.front();
                to = midpoint(e[0], e[1]);
                exact[k] = true;
                break;
            }
            case TouchKind::EdgeEdge: {
                const auto ea = pickEdge(sa);
                const auto eb = pickEdge(sb);
                const Vector3D da = ea[1] - ea[0], db = eb[1] - eb[0];
                const float sine = std::sqrt(HITCHECK::squaredLength(HITCHECK::cross(da, db)) /
                                             (HITCHECK::squaredLength(da) * HITCHECK::squaredLength(db)));
                from = midpoint(eb[0], eb[1]);
                to = midpoint(ea[0], ea[1]);
                if (sine < 0.2f) {
                    // Parallel: both along the same axis, lying on one line.
                    const int k = sharedAxis(ea[0], ea[1], c.n);
                    if (k < 0 || sharedAxis(eb[0], eb[1], c.n) != k || sine != 0.0f)
                        continue;
                    exact[k] = true;
                }
                break;
            }
            case TouchKind::VertexVertex:
                from = sb.vertices.front();
                to = sa.vertices[static_cast<std::size_t>(rng.index(static_cast<int>(sa.vertices.size())))];
                exact[0] = exact[1] = exact[2] = true;
                break;
            }
            // The planes themselves (a centroid of three points on the plane
            // may round off it).
            auto setComponent = [](Vector3D& v, int k, float value) {
                (k == 0 ? v.x : (k == 1 ? v.y : v.z)) = value;
            };
            setComponent(from, c.n, sb.value);
            setComponent(to, c.n, sa.value);
            Matrix3D pose = turns[c.turn];
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                const float f = HITCHECK::component(from, k), t = HITCHECK::component(to, k);
                pose(3, k) = exact[k] ? exactShift(f, t) : t - f;
                ok = ok && std::isfinite(pose(3, k));
            }
            if (!ok)
                continue;
            ++made;
            for (double gap : {0.0, 1e-6, -1e-6, 1e-3, -1e-3}) {
                Matrix3D m = pose;
                m(3, c.n) = static_cast<float>(m(3, c.n) + c.dir * gap);
                placements.push_back({w.kind, c.a, c.b, m, gap});
            }
        }
        ASSERT_EQ(made, perKind) << TouchNames[static_cast<int>(w.kind)];
    }

    // Every placement at three scales, asked of a (b placed in a's frame)
    // and of b (a placed in b's frame), against CGAL on the same placed floats.
    int agree[6] = {}, asked[6] = {};
    int failures = 0;
    for (int e : {-10, 0, 10}) {
        const float s = std::ldexp(1.0f, e);
        std::vector<Mesh> sm;
        std::vector<std::unique_ptr<CollisionModel3DImpl>> models;
        std::vector<std::unique_ptr<ExactOracle>> oracles;
        for (const Mesh& m : meshes) {
            sm.push_back(scaled(m, s));
            models.emplace_back(built(sm.back(), e == 0));
            oracles.push_back(std::make_unique<ExactOracle>(sm.back()));
        }
        for (std::size_t i = 0; i < placements.size(); ++i) {
            const Placement& p = placements[i];
            CollisionModel3DImpl& a = *models[static_cast<std::size_t>(p.a)];
            CollisionModel3DImpl& b = *models[static_cast<std::size_t>(p.b)];
            a.setTransformMatrix(Matrix3D::Identity);
            b.setTransformMatrix(scaledPlacement(p.pose, s));
            for (int way = 0; way < 2; ++way) {
                CollisionModel3DImpl& self = way == 0 ? a : b;
                CollisionModel3DImpl& other = way == 0 ? b : a;
                const Mesh& selfMesh = sm[static_cast<std::size_t>(way == 0 ? p.a : p.b)];
                const Mesh& otherMesh = sm[static_cast<std::size_t>(way == 0 ? p.b : p.a)];
                // Where the query places the other model's points.
                const Matrix3D placed = other.transform * self.queryInverse();
                const ExactOracle& oracle = *oracles[static_cast<std::size_t>(way == 0 ? p.a : p.b)];
                const bool exact = oracle.collides(otherMesh, placed);
                // Landed without rounding, the touch is exact both ways.
                if (p.gap == 0.0) {
                    ASSERT_TRUE(exact) << "placement " << i << " is no touch: " << names[p.a] << " / " << names[p.b];
                }
                const bool ours = self.collision(&other);
                bool pairMeets = true;
                if (ours) {
                    int i1 = -1, i2 = -1;
                    self.getCollidingTriangles(i1, i2);
                    // The pair meets, or lies within the plane tolerance of the
                    // triangle test (1e-6 of the side of a square of twice the
                    // larger triangle's area), which counts such pairs as touching.
                    const Tri& t1 = selfMesh.at(static_cast<std::size_t>(i1));
                    const Tri& u = otherMesh.at(static_cast<std::size_t>(i2));
                    const Tri t2{HITCHECK::transformPoint(u.a, placed), HITCHECK::transformPoint(u.b, placed),
                                 HITCHECK::transformPoint(u.c, placed)};
                    auto twiceArea = [](const Tri& t) {
                        const K::Vector_3 n = CGAL::cross_product(cg(t.b) - cg(t.a), cg(t.c) - cg(t.a));
                        return std::sqrt(CGAL::to_double(n.squared_length()));
                    };
                    const double tolerance2 = 1e-12 * std::max(twiceArea(t1), twiceArea(t2));
                    pairMeets = CGAL::do_intersect(cg(t1), cg(t2)) ||
                                CGAL::to_double(CGAL::squared_distance(cg(t1), cg(t2))) <= tolerance2;
                }
                const int k = static_cast<int>(p.kind);
                ++asked[k];
                if (ours == exact && pairMeets) {
                    ++agree[k];
                } else if (++failures <= 10) {
                    ADD_FAILURE() << TouchNames[k] << ", " << names[p.a] << " / " << names[p.b] << ", gap "
                                  << p.gap << ", scale 2^" << e << (way == 0 ? ", asked of a" : ", asked of b")
                                  << ": ours " << ours << ", exact " << exact
                                  << (pairMeets ? "" : ", the reported pair does not meet");
                }
            }
        }
    }
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(agree[k], asked[k]) << TouchNames[k];
        std::printf("%-17s %d/%d agree\n", TouchNames[k], agree[k], asked[k]);
    }
}

} // namespace

// Answers that must not depend on the models' units: real scanned and
// modelled meshes (the data of Debian's libcgal-demo) placed in contact and at
// near misses, rescaled by exact powers of two from 2^-12 to 2^12, against
// CGAL's exact triangle-triangle predicate.

#include "test_support.h"

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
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

// The named meshes of the CGAL data, extracted once into a private temporary
// folder that is removed at exit.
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
        char pattern[] = "/tmp/hitcheck-meshes-XXXXXX";
        if (access(CgalData, R_OK) != 0 || !mkdtemp(pattern))
            return;
        const std::string dir = pattern;
        const std::string cmd = "tar -xzf " + std::string(CgalData) + " -C " + dir +
                                " data/meshes/elephant.off data/meshes/fandisk.off data/meshes/camel.off"
                                " data/meshes/man.off data/meshes/bunny00.off";
        if (std::system(cmd.c_str()) == 0)
            folder = dir;
    }
    ~MeshArchive()
    {
        if (!folder.empty())
            std::system(("rm -rf " + folder).c_str());
    }
    std::string folder;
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

} // namespace

// libhitcheck side by side with FCL (OBBRSS trees): build time, memory per
// triangle, model-against-model query time for two ~100k-triangle meshes in
// contact, near miss (gap 1e-3), one shell inside the other (close all over
// but apart) and far apart, and ray queries per second.
// Prints both figures and the ratio (ours / FCL; below 1 means faster).

#include "hitcheck/hitcheck.h"

#include <fcl/fcl.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Vec
{
    float x, y, z;
};
struct Mesh
{
    std::vector<Vec> vertices;
    // Positions in vertices, wound counter-clockwise seen from outside in the meshes built here.
    std::vector<int> indices; // three per triangle
    std::size_t triangles() const { return indices.size() / 3; }
};

// A closed bumpy sphere: rings x segments quads, about 2 * rings * segments
// triangles.
Mesh bumpySphere(int rings, int segments, float radius, float bump, float phase)
{
    Mesh m;
    const float pi = 3.14159265358979f;
    m.vertices.push_back({0, 0, radius});
    // The poles are single vertices, so only rings - 1 circles are laid out between them. That
    // gives 2 * segments * (rings - 1) triangles, 99904 for 224 by 224.
    for (int r = 1; r < rings; ++r) {
        const float theta = pi * static_cast<float>(r) / static_cast<float>(rings);
        for (int s = 0; s < segments; ++s) {
            const float phi = 2 * pi * static_cast<float>(s) / static_cast<float>(segments);
            // The bumps scale the radius by 1 - bump to 1 + bump, so 0.03 on a unit sphere keeps
            // the vertices between 0.97 and 1.03. The phase moves the bumps without changing the
            // triangle count.
            const float rr = radius * (1 + bump * std::sin(9 * theta + phase) * std::cos(11 * phi - phase));
            m.vertices.push_back({rr * std::sin(theta) * std::cos(phi), rr * std::sin(theta) * std::sin(phi),
                                  rr * std::cos(theta)});
        }
    }
    m.vertices.push_back({0, 0, -radius});
    const int south = static_cast<int>(m.vertices.size()) - 1;
    // Index of segment s on circle r, counted from 1 because vertex 0 is the north pole. The
    // modulo closes the seam: with 224 segments at(1, 224) is 1, the same vertex as at(1, 0), so
    // the surface has no gap.
    auto at = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s)
        m.indices.insert(m.indices.end(), {0, at(1, s), at(1, s + 1)});
    for (int r = 1; r + 1 < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            // The two triangles of a quad share the diagonal from (r + 1, s) to (r, s + 1) and
            // keep the winding of the caps.
            m.indices.insert(m.indices.end(), {at(r, s), at(r + 1, s), at(r, s + 1)});
            m.indices.insert(m.indices.end(), {at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)});
        }
    for (int s = 0; s < segments; ++s)
        m.indices.insert(m.indices.end(), {at(rings - 1, s), south, at(rings - 1, s + 1)});
    return m;
}

// A rigid placement: rotation (row i = image of axis i) and translation.
struct Pose
{
    float r[3][3];
    float t[3];
    // Our matrices act on row vectors, p' = p R + t, so the rotation is copied unchanged and the
    // translation goes into row 3.
    Matrix3D matrix() const
    {
        Matrix3D m;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m(i, j) = r[i][j];
        for (int j = 0; j < 3; ++j)
            m(3, j) = t[j];
        return m;
    }
    fcl::Transform3d fcl() const
    {
        // FCL maps column vectors: p' = R p + t, so its R is our rows transposed.
        fcl::Matrix3d rot;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                rot(j, i) = r[i][j];
        // Starting from the identity fills the bottom row, which the linear and translation parts
        // do not cover.
        fcl::Transform3d x = fcl::Transform3d::Identity();
        x.linear() = rot;
        x.translation() = fcl::Vector3d(t[0], t[1], t[2]);
        return x;
    }
};

// Draws a random unit quaternion and turns it into a rotation without translation. Points are
// drawn in a cube and kept only inside the unit ball, since normalising the corners too would
// favour some rotations. Very short vectors are rejected as well, as they would be divided by a
// tiny length.
Pose randomRotation(std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1, 1);
    float q[4], n2;
    do {
        n2 = 0;
        for (float& v : q) {
            v = u(rng);
            n2 += v * v;
        }
    } while (n2 < 0.01f || n2 > 1);
    const float k = 1 / std::sqrt(n2), w = q[0] * k, x = q[1] * k, y = q[2] * k, z = q[3] * k;
    // Rows are the images of the axes, as Pose wants them. A quarter turn about z has w = z =
    // 0.7071, so row 0 becomes (0, 1, 0): the x axis goes to y.
    Pose p{{{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
            {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
            {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}},
           {0, 0, 0}};
    return p;
}

// Bytes in use on the heap, including blocks that malloc maps directly.
std::size_t heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; an even count
// gives the upper of the two middle values.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median of `runs` timings of fn(), in seconds.
double timeIt(int runs, const std::function<void()>& fn)
{
    // runs must be at least 1, since the median needs a value. The median keeps one slow run from
    // shifting the figure as a mean would.
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        t.push_back(seconds(Clock::now() - start));
    }
    return median(t);
}

// ---- the two libraries ------------------------------------------------------

// `queried`: the model whose collision() is called keeps its inverse
// transform; the other one need not.
std::unique_ptr<CollisionModel3D> buildOurs(const Mesh& m, bool queried = true)
{
    std::unique_ptr<CollisionModel3D> model(newCollisionModel3D(queried));
    model->setTriangleNumber(static_cast<int>(m.triangles()));
    // The triangle count is announced first, then each triangle is handed over by its corner
    // coordinates, and the model is finalized before it is queried.
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
        const Vec& a = m.vertices[m.indices[i]];
        const Vec& b = m.vertices[m.indices[i + 1]];
        const Vec& c = m.vertices[m.indices[i + 2]];
        model->addTriangle(a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z);
    }
    model->finalize();
    return model;
}

using FclModel = fcl::BVHModel<fcl::OBBRSSd>;

// Feeds FCL the same triangles as buildOurs, but as shared vertices plus indices. endModel builds
// the tree, so it belongs in the timed build. The shared pointer is what a CollisionObject takes
// to keep its geometry alive.
std::shared_ptr<FclModel> buildFcl(const Mesh& m)
{
    std::vector<fcl::Vector3d> v;
    v.reserve(m.vertices.size());
    for (const Vec& p : m.vertices)
        v.emplace_back(p.x, p.y, p.z);
    std::vector<fcl::Triangle> t;
    t.reserve(m.triangles());
    for (std::size_t i = 0; i < m.indices.size(); i += 3)
        t.emplace_back(m.indices[i], m.indices[i + 1], m.indices[i + 2]);
    auto model = std::make_shared<FclModel>();
    model->beginModel(static_cast<int>(t.size()), static_cast<int>(v.size()));
    model->addSubModel(v, t);
    model->endModel();
    return model;
}

bool fclCollide(const fcl::CollisionObjectd& a, const fcl::CollisionObjectd& b)
{
    // At most one contact and no contact details: the search can stop at the first touching pair,
    // which makes it a plain yes or no question.
    fcl::CollisionRequestd request(1, false);
    fcl::CollisionResultd result;
    fcl::collide(&a, &b, request, result);
    return result.isCollision();
}

// ---- model against model ------------------------------------------------------

struct Case
{
    std::string name;
    std::vector<Pose> poses; // placements of B (A stays at the identity)
};

// One mesh in both libraries. The pointer to our model does not own it, so the model must outlive
// the Side.
struct Side
{
    CollisionModel3D* ours;
    std::shared_ptr<FclModel> fcl;
};

// Runs one case through both libraries and prints a table row. A first pass outside the timing
// counts the hits; the timed passes then repeat the same placements and drop the answers. Only B
// is moved, and A's transform is not touched here.
void runCase(const Case& c, const Side& a, const Side& b, int repeats)
{
    fcl::CollisionObjectd fa(a.fcl, fcl::Transform3d::Identity());
    fcl::CollisionObjectd fb(b.fcl, fcl::Transform3d::Identity());
    std::vector<Matrix3D> ours;
    for (const Pose& p : c.poses)
        ours.push_back(p.matrix());

    int oursHits = 0, fclHits = 0, agree = 0;
    for (std::size_t i = 0; i < c.poses.size(); ++i) {
        b.ours->setTransform(ours[i]);
        fb.setTransform(c.poses[i].fcl());
        // FCL keeps an object's world box apart from its transform, so the box has to be refreshed
        // after each move.
        fb.computeAABB();
        const bool o = a.ours->collision(b.ours);
        const bool f = fclCollide(fa, fb);
        oursHits += o;
        fclHits += f;
        // Counts placements with the same answer. Equal hit totals do not prove agreement: one
        // extra hit on each side leaves the totals equal but agree at 14 of 16.
        agree += o == f;
    }
    const double tOurs = timeIt(repeats, [&] {
        for (std::size_t i = 0; i < c.poses.size(); ++i) {
            b.ours->setTransform(ours[i]);
            a.ours->collision(b.ours);
        }
    });
    const double tFcl = timeIt(repeats, [&] {
        for (std::size_t i = 0; i < c.poses.size(); ++i) {
            fb.setTransform(c.poses[i].fcl());
            fb.computeAABB();
            fclCollide(fa, fb);
        }
    });
    // A timing covers a whole pass over the placements, so it is divided by their number: 800 us
    // for 16 placements prints 50.00.
    const double n = static_cast<double>(c.poses.size());
    std::printf("| %-26s | %10.2f | %10.2f | %6.2f | %3d/%-3d | %3d/%-3d | %3d/%-3d |\n", c.name.c_str(),
                1e6 * tOurs / n, 1e6 * tFcl / n, tOurs / tFcl, oursHits, static_cast<int>(n), fclHits,
                static_cast<int>(n), agree, static_cast<int>(n));
}

// The distance along `dir` at which B (rotated by pose) stops touching A,
// found by bisection with FCL, so that the placements do not depend on the
// version of our library being measured.
float separation(const Side& a, const Side& b, Pose pose, const float dir[3])
{
    fcl::CollisionObjectd fa(a.fcl, fcl::Transform3d::Identity());
    fcl::CollisionObjectd fb(b.fcl, fcl::Transform3d::Identity());
    // Throughout the search B touches A at lo and is apart at hi. Concentric shells of radius 1
    // with different bumps cross at 0, and shells that reach out to 1.03 cannot meet beyond 2.06,
    // so 0 and 4 are valid ends. Thirty halvings shrink the range below the spacing of floats near
    // 2.
    float lo = 0, hi = 4;
    for (int i = 0; i < 30; ++i) {
        const float mid = 0.5f * (lo + hi);
        for (int k = 0; k < 3; ++k)
            pose.t[k] = dir[k] * mid;
        fb.setTransform(pose.fcl());
        fb.computeAABB();
        (fclCollide(fa, fb) ? lo : hi) = mid;
    }
    // The upper end is the side found apart, so adding a gap to it keeps the meshes apart.
    return hi;
}

} // namespace

int main(int argc, char** argv)
{
    const int rings = argc > 1 ? std::atoi(argv[1]) : 224;
    // A and B differ only in the phase of their bumps, so both have the same triangle count and n
    // stands for either.
    const Mesh meshA = bumpySphere(rings, rings, 1.0f, 0.03f, 0.0f);
    const Mesh meshB = bumpySphere(rings, rings, 1.0f, 0.03f, 1.3f);
    const std::size_t n = meshA.triangles();
    std::printf("libhitcheck vs FCL %d.%d.%d (BVHModel<OBBRSSd>), two meshes of %zu triangles\n\n",
                FCL_MAJOR_VERSION, FCL_MINOR_VERSION, FCL_PATCH_VERSION, n);

    // ---- build time and memory ----
    const double buildOurs_ = timeIt(5, [&] { buildOurs(meshA); });
    // The model is dropped at the end of each run, so the time includes its destruction, as it
    // does for ours.
    const double buildFcl_ = timeIt(5, [&] { buildFcl(meshA); });
    // Only what the kept model still holds counts; buffers freed during the build are gone by the
    // second reading. The start value is taken anew before the FCL model so that ours is not
    // counted in it.
    std::size_t before = heapInUse();
    auto oursA = buildOurs(meshA);
    const double memOurs = static_cast<double>(heapInUse() - before) / static_cast<double>(n);
    before = heapInUse();
    auto fclA = buildFcl(meshA);
    const double memFcl = static_cast<double>(heapInUse() - before) / static_cast<double>(n);
    // B is only ever moved and passed as the argument of collision(), so it is built without the
    // inverse transform.
    auto oursB = buildOurs(meshB, false);
    auto fclB = buildFcl(meshB);
    // A smaller shell for the nested case: inside A with a gap of 4% to 10%
    // of the radius, close to it all over.
    const Mesh meshC = bumpySphere(rings, rings, 0.9f, 0.03f, 1.3f);
    auto oursC = buildOurs(meshC, false);
    auto fclC = buildFcl(meshC);
    std::printf("| build (one mesh)     | ours %8.1f ms | FCL %8.1f ms | ours/FCL %5.2f |\n", 1e3 * buildOurs_,
                1e3 * buildFcl_, buildOurs_ / buildFcl_);
    std::printf("| memory per triangle  | ours %8.0f B  | FCL %8.0f B  | ours/FCL %5.2f |\n\n", memOurs, memFcl,
                memOurs / memFcl);

    const Side a{oursA.get(), fclA};
    const Side b{oursB.get(), fclB};
    const Side inner{oursC.get(), fclC};

    // ---- model against model ----
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    Case contact{"in contact", {}}, nearMiss{"near miss (gap ~1e-3)", {}}, far{"far apart", {}},
        nested{"nested shells, apart (0.9)", {}};
    for (int i = 0; i < 16; ++i) {
        // The same rotation and direction serve all four cases of a round, so they differ only in
        // distance and, for the nested case, in the inner mesh.
        Pose pose = randomRotation(rng);
        float dir[3] = {u(rng), u(rng), u(rng)};
        const float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        for (float& d : dir)
            d /= len;
        const float touch = separation(a, b, pose, dir);
        auto at = [&](float dist) {
            Pose p = pose;
            for (int k = 0; k < 3; ++k)
                p.t[k] = dir[k] * dist;
            return p;
        };
        // Relative to the touching distance: if that is 1.980, the contact case sits at 1.960 and
        // the near miss at 1.981.
        contact.poses.push_back(at(touch - 0.02f));
        nearMiss.poses.push_back(at(touch + 1e-3f));
        // Well beyond the 2.06 at which the two shells could still meet.
        far.poses.push_back(at(10.0f));
        // Concentric: the inner shell reaches out to 0.9 * 1.03 = 0.927 while A's vertices start
        // at 0.97, so at the default resolution the two stay apart whatever the rotation.
        nested.poses.push_back(at(0.0f));
    }
    std::printf("Model against model, mean time per query over 16 placements (median of repeats):\n");
    std::printf("| case                       |  ours (us) |   FCL (us) | ours/FCL | ours hit | FCL hit | agree   |\n");
    std::printf("|----------------------------|------------|------------|----------|----------|---------|---------|\n");
    // The repeat counts are odd, so each median is a run that was really measured. The far case
    // gets the most repeats and the nested one the fewest.
    runCase(contact, a, b, 21);
    runCase(nearMiss, a, b, 11);
    runCase(nested, a, inner, 3);
    runCase(far, a, b, 201);

    // ---- rays ----
    // Segments of length 10 from a sphere of radius 3 towards points near the
    // centre. FCL has no ray query: a sliver triangle (width 1e-6) along the
    // segment, collided with the mesh, stands in for an any-hit ray.
    const int rayCount = 20000;
    // Origin in elements 0 to 2 and unit direction in 3 to 5; the queries pass pointers to
    // elements 0 and 3.
    std::vector<std::array<float, 6>> rays;
    std::normal_distribution<float> g;
    for (int i = 0; i < rayCount; ++i) {
        // Three normal values have no preferred direction, so scaling them to length 3 spreads the
        // origins evenly over the sphere.
        float o[3] = {g(rng), g(rng), g(rng)};
        const float l = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
        // Targets fill a cube whose corners lie 1.04 from the centre, about at the surface. The
        // origin is at most 4.04 from its target, so a segment of length 10 runs on through the
        // mesh and out again.
        float target[3] = {0.6f * u(rng), 0.6f * u(rng), 0.6f * u(rng)};
        float d[3];
        for (int k = 0; k < 3; ++k)
            o[k] *= 3 / l;
        for (int k = 0; k < 3; ++k)
            d[k] = target[k] - o[k];
        // With a unit direction the limits 0 and 10 of the queries are lengths, which matches the
        // sliver of length 10 given to FCL.
        const float dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (float& v : d)
            v /= dl;
        rays.push_back({o[0], o[1], o[2], d[0], d[1], d[2]});
    }
    oursA->setTransform(Matrix3D::Identity);
    int anyHits = 0, closestHits = 0, fclHits = 0;
    const double tAny = timeIt(5, [&] {
        // Reset inside the timed function because it runs five times; the count printed is that of
        // one pass, not a sum.
        anyHits = 0;
        for (const auto& r : rays)
            anyHits += oursA->rayCollision(&r[0], &r[3], false, 0, 10);
    });
    const double tClosest = timeIt(5, [&] {
        closestHits = 0;
        for (const auto& r : rays)
            closestHits += oursA->rayCollision(&r[0], &r[3], true, 0, 10);
    });
    auto sliver = std::make_shared<FclModel>();
    {
        // The triangle runs along z from 0 to 10 and is widest, 1e-6 in x, halfway along.
        std::vector<fcl::Vector3d> v{{0, 0, 0}, {0, 0, 10}, {1e-6, 0, 5}};
        std::vector<fcl::Triangle> t{fcl::Triangle(0, 1, 2)};
        sliver->beginModel(1, 3);
        sliver->addSubModel(v, t);
        sliver->endModel();
    }
    fcl::CollisionObjectd fa(fclA, fcl::Transform3d::Identity());
    fcl::CollisionObjectd fs(sliver, fcl::Transform3d::Identity());
    std::vector<fcl::Transform3d> rayPoses;
    for (const auto& r : rays) {
        const fcl::Vector3d d(r[3], r[4], r[5]);
        fcl::Transform3d x = fcl::Transform3d::Identity();
        // Turns the z axis onto the ray direction and moves the sliver's start to the ray's
        // origin. The turn about the ray itself is left open, which hardly matters at this width.
        x.linear() = fcl::Quaterniond::FromTwoVectors(fcl::Vector3d(0, 0, 1), d).toRotationMatrix();
        x.translation() = fcl::Vector3d(r[0], r[1], r[2]);
        // The poses are worked out before the clock starts, so the timed loop only places the
        // sliver and collides it.
        rayPoses.push_back(x);
    }
    const double tFcl = timeIt(5, [&] {
        fclHits = 0;
        for (const auto& x : rayPoses) {
            fs.setTransform(x);
            fs.computeAABB();
            fclHits += fclCollide(fa, fs);
        }
    });
    std::printf("\nRay queries (segments of length 10, %d rays, %.0f%% hitting):\n", rayCount,
                100.0 * anyHits / rayCount);
    std::printf("| query                    | rays per second | ours/FCL time |\n");
    std::printf("|--------------------------|-----------------|---------------|\n");
    // The two columns run in opposite directions: more rays per second is better, but a time ratio
    // below 1 means ours is faster. 20000 rays in 0.01 s print as 2000000.
    std::printf("| ours, first hit          | %15.0f | %13.2f |\n", rayCount / tAny, tAny / tFcl);
    std::printf("| ours, closest hit        | %15.0f | %13.2f |\n", rayCount / tClosest, tClosest / tFcl);
    std::printf("| FCL, sliver triangle     | %15.0f |             - |\n", rayCount / tFcl);
    std::printf("hits: ours first %d, ours closest %d, FCL %d\n", anyHits, closestHits, fclHits);
    return 0;
}

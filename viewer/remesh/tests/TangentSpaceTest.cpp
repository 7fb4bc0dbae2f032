// The tangent-space generator on small meshes with known frames, and by
// property on larger ones (texture derivatives solved independently per triangle).
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include <cmath>
#include <ostream>
#include <limits>
#include <vector>

#include "remesh/tspace.h"

namespace {

// What the generator delivered for one face corner. The defaults mark a corner it never reached:
// both call counts are 0 and the sign is 0, which neither a real frame (1 or -1) nor the default
// frame (-1) has.
struct Corner
{
    glm::vec3 tangent{0};
    glm::vec3 bitangent{0};
    float sign = 0;
    float magS = 0, magT = 0;
    int orientation = -1;
    int basicCalls = 0, fullCalls = 0;
};

// A polygon mesh given by per-face vertex numbers into shared attribute arrays.
struct TestMesh
{
    // Positions, normals and uvs are parallel arrays: one vertex number in a face indexes all
    // three, so they must keep equal length.
    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec2> uvs;
    std::vector<std::vector<int>> faces;
    // Indexed as result[face][corner], with the same shape as faces.
    std::vector<std::vector<Corner>> result;
    // Counts basic deliveries over the mesh's whole life; unlike result, it is not reset by run().
    int calls = 0;

    // Runs the generator over this mesh and returns its status, 1 for success and 0 for failure.
    // The frames arrive through the callbacks and end up in result.
    int run(float threshold = 180.0f)
    {
        // Rebuilding the table gives every corner fresh counts, so a second run() on the same mesh
        // still passes the call-order check. Faces that are neither triangles nor quads get
        // entries too, which lets a test see that they stayed untouched.
        result.assign(faces.size(), {});
        for (size_t f = 0; f < faces.size(); ++f)
            result[f].resize(faces[f].size());
        // Value initialisation leaves any callback not assigned below null. The lambdas capture
        // nothing because they must convert to plain function pointers; they find the mesh through
        // the context instead.
        STSpaceCallbacks cb{};
        cb.getNumFaces = [](const STSpaceContext* c) { return int(self(c).faces.size()); };
        cb.getNumVerticesOfFace = [](const STSpaceContext* c, int f) { return int(self(c).faces[size_t(f)].size()); };
        cb.getPosition = [](const STSpaceContext* c, float out[3], int f, int v) {
            const glm::vec3 p = self(c).positions[size_t(self(c).faces[size_t(f)][size_t(v)])];
            out[0] = p.x, out[1] = p.y, out[2] = p.z;
        };
        cb.getNormal = [](const STSpaceContext* c, float out[3], int f, int v) {
            const glm::vec3 n = self(c).normals[size_t(self(c).faces[size_t(f)][size_t(v)])];
            out[0] = n.x, out[1] = n.y, out[2] = n.z;
        };
        cb.getTexCoord = [](const STSpaceContext* c, float out[2], int f, int v) {
            const glm::vec2 t = self(c).uvs[size_t(self(c).faces[size_t(f)][size_t(v)])];
            out[0] = t.x, out[1] = t.y;
        };
        // Only this callback raises the mesh-wide count, so calls equals the number of corners
        // delivered, not twice that number.
        cb.setTSpaceBasic = [](const STSpaceContext* c, const float t[3], float sign, int f, int v) {
            Corner& k = self(c).result[size_t(f)][size_t(v)];
            k.tangent = {t[0], t[1], t[2]};
            k.sign = sign;
            ++k.basicCalls;
            ++self(c).calls;
        };
        cb.setTSpaceFull = [](const STSpaceContext* c, const float t[3], const float b[3], float ms, float mt, int o,
                              int f, int v) {
            Corner& k = self(c).result[size_t(f)][size_t(v)];
            // Pins the delivery order for a corner: the full frame has to arrive while its basic
            // count is still 0.
            EXPECT_EQ(k.basicCalls, 0) << "full before basic";
            k.bitangent = {b[0], b[1], b[2]};
            k.magS = ms, k.magT = mt, k.orientation = o;
            ++k.fullCalls;
            (void)t;
        };
        // The context points at a local table and at this mesh, so it is valid only for the
        // generator call that follows.
        STSpaceContext context{&cb, this};
        // The exact float comparison is sound because 180 is representable and the default
        // argument arrives unchanged. Every other threshold takes the explicit entry point.
        return threshold == 180.0f ? genTangSpaceDefault(&context) : genTangSpace(&context, threshold);
    }

    // The context is const but the pointer it carries is not, which is what lets the callbacks
    // write results. userData must point at a TestMesh, since the cast is unchecked.
    static TestMesh& self(const STSpaceContext* c) { return *static_cast<TestMesh*>(c->userData); }

    // Appends to all three arrays together and returns the new vertex number, ready for use in a
    // face.
    int addVertex(glm::vec3 p, glm::vec3 n, glm::vec2 uv)
    {
        positions.push_back(p);
        normals.push_back(n);
        uvs.push_back(uv);
        return int(positions.size()) - 1;
    }
};

// A planar grid in z = 0 with texture coordinates from a linear map of (x, y).
TestMesh grid(int n, glm::mat2 uvMap, bool quads)
{
    TestMesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            // Vertices are laid out row by row, so column i of row j is number j * (n + 1) + i.
            const glm::vec2 xy(float(i) / float(n), float(j) / float(n));
            m.addVertex({xy, 0.0f}, {0, 0, 1}, uvMap * xy);
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Corners run counter-clockwise seen from +z. For n = 4 the first cell is a = 0, b =
            // 1, c = 6, d = 5, and triangles split it along a-c.
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
            if (quads)
                m.faces.push_back({a, b, c, d});
            else {
                m.faces.push_back({a, b, c});
                m.faces.push_back({a, c, d});
            }
        }
    return m;
}

// dp/du and dp/dv of a triangle, solved directly.
void derivatives(const TestMesh& m, const std::vector<int>& face, int c0, int c1, int c2, glm::vec3& dpdu,
                 glm::vec3& dpdv)
{
    // c0, c1 and c2 are corner places within the face, not vertex numbers.
    const glm::vec3 p0 = m.positions[size_t(face[size_t(c0)])], p1 = m.positions[size_t(face[size_t(c1)])],
                    p2 = m.positions[size_t(face[size_t(c2)])];
    const glm::vec2 t0 = m.uvs[size_t(face[size_t(c0)])], t1 = m.uvs[size_t(face[size_t(c1)])],
                    t2 = m.uvs[size_t(face[size_t(c2)])];
    // The three uvs must span a non-zero area, otherwise the inverse divides by zero. Tests with
    // flattened texture coordinates therefore compare against fixed values instead.
    const glm::mat2 duv(t1 - t0, t2 - t0); // columns
    const glm::mat2 inv = glm::inverse(duv);
    const glm::vec3 e1 = p1 - p0, e2 = p2 - p0;
    // [e1 e2] = [dpdu dpdv] * duv  =>  [dpdu dpdv] = [e1 e2] * inv
    dpdu = e1 * inv[0][0] + e2 * inv[0][1];
    // glm indexes a matrix by column first, so inv[1] is the second column and its two entries
    // weight e1 and e2.
    dpdv = e1 * inv[1][0] + e2 * inv[1][1];
}

// A tolerance of 0 demands equal components, used where a frame is a fixed default or must match
// another corner's.
void expectNear(glm::vec3 a, glm::vec3 b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace

// One linear texture map with its expected frame: tangent is the unit direction in which u grows,
// and sign is that of the map's determinant.
struct LinearCase
{
    const char* name;
    // Filled column by column: mat2(0, 1, -1, 0) maps (x, y) to (-y, x), so u grows towards -y and
    // the tangent is (0, -1, 0).
    glm::mat2 uvMap;
    glm::vec3 tangent;
    float sign;
};

// Lets googletest print a failing parameter by name. It has to be in the same namespace as
// LinearCase to be found.
std::ostream& operator<<(std::ostream& os, const LinearCase& c)
{
    return os << c.name;
}

class PlanarFrames : public ::testing::TestWithParam<LinearCase>
{
};

TEST_P(PlanarFrames, FollowTheTextureDirections)
{
    // The same expectation holds for both topologies, because a linear map has one dp/du over the
    // whole plane.
    for (bool quads : {false, true}) {
        TestMesh m = grid(4, GetParam().uvMap, quads);
        ASSERT_EQ(m.run(), 1);
        for (size_t f = 0; f < m.faces.size(); ++f) {
            for (const Corner& c : m.result[f]) {
                EXPECT_EQ(c.basicCalls, 1);
                EXPECT_EQ(c.fullCalls, 1);
                expectNear(c.tangent, GetParam().tangent);
                EXPECT_EQ(c.sign, GetParam().sign);
                // The bitangent a consumer rebuilds is the v direction.
                glm::vec3 dpdu, dpdv;
                // Three corners are enough for a quad too, since under a linear map any
                // non-degenerate triple gives the same derivatives.
                derivatives(m, m.faces[f], 0, 1, 2, dpdu, dpdv);
                // For mirroredV, cross(z, x) is +y and the sign -1 turns it to -y, the direction
                // in which v grows.
                EXPECT_GT(glm::dot(c.sign * glm::cross(glm::vec3(0, 0, 1), c.tangent), glm::normalize(dpdv)), 0.999f);
            }
        }
    }
}

// The last argument turns each case name into a test name suffix, so the names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Maps, PlanarFrames,
    ::testing::Values(LinearCase{"identity", glm::mat2(1, 0, 0, 1), {1, 0, 0}, 1.0f},
                      LinearCase{"mirroredU", glm::mat2(-1, 0, 0, 1), {-1, 0, 0}, -1.0f},
                      LinearCase{"mirroredV", glm::mat2(1, 0, 0, -1), {1, 0, 0}, -1.0f},
                      LinearCase{"rotated", glm::mat2(0, 1, -1, 0), {0, -1, 0}, 1.0f},
                      LinearCase{"scaled", glm::mat2(3, 0, 0, 0.25f), {1, 0, 0}, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TangentSpace, MagnitudesAreTheLengthsOfTheTextureDerivatives)
{
    TestMesh m = grid(2, glm::mat2(2, 0, 0, 4), false); // u = 2x, v = 4y: |dp/du| = 1/2, |dp/dv| = 1/4
    ASSERT_EQ(m.run(), 1);
    for (const auto& face : m.result)
        for (const Corner& c : face) {
            EXPECT_NEAR(c.magS, 0.5f, 1e-5f);
            EXPECT_NEAR(c.magT, 0.25f, 1e-5f);
            EXPECT_EQ(c.orientation, 1);
            // The bitangent is delivered at unit length; the 1/4 is carried by magT alone.
            expectNear(c.bitangent, {0, 1, 0});
        }
}

TEST(TangentSpace, QuadSplitsAlongTheShorterTextureDiagonal)
{
    // A quad whose texture map is not affine: each split gives each triangle its
    // own dp/du, so a corner that lies in one triangle only shows the split made.
    auto make = [](glm::vec2 uv1, glm::vec2 uv3, float lift1, float lift3) {
        TestMesh m;
        const glm::vec3 n(0, 0, 1);
        m.addVertex({0, 0, 0}, n, {0, 0});
        // The lifts make the position diagonal 1-3 longer than 0-2: squared lengths 1 + 1 + 0.25 =
        // 2.25 against 2.
        m.addVertex({1, 0, lift1}, n, uv1);
        m.addVertex({1, 1, 0}, n, {1, 1});
        m.addVertex({0, 1, lift3}, n, uv3);
        m.faces.push_back({0, 1, 2, 3});
        return m;
    };
    // Expected tangent for a corner in just one triangle: that triangle's dp/du projected into the
    // plane of the normal, then normalised. The projection matters because the lifts tilt dp/du
    // out of z = 0. The corner can index normals directly since the face is {0, 1, 2, 3}.
    auto singleTriangleTangent = [](const TestMesh& m, int c0, int c1, int c2, int corner) {
        glm::vec3 dpdu, dpdv;
        derivatives(m, m.faces[0], c0, c1, c2, dpdu, dpdv);
        const glm::vec3 n = m.normals[size_t(corner)];
        return glm::normalize(dpdu - glm::dot(n, dpdu) * n);
    };
    {
        // Texture diagonal 0-2 is shorter (uv1 and uv3 far apart): triangles (0,1,2) and (0,2,3).
        TestMesh m = make({1.5f, -0.4f}, {-0.5f, 1.5f}, 0.3f, -0.2f);
        ASSERT_EQ(m.run(), 1);
        // Corners 1 and 3 are the ones off the 0-2 diagonal, so each belongs to a single triangle.
        // In the blocks with the other split, corners 0 and 2 take that role.
        expectNear(m.result[0][1].tangent, singleTriangleTangent(m, 0, 1, 2, 1), 1e-4f);
        expectNear(m.result[0][3].tangent, singleTriangleTangent(m, 0, 2, 3, 3), 1e-4f);
    }
    {
        // Texture diagonal 1-3 shorter while the position diagonal 0-2 is: the texture decides.
        TestMesh m = make({0.9f, 0.05f}, {0.3f, 0.5f}, 0.3f, -0.2f);
        ASSERT_EQ(m.run(), 1);
        expectNear(m.result[0][0].tangent, singleTriangleTangent(m, 0, 1, 3, 0), 1e-4f);
        expectNear(m.result[0][2].tangent, singleTriangleTangent(m, 1, 2, 3, 2), 1e-4f);
    }
    {
        // Equal texture diagonals, shorter position diagonal 1-3: triangles (0,1,3) and (1,2,3).
        TestMesh m;
        const glm::vec3 n(0, 0, 1);
        m.addVertex({0, 0, 0}, n, {0, 0});
        m.addVertex({1, 0, 0.3f}, n, {1, 0.1f});
        m.addVertex({2, 2, 0}, n, {1, 1});
        // Both texture diagonals have squared length 2, as 1.1f - 0.1f rounds to exactly 1.
        // Squared position lengths are 8 for 0-2 and 2.25 for 1-3.
        m.addVertex({0, 1, -0.2f}, n, {0, 1.1f});
        m.faces.push_back({0, 1, 2, 3});
        ASSERT_EQ(m.run(), 1);
        expectNear(m.result[0][0].tangent, singleTriangleTangent(m, 0, 1, 3, 0), 1e-4f);
        expectNear(m.result[0][2].tangent, singleTriangleTangent(m, 1, 2, 3, 2), 1e-4f);
    }
}

TEST(TangentSpace, MirroredSeamSplitsTheSignAtSharedPositions)
{
    // Left half u = x, right half u = 2 - x: along x = 1 positions and normals
    // are shared while the texture orientation flips.
    TestMesh m;
    const glm::vec3 n(0, 0, 1);
    // Both formulas give u = 1 at x = 1, so one vertex serves both halves and the seam exists only
    // in the orientation of the triangles.
    auto v = [&](float x, float y) { return m.addVertex({x, y, 0}, n, {x <= 1 ? x : 2 - x, y}); };
    const int a = v(0, 0), b = v(1, 0), c = v(1, 1), d = v(0, 1), e = v(2, 0), f = v(2, 1);
    // All four faces wind the same way in space. In texture space {b, e, f} runs (1, 0), (0, 0),
    // (0, 1), which is clockwise and gives the negative sign.
    m.faces = {{a, b, c}, {a, c, d}, {b, e, f}, {b, f, c}};
    ASSERT_EQ(m.run(), 1);
    EXPECT_EQ(m.result[0][1].sign, 1.0f);  // vertex b seen from the left
    EXPECT_EQ(m.result[2][0].sign, -1.0f); // vertex b seen from the right
    expectNear(m.result[0][1].tangent, {1, 0, 0});
    expectNear(m.result[2][0].tangent, {-1, 0, 0});
}

TEST(TangentSpace, ZeroTextureAreaAndDegenerateTrianglesGetTheDefaultFrame)
{
    {
        TestMesh m = grid(2, glm::mat2(0, 0, 0, 0), false); // every triangle has zero texture area
        // Having no usable texture direction is not a failure: the run succeeds and delivers the
        // default frame.
        ASSERT_EQ(m.run(), 1);
        for (const auto& face : m.result)
            for (const Corner& c : face) {
                expectNear(c.tangent, {1, 0, 0}, 0);
                EXPECT_EQ(c.sign, -1.0f);
            }
    }
    {
        TestMesh m;
        const glm::vec3 n(0, 0, 1);
        const int a = m.addVertex({0, 0, 0}, n, {0, 0});
        const int b = m.addVertex({1, 0, 0}, n, {1, 0});
        // Both triangles repeat a vertex and there is no good triangle to take a frame from, so
        // the default remains.
        m.faces = {{a, a, b}, {b, b, b}};
        ASSERT_EQ(m.run(), 1);
        for (const auto& face : m.result)
            for (const Corner& c : face) {
                expectNear(c.tangent, {1, 0, 0}, 0);
                EXPECT_EQ(c.sign, -1.0f);
            }
    }
    {
        // A zero-area triangle beside good ones joins their group and takes their frame.
        TestMesh m = grid(1, glm::mat2(1, 0, 0, 1), false);
        const int extra = m.addVertex({2, 0, 0}, {0, 0, 1}, {1, 0}); // same uv as vertex 1: zero area with 1, 3
        m.faces.push_back({1, extra, 3});
        m.uvs[size_t(extra)] = m.uvs[1];
        m.uvs[3] = m.uvs[1]; // also flattens the grid's second triangle's texture
        ASSERT_EQ(m.run(), 1);
        // This corner is vertex 0, shared with face {0, 3, 2}, whose uvs (0, 0), (1, 0), (0, 1)
        // still have positive area. A sign of 1 therefore tells a real frame from the default,
        // which has -1.
        EXPECT_EQ(m.result[0][0].sign, 1.0f);
    }
    {
        // A degenerate triangle's corner that a good triangle shares gets that corner's frame.
        TestMesh m = grid(1, glm::mat2(1, 0, 0, 1), false);
        // The grid's own faces are {0, 1, 3} and {0, 3, 2}, so both vertices of this triangle also
        // lie in a good one.
        m.faces.push_back({2, 2, 3});
        ASSERT_EQ(m.run(), 1);
        const Corner& shared = m.result[2][2];
        EXPECT_EQ(shared.sign, m.result[1][2].sign);
        expectNear(shared.tangent, m.result[1][2].tangent, 0);
    }
}

TEST(TangentSpace, QuadWithOneDegenerateHalfFillsTheMissingCorner)
{
    TestMesh m;
    const glm::vec3 n(0, 0, 1);
    // Corners 2 and 3 share a position: the half (0, 2, 3) is degenerate.
    m.addVertex({0, 0, 0}, n, {0, 0});
    m.addVertex({1, 0, 0}, n, {1, 0});
    m.addVertex({1, 1, 0}, n, {1, 1});
    // Whichever diagonal splits the quad, corners 2 and 3 fall together in one half and give it
    // zero area, while the other half stays good.
    m.addVertex({1, 1, 0}, n, {0.2f, 1.0f});
    m.faces.push_back({0, 1, 2, 3});
    ASSERT_EQ(m.run(), 1);
    expectNear(m.result[0][3].tangent, m.result[0][2].tangent, 0);
    EXPECT_EQ(m.result[0][3].sign, m.result[0][2].sign);
    // Rules out that both corners merely agree on the default frame, whose sign is -1.
    EXPECT_EQ(m.result[0][3].sign, 1.0f);
}

TEST(TangentSpace, OtherFacesAreSkippedAndNothingIsDeliveredOnFailure)
{
    TestMesh m = grid(1, glm::mat2(1, 0, 0, 1), false);
    // The order after both insertions is line, triangle, pentagon, triangle. Results 0 and 2 must
    // stay untouched, and the two triangles account for the 6 calls.
    m.faces.insert(m.faces.begin() + 1, std::vector<int>{0, 1, 2, 3, 0}); // a pentagon: no frames
    m.faces.insert(m.faces.begin(), std::vector<int>{0, 1});              // a line: no frames
    ASSERT_EQ(m.run(), 1);
    EXPECT_EQ(m.calls, 6);
    for (const Corner& c : m.result[0])
        EXPECT_EQ(c.basicCalls, 0);
    for (const Corner& c : m.result[2])
        EXPECT_EQ(c.basicCalls, 0);
    expectNear(m.result[1][0].tangent, {1, 0, 0});

    TestMesh empty;
    EXPECT_EQ(empty.run(), 0);
    EXPECT_EQ(empty.calls, 0);
    TestMesh lines;
    lines.addVertex({0, 0, 0}, {0, 0, 1}, {0, 0});
    // Faces exist, but none has three or four corners, so this fails just as the empty mesh does.
    lines.faces = {{0, 0}, {0}};
    EXPECT_EQ(lines.run(), 0);
    EXPECT_EQ(lines.calls, 0);

    // With every callback null the generator must return 0 without needing the mesh, which is null
    // here as well.
    STSpaceCallbacks missing{};
    STSpaceContext context{&missing, nullptr};
    EXPECT_EQ(genTangSpaceDefault(&context), 0);
}

TEST(TangentSpace, NotANumberPositionsEndTheRun)
{
    TestMesh m = grid(3, glm::mat2(1, 0, 0, 1), false);
    // Vertices 5 and 6 are interior points of the 4 by 4 grid, so several triangles share them.
    // Only completion and the number of deliveries (18 triangles, 54 corners) are checked, not the
    // frames.
    m.positions[5].x = std::numeric_limits<float>::quiet_NaN();
    m.positions[6].y = std::numeric_limits<float>::infinity();
    EXPECT_EQ(m.run(), 1);
    EXPECT_EQ(m.calls, int(m.faces.size()) * 3);
}

TEST(TangentSpace, SphereFramesAreUnitOrthogonalOrientedAndDeterministic)
{
    TestMesh m;
    const int nu = 24, nv = 12;
    for (int j = 0; j <= nv; ++j)
        for (int i = 0; i <= nu; ++i) {
            const float u = float(i) / nu, v = float(j) / nv;
            // The polar angle runs from 0.05 to 0.95 of pi, keeping clear of the poles, where a
            // row of vertices would collapse and dp/du vanish.
            const float th = 6.2831853f * u, ph = 3.1415926f * (0.05f + 0.9f * v);
            const glm::vec3 p(std::sin(ph) * std::cos(th), std::cos(ph), std::sin(ph) * std::sin(th));
            // On a unit sphere about the origin the position is also the outward normal. Columns 0
            // and nu coincide in space but differ in u, so the texture does not wrap.
            m.addVertex(p, p, {u, v});
        }
    for (int j = 0; j < nv; ++j)
        for (int i = 0; i < nu; ++i) {
            const int a = j * (nu + 1) + i, b = a + 1, c = a + nu + 2, d = a + nu + 1;
            m.faces.push_back({a, b, c});
            m.faces.push_back({a, c, d});
        }
    ASSERT_EQ(m.run(), 1);
    // A copy, because the second run() replaces result.
    const auto first = m.result;
    for (size_t f = 0; f < m.faces.size(); ++f) {
        glm::vec3 dpdu, dpdv;
        derivatives(m, m.faces[f], 0, 1, 2, dpdu, dpdv);
        // Positive when dp/du, dp/dv and the outward direction are right-handed, which is the
        // independent prediction for the sign.
        const float orientation = glm::dot(glm::cross(dpdu, dpdv), m.positions[size_t(m.faces[f][0])]);
        for (size_t k = 0; k < 3; ++k) {
            const Corner& c = m.result[f][k];
            const glm::vec3 n = m.normals[size_t(m.faces[f][k])];
            EXPECT_NEAR(glm::length(c.tangent), 1.0f, 1e-4f);
            EXPECT_NEAR(glm::dot(c.tangent, n), 0.0f, 1e-4f);
            // A looser bound, about 26 degrees, because a vertex shared by several triangles need
            // not match the flat derivative of one of them.
            EXPECT_GT(glm::dot(c.tangent, glm::normalize(dpdu)), 0.9f);
            EXPECT_EQ(c.sign, orientation > 0 ? 1.0f : -1.0f);
        }
    }
    ASSERT_EQ(m.run(), 1);
    for (size_t f = 0; f < m.faces.size(); ++f)
        for (size_t k = 0; k < 3; ++k) {
            // Exact equality on purpose: the same input must give the same floats, not merely
            // close ones.
            EXPECT_EQ(m.result[f][k].tangent, first[f][k].tangent);
            EXPECT_EQ(m.result[f][k].sign, first[f][k].sign);
        }
}

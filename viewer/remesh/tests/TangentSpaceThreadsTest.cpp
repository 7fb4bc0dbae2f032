// The tangent-space generator gives the same frames, bit for bit, whatever
// the number of threads it works with, on meshes large enough to be split:
// UV seams, mirrored charts, welded duplicates, degenerate and zero-area
// triangles, quads, and vertices whose frames fall into several member sets
// at a narrow angle. The first two hashes were taken from the generator as
// it was before it used threads, the third from the generator before its
// frames were kept by member set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "remesh/tspace.h"

namespace {

struct Mesh
{
    std::vector<float> positions, normals, uvs; // per vertex: 3, 3, 2 floats
    std::vector<int> corners;                   // per face: 3 or 4
    std::vector<int> first;                     // per face: first entry in `indices`
    std::vector<int> indices;
    // Per face corner, everything the generator delivers.
    std::vector<float> frames;
    std::vector<int> calls;

    void addFace(std::initializer_list<int> vertices)
    {
        first.push_back(int(indices.size()));
        corners.push_back(int(vertices.size()));
        indices.insert(indices.end(), vertices);
    }
    int addVertex(float x, float y, float z, float nx, float ny, float nz, float u, float v)
    {
        const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
        positions.insert(positions.end(), {x, y, z});
        normals.insert(normals.end(), {nx / len, ny / len, nz / len});
        uvs.insert(uvs.end(), {u, v});
        return int(positions.size() / 3 - 1);
    }

    static Mesh& of(const STSpaceContext* c) { return *static_cast<Mesh*>(c->userData); }
    int vertex(int face, int corner) const { return indices[size_t(first[size_t(face)] + corner)]; }

    int run(float threshold = 180.0f)
    {
        frames.assign(indices.size() * 10, 0.0f);
        calls.assign(indices.size(), 0);
        STSpaceCallbacks cb{};
        cb.getNumFaces = [](const STSpaceContext* c) { return int(of(c).corners.size()); };
        cb.getNumVerticesOfFace = [](const STSpaceContext* c, int f) { return of(c).corners[size_t(f)]; };
        cb.getPosition = [](const STSpaceContext* c, float out[3], int f, int k) {
            std::memcpy(out, &of(c).positions[3 * size_t(of(c).vertex(f, k))], 3 * sizeof(float));
        };
        cb.getNormal = [](const STSpaceContext* c, float out[3], int f, int k) {
            std::memcpy(out, &of(c).normals[3 * size_t(of(c).vertex(f, k))], 3 * sizeof(float));
        };
        cb.getTexCoord = [](const STSpaceContext* c, float out[2], int f, int k) {
            std::memcpy(out, &of(c).uvs[2 * size_t(of(c).vertex(f, k))], 2 * sizeof(float));
        };
        cb.setTSpaceBasic = [](const STSpaceContext* c, const float t[3], float sign, int f, int k) {
            Mesh& m = of(c);
            const size_t at = size_t(m.first[size_t(f)] + k);
            float* out = &m.frames[10 * at];
            std::memcpy(out, t, 3 * sizeof(float));
            out[3] = sign;
            ++m.calls[at];
        };
        cb.setTSpaceFull = [](const STSpaceContext* c, const float t[3], const float b[3], float ms, float mt, int o,
                              int f, int k) {
            Mesh& m = of(c);
            float* out = &m.frames[10 * size_t(m.first[size_t(f)] + k)];
            (void)t;
            std::memcpy(out + 4, b, 3 * sizeof(float));
            out[7] = ms;
            out[8] = mt;
            out[9] = float(o);
        };
        STSpaceContext context{&cb, this};
        return threshold == 180.0f ? genTangSpaceDefault(&context) : genTangSpace(&context, threshold);
    }

    uint64_t hash() const
    {
        uint64_t h = 1469598103934665603ull;
        const auto* bytes = reinterpret_cast<const unsigned char*>(frames.data());
        for (size_t i = 0; i < frames.size() * sizeof(float); ++i)
            h = (h ^ bytes[i]) * 1099511628211ull;
        return h;
    }
};

uint32_t g_seed;
float noise()
{
    g_seed = g_seed * 1664525u + 1013904223u;
    return float(g_seed >> 8) / float(1 << 24) - 0.5f;
}

// An n x n grid on a wavy sheet split into four UV charts (seams with their
// own vertices, one chart mirrored), every seventh vertex duplicated under a
// new index, a few collapsed and zero-area triangles; every fifth cell a quad
// when `quads` is set. With `jitter`, every vertex's texture coordinates
// move by up to that many cells, so neighbouring frames point apart.
Mesh grid(int n, bool quads, float jitter = 0.0f)
{
    g_seed = 20240611u;
    Mesh m;
    std::vector<int> ids(size_t(n + 1) * size_t(n + 1) * 4, -1);
    const auto chartOf = [n](int i, int j) { return (i >= n / 2 ? 1 : 0) + (j >= n / 2 ? 2 : 0); };
    const auto id = [&](int i, int j, int chart, bool duplicate) {
        int& slot = ids[(size_t(j) * size_t(n + 1) + size_t(i)) * 4 + size_t(chart)];
        if (slot < 0 || duplicate) {
            const float x = float(i) / float(n), y = float(j) / float(n);
            const float z = 0.2f * std::sin(9.0f * x) * std::cos(7.0f * y);
            float u = chart == 1 ? -x : x; // chart 1 mirrored
            float v = y + 0.01f * float(chart);
            if (jitter > 0.0f) {
                u += jitter * noise() / float(n);
                v += jitter * noise() / float(n);
            }
            const int made = m.addVertex(x, y, z, -1.8f * std::cos(9.0f * x) * std::cos(7.0f * y) + 0.05f * noise(),
                                         1.4f * std::sin(9.0f * x) * std::sin(7.0f * y), 1.0f, u, v);
            if (slot < 0)
                slot = made;
            return made;
        }
        return slot;
    };
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const int chart = chartOf(i, j);
            const bool dup = (i + j) % 7 == 0;
            const int a = id(i, j, chart, false), b = id(i + 1, j, chart, dup), c = id(i + 1, j + 1, chart, false),
                      d = id(i, j + 1, chart, false);
            if (quads && (i + 3 * j) % 5 == 0) {
                m.addFace({a, b, c, d});
            } else if ((i * 31 + j * 17) % 997 == 0) {
                m.addFace({a, a, c}); // collapsed
                m.addFace({a, c, d});
            } else {
                m.addFace({a, b, c});
                m.addFace({a, c, d});
            }
        }
    }
    // Zero-area texture triangles: all three corners at one UV.
    for (int k = 0; k < 50; ++k) {
        const int a = m.addVertex(2.0f + float(k), 0, 0, 0, 0, 1, 0.5f, 0.5f);
        const int b = m.addVertex(2.5f + float(k), 0, 0, 0, 0, 1, 0.5f, 0.5f);
        const int c = m.addVertex(2.0f + float(k), 0.5f, 0, 0, 0, 1, 0.5f, 0.5f);
        m.addFace({a, b, c});
    }
    return m;
}

class TangentSpaceThreads : public ::testing::Test
{
protected:
    void TearDown() override { setTangentSpaceThreads(0); } // the machine's again
};

TEST_F(TangentSpaceThreads, SameFramesBitForBitAtAnyThreadCount)
{
    const struct
    {
        const char* what;
        int n;
        bool quads;
        float jitter, threshold;
        uint64_t expected;
    } cases[] = {
        {"triangles", 300, false, 0.0f, 180.0f, 0x90979aea7036eecaull},
        {"triangles and quads", 220, true, 0.0f, 180.0f, 0xf25c082151087bb3ull},
        // Vertices whose triangles' frames fall into several member sets.
        {"triangles, frames apart", 300, false, 0.6f, 25.0f, 0xbe92c84a4fb72222ull},
    };
    for (const auto& c : cases) {
        Mesh reference = grid(c.n, c.quads, c.jitter);
        ASSERT_GT(reference.corners.size(), 80000u) << c.what; // large enough to be split
        setTangentSpaceThreads(1);
        ASSERT_EQ(reference.run(c.threshold), 1) << c.what;
        for (int calls : reference.calls)
            ASSERT_EQ(calls, 1) << c.what;
        EXPECT_EQ(reference.hash(), c.expected) << c.what << std::hex << " 0x" << reference.hash();
        for (int threads : {3, 8}) {
            Mesh m = grid(c.n, c.quads, c.jitter);
            setTangentSpaceThreads(threads);
            ASSERT_EQ(m.run(c.threshold), 1) << c.what << threads;
            EXPECT_EQ(m.calls, reference.calls) << c.what << threads;
            EXPECT_EQ(std::memcmp(m.frames.data(), reference.frames.data(), m.frames.size() * sizeof(float)), 0)
                << c.what << " with " << threads << " threads";
        }
    }
}

} // namespace

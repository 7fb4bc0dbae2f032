// The fast edge order of the neighbour linking against the literal seeded
// sorts it replaces: the same sequence of records on meshes made to fill the
// awkward runs (many triangles on few corners, repeated and non-manifold
// edges, a long run on the largest key, sparse corner numbers).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "remesh/tspace.h"
#include "remesh/tspace_edges.h"

namespace {

using tspace_edges::EdgeRecord;

// Three records a triangle, as the generator makes them.
std::vector<EdgeRecord> recordsOf(const std::vector<std::array<int, 3>>& triangles)
{
    std::vector<EdgeRecord> records;
    for (size_t f = 0; f < triangles.size(); ++f)
        for (int i = 0; i < 3; ++i) {
            const int a = triangles[f][size_t(i)], b = triangles[f][size_t((i + 1) % 3)];
            records.push_back(EdgeRecord{{std::min(a, b), std::max(a, b), int(f)}});
        }
    return records;
}

std::vector<std::array<int, 3>> randomTriangles(int corners, int count, int stride, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, corners - 1);
    std::vector<std::array<int, 3>> triangles;
    while (int(triangles.size()) < count) {
        const int a = pick(rng), b = pick(rng), c = pick(rng);
        if (a != b && b != c && a != c)
            triangles.push_back({a * stride, b * stride, c * stride});
    }
    return triangles;
}

void expectSameOrder(const std::vector<std::array<int, 3>>& triangles)
{
    std::vector<EdgeRecord> fast = recordsOf(triangles), literal = fast;
    tspace_edges::sortFast(fast);
    tspace_edges::sortLiteral(literal);
    ASSERT_EQ(fast.size(), literal.size());
    for (size_t i = 0; i < fast.size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(fast[i].key[k], literal[i].key[k]) << "record " << i << " key " << k;
}

struct Case
{
    const char* name;
    int corners, triangles, stride;
};

TEST(TangentSpaceEdgeOrder, FastOrderIsTheLiteralOrder)
{
    const Case cases[] = {
        {"one triangle", 3, 1, 1},
        {"few corners, repeated edges", 5, 60, 1},
        {"few corners, many triangles", 8, 4000, 1},
        {"mesh-like", 5000, 10000, 1},
        {"sparse corner numbers", 300, 400, 97}, // keys far above the record count
        {"large", 60000, 120000, 1},
    };
    for (const Case& c : cases)
        for (unsigned seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
            expectSameOrder(randomTriangles(c.corners, c.triangles, c.stride, seed));
        }
}

// Large record sets are sorted by several threads: the order is the literal
// one whatever their number, also with a long final run beside the rest.
TEST(TangentSpaceEdgeOrder, FastOrderIsTheLiteralOrderAtAnyThreadCount)
{
    std::vector<std::array<int, 3>> longFinalRun = randomTriangles(50000, 100000, 1, 11);
    for (int f = 0; f < 30000; ++f)
        longFinalRun.push_back({50001 + f % 7, 50000 + 8 + f % 13, 50000 + 30 + f % 5});
    for (int threads : {1, 2, 3, 8}) {
        setTangentSpaceThreads(threads);
        SCOPED_TRACE(testing::Message() << threads << " threads");
        expectSameOrder(randomTriangles(60000, 120000, 1, 3));
        expectSameOrder(randomTriangles(400, 100000, 1, 4)); // long runs of key 0
        expectSameOrder(longFinalRun);
    }
    setTangentSpaceThreads(0);
}

TEST(TangentSpaceEdgeOrder, LongRunOnTheLargestKey)
{
    // Every triangle has the corners 40 and 41 and one above them: the largest
    // smaller corner (41) holds a third of the records, with repeated partners.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> above(42, 60);
    std::vector<std::array<int, 3>> triangles;
    for (int f = 0; f < 900; ++f)
        triangles.push_back(f % 2 ? std::array<int, 3>{40, 41, above(rng)} : std::array<int, 3>{above(rng), 41, 40});
    expectSameOrder(triangles);

    // A fan of repeated triangles about one edge: one key 0, one key 1.
    expectSameOrder(std::vector<std::array<int, 3>>(50, {3, 1, 2}));
}

} // namespace

// Per-vertex tangents of a CMeshData through the tangent-space generator.
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "remesh/TangentCalculator.h"
#include "scene/Mesh.h"

namespace {

// Two triangles of a unit square in z = 0; texture coordinates u = x, v = y.
CMeshData square()
{
    CMeshData d;
    d.vertexCount = 4;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    d.normals.assign(4, {0, 0, 1});
    d.texCoords = {{0, 0, 7}, {1, 0, 7}, {1, 1, 7}, {0, 1, 7}};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.indexCount = 6;
    return d;
}

} // namespace

TEST(TangentCalculator, FillsEveryUsedVertex)
{
    CMeshData d = square();
    ASSERT_TRUE(TangentCalculator::Calculate(d));
    ASSERT_EQ(d.tangents.size(), 4u);
    for (const glm::vec4& t : d.tangents) {
        EXPECT_NEAR(t.x, 1.0f, 1e-6f);
        EXPECT_NEAR(t.y, 0.0f, 1e-6f);
        EXPECT_EQ(t.w, 1.0f);
    }
    // The third texture coordinate has no influence.
    CMeshData other = square();
    for (auto& uv : other.texCoords)
        uv.z = -123.0f;
    ASSERT_TRUE(TangentCalculator::Calculate(other));
    EXPECT_EQ(other.tangents, d.tangents);
}

TEST(TangentCalculator, ResizesAndFailsWithoutTriangles)
{
    CMeshData d = square();
    d.indices = {0, 1};
    d.indexCount = 2;
    EXPECT_FALSE(TangentCalculator::Calculate(d));
    EXPECT_EQ(d.tangents, std::vector<glm::vec4>(4, glm::vec4(0)));

    CMeshData longer = square();
    longer.tangents.assign(9, glm::vec4(5));
    longer.indices.resize(4); // one triangle and a stray index
    longer.indexCount = 4;
    longer.positions.push_back({9, 9, 9});
    ASSERT_TRUE(TangentCalculator::Calculate(longer));
    ASSERT_EQ(longer.tangents.size(), 4u);
    EXPECT_EQ(longer.tangents[3], glm::vec4(5)); // unused by the one triangle: kept
    EXPECT_EQ(longer.tangents[0].w, 1.0f);
}

TEST(TangentCalculator, SharedVertexKeepsTheLastTrianglesFrame)
{
    // Vertex 1 is shared by a triangle with u = x and one with mirrored u; the
    // mirrored one comes second and wins.
    CMeshData d;
    d.vertexCount = 4;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}};
    d.normals.assign(4, {0, 0, 1});
    d.texCoords = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
    d.indices = {0, 1, 2, 1, 3, 2};
    d.indexCount = 6;
    ASSERT_TRUE(TangentCalculator::Calculate(d));
    EXPECT_EQ(d.tangents[0].w, 1.0f);
    EXPECT_EQ(d.tangents[1].w, -1.0f);
    EXPECT_NEAR(d.tangents[1].x, -1.0f, 1e-5f);
}

TEST(TangentCalculator, DegenerateTrianglesGetTheDefaultFrame)
{
    CMeshData d = square();
    d.positions.assign(4, {1, 1, 1});
    ASSERT_TRUE(TangentCalculator::Calculate(d));
    for (const glm::vec4& t : d.tangents)
        EXPECT_EQ(t, glm::vec4(1, 0, 0, -1));
}

TEST(TangentCalculator, ShortArraysAndBadIndicesAreNeverFollowed)
{
    CMeshData d = square();
    d.normals.clear(); // a triangle mesh without normals, as the import can pass
    d.texCoords.resize(2);
    d.indices.push_back(77); // outside the vertices
    d.indices.push_back(1);
    d.indices.push_back(2);
    d.indexCount = d.indices.size();
    TangentCalculator::Calculate(d); // must not read or write outside the arrays
    EXPECT_EQ(d.tangents.size(), 4u);
}

/*
 * Checks the container that collects mesh vertices and polygons, and the step that copies them
 * into the caller's arrays. Items are added first and then read front to back, each read returning
 * 1 for an item and 0 at the end. CopyMeshOutput takes such a filled container, maps its vertices
 * and writes both output arrays unless the abort flag stops it. That flag is reached through a
 * shared pointer, so the output tests set it themselves before copying.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include "api/Run.h"
#include "mesh/CoredMeshData.h"

using namespace surface_fit;

TEST(CoredVectorMeshData, CornerEncodingRoundTrips)
{
    CoredVectorMeshData<PlyVertexWithData> mesh;
    // The corner {0, false} is the hard case: 0 has no negative, so a plain change of sign could
    // not keep it apart from {0, true}.
    mesh.addPolygon_s(std::vector<CoredVertexIndex>{{3, true}, {5, false}, {0, false}});
    std::vector<CoredVertexIndex> p;
    ASSERT_EQ(mesh.nextPolygon(p), 1);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].idx, 3);
    EXPECT_TRUE(p[0].inCore);
    EXPECT_EQ(p[1].idx, 5);
    EXPECT_FALSE(p[1].inCore);
    EXPECT_EQ(p[2].idx, 0);
    EXPECT_FALSE(p[2].inCore);
    EXPECT_EQ(mesh.nextPolygon(p), 0);
    // The end state holds on repeated reads instead of wrapping round to the first polygon;
    // resetIterator is what makes it readable again.
    EXPECT_EQ(mesh.nextPolygon(p), 0);
    mesh.resetIterator();
    EXPECT_EQ(mesh.nextPolygon(p), 1);
}

TEST(CoredVectorMeshData, EmptyContainer)
{
    CoredVectorMeshData<PlyVertexWithData> mesh;
    EXPECT_EQ(mesh.outOfCorePointCount(), 0);
    EXPECT_EQ(mesh.polygonCount(), 0);
    std::vector<CoredVertexIndex> p;
    PlyVertexWithData v;
    EXPECT_EQ(mesh.nextPolygon(p), 0);
    EXPECT_EQ(mesh.nextOutOfCorePoint(v), 0);
}

TEST(CoredVectorMeshData, PointsReturnTheirIndex)
{
    CoredVectorMeshData<PlyVertexWithData> mesh;
    PlyVertexWithData v;
    for (int i = 0; i < 4; i++)
    {
        v.point = Point3D(i, 0, 0);
        EXPECT_EQ(mesh.addOutOfCorePoint_s(v), i);
    }
    // v still has x = 3 from the last pass of the loop, hence the 3 expected for the fifth point
    // below. Both add methods number points in one common sequence.
    EXPECT_EQ(mesh.addOutOfCorePoint(v), 4);
    PlyVertexWithData out;
    for (int i = 0; i < 5; i++)
    {
        ASSERT_EQ(mesh.nextOutOfCorePoint(out), 1);
        EXPECT_EQ(out.point[0], i < 4 ? i : 3);
    }
    EXPECT_EQ(mesh.nextOutOfCorePoint(out), 0);
}

TEST(CoredVectorMeshData, PolygonsComeBackThreadListByThreadList)
{
    // The thread count outlasts this test, so it is saved here and put back at the end. The
    // expected order depends on three threads: the static schedule gives them 0-999, 1000-1999 and
    // 2000-2999, so i / 1000 is the thread number.
    int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    {
        CoredVectorMeshData<PlyVertexWithData> mesh;
        // Static schedule: thread t adds polygons {t, i} for its chunk of i.
        ParallelFor(0, 3000, [&](long long i) { mesh.addPolygon_s(std::vector<int>{ThreadNum(), int(i), 0}); });
        EXPECT_EQ(mesh.polygonCount(), 3000);
        std::vector<CoredVertexIndex> p;
        for (int i = 0; i < 3000; i++)
        {
            ASSERT_EQ(mesh.nextPolygon(p), 1);
            EXPECT_EQ(p[0].idx, i / 1000); // thread 0's list, then thread 1's, then thread 2's
            EXPECT_EQ(p[1].idx, i);
        }
        EXPECT_EQ(mesh.nextPolygon(p), 0);
    }
    omp_set_num_threads(saved);
}

TEST(RunOutput, VerticesMapBackThroughDiagonalAndTranslation)
{
    CoredVectorMeshData<PlyVertexWithData> mesh;
    PlyVertexWithData v;
    v.point = Point3D(0.5, 0.25, 1);
    mesh.addOutOfCorePoint(v);
    v.point = Point3D(0, 0, 0);
    mesh.addOutOfCorePoint(v);
    mesh.addOutOfCorePoint(v);
    mesh.addPolygon_s(std::vector<int>{2, 1, 0});
    XForm<double, 4> m = XForm<double, 4>::Identity();
    m(0, 0) = m(1, 1) = m(2, 2) = 11;
    m(0, 3) = -0.5, m(1, 3) = -3, m(2, 3) = -4.5;
    // The old vertex and the five old triangles must be replaced, not appended to; the size checks
    // below would catch leftovers.
    std::vector<Vec3d> vertices{{9, 9, 9}};
    std::vector<Triangle> triangles(5);
    set_pointer_to_abort_flag(nullptr);
    ASSERT_TRUE(CopyMeshOutput(mesh, m, vertices, triangles));
    ASSERT_EQ(vertices.size(), 3u);
    // Each coordinate is scaled, then shifted: 0.5 * 11 - 0.5 = 5, 0.25 * 11 - 3 = -0.25 and 1 *
    // 11 - 4.5 = 6.5.
    EXPECT_DOUBLE_EQ(vertices[0].x, 5);
    EXPECT_DOUBLE_EQ(vertices[0].y, -0.25);
    EXPECT_DOUBLE_EQ(vertices[0].z, 6.5);
    ASSERT_EQ(triangles.size(), 1u);
    EXPECT_EQ(triangles[0].indices, (std::vector<int>{2, 1, 0}));
}

TEST(RunOutput, AbortBetweenVerticesAndTrianglesKeepsTriangles)
{
    CoredVectorMeshData<PlyVertexWithData> mesh;
    PlyVertexWithData v;
    mesh.addOutOfCorePoint(v);
    mesh.addPolygon_s(std::vector<int>{0, 0, 0});
    // The flag is already true when the copy polls it, so the call returns false and the two
    // placeholder triangles stay.
    bool flag = true;
    set_pointer_to_abort_flag(&flag);
    std::vector<Vec3d> vertices;
    std::vector<Triangle> triangles(2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CopyMeshOutput(mesh, XForm<double, 4>::Identity(), vertices, triangles));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Aborting surface fit\n");
    EXPECT_EQ(triangles.size(), 2u);
    EXPECT_TRUE(aborted());
    // The registered address is that of a local variable, so it has to be withdrawn before the
    // test returns.
    set_pointer_to_abort_flag(nullptr);
}

// The parallel passes of a small reconstruction at four threads: point insertion,
// the sample data field, iso-value sums and the whole extraction. Also built and
// run under ThreadSanitizer and AddressSanitizer.

#include <gtest/gtest.h>

#include <atomic>

#include "EvalTestUtil.h"
#include "MeshCheck.h"
#include "pipeline/ExtractionSeam.h"

using namespace surface_fit;
using namespace sfeval;

// Runs the parallel stages in turn on one small tree, each feeding the next: the interpolated
// coefficients go to the iso-value sums and the extraction, and the splatted sample data becomes
// the vertex data. The mesh check at the end would show a lost or doubled vertex as an open edge
// or a wrong Euler number.
TEST(ExtractConcurrency, SmallTreeAtFourThreads)
{
    WithThreads(4, [] {
        std::atomic<int> mask{0};
        // Each thread sets the bit of its own number, so threads 0 to 3 together give 1 + 2 + 4 +
        // 8 = 15. A smaller mask means that a thread got no work and the rest of the test proves
        // less.
        ParallelFor(0, 100000, [&](long long) { mask.fetch_or(1 << ThreadNum()); });
        EXPECT_EQ(mask.load(), 15) << "the loops run on four threads";
        TestTree t(SpherePoints(4000, Point3D(0.5, 0.5, 0.5), 0.3), 6, 2);
        const double iso = 0.1;
        DenseNodeData<double> c = InterpolantCoefficients(t.tree, [&](const Point3D& p) {
            return iso + 0.3 - std::sqrt(Point3D::SquareNorm(p - Point3D(0.5, 0.5, 0.5)));
        });
        IsoValueSums sums = EvaluateIsoValueSums(t.tree, c, t.samples);
        EXPECT_GT(sums.weightSum, 0);
        std::vector<MultiPointStreamData> sampleData = t.sampleData;
        SparseNodeData<FEMTree::DataFieldValue> data = t.tree.setDataField(t.samples, sampleData, nullptr, false);
        CoredVectorMeshData<PlyVertexWithData> mesh;
        SetVertexFunction set = [](PlyVertexWithData& v, Point3D p, double, MultiPointStreamData d) {
            v.point = p;
            v.data = d;
        };
        // The four flags are, in order, non-linear root fit, barycentres, polygon output and
        // flipped orientation.
        ExtractIsoSurface(t.tree, nullptr, &data, c, iso, mesh, set, true, true, false, false);
        std::vector<Point3D> vertices;
        mesh.resetIterator();
        PlyVertexWithData v;
        while (mesh.nextOutOfCorePoint(v))
            vertices.push_back(v.point);
        std::vector<std::vector<int>> polygons;
        std::vector<CoredVertexIndex> p;
        for (int i = 0, n = mesh.polygonCount(); i < n; i++)
        {
            mesh.nextPolygon(p);
            std::vector<int> poly;
            for (auto& k : p)
                poly.push_back(k.idx);
            polygons.push_back(poly);
        }
        MeshReport r = AnalyzeMesh(vertices, polygons);
        EXPECT_GT(r.faces, 100u);
        EXPECT_TRUE(r.watertight());
        EXPECT_EQ(r.euler(), 2);
    });
}

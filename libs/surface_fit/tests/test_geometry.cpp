/*
 * Checks the numeric base of the surface fit: point streams, the map of a point set into the unit
 * cube, 4x4 matrices, small numeric helpers and the parallel loops. Pairs builds the points and
 * normals that the stream and unit cube tests read through a MemoryInputPointStreamWithData over
 * the vector's storage, so the vector has to stay alive while the stream is read. Matrix results
 * are compared with a tolerance, while copied points and whole-number sums are compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "core/Parallel.h"
#include "geometry/Numeric.h"
#include "geometry/PointStream.h"

using namespace surface_fit;

namespace {
std::vector<PointAndData> Pairs(std::initializer_list<Point3D> pts)
{
    std::vector<PointAndData> v;
    double k = 1;
    for (const Point3D& p : pts)
    {
        MultiPointStreamData d;
        // Normals get x = 1, 2, 3 and so on in input order, so a test can tell which record came
        // back with a point.
        d.normal() = Point3D(k, 0, 0);
        k++;
        v.emplace_back(p, d);
    }
    return v;
}
} // namespace

TEST(PointStream, MemoryStreamReadsInOrderAndResets)
{
    auto pairs = Pairs({Point3D(1, 2, 3), Point3D(4, 5, 6), Point3D(7, 8, 9)});
    MemoryInputPointStreamWithData s(pairs.data(), pairs.size());
    Point3D p;
    MultiPointStreamData d;
    for (int i = 0; i < 3; i++)
    {
        ASSERT_TRUE(s.nextPoint(p, d));
        EXPECT_EQ(p, pairs[i].first);
        EXPECT_EQ(d.normal()[0], i + 1);
    }
    // The marker shows that a read past the end returns false and also leaves the caller's point
    // as it was.
    Point3D keep(-1, -1, -1);
    p = keep;
    EXPECT_FALSE(s.nextPoint(p, d));
    EXPECT_EQ(p, keep);
    s.reset();
    ASSERT_TRUE(s.nextPoint(p));
    EXPECT_EQ(p, pairs[0].first);

    s.reset();
    Point3D buf[5];
    // Asking for 5 points with 3 left gives the short count 3 instead of failing.
    EXPECT_EQ(s.nextPoints(buf, 5), 3);
    EXPECT_EQ(s.nextPoints(buf, 0), 0);
}

TEST(PointStream, TransformedStreamAppliesFunctionAndResetsUnderlying)
{
    auto pairs = Pairs({Point3D(1, 2, 3), Point3D(4, 5, 6)});
    MemoryInputPointStreamWithData s(pairs.data(), pairs.size());
    TransformedInputPointStreamWithData t(
        [](Point3D& p, MultiPointStreamData& d) {
            p *= 2.;
            d.normal() *= -1.;
        },
        s);
    Point3D p;
    MultiPointStreamData d;
    ASSERT_TRUE(t.nextPoint(p, d));
    EXPECT_EQ(p, Point3D(2, 4, 6));
    EXPECT_EQ(d.normal(), Point3D(-1, 0, 0));
    ASSERT_TRUE(t.nextPoint(p, d));
    EXPECT_FALSE(t.nextPoint(p, d));
    // Both records of s are used up here, so resetting the wrapper has to rewind s as well. The
    // point must come back as (2, 4, 6); had the function changed the stored pairs, this second
    // pass would give (4, 8, 12).
    t.reset();
    ASSERT_TRUE(t.nextPoint(p, d));
    EXPECT_EQ(p, Point3D(2, 4, 6));
}

TEST(UnitCube, ScaleFactorMapOfWorkedCase)
{
    auto pairs = Pairs({Point3D(0, 0, 0), Point3D(10, 5, 2)});
    MemoryInputPointStreamWithData s(pairs.data(), pairs.size());
    // The box measures 10 x 5 x 2, so the cube width is w = 10 * 1.1 = 11 and the scale is 1/w on
    // each axis. With the centre c = (5, 2.5, 1) the translation is (w/2 - c) / w, for example
    // (5.5 - 2.5) / 11 = 3/11 in y.
    XForm<double, 4> m = GetPointXForm(s, 1.1);
    EXPECT_NEAR(m(0, 0), 1 / 11., 1e-15);
    EXPECT_NEAR(m(1, 1), 1 / 11., 1e-15);
    EXPECT_NEAR(m(0, 3), 0.5 / 11, 1e-15);
    EXPECT_NEAR(m(1, 3), 3 / 11., 1e-15);
    EXPECT_NEAR(m(2, 3), 4.5 / 11, 1e-15);
    Point3D q = m.apply(Point3D(0, 0, 0));
    EXPECT_NEAR(q[0], 0.5 / 11, 1e-15);
    EXPECT_NEAR(q[1], 3 / 11., 1e-15);
    EXPECT_NEAR(q[2], 4.5 / 11, 1e-15);
    // Stream was reset: the first point comes again.
    Point3D p;
    ASSERT_TRUE(s.nextPoint(p));
    EXPECT_EQ(p, Point3D(0, 0, 0));

    // The inverse: w on the diagonal, the box corner c - w/2 as translation.
    XForm<double, 4> inv = m.inverse();
    EXPECT_NEAR(inv(0, 0), 11, 1e-12);
    EXPECT_NEAR(inv(0, 3), 5 - 5.5, 1e-12);
    EXPECT_NEAR(inv(1, 3), 2.5 - 5.5, 1e-12);
    EXPECT_NEAR(inv(2, 3), 1 - 5.5, 1e-12);
    XForm<double, 4> id = inv * m;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(id(r, c), r == c ? 1 : 0, 1e-12);
}

TEST(UnitCube, VoxelWidthMapOfWorkedCase)
{
    auto pairs = Pairs({Point3D(0, 0, 0), Point3D(10, 5, 2)});
    MemoryInputPointStreamWithData s(pairs.data(), pairs.size());
    int depth = -1;
    // Here the voxel size fixes the width: 10 * 1.1 = 11 needs 11 / 0.1 = 110 voxels, which goes
    // up to the next power of two, 128 = 2^7. That gives depth 7 and a cube of width 128 * 0.1 =
    // 12.8.
    XForm<double, 4> m = GetPointXForm(s, 0.1, 1.1, depth);
    EXPECT_EQ(depth, 7);
    EXPECT_NEAR(1 / m(0, 0), 12.8, 1e-12);
}

TEST(UnitCube, CoincidentPointsGiveNonFiniteMap)
{
    auto pairs = Pairs({Point3D(1, 1, 1), Point3D(1, 1, 1)});
    MemoryInputPointStreamWithData s(pairs.data(), pairs.size());
    // The longest side is 0, so the scale has no finite value. The map is still returned, which
    // leaves it to the caller to test for this.
    XForm<double, 4> m = GetPointXForm(s, 1.1);
    EXPECT_FALSE(std::isfinite(m(0, 0)));
}

TEST(XFormTest, ProductDeterminantInverseAgainstHandValues)
{
    XForm<double, 4> a;
    double vals[16] = {2, 0, 1, 0, 1, 3, 0, 0, 0, 1, 4, 0, 5, 6, 7, 1}; // column by column
    // The first index of coords is the column, so a(r, c) is coords[c][r] and the last four values
    // become the translation column (5, 6, 7, 1).
    for (int i = 0; i < 16; i++)
        a.coords[i / 4][i % 4] = vals[i];
    // Linear part rows: (2 1 0), (0 3 1), (1 0 4): det = 2*12 - 1*(0-1) = 25.
    EXPECT_NEAR(a.determinant(), 25, 1e-12);
    XForm<double, 4> id = a * a.inverse();
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(id(r, c), r == c ? 1 : 0, 1e-12);
    // Product element (r, c) = sum_k a(r, k) b(k, c).
    XForm<double, 4> b = a.transpose();
    XForm<double, 4> ab = a * b;
    // b(k, 0) equals a(0, k), so this element is row 0 of a, (2, 1, 0, 5), multiplied by itself: 4
    // + 1 + 0 + 25 = 30.
    EXPECT_NEAR(ab(0, 0), 2 * 2 + 1 * 1 + 0 + 5 * 5, 1e-12);
}

TEST(XFormTest, NormalMapOfUniformScaleIsIdentity)
{
    XForm<double, 4> m = XForm<double, 4>::Identity();
    for (int d = 0; d < 3; d++)
        m(d, d) = 0.25, m(d, 3) = d;
    XForm<double, 3> n = NormalXForm(m);
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(n(r, c), r == c ? 1 : 0, 1e-12);
}

TEST(Numeric, WeightIsZeroAndAtomics)
{
    EXPECT_DOUBLE_EQ(Weight(0.5, 0, 1), 0.5);
    EXPECT_DOUBLE_EQ(Weight(-1, 0, 1), 1);
    EXPECT_DOUBLE_EQ(Weight(2, 0, 1), 0);
    // NaN gets the same weight as a value below the range.
    EXPECT_DOUBLE_EQ(Weight(NAN, 0, 1), 1);
    EXPECT_TRUE(IsZero(0.0));
    // NaN counts as zero while 1e-300 does not, so the check is not a tolerance around zero.
    EXPECT_TRUE(IsZero(std::nan("")));
    EXPECT_FALSE(IsZero(1e-300));
    EXPECT_TRUE(IsZero(0.f));
    // The expected values fit signature = 3 * degree + boundary type: 8 = 3 * 2 + 2 and 4 = 3 * 1
    // + 1.
    EXPECT_EQ(FEMSignatureDegree(8), 2u);
    EXPECT_EQ(FEMSignatureBType(8), 2u);
    EXPECT_EQ(FEMSignatureBType(4), 1u);

    // Four threads add to the same three sums, so a lost update would leave a total short. The
    // totals are whole numbers far below 2^24, which even float holds exactly, so rounding cannot
    // blur the comparison.
    double sum = 0;
    float fsum = 0;
    Point3D psum;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++)
            {
                AddAtomic(sum, 1.0);
                AddAtomic(fsum, 1.f);
                AddAtomic(psum, Point3D(1, 2, 3));
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sum, 40000);
    EXPECT_EQ(fsum, 40000.f);
    EXPECT_EQ(psum, Point3D(40000, 80000, 120000));
}

TEST(Parallel, StaticScheduleCoversRangeAndRethrowsFirstException)
{
    std::vector<int> hits(1000, 0);
    // The increment needs no atomic because each index belongs to one iteration; a skipped index
    // would leave 0 and a repeated one more than 1.
    ParallelFor(0, 1000, [&](long long i) { hits[static_cast<size_t>(i)]++; });
    for (int h : hits)
        EXPECT_EQ(h, 1);
    // An exception that escaped a worker thread would end the program, so the loop has to carry it
    // over to the calling thread.
    EXPECT_THROW(ParallelFor(0, 100,
                             [&](long long i) {
                                 if (i == 57)
                                     throw std::runtime_error("boom");
                             }),
                 std::runtime_error);
    // The end is exclusive: 0 to 100 add up to 100 * 101 / 2 = 5050, and including 101 would give
    // 5151.
    double s = ParallelSum(0, 101, [](long long i) { return double(i); });
    EXPECT_EQ(s, 5050);
}

// Matrix3D, Vector3D and the millisecond clock.

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace hctest;
using HITCHECK::ticksFrom;
using HITCHECK::transformPoint;

namespace {

// All sixteen elements are random, the fourth column too, so the result is a general 4 x 4 matrix
// and no placement. It may be close to singular, which is why the inverse test changes the
// diagonal before it inverts.
Matrix3D randomMatrix(Rng& rng)
{
    Matrix3D m;
    for (float& v : m.m)
        v = rng.uniform(-2, 2);
    return m;
}

// Determinant by Gaussian elimination in double precision: an algorithm
// independent of the cofactor expansion under test.
double referenceDeterminant(const Matrix3D& m)
{
    double a[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            a[i][j] = m(i, j);
    double det = 1.0;
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        // The largest remaining entry of the column becomes the pivot. This keeps the factors f at
        // or below 1 in size, so rounding errors are not magnified by the elimination.
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        // The pivot is the largest entry left, so a zero here means the rest of the column is zero
        // and the matrix is singular. Returning now also avoids the division by a[c][c] below.
        if (a[pivot][c] == 0.0)
            return 0.0;
        if (pivot != c) {
            // Exchanging two rows changes the sign of a determinant, hence the flip that follows.
            std::swap(a[pivot], a[c]);
            det = -det;
        }
        det *= a[c][c];
        for (int r = c + 1; r < 4; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 4; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    return det;
}

} // namespace

TEST(HitcheckMatrix3D, IdentityIsNeutralOnBothSidesAndItsOwnInverse)
{
    Rng rng(1);
    for (int i = 0; i < 20; ++i) {
        const Matrix3D m = randomMatrix(rng);
        // Multiplying by 0 and 1 and adding zeros is exact in floating point, so these comparisons
        // need no tolerance.
        const Matrix3D left = Matrix3D::Identity * m, right = m * Matrix3D::Identity;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(left.m[k], m.m[k]);
            EXPECT_EQ(right.m[k], m.m[k]);
        }
    }
    EXPECT_EQ(Matrix3D::Identity.Determinant(), 1.0f);
    const Matrix3D inv = Matrix3D::Identity.Inverse();
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(inv.m[k], Matrix3D::Identity.m[k]);
    EXPECT_EQ(Vector3D::Zero.x, 0.0f);
    EXPECT_EQ(Vector3D::Zero.y, 0.0f);
    EXPECT_EQ(Vector3D::Zero.z, 0.0f);
}

TEST(HitcheckMatrix3D, ProductAppliesTheLeftMatrixFirst)
{
    // p * (a * b) = (p * a) * b for row vectors.
    const Matrix3D a = translation(1, 2, 3);
    Matrix3D b; // 90 degrees about z: x -> y
    b(0, 0) = 0;
    b(0, 1) = 1;
    b(1, 0) = -1;
    b(1, 1) = 0;
    // The shift takes (1, 0, 0) to (2, 2, 3) and the turn takes that to (-2, 2, 3). The other
    // order would give (1, 3, 3), so the expected values tell the two apart.
    const Vector3D p = transformPoint(Vector3D(1, 0, 0), a * b);
    EXPECT_FLOAT_EQ(p.x, -2.0f);
    EXPECT_FLOAT_EQ(p.y, 2.0f);
    EXPECT_FLOAT_EQ(p.z, 3.0f);
}

TEST(HitcheckMatrix3D, InverseOfRotationAndTranslationMapsTheWorldPointBack)
{
    float e[16] = {};
    e[1] = 1;
    e[4] = -1;
    e[10] = 1;
    e[12] = 10;
    e[15] = 1;
    const Matrix3D m(e);
    // The matrix takes (x, y, z) to (10 - y, x, z), so (0.25, 0.75, 0) lands on (9.25, 0.25, 0)
    // and the inverse must bring it back.
    const Vector3D p = transformPoint(Vector3D(9.25f, 0.25f, 0), m.Inverse());
    EXPECT_NEAR(p.x, 0.25f, 1e-6);
    EXPECT_NEAR(p.y, 0.75f, 1e-6);
    EXPECT_NEAR(p.z, 0.0f, 1e-6);
}

TEST(HitcheckMatrix3D, InverseTimesMatrixIsIdentityAndDeterminantMatchesElimination)
{
    Rng rng(2);
    for (int i = 0; i < 200; ++i) {
        Matrix3D m = randomMatrix(rng);
        for (int k = 0; k < 4; ++k)
            m(k, k) += 4.0f; // well conditioned
        const double ref = referenceDeterminant(m);
        EXPECT_NEAR(m.Determinant(), ref, 1e-4 * std::fabs(ref));
        const Matrix3D p = m * m.Inverse();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(p(r, c), r == c ? 1.0f : 0.0f, 1e-5) << i;
    }
}

TEST(HitcheckMatrix3D, AdjointTimesMatrixIsDeterminantTimesIdentity)
{
    Rng rng(3);
    for (int i = 0; i < 50; ++i) {
        const Matrix3D m = randomMatrix(rng);
        const float det = m.Determinant();
        // This identity involves no division, so it holds for nearly singular matrices as well and
        // the random ones can be used unchanged.
        const Matrix3D p = m.Adjoint() * m;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(p(r, c), r == c ? det : 0.0f, 1e-3) << i;
    }
}

TEST(HitcheckMatrix3D, SingularMatrixHasZeroDeterminantAndNonFiniteInverse)
{
    // Small integers: every product and sum is exact, so the determinant is
    // exactly 0.
    const float e[16] = {1, 2, 3, 4, 5, -6, 7, 8, 5, -6, 7, 8, 2, 0, 1, -3};
    // The second and third rows are equal, which makes the determinant zero.
    const Matrix3D m(e);
    EXPECT_EQ(m.Determinant(), 0.0f);
    const Matrix3D inv = m.Inverse();
    for (float v : inv.m)
        EXPECT_FALSE(std::isfinite(v));
}

TEST(HitcheckTickCount, CountsMillisecondsOverAPeriodOfTwoToTheTwentySeconds)
{
    constexpr std::uint64_t period = 1u << 20;
    // Whole seconds are taken modulo 2^20 and microseconds are cut down to milliseconds: 1500 us
    // count as 1, 999 us as 0, and 5 periods plus 3.25 s as 3250.
    EXPECT_EQ(ticksFrom(period - 1, 999999), period * 1000 - 1);
    EXPECT_EQ(ticksFrom(period, 0), 0u);
    EXPECT_EQ(ticksFrom(0, 1500), 1u);
    EXPECT_EQ(ticksFrom(7, 999), 7000u);
    EXPECT_EQ(ticksFrom(period * 5 + 3, 250000), 3250u);
    EXPECT_EQ(HITCHECK::TickPeriod, period * 1000);
}

TEST(HitcheckTickCount, AdvancesWithTheSteadyClock)
{
    const unsigned before = get_tick_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Adding the period before subtracting handles a wrap between the readings: from TickPeriod -
    // 10 to 20 gives 30. The sum stays below 2^32, so unsigned arithmetic does not wrap on its
    // own.
    const unsigned elapsed = (get_tick_count() + HITCHECK::TickPeriod - before) % HITCHECK::TickPeriod;
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_LT(get_tick_count(), HITCHECK::TickPeriod);
}

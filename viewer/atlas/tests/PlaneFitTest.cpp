// Plane fitting of segmentation against Eigen.
#include "ChartSegmenter.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace atlasgen::internal;

TEST(PlaneFit, SymmetricEigenSolverMatchesEigen) {
  std::mt19937 rng(17);
  std::normal_distribution<float> value(0.0f, 3.0f);
  for (int round = 0; round < 200; round++) {
    Eigen::Matrix3d m;
    float upper[6];
    // Order of the six packed values: the upper triangle row by row, so upper[2] is the corner
    // element (0, 2).
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int i = 0; i < 6; i++) {
      upper[i] = value(rng);
      if (round % 4 == 0 && i == 2) upper[i] = 0.0f;  // already tridiagonal
      m(pairs[i][0], pairs[i][1]) = m(pairs[i][1], pairs[i][0]) = upper[i];
    }
    float values[3];
    Vector3 vectors[3];
    ASSERT_TRUE(eigenSolveSymmetric3(upper, values, vectors));
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m);
    const Eigen::Vector3d expected = solver.eigenvalues();  // ascending
    // Makes the tolerances relative to the largest eigenvalue, but not tighter than for 1: with a
    // largest value of 10 the eigenvalues may differ by 1e-3.
    const double scale = std::max(1.0, expected.cwiseAbs().maxCoeff());
    for (int k = 0; k < 3; k++) {
      // The solver under test sorts in descending order, so its value k matches Eigen's value 2 -
      // k.
      EXPECT_NEAR(values[k], expected[2 - k], 1e-4 * scale) << round;
      // A x = lambda x for the returned vector.
      const Eigen::Vector3d x(vectors[k].x, vectors[k].y, vectors[k].z);
      EXPECT_NEAR(x.norm(), 1.0, 1e-4);
      // Checks the defining equation instead of comparing with Eigen's vectors, since an
      // eigenvector's sign is arbitrary.
      EXPECT_LT((m * x - double(values[k]) * x).norm(), 1e-3 * scale) << round << " " << k;
    }
    EXPECT_GE(values[0], values[1]);
    EXPECT_GE(values[1], values[2]);
  }
}

TEST(PlaneFit, NormalOfNoisyPlanePoints) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), noise(-1e-3f, 1e-3f);
  const Vector3 n = normalize(Vector3(0.3f, -0.5f, 0.8f));
  const Vector3 t = computeTangent(n), b = cross(n, t);
  EXPECT_NEAR(dot(t, n), 0.0f, 1e-6f);
  std::vector<Vector3> points;
  // Spread is up to 3 along t, 2 along b and 0.001 along n, so the three directions are clearly
  // ranked. The offset (5, 6, 7) makes a fit that forgets to subtract the centroid fail.
  for (int i = 0; i < 60; i++) points.push_back(t * (3.0f * u(rng)) + b * (2.0f * u(rng)) + n * noise(rng) + Vector3(5, 6, 7));
  Vector3 fitted;
  ASSERT_TRUE(computeLeastSquaresNormal(points.data(), u32(points.size()), &fitted));
  // A fitted normal may point either way, hence the absolute value. 0.9999 allows about 0.8
  // degrees of error.
  EXPECT_GT(std::fabs(dot(fitted, n)), 0.9999f);
  Basis basis;
  ASSERT_TRUE(computeEigenBasis(points.data(), u32(points.size()), &basis));
  EXPECT_GT(std::fabs(dot(basis.normal, n)), 0.9999f);
  // The tangent is the direction of largest spread.
  EXPECT_GT(std::fabs(dot(basis.tangent, t)), 0.99f);
  // Points on a line have no plane.
  std::vector<Vector3> line;
  for (int i = 0; i < 10; i++) line.push_back(Vector3(float(i), 2.0f * float(i), 0.0f));
  EXPECT_FALSE(computeLeastSquaresNormal(line.data(), u32(line.size()), &fitted));
}

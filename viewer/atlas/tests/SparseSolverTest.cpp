// The sparse least-squares solver against Eigen.
#include "SparseSolver.h"
#include "TestMeshes.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using namespace atlasgen::internal;
using namespace atlasgen::internal::sparse;

namespace {

// Checks the sparse solver's matrix storage, products, preconditioner and least squares with
// locked variables, two of the tests against Eigen in double precision. A random system is kept as
// Eigen triplets and copied into the solver's float matrix, so both sides start from one list. The
// references round those entries to float first, which leaves only the solver's own error to
// measure. The solver's calls take the column before the row and Eigen's the row before the
// column.
struct Problem {
  u32 width, height;
  std::vector<Eigen::Triplet<double>> entries;
  std::vector<double> b;
};

// Over-determined, well-conditioned sparse system (a strong entry per column plus random fill).
Problem randomProblem(std::mt19937& rng, u32 width) {
  Problem p;
  p.width = width;
  p.height = 2 * width;
  std::normal_distribution<double> value(0.0, 1.0);
  std::set<std::pair<u32, u32>> used;
  for (u32 y = 0; y < p.height; y++) {
    // With twice as many rows as columns, column c gets its strong entry in rows c and c + width,
    // so none stays empty: for width 8, column 3 has them in rows 3 and 11.
    const u32 diag = y % width;
    p.entries.emplace_back(y, diag, 4.0 + value(rng));
    used.insert({y, diag});
    for (int k = 0; k < 4; k++) {
      const u32 x = rng() % width;
      // A repeated position is skipped because setFromTriplets would add the two values up, while
      // setCoefficient replaces the stored one.
      if (!used.insert({y, x}).second) continue;
      p.entries.emplace_back(y, x, value(rng));
    }
    p.b.push_back(value(rng) * 10.0);
  }
  return p;
}

void fill(const Problem& p, RowSparseMatrix& A, DenseVector& b) {
  for (const auto& t : p.entries) A.setCoefficient(u32(t.col()), u32(t.row()), float(t.value()));
  for (u32 i = 0; i < p.height; i++) b[i] = float(p.b[i]);
}

}  // namespace

TEST(SparseSolver, LeastSquaresWithLockedVariablesMatchesEigen) {
  std::mt19937 rng(2024);
  for (u32 width : {8u, 40u, 300u}) {
    for (int round = 0; round < 3; round++) {
      const Problem p = randomProblem(rng, width);
      RowSparseMatrix A(p.width, p.height);
      DenseVector b(p.height), x(p.width);
      fill(p, A, b);
      std::vector<u32> locked;
      while (locked.size() < 4) {
        const u32 c = rng() % width;
        if (std::find(locked.begin(), locked.end(), c) == locked.end()) locked.push_back(c);
      }
      std::uniform_real_distribution<float> lockedValue(-5.0f, 5.0f);
      for (u32 c : locked) x[c] = lockedValue(rng);
      // Locked values go in through x, the vector the solver also writes its answer to, so a copy
      // is needed to check that they come back unchanged.
      const DenseVector lockedBefore(x);
      LeastSquaresSolver(A, b, x, locked.data(), u32(locked.size()), 1e-6f);

      // Reference: the reduced problem in double precision.
      std::vector<int> column(width, -1);
      // Free columns are renumbered without gaps and locked ones keep -1: with columns 1, 2, 5 and
      // 6 of 8 locked, columns 0, 3, 4 and 7 become 0 to 3.
      int n = 0;
      for (u32 c = 0; c < width; c++)
        if (std::find(locked.begin(), locked.end(), c) == locked.end()) column[c] = n++;
      Eigen::MatrixXd Ar = Eigen::MatrixXd::Zero(p.height, n);
      Eigen::VectorXd br(p.height);
      for (u32 i = 0; i < p.height; i++) br[i] = double(float(p.b[i]));
      for (const auto& t : p.entries) {
        const double v = double(float(t.value()));
        // A locked unknown is a constant, so its term moves to the right-hand side: a coefficient
        // of 2 on a variable locked at 3 lowers that row's value by 6.
        if (column[t.col()] >= 0) Ar(t.row(), column[t.col()]) = v;
        else br[t.row()] -= v * double(lockedBefore[u32(t.col())]);
      }
      const Eigen::VectorXd expected = Ar.colPivHouseholderQr().solve(br);
      double error = 0.0, scale = 0.0;
      for (u32 c = 0; c < width; c++) {
        if (column[c] < 0) {
          EXPECT_EQ(x[c], lockedBefore[c]);
          continue;
        }
        error = std::max(error, std::abs(double(x[c]) - expected[column[c]]));
        scale = std::max(scale, std::abs(expected[column[c]]));
      }
      // The limit is absolute (1e-3) up to a largest expected value of 1 and relative above it, so
      // a scale of 10 allows 1e-2.
      EXPECT_LT(error, 1e-3 * std::max(1.0, scale)) << width << " " << round;
    }
  }
}

TEST(SparseSolver, NormalEquationProductMatchesEigen) {
  std::mt19937 rng(77);
  const Problem p = randomProblem(rng, 60);
  RowSparseMatrix A(p.width, p.height);
  DenseVector b(p.height);
  fill(p, A, b);
  RowSparseMatrix At(p.height, p.width);
  transpose(A, At);
  RowSparseMatrix AtA(p.width);
  sgemm(At, A, AtA);
  Eigen::SparseMatrix<double> E(p.height, p.width);
  std::vector<Eigen::Triplet<double>> rounded;
  for (const auto& t : p.entries) rounded.emplace_back(t.row(), t.col(), double(float(t.value())));
  E.setFromTriplets(rounded.begin(), rounded.end());
  const Eigen::MatrixXd expected = Eigen::MatrixXd(E.transpose() * E);
  u32 stored = 0;
  for (u32 y = 0; y < p.width; y++) {
    const auto& row = AtA.getRow(y);
    for (u32 i = 1; i < row.size(); i++) EXPECT_LT(row[i - 1].x, row[i].x);  // ascending columns
    stored += row.size();
    for (u32 x = 0; x < p.width; x++) {
      const double e = expected(y, x);
      EXPECT_NEAR(AtA.getCoefficient(x, y), e, 1e-4 * std::max(1.0, std::abs(e)));
    }
  }
  // The value check above cannot tell a stored zero from an absent entry; comparing the counts
  // can.
  u32 nonZero = 0;
  for (int i = 0; i < expected.size(); i++) nonZero += expected.data()[i] != 0.0;
  EXPECT_EQ(stored, nonZero);
}

TEST(SparseSolver, CoefficientRules) {
  RowSparseMatrix M(4, 3);
  // A zero for a column that the row does not hold yet adds no entry.
  M.setCoefficient(1, 0, 0.0f);
  EXPECT_EQ(M.getRow(0).size(), 0u);
  M.setCoefficient(1, 0, 2.0f);
  M.setCoefficient(3, 0, 5.0f);
  M.setCoefficient(1, 0, 0.0f);  // existing column: stores the zero
  ASSERT_EQ(M.getRow(0).size(), 2u);
  EXPECT_EQ(M.getRow(0)[0].x, 1u);
  EXPECT_EQ(M.getCoefficient(1, 0), 0.0f);
  EXPECT_EQ(M.getCoefficient(3, 0), 5.0f);
  EXPECT_EQ(M.getCoefficient(2, 2), 0.0f);
  M.clearRow(0);
  EXPECT_EQ(M.getRow(0).size(), 0u);
}

TEST(SparseSolver, ZeroRightHandSideConvergesAtOnce) {
  RowSparseMatrix A(3);
  for (u32 i = 0; i < 3; i++) A.setCoefficient(i, i, 2.0f);
  DenseVector b(3), x(3);
  EXPECT_TRUE(SymmetricSolver(A, b, x, 1e-6f));
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(x[i], 0.0f);
}

TEST(SparseSolver, PreconditionerOfZeroDiagonalIsOne) {
  RowSparseMatrix M(2);
  M.setCoefficient(1, 0, 3.0f);  // off-diagonal only in row 0
  M.setCoefficient(1, 1, 4.0f);
  DiagonalPreconditioner preconditioner(M);
  DenseVector x(2), y(2);
  x[0] = 7.0f;
  x[1] = 8.0f;
  preconditioner.apply(x, y);
  EXPECT_EQ(y[0], 7.0f);
  // The factor is one over the square root of the diagonal: 4 gives 1/2, so 8 becomes 4.
  EXPECT_FLOAT_EQ(y[1], 8.0f / 2.0f);
}

TEST(SparseSolver, NonSquarePreconditionerMatrixIsASoftCheck) {
  // The capture must exist before the preconditioner is built, since the constructor prints the
  // message and then carries on.
  atlastest::PrintCapture capture(false);
  RowSparseMatrix M(3, 2);
  DiagonalPreconditioner preconditioner(M);
  EXPECT_NE(capture.text().find("\rASSERT: M.isSquare() SparseSolver.cpp"), std::string::npos) << capture.text();
}

/*
 * Finds the x that minimizes the squared error of A x = b by solving the normal equations At A x =
 * At b with preconditioned conjugate gradients. The overload with locked parameters first moves
 * the locked columns to the right-hand side, solves for the remaining unknowns and writes them
 * back. In every solver x is both the starting guess and the result, so it must hold usable values
 * on entry. Matrices keep one list of (column, value) entries per row, and the products walk only
 * those stored entries.
 */
#include "SparseSolver.h"

namespace atlasgen {
namespace internal {
namespace sparse {

RowSparseMatrix::RowSparseMatrix(u32 width, u32 height) : m_width(width), m_height(height) {
  // The block is raw memory, so each row list is constructed in place; a height of 0 still
  // requests room for one list.
  m_rows = static_cast<Array<Coefficient>*>(reallocMem(nullptr, sizeof(Array<Coefficient>) * (height ? height : 1)));
  for (u32 i = 0; i < height; i++) new (&m_rows[i]) Array<Coefficient>();
}

RowSparseMatrix::~RowSparseMatrix() {
  // The lists were built with placement new, so their destructors must run by hand before the
  // block is freed.
  for (u32 i = 0; i < m_height; i++) m_rows[i].~Array<Coefficient>();
  freeMem(m_rows);
}

float RowSparseMatrix::getCoefficient(u32 x, u32 y) const {
  ATLAS_ASSERT(x < m_width);
  ATLAS_ASSERT(y < m_height);
  const Array<Coefficient>& row = m_rows[y];
  for (u32 i = 0; i < row.size(); i++)
    if (row[i].x == x) return row[i].v;
  return 0.0f;
}

// A zero for an absent column is not stored, but a zero written over an existing entry stays in
// the row as an explicit zero.
void RowSparseMatrix::setCoefficient(u32 x, u32 y, float v) {
  ATLAS_ASSERT(x < m_width);
  ATLAS_ASSERT(y < m_height);
  Array<Coefficient>& row = m_rows[y];
  for (u32 i = 0; i < row.size(); i++) {
    if (row[i].x == x) {
      row[i].v = v;
      return;
    }
  }
  if (v != 0.0f) row.push_back(Coefficient{x, v});
}

void RowSparseMatrix::appendCoefficient(u32 x, u32 y, float v) {
  ATLAS_ASSERT(x < m_width);
  ATLAS_ASSERT(y < m_height);
  m_rows[y].push_back(Coefficient{x, v});
}

void RowSparseMatrix::clearRow(u32 y) {
  ATLAS_ASSERT(y < m_height);
  m_rows[y].clear();
}

const Array<RowSparseMatrix::Coefficient>& RowSparseMatrix::getRow(u32 y) const {
  ATLAS_ASSERT(y < m_height);
  return m_rows[y];
}

float dot(const DenseVector& a, const DenseVector& b) {
  ATLAS_ASSERT(a.dimension() == b.dimension());
  float sum = 0.0f;
  for (u32 i = 0; i < a.dimension(); i++) sum += a[i] * b[i];
  return sum;
}

void saxpy(float a, const DenseVector& x, DenseVector& y) {
  ATLAS_ASSERT(x.dimension() == y.dimension());
  for (u32 i = 0; i < x.dimension(); i++) y[i] += a * x[i];
}

void copy(const DenseVector& x, DenseVector& y) {
  ATLAS_ASSERT(x.dimension() == y.dimension());
  for (u32 i = 0; i < x.dimension(); i++) y[i] = x[i];
}

// B is cleared before A is read, so the two must be different matrices. Rows of A are visited in
// ascending order, which leaves each row of B sorted by column.
void transpose(const RowSparseMatrix& A, RowSparseMatrix& B) {
  ATLAS_ASSERT(A.width() == B.height());
  ATLAS_ASSERT(B.width() == A.height());
  for (u32 x = 0; x < B.height(); x++) B.clearRow(x);
  for (u32 y = 0; y < A.height(); y++) {
    const Array<RowSparseMatrix::Coefficient>& row = A.getRow(y);
    for (u32 i = 0; i < row.size(); i++) B.setCoefficient(y, row[i].x, row[i].v);
  }
}

namespace {

// Sum of the row's products with x, in row order (the one summation order of every product here).
float rowProduct(const RowSparseMatrix::Coefficient* entries, u32 count, const float* x) {
  float sum = 0.0f;
  for (u32 j = 0; j < count; j++) sum += entries[j].v * x[entries[j].x];
  return sum;
}

}  // namespace

void mult(const RowSparseMatrix& A, const DenseVector& x, DenseVector& y) {
  ATLAS_ASSERT(A.width() == x.dimension());
  ATLAS_ASSERT(A.height() == y.dimension());
  for (u32 i = 0; i < A.height(); i++) {
    const Array<RowSparseMatrix::Coefficient>& row = A.getRow(i);
    y[i] = rowProduct(row.data(), row.size(), x.data());
  }
}

// With y holding b on entry, this leaves the residual b - A x in y.
void sgemv(const RowSparseMatrix& A, const DenseVector& x, DenseVector& y) {
  ATLAS_ASSERT(A.width() == x.dimension());
  ATLAS_ASSERT(A.height() == y.dimension());
  for (u32 i = 0; i < A.height(); i++) {
    const Array<RowSparseMatrix::Coefficient>& row = A.getRow(i);
    y[i] -= rowProduct(row.data(), row.size(), x.data());
  }
}

// C(i, j) = sum over the entries (k, v) of row i of A, in row order, of v * B(k, j). Only the products
// with a stored B(k, j) are formed: the others are zero and leave the sum as it is, so the result
// equals the entry-by-entry definition while the cost follows the non-zeros.
void sgemm(const RowSparseMatrix& A, const RowSparseMatrix& B, RowSparseMatrix& C) {
  ATLAS_ASSERT_AS(A.width() == B.height(), "sgemm", "aw == bh");
  ATLAS_ASSERT_AS(B.width() == C.width(), "sgemm", "w == bw");
  ATLAS_ASSERT_AS(A.height() == C.height(), "sgemm", "h == ah");
  const u32 w = C.width();
  Array<float> sums;
  // One dense row of sums serves all rows of C. An entry is reset when its column is first
  // touched, so stale values from earlier rows never count.
  sums.resize(w, 0.0f);
  BitArray touched;
  touched.resize(w);
  touched.clearAll();
  Array<u32> columns;
  for (u32 i = 0; i < A.height(); i++) {
    C.clearRow(i);
    columns.clear();
    const Array<RowSparseMatrix::Coefficient>& row = A.getRow(i);
    for (u32 a = 0; a < row.size(); a++) {
      const u32 k = row[a].x;
      const float v = row[a].v;
      const Array<RowSparseMatrix::Coefficient>& bRow = B.getRow(k);
      for (u32 b = 0; b < bRow.size(); b++) {
        const u32 j = bRow[b].x;
        if (!touched.get(j)) {
          touched.set(j);
          columns.push_back(j);
          sums[j] = 0.0f;
        }
        sums[j] += v * bRow[b].v;
      }
    }
    // Ascending column order, as the entry-by-entry loop stores them.
    u32* c = columns.data();
    for (u32 a = 1; a < columns.size(); a++) {
      const u32 v = c[a];
      u32 b = a;
      while (b > 0 && c[b - 1] > v) {
        c[b] = c[b - 1];
        b--;
      }
      c[b] = v;
    }
    for (u32 a = 0; a < columns.size(); a++) {
      const u32 j = columns[a];
      // Clearing just the bits this row set readies the marks for the next row without a pass over
      // the full width.
      touched.unset(j);
      // Products can cancel, as in 2 * 3 + 1 * -6 = 0, and such a column is left out of the row.
      if (sums[j] != 0.0f) C.appendCoefficient(j, i, sums[j]);
    }
  }
}

// Stores the inverse square root of each diagonal magnitude, so a diagonal of 4 gives a factor of
// 0.5. A zero diagonal gives 1, which passes that component through unscaled and avoids a division
// by zero.
DiagonalPreconditioner::DiagonalPreconditioner(const RowSparseMatrix& M) : m_inverseDiagonal(M.width()) {
  ATLAS_CHECK(M.isSquare());
  for (u32 i = 0; i < M.width(); i++) {
    const float d = i < M.height() ? M.getCoefficient(i, i) : 0.0f;
    m_inverseDiagonal[i] = d != 0.0f ? 1.0f / std::sqrt(std::fabs(d)) : 1.0f;
  }
}

void DiagonalPreconditioner::apply(const DenseVector& x, DenseVector& y) const {
  ATLAS_ASSERT(x.dimension() == m_inverseDiagonal.dimension());
  ATLAS_ASSERT(y.dimension() == m_inverseDiagonal.dimension());
  for (u32 i = 0; i < x.dimension(); i++) y[i] = m_inverseDiagonal[i] * x[i];
}

// Preconditioned conjugate gradients with an exact residual every 32 iterations. In single precision
// the residual reaches a floor and then drifts upwards as the directions lose conjugacy, so the
// solution at the best exact residual is kept, and the iteration stops once that best has not
// improved for a while (about D/2 iterations: improvements can follow long plateaus).
bool ConjugateGradientSolver(const DiagonalPreconditioner& preconditioner, const RowSparseMatrix& A,
                             const DenseVector& b, DenseVector& x, float epsilon) {
  ATLAS_ASSERT(A.isSquare());
  ATLAS_ASSERT(A.width() == b.dimension());
  ATLAS_ASSERT(A.width() == x.dimension());
  const u32 D = A.width();
  // For D = 6400 this is 100 checks, or 3200 iterations; the minimum of 16 checks is 512
  // iterations.
  const u32 patience = D / 64 > 16 ? D / 64 : 16;  // exact checks, 32 iterations apart
  DenseVector r(b);
  // r starts as a copy of b, so this turns it into the residual of the starting guess.
  sgemv(A, x, r);
  DenseVector p(D), q(D), s(D);
  preconditioner.apply(r, p);
  float deltaNew = dot(r, p);
  // deltaNew is a squared, preconditioned residual norm, hence the squared epsilon. The target is
  // relative to the starting guess: an epsilon of 0.001 asks for deltaNew to fall by a factor of a
  // million.
  const float threshold = epsilon * epsilon * deltaNew;
  DenseVector bestX(x);
  float bestDelta = deltaNew;
  u32 checksSinceBest = 0;
  bool exactDelta = true;
  // A starting residual of zero skips the loop and so avoids 0 / 0 in alpha. A NaN deltaNew also
  // fails the comparison and ends the loop.
  for (u32 i = 0; i < 4 * D && deltaNew > threshold;) {
    mult(A, p, q);
    const float alpha = deltaNew / dot(p, q);
    saxpy(alpha, p, x);
    i++;
    exactDelta = i % 32 == 0;
    if (!exactDelta) {
      saxpy(-alpha, q, r);
    } else {
      // The cheap update of r gathers rounding error, so every 32nd iteration rebuilds it from b
      // and the current x.
      copy(b, r);
      sgemv(A, x, r);
    }
    preconditioner.apply(r, s);
    const float deltaOld = deltaNew;
    deltaNew = dot(r, s);
    if (exactDelta) {
      // Only residuals rebuilt from x compete for the best solution, since an updated one may have
      // drifted from the true value.
      if (deltaNew < bestDelta) {
        bestDelta = deltaNew;
        copy(x, bestX);
        checksSinceBest = 0;
      } else if (++checksSinceBest >= patience) {
        break;
      }
    }
    const float beta = deltaNew / deltaOld;
    // The new direction is the preconditioned residual plus a share of the old direction, which
    // keeps successive directions conjugate with respect to A.
    for (u32 k = 0; k < D; k++) p[k] = s[k] + beta * p[k];
  }
  if (deltaNew <= threshold) return true;
  // Not converged (or NaN): the best checked solution, unless the last exact residual is that one.
  if (!(exactDelta && deltaNew <= bestDelta)) copy(bestX, x);
  return false;
}

// Conjugate gradients rely on A being symmetric and positive definite; the asserts test just the
// dimensions, so the caller has to supply such a matrix.
bool SymmetricSolver(const RowSparseMatrix& A, const DenseVector& b, DenseVector& x, float epsilon) {
  ATLAS_ASSERT(A.height() == A.width());
  ATLAS_ASSERT(A.height() == b.dimension());
  ATLAS_ASSERT(b.dimension() == x.dimension());
  DiagonalPreconditioner preconditioner(A);
  return ConjugateGradientSolver(preconditioner, A, b, x, epsilon);
}

// Needs at least as many equations as unknowns. The product At A is square with one row per
// unknown and symmetric by construction, which is the form SymmetricSolver expects.
bool LeastSquaresSolver(const RowSparseMatrix& A, const DenseVector& b, DenseVector& x, float epsilon) {
  ATLAS_ASSERT(A.width() == x.dimension());
  ATLAS_ASSERT(A.height() == b.dimension());
  ATLAS_ASSERT(A.height() >= A.width());
  const u32 D = A.width();
  // The constructor takes width before height: 5 equations in 3 unknowns make At 5 wide and 3
  // high.
  RowSparseMatrix At(A.height(), A.width());
  transpose(A, At);
  DenseVector Atb(D);
  mult(At, b, Atb);
  RowSparseMatrix AtA(D);
  sgemm(At, A, AtA);
  return SymmetricSolver(AtA, Atb, x, epsilon);
}

// The locked entries of x are inputs and keep their values. lockedParameters must name distinct
// columns of A, because D subtracts lockedCount while the column map below skips each locked
// column once.
bool LeastSquaresSolver(const RowSparseMatrix& A, const DenseVector& b, DenseVector& x, const u32* lockedParameters,
                        u32 lockedCount, float epsilon) {
  ATLAS_ASSERT(A.width() == x.dimension());
  ATLAS_ASSERT(A.height() == b.dimension());
  ATLAS_ASSERT(A.height() >= A.width() - lockedCount);
  ATLAS_ASSERT(A.width() > lockedCount);
  const u32 D = A.width() - lockedCount;
  auto isLocked = [&](u32 c) {
    for (u32 i = 0; i < lockedCount; i++)
      if (lockedParameters[i] == c) return true;
    return false;
  };
  // Column index of every unlocked variable in the reduced system.
  Array<u32> reducedColumn;
  reducedColumn.resize(A.width(), kNone);
  // With 5 columns and columns 1 and 3 locked, columns 0, 2 and 4 map to 0, 1 and 2, and the
  // locked ones keep kNone.
  for (u32 c = 0, n = 0; c < A.width(); c++) {
    if (!isLocked(c)) reducedColumn[c] = n++;
  }
  // Locked terms are constants, so they move to the right-hand side: 2 * x0 + 3 * x1 = 10 with x1
  // locked at 2 becomes 2 * x0 = 4. The work is done on a copy because b is const.
  DenseVector bp(b);
  for (u32 y = 0; y < A.height(); y++) {
    const Array<RowSparseMatrix::Coefficient>& row = A.getRow(y);
    for (u32 e = 0; e < row.size(); e++)
      if (reducedColumn[row[e].x] == kNone) bp[y] -= x[row[e].x] * row[e].v;
  }
  RowSparseMatrix Ap(D, A.height());
  for (u32 y = 0; y < A.height(); y++) {
    const Array<RowSparseMatrix::Coefficient>& row = A.getRow(y);
    for (u32 e = 0; e < row.size(); e++) {
      const u32 c = reducedColumn[row[e].x];
      if (c != kNone) Ap.setCoefficient(c, y, row[e].v);
    }
  }
  // The caller's values for the unlocked variables carry over as the starting guess of the reduced
  // solve.
  DenseVector xp(D);
  for (u32 c = 0; c < A.width(); c++)
    if (reducedColumn[c] != kNone) xp[reducedColumn[c]] = x[c];
  const bool result = LeastSquaresSolver(Ap, bp, xp, epsilon);
  // The unlocked values are written back even when the solve did not converge, so x then holds the
  // best solution found.
  for (u32 c = 0; c < A.width(); c++)
    if (reducedColumn[c] != kNone) x[c] = xp[reducedColumn[c]];
  return result;
}

}  // namespace sparse
}  // namespace internal
}  // namespace atlasgen

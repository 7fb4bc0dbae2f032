// Single-precision sparse least squares: row-sparse matrices, dense vectors, normal equations with
// locked variables, and preconditioned conjugate gradients.
#pragma once

#include "AtlasCommon.h"

namespace atlasgen {
namespace internal {
namespace sparse {

class DenseVector {
 public:
  explicit DenseVector(u32 dimension = 0) { m_data.resize(dimension); }
  DenseVector(const DenseVector& other) { other.m_data.copyTo(m_data); }
  DenseVector& operator=(const DenseVector& other) {
    if (this != &other) other.m_data.copyTo(m_data);
    return *this;
  }
  u32 dimension() const { return m_data.size(); }
  float& operator[](u32 i) { return m_data[i]; }
  float operator[](u32 i) const { return m_data[i]; }
  void fill(float f) { m_data.fill(f); }
  float* data() { return m_data.data(); }
  const float* data() const { return m_data.data(); }

 private:
  Array<float> m_data;
};

class RowSparseMatrix {
 public:
  struct Coefficient {
    u32 x;
    float v;
  };
  RowSparseMatrix(u32 width, u32 height);
  explicit RowSparseMatrix(u32 size) : RowSparseMatrix(size, size) {}
  ~RowSparseMatrix();
  RowSparseMatrix(const RowSparseMatrix&) = delete;
  RowSparseMatrix& operator=(const RowSparseMatrix&) = delete;

  u32 width() const { return m_width; }
  u32 height() const { return m_height; }
  bool isSquare() const { return m_width == m_height; }
  float getCoefficient(u32 x, u32 y) const;
  void setCoefficient(u32 x, u32 y, float v);
  // Appends an entry for a column that row y does not hold yet (v may be 0).
  void appendCoefficient(u32 x, u32 y, float v);
  void clearRow(u32 y);
  const Array<Coefficient>& getRow(u32 y) const;

 private:
  u32 m_width;
  u32 m_height;
  Array<Coefficient>* m_rows;
};

float dot(const DenseVector& a, const DenseVector& b);
void saxpy(float a, const DenseVector& x, DenseVector& y);  // y += a x
void copy(const DenseVector& x, DenseVector& y);
void transpose(const RowSparseMatrix& A, RowSparseMatrix& B);
void mult(const RowSparseMatrix& A, const DenseVector& x, DenseVector& y);  // y = A x
void sgemv(const RowSparseMatrix& A, const DenseVector& x, DenseVector& y);  // y -= A x
// C = A B, entry by entry in column order; zero sums are not stored.
void sgemm(const RowSparseMatrix& A, const RowSparseMatrix& B, RowSparseMatrix& C);

class DiagonalPreconditioner {
 public:
  explicit DiagonalPreconditioner(const RowSparseMatrix& M);
  void apply(const DenseVector& x, DenseVector& y) const;

 private:
  DenseVector m_inverseDiagonal;
};

bool ConjugateGradientSolver(const DiagonalPreconditioner& preconditioner, const RowSparseMatrix& A,
                             const DenseVector& b, DenseVector& x, float epsilon);
bool SymmetricSolver(const RowSparseMatrix& A, const DenseVector& b, DenseVector& x, float epsilon);
bool LeastSquaresSolver(const RowSparseMatrix& A, const DenseVector& b, DenseVector& x, float epsilon);
bool LeastSquaresSolver(const RowSparseMatrix& A, const DenseVector& b, DenseVector& x, const u32* lockedParameters,
                        u32 lockedCount, float epsilon);

}  // namespace sparse
}  // namespace internal
}  // namespace atlasgen

#pragma once

// Row-oriented sparse matrices of the solver and their kernels.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace surface_fit {

#pragma pack(push, 4)
// One entry; the 64-bit value follows the 32-bit column directly.
struct MatrixEntry
{
    int column;
    double value;
};
#pragma pack(pop)
static_assert(sizeof(MatrixEntry) == 12, "packed entries");

// Access to rows; the kernels reach the storage only through these four.
class SparseMatrixInterface
{
public:
    virtual const MatrixEntry* begin(size_t row) const = 0;
    virtual const MatrixEntry* end(size_t row) const = 0;
    virtual size_t rows() const = 0;
    virtual size_t rowSize(size_t row) const = 0;

    // out = A * in; mode bit 0 accumulates into out, bit 1 negates the product.
    void multiply(const double* in, double* out, int mode = 0) const;
    // dR[i] = 1 / (sum of row i's diagonal entries), 0 when that sum is 0.
    void setDiagonalR(double* dR) const;
    // One Gauss-Seidel sweep over the colour classes (forward: colour 0 first).
    void gsIteration(const std::vector<std::vector<int>>& colourSets, const double* diagonal, const double* b,
                     double* x, bool forward, bool diagonalIsReciprocal) const;

protected:
    ~SparseMatrixInterface() = default;
};

class SparseMatrix : public SparseMatrixInterface
{
public:
    SparseMatrix() = default;
    SparseMatrix(const SparseMatrix&) = delete;
    SparseMatrix& operator=(const SparseMatrix&) = delete;
    SparseMatrix(SparseMatrix&& o) noexcept { swap(o); }
    SparseMatrix& operator=(SparseMatrix&& o) noexcept
    {
        if (this != &o)
        {
            SparseMatrix empty;
            swap(empty);
            swap(o);
        }
        return *this;
    }
    ~SparseMatrix() { resize(0); }
    void swap(SparseMatrix& o) noexcept
    {
        std::swap(_rowEntries, o._rowEntries);
        std::swap(_rowCount, o._rowCount);
        std::swap(_rowLengths, o._rowLengths);
    }

    const MatrixEntry* begin(size_t row) const override { return _rowEntries[row]; }
    const MatrixEntry* end(size_t row) const override { return _rowEntries[row] + _rowLengths[row]; }
    size_t rows() const override { return _rowCount; }
    size_t rowSize(size_t row) const override { return _rowLengths[row]; }
    MatrixEntry* operator[](size_t row) { return _rowEntries[row]; }
    const MatrixEntry* operator[](size_t row) const { return _rowEntries[row]; }

    // Frees everything; n rows of length 0.
    void resize(size_t n);
    // A zero-filled row of `count` entries (FatalError outside the row range).
    void setRowSize(long long row, size_t count);

    SparseMatrix transpose(const std::function<double(const double&)>& valueMap = nullptr) const;
    SparseMatrix operator*(const SparseMatrix& b) const;

    // Rows with at least one entry.
    size_t nonEmptyRows() const;

private:
    MatrixEntry** _rowEntries = nullptr;
    uint64_t _rowCount = 0;
    uint64_t* _rowLengths = nullptr;
};

} // namespace surface_fit

/*
 * Implements a sparse matrix whose rows are separately allocated entry arrays, with a parallel
 * array of row lengths. The kernels of the interface class reach entries only through begin and
 * end, while the matrix class manages the storage. A matrix is built by resize, then setRowSize
 * for each row, then filling the entries; transpose and the product follow the same order.
 */
#include "solver/SparseMatrix.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/Error.h"
#include "core/Parallel.h"

namespace surface_fit {

// Bit 1 of `mode` negates the product and bit 0 adds the old output. For a row product of 5 and an
// old value of 7, modes 0 to 3 give 5, 12, -5 and 2. `in` and `out` must not overlap, because rows
// are written in parallel while others still read `in`.
void SparseMatrixInterface::multiply(const double* in, double* out, int mode) const
{
    ParallelFor(0, static_cast<long long>(rows()), [&](long long i) {
        size_t r = static_cast<size_t>(i);
        double s = 0;
        for (const MatrixEntry* e = begin(r); e != end(r); e++)
            s += e->value * in[e->column];
        if (mode & 2)
            s = -s;
        if (mode & 1)
            s += out[r];
        out[r] = s;
    });
}

// Stores reciprocals of the diagonal, summing duplicate diagonal entries first. A zero or missing
// diagonal gives 0, so gsIteration with reciprocals leaves that unknown unchanged.
void SparseMatrixInterface::setDiagonalR(double* dR) const
{
    ParallelFor(0, static_cast<long long>(rows()), [&](long long i) {
        size_t r = static_cast<size_t>(i);
        double d = 0;
        for (const MatrixEntry* e = begin(r); e != end(r); e++)
            if (e->column == static_cast<int>(r))
                d += e->value;
        dR[r] = d != 0 ? 1. / d : 0.;
    });
}

// Relaxes one colour set after another, in reverse order when `forward` is false. Rows of one set
// are updated in parallel and in place, so they must not refer to each other's unknowns; later
// sets see the new values.
void SparseMatrixInterface::gsIteration(const std::vector<std::vector<int>>& colourSets, const double* diagonal,
                                        const double* b, double* x, bool forward, bool diagonalIsReciprocal) const
{
    int n = static_cast<int>(colourSets.size());
    for (int k = 0; k < n; k++)
    {
        const std::vector<int>& set = colourSets[static_cast<size_t>(forward ? k : n - 1 - k)];
        ParallelFor(0, static_cast<long long>(set.size()), [&](long long j) {
            size_t i = static_cast<size_t>(set[static_cast<size_t>(j)]);
            double s = b[i];
            // The sum includes the diagonal term, so s is the full residual and the update is a
            // correction to x[i]. With b = 8, diagonal 4, x = 1 and no other entries, s is 4 and x
            // becomes 2.
            for (const MatrixEntry* e = begin(i); e != end(i); e++)
                s -= e->value * x[e->column];
            if (diagonalIsReciprocal)
                x[i] += s * diagonal[i];
            else
                x[i] += s / diagonal[i];
        });
    }
}

// Frees the old rows, so nothing is preserved, and leaves n empty rows. Zeroed memory matters
// here: setRowSize frees the row pointer it finds, which must be null on first use.
void SparseMatrix::resize(size_t n)
{
    if (_rowEntries)
    {
        for (uint64_t i = 0; i < _rowCount; i++)
            std::free(_rowEntries[i]);
        std::free(_rowEntries);
    }
    std::free(_rowLengths);
    _rowEntries = nullptr;
    _rowLengths = nullptr;
    _rowCount = n;
    if (n > 0)
    {
        _rowEntries = static_cast<MatrixEntry**>(std::calloc(n, sizeof(MatrixEntry*)));
        _rowLengths = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
        if (!_rowEntries || !_rowLengths)
        {
            std::free(_rowEntries);
            std::free(_rowLengths);
            _rowEntries = nullptr, _rowLengths = nullptr, _rowCount = 0;
            throw std::bad_alloc();
        }
    }
}

void SparseMatrix::setRowSize(long long row, size_t count)
{
    if (row < 0 || static_cast<uint64_t>(row) >= _rowCount)
        FatalError("SparseMatrix::setRowSize: Row is out of bounds: 0 <= %d < %d\n", static_cast<int>(row),
                   static_cast<int>(_rowCount));
    size_t r = static_cast<size_t>(row);
    std::free(_rowEntries[r]);
    _rowEntries[r] = nullptr;
    // The length goes to 0 before allocating, so a failed allocation leaves a valid empty row.
    _rowLengths[r] = 0;
    if (count > 0)
    {
        _rowEntries[r] = static_cast<MatrixEntry*>(std::calloc(count, sizeof(MatrixEntry)));
        if (!_rowEntries[r])
            throw std::bad_alloc();
    }
    _rowLengths[r] = count;
}

size_t SparseMatrix::nonEmptyRows() const
{
    size_t n = 0;
    for (uint64_t i = 0; i < _rowCount; i++)
        if (_rowLengths[i])
            n++;
    return n;
}

namespace {
// One more than the highest column in use, or 0 without entries. Trailing empty columns are not
// seen, so transposing a matrix whose last used column is 3 gives four rows.
long long ColumnCount(const SparseMatrix& m)
{
    long long c = -1;
    for (size_t i = 0; i < m.rows(); i++)
        for (const MatrixEntry* e = m.begin(i); e != m.end(i); e++)
            if (e->column > c)
                c = e->column;
    return c + 1;
}
} // namespace

SparseMatrix SparseMatrix::transpose(const std::function<double(const double&)>& valueMap) const
{
    long long columns = ColumnCount(*this);
    SparseMatrix t;
    t.resize(static_cast<size_t>(columns));
    if (columns <= 0)
        return t;
    // Rows on different threads can hit the same column, so the counters are atomic. Relaxed order
    // is enough because they are read only after the counting loop ends.
    std::vector<std::atomic<uint64_t>> counts(static_cast<size_t>(columns));
    for (auto& c : counts)
        c.store(0, std::memory_order_relaxed);
    ParallelFor(0, static_cast<long long>(rows()), [&](long long i) {
        for (const MatrixEntry* e = begin(static_cast<size_t>(i)); e != end(static_cast<size_t>(i)); e++)
            counts[static_cast<size_t>(e->column)].fetch_add(1, std::memory_order_relaxed);
    });
    ParallelFor(0, columns, [&](long long c) {
        t.setRowSize(c, counts[static_cast<size_t>(c)].load(std::memory_order_relaxed));
        // The length is reset to serve as the fill position; the loop below raises it back to the
        // counted size.
        t._rowLengths[c] = 0;
    });
    // Filling serially in row order avoids races on those positions and leaves each transposed row
    // sorted by column.
    for (size_t i = 0; i < rows(); i++)
        for (const MatrixEntry* e = begin(i); e != end(i); e++)
        {
            size_t c = static_cast<size_t>(e->column);
            MatrixEntry& out = t._rowEntries[c][t._rowLengths[c]++];
            out.column = static_cast<int>(i);
            out.value = valueMap ? valueMap(e->value) : e->value;
        }
    return t;
}

SparseMatrix SparseMatrix::operator*(const SparseMatrix& b) const
{
    long long aColumns = ColumnCount(*this);
    if (static_cast<long long>(b.rows()) < aColumns)
    {
        long long bColumns = ColumnCount(b);
        FatalError("SparseMatrix::operator *: Matrix sizes do not support multiplication %lld x %lld * %lld x %lld\n",
                   static_cast<long long>(rows()), aColumns, static_cast<long long>(b.rows()), bColumns);
    }
    SparseMatrix r;
    r.resize(rows());
    ParallelFor(0, static_cast<long long>(rows()), [&](long long i) {
        // Gathers one result row, merging products that land in the same column: 2*1 and 3*1 both
        // in column 4 become one entry of 5. Entries come out in the map's unspecified order, and
        // sums that cancel to 0 are kept.
        std::unordered_map<int, double> row;
        for (const MatrixEntry* e = begin(static_cast<size_t>(i)); e != end(static_cast<size_t>(i)); e++)
        {
            size_t k = static_cast<size_t>(e->column);
            for (const MatrixEntry* f = b.begin(k); f != b.end(k); f++)
                row[f->column] += e->value * f->value;
        }
        r.setRowSize(i, row.size());
        size_t n = 0;
        for (const auto& kv : row)
        {
            r._rowEntries[i][n].column = kv.first;
            r._rowEntries[i][n].value = kv.second;
            n++;
        }
    });
    return r;
}

} // namespace surface_fit

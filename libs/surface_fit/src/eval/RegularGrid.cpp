// The solution sampled on a regular grid: the adaptive coefficients are prolonged
// into one dense coefficient grid of the sampling depth, then every grid point
// sums the hats that cover it.

#include <algorithm>
#include <memory>
#include <vector>

#include "core/Error.h"
#include "eval/Evaluator.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

namespace {

// Function indices [begin, end) per dimension of one level, stored x fastest.
struct GridBounds
{
    int begin[3] = {0, 0, 0}, end[3] = {0, 0, 0}, size[3] = {0, 0, 0};
    size_t stride[3] = {0, 0, 0};

    // Has to run after begin or end change, since count() and index() rely on the sizes and
    // strides set here. An inverted range gets size 0, so count() is 0.
    void finish()
    {
        for (int a = 0; a < 3; a++)
            size[a] = std::max(0, end[a] - begin[a]);
        stride[0] = 1;
        stride[1] = static_cast<size_t>(size[0]);
        stride[2] = stride[1] * static_cast<size_t>(size[1]);
    }
    size_t count() const { return stride[2] * static_cast<size_t>(size[2]); }
    bool contains(const int f[3]) const
    {
        for (int a = 0; a < 3; a++)
            if (f[a] < begin[a] || f[a] >= end[a])
                return false;
        return true;
    }
    // Expects contains(f) to hold, as nothing is checked here. With begin 1 and size 7 on each
    // axis, f = (2, 1, 3) gives 1 * 1 + 0 * 7 + 2 * 49 = 99.
    size_t index(const int f[3]) const
    {
        return static_cast<size_t>(f[0] - begin[0]) * stride[0] + static_cast<size_t>(f[1] - begin[1]) * stride[1] +
               static_cast<size_t>(f[2] - begin[2]) * stride[2];
    }
};

GridBounds MakeBounds(const int begin[3], const int end[3])
{
    GridBounds b;
    for (int a = 0; a < 3; a++)
        b.begin[a] = begin[a], b.end[a] = end[a];
    b.finish();
    return b;
}

} // namespace

// Adds the prolongation of low to high instead of overwriting it, so high may already hold the
// coefficients of its own depth. The 3-D weight is the product of three one-dimensional weights,
// which are tabulated per axis first to keep evaluator calls out of the inner loops.
void FEMTree::_RegularGridUpSample(const int lowBegin[3], const int lowEnd[3], const int highBegin[3],
                                   const int highEnd[3], int highDepth, const double* low, double* high)
{
    if (highDepth < 1)
        return;
    GridBounds lo = MakeBounds(lowBegin, lowEnd), hi = MakeBounds(highBegin, highEnd);
    if (!hi.count() || !lo.count())
        return;
    FEMIntegrator::RestrictionProlongation<4> rp;
    rp.depth = highDepth;
    rp.init();

    // Per dimension and child index: its parents inside the low bounds and their weights.
    struct Parents
    {
        int count = 0;
        int index[2] = {0, 0};
        double weight[2] = {0, 0};
    };
    std::vector<Parents> parents[3];
    for (int a = 0; a < 3; a++)
    {
        parents[a].resize(static_cast<size_t>(hi.size[a]));
        for (int h = hi.begin[a]; h < hi.end[a]; h++)
        {
            Parents& ps = parents[a][static_cast<size_t>(h - hi.begin[a])];
            // An even child has one parent, an odd one two: h = 6 has parent 3, h = 5 has parents
            // 2 and 3.
            int first = h >> 1, count = (h & 1) ? 2 : 1;
            for (int k = 0; k < count; k++)
            {
                int pIdx = first + k;
                // A parent outside the low bounds has no stored coefficient and is dropped; for h
                // = 1 with bounds starting at 1, parent 0 goes and parent 1 stays.
                if (pIdx < lo.begin[a] || pIdx >= lo.end[a])
                    continue;
                double w = rp.evaluator(a).value(pIdx, h);
                if (w == 0)
                    continue;
                ps.index[ps.count] = pIdx - lo.begin[a];
                ps.weight[ps.count] = w;
                ps.count++;
            }
        }
    }

    // Each task writes only entries with its own ix, so the threads need no locking.
    ParallelFor(0, hi.size[0], [&](long long ix) {
        const Parents& px = parents[0][static_cast<size_t>(ix)];
        for (int iy = 0; iy < hi.size[1]; iy++)
        {
            const Parents& py = parents[1][static_cast<size_t>(iy)];
            for (int iz = 0; iz < hi.size[2]; iz++)
            {
                const Parents& pz = parents[2][static_cast<size_t>(iz)];
                double sum = 0;
                for (int i = 0; i < px.count; i++)
                    for (int j = 0; j < py.count; j++)
                        for (int k = 0; k < pz.count; k++)
                            sum += px.weight[i] * py.weight[j] * pz.weight[k] *
                                   low[static_cast<size_t>(px.index[i]) * lo.stride[0] +
                                       static_cast<size_t>(py.index[j]) * lo.stride[1] +
                                       static_cast<size_t>(pz.index[k]) * lo.stride[2]];
                high[static_cast<size_t>(ix) * hi.stride[0] + static_cast<size_t>(iy) * hi.stride[1] +
                     static_cast<size_t>(iz) * hi.stride[2]] += sum;
            }
        }
    });
}

// Works out the index range needed at each depth from fine to coarse, then fills the grids from
// coarse to fine. Tree depths beyond the requested one are ignored, and depth <= 0 selects
// _maxDepth. The caller owns the returned array, which has at least one element, and frees it with
// delete[].
double* FEMTree::regularGridUpSample(const DenseNodeData<double>& coefficients, const int begin[3],
                                     const int end[3], int depth) const
{
    _setFEM1ValidityFlags();
    int d = depth > 0 ? depth : _maxDepth;
    if (d < 0)
        d = 0;
    std::vector<GridBounds> bounds(static_cast<size_t>(d) + 1);
    bounds[static_cast<size_t>(d)] = MakeBounds(begin, end);
    for (int l = d - 1; l >= 0; l--)
    {
        const GridBounds& fine = bounds[static_cast<size_t>(l) + 1];
        GridBounds& b = bounds[static_cast<size_t>(l)];
        for (int a = 0; a < 3; a++)
        {
            // The last child, end - 1, decides the end: fine end 6 has last child 5 with parents 2
            // and 3, giving 3 + 0 + 1 = 4. An odd end gains one spare index. The clamps keep to
            // functions 1 .. 2^l - 1, which leaves level 0 empty.
            int e = (fine.end[a] & 1) ? 1 : 0;
            b.begin[a] = std::max(1, fine.begin[a] >> 1);
            b.end[a] = std::min(1 << l, (fine.end[a] >> 1) + e + 1);
        }
        b.finish();
    }

    auto copyLevel = [&](int l, const GridBounds& b, double* grid) {
        // Levels beyond the tree's depth have no coefficients of their own and receive only what
        // is prolonged into them.
        if (l > _maxDepth || !b.count())
            return;
        int first, last;
        checkedRange(l, first, last);
        long long available = static_cast<long long>(coefficients.size());
        ParallelFor(first, last, [&](long long i) {
            const RegularTreeNode* n = _sNodes[static_cast<int>(i)];
            if (!IsValidFEM1Node(n) || n->nodeData.nodeIndex < 0 || n->nodeData.nodeIndex >= available)
                return;
            int nd, off[3];
            localDepthAndOffset(n, nd, off);
            if (b.contains(off))
                grid[b.index(off)] = coefficients[n->nodeData.nodeIndex];
        });
    };

    // The trailing () zeroes the array, which is needed because nodes need not exist everywhere
    // and the up-sampling adds to what is there. The minimum of 1 covers empty bounds.
    std::unique_ptr<double[]> grid(new double[std::max<size_t>(bounds[0].count(), 1)]());
    copyLevel(0, bounds[0], grid.get());
    for (int l = 1; l <= d; l++)
    {
        const GridBounds& b = bounds[static_cast<size_t>(l)];
        std::unique_ptr<double[]> next(new double[std::max<size_t>(b.count(), 1)]());
        // The copy assigns while the up-sampling adds, so swapping the two would lose the coarser
        // contribution wherever a node exists.
        copyLevel(l, b, next.get());
        const GridBounds& lo = bounds[static_cast<size_t>(l) - 1];
        _RegularGridUpSample(lo.begin, lo.end, b.begin, b.end, l, grid.get(), next.get());
        grid = std::move(next);
    }
    return grid.release();
}

// Returns res^3 samples, x fastest, in an array the caller must release with delete[]. Primal
// samples lie on cell corners, the others at cell centres: depth 3 gives res 9 or 8.
double* FEMTree::regularGridEvaluate(const DenseNodeData<double>& coefficients, int& res, int depth,
                                     bool primal) const
{
    int d = depth > 0 ? depth : _maxDepth;
    if (d < 0)
        d = 0;
    if (d > 20)
        FatalError("FEMTree::regularGridEvaluate: depth %d too large for a grid\n", d);
    int n = 1 << d;
    int begin[3] = {1, 1, 1}, end[3] = {n, n, n};
    std::unique_ptr<double[]> up(regularGridUpSample(coefficients, begin, end, d));
    GridBounds b = MakeBounds(begin, end);

    res = primal ? n + 1 : n;
    size_t r = static_cast<size_t>(res);
    std::unique_ptr<double[]> values(new double[r * r * r]());

    // Per sample index: the covering functions (inside 1 .. 2^d - 1) and their values.
    struct Covering
    {
        int count = 0;
        int f[2] = {0, 0};
        double v[2] = {0, 0};
    };
    std::vector<Covering> covering(r);
    {
        BSplineEvaluationData<4>::CornerEvaluator<0>::Evaluator corner;
        BSplineEvaluationData<4>::CenterEvaluator<0>::Evaluator center;
        BSplineEvaluationData<4>::SetCornerEvaluator<0>(corner, d);
        BSplineEvaluationData<4>::SetCenterEvaluator<0>(center, d);
        for (int x = 0; x < res; x++)
        {
            Covering& c = covering[static_cast<size_t>(x)];
            int functions = primal ? 1 : 2;
            for (int k = 0; k < functions; k++)
            {
                // At corner x only function x counts, at centre x functions x and x + 1. Indices 0
                // and n are outside the coefficient grid, so for depth 3 centre 0 uses function 1
                // alone, and primal samples on the boundary stay 0.
                int f = x + k;
                if (f < 1 || f >= n)
                    continue;
                double v = primal ? corner.value(f, x, 0) : center.value(f, x, 0);
                c.f[c.count] = f;
                c.v[c.count] = v;
                c.count++;
            }
        }
    }

    const double* u = up.get();
    // One task per row: with r = 9, zy = 20 means z = 2 and y = 2. The rows are disjoint, so tasks
    // never write the same value.
    ParallelFor(0, static_cast<long long>(r) * static_cast<long long>(r), [&](long long zy) {
        size_t z = static_cast<size_t>(zy) / r, y = static_cast<size_t>(zy) % r;
        const Covering& cz = covering[z];
        const Covering& cy = covering[y];
        double* row = values.get() + (z * r + y) * r;
        for (size_t x = 0; x < r; x++)
        {
            const Covering& cx = covering[x];
            double sum = 0;
            for (int i = 0; i < cx.count; i++)
                for (int j = 0; j < cy.count; j++)
                    for (int k = 0; k < cz.count; k++)
                    {
                        int f[3] = {cx.f[i], cy.f[j], cz.f[k]};
                        // f is inside b because the covering lists were filtered to 1 .. n - 1,
                        // the range b spans.
                        sum += cx.v[i] * cy.v[j] * cz.v[k] * u[b.index(f)];
                    }
            row[x] = sum;
        }
    });
    MemoryUsage();
    return values.release();
}

double* RegularGridEvaluate(const FEMTree& tree, const DenseNodeData<double>& solution, int& res, int depth,
                            bool primal)
{
    return tree.regularGridEvaluate(solution, res, depth, primal);
}

} // namespace surface_fit

#pragma once

// Precomputed values of the one-dimensional basis functions: up-sampling weights
// (restriction / prolongation), values and derivatives of the signature-4
// functions at cell centres, corners and child positions (evaluation of the
// solution), and per-depth polynomial pieces for evaluation at any point.
//
// Offset classes: the shape of an interior function relative to its index is the
// same for all interior indices, so one representative (index 1 for signature 4)
// and the boundary-affected indices are stored.

#include <cmath>
#include <vector>

#include "bspline/BSplineElements.h"

namespace surface_fit {

// Integer weights of the depth+1 functions in function (depth, o): 3 for
// signature 4 (children 2o-1..2o+1), 4 for signature 8 (children 2o-1..2o+2).
std::vector<int> BSplineUpSamplingCoefficients(unsigned signature, int depth, int o);

template <unsigned Signature>
struct BSplineEvaluationData;

// --- Up-sampling evaluators -------------------------------------------------

class UpSampleEvaluatorBase
{
public:
    virtual ~UpSampleEvaluatorBase() = default;
    // Weight of child function c (depth + 1) in parent function p (depth), or 0.
    virtual double value(int p, int c) const = 0;
    // Fills the table for parent depth `depth`.
    virtual void set(int depth) = 0;
    int depth() const { return _depth; }

protected:
    int _depth = 0;
};

template <>
struct BSplineEvaluationData<4>
{
    class UpSampleEvaluator : public UpSampleEvaluatorBase
    {
    public:
        double value(int p, int c) const override
        {
            int res = 1 << _depth, childRes = res << 1, k = c - 2 * p + 1;
            if (p < 1 || p > res - 1 || c < 1 || c > childRes - 1 || k < 0 || k > 2)
                return 0;
            return _table[k];
        }
        void set(int depth) override
        {
            _depth = depth;
            std::vector<int> w = BSplineUpSamplingCoefficients(4, depth < 1 ? 1 : depth, 1);
            for (int i = 0; i < 3; i++)
                _table[i] = w[static_cast<size_t>(i)] / 2.;
        }

    private:
        double _table[3] = {0, 0, 0};
    };

    // Value tables of the interior representative (index 1) at one depth: row k
    // holds the k-th derivative in x at the table's positions.
    template <int D, int N>
    struct PositionTable
    {
        int depth = 0;
        double rows[D + 1][N] = {};
    };

    template <int D>
    struct CenterEvaluator
    {
        // Function f at the centre of cell c.
        class Evaluator : public PositionTable<D, 2>
        {
        public:
            virtual ~Evaluator() = default;
            virtual double value(int f, int c, int k) const
            {
                int res = 1 << this->depth, i = c - f + 1;
                if (c < 0 || c >= res || f < 1 || f > res - 1 || i < 0 || i > 1 || k > D)
                    return 0;
                return this->rows[k][i];
            }
            virtual void set(int depth);
        };
        // Parent function p at the centre of child cell c.
        class ChildEvaluator : public PositionTable<D, 4>
        {
        public:
            virtual ~ChildEvaluator() = default;
            virtual double value(int p, int c, int k) const
            {
                int res = 1 << this->depth, i = c + 2 - 2 * p;
                if (c < 0 || c >= 2 * res || p < 1 || p > res - 1 || i < 0 || i > 3 || k > D)
                    return 0;
                return this->rows[k][i];
            }
            virtual void set(int parentDepth);
        };
    };

    template <int D>
    struct CornerEvaluator
    {
        // Function f at corner c.
        class Evaluator : public PositionTable<D, 3>
        {
        public:
            virtual ~Evaluator() = default;
            virtual double value(int f, int c, int k) const
            {
                int res = 1 << this->depth, i = c - f + 1;
                if (c < 0 || c > res || f < 1 || f > res - 1 || i < 0 || i > 2 || k > D)
                    return 0;
                return this->rows[k][i];
            }
            virtual void set(int depth);
        };
        // Parent function p at child corner c.
        class ChildEvaluator : public PositionTable<D, 5>
        {
        public:
            virtual ~ChildEvaluator() = default;
            virtual double value(int p, int c, int k) const
            {
                int res = 1 << this->depth, i = c + 2 - 2 * p;
                if (c < 0 || c > 2 * res || p < 1 || p > res - 1 || i < 0 || i > 4 || k > D)
                    return 0;
                return this->rows[k][i];
            }
            virtual void set(int parentDepth);
        };
    };

    template <int D>
    struct ChildEvaluator
    {
        typename CenterEvaluator<D>::ChildEvaluator centerEvaluator;
        typename CornerEvaluator<D>::ChildEvaluator cornerEvaluator;
    };

    template <int D>
    static void SetCenterEvaluator(typename CenterEvaluator<D>::Evaluator& e, int depth);
    template <int D>
    static void SetCornerEvaluator(typename CornerEvaluator<D>::Evaluator& e, int depth);
    template <int D>
    static void SetChildCenterEvaluator(typename CenterEvaluator<D>::ChildEvaluator& e, int parentDepth);
    template <int D>
    static void SetChildCornerEvaluator(typename CornerEvaluator<D>::ChildEvaluator& e, int parentDepth);
    template <int D>
    static void SetChildEvaluator(ChildEvaluator<D>& e, int parentDepth)
    {
        SetChildCenterEvaluator<D>(e.centerEvaluator, parentDepth);
        SetChildCornerEvaluator<D>(e.cornerEvaluator, parentDepth);
    }

    // Value (k = 0) or first derivative (k = 1) of the index-1 function at x, at depth.
    static double RepresentativeValue(int depth, double x, int k);
};

template <>
struct BSplineEvaluationData<8>
{
    class UpSampleEvaluator : public UpSampleEvaluatorBase
    {
    public:
        double value(int p, int c) const override
        {
            int res = 1 << _depth, childRes = res << 1, k = c - 2 * p + 1;
            if (p < 0 || p > res - 1 || c < 0 || c > childRes - 1 || k < 0 || k > 3)
                return 0;
            int cls = p == 0 ? 0 : p < res - 1 ? 1 : 2;
            return _table[cls][k];
        }
        void set(int depth) override
        {
            _depth = depth;
            int res = 1 << depth;
            int reps[3] = {0, 1, res - 1};
            for (int cls = 0; cls < 3; cls++)
            {
                std::vector<int> w = BSplineUpSamplingCoefficients(8, depth, reps[cls]);
                for (int i = 0; i < 4; i++)
                    _table[cls][i] = w[static_cast<size_t>(i)] / 4.;
            }
        }

    private:
        double _table[3][4] = {};
    };
};

template <>
struct BSplineEvaluationData<0>
{
    class UpSampleEvaluator : public UpSampleEvaluatorBase
    {
    public:
        double value(int p, int c) const override
        {
            int res = 1 << _depth, childRes = res << 1, k = c - 2 * p;
            if (p < 0 || p >= res || c < 0 || c >= childRes || k < 0 || k > 1)
                return 0;
            return 1.;
        }
        void set(int depth) override { _depth = depth; }
    };
};

// --- Per-depth pieces for evaluation at any point --------------------------

// The polynomials of one degree-1 function on its two support cells, in x, with
// (D = 1) the derivative stored as a constant Polynomial<1>.
template <int D>
struct BSplineComponentSet
{
    Polynomial<1> values[2][D + 1];
};

template <unsigned Signature, int D>
class BSplineData
{
public:
    struct DepthRecord
    {
        BSplineComponentSet<D> left[2], right[2], center;
        int leftStart = 0, leftEnd = 2, rightStart = 0, rightEnd = 0, centerIndex = 0, depth = 0;
        double width = 1;
    };

    BSplineData() = default;
    explicit BSplineData(int maxDepth) { reset(maxDepth); }
    void reset(int maxDepth);
    int maxDepth() const { return _maxDepth; }
    const DepthRecord& operator[](int depth) const { return _records[static_cast<size_t>(depth)]; }

    static BSplineComponentSet<D> BSplineComponents(int depth, int index);

private:
    int _maxDepth = -1;
    std::vector<DepthRecord> _records;
};

// Base of the per-point state of a point evaluator.
class PointEvaluatorStateBase
{
public:
    virtual ~PointEvaluatorStateBase() = default;
    virtual double value(const int index[3], const int derivative[3]) const = 0;
    virtual double subValue(const int index[3], const int derivative[3]) const = 0;
};

// Per-axis values at one point of the two degree-1 functions (first, first + 1)
// whose supports contain it, at one depth.
template <int D>
class PointEvaluatorState : public PointEvaluatorStateBase
{
public:
    int first[3] = {0, 0, 0};
    double values[3][2][D + 1] = {};

    double value(const int index[3], const int derivative[3]) const override
    {
        return axisValue(0, index, derivative) * axisValue(1, index, derivative) * axisValue(2, index, derivative);
    }
    double subValue(const int index[3], const int derivative[3]) const override
    {
        return axisValue(0, index, derivative) * axisValue(1, index, derivative);
    }
    // Value (derivative order 0) of function index[] at the point.
    double value(const int index[3]) const
    {
        static const int zero[3] = {0, 0, 0};
        return value(index, zero);
    }

private:
    double axisValue(int a, const int index[3], const int derivative[3]) const
    {
        int i = index[a] - first[a];
        if (i < 0 || i > 1 || derivative[a] > D || derivative[a] < 0)
            return 0;
        return values[a][i][derivative[a]];
    }
};

// Point evaluation of the degree-1 functions of signature S (4 or 3) up to
// derivative order D, for depths 0..maxDepth.
template <unsigned Signature, int D>
class PointEvaluator
{
public:
    explicit PointEvaluator(int maxDepth) : _maxDepth(maxDepth)
    {
        for (auto& b : _bsData)
            b.reset(maxDepth);
    }
    int maxDepth() const { return _maxDepth; }

    // The caller sets state.first[] (the node's local offsets at `depth`).
    template <int Axis>
    void _setEvaluationState(const double point[3], int depth, PointEvaluatorState<D>& state) const;
    // All three axes.
    void setEvaluationState(const double point[3], int depth, PointEvaluatorState<D>& state) const
    {
        _setEvaluationState<0>(point, depth, state);
        _setEvaluationState<1>(point, depth, state);
        _setEvaluationState<2>(point, depth, state);
    }

private:
    int _maxDepth;
    BSplineData<Signature, D> _bsData[3];
};

// ---------------------------------------------------------------------------

template <unsigned Signature, int D>
BSplineComponentSet<D> BSplineData<Signature, D>::BSplineComponents(int depth, int o)
{
    BSplineComponentSet<D> set;
    int res = 1 << depth;
    BSplineElements<1> e(res, o, SignatureBType(Signature));
    double den = e.denominator;
    for (int s = 0; s < 2; s++)
    {
        int cell = o - 1 + s;
        Polynomial<1> p;
        if (cell >= 0 && cell < res)
        {
            double e0 = e[static_cast<size_t>(cell)][0] / den, e1 = e[static_cast<size_t>(cell)][1] / den;
            if (s == 0)
            {
                // t = res x - (o - 1): e0 t + e1 (1 - t)
                p.coefficients[0] = e0 * (1 - o) + e1 * o;
                p.coefficients[1] = (e0 - e1) * res;
            }
            else
            {
                // t = res x - o
                p.coefficients[0] = e0 * (-o) + e1 * (1 + o);
                p.coefficients[1] = (e0 - e1) * res;
            }
        }
        set.values[s][0] = p;
        if (D >= 1)
        {
            Polynomial<1> dp;
            dp.coefficients[0] = p.coefficients[1];
            set.values[s][D >= 1 ? 1 : 0] = dp;
        }
    }
    return set;
}

template <unsigned Signature, int D>
void BSplineData<Signature, D>::reset(int maxDepth)
{
    _records.clear();
    _maxDepth = maxDepth;
    if (maxDepth < 0)
        return;
    _records.resize(static_cast<size_t>(maxDepth) + 1);
    for (int d = 0; d <= maxDepth; d++)
    {
        DepthRecord& r = _records[static_cast<size_t>(d)];
        int res = 1 << d;
        r.left[0] = BSplineComponents(d, 0);
        r.left[1] = BSplineComponents(d, 1);
        r.right[0] = BSplineComponents(d, res - 1);
        r.right[1] = BSplineComponents(d, res);
        r.center = BSplineComponents(d, res / 2);
        r.leftStart = 0, r.leftEnd = 2, r.rightStart = res - 1, r.rightEnd = res + 1;
        r.centerIndex = res / 2;
        r.depth = d;
        r.width = 1. / res;
    }
}

template <unsigned Signature, int D>
template <int Axis>
void PointEvaluator<Signature, D>::_setEvaluationState(const double point[3], int depth,
                                                      PointEvaluatorState<D>& state) const
{
    const auto& r = _bsData[Axis][depth];
    double x = point[Axis];
    int f = state.first[Axis];
    for (int s = 0; s < 2; s++)
    {
        int g = f + s;
        // Function g: cell f is its second support cell (s = 0) or its first (s = 1).
        int cell = s == 0 ? 1 : 0;
        const BSplineComponentSet<D>* set;
        double xx = x;
        if (g < r.leftEnd)
            set = &r.left[g - r.leftStart < 0 ? 0 : g - r.leftStart];
        else if (g < r.rightStart)
        {
            set = &r.center;
            xx = x + (r.centerIndex - g) * r.width;
        }
        else
        {
            int k = g - r.rightStart;
            set = &r.right[k < 0 ? 0 : (k > 1 ? 1 : k)];
        }
        if (g < 0 || g > r.rightEnd - 1)
        {
            for (int k = 0; k <= D; k++)
                state.values[Axis][s][k] = 0;
            continue;
        }
        for (int k = 0; k <= D; k++)
            state.values[Axis][s][k] = set->values[cell][k](xx);
    }
}

} // namespace surface_fit

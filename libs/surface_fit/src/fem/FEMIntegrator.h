#pragma once

// Integrals of products of tensor-product basis functions between octree nodes
// (same depth: cc; first function one depth coarser: pc; second one coarser: cp),
// the per-depth stencils of interior nodes, the restriction / prolongation
// coefficients between a depth and the next finer one, and small window helpers.
//
// Use: set `depth`, call init(), then integrate from any number of threads.
// Offsets are local offsets (FEMTree::localDepthAndOffset), depths local depths.

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "bspline/BSplineEvaluationData.h"
#include "bspline/BSplineIntegrationData.h"
#include "core/Error.h"
#include "geometry/Point.h"

namespace surface_fit {

// Heap-allocated N0 x N1 x N2 window; element (i, j, k) at (i * N1 + j) * N2 + k.
template <class T, int N0, int N1, int N2>
class DynamicWindow
{
public:
    static constexpr int Size = N0 * N1 * N2;
    DynamicWindow() : _data(new T[Size]()) {}
    DynamicWindow(const DynamicWindow& o) : _data(new T[Size])
    {
        for (int i = 0; i < Size; i++)
            _data[i] = o._data[i];
    }
    DynamicWindow& operator=(const DynamicWindow& o)
    {
        for (int i = 0; i < Size; i++)
            _data[i] = o._data[i];
        return *this;
    }
    T& operator()(int i, int j, int k) { return _data[(i * N1 + j) * N2 + k]; }
    const T& operator()(int i, int j, int k) const { return _data[(i * N1 + j) * N2 + k]; }
    T& flat(int i) { return _data[i]; }
    const T& flat(int i) const { return _data[i]; }
    T* data() { return _data.get(); }
    const T* data() const { return _data.get(); }

private:
    std::unique_ptr<T[]> _data;
};

// For each child position c (bit 0 x, bit 1 y, bit 2 z) the flat positions of the
// cells of an N x N x N window that a child at c touches, in x, y, z order.
template <int N>
struct WindowLoopData
{
    unsigned cellCount[8];
    unsigned cellIndices[8][N * N * N];

    template <class Bounds>
    explicit WindowLoopData(Bounds bounds)
    {
        for (int c = 0; c < 8; c++)
        {
            cellCount[c] = 0;
            int start[3], end[3];
            bounds(c, start, end);
            for (int x = start[0]; x < end[0]; x++)
                for (int y = start[1]; y < end[1]; y++)
                    for (int z = start[2]; z < end[2]; z++)
                        cellIndices[c][cellCount[c]++] = static_cast<unsigned>((x * N + y) * N + z);
        }
    }
};

// Visits every cell of a box of windows: update(level, index) runs at each level
// before the levels inside it (level 0 outermost), function(i0, i1, i2) at the cells.
template <int B0, int B1, int B2, int E0, int E1, int E2>
struct WindowLoop
{
    template <class Update, class Function>
    static void Run(Update&& update, Function&& function)
    {
        for (int i0 = B0; i0 < E0; i0++)
        {
            update(0, i0);
            for (int i1 = B1; i1 < E1; i1++)
            {
                update(1, i1);
                for (int i2 = B2; i2 < E2; i2++)
                {
                    update(2, i2);
                    function(i0, i1, i2);
                }
            }
        }
    }
};

namespace BaseFEMIntegrator {

class RestrictionProlongation
{
public:
    using UpSampleStencil = DynamicWindow<double, 3, 3, 3>;
    using DownSampleStencil = DynamicWindow<double, 2, 2, 2>;
    using DownSampleStencils = DynamicWindow<DownSampleStencil, 2, 2, 2>;

    int depth = 0; // the finer (child) depth
    virtual ~RestrictionProlongation() = default;
    virtual void init() = 0;
    // Weight of the child-depth function at cOff in the parent-depth function at pOff.
    virtual double upSampleCoefficient(const int pOff[3], const int cOff[3]) const = 0;

    // Weights of the 3x3x3 children 2p-1 .. 2p+1 of the centre parent p.
    void setStencil(UpSampleStencil& stencil) const;
    // Per child position c: weights of the parents at the child's parent + (0|1) per axis.
    void setStencils(DownSampleStencils& stencils) const;
};

class System
{
public:
    using CCStencil = DynamicWindow<double, 3, 3, 3>;
    using PCStencils = DynamicWindow<CCStencil, 2, 2, 2>;

    int depth = 0;
    virtual ~System() = default;
    virtual void init() = 0;
    virtual double ccIntegrate(const int off1[3], const int off2[3]) const = 0;
    // off1 at depth - 1, off2 at depth.
    virtual double pcIntegrate(const int off1[3], const int off2[3]) const = 0;
    virtual bool vanishesOnConstants() const = 0;
    virtual RestrictionProlongation& restrictionProlongation() = 0;

    // Same-depth functions at -1 .. +1 around the centre.
    void setStencil(CCStencil& stencil) const;
    // Per child position: parent-depth functions at -1 .. +1 around the child's parent.
    void setStencils(PCStencils& stencils) const;
};

// Test side of degree 1 against a constraint side producing CDim components.
template <int CDim>
class Constraint
{
public:
    using Value = Point<double, CDim>;

    int depth = 0;
    virtual ~Constraint() = default;
    virtual void init() = 0;
    virtual Value ccIntegrate(const int off1[3], const int off2[3]) const = 0;
    virtual Value pcIntegrate(const int off1[3], const int off2[3]) const = 0; // test at depth - 1
    virtual Value cpIntegrate(const int off1[3], const int off2[3]) const = 0; // constraint at depth - 1
    virtual RestrictionProlongation& tRestrictionProlongation() = 0;
    virtual RestrictionProlongation& cRestrictionProlongation() = 0;
};

} // namespace BaseFEMIntegrator

// The divergence constraint stencils (degree-1 test against degree-2 normal).
struct DivergenceStencils
{
    using CCStencil = DynamicWindow<Point3D, 4, 4, 4>;
    using PCStencils = DynamicWindow<CCStencil, 2, 2, 2>;
    using CPStencils = DynamicWindow<CCStencil, 2, 2, 2>;
    // Same-depth normal functions at -2 .. +1 around the centre test node.
    static void SetStencil(const BaseFEMIntegrator::Constraint<3>& f, CCStencil& s);
    // Per child position of the normal: parent-depth test functions at -1 .. +2.
    static void SetPCStencils(const BaseFEMIntegrator::Constraint<3>& f, PCStencils& s);
    // Per child position of the test function: parent-depth normals at -2 .. +1.
    static void SetCPStencils(const BaseFEMIntegrator::Constraint<3>& f, CPStencils& s);
};

namespace FEMIntegrator {

template <unsigned Signature>
class RestrictionProlongation : public BaseFEMIntegrator::RestrictionProlongation
{
public:
    void init() override
    {
        for (auto& e : _evaluators)
            e.set(depth - 1);
    }
    double upSampleCoefficient(const int pOff[3], const int cOff[3]) const override
    {
        double v = _evaluators[2].value(pOff[2], cOff[2]);
        v *= _evaluators[1].value(pOff[1], cOff[1]);
        v *= _evaluators[0].value(pOff[0], cOff[0]);
        return v;
    }
    const UpSampleEvaluatorBase& evaluator(int axis) const { return _evaluators[axis]; }

private:
    typename BSplineEvaluationData<Signature>::UpSampleEvaluator _evaluators[3];
};

// Integration flavours.
enum IntegrationType
{
    CC = 0,
    PC = 1,
    CP = 2
};

// Weighted sum of derivative products between a test basis (signature TSig,
// derivatives up to TDeriv) and a constraint basis (CSig, up to CDeriv) with CDim
// result components: result[c] = sum w[c][a][b] * prod_k integral(d^a_k test, d^b_k constraint).
template <unsigned TSig, int TDeriv, unsigned CSig, int CDeriv, int CDim>
class Constraint : public BaseFEMIntegrator::Constraint<CDim>
{
public:
    using Value = Point<double, CDim>;
    static constexpr int TDerivs = (TDeriv + 1) * (TDeriv + 1) * (TDeriv + 1);
    static constexpr int CDerivs = (CDeriv + 1) * (CDeriv + 1) * (CDeriv + 1);

    // [component][packed test derivative][packed constraint derivative]
    double derivativeWeights[CDim][TDerivs][CDerivs] = {};

    struct WeightedIndices
    {
        unsigned testDerivative, constraintDerivative;
        std::vector<std::pair<unsigned, double>> componentWeights;
    };

    void init() override;
    Value ccIntegrate(const int off1[3], const int off2[3]) const override { return _integrate(CC, off1, off2); }
    Value pcIntegrate(const int off1[3], const int off2[3]) const override { return _integrate(PC, off1, off2); }
    Value cpIntegrate(const int off1[3], const int off2[3]) const override { return _integrate(CP, off1, off2); }
    BaseFEMIntegrator::RestrictionProlongation& tRestrictionProlongation() override { return _tRP; }
    BaseFEMIntegrator::RestrictionProlongation& cRestrictionProlongation() override { return _cRP; }
    const std::vector<WeightedIndices>& weightedIndices() const { return _weightedIndices; }

    Value _integrate(int type, const int off1[3], const int off2[3]) const;

protected:
    RestrictionProlongation<TSig> _tRP;
    RestrictionProlongation<CSig> _cRP;
    std::vector<WeightedIndices> _weightedIndices;
    std::shared_ptr<const IntegralTable> _cc, _pc, _cp;

    double factor(int type, int i1, int i2, int a, int b) const;
};

// A scalar (CDim 1) constraint built from a list of weights: w0 on the values,
// w1 on the first derivatives (per dimension), ...
template <unsigned TSig, int TDeriv, unsigned CSig, int CDeriv>
class ScalarConstraint : public Constraint<TSig, TDeriv, CSig, CDeriv, 1>
{
public:
    ScalarConstraint(std::initializer_list<double> weights);
};

// The system operator of signature 4: w0 * value.value + w1 * grad.grad.
class System : public BaseFEMIntegrator::System
{
public:
    explicit System(std::initializer_list<double> weights) : _sc(weights) {}
    void init() override
    {
        _sc.depth = depth;
        _sc.init();
    }
    double ccIntegrate(const int off1[3], const int off2[3]) const override { return _sc.ccIntegrate(off1, off2)[0]; }
    double pcIntegrate(const int off1[3], const int off2[3]) const override { return _sc.pcIntegrate(off1, off2)[0]; }
    bool vanishesOnConstants() const override { return _sc.derivativeWeights[0][0][0] == 0; }
    BaseFEMIntegrator::RestrictionProlongation& restrictionProlongation() override
    {
        return _sc.tRestrictionProlongation();
    }
    const ScalarConstraint<4, 1, 4, 1>& scalarConstraint() const { return _sc; }

private:
    ScalarConstraint<4, 1, 4, 1> _sc;
};

using DivergenceConstraint = Constraint<4, 1, 8, 0, 3>;
using SupportWeightConstraint = ScalarConstraint<4, 0, 0, 0>;

} // namespace FEMIntegrator

// The interior tests of the stencils (local depth >= 0 and every offset in [lo, res - hi]).
inline bool IsInteriorOffset(int depth, const int off[3], int lo, int hi)
{
    if (depth < 0)
        return false;
    int res = 1 << depth;
    for (int a = 0; a < 3; a++)
        if (off[a] < lo || off[a] > res - hi)
            return false;
    return true;
}

} // namespace surface_fit

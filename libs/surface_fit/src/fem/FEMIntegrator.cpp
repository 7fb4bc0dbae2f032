/*
 * Computes integrals of products of basis functions between octree nodes and gathers them into
 * stencils that interior nodes of a depth can share. A constraint looks up one-dimensional
 * integrals in tables, multiplies them over the three axes and sums the weighted derivative pairs.
 * The stencil setters evaluate those integrals around the middle of the domain, so that one result
 * stands for nodes far from the boundary. init() must run after the depth or the weights change
 * and before a setter or an integral is used, because it picks the tables and collects the
 * weights.
 */
#include "fem/FEMIntegrator.h"

namespace surface_fit {

namespace {
// Undoes the packing (d[0] * n + d[1]) * n + d[2] with n = D + 1, which the ScalarConstraint
// constructor uses. With D = 1, packed 6 gives {1, 1, 0}; with D = 0 the sole index 0 gives zeros.
inline void Unpack(unsigned packed, int D, int d[3])
{
    int n = D + 1;
    d[2] = static_cast<int>(packed) % n;
    d[1] = (static_cast<int>(packed) / n) % n;
    d[0] = static_cast<int>(packed) / (n * n);
}

// Centre index of a depth (integer, 0 at small depths).
inline int Centre(int depth) { return depth >= 0 ? (1 << depth) >> 1 : 0; }
// Offset of the parent of the centre node: depth 4 gives 4, depths 0 and 1 give 0. Negative depths
// are caught first because a shift by a negative count is undefined.
inline int Quarter(int depth) { return depth >= 0 ? (1 << depth) >> 2 : 0; }

// s(i, j, k) = value(n) for the N x N x N offsets n = start + (i, j, k).
template <int N, class Stencil, class Value>
void FillStencil(Stencil& s, int start, Value&& value)
{
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            for (int k = 0; k < N; k++)
            {
                int n[3] = {start + i, start + j, start + k};
                s(i, j, k) = value(n);
            }
}

// The stencil of each child of the parent at offset p in every axis, filled
// by fill(stencil, child offsets).
template <class Stencils, class Fill>
void ForEachChildStencil(Stencils& stencils, int p, Fill&& fill)
{
    for (int ch = 0; ch < 8; ch++)
    {
        // With p = 2, child 5 (binary 101) gets the offsets {5, 4, 5}.
        int C[3] = {2 * p + (ch & 1), 2 * p + ((ch >> 1) & 1), 2 * p + ((ch >> 2) & 1)};
        fill(stencils(ch & 1, (ch >> 1) & 1, (ch >> 2) & 1), C);
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Restriction / prolongation stencils

void BaseFEMIntegrator::RestrictionProlongation::setStencil(UpSampleStencil& stencil) const
{
    // At depth 4 the parent is 4 and the children are 7, 8 and 9. At very small depths the values
    // describe no interior node; _downSample uses them only for parents that pass its interior
    // test.
    int c = Centre(depth), p = c / 2;
    int pOff[3] = {p, p, p};
    FillStencil<3>(stencil, c - 1, [&](const int* cOff) { return upSampleCoefficient(pOff, cOff); });
}

void BaseFEMIntegrator::RestrictionProlongation::setStencils(DownSampleStencils& stencils) const
{
    int p = Quarter(depth);
    ForEachChildStencil(stencils, p, [&](DownSampleStencil& s, const int* C) {
        FillStencil<2>(s, p, [&](const int* P) { return upSampleCoefficient(P, C); });
    });
}

// ---------------------------------------------------------------------------
// System stencils

void BaseFEMIntegrator::System::setStencil(CCStencil& stencil) const
{
    int c = Centre(depth);
    int o[3] = {c, c, c};
    FillStencil<3>(stencil, c - 1, [&](const int* n) { return ccIntegrate(o, n); });
}

void BaseFEMIntegrator::System::setStencils(PCStencils& stencils) const
{
    int p = Quarter(depth);
    ForEachChildStencil(stencils, p, [&](CCStencil& s, const int* C) {
        FillStencil<3>(s, p - 1, [&](const int* P) { return pcIntegrate(P, C); });
    });
}

// ---------------------------------------------------------------------------
// Divergence stencils

void DivergenceStencils::SetStencil(const BaseFEMIntegrator::Constraint<3>& f, CCStencil& s)
{
    int c = Centre(f.depth);
    int o[3] = {c, c, c};
    // A degree-1 function spans two cells and a degree-2 one three, so four normals overlap the
    // test node per axis. They lie lopsided around it, hence the start at c - 2.
    FillStencil<4>(s, c - 2, [&](const int* n) { return f.ccIntegrate(o, n); });
}

void DivergenceStencils::SetPCStencils(const BaseFEMIntegrator::Constraint<3>& f, PCStencils& stencils)
{
    int p = Quarter(f.depth);
    ForEachChildStencil(stencils, p, [&](CCStencil& s, const int* C) {
        // Per axis a low child meets the tests p - 1 .. p + 1 and a high child p .. p + 2; four
        // entries cover both.
        FillStencil<4>(s, p - 1, [&](const int* P) { return f.pcIntegrate(P, C); });
    });
}

void DivergenceStencils::SetCPStencils(const BaseFEMIntegrator::Constraint<3>& f, CPStencils& stencils)
{
    int p = Quarter(f.depth);
    ForEachChildStencil(stencils, p, [&](CCStencil& s, const int* C) {
        // The test function is the child here and cpIntegrate takes the test offset first, so C
        // leads, the reverse of the pc stencils.
        FillStencil<4>(s, p - 2, [&](const int* P) { return f.cpIntegrate(C, P); });
    });
}

// ---------------------------------------------------------------------------
// Constraint integrator

namespace FEMIntegrator {

namespace {
struct TableSet
{
    const IntegralTable::Spec *cc, *pc, *cp;
};
// Chooses the tables by signature pair. Every pair other than 4/8 and 4/4 falls through to the
// support tables, so a new pair needs its own case. For 4/4 both sides share a basis, and one
// child table serves pc and cp.
TableSet TablesFor(unsigned tSig, unsigned cSig)
{
    if (tSig == 4 && cSig == 8)
        return {&IntegralTable::DivergenceCC, &IntegralTable::DivergenceChild, &IntegralTable::NormalChild};
    if (tSig == 4 && cSig == 4)
        return {&IntegralTable::SystemCC, &IntegralTable::SystemChild, &IntegralTable::SystemChild};
    return {&IntegralTable::SupportCC, &IntegralTable::SupportChild, &IntegralTable::BoxChild};
}
} // namespace

template <unsigned TSig, int TDeriv, unsigned CSig, int CDeriv, int CDim>
void Constraint<TSig, TDeriv, CSig, CDeriv, CDim>::init()
{
    TableSet t = TablesFor(TSig, CSig);
    _cc = IntegralTable::Get(*t.cc, this->depth < 0 ? 0 : this->depth);
    // The child tables are indexed by the coarser depth. At depth 0 or below there is none, and
    // factor() then returns 0 for the empty pointers.
    if (this->depth > 0)
    {
        _pc = IntegralTable::Get(*t.pc, this->depth - 1);
        _cp = IntegralTable::Get(*t.cp, this->depth - 1);
    }
    else
        _pc.reset(), _cp.reset();
    // Cleared so that a repeated init() does not count the weights twice.
    _weightedIndices.clear();
    for (int a = 0; a < TDerivs; a++)
        for (int b = 0; b < CDerivs; b++)
        {
            WeightedIndices w;
            w.testDerivative = static_cast<unsigned>(a);
            w.constraintDerivative = static_cast<unsigned>(b);
            for (int c = 0; c < CDim; c++)
                if (derivativeWeights[c][a][b] > 0)
                    w.componentWeights.emplace_back(static_cast<unsigned>(c), derivativeWeights[c][a][b]);
            if (!w.componentWeights.empty())
                _weightedIndices.push_back(std::move(w));
        }
}

template <unsigned TSig, int TDeriv, unsigned CSig, int CDeriv, int CDim>
double Constraint<TSig, TDeriv, CSig, CDeriv, CDim>::factor(int type, int i1, int i2, int a, int b) const
{
    switch (type)
    {
    case CC:
        return _cc ? _cc->value(i1, i2, a, b) : 0;
    case PC:
        return _pc ? _pc->value(i1, i2, a, b) : 0;
    case CP:
        // The table keeps the coarser function first. In the cp case that is the constraint, so
        // both the offsets and the derivative orders are swapped.
        return _cp ? _cp->value(i2, i1, b, a) : 0;
    default:
        std::fprintf(stderr, "[ERORR] FEMIntegrator::Test::Constraint::_integral: Undefined integration type\n");
        throw InternalError("FEMIntegrator::Test::Constraint::_integral: Undefined integration type");
    }
}

template <unsigned TSig, int TDeriv, unsigned CSig, int CDeriv, int CDim>
typename Constraint<TSig, TDeriv, CSig, CDeriv, CDim>::Value
Constraint<TSig, TDeriv, CSig, CDeriv, CDim>::_integrate(int type, const int off1[3], const int off2[3]) const
{
    Value result;
    // Without weighted pairs the loop below never reaches factor(), so this call makes a wrong
    // type throw in that case too.
    if (type != CC && type != PC && type != CP)
        factor(type, 0, 0, 0, 0);
    for (const WeightedIndices& w : _weightedIndices)
    {
        int ta[3], cb[3];
        Unpack(w.testDerivative, TDeriv, ta);
        Unpack(w.constraintDerivative, CDeriv, cb);
        double v = factor(type, off1[2], off2[2], ta[2], cb[2]);
        // Once one axis gives zero the product stays zero and the other lookups are skipped.
        if (v != 0)
            v *= factor(type, off1[1], off2[1], ta[1], cb[1]);
        if (v != 0)
            v *= factor(type, off1[0], off2[0], ta[0], cb[0]);
        for (const auto& cw : w.componentWeights)
            result[static_cast<int>(cw.first)] += cw.second * v;
    }
    return result;
}

template <unsigned TSig, int TDeriv, unsigned CSig, int CDeriv>
ScalarConstraint<TSig, TDeriv, CSig, CDeriv>::ScalarConstraint(std::initializer_list<double> weights)
{
    constexpr int DMax = TDeriv;
    std::vector<double> w(weights);
    // Surplus weights beyond order TDeriv are ignored; an empty list leaves all weights at zero.
    size_t use = w.size() < size_t(DMax + 1) ? w.size() : size_t(DMax + 1);
    if (!use)
        return;
    int m[3] = {0, 0, 0};
    auto pack = [](const int d[3]) { return (d[0] * (TDeriv + 1) + d[1]) * (TDeriv + 1) + d[2]; };
    std::function<void(int, size_t)> step = [&](int remaining, size_t wi) {
        int p = pack(m);
        // Test and constraint take the same packed derivative, which requires CDeriv == TDeriv.
        // With weights {w0, w1} and TDeriv = 1, w0 lands at [0][0] and w1 at [4][4], [2][2] and
        // [1][1], the x, y and z derivatives.
        this->derivativeWeights[0][p][p] += w[wi];
        if (remaining > 0)
            for (int k = 0; k < 3; k++)
            {
                m[k]++;
                step(remaining - 1, wi + 1);
                m[k]--;
            }
    };
    step(static_cast<int>(use) - 1, 0);
}

// The member definitions live in this source file, so each combination used elsewhere must be
// instantiated here.
template class Constraint<4, 1, 8, 0, 3>;
template class Constraint<4, 1, 4, 1, 1>;
template class Constraint<4, 0, 0, 0, 1>;
template class ScalarConstraint<4, 1, 4, 1>;
template class ScalarConstraint<4, 0, 0, 0>;

} // namespace FEMIntegrator

} // namespace surface_fit

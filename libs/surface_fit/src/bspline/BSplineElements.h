#pragma once

// One-dimensional uniform B-splines on [0,1], one family per depth: FEM signatures,
// polynomial pieces, and the exact integer element tables with boundary folding,
// refinement and differentiation.
//
// Index conventions at depth d (res = 2^d, cell i = [i/res, (i+1)/res)):
//   degree 0, index o: 1 on cell o                      (valid 0 .. res-1)
//   degree 1, index o: hat at corner o/res, cells o-1, o (valid 0 .. res)
//   degree 2, index o: centred on cell o, cells o-1..o+1 (valid 0 .. res-1)

#include <array>
#include <vector>

namespace surface_fit {

enum class BoundaryType
{
    Free = 0,
    Dirichlet = 1,
    Neumann = 2
};

constexpr unsigned FEMSignature(unsigned degree, BoundaryType b) { return degree * 3 + static_cast<unsigned>(b); }
constexpr unsigned SignatureDegree(unsigned s) { return s / 3; }
constexpr BoundaryType SignatureBType(unsigned s) { return static_cast<BoundaryType>(s % 3); }

// Polynomial of degree D, constant term first.
template <int D>
struct Polynomial
{
    double coefficients[D + 1] = {};

    double operator()(double x) const
    {
        double v = 0;
        for (int i = D; i >= 0; i--)
            v = v * x + coefficients[i];
        return v;
    }
    Polynomial<(D > 0 ? D - 1 : 0)> derivative() const
    {
        Polynomial<(D > 0 ? D - 1 : 0)> p;
        for (int i = 1; i <= D; i++)
            p.coefficients[i - 1] = i * coefficients[i];
        return p;
    }
    // Piece i of the cardinal B-spline of degree D in the local cell coordinate.
    static Polynomial BSplineComponent(int i);
    static void BSplineComponentValues(double x, double* values)
    {
        for (int i = 0; i <= D; i++)
            values[i] = BSplineComponent(i)(x);
    }
    static void BinomialCoefficients(int b[D + 1])
    {
        b[0] = 1;
        for (int i = 1; i <= D; i++)
            b[i] = b[i - 1] * (D - i + 1) / i;
    }
};

template <int D>
Polynomial<D> Polynomial<D>::BSplineComponent(int i)
{
    Polynomial<D> p;
    if (D == 0)
        p.coefficients[0] = 1;
    else if (D == 1)
    {
        if (i == 0)
            p.coefficients[1] = 1; // t
        else
            p.coefficients[0] = 1, p.coefficients[D] = -1; // 1 - t
    }
    else if (D == 2)
    {
        if (i == 0)
            p.coefficients[2] = 0.5; // t^2 / 2
        else if (i == 1)
            p.coefficients[0] = 0.5, p.coefficients[1] = 1, p.coefficients[2] = -1; // (-2t^2 + 2t + 1) / 2
        else
            p.coefficients[0] = 0.5, p.coefficients[1] = -1, p.coefficients[2] = 0.5; // (1 - t)^2 / 2
    }
    return p;
}

// A piecewise-constant function: pieces added from their start positions on.
struct PPolynomial0
{
    struct Piece
    {
        double start;
        Polynomial<0> p;
    };
    std::vector<Piece> pieces;
    double operator()(double x) const
    {
        double v = 0;
        for (const Piece& piece : pieces)
            if (piece.start <= x)
                v += piece.p(x);
        return v;
    }
    // The box of half-width r.
    static PPolynomial0 BSpline(double r)
    {
        PPolynomial0 b;
        Polynomial<0> plus, minus;
        plus.coefficients[0] = 1;
        minus.coefficients[0] = -1;
        b.pieces = {{-r, plus}, {r, minus}};
        return b;
    }
};

// Overlap of a child-depth function (degree C) with the parent-depth functions
// (degree P): parent index range relative to child >> 1, by child parity.
template <int C, int P>
struct BSplineOverlapSizes;
template <>
struct BSplineOverlapSizes<1, 1>
{
    static constexpr int ParentOverlapStart[2] = {-1, 0};
    static constexpr int ParentOverlapEnd[2] = {1, 1};
};
template <>
struct BSplineOverlapSizes<1, 2>
{
    static constexpr int ParentOverlapStart[2] = {-2, -1};
    static constexpr int ParentOverlapEnd[2] = {1, 1};
};
template <>
struct BSplineOverlapSizes<2, 1>
{
    static constexpr int ParentOverlapStart[2] = {-1, 0};
    static constexpr int ParentOverlapEnd[2] = {1, 2};
};

// Per-cell integer coefficients of components 0..D.
template <int D>
using BSplineElementCoefficients = std::array<int, D + 1>;

// One function as coefficient[cell][component] / denominator.
template <int D>
class BSplineElements : public std::vector<BSplineElementCoefficients<D>>
{
public:
    int denominator = 1;

    BSplineElements() = default;
    BSplineElements(int res, int offset, BoundaryType boundary);

    // The same function on the next finer depth (2 * res cells).
    void upSample(BSplineElements& high) const;

    int resolution() const { return static_cast<int>(this->size()); }

private:
    // Adds sign times the unfolded function of index `offset`; true when it touched a cell.
    bool place(int offset, int sign);
};

template <int D>
BSplineElements<D>::BSplineElements(int res, int offset, BoundaryType boundary)
{
    denominator = 1;
    this->assign(static_cast<size_t>(res), BSplineElementCoefficients<D>{});
    if (D == 1 && boundary == BoundaryType::Dirichlet && offset % res == 0)
        return;
    place(offset, 1);
    if (boundary == BoundaryType::Free)
        return;
    for (int o = offset - 2 * res; place(o, 1); o -= 2 * res)
        ;
    for (int o = offset + 2 * res; place(o, 1); o += 2 * res)
        ;
    if (D == 1 && offset % res == 0)
        return;
    int sign = boundary == BoundaryType::Dirichlet ? -1 : 1;
    int m1 = D == 1 ? -offset : -1 - offset;
    int m2 = D == 1 ? 2 * res - offset : 2 * res - 1 - offset;
    place(m1, sign);
    for (int o = m1 - 2 * res; place(o, sign); o -= 2 * res)
        ;
    place(m2, sign);
    for (int o = m2 + 2 * res; place(o, sign); o += 2 * res)
        ;
}

template <int D>
bool BSplineElements<D>::place(int offset, int sign)
{
    const int k = (D + 1) / 2;
    const int res = resolution();
    bool touched = false;
    for (int i = 0; i <= D; i++)
    {
        int cell = offset - k + i;
        if (cell >= 0 && cell < res)
        {
            (*this)[static_cast<size_t>(cell)][static_cast<size_t>(i)] += sign;
            touched = true;
        }
    }
    return touched;
}

template <int D>
void BSplineElements<D>::upSample(BSplineElements& high) const
{
    const int res = resolution();
    high.assign(static_cast<size_t>(2 * res), BSplineElementCoefficients<D>{});
    for (int i = 0; i < res; i++)
    {
        const auto& c = (*this)[static_cast<size_t>(i)];
        auto& l = high[static_cast<size_t>(2 * i)];
        auto& r = high[static_cast<size_t>(2 * i + 1)];
        if (D == 0)
        {
            l[0] = c[0];
            r[0] = c[0];
        }
        else if (D == 1)
        {
            l[0] = c[0] + c[1], l[1] = 2 * c[1];
            r[0] = 2 * c[0], r[1] = c[0] + c[1];
        }
        else if (D == 2)
        {
            l[0] = c[0] + 3 * c[1], l[1] = 3 * c[1] + c[2], l[2] = c[1] + 3 * c[2];
            r[0] = 3 * c[0] + c[1], r[1] = c[0] + 3 * c[1], r[2] = 3 * c[1] + c[2];
        }
    }
    high.denominator = denominator * (1 << D);
}

// Derivative of a degree-1 table with respect to the local cell coordinate.
template <int D1, int D2>
struct Differentiator;
template <>
struct Differentiator<1, 0>
{
    static void Differentiate(const BSplineElements<1>& in, BSplineElements<0>& out)
    {
        out.assign(in.size(), BSplineElementCoefficients<0>{});
        for (size_t i = 0; i < in.size(); i++)
            out[i][0] = in[i][0] - in[i][1];
        out.denominator = in.denominator;
    }
};

} // namespace surface_fit

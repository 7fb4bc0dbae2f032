/*
 * Checks the multigrid solver from the bottom up, each layer against an independent answer: sparse
 * products and conjugate gradients against Eigen, stencils and constraints against direct spline
 * integrals, sliced Gauss-Seidel against plain sequential passes. Most tests build a small tree
 * over sphere samples, set validity flags directly or through a tree call, then index flat
 * coefficient arrays by sorted node position. The later tests run whole solves and read the
 * printed residual lines, whose indentation gives the depth and whose last bracket gives the
 * iteration count.
 */
#include <gtest/gtest.h>

#include <Eigen/Sparse>
#include <omp.h>
#include <cmath>
#include <random>
#include <set>
#include <sstream>

#include "TreeTestUtil.h"
#include "fem/PointInterpolation.h"
#include "solver/SolveCG.h"
#include "solver/SolverInfo.h"

using namespace surface_fit;
using namespace sftest;

namespace {
using ESparse = Eigen::SparseMatrix<double, Eigen::RowMajor>;

// Keeps each entry with probability density, in ascending column order. The last row gets an entry
// in the last column whatever the seed: the matrix is sized by rows alone, so this is what
// guarantees that column cols - 1 really occurs. A value is drawn only for a kept entry, so
// changing the density changes the whole random sequence.
SparseMatrix Random(int rows, int cols, double density, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1), v(-1, 1);
    SparseMatrix m;
    m.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; r++)
    {
        std::vector<std::pair<int, double>> entries;
        for (int c = 0; c < cols; c++)
            if (u(rng) < density || (r == rows - 1 && c == cols - 1))
                entries.emplace_back(c, v(rng));
        m.setRowSize(r, entries.size());
        for (size_t k = 0; k < entries.size(); k++)
            m[static_cast<size_t>(r)][k] = {entries[k].first, entries[k].second};
    }
    return m;
}

// The column count comes from the caller because rows() is the only dimension read from the
// matrix. setFromTriplets adds up triplets at the same position, so a column stored twice in a row
// shows as one summed entry.
ESparse ToEigen(const SparseMatrix& m, int cols)
{
    ESparse e(static_cast<int>(m.rows()), cols);
    std::vector<Eigen::Triplet<double>> t;
    for (size_t r = 0; r < m.rows(); r++)
        for (const MatrixEntry* x = m.begin(r); x != m.end(r); x++)
            t.emplace_back(static_cast<int>(r), int(x->column), double(x->value)); // packed fields: by value
    e.setFromTriplets(t.begin(), t.end());
    return e;
}

// Compares dense copies, so the order of entries within a row and explicitly stored zeros make no
// difference. A failed ASSERT leaves only this helper, and the calling test goes on.
void ExpectSame(const SparseMatrix& m, const ESparse& e)
{
    ASSERT_EQ(static_cast<int>(m.rows()), e.rows());
    Eigen::MatrixXd d = ToEigen(m, static_cast<int>(e.cols())).toDense(), de = e.toDense();
    EXPECT_LT((d - de).cwiseAbs().maxCoeff(), 1e-12);
}

// Gives a matrix the call form that SolveCG is handed. It holds a reference, so the matrix must
// outlive the operator; the temporaries below live just for one solve.
struct MatrixOp
{
    const SparseMatrix& m;
    void operator()(const double* in, double* out) const { m.multiply(in, out); }
};

// Value of the signature-4 function of node n at p (brute force).
double Hat(const FEMTree& tree, const RegularTreeNode* n, const Point3D& p)
{
    int d, o[3];
    tree.localDepthAndOffset(n, d, o);
    // A product of three tents, each 1 at the node's grid point and 0 one cell away. With d = 2,
    // offset 1 and coordinate 0.3 the factor is 1 - |0.3 * 4 - 1| = 0.8; the max cuts off
    // everything beyond the neighbouring grid points.
    double v = 1;
    for (int a = 0; a < 3; a++)
        v *= std::max(0.0, 1 - std::fabs(p[a] * std::ldexp(1.0, d) - o[a]));
    return v;
}
} // namespace

TEST(SparseMatrixTest, TransposeProductMultiplyAgainstEigen)
{
    SparseMatrix a = Random(30, 20, 0.2, 1), b = Random(20, 25, 0.25, 2);
    ESparse ea = ToEigen(a, 20), eb = ToEigen(b, 25);
    SparseMatrix at = a.transpose();
    ExpectSame(at, ESparse(ea.transpose()));
    SparseMatrix ab = a * b;
    ExpectSame(ab, ESparse(ea * eb));
    std::vector<double> x(20), y(30, 1.0);
    for (int i = 0; i < 20; i++)
        x[static_cast<size_t>(i)] = std::sin(i);
    // y starts at 1 rather than 0, so a product that was added to the old contents instead of
    // replacing them would show up as an error of 1.
    a.multiply(x.data(), y.data(), 0);
    Eigen::VectorXd ex = Eigen::Map<Eigen::VectorXd>(x.data(), 20), ey = ea * ex;
    for (int i = 0; i < 30; i++)
    {
        EXPECT_NEAR(y[static_cast<size_t>(i)], ey[i], 1e-12);
    }
    std::vector<double> z(30, 2.0);
    // With 3 as the last argument the product is subtracted from what the output holds, hence 2 -
    // ey below.
    a.multiply(x.data(), z.data(), 3);
    for (int i = 0; i < 30; i++)
    {
        EXPECT_NEAR(z[static_cast<size_t>(i)], 2.0 - ey[i], 1e-12);
    }
    // Twice transposed: same entries, rows in ascending column order.
    SparseMatrix att = at.transpose();
    ExpectSame(att, ea);
    for (size_t r = 0; r < att.rows(); r++)
        for (const MatrixEntry* e = att.begin(r); e + 1 < att.end(r); e++)
        {
            EXPECT_LT(e->column, (e + 1)->column);
        }
    // Empty matrix and empty rows.
    SparseMatrix empty;
    empty.resize(0);
    EXPECT_EQ(empty.transpose().rows(), 0u);
    SparseMatrix holes;
    holes.resize(2);
    std::vector<double> dR(2, 5);
    // Neither row has an entry, so there is no diagonal to work from; the preset 5 must be
    // overwritten with 0. The row index 2 tried next is one past the end and has to throw.
    holes.setDiagonalR(dR.data());
    EXPECT_EQ(dR[0], 0);
    EXPECT_THROW(holes.setRowSize(2, 1), InternalError);
    SparseMatrix wide = Random(5, 40, 0.3, 9);
    EXPECT_THROW(wide * b, InternalError); // 40 columns against 20 rows
}

TEST(SparseMatrixTest, ConjugateGradientsMatchEigenAndStopAtCaps)
{
    // SPD: A = B^T B + I.
    SparseMatrix b = Random(40, 40, 0.1, 3);
    ESparse eb = ToEigen(b, 40);
    ESparse ea = ESparse(eb.transpose() * eb);
    // B^T B alone may be singular. Adding the identity keeps every eigenvalue at 1 or more, so the
    // matrix is positive definite for any B. coeffRef inserts a diagonal entry where the product
    // has none, which is why the matrix is compressed again afterwards.
    for (int i = 0; i < 40; i++)
        ea.coeffRef(i, i) += 1;
    ea.makeCompressed();
    // Rows are copied in Eigen's ascending column order, so the diagonal is not moved to the
    // front. That is enough here, since MatrixOp uses nothing but the product.
    SparseMatrix a;
    a.resize(40);
    for (int r = 0; r < 40; r++)
    {
        std::vector<std::pair<int, double>> row;
        for (ESparse::InnerIterator it(ea, r); it; ++it)
            row.emplace_back(static_cast<int>(it.col()), it.value());
        a.setRowSize(r, row.size());
        for (size_t k = 0; k < row.size(); k++)
            a[static_cast<size_t>(r)][k] = {row[k].first, row[k].second};
    }
    std::vector<double> rhs(40), x(40, 0.);
    for (int i = 0; i < 40; i++)
        rhs[static_cast<size_t>(i)] = std::cos(i);
    int its = SolveCG(MatrixOp{a}, 40, rhs.data(), 200, x.data(), 1e-12);
    EXPECT_GT(its, 0);
    EXPECT_LE(its, 200);
    Eigen::ConjugateGradient<ESparse, Eigen::Lower | Eigen::Upper> cg;
    cg.setTolerance(1e-14);
    cg.compute(ea);
    Eigen::VectorXd ex = cg.solve(Eigen::Map<Eigen::VectorXd>(rhs.data(), 40));
    for (int i = 0; i < 40; i++)
    {
        EXPECT_NEAR(x[static_cast<size_t>(i)], ex[i], 1e-8);
    }
    // Caps: solved start -> 0; eps >= 1 -> 0; 0 iterations -> 0; a cap of 3.
    std::vector<double> exact(40);
    a.multiply(x.data(), exact.data());
    // The right-hand side was just computed as A * x, so x already solves it. The solve must
    // return 0 iterations and leave x unchanged to the last bit, not merely close to it.
    std::vector<double> keep = x;
    EXPECT_EQ(SolveCG(MatrixOp{a}, 40, exact.data(), 200, x.data(), 1e-12), 0);
    EXPECT_EQ(x, keep);
    std::vector<double> y(40, 0.);
    EXPECT_EQ(SolveCG(MatrixOp{a}, 40, rhs.data(), 200, y.data(), 1.0), 0);
    EXPECT_EQ(SolveCG(MatrixOp{a}, 40, rhs.data(), 0, y.data(), 1e-12), 0);
    // The accuracy of 1e-12 is the same as in the full solve above, so a return of exactly 3 shows
    // that the cap ended the run.
    EXPECT_EQ(SolveCG(MatrixOp{a}, 40, rhs.data(), 3, y.data(), 1e-12), 3);
    SparseMatrix none;
    // Size 0 must end before any iteration, even though the vectors passed in are not empty.
    EXPECT_EQ(SolveCG(MatrixOp{none}, 0, rhs.data(), 3, y.data(), 1e-12), 0);
}

TEST(Stencils, InteriorEntriesEqualDirectIntegrals)
{
    for (int depth = 3; depth <= 5; depth++)
    {
        FEMIntegrator::System F({0.0, 1.0});
        F.depth = depth;
        F.init();
        BaseFEMIntegrator::System::CCStencil s;
        F.setStencil(s);
        int o[3] = {3, 4, 3}; // an interior node other than the centre
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 3; k++)
                {
                    int n[3] = {o[0] - 1 + i, o[1] - 1 + j, o[2] - 1 + k};
                    // The weights {0, 1} leave out the product of values and keep the product of
                    // gradients. For each axis a the integral splits into three one-dimensional
                    // ones: both functions are differentiated along a and taken as values along
                    // the other two, and the three products are added.
                    double direct = 0;
                    for (int a = 0; a < 3; a++)
                    {
                        double t = 1;
                        for (int b = 0; b < 3; b++)
                            t *= BSplineDot(4, 4, a == b, a == b, depth, o[b], depth, n[b]);
                        direct += t;
                    }
                    EXPECT_NEAR(s(i, j, k), direct, 1e-9) << depth;
                    EXPECT_NEAR(F.ccIntegrate(o, n), direct, 1e-9);
                }
        FEMIntegrator::DivergenceConstraint D;
        // Pairs component a of the vector field with the derivative of the test function along
        // axis a. The middle index 4, 2 or 1 selects axis 0, 1 or 2, as the brute-force sum in the
        // Constraints test spells out.
        D.derivativeWeights[0][4][0] = D.derivativeWeights[1][2][0] = D.derivativeWeights[2][1][0] = 1;
        D.depth = depth;
        D.init();
        DivergenceStencils::CCStencil ds;
        DivergenceStencils::SetStencil(D, ds);
        int c = (1 << depth) / 2;
        for (int i = 0; i < 4; i++)
        {
            // Stencil index i stands for offset c - 2 + i along an axis. The fixed offsets c - 1
            // and c are therefore indices 1 and 2, which is where ds(i, 1, 2) is read below.
            int n[3] = {c - 2 + i, c - 1, c};
            int t[3] = {c, c, c};
            Point3D v = D.ccIntegrate(t, n);
            double x = BSplineDot(4, 8, 1, 0, depth, c, depth, n[0]) * BSplineDot(4, 8, 0, 0, depth, c, depth, n[1]) *
                       BSplineDot(4, 8, 0, 0, depth, c, depth, n[2]);
            EXPECT_NEAR(v[0], x, 1e-12);
            EXPECT_NEAR(ds(i, 1, 2)[0], x, 1e-12);
        }
        // Boundary test offsets give zero.
        int zero[3] = {0, c, c};
        EXPECT_EQ(D.ccIntegrate(zero, zero)[0], 0);
    }
    // Down-sampling stencils of signature 4.
    FEMIntegrator::RestrictionProlongation<4> rp;
    rp.depth = 4;
    rp.init();
    BaseFEMIntegrator::RestrictionProlongation::DownSampleStencils ds;
    rp.setStencils(ds);
    // The first index triple is the child's parity along each axis, the second the coarse
    // neighbour. An even child sits on a coarse grid point and gives it everything; an odd one
    // lies halfway between two and gives each half. Odd on all three axes means eight neighbours
    // with 0.5 * 0.5 * 0.5 = 0.125 each.
    EXPECT_EQ(ds(0, 0, 0)(0, 0, 0), 1);
    EXPECT_EQ(ds(0, 0, 0)(1, 0, 0), 0);
    for (int i = 0; i < 8; i++)
    {
        EXPECT_EQ(ds(1, 1, 1).flat(i), 0.125);
    }
    EXPECT_EQ(ds(1, 0, 0)(0, 0, 0), 0.5);
    EXPECT_EQ(ds(1, 0, 0)(1, 0, 0), 0.5);
    BaseFEMIntegrator::RestrictionProlongation::UpSampleStencil us;
    rp.setStencil(us);
    // The same weights seen from the coarse node: index 1 is its own grid point, and each axis on
    // which the fine node is one step off halves the weight, so (0, 0, 1) gives 0.5 * 0.5 = 0.25.
    EXPECT_EQ(us(1, 1, 1), 1);
    EXPECT_EQ(us(0, 1, 1), 0.5);
    EXPECT_EQ(us(0, 0, 1), 0.25);
    EXPECT_EQ(us(0, 0, 0), 0.125);
    // Weight lists.
    FEMIntegrator::System constantFree({1.0, 0.0});
    // A weight on the values gives a constant function non-zero energy, while a weight on
    // gradients alone does not see constants.
    EXPECT_FALSE(constantFree.vanishesOnConstants());
    EXPECT_TRUE(FEMIntegrator::System({0.0, 1.0}).vanishesOnConstants());
    // Of the three weights only the first yields an entry: the second is zero, and the third,
    // though 7, lies past the first derivatives and is dropped.
    FEMIntegrator::ScalarConstraint<4, 1, 4, 1> sc({1.0, 0.0, 7.0});
    sc.depth = 2;
    sc.init();
    ASSERT_EQ(sc.weightedIndices().size(), 1u);
    EXPECT_EQ(sc.weightedIndices()[0].testDerivative, 0u);
}

TEST(LevelTransfer, UpAndDownSamplingAreAdjoint)
{
    SphereTree s(400, 5, 3);
    FEMTree& tree = s.tree;
    // Has to come before the transfers and sums below, because IsValidFEM1Node is asked about
    // every node that enters them.
    tree._setFEM1ValidityFlags();
    size_t n = static_cast<size_t>(tree.nodesSize());
    for (int h = 1; h <= 4; h++)
    {
        std::vector<double> x(n, 0.), y(n, 0.);
        std::mt19937 rng(h);
        std::uniform_real_distribution<double> u(-1, 1);
        for (int i = tree.nodesBegin(h - 1); i < tree.nodesEnd(h - 1); i++)
            x[static_cast<size_t>(i)] = u(rng);
        for (int i = tree.nodesBegin(h); i < tree.nodesEnd(h); i++)
            y[static_cast<size_t>(i)] = u(rng);
        // Both transfers add to what the target depth already holds. Working on copies lets the
        // sums below subtract the input and keep just the transferred part.
        std::vector<double> up = x, down = y;
        FEMIntegrator::RestrictionProlongation<4> rp;
        tree._upSample(rp, h, up.data());
        tree._downSample(rp, h, down.data());
        // Adjoint means that the fine-level product of up(x) with y equals the coarse-level
        // product of x with down(y). Random values make a wrong or missing weight in either
        // direction show up as a difference between the two sums.
        double lhs = 0, rhs = 0;
        for (int i = tree.nodesBegin(h); i < tree.nodesEnd(h); i++)
            if (FEMTree::IsValidFEM1Node(tree.sortedNodes()[i]))
                lhs += (up[static_cast<size_t>(i)] - x[static_cast<size_t>(i)]) * y[static_cast<size_t>(i)];
        for (int i = tree.nodesBegin(h - 1); i < tree.nodesEnd(h - 1); i++)
            if (FEMTree::IsValidFEM1Node(tree.sortedNodes()[i]))
                rhs += x[static_cast<size_t>(i)] * (down[static_cast<size_t>(i)] - y[static_cast<size_t>(i)]);
        EXPECT_NEAR(lhs, rhs, 1e-10 * (1 + std::fabs(lhs))) << h;
        // Two zero sums would agree without proving anything. At h = 1 that is expected, as depth
        // 0 has no valid node, so a non-zero value is demanded from h = 2 on.
        if (h > 1)
        {
            EXPECT_NE(lhs, 0);
        }
    }
    // highDepth <= 0: untouched.
    std::vector<double> z(n, 1.0);
    FEMIntegrator::RestrictionProlongation<4> rp;
    tree._upSample(rp, 0, z.data());
    tree._downSample(rp, 0, z.data());
    for (double v : z)
    {
        EXPECT_EQ(v, 1.0);
    }
}

TEST(Constraints, EqualBruteForceIntegralsWhenNormalsAreFinest)
{
    SphereTree s(150, 4, 2);
    FEMTree& tree = s.tree;
    // Normal field only at the finest depth (the density puts some coarser; replace).
    SparseNodeData<Point3D> normals;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = tree.nodesBegin(tree.maxDepth()); i < tree.nodesEnd(tree.maxDepth()); i += 3)
        normals[tree.sortedNodes()[i]] = Point3D(u(rng), u(rng), u(rng));
    DenseNodeData<double> b(static_cast<size_t>(tree.nodesSize()));
    FEMIntegrator::DivergenceConstraint F;
    F.derivativeWeights[0][4][0] = F.derivativeWeights[1][2][0] = F.derivativeWeights[2][1][0] = 1;
    tree._addFEMConstraints(F, normals, b.data(), tree.maxDepth());
    for (int i = 0; i < tree.nodesSize(); i += 7)
    {
        const RegularTreeNode* n = tree.sortedNodes()[i];
        if (!FEMTree::IsValidFEM1Node(n))
            continue;
        int d, o[3];
        tree.localDepthAndOffset(n, d, o);
        // Each checked node is integrated directly against every finest normal, even when its own
        // depth d is coarser. The reference thus passes through no intermediate depth, whatever
        // route the tree takes to its coarse constraints.
        double expected = 0;
        for (int j = tree.nodesBegin(tree.maxDepth()); j < tree.nodesEnd(tree.maxDepth()); j++)
        {
            const RegularTreeNode* m = tree.sortedNodes()[j];
            const Point3D* v = normals(m);
            if (!v || !FEMTree::IsValidFEM2Node(m))
                continue;
            int e, q[3];
            tree.localDepthAndOffset(m, e, q);
            for (int a = 0; a < 3; a++)
            {
                double t = (*v)[a];
                // Component a of the normal meets the derivative along axis a, so just the factor
                // with k == a is differentiated. The loop stops once the product is zero, which is
                // the usual case for functions that do not overlap.
                for (int k = 0; k < 3 && t != 0; k++)
                    t *= BSplineDot(4, 8, a == k, 0, d, o[k], e, q[k]);
                expected += t;
            }
        }
        EXPECT_NEAR(b[i], expected, 1e-9 * (1 + std::fabs(expected))) << "node " << i << " depth " << d;
    }
}

TEST(SystemRows, SymmetricDiagonalFirstAndColoursDecoupled)
{
    SphereTree s(400, 5, 3);
    FEMTree& tree = s.tree;
    // Point terms are included so that symmetry and colouring are checked on the full matrix, not
    // on the regular stencil part alone. The unique_ptr takes over the raw pointer returned here.
    std::unique_ptr<FEMTree::InterpolationInfo> iInfo(
        FEMTree::InitializeApproximatePointInterpolationInfo(tree, s.samples, {0.5, 2.0}, {2.0}, true, 1));
    for (int depth = 2; depth <= 5; depth++)
    {
        FEMIntegrator::System F({0.0, 1.0});
        SparseMatrix m = tree.systemMatrix(F, depth, iInfo.get());
        int begin = tree.nodesBegin(depth);
        ASSERT_EQ(static_cast<int>(m.rows()), tree.nodesEnd(depth) - begin);
        if (!m.rows())
            continue; // every node of this depth is a ghost
        ESparse e = ToEigen(m, static_cast<int>(m.rows()));
        Eigen::MatrixXd dense = e.toDense();
        EXPECT_LT((dense - dense.transpose()).cwiseAbs().maxCoeff(), 1e-9 * dense.cwiseAbs().maxCoeff());
        // The diagonal leads each non-empty row, out of column order. Row and column numbers count
        // from the first node of the depth, so row r must start with column r.
        for (size_t r = 0; r < m.rows(); r++)
            if (m.rowSize(r))
            {
                EXPECT_EQ(m.begin(r)->column, static_cast<int>(r));
            }
        // Rows of one colour are relaxed as if independent, so none may have an entry in the
        // column of another row of its own set. The diagonal is the one exception.
        std::vector<std::vector<int>> colours;
        tree._setMultiColorIndices(begin, tree.nodesEnd(depth), colours);
        ASSERT_EQ(colours.size(), 8u);
        size_t coloured = 0;
        for (const auto& set : colours)
        {
            coloured += set.size();
            std::set<int> members(set.begin(), set.end());
            for (int r : set)
                for (const MatrixEntry* x = m.begin(static_cast<size_t>(r)); x != m.end(static_cast<size_t>(r)); x++)
                    if (x->column != r)
                    {
                        EXPECT_EQ(members.count(x->column), 0u) << "same-colour rows couple";
                    }
        }
        // The sets must add up to exactly the valid nodes, which are also the non-empty rows: a
        // forgotten row would never be relaxed, and a row without entries must not be coloured.
        EXPECT_EQ(coloured, m.nonEmptyRows());
        EXPECT_EQ(coloured, tree.validFEMNodes(depth));
    }
    // Unknowns sit at offsets 1 to 2^depth - 1 along each axis. That range is empty at depth 0 and
    // holds one offset at depth 1, so at most one node is valid there.
    EXPECT_EQ(tree.validFEMNodes(0), 0u);
    EXPECT_LE(tree.validFEMNodes(1), 1u);
}

TEST(PointConstraints, RecordsOfTwoSamplesInOneNode)
{
    SphereTree s(300, 4, 2);
    FEMTree& tree = s.tree;
    // Two samples in one active depth-4 node, weights 1 and 3, x at 0.2 / 0.6 of... use positions inside it.
    const RegularTreeNode* leaf = nullptr;
    for (int i = tree.nodesBegin(4); i < tree.nodesEnd(4) && !leaf; i++)
        if (FEMTree::IsValidSpaceNode(tree.sortedNodes()[i]))
            leaf = tree.sortedNodes()[i];
    ASSERT_NE(leaf, nullptr);
    Point3D c;
    double w;
    tree.centerAndWidth(leaf, c, w);
    std::vector<NodeAndPointSample> samples(2);
    samples[0].node = samples[1].node = const_cast<RegularTreeNode*>(leaf);
    Point3D p0 = c, p1 = c;
    p0[0] = c[0] - w * 0.3;
    p1[0] = c[0] + w * 0.1;
    // A sample stores its position already multiplied by its weight, next to the weight itself, so
    // that adding samples and dividing once gives the weighted mean.
    samples[0].sample = ProjectiveData<Point3D, double>(p0 * 1., 1.);
    samples[1].sample = ProjectiveData<Point3D, double>(p1 * 3., 3.);
    std::unique_ptr<FEMTree::ApproximatePointInterpolationInfo> info(
        FEMTree::InitializeApproximatePointInterpolationInfo(tree, samples, {0.5, 2.0}, {2.0}, true, 1));
    const DualPointInfo* r = info->pointData(leaf);
    ASSERT_NE(r, nullptr);
    // From the node centre the mean is (-0.3 + 3 * 0.1) / 4 = 0 widths, so the record lands on the
    // centre along x. Ignoring the weights would give -0.1 widths instead.
    EXPECT_NEAR(r->position[0], (p0[0] + 3 * p1[0]) / 4, 1e-15);
    EXPECT_NEAR(r->weight, 4 * 16, 1e-12); // weight sum times 2^localDepth
    // The 0.5 and 2.0 passed as the first list multiply the weight of 64, so the dual value is 0.5
    // * 2 * 64 = 64.
    EXPECT_NEAR(r->dual, 0.5 * 2.0 * r->weight, 1e-12);
    // The parent holds the same position with half the scaled weight.
    const DualPointInfo* pr = info->pointData(leaf->parent);
    ASSERT_NE(pr, nullptr);
    EXPECT_NEAR(pr->position[0], r->position[0], 1e-15);
    EXPECT_NEAR(pr->weight, r->weight / 2, 1e-12);
    // Asks for the records of another node of the same depth: the second one, or the first if the
    // second is the leaf. Both samples lie in the leaf, so the range must be empty.
    size_t b, e;
    info->range(tree.sortedNodes()[tree.nodesBegin(4) + 1] == leaf ? tree.sortedNodes()[tree.nodesBegin(4)]
                                                                    : tree.sortedNodes()[tree.nodesBegin(4) + 1],
                b, e);
    EXPECT_EQ(b, e);
    // A weight-0 sample creates nothing.
    samples.resize(1);
    samples[0].sample.weight = 0;
    std::unique_ptr<FEMTree::ApproximatePointInterpolationInfo> none(
        FEMTree::InitializeApproximatePointInterpolationInfo(tree, samples, {0.5, 2.0}, {2.0}, true, 1));
    EXPECT_EQ(none->pointData.size(), 0u);
}

TEST(GaussSeidel, SlicedWithBlockZeroEqualsFullAndBlocksMatchSequentialPasses)
{
    SphereTree s(400, 5, 3);
    FEMTree& tree = s.tree;
    tree._setFEM1ValidityFlags();
    int depth = 4;
    size_t n = static_cast<size_t>(tree.nodesSize());
    std::vector<double> constraints(n);
    for (size_t i = 0; i < n; i++)
        constraints[i] = std::sin(double(i));
    FEMIntegrator::System F({0.0, 1.0});
    F.depth = depth;
    F.init();
    PointEvaluator<4, 0> ev(depth);
    FEMTree::_SolverStats st;
    std::vector<double> a(n, 0.), b(n, 0.), c(n, 0.);
    tree._solveFullSystemGS(F, ev, depth, a.data(), nullptr, constraints.data(), 3, true, TrivialSORWeights(), st,
                            false, nullptr);
    tree._solveSlicedSystemGS(F, ev, depth, b.data(), nullptr, constraints.data(), 3, true, 0, TrivialSORWeights(), st,
                              false, nullptr);
    // Exact equality: with block size 0 the sliced solver has to do the same operations in the
    // same order as the full one, so no rounding difference is tolerated.
    EXPECT_EQ(a, b);

    // Reference of the sliced schedule: I complete passes, block after block from the
    // top slice down, each block relaxed with its own colour sets.
    const int I = 3;
    // The sorted node list counts depths and slices with an offset and an inset, so slice k of
    // this depth starts at ss[k + in] and ends at ss[k + in + 1].
    int g = depth + tree.depthOffset(), in = tree.inset(g);
    const int* ss = tree.sortedNodes().sliceStart(g);
    BaseFEMIntegrator::System::CCStencil cc;
    BaseFEMIntegrator::System::PCStencils pc;
    F.setStencil(cc);
    F.setStencils(pc);
    std::vector<double> ref(n, 0.);
    // One slice of unknowns with everything its relaxation needs. Row i belongs to node nb + i,
    // which is why the constraints and the solution are shifted by nb wherever a block is used.
    struct Block
    {
        SparseMatrix m;
        std::vector<double> d, rhs;
        std::vector<std::vector<int>> colours;
        int nb;
    };
    std::vector<Block> blocks;
    // The first and the last slice, 0 and 2^depth, are left out; at depth 4 that makes 15 blocks.
    for (int slice = 1; slice < (1 << depth); slice++)
    {
        Block bl;
        bl.nb = ss[slice + in];
        int ne = ss[slice + in + 1];
        bl.d.assign(static_cast<size_t>(ne - bl.nb), 0.);
        bl.rhs.assign(static_cast<size_t>(ne - bl.nb), 0.);
        tree._getSliceMatrixAndProlongationConstraints(F, bl.m, bl.d.data(), ev, depth, bl.nb, ne, nullptr,
                                                       bl.rhs.data(), cc, pc, nullptr);
        // The call filled rhs with the contribution of the coarser solution, and it is turned here
        // into constraint minus contribution. It does not depend on the current solution, so each
        // block is built once and reused in every pass.
        for (size_t i = 0; i < bl.rhs.size(); i++)
            bl.rhs[i] = constraints[static_cast<size_t>(bl.nb) + i] - bl.rhs[i];
        tree._setMultiColorIndices(bl.nb, ne, bl.colours);
        blocks.push_back(std::move(bl));
    }
    for (int pass = 0; pass < I; pass++)
        for (int k = static_cast<int>(blocks.size()) - 1; k >= 0; k--)
        {
            Block& bl = blocks[static_cast<size_t>(k)];
            // All blocks write into the one array ref, so a block sees the values its predecessors
            // produced in the same pass. The order from the last block to the first is therefore
            // part of the expected result.
            bl.m.gsIteration(bl.colours, bl.d.data(), bl.rhs.data(), ref.data() + bl.nb, true, true);
        }
    tree._solveSlicedSystemGS(F, ev, depth, c.data(), nullptr, constraints.data(), I, true, 1, TrivialSORWeights(), st,
                              true, nullptr);
    for (size_t i = 0; i < n; i++)
    {
        EXPECT_NEAR(c[i], ref[i], 1e-12);
    }
    EXPECT_LT(st.endResidual2, st.startResidual2);
    // Zero sweeps with norms: start and end residuals equal.
    std::vector<double> zeroX(n, 0.);
    // With no sweep nothing changes between the two residuals. As the start is all zeros, the
    // residual is the right-hand side itself, so its norm must match as well.
    tree._solveSlicedSystemGS(F, ev, depth, zeroX.data(), nullptr, constraints.data(), 0, false, 1,
                              TrivialSORWeights(), st, true, nullptr);
    EXPECT_NEAR(st.startResidual2, st.endResidual2, 1e-12 * st.startResidual2);
    EXPECT_NEAR(st.startResidual2, st.rhsNorm2, 1e-12 * st.rhsNorm2);
}

TEST(Solver, SphereSolveReducesResidualAtEveryDepthAndSeparatesInside)
{
    SphereTree s(1000, 5, 3);
    FEMTree& tree = s.tree;
    DenseNodeData<double> b(static_cast<size_t>(tree.nodesSize()));
    FEMIntegrator::DivergenceConstraint D;
    D.derivativeWeights[0][4][0] = D.derivativeWeights[1][2][0] = D.derivativeWeights[2][1][0] = 1;
    tree._addFEMConstraints(D, *s.normals, b.data(), 5);
    std::unique_ptr<FEMTree::InterpolationInfo> iInfo(FEMTree::InitializeApproximatePointInterpolationInfo(
        tree, s.samples, {0.5, 4 * s.pointWeightSum}, {4 * s.pointWeightSum}, true, 1));
    // Adds the point terms to b. It has to happen before the solve, and with the same iInfo that
    // the solve gets, so that matrix and right-hand side describe one system.
    tree.addInterpolationConstraints(b, 5, iInfo.get());
    FEMTree::SolverInfo info;
    info.iters = 8;
    info.cgAccuracy = 0.001f;
    info.showResidual = true;
    FEMIntegrator::System F({0.0, 1.0});
    testing::internal::CaptureStdout();
    DenseNodeData<double> x = tree.solveSystem(F, b, 5, info, iInfo.get());
    std::string out = testing::internal::GetCapturedStdout();
    // One line per depth 0..6, indented by 2 * depth, residuals dropping.
    std::istringstream lines(out);
    std::string line;
    int depth = 0;
    while (std::getline(lines, line))
    {
        ASSERT_EQ(line.substr(0, static_cast<size_t>(2 * depth)), std::string(static_cast<size_t>(2 * depth), ' '));
        std::string rest = line.substr(static_cast<size_t>(2 * depth));
        double rhs, start, end, ratio;
        int its;
        char kind[3];
        // The two-character limit on the label leaves room for the terminator in kind[3]. All six
        // fields must be read before any of them is used.
        ASSERT_EQ(std::sscanf(rest.c_str(), "%2s: %lf -> %lf -> %lf (%lf) [%d]", kind, &rhs, &start, &end, &ratio, &its),
                  6)
            << line;
        EXPECT_EQ(std::string(kind), depth > 0 ? "GS" : "CG");
        // Depth 0 is exempt because it has no valid node, so there is no residual that could drop.
        if (depth > 0)
        {
            EXPECT_LT(end, start) << line;
            EXPECT_EQ(its, 8);
        }
        depth++;
    }
    EXPECT_EQ(depth, 6);
    // The indicator separates the sphere's inside from its outside around the samples.
    auto value = [&](const Point3D& p) {
        // The solution is spread over the depths: its value at p is the sum over the valid nodes
        // of every depth, not of the finest alone.
        double v = 0;
        for (int i = 0; i < tree.nodesSize(); i++)
            if (FEMTree::IsValidFEM1Node(tree.sortedNodes()[i]))
                v += x[i] * Hat(tree, tree.sortedNodes()[i], p);
        return v;
    };
    // The level of the surface is taken as the plain mean of the solution at every tenth sample,
    // since the samples lie near the surface.
    double iso = 0, wsum = 0;
    for (size_t i = 0; i < s.samples.size(); i += 10)
    {
        iso += value(s.samples[i].sample.value());
        wsum += 1;
    }
    iso /= wsum;
    double inside = value(Point3D(0.5, 0.5, 0.5)), outside = value(Point3D(0.1, 0.12, 0.15));
    // Minus infinity would pass the sign test that follows, so it is ruled out first. The sign
    // test looks only at opposite sides of the level and does not care which side is the larger.
    EXPECT_GT((inside - iso) * (outside - iso), -1e300);
    EXPECT_LT((inside - iso) * (outside - iso), 0) << inside << " " << iso << " " << outside;
}

TEST(Solver, WCycleScheduleAndCycleCount)
{
    SphereTree s(300, 3, 2);
    FEMTree& tree = s.tree;
    DenseNodeData<double> b(static_cast<size_t>(tree.nodesSize()));
    FEMIntegrator::DivergenceConstraint D;
    D.derivativeWeights[0][4][0] = D.derivativeWeights[1][2][0] = D.derivativeWeights[2][1][0] = 1;
    tree._addFEMConstraints(D, *s.normals, b.data(), 2);
    FEMIntegrator::System F({0.0, 1.0});
    // Recovers the depth of each printed line from its indentation of two spaces per depth; four
    // leading spaces give 2.
    auto depthsOf = [](const std::string& out) {
        std::vector<int> depths;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            depths.push_back(static_cast<int>(line.find_first_not_of(' ') / 2));
        return depths;
    };
    FEMTree::SolverInfo info;
    info.iters = 2;
    info.showResidual = true;
    info.useWCycles = true;
    info.cascadicMode = false;
    testing::internal::CaptureStdout();
    DenseNodeData<double> x = tree.solveSystem(F, b, 2, info, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // Restriction from 2 (lines for 2, 1), prolongation to 1 (0, 1), restriction from 1 (1),
    // prolongation to 0 (0), restriction from 0 (none), prolongation to 1 (0, 1),
    // restriction from 1 (1), prolongation to 2 (0, 1, 2).
    EXPECT_EQ(depthsOf(out), (std::vector<int>{2, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 2})) << out;

    FEMTree::SolverInfo none;
    // With no cycle the solver must return its zero start and print nothing.
    none.cycleCount = 0;
    testing::internal::CaptureStdout();
    DenseNodeData<double> zero = tree.solveSystem(F, b, 2, none, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (size_t i = 0; i < zero.size(); i++)
        EXPECT_EQ(zero[static_cast<int>(i)], 0);
}

TEST(Solver, ConjugateGradientDepthsBelowCgMaxDepth)
{
    SphereTree s(300, 4, 2);
    FEMTree& tree = s.tree;
    DenseNodeData<double> b(static_cast<size_t>(tree.nodesSize()));
    FEMIntegrator::DivergenceConstraint D;
    D.derivativeWeights[0][4][0] = D.derivativeWeights[1][2][0] = D.derivativeWeights[2][1][0] = 1;
    tree._addFEMConstraints(D, *s.normals, b.data(), 4);
    FEMIntegrator::System F({0.0, 1.0});
    FEMTree::SolverInfo info;
    info.iters = 50;
    // Splits the depths between the two solvers: 0, 1 and 2 use conjugate gradients, 3 and 4
    // Gauss-Seidel.
    info.cgMaxDepth = 2;
    info.cgAccuracy = 1e-3;
    info.showResidual = true;
    testing::internal::CaptureStdout();
    tree.solveSystem(F, b, 4, info, nullptr);
    std::istringstream lines(testing::internal::GetCapturedStdout());
    std::string line;
    int depth = 0;
    while (std::getline(lines, line))
    {
        std::string rest = line.substr(line.find_first_not_of(' '));
        EXPECT_EQ(rest.substr(0, 2), depth <= 2 ? "CG" : "GS") << line;
        int its = 0;
        // The iteration count is the last bracketed number, so the search runs from the end of the
        // line.
        std::sscanf(rest.substr(rest.rfind('[')).c_str(), "[%d]", &its);
        // Depth 0 is skipped because it has no unknown to iterate on. At depth 1 there is at most
        // one valid row, so the two bounds together force exactly one iteration although iters
        // allows 50.
        if (depth >= 1 && depth <= 2)
        {
            EXPECT_LE(static_cast<unsigned long>(its), tree.validFEMNodes(depth)) << line; // capped by the valid rows
            EXPECT_GE(its, 1);
        }
        depth++;
    }
    EXPECT_EQ(depth, 5);
}

// The sliced relaxation without norms runs blocks concurrently in a dataflow
// order; it must give, bit for bit and on any thread count, what complete
// sequential passes give (block after block in sweep order, colour after colour).
TEST(GaussSeidel, SlicedRelaxationIsTheSameOnAnyThreadCount)
{
    SphereTree s(20000, 6, 4);
    FEMTree& tree = s.tree;
    tree._setFEM1ValidityFlags();
    const int depth = 6;
    size_t n = static_cast<size_t>(tree.nodesSize());
    // A non-zero coarser solution is passed in this time, so its contribution to the right-hand
    // side is covered too; the test above passes null.
    std::vector<double> constraints(n), prolonged(n);
    for (size_t i = 0; i < n; i++)
        constraints[i] = std::sin(double(i)), prolonged[i] = 0.01 * std::cos(3.0 * i);
    FEMIntegrator::System F({0.0, 1.0});
    F.depth = depth;
    F.init();
    PointEvaluator<4, 0> ev(depth);
    int g = depth + tree.depthOffset(), in = tree.inset(g);
    const int* ss = tree.sortedNodes().sliceStart(g);
    // Counts the nodes of slices 1 to 63, the ones that are relaxed. With too few of them the runs
    // on several threads would prove little about concurrent blocks.
    ASSERT_GT(ss[(1 << depth) + in] - ss[1 + in], 8000) << "too few nodes for a team";
    BaseFEMIntegrator::System::CCStencil cc;
    BaseFEMIntegrator::System::PCStencils pc;
    F.setStencil(cc);
    F.setStencils(pc);

    for (bool up : {true, false})
        for (int I : {1, 3, 8})
        {
            // Complete passes.
            std::vector<double> ref(n, 0.);
            for (int pass = 0; pass < I; pass++)
                for (int k = 0; k < (1 << depth) - 1; k++)
                {
                    // An up pass starts at the top slice: at depth 6, k = 0 gives slice 63 and k =
                    // 62 gives slice 1. A down pass visits the same slices from 1 to 63.
                    int slice = up ? (1 << depth) - 1 - k : 1 + k;
                    int nb = ss[slice + in], ne = ss[slice + in + 1];
                    // The block is built anew in each pass, which is slow but changes nothing, as
                    // neither the matrix nor the right-hand side depends on ref.
                    SparseMatrix m;
                    std::vector<double> d(static_cast<size_t>(ne - nb)), rhs(static_cast<size_t>(ne - nb));
                    tree._getSliceMatrixAndProlongationConstraints(F, m, d.data(), ev, depth, nb, ne, prolonged.data(),
                                                                   rhs.data(), cc, pc, nullptr);
                    for (size_t i = 0; i < rhs.size(); i++)
                        rhs[i] = constraints[static_cast<size_t>(nb) + i] - rhs[i];
                    std::vector<std::vector<int>> colours;
                    tree._setMultiColorIndices(nb, ne, colours);
                    m.gsIteration(colours, d.data(), rhs.data(), ref.data() + nb, up, true);
                }
            for (int threads : {1, 2, 3, 8})
            {
                std::vector<double> x(n, 0.);
                FEMTree::_SolverStats st;
                // The thread count is a global setting of the process, so it is put back after
                // each solve and does not leak into later tests.
                int saved = omp_get_max_threads();
                omp_set_num_threads(threads);
                tree._solveSlicedSystemGS(F, ev, depth, x.data(), prolonged.data(), constraints.data(), I, up, 1,
                                          TrivialSORWeights(), st, false, nullptr);
                omp_set_num_threads(saved);
                // Values are compared exactly, without a tolerance, because a block that read a
                // neighbour too early or too late could still end up close to the reference.
                // Counting the differences gives one message per run instead of one per node.
                size_t differ = 0;
                for (size_t i = 0; i < n; i++)
                    differ += x[i] != ref[i];
                EXPECT_EQ(differ, 0u) << (up ? "up" : "down") << " pass, " << I << " sweeps, " << threads
                                      << " threads";
            }
        }
}

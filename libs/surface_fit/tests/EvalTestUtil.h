#pragma once

// Fixtures and brute-force oracles of the evaluation and extraction tests.
//
// Trees are built like the pipeline builds them (samples, density, normal field,
// finalisation) from points on a known surface; coefficient fields are random or
// the hierarchical interpolant of an analytic function, so that the tests need
// no solver. The oracles sum every basis function of the tree directly.

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <omp.h>

#include "geometry/PointStream.h"
#include "tree/FEMTree.h"

namespace sfeval {

using namespace surface_fit;

inline PointAndData Oriented(const Point3D& p, const Point3D& n)
{
    MultiPointStreamData d;
    d.normal() = n;
    return PointAndData(p, d);
}

// Fibonacci points on a sphere, outward normals.
inline std::vector<PointAndData> SpherePoints(int n, const Point3D& c, double r)
{
    std::vector<PointAndData> v;
    for (int i = 0; i < n; i++)
    {
        double z = 1 - 2 * (i + 0.5) / n, rr = std::sqrt(1 - z * z), phi = i * 2.399963229728653;
        Point3D u(rr * std::cos(phi), rr * std::sin(phi), z);
        v.push_back(Oriented(c + u * r, u));
    }
    return v;
}

// A torus around the z axis (radii R > r), outward normals; uniform in the angles.
inline std::vector<PointAndData> TorusPoints(int n, const Point3D& c, double R, double r, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(0, 2 * M_PI), A(0, 1);
    std::vector<PointAndData> v;
    while (static_cast<int>(v.size()) < n)
    {
        double u = U(rng), w = U(rng);
        // Area-uniform: accept with probability (R + r cos w) / (R + r).
        if (A(rng) > (R + r * std::cos(w)) / (R + r))
            continue;
        Point3D normal(std::cos(u) * std::cos(w), std::sin(u) * std::cos(w), std::sin(w));
        Point3D p = c + Point3D(std::cos(u) * R, std::sin(u) * R, 0) + normal * r;
        v.push_back(Oriented(p, normal));
    }
    return v;
}

inline double UnitWeight(const Point3D&, MultiPointStreamData&) { return 1.0; }

// A finalised tree over the given points (already in the unit cube).
struct TestTree
{
    FEMTree tree{4096};
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> sampleData;
    std::unique_ptr<SparseNodeData<Point3D>> normals;

    TestTree(const std::vector<PointAndData>& points, int depth, int fullDepth)
    {
        std::vector<PointAndData> copy = points;
        MemoryInputPointStreamWithData stream(copy.data(), copy.size());
        FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, depth, samples, sampleData, true,
                                       tree.nodeAllocator(), tree.nodeInitializer(), UnitWeight);
        tree.renumberNodes();
        std::unique_ptr<FEMTree::DensityEstimator> density(
            tree.setDensityEstimator(samples, depth - 2 > 0 ? depth - 2 : 0, 1.5, 1));
        double pws = 0;
        normals.reset(new SparseNodeData<Point3D>(tree.setNormalField(samples, sampleData, density.get(), pws, nullptr)));
        FEMTree::HasNormalDataFunctor has{*normals};
        tree.finalizeForMultigrid(fullDepth, has, normals.get(), nullptr);
    }
};

// Hat of depth d and index f at x (Dirichlet: only 1 <= f < 2^d exist).
inline double Hat(int d, int f, double x)
{
    int res = 1 << d;
    if (f < 1 || f >= res)
        return 0;
    double t = std::fabs(x * res - f);
    return t < 1 ? 1 - t : 0;
}
// One-sided derivative of the hat at x: side -1 from the left, +1 from the right.
inline double HatSlope(int d, int f, double x, int side)
{
    int res = 1 << d;
    if (f < 1 || f >= res)
        return 0;
    double u = x * res - f + side * 1e-9;
    if (u <= -1 || u >= 1)
        return 0;
    return u < 0 ? res : -res;
}

// Every FEM-valid node with its local depth and offsets.
struct ValidNode
{
    const RegularTreeNode* node;
    int depth;
    int off[3];
};
inline std::vector<ValidNode> ValidNodes(const FEMTree& tree)
{
    tree._setFEM1ValidityFlags();
    std::vector<ValidNode> v;
    for (int i = 0; i < tree.nodesSize(); i++)
    {
        const RegularTreeNode* n = tree.sortedNodes()[i];
        if (!FEMTree::IsValidFEM1Node(n))
            continue;
        ValidNode vn;
        vn.node = n;
        tree.localDepthAndOffset(n, vn.depth, vn.off);
        v.push_back(vn);
    }
    return v;
}

// The function sum c_n B_n over every valid node, evaluated hat by hat: per depth
// the 3 x 3 x 3 hats around the point's cell are looked up by their indices.
class HatField
{
public:
    HatField(const FEMTree& tree, const DenseNodeData<double>& c)
    {
        for (const ValidNode& n : ValidNodes(tree))
        {
            _c[Key(n.depth, n.off)] += c[n.node->nodeData.nodeIndex];
            if (n.depth > _maxDepth)
                _maxDepth = n.depth;
        }
    }
    // Value at p from the depths up to maxDepth.
    double value(const Point3D& p, int maxDepth = 1 << 20) const { return evaluate(p, maxDepth)[0]; }
    // Value and gradient at p, the gradient as the mean of the one-sided derivatives.
    Point<double, 4> corner(const Point3D& p) const { return evaluate(p, 1 << 20); }

private:
    std::unordered_map<long long, double> _c;
    int _maxDepth = 0;

    static long long Key(int d, const int f[3])
    {
        return static_cast<long long>(d) | (static_cast<long long>(f[0] + 1) << 5) |
               (static_cast<long long>(f[1] + 1) << 26) | (static_cast<long long>(f[2] + 1) << 47);
    }
    Point<double, 4> evaluate(const Point3D& p, int maxDepth) const
    {
        Point<double, 4> r;
        for (int d = 0; d <= _maxDepth && d <= maxDepth; d++)
        {
            int res = 1 << d, cell[3];
            for (int a = 0; a < 3; a++)
                cell[a] = static_cast<int>(std::floor(p[a] * res));
            for (int i = -1; i <= 1; i++)
                for (int j = -1; j <= 1; j++)
                    for (int k = -1; k <= 1; k++)
                    {
                        int f[3] = {cell[0] + i, cell[1] + j, cell[2] + k};
                        if (f[0] < 1 || f[1] < 1 || f[2] < 1 || f[0] >= res || f[1] >= res || f[2] >= res)
                            continue;
                        auto it = _c.find(Key(d, f));
                        if (it == _c.end())
                            continue;
                        double h[3], g[3];
                        for (int a = 0; a < 3; a++)
                        {
                            h[a] = Hat(d, f[a], p[a]);
                            g[a] = 0.5 * (HatSlope(d, f[a], p[a], -1) + HatSlope(d, f[a], p[a], 1));
                        }
                        double c = it->second;
                        r[0] += c * h[0] * h[1] * h[2];
                        r[1] += c * g[0] * h[1] * h[2];
                        r[2] += c * h[0] * g[1] * h[2];
                        r[3] += c * h[0] * h[1] * g[2];
                    }
        }
        return r;
    }
};

// Random coefficients on the valid nodes, zero elsewhere.
inline DenseNodeData<double> RandomCoefficients(const FEMTree& tree, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> U(-1, 1);
    DenseNodeData<double> c(static_cast<size_t>(tree.nodesSize()));
    for (const ValidNode& n : ValidNodes(tree))
        c[n.node->nodeData.nodeIndex] = U(rng);
    return c;
}

// Hierarchical interpolant of g: depth by depth, each valid node takes the
// difference between g and the coarser depths' sum at its grid point.
template <class G>
DenseNodeData<double> InterpolantCoefficients(const FEMTree& tree, G&& g)
{
    DenseNodeData<double> c(static_cast<size_t>(tree.nodesSize()));
    std::vector<ValidNode> nodes = ValidNodes(tree);
    std::map<std::tuple<int, int, int, int>, double> byCell;
    std::stable_sort(nodes.begin(), nodes.end(), [](const ValidNode& a, const ValidNode& b) { return a.depth < b.depth; });
    for (const ValidNode& n : nodes)
    {
        double w = 1. / (1 << n.depth);
        Point3D p(n.off[0] * w, n.off[1] * w, n.off[2] * w);
        double coarse = 0;
        for (int e = 0; e < n.depth; e++)
        {
            int res = 1 << e, cell[3];
            for (int a = 0; a < 3; a++)
                cell[a] = static_cast<int>(std::floor(p[a] * res));
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++)
                    for (int k = 0; k < 2; k++)
                    {
                        auto it = byCell.find(std::make_tuple(e, cell[0] + i, cell[1] + j, cell[2] + k));
                        if (it != byCell.end())
                            coarse += it->second * Hat(e, cell[0] + i, p[0]) * Hat(e, cell[1] + j, p[1]) *
                                      Hat(e, cell[2] + k, p[2]);
                    }
        }
        double v = g(p) - coarse;
        c[n.node->nodeData.nodeIndex] = v;
        byCell[std::make_tuple(n.depth, n.off[0], n.off[1], n.off[2])] = v;
    }
    return c;
}

// Runs f with the OpenMP maximum thread count set to `threads`.
template <class F>
auto WithThreads(int threads, F&& f) -> decltype(f())
{
    int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    struct Restore
    {
        int n;
        ~Restore() { omp_set_num_threads(n); }
    } restore{saved};
    return f();
}

// The deepest node containing p (a leaf of the finalised tree).
inline const RegularTreeNode* LeafAt(const FEMTree& tree, const Point3D& p) { return tree.leaf(p); }

} // namespace sfeval

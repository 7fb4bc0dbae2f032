/*
 * Turns plain point lists into trees for the tests. Points are paired with a normal, wrapped in a
 * memory stream and handed to FEMTreeInitializer::Initialize, which fills the tree, its samples
 * and their data. SphereTree carries the same insertion on through renumbering, density
 * estimation, normal splatting and finalisation, in that order.
 */
#pragma once

// Small helpers for tree tests.

#include <vector>

#include "geometry/PointStream.h"
#include "tree/FEMTree.h"

namespace sftest {

using namespace surface_fit;

// Heap tree: a root with children per the predicate (depth-first), heap broods.
inline void Refine(RegularTreeNode* n, int levels)
{
    if (levels <= 0)
        return;
    // The null argument stands in for an allocator. Refine(root, 2) leaves 1 + 8 + 64 = 73 nodes.
    n->initChildren(nullptr);
    for (int c = 0; c < 8; c++)
        Refine(n->children() + c, levels - 1);
}

inline std::vector<PointAndData> PairsOf(const std::vector<Point3D>& pts, const Point3D& normal = Point3D(0, 0, 1))
{
    std::vector<PointAndData> v;
    for (const Point3D& p : pts)
    {
        MultiPointStreamData d;
        d.normal() = normal;
        v.emplace_back(p, d);
    }
    return v;
}

// With weight 1, the weight of a sample is the number of points merged into it.
inline double UnitWeight(const Point3D&, MultiPointStreamData&) { return 1.0; }

// Inserts points into a fresh tree at `depth` with weight 1 each (normals untouched).
inline size_t Insert(FEMTree& tree, const std::vector<Point3D>& pts, int depth,
                     std::vector<NodeAndPointSample>& samples, std::vector<MultiPointStreamData>& data)
{
    // The stream is given a pointer into this vector, so the vector must stay alive and unchanged
    // until Initialize returns.
    auto pairs = PairsOf(pts);
    MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
    return FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, depth, samples, data, true, tree.nodeAllocator(),
                                          tree.nodeInitializer(), UnitWeight);
}

} // namespace sftest

#include <cmath>
#include <memory>

namespace sftest {

inline std::vector<Point3D> SpherePoints(int n, double r = 0.3)
{
    std::vector<Point3D> pts;
    for (int i = 0; i < n; i++)
    {
        // Heights are the midpoints of n equal slabs, so z never reaches 1 or -1; n = 2 gives 0.5
        // and -0.5.
        double z = 1 - 2 * (i + 0.5) / n, rr = std::sqrt(1 - z * z), phi = i * 2.399963229728653;
        pts.push_back(Point3D(0.5 + r * rr * std::cos(phi), 0.5 + r * rr * std::sin(phi), 0.5 + r * z));
    }
    return pts;
}

// A finalised tree over sphere samples with outward unit normals (negated as the
// pipeline does), inserted at `depth`.
struct SphereTree
{
    FEMTree tree{4096};
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    std::unique_ptr<SparseNodeData<Point3D>> normals;
    double pointWeightSum = 0;

    SphereTree(int n, int depth, int fullDepth)
    {
        std::vector<PointAndData> pairs;
        for (const Point3D& p : SpherePoints(n))
        {
            MultiPointStreamData d;
            // The centre and 0.3 repeat the defaults of SpherePoints; a different radius there
            // would give normals that are not unit length.
            d.normal() = (p - Point3D(0.5, 0.5, 0.5)) / 0.3;
            pairs.emplace_back(p, d);
        }
        MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
        FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, depth, samples, data, true, tree.nodeAllocator(),
                                       tree.nodeInitializer(), UnitWeight);
        tree.renumberNodes();
        // The estimator is needed only for the splatting below and is freed when the constructor
        // ends.
        std::unique_ptr<FEMTree::DensityEstimator> density(tree.setDensityEstimator(samples, depth - 2, 1.5, 1));
        normals.reset(new SparseNodeData<Point3D>(
            tree.setNormalField(samples, data, density.get(), pointWeightSum, nullptr)));
        // Runs over the stored slots, not over the nodes, and must come before finalisation, which
        // receives this field.
        for (size_t i = 0; i < normals->size(); i++)
            (*normals)[static_cast<int>(i)] *= -1.;
        FEMTree::HasNormalDataFunctor has{*normals};
        tree.finalizeForMultigrid(fullDepth, has, normals.get(), nullptr);
    }
};

} // namespace sftest

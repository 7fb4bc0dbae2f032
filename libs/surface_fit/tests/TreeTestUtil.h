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

inline double UnitWeight(const Point3D&, MultiPointStreamData&) { return 1.0; }

// Inserts points into a fresh tree at `depth` with weight 1 each (normals untouched).
inline size_t Insert(FEMTree& tree, const std::vector<Point3D>& pts, int depth,
                     std::vector<NodeAndPointSample>& samples, std::vector<MultiPointStreamData>& data)
{
    auto pairs = PairsOf(pts);
    MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
    return FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, depth, samples, data, true, tree.nodeAllocator(),
                                          tree.nodeInitializer(), UnitWeight);
}

} // namespace sftest

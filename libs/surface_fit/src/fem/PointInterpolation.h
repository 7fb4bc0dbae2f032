/*
 * Supplies, per tree node, the points that pull the solution towards a target, with the terms they
 * add to the system. A caller passes a node to range() and uses the indices it gets back in
 * operator[] and in the two operator() forms. The approximate variant holds at most one point per
 * node, found through a slot table, while the exact one gives a node a run of consecutive entries.
 * In both, one pair of functors shared by all the points supplies target and weight.
 */
#pragma once

// Screened point constraints: the samples as target values of the solution.

#include <vector>

#include "tree/FEMTree.h"

namespace surface_fit {

struct DualPointInfo
{
    Point3D position;
    double weight = 0;
    double dual = 0;
};

// target * weight, whatever the point.
struct ConstraintDual
{
    // A target of 0.5 with weight 4 gives 2. The weight must match the one in SystemDual for the
    // two sides to balance at the target value.
    double target = 0, weight = 0;
    double operator()(const Point3D&) const { return target * weight; }
};

// value * weight.
struct SystemDual
{
    double weight = 0;
    double operator()(const Point3D&, double v) const { return v * weight; }
};

class FEMTree::InterpolationInfo
{
public:
    // Virtual so that either variant can be deleted through a base pointer.
    virtual ~InterpolationInfo() = default;
    // Half-open range of the node's point indices (0, 0 when none).
    virtual void range(const RegularTreeNode* node, size_t& begin, size_t& end) const = 0;
    // Constraint dual of a point.
    virtual double operator()(size_t pointIndex) const = 0;
    // System dual applied to a value at the point.
    virtual double operator()(size_t pointIndex, double value) const = 0;
    virtual DualPointInfo& operator[](size_t pointIndex) = 0;
    virtual const DualPointInfo& operator[](size_t pointIndex) const = 0;
    virtual bool constrainsDCTerm() const = 0;
};

class FEMTree::ApproximatePointInterpolationInfo : public FEMTree::InterpolationInfo
{
public:
    SparseNodeData<DualPointInfo> pointData;
    bool _constrainsDCTerm = true;
    ConstraintDual constraintDual;
    SystemDual systemDual;

    void range(const RegularTreeNode* node, size_t& begin, size_t& end) const override
    {
        // Set before the early returns, so a null node, an index outside the table or a node
        // without a slot yields an empty range.
        begin = end = 0;
        if (!node)
            return;
        int idx = node->nodeData.nodeIndex;
        if (idx < 0 || static_cast<size_t>(idx) >= pointData.indices.size())
            return;
        int slot = pointData.indices[static_cast<size_t>(idx)];
        // Slot 7 becomes the range 7 to 8, a single point; a negative slot means the node has
        // none.
        if (slot >= 0)
            begin = static_cast<size_t>(slot), end = begin + 1;
    }
    double operator()(size_t i) const override { return constraintDual(pointData[static_cast<int>(i)].position); }
    double operator()(size_t i, double v) const override
    {
        return systemDual(pointData[static_cast<int>(i)].position, v);
    }
    DualPointInfo& operator[](size_t i) override { return pointData[static_cast<int>(i)]; }
    const DualPointInfo& operator[](size_t i) const override { return pointData[static_cast<int>(i)]; }
    bool constrainsDCTerm() const override { return _constrainsDCTerm; }
};

class FEMTree::ExactPointInterpolationInfo : public FEMTree::InterpolationInfo
{
public:
    // An entry (3, 5) gives the node iData[3] and iData[4]. Both bounds must be non-negative,
    // because range() casts them to size_t.
    std::vector<std::pair<int, int>> sampleSpan; // per node index
    std::vector<DualPointInfo> iData;            // per sample
    bool _constrainsDCTerm = true;
    ConstraintDual constraintDual;
    SystemDual systemDual;

    // Stores just the functors and the flag; while sampleSpan is empty, range() finds no points
    // for any node.
    ExactPointInterpolationInfo(const ConstraintDual& c, const SystemDual& s, bool constrainsDC)
        : _constrainsDCTerm(constrainsDC), constraintDual(c), systemDual(s)
    {
    }
    void _init(const FEMTree& tree, const std::vector<NodeAndPointSample>& samples, bool unscaledWeights);

    void range(const RegularTreeNode* node, size_t& begin, size_t& end) const override
    {
        begin = end = 0;
        if (!node || node->nodeData.nodeIndex < 0 || static_cast<size_t>(node->nodeData.nodeIndex) >= sampleSpan.size())
            return;
        begin = static_cast<size_t>(sampleSpan[static_cast<size_t>(node->nodeData.nodeIndex)].first);
        end = static_cast<size_t>(sampleSpan[static_cast<size_t>(node->nodeData.nodeIndex)].second);
    }
    double operator()(size_t i) const override { return constraintDual(iData[i].position); }
    double operator()(size_t i, double v) const override { return systemDual(iData[i].position, v); }
    DualPointInfo& operator[](size_t i) override { return iData[i]; }
    const DualPointInfo& operator[](size_t i) const override { return iData[i]; }
    bool constrainsDCTerm() const override { return _constrainsDCTerm; }
};

} // namespace surface_fit

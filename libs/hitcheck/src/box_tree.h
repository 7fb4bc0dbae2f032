#pragma once

// Axis-aligned boxes with their overlap tests, the two-way box tree that every
// collision model keeps over its triangles, and the tighter bounds (oriented
// boxes, exact slab test) that queries use to prune the tree walks.

#include "triangle.h"

#include <vector>

namespace HITCHECK {

class BoxedTriangle;
class RotationState;
struct SegmentProbe;

class Box
{
public:
    // The tree keeps every box an outer bound of its triangles in exact
    // arithmetic, both as corner .. corner + size and as center -+ size / 2:
    // sizes are rounded up and cover the rounding of the centre.
    Vector3D corner; // minimum corner
    Vector3D size;   // extent along x, y, z
    Vector3D center; // corner + size * 0.5, rounded

    Box() = default;
    Box(const Vector3D& corner_, const Vector3D& size_) : corner(corner_), size(size_), center(corner_ + size_ * 0.5f)
    {
    }
    virtual ~Box() = default;

    // Touching counts as overlapping in every test.
    bool intersect(const Vector3D& p) const;
    bool intersect(const Box& b) const;
    // Ball of radius r about c.
    bool intersect(const Vector3D& c, float r) const;
    // Conservative ray and segment tests: they may accept a box the ray misses,
    // never the reverse. A length above 3e30 is a ray.
    bool intersect(const Vector3D& o, const Vector3D& d) const;
    bool intersect(const Vector3D& o, const Vector3D& d, float length) const;
    // Box b of another frame placed by rs: separating-axis test that counts
    // a pair as apart only when rounding cannot explain the gap.
    bool intersect(const Box& b, const RotationState& rs) const;

    // Exact slab test of a segment against the box widened by a rounding
    // margin; `entry` receives the t where the segment enters it. Used to
    // prune walks only: it never rejects a box that the segment meets.
    bool segmentEntry(const SegmentProbe& segment, float& entry) const;
};

// The segment o + d * t, 0 <= t <= length, prepared for many slab tests.
struct SegmentProbe
{
    SegmentProbe(const Vector3D& o_, const Vector3D& d_, float length_);
    Vector3D o, d;
    float inverse[3]; // 1 / d per axis (unused where d is 0)
    float length;
    float originMargin; // rounding at the origin's distance from 0
};

// s when the 3x3 part of t is s times a rotation (possibly mirrored), within
// rounding; 0 for any other matrix.
float similarityScale(const Matrix3D& t);

// An oriented box around a node's triangles: principal axes of their vertices
// and the extents along them, widened by a rounding margin. Model queries use
// it to drop node pairs whose triangles are apart; the axis-aligned boxes
// alone stay loose when the two models are turned against each other.
struct OrientedBox
{
    Vector3D center;
    Vector3D axes[3]; // orthonormal
    Vector3D half;
};

// Whether oriented box a of this frame and oriented box b of the other frame,
// placed by t (a rotation scaled by `scale`, see similarityScale), overlap.
// Never false for boxes that meet.
bool orientedBoxesOverlap(const OrientedBox& a, const OrientedBox& b, const Matrix3D& t, float scale);

// The frame of another box tree placed in this one: T carries the other
// frame's points into this frame. The separating axes and their projection
// coefficients depend only on T, so they are computed once per query.
class RotationState
{
public:
    Vector3D axes[3]; // images of the other frame's x, y and z axes
    Matrix3D matrix;  // T, carries the other box's centre

    explicit RotationState(const Matrix3D& t);

    // |T| on the 3x3 part (absoluteAxes[i] = |axes[i]|) and |translation|:
    // the magnitudes of a placed point's terms, for rounding bounds.
    Vector3D absoluteAxes[3];
    Vector3D absoluteShift;

    // similarityScale(T): the oriented boxes of the other frame are tested
    // only when T is a scaled rotation (scale > 0).
    float scale;

    // Candidate separating axes: this frame's x, y, z, the three other axes,
    // then the nine cross products. For axis q, a box of half sizes a in this
    // frame reaches dot(a, thisReach[q]) along it and a box of half sizes e of
    // the other frame dot(e, otherReach[q]).
    static constexpr int AxisCount = 15;
    Vector3D axis[AxisCount];
    Vector3D thisReach[AxisCount];
    Vector3D otherReach[AxisCount];
};

class BoxTreeNode : public Box
{
public:
    ~BoxTreeNode() override = default;
    virtual bool isLeaf() const = 0;
    virtual int getSonsNumber() = 0;
    virtual BoxTreeNode* getSon(int which) = 0;
    virtual int getTrianglesNumber() = 0;
    virtual BoxedTriangle* getTriangle(int which) = 0;

    // Fast forms of the virtual operations above for the query loops (every
    // node is one of the two classes below).
    bool isLeafNode() const { return leaf_; }
    inline int sonsNumber() const;
    inline BoxTreeNode* son(int which) const;
    inline int trianglesNumber() const;
    inline BoxedTriangle* triangle(int which) const;

protected:
    explicit BoxTreeNode(bool leaf) : leaf_(leaf) {}
    BoxTreeNode(const Vector3D& corner_, const Vector3D& size_, bool leaf) : Box(corner_, size_), leaf_(leaf) {}

private:
    bool leaf_;
};

class BoxTreeInnerNode : public BoxTreeNode
{
public:
    BoxTreeNode* firstSon = nullptr;
    BoxTreeNode* secondSon = nullptr;
    bool ownsFirstSon = true;
    bool ownsSecondSon = true;
    std::vector<BoxedTriangle*> boxedTriangles; // triangles held directly (none once it has sons)
    OrientedBox fitted;                         // around every triangle below, once divided
    bool hasFitted = false;

    BoxTreeInnerNode() : BoxTreeNode(false) {}
    BoxTreeInnerNode(const Vector3D& corner_, const Vector3D& size_) : BoxTreeNode(corner_, size_, false) {}
    ~BoxTreeInnerNode() override;
    BoxTreeInnerNode(const BoxTreeInnerNode&) = delete;
    BoxTreeInnerNode& operator=(const BoxTreeInnerNode&) = delete;

    bool isLeaf() const override { return false; }
    int getSonsNumber() override { return sonsNumber(); }
    BoxTreeNode* getSon(int which) override { return son(which); }
    int getTrianglesNumber() override { return trianglesNumber(); }
    BoxedTriangle* getTriangle(int which) override { return triangle(which); }

    // Builds the subtree over `boxedTriangles`; `depth` only counts levels.
    // Returns the number of inner nodes created below this one.
    int divide(int depth);
    // Box of the listed triangles (flat axes widened to 0.002); `mean`
    // receives the mean of their centroids. Nothing happens for an empty list.
    void recalcBounds(Vector3D& mean);
    // Creates two empty sons and returns the split axis (0 x, 1 y, 2 z).
    int createSons(const Vector3D& mean);

private:
    // One level of divide: splits this node, appending sons that need
    // dividing to `pending`. Returns the number of inner nodes kept.
    int divideOnce(std::vector<BoxTreeInnerNode*>& pending);
};

// One triangle of a model together with its bounding box: a leaf of the tree.
class BoxedTriangle : public BoxTreeNode, public Triangle
{
public:
    BoxedTriangle(const Vector3D& a_, const Vector3D& b_, const Vector3D& c_);

    bool isLeaf() const override { return true; }
    int getSonsNumber() override { return 0; }
    BoxTreeNode* getSon(int) override { return nullptr; }
    int getTrianglesNumber() override { return 1; }
    BoxedTriangle* getTriangle(int which) override { return which == 0 ? this : nullptr; }
};

// The oriented box of any node: the fitted one of an inner node, the
// axis-aligned box (widened by the rounding margin) of a triangle or of a node
// without a fitted box.
OrientedBox orientedBoxOf(const BoxTreeNode& node);

inline int BoxTreeNode::sonsNumber() const
{
    if (leaf_)
        return 0;
    auto* n = static_cast<const BoxTreeInnerNode*>(this);
    return (n->firstSon != nullptr) + (n->secondSon != nullptr);
}

inline BoxTreeNode* BoxTreeNode::son(int which) const
{
    if (leaf_)
        return nullptr;
    auto* n = static_cast<const BoxTreeInnerNode*>(this);
    return which == 0 ? n->firstSon : (which == 1 ? n->secondSon : nullptr);
}

inline int BoxTreeNode::trianglesNumber() const
{
    if (leaf_)
        return 1;
    return static_cast<int>(static_cast<const BoxTreeInnerNode*>(this)->boxedTriangles.size());
}

inline BoxedTriangle* BoxTreeNode::triangle(int which) const
{
    if (leaf_)
        return which == 0 ? const_cast<BoxedTriangle*>(static_cast<const BoxedTriangle*>(this)) : nullptr;
    auto& list = static_cast<const BoxTreeInnerNode*>(this)->boxedTriangles;
    return which >= 0 && static_cast<std::size_t>(which) < list.size() ? list[which] : nullptr;
}

} // namespace HITCHECK

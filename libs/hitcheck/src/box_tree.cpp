#include "box_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace HITCHECK {

namespace {

// The rounding error of s = a + b: the exact sum minus s (two-sum; exact in
// round-to-nearest when nothing overflows).
inline float sumError(float a, float b, float s)
{
    const float bb = s - a;
    return (a - (s - bb)) + (b - bb);
}

// a + b rounded up: not below the exact sum.
inline float sumUp(float a, float b)
{
    const float s = a + b;
    return sumError(a, b, s) > 0.0f ? std::nextafter(s, std::numeric_limits<float>::infinity()) : s;
}

// Sets one axis of a box to an outer bound of [lo, hi] that holds in exact
// arithmetic both as corner .. corner + size and as center -+ size / 2: the
// size is rounded up, then widened by the rounding of the stored centre.
inline void setOuterAxis(float& corner, float& size, float& center, float lo, float hi)
{
    float s = sumUp(hi, -lo);
    const float half = s * 0.5f;
    const float c = lo + half;
    const float off = std::fabs(sumError(lo, half, c));
    if (off > 0.0f)
        s = sumUp(s, 2.0f * off);
    corner = lo;
    size = s;
    center = c;
}

} // namespace

// ---- Box tests ------------------------------------------------------------

bool Box::intersect(const Vector3D& p) const
{
    return corner.x <= p.x && p.x <= corner.x + size.x && corner.y <= p.y && p.y <= corner.y + size.y &&
           corner.z <= p.z && p.z <= corner.z + size.z;
}

bool Box::intersect(const Box& b) const
{
    auto overlaps = [](float c1, float s1, float c2, float s2) {
        return std::fmax(c1, c2) <= std::fmin(c1 + s1, c2 + s2);
    };
    return overlaps(corner.x, size.x, b.corner.x, b.size.x) && overlaps(corner.y, size.y, b.corner.y, b.size.y) &&
           overlaps(corner.z, size.z, b.corner.z, b.size.z);
}

bool Box::intersect(const Vector3D& c, float r) const
{
    auto gap = [](float v, float lo, float extent) {
        if (v < lo)
            return (v - lo) * (v - lo);
        if (v > lo + extent)
            return (v - lo - extent) * (v - lo - extent);
        return 0.0f;
    };
    const float dist = gap(c.x, corner.x, size.x) + gap(c.y, corner.y, size.y) + gap(c.z, corner.z, size.z);
    return r * r >= dist;
}

namespace {

// The three cross-product rejections of the segment and ray tests, with w
// the (half) segment vector and D its reference point relative to the centre.
inline bool crossRejects(const Vector3D& w, const Vector3D& D, const Vector3D& s)
{
    const float ax = std::fabs(w.x), ay = std::fabs(w.y), az = std::fabs(w.z);
    if (std::fabs(w.y * D.z - w.z * D.y) > s.y * az + s.z * ay)
        return true;
    if (std::fabs(w.z * D.x - w.x * D.z) > s.x * az + s.z * ax)
        return true;
    if (std::fabs(w.x * D.y - w.y * D.x) > s.x * ay + s.y * ax)
        return true;
    return false;
}

} // namespace

// The segment and ray tests use the full size as the box's reach from its
// centre: twice the box, so they stay conservative under rounding.
bool Box::intersect(const Vector3D& o, const Vector3D& d) const
{
    const Vector3D D = o - center;
    if ((d.x * D.x >= 0.0f && std::fabs(D.x) > size.x) || (d.y * D.y >= 0.0f && std::fabs(D.y) > size.y) ||
        (d.z * D.z >= 0.0f && std::fabs(D.z) > size.z))
        return false;
    return !crossRejects(d, D, size);
}

bool Box::intersect(const Vector3D& o, const Vector3D& d, float length) const
{
    if (length > 3e30f)
        return intersect(o, d);
    const Vector3D h = d * (length * 0.5f);
    const Vector3D D = (o + h) - center;
    if (std::fabs(D.x) > std::fabs(h.x) + size.x || std::fabs(D.y) > std::fabs(h.y) + size.y ||
        std::fabs(D.z) > std::fabs(h.z) + size.z)
        return false;
    return !crossRejects(h, D, size);
}

float similarityScale(const Matrix3D& t)
{
    const float* m = t.m;
    const float g00 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    const float g11 = m[4] * m[4] + m[5] * m[5] + m[6] * m[6];
    const float g22 = m[8] * m[8] + m[9] * m[9] + m[10] * m[10];
    const float g01 = m[0] * m[4] + m[1] * m[5] + m[2] * m[6];
    const float g02 = m[0] * m[8] + m[1] * m[9] + m[2] * m[10];
    const float g12 = m[4] * m[8] + m[5] * m[9] + m[6] * m[10];
    const float s2 = (g00 + g11 + g22) * (1.0f / 3.0f);
    const float tolerance = 4e-6f * s2;
    // Written so that NaN fails every test.
    const bool similar = s2 > 0.0f && s2 < 3e38f && std::fabs(g00 - s2) <= tolerance &&
                         std::fabs(g11 - s2) <= tolerance && std::fabs(g22 - s2) <= tolerance &&
                         std::fabs(g01) <= tolerance && std::fabs(g02) <= tolerance && std::fabs(g12) <= tolerance;
    return similar ? std::sqrt(s2) : 0.0f;
}

RotationState::RotationState(const Matrix3D& t) : matrix(t), scale(similarityScale(t))
{
    for (int i = 0; i < 3; ++i) {
        axes[i] = Vector3D(t.m[4 * i], t.m[4 * i + 1], t.m[4 * i + 2]);
        absoluteAxes[i] = Vector3D(std::fabs(axes[i].x), std::fabs(axes[i].y), std::fabs(axes[i].z));
    }
    absoluteShift = Vector3D(std::fabs(t.m[12]), std::fabs(t.m[13]), std::fabs(t.m[14]));
    const Vector3D unit[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    int q = 0;
    for (int k = 0; k < 3; ++k)
        axis[q++] = unit[k];
    for (int i = 0; i < 3; ++i)
        axis[q++] = axes[i];
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
            axis[q++] = cross(unit[k], axes[i]);
    for (q = 0; q < AxisCount; ++q) {
        const Vector3D& L = axis[q];
        thisReach[q] = Vector3D(std::fabs(L.x), std::fabs(L.y), std::fabs(L.z));
        otherReach[q] =
            Vector3D(std::fabs(dot(axes[0], L)), std::fabs(dot(axes[1], L)), std::fabs(dot(axes[2], L)));
    }
}

bool Box::intersect(const Box& b, const RotationState& rs) const
{
    const Vector3D a = size * 0.5f;
    const Vector3D e = b.size * 0.5f;
    const Vector3D D = transformPoint(b.center, rs.matrix) - center;
    // An axis separates only when the gap exceeds what rounding can make of
    // a touch: the single-precision placement of the other box's points (the
    // triangle test sees them placed so) and this test's own arithmetic. Both
    // stay below 2^-18 of the magnitudes that enter each coordinate, bounded
    // once per pair when an axis first looks separating.
    Vector3D bound;
    bool bounded = false;
    for (int q = 0; q < RotationState::AxisCount; ++q) {
        const float reach = dot(a, rs.thisReach[q]) + dot(e, rs.otherReach[q]);
        const float apart = std::fabs(dot(D, rs.axis[q]));
        if (!(apart > reach))
            continue;
        if (!bounded) {
            const Vector3D other(std::fabs(b.center.x) + e.x, std::fabs(b.center.y) + e.y,
                                 std::fabs(b.center.z) + e.z);
            const Vector3D placed = rs.absoluteAxes[0] * other.x + rs.absoluteAxes[1] * other.y +
                                    rs.absoluteAxes[2] * other.z;
            const float tiny = std::numeric_limits<float>::min();
            bound = Vector3D((placed.x + rs.absoluteShift.x + std::fabs(center.x) + a.x) * 0x1p-18f + tiny,
                             (placed.y + rs.absoluteShift.y + std::fabs(center.y) + a.y) * 0x1p-18f + tiny,
                             (placed.z + rs.absoluteShift.z + std::fabs(center.z) + a.z) * 0x1p-18f + tiny);
            bounded = true;
        }
        if (apart > reach + dot(bound, rs.thisReach[q]))
            return false;
    }
    return true;
}

// ---- Tighter bounds for pruning ----------------------------------------------

namespace {

inline float maxAbs(const Vector3D& v)
{
    return std::fmax(std::fabs(v.x), std::fmax(std::fabs(v.y), std::fabs(v.z)));
}

// Covers the rounding of the single-precision arithmetic that produced and
// that tests a bound of this extent at this distance from the origin.
inline float roundingMargin(const Vector3D& centre, float extent)
{
    return 1e-5f * extent + 4e-6f * maxAbs(centre) + 1e-30f;
}

// Eigenvectors (columns of v) of the symmetric matrix a, by Jacobi rotations.
void symmetricEigenvectors(double a[3][3], double v[3][3])
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            v[i][j] = i == j ? 1.0 : 0.0;
    for (int sweep = 0; sweep < 32; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        if (!(off > 1e-24 * diag))
            break;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                if (a[p][q] == 0.0)
                    continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 3; ++k) {
                    const double kp = a[k][p], kq = a[k][q];
                    a[k][p] = c * kp - s * kq;
                    a[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double pk = a[p][k], qk = a[q][k];
                    a[p][k] = c * pk - s * qk;
                    a[q][k] = s * pk + c * qk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double kp = v[k][p], kq = v[k][q];
                    v[k][p] = c * kp - s * kq;
                    v[k][q] = s * kp + c * kq;
                }
            }
    }
}

template <typename Fn>
void forEachVertex(const std::vector<BoxedTriangle*>& list, Fn fn)
{
    for (const BoxedTriangle* t : list) {
        fn(t->a);
        fn(t->b);
        fn(t->c);
    }
}

// An oriented box along the principal axes of the listed triangles' vertices.
OrientedBox fitOrientedBox(const std::vector<BoxedTriangle*>& list)
{
    double mean[3] = {0, 0, 0};
    forEachVertex(list, [&](const Vector3D& v) {
        mean[0] += v.x;
        mean[1] += v.y;
        mean[2] += v.z;
    });
    const double n = 3.0 * static_cast<double>(list.size());
    for (double& m : mean)
        m /= n;
    double cov[3][3] = {};
    forEachVertex(list, [&](const Vector3D& v) {
        const double d[3] = {v.x - mean[0], v.y - mean[1], v.z - mean[2]};
        for (int i = 0; i < 3; ++i)
            for (int j = i; j < 3; ++j)
                cov[i][j] += d[i] * d[j];
    });
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < i; ++j)
            cov[i][j] = cov[j][i];
    double vec[3][3];
    symmetricEigenvectors(cov, vec);

    OrientedBox box;
    Vector3D x(static_cast<float>(vec[0][0]), static_cast<float>(vec[1][0]), static_cast<float>(vec[2][0]));
    Vector3D y(static_cast<float>(vec[0][1]), static_cast<float>(vec[1][1]), static_cast<float>(vec[2][1]));
    x = unitLength(x);
    Vector3D z = unitLength(cross(x, y));
    y = cross(z, x);
    if (!(std::isfinite(x.x + x.y + x.z + y.x + y.y + y.z + z.x + z.y + z.z))) {
        x = Vector3D(1, 0, 0);
        y = Vector3D(0, 1, 0);
        z = Vector3D(0, 0, 1);
    }
    box.axes[0] = x;
    box.axes[1] = y;
    box.axes[2] = z;

    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    forEachVertex(list, [&](const Vector3D& v) {
        for (int k = 0; k < 3; ++k) {
            const Vector3D& a = box.axes[k];
            const double p = double(v.x) * a.x + double(v.y) * a.y + double(v.z) * a.z;
            lo[k] = std::min(lo[k], p);
            hi[k] = std::max(hi[k], p);
        }
    });
    double centre[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const double mid = 0.5 * (lo[k] + hi[k]);
        centre[0] += box.axes[k].x * mid;
        centre[1] += box.axes[k].y * mid;
        centre[2] += box.axes[k].z * mid;
    }
    box.center = Vector3D(static_cast<float>(centre[0]), static_cast<float>(centre[1]), static_cast<float>(centre[2]));
    const float extent = static_cast<float>(std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}));
    const float margin = roundingMargin(box.center, extent);
    box.half = Vector3D(static_cast<float>(0.5 * (hi[0] - lo[0])) + margin,
                        static_cast<float>(0.5 * (hi[1] - lo[1])) + margin,
                        static_cast<float>(0.5 * (hi[2] - lo[2])) + margin);
    return box;
}

} // namespace

OrientedBox orientedBoxOf(const BoxTreeNode& node)
{
    if (!node.isLeafNode()) {
        const auto& inner = static_cast<const BoxTreeInnerNode&>(node);
        if (inner.hasFitted)
            return inner.fitted;
    }
    const float margin = roundingMargin(node.center, maxAbs(node.size));
    const Vector3D half = node.size * 0.5f;
    return {node.center, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, Vector3D(half.x + margin, half.y + margin, half.z + margin)};
}

bool orientedBoxesOverlap(const OrientedBox& a, const OrientedBox& b, const Matrix3D& t, float scale)
{
    // b in this frame, then in a's frame: rotation R (columns = b's axes), offset d.
    const Vector3D offset = transformPoint(b.center, t) - a.center;
    const float unscale = 1.0f / scale;
    const Vector3D bAxes[3] = {transformVector(b.axes[0], t) * unscale, transformVector(b.axes[1], t) * unscale,
                               transformVector(b.axes[2], t) * unscale};
    float R[3][3], A[3][3], d[3];
    for (int i = 0; i < 3; ++i) {
        d[i] = dot(a.axes[i], offset);
        for (int j = 0; j < 3; ++j) {
            R[i][j] = dot(a.axes[i], bAxes[j]);
            A[i][j] = std::fabs(R[i][j]) + 1e-6f; // near-parallel axes
        }
    }
    const float ha[3] = {a.half.x, a.half.y, a.half.z};
    const float hb[3] = {b.half.x * scale, b.half.y * scale, b.half.z * scale};
    // Rounding of the placed offset itself.
    const float slack = 4e-6f * (maxAbs(offset) + maxAbs(a.center));
    for (int i = 0; i < 3; ++i)
        if (std::fabs(d[i]) > ha[i] + hb[0] * A[i][0] + hb[1] * A[i][1] + hb[2] * A[i][2] + slack)
            return false;
    for (int j = 0; j < 3; ++j)
        if (std::fabs(d[0] * R[0][j] + d[1] * R[1][j] + d[2] * R[2][j]) >
            ha[0] * A[0][j] + ha[1] * A[1][j] + ha[2] * A[2][j] + hb[j] + slack)
            return false;
    // a's axis i crossed with b's axis j.
    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            const float ra = ha[i1] * A[i2][j] + ha[i2] * A[i1][j];
            const float rb = hb[j1] * A[i][j2] + hb[j2] * A[i][j1];
            if (std::fabs(d[i2] * R[i1][j] - d[i1] * R[i2][j]) > ra + rb + slack)
                return false;
        }
    }
    return true;
}

SegmentProbe::SegmentProbe(const Vector3D& o_, const Vector3D& d_, float length_)
    : o(o_), d(d_), inverse{1.0f / d_.x, 1.0f / d_.y, 1.0f / d_.z}, length(length_),
      originMargin(4e-6f * maxAbs(o_))
{
}

bool Box::segmentEntry(const SegmentProbe& s, float& entry) const
{
    const float margin = roundingMargin(center, maxAbs(size)) + s.originMargin;
    float near = 0.0f, far = s.length;
    for (int k = 0; k < 3; ++k) {
        const float lo = component(corner, k) - margin;
        const float hi = component(corner, k) + component(size, k) + margin;
        const float ok = component(s.o, k), dk = component(s.d, k);
        if (dk == 0.0f) {
            if (ok < lo || ok > hi)
                return false;
            continue;
        }
        float t0 = (lo - ok) * s.inverse[k], t1 = (hi - ok) * s.inverse[k];
        if (t0 > t1)
            std::swap(t0, t1);
        // Widen the parameter range a little for the rounding of the product.
        const float widen = 1e-6f * (std::fabs(t0) + std::fabs(t1));
        near = std::fmax(near, t0 - widen);
        far = std::fmin(far, t1 + widen);
        if (near > far)
            return false;
    }
    entry = near;
    return true;
}

// ---- Tree -------------------------------------------------------------------

BoxedTriangle::BoxedTriangle(const Vector3D& a_, const Vector3D& b_, const Vector3D& c_)
    : BoxTreeNode(true), Triangle(a_, b_, c_)
{
    // Outer bounds (exact where the arithmetic is); a triangle in an axis
    // plane keeps size 0 on that axis.
    const Vector3D lo(std::fmin(std::fmin(a_.x, b_.x), c_.x), std::fmin(std::fmin(a_.y, b_.y), c_.y),
                      std::fmin(std::fmin(a_.z, b_.z), c_.z));
    const Vector3D hi(std::fmax(std::fmax(a_.x, b_.x), c_.x), std::fmax(std::fmax(a_.y, b_.y), c_.y),
                      std::fmax(std::fmax(a_.z, b_.z), c_.z));
    setOuterAxis(corner.x, size.x, center.x, lo.x, hi.x);
    setOuterAxis(corner.y, size.y, center.y, lo.y, hi.y);
    setOuterAxis(corner.z, size.z, center.z, lo.z, hi.z);
}

BoxTreeInnerNode::~BoxTreeInnerNode()
{
    if (ownsFirstSon)
        delete firstSon;
    if (ownsSecondSon)
        delete secondSon;
}

void BoxTreeInnerNode::recalcBounds(Vector3D& mean)
{
    if (boxedTriangles.empty())
        return;
    Vector3D sum(0.0f, 0.0f, 0.0f);
    for (const BoxedTriangle* t : boxedTriangles)
        sum = sum + t->centroid;
    mean = sum * (1.0f / static_cast<float>(boxedTriangles.size()));

    const float inf = std::numeric_limits<float>::infinity();
    Vector3D lo(inf, inf, inf), hi(-inf, -inf, -inf);
    auto take = [&](const Vector3D& v) {
        if (v.x < lo.x)
            lo.x = v.x;
        if (v.y < lo.y)
            lo.y = v.y;
        if (v.z < lo.z)
            lo.z = v.z;
        if (v.x > hi.x)
            hi.x = v.x;
        if (v.y > hi.y)
            hi.y = v.y;
        if (v.z > hi.z)
            hi.z = v.z;
    };
    for (const BoxedTriangle* t : boxedTriangles) {
        take(t->a);
        take(t->b);
        take(t->c);
    }
    // A flat node gets a box centred on its plane, 0.002 of its largest side
    // thick (0.002 for a unit square): relative, so that a rescaled model
    // gets the same boxes rescaled and its queries walk the same way.
    float thickness = 0.002f * maxAbs(hi - lo);
    if (!(thickness > 0.0f)) // all vertices at one point
        thickness = maxAbs(lo) > 0.0f ? 0.002f * maxAbs(lo) : 0.002f;
    // One axis of the box from the vertices' least and greatest coordinate.
    auto boundAxis = [thickness](float& boxCorner, float& boxSize, float& boxCenter, float least, float greatest) {
        if (greatest != least) {
            setOuterAxis(boxCorner, boxSize, boxCenter, least, greatest);
            return;
        }
        const float bottom = least - 0.5f * thickness;
        const float middle = bottom + thickness * 0.5f;
        // Whether the box centred on the plane holds it both as corner ..
        // corner + size and as center -+ size / 2. Each sum in double is
        // exact unless its terms lie more than 2^29 apart, and then the
        // larger term settles the comparison anyway (a thickness that far
        // below the coordinate leaves the bottom on the plane, a coordinate
        // that far below the thickness leaves the middle well inside it), so
        // the answer is that of exact arithmetic. It is false only where ties
        // round the bottom and then the middle down (a thickness of one float
        // spacing at the plane); the box then grows to an outer bound.
        if (double(bottom) + double(thickness) >= double(least) &&
            std::fabs(double(middle) - double(least)) <= 0.5 * double(thickness)) {
            boxCorner = bottom;
            boxSize = thickness;
            boxCenter = middle;
        } else {
            setOuterAxis(boxCorner, boxSize, boxCenter, bottom, std::fmax(greatest, bottom + thickness));
        }
    };
    boundAxis(corner.x, size.x, center.x, lo.x, hi.x);
    boundAxis(corner.y, size.y, center.y, lo.y, hi.y);
    boundAxis(corner.z, size.z, center.z, lo.z, hi.z);
}

namespace {

// The axis along which the centroids spread most (sum of absolute deviations
// from the mean); ties for the largest go to x.
int splitAxis(const std::vector<BoxedTriangle*>& list, const Vector3D& mean)
{
    Vector3D spread(0.0f, 0.0f, 0.0f);
    for (const BoxedTriangle* t : list) {
        spread.x += std::fabs(t->centroid.x - mean.x);
        spread.y += std::fabs(t->centroid.y - mean.y);
        spread.z += std::fabs(t->centroid.z - mean.z);
    }
    if (spread.y > spread.x && spread.y > spread.z)
        return 1;
    if (spread.z > spread.x && spread.z > spread.y)
        return 2;
    return 0;
}

} // namespace

int BoxTreeInnerNode::createSons(const Vector3D& mean)
{
    const int axis = splitAxis(boxedTriangles, mean);

    // Provisional boxes: the halves of this box on either side of the mean.
    Vector3D firstSize = size, secondCorner = corner, secondSize = size;
    const float m = component(mean, axis);
    const float c = component(corner, axis), s = component(size, axis);
    switch (axis) {
    case 0:
        firstSize.x = m - c;
        secondCorner.x = m;
        secondSize.x = c + s - m;
        break;
    case 1:
        firstSize.y = m - c;
        secondCorner.y = m;
        secondSize.y = c + s - m;
        break;
    default:
        firstSize.z = m - c;
        secondCorner.z = m;
        secondSize.z = c + s - m;
        break;
    }
    auto first = std::make_unique<BoxTreeInnerNode>(corner, firstSize);
    auto second = std::make_unique<BoxTreeInnerNode>(secondCorner, secondSize);
    if (ownsFirstSon)
        delete firstSon;
    if (ownsSecondSon)
        delete secondSon;
    firstSon = first.release();
    secondSon = second.release();
    ownsFirstSon = ownsSecondSon = true;
    return axis;
}

int BoxTreeInnerNode::divideOnce(std::vector<BoxTreeInnerNode*>& pending)
{
    if (boxedTriangles.empty())
        return 0;
    Vector3D mean;
    recalcBounds(mean);
    fitted = fitOrientedBox(boxedTriangles);
    hasFitted = true;

    // Sort the triangles by centroid before touching the sons, so that a
    // failed allocation leaves this node a valid bucket.
    const std::size_t n = boxedTriangles.size();
    const int axis = splitAxis(boxedTriangles, mean); // the axis createSons will return
    const float split = component(mean, axis);
    std::size_t below = 0;
    for (const BoxedTriangle* t : boxedTriangles)
        if (split > component(t->centroid, axis))
            ++below;
    // Either son would receive every triangle (equal or NaN centroids): this
    // node stays a bucket, as if both sons had been made and deleted again.
    if (below == 0 || below == n)
        return 0;

    std::vector<BoxedTriangle*> firstList, secondList;
    firstList.reserve(below);
    secondList.reserve(n - below);
    for (BoxedTriangle* t : boxedTriangles)
        (split > component(t->centroid, axis) ? firstList : secondList).push_back(t);
    pending.reserve(pending.size() + 2);

    createSons(mean);
    auto* first = static_cast<BoxTreeInnerNode*>(firstSon);
    auto* second = static_cast<BoxTreeInnerNode*>(secondSon);
    first->boxedTriangles = std::move(firstList);
    second->boxedTriangles = std::move(secondList);
    std::vector<BoxedTriangle*>().swap(boxedTriangles);

    int kept = 0;
    auto settle = [&](BoxTreeNode*& son, bool& owns) {
        auto* inner = static_cast<BoxTreeInnerNode*>(son);
        if (inner->boxedTriangles.size() == 1) {
            // A single triangle is its own leaf: no extra node.
            BoxedTriangle* t = inner->boxedTriangles.front();
            delete inner;
            son = t;
            owns = false;
        } else {
            pending.push_back(inner);
            ++kept;
        }
    };
    settle(firstSon, ownsFirstSon);
    settle(secondSon, ownsSecondSon);
    return kept;
}

int BoxTreeInnerNode::divide(int /*depth*/)
{
    // Breadth of work instead of recursion: the tree's shape does not depend
    // on the order in which nodes are split.
    std::vector<BoxTreeInnerNode*> pending{this};
    int created = 0;
    while (!pending.empty()) {
        BoxTreeInnerNode* node = pending.back();
        pending.pop_back();
        created += node->divideOnce(pending);
    }
    return created;
}

} // namespace HITCHECK

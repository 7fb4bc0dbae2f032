/*
 * Builds the maps that bring a point stream into the unit cube and carry its normals along. Both
 * GetPointXForm forms measure the bounding box in one pass, choose a cube side and leave the
 * matrix to CubeMap.
 */
#include "geometry/PointStream.h"

#include <algorithm>
#include <cmath>

namespace surface_fit {

namespace {
void BoundingBox(InputPointStream& stream, Point3D& min, Point3D& max)
{
    Point3D p;
    bool first = true;
    while (stream.nextPoint(p))
    {
        for (int d = 0; d < 3; d++)
        {
            // The first point sets both bounds, so the initial contents of min and max do not
            // matter.
            if (first || p[d] < min[d])
                min[d] = p[d];
            if (first || p[d] > max[d])
                max[d] = p[d];
        }
        first = false;
    }
    if (first)
        min = max = Point3D();
    stream.reset();
}

// S * T: translate by -(min + max - w) / 2, scale by 1 / w.
XForm<double, 4> CubeMap(const Point3D& min, const Point3D& max, double w)
{
    XForm<double, 4> t = XForm<double, 4>::Identity(), s = XForm<double, 4>::Identity();
    for (int d = 0; d < 3; d++)
    {
        s(d, d) = 1. / w;
        // With min 2, max 4 and w 4 the shift is -1, so the ends land on 0.25 and 0.75 and the
        // centre on 0.5.
        t(d, 3) = -(min[d] + max[d] - w) / 2;
    }
    return s * t;
}
} // namespace

XForm<double, 4> GetPointXForm(InputPointStream& stream, double scaleFactor)
{
    Point3D min, max;
    BoundingBox(stream, min, max);
    double w = std::max(max[0] - min[0], std::max(max[1] - min[1], max[2] - min[2])) * scaleFactor;
    return CubeMap(min, max, w);
}

XForm<double, 4> GetPointXForm(InputPointStream& stream, double width, double scaleFactor, int& depth)
{
    Point3D min, max;
    BoundingBox(stream, min, max);
    double m = 0;
    for (int d = 0; d < 3; d++)
        m = std::max(m, (max[d] - min[d]) / width);
    m *= scaleFactor;
    depth = 0;
    // m = 5 stops at depth 3, as does m = 8; m up to 1 stays at 0. The cap ends the loop for an
    // infinite m.
    while (std::ldexp(1.0, depth) < m && depth < 62)
        depth++;
    double w = std::ldexp(1.0, depth) * width;
    return CubeMap(min, max, w);
}

XForm<double, 3> NormalXForm(const XForm<double, 4>& m)
{
    XForm<double, 3> a;
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            a.coords[c][r] = m.coords[c][r];
    // The inverse transpose keeps normals perpendicular to the surface under uneven scaling.
    XForm<double, 3> n = a.transpose().inverse();
    // Dividing by s makes the determinant 1 in magnitude, so a uniform positive scale reduces to
    // the identity.
    double s = std::cbrt(std::fabs(n.determinant()));
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++)
            n.coords[c][r] /= s;
    return n;
}

} // namespace surface_fit

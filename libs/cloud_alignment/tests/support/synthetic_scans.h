// Synthetic depth scans of known shapes from cameras around them: each scan
// holds the visible surface points in its camera's frame (z along the view,
// x right, y down) with outward normals, and its true pose (camera -> world).
#pragma once

#include "cloud_alignment/CSimplePointCloud.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace catest {

struct Vec3 {
    double x, y, z;
    Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
    Vec3 cross(const Vec3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    double norm() const { return std::sqrt(dot(*this)); }
    Vec3 unit() const { return *this * (1.0 / norm()); }
};

struct Hit {
    double t;
    Vec3 normal;
};

// First intersection of the ray o + t d (d unit) with the shape.
using Shape = std::function<std::optional<Hit>(const Vec3& o, const Vec3& d)>;

inline Shape sphere(double radius) {
    return [radius](const Vec3& o, const Vec3& d) -> std::optional<Hit> {
        const double b = o.dot(d), c = o.dot(o) - radius * radius;
        const double disc = b * b - c;
        if (disc < 0)
            return std::nullopt;
        const double t = -b - std::sqrt(disc);
        if (t <= 0)
            return std::nullopt;
        return Hit{t, (o + d * t).unit()};
    };
}

// A box with half sizes (a, b, c) standing on a corner (its diagonal (1, 1, 1)
// turned to the world's z axis, then turned about z), so that a camera
// looking down at it sees three faces.
inline Shape box(double a, double b, double c) {
    const cv::Mat_<double> rvec = (cv::Mat_<double>(3, 1) << 0.6755, -0.6755, 0.0);
    cv::Mat_<double> R0, Rz;
    cv::Rodrigues(rvec, R0);
    const cv::Mat_<double> zvec = (cv::Mat_<double>(3, 1) << 0.0, 0.0, 0.3);
    cv::Rodrigues(zvec, Rz);
    const cv::Mat_<double> R = Rz * R0;
    return [a, b, c, R](const Vec3& o, const Vec3& d) -> std::optional<Hit> {
        auto to_box = [&R](const Vec3& v) {
            return Vec3{R(0, 0) * v.x + R(1, 0) * v.y + R(2, 0) * v.z, R(0, 1) * v.x + R(1, 1) * v.y + R(2, 1) * v.z,
                        R(0, 2) * v.x + R(1, 2) * v.y + R(2, 2) * v.z};
        };
        const Vec3 ob = to_box(o), db = to_box(d);
        const double h[3] = {a, b, c};
        const double oo[3] = {ob.x, ob.y, ob.z}, dd[3] = {db.x, db.y, db.z};
        double tmin = -1e300, tmax = 1e300;
        int axis = -1;
        double sign = 0;
        for (int i = 0; i < 3; ++i) {
            if (std::fabs(dd[i]) < 1e-15) {
                if (std::fabs(oo[i]) > h[i])
                    return std::nullopt;
                continue;
            }
            double t1 = (-h[i] - oo[i]) / dd[i], t2 = (h[i] - oo[i]) / dd[i];
            double s1 = -1;
            if (t1 > t2) {
                std::swap(t1, t2);
                s1 = 1;
            }
            if (t1 > tmin) {
                tmin = t1;
                axis = i;
                sign = s1;
            }
            tmax = std::min(tmax, t2);
        }
        if (tmin > tmax || tmin <= 0 || axis < 0)
            return std::nullopt;
        const double nb[3] = {axis == 0 ? sign : 0.0, axis == 1 ? sign : 0.0, axis == 2 ? sign : 0.0};
        const Vec3 n = {R(0, 0) * nb[0] + R(0, 1) * nb[1] + R(0, 2) * nb[2],
                        R(1, 0) * nb[0] + R(1, 1) * nb[1] + R(1, 2) * nb[2],
                        R(2, 0) * nb[0] + R(2, 1) * nb[1] + R(2, 2) * nb[2]};
        return Hit{tmin, n};
    };
}

// A sphere of radius r with smooth bumps: |x| = r (1 + bump(direction)).
inline Shape bumpy_blob(double r) {
    auto f = [r](const Vec3& x) {
        const double len = x.norm();
        const Vec3 u = x * (1.0 / len);
        const double bump = 0.15 * std::sin(4.0 * u.x + 1.0) * std::cos(3.0 * u.y) + 0.10 * std::sin(5.0 * u.z) +
                            0.08 * std::cos(6.0 * u.x * u.y + 0.5);
        return len - r * (1.0 + bump);
    };
    return [f, r](const Vec3& o, const Vec3& d) -> std::optional<Hit> {
        // Enter the bounding sphere, march, then bisect the first sign change.
        const double R = r * 1.3;
        const double b = o.dot(d), c = o.dot(o) - R * R;
        const double disc = b * b - c;
        if (disc < 0)
            return std::nullopt;
        double t0 = -b - std::sqrt(disc);
        const double t1 = -b + std::sqrt(disc);
        const double step = r * 0.01;
        double f0 = f(o + d * t0);
        for (double t = t0 + step; t <= t1; t += step) {
            const double ft = f(o + d * t);
            if ((f0 > 0) != (ft > 0)) {
                double lo = t - step, hi = t;
                for (int i = 0; i < 60; ++i) {
                    const double mid = 0.5 * (lo + hi);
                    if ((f(o + d * mid) > 0) == (f0 > 0))
                        lo = mid;
                    else
                        hi = mid;
                }
                const double th = 0.5 * (lo + hi);
                const Vec3 p = o + d * th;
                const double e = r * 1e-5;
                const Vec3 g = {f(p + Vec3{e, 0, 0}) - f(p - Vec3{e, 0, 0}), f(p + Vec3{0, e, 0}) - f(p - Vec3{0, e, 0}),
                                f(p + Vec3{0, 0, e}) - f(p - Vec3{0, 0, e})};
                return Hit{th, g.unit()};
            }
            f0 = ft;
            t0 = t;
        }
        return std::nullopt;
    };
}

struct Scan {
    cloud_alignment::CSimplePointCloud cloud; // camera frame
    cv::Mat_<double> pose;                    // camera -> world, true
};

// A camera at `distance` from the origin, at the given azimuth and elevation
// (radians), looking at the origin.
inline cv::Mat_<double> look_at_origin(double azimuth, double elevation, double distance) {
    const Vec3 eye = {distance * std::cos(elevation) * std::cos(azimuth),
                      distance * std::cos(elevation) * std::sin(azimuth), distance * std::sin(elevation)};
    const Vec3 z = (Vec3{0, 0, 0} - eye).unit();
    const Vec3 up = {0, 0, 1};
    const Vec3 x = z.cross(up).unit();
    const Vec3 y = z.cross(x);
    cv::Mat_<double> P = cv::Mat_<double>::eye(4, 4);
    const Vec3 cols[3] = {x, y, z};
    for (int c = 0; c < 3; ++c) {
        P(0, c) = cols[c].x;
        P(1, c) = cols[c].y;
        P(2, c) = cols[c].z;
    }
    P(0, 3) = eye.x;
    P(1, 3) = eye.y;
    P(2, 3) = eye.z;
    return P;
}

// Rays through a width x height pixel grid (sub-pixel jitter of up to
// `jitter` pixels; 0 gives the exact grid of a depth camera), focal length f
// in pixels; depth noise of standard deviation `noise`.
inline Scan render(const Shape& shape, const cv::Mat_<double>& pose, int width, int height, double f,
                   uint32_t seed, double noise = 0.0, double jitter_pixels = 0.4) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-jitter_pixels, jitter_pixels);
    std::normal_distribution<double> gauss(0.0, 1.0);
    Scan s;
    s.pose = pose.clone();
    const Vec3 eye = {pose(0, 3), pose(1, 3), pose(2, 3)};
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const double xn = (u + jitter(rng) - 0.5 * width) / f;
            const double yn = (v + jitter(rng) - 0.5 * height) / f;
            const Vec3 dc = Vec3{xn, yn, 1.0}.unit();
            const Vec3 dw = {pose(0, 0) * dc.x + pose(0, 1) * dc.y + pose(0, 2) * dc.z,
                             pose(1, 0) * dc.x + pose(1, 1) * dc.y + pose(1, 2) * dc.z,
                             pose(2, 0) * dc.x + pose(2, 1) * dc.y + pose(2, 2) * dc.z};
            const auto hit = shape(eye, dw);
            if (!hit)
                continue;
            const double t = hit->t + (noise > 0 ? noise * gauss(rng) : 0.0);
            const Vec3 pc = dc * t;
            const Vec3& n = hit->normal;
            const Vec3 nc = {pose(0, 0) * n.x + pose(1, 0) * n.y + pose(2, 0) * n.z,
                             pose(0, 1) * n.x + pose(1, 1) * n.y + pose(2, 1) * n.z,
                             pose(0, 2) * n.x + pose(1, 2) * n.y + pose(2, 2) * n.z};
            s.cloud.points.push_back({pc.x, pc.y, pc.z});
            s.cloud.normals.push_back({nc.x, nc.y, nc.z});
            s.cloud.colors.push_back({128.0, 128.0, 128.0});
        }
    }
    return s;
}

// n scans from cameras spread over `spread` radians of azimuth at two
// elevations, so that neighbouring scans overlap.
inline std::vector<Scan> scans_around(const Shape& shape, int n, double spread, int pixels, uint32_t seed,
                                      double noise = 0.0, double high = 0.7, double low = 0.4) {
    std::vector<Scan> scans;
    for (int i = 0; i < n; ++i) {
        const double azimuth = n > 1 ? spread * i / (n - 1) : 0.0;
        const double elevation = (i % 2 == 0) ? high : low;
        scans.push_back(render(shape, look_at_origin(azimuth, elevation, 260.0), pixels, pixels, pixels * 1.6,
                               seed + static_cast<uint32_t>(i), noise));
    }
    return scans;
}

// Scans from cameras at the given azimuths (radians), alternating between
// two elevations, on the exact pixel grid as a depth camera delivers it.
inline std::vector<Scan> scans_at(const Shape& shape, const std::vector<double>& azimuths, int pixels,
                                  uint32_t seed, double noise, double high, double low) {
    std::vector<Scan> scans;
    for (std::size_t i = 0; i < azimuths.size(); ++i)
        scans.push_back(render(shape, look_at_origin(azimuths[i], (i % 2 == 0) ? high : low, 260.0), pixels, pixels,
                               pixels * 1.6, seed + static_cast<uint32_t>(i), noise, 0.0));
    return scans;
}

// A small rigid motion: rotation by `angle` about a random axis and a
// translation of length `shift` in a random direction.
inline cv::Mat_<double> random_motion(std::mt19937_64& rng, double angle, double shift) {
    std::normal_distribution<double> g(0.0, 1.0);
    Vec3 axis = Vec3{g(rng), g(rng), g(rng)}.unit();
    Vec3 dir = Vec3{g(rng), g(rng), g(rng)}.unit();
    const cv::Mat_<double> rvec = (cv::Mat_<double>(3, 1) << axis.x * angle, axis.y * angle, axis.z * angle);
    cv::Mat_<double> R;
    cv::Rodrigues(rvec, R);
    cv::Mat_<double> M = cv::Mat_<double>::eye(4, 4);
    R.copyTo(M(cv::Rect(0, 0, 3, 3)));
    M(0, 3) = dir.x * shift;
    M(1, 3) = dir.y * shift;
    M(2, 3) = dir.z * shift;
    return M;
}

// Rotation angle (radians) and translation distance between two poses.
inline std::pair<double, double> pose_error(const cv::Mat_<double>& a, const cv::Mat_<double>& b) {
    const cv::Mat_<double> Ra = a(cv::Rect(0, 0, 3, 3)), Rb = b(cv::Rect(0, 0, 3, 3));
    const cv::Mat_<double> D = Ra * Rb.t();
    const double c = std::clamp((D(0, 0) + D(1, 1) + D(2, 2) - 1.0) / 2.0, -1.0, 1.0);
    const double dt = std::sqrt(std::pow(a(0, 3) - b(0, 3), 2) + std::pow(a(1, 3) - b(1, 3), 2) +
                                std::pow(a(2, 3) - b(2, 3), 2));
    return {std::acos(c), dt};
}

// Root mean square distance between the scan's points as placed by pose `a`
// and by pose `b`: a pose error in the units of the object, independent of
// where the camera stands.
inline double placement_error(const Scan& scan, const cv::Mat_<double>& a, const cv::Mat_<double>& b) {
    double sum = 0.0;
    for (const auto& p : scan.cloud.points) {
        for (int i = 0; i < 3; ++i) {
            const double pa = a(i, 0) * p.x + a(i, 1) * p.y + a(i, 2) * p.z + a(i, 3);
            const double pb = b(i, 0) * p.x + b(i, 1) * p.y + b(i, 2) * p.z + b(i, 3);
            sum += (pa - pb) * (pa - pb);
        }
    }
    return scan.cloud.points.empty() ? 0.0 : std::sqrt(sum / scan.cloud.points.size());
}

// Where pose `a` puts the world origin (the centre of the shapes) of a scan
// placed truly by `b`: for a sphere the only observable part of the pose.
inline double centre_error(const cv::Mat_<double>& a, const cv::Mat_<double>& b) {
    const cv::Mat_<double> M = a * b.inv();
    return std::sqrt(M(0, 3) * M(0, 3) + M(1, 3) * M(1, 3) + M(2, 3) * M(2, 3));
}

} // namespace catest

// Pair residuals: the points of one cloud that face another cloud's camera,
// lie in front of it, over its surface and near it, with their signed
// point-to-plane distances and Jacobian columns.
#include "pair_residuals.h"

#include "cloud_alignment/CPointCloudRegistrater.h"
#include "cloud_alignment/math.h"
#include "cloud_alignment/utils.h"

#include <cmath>
#include <stdexcept>

namespace cloud_alignment {

namespace {
inline double dot(const nn::point& a, const nn::point& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
} // namespace

namespace detail {

namespace {

// A rigid transform as plain arrays; a x + b y + c z + t rounds as
// utils::transform_points does.
struct Rigid {
    double r[3][3];
    double t[3];
    // Reads the top three rows of G, so both 3 x 4 and 4 x 4 matrices work.
    explicit Rigid(const cv::Mat_<double>& G) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                r[i][j] = G(i, j);
            t[i] = G(i, 3);
        }
    }
};

} // namespace

// Filters the cloud in two passes around a single interpolation call: the first collects rays for
// points that pass the facing and depth tests, the second turns the interpolated depths into
// matches. The five result vectors stay parallel, one entry per match in cloud order. An empty
// cloud clears the results but leaves the working storage as it was.
void match_pair(const CSimplePointCloud& cloud, const cv::Mat_<double>& G_j, const cv::Mat_<double>& G_m,
                interpolation::CInterpolater& surface, double max_distance, PairMatch& out) {
    out.distances.clear();
    out.jacobians.clear();
    out.points.clear();
    out.surface_points.clear();
    out.normals.clear();
    if (cloud.points.empty())
        return;

    // One pass over the cloud instead of whole transformed copies: s in
    // camera m's frame (T = G_m^-1 G_j), p and its normal in the reference
    // frame (G_j), with the arithmetic of utils::transform_point_cloud.
    const Rigid t(math::invert_rigid_body_transformation(G_m) * G_j);
    const Rigid gj(G_j);
    // The translation column of G_m is the position of camera m in the reference frame.
    const nn::point c = {G_m(0, 3), G_m(1, 3), G_m(2, 3)};
    const std::size_t n = cloud.points.size();
    const std::size_t nn_count = cloud.normals.size();
    const nn::point zero = {0.0, 0.0, 0.0};

    // Facing camera m (the strict test lets zero normals pass) and in front of it.
    std::vector<std::size_t>& kept = out.kept;
    // References into out let repeated calls reuse the capacity of these vectors; clearing them
    // drops the previous call's entries. Entry k of kept, u, wp and wn belongs to the same point.
    std::vector<nn::point>& u = out.rays;
    std::vector<nn::point>& wp = out.world_points;
    std::vector<nn::point>& wn = out.world_normals;
    kept.clear();
    u.clear();
    wp.clear();
    wn.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const nn::point& x = cloud.points[i];
        const nn::point p = {gj.r[0][0] * x.x + gj.r[0][1] * x.y + gj.r[0][2] * x.z + gj.t[0],
                             gj.r[1][0] * x.x + gj.r[1][1] * x.y + gj.r[1][2] * x.z + gj.t[1],
                             gj.r[2][0] * x.x + gj.r[2][1] * x.y + gj.r[2][2] * x.z + gj.t[2]};
        // A point without a normal of its own gets a zero one. It passes the facing test and can
        // still become a match, but with a distance of 0 and zero Jacobian entries.
        nn::point nrm = zero;
        if (i < nn_count) {
            const nn::point& m = cloud.normals[i];
            nrm = {gj.r[0][0] * m.x + gj.r[0][1] * m.y + gj.r[0][2] * m.z,
                   gj.r[1][0] * m.x + gj.r[1][1] * m.y + gj.r[1][2] * m.z,
                   gj.r[2][0] * m.x + gj.r[2][1] * m.y + gj.r[2][2] * m.z};
        }
        // The viewing direction runs from the camera to the point, so a normal facing the camera
        // gives a negative dot product. With the camera at the origin and p = (0, 0, 2), the
        // normal (0, 0, -1) gives -1 and stays, while (0, 0, 1) gives 1 and is skipped. A zero
        // length yields NaN, for which the comparison is false.
        const nn::point v = {p.x - c.x, p.y - c.y, p.z - c.z};
        const double lv = math::norm_of_vector(v), ln = math::norm_of_vector(nrm);
        const nn::point vu = {v.x / lv, v.y / lv, v.z / lv};
        const nn::point nu = {nrm.x / ln, nrm.y / ln, nrm.z / ln};
        if (dot(vu, nu) > 0.0)
            continue;
        const nn::point s = {t.r[0][0] * x.x + t.r[0][1] * x.y + t.r[0][2] * x.z + t.t[0],
                             t.r[1][0] * x.x + t.r[1][1] * x.y + t.r[1][2] * x.z + t.t[1],
                             t.r[2][0] * x.x + t.r[2][1] * x.y + t.r[2][2] * x.z + t.t[2]};
        // Written as a negation so that a NaN depth is rejected too; it also keeps the division by
        // s.z below away from zero.
        if (!(s.z > 0.0))
            continue;
        kept.push_back(i);
        // Perspective division onto the plane z = 1: s = (1, 2, 4) becomes the ray (0.25, 0.5).
        // The z slot is a placeholder for the depth.
        u.push_back({s.x / s.z, s.y / s.z, 0.0});
        wp.push_back(p);
        wn.push_back(nrm);
    }

    // Depth of surface m on the ray through each point.
    surface.interpolate_points(u);
    // Unit focal lengths, a zero centre and no distortion reduce this to scaling each ray by its
    // depth: (0.25, 0.5) at depth 4 gives the surface point (1, 2, 4) in camera m's frame.
    const std::vector<nn::point> Qm = math::pixels_to_points(u, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0);

    const Rigid gm(G_m);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const nn::point& qm = Qm[k];
        // A NaN depth means the surface gave no value on this ray, so there is nothing to match.
        if (std::isnan(qm.z))
            continue;
        // The surface point goes back to the reference frame, where p and its normal already are;
        // the difference below needs both in one frame.
        const nn::point q = {gm.r[0][0] * qm.x + gm.r[0][1] * qm.y + gm.r[0][2] * qm.z + gm.t[0],
                             gm.r[1][0] * qm.x + gm.r[1][1] * qm.y + gm.r[1][2] * qm.z + gm.t[1],
                             gm.r[2][0] * qm.x + gm.r[2][1] * qm.y + gm.r[2][2] * qm.z + gm.t[2]};
        const std::size_t i = kept[k];
        const nn::point& p = wp[k];
        // The limit applies to the full distance between the two points, not to the part along the
        // normal, so a point far off sideways is dropped even when its plane distance is small. A
        // distance equal to max_distance is kept.
        const nn::point e = {p.x - q.x, p.y - q.y, p.z - q.z};
        if (math::norm_of_vector(e) > max_distance)
            continue;
        const nn::point& nr = wn[k];
        out.distances.push_back(dot(e, nr));
        // Derivative of (p - q) . n for a small rotation w and translation t that move q by w x q
        // + t, with p and n held fixed: n x q for w and -n for t. For q = (1, 0, 0) and n = (0, 0,
        // 1) this is (0, 1, 0, 0, 0, -1).
        out.jacobians.push_back({nr.y * q.z - nr.z * q.y, nr.z * q.x - nr.x * q.z, nr.x * q.y - nr.y * q.x, -nr.x,
                                 -nr.y, -nr.z});
        // Points and normals are stored untransformed, each in its own frame, so the residual can
        // be evaluated again under changed poses, as compute_epsilon_squared does.
        out.points.push_back(cloud.points[i]);
        out.surface_points.push_back(qm);
        out.normals.push_back(i < nn_count ? cloud.normals[i] : zero);
    }
}

} // namespace detail

// Wraps match_pair and converts each Jacobian to a 6 x 1 matrix. Matching into a local PairMatch
// means that an exception from match_pair leaves the caller's vectors untouched. The three unnamed
// int arguments have no effect.
void CPointCloudRegistrater::registrate_point_cloud_pair(const CSimplePointCloud& cloud, cv::Mat_<double> G_j,
                                                         cv::Mat_<double> G_m, interpolation::CInterpolater& surface,
                                                         std::vector<double>& distances,
                                                         std::vector<cv::Mat_<double>>& jacobians,
                                                         std::vector<nn::point>& points,
                                                         std::vector<nn::point>& surface_points,
                                                         std::vector<nn::point>& normals, double max_distance, int,
                                                         int, int) {
    detail::PairMatch m;
    detail::match_pair(cloud, G_j, G_m, surface, max_distance, m);
    distances.swap(m.distances);
    jacobians.clear();
    jacobians.reserve(m.jacobians.size());
    for (const auto& j : m.jacobians)
        jacobians.push_back((cv::Mat_<double>(6, 1) << j[0], j[1], j[2], j[3], j[4], j[5]));
    points.swap(m.points);
    surface_points.swap(m.surface_points);
    normals.swap(m.normals);
}

// The same facing test as in match_pair, for a cloud and a camera position given in one frame.
// Indices come back in increasing order; points beyond the last normal are not examined, and a
// zero normal gives NaN and is not listed.
std::vector<std::size_t>
CPointCloudRegistrater::find_points_where_the_normal_points_away_from_the_camera(const CSimplePointCloud& cloud,
                                                                                 nn::point camera) {
    std::vector<std::size_t> away;
    for (std::size_t i = 0; i < cloud.points.size() && i < cloud.normals.size(); ++i) {
        const nn::point& p = cloud.points[i];
        const nn::point v = {p.x - camera.x, p.y - camera.y, p.z - camera.z};
        const nn::point& n = cloud.normals[i];
        const double lv = math::norm_of_vector(v), ln = math::norm_of_vector(n);
        const double d = (v.x / lv) * (n.x / ln) + (v.y / lv) * (n.y / ln) + (v.z / lv) * (n.z / ln);
        if (d > 0.0)
            away.push_back(i);
    }
    return away;
}

// Looks at z alone, the coordinate that carries the interpolated depth.
std::vector<std::size_t> CPointCloudRegistrater::find_nans(const std::vector<nn::point>& points) {
    std::vector<std::size_t> nans;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (std::isnan(points[i].z))
            nans.push_back(i);
    return nans;
}

// The comparison is strict and signed: with a threshold of 0.5, {0.2, 0.5, 0.9, -3} yields only
// index 2. Callers that mean magnitudes must pass absolute values.
std::vector<std::size_t> CPointCloudRegistrater::find_outlier_indices(const std::vector<double>& values,
                                                                      double threshold) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] > threshold)
            out.push_back(i);
    return out;
}

// Sum, not mean, of the squared plane distances. Points a and their normals are moved by G_a and
// the surface points b by G_b, so all are compared in the reference frame. The sign of each
// difference is opposite to that of match_pair, which squaring removes.
double CPointCloudRegistrater::compute_epsilon_squared(cv::Mat_<double> G_a, cv::Mat_<double> G_b,
                                                       std::vector<nn::point> a, std::vector<nn::point> b,
                                                       std::vector<nn::point> normals) {
    if (a.empty())
        return 0.0;
    // The loop indexes b and normals by the positions of a; surplus entries in either are ignored.
    if (b.size() < a.size() || normals.size() < a.size())
        throw std::invalid_argument("compute_epsilon_squared: fewer surface points or normals than points");
    const std::vector<nn::point> n2 = utils::transform_normals(normals, G_a);
    const std::vector<nn::point> a2 = utils::transform_points(a, G_a);
    const std::vector<nn::point> b2 = utils::transform_points(b, G_b);
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = dot(b2[i], n2[i]) - dot(a2[i], n2[i]);
        sum += d * d;
    }
    return sum;
}

} // namespace cloud_alignment

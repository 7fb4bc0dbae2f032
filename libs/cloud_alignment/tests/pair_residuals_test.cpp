// Pair residuals: the filters, the outputs, and the Jacobian columns against
// finite differences of the residuals.
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "cloud_alignment/math.h"
#include "cloud_alignment/utils.h"
#include "support/synthetic_scans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace cloud_alignment;

namespace {

const catest::Vec3 kTilted = catest::Vec3{0.2, 0.1, 1.0}.unit();

// The plane n . x = 0 through the origin.
catest::Shape plane(const catest::Vec3& n = kTilted) {
    return [n](const catest::Vec3& o, const catest::Vec3& d) -> std::optional<catest::Hit> {
        const double dn = d.dot(n);
        if (std::fabs(dn) < 1e-12)
            return std::nullopt;
        const double t = -o.dot(n) / dn;
        if (t <= 0)
            return std::nullopt;
        return catest::Hit{t, dn < 0 ? n : n * -1.0};
    };
}

struct PairScene {
    catest::Scan surface, moving;
    interpolation::CInterpolater interp;
    explicit PairScene(const catest::Vec3& n = kTilted) {
        surface = catest::render(plane(n), catest::look_at_origin(0.0, 0.9, 200.0), 120, 120, 60.0, 1);
        moving = catest::render(plane(n), catest::look_at_origin(0.6, 0.8, 200.0), 12, 12, 60.0, 2);
        interp.init(surface.cloud.points);
    }
};

// Facing the surface camera: its depth is constant over the image, which the
// interpolation reproduces exactly, so the interpolated surface is the plane.
const catest::Vec3 kFacing = {std::cos(0.9), 0.0, std::sin(0.9)};

struct PairOut {
    std::vector<double> d;
    std::vector<cv::Mat_<double>> J;
    std::vector<nn::point> points, surface_points, normals;
};

PairOut run_pair(CPointCloudRegistrater& reg, const CSimplePointCloud& c, const cv::Mat_<double>& Gj,
                 const cv::Mat_<double>& Gm, interpolation::CInterpolater& s, double D = 100.0) {
    PairOut o;
    reg.registrate_point_cloud_pair(c, Gj, Gm, s, o.d, o.J, o.points, o.surface_points, o.normals, D, 0, 0, 0);
    return o;
}

cv::Mat_<double> unit_step(int c, double eps) {
    cv::Mat_<double> d = cv::Mat_<double>::zeros(6, 1);
    d(c, 0) = eps;
    return d;
}

} // namespace

TEST(PairResiduals, JacobianColumnsMatchFiniteDifferences) {
    PairScene s(kFacing);
    CPointCloudRegistrater reg;
    // Lift the moving cloud 1.5 off the plane along its normal: distances are
    // not zero, and the point normals stay the surface normal, so the matched
    // surface points slide at right angles to them and the first-order columns
    // are the exact derivatives.
    const catest::Vec3 pn = kFacing;
    cv::Mat_<double> lift = cv::Mat_<double>::eye(4, 4);
    lift(0, 3) = 1.5 * pn.x;
    lift(1, 3) = 1.5 * pn.y;
    lift(2, 3) = 1.5 * pn.z;
    const cv::Mat_<double> Gj = lift * s.moving.pose;
    const cv::Mat_<double>& Gm = s.surface.pose;
    const PairOut base = run_pair(reg, s.moving.cloud, Gj, Gm, s.interp);
    ASSERT_EQ(base.d.size(), s.moving.cloud.points.size());

    const double eps = 1e-6;
    for (int c = 0; c < 6; ++c) {
        SCOPED_TRACE(c);
        // Cloud j's parameters: the derivative is +J.
        const PairOut plus = run_pair(reg, s.moving.cloud, reg.update_g(unit_step(c, eps), Gj), Gm, s.interp);
        const PairOut minus = run_pair(reg, s.moving.cloud, reg.update_g(unit_step(c, -eps), Gj), Gm, s.interp);
        // Surface m's parameters: the derivative is -J.
        const PairOut mplus = run_pair(reg, s.moving.cloud, Gj, reg.update_g(unit_step(c, eps), Gm), s.interp);
        const PairOut mminus = run_pair(reg, s.moving.cloud, Gj, reg.update_g(unit_step(c, -eps), Gm), s.interp);
        ASSERT_EQ(plus.d.size(), base.d.size());
        ASSERT_EQ(minus.d.size(), base.d.size());
        ASSERT_EQ(mplus.d.size(), base.d.size());
        ASSERT_EQ(mminus.d.size(), base.d.size());
        for (std::size_t i = 0; i < base.d.size(); ++i) {
            const double J = base.J[i](c, 0);
            const double scale = 1e-5 * (1.0 + std::fabs(J));
            EXPECT_NEAR((plus.d[i] - minus.d[i]) / (2 * eps), J, scale) << i;
            EXPECT_NEAR((mplus.d[i] - mminus.d[i]) / (2 * eps), -J, scale) << i;
        }
    }
}

TEST(PairResiduals, OutputsOfOneMatch) {
    PairScene s;
    CPointCloudRegistrater reg;
    const PairOut o = run_pair(reg, s.moving.cloud, s.moving.pose, s.surface.pose, s.interp);
    ASSERT_FALSE(o.d.empty());
    const std::vector<nn::point> p = utils::transform_points(o.points, s.moving.pose);
    const std::vector<nn::point> q = utils::transform_points(o.surface_points, s.surface.pose);
    const std::vector<nn::point> n = utils::transform_normals(o.normals, s.moving.pose);
    for (std::size_t i = 0; i < o.d.size(); ++i) {
        EXPECT_NEAR(o.d[i], 0.0, 0.02); // both on the plane, up to the interpolation of its depth
        const double d = (p[i].x - q[i].x) * n[i].x + (p[i].y - q[i].y) * n[i].y + (p[i].z - q[i].z) * n[i].z;
        EXPECT_NEAR(o.d[i], d, 1e-9);
        EXPECT_NEAR(o.J[i](0, 0), n[i].y * q[i].z - n[i].z * q[i].y, 1e-9);
        EXPECT_NEAR(o.J[i](4, 0), -n[i].y, 1e-12);
        // The surface point lies on the ray of camera m through the point.
        const std::vector<nn::point> s_m =
            utils::transform_points({p[i]}, math::invert_rigid_body_transformation(s.surface.pose));
        EXPECT_NEAR(o.surface_points[i].x / o.surface_points[i].z, s_m[0].x / s_m[0].z, 1e-9);
    }
    // compute_epsilon_squared of the outputs at the pair's poses: the sum of d^2.
    double sum = 0.0;
    for (double d : o.d)
        sum += d * d;
    EXPECT_NEAR(reg.compute_epsilon_squared(s.moving.pose, s.surface.pose, o.points, o.surface_points, o.normals),
                sum, 1e-9 * (1.0 + sum));
    EXPECT_EQ(reg.compute_epsilon_squared(s.moving.pose, s.surface.pose, {}, {}, {}), 0.0);

    // A second call replaces the outputs; the trailing ints change nothing.
    PairOut again = o;
    reg.registrate_point_cloud_pair(s.moving.cloud, s.moving.pose, s.surface.pose, s.interp, again.d, again.J,
                                    again.points, again.surface_points, again.normals, 100.0, 7, -3, 99);
    EXPECT_EQ(again.d, o.d);
    EXPECT_EQ(again.points.size(), o.points.size());
}

TEST(PairResiduals, PointsDropOut) {
    PairScene s;
    CPointCloudRegistrater reg;
    const cv::Mat_<double>& Gm = s.surface.pose;
    const cv::Mat_<double> Gm_inv = math::invert_rigid_body_transformation(Gm);
    // Work in the surface camera's frame: the moving cloud is given in it (G_j = G_m).
    auto in_m = [&](const catest::Vec3& world) {
        const auto v = utils::transform_points({{world.x, world.y, world.z}}, Gm_inv);
        return v[0];
    };
    auto dir_in_m = [&](const catest::Vec3& world) {
        const auto v = utils::transform_normals({{world.x, world.y, world.z}}, Gm_inv);
        return v[0];
    };
    const catest::Vec3 n = kTilted;
    const catest::Vec3 cam = {Gm(0, 3), Gm(1, 3), Gm(2, 3)};
    CSimplePointCloud c;
    const catest::Vec3 on = {1.0, 2.0, -(0.2 * 1.0 + 0.1 * 2.0)}; // on the plane
    const catest::Vec3 view = (on + n * 3.0 - cam).unit();
    auto add = [&](const catest::Vec3& p, const catest::Vec3& normal) {
        c.points.push_back(in_m(p));
        c.normals.push_back(dir_in_m(normal));
        c.colors.push_back({0, 0, 0});
    };
    add(on + n * 3.0, n);                                  // 0: 3 above the plane, facing the camera
    add(on + n * 3.0, ((n - view * n.dot(view)).unit() - view * 0.01).unit()); // 1: nearly across the ray: stays
    add(on + n * 3.0, (view + n * 0.0).unit());            // 2: normal pointing away from the camera: removed
    add(on + n * 3.0, {0, 0, 0});                          // 3: zero normal: stays, d = 0, column 0
    add(on + n * 50.0, n);                                 // 4: far from the surface: removed for D = 10
    add({900.0, 900.0, 0.0}, n);                           // 5: outside the surface: no depth, removed
    add(cam * 2.0 - on, n * -1.0);                         // 6: behind camera m: removed
    const PairOut o = run_pair(reg, c, Gm, Gm, s.interp, 10.0);
    ASSERT_EQ(o.d.size(), 3u);
    EXPECT_NEAR(o.d[0], 3.0, 0.02);
    EXPECT_EQ(o.d[2], 0.0);
    for (int r = 0; r < 6; ++r)
        EXPECT_EQ(o.J[2](r, 0), 0.0);
    EXPECT_EQ(o.points[0].x, c.points[0].x);
    EXPECT_EQ(o.points[2].x, c.points[3].x);

    // Without the distance limit the far point stays; the one behind camera m
    // (whose ray meets the surface) never does.
    const PairOut wide = run_pair(reg, c, Gm, Gm, s.interp, 1e4);
    ASSERT_EQ(wide.d.size(), 4u);
    EXPECT_EQ(wide.points[3].x, c.points[4].x);

    // Empty cloud, unbuilt surface: five empty outputs.
    interpolation::CInterpolater unbuilt;
    EXPECT_TRUE(run_pair(reg, c, Gm, Gm, unbuilt).d.empty());
    EXPECT_TRUE(run_pair(reg, CSimplePointCloud(), Gm, Gm, s.interp).points.empty());
}

TEST(PairResiduals, IndexFilters) {
    CPointCloudRegistrater reg;
    EXPECT_EQ(reg.find_outlier_indices({1.0, 2.0, 2.0000001, NAN, 5.0}, 2.0), (std::vector<std::size_t>{2, 4}));
    EXPECT_EQ(reg.find_nans({{0, 0, 1}, {NAN, 0, 1}, {0, 0, NAN}}), (std::vector<std::size_t>{2}));
    CSimplePointCloud c;
    c.points = {{0, 0, 10}, {0, 0, 10}, {0, 0, 10}, {0, 0, 10}};
    c.normals = {{0, 0, -1}, {1, 0, 0}, {0, 0.01, 1}, {0, 0, 0}};
    c.colors.resize(4);
    EXPECT_EQ(reg.find_points_where_the_normal_points_away_from_the_camera(c, {0, 0, 0}),
              (std::vector<std::size_t>{2}));
}

TEST(PairResiduals, EqualsTheStepByStepComputation) {
    // The pair written out as documented: whole transformed clouds, the
    // back-facing list, pixels, interpolation, removal of NaN depths and far
    // points. Each side has its own interpolater of the same points, so that
    // both searches start alike; every output must agree to the last bit.
    const auto scans = catest::scans_around(catest::bumpy_blob(45), 3, 1.4, 40, 3, 0.02, 0.7, 0.4);
    CPointCloudRegistrater reg;
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        CSimplePointCloud cloud = scans[1].cloud;
        if (variant == 1)
            cloud.normals.resize(cloud.normals.size() / 2); // the rest count as zero normals
        const double D = variant == 2 ? 0.05 : 15.0;        // many points too far
        const cv::Mat_<double> Gj = scans[1].pose, Gm = scans[2].pose;
        interpolation::CInterpolater ours(scans[2].cloud.points), theirs(scans[2].cloud.points);
        const PairOut o = run_pair(reg, cloud, Gj, Gm, ours, D);

        auto remove = [](auto& v, const std::vector<std::size_t>& at) {
            for (auto it = at.rbegin(); it != at.rend(); ++it)
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(*it));
        };
        const cv::Mat_<double> T = math::invert_rigid_body_transformation(Gm) * Gj;
        CSimplePointCloud S = utils::transform_point_cloud(cloud, T);
        const CSimplePointCloud W = utils::transform_point_cloud(cloud, Gj);
        std::vector<nn::point> Wn = W.normals;
        Wn.resize(W.points.size(), nn::point{0, 0, 0});
        CSimplePointCloud Wfull = W;
        Wfull.normals = Wn;
        const nn::point c = {Gm(0, 3), Gm(1, 3), Gm(2, 3)};
        std::vector<std::size_t> away = reg.find_points_where_the_normal_points_away_from_the_camera(Wfull, c);
        // Points behind camera m are not matched either.
        std::vector<std::size_t> drop;
        for (std::size_t i = 0, a = 0; i < S.points.size(); ++i) {
            const bool is_away = a < away.size() && away[a] == i;
            a += is_away ? 1 : 0;
            if (is_away || !(S.points[i].z > 0.0))
                drop.push_back(i);
        }
        std::vector<nn::point> sp = S.points, points = cloud.points, P = W.points, Nr = Wn;
        std::vector<nn::point> normals = cloud.normals;
        normals.resize(cloud.points.size(), nn::point{0, 0, 0});
        remove(sp, drop);
        remove(points, drop);
        remove(normals, drop);
        remove(P, drop);
        remove(Nr, drop);
        std::vector<nn::point> u = math::points_to_pixels(sp, cv::Mat::eye(3, 3, CV_64FC1));
        theirs.interpolate_points(u);
        std::vector<nn::point> Qm = math::pixels_to_points(u, 0, 0, 1, 1, 0, 0, 0, 0, 0);
        std::vector<nn::point> surface_points = Qm;
        std::vector<nn::point> Q = utils::transform_points(Qm, Gm);
        const std::vector<std::size_t> nans = reg.find_nans(Qm);
        for (auto* v : {&Q, &P, &Nr, &points, &surface_points, &normals})
            remove(*v, nans);
        std::vector<double> lengths;
        for (std::size_t i = 0; i < P.size(); ++i)
            lengths.push_back(math::norm_of_vector({P[i].x - Q[i].x, P[i].y - Q[i].y, P[i].z - Q[i].z}));
        const std::vector<std::size_t> far = reg.find_outlier_indices(lengths, D);
        for (auto* v : {&Q, &P, &Nr, &points, &surface_points, &normals})
            remove(*v, far);

        ASSERT_EQ(o.d.size(), P.size());
        ASSERT_GT(P.size(), variant == 2 ? 0u : 100u);
        for (std::size_t i = 0; i < P.size(); ++i) {
            const nn::point e = {P[i].x - Q[i].x, P[i].y - Q[i].y, P[i].z - Q[i].z};
            const nn::point& n = Nr[i];
            const nn::point& q = Q[i];
            EXPECT_EQ(o.d[i], e.x * n.x + e.y * n.y + e.z * n.z);
            const double J[6] = {n.y * q.z - n.z * q.y, n.z * q.x - n.x * q.z, n.x * q.y - n.y * q.x, -n.x, -n.y, -n.z};
            for (int k = 0; k < 6; ++k)
                EXPECT_EQ(o.J[i](k, 0), J[k]) << i << " " << k;
            EXPECT_EQ(o.points[i].x, points[i].x);
            EXPECT_EQ(o.points[i].z, points[i].z);
            EXPECT_EQ(o.surface_points[i].x, surface_points[i].x);
            EXPECT_EQ(o.surface_points[i].y, surface_points[i].y);
            EXPECT_EQ(o.surface_points[i].z, surface_points[i].z);
            EXPECT_EQ(o.normals[i].y, normals[i].y);
        }
    }
}

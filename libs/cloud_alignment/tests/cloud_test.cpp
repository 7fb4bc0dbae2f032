// Point cloud container, registration results and the depth interpolater.
#include "cloud_alignment/CInterpolater.h"
#include "cloud_alignment/CSimplePointCloud.h"
#include "cloud_alignment/cresults.h"
#include "cloud_alignment/utils.h"

#include <opencv2/calib3d.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

using namespace cloud_alignment;

namespace {

// The process id in the name keeps test runs going on at the same time from overwriting each
// other's files.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("ca_" + std::to_string(::getpid()) + "_" + name)).string();
}

// A file that cannot be opened also reads as "", so the tests assert that the export succeeded
// before they compare with an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

TEST(SimplePointCloud, ConstructionColoursAndAppending) {
    CSimplePointCloud c({{1, 2, 3}, {4, 5, 6}});
    ASSERT_EQ(c.normals.size(), 2u);
    ASSERT_EQ(c.colors.size(), 2u);
    // Built from points alone, the cloud fills normals and colours with zeros, one entry per
    // point.
    EXPECT_EQ(c.normals[1].z, 0.0);
    EXPECT_EQ(c.colors[0].r, 0.0);
    c.set_color(255, 128, 0);
    EXPECT_EQ(c.colors[1].g, 128.0);

    CSimplePointCloud empty;
    // set_color recolours the entries that exist; it must not create one in an empty cloud.
    empty.set_color(1, 1, 1);
    EXPECT_TRUE(empty.colors.empty());

    c.add_point_cloud(CSimplePointCloud());
    EXPECT_EQ(c.points.size(), 2u);
    // Source and target are the same object here, so the append must not read through references
    // that its own growth has invalidated. Points 2 and 3 have to be copies of points 0 and 1.
    c.add_point_cloud(c);
    ASSERT_EQ(c.points.size(), 4u);
    EXPECT_EQ(c.points[2].x, 1.0);
    EXPECT_EQ(c.colors[3].r, 255.0);
    EXPECT_EQ(c.points.capacity(), 4u); // grown exactly once

    // A point added without a normal still gets a zero normal and a zero colour, which keeps the
    // three lists equally long.
    c.add_point_without_normal({7, 8, 9});
    EXPECT_EQ(c.points.size(), 5u);
    EXPECT_EQ(c.normals.size(), 5u);
    EXPECT_EQ(c.colors[4].b, 0.0);
}

TEST(SimplePointCloud, Rotation) {
    CSimplePointCloud c({{1, 0, 0}, {0, 2, 0}});
    c.normals = {{0, 0, 1}, {1, 0, 0}};
    c.rotate_point_cloud(cv::Mat::eye(3, 3, CV_64F));
    EXPECT_EQ(c.points[1].y, 2.0);
    // A rotation vector in doubles, from which Rodrigues makes a 3x3 matrix of doubles, the type
    // the rotation accepts.
    const cv::Mat_<double> rvec = (cv::Mat_<double>(3, 1) << 0.3, -0.5, 1.1);
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    c.rotate_point_cloud(R);
    // The transpose of a rotation is its inverse, so the two turns together must restore points
    // and normals up to rounding, hence the 1e-12 tolerance.
    c.rotate_point_cloud(R.t());
    EXPECT_NEAR(c.points[0].x, 1.0, 1e-12);
    EXPECT_NEAR(c.points[1].y, 2.0, 1e-12);
    EXPECT_NEAR(c.normals[0].z, 1.0, 1e-12);
    // Size and element type are checked separately: a 2x2 matrix of doubles and a 3x3 matrix of
    // floats are both refused.
    EXPECT_THROW(c.rotate_point_cloud(cv::Mat::eye(2, 2, CV_64F)), std::invalid_argument);
    EXPECT_THROW(c.rotate_point_cloud(cv::Mat::eye(3, 3, CV_32F)), std::invalid_argument);
}

TEST(SimplePointCloud, Exports) {
    // The second point needs more than six significant digits in each coordinate, so it shows how
    // far the text output rounds: 1234567 is written as 1.23457e+06.
    CSimplePointCloud c({{1, 2, 3}, {0.123456789, 1234567, 16777217}});
    c.normals[0] = {0, 0, 1};
    c.colors[0] = {255, 128, 0};
    const std::string colored = temp_path("colored.txt"), xyz = temp_path("cloud.xyz");
    ASSERT_TRUE(c.export_point_cloud_to_txt_with_color_info(colored));
    // Each line holds position, normal and colour, then a constant 1.0. The second point was given
    // no normal or colour, so it shows the zeros from construction.
    EXPECT_EQ(read_file(colored), "1;2;3;0;0;1;255;128;0;1.0\n0.123457;1.23457e+06;1.67772e+07;0;0;0;0;0;0;1.0\n");
    ASSERT_TRUE(c.export_point_cloud_to_xyz(xyz));
    EXPECT_EQ(read_file(xyz), "1 2 3 0 0 1\n0.123457 1.23457e+06 1.67772e+07 0 0 0\n");

    // Read back: points and normals at single precision, colours zero.
    CSimplePointCloud back;
    ASSERT_TRUE(utils::import_from_file_xyz(xyz, back));
    ASSERT_EQ(back.points.size(), 2u);
    EXPECT_EQ(back.normals[0].z, 1.0);
    EXPECT_EQ(back.colors[0].r, 0.0);
    // The digits lost in the file stay lost: 1234567 was written as 1.23457e+06 and comes back as
    // 1234570.
    EXPECT_EQ(back.points[1].y, 1234570.0);

    // No colours: the coloured export writes nothing; empty clouds give empty files.
    CSimplePointCloud no_colors = c;
    no_colors.colors.clear();
    // The path still holds the two lines of the earlier export, so an empty result also proves
    // that the old contents are discarded. Having no colours counts as success, not failure.
    ASSERT_TRUE(no_colors.export_point_cloud_to_txt_with_color_info(colored));
    EXPECT_EQ(read_file(colored), "");
    ASSERT_TRUE(no_colors.export_point_cloud_to_xyz(xyz));
    EXPECT_NE(read_file(xyz), "");
    ASSERT_TRUE(CSimplePointCloud().export_point_cloud_to_xyz(xyz));
    EXPECT_EQ(read_file(xyz), "");

    // A folder that does not exist, and a device that refuses writes.
    EXPECT_FALSE(c.export_point_cloud_to_xyz("/nonexistent/dir/c.xyz"));
    EXPECT_FALSE(c.export_point_cloud_to_txt_with_color_info("/nonexistent/dir/c.txt"));
    // This device opens normally but fails when data reaches it, so the exports can return false
    // only if they check the stream after writing, not just after opening. It does not exist on
    // every platform, hence the guard.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(c.export_point_cloud_to_xyz("/dev/full"));
        EXPECT_FALSE(c.export_point_cloud_to_txt_with_color_info("/dev/full"));
    }
    std::filesystem::remove(colored);
    std::filesystem::remove(xyz);
}

TEST(Results, Table) {
    cresults r(2, 3);
    // An entry that was never filled reads as count 0 and average 0.0, unlike the NaN of an entry
    // filled with an empty list below.
    EXPECT_EQ(r.get_number_of_overlapping_points(1, 2), 0u);
    EXPECT_EQ(r.get_average_abs_signed_distance(1, 2), 0.0);
    // The signs must be dropped before averaging: (1 + 3) / 2 = 2, whereas the plain mean of 1 and
    // -3 would be -1.
    r.add_result(1, 0, {1.0, -3.0});
    EXPECT_NE(r.computed[1][0], 0);
    EXPECT_EQ(r.get_number_of_overlapping_points(1, 0), 2u);
    EXPECT_EQ(r.get_average_abs_signed_distance(1, 0), 2.0);
    r.add_result(1, 1, {});
    EXPECT_EQ(r.get_number_of_overlapping_points(1, 1), 0u);
    EXPECT_TRUE(std::isnan(r.get_average_abs_signed_distance(1, 1)));
    r.add_result(0, 2, {0.1});
    // The distance passes through single precision: 0.1 comes back as the nearest float widened to
    // double, which differs from the double 0.1.
    EXPECT_EQ(r.get_average_abs_signed_distance(0, 2), static_cast<double>(0.1f));

    // init keeps values inside the new size and clears every flag.
    r.init(3, 3);
    EXPECT_EQ(r.computed[1][0], 0);
    EXPECT_EQ(r.get_number_of_overlapping_points(1, 0), 2u);
    // Shrinking to 2x2 drops column 2, where entry (0, 2) had a count of 1. Growing again must
    // give a fresh zero there, not the old value.
    r.init(2, 2);
    r.init(3, 3);
    EXPECT_EQ(r.get_number_of_overlapping_points(0, 2), 0u);

    // Valid indices in the 3x3 table are 0 to 2, so row 3 here and column 3 below are the first
    // ones out of range.
    EXPECT_THROW(r.add_result(3, 0, {1.0}), std::out_of_range);
    EXPECT_THROW(r.get_number_of_overlapping_points(0, 3), std::out_of_range);
    // A default-built table has no entries, so even (0, 0) is out of range.
    cresults empty;
    EXPECT_THROW(empty.get_average_abs_signed_distance(0, 0), std::out_of_range);
}

namespace {

// A smooth depth field seen by a camera at the origin: z = 100 + x / 10.
std::vector<nn::point> depth_points(int n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    std::vector<nn::point> p;
    for (int i = 0; i < n; ++i) {
        // a and b are the image-plane coordinates x / z and y / z of the point, the position at
        // which the interpolater is later asked for a depth.
        const double a = u(rng), b = u(rng);
        // Putting x = a z into z = 100 + x / 10 and solving for z gives this quotient. With a
        // within 0.3 of zero the divisor stays between 0.97 and 1.03.
        const double z = 100.0 / (1.0 - a / 10.0); // points (a z, b z, z) on the plane z = 100 + x / 10
        p.push_back({a * z, b * z, z});
    }
    return p;
}

} // namespace

TEST(Interpolater, DepthOverTheImagePlane) {
    const std::vector<nn::point> pts = depth_points(400, 4);
    interpolation::CInterpolater in(pts);
    // A query carries its image-plane position in x and y; z is only the slot for the answer.
    nn::point q = {0.05, -0.1, 0.0};
    in.interpolate_point(q);
    // For a = 0.05 the plane gives 100 / 0.995, about 100.5025. Depth is not linear in a, so
    // interpolating between samples is only close to it, hence the wide tolerance.
    EXPECT_NEAR(q.z, 100.0 / (1.0 - 0.005), 1e-3);
    EXPECT_EQ(q.x, 0.05);
    // The samples reach only to 0.3 in a, so 0.9 lies outside their hull and the depth becomes NaN
    // instead of being extrapolated.
    nn::point outside = {0.9, 0.0, 0.0};
    in.interpolate_point(outside);
    EXPECT_TRUE(std::isnan(outside.z));
    // A data point returns its depth.
    nn::point at = {pts[7].x / pts[7].z, pts[7].y / pts[7].z, 0.0};
    in.interpolate_point(at);
    EXPECT_NEAR(at.z, pts[7].z, 1e-9);
}

TEST(Interpolater, KeepsPointsBehindTheCameraDropsZeroAndNonFiniteDepths) {
    // A field behind the camera: (a z, b z, z) with z = -80 - 20 a, so that
    // its image-plane depth is known at every (a, b).
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    std::vector<nn::point> pts;
    for (int i = 0; i < 300; ++i) {
        const double a = u(rng), b = u(rng), z = -80.0 - 20.0 * a;
        pts.push_back({a * z, b * z, z});
    }
    // Points that have no usable image position; they must change nothing.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<nn::point> with_bad = pts;
    // The insertions go from front to back, so later ones do not shift earlier ones and the
    // zero-depth point stays at index 10, where the last check picks it up.
    with_bad.insert(with_bad.begin() + 10, {1.0, 2.0, 0.0});
    // Negative zero compares equal to zero, so it has to be dropped like the point above.
    with_bad.insert(with_bad.begin() + 20, {0.0, 0.0, -0.0});
    with_bad.insert(with_bad.begin() + 30, {1.0, 1.0, nan});
    with_bad.insert(with_bad.begin() + 40, {nan, 1.0, -50.0});
    with_bad.insert(with_bad.begin() + 50, {1.0, inf, -50.0});
    with_bad.push_back({1.0, 1.0, -inf});

    interpolation::CInterpolater clean(pts), mixed(with_bad);
    // Queries stay within 0.2 while the samples spread to 0.3, which keeps them inside the hull,
    // where a depth exists.
    std::uniform_real_distribution<double> inner(-0.2, 0.2);
    for (int i = 0; i < 200; ++i) {
        const double a = inner(rng), b = inner(rng);
        nn::point q1 = {a, b, 0.0}, q2 = {a, b, 0.0};
        clean.interpolate_point(q1);
        mixed.interpolate_point(q2);
        EXPECT_NEAR(q1.z, -80.0 - 20.0 * a, 1e-9) << a << " " << b;
        // Exact equality, not a tolerance: the dropped points must not affect even the rounding of
        // the result.
        EXPECT_EQ(q1.z, q2.z) << a << " " << b;
    }
    // Only the bad points: nothing to triangulate.
    interpolation::CInterpolater none;
    testing::internal::CaptureStdout();
    // The list has one point, but its depth is zero. The warning for an empty list must still
    // appear, so the size is tested after filtering.
    none.init(std::vector<nn::point>(with_bad.begin() + 10, with_bad.begin() + 11));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CInterpolater::init() - warning: _input_points.size() == 0\n");
}

TEST(Interpolater, UnbuiltCopiesMovesAndReinit) {
    interpolation::CInterpolater none;
    std::vector<nn::point> qs = {{0, 0, 5}, {0.1, 0.1, 5}};
    // Without a triangulation each query gets NaN, which replaces the 5 it came with.
    none.interpolate_points(qs);
    EXPECT_TRUE(std::isnan(qs[0].z) && std::isnan(qs[1].z));

    testing::internal::CaptureStdout();
    none.init(std::vector<nn::point>{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CInterpolater::init() - warning: _input_points.size() == 0\n");

    const std::vector<nn::point> pts = depth_points(200, 5);
    interpolation::CInterpolater built(pts);
    // Copying does not carry the triangulation over: the copy answers NaN, while the source must
    // go on working.
    interpolation::CInterpolater copy(built);
    nn::point q = {0.0, 0.0, 0.0};
    copy.interpolate_point(q);
    EXPECT_TRUE(std::isnan(q.z));
    built.interpolate_point(q);
    EXPECT_TRUE(std::isfinite(q.z));

    // Assigning a named interpolater: the target ends empty and unbuilt, silently.
    interpolation::CInterpolater target(depth_points(50, 6));
    testing::internal::CaptureStdout();
    target = built;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    q.z = 0;
    target.interpolate_point(q);
    EXPECT_TRUE(std::isnan(q.z));

    // Moving keeps the triangulation working in its new owner.
    interpolation::CInterpolater moved(std::move(built));
    q = {0.01, 0.02, 0.0};
    moved.interpolate_point(q);
    // Kept as the reference for two later checks: move assignment must reproduce it exactly, and
    // the doubled field must give twice its value.
    const double z1 = q.z;
    EXPECT_TRUE(std::isfinite(z1));
    // No space is reserved, so growth relocates the elements. A vector moves a copyable type only
    // when its move constructor is noexcept; otherwise it copies, and the copies would be unbuilt
    // and answer NaN below.
    std::vector<interpolation::CInterpolater> many;
    for (int i = 0; i < 5; ++i)
        many.emplace_back(depth_points(100, 10 + i)); // reallocations move the built ones
    for (auto& m : many) {
        nn::point r = {0.0, 0.0, 0.0};
        m.interpolate_point(r);
        EXPECT_TRUE(std::isfinite(r.z));
    }
    target = std::move(moved);
    q = {0.01, 0.02, 0.0};
    target.interpolate_point(q);
    EXPECT_EQ(q.z, z1);

    // Re-initialising answers from the new points only: a field twice as deep.
    std::vector<nn::point> deeper = pts;
    // Scaling all three coordinates leaves x / z and y / z unchanged, so the same query position
    // must now return twice the depth.
    for (auto& p : deeper) {
        p.x *= 2;
        p.y *= 2;
        p.z *= 2;
    }
    target.init(deeper);
    q = {0.01, 0.02, 0.0};
    target.interpolate_point(q);
    EXPECT_NEAR(q.z, 2 * z1, 1e-6);

    // Points at depth 0 take no part (behind the camera they do: two of them
    // and one at depth 0 are too few); degenerate sets throw.
    interpolation::CInterpolater behind;
    EXPECT_THROW(behind.init(std::vector<nn::point>{{0, 0, -1}, {1, 0, -2}, {0, 1, 0}}), std::runtime_error);
    // At depth 1 the image positions are (0, 0), (1, 1) and (2, 2), all on one line, so no
    // triangle can be formed.
    EXPECT_THROW(behind.init(std::vector<nn::point>{{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}), std::runtime_error);
}

TEST(Interpolater, CameraMatrixProjection) {
    const std::vector<nn::point> pts = depth_points(300, 8);
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 400, 240, 0, 0, 1);
    interpolation::CInterpolater in;
    in.init(pts, K);
    // With a camera matrix, queries are in pixels: (0.05, -0.1) maps to (345, 200), so the
    // expected depth is the one from the image-plane test.
    nn::point q = {500 * 0.05 + 320, 400 * -0.1 + 240, 0.0};
    in.interpolate_point(q);
    EXPECT_NEAR(q.z, 100.0 / (1.0 - 0.005), 1e-3);
    EXPECT_THROW(in.init(pts, cv::Mat::eye(3, 3, CV_32F)), std::invalid_argument);
}

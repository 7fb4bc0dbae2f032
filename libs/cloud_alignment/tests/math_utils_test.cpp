// Geometry helpers, point-set transforms, downsampling and text files.
#include "cloud_alignment/math.h"
#include "cloud_alignment/utils.h"

#include <opencv2/calib3d.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

using namespace cloud_alignment;

namespace {

// The process id in the name keeps test processes that run at the same time out of each other's
// files. Within one process the same name gives the same path, so each test needs names of its
// own.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("ca_mu_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Copies the whole stream buffer, so line ends and blank lines survive for exact comparison. A
// file that cannot be opened also yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function under test opens it. Earlier content is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Uses only the upper-left 3x3 block, so it takes both a 3x3 rotation and a 4x4 pose. For a pose
// the caller must add the translation itself.
nn::point apply(const cv::Mat_<double>& M, nn::point p) {
    return {M(0, 0) * p.x + M(0, 1) * p.y + M(0, 2) * p.z, M(1, 0) * p.x + M(1, 1) * p.y + M(1, 2) * p.z,
            M(2, 0) * p.x + M(2, 1) * p.y + M(2, 2) * p.z};
}

// The rotation vector points along no coordinate axis and its length, about 1.005, is the angle in
// radians. The result mixes all three coordinates, so swapped rows or a missing transpose would
// show.
cv::Mat_<double> some_pose() {
    const cv::Mat_<double> rvec = (cv::Mat_<double>(3, 1) << 0.4, -0.2, 0.9);
    cv::Mat_<double> R;
    cv::Rodrigues(rvec, R);
    return math::rigid_body_matrix_from_R_T(R, nn::point{10, -20, 30});
}

// Writes the index into a different component of each array: x of the point, y of the normal, r of
// the colour. A test can then read off which source element an output came from and notice arrays
// that got mixed up.
CSimplePointCloud numbered_cloud(int n) {
    CSimplePointCloud c;
    for (int i = 0; i < n; ++i) {
        c.points.push_back({double(i), 0, 1});
        c.normals.push_back({0, double(i), 0});
        c.colors.push_back({double(i), 0, 0});
    }
    return c;
}

} // namespace

TEST(Math, MedianAndNorm) {
    std::vector<double> odd = {3, 1, 2};
    EXPECT_EQ(math::compute_median(odd), 2.0);
    // The call reorders its argument: {3, 1, 2} comes back sorted, so a caller that needs the old
    // order must pass a copy.
    EXPECT_EQ(odd, (std::vector<double>{1, 2, 3}));
    std::vector<double> even = {4, 1, 3, 2};
    // With an even count the two middle values are averaged: 1, 2, 3, 4 gives (2 + 3) / 2.
    EXPECT_EQ(math::compute_median(even), 2.5);
    std::vector<double> none;
    // An empty vector is no error but gives NaN, which the caller has to test for.
    EXPECT_TRUE(std::isnan(math::compute_median(none)));
    EXPECT_EQ(math::norm_of_vector({3, 4, 12}), 13.0);
}

TEST(Math, RotationsAndRigidTransforms) {
    const double h = M_PI / 2;
    // These three checks pin the sign convention. A positive quarter turn about x takes +y to -z,
    // the opposite of the right-handed rotation of a vector that cv::Rodrigues builds; y and z
    // follow the same rule.
    const nn::point x = apply(math::rotation_matrix_from_euler_x(h), {0, 1, 0});
    EXPECT_NEAR(x.z, -1.0, 1e-15);
    const nn::point y = apply(math::rotation_matrix_from_euler_y(h), {0, 0, 1});
    EXPECT_NEAR(y.x, -1.0, 1e-15);
    const nn::point z = apply(math::rotation_matrix_from_euler_z(h), {1, 0, 0});
    EXPECT_NEAR(z.y, -1.0, 1e-15);

    const cv::Mat_<double> G = some_pose();
    const cv::Mat_<double> I = G * math::invert_rigid_body_transformation(G);
    EXPECT_LT(cv::norm(I - cv::Mat_<double>::eye(4, 4), cv::NORM_INF), 1e-12);
    // EXPECT_LT is strict, so the tiny bound stands in for zero: the inverse of the identity has
    // to be exact, without even a rounding error.
    EXPECT_LT(cv::norm(math::invert_rigid_body_transformation(cv::Mat_<double>::eye(4, 4)) -
                           cv::Mat_<double>::eye(4, 4),
                       cv::NORM_INF),
              0.0 + 1e-300);
    // A cloned matrix is needed because copying a cv::Mat shares its buffer, and the edits below
    // would reach G.
    cv::Mat_<double> odd = G.clone();
    odd(3, 0) = 7;
    odd(3, 3) = 2;
    const cv::Mat_<double> inv = math::invert_rigid_body_transformation(odd);
    // The bottom row of the input is ignored and the result gets 0 0 0 1, so this is no general
    // 4x4 inverse. Input with 7 and 2 in that row still gives 0 and 1 here.
    EXPECT_EQ(inv(3, 0), 0.0);
    EXPECT_EQ(inv(3, 3), 1.0);
    EXPECT_ANY_THROW(math::invert_rigid_body_transformation(cv::Mat_<double>::eye(3, 3)));

    const cv::Mat_<double> T = math::rigid_body_matrix_from_R_T(cv::Mat_<double>::eye(3, 3), nn::point{1, 2, 3});
    // With an identity rotation the origin lands exactly on the translation, hence the comparisons
    // without tolerance.
    const auto moved = utils::transform_points({{0, 0, 0}}, T);
    EXPECT_EQ(moved[0].x, 1.0);
    EXPECT_EQ(moved[0].z, 3.0);
    const cv::Mat_<double> col = (cv::Mat_<double>(3, 1) << 1, 2, 3);
    // The overloads for a point and for a 3x1 column must build the same matrix; a norm of exactly
    // 0 means that every element agrees.
    EXPECT_EQ(cv::norm(math::rigid_body_matrix_from_R_T(cv::Mat_<double>::eye(3, 3), col) - T), 0.0);
    EXPECT_THROW(math::rigid_body_matrix_from_R_T(cv::Mat_<double>::eye(2, 2), nn::point{0, 0, 0}),
                 std::invalid_argument);
}

TEST(Math, Projection) {
    // The division by depth gives 2 / 2 = 1 and 4 / 2 = 2. The returned z is 0, so the depth is
    // lost and must be kept elsewhere if the points are needed again.
    const auto px = math::points_to_pixels({{2, 4, 2}}, cv::Mat::eye(3, 3, CV_64F));
    EXPECT_EQ(px[0].x, 1.0);
    EXPECT_EQ(px[0].y, 2.0);
    EXPECT_EQ(px[0].z, 0.0);
    // Here z of the input carries the depth, and x and y are multiplied by it: 1 * 2 = 2 and 2 * 2
    // = 4.
    const auto back = math::pixels_to_points({{1, 2, 2}}, 0, 0, 1, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(back[0].x, 2.0);
    EXPECT_EQ(back[0].y, 4.0);
    EXPECT_EQ(back[0].z, 2.0);
    // At x = 1, y = 0 the squared radius is 1, so the first radial coefficient scales x by 1 + 0.1
    // * 1 = 1.1.
    const auto radial = math::pixels_to_points({{1, 0, 1}}, 0, 0, 1, 1, 0.1, 0, 0, 0, 0);
    EXPECT_NEAR(radial[0].x, 1.1, 1e-15);

    // The distortion polynomial agrees with OpenCV's projection of normalised points.
    const double k[5] = {0.1, -0.05, 0.01, -0.02, 0.003};
    const std::vector<cv::Point3d> obj = {{0.3, -0.2, 1.0}};
    std::vector<cv::Point2d> img;
    // With no rotation or translation and an identity camera matrix, the image position is just
    // the distorted x/z and y/z. The coefficients go in OpenCV's order, with the two tangential
    // ones before the third radial one.
    cv::projectPoints(obj, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), cv::Matx33d::eye(),
                      std::vector<double>(k, k + 5), img);
    // Depth 1 leaves the distorted coordinates unscaled, so they compare directly with OpenCV's.
    // The polynomial is applied forwards, as in a projection, and not inverted.
    const auto d = math::pixels_to_points({{0.3, -0.2, 1.0}}, 0, 0, 1, 1, k[0], k[1], k[2], k[3], k[4]);
    EXPECT_NEAR(d[0].x, img[0].x, 1e-12);
    EXPECT_NEAR(d[0].y, img[0].y, 1e-12);

    // The size is right but the elements are floats. The element type is part of the precondition
    // and is checked, not converted.
    EXPECT_THROW(math::points_to_pixels({{1, 1, 1}}, cv::Mat::eye(3, 3, CV_32F)), std::invalid_argument);
}

TEST(Transforms, PointsNormalsClouds) {
    EXPECT_TRUE(utils::transform_points({}, some_pose()).empty());
    EXPECT_TRUE(utils::transform_normals({}, some_pose()).empty());
    const cv::Mat_<double> G = some_pose();
    const std::vector<nn::point> p = {{1, 2, 3}, {-4, 5, 0.5}};
    const auto q = utils::transform_points(p, G);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const nn::point r = apply(G, p[i]);
        // The helper leaves out the translation, so the 10 and 30 of the pose are added here.
        EXPECT_NEAR(q[i].x, r.x + 10, 1e-12);
        EXPECT_NEAR(q[i].z, r.z + 30, 1e-12);
    }
    cv::Mat_<double> shift = cv::Mat_<double>::eye(4, 4);
    shift(0, 3) = 5;
    // A pure shift must leave directions alone: x of the first normal stays 1 and does not become
    // 6.
    const auto n = utils::transform_normals(p, shift);
    EXPECT_EQ(n[0].x, 1.0);
    CSimplePointCloud c = numbered_cloud(3);
    const CSimplePointCloud t = utils::transform_point_cloud(c, shift);
    // The point moves from 2 to 2 + 5 = 7, while its normal and the colours pass through
    // unchanged.
    EXPECT_EQ(t.points[2].x, 7.0);
    EXPECT_EQ(t.normals[2].y, 2.0);
    EXPECT_EQ(t.colors[1].r, 1.0);
    EXPECT_THROW(utils::transform_points(p, cv::Mat_<double>::eye(3, 3)), std::invalid_argument);
    EXPECT_THROW(utils::transform_normals(p, cv::Mat_<double>::eye(2, 4)), std::invalid_argument);
}

TEST(Downsampling, FactorsThreadsAndErrors) {
    const CSimplePointCloud c = numbered_cloud(10);
    const CSimplePointCloud three = utils::downsample_point_cloud(c, 3);
    // Keeps indices 0, 3, 6 and 9, which is the count divided by the factor and rounded up.
    // Normals and colours are picked at the same indices, so normals[2] comes from element 6.
    ASSERT_EQ(three.points.size(), 4u);
    EXPECT_EQ(three.points[3].x, 9.0);
    EXPECT_EQ(three.normals[2].y, 6.0);
    EXPECT_EQ(three.colors[1].r, 3.0);
    EXPECT_EQ(utils::downsample_point_cloud(c, 1).points.size(), 10u);
    // A factor larger than the cloud still keeps the first point, so a cloud with points never
    // becomes empty.
    EXPECT_EQ(utils::downsample_point_cloud(c, 50).points.size(), 1u);
    EXPECT_TRUE(utils::downsample_point_cloud(CSimplePointCloud(), 2).points.empty());
    EXPECT_THROW(utils::downsample_point_cloud(c, 0), std::invalid_argument);
    EXPECT_THROW(utils::downsample_point_cloud(c, -1), std::invalid_argument);

    // The sizes run from 11 to 77 in steps of 11, which gives threads unequal work and makes
    // results stored in the wrong slot visible.
    std::vector<CSimplePointCloud> clouds;
    for (int i = 1; i <= 7; ++i)
        clouds.push_back(numbered_cloud(10 * i + i));
    const auto seq = utils::downsample_multiple_point_clouds(clouds, 4);
    // Covers one thread, fewer threads than the seven clouds and more threads than clouds. The
    // output must match the sequential result in order as well as in content.
    for (int threads : {1, 2, 5, 16}) {
        const auto par = utils::downsample_multiple_point_clouds_parallel(clouds, 4, threads);
        ASSERT_EQ(par.size(), seq.size());
        for (std::size_t i = 0; i < seq.size(); ++i) {
            ASSERT_EQ(par[i].points.size(), seq[i].points.size());
            for (std::size_t k = 0; k < seq[i].points.size(); ++k)
                EXPECT_EQ(par[i].points[k].x, seq[i].points[k].x);
        }
        const std::vector<int> factors = {1, 2, 3, 4, 5, 6, 7};
        const auto each = utils::downsample_multiple_point_clouds_parallel(clouds, factors, threads);
        // Adding i before dividing by i + 1 rounds up. Cloud i has 11 * (i + 1) points and factor
        // i + 1, so 11 points remain in each; for i = 1 that is (22 + 1) / 2 = 11.
        for (std::size_t i = 0; i < clouds.size(); ++i)
            EXPECT_EQ(each[i].points.size(), (clouds[i].points.size() + i) / (i + 1));
    }
    // The explicit vector type selects the overload with one factor per cloud. Two empty lists
    // have equal lengths and are valid.
    EXPECT_TRUE(utils::downsample_multiple_point_clouds_parallel({}, std::vector<int>{}, 2).empty());
    // Capturing has to start before the call, because the message is printed ahead of the throw.
    testing::internal::CaptureStdout();
    try {
        utils::downsample_multiple_point_clouds_parallel(clouds, std::vector<int>{1, 2}, 2);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "factors.size() != point_clouds.size()");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "downsample_multiple_point_clouds_parallel: factors.size() != point_clouds.size(), throwing invalid "
              "argument exception\n");
    EXPECT_THROW(utils::downsample_multiple_point_clouds_parallel(clouds, 2, 0), std::invalid_argument);
    // Seven zeros pass the length check, so it is the zero factor itself that is rejected, and the
    // caller receives that as invalid_argument.
    EXPECT_THROW(utils::downsample_multiple_point_clouds_parallel(clouds, std::vector<int>(7, 0), 2),
                 std::invalid_argument);
}

TEST(TextFiles, PointCloudReader) {
    const std::string path = temp_path("read.txt");
    // Covers 3, 4, 6, 7, 9 and 10 values per line, tabs, a carriage return and a missing final
    // line feed. Lines with fewer than three tokens are skipped, so the blank line and "only two"
    // add nothing and seven points remain.
    write_file(path, "1 2 3\n"
                     "4\t5  6 0 0 1\r\n"
                     "7 8 9 0 1 0 1 0.5 0\n"
                     "1 1 1 9\n"
                     "2 2 2 1 1 1 1\n"
                     "\n"
                     "only two\n"
                     "1,5 x 3e1 0 0 0 0 0 0 99\n"
                     "10 11 12");
    // The cloud starts with a point so that the size check below shows that an import replaces the
    // content and does not append.
    CSimplePointCloud c({{100, 100, 100}});
    ASSERT_TRUE(utils::import_from_file_xyz(path, c));
    ASSERT_EQ(c.points.size(), 7u);
    EXPECT_EQ(c.normals[0].z, 0.0);
    EXPECT_EQ(c.normals[1].z, 1.0);
    EXPECT_EQ(c.points[1].z, 6.0);
    // File colours from 0 to 1 are scaled by 255 without rounding: 0.5 becomes 127.5.
    EXPECT_EQ(c.colors[2].g, 127.5);
    EXPECT_EQ(c.colors[2].r, 255.0);
    EXPECT_EQ(c.normals[3].x, 0.0); // 4 values: zero normal
    EXPECT_EQ(c.normals[4].x, 1.0); // 7 values: normal, zero colour
    EXPECT_EQ(c.colors[4].r, 0.0);
    EXPECT_EQ(c.points[5].x, 1.0); // "1,5" reads as 1
    EXPECT_EQ(c.points[5].y, 0.0); // no number: 0
    EXPECT_EQ(c.points[5].z, 30.0);
    EXPECT_EQ(c.points[6].z, 12.0); // last line without a line feed

    // Unaffected by a comma locale.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // The string returned by setlocale may be overwritten by the next call, so it is copied before
    // the locale changes.
    const std::string saved = old ? old : "C";
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
    write_file(path, "1.5 2.25 3.125\n");
    // The result is stored and the locale restored before the assertion, since a failing ASSERT
    // leaves the test at once and later tests would inherit the comma locale.
    const bool imported = utils::import_from_file_xyz(path, c);
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(imported);
    EXPECT_EQ(c.points[0].x, 1.5);

    write_file(path, "no\nthree tokens here? no\n");
    ASSERT_TRUE(utils::import_from_file_xyz(path, c));
    EXPECT_EQ(c.points.size(), 1u); // "three tokens here? no" has four tokens of no number
    CSimplePointCloud untouched({{5, 5, 5}});
    // A failed import leaves the caller's cloud as it was. load_point_cloud has no status to
    // return and gives an empty cloud for the same path.
    EXPECT_FALSE(utils::import_from_file_xyz("/nonexistent/x.xyz", untouched));
    EXPECT_EQ(untouched.points.size(), 1u);
    EXPECT_TRUE(utils::load_point_cloud("/nonexistent/x.xyz").points.empty());
    std::filesystem::remove(path);
}

TEST(TextFiles, CameraPositionsAndOrientations) {
    const std::string path = temp_path("cams.txt");
    // A line needs six tokens: the short one is skipped, and the seventh token of the last is
    // ignored.
    write_file(path, "1 2 3 0 0 1.5707963267948966\nshort 1 2\n4 5 6 0.1 0.2 0.3 extra\n");
    std::vector<nn::point> positions = {{9, 9, 9}};
    std::vector<cv::Mat> orientations = {cv::Mat::eye(3, 3, CV_64F)};
    ASSERT_TRUE(utils::import_camera_positions_and_orientations(path, positions, orientations));
    // Unlike the point cloud import, this one appends. One preset entry and two imports of two
    // poses make five, and both vectors stay the same length.
    ASSERT_TRUE(utils::import_camera_positions_and_orientations(path, positions, orientations));
    ASSERT_EQ(positions.size(), 5u);
    ASSERT_EQ(orientations.size(), 5u);
    EXPECT_EQ(positions[1].z, 3.0);
    EXPECT_EQ(orientations[1].type(), CV_64F);
    // The last three numbers are a rotation vector, not Euler angles, so a quarter turn about z
    // gives +1 here.
    EXPECT_NEAR(orientations[1].at<double>(1, 0), 1.0, 1e-12); // 90 degrees about z
    cv::Mat expected;
    const cv::Mat_<double> rv = (cv::Mat_<double>(1, 3) << 0.1, 0.2, 0.3);
    cv::Rodrigues(rv, expected);
    EXPECT_LT(cv::norm(orientations[2] - expected), 1e-15);
    EXPECT_FALSE(utils::import_camera_positions_and_orientations("/nonexistent/c.txt", positions, orientations));
    EXPECT_EQ(positions.size(), 5u);
    std::filesystem::remove(path);
}

TEST(TextFiles, Writers) {
    const std::string xyz = temp_path("xyz.txt");
    // The last argument chooses between starting the file afresh and appending. Each record has
    // six decimals and ends in a blank line.
    utils::export_x_y_z_to_file(xyz, 1.5, -2, 0.25, false);
    utils::export_x_y_z_to_file(xyz, 1, 2, 3, true);
    utils::export_x_y_z_to_file(xyz, 4, 5, 6, true);
    EXPECT_EQ(read_file(xyz), "1.500000, -2.000000, 0.250000\n\n1.000000, 2.000000, 3.000000\n\n"
                              "4.000000, 5.000000, 6.000000\n\n");
    utils::export_x_y_z_to_file(xyz, 7, 8, 9, false);
    EXPECT_EQ(read_file(xyz), "7.000000, 8.000000, 9.000000\n\n");

    const std::string doubles = temp_path("doubles.txt");
    testing::internal::CaptureStdout();
    utils::export_vector_of_doubles_to_file(doubles, {1.0 / 3.0, 0.1, 1e-20, -12345678901234.0});
    utils::export_vector_of_doubles_to_file("/nonexistent/d.txt", {1.0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "finished exporting vector to " + doubles +
                                                          "\nfinished exporting vector to /nonexistent/d.txt\n");
    // Values carry 12 significant digits, so they do not read back exactly: -12345678901234 loses
    // its last two digits.
    EXPECT_EQ(read_file(doubles), "0.333333333333\n0.1\n1e-20\n-1.23456789012e+13\n");
    testing::internal::CaptureStdout();
    // An empty vector still truncates the file, so the four earlier values must be gone.
    utils::export_vector_of_doubles_to_file(doubles, {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(doubles), "");

    // Matrices in the text of OpenCV's own formatter, also under a comma locale.
    const std::string mats = temp_path("mats.txt");
    const std::vector<cv::Mat_<double>> ms = {some_pose(), cv::Mat_<double>::eye(2, 3) * 0.5};
    // The reference text is built before the locale changes, so it holds decimal points for the
    // export to match.
    std::ostringstream expected;
    for (const auto& m : ms)
        expected << cv::Mat(m) << "\n";
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
    testing::internal::CaptureStdout();
    utils::export_vector_of_matrices_to_file(mats, ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "finished exporting vector to " + mats + "\n");
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(read_file(mats), expected.str());

    const std::string pts = temp_path("pts.xyz");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(utils::export_points_to_xyz(pts, {{0.1, 16777217, -2.5}}));
    EXPECT_FALSE(utils::export_points_to_xyz("/nonexistent/p.xyz", {{1, 2, 3}}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "finished exporting points to " + pts + "\n");
    // Six significant digits are written, so 16777217 becomes 1.67772e+07.
    EXPECT_EQ(read_file(pts), "0.1 1.67772e+07 -2.5\n");
    // On Linux this device can be opened but refuses all data, so the check covers errors that
    // appear only when buffered text is flushed. Elsewhere it may not exist.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(utils::export_points_to_xyz("/dev/full", {{1, 2, 3}}));
    }

    testing::internal::CaptureStdout();
    utils::print_point({1.5, -2, 1e-7});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.5\n-2\n1e-07\n");
    for (const auto& p : {xyz, doubles, mats, pts})
        std::filesystem::remove(p);
}

/*
 * Small geometry helpers: a median, a vector length, building and inverting rigid transforms, axis
 * rotations, and the mapping between camera-frame points and pixels. The functions share no state.
 * Both forms of rigid_body_matrix_from_R_T end in the one taking a point, and the inversion builds
 * its result through them.
 */
#include "cloud_alignment/math.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace cloud_alignment {
namespace math {

// Sorts the caller's vector in place, so its order is lost; the values must not contain NaN, which
// has no place in the ordering. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, an empty vector NaN.
double compute_median(std::vector<double>& values) {
    if (values.empty())
        return std::nan("vector size is 0");
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n % 2 == 1)
        return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double norm_of_vector(nn::point p) { return std::sqrt((p.x * p.x + p.y * p.y) + p.z * p.z); }

cv::Mat_<double> rigid_body_matrix_from_R_T(cv::Mat_<double> R, nn::point T) {
    if (R.rows < 3 || R.cols < 3)
        throw std::invalid_argument("rigid_body_matrix_from_R_T: R must be at least 3 x 3");
    cv::Mat_<double> G = cv::Mat_<double>::eye(4, 4);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            G(i, j) = R(i, j);
    G(0, 3) = T.x;
    G(1, 3) = T.y;
    G(2, 3) = T.z;
    return G;
}

cv::Mat_<double> rigid_body_matrix_from_R_T(cv::Mat_<double> R, cv::Mat_<double> T) {
    if (T.rows < 3 || T.cols < 1)
        throw std::invalid_argument("rigid_body_matrix_from_R_T: T must be at least 3 x 1");
    return rigid_body_matrix_from_R_T(R, nn::point{T(0, 0), T(1, 0), T(2, 0)});
}

// The sine signs make this the transpose of the usual counter-clockwise matrix: a = 90 degrees
// takes (0, 1, 0) to (0, 0, -1). The y and z versions follow the same convention.
cv::Mat_<double> rotation_matrix_from_euler_x(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, c, s, 0, -s, c);
}

cv::Mat_<double> rotation_matrix_from_euler_y(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return (cv::Mat_<double>(3, 3) << c, 0, -s, 0, 1, 0, s, 0, c);
}

cv::Mat_<double> rotation_matrix_from_euler_z(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return (cv::Mat_<double>(3, 3) << c, s, 0, -s, c, 0, 0, 0, 1);
}

// Uses R^-1 = R^T, which holds only for a pure rotation; a scaled or sheared G gives a wrong
// inverse. With R the identity and t = (1, 2, 3) the new translation is (-1, -2, -3).
cv::Mat_<double> invert_rigid_body_transformation(cv::Mat_<double> G) {
    const cv::Mat_<double> R = G(cv::Rect(0, 0, 3, 3)).clone();
    const cv::Mat_<double> t = G(cv::Rect(3, 0, 1, 3)).clone();
    const cv::Mat_<double> Rt = R.t();
    const cv::Mat_<double> ti = -Rt * t;
    return rigid_body_matrix_from_R_T(Rt, ti);
}

// With fx = 500 and cx = 320, the point (1, 0, 2) lands at x = 500 * 0.5 + 320 = 570. Depth is not
// kept: z becomes 0.
std::vector<nn::point> points_to_pixels(const std::vector<nn::point>& points, cv::Mat K) {
    if (K.type() != CV_64FC1 || K.rows < 2 || K.cols < 3)
        throw std::invalid_argument("points_to_pixels: K must be a matrix of doubles of at least 2 x 3");
    const double fx = K.at<double>(0, 0), cx = K.at<double>(0, 2);
    const double fy = K.at<double>(1, 1), cy = K.at<double>(1, 2);
    std::vector<nn::point> pixels(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const nn::point& p = points[i];
        pixels[i] = {fx * (p.x / p.z) + cx, fy * (p.y / p.z) + cy, 0.0};
    }
    return pixels;
}

// The z of each pixel carries its depth, and a NaN depth makes all three coordinates NaN. The
// distortion polynomial is evaluated once at the normalised coordinates; with zero coefficients
// the result is simply (xn * z, yn * z, z).
std::vector<nn::point> pixels_to_points(std::vector<nn::point> pixels, double cx, double cy, double fx, double fy,
                                        double k1, double k2, double p1, double p2, double k3) {
    std::vector<nn::point> points(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const nn::point& px = pixels[i];
        const double xn = (px.x - cx) / fx;
        const double yn = (px.y - cy) / fy;
        const double r2 = xn * xn + yn * yn;
        const double radial = 1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
        const double xd = xn * radial + 2.0 * p1 * xn * yn + p2 * (r2 + 2.0 * xn * xn);
        const double yd = yn * radial + 2.0 * p2 * xn * yn + p1 * (r2 + 2.0 * yn * yn);
        points[i] = {px.z * xd, px.z * yd, px.z};
    }
    return points;
}

} // namespace math
} // namespace cloud_alignment

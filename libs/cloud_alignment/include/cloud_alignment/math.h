// Geometry conventions of libcloud_alignment: rigid transforms as 4 x 4
// matrices [R t; 0 0 0 1] (p -> R p + t, n -> R n), elementary rotations,
// the pinhole projection and its inverse. All functions are free of shared
// state; arguments are not modified.
#pragma once

#include "cloud_alignment/export.h"
#include "cloud_alignment/nn.h"

#include <opencv2/core.hpp>

#include <vector>

namespace cloud_alignment {
namespace math {

// Sorts values and returns the median; NaN for an empty vector.
CLOUD_ALIGNMENT_API double compute_median(std::vector<double>& values);
// sqrt((x*x + y*y) + z*z).
CLOUD_ALIGNMENT_API double norm_of_vector(nn::point p);
// 4 x 4 transform from the 3 x 3 block of R and the translation T.
// std::invalid_argument when R is smaller than 3 x 3 (or T not 3 x 1).
CLOUD_ALIGNMENT_API cv::Mat_<double> rigid_body_matrix_from_R_T(cv::Mat_<double> R, nn::point T);
CLOUD_ALIGNMENT_API cv::Mat_<double> rigid_body_matrix_from_R_T(cv::Mat_<double> R, cv::Mat_<double> T);
// Rows (1,0,0), (0,c,s), (0,-s,c): turns a column vector by -a about x.
CLOUD_ALIGNMENT_API cv::Mat_<double> rotation_matrix_from_euler_x(double a);
// Rows (c,0,-s), (0,1,0), (s,0,c).
CLOUD_ALIGNMENT_API cv::Mat_<double> rotation_matrix_from_euler_y(double a);
// Rows (c,s,0), (-s,c,0), (0,0,1).
CLOUD_ALIGNMENT_API cv::Mat_<double> rotation_matrix_from_euler_z(double a);
// [R^T, -R^T t; 0 0 0 1]. OpenCV raises for G smaller than 3 x 4.
CLOUD_ALIGNMENT_API cv::Mat_<double> invert_rigid_body_transformation(cv::Mat_<double> G);
// (fx x/z + cx, fy y/z + cy, 0) per point. K: doubles, at least 2 x 3
// (std::invalid_argument otherwise).
CLOUD_ALIGNMENT_API std::vector<nn::point> points_to_pixels(const std::vector<nn::point>& points, cv::Mat K);
// Back-projection with depth and one forward evaluation of the Brown-Conrady
// distortion polynomial (coefficients in OpenCV's order k1, k2, p1, p2, k3).
CLOUD_ALIGNMENT_API std::vector<nn::point> pixels_to_points(std::vector<nn::point> pixels, double cx, double cy,
                                                            double fx, double fy, double k1, double k2, double p1,
                                                            double p2, double k3);

} // namespace math
} // namespace cloud_alignment

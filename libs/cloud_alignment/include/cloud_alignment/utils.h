// Point-set transforms, downsampling and the text files of libcloud_alignment.
//
// Numbers are written and read independently of the process locale. Readers
// report false only when the file cannot be opened; writers with a bool
// result report false when the file cannot be opened, written or closed.
#pragma once

#include "cloud_alignment/CSimplePointCloud.h"
#include "cloud_alignment/export.h"
#include "cloud_alignment/nn.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace cloud_alignment {
namespace utils {

// ---- transforms (G: doubles with 4 columns and 3 or 4 rows; std::invalid_argument otherwise)
// Rows 0..2 of G * (x, y, z, 1) per point.
CLOUD_ALIGNMENT_API std::vector<nn::point> transform_points(const std::vector<nn::point>& points, cv::Mat_<double> G);
// R * n per normal, R = G(0..2, 0..2); not renormalised.
CLOUD_ALIGNMENT_API std::vector<nn::point> transform_normals(const std::vector<nn::point>& normals,
                                                             cv::Mat_<double> G);
// Points and normals transformed, colours copied.
CLOUD_ALIGNMENT_API CSimplePointCloud transform_point_cloud(const CSimplePointCloud& cloud, cv::Mat_<double> G);

// ---- downsampling: keep indices 0, factor, 2 factor, ... (factor >= 1, threads >= 1;
// std::invalid_argument otherwise)
CLOUD_ALIGNMENT_API CSimplePointCloud downsample_point_cloud(const CSimplePointCloud& cloud, int factor);
CLOUD_ALIGNMENT_API std::vector<CSimplePointCloud>
downsample_multiple_point_clouds(const std::vector<CSimplePointCloud>& point_clouds, int factor);
CLOUD_ALIGNMENT_API std::vector<CSimplePointCloud>
downsample_multiple_point_clouds_parallel(const std::vector<CSimplePointCloud>& point_clouds, int factor,
                                          int threads);
// Cloud i thinned by factors[i]; the lengths must match (std::invalid_argument
// "factors.size() != point_clouds.size()").
CLOUD_ALIGNMENT_API std::vector<CSimplePointCloud>
downsample_multiple_point_clouds_parallel(const std::vector<CSimplePointCloud>& point_clouds,
                                          const std::vector<int>& factors, int threads);

// ---- text files
// x, y and z of p on three lines of standard output.
CLOUD_ALIGNMENT_API void print_point(nn::point p);
// "x, y, z" in fixed notation with six decimals, then an empty line.
CLOUD_ALIGNMENT_API void export_x_y_z_to_file(std::string path, double x, double y, double z, bool append);
// One value per line, 12 significant digits.
CLOUD_ALIGNMENT_API void export_vector_of_doubles_to_file(std::string path, std::vector<double> values);
// Each matrix in OpenCV's default text form, then a line feed.
CLOUD_ALIGNMENT_API void export_vector_of_matrices_to_file(std::string path, std::vector<cv::Mat_<double>> matrices);
// "x y z" per point, single precision, 6 significant digits.
CLOUD_ALIGNMENT_API bool export_points_to_xyz(std::string path, std::vector<nn::point> points);
// Reads white-space separated lines: 3 values (point), 6 (with normal), 9
// (with colour on 0..1, stored times 255); shorter lines are skipped. Replaces
// the cloud's contents; false (cloud unchanged) when the file cannot be opened.
CLOUD_ALIGNMENT_API bool import_from_file_xyz(std::string path, CSimplePointCloud& cloud);
// Lines of 6 values: camera position and rotation vector (Rodrigues), appended
// as a point and a 3 x 3 rotation matrix.
CLOUD_ALIGNMENT_API bool import_camera_positions_and_orientations(std::string path,
                                                                  std::vector<nn::point>& positions,
                                                                  std::vector<cv::Mat>& orientations);
// The cloud of import_from_file_xyz; empty when the file cannot be read.
CLOUD_ALIGNMENT_API CSimplePointCloud load_point_cloud(std::string path);

} // namespace utils
} // namespace cloud_alignment

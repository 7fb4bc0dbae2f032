// Point cloud of one partial scan: points, one normal and one colour per
// point, as three parallel vectors.
//
// Threads: const operations (copying, the exports) may run on several threads
// at once; a cloud being modified must not be used elsewhere meanwhile.
#pragma once

#include "cloud_alignment/export.h"
#include "cloud_alignment/nn.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace cloud_alignment {

// Colour of one point. No fixed scale (clouds read from text hold 0..255).
struct CLOUD_ALIGNMENT_API CColor {
    double r;
    double g;
    double b;
};

class CLOUD_ALIGNMENT_API CSimplePointCloud {
  public:
    // Invariant: the three vectors have the same length; element i of normals
    // and colors belongs to element i of points. Normal (0, 0, 0): unknown.
    std::vector<nn::point> points;
    std::vector<nn::point> normals;
    std::vector<CColor> colors;

    CSimplePointCloud();
    CSimplePointCloud(const CSimplePointCloud& other);
    CSimplePointCloud(CSimplePointCloud&& other) noexcept = default;
    // A copy of the points, each with normal (0, 0, 0) and colour (0, 0, 0).
    CSimplePointCloud(const std::vector<nn::point>& points);
    CSimplePointCloud& operator=(const CSimplePointCloud& other) = default;
    CSimplePointCloud& operator=(CSimplePointCloud&& other) noexcept = default;
    ~CSimplePointCloud();

    // Every existing colour becomes (r, g, b); no colour is added.
    void set_color(double r, double g, double b);
    // Appends the other cloud's three vectors (each storage grows at most once, exactly).
    void add_point_cloud(CSimplePointCloud other);
    // Appends p with normal (0, 0, 0) and colour (0, 0, 0).
    void add_point_without_normal(nn::point p);
    // Points and normals become R * p and R * n (R: at least 3 x 3 doubles;
    // std::invalid_argument otherwise). Normals are not renormalised.
    void rotate_point_cloud(const cv::Mat& R);

    // "x;y;z;nx;ny;nz;r;g;b;1.0" per point (single precision, 6 significant
    // digits); nothing when there are no points or no colours. false when the
    // file cannot be opened, written or closed.
    bool export_point_cloud_to_txt_with_color_info(std::string path);
    // "x y z nx ny nz" per point; readable by utils::import_from_file_xyz.
    bool export_point_cloud_to_xyz(std::string path);
};

} // namespace cloud_alignment

/*
 * Keeps a point cloud as parallel lists of points, normals and colours, where index i describes
 * the same point in each, and grows, merges, rotates and exports it. Points that arrive without a
 * normal or colour get zeros so that the lists stay aligned. The lists may still differ in length
 * when an export runs, in which case missing entries are written as zeros.
 */
#include "cloud_alignment/CSimplePointCloud.h"

#include "cloud_alignment/utils.h"

#include <fstream>
#include <locale>
#include <stdexcept>

#include "text_format.h"

namespace cloud_alignment {

namespace {

const nn::point kZeroPoint = {0.0, 0.0, 0.0};
const CColor kZeroColor = {0.0, 0.0, 0.0};

using text::finish;
using text::open_for_writing;

// Returns a reference, so the fallback must outlive the use of the result; the constants above do,
// a temporary might not.
template <typename T> const T& element_or(const std::vector<T>& v, std::size_t i, const T& fallback) {
    return i < v.size() ? v[i] : fallback;
}

} // namespace

CSimplePointCloud::CSimplePointCloud() = default;

CSimplePointCloud::CSimplePointCloud(const CSimplePointCloud& other) = default;

CSimplePointCloud::CSimplePointCloud(const std::vector<nn::point>& pts)
    : points(pts), normals(pts.size(), kZeroPoint), colors(pts.size(), kZeroColor) {}

CSimplePointCloud::~CSimplePointCloud() = default;

// Changes existing entries only; a point added later starts at zero colour again.
void CSimplePointCloud::set_color(double r, double g, double b) {
    for (CColor& c : colors)
        c = {r, g, b};
}

namespace {
// Reserves exactly the combined size, without spare capacity. The two vectors must be distinct,
// because insert may not read from the vector it grows.
template <typename T> void append_exact(std::vector<T>& to, const std::vector<T>& from) {
    const std::size_t combined = to.size() + from.size();
    if (to.capacity() < combined)
        to.reserve(combined);
    to.insert(to.end(), from.begin(), from.end());
}
} // namespace

// Taking other by value lets a cloud be added to itself, since the appended data is then a
// separate copy.
void CSimplePointCloud::add_point_cloud(CSimplePointCloud other) {
    append_exact(points, other.points);
    append_exact(normals, other.normals);
    append_exact(colors, other.colors);
}

void CSimplePointCloud::add_point_without_normal(nn::point p) {
    points.push_back(p);
    normals.push_back(kZeroPoint);
    colors.push_back(kZeroColor);
}

// Uses only the upper left 3 x 3 block, so the translation of a 4 x 4 pose is ignored.
void CSimplePointCloud::rotate_point_cloud(const cv::Mat& R) {
    if (R.type() != CV_64FC1 || R.rows < 3 || R.cols < 3)
        throw std::invalid_argument("rotate_point_cloud: R must be a matrix of doubles of at least 3 x 3");
    cv::Mat_<double> T = cv::Mat_<double>::eye(4, 4);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            T(i, j) = R.at<double>(i, j);
    // Both lists are computed before either is swapped in, so an exception in between leaves
    // points and normals consistent.
    std::vector<nn::point> p = utils::transform_points(points, T);
    std::vector<nn::point> n = utils::transform_normals(normals, T);
    points.swap(p);
    normals.swap(n);
}

bool CSimplePointCloud::export_point_cloud_to_txt_with_color_info(std::string path) {
    std::ofstream file;
    if (!open_for_writing(file, path))
        return false;
    // Without points or without any colours the file is created but stays empty. Otherwise each
    // row holds position, normal, colour and a constant 1.0, with the doubles narrowed to float.
    if (!points.empty() && !colors.empty()) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            const nn::point& p = points[i];
            const nn::point& n = element_or(normals, i, kZeroPoint);
            const CColor& c = element_or(colors, i, kZeroColor);
            file << static_cast<float>(p.x) << ';' << static_cast<float>(p.y) << ';' << static_cast<float>(p.z)
                 << ';' << static_cast<float>(n.x) << ';' << static_cast<float>(n.y) << ';'
                 << static_cast<float>(n.z) << ';' << static_cast<float>(c.r) << ';' << static_cast<float>(c.g)
                 << ';' << static_cast<float>(c.b) << ";1.0\n";
            // Passes each row to the system at once, at the cost of one write per point.
            file.flush();
        }
    }
    return finish(file);
}

// Unlike the colour export, this writes rows even when colors is empty: six values each, position
// then normal.
bool CSimplePointCloud::export_point_cloud_to_xyz(std::string path) {
    std::ofstream file;
    if (!open_for_writing(file, path))
        return false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const nn::point& p = points[i];
        const nn::point& n = element_or(normals, i, kZeroPoint);
        file << static_cast<float>(p.x) << ' ' << static_cast<float>(p.y) << ' ' << static_cast<float>(p.z) << ' '
             << static_cast<float>(n.x) << ' ' << static_cast<float>(n.y) << ' ' << static_cast<float>(n.z) << '\n';
        file.flush();
    }
    return finish(file);
}

} // namespace cloud_alignment

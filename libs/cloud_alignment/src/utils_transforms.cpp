// Rigid transforms of point sets and thinning of clouds.
#include "cloud_alignment/utils.h"

#include "parallel.h"

#include <cstdint>
#include <iostream>
#include <stdexcept>

namespace cloud_alignment {
namespace utils {

namespace {

// Column 3 holds the translation, so four columns are required; the bottom row may be left out
// because the callers read only the first three rows of the product.
void require_transform(const cv::Mat_<double>& G, const char* where) {
    if (G.cols != 4 || G.rows < 3 || G.rows > 4)
        throw std::invalid_argument(std::string(where) + ": G must have 4 columns and 3 or 4 rows");
}

// A factor of 0 would divide by zero when the output size is computed and would keep the sampling
// loop from advancing.
void require_factor(int factor) {
    if (factor < 1)
        throw std::invalid_argument("downsample_point_cloud: factor < 1");
}

} // namespace

// Puts the points into the columns of a 4 x n matrix with a bottom row of ones, so that a single
// product applies rotation and translation. With no rotation and a translation of (1, 0, 0), (2,
// 3, 4) becomes (3, 3, 4). G is checked before the empty case, so a malformed G throws even
// without points. There is no division by the fourth coordinate.
std::vector<nn::point> transform_points(const std::vector<nn::point>& points, cv::Mat_<double> G) {
    require_transform(G, "transform_points");
    std::vector<nn::point> out;
    const int n = static_cast<int>(points.size());
    if (n == 0)
        return out;
    cv::Mat_<double> P(4, n);
    for (int i = 0; i < n; ++i) {
        P(0, i) = points[static_cast<std::size_t>(i)].x;
        P(1, i) = points[static_cast<std::size_t>(i)].y;
        P(2, i) = points[static_cast<std::size_t>(i)].z;
        P(3, i) = 1.0;
    }
    const cv::Mat_<double> Q = G * P;
    out.reserve(points.size());
    for (int i = 0; i < n; ++i)
        out.push_back({Q(0, i), Q(1, i), Q(2, i)});
    return out;
}

std::vector<nn::point> transform_normals(const std::vector<nn::point>& normals, cv::Mat_<double> G) {
    require_transform(G, "transform_normals");
    std::vector<nn::point> out;
    const int n = static_cast<int>(normals.size());
    if (n == 0)
        return out;
    // Normals are directions, so only the 3 x 3 block applies and the translation is left out.
    // Lengths are not restored afterwards; they survive only if the block is a pure rotation.
    cv::Mat_<double> R(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            R(i, j) = G(i, j);
    cv::Mat_<double> M(3, n);
    for (int i = 0; i < n; ++i) {
        M(0, i) = normals[static_cast<std::size_t>(i)].x;
        M(1, i) = normals[static_cast<std::size_t>(i)].y;
        M(2, i) = normals[static_cast<std::size_t>(i)].z;
    }
    const cv::Mat_<double> Q = R * M;
    out.reserve(normals.size());
    for (int i = 0; i < n; ++i)
        out.push_back({Q(0, i), Q(1, i), Q(2, i)});
    return out;
}

// Each vector keeps its own length: a cloud with fewer normals or colors than points stays that
// way.
CSimplePointCloud transform_point_cloud(const CSimplePointCloud& cloud, cv::Mat_<double> G) {
    CSimplePointCloud out;
    out.points = transform_points(cloud.points, G);
    out.normals = transform_normals(cloud.normals, G);
    out.colors = cloud.colors;
    return out;
}

// Keeps every factor-th point, starting with the first. Normals and colors are padded with zeros
// where the input has none, so the three output vectors are equally long even if the input's were
// not.
CSimplePointCloud downsample_point_cloud(const CSimplePointCloud& cloud, int factor) {
    require_factor(factor);
    CSimplePointCloud out;
    const std::size_t n = cloud.points.size();
    if (n == 0)
        return out;
    // Division rounded up: 10 points with factor 3 keep 4, at indices 0, 3, 6 and 9.
    const std::size_t kept = (n + static_cast<std::size_t>(factor) - 1) / static_cast<std::size_t>(factor);
    out.points.reserve(kept);
    out.normals.reserve(kept);
    out.colors.reserve(kept);
    for (std::size_t k = 0; k < n; k += static_cast<std::size_t>(factor)) {
        out.points.push_back(cloud.points[k]);
        out.normals.push_back(k < cloud.normals.size() ? cloud.normals[k] : nn::point{0.0, 0.0, 0.0});
        out.colors.push_back(k < cloud.colors.size() ? cloud.colors[k] : CColor{0.0, 0.0, 0.0});
    }
    return out;
}

// The factor is checked here as well, so that a bad one throws even for an empty list of clouds.
std::vector<CSimplePointCloud> downsample_multiple_point_clouds(const std::vector<CSimplePointCloud>& point_clouds,
                                                                int factor) {
    require_factor(factor);
    std::vector<CSimplePointCloud> out;
    out.reserve(point_clouds.size());
    for (const CSimplePointCloud& c : point_clouds)
        out.push_back(downsample_point_cloud(c, factor));
    return out;
}

std::vector<CSimplePointCloud>
downsample_multiple_point_clouds_parallel(const std::vector<CSimplePointCloud>& point_clouds, int factor,
                                          int threads) {
    require_factor(factor);
    detail::require_threads(threads, "downsample_multiple_point_clouds_parallel");
    // Sized in advance so that each iteration assigns its own element; appending from several
    // threads would race and lose the input order.
    std::vector<CSimplePointCloud> out(point_clouds.size());
    // An exception in an iteration does not leave the parallel region; parallel_for_static
    // rethrows the one with the lowest index once the loop has ended.
    detail::parallel_for_static(static_cast<int>(point_clouds.size()), threads, [&](int i) {
        out[static_cast<std::size_t>(i)] = downsample_point_cloud(point_clouds[static_cast<std::size_t>(i)], factor);
    });
    return out;
}

// Variant with one factor per cloud, paired by position. The sizes have to match because factors
// is indexed by the cloud's position inside the loop.
std::vector<CSimplePointCloud>
downsample_multiple_point_clouds_parallel(const std::vector<CSimplePointCloud>& point_clouds,
                                          const std::vector<int>& factors, int threads) {
    if (factors.size() != point_clouds.size()) {
        std::cout << "downsample_multiple_point_clouds_parallel: factors.size() != point_clouds.size(), throwing "
                     "invalid argument exception"
                  << std::endl;
        throw std::invalid_argument("factors.size() != point_clouds.size()");
    }
    // Checking all factors first means that a bad one throws before any cloud is processed.
    for (int f : factors)
        require_factor(f);
    detail::require_threads(threads, "downsample_multiple_point_clouds_parallel");
    std::vector<CSimplePointCloud> out(point_clouds.size());
    detail::parallel_for_static(static_cast<int>(point_clouds.size()), threads, [&](int i) {
        const std::size_t k = static_cast<std::size_t>(i);
        out[k] = downsample_point_cloud(point_clouds[k], factors[k]);
    });
    return out;
}

} // namespace utils
} // namespace cloud_alignment

// Matching of one cloud against another cloud's surface, shared by the
// exported pair operation and the optimisation.
#pragma once

#include "cloud_alignment/CInterpolater.h"
#include "cloud_alignment/CSimplePointCloud.h"

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace cloud_alignment {
namespace detail {

struct PairMatch {
    std::vector<double> distances;                // signed point-to-plane distances
    std::vector<std::array<double, 6>> jacobians; // (n x q, -n) per match
    std::vector<nn::point> points;                // matched points, own frame
    std::vector<nn::point> surface_points;        // their surface points, surface's frame
    std::vector<nn::point> normals;               // their normals, own frame

    // Working storage of match_pair, kept for the next call.
    std::vector<std::size_t> kept;
    std::vector<nn::point> rays, world_points, world_normals;
};

// Cloud (pose G_j) against the surface (pose G_m); see
// CPointCloudRegistrater::registrate_point_cloud_pair.
void match_pair(const CSimplePointCloud& cloud, const cv::Mat_<double>& G_j, const cv::Mat_<double>& G_m,
                interpolation::CInterpolater& surface, double max_distance, PairMatch& out);

} // namespace detail
} // namespace cloud_alignment

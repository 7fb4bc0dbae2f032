// Natural-neighbour depth function of one point cloud over its image plane.
//
// init projects the points with a camera matrix K (identity: (x/z, y/z)),
// triangulates the projected positions and sets up a natural-neighbour
// interpolator of their depths. interpolate_point gives the depth at image
// position (x, y) in the same projection, or NaN where no admissible
// interpolation exists (outside the projected points' hull, no neighbours).
//
// Threads: queries on one interpolater must not run concurrently (they use
// its working storage); distinct interpolaters are independent.
#pragma once

#include "cloud_alignment/CSimplePointCloud.h"
#include "cloud_alignment/export.h"
#include "cloud_alignment/nn.h"

#include <opencv2/core.hpp>

#include <vector>

namespace cloud_alignment {
namespace interpolation {

class CLOUD_ALIGNMENT_API CInterpolater {
  public:
    CInterpolater();
    // A copy is unbuilt and holds no points: triangulations are never shared
    // or duplicated.
    CInterpolater(const CInterpolater& other);
    // Takes over the other's points and triangulation; the other becomes unbuilt.
    CInterpolater(CInterpolater&& other) noexcept;
    // Builds at once; std::runtime_error("not triangulation") for degenerate points.
    CInterpolater(const std::vector<nn::point>& points);
    ~CInterpolater();

    // As assigning a copy: the target releases everything and stays unbuilt.
    CInterpolater& operator=(const CInterpolater& source);
    // Takes over the source's points and triangulation.
    CInterpolater& operator=(CInterpolater&& source) noexcept;

    void init(const std::vector<nn::point>& points);
    void init(const CSimplePointCloud& cloud);
    // K: doubles, at least 2 x 3; K(0,0), K(0,2), K(1,1), K(1,2) are read.
    // Points with z <= 0 or a non-finite projection are left out. No points
    // left: a warning line, the interpolater stays unbuilt. Throws
    // std::runtime_error("not triangulation") for degenerate positions.
    void init(const std::vector<nn::point>& points, cv::Mat K);
    // Rebuilds over the points held.
    void init();

    // p.z becomes the depth at (p.x, p.y); NaN when unbuilt or inadmissible.
    void interpolate_point(nn::point& p);
    void interpolate_points(std::vector<nn::point>& ps);

  private:
    void release();
    void build();

    std::vector<nn::point> _input_points;
    delaunay* _delaunay;
    nnpi* _nnpi;
};

} // namespace interpolation
} // namespace cloud_alignment

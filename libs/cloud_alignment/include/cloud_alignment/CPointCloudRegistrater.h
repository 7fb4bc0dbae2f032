// Multi-view registration: refines the rigid poses of clouds 1 .. N-1 so that
// every cloud lies on the surfaces of the others, cloud 0 staying fixed.
//
// Each cloud's surface is a natural-neighbour depth interpolater over the
// image plane of the camera that saw it (points in camera coordinates, z along
// the view). Every iteration matches the points of each cloud j >= 1 against
// the surface of every other cloud m, builds one system of normal equations
// for all free poses from the point-to-plane distances and applies one damped
// Levenberg-Marquardt step. Poses are 4 x 4 cv::Mat_<double> [R t; 0 0 0 1]
// mapping a cloud's own coordinates into the common frame.
//
// Failures: rejected arguments print one line on standard output and throw
// std::invalid_argument; errors inside the parallel loops (a degenerate cloud
// that cannot be triangulated, memory exhaustion) reach the caller as the
// exception of the lowest loop index, after the loop. An empty progress
// function raises std::bad_function_call; exceptions of progress functions
// pass through.
//
// Threads: one registration at a time per registrater, on the calling
// thread, which starts OpenMP teams of the given size. Progress functions run
// on the calling thread. The abort flag may be set from any thread.
#pragma once

#include "cloud_alignment/CInterpolater.h"
#include "cloud_alignment/CSimplePointCloud.h"
#include "cloud_alignment/cresults.h"
#include "cloud_alignment/export.h"
#include "cloud_alignment/nn.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace cloud_alignment {

class CLOUD_ALIGNMENT_API CPointCloudRegistrater {
  public:
    CPointCloudRegistrater();
    CPointCloudRegistrater(const CPointCloudRegistrater&) = delete;
    CPointCloudRegistrater& operator=(const CPointCloudRegistrater&) = delete;

    // The flag polled from now on (owned by the caller); null: never stop early.
    void set_pointer_to_abort_flag(bool* flag);
    // Whether the last registration met the set abort flag.
    bool aborted();
    // True (and a console line) when the flag is set.
    bool check_abort_flag();
    // Keeps a copy of the function; it is called with (done, total) after each
    // pass of each iteration. A function added twice is called twice.
    void add_progress_callback(const std::function<void(int, int)>& callback);
    void call_progress_callbacks(int done, int total);

    // Registration with interpolaters of its own, rebuilt from the clouds on every call.
    // factors: empty (no thinning), one step for all, or one per cloud (each >= 1).
    // Returns the refined poses, or an empty vector when the abort flag stopped the work.
    std::vector<cv::Mat_<double>> registrate_multiple_point_clouds_parallel(
        const std::vector<CSimplePointCloud>& point_clouds, std::vector<cv::Mat_<double>>& gs,
        const std::vector<int>& factors, int iterations, double tau, int threads, double max_distance,
        cresults& first_results, cresults& last_results);

    // With the caller's interpolaters (one per cloud), built first when create is true.
    std::vector<cv::Mat_<double>> registrate_multiple_point_clouds_parallel(
        const std::vector<CSimplePointCloud>& point_clouds,
        std::vector<interpolation::CInterpolater*>& interpolaters, bool create,
        std::vector<cv::Mat_<double>>& gs, const std::vector<int>& factors, int iterations, double tau,
        int threads, double max_distance, cresults& first_results, cresults& last_results);

    // The optimisation alone: no thinning; the interpolaters must be built.
    std::vector<cv::Mat_<double>> registrate_multiple_point_clouds_parallel(
        const std::vector<CSimplePointCloud>& point_clouds, std::vector<cv::Mat_<double>>& gs,
        std::vector<interpolation::CInterpolater*>& interpolaters, int iterations, double tau, int threads,
        double max_distance, cresults& first_results, cresults& last_results);

    void create_interpolaters_parallel(std::vector<CSimplePointCloud> point_clouds,
                                       std::vector<interpolation::CInterpolater>& interpolaters, int threads);
    void create_interpolaters_parallel(std::vector<CSimplePointCloud> point_clouds,
                                       std::vector<interpolation::CInterpolater*>& interpolaters, int threads);

    // h = (A + mu I)^-1 b by LU; zero for a singular system.
    cv::Mat_<double> Levenberg_Marquardt_Optimization_step(cv::Mat_<double> A, cv::Mat_<double> b, double mu);
    // Pose g moved by delta = (rotation about x, y, z; translation along x, y, z).
    cv::Mat_<double> update_g(cv::Mat_<double> delta, cv::Mat_<double> g);

    // Matches cloud j (pose G_j) against surface m (pose G_m): the points that
    // face camera m, lie in front of it, over its surface and within
    // max_distance of it. Outputs (replaced): signed point-to-plane distances,
    // 6 x 1 Jacobian columns (n x q, -n), and the matched points, surface
    // points and normals in their own frames. The int parameters are unused.
    void registrate_point_cloud_pair(const CSimplePointCloud& cloud, cv::Mat_<double> G_j, cv::Mat_<double> G_m,
                                     interpolation::CInterpolater& surface, std::vector<double>& distances,
                                     std::vector<cv::Mat_<double>>& jacobians, std::vector<nn::point>& points,
                                     std::vector<nn::point>& surface_points, std::vector<nn::point>& normals,
                                     double max_distance, int, int, int);
    std::vector<std::size_t> find_points_where_the_normal_points_away_from_the_camera(const CSimplePointCloud& cloud,
                                                                                      nn::point camera);
    std::vector<std::size_t> find_nans(const std::vector<nn::point>& points);
    std::vector<std::size_t> find_outlier_indices(const std::vector<double>& values, double threshold);
    // Sum of squared point-to-plane distances of matched sets at poses G_a, G_b.
    double compute_epsilon_squared(cv::Mat_<double> G_a, cv::Mat_<double> G_b, std::vector<nn::point> a,
                                   std::vector<nn::point> b, std::vector<nn::point> normals);

  private:
    std::vector<cv::Mat_<double>> optimise(const std::vector<CSimplePointCloud>& clouds,
                                           const std::vector<cv::Mat_<double>>& gs,
                                           std::vector<interpolation::CInterpolater*>& interpolaters,
                                           int iterations, double tau, int threads, double max_distance,
                                           cresults& first_results, cresults& last_results);

    std::vector<std::function<void(int, int)>> _progress_callbacks;
    bool _aborted;
    bool* _abort_flag;
    bool _own_flag;
    std::vector<interpolation::CInterpolater> _own_interpolaters;
};

} // namespace cloud_alignment

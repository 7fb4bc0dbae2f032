// Multi-view registration of libcloud_alignment beside PCL's point-to-plane
// ICP (IterativeClosestPointWithNormals) applied pairwise along the chain of
// scans. Synthetic depth scans of known shapes start from perturbed poses;
// the table gives the final pose error (RMS distance of each scan's points
// from their true place, worst scan, and mean over scans) and the wall time.
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "cloud_alignment/utils.h"
#include "support/synthetic_scans.h"

#include <pcl/point_types.h>
#include <pcl/registration/icp.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <unistd.h>

using namespace cloud_alignment;

namespace {

struct QuietStdout {
    int saved = -1;
    QuietStdout() {
        std::fflush(stdout);
        std::cout.flush();
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        std::cout.flush();
        dup2(saved, 1);
        close(saved);
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

pcl::PointCloud<pcl::PointNormal>::Ptr to_pcl(const CSimplePointCloud& c, const cv::Mat_<double>& G) {
    pcl::PointCloud<pcl::PointNormal>::Ptr out(new pcl::PointCloud<pcl::PointNormal>);
    const auto p = utils::transform_points(c.points, G);
    const auto n = utils::transform_normals(c.normals, G);
    for (std::size_t i = 0; i < p.size(); ++i) {
        pcl::PointNormal q;
        q.x = static_cast<float>(p[i].x);
        q.y = static_cast<float>(p[i].y);
        q.z = static_cast<float>(p[i].z);
        q.normal_x = static_cast<float>(n[i].x);
        q.normal_y = static_cast<float>(n[i].y);
        q.normal_z = static_cast<float>(n[i].z);
        out->push_back(q);
    }
    return out;
}

struct Errors {
    double worst = 0, mean = 0;
};

Errors errors_of(const std::vector<catest::Scan>& scans, const std::vector<cv::Mat_<double>>& poses) {
    Errors e;
    for (std::size_t i = 1; i < scans.size(); ++i) {
        const double v = catest::placement_error(scans[i], poses[i], scans[i].pose);
        e.worst = std::max(e.worst, v);
        e.mean += v / static_cast<double>(scans.size() - 1);
    }
    return e;
}

} // namespace

int main() {
    struct Case {
        const char* name;
        catest::Shape shape;
        int n;
        double spread, high, low;
    };
    const Case cases[] = {
        {"blob, 3 scans", catest::bumpy_blob(45), 3, 1.4, 0.7, 0.4},
        {"blob, 6 scans", catest::bumpy_blob(45), 6, 3.5, 0.7, 0.4},
        {"box, 3 scans", catest::box(38, 34, 30), 3, 1.4, 1.2, 1.05},
        {"box, 6 scans", catest::box(38, 34, 30), 6, 2.2, 1.2, 1.05},
    };
    const int threads = 4;
    constexpr int kIterations = 6;
    std::printf("Registration from 2 deg / 4 mm perturbed poses, 100 x 100 pixel scans (about 5000 points each),\n"
                "depth noise 0.02 mm. Errors: RMS distance of a scan's points from their true place, mm.\n\n");
    std::printf("%-16s | %-28s | %-28s | %s\n", "", "ours (joint LM, 6 it.)", "PCL ICP chain (pairwise)",
                "ratios ours/PCL");
    std::printf("%-16s | %8s %8s %9s | %8s %8s %9s | %7s %7s\n", "case", "worst", "mean", "time s", "worst", "mean",
                "time s", "error", "time");
    for (const auto& c : cases) {
        const auto scans = catest::scans_around(c.shape, c.n, c.spread, 100, 7, 0.02, c.high, c.low);
        std::mt19937_64 rng(11);
        std::vector<CSimplePointCloud> clouds;
        std::vector<cv::Mat_<double>> start;
        for (int i = 0; i < c.n; ++i) {
            clouds.push_back(scans[i].cloud);
            start.push_back(i == 0 ? scans[i].pose.clone()
                                   : cv::Mat_<double>(catest::random_motion(rng, 2.0 * M_PI / 180.0, 4.0) *
                                                      scans[i].pose));
        }

        std::vector<cv::Mat_<double>> ours;
        double ours_time = 0;
        {
            QuietStdout quiet;
            CPointCloudRegistrater reg;
            cresults first, last;
            std::vector<cv::Mat_<double>> gs = start;
            const auto t0 = std::chrono::steady_clock::now();
            ours = reg.registrate_multiple_point_clouds_parallel(clouds, gs, {2}, kIterations, 1e-7, threads, 15.0, first,
                                                                 last);
            ours_time = seconds_since(t0);
        }

        // PCL: scan i onto scan i-1 as already placed, composed along the chain.
        std::vector<cv::Mat_<double>> chain = {start[0].clone()};
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 1; i < c.n; ++i) {
            pcl::IterativeClosestPointWithNormals<pcl::PointNormal, pcl::PointNormal> icp;
            icp.setInputSource(to_pcl(utils::downsample_point_cloud(clouds[i], 2), start[i]));
            icp.setInputTarget(to_pcl(clouds[i - 1], chain[i - 1]));
            icp.setMaxCorrespondenceDistance(15.0);
            icp.setMaximumIterations(30);
            icp.setTransformationEpsilon(1e-12);
            icp.setEuclideanFitnessEpsilon(1e-12);
            pcl::PointCloud<pcl::PointNormal> aligned;
            icp.align(aligned);
            const Eigen::Matrix4f T = icp.getFinalTransformation();
            cv::Mat_<double> M(4, 4);
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k)
                    M(r, k) = T(r, k);
            chain.push_back(M * start[i]);
        }
        const double pcl_time = seconds_since(t0);

        const Errors eo = errors_of(scans, ours), ep = errors_of(scans, chain), e0 = errors_of(scans, start);
        std::printf("%-16s | %8.4f %8.4f %9.3f | %8.4f %8.4f %9.3f | %7.2f %7.2f   (start: worst %.2f)\n", c.name,
                    eo.worst, eo.mean, ours_time, ep.worst, ep.mean, pcl_time, eo.worst / ep.worst,
                    ours_time / pcl_time, e0.worst);
    }
    std::printf("\nthreads: ours %d (OpenMP), PCL 1 (its ICP is sequential)\n", threads);
    return 0;
}

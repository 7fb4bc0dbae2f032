// Multi-view registration of libcloud_alignment beside PCL's point-to-plane
// ICP (IterativeClosestPointWithNormals) applied pairwise along the chain of
// scans. Synthetic depth scans of known shapes start from perturbed poses;
// the table gives the final pose error (RMS distance of each scan's points
// from their true place, worst scan, and mean over scans) and the wall time.
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "cloud_alignment/utils.h"
#include "support/case_files.h"
#include "support/synthetic_scans.h"
#include "bench_support.h"

#include <pcl/kdtree/kdtree_flann.h>
#include <pcl/point_types.h>
#include <pcl/registration/icp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

using namespace cloud_alignment;

namespace {

using cabench::QuietStdout;
using cabench::seconds_since;

// Places a cloud with the 4 x 4 pose G and converts it to PCL's type. The transform is computed in
// double and only the result is narrowed to float. Normals go through their own transform and must
// match the points one for one, since both are read with the same index.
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

// Worst and mean over the ordered pairs (j, m) of the mean absolute
// point-to-plane distance of j's points from their nearest point of m (with
// m's normal), counting the points within 1 mm of m as its overlap; the same
// measure for every method. Pairs with fewer than 100 such points do not
// overlap and are left out.
struct PairResiduals {
    double worst = 0, mean = 0;
    int pairs = 0;
};

PairResiduals pair_residuals(const std::vector<CSimplePointCloud>& clouds, const std::vector<cv::Mat_<double>>& poses) {
    std::vector<pcl::PointCloud<pcl::PointNormal>::Ptr> placed;
    std::vector<pcl::KdTreeFLANN<pcl::PointNormal>> trees(clouds.size());
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        // All clouds are placed and indexed before any pair is compared. An index returned by tree
        // m therefore refers directly to a point of placed[m].
        placed.push_back(to_pcl(clouds[i], poses[i]));
        trees[i].setInputCloud(placed[i]);
    }
    PairResiduals r;
    for (std::size_t j = 0; j < clouds.size(); ++j)
        for (std::size_t m = 0; m < clouds.size(); ++m) {
            if (j == m)
                continue;
            double sum = 0;
            int count = 0;
            std::vector<int> idx(1);
            std::vector<float> d2(1);
            // Looks at every second point of j to save time. The count compared with 100 below is
            // thus of sampled points, roughly half of those that really overlap.
            for (std::size_t k = 0; k < placed[j]->size(); k += 2) {
                const auto& p = (*placed[j])[k];
                // The search returns squared distances, so the bound of 1.0 means 1 mm here. A
                // limit of 2 mm would have to be written as 4.
                if (trees[m].nearestKSearch(p, 1, idx, d2) != 1 || d2[0] > 1.0f)
                    continue;
                const auto& q = (*placed[m])[static_cast<std::size_t>(idx[0])];
                // Projects the offset onto the normal of the neighbour. For a normal of (0, 0, 1)
                // and an offset of (0.5, 0, 0.3) the result is 0.3, so the sideways spacing
                // between sample points does not count as error.
                sum += std::fabs((p.x - q.x) * q.normal_x + (p.y - q.y) * q.normal_y + (p.z - q.z) * q.normal_z);
                ++count;
            }
            if (count < 100)
                continue;
            // Each pair contributes its own average, so one with a large overlap weighs no more in
            // the mean than one with a small overlap.
            r.worst = std::max(r.worst, sum / count);
            r.mean += sum / count;
            ++r.pairs;
        }
    // When no pair overlaps, the figures stay zero and pairs = 0 in the table shows why.
    if (r.pairs > 0)
        r.mean /= r.pairs;
    return r;
}

// PCL: scan i onto scan i-1 as already placed, composed along the chain.
std::vector<cv::Mat_<double>> pcl_chain(const std::vector<CSimplePointCloud>& clouds,
                                        const std::vector<cv::Mat_<double>>& start, double max_distance) {
    // The first pose is taken over unchanged and fixes the frame for the rest. Copying a cv::Mat
    // shares its data, hence the clone.
    std::vector<cv::Mat_<double>> chain = {start[0].clone()};
    for (std::size_t i = 1; i < clouds.size(); ++i) {
        pcl::IterativeClosestPointWithNormals<pcl::PointNormal, pcl::PointNormal> icp;
        // The source is thinned by 2 and placed at its starting pose, while the target keeps all
        // its points. The target uses the pose already found for its scan, so an error made early
        // in the chain is passed on to later scans.
        icp.setInputSource(to_pcl(utils::downsample_point_cloud(clouds[i], 2), start[i]));
        icp.setInputTarget(to_pcl(clouds[i - 1], chain[i - 1]));
        icp.setMaxCorrespondenceDistance(max_distance);
        // Thirty iterations are the upper limit. The two 1e-12 thresholds are so tight that a step
        // must change next to nothing for them to end the loop sooner.
        icp.setMaximumIterations(30);
        icp.setTransformationEpsilon(1e-12);
        icp.setEuclideanFitnessEpsilon(1e-12);
        pcl::PointCloud<pcl::PointNormal> aligned;
        icp.align(aligned);
        const Eigen::Matrix4f T = icp.getFinalTransformation();
        cv::Mat_<double> M(4, 4);
        for (int row = 0; row < 4; ++row)
            for (int k = 0; k < 4; ++k)
                M(row, k) = T(row, k);
        // The source was already moved by start[i], so ICP returns only the correction. It is
        // multiplied from the left because it acts after the starting pose.
        chain.push_back(M * start[i]);
    }
    return chain;
}

// The recorded four-scan sets (no true poses: the measure is the residual
// between the placed scans), with the call a scanning program makes.
void recorded_cases(int threads, int repeat) {
    std::printf("\nRecorded four-scan sets (0.02 mm depth noise, starts about 3 deg / 3 mm off): mean |point-to-plane|\n"
                "distance of each ordered overlapping pair at the final poses, mm (worst pair, mean of pairs).\n\n");
    std::printf("%-13s | %-30s | %-30s | %s\n", "", "ours (joint LM, 15 it.)", "PCL ICP chain (pairwise)",
                "ratios ours/PCL");
    std::printf("%-13s | %8s %8s %5s %6s | %8s %8s %5s %6s | %7s %7s\n", "case", "worst", "mean", "pairs", "time s",
                "worst", "mean", "pairs", "time s", "worst", "time");
    for (const char* name : {"close-views", "spread-views"}) {
        const catest::CaseFiles c = catest::load_case(name);
        std::vector<cv::Mat_<double>> ours;
        // Larger than any real time, so the first run always replaces it. main ensures at least
        // one repetition.
        double ours_time = 1e300;
        std::string failure;
        // Stops repeating after the first failure. The message is kept and the case still gets a
        // row with the PCL figures.
        for (int r = 0; r < repeat && failure.empty(); ++r) {
            // Lives for one pass of the loop, so the library's output is hidden while the table
            // rows printed later still appear.
            QuietStdout quiet;
            CPointCloudRegistrater reg;
            cresults first, last;
            std::vector<cv::Mat_<double>> gs = c.start;
            const auto t0 = std::chrono::steady_clock::now();
            try {
                ours = reg.registrate_multiple_point_clouds_parallel(c.clouds, gs, {2}, 15, 1e-12, threads, 20.0,
                                                                     first, last);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            ours_time = std::min(ours_time, seconds_since(t0));
        }
        std::vector<cv::Mat_<double>> chain;
        double pcl_time = 1e300;
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            // The time includes thinning and converting the clouds, which pcl_chain does itself.
            // The 20.0 is the same value as in the call above.
            chain = pcl_chain(c.clouds, c.start, 20.0);
            pcl_time = std::min(pcl_time, seconds_since(t0));
        }
        // All three sets of poses go through the same measure. The residual of the starting poses
        // shows how much there was to gain.
        const PairResiduals ep = pair_residuals(c.clouds, chain), e0 = pair_residuals(c.clouds, c.start);
        if (!failure.empty()) {
            std::printf("%-13s | fails: %-23s | %8.4f %8.4f %5d %6.3f |\n", name, failure.c_str(), ep.worst, ep.mean,
                        ep.pairs, pcl_time);
            // There are no poses of ours to measure after a failure, so the residual and the
            // ratios are skipped.
            continue;
        }
        const PairResiduals eo = pair_residuals(c.clouds, ours);
        std::printf("%-13s | %8.4f %8.4f %5d %6.3f | %8.4f %8.4f %5d %6.3f | %7.2f %7.2f   (start: worst %.3f)\n", name,
                    eo.worst, eo.mean, eo.pairs, ours_time, ep.worst, ep.mean, ep.pairs, pcl_time, eo.worst / ep.worst,
                    ours_time / pcl_time, e0.worst);
    }
}

} // namespace

int main(int argc, char** argv) {
    // --threads N: our thread count (default 4); --repeat R: each timing is
    // the fastest of R runs, for both sides (default 3; the machine is shared).
    // --only TEXT: just the cases whose name contains TEXT.
    int threads = 4, repeat = 3;
    std::string only;
    // Reads keys and values in pairs, so a last key without a value is ignored, and an unknown key
    // is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        // atoi gives 0 for text that is not a number. Together with the test for at least 1,
        // "--threads x" and "--threads 0" both keep the default.
        const int value = std::atoi(argv[i + 1]);
        if (key == "--threads" && value >= 1)
            threads = value;
        else if (key == "--repeat" && value >= 1)
            repeat = value;
        else if (key == "--only")
            only = argv[i + 1];
    }
    struct Case {
        const char* name;
        catest::Shape shape;
        int n;
        double spread, high, low;
    };
    // The names are both the row labels and the text that --only searches, so "--only box" runs
    // the last two.
    const Case cases[] = {
        {"blob, 3 scans", catest::bumpy_blob(45), 3, 1.4, 0.7, 0.4},
        {"blob, 6 scans", catest::bumpy_blob(45), 6, 3.5, 0.7, 0.4},
        {"box, 3 scans", catest::box(38, 34, 30), 3, 1.4, 1.2, 1.05},
        {"box, 6 scans", catest::box(38, 34, 30), 6, 2.2, 1.2, 1.05},
    };
    // The table heading spells out "6 it." as text and has to be changed along with this constant.
    constexpr int kIterations = 6;
    std::printf("Registration from 2 deg / 4 mm perturbed poses, 100 x 100 pixel scans (about 5000 points each),\n"
                "depth noise 0.02 mm. Errors: RMS distance of a scan's points from their true place, mm.\n\n");
    std::printf("%-16s | %-28s | %-28s | %s\n", "", "ours (joint LM, 6 it.)", "PCL ICP chain (pairwise)",
                "ratios ours/PCL");
    std::printf("%-16s | %8s %8s %9s | %8s %8s %9s | %7s %7s\n", "case", "worst", "mean", "time s", "worst", "mean",
                "time s", "error", "time");
    for (const auto& c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
            continue;
        // The noise of 0.02 and the 100 pixels are also stated in the printed introduction. The
        // generated scans carry their true poses, which errors_of compares against.
        const auto scans = catest::scans_around(c.shape, c.n, c.spread, 100, 7, 0.02, c.high, c.low);
        // Seeded anew for each case, so the perturbations do not depend on which cases --only lets
        // through.
        std::mt19937_64 rng(11);
        std::vector<CSimplePointCloud> clouds;
        std::vector<cv::Mat_<double>> start;
        for (int i = 0; i < c.n; ++i) {
            clouds.push_back(scans[i].cloud);
            // Scan 0 keeps its true pose, which ties the result to the frame of the true poses.
            // The others are moved by a random motion built from 2 degrees, given in radians, and
            // 4 mm. The cast evaluates the matrix product so that both branches have the same
            // type.
            start.push_back(i == 0 ? scans[i].pose.clone()
                                   : cv::Mat_<double>(catest::random_motion(rng, 2.0 * M_PI / 180.0, 4.0) *
                                                      scans[i].pose));
        }

        std::vector<cv::Mat_<double>> ours;
        double ours_time = 1e300;
        for (int r = 0; r < repeat; ++r) {
            QuietStdout quiet;
            CPointCloudRegistrater reg;
            cresults first, last;
            std::vector<cv::Mat_<double>> gs = start;
            const auto t0 = std::chrono::steady_clock::now();
            // Aligns all scans in one call, whereas the PCL side below works scan by scan. Both
            // are given the same starting poses and the same value of 15.0.
            ours = reg.registrate_multiple_point_clouds_parallel(clouds, gs, {2}, kIterations, 1e-7, threads, 15.0, first,
                                                                 last);
            ours_time = std::min(ours_time, seconds_since(t0));
        }

        // PCL: scan i onto scan i-1 as already placed, composed along the chain.
        std::vector<cv::Mat_<double>> chain;
        double pcl_time = 1e300;
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            chain = pcl_chain(clouds, start, 15.0);
            pcl_time = std::min(pcl_time, seconds_since(t0));
        }

        // The error at the starting poses is printed at the end of the row, so a reader can see
        // how far each method moved the scans towards their true places.
        const Errors eo = errors_of(scans, ours), ep = errors_of(scans, chain), e0 = errors_of(scans, start);
        std::printf("%-16s | %8.4f %8.4f %9.3f | %8.4f %8.4f %9.3f | %7.2f %7.2f   (start: worst %.2f)\n", c.name,
                    eo.worst, eo.mean, ours_time, ep.worst, ep.mean, pcl_time, eo.worst / ep.worst,
                    ours_time / pcl_time, e0.worst);
    }
    // The recorded sets run when the --only text is part of the word "recorded". "--only rec"
    // selects them alone, while "--only blob" leaves them out.
    if (only.empty() || std::string("recorded").find(only) != std::string::npos)
        recorded_cases(threads, repeat);
    std::printf("\nthreads: ours %d (OpenMP), PCL 1 (its ICP is sequential); times: fastest of %d runs\n", threads,
                repeat);
    return 0;
}

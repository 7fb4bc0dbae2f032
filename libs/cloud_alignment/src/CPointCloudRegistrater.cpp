// Multi-view registration by damped Gauss-Newton (Levenberg-Marquardt) steps
// on the rigid poses of clouds 1 .. N-1 relative to cloud 0.
#include "cloud_alignment/CPointCloudRegistrater.h"

#include "cloud_alignment/math.h"
#include "cloud_alignment/utils.h"
#include "pair_residuals.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace cloud_alignment {

namespace {

constexpr const char* kWhere = "CPointCloudRegistrater::registrate_multiple_point_clouds_parallel";

// Prints the message before throwing, so it reaches the console even when the caller swallows the
// exception.
[[noreturn]] void reject(const std::string& message) {
    std::cout << message << std::endl;
    throw std::invalid_argument(message);
}

void require_pose(const cv::Mat_<double>& G) {
    if (G.rows != 4 || G.cols != 4)
        reject(std::string(kWhere) + ": every pose must be a 4 x 4 matrix");
}

// Sum of the squared point-to-plane distances of one pair's matches at the
// given poses (compute_epsilon_squared without its copies).
double squared_distances(const detail::PairMatch& m, const cv::Mat_<double>& G_a, const cv::Mat_<double>& G_b) {
    double a[3][4], b[3][4];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            a[i][j] = G_a(i, j);
            b[i][j] = G_b(i, j);
        }
    double sum = 0.0;
    for (std::size_t k = 0; k < m.points.size(); ++k) {
        const nn::point& p = m.points[k];
        const nn::point& q = m.surface_points[k];
        const nn::point& n = m.normals[k];
        double d = 0.0;
        for (int i = 0; i < 3; ++i) {
            // Points take the full pose, while the normal takes only the rotation of G_a because a
            // direction has no position. With identity poses, p = (0, 0, 1), q = (0, 0, 3) and n =
            // (0, 0, 1) give d = 2 and add 4 to the sum.
            const double pa = a[i][0] * p.x + a[i][1] * p.y + a[i][2] * p.z + a[i][3];
            const double qb = b[i][0] * q.x + b[i][1] * q.y + b[i][2] * q.z + b[i][3];
            const double na = a[i][0] * n.x + a[i][1] * n.y + a[i][2] * n.z;
            d += (qb - pa) * na;
        }
        sum += d * d;
    }
    return sum;
}

} // namespace

// The pointer starts at the object's own flag, so the checks have something to read until a caller
// supplies a flag.
CPointCloudRegistrater::CPointCloudRegistrater() : _aborted(false), _abort_flag(&_own_flag), _own_flag(false) {}

// The pointer is kept, not the value, so the flag must outlive the registrations that poll it.
// Null turns the abort check off.
void CPointCloudRegistrater::set_pointer_to_abort_flag(bool* flag) { _abort_flag = flag; }

bool CPointCloudRegistrater::aborted() { return __atomic_load_n(&_aborted, __ATOMIC_RELAXED); }

// Also called from worker tasks, hence the atomic access to plain bools. Relaxed order is enough
// because the flags guard no other data. The caller's flag is only read here, so resetting it is
// up to the caller.
bool CPointCloudRegistrater::check_abort_flag() {
    bool* flag = _abort_flag;
    if (flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED)) {
        std::cout << "Aborting point cloud registration" << std::endl;
        __atomic_store_n(&_aborted, true, __ATOMIC_RELAXED);
        return true;
    }
    return false;
}

// Registering a callback also changes scheduling: optimise then runs cloud by cloud instead of
// handing out all pairs of an iteration at once.
void CPointCloudRegistrater::add_progress_callback(const std::function<void(int, int)>& callback) {
    _progress_callbacks.push_back(callback);
}

void CPointCloudRegistrater::call_progress_callbacks(int done, int total) {
    for (const auto& callback : _progress_callbacks)
        callback(done, total);
}

// Builds one surface per full cloud in _own_interpolaters, then delegates with create = false so
// that they are not built twice. The pointers are taken once the vector has its final size, since
// a later resize could invalidate them.
std::vector<cv::Mat_<double>> CPointCloudRegistrater::registrate_multiple_point_clouds_parallel(
    const std::vector<CSimplePointCloud>& point_clouds, std::vector<cv::Mat_<double>>& gs,
    const std::vector<int>& factors, int iterations, double tau, int threads, double max_distance,
    cresults& first_results, cresults& last_results) {
    std::cout << "CPointCloudRegistrater::registrate_multiple_point_clouds_parallel without interpolaters"
              << std::endl;
    create_interpolaters_parallel(point_clouds, _own_interpolaters, threads);
    std::vector<interpolation::CInterpolater*> pointers;
    for (auto& i : _own_interpolaters)
        pointers.push_back(&i);
    return registrate_multiple_point_clouds_parallel(point_clouds, pointers, false, gs, factors, iterations, tau,
                                                     threads, max_distance, first_results, last_results);
}

// Checks the arguments, thins the clouds by factors and optionally rebuilds the caller's surfaces
// before optimising. An empty factors list keeps all points, a single entry applies to every
// cloud, and a longer list is passed on as a list. An empty return value means that the run was
// aborted.
std::vector<cv::Mat_<double>> CPointCloudRegistrater::registrate_multiple_point_clouds_parallel(
    const std::vector<CSimplePointCloud>& point_clouds, std::vector<interpolation::CInterpolater*>& interpolaters,
    bool create, std::vector<cv::Mat_<double>>& gs, const std::vector<int>& factors, int iterations, double tau,
    int threads, double max_distance, cresults& first_results, cresults& last_results) {
    std::cout << "CPointCloudRegistrater::registrate_multiple_point_clouds_parallel with interpolaters" << std::endl;
    __atomic_store_n(&_aborted, false, __ATOMIC_RELAXED);

    if (point_clouds.size() < 2)
        reject(std::string(kWhere) + ": error point_clouds.size() < 2");
    if (point_clouds.size() != gs.size()) {
        std::cout << kWhere << ": point_clouds.size() != gs.size()" << std::endl;
        std::cout << kWhere << ": gs.size() " << gs.size() << std::endl;
        std::cout << kWhere << ": point_clouds.size() " << point_clouds.size() << std::endl;
        throw std::invalid_argument(std::string(kWhere) + ": point_clouds.size() != gs.size()");
    }
    if (iterations < 0)
        reject(std::string(kWhere) + ": iterations < 0");
    if (threads < 1)
        reject(std::string(kWhere) + ": threads < 1");
    for (const auto& G : gs)
        require_pose(G);
    if (check_abort_flag())
        return {};

    std::vector<CSimplePointCloud> working;
    if (factors.empty())
        working = point_clouds;
    else if (factors.size() == 1)
        working = utils::downsample_multiple_point_clouds_parallel(point_clouds, factors[0], threads);
    else
        working = utils::downsample_multiple_point_clouds_parallel(point_clouds, factors, threads);

    if (check_abort_flag())
        return {};
    if (interpolaters.size() != point_clouds.size())
        reject(std::string(kWhere) + ": point_clouds.size() != interpolaters.size()");
    for (auto* i : interpolaters)
        if (i == nullptr)
            reject(std::string(kWhere) + ": null interpolater");

    // The surfaces always describe the full clouds; only the matched points are thinned.
    if (create)
        create_interpolaters_parallel(point_clouds, interpolaters, threads);

    return optimise(working, gs, interpolaters, iterations, tau, threads, max_distance, first_results,
                    last_results);
}

// Uses clouds and surfaces exactly as given, with neither thinning nor building. The interpolaters
// must therefore be initialised already, as one that is not answers each query with NaN.
std::vector<cv::Mat_<double>> CPointCloudRegistrater::registrate_multiple_point_clouds_parallel(
    const std::vector<CSimplePointCloud>& point_clouds, std::vector<cv::Mat_<double>>& gs,
    std::vector<interpolation::CInterpolater*>& interpolaters, int iterations, double tau, int threads,
    double max_distance, cresults& first_results, cresults& last_results) {
    if (point_clouds.size() < 2)
        reject(std::string(kWhere) + ": error point_clouds.size() < 2");
    if (point_clouds.size() != gs.size())
        reject(std::string(kWhere) + ": point_clouds.size() != gs.size()");
    if (interpolaters.size() != point_clouds.size())
        reject(std::string(kWhere) + ": point_clouds.size() != interpolaters.size()");
    if (iterations < 0)
        reject(std::string(kWhere) + ": iterations < 0");
    if (threads < 1)
        reject(std::string(kWhere) + ": threads < 1");
    for (auto* i : interpolaters)
        if (i == nullptr)
            reject(std::string(kWhere) + ": null interpolater");
    for (const auto& G : gs)
        require_pose(G);
    return optimise(point_clouds, gs, interpolaters, iterations, tau, threads, max_distance, first_results,
                    last_results);
}

void CPointCloudRegistrater::create_interpolaters_parallel(std::vector<CSimplePointCloud> point_clouds,
                                                           std::vector<interpolation::CInterpolater>& interpolaters,
                                                           int threads) {
    std::cout << "create_interpolaters_parallel" << std::endl;
    detail::require_threads(threads, "create_interpolaters_parallel");
    // Clearing first makes every element a fresh, empty interpolater and invalidates pointers to
    // the old ones. The vector gets its full size before the tasks start, so each task can fill
    // its own element without a lock.
    interpolaters.clear();
    interpolaters.resize(point_clouds.size());
    detail::parallel_for_dynamic(static_cast<int>(point_clouds.size()), threads, [&](int i) {
        interpolaters[static_cast<std::size_t>(i)].init(point_clouds[static_cast<std::size_t>(i)].points);
    });
}

void CPointCloudRegistrater::create_interpolaters_parallel(std::vector<CSimplePointCloud> point_clouds,
                                                           std::vector<interpolation::CInterpolater*>& interpolaters,
                                                           int threads) {
    std::cout << "create_interpolaters_parallel" << std::endl;
    // Size and null checks come before the tasks, so a rejected list leaves every surface
    // untouched. The pointers must also be distinct, or two tasks could run init on the same
    // object at once.
    if (interpolaters.size() != point_clouds.size())
        throw std::invalid_argument("point_clouds.size() != interpolaters.size(), point_clouds.size() = " +
                                    std::to_string(point_clouds.size()) +
                                    ", interpolaters.size() = " + std::to_string(interpolaters.size()));
    detail::require_threads(threads, "create_interpolaters_parallel");
    for (auto* i : interpolaters)
        if (i == nullptr)
            throw std::invalid_argument("create_interpolaters_parallel: null interpolater");
    detail::parallel_for_dynamic(static_cast<int>(point_clouds.size()), threads, [&](int i) {
        interpolaters[static_cast<std::size_t>(i)]->init(point_clouds[static_cast<std::size_t>(i)].points);
    });
}

// Solves (A + mu I) h = b. A small mu gives nearly the Gauss-Newton step, a large one a short step
// along b: with A = 4 and b = 2, mu = 0 gives 0.5 and mu = 4 gives 0.25. A singular M yields h =
// 0, which optimise then rejects because the predicted gain is 0.
cv::Mat_<double> CPointCloudRegistrater::Levenberg_Marquardt_Optimization_step(cv::Mat_<double> A,
                                                                              cv::Mat_<double> b, double mu) {
    const cv::Mat_<double> M = A + mu * cv::Mat_<double>::eye(A.rows, A.cols);
    cv::Mat_<double> Minv;
    cv::invert(M, Minv, cv::DECOMP_LU); // zero for a singular M
    return Minv * b;
}

// Applies one six-entry step to a pose: entries 0 to 2 are angles about x, y and z, with x applied
// first, and entries 3 to 5 are the translation. The translation is subtracted to agree with the
// -n columns, so with zero angles delta(3, 0) = 0.1 moves an x offset of 1 to 0.9.
cv::Mat_<double> CPointCloudRegistrater::update_g(cv::Mat_<double> delta, cv::Mat_<double> g) {
    const cv::Mat_<double> D = math::rotation_matrix_from_euler_z(delta(2, 0)) *
                               math::rotation_matrix_from_euler_y(delta(1, 0)) *
                               math::rotation_matrix_from_euler_x(delta(0, 0));
    // cv::Rect takes column before row, so (3, 0, 1, 3) below is the translation column. Both are
    // views into g, which is read but not written.
    const cv::Mat_<double> R = g(cv::Rect(0, 0, 3, 3));
    const cv::Mat_<double> t = g(cv::Rect(3, 0, 1, 3));
    const cv::Mat_<double> step = (cv::Mat_<double>(3, 1) << delta(3, 0), delta(4, 0), delta(5, 0));
    const cv::Mat_<double> Rn = D * R;
    // The Jacobian columns (n x q, -n) describe a turn about the origin of the
    // reference frame, so the translation turns with it; keeping t fixed
    // would turn the cloud about its own camera instead and the steps would
    // not follow the linear model (the registration then diverges).
    const cv::Mat_<double> tn = D * t - step;
    return math::rigid_body_matrix_from_R_T(Rn, tn);
}

// Alternates between matching all pairs at the current poses and taking one damped step on all
// poses together. Poses are held relative to cloud 0 while iterating and converted back at the
// end; gs itself is not changed. With zero iterations the input poses come back, up to rounding.
std::vector<cv::Mat_<double>> CPointCloudRegistrater::optimise(const std::vector<CSimplePointCloud>& clouds,
                                                               const std::vector<cv::Mat_<double>>& gs,
                                                               std::vector<interpolation::CInterpolater*>& surfaces,
                                                               int iterations, double tau, int threads,
                                                               double max_distance, cresults& first_results,
                                                               cresults& last_results) {
    const int N = static_cast<int>(clouds.size());
    // Six unknowns for each cloud but the first, so three clouds give 12. Cloud 0 stays fixed
    // because moving all clouds together changes no distance and would leave the system without a
    // unique solution.
    const int dim = 6 * (N - 1);
    const cv::Mat_<double> P0 = gs[0];
    const cv::Mat_<double> P0inv = math::invert_rigid_body_transformation(P0);
    std::vector<cv::Mat_<double>> G(static_cast<std::size_t>(N));
    // G[0] becomes the identity up to rounding and is not updated afterwards.
    for (int i = 0; i < N; ++i)
        G[static_cast<std::size_t>(i)] = P0inv * gs[static_cast<std::size_t>(i)];

    first_results.init(static_cast<unsigned long>(N), static_cast<unsigned long>(N));
    last_results.init(static_cast<unsigned long>(N), static_cast<unsigned long>(N));

    double mu = 0.0, nu = 0.0;
    const std::size_t NN = static_cast<std::size_t>(N) * static_cast<std::size_t>(N);
    // Pair (j, m) lives at j * N + m, so for N = 3 pair (2, 1) is entry 7. Row 0 stays unused, as
    // cloud 0 serves only as a surface.
    std::vector<detail::PairMatch> matches(NN);
    // Per pair (j, m): S = sum J J^T and g = sum J d over its matches.
    std::vector<std::array<double, 36>> S(NN);
    std::vector<std::array<double, 6>> g(NN);
    // Bytes rather than vector<bool>, whose neighbouring entries share a word and could not be set
    // from several tasks at once.
    std::vector<unsigned char> evaluated(NN);

    // Matches the points of cloud j against the surface of cloud m and condenses the matches into
    // a 6 x 6 matrix and a 6-vector. It reads the shared poses but writes only entry jm of the
    // work arrays, so different pairs can run in parallel.
    auto evaluate = [&](int k, int j, int m) {
        if (check_abort_flag())
            return;
        const std::size_t jm = static_cast<std::size_t>(j) * N + m;
        detail::PairMatch& pm = matches[jm];
        detail::match_pair(clouds[static_cast<std::size_t>(j)], G[static_cast<std::size_t>(j)],
                           G[static_cast<std::size_t>(m)], *surfaces[static_cast<std::size_t>(m)], max_distance, pm);
        // Both result sets record distances at the poses held before the step of that iteration.
        // With a single iteration the distances go to first_results alone.
        if (k == 0)
            first_results.add_result(static_cast<unsigned long>(j), static_cast<unsigned long>(m), pm.distances);
        else if (k == iterations - 1)
            last_results.add_result(static_cast<unsigned long>(j), static_cast<unsigned long>(m), pm.distances);
        auto& s = S[jm];
        auto& gm = g[jm];
        // The entries are reused in every iteration, so the sums of the previous one must be
        // wiped.
        s.fill(0.0);
        gm.fill(0.0);
        for (std::size_t p = 0; p < pm.distances.size(); ++p) {
            const auto& J = pm.jacobians[p];
            const double d = pm.distances[p];
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < 6; ++c)
                    s[static_cast<std::size_t>(6 * r + c)] += J[static_cast<std::size_t>(r)] *
                                                              J[static_cast<std::size_t>(c)];
                gm[static_cast<std::size_t>(r)] += J[static_cast<std::size_t>(r)] * d;
            }
        }
        // Set last, so a pair that returned early on an abort stays marked as not evaluated and
        // adds nothing to the sums.
        evaluated[jm] = 1;
    };

    for (int k = 0; k < iterations; ++k) {
        // An abort seen here discards all progress and returns an empty list. One raised during
        // the last iteration only skips pairs, and the poses are still returned.
        if (check_abort_flag())
            return {};
        cv::Mat_<double> A = cv::Mat_<double>::zeros(dim, dim);
        cv::Mat_<double> b = cv::Mat_<double>::zeros(dim, 1);
        double before = 0.0;
        std::fill(evaluated.begin(), evaluated.end(), 0);

        // A progress function may set the abort flag, which the pairs of the
        // later passes must see: then the passes run one after another. Without
        // progress functions all pairs of the iteration run as one set of
        // tasks; the pairs on one surface still run one at a time and in the
        // order of j, so every interpolater sees the same sequence of queries
        // and the sums below are the same.
        const bool by_pass = !_progress_callbacks.empty();
        // No lock is needed around G, since poses change only after all pairs have finished.
        if (!by_pass)
            detail::parallel_pairs(N, threads, [&](int j, int m) { evaluate(k, j, m); });

        // Adding the pair sums on the calling thread in fixed order keeps the floating-point
        // result independent of which task finished first.
        for (int j = 1; j < N; ++j) {
            if (by_pass)
                detail::parallel_for_dynamic(N, threads, [&](int m) {
                    if (m != j)
                        evaluate(k, j, m);
                });

            // Row of a match: -J in cloud j's block, +J in cloud m's (none for m = 0).
            const int bj = 6 * (j - 1);
            for (int m = 0; m < N; ++m) {
                const std::size_t jm = static_cast<std::size_t>(j) * N + m;
                if (!evaluated[jm])
                    continue;
                const auto& s = S[jm];
                const auto& gm = g[jm];
                // For j = 2 and m = 1, bj is 6 and bm is 0, and the pair fills both diagonal
                // blocks and the two blocks coupling them. For m = 0 the value is -6, which is why
                // each use is guarded by m >= 1.
                const int bm = 6 * (m - 1);
                for (int r = 0; r < 6; ++r) {
                    for (int c = 0; c < 6; ++c) {
                        const double v = s[static_cast<std::size_t>(6 * r + c)];
                        A(bj + r, bj + c) += v;
                        if (m >= 1) {
                            A(bj + r, bm + c) -= v;
                            A(bm + r, bj + c) -= v;
                            A(bm + r, bm + c) += v;
                        }
                    }
                    // The right-hand side is the match row times its distance, so it carries the
                    // signs of that row: minus for cloud j, plus for cloud m.
                    b(bj + r, 0) -= gm[static_cast<std::size_t>(r)];
                    if (m >= 1)
                        b(bm + r, 0) += gm[static_cast<std::size_t>(r)];
                }
                for (double d : matches[jm].distances)
                    before += d * d;
            }
            // Counts passes, not pairs: with N = 3 and 10 iterations the first call reports 1 of
            // 20 and the last 2 * 9 + 2 = 20 of 20.
            call_progress_callbacks((N - 1) * k + j, (N - 1) * iterations);
        }

        // Scaling by the largest diagonal entry ties the damping to the magnitude of A. With tau =
        // 0.001 and a largest entry of 2000, mu starts at 2.
        if (k == 0) {
            double largest = 0.0;
            for (int i = 0; i < dim; ++i)
                largest = std::max(largest, A(i, i));
            mu = tau * largest;
            nu = 2.0;
        }

        const cv::Mat_<double> h = Levenberg_Marquardt_Optimization_step(A, b, mu);
        // Copying the vector copies only matrix headers that share data with G. Each assignment
        // below replaces a header instead of writing through it, so G keeps the old poses in case
        // the step is rejected.
        std::vector<cv::Mat_<double>> moved(G);
        for (int i = 1; i < N; ++i)
            moved[static_cast<std::size_t>(i)] = update_g(h(cv::Rect(0, 6 * (i - 1), 1, 6)).clone(),
                                                          G[static_cast<std::size_t>(i)]);

        // Gain ratio: the actual reduction of the squared distances of this
        // iteration's matches over the reduction the linear model predicts.
        // A step that does not reduce them is undone and the damping grows;
        // a good one lets the damping shrink. Both sums run over the pairs
        // evaluated in this iteration: a pair skipped after an abort keeps
        // older matches, which the step was not computed from.
        double rho = 0.0;
        {
            double after = 0.0;
            for (int j = 1; j < N; ++j)
                for (int m = 0; m < N; ++m) {
                    const std::size_t jm = static_cast<std::size_t>(j) * N + m;
                    if (m != j && evaluated[jm])
                        after += squared_distances(matches[jm], moved[static_cast<std::size_t>(j)],
                                                   moved[static_cast<std::size_t>(m)]);
                }
            // Predicted drop of half the squared sum. One match with row entry 2 and distance 1
            // gives A = 4 and b = 2; with mu = 0, h is 0.5 and the prediction 0.5, exactly half of
            // the 1 that the model removes.
            const double predicted = 0.5 * h.dot(mu * h + b);
            // A prediction that is zero, negative or NaN gives rho = 0. A NaN in the actual sum
            // makes the test rho > 0 fail, so such steps are rejected as well.
            rho = predicted > 0.0 ? 0.5 * (before - after) / predicted : 0.0;
        }
        if (rho > 0.0)
            G.swap(moved);
        if (rho > 0.0) {
            // The factor follows how well the model predicted: rho = 1 divides mu by 3, rho = 0.5
            // leaves it unchanged, and rho = 0.1 gives f = -0.8 and raises it by 1.512 although
            // the step is kept.
            const double f = 2.0 * rho - 1.0;
            mu *= std::max(1.0 / 3.0, 1.0 - f * f * f);
            nu = 2.0;
        } else {
            // Consecutive rejections multiply mu by 2, 4, 8 and so on, so three in a row raise it
            // 64-fold. The next accepted step resets nu to 2.
            mu *= nu;
            nu *= 2.0;
        }
    }

    std::vector<cv::Mat_<double>> result;
    result.reserve(static_cast<std::size_t>(N));
    // Multiplying by P0 undoes the change of frame, so cloud 0 returns to its input pose up to
    // rounding.
    for (int i = 0; i < N; ++i)
        result.push_back(P0 * G[static_cast<std::size_t>(i)]);
    return result;
}

} // namespace cloud_alignment

// Triangulation and natural-neighbour interpolation of libcloud_alignment
// beside CGAL's Delaunay_triangulation_2 and natural_neighbor_coordinates_2.
// Prints Google Benchmark's table, then a summary with the ratios
// ours / CGAL (below 1: ours is faster) and the time per n log2 n. With
// --benchmark_repetitions=N the summary takes the best repetition of each.
#include "cloud_alignment/nn.h"
#include "sweephull/csweephull.h"
#include "bench_support.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/natural_neighbor_coordinates_2.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_2<int, K>;
using Tds = CGAL::Triangulation_data_structure_2<Vb>;
using DT = CGAL::Delaunay_triangulation_2<K, Tds>;

// The generator is seeded on each call, so benchmarks that pass the same n and seed work on
// identical points. The heights follow a smooth function of x and y over the unit square, which
// gives the interpolation something to reproduce.
std::vector<nn::point> random_points(std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<nn::point> p(n);
    for (auto& q : p) {
        q.x = u(rng);
        q.y = u(rng);
        q.z = std::sin(6.0 * q.x) * std::cos(4.0 * q.y);
    }
    return p;
}

using cabench::QuietStdout;

void BM_SweepHull(benchmark::State& state) {
    const auto p = random_points(static_cast<std::size_t>(state.range(0)), 1);
    std::vector<double> c;
    // The hull code takes a flat list of x and y in turn, so point i sits at 2i and 2i + 1. The
    // list is built outside the timed loop.
    for (const auto& q : p) {
        c.push_back(q.x);
        c.push_back(q.y);
    }
    for (auto _ : state) {
        // The triangulation happens in the constructor, so each iteration measures building the
        // object and also destroying it.
        sweephull::CSweepHull h(c);
        benchmark::DoNotOptimize(h.triangle_vertices.data());
    }
}

void BM_DelaunayRecord(benchmark::State& state) {
    auto p = random_points(static_cast<std::size_t>(state.range(0)), 1);
    // Silences standard output for the whole loop, and is created outside it so that the
    // redirection is not timed.
    QuietStdout quiet;
    for (auto _ : state) {
        delaunay* d = delaunay_build_with_sweephull(static_cast<int>(p.size()), p.data());
        benchmark::DoNotOptimize(d);
        // Freed in every iteration to keep memory flat over many runs. Its cost is part of the
        // figure, as the destructors are in the other two triangulation benchmarks.
        delaunay_destroy(d);
    }
}

void BM_CgalDelaunay(benchmark::State& state) {
    const auto p = random_points(static_cast<std::size_t>(state.range(0)), 1);
    std::vector<std::pair<K::Point_2, int>> pts;
    // Each point carries its index as vertex info. The vertex type is the one used by the
    // interpolation benchmark, so the triangulation is timed with the same payload.
    for (std::size_t i = 0; i < p.size(); ++i)
        pts.push_back({K::Point_2(p[i].x, p[i].y), static_cast<int>(i)});
    for (auto _ : state) {
        DT dt(pts.begin(), pts.end());
        benchmark::DoNotOptimize(dt.number_of_faces());
    }
}

constexpr int kQueries = 100000;

// Random positions; with `scan` they are visited in rows, as the registration
// visits the pixels of a scan.
std::vector<nn::point> queries(uint64_t seed, bool scan) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.02, 0.98);
    std::vector<nn::point> q(kQueries);
    for (auto& v : q)
        v = {u(rng), u(rng), 0.0};
    if (scan)
        std::sort(q.begin(), q.end(), [](const nn::point& a, const nn::point& b) {
            // Truncation cuts the square into 300 rows. With y = 0.501 and y = 0.503 the products
            // are 150.3 and 150.9, so both fall into row 150 and x decides their order.
            const int ra = static_cast<int>(a.y * 300), rb = static_cast<int>(b.y * 300);
            return ra != rb ? ra < rb : a.x < b.x;
        });
    return q;
}

void BM_NnpiQueries(benchmark::State& state) {
    auto p = random_points(static_cast<std::size_t>(state.range(0)), 2);
    // The seed and the scan flag match those of the CGAL counterpart, so both answer the same
    // queries in the same order.
    auto q = queries(3, state.range(1) != 0);
    delaunay* d;
    {
        // The block limits the silence to the build, and output is normal again before the timed
        // loop.
        QuietStdout quiet;
        d = delaunay_build_with_sweephull(static_cast<int>(p.size()), p.data());
    }
    nnpi* nn = nnpi_create(d);
    nnpi_setwmin(nn, 0.0);
    for (auto _ : state) {
        double sum = 0.0;
        // The result is written into z of the query itself, hence the mutable reference. x and y
        // serve as input again in the next iteration, and the sum keeps the work from being
        // optimised away.
        for (auto& v : q) {
            nnpi_interpolate_point(nn, &v);
            sum += v.z;
        }
        benchmark::DoNotOptimize(sum);
    }
    // The interpolator was created on top of the triangulation, so it goes first.
    nnpi_destroy(nn);
    delaunay_destroy(d);
    // Lets the table show queries per second; one iteration counts as 100000 items.
    state.SetItemsProcessed(state.iterations() * kQueries);
}

void BM_CgalNaturalNeighbour(benchmark::State& state) {
    const auto p = random_points(static_cast<std::size_t>(state.range(0)), 2);
    const auto q = queries(3, state.range(1) != 0);
    std::vector<std::pair<K::Point_2, int>> pts;
    for (std::size_t i = 0; i < p.size(); ++i)
        pts.push_back({K::Point_2(p[i].x, p[i].y), static_cast<int>(i)});
    DT dt(pts.begin(), pts.end());
    using Coord = std::pair<DT::Vertex_handle, double>;
    std::vector<Coord> coords;
    for (auto _ : state) {
        double sum = 0.0;
        // Starts out empty, so the first search has no starting face. It then carries the last
        // face found from query to query.
        DT::Face_handle hint;
        for (const auto& v : q) {
            // Emptying the vector keeps its capacity, so later queries seldom allocate.
            coords.clear();
            const K::Point_2 pt(v.x, v.y);
            // The search walks through the triangulation from the hint. In row order the next
            // query is usually close by and the walk is short, while in random order it may cross
            // much of the square.
            hint = dt.locate(pt, hint);
            const auto r = CGAL::natural_neighbor_coordinates_2(dt, pt, std::back_inserter(coords),
                                                                CGAL::Identity<Coord>(), hint);
            double z = 0.0;
            for (const auto& [vh, w] : coords)
                z += w * p[static_cast<std::size_t>(vh->info())].z;
            // The weights are not normalised, and r.second holds their sum. Weights 2 and 6 on
            // heights 1 and 3 give z = 20, and dividing by 8 yields 2.5.
            sum += z / r.second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kQueries);
}

BENCHMARK(BM_SweepHull)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DelaunayRecord)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CgalDelaunay)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The second argument is the scan flag, 0 for random order and 1 for rows. The summary in main
// asks for these exact argument values, so both places must change together.
BENCHMARK(BM_NnpiQueries)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CgalNaturalNeighbour)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps the per-run time so that the summary can set ours beside CGAL's;
// with --benchmark_repetitions the fastest repetition (the machine is shared).
class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ms;
    // Called with each batch of finished runs. It notes the times and then hands the batch to the
    // base class, which prints the usual table.
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as mean and median also arrive here. Only real runs are taken, so that a
        // statistic can't pass for the fastest repetition.
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) {
                // Built from the function name and arguments alone, giving keys like
                // "BM_NnpiQueries/100000/1". The full run name would also contain settings such as
                // the minimum time, and the lookups in main would miss.
                const std::string key = r.run_name.function_name + "/" + r.run_name.args;
                // Time per iteration in the unit of the benchmark, which is milliseconds for every
                // registration above.
                const double t = r.GetAdjustedRealTime(); // ms
                auto it = ms.find(key);
                if (it == ms.end() || t < it->second)
                    ms[key] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    // Repetitions of ours and CGAL's interleaved unless asked otherwise: on a
    // shared machine the load changes between runs, and best-of figures taken
    // minutes apart would compare different machines.
    std::vector<char*> args(argv, argv + argc);
    // Tests for the flag as a prefix, so "=false" counts as a choice too and is left alone.
    bool interleaving_given = false;
    for (int i = 1; i < argc; ++i)
        interleaving_given |= std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    // A writable array because argv holds non-const char pointers. It must outlive the argument
    // list that points to it.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!interleaving_given)
        args.insert(args.begin() + 1, interleave);
    // Counted before the null terminator is added, matching the convention that argv[argc] is null
    // and not part of argc.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    // A benchmark that was filtered out yields NaN, which passes through the ratios and prints as
    // nan while the rest of the table stays usable.
    auto get = [&](const std::string& name) {
        auto it = collector.ms.find(name);
        return it == collector.ms.end() ? NAN : it->second;
    };
    std::printf("\nSummary (wall time per run, ms; ratio = ours / CGAL)\n");
    std::printf("%-34s %12s %12s %8s\n", "case", "ours", "CGAL", "ratio");
    for (const char* n : {"100000", "1000000"}) {
        const double sh = get(std::string("BM_SweepHull/") + n);
        const double dr = get(std::string("BM_DelaunayRecord/") + n);
        const double cg = get(std::string("BM_CgalDelaunay/") + n);
        std::printf("%-34s %12.2f %12.2f %8.2f\n", (std::string("triangulation only, n=") + n).c_str(), sh, cg,
                    sh / cg);
        std::printf("%-34s %12.2f %12.2f %8.2f\n", (std::string("delaunay record, n=") + n).c_str(), dr, cg,
                    dr / cg);
    }
    for (const char* order : {"0", "1"}) {
        const double nq = get(std::string("BM_NnpiQueries/100000/") + order);
        const double cq = get(std::string("BM_CgalNaturalNeighbour/100000/") + order);
        std::printf("%-34s %12.2f %12.2f %8.2f\n",
                    order[0] == '0' ? "1e5 Sibson queries, random order" : "1e5 Sibson queries, row order", nq, cq,
                    nq / cq);
    }

    const double a = get("BM_SweepHull/100000"), b = get("BM_SweepHull/1000000");
    // Ten times the points at 6/5 of the logarithm makes exactly 12, the growth to compare the
    // three measured factors with.
    const double nlogn = (1e6 * std::log2(1e6)) / (1e5 * std::log2(1e5));
    std::printf("\ngrowth 1e5 -> 1e6: sweep hull x%.2f, delaunay record x%.2f, CGAL x%.2f (n log n: x%.2f)\n",
                b / a, get("BM_DelaunayRecord/1000000") / get("BM_DelaunayRecord/100000"),
                get("BM_CgalDelaunay/1000000") / get("BM_CgalDelaunay/100000"), nlogn);
    return 0;
}

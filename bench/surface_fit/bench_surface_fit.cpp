// libsurface_fit side by side with CGAL's Poisson surface reconstruction
// (poisson_surface_reconstruction_delaunay with Eigen, default mesh criteria) on
// the same noisy point sets sampled from known shapes (a sphere and a torus) at
// 100k and 1M points.
//
// Every reconstruction runs in its own child process (this program re-executed),
// so that its peak resident memory is its own. Printed per case: wall time of the
// reconstruction, peak memory of the process, and the distance between the mesh
// and the true surface: the mean and the maximum of mesh -> surface (analytic)
// and surface -> mesh (closest points on the mesh through an AABB tree); the
// Hausdorff distance is the larger maximum. Ratios are ours / CGAL (below 1:
// faster, smaller, closer). Then our thread scaling from 1 to 8 threads (best of
// three runs per thread count), with the per-stage times our library logs for the
// best 1- and 8-thread runs.
//
// With --load: our 8-thread time on a quiet machine (best of three) against the same
// runs beside a CPU hog on every core (one process per online core, spinning),
// with the ratio loaded / quiet.
//
// Every mesh of ours is printed with a hash of its sorted triangles (exact corner
// coordinates), so runs at the same thread count can be compared mesh for mesh.
//
// Usage: bench_surface_fit [--quick | --scaling | --load]   (--quick: the 100k sets only;
//        --scaling: our thread scaling only; --load: quiet against loaded only)
//        bench_surface_fit --case ours|cgal sphere|torus <points> <depth> [threads]
//        (with SURFACE_FIT_PROFILE=1 in the environment, --case also prints our
//        library's stage profile: wall, serial CPU on the calling thread, process CPU)

#include <surface_fit/surface_fit.h>

#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/compute_average_spacing.h>
#include <CGAL/poisson_surface_reconstruction.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using KPoint = Kernel::Point_3;
using KVector = Kernel::Vector_3;
using KTriangle = Kernel::Triangle_3;

struct Shape
{
    const char* name;
    bool torus;
    // Signed distance to the true surface (exact for both shapes).
    double distance(double x, double y, double z) const
    {
        if (!torus)
            return std::sqrt(x * x + y * y + z * z) - 1.0;
        double q = std::sqrt(x * x + y * y) - 1.0;
        return std::sqrt(q * q + z * z) - 0.4;
    }
};

struct Sample
{
    double p[3], n[3];
};

// Points on the surface with unit normals; with `noise`, positions move by a
// Gaussian of sigma 0.002 (shape size 1) and normals tilt by about 3 degrees.
std::vector<Sample> SampleShape(const Shape& s, size_t count, unsigned seed, bool noise)
{
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> N(0, 1);
    std::uniform_real_distribution<double> U(0, 1);
    std::vector<Sample> out;
    out.reserve(count);
    while (out.size() < count)
    {
        Sample a;
        if (!s.torus)
        {
            double v[3] = {N(rng), N(rng), N(rng)};
            double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            if (l == 0)
                continue;
            for (int k = 0; k < 3; k++)
                a.n[k] = v[k] / l, a.p[k] = a.n[k];
        }
        else
        {
            double u = 2 * M_PI * U(rng), w = 2 * M_PI * U(rng);
            if (U(rng) > (1 + 0.4 * std::cos(w)) / 1.4)
                continue; // area-uniform
            a.n[0] = std::cos(u) * std::cos(w), a.n[1] = std::sin(u) * std::cos(w), a.n[2] = std::sin(w);
            a.p[0] = std::cos(u) * (1 + 0.4 * std::cos(w));
            a.p[1] = std::sin(u) * (1 + 0.4 * std::cos(w));
            a.p[2] = 0.4 * std::sin(w);
        }
        if (noise)
        {
            for (int k = 0; k < 3; k++)
                a.p[k] += 0.002 * N(rng), a.n[k] += 0.05 * N(rng);
            double l = std::sqrt(a.n[0] * a.n[0] + a.n[1] * a.n[1] + a.n[2] * a.n[2]);
            for (int k = 0; k < 3; k++)
                a.n[k] /= l;
        }
        out.push_back(a);
    }
    return out;
}

struct Mesh
{
    std::vector<double> xyz;
    std::vector<int> tri;
};

bool WriteMesh(const char* path, const Mesh& m)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    uint64_t nv = m.xyz.size() / 3, nt = m.tri.size() / 3;
    bool ok = std::fwrite(&nv, 8, 1, f) == 1 && std::fwrite(&nt, 8, 1, f) == 1 &&
              std::fwrite(m.xyz.data(), sizeof(double), m.xyz.size(), f) == m.xyz.size() &&
              std::fwrite(m.tri.data(), sizeof(int), m.tri.size(), f) == m.tri.size();
    return std::fclose(f) == 0 && ok;
}

bool ReadMesh(const char* path, Mesh& m)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    uint64_t nv = 0, nt = 0;
    bool ok = std::fread(&nv, 8, 1, f) == 1 && std::fread(&nt, 8, 1, f) == 1 && nv < (1ull << 32) && nt < (1ull << 32);
    if (ok)
    {
        m.xyz.resize(nv * 3);
        m.tri.resize(nt * 3);
        ok = std::fread(m.xyz.data(), sizeof(double), m.xyz.size(), f) == m.xyz.size() &&
             std::fread(m.tri.data(), sizeof(int), m.tri.size(), f) == m.tri.size();
        for (int i : m.tri)
            ok = ok && i >= 0 && static_cast<uint64_t>(i) < nv;
    }
    std::fclose(f);
    return ok;
}

uint64_t SortedTriangleHash(const Mesh& m)
{
    using Corner = std::array<uint64_t, 3>;
    std::vector<std::array<Corner, 3>> triangles(m.tri.size() / 3);
    for (size_t t = 0; t < triangles.size(); t++)
    {
        for (int k = 0; k < 3; k++)
            for (int a = 0; a < 3; a++)
                std::memcpy(&triangles[t][k][a], &m.xyz[3 * static_cast<size_t>(m.tri[3 * t + k]) + a], 8);
        std::rotate(triangles[t].begin(), std::min_element(triangles[t].begin(), triangles[t].end()),
                    triangles[t].end());
    }
    std::sort(triangles.begin(), triangles.end());
    uint64_t h = 1469598103934665603ull; // FNV-1a over the words
    for (const auto& t : triangles)
        for (const Corner& c : t)
            for (uint64_t w : c)
                for (int b = 0; b < 8; b++)
                    h = (h ^ ((w >> (8 * b)) & 0xff)) * 1099511628211ull;
    return h;
}

using Clock = std::chrono::steady_clock;

// --- the two reconstructions (child side) --------------------------------------

double RunOurs(const std::vector<Sample>& samples, int depth, Mesh& mesh)
{
    std::vector<surface_fit::Vec3d> points, normals;
    points.reserve(samples.size());
    normals.reserve(samples.size());
    for (const Sample& s : samples)
    {
        points.push_back({s.p[0], s.p[1], s.p[2]});
        normals.push_back({s.n[0], s.n[1], s.n[2]});
    }
    surface_fit::PoissonParams params;
    params.depth = depth;
    std::vector<surface_fit::Vec3d> vertices;
    std::vector<surface_fit::Triangle> triangles;
    auto t0 = Clock::now();
    surface_fit::run(points, normals, params, vertices, triangles, "");
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& v : vertices)
        mesh.xyz.insert(mesh.xyz.end(), {v.x, v.y, v.z});
    for (const auto& t : triangles)
        mesh.tri.insert(mesh.tri.end(), t.indices.begin(), t.indices.begin() + 3);
    return seconds;
}

double RunCgal(const std::vector<Sample>& samples, Mesh& mesh)
{
    using Pwn = std::pair<KPoint, KVector>;
    std::vector<Pwn> points;
    points.reserve(samples.size());
    for (const Sample& s : samples)
        points.emplace_back(KPoint(s.p[0], s.p[1], s.p[2]), KVector(s.n[0], s.n[1], s.n[2]));
    CGAL::Surface_mesh<KPoint> out;
    auto t0 = Clock::now();
    double spacing = CGAL::compute_average_spacing<CGAL::Sequential_tag>(
        points, 6, CGAL::parameters::point_map(CGAL::First_of_pair_property_map<Pwn>()));
    bool ok = CGAL::poisson_surface_reconstruction_delaunay(points.begin(), points.end(),
                                                            CGAL::First_of_pair_property_map<Pwn>(),
                                                            CGAL::Second_of_pair_property_map<Pwn>(), out, spacing);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok)
        return -1;
    std::vector<int> index(out.number_of_vertices() + out.number_of_removed_vertices(), -1);
    int next = 0;
    for (auto v : out.vertices())
    {
        const KPoint& p = out.point(v);
        mesh.xyz.insert(mesh.xyz.end(), {p.x(), p.y(), p.z()});
        index[v.idx()] = next++;
    }
    for (auto f : out.faces())
    {
        std::vector<int> corners;
        for (auto v : CGAL::vertices_around_face(out.halfedge(f), out))
            corners.push_back(index[v.idx()]);
        for (size_t k = 1; k + 1 < corners.size(); k++)
            mesh.tri.insert(mesh.tri.end(), {corners[0], corners[k], corners[k + 1]});
    }
    return seconds;
}

int Child(int argc, char** argv)
{
    // --child ours|cgal sphere|torus count depth outfile
    if (argc < 7)
        return 2;
    bool ours = std::strcmp(argv[2], "ours") == 0;
    Shape shape{argv[3], std::strcmp(argv[3], "torus") == 0};
    size_t count = std::strtoull(argv[4], nullptr, 10);
    int depth = std::atoi(argv[5]);
    std::vector<Sample> samples = SampleShape(shape, count, 12345u + static_cast<unsigned>(count), true);
    Mesh mesh;
    double seconds = ours ? RunOurs(samples, depth, mesh) : RunCgal(samples, mesh);
    if (seconds < 0 || !WriteMesh(argv[6], mesh))
        return 1;
    std::printf("%.6f\n", seconds);
    return 0;
}

// --- the parent: run a child, measure, compare ----------------------------------

struct Result
{
    bool ok = false;
    double seconds = 0, peakMB = 0;
    size_t vertices = 0, triangles = 0;
    double meanToSurface = 0, maxToSurface = 0, meanToMesh = 0, maxToMesh = 0;
    // The stage timings of our library's log: (label, seconds) in log order.
    std::vector<std::pair<std::string, double>> stages;
    // The library's profile lines (SURFACE_FIT_PROFILE set), as printed.
    std::vector<std::string> profile;
    // Hash of the mesh independent of vertex numbering and triangle order: the
    // triangles as exact corner coordinates, each rotated to its smallest corner, sorted.
    uint64_t hash = 0;
    double mean() const { return 0.5 * (meanToSurface + meanToMesh); }
    double hausdorff() const { return std::max(maxToSurface, maxToMesh); }
};

Result Measure(const char* who, const Shape& shape, size_t count, int depth, int threads,
               const std::vector<Sample>& truth)
{
    Result r;
    char out[] = "/tmp/bench_surface_fit_XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0)
        return r;
    close(fd);
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return r;
    std::string countText = std::to_string(count), depthText = std::to_string(depth);
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(pipeFd[1], 1);
        close(pipeFd[0]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 2);
        setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
        // Our library prints its log on standard output: the child keeps only its last line.
        execl("/proc/self/exe", "bench_surface_fit", "--child", who, shape.name, countText.c_str(), depthText.c_str(),
              out, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFd[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    Mesh mesh;
    // Stage lines of our log: "<label>: <seconds> (s), ..." (with or without a leading '#').
    for (size_t at = 0; at < text.size();)
    {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("profile ", 0) == 0)
        {
            r.profile.push_back(line);
            continue;
        }
        size_t colon = line.find(':'), unit = line.find(" (s)");
        if (colon == std::string::npos || unit == std::string::npos || unit < colon)
            continue;
        size_t first = line.find_first_not_of("# ");
        if (first == std::string::npos || first >= colon)
            continue;
        // "a / b / c: 1.0 / 2.0 / 3.0 (s)" holds one time per label.
        std::string labels = line.substr(first, colon - first);
        const char* value = line.c_str() + colon + 1;
        for (size_t from = 0;;)
        {
            size_t slash = labels.find(" / ", from);
            char* next = nullptr;
            double seconds = std::strtod(value, &next);
            if (next == value)
                break;
            r.stages.emplace_back(labels.substr(from, slash == std::string::npos ? std::string::npos : slash - from),
                                  seconds);
            if (slash == std::string::npos)
                break;
            from = slash + 3;
            value = std::strchr(next, '/');
            if (!value)
                break;
            value++;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && ReadMesh(out, mesh))
    {
        size_t last = text.find_last_not_of("\n");
        size_t start = text.rfind('\n', last);
        r.seconds = std::atof(text.c_str() + (start == std::string::npos ? 0 : start + 1));
        r.peakMB = usage.ru_maxrss / 1024.0;
        r.vertices = mesh.xyz.size() / 3;
        r.triangles = mesh.tri.size() / 3;
        r.ok = r.triangles > 0;
    }
    std::remove(out);
    if (!r.ok)
        return r;
    r.hash = SortedTriangleHash(mesh);

    // Mesh -> surface: the vertices and the triangle centroids.
    double sum = 0;
    size_t samples = 0;
    auto visit = [&](double x, double y, double z) {
        double d = std::fabs(shape.distance(x, y, z));
        sum += d;
        samples++;
        r.maxToSurface = std::max(r.maxToSurface, d);
    };
    for (size_t v = 0; v < r.vertices; v++)
        visit(mesh.xyz[3 * v], mesh.xyz[3 * v + 1], mesh.xyz[3 * v + 2]);
    std::vector<KTriangle> triangles;
    triangles.reserve(r.triangles);
    for (size_t t = 0; t < r.triangles; t++)
    {
        const double* a = &mesh.xyz[3 * static_cast<size_t>(mesh.tri[3 * t])];
        const double* b = &mesh.xyz[3 * static_cast<size_t>(mesh.tri[3 * t + 1])];
        const double* c = &mesh.xyz[3 * static_cast<size_t>(mesh.tri[3 * t + 2])];
        visit((a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3);
        triangles.emplace_back(KPoint(a[0], a[1], a[2]), KPoint(b[0], b[1], b[2]), KPoint(c[0], c[1], c[2]));
    }
    r.meanToSurface = sum / samples;

    // Surface -> mesh: noise-free surface points to their closest mesh points.
    using Primitive = CGAL::AABB_triangle_primitive<Kernel, std::vector<KTriangle>::iterator>;
    using Tree = CGAL::AABB_tree<CGAL::AABB_traits<Kernel, Primitive>>;
    Tree tree(triangles.begin(), triangles.end());
    tree.accelerate_distance_queries();
    double total = 0;
    for (const Sample& s : truth)
    {
        double d = std::sqrt(tree.squared_distance(KPoint(s.p[0], s.p[1], s.p[2])));
        total += d;
        r.maxToMesh = std::max(r.maxToMesh, d);
    }
    r.meanToMesh = total / truth.size();
    return r;
}

// Stage times of a 1-thread and an 8-thread run side by side.
void PrintStages(const Result& one, const Result& eight)
{
    std::printf("    %-24s %9s %9s %8s\n", "stage", "1 thread", "8 threads", "speed-up");
    for (const auto& stage : one.stages)
        for (const auto& other : eight.stages)
            if (other.first == stage.first)
            {
                // The log has a resolution of 0.1 s: no ratio below it.
                if (other.second > 0 && stage.second > 0)
                    std::printf("    %-24s %9.2f %9.2f %7.2fx\n", stage.first.c_str(), stage.second, other.second,
                                stage.second / other.second);
                else
                    std::printf("    %-24s %9.2f %9.2f %8s\n", stage.first.c_str(), stage.second, other.second, "-");
                break;
            }
}

void Print(const char* who, const Result& r)
{
    if (!r.ok)
    {
        std::printf("  %-6s failed\n", who);
        return;
    }
    std::printf("  %-6s %9.2f s %9.1f MB %9zu tris   mean %.3e  (mesh->surface %.3e, surface->mesh %.3e)"
                "  Hausdorff %.3e  mesh %016llx\n",
                who, r.seconds, r.peakMB, r.triangles, r.mean(), r.meanToSurface, r.meanToMesh, r.hausdorff(),
                static_cast<unsigned long long>(r.hash));
}

std::string LoadAverage()
{
    char text[128] = "?\n";
    if (FILE* f = std::fopen("/proc/loadavg", "r"))
    {
        if (!std::fgets(text, sizeof(text), f))
            std::snprintf(text, sizeof(text), "?\n");
        std::fclose(f);
    }
    return text;
}

// The 1-minute load average alone, for a figure's line (the machine is shared).
std::string LoadNow()
{
    std::string all = LoadAverage();
    return all.substr(0, all.find(' '));
}

// One spinning process per online core; killed by StopHogs (and with this process).
std::vector<pid_t> StartHogs()
{
    std::vector<pid_t> hogs;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; i++)
    {
        pid_t pid = fork();
        if (pid == 0)
        {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            hogs.push_back(pid);
    }
    return hogs;
}

void StopHogs(const std::vector<pid_t>& hogs)
{
    for (pid_t pid : hogs)
        kill(pid, SIGKILL);
    for (pid_t pid : hogs)
        waitpid(pid, nullptr, 0);
}

Result Best(const Shape& shape, size_t count, int depth, int threads, int runs, const std::vector<Sample>& truth)
{
    Result best;
    for (int k = 0; k < runs; k++)
    {
        Result t = Measure("ours", shape, count, depth, threads, truth);
        if (t.ok && (!best.ok || t.seconds < best.seconds))
            best = t;
    }
    return best;
}

// Quiet against loaded, 8 threads.
void LoadComparison(bool quick)
{
    std::printf("libsurface_fit on 8 threads, quiet (best of three) and beside a CPU hog on each of %ld cores "
                "(best of two)\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  load average before: %s", LoadAverage().c_str());
    const Shape shapes[] = {{"sphere", false}, {"torus", true}};
    std::vector<std::pair<size_t, int>> sizes = {{100000, 7}, {1000000, 8}};
    if (quick)
        sizes.resize(1);
    for (const auto& size : sizes)
        for (const Shape& shape : shapes)
        {
            std::vector<Sample> truth = SampleShape(shape, 1000, 999, false);
            std::string quietLoad = LoadNow();
            Result quiet = Best(shape, size.first, size.second, 8, 3, truth);
            std::vector<pid_t> hogs = StartHogs();
            Result loaded = Best(shape, size.first, size.second, 8, 2, truth);
            std::string loadedLoad = LoadNow();
            StopHogs(hogs);
            if (!quiet.ok || !loaded.ok)
            {
                std::printf("  %s %zu points: failed\n", shape.name, size.first);
                continue;
            }
            std::printf("  %s %zu points: quiet %7.2f s  loaded %7.2f s  ratio %5.2f   tris %zu / %zu  mesh %016llx / "
                        "%016llx  (load %s before, %s with the hogs)\n",
                        shape.name, size.first, quiet.seconds, loaded.seconds, loaded.seconds / quiet.seconds,
                        quiet.triangles, loaded.triangles, static_cast<unsigned long long>(quiet.hash),
                        static_cast<unsigned long long>(loaded.hash), quietLoad.c_str(), loadedLoad.c_str());
            std::fflush(stdout);
        }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return Child(argc, argv);
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    bool scalingOnly = argc > 1 && std::strcmp(argv[1], "--scaling") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--load") == 0)
    {
        LoadComparison(argc > 2 && std::strcmp(argv[2], "--quick") == 0);
        return 0;
    }
    if (argc > 5 && std::strcmp(argv[1], "--case") == 0)
    {
        // --case ours|cgal sphere|torus count depth [threads]: one measurement.
        Shape shape{argv[3], std::strcmp(argv[3], "torus") == 0};
        int threads = argc > 6 ? std::atoi(argv[6]) : 8;
        Result r = Measure(argv[2], shape, std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]), threads,
                           SampleShape(shape, 100000, 999, false));
        Print(argv[2], r);
        for (const auto& stage : r.stages)
            std::printf("    %-24s %9.2f s\n", stage.first.c_str(), stage.second);
        for (const auto& line : r.profile)
            std::printf("    %s\n", line.c_str());
        return r.ok ? 0 : 1;
    }

    const Shape shapes[] = {{"sphere", false}, {"torus", true}};
    struct Size
    {
        size_t count;
        int depth;
    };
    // Depths at which our mean error is lowest for these noise levels (deeper trees
    // only follow the noise): 7 for 100k points, 8 for 1M.
    std::vector<Size> sizes = {{100000, 7}, {1000000, 8}};
    if (quick)
        sizes.resize(1);
    std::printf("libsurface_fit against CGAL Poisson (Delaunay refinement, Eigen); noise sigma 0.002 of size 1; "
                "8 threads\n");
    for (const Size& size : sizes)
        for (const Shape& shape : shapes)
        {
            if (scalingOnly)
                break;
            std::vector<Sample> truth = SampleShape(shape, 100000, 999, false);
            std::printf("%s, %zu points (our depth %d)\n", shape.name, size.count, size.depth);
            Result ours = Measure("ours", shape, size.count, size.depth, 8, truth);
            Result cgal = Measure("cgal", shape, size.count, size.depth, 8, truth);
            Print("ours", ours);
            Print("CGAL", cgal);
            if (ours.ok && cgal.ok)
                std::printf("  ratio  time %.3f  memory %.3f  mean %.3f  Hausdorff %.3f   (CGAL / ours time: %.1fx)\n",
                            ours.seconds / cgal.seconds, ours.peakMB / cgal.peakMB, ours.mean() / cgal.mean(),
                            ours.hausdorff() / cgal.hausdorff(), cgal.seconds / ours.seconds);
            std::fflush(stdout);
        }
    std::printf("thread scaling of libsurface_fit (best of three runs each)\n");
    std::printf("  load average before: %s", LoadAverage().c_str());
    for (const Size& size : sizes)
        for (const Shape& shape : shapes)
    {
        std::vector<Sample> truth = SampleShape(shape, 1000, 999, false);
        double base = 0;
        Result single;
        for (int threads : {1, 2, 4, 8})
        {
            // Best of three: the machine is shared, a slow run says little.
            std::string load = LoadNow();
            Result r;
            for (int k = 0; k < 3; k++)
            {
                Result t = Measure("ours", shape, size.count, size.depth, threads, truth);
                if (t.ok && (!r.ok || t.seconds < r.seconds))
                    r = t;
            }
            if (!r.ok)
                continue;
            if (threads == 1)
                base = r.seconds, single = r;
            std::printf("  %s %zu points, %d thread(s): %8.2f s  speed-up %.2fx  mesh %016llx  (load %s)\n",
                        shape.name, size.count, threads, r.seconds, base / r.seconds,
                        static_cast<unsigned long long>(r.hash), load.c_str());
            if (threads == 8 && single.ok)
                PrintStages(single, r);
            std::fflush(stdout);
        }
    }
    return 0;
}

// Import speed. Mesh import through the hub (Assimp read, model building on
// both threads, GPU upload, scene swap) of a one-million-triangle OBJ and
// binary PLY, against Assimp's own ReadFile with the same post-processing
// (the floor). XYZ point parsing of five million points against a plain
// strtof loop over the same file, with the parser's peak memory against the
// size of the point data it produced.
//
// Each case runs several times (the mesh floors and imports alternating); the
// summary compares the quickest runs.
//
// Run with: xvfb-run -a -s "-screen 0 1600x1200x24" bench_io_import
#include <QFile>

#include <benchmark/benchmark.h>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <glm/glm.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "BenchStage.h"
#include "core/Core.h"
#include "io/AssimpImportWorker.h"
#include "io/XyzParser.h"
#include "remesh/TangentCalculator.h"
#include "remesh/tspace.h"
#include "render/Graphics.h"
#include "scene/Scene.h"

namespace {

// main first writes the fixture files into the scratch folder, then registers cases that find them
// through the global paths, so the writers must run before the benchmarks. One grid formula feeds
// the OBJ, both PLY files and the tangent case, which keeps their geometry the same. Every timing
// passes through Collector, which folds repeated runs of one name into the quickest, and the
// summary looks the results up by those names. The order of registration is the order of
// execution, and both the memory figure and the floor/import comparison depend on it.
constexpr int GridQuads = 708; // 2 * 708 * 708 = 1 002 528 triangles
constexpr size_t XyzPoints = 5000000;
constexpr int Rounds = 5; // alternating floor and import runs per mesh

// Set by writeMeshes and writeCloud. The mesh cases hold pointers to these strings, which works
// because globals outlive every run.
QString g_obj, g_ply, g_plyPlain, g_xyz;

// Maps lattice indices 0 to 708 onto a 100 x 100 square with a height between -3 and 3. Index 354
// is halfway, so x is 50.
glm::vec3 surface(int i, int j)
{
    const float x = float(i) / GridQuads, y = float(j) / GridQuads;
    return {x * 100.0f, y * 100.0f, 3.0f * std::sin(x * 17.0f) * std::cos(y * 13.0f)};
}

void writeMeshes()
{
    const int n = GridQuads + 1;
    g_obj = iobench::scratch() + "/grid.obj";
    g_ply = iobench::scratch() + "/grid.ply";
    FILE* obj = std::fopen(g_obj.toUtf8().constData(), "w");
    // Kept from the OBJ pass so that both PLY files reuse the points without computing them again.
    std::vector<glm::vec3> positions;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const glm::vec3 p = surface(i, j);
            positions.push_back(p);
            std::fprintf(obj, "v %.5f %.5f %.5f\n", p.x, p.y, p.z);
        }
    }
    // Same loop order as the "v" lines, so vertex k and texture coordinate k belong together and a
    // face can use one number for both.
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i)
            std::fprintf(obj, "vt %.5f %.5f\n", float(i) / GridQuads, float(j) / GridQuads);
    }
    for (int j = 0; j < GridQuads; ++j) {
        for (int i = 0; i < GridQuads; ++i) {
            // OBJ counts from 1, hence the + 1: the first quad has a = 1, b = 2, c = 710, d = 711
            // and gives faces 1 2 711 and 1 711 710.
            const int a = j * n + i + 1, b = a + 1, c = a + n, d = c + 1;
            std::fprintf(obj, "f %d/%d %d/%d %d/%d\nf %d/%d %d/%d %d/%d\n", a, a, b, b, d, d, a, a, d, d, c, c);
        }
    }
    std::fclose(obj);

    g_plyPlain = iobench::scratch() + "/grid_plain.ply";
    // Writes the same grid twice, with and without s and t, so the pair of files differs only in
    // the texture coordinates and the cost they bring to an import.
    for (const bool uv : {true, false}) {
    std::ofstream ply((uv ? g_ply : g_plyPlain).toStdString(), std::ios::binary);
    const size_t faces = size_t(2) * GridQuads * GridQuads;
    // The header fixes the layout of the bytes that follow: the counts, the float properties and
    // the uchar/int face list must agree with the writes below. The values go out as they lie in
    // memory, which matches the declared format on a little-endian machine.
    ply << "ply\nformat binary_little_endian 1.0\nelement vertex " << positions.size()
        << "\nproperty float x\nproperty float y\nproperty float z\n"
        << (uv ? "property float s\nproperty float t\n" : "")
        << "element face " << faces << "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const float record[5] = {positions[size_t(j * n + i)].x, positions[size_t(j * n + i)].y,
                                     positions[size_t(j * n + i)].z, float(i) / GridQuads, float(j) / GridQuads};
            // The position comes first in the record, so the plain file simply stops after 12 of
            // the 20 bytes.
            ply.write(reinterpret_cast<const char*>(record), uv ? sizeof(record) : 3 * sizeof(float));
        }
    }
    for (int j = 0; j < GridQuads; ++j) {
        for (int i = 0; i < GridQuads; ++i) {
            const int a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            // PLY counts from 0, so the first quad gives 0 1 710 and 0 710 709, the same triangles
            // as in the OBJ.
            const int tris[2][3] = {{a, b, d}, {a, d, c}};
            for (const auto& t : tris) {
                const unsigned char three = 3;
                ply.write(reinterpret_cast<const char*>(&three), 1);
                // t is a reference to an array of three ints, not a pointer, so sizeof(t) is 12
                // and a face takes 13 bytes with its count.
                ply.write(reinterpret_cast<const char*>(t), sizeof(t));
            }
        }
    }
    }
}

// Each line holds x y z, red green blue, then the normal. The column list in BM_XyzReadPoints and
// the v[] indices in BM_StrtofLoop repeat this order, so a change here has to be made in all
// three.
void writeCloud()
{
    g_xyz = iobench::scratch() + "/cloud.xyz";
    FILE* f = std::fopen(g_xyz.toUtf8().constData(), "w");
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1 << 24);
    };
    for (size_t i = 0; i < XyzPoints; ++i) {
        // The shift avoids normalising a zero vector, which would print as nan.
        const glm::vec3 n = glm::normalize(glm::vec3(next() - 0.5f, next() - 0.5f, next() - 0.5f) + 1e-3f);
        // Colours are cut down to whole numbers from 0 to 254, since next() stays below 1.
        std::fprintf(f, "%.4f %.4f %.4f %d %d %d %.4f %.4f %.4f\n", next() * 200 - 100, next() * 200 - 100,
                     next() * 200 - 100, int(next() * 255), int(next() * 255), int(next() * 255), n.x, n.y, n.z);
    }
    std::fclose(f);
}

void clearScene()
{
    core()->graphics()->makeCurrent();
    core()->scene()->clear();
}

void BM_AssimpReadFile(benchmark::State& state, const QString* path)
{
    for (auto _ : state) {
        Assimp::Importer importer;
        // Uses the import worker's own flags, so the floor does the same post-processing as the
        // hub's import.
        const aiScene* scene = importer.ReadFile(path->toUtf8().constData(), AssimpImportFlags);
        if (!scene || !scene->mNumMeshes)
            state.SkipWithError("Assimp could not read the file");
        benchmark::DoNotOptimize(scene);
        // The importer owns the scene. Freeing it here is part of the timed work, as is building
        // the importer.
        importer.FreeScene();
    }
}

void BM_HubImport(benchmark::State& state, const QString* path)
{
    for (auto _ : state) {
        // Emptying the scene left by an earlier import is kept out of the time; the swap inside
        // the import is still measured.
        state.PauseTiming();
        clearScene();
        state.ResumeTiming();
        if (!iobench::load(*path))
            state.SkipWithError("import failed");
    }
    // Drops the last import so that the floor case that follows does not run with its scene still
    // loaded.
    clearScene();
}

// The tangent frames the import computes for the grid (part of the import's
// cost above the floor, shown apart), with the generator's own threads and
// with one thread.
void BM_Tangents(benchmark::State& state, int threads)
{
    // This setting is global to the process. 0 leaves the number of threads to the generator, and
    // the function puts 0 back at the end; otherwise the one-thread case would slow down the hub
    // imports that run after it.
    setTangentSpaceThreads(threads);
    const int n = GridQuads + 1;
    CMeshData base;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            base.positions.push_back(surface(i, j));
            base.normals.emplace_back(0.0f, 0.0f, 1.0f);
            base.texCoords.emplace_back(float(i) / GridQuads, float(j) / GridQuads, 0.0f);
        }
    }
    for (int j = 0; j < GridQuads; ++j) {
        for (int i = 0; i < GridQuads; ++i) {
            const uint32_t a = uint32_t(j * n + i), b = a + 1, c = a + uint32_t(n), d = c + 1;
            base.indices.insert(base.indices.end(), {a, b, d, a, d, c});
        }
    }
    base.vertexCount = base.positions.size();
    base.indexCount = base.indices.size();
    for (auto _ : state) {
        // Each iteration starts from a fresh copy without tangents, because Calculate writes its
        // result into the mesh it is given. The copy is inside the timing.
        CMeshData data = base;
        TangentCalculator::Calculate(data);
        benchmark::DoNotOptimize(data.tangents.data());
    }
    setTangentSpaceThreads(0);
}

struct Columns
{
    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec4> colours;
    // Counts elements in use, not reserved capacity: 40 bytes a point, so 200 MB for five million.
    // This is the denominator of the memory ratio.
    size_t bytes() const
    {
        return positions.size() * sizeof(glm::vec3) + normals.size() * sizeof(glm::vec3) +
               colours.size() * sizeof(glm::vec4);
    }
};

// The plain loop: the whole file read at once, nine strtof calls per line.
void BM_StrtofLoop(benchmark::State& state)
{
    const qint64 size = QFile(g_xyz).size();
    for (auto _ : state) {
        std::ifstream in(g_xyz.toStdString(), std::ios::binary);
        // std::string keeps a '\0' after its last character, and that is what ends the loop over
        // the text below.
        std::string text(size_t(size), '\0');
        in.read(text.data(), size);
        Columns c;
        c.positions.reserve(XyzPoints);
        c.normals.reserve(XyzPoints);
        c.colours.reserve(XyzPoints);
        const char* p = text.c_str();
        char* end = nullptr;
        while (*p) {
            float v[9];
            for (float& f : v) {
                // strtof skips leading white space itself and sets end just past the number, so
                // the blanks between columns need no code.
                f = std::strtof(p, &end);
                p = end;
            }
            c.positions.emplace_back(v[0], v[1], v[2]);
            // Brings 0 to 255 down to 0 to 1 and adds an opaque alpha, since the file has no such
            // column.
            c.colours.emplace_back(v[3] / 255.0f, v[4] / 255.0f, v[5] / 255.0f, 1.0f);
            c.normals.emplace_back(v[6], v[7], v[8]);
            // Steps over the line end. After the last line this reaches the terminating '\0';
            // without it the loop would start one more point on nothing.
            while (*p == '\n' || *p == ' ')
                ++p;
        }
        if (c.positions.size() != XyzPoints)
            state.SkipWithError("strtof loop miscounted");
        benchmark::DoNotOptimize(c.positions.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_XyzReadPoints(benchmark::State& state)
{
    const qint64 size = QFile(g_xyz).size();
    XyzImportOptions options;
    // Must list the columns in the order in which writeCloud prints them.
    options.columns = {CoordX, CoordY, CoordZ, Red255, Green255, Blue255, NormalX, NormalY, NormalZ};
    double worstRatio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The current size is the baseline and the peak is reset with it, so the difference read
        // later covers this parse only and not the highest mark of earlier work.
        const long long before = iobench::currentMemory();
        iobench::resetPeakMemory();
        state.ResumeTiming();
        QFile file(g_xyz);
        file.open(QIODevice::ReadOnly);
        Columns c;
        xyz::readPoints(&file, options, c.positions, c.normals, c.colours, xyz::ReadObserver());
        state.PauseTiming();
        if (c.positions.size() != XyzPoints || c.normals.size() != XyzPoints)
            state.SkipWithError("parser miscounted");
        const long long peak = iobench::peakMemory();
        // Growth over the size of the result: a peak 300 MB above the baseline for 200 MB of
        // points gives 1.5. The worst iteration is kept, as a mean could hide a spike.
        worstRatio = std::max(worstRatio, double(peak - before) / double(c.bytes()));
        state.counters["peak_MB"] = double(peak - before) / 1e6;
        state.counters["data_MB"] = double(c.bytes()) / 1e6;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["peak_over_data"] = worstRatio;
}

// Besides the quickest time for each name, this keeps the highest memory ratio. Times want the
// least disturbed run, memory the worst one.
class Collector : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/iterations"));
                const double t = run.real_accumulated_time / double(run.iterations);
                auto& best = seconds[name];
                best = best > 0 ? std::min(best, t) : t; // the quietest repetition
            }
            // Only the cases that set this counter take part; the others have no such key, and
            // at() would throw for them.
            if (run.run_type == Run::RT_Iteration && run.counters.count("peak_over_data"))
                peak = std::max(peak, double(run.counters.at("peak_over_data")));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
    double peak = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (!iobench::setUp(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    std::cout << "writing fixtures..." << std::endl;
    writeMeshes();
    writeCloud();

    // The point parsing first: its peak-memory figure needs a heap that
    // earlier cases have not grown.
    benchmark::RegisterBenchmark("xyz/read_points", BM_XyzReadPoints)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
    benchmark::RegisterBenchmark("xyz/strtof_loop", BM_StrtofLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
    // The last argument is the thread count passed to BM_Tangents: 0 for the generator's own
    // choice, 1 in the next case.
    benchmark::RegisterBenchmark("tangents/grid_1M", BM_Tangents, 0)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
    benchmark::RegisterBenchmark("tangents/grid_1M_one_thread", BM_Tangents, 1)
        ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

    // Floor and import alternate, one run each a round, so both meet the same
    // load of a shared machine; the summary takes each one's quickest run.
    const struct
    {
        const char* name;
        const QString* path;
    } meshes[] = {{"obj", &g_obj}, {"ply", &g_ply}, {"ply_no_uv", &g_plyPlain}};
    // The names are built as "obj/hub_import" and so on, and the summary spells them out again.
    // All rounds of a mesh share one name, so Collector merges the five runs into one entry.
    for (const auto& mesh : meshes) {
        for (int round = 0; round < Rounds; ++round) {
            benchmark::RegisterBenchmark((std::string(mesh.name) + "/assimp_readfile_floor").c_str(), BM_AssimpReadFile,
                                         mesh.path)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
            benchmark::RegisterBenchmark((std::string(mesh.name) + "/hub_import").c_str(), BM_HubImport, mesh.path)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Looks up with find, so a case that was filtered out gives 0.0 and adds no entry to the map.
    auto ratio = [&](const std::string& a, const std::string& b) {
        const auto x = reporter.seconds.find(a), y = reporter.seconds.find(b);
        return (x == reporter.seconds.end() || y == reporter.seconds.end() || y->second == 0) ? 0.0
                                                                                               : x->second / y->second;
    };
    const double xyzSize = double(QFile(g_xyz).size()) / 1e6;
    std::printf("\n%-34s %10s %10s %8s %s\n", "case", "ours", "peer", "ratio", "target");
    std::printf("%-34s %9.0fms %9.0fms %8.2f %s\n", "OBJ 1M triangles import", reporter.seconds["obj/hub_import"] * 1e3,
                reporter.seconds["obj/assimp_readfile_floor"] * 1e3, ratio("obj/hub_import", "obj/assimp_readfile_floor"),
                "<= 1.2 x Assimp ReadFile");
    std::printf("%-34s %9.0fms %9.0fms %8.2f %s\n", "PLY 1M triangles import", reporter.seconds["ply/hub_import"] * 1e3,
                reporter.seconds["ply/assimp_readfile_floor"] * 1e3, ratio("ply/hub_import", "ply/assimp_readfile_floor"),
                "<= 1.2 x Assimp ReadFile");
    std::printf("%-34s %9.0fms %9.0fms %8.2f %s\n", "PLY 1M triangles, no UVs (no tangents)",
                reporter.seconds["ply_no_uv/hub_import"] * 1e3, reporter.seconds["ply_no_uv/assimp_readfile_floor"] * 1e3,
                ratio("ply_no_uv/hub_import", "ply_no_uv/assimp_readfile_floor"), "<= 1.2 x Assimp ReadFile");
    std::printf("%-34s %9.0fms %10s %8s %s\n", "  of which tangent frames", reporter.seconds["tangents/grid_1M"] * 1e3,
                "", "", "(TangentCalculator alone)");
    std::printf("%-34s %9.0fms %9.0fms %8.2f %s\n", "  tangent frames, threads / one",
                reporter.seconds["tangents/grid_1M"] * 1e3, reporter.seconds["tangents/grid_1M_one_thread"] * 1e3,
                ratio("tangents/grid_1M", "tangents/grid_1M_one_thread"), "(split across threads)");
    // The operands are swapped compared with the rows above: this row compares speeds, and speed
    // is the inverse of time. If strtof takes 2 s and the parser 4 s, the ratio is 0.5.
    std::printf("%-34s %8.0fMB/s %7.0fMB/s %8.2f %s\n", "XYZ 5M points parse", xyzSize / reporter.seconds["xyz/read_points"],
                xyzSize / reporter.seconds["xyz/strtof_loop"], ratio("xyz/strtof_loop", "xyz/read_points"),
                ">= 0.5 x strtof loop");
    std::printf("%-34s %10.2f %10s %8s %s\n", "XYZ parse peak memory / point data", reporter.peak, "", "",
                "<= 2");
    benchmark::Shutdown();
    return 0;
}

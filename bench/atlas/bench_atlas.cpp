// The atlas generator on a scanned-like bumpy sphere and a mechanical part of 20k and 100k faces and
// on real meshes (Debian's libcgal-demo data: bunny00, camel, man, armadillo, fandisk), with the
// remeshing options: unwrap and pack time, peak heap of the generator, charts, triangles flipped
// against their chart, and utilisation twice: the generator's own figure (texels of its masks, which
// include the bilinear ring) and the share of texels whose centre lies inside a charted triangle,
// rasterised here. Then single charts
// flattened by the generator's LSCM beside CGAL's LSCM parameterisation (stretch, conformal error,
// flipped faces, time), with the ratio of the two.
#include "AtlasState.h"
#include "TestMeshes.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifdef ATLAS_BENCH_HAVE_CGAL
#include <CGAL/Polygon_mesh_processing/border.h>
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh_parameterization/LSCM_parameterizer_3.h>
#include <CGAL/Surface_mesh_parameterization/parameterize.h>
#endif

using namespace atlastest;
using namespace atlasgen::internal;

namespace {

// ---- Heap use of the generator, through its allocation hooks -----------------------------------

std::atomic<size_t> g_heapCurrent{0}, g_heapPeak{0};

// One function serves all three heap operations. A null block allocates, size zero frees and
// returns null, and the remaining calls resize while keeping the contents. The counters hold
// payload bytes, so the 16 header bytes of a block are left out of the peak. Each pointer it
// receives must have come from this function, because it reads the size from the bytes just before
// it.
void* trackingRealloc(void* ptr, size_t size) {
  // A 16-byte header keeps the block size (and the alignment of the payload).
  size_t old = 0;
  char* base = nullptr;
  if (ptr) {
    base = static_cast<char*>(ptr) - 16;
    old = *reinterpret_cast<size_t*>(base);
  }
  // The size has to be read before this point, since the header is gone once the block is freed.
  // For a null pointer both old and base are still zero, so nothing is subtracted and free does
  // nothing.
  if (size == 0) {
    g_heapCurrent -= old;
    std::free(base);
    return nullptr;
  }
  char* mem = static_cast<char*>(std::realloc(base, size + 16));
  // On failure the old block stays valid and the counter has not been touched yet, so the books
  // still match the heap.
  if (!mem) return nullptr;
  *reinterpret_cast<size_t*>(mem) = size;
  // The difference is unsigned but comes out right in both directions. Growing a block from 100 to
  // 250 bytes adds 150. Shrinking it from 250 to 100 adds a wrapped value, which modulo the word
  // size takes 150 off.
  const size_t now = g_heapCurrent += size - old;
  size_t peak = g_heapPeak.load();
  // A failed exchange reloads peak with the value another thread has stored. The loop therefore
  // ends either when this total is recorded or when a total at least as high is already there, and
  // the peak never moves down.
  while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
  }
  return mem + 16;
}

// Freeing goes through the size-zero branch, so the live total falls by exactly what the header
// recorded.
void trackingFree(void* ptr) { trackingRealloc(ptr, 0); }

// ---- Figures collected for the summary -----------------------------------------------------------

struct UnwrapFigures {
  // Times are in milliseconds. unwrapMs already contains segmentMs, so the whole run is unwrapMs
  // plus packMs and the three must not be added together.
  double unwrapMs = 0, segmentMs = 0, packMs = 0, heapMB = 0, utilization = 0, covered = 0;
  uint32_t charts = 0, faces = 0, width = 0, height = 0, flipped = 0;
};
// Keyed by the display name that unwrap receives. printSummary looks the synthetic meshes up by
// the same text, and the sorted keys put "bumpy sphere 100k" ahead of "bumpy sphere 20k" in the
// table.
std::map<std::string, UnwrapFigures> g_unwrap;

// Sums over charts, not averages. Readers divide stretch and conformal by charts, so a small chart
// weighs as much as a large one, while ms and flipped are reported as totals.
struct ChartFigures {
  double stretch = 0, conformal = 0, ms = 0;
  uint32_t flipped = 0, charts = 0, faces = 0;
};
ChartFigures g_ours, g_cgal;

// Builds each mesh on first request and keeps it for the rest of the process. Elements of a
// std::map do not move when others are inserted, so references handed out earlier stay valid. Kind
// 0 is the sphere, and every other kind gives the mechanical part.
const TestMesh& meshOf(int kind, uint32_t faces) {
  static std::map<std::pair<int, uint32_t>, TestMesh> cache;
  auto it = cache.find({kind, faces});
  if (it == cache.end())
    it = cache.emplace(std::make_pair(kind, faces), kind == 0 ? makeBumpySphere(faces, 60.0f) : makeMechanicalPart(faces, 1.0f))
             .first;
  return it->second;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the generator from adding the mesh to packing, with the allocation hooks installed. Only
// the generator's calls are timed; measuring the result comes afterwards. Figures are overwritten
// on each pass, so the counters and the summary show the last one.
void unwrap(benchmark::State& state, const TestMesh& mesh, const std::string& name) {
  const atlasgen::MeshDecl decl = mesh.decl();
  UnwrapFigures figures;
  for (auto _ : state) {
    g_heapCurrent = 0;
    g_heapPeak = 0;
    // The hooks go in before Create and stay until after Destroy. A block allocated with the
    // header must also be released by trackingFree, because its pointer lies 16 bytes past the
    // address that malloc knows.
    atlasgen::SetAlloc(trackingRealloc, trackingFree);
    atlasgen::Atlas* atlas = atlasgen::Create();
    const auto t0 = std::chrono::steady_clock::now();
    atlasgen::AddMesh(atlas, decl);
    atlasgen::ComputeCharts(atlas, viewerChartOptions());
    // Read while the same clock keeps running, so it covers AddMesh and ComputeCharts, and the
    // later unwrapMs includes it.
    const double segmentMs = msSince(t0);
    atlasgen::ParameterizeCharts(atlas, nullptr);
    const double unwrapMs = msSince(t0);
    const auto t1 = std::chrono::steady_clock::now();
    atlasgen::PackCharts(atlas, viewerPackOptions());
    const double packMs = msSince(t1);
    // The library expects seconds here. The registration asks for manual time, so this value
    // replaces the measured loop time and keeps the output checks below out of the result.
    state.SetIterationTime((unwrapMs + packMs) / 1000.0);
    figures.unwrapMs = unwrapMs;
    figures.segmentMs = segmentMs;
    figures.packMs = packMs;
    // Taken before captureOutput runs, so the peak belongs to the generator's steps up to packing
    // and not to the measuring code.
    figures.heapMB = double(g_heapPeak.load()) / (1024.0 * 1024.0);
    // The array may be null, in which case zero is reported. Otherwise the figure is that of the
    // first atlas page.
    figures.utilization = atlas->utilization ? atlas->utilization[0] : 0.0;
    figures.charts = atlas->chartCount;
    figures.width = atlas->width;
    figures.height = atlas->height;
    figures.faces = mesh.faceCount();
    const AtlasOutput out = captureOutput(atlas);
    figures.covered = coveredTexelShare(out);
    figures.flipped = countFlippedTriangles(out).flipped;
    atlasgen::Destroy(atlas);
    atlasgen::SetAlloc(nullptr);
  }
  state.counters["faces"] = figures.faces;
  state.counters["unwrap_ms"] = figures.unwrapMs;
  state.counters["segment_ms"] = figures.segmentMs;
  state.counters["pack_ms"] = figures.packMs;
  state.counters["heap_MB"] = figures.heapMB;
  state.counters["utilization"] = figures.utilization;
  state.counters["covered"] = figures.covered;
  state.counters["charts"] = figures.charts;
  state.counters["flipped"] = figures.flipped;
  g_unwrap[name] = figures;
}

void BM_Unwrap(benchmark::State& state, int kind, uint32_t targetFaces) {
  // Builds the key that printSummary searches for. 20000 faces become "bumpy sphere 20k", and a
  // change of wording here must be made there as well.
  unwrap(state, meshOf(kind, targetFaces),
         std::string(kind == 0 ? "bumpy sphere" : "mechanical part") + " " + std::to_string(targetFaces / 1000) + "k");
}

const std::vector<std::string> kRealMeshes = {"bunny00", "camel", "man", "armadillo", "fandisk"};

void BM_UnwrapReal(benchmark::State& state, std::string name) {
  // Both statics are set up on the first call and shared by all real meshes, so the extraction
  // happens once. The folder object comes first because the extraction writes into its path, and
  // it lives until the process ends.
  static TempFolder folder;
  static const std::string error = extractCgalDemoMeshes(kRealMeshes, folder.path());
  TestMesh mesh;
  // A failed extraction leaves its message in error, and the short circuit then avoids reading any
  // file. The mesh gets no entry in g_unwrap, so it has no row in the summary.
  if (!error.empty() || !readOff(folder.path() + "/" + name + ".off", mesh)) {
    state.SkipWithError(error.empty() ? "unreadable mesh" : error.c_str());
    // A range-for over a skipped state runs no iterations, so the empty body is never timed.
    for (auto _ : state) {
    }
    return;
  }
  unwrap(state, mesh, name);
}

// ---- Single charts: the generator's LSCM and CGAL's ----------------------------------------------

struct ChartInput {
  std::vector<Vector3> positions;
  std::vector<u32> indices;  // three per face
  Basis basis;
};

// The unified meshes of the conformal charts of a segmented bumpy sphere.
std::vector<ChartInput> conformalCharts() {
  // Uses the same cached mesh as the 20k unwrap case, so the mesh is not built a second time.
  const TestMesh& mesh = meshOf(0, 20000);
  const atlasgen::MeshDecl decl = mesh.decl();
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, decl);
  // Segmentation is enough here. The parameterisation step is left out because the two benchmarks
  // flatten the charts themselves.
  atlasgen::ComputeCharts(atlas, viewerChartOptions());
  std::vector<ChartInput> charts;
  for (ChartGroup* group : state(atlas)->registry.chartGroups) {
    for (u32 c = 0; c < group->chartCount(); c++) {
      const Chart* chart = group->chartAt(c);
      // Keeps charts of the conformal type with at least 50 faces. A chart of 49 faces is dropped.
      if (chart->type != atlasgen::ChartType::LSCM || chart->unifiedMesh->faceCount() < 50) continue;
      ChartInput input;
      const Mesh* u = chart->unifiedMesh;
      // Positions, indices and basis are copied out because Destroy below ends the atlas that the
      // charts were reached through.
      for (u32 v = 0; v < u->vertexCount(); v++) input.positions.push_back(u->position(v));
      for (u32 i = 0; i < u->indexCount(); i++) input.indices.push_back(u->vertexAt(i));
      input.basis = chart->basis;
      charts.push_back(input);
    }
  }
  atlasgen::Destroy(atlas);
  return charts;
}

// The function-local static segments the sphere once, on first use and outside the timed sections.
// Both solvers then get identical charts in the same order.
const std::vector<ChartInput>& chartInputs() {
  static const std::vector<ChartInput> charts = conformalCharts();
  return charts;
}

// Rebuilds a chart as a generator mesh, so that the result of either solver can be measured by the
// same code. An empty uvs list gives every vertex a default coordinate; otherwise it needs one
// entry per position. The caller owns the mesh and releases it with deleteObject.
Mesh* meshWithUvs(const ChartInput& input, const std::vector<Vector2>& uvs) {
  Mesh* mesh = newObject<Mesh>(1.1920929e-7f, u32(input.positions.size()), u32(input.indices.size() / 3));
  for (size_t v = 0; v < input.positions.size(); v++)
    mesh->addVertex(input.positions[v], Vector3(), uvs.empty() ? Vector2() : uvs[v]);
  for (size_t f = 0; f < input.indices.size() / 3; f++)
    mesh->addFace(input.indices[3 * f], input.indices[3 * f + 1], input.indices[3 * f + 2]);
  // Has to follow the last addFace, as the boundaries depend on the complete set of faces.
  mesh->createBoundaries();
  return mesh;
}

// Measures a flattened mesh and adds it to the running sums. The texture coordinates must be final
// by then. Both solvers pass through here, so their figures differ by the solution and not by the
// metric.
void accumulate(ChartFigures& figures, Mesh* mesh) {
  FlatteningQuality q;
  computeMetrics(q, mesh, mesh->faceCount());
  countFlippedFaces(q, mesh, mesh->faceCount());
  figures.stretch += q.stretchMetric;
  figures.conformal += q.conformalMetric;
  figures.flipped += q.flippedFaceCount;
  figures.charts++;
  figures.faces += mesh->faceCount();
}

void BM_ChartLSCM_atlasgen(benchmark::State& state) {
  const std::vector<ChartInput>& charts = chartInputs();
  for (auto _ : state) {
    // Cleared on each pass, so the sums describe one run over the charts however many iterations
    // are made.
    g_ours = ChartFigures();
    for (const ChartInput& input : charts) {
      Mesh* mesh = meshWithUvs(input, {});
      // Gives the solver a starting layout, the orthogonal projection of each vertex onto the
      // chart's tangent and bitangent. It is done before the clock starts.
      for (u32 v = 0; v < mesh->vertexCount(); v++)
        mesh->texcoord(v) = Vector2(dot(input.basis.tangent, mesh->position(v)), dot(input.basis.bitangent, mesh->position(v)));
      const auto t0 = std::chrono::steady_clock::now();
      solveConformalMap(mesh);
      g_ours.ms += msSince(t0);
      accumulate(g_ours, mesh);
      deleteObject(mesh);
    }
    state.SetIterationTime(g_ours.ms / 1000.0);
  }
  state.counters["charts"] = g_ours.charts;
  // The lower bound of one avoids a division by zero when no chart was measured, and the average
  // is then zero.
  state.counters["stretch"] = g_ours.stretch / std::max(1u, g_ours.charts);
  state.counters["conformal"] = g_ours.conformal / std::max(1u, g_ours.charts);
  state.counters["flipped"] = g_ours.flipped;
}

#ifdef ATLAS_BENCH_HAVE_CGAL
using Kernel = CGAL::Simple_cartesian<double>;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;
using VertexIndex = SurfaceMesh::Vertex_index;
namespace SMP = CGAL::Surface_mesh_parameterization;

void BM_ChartLSCM_cgal(benchmark::State& state) {
  const std::vector<ChartInput>& charts = chartInputs();
  for (auto _ : state) {
    g_cgal = ChartFigures();
    for (const ChartInput& input : charts) {
      SurfaceMesh sm;
      std::vector<VertexIndex> vertices;
      // Vertices are added in input order and their handles kept, so the chart's indices can
      // address them and the coordinates can later be read back in that same order.
      for (const Vector3& p : input.positions) vertices.push_back(sm.add_vertex(Kernel::Point_3(p.x, p.y, p.z)));
      for (size_t f = 0; f < input.indices.size() / 3; f++)
        sm.add_face(vertices[input.indices[3 * f]], vertices[input.indices[3 * f + 1]], vertices[input.indices[3 * f + 2]]);
      auto uvMap = sm.add_property_map<VertexIndex, Kernel::Point_2>("v:uv").first;
      // The parameteriser needs a halfedge on the border. A chart with holes has several borders,
      // and the longest is chosen.
      const auto border = CGAL::Polygon_mesh_processing::longest_border(sm).first;
      const auto t0 = std::chrono::steady_clock::now();
      const SMP::Error_code err = SMP::parameterize(sm, SMP::LSCM_parameterizer_3<SurfaceMesh>(), border, uvMap);
      g_cgal.ms += msSince(t0);
      // A failed solve has already added its time but adds no metrics and does not raise the chart
      // count, so the averages cover the charts that were solved.
      if (err != SMP::OK) continue;
      std::vector<Vector2> uvs;
      // Converted to float and put into a generator mesh, so that accumulate judges them exactly
      // as it judges the other solver.
      for (VertexIndex v : vertices) uvs.push_back(Vector2(float(uvMap[v].x()), float(uvMap[v].y())));
      Mesh* mesh = meshWithUvs(input, uvs);
      accumulate(g_cgal, mesh);
      deleteObject(mesh);
    }
    state.SetIterationTime(g_cgal.ms / 1000.0);
  }
  state.counters["charts"] = g_cgal.charts;
  state.counters["stretch"] = g_cgal.stretch / std::max(1u, g_cgal.charts);
  state.counters["conformal"] = g_cgal.conformal / std::max(1u, g_cgal.charts);
  state.counters["flipped"] = g_cgal.flipped;
}
#endif

void printSummary() {
  std::printf("\n== atlasgen, remeshing options (padding 8, bilinear margin, resolution from the estimate) ==\n");
  std::printf("%-22s %8s %11s %11s %9s %9s %8s %8s %11s %7s %8s\n", "mesh", "faces", "unwrap ms", "(segment)",
              "pack ms", "heap MB", "charts", "flipped", "atlas", "util", "covered");
  for (const auto& entry : g_unwrap) {
    const UnwrapFigures& f = entry.second;
    std::printf("%-22s %8u %11.0f %11.0f %9.0f %9.1f %8u %8u %5ux%-5u %7.3f %8.3f\n", entry.first.c_str(), f.faces,
                f.unwrapMs, f.segmentMs, f.packMs, f.heapMB, f.charts, f.flipped, f.width, f.height, f.utilization,
                f.covered);
  }
  std::printf("util: the generator's figure (mask texels, bilinear ring included); covered: texels whose centre "
              "lies in a charted triangle, over the atlas area\n");
  for (const char* kind : {"bumpy sphere", "mechanical part"}) {
    // A run with a benchmark filter may lack one of the two sizes, and then the comparison is left
    // out.
    const auto small = g_unwrap.find(std::string(kind) + " 20k"), large = g_unwrap.find(std::string(kind) + " 100k");
    if (small == g_unwrap.end() || large == g_unwrap.end()) continue;
    const double n0 = small->second.faces, n1 = large->second.faces;
    const double timeRatio = (large->second.unwrapMs + large->second.packMs) / (small->second.unwrapMs + small->second.packMs);
    // Growth expected from n log n work, using the real face counts. For exactly 20000 and 100000
    // faces it is 5 times 11.51 / 9.90, about 5.81, against 5 for linear growth.
    const double nlogn = (n1 * std::log(n1)) / (n0 * std::log(n0));
    std::printf("%s: 100k/20k time ratio %.2f (n log n ratio %.2f, n ratio %.2f)\n", kind, timeRatio, nlogn, n1 / n0);
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes, so one division yields megabytes. The value is the
  // high-water mark of the whole process, including the measuring code and every benchmark that
  // ran.
  std::printf("process peak RSS %.1f MB\n", double(usage.ru_maxrss) / 1024.0);
  std::printf("\n== single conformal charts of the 20k bumpy sphere: atlasgen LSCM vs CGAL LSCM ==\n");
  // Guards the division in the table, since a solver whose benchmark was filtered out still has
  // zero charts.
  auto avg = [](double sum, uint32_t n) { return n ? sum / n : 0.0; };
  std::printf("%-10s %7s %8s %10s %11s %9s %9s\n", "solver", "charts", "faces", "stretch", "conformal", "flipped", "ms");
  std::printf("%-10s %7u %8u %10.4f %11.4f %9u %9.1f\n", "atlasgen", g_ours.charts, g_ours.faces,
              avg(g_ours.stretch, g_ours.charts), avg(g_ours.conformal, g_ours.charts), g_ours.flipped, g_ours.ms);
#ifdef ATLAS_BENCH_HAVE_CGAL
  std::printf("%-10s %7u %8u %10.4f %11.4f %9u %9.1f\n", "CGAL", g_cgal.charts, g_cgal.faces,
              avg(g_cgal.stretch, g_cgal.charts), avg(g_cgal.conformal, g_cgal.charts), g_cgal.flipped, g_cgal.ms);
  // Printed only when both solvers measured something; otherwise the ratios would divide by zero.
  if (g_cgal.charts && g_ours.charts) {
    std::printf("ratio atlasgen/CGAL: stretch %.3f, conformal %.3f, time %.2f\n",
                avg(g_ours.stretch, g_ours.charts) / avg(g_cgal.stretch, g_cgal.charts),
                avg(g_ours.conformal, g_ours.charts) / avg(g_cgal.conformal, g_cgal.charts), g_ours.ms / g_cgal.ms);
  }
#else
  std::printf("CGAL not available: peer skipped\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  for (int kind : {0, 1}) {
    for (uint32_t faces : {20000u, 100000u}) {
      const std::string name = std::string("BM_Unwrap/") + (kind == 0 ? "bumpy_sphere" : "mechanical_part") + "/" +
                               std::to_string(faces);
      // One iteration per case, as a single pass over a large mesh is already long. The library
      // copies the name, so the temporary string may go.
      benchmark::RegisterBenchmark(name.c_str(), BM_Unwrap, kind, faces)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  for (const std::string& name : kRealMeshes)
    benchmark::RegisterBenchmark(("BM_UnwrapReal/" + name).c_str(), BM_UnwrapReal, name)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ChartLSCM/atlasgen", BM_ChartLSCM_atlasgen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#ifdef ATLAS_BENCH_HAVE_CGAL
  benchmark::RegisterBenchmark("BM_ChartLSCM/cgal", BM_ChartLSCM_cgal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes after the run because it reads the global figures that the benchmarks leave behind.
  printSummary();
  return 0;
}

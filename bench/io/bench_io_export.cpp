// Export speed. The program's own point writers (XYZ text, binary PLY) for
// ten million points with normals and colours, through the hub (GPU
// read-back included), as MB/s of file written; and the OBJ export of a
// one-million-triangle mesh through the hub against Assimp's exporter called
// directly on the same scene (the floor).
//
// Each case runs several times; the summary compares the quickest runs.
//
// Run with: xvfb-run -a -s "-screen 0 1600x1200x24" bench_io_export
#include <QFile>

#include <benchmark/benchmark.h>

#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <glm/glm.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "BenchStage.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

// The cases time whatever scene main has installed: BM_HubSave takes only a file name, so setScene
// must run before each RunSpecifiedBenchmarks call. Two global results meet at the end: Collector
// keeps the quickest seconds under the benchmark's name, and g_bytes keeps the written size under
// the file's name. The summary joins them by string, so the names in the registrations and in the
// printf calls must match exactly. iobench::setUp comes before all of this, since the scene and
// the graphics are reached through core().
constexpr size_t CloudPoints = 10000000;
constexpr int GridQuads = 708; // 2 * 708 * 708 = 1 002 528 triangles

// Size in bytes of each exported file, keyed by its bare name such as "cloud.xyz"; filled by
// BM_HubSave after its loop and read by mbps in main.
std::map<std::string, double> g_bytes;

// The seed is fixed, so each run of the program writes the same points and file sizes stay
// comparable.
CMeshData cloud()
{
    CMeshData d;
    d.primitive = Graphics::Points;
    d.positions.reserve(CloudPoints);
    d.normals.reserve(CloudPoints);
    d.colors.reserve(CloudPoints);
    unsigned seed = 7;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // Keeps the upper 24 bits and divides by 2^24, giving a value in [0, 1). A float holds 24
        // bits exactly, so the largest result, 16777215 / 16777216, does not round up to 1.
        return float(seed >> 8) / float(1 << 24);
    };
    for (size_t i = 0; i < CloudPoints; ++i) {
        d.positions.emplace_back(next() * 200 - 100, next() * 200 - 100, next() * 200 - 100);
        // The small shift keeps three draws of exactly 0.5 from giving a zero vector, which would
        // normalise to NaN.
        d.normals.push_back(glm::normalize(glm::vec3(next() - 0.5f, next() - 0.5f, next() - 0.5f) + 1e-3f));
        d.colors.emplace_back(next(), next(), next(), 1.0f);
    }
    d.vertexCount = CloudPoints;
    return d;
}

// A 709 x 709 lattice of 502 681 shared vertices. The normals all point along +z and do not follow
// the wavy height.
CMeshData grid()
{
    const int n = GridQuads + 1;
    CMeshData d;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const float x = float(i) / GridQuads, y = float(j) / GridQuads;
            d.positions.emplace_back(x * 100, y * 100, 3.0f * std::sin(x * 17.0f) * std::cos(y * 13.0f));
            d.normals.emplace_back(0.0f, 0.0f, 1.0f);
            d.texCoords.emplace_back(x, y, 0.0f);
        }
    }
    for (int j = 0; j < GridQuads; ++j) {
        for (int i = 0; i < GridQuads; ++i) {
            // Rows are n vertices apart. The first quad has a = 0, b = 1, c = 709, e = 710 and
            // becomes triangles 0 1 710 and 0 710 709, which share the diagonal a-e and both wind
            // counter-clockwise seen from +z.
            const uint32_t a = uint32_t(j * n + i), b = a + 1, c = a + uint32_t(n), e = c + 1;
            d.indices.insert(d.indices.end(), {a, b, e, a, e, c});
        }
    }
    d.vertexCount = d.positions.size();
    d.indexCount = d.indices.size();
    return d;
}

void setScene(const CMeshData& data, bool material)
{
    // The GL context is made current before the scene is touched; main keeps the same order for
    // its last clear().
    core()->graphics()->makeCurrent();
    core()->scene()->clear();
    auto* model = new CModel("bench");
    CMesh* mesh = CMesh::fromMeshData(data);
    if (material) {
        // Index 0 refers to the material added on the next line, so the two calls belong together.
        mesh->setMaterial(0);
        model->addMaterial(new CMaterial());
    }
    model->rootNode()->addMesh(mesh);
    core()->scene()->addModel(model);
}

// The same mesh as an Assimp scene, for the exporter called directly.
std::unique_ptr<aiScene> assimpScene(const CMeshData& d)
{
    // aiScene's destructor frees the whole tree with delete and delete[], so each array here, even
    // those of one element, comes from new[], and nothing may point into d. That is why the
    // vertices are copied one by one.
    auto scene = std::make_unique<aiScene>();
    auto* mesh = new aiMesh();
    mesh->mNumVertices = unsigned(d.vertexCount);
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    mesh->mVertices = new aiVector3D[d.vertexCount];
    mesh->mNormals = new aiVector3D[d.vertexCount];
    mesh->mTextureCoords[0] = new aiVector3D[d.vertexCount];
    // Texture coordinates are stored as 3D vectors; this count marks only u and v as meaningful.
    mesh->mNumUVComponents[0] = 2;
    for (size_t i = 0; i < d.vertexCount; ++i) {
        mesh->mVertices[i] = aiVector3D(d.positions[i].x, d.positions[i].y, d.positions[i].z);
        mesh->mNormals[i] = aiVector3D(d.normals[i].x, d.normals[i].y, d.normals[i].z);
        mesh->mTextureCoords[0][i] = aiVector3D(d.texCoords[i].x, d.texCoords[i].y, 0.0f);
    }
    mesh->mNumFaces = unsigned(d.indexCount / 3);
    mesh->mFaces = new aiFace[mesh->mNumFaces];
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        mesh->mFaces[f].mNumIndices = 3;
        mesh->mFaces[f].mIndices = new unsigned[3]{d.indices[3 * f], d.indices[3 * f + 1], d.indices[3 * f + 2]};
    }
    scene->mNumMeshes = 1;
    scene->mMeshes = new aiMesh*[1]{mesh};
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1]{new aiMaterial()};
    scene->mRootNode = new aiNode();
    scene->mRootNode->mNumMeshes = 1;
    scene->mRootNode->mMeshes = new unsigned[1]{0};
    return scene;
}

void BM_HubSave(benchmark::State& state, const char* name)
{
    const QString path = iobench::scratch() + "/" + name;
    for (auto _ : state) {
        if (!iobench::save(path))
            state.SkipWithError("export failed");
    }
    // The size is read once the timed loop is over, and each repetition overwrites the same file,
    // so the entry describes the last one written.
    const double bytes = double(QFile(path).size());
    g_bytes[name] = bytes;
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

// The scene is borrowed: main's unique_ptr must outlive the run. The exporter is built inside the
// loop, so its set-up counts towards the floor.
void BM_AssimpExportFloor(benchmark::State& state, const aiScene* scene)
{
    const std::string path = (iobench::scratch() + "/floor.obj").toStdString();
    for (auto _ : state) {
        Assimp::Exporter exporter;
        if (exporter.Export(scene, "obj", path) != AI_SUCCESS)
            state.SkipWithError("Assimp export failed");
    }
}

class Collector : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Leaves out the mean, median and deviation rows that repetitions add, and avoids a
            // division by zero iterations.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                std::string name = run.benchmark_name();
                const double t = run.real_accumulated_time / double(run.iterations);
                // The library appends its settings to the name, so
                // "points/xyz_writer/iterations:1/repeats:2" is stored as "points/xyz_writer". A
                // new entry starts at 0, which the next line reads as "no time yet".
                auto& best = seconds[name.substr(0, name.find("/iterations"))];
                best = best > 0 ? std::min(best, t) : t; // the quietest repetition
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    if (!iobench::setUp(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    Collector reporter;

    std::cout << "building a cloud of " << CloudPoints << " points..." << std::endl;
    // The temporary cloud, about 400 MB at 40 bytes a point, is destroyed when this statement
    // ends, before any export is timed.
    setScene(cloud(), false);
    benchmark::RegisterBenchmark("points/xyz_writer", BM_HubSave, "cloud.xyz")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
    benchmark::RegisterBenchmark("points/ply_writer", BM_HubSave, "cloud.ply")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Without this the second run would repeat the point cases on the mesh scene and overwrite
    // their sizes in g_bytes.
    benchmark::ClearRegisteredBenchmarks();

    const CMeshData mesh = grid();
    setScene(mesh, true);
    const std::unique_ptr<aiScene> floorScene = assimpScene(mesh);
    benchmark::RegisterBenchmark("mesh/obj_assimp_export_floor", BM_AssimpExportFloor, floorScene.get())
        ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
    benchmark::RegisterBenchmark("mesh/obj_hub_export", BM_HubSave, "grid.obj")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Megabytes are 10^6 bytes: 500 000 000 bytes in 2 s give 250. A case left out by a
    // command-line filter has no time and shows 0.
    auto mbps = [&](const char* bench, const char* file) {
        const double s = reporter.seconds[bench];
        return s > 0 ? g_bytes[file] / 1e6 / s : 0.0;
    };
    const double floor = reporter.seconds["mesh/obj_assimp_export_floor"];
    const double ours = reporter.seconds["mesh/obj_hub_export"];
    std::printf("\n%-34s %12s %12s %8s %s\n", "case", "ours", "peer", "ratio", "target");
    std::printf("%-34s %9.0fMB/s %12s %8s %s\n", "XYZ writer, 10M points", mbps("points/xyz_writer", "cloud.xyz"), "", "",
                ">= 50 MB/s");
    std::printf("%-34s %9.0fMB/s %12s %8s %s\n", "binary PLY writer, 10M points", mbps("points/ply_writer", "cloud.ply"),
                "", "", ">= 200 MB/s");
    std::printf("%-34s %10.0fms %10.0fms %8.2f %s\n", "OBJ export, 1M triangles", ours * 1e3, floor * 1e3,
                floor > 0 ? ours / floor : 0.0, "<= 1.2 x Assimp Exporter");
    core()->graphics()->makeCurrent();
    core()->scene()->clear();
    benchmark::Shutdown();
    return 0;
}

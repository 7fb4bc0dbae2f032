// The public interface: input validation, stage order, progress, cancel, hooks and messages.
#include "TestMeshes.h"

#include "TaskScheduler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace atlastest;
using atlasgen::AddMeshError;
using atlasgen::ProgressCategory;

namespace {

// Records progress calls as (category, percent) pairs in arrival order and can ask for a cancel at
// one chosen point. The atlas gets a raw pointer to it as user data, so a log has to outlive the
// calls that use it; the tests destroy the atlas before the log leaves scope.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::pair<ProgressCategory, int>> calls;
  // Matches no stage: the categories named in StringForEnum below run from 0 to 4, and no percent
  // is -1. A log left at these defaults therefore answers true to every call and never cancels.
  ProgressCategory cancelCategory = ProgressCategory(99);
  int cancelPercent = -1;

  // Static so that it can be passed as a plain function pointer, with the log travelling through
  // user. The lock allows calls from several threads to append to the same vector.
  static bool callback(ProgressCategory category, int percent, void* user) {
    ProgressLog* log = static_cast<ProgressLog*>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->calls.emplace_back(category, percent);
    // False asks the library to cancel. Both values must match exactly, so the chosen percent has
    // to be one that the stage really reports. The call is logged before the answer is given,
    // which is why the cancelling percent still appears in the log.
    return !(category == log->cancelCategory && percent == log->cancelPercent);
  }
  // Filters one stage out of the mixed log, keeping arrival order. It reads calls without taking
  // the mutex, so call it once the stage has finished, after Generate or Destroy has returned.
  std::vector<int> percentsOf(ProgressCategory category) {
    std::vector<int> result;
    for (auto& c : calls)
      if (c.first == category) result.push_back(c.second);
    return result;
  }
};

// Describes positions as x, y, z triples without indices, so vertices 0, 1, 2 form the first face,
// 3, 4, 5 the second, and so on; 18 floats give 6 vertices. The declaration borrows the vector's
// storage, so the vector must stay alive and unresized while the declaration is in use.
atlasgen::MeshDecl triangleSoup(const std::vector<float>& positions) {
  atlasgen::MeshDecl decl;
  decl.vertexCount = uint32_t(positions.size() / 3);
  decl.vertexPositionData = positions.data();
  // Three 4-byte floats, tightly packed.
  decl.vertexPositionStride = 12;
  return decl;
}

}  // namespace

// Runs a table of declarations through AddMesh, covering counts that are not a multiple of three,
// out-of-range indices, and offsets that wrap at the width of the index format.
TEST(AtlasInterface, AddMeshValidatesItsIndices) {
  PrintCapture capture(false);
  // The buffer holds 70000 vertices while the cases declare 7 at most, so it is the declared
  // vertexCount that an index is checked against, not the size of the memory behind it.
  std::vector<float> positions(3 * 70000, 0.0f);
  // Spreads the values so that corners do not coincide: element 7 is 0.007, element 8 is 0.108.
  for (size_t i = 0; i < positions.size(); i++) positions[i] = float(i % 7) * 0.1f + float(i) * 1e-3f;
  // The sum has to be cut to 16 bits for this case to pass. Kept at 32 bits, 65535 + 1 would be
  // 65536, far beyond the 4 declared vertices, and the result would be IndexOutOfRange.
  const std::vector<uint16_t> wrap16 = {65535, 1, 2};  // + offset 1: 0, 2, 3
  const std::vector<uint32_t> inRange = {0, 1, 2, 3, 4, 5};
  const std::vector<uint32_t> outOfRange = {0, 1, 7};
  const std::vector<uint32_t> zero = {0, 1, 2};
  struct Case {
    const char* name;
    uint32_t vertexCount, indexCount;
    // Untyped because the format field decides whether the data is read as 16-bit or 32-bit
    // values.
    const void* indices;
    atlasgen::IndexFormat format;
    int32_t offset;
    AddMeshError expected;
  };
  // An index count of 0 with null data means the vertices are taken in order, so the vertex count
  // itself must then divide by three: 7 fails and 6 passes. With indices present the rule applies
  // to indexCount, so 5 fails even though the 6 vertices would do.
  const Case cases[] = {
      {"seven vertices in order", 7, 0, nullptr, atlasgen::IndexFormat::UInt32, 0, AddMeshError::InvalidIndexCount},
      {"six vertices in order", 6, 0, nullptr, atlasgen::IndexFormat::UInt32, 0, AddMeshError::Success},
      {"five indices", 6, 5, inRange.data(), atlasgen::IndexFormat::UInt32, 0, AddMeshError::InvalidIndexCount},
      {"16-bit wrap", 4, 3, wrap16.data(), atlasgen::IndexFormat::UInt16, 1, AddMeshError::Success},
      {"index beyond the vertices", 7, 3, outOfRange.data(), atlasgen::IndexFormat::UInt32, 0,
       AddMeshError::IndexOutOfRange},
      {"negative offset wraps to 2^32 - 1", 3, 3, zero.data(), atlasgen::IndexFormat::UInt32, -1,
       AddMeshError::IndexOutOfRange},
      {"any non-zero format reads 32 bits", 6, 6, inRange.data(), atlasgen::IndexFormat(7), 0, AddMeshError::Success},
  };
  for (const Case& c : cases) {
    // A new atlas for each case keeps a mesh accepted by one row from influencing the next.
    atlasgen::Atlas* atlas = atlasgen::Create();
    atlasgen::MeshDecl decl = triangleSoup(positions);
    // Replaces the 70000 that triangleSoup derived from the buffer with the count of this case.
    decl.vertexCount = c.vertexCount;
    decl.indexCount = c.indexCount;
    decl.indexData = c.indices;
    decl.indexFormat = c.format;
    decl.indexOffset = c.offset;
    EXPECT_EQ(atlasgen::AddMesh(atlas, decl), c.expected) << c.name;
    atlasgen::Destroy(atlas);
  }
  EXPECT_EQ(capture.text(), "");  // rejected input prints nothing
}

// Two triangles given without indices must come out as two faces whose corners still lead back to
// input vertices 0 to 5 in order.
TEST(AtlasInterface, VerticesInOrderMakeFacesOfThree) {
  // The second triangle starts at x = 5 and shares no corner with the first, which is why two
  // charts are expected below.
  std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 0, 0, 6, 0, 0, 5, 1, 0.5f};
  atlasgen::Atlas* atlas = atlasgen::Create();
  ASSERT_EQ(atlasgen::AddMesh(atlas, triangleSoup(positions)), AddMeshError::Success);
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
  ASSERT_EQ(atlas->meshCount, 1u);
  const atlasgen::AtlasMesh& mesh = atlas->meshes[0];
  ASSERT_EQ(mesh.indexCount, 6u);
  // Output vertices may be numbered differently from the input, so the check goes through the
  // output index to the vertex and compares its sourceVertex, not the index itself.
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(mesh.vertices[mesh.indices[i]].sourceVertex, i);
  EXPECT_EQ(mesh.chartCount, 2u);
  atlasgen::Destroy(atlas);
}

TEST(AtlasInterface, StringForEnum) {
  // A value outside the known errors, here 7, reads as "Success", so the text alone does not prove
  // that a code is valid.
  const std::pair<uint32_t, const char*> errors[] = {
      {0, "Success"}, {1, "Unspecified error"}, {2, "Index out of range"}, {3, "Invalid index count"}, {7, "Success"}};
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
  for (auto& e : errors) EXPECT_STREQ(atlasgen::StringForEnum(AddMeshError(e.first)), e.second);
  const std::pair<uint32_t, const char*> categories[] = {{0, "Adding mesh(es)"},       {1, "Computing charts"},
                                                         {2, "Parameterizing charts"}, {3, "Packing charts"},
                                                         {4, "Building output meshes"}, {5, ""}};
  for (auto& c : categories) EXPECT_STREQ(atlasgen::StringForEnum(ProgressCategory(c.first)), c.second);
}

// The first successful add settles which kind of mesh an atlas holds. The other kind is then
// refused with Error, and the stages meant for ordinary meshes refuse to run on a UV atlas.
TEST(AtlasInterface, MeshesAndUvMeshesDoNotMix) {
  const std::vector<float> uvs = {0, 0, 1, 0, 0, 1};
  atlasgen::UvMeshDecl uvDecl;
  uvDecl.vertexCount = 3;
  // Two 4-byte floats, u and v, per vertex. No indices are set, so the three vertices form one
  // face in order.
  uvDecl.vertexStride = 8;
  uvDecl.vertexUvData = uvs.data();
  const std::vector<float> positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  {
    PrintCapture capture(false);  // not verbose: the message is printed anyway
    atlasgen::Atlas* atlas = atlasgen::Create();
    EXPECT_EQ(atlasgen::AddUvMesh(atlas, uvDecl), AddMeshError::Success);
    EXPECT_EQ(atlasgen::AddMesh(atlas, triangleSoup(positions)), AddMeshError::Error);
    // An exact comparison works here because the refused AddMesh is the first call to print. The
    // stages below append to the same text, so their messages are searched for instead.
    EXPECT_EQ(capture.text(), "AddMesh: Meshes and UV meshes cannot be added to the same atlas.\n");
    // These three return nothing, so the printed message is the evidence that each noticed the
    // wrong kind of mesh.
    atlasgen::ComputeCharts(atlas);
    atlasgen::ParameterizeCharts(atlas);
    atlasgen::Generate(atlas);
    EXPECT_NE(capture.text().find("ComputeCharts: This function should not be called with UV meshes.\n"),
              std::string::npos);
    EXPECT_NE(capture.text().find("ParameterizeCharts: This function should not be called with UV meshes.\n"),
              std::string::npos);
    EXPECT_NE(capture.text().find("Generate: This function should not be called with UV meshes.\n"),
              std::string::npos);
    atlasgen::Destroy(atlas);
  }
  {
    // The same check in the opposite order: an ordinary mesh first, then a UV mesh.
    PrintCapture capture(false);
    atlasgen::Atlas* atlas = atlasgen::Create();
    EXPECT_EQ(atlasgen::AddMesh(atlas, triangleSoup(positions)), AddMeshError::Success);
    EXPECT_EQ(atlasgen::AddUvMesh(atlas, uvDecl), AddMeshError::Error);
    EXPECT_EQ(capture.text(), "AddUvMesh: Meshes and UV meshes cannot be added to the same atlas.\n");
    atlasgen::Destroy(atlas);
  }
  {
    atlasgen::SetPrint(nullptr, true);  // silence: nothing reaches any printer
    atlasgen::Atlas* atlas = atlasgen::Create();
    atlasgen::AddUvMesh(atlas, uvDecl);
    // With no printer to inspect, the return code has to carry the refusal by itself.
    EXPECT_EQ(atlasgen::AddMesh(atlas, triangleSoup(positions)), AddMeshError::Error);
    atlasgen::Destroy(atlas);
  }
}

// Covers the guards at the start of the stages: a null atlas, an atlas without meshes, and stages
// called too early. Each group compares the whole captured text, so the order of the calls fixes
// the order of the expected lines.
TEST(AtlasInterface, StagesCheckTheirOrder) {
  PrintCapture capture(false);
  atlasgen::ComputeCharts(nullptr);
  atlasgen::ParameterizeCharts(nullptr);
  atlasgen::PackCharts(nullptr);
  atlasgen::Generate(nullptr);
  atlasgen::SetProgressCallback(nullptr, nullptr, nullptr);
  EXPECT_EQ(capture.text(),
            "ComputeCharts: atlas is null.\nParameterizeCharts: atlas is null.\nPackCharts: atlas is null.\n"
            "Generate: atlas is null.\nSetProgressCallback: atlas is null.\n");
  atlasgen::Atlas* empty = atlasgen::Create();
  // A second capture starts with empty text, so the null-atlas messages above do not count in the
  // comparison for the empty atlas.
  PrintCapture emptyCapture(false);
  atlasgen::ComputeCharts(empty);
  atlasgen::Generate(empty);
  atlasgen::PackCharts(empty);
  // On an empty atlas this stage complains about the missing ComputeCharts, not about missing
  // meshes, unlike the three calls before it.
  atlasgen::ParameterizeCharts(empty);
  EXPECT_EQ(emptyCapture.text(),
            "ComputeCharts: No meshes. Call AddMesh first.\nGenerate: No meshes. Call AddMesh first.\n"
            "PackCharts: No meshes. Call AddMesh or AddUvMesh first.\n"
            "ParameterizeCharts: ComputeCharts must be called first.\n");
  atlasgen::Destroy(empty);

  TestMesh cube = makeCube(1.0f, 2, true);
  const atlasgen::MeshDecl decl = cube.decl();
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, decl);
  PrintCapture orderCapture(false);
  // The three PackCharts calls climb one step each: before any charts, after ComputeCharts, and
  // after ParameterizeCharts. The first two stop with a message; the third gets as far as its
  // options.
  atlasgen::PackCharts(atlas);
  atlasgen::ComputeCharts(atlas);
  atlasgen::PackCharts(atlas);
  atlasgen::PackOptions negative;
  // A negative scale is reported but does not stop the packing: the result below has a width and a
  // positive texelsPerUnit that replaced the -1.
  negative.texelsPerUnit = -1.0f;
  atlasgen::ParameterizeCharts(atlas);
  atlasgen::PackCharts(atlas, negative);
  EXPECT_EQ(orderCapture.text(),
            "PackCharts: ComputeCharts must be called first.\nPackCharts: ParameterizeCharts must be called first.\n"
            "PackCharts: PackOptions::texelsPerUnit is negative.\n");
  EXPECT_GT(atlas->width, 0u);  // packed with an estimate
  EXPECT_GT(atlas->texelsPerUnit, 0.0f);
  atlasgen::Destroy(atlas);
}

// Cancels in the first stage of Generate and checks that the later stages notice the missing
// charts by themselves and that the atlas is left without output.
TEST(AtlasInterface, CancelledChartsStopTheLaterStages) {
  TestMesh cube = makeCube(1.0f, 2, true);
  const atlasgen::MeshDecl decl = cube.decl();
  ProgressLog log;
  log.cancelCategory = ProgressCategory::ComputeCharts;
  log.cancelPercent = 0;
  atlasgen::Atlas* atlas = atlasgen::Create();
  // Installed before AddMesh, so the mesh stage calls it too, but the category test in the
  // callback lets those calls pass and cancels ComputeCharts alone.
  atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
  atlasgen::AddMesh(atlas, decl);
  PrintCapture capture(true);
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
  EXPECT_NE(capture.text().find("   Cancelled by user\n"), std::string::npos);
  // Generate still calls the later stages after the cancel. A cancelled ComputeCharts counts as
  // not done, so both print the same message as when called too early.
  EXPECT_NE(capture.text().find("ParameterizeCharts: ComputeCharts must be called first.\n"), std::string::npos);
  EXPECT_NE(capture.text().find("PackCharts: ComputeCharts must be called first.\n"), std::string::npos);
  // The cancel does not suppress the closing call: 100 is reported even though the stage was
  // abandoned, so 100 means that the stage ended, not that it succeeded.
  EXPECT_EQ(log.percentsOf(ProgressCategory::ComputeCharts), (std::vector<int>{0, 100}));
  EXPECT_EQ(atlas->width, 0u);
  EXPECT_EQ(atlas->height, 0u);
  EXPECT_EQ(atlas->atlasCount, 0u);
  EXPECT_EQ(atlas->chartCount, 0u);
  EXPECT_EQ(atlas->meshCount, 0u);
  atlasgen::Destroy(atlas);
}

TEST(AtlasInterface, ProgressOfEveryStage) {
  // A callback installed before AddMesh sees the mesh stage; one installed after it does not.
  TestMesh a = makeCube(1.0f, 2, true), b = makeCylinder(12, 2, 1.0f, 1.0f, true), c = makeGrid(3, 3, 1.0f);
  const atlasgen::MeshDecl da = a.decl(), db = b.decl(), dc = c.decl();
  for (bool before : {true, false}) {
    ProgressLog log;
    atlasgen::Atlas* atlas = atlasgen::Create();
    if (before) atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
    // Each of the three calls passes 3, the number of meshes added in this round.
    atlasgen::AddMesh(atlas, da, 3);
    atlasgen::AddMesh(atlas, db, 3);
    atlasgen::AddMesh(atlas, dc, 3);
    if (!before) atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
    atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
    const std::vector<int> addMesh = log.percentsOf(ProgressCategory::AddMesh);
    if (before) {
      // The mesh stage is held to its first and last values only, while the stages below must also
      // rise strictly.
      ASSERT_GE(addMesh.size(), 2u);
      EXPECT_EQ(addMesh.front(), 0);
      EXPECT_EQ(addMesh.back(), 100);
    } else {
      EXPECT_TRUE(addMesh.empty());
    }
    for (ProgressCategory category : {ProgressCategory::ComputeCharts, ProgressCategory::ParameterizeCharts,
                                      ProgressCategory::PackCharts}) {
      const std::vector<int> p = log.percentsOf(category);
      ASSERT_GE(p.size(), 2u);
      EXPECT_EQ(p.front(), 0);
      EXPECT_EQ(p.back(), 100);
      // Strictly greater, so no percent is reported twice within a stage, not even by different
      // threads.
      for (size_t i = 1; i < p.size(); i++) EXPECT_GT(p[i], p[i - 1]);
    }
    // Output is built mesh by mesh and the share done is cut to a whole number: 1 of 3 gives 33, 2
    // of 3 gives 66, not 67, and 3 of 3 gives 100.
    EXPECT_EQ(log.percentsOf(ProgressCategory::BuildOutputMeshes), (std::vector<int>{0, 33, 66, 100}));
    EXPECT_EQ(atlas->meshCount, 3u);
    atlasgen::Destroy(atlas);
  }
  // One output mesh: 0, then 100 once.
  ProgressLog log;
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, da);
  atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
  atlasgen::Generate(atlas);
  EXPECT_EQ(log.percentsOf(ProgressCategory::BuildOutputMeshes), (std::vector<int>{0, 100}));
  atlasgen::Destroy(atlas);
}

// Cancels between two output meshes, then cancels a repeated packing of the same atlas, to show
// what each leaves behind.
TEST(AtlasInterface, CancelWhileBuildingOutputKeepsTheMeshesBuiltSoFar) {
  TestMesh a = makeCube(1.0f, 2, true), b = makeGrid(3, 3, 1.0f);
  const atlasgen::MeshDecl da = a.decl(), db = b.decl();
  ProgressLog log;
  log.cancelCategory = ProgressCategory::BuildOutputMeshes;
  // With two meshes, 50 is reported once the first is finished, so the cancel falls exactly
  // between them.
  log.cancelPercent = 50;
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, da);
  atlasgen::AddMesh(atlas, db);
  atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
  atlasgen::Generate(atlas);
  // The count covers both meshes although the second was never filled. Code that reads a cancelled
  // result has to expect an entry with a null vertex pointer and zero indices.
  ASSERT_EQ(atlas->meshCount, 2u);
  EXPECT_EQ(atlas->meshes[0].indexCount, a.indices.size());
  EXPECT_EQ(atlas->meshes[1].indexCount, 0u);
  EXPECT_EQ(atlas->meshes[1].vertices, nullptr);
  // No closing 100 follows here, unlike the cancelled ComputeCharts above, which does report it.
  EXPECT_EQ(log.percentsOf(ProgressCategory::BuildOutputMeshes), (std::vector<int>{0, 50}));
  // A cancelled packing leaves no output at all.
  ProgressLog packLog;
  packLog.cancelCategory = ProgressCategory::PackCharts;
  packLog.cancelPercent = 0;
  atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &packLog);
  // Charts and their parameterization survive from Generate, so packing can be repeated directly.
  // Cancelling it discards the earlier output too: meshCount goes from 2 to 0.
  atlasgen::PackCharts(atlas);
  EXPECT_EQ(atlas->meshCount, 0u);
  EXPECT_EQ(atlas->utilization, nullptr);
  EXPECT_EQ(atlas->width, 0u);
  atlasgen::Destroy(atlas);
}

// Destroys the atlas straight after AddMesh, under several thread counts, and expects the mesh
// stage to have run to its end rather than being dropped.
TEST(AtlasInterface, DestroyRightAfterAddMeshJoinsThePendingTask) {
  TestMesh sphere = makeCubeSphere(20, 1.0f, 0.0f);
  const atlasgen::MeshDecl decl = sphere.decl();
  for (uint32_t hw : {1u, 3u, 9u}) {
    ProgressLog log;
    // The override surrounds Create alone and goes back to 0 at once, so it matters only for a
    // thread count read while the atlas is being created.
    atlasgen::internal::setHardwareThreadCountOverride(hw);
    atlasgen::Atlas* atlas = atlasgen::Create();
    atlasgen::internal::setHardwareThreadCountOverride(0);
    atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
    atlasgen::AddMesh(atlas, decl);
    atlasgen::Destroy(atlas);
    // Reading the log without its lock relies on Destroy having waited for the task. If a worker
    // were still running, it could append during this read, and the last value might not be 100.
    const std::vector<int> p = log.percentsOf(ProgressCategory::AddMesh);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), 0);
    EXPECT_EQ(p.back(), 100);
  }
}

namespace {
// Guards both g_live and g_allocations, since the hooks may be called from more than one thread.
std::mutex g_allocMutex;
// Blocks handed out and not yet released, with their sizes. The map takes its own nodes from the
// default C++ allocator, so updating it inside a hook does not call the hook again.
std::map<void*, size_t> g_live;
size_t g_allocations = 0;

void* countingRealloc(void* ptr, size_t size);
// Releasing is a resize to 0, so both hooks share one set of books.
void countingFree(void* ptr) { countingRealloc(ptr, 0); }
// Follows the realloc convention: a null ptr allocates, size 0 releases and returns null, and
// anything else resizes.
void* countingRealloc(void* ptr, size_t size) {
  std::lock_guard<std::mutex> lock(g_allocMutex);
  // The old address goes first because realloc may move the block. If the block stays in place,
  // the same key is entered again below with the new size.
  if (ptr) g_live.erase(ptr);
  if (size == 0) {
    std::free(ptr);
    return nullptr;
  }
  void* mem = std::realloc(ptr, size);
  g_live[mem] = size;
  // Counts new blocks and resizes; releases have already returned above.
  g_allocations++;
  return mem;
}
}  // namespace

TEST(AtlasInterface, EveryAllocationGoesThroughTheHooksAndIsFreed) {
  TestMesh mesh = makeCylinder(24, 4, 1.0f, 2.0f, true);
  const atlasgen::MeshDecl decl = mesh.decl();
  // Without a free hook, releases have to arrive as countingRealloc calls of size 0. Nothing else
  // takes entries out of g_live during a round, so the empty map at the end proves that they do.
  for (bool withFree : {false, true}) {
    g_live.clear();
    g_allocations = 0;
    // Installed before Create and removed after Destroy, so that every block of this atlas is
    // released by the allocator that supplied it.
    atlasgen::SetAlloc(countingRealloc, withFree ? countingFree : nullptr);
    atlasgen::Atlas* atlas = atlasgen::Create();
    atlasgen::AddMesh(atlas, decl);
    atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
    EXPECT_GT(atlas->chartCount, 0u);
    atlasgen::Destroy(atlas);
    atlasgen::SetAlloc(nullptr);  // back to the C library's pair
    // An empty map would also result if the hooks were never called, so the count shows that they
    // really were in use.
    EXPECT_GT(g_allocations, 100u);
    EXPECT_TRUE(g_live.empty()) << g_live.size() << " blocks left";
  }
}

// Feeds in one face for each reason to be ignored and checks the printed reason, then checks that
// ignored faces keep their place in the output but belong to no chart.
TEST(AtlasInterface, BadFacesAreIgnoredWithTheirReasons) {
  // Seven faces, five of them unusable, printed in verbose mode.
  const float nan = std::nanf("");
  std::vector<float> p = {
      0, 0, 0,  1, 0, 0,  0, 1, 0,            // 0 good
      0, 0, 0,  0, 0, 0,  1, 1, 0,            // 1 zero-length edge (distinct indices)
      nan, 0, 0, 2, 0, 0, 2, 1, 0,            // 2 NaN position
      0, 0, 0,  1, 0, 0,  2, 1e-9f, 0,        // 3 zero area
      3, 0, 0,  4, 0, 0,  3, 1, 0,            // 4 good
      10, 0, 0, 11, 0, 0, 10, 2e-9f, 1e-9f,   // 5 zero area again
  };
  // Face f uses vertices 3f to 3f + 2, one row of the table above. The seventh face, 0 0 1,
  // repeats an index and so gives the degenerate edge.
  std::vector<uint32_t> indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 1};
  atlasgen::MeshDecl decl;
  decl.vertexCount = uint32_t(p.size() / 3);
  decl.vertexPositionData = p.data();
  decl.vertexPositionStride = 12;
  decl.indexCount = uint32_t(indices.size());
  decl.indexData = indices.data();
  decl.indexFormat = atlasgen::IndexFormat::UInt32;
  PrintCapture capture(true);
  atlasgen::Atlas* atlas = atlasgen::Create();
  ASSERT_EQ(atlasgen::AddMesh(atlas, decl), AddMeshError::Success);
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
  const std::string text = capture.text();
  EXPECT_NE(text.find("Adding mesh 0: 18 vertices, 7 triangles\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   Zero length edge: index 3 position (0 0 0), index 4 position (0 0 0)\n"), std::string::npos);
  EXPECT_NE(text.find("   NAN position in face: 2\n"), std::string::npos);
  // Face 3 has corners (0,0,0), (1,0,0) and (2,1e-9,0), so its area is about 5e-10: not exactly
  // zero, yet treated as zero.
  EXPECT_NE(text.find("   Zero area face: 3, indices (9 10 11), area is"), std::string::npos);
  EXPECT_NE(text.find("   Degenerate edge: index 0, index 0\n"), std::string::npos);
  const atlasgen::AtlasMesh& mesh = atlas->meshes[0];
  // Ignored faces are not removed, so face f of the input is still face f of the output and the
  // loop below can use the same index for both.
  ASSERT_EQ(mesh.indexCount, indices.size());
  const bool expectIgnored[] = {false, true, true, true, false, true, true};
  for (uint32_t f = 0; f < 7; f++) {
    for (uint32_t k = 0; k < 3; k++) {
      const atlasgen::AtlasVertex& v = mesh.vertices[mesh.indices[3 * f + k]];
      EXPECT_EQ(v.sourceVertex, indices[3 * f + k]) << f;
      // Face 6 uses input vertices 0 and 1, as the good face 0 does, yet its corners must have
      // chart -1 and those of face 0 a real chart. The two faces therefore cannot share output
      // vertices, although sourceVertex is the same.
      if (expectIgnored[f]) {
        EXPECT_EQ(v.atlasIndex, -1) << f;
        EXPECT_EQ(v.chartIndex, -1) << f;
        EXPECT_EQ(v.uv[0], 0.0f);
        EXPECT_EQ(v.uv[1], 0.0f);
      } else {
        EXPECT_GE(v.chartIndex, 0) << f;
      }
    }
  }
  atlasgen::Destroy(atlas);
}

TEST(AtlasInterface, LargeEpsilonMakesCloseCornersDegenerate) {
  std::vector<float> p = {0, 0, 0, 1, 0, 0, 0.5f, 0.05f, 0};
  atlasgen::MeshDecl decl = triangleSoup(p);
  decl.epsilon = 0.6f;  // corners 0 and 2 are within epsilon on every axis; the area is 0.025
  PrintCapture capture(true);
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, decl);
  atlasgen::ComputeCharts(atlas);
  // The face is reported as degenerate although its area is well above zero; with its only face
  // ignored, the mesh ends with 0 charts.
  EXPECT_NE(capture.text().find("   Degenerate face: 0, area is"), std::string::npos) << capture.text();
  EXPECT_NE(capture.text().find("   0 charts\n"), std::string::npos);
  atlasgen::Destroy(atlas);
}

// A mesh whose faces are all ignored must pass through the whole pipeline without charts and still
// produce an output mesh.
TEST(AtlasInterface, OnlyIgnoredFacesRunEmptyStages) {
  TestMesh grid = makeGrid(2, 2, 1.0f);
  // A plain bool array, because std::vector<bool> packs its bits and cannot supply a pointer to
  // bool. The declaration borrows the array, so it stays alive for the whole test.
  std::unique_ptr<bool[]> flags(new bool[grid.faceCount()]);
  for (uint32_t i = 0; i < grid.faceCount(); i++) flags[i] = true;
  atlasgen::MeshDecl decl = grid.decl();
  decl.faceIgnoreFlags = flags.get();
  ProgressLog log;
  PrintCapture capture(true);
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, decl);
  atlasgen::SetProgressCallback(atlas, ProgressLog::callback, &log);
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
  // Stages with nothing to do still report their start and end, so a progress display is not left
  // hanging.
  EXPECT_EQ(log.percentsOf(ProgressCategory::ComputeCharts), (std::vector<int>{0, 100}));
  EXPECT_EQ(log.percentsOf(ProgressCategory::ParameterizeCharts), (std::vector<int>{0, 100}));
  EXPECT_EQ(log.percentsOf(ProgressCategory::PackCharts), (std::vector<int>{0, 100}));
  EXPECT_NE(capture.text().find("   0 charts\n"), std::string::npos);
  ASSERT_EQ(atlas->meshCount, 1u);
  // The indices are all kept even though no chart exists.
  EXPECT_EQ(atlas->meshes[0].indexCount, grid.indices.size());
  EXPECT_EQ(atlas->meshes[0].chartCount, 0u);
  atlasgen::Destroy(atlas);
}

TEST(AtlasInterface, UvMeshesAreChartedByTheirUvsAndPacked) {
  // Two UV islands; the second has two materials on split vertices (same UVs, own indices): three
  // charts.
  const std::vector<float> uvs = {0, 0, 1, 0, 0, 1, 1, 1, 5, 5, 6, 5, 5, 6, 6, 6, 6, 5, 5, 6};
  // Faces 0 and 1 form the first island. Face 2 uses vertices 4, 5, 6 and face 3 uses 8, 7, 9,
  // where 8 and 9 repeat the UVs of 5 and 6. Faces 2 and 3 thus touch in UV space but share no
  // index.
  const std::vector<uint32_t> indices = {0, 1, 2, 1, 3, 2, 4, 5, 6, 8, 7, 9};
  // One material per face. The first two faces have material 0 and the last two have 1 and 2,
  // which splits the second island.
  const std::vector<uint32_t> materials = {0, 0, 1, 2};
  atlasgen::UvMeshDecl decl;
  decl.vertexCount = 10;
  decl.vertexStride = 8;
  decl.vertexUvData = uvs.data();
  decl.indexCount = uint32_t(indices.size());
  decl.indexData = indices.data();
  decl.indexFormat = atlasgen::IndexFormat::UInt32;
  decl.faceMaterialData = materials.data();
  PrintCapture capture(true);
  atlasgen::Atlas* atlas = atlasgen::Create();
  ASSERT_EQ(atlasgen::AddUvMesh(atlas, decl), AddMeshError::Success);
  // The same declaration again is recognised as an instance, but it still gets its own output mesh
  // and its own three charts, hence the total of 6 below.
  ASSERT_EQ(atlasgen::AddUvMesh(atlas, decl), AddMeshError::Success);
  EXPECT_NE(capture.text().find("   instance of a previous UV mesh\n"), std::string::npos);
  EXPECT_NE(capture.text().find("   3 charts\n"), std::string::npos);
  atlasgen::PackOptions options;
  options.padding = 1;
  options.texelsPerUnit = 16.0f;
  atlasgen::PackCharts(atlas, options);
  ASSERT_EQ(atlas->meshCount, 2u);
  EXPECT_EQ(atlas->chartCount, 6u);
  for (uint32_t m = 0; m < 2; m++) {
    const atlasgen::AtlasMesh& mesh = atlas->meshes[m];
    EXPECT_EQ(mesh.chartCount, 3u);
    EXPECT_EQ(mesh.vertexCount, 10u);
    EXPECT_EQ(mesh.charts[1].material, 1u);
    EXPECT_EQ(mesh.charts[2].material, 2u);
    // UV meshes keep their vertices and indices exactly as given: no vertex is split or reordered.
    for (uint32_t i = 0; i < mesh.indexCount; i++) EXPECT_EQ(mesh.indices[i], indices[i]);
    for (uint32_t v = 0; v < mesh.vertexCount; v++) {
      EXPECT_EQ(mesh.vertices[v].sourceVertex, v);
      // Chart indices run across the whole atlas, so those of the second mesh start at 3, not at
      // 0.
      EXPECT_GE(mesh.vertices[v].chartIndex, int32_t(3 * m));
    }
  }
  atlasgen::Destroy(atlas);

  // Materials that meet on shared vertices stay in one chart: a vertex has one place on the page.
  const std::vector<uint32_t> shared = {0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6};
  decl.indexData = shared.data();
  atlas = atlasgen::Create();
  ASSERT_EQ(atlasgen::AddUvMesh(atlas, decl), AddMeshError::Success);
  atlasgen::PackCharts(atlas, options);
  ASSERT_EQ(atlas->meshCount, 1u);
  EXPECT_EQ(atlas->meshes[0].chartCount, 2u);
  atlasgen::Destroy(atlas);
}

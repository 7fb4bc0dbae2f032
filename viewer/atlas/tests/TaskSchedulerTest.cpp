// The atlas's worker pool and stage progress, with 1, 2 and 8 workers.
#include "TaskScheduler.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace atlasgen;
using namespace atlasgen::internal;

namespace {

// Exercises the worker pool and the progress reporting built on top of it, from single tasks up to
// a full atlas generation. Tasks are plain functions with a user pointer, so the tests pass
// atomics and argument structs through that pointer and read the results after waiting on the
// group. Those arguments live in the test's own scope and must stay there until the wait returns.
// The progress tests record what the callback receives, both from one thread and from many
// workers.
struct CountArgs {
  std::atomic<int>* counter;
  std::atomic<int>* maxIndex;
  int sleepMicros;
};

void countTask(void* userData) {
  CountArgs* args = static_cast<CountArgs*>(userData);
  if (args->sleepMicros) std::this_thread::sleep_for(std::chrono::microseconds(args->sleepMicros));
  const int index = int(TaskScheduler::currentThreadIndex());
  int seen = args->maxIndex->load();
  // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop ends
  // once this index is stored or another thread has stored one at least as large.
  while (index > seen && !args->maxIndex->compare_exchange_weak(seen, index)) {
  }
  // The counter goes up last, so a thread that sees the new count also sees this task's index in
  // maxIndex.
  args->counter->fetch_add(1);
}

struct NestedArgs {
  TaskScheduler* scheduler;
  std::atomic<int>* leaves;
};

void leafTask(void* userData) { static_cast<std::atomic<int>*>(userData)->fetch_add(1); }

// A task that fans out into a nested group and waits for it, as chart-group tasks do.
void nestedTask(void* userData) {
  NestedArgs* args = static_cast<NestedArgs*>(userData);
  GroupHandle group = args->scheduler->createTaskGroup(8);
  for (int i = 0; i < 8; i++) args->scheduler->run(group, leafTask, args->leaves);
  // This wait can run on the only worker while the test thread waits for the outer group. If
  // waiting merely blocked, nobody would be left to run the leaves.
  args->scheduler->wait(&group);
  EXPECT_EQ(group.value, kNone);
}

// Hardware thread counts that give 1, 2 and 8 workers.
const u32 kHardwareThreads[] = {1, 3, 9};

}  // namespace

TEST(TaskScheduler, SizesFollowTheHardwareThreadCount) {
  struct Case {
    u32 hardware, workers, groups;
  };
  // Workers are one fewer than the hardware threads but at least one, and groups are four per
  // hardware thread, with 0 counted as 1: 8 threads give 7 workers and 32 groups. The extra thread
  // slot belongs to the calling thread, which has index 0.
  for (const Case& c : {Case{0, 1, 4}, Case{1, 1, 4}, Case{2, 1, 8}, Case{3, 2, 12}, Case{8, 7, 32}, Case{9, 8, 36}}) {
    TaskScheduler scheduler(c.hardware);
    EXPECT_EQ(scheduler.workerCount(), c.workers) << c.hardware;
    EXPECT_EQ(scheduler.groupCount(), c.groups) << c.hardware;
    EXPECT_EQ(scheduler.threadSlotCount(), c.workers + 1) << c.hardware;
    PerThread<int> perThread(scheduler);
    EXPECT_EQ(perThread.count(), c.workers + 1);
  }
}

TEST(TaskScheduler, OverrideSizesTheAtlasPools) {
  setHardwareThreadCountOverride(5);
  EXPECT_EQ(hardwareThreadCount(), 5u);
  // Zero removes the override, so the real count applies again for later tests.
  setHardwareThreadCountOverride(0);
  EXPECT_EQ(hardwareThreadCount(), std::thread::hardware_concurrency());
}

TEST(TaskScheduler, WaitReturnsAfterEveryTaskFinished) {
  for (u32 hw : kHardwareThreads) {
    TaskScheduler scheduler(hw);
    EXPECT_EQ(TaskScheduler::currentThreadIndex(), 0u);
    std::atomic<int> counter{0}, maxIndex{0};
    std::vector<CountArgs> args(200, CountArgs{&counter, &maxIndex, 50});
    GroupHandle group = scheduler.createTaskGroup(u32(args.size()));
    EXPECT_NE(group.value, kNone);
    // Each task gets a pointer into args, so the vector must not grow or go away before the wait.
    for (auto& a : args) scheduler.run(group, countTask, &a);
    scheduler.wait(&group);
    EXPECT_EQ(counter.load(), 200) << hw;
    EXPECT_EQ(group.value, kNone);
    EXPECT_LT(u32(maxIndex.load()), scheduler.threadSlotCount());
    // The group is free again: claiming all groups succeeds.
    std::vector<GroupHandle> all;
    for (u32 i = 0; i < scheduler.groupCount(); i++) all.push_back(scheduler.createTaskGroup());
    std::set<u32> values;
    for (auto& g : all) values.insert(g.value);
    EXPECT_EQ(values.size(), scheduler.groupCount());
    // Waiting on a group that never got a task returns as well and hands the group back.
    for (auto& g : all) scheduler.wait(&g);
  }
}

TEST(TaskScheduler, WorkersPickUpTasksWhileTheCallerWaitsElsewhere) {
  // A task queued while every worker sleeps is taken by a worker: the caller does not touch this
  // group and only polls the counter.
  for (u32 hw : {3u, 9u}) {
    TaskScheduler scheduler(hw);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the workers fall asleep
    std::atomic<int> counter{0}, maxIndex{0};
    CountArgs a{&counter, &maxIndex, 0};
    GroupHandle group = scheduler.createTaskGroup(1);
    scheduler.run(group, countTask, &a);
    // The deadline turns a missed wake-up into a failed check instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(counter.load(), 1);
    EXPECT_GE(maxIndex.load(), 1);  // a worker ran it
    scheduler.wait(&group);
  }
}

TEST(TaskScheduler, NestedGroupsCompleteWithAnyWorkerCount) {
  for (u32 hw : kHardwareThreads) {
    TaskScheduler scheduler(hw);
    std::atomic<int> leaves{0};
    // With one hardware thread there are only 4 groups for 24 nested ones plus the outer, so
    // groups have to be reused while the test runs.
    std::vector<NestedArgs> args(24, NestedArgs{&scheduler, &leaves});
    GroupHandle group = scheduler.createTaskGroup(u32(args.size()));
    for (auto& a : args) scheduler.run(group, nestedTask, &a);
    scheduler.wait(&group);
    EXPECT_EQ(leaves.load(), 24 * 8) << hw;
  }
}

TEST(TaskScheduler, DestroyingAnIdlePoolJoinsItsWorkers) {
  for (int i = 0; i < 20; i++) {
    // Eight workers start and are joined without having had a task; a destructor that failed to
    // wake a sleeping one would hang here.
    TaskScheduler scheduler(9);
  }
  SUCCEED();
}

TEST(StageProgress, ReportsRoundedUpPercentsAndAHundredAtTheEnd) {
  struct Record {
    std::mutex mutex;
    std::vector<int> percents;
    std::atomic<int> inside{0};
    bool overlapped = false;
  } record;
  ProgressCallback callback = [](ProgressCategory category, int percent, void* user) {
    Record* r = static_cast<Record*>(user);
    EXPECT_EQ(category, ProgressCategory::ComputeCharts);
    // fetch_add returns the earlier value, so anything but 0 means that another call is still
    // inside.
    if (r->inside.fetch_add(1) != 0) r->overlapped = true;
    {
      // The lock keeps the vector intact even if calls do overlap, so that the flag reports the
      // failure.
      std::lock_guard<std::mutex> lock(r->mutex);
      r->percents.push_back(percent);
    }
    r->inside.fetch_sub(1);
    return true;
  };
  {
    // The inner scope runs the destructor before the list is compared. One of three items is 33.3
    // percent, reported as 34, and the closing 100 must appear only once.
    StageProgress progress(ProgressCategory::ComputeCharts, 3, callback, &record);
    for (int i = 0; i < 3; i++) progress.itemDone();
  }
  EXPECT_EQ(record.percents, (std::vector<int>{0, 34, 67, 100}));

  // Items finished on many threads: the callback is never entered twice at once and the percents
  // never go down.
  record.percents.clear();
  for (u32 hw : kHardwareThreads) {
    TaskScheduler scheduler(hw);
    // Allocated on the heap so that it can be deleted after the wait, when no task uses it, and
    // before the checks, which then cover what the destructor reports.
    StageProgress* progress = new StageProgress(ProgressCategory::ComputeCharts, 500, callback, &record);
    struct Args {
      StageProgress* progress;
    } a{progress};
    GroupHandle group = scheduler.createTaskGroup(500);
    for (int i = 0; i < 500; i++)
      scheduler.run(group, [](void* user) { static_cast<Args*>(user)->progress->itemDone(); }, &a);
    scheduler.wait(&group);
    delete progress;
    EXPECT_FALSE(record.overlapped);
    for (size_t i = 1; i < record.percents.size(); i++) EXPECT_GE(record.percents[i], record.percents[i - 1]);
    EXPECT_EQ(record.percents.back(), 100);
    record.percents.clear();
  }
}

TEST(StageProgress, FalseFromTheCallbackCancels) {
  int calls = 0;
  struct User {
    int* calls;
    int stopAt;
  };
  ProgressCallback callback = [](ProgressCategory, int percent, void* user) {
    User* u = static_cast<User*>(user);
    (*u->calls)++;
    return percent != u->stopAt;
  };
  // The report of 0 comes from the constructor, so this user cancels before any item is done.
  User atStart{&calls, 0};
  {
    StageProgress progress(ProgressCategory::PackCharts, 2, callback, &atStart);
    EXPECT_TRUE(progress.cancelled());
  }
  EXPECT_EQ(calls, 2);  // 0 and the closing 100
  User atHalf{&calls, 50};
  calls = 0;
  StageProgress progress(ProgressCategory::PackCharts, 2, callback, &atHalf);
  EXPECT_FALSE(progress.cancelled());
  progress.itemDone();
  EXPECT_TRUE(progress.cancelled());
  // The item whose report led to the cancellation still counts as completed.
  EXPECT_EQ(progress.completed.load(), 1u);
}

// The whole pipeline on a pool of 8 workers: mesh tasks, chart-group tasks with nested chart tasks,
// per-thread scratch and the registry (the thread-sanitizer build runs this too).
TEST(TaskScheduler, StagesOnManyWorkers) {
  atlastest::TestMesh scene;
  float offset = 0.0f;
  for (int copy = 0; copy < 6; copy++) {
    const atlastest::TestMesh part = copy % 2 ? atlastest::makeCube(1.0f, 3, true) : atlastest::makeCubeSphere(6, 1.0f, 0.0f);
    // Indices of the part start at 0, so they are shifted by the number of vertices already in the
    // scene.
    const uint32_t base = scene.vertexCount();
    for (uint32_t v = 0; v < part.vertexCount(); v++)
      scene.addVertex(part.positions[3 * v] + offset, part.positions[3 * v + 1], part.positions[3 * v + 2]);
    for (uint32_t i : part.indices) scene.indices.push_back(base + i);
    offset += 4.0f;
  }
  const atlasgen::MeshDecl decl = scene.decl();
  const atlastest::AtlasOutput reference =
      atlastest::generate(scene, atlastest::viewerChartOptions(), atlastest::viewerPackOptions(), 1);
  // The override is needed only while Create sizes the pool: 9 hardware threads give 8 workers.
  setHardwareThreadCountOverride(9);
  Atlas* atlas = atlasgen::Create();
  setHardwareThreadCountOverride(0);
  atlasgen::AddMesh(atlas, decl);
  atlasgen::AddMesh(atlas, decl);  // two meshes: two mesh tasks
  atlasgen::Generate(atlas, atlastest::viewerChartOptions(), nullptr, atlastest::viewerPackOptions());
  ASSERT_EQ(atlas->meshCount, 2u);
  EXPECT_EQ(atlas->meshes[0].indexCount, scene.indices.size());
  // Both meshes come from the same declaration, so their chart counts must agree however the
  // workers share the tasks.
  EXPECT_EQ(atlas->meshes[1].chartCount, atlas->meshes[0].chartCount);
  EXPECT_EQ(atlastest::captureOutput(atlas, 0).charts.size(), reference.charts.size());
  atlasgen::Destroy(atlas);
}

/*
 * Runs queued function pointers on a fixed set of worker threads and turns a stage's finished
 * items into percents. A caller claims a slot with createTaskGroup, fills it with run, which wakes
 * the workers, and gives it back with wait, which also works on the group's tasks itself. A spin
 * lock guards a group's task list and cursor, while pendingCount falls as tasks return, so an
 * empty queue does not yet mean a finished group.
 */
#include "TaskScheduler.h"

#include <chrono>
#include <cmath>

namespace atlasgen {
namespace internal {

namespace {
std::atomic<u32> g_hardwareThreadOverride{0};
}

u32 hardwareThreadCount() {
  const u32 forced = g_hardwareThreadOverride.load();
  if (forced != 0) return forced;
  return std::thread::hardware_concurrency();
}

void setHardwareThreadCountOverride(u32 count) { g_hardwareThreadOverride.store(count); }

thread_local u32 TaskScheduler::m_threadIndex = 0;

TaskScheduler::TaskScheduler(u32 hardwareThreads) {
  // A report of 0 is treated as one hardware thread: one worker, four groups, enough for the
  // deepest nesting (a stage plus one group per running task).
  const u32 hw = hardwareThreads == 0 ? 1 : hardwareThreads;
  // The constructing thread takes slot 0 and the workers get 1 to m_workerCount, so each index
  // fits an array of threadSlotCount() entries.
  m_threadIndex = 0;
  m_groupCount = 4 * hw;
  m_taskGroups = static_cast<TaskGroup*>(reallocMem(nullptr, sizeof(TaskGroup) * m_groupCount));
  for (u32 i = 0; i < m_groupCount; i++) new (&m_taskGroups[i]) TaskGroup();
  // One hardware thread is left to the caller, which runs tasks inside wait: 8 gives 7 workers and
  // 32 groups, 1 gives 1 worker and 4 groups.
  m_workerCount = hw >= 2 ? hw - 1 : 1;
  m_workerList = static_cast<Worker*>(reallocMem(nullptr, sizeof(Worker) * m_workerCount));
  for (u32 i = 0; i < m_workerCount; i++) new (&m_workerList[i]) Worker();
  // Threads start last because workerThread reads the group array and its own Worker at once.
  for (u32 i = 0; i < m_workerCount; i++) {
    Worker& worker = m_workerList[i];
    void* mem = reallocMem(nullptr, sizeof(std::thread));
    worker.thread = new (mem) std::thread(workerThread, this, &worker, i + 1);
  }
}

TaskScheduler::~TaskScheduler() {
  // Set before the wake-ups, so a woken worker returns instead of sleeping again. Workers finish
  // the task they are in and leave queued ones unrun.
  m_stopFlag.store(true);
  for (u32 i = 0; i < m_workerCount; i++) {
    Worker& worker = m_workerList[i];
    ATLAS_ASSERT_AS(worker.thread, "~TaskScheduler", "worker.thread");
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.wakeRequested.store(true);
    }
    worker.wakeCondition.notify_one();
    if (worker.thread->joinable()) worker.thread->join();
    worker.thread->~thread();
    freeMem(worker.thread);
    worker.thread = nullptr;
  }
  for (u32 i = 0; i < m_workerCount; i++) m_workerList[i].~Worker();
  freeMem(m_workerList);
  for (u32 i = 0; i < m_groupCount; i++) m_taskGroups[i].~TaskGroup();
  freeMem(m_taskGroups);
}

void TaskScheduler::lock(TaskGroup& group) {
  while (group.spinLock.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void TaskScheduler::unlock(TaskGroup& group) { group.spinLock.store(false, std::memory_order_release); }

GroupHandle TaskScheduler::createTaskGroup(u32 reserveSize) {
  GroupHandle handle;
  for (u32 i = 0; i < m_groupCount; i++) {
    // A failed exchange overwrites this with false, so it must be reset for each slot.
    bool expected = true;
    if (m_taskGroups[i].isFree.compare_exchange_strong(expected, false)) {
      TaskGroup& group = m_taskGroups[i];
      lock(group);
      group.nextTask = 0;
      group.tasks.clear();
      if (group.tasks.capacity() < reserveSize) group.tasks.reserve(reserveSize);
      unlock(group);
      handle.value = i;
      return handle;
    }
  }
  ATLAS_ASSERT_AS(false, "createTaskGroup", "false");
  return handle;
}

// The task stores the bare userData pointer, so what it points to must live until the task has
// run.
void TaskScheduler::run(GroupHandle handle, void (*func)(void*), void* userData) {
  ATLAS_ASSERT_AS(handle.value != kNone, "run", "handle.value != 4294967295U");
  ATLAS_ASSERT(handle.value < m_groupCount);
  TaskGroup& group = m_taskGroups[handle.value];
  lock(group);
  group.tasks.push_back(Task{func, userData});
  unlock(group);
  group.pendingCount.fetch_add(1);
  // The flag is set under the worker's mutex so that a worker about to sleep cannot miss it.
  for (u32 i = 0; i < m_workerCount; i++) {
    Worker& worker = m_workerList[i];
    {
      std::lock_guard<std::mutex> lock(worker.mutex);
      worker.wakeRequested.store(true);
    }
    worker.wakeCondition.notify_one();
  }
}

bool TaskScheduler::runOneTask(TaskGroup& group) {
  lock(group);
  if (group.nextTask >= group.tasks.size()) {
    unlock(group);
    return false;
  }
  // Copied under the lock, because another thread's push_back may move the array. The function
  // then runs unlocked and may queue tasks itself.
  const Task task = group.tasks[group.nextTask++];
  unlock(group);
  task.func(task.userData);
  // Lowered after the function returns, so a zero count tells wait that the work is done, not just
  // taken.
  group.pendingCount.fetch_sub(1);
  return true;
}

void TaskScheduler::wait(GroupHandle* handle) {
  ATLAS_ASSERT_AS(handle->value != kNone, "wait", "false");
  ATLAS_ASSERT(handle->value < m_groupCount);
  TaskGroup& group = m_taskGroups[handle->value];
  while (runOneTask(group)) {
  }
  // Tasks taken by other threads: yield for a short while, then poll gently so that a long task
  // does not keep this thread spinning on a core of its own.
  for (u32 spins = 0; group.pendingCount.load() > 0; spins++) {
    if (spins < 256) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  group.isFree.store(true);
  handle->value = kNone;
}

void TaskScheduler::workerThread(TaskScheduler* scheduler, Worker* worker, u32 index) {
  m_threadIndex = index;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(worker->mutex);
      worker->wakeCondition.wait(lock, [worker] { return worker->wakeRequested.load(); });
      // Cleared before the scan: a run call during the scan sets it again, and the next wait
      // returns at once.
      worker->wakeRequested.store(false);
    }
    for (;;) {
      if (scheduler->m_stopFlag.load()) return;
      bool ranTask = false;
      for (u32 i = 0; i < scheduler->m_groupCount; i++) {
        TaskGroup& group = scheduler->m_taskGroups[i];
        // An unlocked shortcut; runOneTask checks the queue again under the lock.
        if (group.isFree.load() || group.pendingCount.load() == 0) continue;
        if (scheduler->runOneTask(group)) {
          ranTask = true;
          break;  // rescan from group 0
        }
      }
      if (!ranTask) break;
    }
  }
}

// ---- StageProgress -----------------------------------------------------------------------------

StageProgress::StageProgress(ProgressCategory category, u32 total, ProgressCallback callback,
                             void* userData)
    : m_category(category), m_callback(callback), m_userData(userData), m_total(total) {
  if (m_callback && !m_callback(m_category, 0, m_userData)) cancel.store(true);
}

StageProgress::~StageProgress() {
  if (m_callback && !m_callback(m_category, 100, m_userData)) cancel.store(true);
}

void StageProgress::itemDone() {
  completed.fetch_add(1);
  if (!m_callback) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  const u32 done = completed.load();
  const u32 total = m_total == 0 ? 1 : m_total;
  // Rounds up: of 3 items the first gives 34 and the second 67. The third gives 100, which is left
  // to the destructor.
  const u32 percent = u32(std::ceil(float(done) / float(total) * 100.0f));
  if (percent != m_lastPercent && percent <= 99) {
    m_lastPercent = percent;
    if (!m_callback(m_category, int(percent), m_userData)) cancel.store(true);
  }
}

// A raised total can make the next reported percent lower than the last one.
void StageProgress::setTotal(u32 total) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_total = total;
}

}  // namespace internal
}  // namespace atlasgen

// The atlas's own worker pool, the per-stage progress accounting and per-thread scratch arrays.
#pragma once

#include "AtlasCommon.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace atlasgen {
namespace internal {

// Hardware thread count the pools are sized for: the platform's report, or the override when set.
u32 hardwareThreadCount();
// Replaces the platform's report for pools created afterwards (0 = use the platform's report).
void setHardwareThreadCountOverride(u32 count);

struct Task {
  void (*func)(void* userData);
  void* userData;
};

struct GroupHandle {
  u32 value = kNone;
};

class TaskScheduler {
 public:
  explicit TaskScheduler(u32 hardwareThreads);
  ~TaskScheduler();
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  u32 workerCount() const { return m_workerCount; }
  u32 groupCount() const { return m_groupCount; }
  // Entries a per-thread array needs: the workers plus the calling thread.
  u32 threadSlotCount() const { return m_workerCount + 1; }

  GroupHandle createTaskGroup(u32 reserveSize = 0);
  void run(GroupHandle handle, void (*func)(void*), void* userData);
  // Works on the group's tasks, then waits for the ones other threads took; frees the group.
  void wait(GroupHandle* handle);

  static u32 currentThreadIndex() { return m_threadIndex; }

 private:
  struct TaskGroup {
    std::atomic<bool> isFree{true};
    Array<Task> tasks;
    u32 nextTask = 0;
    std::atomic<bool> spinLock{false};
    std::atomic<u32> pendingCount{0};
  };
  struct Worker {
    std::thread* thread = nullptr;
    std::mutex mutex;
    std::condition_variable wakeCondition;
    std::atomic<bool> wakeRequested{false};
  };

  static void lock(TaskGroup& group);
  static void unlock(TaskGroup& group);
  static void workerThread(TaskScheduler* scheduler, Worker* worker, u32 index);
  bool runOneTask(TaskGroup& group);

  TaskGroup* m_taskGroups = nullptr;
  u32 m_groupCount = 0;
  Worker* m_workerList = nullptr;
  u32 m_workerCount = 0;
  std::atomic<bool> m_stopFlag{false};

  static thread_local u32 m_threadIndex;
};

// One scratch object per thread slot of a pool, selected by the running thread's index.
template <typename T>
class PerThread {
 public:
  explicit PerThread(const TaskScheduler& scheduler) : m_count(scheduler.threadSlotCount()) {
    m_items = static_cast<T*>(reallocMem(nullptr, sizeof(T) * m_count));
    for (u32 i = 0; i < m_count; i++) new (&m_items[i]) T();
  }
  ~PerThread() {
    for (u32 i = 0; i < m_count; i++) m_items[i].~T();
    freeMem(m_items);
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  T& current() { return (*this)[TaskScheduler::currentThreadIndex()]; }
  T& operator[](u32 i) {
    ATLAS_ASSERT(i < m_count);
    return m_items[i];
  }
  u32 count() const { return m_count; }

 private:
  u32 m_count;
  T* m_items;
};

// Progress of one stage: counts finished work items and reports whole percents to the callback,
// serialised by the mutex. A false answer sets `cancel`, which makes the following items skip.
class StageProgress {
 public:
  StageProgress(ProgressCategory category, u32 total, ProgressCallback callback, void* userData);
  // Reports 100 once more (also after a cancel).
  ~StageProgress();
  StageProgress(const StageProgress&) = delete;
  StageProgress& operator=(const StageProgress&) = delete;

  // Counts one finished item and reports the new percentage when it changed and is at most 99.
  void itemDone();
  void setTotal(u32 total);
  bool cancelled() const { return cancel.load(); }
  void setCancelled() { cancel.store(true); }

  std::atomic<u32> completed{0};
  std::atomic<bool> cancel{false};

 private:
  ProgressCategory m_category;
  ProgressCallback m_callback;
  void* m_userData;
  u32 m_total;
  u32 m_lastPercent = 0;
  std::mutex m_mutex;
};

}  // namespace internal
}  // namespace atlasgen

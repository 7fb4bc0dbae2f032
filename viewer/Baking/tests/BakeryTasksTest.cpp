// The bake driver's task list with fake tasks: back-to-front order, progress asked before every step,
// a stop through the callback and failed steps or finishes, with the remaining tasks left to the
// destructor.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Baking/Bakery.h"

namespace {

// Writes its calls and its own deletion into a journal held by reference, so the journal must
// outlive the bakery that owns the task. The tests therefore declare it outside the bakery's
// scope.
struct FakeTask : bake::BakeryTask {
  FakeTask(std::string n, int steps_, std::vector<std::string>& journal_, bool failStep_ = false,
           bool failFinish_ = false)
      : label(std::move(n)), steps(steps_), journal(journal_), failStep(failStep_), failFinish(failFinish_) {}
  ~FakeTask() override { journal.push_back("delete " + label); }
  bool runStep(bool& ok) override {
    journal.push_back("step " + label);
    ++done;
    // A failing step reports itself as the last one with ok cleared; the journals below expect no
    // finish after it.
    if (failStep) {
      ok = false;
      return true;
    }
    return done >= steps;
  }
  bool finish() override {
    journal.push_back("finish " + label);
    return !failFinish;
  }
  // The value is asked before a step runs, so a task of two steps reports 0 and then 0.5, never 1.
  float progress() const override { return float(done) / float(steps); }
  const char* name() const override { return label.c_str(); }
  std::string label;
  int steps, done = 0;
  std::vector<std::string>& journal;
  bool failStep, failFinish;
};

using Journal = std::vector<std::string>;

}  // namespace

TEST(Bakery, TasksRunBackToFrontWithProgressBeforeEveryStep) {
  Journal j;
  std::vector<std::pair<std::string, float>> asked;
  {
    bake::Bakery bakery;
    bakery.addTask(new FakeTask("first", 1, j));
    // A null task must be ignored: it leaves no trace in the journal or in the progress calls.
    bakery.addTask(nullptr);
    bakery.addTask(new FakeTask("last", 2, j));
    bakery.setProgressCallback([&](const char* name, float p) {
      asked.emplace_back(name, p);
      return true;
    });
    EXPECT_TRUE(bakery.runTasks());
    EXPECT_FALSE(bakery.stopped());
    EXPECT_EQ(bakery.taskCount(), 0u);
  }
  // "delete last" before "step first" shows that a finished task is freed before the next one
  // starts, not at the end of the run.
  EXPECT_EQ(j, (Journal{"step last", "step last", "finish last", "delete last", "step first", "finish first",
                        "delete first"}));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("last"), 0.0f));
  EXPECT_EQ(asked[1], std::make_pair(std::string("last"), 0.5f));
  EXPECT_EQ(asked[2], std::make_pair(std::string("first"), 0.0f));
}

// The order of deletions tells the cases apart. After a stop both tasks are still listed and the
// destructor frees a, then b; after a failure b goes first and only a is left over.
TEST(Bakery, StopAndFailureLeaveTheRestToTheDestructor) {
  struct Case {
    const char* what;
    int stopAfter;  // callback answers false on this call (0-based), -1 never
    bool failStep, failFinish;
    bool result, stopped;
    Journal journal;
  } cases[] = {
      {"stop before the first step", 0, false, false, false, true, {"delete a", "delete b"}},
      {"stop between steps", 1, false, false, false, true, {"step b", "delete a", "delete b"}},
      {"failed step", -1, true, false, false, false, {"step b", "delete b", "delete a"}},
      {"failed finish", -1, false, true, false, false, {"step b", "step b", "finish b", "delete b", "delete a"}},
  };
  for (const Case& c : cases) {
    Journal j;
    // Kept outside the inner scope because the journal is complete only after the bakery is
    // destroyed.
    bool result = false, stopped = false;
    {
      bake::Bakery bakery;
      bakery.addTask(new FakeTask("a", 1, j));
      bakery.addTask(new FakeTask("b", 2, j, c.failStep, c.failFinish));
      int calls = 0;
      // With stopAfter 1, call 0 answers true and b steps once, then call 1 answers false. The
      // count starts at 0 and rises, so -1 is never matched.
      bakery.setProgressCallback([&](const char*, float) { return calls++ != c.stopAfter; });
      result = bakery.runTasks();
      stopped = bakery.stopped();
    }
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(stopped, c.stopped) << c.what;
    EXPECT_EQ(j, c.journal) << c.what;
  }
}

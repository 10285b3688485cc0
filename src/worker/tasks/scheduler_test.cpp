/*
 * Checks admission through the public calls alone: which tasks get a slot, the exact refusal
 * texts, and what the counts show afterwards. The limits are kept tiny so that one or two tasks
 * reach them.
 */
#include "worker/tasks/scheduler.h"

#include <gtest/gtest.h>

namespace korvanth::worker::tasks {
namespace {

// Fills only the fields Admit reads; the dispatch and the time stay at their defaults.
PendingTask Pending(std::string task, std::string run, std::string user) {
  PendingTask p;
  p.task_id = std::move(task);
  p.run_id = std::move(run);
  p.user_id = std::move(user);
  return p;
}

TEST(TaskSchedulerTest, AdmitDecisions) {
  TaskScheduler s(2, 1);
  auto a = Pending("t1", "r1", "alice");
  ASSERT_TRUE(s.Admit(&a).value());

  // The same dispatch again is a duplicate, not a second slot.
  Result<bool> again = s.Admit(&a);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(s.Snapshot().running, 1);

  // Same task id under another run: the id is in use, so this is an error and not a duplicate.
  auto other_run = Pending("t1", "r2", "alice");
  EXPECT_EQ(s.Admit(&other_run).error().message(),
            R"(task "t1" is already active for run "r1", cannot reuse it for run "r2")");

  // alice is at her limit while bob still gets in.
  auto alice2 = Pending("t2", "r2", "alice");
  // One of the two worker slots is still free here, so only the per-user limit of 1 can refuse
  // this.
  EXPECT_EQ(s.Admit(&alice2).error().message(),
            R"(user "alice" at capacity: 1/1 concurrent tasks for this user, retry later)");
  auto bob = Pending("t3", "r3", "bob");
  ASSERT_TRUE(s.Admit(&bob).value());

  // carol runs nothing, so the refusal must come from the worker limit, filled by t1 and t3.
  auto carol = Pending("t4", "r4", "carol");
  EXPECT_EQ(s.Admit(&carol).error().message(),
            "worker at capacity: 2/2 concurrent tasks running, retry later");

  EXPECT_EQ(s.Admit(nullptr).error().message(), "task is required");
  auto no_id = Pending("", "r", "u");
  EXPECT_EQ(s.Admit(&no_id).error().message(), "task id is required");

  TaskSchedulerSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.running, 2);
  EXPECT_EQ(snap.available, 0);
  // carol is absent: a refused task must leave no count behind.
  EXPECT_EQ(snap.running_per_user, (std::map<std::string, int64_t>{{"alice", 1}, {"bob", 1}}));
}

TEST(TaskSchedulerTest, ReleaseDropsTheUsersLastEntryAndIgnoresUnknownTasks) {
  TaskScheduler s(3, 2);
  auto a1 = Pending("t1", "r1", "alice");
  auto a2 = Pending("t2", "r2", "alice");
  ASSERT_TRUE(s.Admit(&a1).value());
  ASSERT_TRUE(s.Admit(&a2).value());
  s.OnTaskDone("t1");
  EXPECT_EQ(s.Snapshot().running_per_user.at("alice"), 1);
  // An unknown id must not lower a count; alice still has t2 at this point.
  s.OnTaskDone("nope");
  s.OnTaskDone("t2");
  TaskSchedulerSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.running, 0);
  EXPECT_EQ(snap.available, 3);
  // Empty, not alice with 0: the entry goes with her last task.
  EXPECT_TRUE(snap.running_per_user.empty());
  // Once released, the task id may be admitted again.
  EXPECT_TRUE(s.Admit(&a1).value());
  EXPECT_TRUE(s.DropPending().empty());
}

TEST(TaskSchedulerTest, AvailableSlotsNeverNegative) {
  // A limit of 0 leaves no slot even with nothing running.
  TaskScheduler s(0, 1);
  EXPECT_EQ(s.Snapshot().available, 0);
}

TEST(DispatchUserKeyTest, FallsBackToTaskIdThenUnknown) {
  struct Case {
    std::string user, task, want;
  };
  // The last row holds only a no-break space and an em space, so the key reaches "unknown" only if
  // trimming covers Unicode spaces as well as ASCII ones.
  for (const Case& c : std::vector<Case>{{" alice ", "t1", "alice"},
                                         {"  ", " t1 ", "t1"},
                                         {"", "", "unknown"},
                                         {"\u00a0", "\u2003", "unknown"}}) {
    ::worker::v1::TaskDispatch d;
    d.mutable_run()->set_user_id(c.user);
    d.set_task_id(c.task);
    EXPECT_EQ(DispatchUserKey(d), c.want) << c.user << "/" << c.task;
  }
}

}  // namespace
}  // namespace korvanth::worker::tasks

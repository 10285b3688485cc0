/*
 * Drives a TaskManager through dispatches, controls, nudges and prompt requests, then checks the
 * messages it sends, the records it logs and the state it exposes. The fixture wires it to a
 * recording sender, a steerable runner, a scheduler and temporary directories. Tests call the
 * handlers on their own thread while task bodies run elsewhere, so they synchronise through the
 * fakes' waits, channels or the manager's Wait before they read shared results. Log counts cover
 * one test, because the fixture opens a fresh log file each time. The table of run endings is
 * judged by a plain function and needs no manager.
 */
#include "worker/tasks/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/session/session.h"
#include "pipeline/control.h"
#include "tests/support/log_records.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/logging/process_log.h"
#include "worker/tasks/nudge.h"

namespace korvanth::worker::tasks {
namespace {

namespace v1 = ::worker::v1;
using namespace std::chrono_literals;

// Upper bound for the fakes' waits. A passing test is woken much earlier; running out of time does
// not fail by itself, so callers must check what the wait returned.
constexpr auto kWait = 10s;

// Every message the manager hands to the outbound path, in order.
class RecordingSender {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // manager that holds it. It can be called from task threads, hence the lock.
  runs::OutboundSender Sender() {
    return [this](v1::WorkerMessage m) -> Status {
      std::lock_guard lock(mu_);
      // Refusal comes before the push, so a refused message is never recorded and wakes nobody.
      if (refuse_) return Fail("outbound manager stopped: context canceled");
      messages_.push_back(std::move(m));
      cv_.notify_all();
      return {};
    };
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Returns copies made under the lock, so a test can inspect them while tasks are still sending.
  std::vector<v1::TaskResult> Results() const {
    std::lock_guard lock(mu_);
    std::vector<v1::TaskResult> out;
    for (const auto& m : messages_)
      if (m.has_task_result()) out.push_back(m.task_result());
    return out;
  }
  std::vector<v1::TaskStatusUpdate> Updates() const {
    std::lock_guard lock(mu_);
    std::vector<v1::TaskStatusUpdate> out;
    for (const auto& m : messages_)
      if (m.has_status_update()) out.push_back(m.status_update());
    return out;
  }
  std::vector<v1::AuditSync> Audits() const {
    std::lock_guard lock(mu_);
    std::vector<v1::AuditSync> out;
    for (const auto& m : messages_)
      if (m.has_audit_sync()) out.push_back(m.audit_sync());
    return out;
  }
  // Waits until `n` results were sent.
  std::vector<v1::TaskResult> WaitResults(size_t n) {
    std::unique_lock lock(mu_);
    // Any message wakes this wait, so the predicate recounts results and ignores status updates
    // and audits. On a timeout the caller gets fewer than `n` results, which is why tests assert
    // the size before indexing.
    cv_.wait_for(lock, kWait, [&] {
      size_t count = 0;
      for (const auto& m : messages_) count += m.has_task_result() ? 1 : 0;
      return count >= n;
    });
    // Results() takes the same non-recursive mutex, so calling it with the lock still held would
    // deadlock.
    lock.unlock();
    return Results();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<v1::WorkerMessage> messages_;
  bool refuse_ = false;
};

// The process log in a file of the test's own, read back record by record.
class LogFile {
 public:
  // Redirects the log of the whole process, so only one LogFile can be in use at a time. The
  // destructor closes the log before dir_ is destroyed, since members go after the destructor
  // body.
  LogFile() { util::logging::InitWithFile(dir_.Sub("worker.log")); }
  ~LogFile() { util::logging::Close(); }
  std::vector<nlohmann::json> Records(std::string_view message) const {
    // Flushes first; otherwise records just written might not be in the file yet and the counts
    // would come out low.
    util::logging::Sync();
    // A file that cannot be read counts as empty, so the test sees zero records and fails on its
    // own count check.
    return korvanth::testing::LogRecordsNamed(ReadFile(dir_.Sub("worker.log")).value_or(""),
                                              message);
  }

 private:
  korvanth::testing::TempDir dir_{"kv_tasks_log_"};
};

// A runner the test steers: each call reports its input and then runs the
// behaviour given for its task id (by default it waits for its context).
class FakeRunner {
 public:
  using Behaviour = std::function<TaskOutcome(const Context&, TaskRunInput&)>;

  // The behaviour is looked up when the task starts, so Set must be called before the dispatch; a
  // later Set does not affect a running task.
  TaskRunner Runner() {
    return [this](const Context& ctx, TaskRunInput& input) {
      // The behaviour is copied under the lock and run without it. It may block for a long time,
      // and WaitStarted, Calls and Set need the mutex meanwhile.
      Behaviour b;
      {
        std::lock_guard lock(mu_);
        started_.push_back(input.task_id);
        auto it = behaviours_.find(input.task_id);
        if (it != behaviours_.end()) b = it->second;
      }
      // Signalled before the behaviour runs, so WaitStarted proves only that the runner was
      // entered. Tests that need the body to have reached some point use a channel as well.
      cv_.notify_all();
      if (b) return b(ctx, input);
      ctx.WaitDone();
      // The default ending is a cancelled run with no save error, which the manager treats as a
      // stop and not as a failure.
      return TaskOutcome::Ended({Error(pipeline::ErrPipelineCancelled), std::nullopt, "sess"});
    };
  }
  void Set(const std::string& task_id, Behaviour b) {
    std::lock_guard lock(mu_);
    behaviours_[task_id] = std::move(b);
  }
  bool WaitStarted(const std::string& task_id) {
    std::unique_lock lock(mu_);
    // Ids are never removed from started_, so a wait for an id that has already run once returns
    // at once.
    return cv_.wait_for(lock, kWait, [&] {
      return std::find(started_.begin(), started_.end(), task_id) != started_.end();
    });
  }
  size_t Calls() const {
    std::lock_guard lock(mu_);
    return started_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::map<std::string, Behaviour> behaviours_;
};

// Builds a dispatch that the manager accepts as it stands. The plan revision is 1, which the
// envelope tests rely on as the revision the task is bound to.
v1::TaskDispatch Dispatch(std::string task, std::string run, std::string user, int64_t epoch = 1,
                          std::string token = "tok-1") {
  v1::TaskDispatch d;
  d.set_task_id(std::move(task));
  d.set_task_type("pipeline_run");
  d.mutable_pipeline()->set_name("demo");
  d.mutable_run()->set_run_id(std::move(run));
  d.mutable_run()->set_user_id(std::move(user));
  d.set_execution_epoch(epoch);
  d.set_dispatch_token(std::move(token));
  d.set_execution_plan_revision(1);
  return d;
}

// The coordination id is derived from the epoch, so epoch 5 gives "coord-5" and a test can tell
// which control a queued request came from. Epoch 0 is used for an uncoordinated control.
v1::TaskControl Control(std::string task, v1::ControlAction action, int64_t epoch = 0) {
  v1::TaskControl c;
  c.set_task_id(std::move(task));
  c.set_action(action);
  c.set_coordination_epoch(epoch);
  c.set_coordination_id("coord-" + std::to_string(epoch));
  c.set_coordination_owner("platform");
  return c;
}

// Takes whatever is queued now and stops at the first failed receive, so an empty queue gives an
// empty vector instead of blocking.
std::vector<pipeline::PauseRequest> Drain(pipeline::PauseRequestQueue& q) {
  std::vector<pipeline::PauseRequest> out;
  for (auto r = q.TryRecv(); r.ok(); r = q.TryRecv()) out.push_back(std::move(*r));
  return out;
}

// Shared setup for the manager tests. Member order matters: manager_ is declared last, so it is
// destroyed before the fakes, context and scheduler it uses, and log_ is declared first, so
// logging stays open until the end.
class TaskManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  void Make(std::function<void(TaskManagerOptions&)> tweak) {
    // The old manager goes first, so two managers never share the scheduler and the fakes while
    // the new one is built.
    manager_.reset();
    TaskManagerOptions o;
    o.send = sender_.Sender();
    // Read when the manager is built. A test that replaces worker_ctx_ must call Make again for
    // the change to take effect.
    o.worker_context = worker_ctx_;
    o.scheduler = &scheduler_;
    o.runner = runner_.Runner();
    o.workspace_dir = workspace_.path();
    o.send_control = [this](std::string type, v1::ControlWorkerMessage m) -> Status {
      std::lock_guard lock(control_mu_);
      control_.emplace_back(std::move(type), std::move(m));
      return {};
    };
    // Runs after the defaults are set, so a test can override any of them. SetUp passes an empty
    // function, and calling that would throw.
    if (tweak) tweak(o);
    manager_ = std::make_unique<TaskManager>(std::move(o));
  }

  // Dispatches and waits until the runner has the task.
  void Start(const v1::TaskDispatch& d) {
    manager_->HandleTaskDispatch(d);
    // A fatal assertion here leaves only this helper; the test body carries on after it.
    ASSERT_TRUE(runner_.WaitStarted(d.task_id())) << d.task_id();
  }

  // Several tests return with tasks still running, so the manager is destroyed here while
  // everything it calls into still exists.
  void TearDown() override { manager_.reset(); }

  LogFile log_;
  RecordingSender sender_;
  FakeRunner runner_;
  korvanth::testing::TempDir workspace_{"kv_tasks_ws_"};
  Context worker_ctx_;
  TaskScheduler scheduler_{2, 2};
  std::mutex control_mu_;
  std::vector<std::pair<std::string, v1::ControlWorkerMessage>> control_;
  std::unique_ptr<TaskManager> manager_;
};

// Two tasks parked on their contexts fill both slots, so the third dispatch is refused even though
// it comes from another user.
TEST_F(TaskManagerTest, ThirdDispatchIsRefusedWithItsOwnIdentity) {
  Start(Dispatch("t1", "r1", "alice"));
  Start(Dispatch("t2", "r2", "bob"));
  manager_->HandleTaskDispatch(Dispatch("t3", "r3", "carol", 7, "tok-carol"));

  std::vector<v1::TaskResult> results = sender_.WaitResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].task_id(), "t3");
  EXPECT_EQ(results[0].run_id(), "r3");
  EXPECT_FALSE(results[0].success());
  EXPECT_EQ(results[0].error(), "worker at capacity: 2/2 concurrent tasks running, retry later");
  // The task never ran, so there is no session to report.
  EXPECT_EQ(results[0].session_id(), "");
  // Epoch 7 and the token come from the refused dispatch itself, as no task record exists for t3.
  EXPECT_EQ(results[0].execution_epoch(), 7);
  EXPECT_EQ(results[0].dispatch_token(), "tok-carol");
  EXPECT_EQ(runner_.Calls(), 2u);
  EXPECT_EQ(manager_->ActiveTasks(), 2);

  auto refused = log_.Records("rejecting task dispatch after local admission check");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["user_id"], "carol");
  EXPECT_EQ(refused[0]["component"], "worker");
  auto admitted = log_.Records("task dispatch admitted");
  ASSERT_EQ(admitted.size(), 2u);
  // The logged count includes the task being admitted, so the second admission reports 2.
  EXPECT_EQ(admitted[1]["active_tasks"], 2);
  EXPECT_EQ(admitted[1]["pipeline_name"], "demo");
}

// A task id that is active for one run cannot be taken over by another. The refusal must carry the
// new dispatch's identity (9, "tok-refused"); using the stored one would make it look as if the
// running task had failed.
TEST_F(TaskManagerTest, RefusalOfAnotherRunCarriesTheRefusedDispatchIdentity) {
  Start(Dispatch("t1", "r1", "alice", 1, "tok-running"));
  manager_->HandleTaskDispatch(Dispatch("t1", "r-other", "alice", 9, "tok-refused"));
  std::vector<v1::TaskResult> results = sender_.WaitResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error(),
            R"(task "t1" is already active for run "r1", cannot reuse it for run "r-other")");
  EXPECT_EQ(results[0].execution_epoch(), 9);
  EXPECT_EQ(results[0].dispatch_token(), "tok-refused");
  // The refused dispatch must leave the running task's identity untouched.
  EXPECT_EQ(manager_->DispatchIdentity("t1"), (TaskDispatchIdentity{1, "tok-running"}));
}

TEST_F(TaskManagerTest, DuplicateOfTheSameEpochRefreshesTheToken) {
  // The task body is held until this channel is closed, which keeps t1 active while the duplicates
  // arrive.
  auto release = Channel<int>::Make(1);
  runner_.Set("t1", [&](const Context& ctx, TaskRunInput& in) {
    (void)release->Recv(ctx);
    in.host.SendStatusUpdate(in.task_id, in.run_id, "running", "align", "", {});
    return TaskOutcome::Ended({std::nullopt, std::nullopt, "sess-1"});
  });
  Start(Dispatch("t1", "r1", "alice", 3, "tok-a"));

  manager_->HandleTaskDispatch(Dispatch("t1", "r1", "alice", 3, "tok-b"));  // same epoch
  manager_->HandleTaskDispatch(Dispatch("t1", "r1", "alice", 4, "tok-c"));  // another epoch
  // The same-epoch duplicate replaced "tok-a" with "tok-b". The one with epoch 4 was also
  // coalesced, but changed neither the epoch nor the token.
  EXPECT_EQ(manager_->DispatchIdentity("t1"), (TaskDispatchIdentity{3, "tok-b"}));

  release->Close();
  std::vector<v1::TaskResult> results = sender_.WaitResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].success());
  EXPECT_EQ(results[0].session_id(), "sess-1");
  EXPECT_EQ(results[0].execution_epoch(), 3);
  // The task started with "tok-a", so the identity must be read when the result is sent and not
  // captured at the start.
  EXPECT_EQ(results[0].dispatch_token(), "tok-b");

  std::vector<v1::TaskStatusUpdate> updates = sender_.Updates();
  // One notice for each of the two duplicates, then the update the task body sent itself.
  ASSERT_EQ(updates.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(updates[i].status(), "running");
    EXPECT_EQ(updates[i].stage_name(), "");
    EXPECT_EQ(updates[i].message(),
              "duplicate dispatch ignored; existing execution remains active");
    EXPECT_EQ(updates[i].metadata().at("duplicate_dispatch"), "true");
    EXPECT_EQ(updates[i].dispatch_token(), "tok-b");  // the stored identity, both times
  }
  EXPECT_EQ(updates[2].dispatch_token(), "tok-b");
  // The stage name passed to SendStatusUpdate is also copied into the metadata as "stage_id".
  EXPECT_EQ(updates[2].metadata().at("stage_id"), "align");
  EXPECT_EQ(runner_.Calls(), 1u);
  EXPECT_EQ(log_.Records("duplicate task dispatch coalesced").size(), 2u);
  // The result can arrive before the manager has dropped the task, so the identity is checked only
  // after Wait. Waiting also keeps the locals the behaviour captured by reference alive until it
  // ends.
  manager_->Wait();
  // Finished: the identity is gone, later sends carry none.
  EXPECT_EQ(manager_->DispatchIdentity("t1"), TaskDispatchIdentity{});
}

// These dispatches are admitted and then fail before the runner is called. Each must still send
// one result and give its slot back.
TEST_F(TaskManagerTest, TasksThatCannotRunFailAndFreeTheirSlot) {
  struct Case {
    std::string name;
    std::function<void(v1::TaskDispatch&)> change;
    std::string want;
  };
  const std::vector<Case> cases{
      {"no run context", [](v1::TaskDispatch& d) { d.clear_run(); },
       "missing pipeline definition or run context"},
      {"no pipeline", [](v1::TaskDispatch& d) { d.clear_pipeline(); },
       "missing pipeline definition or run context"},
      {"other task type", [](v1::TaskDispatch& d) { d.set_task_type("pipeline"); },
       "unknown task type: pipeline"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    v1::TaskDispatch d = Dispatch("t-" + std::to_string(n), "r", "alice", 5, "tok");
    c.change(d);
    manager_->HandleTaskDispatch(d);
    // Results pile up across the cases, so the first waits for 1, the second for 2 and so on, and
    // back() is the current case's result.
    std::vector<v1::TaskResult> results = sender_.WaitResults(++n);
    ASSERT_EQ(results.size(), n) << c.name;
    EXPECT_FALSE(results.back().success()) << c.name;
    EXPECT_EQ(results.back().error(), c.want) << c.name;
    EXPECT_EQ(results.back().dispatch_token(), "tok") << c.name;
    // Ensures the slot is free before the next case. Without it a later dispatch could be refused
    // for capacity and report the wrong error.
    manager_->Wait();
  }
  EXPECT_EQ(runner_.Calls(), 0u);
  EXPECT_EQ(scheduler_.Snapshot().running, 0);
  // The user's entry must be removed, not merely left at zero.
  EXPECT_TRUE(scheduler_.Snapshot().running_per_user.empty());
  EXPECT_EQ(log_.Records("task execution failed").size(), cases.size());
  EXPECT_EQ(log_.Records("task execution goroutine finished").size(), cases.size());
}

// Both slots are taken first. If the preflight dispatch went through admission it would be refused
// and a result would appear.
TEST_F(TaskManagerTest, PreflightDispatchNeverReachesAdmission) {
  std::vector<std::string> reviewed;
  Make([&](TaskManagerOptions& o) {
    o.preflight_review = [&](const v1::TaskDispatch& d) { reviewed.push_back(d.task_id()); };
  });
  Start(Dispatch("t1", "r1", "alice"));
  Start(Dispatch("t2", "r2", "bob"));
  v1::TaskDispatch pre = Dispatch("t3", "r3", "carol");
  pre.set_execution_mode(v1::TASK_EXECUTION_MODE_PREFLIGHT_REVIEW);
  manager_->HandleTaskDispatch(pre);
  // Read right after the handler without a lock, so the review callback has to run on the calling
  // thread before HandleTaskDispatch returns.
  EXPECT_EQ(reviewed, std::vector<std::string>{"t3"});
  EXPECT_TRUE(sender_.Results().empty());
}

// A coordinated pause must be newer than the last epoch, while a resume may equal it. After pause
// 5, a second pause 5 and resume 4 are stale, but resume 5 is accepted, because a resume answers
// the pause with the same epoch.
TEST_F(TaskManagerTest, PauseAndResumeEpochs) {
  Start(Dispatch("t1", "r1", "alice"));
  auto queue = manager_->TaskPauseRequests("t1");
  ASSERT_NE(queue, nullptr);

  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_PAUSE, 5));
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_PAUSE, 5));   // stale
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_RESUME, 4));  // stale
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_RESUME, 5));  // accepted
  EXPECT_EQ(log_.Records("stale task pause control ignored").size(), 1u);
  EXPECT_EQ(log_.Records("stale task resume control ignored").size(), 1u);
  EXPECT_EQ(log_.Records("task control applied to active task").size(), 2u);

  // The fake runner never reads the queue, so both accepted requests are still here in order.
  std::vector<pipeline::PauseRequest> got = Drain(*queue);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].resume);
  EXPECT_EQ(got[0].epoch, 5);
  EXPECT_EQ(got[0].owner, "platform");
  EXPECT_EQ(got[0].coordination_id, "coord-5");
  // Only a resume carries an acknowledgement callback.
  EXPECT_EQ(got[0].ack, nullptr);
  ASSERT_TRUE(got[1].resume);
  ASSERT_NE(got[1].ack, nullptr);

  // The reconciler acknowledges the persisted resume.
  got[1].ack(nullptr);
  // A null error means the resume was persisted, and only then is "control_ack" sent. The test
  // calls the callback itself, in place of the pipeline.
  std::vector<v1::TaskStatusUpdate> updates = sender_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].task_id(), "t1");
  EXPECT_EQ(updates[0].run_id(), "r1");
  EXPECT_EQ(updates[0].status(), "control_ack");
  EXPECT_EQ(updates[0].stage_name(), "");
  EXPECT_EQ(updates[0].dispatch_token(), "tok-1");
  std::map<std::string, std::string> md(updates[0].metadata().begin(), updates[0].metadata().end());
  // Compares the whole map, so an extra key fails as well as a missing one.
  EXPECT_EQ(md, (std::map<std::string, std::string>{{"control_action", "resume"},
                                                    {"pause_owner", "platform"},
                                                    {"pause_coordination_id", "coord-5"},
                                                    {"pause_coordination_epoch", "5"}}));
  Error failed("persist resume: disk full");
  // The same callback with an error logs a warning and sends nothing; the update count below stays
  // at 1.
  got[1].ack(&failed);
  auto warn = log_.Records("resume control persistence failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "persist resume: disk full");
  EXPECT_EQ(warn[0]["action"], "CONTROL_ACTION_RESUME");
  EXPECT_EQ(sender_.Updates().size(), 1u);

  // An uncoordinated pause is never stale; a resume of epoch 0 now is.
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_PAUSE, 0));
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_RESUME, 0));
  got = Drain(*queue);
  // Only the pause got through: resume 0 lies below the recorded epoch 5.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].resume);
}

// The queue holds four requests. The fifth pause pushes out epoch 1 and leaves 2 to 5, so the
// latest platform request is not lost.
TEST_F(TaskManagerTest, FullPauseQueueLosesItsOldestRequest) {
  Start(Dispatch("t1", "r1", "alice"));
  for (int64_t e = 1; e <= 5; ++e) {
    manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_PAUSE, e));
  }
  std::vector<pipeline::PauseRequest> got = Drain(*manager_->TaskPauseRequests("t1"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.front().epoch, 2);
  EXPECT_EQ(got.back().epoch, 5);
}

// The recorded epoch stays at 8, so pause 8 is not newer and resume 7 is older. Both are refused
// and nothing is queued.
TEST_F(TaskManagerTest, RestoredPauseEpochKeepsRefusingStaleControls) {
  Start(Dispatch("t1", "r1", "alice"));
  manager_->SetTaskPauseEpoch("t1", 8);
  manager_->SetTaskPauseEpoch("t1", 3);   // never lowers
  manager_->SetTaskPauseEpoch("t1", -1);  // ignored
  manager_->SetTaskPauseEpoch("nope", 9);
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_PAUSE, 8));
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_RESUME, 7));
  EXPECT_EQ(Drain(*manager_->TaskPauseRequests("t1")).size(), 0u);
  // Setting an epoch for an unknown task must not create a record for it.
  EXPECT_EQ(manager_->TaskPauseRequests("nope"), nullptr);
}

// A resume for a task that is gone gets a log message of its own, while a pause is logged as a
// missing target. Neither produces a status update.
TEST_F(TaskManagerTest, ControlsForUnknownTasksAreOnlyLogged) {
  manager_->HandleTaskControl(Control("ghost", v1::CONTROL_ACTION_RESUME, 1));
  manager_->HandleTaskControl(Control("ghost", v1::CONTROL_ACTION_PAUSE, 1));
  manager_->HandleTaskControl(nullptr);
  EXPECT_EQ(log_.Records("resume control target already inactive").size(), 1u);
  auto missing = log_.Records("task control target not found");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["action"], "CONTROL_ACTION_PAUSE");
  EXPECT_EQ(log_.Records("received nil task control").size(), 1u);
  // The null control is logged separately and does not count as received.
  EXPECT_EQ(log_.Records("task control received").size(), 2u);
  EXPECT_TRUE(sender_.Updates().empty());
}

// The task checks its plan revision before and after an update. The two channels fix the order:
// `checked` reports that the first check is over, and `check` holds the second back until the
// update has been handled.
TEST_F(TaskManagerTest, EnvelopeUpdateMovesTheRevisionAndTheGuardFails) {
  auto checked = Channel<int>::Make(1);
  auto check = Channel<int>::Make(1);
  std::optional<Status> before, after;
  runner_.Set("t1", [&](const Context& ctx, TaskRunInput& in) {
    before = in.host.EnsureExecutionPlanRevision(in.task_id, in.dispatch.execution_plan_revision());
    (void)checked->TrySend(1);
    (void)check->Recv(ctx);
    after = in.host.EnsureExecutionPlanRevision(in.task_id, in.dispatch.execution_plan_revision());
    return TaskOutcome::Ended({std::nullopt, std::nullopt, "s"});
  });
  Start(Dispatch("t1", "r1", "alice"));
  // Without this wait the update could overtake the first check, which would then fail too.
  ASSERT_TRUE(checked->Recv().ok());

  v1::TaskControl older = Control("t1", v1::CONTROL_ACTION_ENVELOPE_UPDATE);
  older.set_execution_plan_revision(1);
  older.set_execution_plan_digest("sha256:old");
  manager_->HandleTaskControl(older);  // not newer: nothing changes
  v1::TaskControl update = Control("t1", v1::CONTROL_ACTION_ENVELOPE_UPDATE);
  update.set_execution_plan_revision(2);
  update.set_execution_plan_digest("sha256:new");
  update.set_execution_plan_json("{}");
  manager_->HandleTaskControl(update);
  {
    auto record = manager_->FindTask("t1");
    // These fields are shared with other threads, so they are read under the record's own mutex.
    std::lock_guard lock(record->state_mu);
    EXPECT_EQ(record->execution_plan_revision, 2);
    EXPECT_EQ(record->execution_plan_digest, "sha256:new");
  }
  check->Close();
  sender_.WaitResults(1);
  // `before` and `after` are written on the task's thread, so they are read only once it has
  // finished.
  manager_->Wait();

  ASSERT_TRUE(before && after);
  // There are two layers here: the optional says whether the check ran, and the Status inside it
  // says whether the check passed.
  EXPECT_TRUE(before->has_value());
  ASSERT_FALSE(after->has_value());
  EXPECT_EQ(after->error().message(),
            "execution envelope revision changed: bound=1 current=2; reload envelope before side "
            "effect");
  std::vector<v1::AuditSync> audits = sender_.Audits();
  // Each check sends an audit, whether it passes or not. The first compares 1 with 1 and is a
  // "hit"; the second compares 1 with 2, a "miss" flagged as an error.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].tool_name(), "execution_envelope_revision_compare");
  EXPECT_EQ(audits[0].task_id(), "t1");
  EXPECT_EQ(audits[0].run_id(), "r1");
  EXPECT_EQ(audits[0].output(), R"({"current_revision":1,"expected_revision":1,"result":"hit"})");
  EXPECT_FALSE(audits[0].is_error());
  EXPECT_EQ(audits[1].output(), R"({"current_revision":2,"expected_revision":1,"result":"miss"})");
  EXPECT_TRUE(audits[1].is_error());
  EXPECT_GT(audits[1].timestamp_ms(), 0);
}

// A task that required preflight cannot move to a new plan revision through a bare update. Its
// revision stays at 1, so the guard for 1 still passes, and a pause owned by "system" is queued
// instead.
TEST_F(TaskManagerTest, EnvelopeUpdateOfAGrantBoundTaskPausesInstead) {
  v1::TaskDispatch d = Dispatch("t1", "r1", "alice");
  d.set_preflight_required(true);
  Start(d);
  v1::TaskControl update = Control("t1", v1::CONTROL_ACTION_ENVELOPE_UPDATE);
  update.set_execution_plan_revision(2);
  manager_->HandleTaskControl(update);
  EXPECT_TRUE(manager_->EnsureExecutionPlanRevision("t1", 1).has_value());
  std::vector<pipeline::PauseRequest> got = Drain(*manager_->TaskPauseRequests("t1"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].owner, "system");
  // The system pause has epoch 0, so it does not raise the recorded epoch, and the platform's
  // pauses from epoch 1 on are still accepted below.
  EXPECT_EQ(got[0].epoch, 0);
  EXPECT_FALSE(got[0].resume);
  EXPECT_EQ(
      log_.Records("rejected execution envelope update without a revision-bound preflight grant")
          .size(),
      1u);

  // A full queue keeps the platform's requests and loses the system pause.
  for (int64_t e = 1; e <= 4; ++e) {
    manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_PAUSE, e));
  }
  manager_->HandleTaskControl(update);
  got = Drain(*manager_->TaskPauseRequests("t1"));
  ASSERT_EQ(got.size(), 4u);
  // The four platform pauses had filled the queue. A system pause does not push out the oldest
  // entry, so epoch 1 is still in front.
  EXPECT_EQ(got.front().epoch, 1);
}

// With no running task the guard lets an expected revision of 0 pass and fails any real one, here
// 3. Neither check sends an audit.
TEST_F(TaskManagerTest, GuardWithoutARunningTask) {
  EXPECT_TRUE(manager_->EnsureExecutionPlanRevision("ghost", 0).has_value());
  Status missing = manager_->EnsureExecutionPlanRevision("ghost", 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "execution envelope unavailable for task ghost");
  EXPECT_TRUE(sender_.Audits().empty());
}

// Nudges wait in a queue that the task installs, and a session hook turns them into user messages
// just before a model call. The test runs that hook step directly, so no model is involved.
TEST_F(TaskManagerTest, TwoNudgesBecomeTwoUserMessages) {
  auto ready = Channel<int>::Make(1);
  auto go = Channel<int>::Make(1);
  std::vector<core::types::Message> sent_history;
  runner_.Set("t1", [&](const Context& ctx, TaskRunInput& in) {
    auto queue = in.host.InstallNudgeQueue(in.task_id);
    auto session = core::session::New("sess", nullptr);
    session->RegisterHook(std::make_shared<NudgeHook>(queue));
    (void)ready->TrySend(1);
    (void)go->Recv(ctx);
    core::providers::Request request;
    if (Status s = session->RunBeforeModel(ctx, request); !s) return TaskOutcome::Failed(s.error());
    sent_history = request.History();
    return TaskOutcome::Ended({std::nullopt, std::nullopt, "sess"});
  });
  v1::HumanNudge early;
  early.set_task_id("t1");
  early.set_message("too early");
  // If this nudge were kept, the history below would hold three messages instead of two.
  manager_->HandleHumanNudge(early);  // no task yet: dropped
  manager_->HandleTaskDispatch(Dispatch("t1", "r1", "alice"));
  // Start would not be enough here: the runner is reported as started before its body has
  // installed the queue, and a nudge could arrive too soon.
  ASSERT_TRUE(ready->Recv().ok());
  for (const char* text : {"check the input sizes", "then continue"}) {
    v1::HumanNudge n;
    n.set_task_id("t1");
    n.set_message(text);
    manager_->HandleHumanNudge(n);
  }
  go->Close();
  sender_.WaitResults(1);
  // sent_history is filled on the task's thread, so it is read only after Wait.
  manager_->Wait();
  ASSERT_EQ(sent_history.size(), 2u);
  EXPECT_EQ(sent_history[0].role, "user");
  EXPECT_EQ(sent_history[0].content, "[Human Intervention]: check the input sizes");
  EXPECT_EQ(sent_history[1].content, "[Human Intervention]: then continue");
}

// "quick" ends as soon as its context is cancelled, while "stuck" ignores it. Only the second may
// trigger the watchdog's warning.
TEST_F(TaskManagerTest, CancelStopsTheTaskAndTheWatchdogWarnsOnlyWhenItHangs) {
  Make([](TaskManagerOptions& o) { o.cancel_watchdog_limit = 500ms; });
  auto hold = Channel<int>::Make(1);
  runner_.Set("stuck", [&](const Context&, TaskRunInput&) {
    (void)hold->Recv();  // ignores its context
    return TaskOutcome::Ended({Error(pipeline::ErrPipelineCancelled), std::nullopt, "s"});
  });
  Start(Dispatch("quick", "r1", "alice"));
  Start(Dispatch("stuck", "r2", "bob"));

  std::vector<ActiveTaskSnapshot> snaps = manager_->ActiveTaskSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  for (const auto& detail : ActiveTaskLogDetails(snaps)) {
    EXPECT_FALSE(detail.contains("cancel_requested_at"));
    EXPECT_TRUE(detail.contains("started_at"));
  }

  manager_->HandleTaskControl(Control("quick", v1::CONTROL_ACTION_CANCEL));
  manager_->HandleTaskControl(Control("stuck", v1::CONTROL_ACTION_CANCEL));
  manager_->HandleTaskControl(Control("stuck", v1::CONTROL_ACTION_CANCEL));  // one watchdog
  auto stuck = manager_->FindTask("stuck");
  ASSERT_NE(stuck, nullptr);
  // The context is cancelled before HandleTaskControl returns, even though the body is still
  // running.
  EXPECT_TRUE(stuck->ctx.IsDone());
  // "quick" may or may not be gone by now; "stuck" is certainly still active, so at least one
  // snapshot remains.
  EXPECT_TRUE(manager_->ActiveTaskSnapshots().size() >= 1);
  ActiveTaskSnapshot s = stuck->Snapshot(Time::Now());
  ASSERT_TRUE(s.cancel_requested_at.has_value());
  EXPECT_TRUE(ActiveTaskLogDetails({s})[0].contains("cancel_requested_at"));

  // The body is still held, so the wait runs out. A null record counts as a task that is already
  // done.
  EXPECT_FALSE(TaskManager::WaitForTaskDone(stuck, 50ms));
  EXPECT_TRUE(TaskManager::WaitForTaskDone(nullptr, 1ms));
  // Give the watchdog of "stuck" time to fire; "quick" ended in time.
  for (int i = 0;
       i < 250 && log_.Records("task cancellation did not finish before watchdog timeout").empty();
       ++i) {
    // Polls for up to 250 times 20 ms, about 5 s, which is ten times the watchdog limit, and stops
    // as soon as the warning appears.
    std::this_thread::sleep_for(20ms);
  }
  // Released only after the polling, since a task that ended earlier would never trip the
  // watchdog.
  hold->Close();
  manager_->Wait();
  auto warnings = log_.Records("task cancellation did not finish before watchdog timeout");
  // The repeated cancel must not start a second watchdog, which would add a second warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["task_id"], "stuck");
  EXPECT_EQ(warnings[0]["reason"], "task_control_cancel");
  // Stopped by control: no result for either.
  EXPECT_TRUE(sender_.Results().empty());
  EXPECT_EQ(manager_->ActiveTasks(), 0);
}

// The preflight callback gets the cancel first. When it returns true the cancel has been used up,
// and an active task with the same id keeps running.
TEST_F(TaskManagerTest, CancelOfARunningPreflightReviewLeavesTheTask) {
  std::vector<std::string> cancelled;
  Make([&](TaskManagerOptions& o) {
    o.cancel_preflight_review = [&](const std::string& id) {
      cancelled.push_back(id);
      return id == "t1";
    };
  });
  Start(Dispatch("t1", "r1", "alice"));
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_CANCEL));
  EXPECT_EQ(cancelled, std::vector<std::string>{"t1"});
  EXPECT_FALSE(manager_->FindTask("t1")->ctx.IsDone());
  EXPECT_EQ(log_.Records("reliability dispatch cancelled").size(), 1u);
}

TEST_F(TaskManagerTest, TasksOutliveNothingButTheWorkerContext) {
  auto [worker_ctx, stop_worker] = WithCancel(Context());
  // SetUp built the manager with the earlier context, so it is rebuilt after the swap.
  worker_ctx_ = worker_ctx;
  Make({});
  Start(Dispatch("t1", "r1", "alice"));
  EXPECT_FALSE(manager_->FindTask("t1")->ctx.IsDone());
  stop_worker();
  // Returns only if cancelling the worker context reaches the task's own context, since the
  // default behaviour waits for nothing else.
  manager_->Wait();
  EXPECT_EQ(manager_->ActiveTasks(), 0);
}

// A pause or cancel counts as a stop and carries no error, unless saving the final state failed as
// well. Then the run is a failure, and unsaved_stop separates it from an ordinary one.
TEST(JudgeRunEndTest, Outcomes) {
  // The pause error is wrapped in a longer message, so a verdict based on comparing the exact text
  // would miss it.
  const Error paused = Errorf("{}: stage failed", Error(pipeline::ErrPipelinePaused));
  const Error cancelled(pipeline::ErrPipelineCancelled);
  const Error broken("agent exploded");
  const Error disk("write state file: no space left on device");
  struct Case {
    std::string name;
    RunEnd end;
    RunVerdictKind kind;
    std::string error;
    bool unsaved_stop;
  };
  // In each end, the first field is the run's error and the second the save error. If both are
  // set, they are joined by a newline with the run's error first.
  const std::vector<Case> cases{
      {"completed", {std::nullopt, std::nullopt, "s"}, RunVerdictKind::kSucceeded, "", false},
      {"paused", {paused, std::nullopt, "s"}, RunVerdictKind::kStopped, "", false},
      {"cancelled", {cancelled, std::nullopt, "s"}, RunVerdictKind::kStopped, "", false},
      {"failed", {broken, std::nullopt, "s"}, RunVerdictKind::kFailed, "agent exploded", false},
      {"completed, save failed",
       {std::nullopt, disk, "s"},
       RunVerdictKind::kFailed,
       "persist final pipeline state: write state file: no space left on device",
       false},
      {"failed, save failed",
       {broken, disk, "s"},
       RunVerdictKind::kFailed,
       "agent exploded\npersist final pipeline state: write state file: no space left on device",
       false},
      {"cancelled, save failed",
       {cancelled, disk, "s"},
       RunVerdictKind::kFailed,
       "pipeline cancelled\npersist final pipeline state: write state file: no space left on "
       "device",
       true},
  };
  for (const Case& c : cases) {
    RunVerdict v = JudgeRunEnd(c.end);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    // A verdict without an error is compared as an empty string, so the table needs no optional.
    EXPECT_EQ(v.error ? v.error->message() : "", c.error) << c.name;
    EXPECT_EQ(v.unsaved_stop, c.unsaved_stop) << c.name;
  }
}

// A cancelled task normally sends no result. Here its final save failed too, so a failed result
// must go out with the session and the dispatch's token.
TEST_F(TaskManagerTest, CancelledRunWhoseFinalSaveFailedIsReported) {
  runner_.Set("t1", [](const Context& ctx, TaskRunInput&) {
    ctx.WaitDone();
    return TaskOutcome::Ended(
        {Error(pipeline::ErrPipelineCancelled), Error("write state file: disk full"), "sess-9"});
  });
  Start(Dispatch("t1", "r1", "alice", 2, "tok-9"));
  manager_->HandleTaskControl(Control("t1", v1::CONTROL_ACTION_CANCEL));
  std::vector<v1::TaskResult> results = sender_.WaitResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].success());
  EXPECT_EQ(results[0].error(),
            "pipeline cancelled\npersist final pipeline state: write state file: disk full");
  EXPECT_EQ(results[0].session_id(), "sess-9");
  EXPECT_EQ(results[0].dispatch_token(), "tok-9");
  manager_->Wait();
  auto logged = log_.Records("stopped pipeline run could not persist its final state");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["task_id"], "t1");
  auto sending = log_.Records("sending task result");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0]["level"], "ERROR");
  EXPECT_EQ(sending[0]["success"], false);
  EXPECT_EQ(sending[0]["session_id"], "sess-9");
}

// The attempt is logged even though the sender refuses the message, and the refusal adds a record
// of its own. No task is running; both send methods are called directly.
TEST_F(TaskManagerTest, RefusedResultIsLogged) {
  sender_.Refuse();
  manager_->SendTaskResult("t1", "r1", true, "", "");
  manager_->SendStatusUpdate("t1", "r1", "running", "", "", {});
  EXPECT_EQ(log_.Records("failed to send task result").size(), 1u);
  EXPECT_EQ(log_.Records("failed to send status update").size(), 1u);
  auto sending = log_.Records("sending task result");
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0]["level"], "INFO");
  // Empty fields are left out of the log record instead of being written as blanks.
  EXPECT_FALSE(sending[0].contains("error_message"));
  EXPECT_FALSE(sending[0].contains("session_id"));
}

TEST_F(TaskManagerTest, StatusUpdatesGetTelemetryWhereTheyLackIt) {
  Make([](TaskManagerOptions& o) {
    o.job_telemetry = [](const std::string& run,
                         const std::string& stage) -> std::optional<StatusMetadata> {
      if (run != "r1") return std::nullopt;
      return StatusMetadata{{"external_job_id", "123"},
                            {"queue_name", "batch"},
                            {"scheduler_type", stage.empty() ? "any" : "slurm"}};
    };
  });
  // A blank value counts as missing, so " " is replaced by "batch".
  manager_->SendStatusUpdate("t1", "r1", "running", "align", "", {{"queue_name", " "}});
  // A value the caller supplied wins, so "pbs" is kept over "any". With no stage name there is no
  // "stage_id" either.
  manager_->SendStatusUpdate("t1", "r1", "running", "", "", {{"scheduler_type", "pbs"}});
  // A failed submission gets no telemetry, because the looked-up job would not be the one that
  // failed. The flag is recognised despite its spaces and sent on unchanged.
  manager_->SendStatusUpdate("t1", "r1", "running", "align", "",
                             {{"hpc_submission_failed", " true "}});
  // The caller already names the job it submitted, so the looked-up external id "123" must not be
  // attached.
  manager_->SendStatusUpdate("t1", "r1", "running", "align", "",
                             {{"hpc_submission_source", "submit_hpc_job_tool"}, {"job_id", "77"}});
  manager_->SendStatusUpdate("t1", "r2", "running", "align", "", {});
  std::vector<v1::TaskStatusUpdate> u = sender_.Updates();
  ASSERT_EQ(u.size(), 5u);
  auto md = [&](int i) {
    // Protobuf maps have no fixed order; copying into std::map allows a comparison of the whole
    // content.
    return std::map<std::string, std::string>(u[i].metadata().begin(), u[i].metadata().end());
  };
  EXPECT_EQ(md(0), (std::map<std::string, std::string>{{"external_job_id", "123"},
                                                       {"queue_name", "batch"},
                                                       {"scheduler_type", "slurm"},
                                                       {"stage_id", "align"}}));
  EXPECT_EQ(md(1),
            (std::map<std::string, std::string>{
                {"external_job_id", "123"}, {"queue_name", "batch"}, {"scheduler_type", "pbs"}}));
  EXPECT_EQ(md(2), (std::map<std::string, std::string>{{"hpc_submission_failed", " true "},
                                                       {"stage_id", "align"}}));
  EXPECT_EQ(md(3).count("external_job_id"), 0u);
  EXPECT_EQ(md(4), (std::map<std::string, std::string>{{"stage_id", "align"}}));
  // No running task: no identity.
  EXPECT_EQ(u[0].execution_epoch(), 0);
  EXPECT_EQ(u[0].dispatch_token(), "");
  EXPECT_EQ(log_.Records("sending status update with job metadata").size(), 3u);
}

TEST_F(TaskManagerTest, EnvironmentPrompt) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool success;
    std::string content;
    std::string error_prefix;
  };
  const std::string file = workspace_.Sub("ENVIRONMENT.md");
  // The cases share one path and must run in this order: no file, then a readable file, then a
  // directory in its place. A missing file is a success with empty content.
  const std::vector<Case> cases{
      {"missing", [] {}, true, "", ""},
      {"present", [&] { std::ofstream(file) << "# Cluster\nslurm\n"; }, true, "# Cluster\nslurm\n",
       ""},
      {"unreadable",
       [&] {
         // The directory needs the same name, so the file has to go first. Reading a directory as
         // a file fails whatever the user's permissions are.
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       false, "", "failed to load ENVIRONMENT.md: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].prepare();
    v1::EnvironmentPromptRequest req;
    req.set_request_id("req-" + std::to_string(i));
    manager_->HandleEnvironmentPromptRequest(req);
    // Held only until the end of this iteration. The next request makes the manager call
    // send_control, which takes the same mutex on its way to control_.
    std::lock_guard lock(control_mu_);
    ASSERT_EQ(control_.size(), i + 1) << cases[i].name;
    EXPECT_EQ(control_[i].first, "environment_prompt_response");
    const auto& resp = control_[i].second.environment_prompt_response();
    EXPECT_EQ(resp.request_id(), req.request_id());
    EXPECT_EQ(resp.success(), cases[i].success) << cases[i].name;
    EXPECT_EQ(resp.content(), cases[i].content) << cases[i].name;
    // Only the prefix is compared, because the rest of the message depends on the system.
    EXPECT_EQ(resp.error().substr(0, cases[i].error_prefix.size()), cases[i].error_prefix)
        << cases[i].name;
  }
  // Only the unreadable case logs a failure; a missing file does not.
  EXPECT_EQ(log_.Records("failed to load ENVIRONMENT.md").size(), 1u);
}

}  // namespace
}  // namespace korvanth::worker::tasks

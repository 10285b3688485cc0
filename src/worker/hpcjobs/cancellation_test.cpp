/*
 * Drives the cancellation code through real child processes: small scripts stand in for the
 * scheduler's programs, and the tests compare the returned outcome with the job record read back
 * afterwards. Each test fills the run with records through Track(), sets a program's output and
 * exit code with Answer(), runs a cancel or a resumption, and then looks at the record and at the
 * arguments the program noted down. CancellationTest covers LSF, where acceptance and confirmation
 * are separate steps; DirectCancellationTest reuses the same fixture for Slurm, where one command
 * settles all active jobs. The tracker keeps plain pointers to the run, executor and backend, so
 * it has to be rebuilt whenever one of them is replaced.
 */
#include "worker/hpcjobs/cancellation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hpc/fake_tools_test.h"
#include "hpc/lsf/driver.h"
#include "hpc/slurm/driver.h"
#include "shellcmd/quote.h"
#include "worker/hpcjobs/syncer.h"
#include "worker/hpcjobs/test_support.h"

namespace korvanth::worker::hpcjobs {
namespace {

using namespace std::chrono_literals;
using hpc::testing_tools::Read;
using hpc::testing_tools::Write;
using testsupport::J;
using testsupport::RunFixture;

constexpr std::string_view kNotFound = "Job <4711> is not found\n";
// Sleeps 600 s against the 1 s time-out of the test that uses it, so the time-out wins even on a
// slow machine.
constexpr std::string_view kSleeper = "#!/bin/bash\nsleep 600\n";

// Fake scheduler programs in a temporary bin_path, a backend over them, a
// real run record and the task's local executor. The command time-out is far
// beyond what a fake program takes on a loaded machine; the test of a
// time-out shortens it for a program that sleeps far longer.
class CancellationTest : public hpc::testing_tools::FakeToolsTest {
 public:
  // Driver and program names are parameters so that a derived fixture can switch the scheduler and
  // keep everything else.
  explicit CancellationTest(std::shared_ptr<const hpc::SchedulerDriver> driver = hpc::lsf::New(),
                            std::initializer_list<const char*> tools = {"bkill", "bjobs", "bhist"})
      : FakeToolsTest(std::move(driver), tools, "kv_cancel_") {}

 protected:
  // Tests that loop over cases call this again to start each case with a new run record and
  // backend. The tracker of the case before still points at the replaced objects, so Track() must
  // follow before it is used.
  void SetUp() override {
    FakeToolsTest::SetUp();
    UseCommandTimeout(60s);
    f = std::make_unique<RunFixture>(nullptr);
    local = sandbox::NewExecutor(nullptr);
    exec = std::make_unique<SandboxHPCExecutor>(local);
  }

  // Replaces the backend, so call it before Track() or build a new tracker afterwards. A failed
  // ASSERT in here leaves only this helper, not the test that called it.
  void UseCommandTimeout(Duration timeout) {
    auto b =
        hpc::SchedulerBackend::New(driver_, {.bin_path = dir_.path()}, {.command = timeout}, false);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // The records go straight into the run before the tracker is built over it, so a test can begin
  // from any state, including ones that normally take several attempts to reach.
  void Track(std::vector<HPCJobState> jobs) {
    for (auto& j : jobs) f->run->hpc_jobs[j.job_id] = j;
    tracker =
        NewHPCJobTrackerWithState(exec.get(), f->run.get(), f->state.get(), backend_.get(), {});
  }
  // Whether the fake program ran since the last Forget.
  bool Ran(std::string_view tool) {
    // The fake program leaves its arguments in "<tool>.args", so the file's existence is the proof
    // that it ran. Scripts written by a test itself, such as the sleeper, leave no such file.
    return std::filesystem::exists(dir_.path() + "/" + std::string(tool) + ".args");
  }
  void Forget(std::string_view tool) {
    std::filesystem::remove(dir_.path() + "/" + std::string(tool) + ".args");
  }
  // Overwrites the fake program; a later Answer() has an effect again only after kFakeTool is
  // written back.
  void Sleepy(std::string_view tool) { Write(dir_.path() + "/" + std::string(tool), kSleeper); }

  std::unique_ptr<RunFixture> f;
  std::shared_ptr<sandbox::Executor> local;
  std::unique_ptr<SandboxHPCExecutor> exec;
  // Declared last and so destroyed first, while the run, state and executor it points to still
  // exist.
  std::unique_ptr<HPCJobTracker> tracker;
};

// Builds a job that the scheduler last showed as running. The times follow the state: an empty one
// leaves both unset, "cancel_requested" gets 100 as request time, and "command_succeeded" gets 200
// as command time as well. Fixed old values make it visible if an attempt overwrites them.
HPCJobState Running(std::string id, std::string cancel_state = "", bool ambiguous = false) {
  return J(std::move(id), [&](HPCJobState& j) {
    j.stage_name = "s";
    j.scheduler_type = "lsf";
    j.native_status = "RUN";
    j.normalized_status = "running";
    j.cancel_state = cancel_state;
    j.cancel_attempt_ambiguous = ambiguous;
    if (!cancel_state.empty()) j.cancel_requested_at = Time::FromUnix(100);
    if (cancel_state == "command_succeeded") j.cancel_command_at = Time::FromUnix(200);
  });
}

// Each row gives a record, a bkill answer and the record expected after one attempt. The rows with
// the same "not found" answer differ only in the prior state: from an empty one it is a failure,
// from "command_succeeded" a success whose text is kept. The two rows with an ended context differ
// only in the prior ambiguity, which must come out as it went in.
TEST_F(CancellationTest, OneAttemptMovesTheRecordAsTheSchedulerAnswers) {
  struct Case {
    std::string name;
    HPCJobState before;
    std::string err;  // the bkill answer on stderr
    int rc;
    bool cancel_ctx;
    std::string want_error;  // "" for success; else the error text
    std::string want_state;
    bool want_ambiguous;
    std::string want_cancel_error;
    // Also tells whether an attempt is expected in the outcome, since both depend on the command
    // reaching the executor.
    bool want_ran;
  } cases[] = {
      {"accepted", Running("4711"), "", 0, false, "", "command_succeeded", false, "", true},
      {"first not found is a failure", Running("4711"), std::string(kNotFound), 255, false,
       "Job <4711> is not found", "cancel_requested", false, "Job <4711> is not found", true},
      {"not found after a success is idempotent", Running("4711", "command_succeeded"),
       std::string(kNotFound), 255, false, "", "command_succeeded", false,
       "Job <4711> is not found", true},
      {"repeated success keeps the state", Running("4711", "command_succeeded"), "", 0, false, "",
       "command_succeeded", false, "", true},
      {"repeated failure keeps the state", Running("4711", "command_succeeded"),
       "User permission denied\n", 255, false, "User permission denied", "command_succeeded", false,
       "User permission denied", true},
      {"context ended before the start keeps the prior ambiguity",
       Running("4711", "cancel_requested", true), "", 0, true,
       "scheduler cancellation not started because context already ended: context canceled",
       "cancel_requested", true,
       "scheduler cancellation not started because context already ended: context canceled", false},
      {"context ended before the start, not ambiguous", Running("4711"), "", 0, true,
       "scheduler cancellation not started because context already ended: context canceled",
       "cancel_requested", false,
       "scheduler cancellation not started because context already ended: context canceled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run this once before the body; the further call gives every row its
    // own records, so no row sees what the one before it saved.
    SetUp();
    Forget("bkill");
    Track({c.before});
    Answer("bkill", "", c.err, c.rc);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Ends the context before the attempt begins, which leads to the unstarted path and not to the
    // ambiguous one.
    if (c.cancel_ctx) cancel();
    HPCCancelOutcome out = CancelJobAwaitingConfirmation(tracker.get(), ctx, "4711");
    cancel();
    if (c.want_error.empty()) {
      EXPECT_TRUE(out.status) << out.status.error().message();
    } else {
      ASSERT_FALSE(out.status);
      EXPECT_NE(out.status.error().message().find(c.want_error), std::string::npos)
          << out.status.error().message();
    }
    EXPECT_EQ(Ran("bkill"), c.want_ran);
    EXPECT_EQ(out.attempt.has_value(), c.want_ran);
    if (out.attempt) {
      // The rendered line is the quoted program path from bin_path followed by the job id.
      EXPECT_EQ(out.attempt->command, shellcmd::QuoteArg(dir_.path() + "/bkill") + " 4711");
      ASSERT_TRUE(out.attempt->result);
      EXPECT_EQ(out.attempt->result->exit_code, c.rc);
    }
    auto stored = f->Reload()->hpc_jobs.at("4711");
    EXPECT_EQ(stored.cancel_state, c.want_state);
    EXPECT_EQ(stored.cancel_attempt_ambiguous, c.want_ambiguous);
    EXPECT_NE(stored.cancel_error.find(c.want_cancel_error), std::string::npos)
        << stored.cancel_error;
    // find("") matches at position 0 of any string, so the check above proves nothing for an empty
    // expectation; this one makes sure an old error is gone.
    if (c.want_cancel_error.empty()) {
      EXPECT_EQ(stored.cancel_error, "");
    }
    // The request time and the first success time are set once.
    if (!c.before.cancel_requested_at.IsZero()) {
      EXPECT_EQ(stored.cancel_requested_at, c.before.cancel_requested_at);
    }
    EXPECT_FALSE(stored.cancel_requested_at.IsZero());
    if (!c.before.cancel_command_at.IsZero()) {
      EXPECT_EQ(stored.cancel_command_at, c.before.cancel_command_at);
    }
    // Ties the two fields together: the command time is set exactly when the state is
    // "command_succeeded", so a failed first attempt must leave it unset.
    EXPECT_EQ(stored.cancel_command_at.IsZero(), c.want_state != "command_succeeded");
    // The audit is saved before the command, also when it never starts.
    EXPECT_EQ(stored.last_cancel_logical_binary, "bkill");
    EXPECT_EQ(stored.last_cancel_resolved_binary, dir_.path() + "/bkill");
    EXPECT_EQ(stored.last_cancel_args, std::vector<std::string>{"4711"});
    EXPECT_EQ(stored.last_cancel_timeout_millis, 60000);
    // A job whose cancel the scheduler accepted stays active until confirmed.
    EXPECT_EQ(tracker->AllActiveJobs().size(), 1u);
  }
}

// Covers the exits before the first save: an unknown id, a job that has ended, a job of another
// scheduler and a missing tracker. None may write to the state or start bkill.
TEST_F(CancellationTest, RefusalsLeaveTheRecordAlone) {
  HPCJobState done = Running("4712");
  done.native_status = "DONE";
  done.normalized_status = "completed";
  // Still running, so that only the scheduler type can be the reason for its refusal.
  HPCJobState other = Running("4713");
  other.scheduler_type = "slurm";
  Track({Running("4711"), done, other});
  // Counted after Track(), so the comparison at the end covers the refused attempts alone.
  const int saves = f->saves;
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"9", "job is not tracked"},
      {"4712", "job 4712 is already terminal (DONE)"},
      {"4713", "persisted scheduler type \"slurm\" conflicts with active backend \"lsf\""},
  };
  for (const Case& c : cases) {
    HPCCancelOutcome out =
        CancelJobAwaitingConfirmation(tracker.get(), Context::Background(), c.id);
    ASSERT_FALSE(out.status) << c.id;
    EXPECT_EQ(out.status.error().message(), c.want);
    EXPECT_FALSE(out.attempt);
  }
  // The text alone would not show the kind, which is what callers can branch on.
  EXPECT_EQ(hpc::AsSchedulerError(
                CancelJobAwaitingConfirmation(tracker.get(), Context::Background(), "4712")
                    .status.error())
                ->kind,
            "cancel_failed");
  EXPECT_EQ(
      CancelJobAwaitingConfirmation(nullptr, Context::Background(), "1").status.error().message(),
      "scheduler tracker is not configured");
  EXPECT_EQ(f->saves, saves);
  EXPECT_FALSE(Ran("bkill"));
}

TEST_F(CancellationTest, AFailedSaveBeforeTheCommandStopsTheAttempt) {
  const char* wants[] = {"persist cancellation request: write state file: disk full",
                         "persist cancellation audit: write state file: disk full",
                         "persist ambiguous cancellation attempt: write state file: disk full"};
  // The index picks the save that fails: 0 is the request, 1 the audit, 2 the ambiguity mark. With
  // 1, the first save goes through and the second returns "disk full". Each must stop the attempt,
  // or a command could run without a record of it.
  for (int failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(wants[failing]);
    SetUp();
    Forget("bkill");
    Track({Running("4711")});
    int save = 0;
    // Installed after Track(), so the count starts with the attempt's own first save. The lambda
    // refers to locals of this turn; the next SetUp() replaces the state before they could be used
    // again.
    f->state->SetStateFileWriter([&](const std::string& path, std::string_view data, mode_t mode) {
      if (save++ == failing) return Status(Fail("disk full"));
      return internal::atomicfile::Write(path, data, mode);
    });
    HPCCancelOutcome out =
        CancelJobAwaitingConfirmation(tracker.get(), Context::Background(), "4711");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), wants[failing]);
    EXPECT_FALSE(out.attempt);
    EXPECT_FALSE(Ran("bkill"));
  }
}

// A lost outcome is retried by the resumption, which takes "not found" for
// the end of a job that was already being killed.
TEST_F(CancellationTest, ATimedOutCommandIsAmbiguousAndTheResumptionSettlesIt) {
  // Must come before Track(), which hands the backend to the tracker.
  UseCommandTimeout(1s);
  Track({Running("4711")});
  Sleepy("bkill");
  HPCCancelOutcome out =
      CancelJobAwaitingConfirmation(tracker.get(), Context::Background(), "4711");
  ASSERT_FALSE(out.status);
  const hpc::SchedulerError* se = hpc::AsSchedulerError(out.status.error());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->kind, "scheduler_unavailable");
  // Retryable, because a lost answer says nothing against trying again.
  EXPECT_TRUE(se->retryable);
  EXPECT_EQ(se->message,
            "scheduler cancellation timed out after command started; outcome is unknown and will "
            "be reconciled");
  auto stored = f->Reload()->hpc_jobs.at("4711");
  EXPECT_EQ(stored.cancel_state, "cancel_requested");
  EXPECT_TRUE(stored.cancel_attempt_ambiguous);
  EXPECT_EQ(stored.cancel_error, se->message);

  // A crash: a new tracker from what was saved.
  UseCommandTimeout(60s);
  tracker = NewHPCJobTrackerWithState(exec.get(), f->run.get(), f->state.get(), backend_.get(), {});
  // Puts the answering program back in place of the sleeper, or the resumption would wait for the
  // sleeper too.
  Write(dir_.path() + "/bkill", hpc::testing_tools::kFakeTool);
  Answer("bkill", "", kNotFound, 255);
  // Succeeds only because the stored flag makes this a resuming attempt; on a fresh request the
  // same answer is a failure.
  ASSERT_TRUE(ResumePendingCancellations(tracker.get(), Context::Background()));
  stored = f->Reload()->hpc_jobs.at("4711");
  EXPECT_EQ(stored.cancel_state, "command_succeeded");
  EXPECT_FALSE(stored.cancel_attempt_ambiguous);
  // The scheduler's words are kept although the attempt counts as a success, so the record shows
  // why.
  EXPECT_EQ(stored.cancel_error, "Job <4711> is not found");
}

// Six records cover the selection. Job 10 has ended but is ambiguous, 12 is requested and running,
// 13 was accepted but not confirmed: these are tried. Job 11 has ended without ambiguity, 14 is
// confirmed and 15 was never asked to stop: these are left out.
TEST_F(CancellationTest, ResumptionPicksPendingRecordsAndKeepsGoingAfterAFailure) {
  HPCJobState done_ambiguous = Running("10", "cancel_requested", true);
  done_ambiguous.native_status = "DONE";
  done_ambiguous.normalized_status = "completed";
  HPCJobState done_requested = Running("11", "cancel_requested");
  done_requested.native_status = "DONE";
  done_requested.normalized_status = "completed";
  HPCJobState confirmed = Running("14", "confirmed");
  Track({done_ambiguous, done_requested, Running("12", "cancel_requested"),
         Running("13", "command_succeeded"), confirmed, Running("15")});
  // Every bkill fails, so every attempted record says so in cancel_error.
  Answer("bkill", "", "User permission denied\n", 255);
  Status st = ResumePendingCancellations(tracker.get(), Context::Background());
  // The error comes back only after the loop, so it must not be read as a sign that the later jobs
  // were skipped.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "User permission denied");
  auto stored = f->Reload()->hpc_jobs;
  for (const char* attempted : {"10", "12", "13"}) {
    EXPECT_EQ(stored.at(attempted).cancel_error, "User permission denied") << attempted;
  }
  for (const char* skipped : {"11", "14", "15"}) {
    EXPECT_EQ(stored.at(skipped).cancel_error, "") << skipped;
    // The audit is written before any command, so an empty one shows that no attempt got that far
    // for this record.
    EXPECT_EQ(stored.at(skipped).last_cancel_logical_binary, "") << skipped;
  }
  EXPECT_EQ(stored.at("13").cancel_state, "command_succeeded");
  // The last bkill named job 13: the loop ran to the end in id order.
  EXPECT_EQ(Read(dir_.path() + "/bkill.args").substr(Read(dir_.path() + "/bkill.args").find('\n')),
            "\n13\n");
}

// bkill accepted, the job is still listed running, then bjobs shows EXIT:
// only then is the cancellation confirmed.
TEST_F(CancellationTest, BulkCancelThenSyncConfirmsThenFinaliserSettlesTheRest) {
  Track({Running("4711"), Running("4712")});
  SchedulerStateSyncer syncer(tracker.get(), exec.get(), {}, backend_.get(), nullptr);
  // The same text serves both jobs; on exit code 0 the attempt does not look at the output.
  Answer("bkill", "Job <4711> is being terminated\n");
  ASSERT_TRUE(tracker->CancelAll(Context::Background()));
  EXPECT_EQ(tracker->TrackedJob("4711")->cancel_state, "command_succeeded");
  EXPECT_EQ(tracker->TrackedJob("4712")->cancel_state, "command_succeeded");
  // Accepted is not ended, so both jobs still count as active.
  EXPECT_EQ(tracker->AllActiveJobs().size(), 2u);

  // One complete listing with different answers: 4711 has exited and becomes confirmed, 4712 still
  // runs and stays accepted.
  Answer("bjobs", "4711|align|EXIT|130\n4712|align|RUN|-\n");
  (void)syncer.SyncAll(Context::Background());
  auto first = tracker->TrackedJob("4711");
  EXPECT_EQ(first->cancel_state, "confirmed");
  EXPECT_EQ(first->normalized_status, "cancelled");
  EXPECT_EQ(first->native_status, "EXIT");
  EXPECT_EQ(tracker->TrackedJob("4712")->cancel_state, "command_succeeded");
  EXPECT_EQ(tracker->AllActiveJobs().size(), 1u);

  // Settles 4712 without another listing, although it was last seen running: the accepted command
  // is enough for the finaliser.
  tracker->FinalizeAcceptedCancellations();
  auto second = f->Reload()->hpc_jobs.at("4712");
  EXPECT_EQ(second.cancel_state, "confirmed");
  EXPECT_EQ(second.native_status, "EXIT");
  EXPECT_EQ(second.normalized_status, "cancelled");
  EXPECT_TRUE(tracker->AllActiveJobs().empty());
}

TEST_F(CancellationTest, LSFBulkCancelAttemptsEveryJobAndReturnsTheFirstError) {
  Track({Running("1"), Running("2")});
  // Fails for job 1 only.
  Write(dir_.path() + "/bkill",
        "#!/bin/bash\nif [ \"$1\" = 1 ]; then echo 'User permission denied' >&2; exit 255; fi\n");
  Status st = tracker->CancelAll(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "User permission denied");
  auto stored = f->Reload()->hpc_jobs;
  EXPECT_EQ(stored.at("1").cancel_state, "cancel_requested");
  EXPECT_EQ(stored.at("1").cancel_error, "User permission denied");
  EXPECT_EQ(stored.at("2").cancel_state, "command_succeeded");
  // A record left in cancel_requested is not finalised.
  tracker->FinalizeAcceptedCancellations();
  EXPECT_EQ(tracker->TrackedJob("1")->cancel_state, "cancel_requested");
  EXPECT_EQ(tracker->TrackedJob("2")->cancel_state, "confirmed");
}

// Runs the fixture with the Slurm driver, whose profile does not confirm cancellations, so a bulk
// cancel takes the direct path.
class DirectCancellationTest : public CancellationTest {
 public:
  DirectCancellationTest() : CancellationTest(hpc::slurm::New(), {"scancel"}) {}
};

// Only "COMPLETED" is normalised to "completed"; every other status passed in counts as running.
// No cancel field is set, so a later value must come from the code under test.
HPCJobState SlurmJob(std::string id, std::string status = "RUNNING") {
  return J(std::move(id), [&](HPCJobState& j) {
    j.stage_name = "s";
    j.native_status = status;
    j.normalized_status = status == "COMPLETED" ? "completed" : "running";
  });
}

// The same jobs are cancelled twice: first with a failing scancel, which must change none of them,
// then with a succeeding one, which must change all active ones.
TEST_F(DirectCancellationTest, OneCommandForAllActiveJobsOrNothingChanges) {
  Track({SlurmJob("30"), SlurmJob("4"), SlurmJob("200"), SlurmJob("5", "COMPLETED")});
  Answer("scancel", "", "scancel: error: Invalid job id specified\n", 1);
  Status st = tracker->CancelAll(Context::Background());
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the diagnostic after it is left to the driver.
  EXPECT_EQ(st.error().message().rfind("scancel exit code 1: ", 0), 0u) << st.error().message();
  for (const HPCJobState& j : tracker->AllJobs()) EXPECT_NE(j.normalized_status, "cancelled");
  // Byte order of ids, the finished job left out.
  EXPECT_EQ(Recorded("scancel").substr(Recorded("scancel").find('\n')), "\n200\n30\n4\n");

  Answer("scancel", "");
  ASSERT_TRUE(tracker->CancelAll(Context::Background()));
  auto stored = f->Reload()->hpc_jobs;
  // On exit 0 the jobs go straight to their final status, with no "command_succeeded" in between
  // and no listing needed.
  for (const char* id : {"200", "30", "4"}) {
    EXPECT_EQ(stored.at(id).normalized_status, "cancelled") << id;
    EXPECT_EQ(stored.at(id).native_status, "CANCELLED") << id;
    EXPECT_EQ(stored.at(id).last_cancel_logical_binary, "scancel") << id;
    EXPECT_EQ(stored.at(id).last_cancel_timeout_millis, 60000) << id;
  }
  EXPECT_EQ(stored.at("5").native_status, "COMPLETED");
  // Nothing active: nothing runs.
  Forget("scancel");
  ASSERT_TRUE(tracker->CancelAll(Context::Background()));
  EXPECT_FALSE(Ran("scancel"));
  tracker->FinalizeAcceptedCancellations();  // not LSF: changes nothing
  EXPECT_EQ(tracker->TrackedJob("4")->cancel_state, "");
}

// Builds its trackers by hand, as Track() would always supply both an executor and a backend. The
// job is active, since an empty list would succeed before either is needed.
TEST_F(DirectCancellationTest, NoExecutorOrNoBackendIsRefusedWithoutACommand) {
  f->run->hpc_jobs["1"] = SlurmJob("1");
  auto no_exec =
      NewHPCJobTrackerWithState(nullptr, f->run.get(), f->state.get(), backend_.get(), {});
  EXPECT_EQ(no_exec->CancelAll(Context::Background()).error().message(),
            "scheduler executor is not configured");
  auto no_backend =
      NewHPCJobTrackerWithState(exec.get(), f->run.get(), f->state.get(), nullptr, {});
  EXPECT_EQ(no_backend->CancelAll(Context::Background()).error().message(),
            "scheduler backend is not configured");
  EXPECT_FALSE(Ran("scancel"));
  // Without a tracker there is nothing to cancel, which counts as success here, unlike the
  // single-job call, which refuses it.
  EXPECT_TRUE(CancelAllTrackedJobs(nullptr, Context::Background()));
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

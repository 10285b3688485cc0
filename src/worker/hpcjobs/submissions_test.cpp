/*
 * Drives submission records, the idempotency set and the watchdog through their public calls,
 * checking the run in memory and, for most store operations, how often state was saved. The usual
 * path is to place a record straight into the run, perform one operation through an
 * HPCSubmissionStore built on the fixture's run and state manager, and read the record back by its
 * token. Disk errors come from the fixture's fail_saves. Time comes from a fake clock that moves
 * when a test advances it, so a test lets the watchdog fall asleep on that clock before moving it.
 */
#include "worker/hpcjobs/submissions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "hpc/lsf/driver.h"
#include "hpc/slurm/driver.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_logger.h"
#include "worker/hpcjobs/test_support.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {
namespace {

using namespace std::chrono_literals;
using pipeline::HPCSubmissionState;
using testsupport::J;
using testsupport::RunFixture;

// Has the shape NewHPCSubmissionToken produces, 32 lower-case hex characters. The error texts in
// the transition table are built from it, so operations and expectations stay in step.
const std::string kTok = "0123456789abcdef0123456789abcdef";

// Builds a record whose fixed fields are the same everywhere, so a test names just the values it
// is about. The job id is empty by default; a record placed as "submitted" needs one passed in.
HPCSubmissionState Sub(std::string token, std::string state, std::string stage = "s",
                       std::string key = "k", std::string job_id = "") {
  HPCSubmissionState s;
  s.token = std::move(token);
  s.stage_name = std::move(stage);
  s.scheduler_type = "slurm";
  s.idempotency_key = std::move(key);
  s.effective_job_name = "job";
  s.started_at = "2026-01-02T03:04:05.5Z";
  s.state = std::move(state);
  s.job_id = std::move(job_id);
  return s;
}

TEST(IdempotencyStoreTest, SeedsFromSubmissionsAndJobs) {
  RunFixture f(nullptr);
  // A failed submission leaves no job behind, so its pair must stay free for another attempt.
  f.run->hpc_submissions["a"] = Sub("a", "failed", "s", "failed-key");
  // The scheduler may hold this job, so the pair has to block a second submission.
  f.run->hpc_submissions["b"] = Sub("b", "submission_unknown", "s", "unknown-key");
  // An open submission would normally block its key, but without a stage there is no pair to
  // store.
  f.run->hpc_submissions["c"] = Sub("c", "submitting", "", "no-stage");
  // Jobs are seeded whatever their status: a completed one still blocks its key, otherwise
  // finished work could be submitted twice.
  f.run->hpc_jobs["1"] = J("1", [](auto& j) {
    j.stage_name = "s";
    j.idempotency_key = "done-key";
    j.normalized_status = "completed";
  });
  // This job has a stage but no key. The case {"s", ""} below proves that no pair with an empty
  // key was made from it.
  f.run->hpc_jobs["2"] = J("2", [](auto& j) { j.stage_name = "s"; });
  IdempotencyStore store(f.run.get());
  struct Case {
    std::string stage, key;
    bool exists;
  } cases[] = {{"s", "failed-key", false}, {"s", "unknown-key", true}, {"", "no-stage", false},
               {"s", "done-key", true},    {"t", "done-key", false},   {"s", "", false}};
  for (const Case& c : cases) EXPECT_EQ(store.Exists(c.stage, c.key), c.exists) << c.key;
  // The same key was seeded under stage "s" and was absent under "t", so pairs are compared as a
  // whole and not by key alone.
  store.Put("t", "done-key");
  EXPECT_TRUE(store.Exists("t", "done-key"));
  store.Delete("t", "done-key");
  EXPECT_FALSE(store.Exists("t", "done-key"));
  EXPECT_FALSE(IdempotencyStore(nullptr).Exists("s", "unknown-key"));
}

// In the first row 90 minutes are 5400 s, times 2 nodes, times 1 because 0 tasks count as 1, times
// 8 CPUs: 86400. The row of zero counts shrinks to 1 minute x 60 = 60. A walltime of 0 or -5 gives
// 0 whatever the counts are.
TEST(EstimateHPCCoreSecondsTest, Table) {
  struct Case {
    int64_t walltime, nodes, tasks, cpus, want;
  } cases[] = {{90, 2, 0, 8, 86400},
               {0, 4, 4, 4, 0},
               {-5, 1, 1, 1, 0},
               {1, 0, 0, 0, 60},
               {10, 3, 2, 1, 3600}};
  for (const Case& c : cases) {
    hpc::HPCJobSpec spec;
    spec.walltime_minutes = c.walltime;
    spec.nodes = c.nodes;
    spec.ntasks_per_node = c.tasks;
    spec.cpus_per_task = c.cpus;
    EXPECT_EQ(EstimateHPCCoreSeconds(&spec), c.want);
  }
  EXPECT_EQ(EstimateHPCCoreSeconds(nullptr), 0);
}

// Drops the changed flag so that ReconcileSubmitted fits the table's Status operations. An
// unchanged record therefore counts as success here, and the state column tells the two apart.
Status Reconcile(HPCSubmissionStore& s, const std::string& job_id) {
  auto changed = s.ReconcileSubmitted(kTok, job_id, Time::FromUnix(5));
  if (!changed) return Fail(changed.error());
  return {};
}

// One step of the state machine, from a record in `from`.
TEST(HPCSubmissionStoreTest, TransitionTable) {
  // The state and job id columns hold what must be in the run afterwards, for refused operations
  // too, where they repeat the starting values.
  struct Case {
    std::string name, from, from_job;
    std::function<Status(HPCSubmissionStore&)> op;
    std::string err;  // empty: success
    std::string state, job_id;
  } cases[] = {
      {"submit", "submitting", "", [](auto& s) { return s.PersistSubmitted(kTok, "77"); }, "",
       "submitted", "77"},
      {"late result after unknown", "submission_unknown", "",
       [](auto& s) { return s.PersistSubmitted(kTok, "77"); }, "", "submitted", "77"},
      {"same id again", "submitted", "77", [](auto& s) { return s.PersistSubmitted(kTok, "77"); },
       "", "submitted", "77"},
      {"other id late", "submitted", "77", [](auto& s) { return s.PersistSubmitted(kTok, "78"); },
       "persist HPC submission \"" + kTok +
           "\" result: submission reconciliation recovered job ID 77 but the late scheduler result "
           "returned 78",
       "submitted", "77"},
      {"failed takes no id", "failed", "", [](auto& s) { return s.PersistSubmitted(kTok, "77"); },
       "persist HPC submission \"" + kTok + "\" result: persist HPC submission \"" + kTok +
           "\" result: state \"failed\" cannot accept job ID",
       "failed", ""},
      {"fail", "submitting", "", [](auto& s) { return s.Transition(kTok, Sub(kTok, "failed")); },
       "", "failed", ""},
      {"submitted to failed refused", "submitted", "77",
       [](auto& s) { return s.Transition(kTok, Sub(kTok, "failed")); },
       "persist HPC submission \"" + kTok + "\" in state \"failed\": transition HPC submission \"" +
           kTok + "\": state \"submitted\" cannot transition to \"failed\"",
       "submitted", "77"},
      {"unknown to failed refused", "submission_unknown", "",
       [](auto& s) { return s.Transition(kTok, Sub(kTok, "failed")); },
       "persist HPC submission \"" + kTok + "\" in state \"failed\": transition HPC submission \"" +
           kTok + "\": state \"submission_unknown\" cannot transition to \"failed\"",
       "submission_unknown", ""},
      {"mark unknown", "submitting", "",
       [](auto& s) { return MarkSubmissionUnknown(s, kTok, "lost"); }, "", "submission_unknown",
       ""},
      {"mark unknown on submitted", "submitted", "77",
       [](auto& s) { return MarkSubmissionUnknown(s, kTok, "lost"); }, "", "submitted", "77"},
      {"reconcile", "submission_unknown", "", [](auto& s) { return Reconcile(s, "90"); }, "",
       "submitted", "90"},
      {"reconcile on submitting", "submitting", "", [](auto& s) { return Reconcile(s, "90"); }, "",
       "submitting", ""},
      {"reconcile conflict", "submitted", "77", [](auto& s) { return Reconcile(s, "90"); },
       "persist reconciled HPC submission \"" + kTok + "\": reconcile HPC submission \"" + kTok +
           "\": scheduler IDs conflict (77, 90)",
       "submitted", "77"},
      {"missing token", "submitting", "", [](auto& s) { return s.PersistSubmitted("other", "1"); },
       "persist HPC submission \"other\" result: persist HPC submission \"other\" result: token "
       "not found",
       "submitting", ""},
  };
  // Each case gets its own fixture, so the save counter covers exactly one operation. Importing
  // the record directly does not count as a save.
  for (const Case& c : cases) {
    RunFixture f(nullptr);
    HPCSubmissionState rec = Sub(kTok, c.from, "s", "k", c.from_job);
    ASSERT_TRUE(f.run->ImportHPCSubmission(rec)) << c.name;
    HPCSubmissionStore store(f.run.get(), f.state.get());
    Status st = c.op(store);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      // One save is expected even when the record stays as it was, as for "same id again" or
      // "reconcile on submitting": the mutation succeeds, and a successful mutation is written
      // out.
      EXPECT_EQ(f.saves, 1) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      // The whole text is compared, wrapping included. A refusal from "failed" carries the
      // "persist HPC submission" prefix twice, while a job id conflict carries it once.
      EXPECT_EQ(st.error().message(), c.err) << c.name;
      // A refused mutation returns its error before the state is written, so the counter stays at
      // zero.
      EXPECT_EQ(f.saves, 0) << c.name;
    }
    auto [now, found] = f.run->HPCSubmission(kTok);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(now.state, c.state) << c.name;
    EXPECT_EQ(now.job_id, c.job_id) << c.name;
  }
}

TEST(HPCSubmissionStoreTest, FlagsSayWhetherARecordChanged) {
  RunFixture f(nullptr);
  ASSERT_TRUE(f.run->ImportHPCSubmission(Sub(kTok, "submitted", "s", "k", "77")));
  HPCSubmissionStore store(f.run.get(), f.state.get());
  // The dereference reads the changed flag. Testing the Result without it would only tell success
  // from error.
  EXPECT_FALSE(*store.MarkUnknown(kTok, "x"));
  EXPECT_EQ(f.saves, 1);  // saved unchanged
  // Reconciling to the id already stored is success without a change; the table shows that a
  // different id, 90 against 77, is an error.
  EXPECT_FALSE(*store.ReconcileSubmitted(kTok, "77", Time::FromUnix(1)));
  EXPECT_FALSE(*store.UpdateReconcileIfUnknown(kTok, Time::FromUnix(1), nullptr));
  // The record is "submitted", so the conditional stamp must leave the reconcile time empty.
  EXPECT_TRUE(f.run->HPCSubmission(kTok).first.last_reconcile_at.empty());
}

TEST(HPCSubmissionStoreTest, AFailedSaveRollsBack) {
  RunFixture f(nullptr);
  HPCSubmissionStore store(f.run.get(), f.state.get());
  // Makes just the next save fail. The counter has to be set again before each failure wanted
  // below.
  f.fail_saves = 1;
  Status created = store.Create(Sub(kTok, "submitting"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "persist HPC submission \"" + kTok +
                "\" in state \"submitting\": write state file: disk full");
  // There was no earlier record to put back, so rolling back a create removes the token
  // altogether. That is what lets the same token be created again next.
  EXPECT_FALSE(f.run->HPCSubmission(kTok).second);

  ASSERT_TRUE(store.Create(Sub(kTok, "submitting")));
  f.fail_saves = 1;
  // Here the Result itself is false, which means an error and not "unchanged".
  EXPECT_FALSE(store.MarkUnknown(kTok, "lost"));
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.state, "submitting");
  // The reloaded run must agree with memory; otherwise a restart would see another state than the
  // one the worker went on with.
  EXPECT_EQ(f.Reload()->hpc_submissions.at(kTok).state, "submitting");

  // Reconcile stamps: with a cause, then without one.
  ASSERT_TRUE(store.MarkUnknown(kTok, "lost"));
  Error cause("bjobs failed");
  // The second argument is nanoseconds: 10 s and 5 ns become 00:00:10.000000005 in the stored
  // text.
  ASSERT_TRUE(store.UpdateReconcile(kTok, Time::FromUnix(10, 5), &cause));
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.last_error, "bjobs failed");
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.last_reconcile_at, "1970-01-01T00:00:10.000000005Z");
  f.fail_saves = 1;
  // Without a cause this call would clear last_error. The failed save must bring the old text
  // back, and the repeat below then clears it for good.
  EXPECT_FALSE(store.UpdateReconcile(kTok, Time::FromUnix(20), nullptr));
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.last_error, "bjobs failed");
  ASSERT_TRUE(store.UpdateReconcile(kTok, Time::FromUnix(20), nullptr));
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.last_error, "");
}

// One missing pointer is enough to refuse; here the run is present and the state manager is not.
TEST(HPCSubmissionStoreTest, AnUnconfiguredStoreRefusesEverything) {
  RunFixture f(nullptr);
  HPCSubmissionStore store(f.run.get(), nullptr);
  const std::string want = "durable HPC submission state is not configured";
  EXPECT_EQ(store.Create(Sub(kTok, "submitting")).error().message(), want);
  EXPECT_EQ(store.PersistSubmitted(kTok, "1").error().message(), want);
  EXPECT_EQ(store.MarkUnknown(kTok, "x").error().message(), want);
  EXPECT_EQ(store.UpdateReconcile(kTok, Time::FromUnix(1), nullptr).error().message(), want);
  // The refusal comes before the run is touched, so no record exists in memory that could never be
  // saved.
  EXPECT_FALSE(f.run->HPCSubmission(kTok).second);
}

TEST(SubmissionPersistenceGuidanceTest, NamesTheError) {
  EXPECT_EQ(SubmissionPersistenceGuidance(Error("boom")),
            "scheduler submission state could not be durably persisted: boom; quota and "
            "idempotency are retained because scheduler launch state cannot be changed safely. An "
            "operator must inspect the worker state file and scheduler before retrying");
}

// Shares one run, clock and store between the test thread and the watchdog threads. The store
// keeps raw pointers into f, so f is declared before it and destroyed after it.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : f(nullptr) {
    store = std::make_shared<HPCSubmissionStore>(f.run.get(), f.state.get());
  }
  // Arms a watchdog for a record in `state`; the reconcile function counts.
  void Arm(const std::string& state, const Context& ctx, bool with_reconcile = true) {
    ASSERT_TRUE(
        f.run->ImportHPCSubmission(Sub(kTok, state, "s", "k", state == "submitted" ? "77" : "")));
    // Left empty when no reconcile function is wanted, which the watchdog takes as "mark only".
    ReconcileFunc reconcile;
    if (with_reconcile) {
      reconcile = [this](const Context&) -> Status {
        ++reconciles;
        return {};
      };
    }
    ASSERT_TRUE(StartSubmissionWatchdog(group, ctx, store, kTok, 30s, &clock, reconcile));
  }
  std::string State() { return f.run->HPCSubmission(kTok).first.state; }

  RunFixture f;
  ::korvanth::testing::FakeClock clock;
  std::shared_ptr<HPCSubmissionStore> store;
  // Atomic because the watchdog thread increments it while the test thread owns the fixture.
  std::atomic<int> reconciles{0};
  util::ThreadGroup group;  // last: joined before the rest goes
};

TEST_F(WatchdogTest, FiresAtTheSubmitTimeoutPlusFiveSeconds) {
  Arm("submitting", Context::Background(), /*with_reconcile=*/false);
  // The thread must be asleep before the clock moves. If the clock moved first, the deadline would
  // be counted from the later time and the watchdog would not fire when expected.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // The deadline is 30 s + 5 s = 35 s. At 34.999 s the thread must still be waiting, and the last
  // millisecond releases it.
  clock.Advance(34s + 999ms);
  EXPECT_EQ(group.Running(), 1u);
  EXPECT_EQ(State(), "submitting");
  clock.Advance(1ms);
  // Joins the thread, so the reads below see the finished mark and do not race with it.
  group.Wait();
  EXPECT_EQ(State(), "submission_unknown");
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.last_error, kWatchdogReason);
}

TEST_F(WatchdogTest, AnEndedContextLeavesTheRecordAlone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before arming: the watchdog has to end without the clock ever moving, or the wait
  // below would hang.
  cancel();
  Arm("submitting", ctx);
  group.Wait();
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  store = std::make_shared<HPCSubmissionStore>(f.run.get(), f.state.get());
  // Called directly because Arm would import the record again, and the one from the first half is
  // still in the run. This half cancels a watchdog that is already asleep.
  ASSERT_TRUE(StartSubmissionWatchdog(group, ctx2, store, kTok, 30s, &clock, nullptr));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel2();
  group.Wait();
  // Passes the 35 s deadline to show that nothing is left to fire.
  clock.Advance(60s);
  EXPECT_EQ(State(), "submitting");
  // Zero saves is stricter than an unchanged state, since MarkUnknown saves even when it changes
  // nothing.
  EXPECT_EQ(f.saves, 0);
}

TEST_F(WatchdogTest, ReconcilesOnlyARecordThatIsUnknownWhenItFires) {
  struct Case {
    std::string state;
    std::string want_state;
    int reconciles;
  } cases[] = {{"submitting", "submission_unknown", 1},
               {"submitted", "submitted", 0},
               {"submission_unknown", "submission_unknown", 1}};
  for (const Case& c : cases) {
    // Rolling back to no previous record removes the token, so that Arm can import this case's
    // record.
    f.run->RollbackHPCSubmission(kTok, std::nullopt);
    reconciles = 0;
    Arm(c.state, Context::Background());
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(35s);
    group.Wait();
    EXPECT_EQ(State(), c.want_state) << c.state;
    // The record's state decides and not whether the mark changed it: a record already
    // "submission_unknown" is reconciled, a "submitted" one is not.
    EXPECT_EQ(reconciles, c.reconciles) << c.state;
    if (c.state == "submitted") {
      EXPECT_EQ(f.run->HPCSubmission(kTok).first.job_id, "77");
    }
  }
}

TEST_F(WatchdogTest, AFailedMarkIsLoggedAndDoesNotReconcile) {
  ::korvanth::testing::RootCapture capture;
  f.fail_saves = 1;
  Arm("submitting", Context::Background());
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(35s);
  group.Wait();
  EXPECT_EQ(State(), "submitting");
  // The failed save rolled the record back to "submitting", so there is no unknown submission to
  // reconcile.
  EXPECT_EQ(reconciles, 0);
  bool warned = false;
  for (const auto& r : capture.log().Records()) {
    if (r.message == "mark scheduler submission unknown after watchdog") {
      warned = true;
      EXPECT_EQ(r.pairs.at("submission_token"), kTok);
    }
  }
  EXPECT_TRUE(warned);
}

TEST(SubmissionTokenTest, ThirtyTwoLowerHexCharacters) {
  auto a = NewHPCSubmissionToken();
  auto b = NewHPCSubmissionToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // npos means that no character outside the lower-case hex digits was found.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  // Two draws of 32 hex digits, 128 bits, are equal with negligible probability.
  EXPECT_NE(*a, *b);
}

TEST(RecoveredHPCJobTest, StoredValuesWinButPlannedArrayFieldsStay) {
  RunFixture f(nullptr);
  HPCSubmissionState s = Sub(kTok, "submitted", "s", "k", "5");
  s.planned_job.stage_name = "s";
  s.planned_job.job_name = "planned";
  s.planned_job.array_spec = "1-4";
  s.planned_job.array_expected_count = 4;
  // The run has no job "5" yet, so the result is the planned job with its id and the default
  // statuses.
  auto fresh = RecoveredHPCJob(f.run.get(), "5", s);
  EXPECT_EQ(fresh.job_id, "5");
  EXPECT_EQ(fresh.native_status, "SUBMITTED");
  EXPECT_EQ(fresh.normalized_status, "queued");
  // Sets no array fields, so the planned "1-4" and 4 must survive the merge.
  f.run->hpc_jobs["5"] = J("5", [](auto& j) {
    j.job_name = "stored";
    j.native_status = "RUNNING";
    j.normalized_status = "running";
  });
  auto merged = RecoveredHPCJob(f.run.get(), "5", s);
  EXPECT_EQ(merged.job_name, "stored");
  EXPECT_EQ(merged.native_status, "RUNNING");
  EXPECT_EQ(merged.array_spec, "1-4");
  EXPECT_EQ(merged.array_expected_count, 4);
  // The merge works on a copy; the submission passed in keeps its planned job without an id.
  EXPECT_TRUE(s.planned_job.job_id.empty());
}

TEST(SubmissionReconciliationSupportedTest, OnlyLSF) {
  RunFixture lsf(hpc::lsf::New());
  RunFixture slurm(hpc::slurm::New());
  EXPECT_TRUE(SubmissionReconciliationSupported(lsf.backend.get()));
  EXPECT_FALSE(SubmissionReconciliationSupported(slurm.backend.get()));
  // A null backend is a valid argument and means no reconciliation.
  EXPECT_FALSE(SubmissionReconciliationSupported(nullptr));
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

namespace korvanth::worker::hpcjobs {
namespace {

TEST(TrackerWatchdogsTest, DroppingTheTrackerEndsItsWatchdogsUntouched) {
  // On a clock that stands still the watchdog can end only by being
  // cancelled: the drop returning shows it cancelled and joined it.
  ::korvanth::testing::FakeClock clock;  // outlives the tracker's threads
  RunFixture f(hpc::slurm::New());
  ASSERT_TRUE(f.run->ImportHPCSubmission(Sub(kTok, "submitting")));
  auto tracker = std::make_unique<HPCJobTracker>(nullptr, sandbox::ExecutionContext{}, f.run.get(),
                                                 f.state.get(), f.backend.get());
  auto store = std::make_shared<HPCSubmissionStore>(f.run.get(), f.state.get());
  // The thread runs in the tracker's own group, which is why destroying the tracker has to end it.
  ASSERT_TRUE(StartSubmissionWatchdog(tracker->Watchdogs(), Context::Background(), store, kTok, 30s,
                                      &clock, nullptr));
  ASSERT_TRUE(clock.AwaitSleepers(1, std::chrono::minutes(1)));
  // Run, state manager and backend belong to f and outlive the tracker, so the record can still be
  // read.
  tracker.reset();
  EXPECT_FALSE(clock.AwaitSleepers(1, 0s)) << "the watchdog still waits";
  // Goes past the 35 s deadline: a surviving watchdog would now mark the record and save it.
  clock.Advance(60s);
  EXPECT_EQ(f.run->HPCSubmission(kTok).first.state, "submitting");
  EXPECT_EQ(f.saves, 0);
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

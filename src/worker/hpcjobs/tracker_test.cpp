/*
 * Drives the tracker with the real Slurm and LSF drivers and a state manager that writes into a
 * temporary directory. A typical test seeds the run's hpc_jobs or registers jobs, calls one
 * tracker method, then checks the copy from TrackedJob, the fixture's count of saves and, where
 * persistence matters, the reloaded state.json. The executor is null throughout, so no scheduler
 * command is run. Seeds must be in place before the tracker is built, because its constructor
 * reads the run only once.
 */
#include "worker/hpcjobs/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "hpc/lsf/driver.h"
#include "hpc/slurm/driver.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/hpcjobs/test_support.h"

namespace korvanth::worker::hpcjobs {
namespace {

using pipeline::HPCJobState;
using testsupport::J;
using testsupport::RunFixture;

// Two records differ only in their scheduler type: a blank one, which the tracker fills, and an
// untidy but named one, which it leaves alone.
TEST(HPCJobTrackerTest, SeedsFromTheRunAndFillsBlankSchedulerTypes) {
  RunFixture f(hpc::slurm::New());
  f.run->hpc_jobs["7"] = J("7", [](HPCJobState& j) {
    j.stage_name = "s";
    j.scheduler_type = " ";
  });
  f.run->hpc_jobs["8"] = J("8", [](HPCJobState& j) {
    j.stage_name = "s";
    j.scheduler_type = "SLURM ";
  });
  // Declared after the fixture in each test, so the tracker is destroyed first and its raw
  // pointers into the fixture stay valid.
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  EXPECT_EQ(t.TrackedJob("7")->scheduler_type, "slurm");
  EXPECT_EQ(t.TrackedJob("8")->scheduler_type, "SLURM ");
  EXPECT_EQ(f.run->hpc_jobs["7"].scheduler_type, " ");  // persisted with the next change
  // The stored text keeps its capitals and trailing space; DriverFor normalises it for the
  // comparison, so it does not conflict with "slurm".
  EXPECT_TRUE(t.DriverFor(*t.TrackedJob("8")));
  EXPECT_FALSE(t.Has(""));
  EXPECT_FALSE(t.TrackedJob("9"));
}

// Covers the early return for an empty id and the merge of a second, sparser record over the
// first.
TEST(HPCJobTrackerTest, RegisterMergesAndSavesButIgnoresEmptyIds) {
  RunFixture f(hpc::slurm::New());
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  t.RegisterJob(J("", [](HPCJobState& j) { j.stage_name = "s"; }));
  EXPECT_EQ(f.saves, 0);
  // The return comes before any persisting, so not even an empty state file appears.
  EXPECT_FALSE(std::filesystem::exists(f.state->StateFile()));
  t.RegisterJob(J("5", [](HPCJobState& j) {
    j.stage_name = "s";
    j.job_name = "a";
    j.native_status = "PENDING";
  }));
  // Carries no stage or job name. The merge must take the new status and keep the name "a" from
  // the first registration.
  t.RegisterJob(J("5", [](HPCJobState& j) { j.native_status = "RUNNING"; }));
  // One save for each registration that had an id.
  EXPECT_EQ(f.saves, 2);
  auto job = t.TrackedJob("5");
  EXPECT_EQ(job->job_name, "a");
  EXPECT_EQ(job->native_status, "RUNNING");
  // Neither registration named a scheduler, so this value comes from the backend.
  EXPECT_EQ(job->scheduler_type, "slurm");
  auto stored = f.Reload();
  EXPECT_EQ(stored->hpc_jobs.at("5").native_status, "RUNNING");
}

// Runs each row against a fresh tracker holding one job, and checks the return value, the
// statuses, three counters and the number of saves.
TEST(HPCJobTrackerTest, ObservationsOnSlurm) {
  auto driver = hpc::slurm::New();
  // The default member initialisers let a row name only the fields it needs in its designated
  // initialiser.
  struct Before {
    std::string native_status{};
    std::string normalized_status{};
    int64_t array_observed_count = 0;
    int64_t array_queued_count = 0;
  };
  // The fields after the observation are the wanted results: the return value, both statuses, then
  // the expected, observed and queued counts. An empty normalised status means that it is not
  // checked.
  struct Case {
    std::string name;
    Before before;
    hpc::JobState obs;
    bool changed;
    std::string native, normalized;
    int64_t expected, observed, queued;
  } cases[] = {
      {"status applied",
       {.native_status = "PENDING", .normalized_status = "queued"},
       {.native_status = "RUNNING", .observation_complete = true},
       true,
       "RUNNING",
       "running",
       0,
       0,
       0},
      {"same status",
       {.native_status = "RUNNING", .normalized_status = "running"},
       {.native_status = "RUNNING", .observation_complete = true},
       false,
       "RUNNING",
       "running",
       0,
       0,
       0},
      {"terminal ignores later",
       {.native_status = "COMPLETED", .normalized_status = "completed"},
       {.native_status = "RUNNING", .observation_complete = true},
       false,
       "COMPLETED",
       "completed",
       0,
       0,
       0},
      {"empty status only counters",
       {.native_status = "RUNNING", .normalized_status = "running"},
       {.metadata = {{"array_queued", "4"}}},
       true,
       "RUNNING",
       "running",
       0,
       0,
       4},
      {"incomplete sets no total, never lowers",
       {.native_status = "RUNNING", .array_observed_count = 5},
       {.metadata = {{"array_total", "9"}, {"array_observed", "3"}}},
       false,
       "RUNNING",
       "",
       0,
       5,
       0},
      {"incomplete may raise",
       {.native_status = "RUNNING", .array_observed_count = 5},
       {.metadata = {{"array_observed", "6"}}},
       true,
       "RUNNING",
       "",
       0,
       6,
       0},
      {"complete may lower",
       {.native_status = "RUNNING", .array_observed_count = 5},
       {.metadata = {{"array_total", "9"}, {"array_observed", "3"}}, .observation_complete = true},
       true,
       "RUNNING",
       "",
       9,
       3,
       0},
      {"bad counters ignored",
       {.native_status = "RUNNING", .array_queued_count = 2},
       {.metadata = {{"array_queued", "-1"}, {"array_running", "x"}, {"array_done", ""}}},
       false,
       "RUNNING",
       "",
       0,
       0,
       2},
  };
  for (Case& c : cases) {
    // A new fixture for each row starts the save count at zero and keeps one row's record out of
    // the next.
    RunFixture f(driver);
    f.run->hpc_jobs["1"] = J("1", [&](HPCJobState& j) {
      j.native_status = c.before.native_status;
      j.normalized_status = c.before.normalized_status;
      j.array_observed_count = c.before.array_observed_count;
      j.array_queued_count = c.before.array_queued_count;
    });
    HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
    // For "bad counters ignored" the values "-1", "x" and "" all fail to parse, so nothing changes
    // and the queued count stays at 2.
    EXPECT_EQ(t.CompareAndApplyObservation(driver.get(), "1", c.obs), c.changed) << c.name;
    auto job = t.TrackedJob("1");
    EXPECT_EQ(job->native_status, c.native) << c.name;
    if (!c.normalized.empty()) {
      EXPECT_EQ(job->normalized_status, c.normalized) << c.name;
    }
    // Only the complete row with "array_total" 9 gets an expected count of 9; the incomplete row
    // with the same metadata keeps 0.
    EXPECT_EQ(job->array_expected_count, c.expected) << c.name;
    // The same pair of rows starts from 5 observed and reports 3: the complete one goes down to 3,
    // the incomplete one stays at 5.
    EXPECT_EQ(job->array_observed_count, c.observed) << c.name;
    EXPECT_EQ(job->array_queued_count, c.queued) << c.name;
    // Ties the return value to persistence: true means exactly one save, false means none.
    EXPECT_EQ(f.saves, c.changed ? 1 : 0) << c.name;
  }
  // The tracker has no jobs here, so the first call fails on the unknown id, while the second is
  // turned away for its null driver before the lookup.
  RunFixture f(driver);
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  EXPECT_FALSE(t.CompareAndApplyObservation(driver.get(), "404", {.native_status = "RUNNING"}));
  EXPECT_FALSE(t.CompareAndApplyObservation(nullptr, "1", {.native_status = "RUNNING"}));
}

// Starts each row from a running LSF job and varies the cancel state, the reported status and
// whether the observation is complete.
TEST(HPCJobTrackerTest, LSFCancellationIsConfirmedOnlyByACompleteObservation) {
  auto driver = hpc::lsf::New();
  // The last three fields are the wanted cancel state, normalised status and terminal answer.
  struct Case {
    std::string name, cancel_state;
    hpc::JobState obs;
    std::string want_cancel, want_normalized;
    bool terminal;
  } cases[] = {
      {"exit star",
       "command_succeeded",
       {.native_status = " exit* ", .observation_complete = true},
       "confirmed",
       "cancelled",
       true},
      {"done",
       "command_succeeded",
       {.native_status = "DONE", .observation_complete = true},
       "confirmed",
       "completed",
       true},
      {"still running",
       "command_succeeded",
       {.native_status = "RUN", .observation_complete = true},
       "command_succeeded",
       "running",
       false},
      {"incomplete",
       "command_succeeded",
       {.native_status = "EXIT"},
       "command_succeeded",
       "failed",
       false},
      {"no cancel state",
       "",
       {.native_status = "EXIT", .observation_complete = true},
       "",
       "failed",
       true},
  };
  for (const Case& c : cases) {
    RunFixture f(driver);
    f.run->hpc_jobs["11"] = J("11", [&](HPCJobState& j) {
      j.scheduler_type = "lsf";
      j.native_status = "RUN";
      j.normalized_status = "running";
      j.cancel_state = c.cancel_state;
    });
    HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
    // "still running" is the one row that reports no change: RUN is already stored and does not
    // settle the cancellation. The other rows alter at least a status.
    EXPECT_TRUE(t.CompareAndApplyObservation(driver.get(), "11", c.obs) ||
                c.name == "still running")
        << c.name;
    auto job = t.TrackedJob("11");
    // "confirmed" says that the request is settled, not that the job was cut short: the row that
    // ends in DONE is confirmed too, with the normalised status completed.
    EXPECT_EQ(job->cancel_state, c.want_cancel) << c.name;
    EXPECT_EQ(job->normalized_status, c.want_normalized) << c.name;
    // The incomplete EXIT is the telling row. Its normalised status is failed, yet the job is not
    // terminal while the cancel state is "command_succeeded"; the same EXIT without a cancel state
    // is terminal.
    EXPECT_EQ(t.IsJobTerminal(*job), c.terminal) << c.name;
    // The active list has to agree with IsJobTerminal: one job while the cancellation is open,
    // none once it is settled.
    EXPECT_EQ(t.AllActiveJobs().size(), c.terminal ? 0u : 1u) << c.name;
  }
}

// Checks that one query is attached to several jobs with a single save, and that the history limit
// holds for each job separately.
TEST(HPCJobTrackerTest, QuerySnapshotsTouchTrackedJobsAndKeepTen) {
  RunFixture f(hpc::slurm::New());
  f.run->hpc_jobs["1"] = J("1");
  f.run->hpc_jobs["2"] = J("2");
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  // Without ids there is nothing to attach the snapshot to, so no save is made.
  t.AppendQuerySnapshot({}, {.step = "primary:1/1"});
  EXPECT_EQ(f.saves, 0);
  // "404" is not tracked. It must be skipped without creating a record and without keeping "2",
  // which follows it, from being updated.
  t.AppendQuerySnapshot({"1", "404", "2"}, {.at = Time::FromUnix(100),
                                            .step = "primary:1/1",
                                            .command = "squeue",
                                            .args = {"-j", "1,2"},
                                            .stdout_text = "out",
                                            .exit_code = 0});
  EXPECT_EQ(f.saves, 1);
  EXPECT_FALSE(t.Has("404"));
  EXPECT_EQ(t.TrackedJob("2")->last_query_command, "squeue");
  // Reads the arguments back from disk, so the history is shown to survive a reload.
  EXPECT_EQ(f.Reload()->hpc_jobs.at("1").query_history.at(0).args,
            (std::vector<std::string>{"-j", "1,2"}));
  // Adds ten more snapshots to the one above, 11 in all, so that exactly the oldest has to go.
  for (int i = 2; i <= 11; ++i) {
    t.AppendQuerySnapshot({"1"}, {.at = Time::FromUnix(100 + i), .step = "s" + std::to_string(i)});
  }
  auto job = t.TrackedJob("1");
  ASSERT_EQ(job->query_history.size(), 10u);
  // "primary:1/1" was dropped, which leaves "s2" to "s11".
  EXPECT_EQ(job->query_history.front().step, "s2");
  EXPECT_EQ(job->query_history.back().step, "s11");
  EXPECT_EQ(job->last_query_step, "s11");
  // Job "2" was not listed in the loop and keeps its single entry.
  EXPECT_EQ(t.TrackedJob("2")->query_history.size(), 1u);
}

// Mixes ids of different lengths with active, failed and foreign records, so that both the
// ordering and the choice of jobs show in the lists.
TEST(HPCJobTrackerTest, ListsSortAsTextAndFollowTheTerminalRule) {
  RunFixture f(hpc::slurm::New());
  f.run->hpc_jobs["999"] = J("999", [](HPCJobState& j) {
    j.stage_name = "a";
    j.native_status = "RUNNING";
  });
  f.run->hpc_jobs["1000"] = J("1000", [](HPCJobState& j) {
    j.stage_name = "a";
    j.native_status = "PENDING";
  });
  f.run->hpc_jobs["2"] = J("2", [](HPCJobState& j) {
    j.stage_name = "a";
    j.native_status = "FAILED";
    j.normalized_status = "failed";
  });
  // Another scheduler's record: no driver, so its normalised status decides.
  f.run->hpc_jobs["3"] = J("3", [](HPCJobState& j) {
    j.stage_name = "b";
    j.scheduler_type = "lsf";
    j.native_status = "DONE";
    j.normalized_status = "running";
  });
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  // Reduces the records to their ids in list order, so one comparison checks membership and
  // sorting.
  auto ids = [](const std::vector<HPCJobState>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.job_id);
    return out;
  };
  // Keys are compared as text, so "1000" precedes "999". Job "2" is left out because it has
  // failed.
  EXPECT_EQ(ids(t.ActiveJobsForStage("a")), (std::vector<std::string>{"1000", "999"}));
  // Job "3" stays active although its native status is DONE: the Slurm backend gives no driver for
  // an LSF record, and its normalised status is still running.
  EXPECT_EQ(ids(t.AllActiveJobs()), (std::vector<std::string>{"1000", "3", "999"}));
  EXPECT_EQ(ids(t.AllJobs()), (std::vector<std::string>{"1000", "2", "3", "999"}));
  EXPECT_TRUE(t.HasFailedJobsForStage("a"));
  EXPECT_FALSE(t.HasFailedJobsForStage("b"));
  auto conflict = t.DriverFor(*t.TrackedJob("3"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "persisted scheduler type \"lsf\" conflicts with active backend \"slurm\"");
  EXPECT_EQ(hpc::AsSchedulerError(conflict.error())->kind, "invalid_config");
  // With no backend at all, DriverFor gives its other refusal, before it looks at the record's
  // scheduler type.
  HPCJobTracker bare(nullptr, {}, nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.DriverFor({}).error().message(), "scheduler backend is not configured");
}

// The state manager is present and only the run is null, so the test shows that the missing run
// alone stops the save.
TEST(HPCJobTrackerTest, WithoutARunNothingIsSavedButMemoryChanges) {
  RunFixture f(hpc::slurm::New());
  HPCJobTracker t(nullptr, {}, nullptr, f.state.get(), f.backend.get());
  t.RegisterJob(J("1", [](HPCJobState& j) { j.native_status = "PENDING"; }));
  // The observation is not marked complete; an ordinary status change does not need that, only
  // settling a cancellation does.
  EXPECT_TRUE(
      t.CompareAndApplyObservation(f.backend->Driver().get(), "1", {.native_status = "RUNNING"}));
  EXPECT_EQ(t.TrackedJob("1")->normalized_status, "running");
  EXPECT_EQ(f.saves, 0);
}

// Follows a failed save through the warning, the explicit flush and the automatic retry with
// another job's save.
TEST(HPCJobTrackerTest, AFailedSaveIsLoggedAndRetriedUntilItSucceeds) {
  ::korvanth::testing::RootCapture capture;
  RunFixture f(hpc::slurm::New());
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  // Makes the fixture's writer refuse exactly one save and then work again.
  f.fail_saves = 1;
  t.RegisterJob(J("42", [](HPCJobState& j) {
    j.stage_name = "s";
    j.native_status = "PENDING";
  }));
  EXPECT_TRUE(t.HasUnsaved());
  bool warned = false;
  for (const auto& r : capture.log().Records()) {
    // Other messages may be captured too; only the tracker's own warning is examined.
    if (r.message != "persist hpc state failed") continue;
    warned = true;
    EXPECT_EQ(r.pairs.at("component"), "hpc-tracker");
    EXPECT_EQ(r.pairs.at("jobs"), "1");
    EXPECT_NE(r.pairs.at("error").find("disk full"), std::string::npos);
  }
  EXPECT_TRUE(warned);
  // The writer failed before it touched the file, so the job exists only in memory and in the run.
  EXPECT_FALSE(std::filesystem::exists(f.state->StateFile()));
  // The flush passes no records of its own, so job "42" can reach the disk only through the
  // unsaved set.
  EXPECT_TRUE(t.FlushUnsaved());
  EXPECT_FALSE(t.HasUnsaved());
  EXPECT_EQ(f.Reload()->hpc_jobs.at("42").native_status, "PENDING");
  // A change of another job also carries the unsaved one.
  f.fail_saves = 1;
  t.RegisterJob(J("43", [](HPCJobState& j) { j.native_status = "PENDING"; }));
  // The save for "43" has just failed. This one succeeds, takes "43" along and so empties the
  // unsaved set.
  t.RegisterJob(J("44", [](HPCJobState& j) { j.native_status = "PENDING"; }));
  EXPECT_FALSE(t.HasUnsaved());
  EXPECT_EQ(f.Reload()->hpc_jobs.count("43"), 1u);
}

TEST(HPCJobTrackerTest, CancellationIsRefusedWithoutACanceller) {
  // Built directly rather than through NewHPCJobTrackerWithState, so no canceller is installed.
  HPCJobTracker t(nullptr, {}, nullptr, nullptr, nullptr);
  // Refusing matters: a success here would let the caller take the jobs for cancelled when nothing
  // was done.
  EXPECT_FALSE(t.CancelAll(Context::Background()));
  int calls = 0;
  t.SetCanceller([&](const Context&) -> Status {
    ++calls;
    return {};
  });
  EXPECT_TRUE(t.CancelAll(Context::Background()));
  EXPECT_EQ(calls, 1);
}

// Covers a cancel that is recorded at once, on a scheduler that does not confirm cancellations.
TEST(HPCJobTrackerTest, RecordsANonLSFCancel) {
  RunFixture f(hpc::slurm::New());
  f.run->hpc_jobs["5"] = J("5", [](HPCJobState& j) { j.native_status = "RUNNING"; });
  HPCJobTracker t(nullptr, {}, f.run.get(), f.state.get(), f.backend.get());
  // Without a plan the call must leave the record as it was, status included.
  t.RecordCancellation("5", "CANCELLED", nullptr, std::chrono::seconds(30));
  EXPECT_EQ(t.TrackedJob("5")->native_status, "RUNNING");
  hpc::CancelPlan plan{.logical_binary = "scancel", .binary = "/usr/bin/scancel", .args = {"5"}};
  t.RecordCancellation("5", "CANCELLED", &plan, std::chrono::milliseconds(1500));
  // Recording a cancel for an untracked id must not create a record.
  t.RecordCancellation("6", "CANCELLED", &plan, std::chrono::seconds(1));
  auto job = t.TrackedJob("5");
  EXPECT_EQ(job->normalized_status, "cancelled");
  EXPECT_EQ(job->last_cancel_resolved_binary, "/usr/bin/scancel");
  // The timeout is stored in whole milliseconds, so 1500 ms comes back as 1500.
  EXPECT_EQ(job->last_cancel_timeout_millis, 1500);
  EXPECT_FALSE(t.Has("6"));
  // Recording the cancel is enough to end tracking; no later observation is needed.
  EXPECT_TRUE(t.IsJobTerminal(*job));
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

/*
 * Checks the metadata maps and the tracked record field by field, mostly as exact strings. The
 * snapshot tests vary one baseline job through small fill functions, and the notice tests capture
 * what is sent in a recording reporter. Where a whole map is compared, an unexpected extra key
 * fails the test as surely as a missing one.
 */
#include "worker/hpctools/job_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "setup/tool_wrappers.h"

namespace korvanth::worker::hpctools {
namespace {

using pipeline::HPCJobState;
using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;

// Baseline job for the snapshot tests. The scheduler type is padded on purpose, to show that the
// snapshot trims it. `fill` runs last, so a case can override any default, and an empty function
// leaves the baseline as it is.
HPCJobState Job(const std::function<void(HPCJobState&)>& fill = {}) {
  HPCJobState j;
  j.job_id = "42";
  j.scheduler_type = " slurm ";
  j.native_status = "RUNNING";
  j.normalized_status = "running";
  if (fill) fill(j);
  return j;
}

// This second count is 2023-11-14T22:13:20 UTC, and the half second in nanoseconds must come out
// as ".5", without trailing zeros.
Time At() { return Time::FromUnix(1700000000, 500000000); }

TEST(JobSnapshotTest, AlwaysPresentKeysAndZeroCounts) {
  Metadata m = BuildHPCJobSnapshotMetadata(At(), Job());
  // The three resource counts appear as "0" even though the job never set them, whereas unset text
  // fields such as the queue name produce no key at all.
  EXPECT_EQ(m, (Metadata{{"hpc_submission_source", "submit_hpc_job_tool"},
                         {"external_job_id", "42"},
                         {"scheduler_type", "slurm"},
                         {"native_status", "RUNNING"},
                         {"normalized_status", "running"},
                         {"observed_at", "2023-11-14T22:13:20.5Z"},
                         {"hpc_nodes", "0"},
                         {"hpc_gpus", "0"},
                         {"hpc_walltime_min", "0"}}));
}

TEST(JobSnapshotTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(HPCJobState&)> fill;
    // Only the listed keys are compared, so a case states just what its fill changes; `absent`
    // names keys that must not exist, not even with an empty value.
    Metadata want_subset;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"array counts without a spec",
       [](HPCJobState& j) { j.array_expected_count = 5; },
       {},
       {"array_spec", "array_expected", "array_done"}},
      {"array spec nothing observed",
       [](HPCJobState& j) {
         // The spec is what switches the array keys on. With it set, counters nobody has observed
         // are written as "0"; the case before sets only the expected count and gets no array key.
         j.array_spec = "1-10";
         j.array_expected_count = 10;
       },
       {{"array_spec", "1-10"},
        {"array_expected", "10"},
        {"array_observed", "0"},
        {"array_queued", "0"},
        {"array_running", "0"},
        {"array_paused", "0"},
        {"array_done", "0"},
        {"array_failed", "0"}},
       {}},
      {"queue is also the partition",
       [](HPCJobState& j) { j.queue_name = "gpu"; },
       {{"queue_name", "gpu"}, {"hpc_partition", "gpu"}},
       {}},
      {"never cancelled",
       {},
       {},
       {"cancel_state", "cancel_requested_at", "cancel_command_at", "cancel_attempt_ambiguous"}},
      {"ambiguous cancel",
       [](HPCJobState& j) { j.cancel_attempt_ambiguous = true; },
       {{"cancel_attempt_ambiguous", "true"}},
       {}},
      {"idempotency key is never sent",
       [](HPCJobState& j) { j.idempotency_key = "k"; },
       {},
       {"idempotency_key"}},
      {"exit code 0 is recorded",
       [](HPCJobState& j) { j.submit_exit_code = 0; },
       {{"submit_exit_code", "0"}},
       {}},
      {"submit and last query evidence",
       [](HPCJobState& j) {
         j.submit_args = {"-p", "debug"};
         j.submit_timeout_millis = 30000;
         // The entry leaves its resolved binary unset, so the matching key must be missing while
         // the logical binary is still reported.
         pipeline::QuerySnapshotEntry e;
         e.logical_binary = "squeue";
         e.args = {"-j", "42"};
         e.timeout_millis = 15000;
         j.query_history.push_back(e);
         // One whole second after At(), so the expected text ends in "21Z" with no fraction.
         j.last_query_at = Time::FromUnix(1700000001);
       },
       {{"submit_args", "-p debug"},
        {"submit_timeout_millis", "30000"},
        {"last_query_logical_binary", "squeue"},
        {"last_query_args", "-j 42"},
        {"last_query_timeout_millis", "15000"},
        {"last_query_at", "2023-11-14T22:13:21Z"}},
       {"last_query_resolved_binary"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = BuildHPCJobSnapshotMetadata(At(), Job(c.fill));
    // Indexing inserts an empty string for a missing key, so a lost key shows up as a value
    // mismatch. That insertion is harmless to the absence loop below, since no case lists the same
    // key in both.
    for (const auto& [k, v] : c.want_subset) EXPECT_EQ(m[k], v) << k;
    for (const std::string& k : c.absent) EXPECT_THAT(m, Not(Contains(Key(k))));
  }
}

TEST(JobSnapshotTest, ObservationTimeInAnotherZoneIsWrittenInUTC) {
  // 10:00 at +02:00 is 08:00 in UTC; the fraction .25 has to survive the conversion.
  auto local = Time::ParseRFC3339("2024-03-01T10:00:00.25+02:00");
  ASSERT_TRUE(local);
  EXPECT_EQ(BuildHPCJobSnapshotMetadata(*local, Job())["observed_at"], "2024-03-01T08:00:00.25Z");
}

TEST(TrackedJobTest, ScriptRefOnlyForFilesAndQueueFromPartition) {
  hpc::HPCJobSpec spec;
  spec.script = "echo hi";
  spec.script_inline = true;
  // No queue is set, so the queue name has to come from the partition, and without its surrounding
  // spaces.
  spec.partition = " debug ";
  spec.nodes = 2;
  HPCJobState j = BuildTrackedHPCJobState(spec, "", "r", "sr", "a",
                                          {.stage_name = "s",
                                           .idempotency_key = "k",
                                           .submitted_at = "t",
                                           .scheduler_type = " slurm\n"});
  EXPECT_EQ(j.submit_script_ref, "");
  EXPECT_EQ(j.queue_name, "debug");
  EXPECT_EQ(j.scheduler_type, "slurm");
  EXPECT_EQ(j.native_status, "SUBMITTED");
  EXPECT_EQ(j.normalized_status, "queued");
  EXPECT_EQ(j.node_count, 2);
  spec.script_inline = false;
  spec.script = "/w/job.sh";
  // The same specification with the inline flag cleared: now the script is a path and is kept. The
  // empty options show that none of them is needed for this.
  EXPECT_EQ(BuildTrackedHPCJobState(spec, "", "r", "", "", {}).submit_script_ref, "/w/job.sh");
}

// Stands in for the platform's reporter and keeps every status update in order. The arguments are
// views, so they are copied into strings that stay valid after the call returns. Task and run ids
// are not recorded.
class Recorder : public hpcjobs::HPCTaskReporter {
 public:
  Status EnsureExecutionPlanRevision(std::string_view, int64_t) override { return {}; }
  void SendStatusUpdate(std::string_view, std::string_view, std::string_view status,
                        std::string_view stage, std::string_view message,
                        const std::map<std::string, std::string>& metadata) override {
    sent.push_back({std::string(status), std::string(stage), std::string(message), metadata});
  }
  struct Sent {
    std::string status, stage, message;
    Metadata metadata;
  };
  std::vector<Sent> sent;
};

TEST(SubmitFailureNoticeTest, SentOnlyForARealReservation) {
  Recorder r;
  // Spaces and a tab count as no reference, and a real reference without a reporter is skipped
  // too, so neither call may leave an entry.
  ReportHPCSubmitFailure(&r, "t", "run", "s", "  \t", "boom");
  ReportHPCSubmitFailure(nullptr, "t", "run", "s", "ref-1", "boom");
  EXPECT_TRUE(r.sent.empty());
  ReportHPCSubmitFailure(&r, "t", "run", "s", "ref-1", "boom");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].status, "running");
  EXPECT_EQ(r.sent[0].message, "boom");
  EXPECT_EQ(r.sent[0].metadata, (Metadata{{"hpc_submission_failed", "true"},
                                          {"hpc_submission_source", "submit_hpc_job_tool"},
                                          {"hpc_quota_reservation_ref", "ref-1"}}));
}

TEST(SubmissionKeysTest, EvidenceOfTheCallAndAttemptZeroWithoutIt) {
  Metadata bare;
  // A background context carries no evidence and the synopsis is empty, so the invocation id,
  // retry, required and synopsis keys must all stay out of the map.
  AddSubmissionKeys(bare, Context::Background(), "key", "");
  EXPECT_EQ(
      bare,
      (Metadata{{"idempotency_key", "key"}, {"dispatch_status", "accepted"}, {"attempt", "0"}}));

  // Describes a second attempt, "inv-2", that retries "inv-1" and was marked required by "policy";
  // each assertion below traces one of these values to its key.
  Context ctx =
      setup::WithToolInvocationEvidence(Context::Background(), "inv-2", 2, "inv-1", true, "policy");
  Metadata m;
  AddSubmissionKeys(m, ctx, "key", "slurm submit");
  EXPECT_EQ(m["attempt"], "2");
  EXPECT_EQ(m["retry_of_submission_invocation_id"], "inv-1");
  EXPECT_EQ(m["required"], "true");
  EXPECT_EQ(m["required_source"], "policy");
  EXPECT_EQ(m["submit_synopsis"], "slurm submit");
}

}  // namespace
}  // namespace korvanth::worker::hpctools

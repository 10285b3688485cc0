/*
 * Exercises the submission and job records of a Run through its methods and the free merge
 * function, comparing exact error texts as well as what ends up stored. The submission tests take
 * a record through create or import, transition, reconciliation and rollback; the job tests cover
 * upsert, status update, snapshot and merge. Table rows each get a new Run, so no row sees state
 * left by another. Elsewhere one Run is reused and the order of the calls matters.
 */
#include "pipeline/hpc_records.h"

#include <gtest/gtest.h>

#include <string>

#include "pipeline/run.h"

namespace korvanth::pipeline {
namespace {

// Fills only the fields these tests vary, plus the stage name "qc", which the transition test
// later expects to find unchanged. The planned job stays at its defaults and so carries no job
// identifier unless a case sets one.
HPCSubmissionState Submission(std::string token, std::string state, std::string job_id = "") {
  HPCSubmissionState s;
  s.token = std::move(token);
  s.stage_name = "qc";
  s.state = std::move(state);
  s.job_id = std::move(job_id);
  return s;
}

// Maps success to the empty text, so one expected string per case covers both outcomes.
std::string ErrorOf(const Status& status) { return status ? "" : status.error().message(); }

// Create accepts a record only in state "submitting", while import also takes one that is further
// along, even "submitted" without a job identifier. Both refuse a blank token or a misplaced
// identifier, each under its own prefix, so a case needs two expected texts.
TEST(HPCSubmission, CreateAndImportValidate) {
  // The outer record is valid here; only the nested planned job holds an identifier, so the error
  // can come only from the check on the planned job.
  HPCSubmissionState planned_with_id = Submission("t", "submitting");
  planned_with_id.planned_job.job_id = "9";
  struct Case {
    const char* name;
    HPCSubmissionState submission;
    const char* create_error;
    const char* import_error;
  } cases[] = {
      {"fresh", Submission("t", "submitting"), "", ""},
      {"blank token", Submission(" ", "submitting"), "create HPC submission: token is required",
       "import HPC submission: token is required"},
      {"submitted first", Submission("t", "submitted", "9"),
       R"(create HPC submission "t": initial state must be "submitting")", ""},
      {"submitted without job id", Submission("t", "submitted"),
       R"(create HPC submission "t": initial state must be "submitting")", ""},
      {"submitting with job id", Submission("t", "submitting", "9"),
       R"(create HPC submission: state "submitting" cannot carry an external job ID)",
       R"(import HPC submission: state "submitting" cannot carry an external job ID)"},
      {"unknown state", Submission("t", "queued"),
       R"(create HPC submission "t": initial state must be "submitting")",
       R"(import HPC submission: unknown state "queued")"},
      {"planned job with id", planned_with_id,
       "create HPC submission: planned job must not carry an external job ID",
       "import HPC submission: planned job must not carry an external job ID"},
  };
  for (const auto& c : cases) {
    pipeline::Run created;
    EXPECT_EQ(ErrorOf(created.CreateHPCSubmission(c.submission)), c.create_error) << c.name;
    // A refused create must leave the map empty; storing before validating would show up here as
    // size 1.
    EXPECT_EQ(created.hpc_submissions.size(), std::string(c.create_error).empty() ? 1u : 0u);
    // Import needs its own Run: after a successful create the first one already holds the token,
    // and import refuses a token that exists.
    pipeline::Run imported;
    EXPECT_EQ(ErrorOf(imported.ImportHPCSubmission(c.submission)), c.import_error) << c.name;
  }

  pipeline::Run run;
  ASSERT_TRUE(run.CreateHPCSubmission(Submission("t", "submitting")).has_value());
  EXPECT_EQ(ErrorOf(run.CreateHPCSubmission(Submission("t", "submitting"))),
            R"(create HPC submission "t": token already exists)");
  // Import does not overwrite either: a different state under the same token is still a duplicate.
  EXPECT_EQ(ErrorOf(run.ImportHPCSubmission(Submission("t", "failed"))),
            R"(import HPC submission "t": token already exists)");
}

// Each row stores "t" in state `from` and applies the update. An unknown outcome may still turn
// out to be submitted but cannot become failed, and repeating "submitting" counts as a forbidden
// move, not as a no-op.
TEST(HPCSubmission, TransitionsFollowTheStateMachine) {
  struct Case {
    const char* from;
    HPCSubmissionState update;
    const char* error;
  } cases[] = {
      {"submitting", Submission("t", "submitted", "9"), ""},
      {"submitting", Submission("t", "failed"), ""},
      {"submitting", Submission("t", "submission_unknown"), ""},
      {"submission_unknown", Submission("t", "submitted", "9"), ""},
      {"submitting", Submission("t", "submitting"),
       R"(transition HPC submission "t": state "submitting" cannot transition to "submitting")"},
      {"submitted", Submission("t", "failed"),
       R"(transition HPC submission "t": state "submitted" cannot transition to "failed")"},
      {"failed", Submission("t", "submitted", "9"),
       R"(transition HPC submission "t": state "failed" cannot transition to "submitted")"},
      {"submission_unknown", Submission("t", "failed"),
       R"(transition HPC submission "t": state "submission_unknown" cannot transition to "failed")"},
      // Validation comes before the stored state is looked at.
      {"submitted", Submission("t", "failed", "9"),
       R"(transition HPC submission "t": state "failed" cannot carry an external job ID)"},
      {"submitting", Submission("t", "submitted"),
       R"(transition HPC submission "t": state "submitted" requires an external job ID)"},
      {"submitting", Submission("u", "failed"),
       R"(transition HPC submission "t": update token "u" does not match)"},
      {"submitting", Submission("", "failed"), "transition HPC submission: token is required"},
  };
  for (const auto& c : cases) {
    pipeline::Run run;
    // Import is used because create would refuse every starting state but "submitting". It also
    // lets the "submitted" rows start without a job identifier.
    ASSERT_TRUE(run.ImportHPCSubmission(Submission("t", c.from, "")).has_value());
    HPCSubmissionState before = run.hpc_submissions.at("t");
    std::string err = ErrorOf(run.TransitionHPCSubmission("t", c.update));
    EXPECT_EQ(err, c.error) << c.from << " -> " << c.update.state;
    const HPCSubmissionState& after = run.hpc_submissions.at("t");
    // A refused transition must leave the stored state as it was: "failed" to "submitted" still
    // reads "failed" afterwards.
    EXPECT_EQ(after.state, err.empty() ? c.update.state : before.state);
  }

  pipeline::Run run;
  EXPECT_EQ(ErrorOf(run.TransitionHPCSubmission("t", Submission("t", "failed"))),
            R"(transition HPC submission "t": token not found)");
}

// Takes one record from "submitting" through an unknown outcome and two reconciliation passes to
// "submitted". A transition brings in the state, job identifier and error text, while the names
// given at creation stay.
TEST(HPCSubmission, TransitionTakesOnlyOutcomeFields) {
  pipeline::Run run;
  HPCSubmissionState created = Submission("t", "submitting");
  created.effective_job_name = "job-a";
  ASSERT_TRUE(run.CreateHPCSubmission(created).has_value());

  HPCSubmissionState unknown = Submission("t", "submission_unknown");
  unknown.last_error = "timed out";
  unknown.effective_job_name = "ignored";
  unknown.stage_name = "ignored";
  ASSERT_TRUE(run.TransitionHPCSubmission("t", unknown).has_value());
  EXPECT_EQ(run.HPCSubmission("t").first.last_error, "timed out");
  EXPECT_EQ(run.HPCSubmission("t").first.effective_job_name, "job-a");
  EXPECT_EQ(run.HPCSubmission("t").first.stage_name, "qc");

  // The outcome stays unknown through a pass without an error text: kept.
  ASSERT_TRUE(run.UpdateHPCSubmissionReconcile(
                     "t", Time::FromCivilUTC(2026, 1, 2, 3, 4, 5, 600).In(3600), nullptr)
                  .has_value());
  // The time carries 600 nanoseconds, written as .0000006 with trailing zeros dropped. The text is
  // in UTC, so the shift made by In(3600) does not show and the hour stays 03.
  EXPECT_EQ(run.HPCSubmission("t").first.last_reconcile_at, "2026-01-02T03:04:05.0000006Z");
  // A null cause empties the earlier "timed out"; the next call passes an error and its message is
  // stored.
  EXPECT_EQ(run.HPCSubmission("t").first.last_error, "");
  Error cause("scheduler unreachable");
  ASSERT_TRUE(run.UpdateHPCSubmissionReconcile("t", Time::NowUTC(), &cause).has_value());
  EXPECT_EQ(run.HPCSubmission("t").first.last_error, "scheduler unreachable");

  ASSERT_TRUE(run.TransitionHPCSubmission("t", Submission("t", "submitted", "77")).has_value());
  auto [stored, found] = run.HPCSubmission("t");
  ASSERT_TRUE(found);
  EXPECT_EQ(stored.job_id, "77");
  EXPECT_EQ(stored.last_error, "");  // cleared by success

  // The token exists, so it is the zero time that is refused.
  EXPECT_EQ(ErrorOf(run.UpdateHPCSubmissionReconcile("t", Time(), nullptr)),
            R"(update HPC submission reconciliation "t": timestamp is required)");
  EXPECT_EQ(ErrorOf(run.UpdateHPCSubmissionReconcile("x", Time::NowUTC(), nullptr)),
            R"(update HPC submission reconciliation "x": token not found)");
  EXPECT_EQ(ErrorOf(run.UpdateHPCSubmissionReconcile(" ", Time::NowUTC(), nullptr)),
            "update HPC submission reconciliation: token is required");
  // A lookup reports a missing token through the second member of the pair, not through an error.
  EXPECT_FALSE(run.HPCSubmission("x").second);
}

// Rollback puts back a whole earlier record, or removes the record when given none, which undoes a
// create.
TEST(HPCSubmission, RollbackRestoresOrDeletes) {
  pipeline::Run run;
  ASSERT_TRUE(run.CreateHPCSubmission(Submission("t", "submitting")).has_value());
  // The copy has to be taken before the transition, since afterwards the run holds only the
  // "failed" record.
  HPCSubmissionState previous = run.HPCSubmission("t").first;
  ASSERT_TRUE(run.TransitionHPCSubmission("t", Submission("t", "failed")).has_value());
  run.RollbackHPCSubmission("t", previous);
  EXPECT_EQ(run.HPCSubmission("t").first.state, "submitting");
  // A blank token is ignored even though nullopt asks for a removal, so "t" must survive this
  // call.
  run.RollbackHPCSubmission(" ", std::nullopt);
  EXPECT_TRUE(run.HPCSubmission("t").second);
  run.RollbackHPCSubmission("t", std::nullopt);
  EXPECT_FALSE(run.HPCSubmission("t").second);
  // With its last record gone the run gives no snapshot at all, not an empty map.
  EXPECT_FALSE(run.SnapshotHPCSubmissions().has_value());
}

TEST(HPCJobs, SnapshotsAreCopies) {
  pipeline::Run run;
  EXPECT_FALSE(run.SnapshotHPCJobs().has_value());
  HPCJobState job;
  job.job_id = "1";
  job.submit_args = {"a"};
  run.UpsertHPCJob(job);
  run.UpsertHPCJob(HPCJobState{});  // no job id: ignored
  auto snapshot = run.SnapshotHPCJobs();
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->size(), 1u);
  // The snapshot now has two arguments; the run's own record must still have one, or the list
  // would be shared.
  snapshot->at("1").submit_args.push_back("b");
  EXPECT_EQ(run.hpc_jobs.at("1").submit_args.size(), 1u);

  EXPECT_TRUE(run.HasHPCJob("1"));
  EXPECT_FALSE(run.HasHPCJob("2"));
  // An empty argument leaves its field alone, so the two calls together yield "R" and "running".
  // The third names a job the run does not hold and must not create one.
  run.UpdateHPCJobStatus("1", "R", "");
  run.UpdateHPCJobStatus("1", "", "running");
  run.UpdateHPCJobStatus("2", "PD", "queued");
  EXPECT_EQ(run.hpc_jobs.at("1").native_status, "R");
  EXPECT_EQ(run.hpc_jobs.at("1").normalized_status, "running");
  EXPECT_EQ(run.hpc_jobs.size(), 1u);
}

// The stored record has a value in each field group and the update leaves most of them empty, so
// the result shows which groups survive an empty update and which are replaced by it.
TEST(HPCJobs, MergeRules) {
  HPCJobState stored;
  stored.job_id = "1";
  stored.job_name = "keep";
  stored.node_count = 4;
  stored.array_spec = "1-10";
  stored.array_done_count = 3;
  stored.cancel_state = "cancel_requested";
  stored.cancel_requested_at = Time::FromUnix(100);
  // Zero is a real exit code. The optional tells it apart from no code at all, so the merge has to
  // test for presence and not for a nonzero value.
  stored.submit_exit_code = 0;
  stored.submit_args = {"old"};
  stored.last_query_at = Time::FromUnix(200);
  stored.last_query_command = "squeue";
  stored.last_query_stdout = "old out";
  stored.last_query_step = "poll";

  HPCJobState update;
  update.job_id = "1";
  update.normalized_status = "running";
  // Without a query time in the update, the new output is taken alone and the stored time and
  // command remain.
  update.last_query_stdout = "new out";

  HPCJobState merged = MergeHPCJobState(stored, update);
  EXPECT_EQ(merged.job_name, "keep");
  EXPECT_EQ(merged.node_count, 4);
  EXPECT_EQ(merged.normalized_status, "running");
  // The array and cancellation blocks follow the update even when it is empty: "1-10" becomes ""
  // and the done count drops from 3 to 0. An update that means to keep them must carry them.
  EXPECT_EQ(merged.array_spec, "");
  EXPECT_EQ(merged.array_done_count, 0);
  EXPECT_EQ(merged.cancel_state, "");
  EXPECT_TRUE(merged.cancel_requested_at.IsZero());
  EXPECT_EQ(merged.submit_exit_code, 0);
  EXPECT_EQ(merged.submit_args, std::vector<std::string>{"old"});
  EXPECT_EQ(merged.last_query_at, Time::FromUnix(200));
  EXPECT_EQ(merged.last_query_command, "squeue");
  EXPECT_EQ(merged.last_query_stdout, "new out");

  // A query with its own time replaces the whole block, empty texts included.
  update.last_query_at = Time::FromUnix(300);
  // Merging starts again from the stored record, where "squeue" and "poll" are still present to be
  // cleared.
  merged = MergeHPCJobState(stored, update);
  EXPECT_EQ(merged.last_query_command, "");
  EXPECT_EQ(merged.last_query_step, "");
  EXPECT_EQ(merged.last_query_stdout, "new out");

  // The first upsert of a job keeps the update's identifiers.
  pipeline::Run run;
  HPCJobState first;
  first.job_id = "5";
  first.run_id = "r";
  first.stage_run_id = "sr";
  first.attempt_id = "a";
  run.UpsertHPCJob(first);
  EXPECT_EQ(run.hpc_jobs.at("5").run_id, "r");
  EXPECT_EQ(run.hpc_jobs.at("5").stage_run_id, "sr");
  EXPECT_EQ(run.hpc_jobs.at("5").attempt_id, "a");
}

}  // namespace
}  // namespace korvanth::pipeline

/*
 * Drives query steps and whole sync passes against scripted scheduler answers, and follows one
 * real batch job from submission to completion. A fixture holds a run, its state and a backend; a
 * tracker built over them receives the query history, and the executor hands out queued answers in
 * the order the commands arrive. The tests therefore fill the answer queue before starting a step
 * or a sync, then compare the returned outcome with the tracker's history and the command lines
 * that were recorded. The text and reference helpers and the PBS array counters are checked
 * directly, without an executor.
 */
#include "worker/hpcjobs/query.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "hpc/pbs/driver.h"
#include "hpc/slurm/driver.h"
#include "tests/support/slurm_fixture.h"
#include "worker/hpcjobs/submissions.h"
#include "worker/hpcjobs/syncer.h"
#include "worker/hpcjobs/test_support.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {
namespace {

using namespace std::chrono_literals;
using testsupport::J;
using testsupport::RunFixture;

// Answers each command with the next scripted result and keeps the lines.
class ScriptedExecutor final : public HPCExecutor {
 public:
  // One lock covers the answer queue and both records, so entry n of lines and entry n of options
  // belong to the same call. Once the queue is empty a command gets a default result instead of an
  // error, so a test with too few answers does not fail here; tests that depend on the number of
  // commands check the size of lines.
  Result<sandbox::CommandResult> RunDirect(const Context&, std::string_view line,
                                           const sandbox::ExecOptions& options) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    this->options.push_back(options);
    if (answers.empty()) return sandbox::CommandResult{};
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
  // Shares the queue with RunDirect, so the answers are used up in one common order whichever way
  // a command is run.
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& options) override {
    return RunDirect(ctx, line, options);
  }
  std::mutex mu;
  std::deque<Result<sandbox::CommandResult>> answers;
  std::vector<std::string> lines;
  std::vector<sandbox::ExecOptions> options;
};

// The truncation flags keep their defaults; a test for cut output sets them on the returned value.
sandbox::CommandResult Out(std::string out, int64_t code = 0, std::string err = "") {
  return {.stdout_text = std::move(out), .stderr_text = std::move(err), .exit_code = code};
}

// An empty id list leaves the command without refs, which makes it cover every job of the step.
hpc::QueryCommand Squeue(std::vector<std::string> ids) {
  hpc::QueryCommand c{.logical_binary = "squeue", .binary = "/usr/bin/squeue", .args = {"-h"}};
  for (auto& id : ids) c.refs.push_back({.id = id});
  return c;
}

// The limits are checked on both sides: 300 against 301 lines, and 524,250 against 524,251 bytes.
TEST(TruncateSchedulerQueryAuditTest, LinesAndBytes) {
  // The text has one line more than it has newlines, because "end" is not terminated: lines(299)
  // is 300 lines and may stay whole, lines(300) is 301 and must be cut.
  auto lines = [](int newlines) {
    std::string s;
    for (int i = 0; i < newlines; ++i) s += "l" + std::to_string(i) + "\n";
    return s + "end";
  };
  EXPECT_EQ(TruncateSchedulerQueryAudit(lines(299)), lines(299));
  std::string cut = TruncateSchedulerQueryAudit(lines(300));
  EXPECT_EQ(cut.substr(0, cut.find('\n')), "... (scheduler query audit truncated)");
  std::string rest = cut.substr(cut.find('\n') + 1);
  // Of the 301 lines l0 to l299 and "end", the last 299 are l2 to l299 and "end". The final one
  // has no newline, which leaves 298.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 298);
  EXPECT_TRUE(rest.starts_with("l2\n")) << rest.substr(0, 10);
  EXPECT_TRUE(rest.ends_with("l299\nend"));

  std::string big(600000, 'x');
  // The last 524,250 bytes begin at index 75,750, while the two-byte character sits at 75,749 and
  // 75,750. The cut would start on its second byte, so the kept text has to begin one byte later,
  // at an x.
  big.replace(600000 - 524250 - 1, 2, "\xc3\xa9");  // a character across the cut
  std::string bounded = TruncateSchedulerQueryAudit(big);
  EXPECT_LE(bounded.size(), 524288u);
  EXPECT_TRUE(bounded.starts_with("... (scheduler query audit truncated)\nx"));
  EXPECT_EQ(TruncateSchedulerQueryAudit(std::string(524250, 'y')).size(), 524250u);
  // One byte over the limit brings in the marker line, 38 bytes with its newline, and 38 + 524,250
  // is exactly 524,288.
  EXPECT_EQ(TruncateSchedulerQueryAudit(std::string(524251, 'y')).size(), 524288u);
  EXPECT_EQ(TruncateSchedulerQueryAudit(""), "");
}

// Ids are ordered as text here, so "10" comes before "9", unlike the numeric order of
// SubmissionMatchLess. The array_spec value shows which of the two entries for "9" survived.
TEST(MergeQueryRefsTest, UnionByIdKeepsExisting) {
  auto merged = MergeQueryRefs({{.id = "9", .array_spec = "old"}, {.id = "10"}},
                               {{.id = "9", .array_spec = "new"}, {.id = "1"}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "1");
  EXPECT_EQ(merged[1].id, "10");
  EXPECT_EQ(merged[2].id, "9");
  EXPECT_EQ(merged[2].array_spec, "old");
}

// Steps run against a run with jobs 1, 2 and 3. The tracker is given pointers to the fixture and
// the executor, so it is declared after both and destroyed before them.
class QueryStepTest : public ::testing::Test {
 protected:
  QueryStepTest() : f(hpc::slurm::New()) {
    for (const char* id : {"1", "2", "3"}) f.run->hpc_jobs[id] = J(id);
    tracker = std::make_unique<HPCJobTracker>(&exec, sandbox::ExecutionContext{}, f.run.get(),
                                              f.state.get(), f.backend.get());
  }
  // By default the step asks for jobs 1 and 2 only. Job 3 is in the run but not in the step, so it
  // shows whether anything leaks to jobs that were not asked about.
  QueryStepOutcome Step(const std::vector<hpc::QueryCommand>& cmds,
                        std::vector<std::string> ids = {"1", "2"}) {
    std::vector<hpc::JobRef> refs;
    for (auto& id : ids) refs.push_back({.id = id});
    return RunQueryStepWithEvidence(
        Context::Background(), {.executor = &exec, .tracker = tracker.get(), .query_timeout = 15s},
        *f.backend->Driver(), refs, cmds, "primary");
  }
  RunFixture f;
  ScriptedExecutor exec;
  std::unique_ptr<HPCJobTracker> tracker;
};

TEST_F(QueryStepTest, OutputsOfOneProgramAreJoinedAndParsedOnce) {
  // The first answer has no trailing newline and the second is empty; joining them must still
  // leave the row for job 1 readable.
  exec.answers = {Out("1|RUNNING"), Out("")};
  auto out = Step({Squeue({"1"}), Squeue({})});
  ASSERT_EQ(exec.lines.size(), 2u);
  EXPECT_EQ(exec.lines[0], "/usr/bin/squeue -h");
  EXPECT_TRUE(exec.options[0].capture_machine_output);
  // This is kQueryCaptureLimit, 8 * 1024 * 1024, and applies to each command; the limit for the
  // joined text is tested separately.
  EXPECT_EQ(exec.options[0].machine_output_byte_limit, 8388608);
  EXPECT_EQ(exec.options[0].timeout, 15s);
  ASSERT_TRUE(out.observations.contains("1"));
  EXPECT_EQ(out.observations["1"].native_status, "RUNNING");
  // The refs-less command covered both jobs.
  EXPECT_EQ(out.evidence["2"].size(), 1u);
  // Job 1 is named by the first command and covered by the second, so it has one attempt from
  // each.
  EXPECT_EQ(out.evidence["1"].size(), 2u);
  auto job2 = tracker->TrackedJob("2");
  ASSERT_EQ(job2->query_history.size(), 1u);
  // The number is the command's place in the step, not in the job's history: the only entry of job
  // 2 comes from the second command and is labelled 2/2.
  EXPECT_EQ(job2->query_history[0].step, "primary:2/2");
  EXPECT_EQ(tracker->TrackedJob("1")->query_history[0].step, "primary:1/2");
  EXPECT_TRUE(tracker->TrackedJob("3")->query_history.empty());
}

// The scheduler also answers for job 3, which the tracker knows but neither the command nor the
// step asked about. Being in the run is not enough for an observation to be accepted.
TEST_F(QueryStepTest, ObservationsOutsideTheGroupAreDropped) {
  exec.answers = {Out("1|RUNNING\n3|RUNNING")};
  auto out = Step({Squeue({"1"})});
  EXPECT_TRUE(out.observations.contains("1"));
  EXPECT_FALSE(out.observations.contains("3"));
}

// Three commands give three results: one cannot be started, one exits with 1 and one succeeds. Job
// 1 is covered by the first and third, job 2 by the second and third, so each job has one failed
// and one good attempt.
TEST_F(QueryStepTest, FailuresLeaveEvidenceAndIncompleteJobs) {
  exec.answers = {Result<sandbox::CommandResult>(Fail("fork failed")),
                  Out("", 1, "slurm_load_jobs error: Unable to contact slurm controller"),
                  Out("1|COMPLETED\n2|COMPLETED")};
  auto out = Step({Squeue({"1"}), Squeue({"2"}), Squeue({"1", "2"})});
  auto history = tracker->TrackedJob("1")->query_history;
  ASSERT_EQ(history.size(), 2u);
  // A command that never ran has no exit code of its own, so the snapshot records -1 and carries
  // the executor's message as the error text.
  EXPECT_EQ(history[0].exit_code, -1);
  EXPECT_EQ(history[0].stderr_text, "fork failed");
  ASSERT_EQ(out.evidence["1"].size(), 2u);
  EXPECT_FALSE(out.evidence["1"][0].success);
  EXPECT_TRUE(out.evidence["1"][1].success);
  EXPECT_FALSE(out.evidence["2"][0].success);
  EXPECT_FALSE(out.evidence["2"][0].kind.empty());
  // Both jobs had a failed attempt: their terminal status is not taken.
  for (const char* id : {"1", "2"}) {
    ASSERT_TRUE(out.observations.contains(id));
    EXPECT_FALSE(out.observations[id].observation_complete);
    // The third command did report COMPLETED for both jobs. The status is blanked rather than
    // passed on, so that a caller cannot finish a job on a partial view.
    EXPECT_EQ(out.observations[id].native_status, "");
  }
}

// Truncation is kept apart from failure: the attempt counts as a success, yet the job stays
// incomplete. The second command's whole answer of COMPLETED does not make up for the first one's
// cut output.
TEST_F(QueryStepTest, CutOutputCountsAsASuccessfulButIncompleteAttempt) {
  sandbox::CommandResult cut = Out("2|RUNNING");
  cut.stdout_truncated = true;
  exec.answers = {cut, Out("2|COMPLETED")};
  auto out = Step({Squeue({"2"}), Squeue({"2"})});
  EXPECT_TRUE(out.evidence["2"][0].success);
  EXPECT_EQ(out.observations["2"].native_status, "");
  EXPECT_FALSE(out.observations["2"].observation_complete);
  // The cut is noted in the snapshot's error text, with a flag for each stream, so the history
  // explains why the status was withheld.
  EXPECT_EQ(tracker->TrackedJob("2")->query_history[0].stderr_text,
            "scheduler query output truncated (stdout=true, stderr=false); observation incomplete");
}

// The newline between two outputs counts towards the limit. 8,388,608 + 1 + 8,388,607 is
// 16,777,216 and still fits; one more byte in the second output makes 16,777,217 and overflows.
TEST_F(QueryStepTest, JoinedOutputIsBoundedAtSixteenMebibytes) {
  struct Case {
    size_t second;
    bool overflow;
  } cases[] = {{16777216 - 1 - 8388608, false}, {16777216 - 8388608, true}};
  for (const Case& c : cases) {
    exec.answers = {Out(std::string(8388608, 'x')), Out(std::string(c.second, 'y'))};
    auto out = Step({Squeue({"1"}), Squeue({"1"})}, {"1"});
    auto job = tracker->TrackedJob("1");
    // Both cases write to the same tracked job, so the history grows across the loop and only its
    // last entry belongs to the current case.
    const std::string& err = job->query_history.back().stderr_text;
    EXPECT_EQ(err.find("exceeded 16777216-byte limit") != std::string::npos, c.overflow) << err;
    // Neither case yields an observation, so the overflow shows only in the snapshot's error text.
    EXPECT_FALSE(out.observations.contains("1"));
  }
}

// A completed job is no longer active, so the pass runs no command and counts 0, but the callback
// still hears about the job.
TEST(SyncerTest, NoActiveJobsRunNothingButReportEveryJob) {
  RunFixture f(hpc::slurm::New());
  f.run->hpc_jobs["1"] = J("1", [](auto& j) { j.native_status = "COMPLETED"; });
  ScriptedExecutor exec;
  HPCJobTracker tracker(&exec, {}, f.run.get(), f.state.get(), f.backend.get());
  std::vector<std::string> reported;
  SchedulerStateSyncer syncer(&tracker, &exec, {}, f.backend.get(),
                              [&](const auto& j) { reported.push_back(j.job_id); });
  auto n = syncer.SyncAll(Context::Background());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(exec.lines.empty());
  EXPECT_EQ(reported, std::vector<std::string>{"1"});

  // Without a backend the pass fails with a configuration error, and even then the callback is
  // called.
  SchedulerStateSyncer bare(&tracker, &exec, {}, nullptr,
                            [&](const auto& j) { reported.push_back(j.job_id); });
  auto failed = bare.SyncAll(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "scheduler backend is not configured");
  EXPECT_EQ(hpc::AsSchedulerError(failed.error())->kind, "invalid_config");
  // The list was not cleared in between: one report comes from the good pass and one from the
  // failed pass.
  EXPECT_EQ(reported.size(), 2u);
}

// Job 1 is settled by squeue, so the two fallback commands may ask about job 2 only. As neither of
// them resolves it, the pass ends in a retryable error that names job 2 and not job 1.
TEST(SyncerTest, FallbacksAskOnlyForOpenJobsAndUnresolvedJobsAreReported) {
  RunFixture f(hpc::slurm::New());
  for (const char* id : {"1", "2"}) {
    f.run->hpc_jobs[id] = J(id, [](auto& j) { j.native_status = "RUNNING"; });
  }
  ScriptedExecutor exec;
  // squeue sees only job 1; sacct and scontrol know nothing of job 2.
  exec.answers = {Out("1|RUNNING"), Out("", 1, "sacct: error: accounting disabled"),
                  Out("", 1, "slurm_load_jobs error: Invalid job id specified")};
  HPCJobTracker tracker(&exec, {}, f.run.get(), f.state.get(), f.backend.get());
  SchedulerStateSyncer syncer(&tracker, &exec, {}, f.backend.get(), nullptr);
  SyncOutcome out = syncer.Sync(Context::Background());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "hpc sync: status unresolved for jobs (slurm): 2");
  EXPECT_TRUE(hpc::AsSchedulerError(*out.err)->retryable);
  ASSERT_EQ(exec.lines.size(), 3u);
  EXPECT_NE(exec.lines[1].find("sacct"), std::string::npos);
  // Job 1 would show up as " 1," in an id list; its absence means that only the open job was
  // passed on.
  EXPECT_EQ(exec.lines[1].find(" 1,"), std::string::npos) << exec.lines[1];
  EXPECT_NE(exec.lines[2].find("scontrol show job 2"), std::string::npos) << exec.lines[2];
}

// The full map adds up: 1 queued, 1 running, 0 paused, 1 done, 1 failed and 0 cancelled make 4,
// equal to both expected and observed. Each case changes at most one entry of a fresh copy.
TEST(PBSArrayObservationTest, SixCountersMustAddUp) {
  auto driver = hpc::pbs::New();
  hpc::StringMap full{{"array_expected", "4"}, {"array_observed", "4"}, {"array_queued", "1"},
                      {"array_running", "1"},  {"array_paused", "0"},   {"array_done", "1"},
                      {"array_failed", "1"},   {"array_cancelled", "0"}};
  struct Case {
    std::string name, key, value;
    bool resolved;
  } cases[] = {{"all add up", "", "", true},
               {"missing counter", "array_cancelled", "", false},
               {"negative counter", "array_queued", "-1", false},
               {"sum too small", "array_done", "0", false},
               {"observed differs", "array_expected", "5", false},
               {"blank-padded", "array_done", " 1 ", true}};
  for (const Case& c : cases) {
    hpc::StringMap m = full;
    if (!c.key.empty()) {
      // An empty value in the table means that the counter is removed, not that it is set to an
      // empty string.
      if (c.value.empty()) {
        m.erase(c.key);
      } else {
        m[c.key] = c.value;
      }
    }
    EXPECT_EQ(
        driver->ArrayObservationResolved({.job_id = "1[]", .native_status = "B", .metadata = m}),
        c.resolved)
        << c.name;
  }
  // The same counters do not resolve anything for the Slurm driver; the rule belongs to the PBS
  // driver.
  EXPECT_FALSE(hpc::slurm::New()->ArrayObservationResolved(
      {.job_id = "1", .native_status = "B", .metadata = full}));
  // With unavailable attempts only, the job is reported as such, quoting the later attempt's
  // message without its blanks. One successful attempt, added below, is enough to drop the error.
  QueryAttemptEvidenceByRef unavailable{
      {"1", {{false, "scheduler_unavailable", "a"}, {false, "scheduler_unavailable", " down "}}}};
  auto err = QueryUnavailableError(*driver, {{.id = "1"}}, unavailable);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "hpc sync: PBS scheduler query unavailable for jobs: 1: down");
  unavailable["1"].push_back({true, "", ""});
  EXPECT_FALSE(QueryUnavailableError(*driver, {{.id = "1"}}, unavailable));
}

// A real batch job on the one-node cluster, followed by the syncer alone.
TEST(SyncerSlurmClusterTest, ASubmittedJobGoesQueuedRunningCompleted) {
  auto cluster = ::korvanth::testing::SlurmCluster::Start();
  if (!cluster)
    GTEST_SKIP() << "the one-node Slurm cluster could not start: " << cluster.error().message();
  // SLURM_CONF directs the scheduler commands to the test cluster instead of one configured on the
  // host.
  RunFixture f(hpc::slurm::New(), {.env = hpc::StringMap{{"SLURM_CONF", (*cluster)->conf_path()}}});
  auto local = sandbox::NewExecutor(nullptr);
  SandboxHPCExecutor exec(local);
  sandbox::ExecutionContext ctx;
  ctx.workdir = f.dir.path();
  hpc::HPCJobSpec spec;
  spec.partition = (*cluster)->partition();
  // Two seconds of run time against a pause of 200 ms between passes leaves several passes in
  // which the running state can be seen.
  spec.script = "sleep 2";
  spec.script_inline = true;
  spec.job_name = "kv-sync";
  // The submission is built in stages, each taking the result of the one before: effective spec,
  // plan, prepared plan, command line. The job id is then read from the command's standard output.
  auto effective = f.backend->EffectiveSpec(&spec);
  ASSERT_TRUE(effective) << effective.error().message();
  auto plan = f.backend->Driver()->SubmitPlan(&*effective, ctx);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->script.mode, "wrap_arg");
  auto prepared = f.backend->PrepareSubmit(&*plan);
  ASSERT_TRUE(prepared) << prepared.error().message();
  auto line = RenderSubmitCommand(&*prepared);
  ASSERT_TRUE(line);
  auto submitted =
      exec.RunDirect(Context::Background(), *line, SchedulerExecOptions(prepared->env, 30s, ctx));
  ASSERT_TRUE(submitted) << submitted.error().message();
  ASSERT_EQ(submitted->exit_code, 0) << submitted->stderr_text;
  auto id = f.backend->Driver()->ExtractJobID(submitted->stdout_text);
  ASSERT_TRUE(id) << submitted->stdout_text;

  HPCJobTracker tracker(&exec, ctx, f.run.get(), f.state.get(), f.backend.get());
  // No submission record was stored for this job; a record carrying just the stage name is enough
  // to build the job that the tracker follows.
  pipeline::HPCSubmissionState sub;
  sub.planned_job.stage_name = "align";
  tracker.RegisterJob(RecoveredHPCJob(f.run.get(), *id, sub));
  std::vector<std::string> statuses{tracker.TrackedJob(*id)->normalized_status};
  SchedulerStateSyncer syncer(&tracker, &exec, ctx, f.backend.get(), [&](const auto& j) {
    // The callback is called on each pass, so only changes are kept; otherwise repeated "running"
    // reports would spoil the comparison with the expected sequence.
    if (j.normalized_status != statuses.back()) statuses.push_back(j.normalized_status);
  });
  // The deadline keeps a stuck job from hanging the test; the status comparison after the loop
  // then fails instead.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !tracker.AllActiveJobs().empty()) {
    (void)syncer.SyncAll(Context::Background());  // unresolved passes retry on the next round
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "completed"}));
  auto job = tracker.TrackedJob(*id);
  EXPECT_EQ(job->native_status, "COMPLETED");
  // The state is loaded again here, which shows that the final status was saved and not just held
  // by the tracker.
  EXPECT_TRUE(f.Reload()->hpc_jobs.at(*id).normalized_status == "completed");
  bool asked_sacct = false;
  for (const auto& e : job->query_history) asked_sacct |= e.logical_binary == "sacct";
  EXPECT_TRUE(asked_sacct) << "the job was never left to the fallbacks";
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

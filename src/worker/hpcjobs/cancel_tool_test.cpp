/*
 * Drives the cancel tool through its handler, mostly against fake scheduler commands and once
 * against a real one-node Slurm cluster. A fixture stores jobs in a run, builds the tracker over
 * them and hands out the tool's dependencies, so Track has to be called before Deps. Answer sets
 * what a fake command prints and returns. The tests then compare the reply text, the updates
 * caught by a recording reporter and the job's state in the tracker.
 */
#include "worker/hpcjobs/cancel_tool.h"

#include <gtest/gtest.h>

#include <thread>

#include "hpc/fake_tools_test.h"
#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/slurm/driver.h"
#include "shellcmd/quote.h"
#include "tests/support/slurm_fixture.h"
#include "worker/hpcjobs/recovery.h"
#include "worker/hpcjobs/syncer.h"
#include "worker/hpcjobs/test_support.h"

namespace korvanth::worker::hpcjobs {
namespace {

using namespace std::chrono_literals;
using testsupport::J;
using testsupport::RunFixture;
using Metadata = std::map<std::string, std::string>;

// Holds its own strings, because the views passed to the reporter need not outlive the call.
struct Update {
  std::string task, run, status, stage;
  Metadata metadata;
};

// Keeps what the tool sends so that a test can count and inspect it; the message argument is not
// recorded.
class RecordingReporter final : public HPCTaskReporter {
 public:
  Status EnsureExecutionPlanRevision(std::string_view, int64_t revision) override {
    revisions.push_back(revision);
    // Revision 0 passes unchecked and any other must equal current: with current at 3, revision 3
    // passes and 2 is stale.
    if (revision != 0 && revision != current) {
      return Fail("execution plan revision " + std::to_string(revision) + " is stale");
    }
    return {};
  }
  void SendStatusUpdate(std::string_view task, std::string_view run, std::string_view status,
                        std::string_view stage, std::string_view,
                        const Metadata& metadata) override {
    updates.push_back(
        {std::string(task), std::string(run), std::string(status), std::string(stage), metadata});
  }
  int64_t current = 3;
  std::vector<int64_t> revisions;
  std::vector<Update> updates;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A handler that
// fails outright marks the test failed and yields an empty result; a tool error is a normal result
// here.
core::tools::ToolResult Call(const core::tools::Tool& tool, nlohmann::json args) {
  auto r = tool.handler(Context::Background(), {.arguments = std::move(args)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : core::tools::ToolResult{};
}
std::string Text(const core::tools::ToolResult& r) {
  return r.content.empty() ? "" : r.content.front().text;
}

// The native and normalized status are set separately, so the caller must pass a matching pair
// such as "RUN" and "running". The stage is the one that the fixture begins.
HPCJobState Tracked(std::string id, std::string type, std::string native, std::string normalized) {
  return J(std::move(id), [&](HPCJobState& j) {
    j.stage_name = "align";
    j.scheduler_type = type;
    j.native_status = native;
    j.normalized_status = normalized;
  });
}

// The driver and the names of the fake commands are parameters, so a subclass can run the same
// setup on another scheduler. The default, LSF, takes the path that waits for confirmation.
class CancelToolTest : public hpc::testing_tools::FakeToolsTest {
 public:
  explicit CancelToolTest(std::shared_ptr<const hpc::SchedulerDriver> driver = hpc::lsf::New(),
                          std::initializer_list<const char*> tools = {"bkill"})
      : FakeToolsTest(std::move(driver), tools, "kv_canceltool_") {}

 protected:
  void SetUp() override {
    FakeToolsTest::SetUp();
    f = std::make_unique<RunFixture>(nullptr);
    local = sandbox::NewExecutor(nullptr);
    exec = std::make_unique<SandboxHPCExecutor>(local);
    // Gives the control a current stage, which the tool puts into its status updates.
    control.BeginStage("align");
  }
  // The jobs go into the run before the tracker is built over it. A further call replaces the
  // tracker, which leaves dangling any pointer that Deps returned earlier.
  void Track(std::vector<HPCJobState> jobs) {
    for (auto& j : jobs) f->run->hpc_jobs[j.job_id] = j;
    tracker =
        NewHPCJobTrackerWithState(exec.get(), f->run.get(), f->state.get(), backend_.get(), {});
  }
  // The default revision 0 turns the plan check off; pass 3 to have it run and succeed.
  CancelHPCJobToolDeps Deps(int64_t revision = 0) {
    return {.reporter = &reporter,
            .task_id = "task-1",
            .run_id = "run-1",
            .runner = exec.get(),
            .tracker = tracker.get(),
            .control = &control,
            .exec_ctx = {},
            .backend = backend_.get(),
            .plan_revision = revision};
  }

  // The order of these members matters. They are destroyed in reverse, so the tracker goes before
  // the executor and the run whose raw pointers it was given.
  std::unique_ptr<RunFixture> f;
  std::shared_ptr<sandbox::Executor> local;
  std::unique_ptr<SandboxHPCExecutor> exec;
  std::unique_ptr<HPCJobTracker> tracker;
  pipeline::StageControl control;
  RecordingReporter reporter;
};

// Each case spoils one thing in an otherwise working call and expects the exact refusal text. The
// three jobs cover an active one, an ended one and one recorded for a different scheduler.
TEST_F(CancelToolTest, RefusalsComeBeforeAnyCommand) {
  Track({Tracked("4711", "lsf", "RUN", "running"), Tracked("4712", "lsf", "DONE", "completed"),
         Tracked("4713", "slurm", "RUNNING", "running")});
  // Owned here for the whole test, since one case puts its raw pointer into the dependencies.
  auto slurm_backend = hpc::SchedulerBackend::New(hpc::slurm::New(), {}, {}, false);
  ASSERT_TRUE(slurm_backend);
  struct Case {
    std::string name;
    std::function<void(CancelHPCJobToolDeps&)> change;
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {"stale plan revision",
       [](auto& d) { d.plan_revision = 2; },
       {{"job_id", "4711"}},
       "execution plan revision 2 is stale"},
      {"no runner",
       [](auto& d) { d.runner = nullptr; },
       {{"job_id", "4711"}},
       "invalid_config: scheduler executor is not configured"},
      {"missing job id", {}, nlohmann::json::object(), "job_id is required"},
      {"numeric job id", {}, {{"job_id", 4711}}, "job_id is required"},
      {"empty job id", {}, {{"job_id", ""}}, "job_id is required"},
      {"blank job id is not trimmed",
       {},
       {{"job_id", "  "}},
       "job_id is not owned by this pipeline run"},
      {"untracked", {}, {{"job_id", "9"}}, "job_id is not owned by this pipeline run"},
      {"no tracker",
       [](auto& d) { d.tracker = nullptr; },
       {{"job_id", "4711"}},
       "job_id is not owned by this pipeline run"},
      {"record of another scheduler",
       {},
       {{"job_id", "4713"}},
       "invalid_config: persisted scheduler type \"slurm\" conflicts with active backend \"lsf\""},
      {"tool backend differs",
       [&](auto& d) { d.backend = slurm_backend->get(); },
       {{"job_id", "4711"}},
       "invalid_config: scheduler backend is not configured consistently"},
      {"no tool backend",
       [](auto& d) { d.backend = nullptr; },
       {{"job_id", "4711"}},
       "invalid_config: scheduler backend is not configured consistently"},
      {"terminal on LSF",
       {},
       {{"job_id", "4712"}, {"reason", "typo"}},
       "cancel failed: job 4712 is already terminal (DONE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case so that one change cannot leak into the next. Revision 3 equals
    // the reporter's current one, so only the case that sets 2 is stopped by the plan check.
    CancelHPCJobToolDeps deps = Deps(3);
    if (c.change) c.change(deps);
    core::tools::Tool tool = NewCancelHPCJobTool(deps);
    auto r = Call(tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_FALSE(r.retryable);
    EXPECT_EQ(Text(r), c.want);
  }
  EXPECT_TRUE(reporter.updates.empty());
  // The fake command leaves this file behind when it runs, so its absence shows that no case got
  // as far as bkill.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/bkill.args"));
}

// An accepted bkill must be reported as a request, not as a finished cancellation, so both the
// answer and the job's state are checked.
TEST_F(CancelToolTest, LSFAcceptanceWaitsForConfirmation) {
  Track({Tracked("4711", "lsf", "RUN", "running")});
  core::tools::Tool tool = NewCancelHPCJobTool(Deps());
  EXPECT_NE(tool.description.find("Use this in preference to running bkill directly from bash."),
            std::string::npos);
  // The spaces and the newline around the text are deliberate: the answer must show it trimmed,
  // while the metadata must keep it unchanged.
  Answer("bkill", "  Job <4711> is being terminated\n", "warn\n");
  auto r = Call(tool, {{"job_id", "4711"}, {"reason", "wrong input"}});
  // The command is expected to hold the resolved path, quoted for the shell, and not the bare
  // name.
  const std::string command = shellcmd::QuoteArg(dir_.path() + "/bkill") + " 4711";
  EXPECT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r),
            "Cancellation request for LSF job 4711 was accepted; waiting for bjobs/bhist terminal "
            "confirmation.\nCommand: " +
                command + "\nStdout: Job <4711> is being terminated");
  ASSERT_EQ(reporter.updates.size(), 1u);
  const Update& u = reporter.updates[0];
  EXPECT_EQ(u.status, "running");
  EXPECT_EQ(u.stage, "align");
  EXPECT_EQ(u.metadata.at("cancel_state"), "command_succeeded");
  EXPECT_EQ(u.metadata.at("cancel_command"), command);
  EXPECT_EQ(u.metadata.at("cancel_stdout"), "  Job <4711> is being terminated\n");
  EXPECT_EQ(u.metadata.at("cancel_exit_code"), "0");
  EXPECT_EQ(u.metadata.at("cancel_stderr"), "warn\n");
  EXPECT_EQ(u.metadata.at("external_job_id"), "4711");
  EXPECT_EQ(u.metadata.at("hpc_submission_source"), "submit_hpc_job_tool");
  // Not cancelled yet: the job stays active until the scheduler shows it ended.
  EXPECT_EQ(tracker->AllActiveJobs().size(), 1u);

  // A failing bkill is answered with the classified error and the command.
  Answer("bkill", "", "User permission denied\n", 255);
  // The job is still not terminal after the first request, so a second one is run and not refused.
  // Exit code 255 with this stderr is classified as permission_denied.
  r = Call(tool, {{"job_id", "4711"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Text(r),
            "cancel failed: permission_denied: User permission denied\ncommand: " + command);
  // Still the one update from the first call, because a failed cancellation returns before the
  // report.
  EXPECT_EQ(reporter.updates.size(), 1u);
}

// Runs on PBS, whose cancellation is not confirmed later, so the tool takes the direct path.
class DirectCancelToolTest : public CancelToolTest {
 public:
  DirectCancelToolTest() : CancelToolTest(hpc::pbs::New(), {"qdel"}) {}
};

TEST_F(DirectCancelToolTest, ExitStatusDecidesAndARepeatRunsAgain) {
  Track({Tracked("12.pbs", "pbs", "R", "running")});
  core::tools::Tool tool = NewCancelHPCJobTool(Deps());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(tool.description.rfind("Cancel an OpenPBS/PBS Pro job by its job ID.", 0), 0u);
  const std::string command = shellcmd::QuoteArg(dir_.path() + "/qdel") + " 12.pbs";

  // The output ends in a newline that the answer keeps, hence the empty line before "diagnostic:"
  // in the expected text. What follows that label is the driver's wording and is left open.
  Answer("qdel", "partial\n", "qdel: Unauthorized Request\n", 159);
  auto r = Call(tool, {{"job_id", "12.pbs"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Text(r).rfind("qdel exited with code 159\ncommand: " + command +
                              "\nstdout: partial\n\ndiagnostic: ",
                          0),
            0u)
      << Text(r);
  // A failed command must leave the job's record as it was.
  EXPECT_EQ(tracker->TrackedJob("12.pbs")->normalized_status, "running");
  EXPECT_TRUE(reporter.updates.empty());

  for (int round = 0; round < 2; ++round) {  // no terminal check: a repeat runs again
    // Clears the trace of the previous run, so that the file found below proves that this round
    // ran the command.
    std::filesystem::remove(dir_.path() + "/qdel.args");
    // Whitespace alone must add no "Stdout:" line, though the metadata checked below still holds "
    // \n".
    Answer("qdel", " \n");
    r = Call(tool, {{"job_id", "12.pbs"}});
    EXPECT_FALSE(r.is_error) << Text(r);
    EXPECT_EQ(Text(r), "Job 12.pbs cancelled.\nCommand: " + command);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/qdel.args"));
  }
  // One update for each round; the failed attempt before the loop sent none.
  ASSERT_EQ(reporter.updates.size(), 2u);
  const Metadata& m = reporter.updates[0].metadata;
  EXPECT_EQ(m.at("normalized_status"), "cancelled");
  EXPECT_EQ(m.at("native_status"), "CANCELLED");
  EXPECT_EQ(m.at("cancel_stdout"), " \n");
  EXPECT_EQ(m.at("cancel_args"), "12.pbs");
  EXPECT_EQ(m.at("scheduler_type"), "pbs");
  EXPECT_EQ(m.at("cancel_logical_binary"), "qdel");
  EXPECT_EQ(m.at("cancel_resolved_binary"), dir_.path() + "/qdel");
  EXPECT_EQ(m.at("cancel_timeout_millis"), "30000");
  // The fake printed nothing to stderr in these rounds, so the key must be missing and not merely
  // empty.
  EXPECT_FALSE(m.contains("cancel_stderr"));
  // Reads the run back from the store, which shows that the cancellation was saved and not just
  // changed in memory.
  auto stored = f->Reload()->hpc_jobs.at("12.pbs");
  EXPECT_EQ(stored.normalized_status, "cancelled");
  EXPECT_EQ(stored.native_status, "CANCELLED");
}

// Covers a wrapped error, one without a message and a plain one. With no message the kind stands
// in for the text, which gives "queue_not_found: queue_not_found".
TEST(SchedulerToolErrorTest, FormatAndRetry) {
  Error retryable = hpc::NewSchedulerError("scheduler_unavailable", true, "scheduler down");
  Error wrapped = Error::Wrap("submit", retryable);
  Error bare_kind = hpc::NewSchedulerError("queue_not_found", false, "");
  EXPECT_EQ(FormatSchedulerError(wrapped), "scheduler_unavailable: scheduler down");
  EXPECT_EQ(FormatSchedulerError(bare_kind), "queue_not_found: queue_not_found");
  EXPECT_EQ(FormatSchedulerError(Error("plain")), "plain");
  auto r = SchedulerToolErrorResult(wrapped, true);
  EXPECT_TRUE(r.is_error && r.retryable);
  EXPECT_EQ(r.retry_reason, "scheduler_unavailable");
  // Both conditions are needed: here the error is retryable but the caller forbids it, and on the
  // next line it is the other way round.
  EXPECT_FALSE(SchedulerToolErrorResult(wrapped, false).retryable);
  EXPECT_FALSE(SchedulerToolErrorResult(bare_kind, true).retryable);
  EXPECT_EQ(HelpfulHintSuffix("check the id", "boom"), "\nHint: check the id");
  EXPECT_EQ(HelpfulHintSuffix("boom", "boom"), "");
  EXPECT_EQ(HelpfulHintSuffix("", "boom"), "");
}

// A real job on the one-node cluster, cancelled through the tool.
TEST(CancelToolSlurmClusterTest, ARunningJobIsCancelled) {
  auto cluster = ::korvanth::testing::SlurmCluster::Start();
  if (!cluster) {
    // A machine that cannot start the cluster skips the test and does not fail it.
    GTEST_SKIP() << "the one-node Slurm cluster could not start: " << cluster.error().message();
  }
  // SLURM_CONF points the Slurm commands at the test's own cluster. The same environment comes
  // back in prepared->env, which the status query further down reuses.
  RunFixture f(hpc::slurm::New(), {.env = hpc::StringMap{{"SLURM_CONF", (*cluster)->conf_path()}}});
  auto local = sandbox::NewExecutor(nullptr);
  SandboxHPCExecutor exec(local);
  sandbox::ExecutionContext ctx;
  ctx.workdir = f.dir.path();
  hpc::HPCJobSpec spec;
  spec.partition = (*cluster)->partition();
  // Longer than the 30 seconds of polling at the end, so the job cannot simply finish by itself
  // while the test waits for the cancellation.
  spec.script = "sleep 120";
  spec.script_inline = true;
  spec.job_name = "kv-cancel";
  // Submits without the submit tool, one step feeding the next: the effective spec, the plan, the
  // prepared command, the rendered line and then the run. Each is asserted because the next one
  // dereferences its result.
  auto effective = f.backend->EffectiveSpec(&spec);
  ASSERT_TRUE(effective) << effective.error().message();
  auto plan = f.backend->Driver()->SubmitPlan(&*effective, ctx);
  ASSERT_TRUE(plan) << plan.error().message();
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

  auto tracker = NewHPCJobTrackerWithState(&exec, f.run.get(), f.state.get(), f.backend.get(), ctx);
  pipeline::HPCSubmissionState sub;
  sub.planned_job.stage_name = "align";
  // The job was submitted outside the tracker, so it has to be registered by hand; otherwise the
  // tool would refuse the id as not owned by the run.
  tracker->RegisterJob(RecoveredHPCJob(f.run.get(), *id, sub));
  RecordingReporter reporter;
  pipeline::StageControl control;
  control.BeginStage("align");
  // The plan revision is left at its default of 0, so the reporter lets the call pass.
  core::tools::Tool tool = NewCancelHPCJobTool({.reporter = &reporter,
                                                .task_id = "task-1",
                                                .run_id = "run-1",
                                                .runner = &exec,
                                                .tracker = tracker.get(),
                                                .control = &control,
                                                .exec_ctx = ctx,
                                                .backend = f.backend.get()});
  auto r = Call(tool, {{"job_id", *id}});
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r).rfind("Job " + *id + " cancelled.\nCommand: ", 0), 0u) << Text(r);
  ASSERT_EQ(reporter.updates.size(), 1u);
  EXPECT_EQ(reporter.updates[0].metadata.at("native_status"), "CANCELLED");
  // This word comes from the driver once the command has exited with 0. It does not show what
  // Slurm did, which is why the cluster is asked next.
  EXPECT_EQ(tracker->TrackedJob(*id)->native_status, "CANCELLED");

  // The scheduler itself says so.
  std::string seen;
  // The job's state may change some time after the command returns, so it is polled every 200 ms
  // for up to 30 seconds. A single query has its own limit of 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto q = exec.RunDirect(Context::Background(), "scontrol -o show job " + *id,
                            SchedulerExecOptions(prepared->env, 10s, ctx));
    ASSERT_TRUE(q) << q.error().message();
    // Both streams are kept, so a query that only printed an error appears in the final failure
    // message.
    seen = q->stdout_text + q->stderr_text;
    if (seen.find("JobState=CANCELLED") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(seen.find("JobState=CANCELLED"), std::string::npos) << seen;
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

/*
 * Runs whole pipelines through a real reconciler, with a real state manager and real hook scripts
 * in a temporary directory, while the agent, the batch jobs and failing saves are played by
 * in-process fakes. A test adds stages to the fixture's pipeline_, hands a scripted agent to
 * RunPipeline, which blocks until the run ends, and then checks run_, run.log and what the fakes
 * recorded. The agent reports a stage's outcome through control_, the object the reconciler also
 * gets, while its return value carries only the text or error of the call. Table-driven tests call
 * Reset at the start of each case, before adding stages or setting a save failure, because Reset
 * replaces the pipeline, the store and the control.
 */
#include "pipeline/reconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pipeline/hooks.h"
#include "pipeline/route_test_support.h"
#include "pipeline/state.h"
#include "tests/support/temp_dir.h"

namespace korvanth::pipeline {
namespace {

using namespace std::chrono_literals;

// A prompt that starts with this asks for a diagnosis of a failed hook, which is how a scripted
// agent tells it from a stage prompt.
constexpr std::string_view kDiagnosisHeading = "## Hook Script Failed";

void ReconcilerWriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that is missing reads as an empty string, so the caller's comparison fails instead of the
// read.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A stage agent played from a script: each call runs `step`.
class ScriptedAgent final : public StageExecutor {
 public:
  using Step = std::function<Result<std::string>(const Context&, const std::string& prompt)>;
  explicit ScriptedAgent(Step step) : step_(std::move(step)) {}

  // The prompt is recorded before the step runs, so calls that fail are counted too. The lock is
  // released first, so a step that blocks until it is cancelled does not hold up prompts().
  Result<std::string> Execute(const Context& ctx, const std::string& prompt) override {
    {
      std::lock_guard lock(mu_);
      prompts_.push_back(prompt);
    }
    return step_(ctx, prompt);
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }

 private:
  Step step_;
  std::mutex mu_;
  std::vector<std::string> prompts_;
};

HPCJobState Job(const std::string& stage) {
  HPCJobState job;
  job.job_id = "job-" + stage;
  job.stage_name = stage;
  return job;
}

// Batch jobs that stay active for a number of syncs, then end.
class FakeHPC final : public HPCPoller, public HPCSyncer {
 public:
  // The job stays active until SyncAll has run `syncs` times: with 5, four syncs leave it active
  // and the fifth ends it. A second call for the same stage restarts the count, but a failure mark
  // once set stays.
  void Submit(const std::string& stage, int syncs, bool fails = false) {
    std::lock_guard lock(mu_);
    active_[stage] = syncs;
    // The failure is visible at once, while the job still counts as active, so a test can tell
    // whether the reconciler waits for the end before acting on it.
    if (fails) failed_.insert(stage);
  }
  // The text must not be empty, because CancelAll takes an empty one to mean that cancelling
  // works.
  void FailCancel(std::string text) { cancel_error_ = std::move(text); }
  int cancels() const { return cancels_; }

  std::vector<HPCJobState> ActiveJobsForStage(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = active_.find(std::string(key));
    if (it == active_.end() || it->second <= 0) return {};
    return {Job(it->first)};
  }
  std::vector<HPCJobState> AllActiveJobs() override {
    std::lock_guard lock(mu_);
    std::vector<HPCJobState> jobs;
    for (const auto& [stage, left] : active_) {
      if (left > 0) jobs.push_back(Job(stage));
    }
    return jobs;
  }
  // The attempt is counted before the outcome is decided, so cancels() includes failed ones. A
  // failed cancel leaves the jobs active; a successful one forgets them.
  Status CancelAll(const Context&) override {
    ++cancels_;
    if (!cancel_error_.empty()) return Fail(cancel_error_);
    std::lock_guard lock(mu_);
    active_.clear();
    return {};
  }
  bool HasFailedJobsForStage(std::string_view key) override {
    std::lock_guard lock(mu_);
    return failed_.count(std::string(key)) > 0;
  }
  // Returns how many jobs ended in this sync. Ended jobs stay in the map at 0, and the check for
  // left > 0 keeps them from going negative or being counted again.
  Result<int> SyncAll(const Context&) override {
    std::lock_guard lock(mu_);
    int changed = 0;
    for (auto& [stage, left] : active_) {
      if (left > 0 && --left == 0) ++changed;
    }
    return changed;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> active_;
  std::set<std::string> failed_;
  std::string cancel_error_;
  int cancels_ = 0;
};

// The state manager with saves that fail on demand.
class FlakyStore final : public StateStore, public RunFileWriter {
 public:
  explicit FlakyStore(StateManager* inner) : inner_(inner) {}
  // Gets the run as it is about to be saved; returning true fails that save before anything
  // reaches the real manager. While it is unset, saves go straight through.
  std::function<bool(const pipeline::Run&)> fail_save;

  Status AppendLog(std::string_view message) override { return inner_->AppendLog(message); }
  Result<std::unique_ptr<pipeline::Run>> Load() override { return inner_->Load(); }
  Status Save(pipeline::Run* run) override {
    if (fail_save && fail_save(*run)) return Fail("disk full");
    return inner_->Save(run);
  }
  Status WriteRunFile(const std::string& path, std::string_view data, mode_t mode) override {
    return inner_->WriteRunFile(path, data, mode);
  }

 private:
  // Not owned. The fixture declares manager_ before store_, so at teardown this wrapper goes
  // first.
  StateManager* inner_;
};

class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A fresh run, store and pipeline in a directory of their own.
  void Reset() {
    // The counter gives each case its own directory. SetUp already takes 1, so the first case of a
    // table-driven test works in 2, and logs or hook output of one case never show up in the next.
    const std::string base = dir_.path() + "/" + std::to_string(++cases_);
    work_ = base + "/work";
    std::filesystem::create_directories(work_);
    manager_ = NewStateManagerAtDir(base + "/state", work_);
    store_ = std::make_unique<FlakyStore>(manager_.get());
    // The parameter is there for the hooks, which see it as PARAM_MAX_READS.
    run_ = manager_->NewRun("demo", {{"max-reads", 7}});
    pipeline_ = Pipeline{};
    pipeline_.name = "demo";
    pipeline_.base_path = base + "/pipeline";
    // A new control keeps a report or a diagnosis left over from the last case out of this one.
    control_ = NewStageControl();
  }

  // A stage with real hook scripts where bodies are given.
  Stage& AddStage(const std::string& name, std::string pre = "", std::string post = "") {
    auto stage = std::make_shared<Stage>();
    // One string serves as id, name and directory, so the keys given to FakeHPC match the stage by
    // whichever of them it is looked up.
    stage->id = stage->name = stage->dir_name = name;
    stage->base_path = pipeline_.base_path + "/stages/" + name;
    stage->sop = "Do " + name + ".";
    std::filesystem::create_directories(stage->base_path);
    auto hook = [&](const std::string& file, std::string body) {
      auto h = std::make_shared<ShellHook>();
      h->script_path = stage->base_path + "/" + file;
      h->content = std::move(body);
      // Written from h->content because body has been moved from; the script on disk and the
      // content in memory are therefore the same text.
      ReconcilerWriteText(h->script_path, h->content);
      return h;
    };
    if (!pre.empty()) stage->pre_exec = hook("pre_exec.sh", std::move(pre));
    if (!post.empty()) stage->post_exec = hook("post_exec.sh", std::move(post));
    pipeline_.stages.push_back(stage);
    // The reference survives further AddStage calls, since the vector holds shared pointers, but
    // not the next Reset.
    return *stage;
  }

  // An agent that reports success for every stage prompt.
  std::shared_ptr<ScriptedAgent> SucceedingAgent() {
    // control_ is read through `this` when the agent is called, so the report goes to the control
    // in use at that time.
    return std::make_shared<ScriptedAgent>([this](const Context&, const std::string&) {
      EXPECT_TRUE(control_->MarkCurrentStage("success", "", ""));
      return Result<std::string>("done");
    });
  }

  // Builds a new reconciler for each call and runs it to its end on the calling thread. An error
  // from building it comes back just like one from the run. The store and the run are lent as raw
  // pointers, so a test can inspect run_ afterwards.
  Status RunPipeline(std::shared_ptr<StageExecutor> agent,
                     std::vector<ReconcilerOption> options = {},
                     const Context& ctx = Context::Background()) {
    // Hooks run as a command-line run has them: through a command route.
    options.insert(
        options.begin(),
        WithHookExecutor(std::make_shared<RoutedHookExecutor>(testing::UnwrappedRoute(
            std::make_shared<testing::RecordingReviewer>(sandbox::Decision::kAllow), work_))));
    auto reconciler = NewReconciler(pipeline_, store_.get(), run_.get(), std::move(agent), control_,
                                    ReconcilerConfig{10ms, 10ms}, std::move(options));
    if (!reconciler) return Fail(reconciler.error());
    return (*reconciler)->Run(ctx);
  }

  // run.log without the time stamps.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(manager_->LogFile()));
    for (std::string line; std::getline(in, line);) {
      // The first "] " closes the stamp, so "[time] [Stage: a] completed (1/3)" becomes "[Stage:
      // a] completed (1/3)". A line without one is kept whole.
      const size_t end = line.find("] ");
      lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
  }

  korvanth::testing::TempDir dir_;
  int cases_ = 0;
  std::string work_;
  std::unique_ptr<StateManager> manager_;
  std::unique_ptr<FlakyStore> store_;
  std::unique_ptr<pipeline::Run> run_;
  Pipeline pipeline_;
  std::shared_ptr<StageControl> control_ = NewStageControl();
};

TEST_F(ReconcilerTest, ThreeStagesWithHooksComplete) {
  AddStage("a");
  // Checks the hook's environment from inside: max-reads has to arrive as PARAM_MAX_READS, in
  // upper case with an underscore, and STAGE_WORKDIR has to be the run's work directory, or the
  // file read below is missing or different.
  AddStage("b", "echo \"$RUN_ID $PARAM_MAX_READS\" > \"$STAGE_WORKDIR/b_pre.txt\"\n");
  AddStage("c", "", "echo post\n");
  auto agent = SucceedingAgent();
  ASSERT_TRUE(RunPipeline(agent));

  // The log is compared as a whole, so a hook that succeeds must add no line of its own.
  const std::vector<std::string> want = {
      "[Pipeline: demo] reconciler started (phase=idle)",
      "[Stage: a] agent execution started",
      "[Stage: a] completed (1/3)",
      "[Stage: b] agent execution started",
      "[Stage: b] completed (2/3)",
      "[Stage: c] agent execution started",
      "[Stage: c] completed (3/3)",
      "[Pipeline: demo] completed",
  };
  EXPECT_EQ(LogLines(), want);
  EXPECT_EQ(ReadText(work_ + "/b_pre.txt"), run_->id + " 7\n");
  // Loaded back from the store to show that the final state was saved and not just set in memory.
  auto stored = manager_->Load();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, kRunCompleted);
  EXPECT_EQ((*stored)->completed_stages, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*stored)->stage_sub_state, "");
  ASSERT_EQ(agent->prompts().size(), 3u);
  // The second prompt is the one for stage b, and it must tell the agent that a is done.
  EXPECT_NE(agent->prompts()[1].find("### Completed Stages:\n- a\n"), std::string::npos);
}

// With nothing left to do, the run still has to end as completed with a completion time, and the
// agent must not be called.
TEST_F(ReconcilerTest, AllStagesAlreadyCompletedCompletesAgain) {
  AddStage("a");
  run_->completed_stages = {"a"};
  auto agent = SucceedingAgent();
  ASSERT_TRUE(RunPipeline(agent));
  EXPECT_EQ(run_->status, kRunCompleted);
  EXPECT_TRUE(run_->completed_at.has_value());
  EXPECT_TRUE(agent->prompts().empty());
}

TEST_F(ReconcilerTest, FailingHookGetsOneDiagnosisAndOneRetry) {
  struct Case {
    const char* name;
    bool immutable;
    bool diagnosis_fixes;
    bool diagnosis_fails;
    std::string want_reason;  // empty: completes
    int want_runs;
    int want_diagnoses;
  };
  // The reason a failing hook gives: its exit status, then its output with the trailing newline
  // kept.
  const std::string broken = "hook failed: exit status 3\nOutput: broken\n";
  const Case cases[] = {
      {"diagnosis fixes it", false, true, false, "", 2, 1},
      {"retry fails again", false, false, false, broken, 2, 1},
      {"diagnosis fails", false, false, true,
       "AI diagnosis also failed: model down; original error: " + broken, 1, 1},
      {"immutable hook", true, true, false, broken, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The hook leaves a mark for each run and exits with 3 until the file `fixed` exists, which
    // only the diagnosing agent creates.
    Stage& stage = AddStage("a",
                            "echo run >> \"$STAGE_WORKDIR/runs\"\n"
                            "test -f \"$STAGE_WORKDIR/fixed\" || { echo broken; exit 3; }\n");
    // An immutable hook gets neither diagnosis nor retry, so it runs once even though the agent in
    // that case would have fixed it.
    stage.pre_exec->immutable = c.immutable;
    std::atomic<int> diagnoses = 0;
    auto agent = std::make_shared<ScriptedAgent>(
        [&](const Context&, const std::string& prompt) -> Result<std::string> {
          // The same agent serves diagnosis and stage calls, so the prompt decides which part it
          // plays.
          if (prompt.starts_with(kDiagnosisHeading)) {
            ++diagnoses;
            // Dropped: a diagnosing agent's report never counts.
            EXPECT_TRUE(control_->MarkCurrentStage("failed", "from diagnosis", ""));
            if (c.diagnosis_fails) return Fail("model down");
            if (c.diagnosis_fixes) ReconcilerWriteText(work_ + "/fixed", "");
            return std::string("patched");
          }
          EXPECT_TRUE(control_->MarkCurrentStage("success", "", ""));
          return std::string("done");
        });
    Status st = RunPipeline(agent);
    if (c.want_reason.empty()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(Contains(LogLines(), "[Stage: a] pre_exec retry succeeded after AI diagnosis"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrPipelinePaused));
      EXPECT_EQ(st.error().message(), "pipeline paused: " + c.want_reason);
      EXPECT_EQ(run_->pause_kind, kPauseStageFailed);
    }
    // Each run appends "run" and a newline, 4 bytes, so a hook that was retried once leaves 8.
    EXPECT_EQ(ReadText(work_ + "/runs").size(), 4u * c.want_runs);
    EXPECT_EQ(diagnoses.load(), c.want_diagnoses);
    // The diagnosis has to be over on failing paths too, or later reports to the control would
    // still be dropped.
    EXPECT_FALSE(control_->DiagnosisActive());
  }
}

TEST_F(ReconcilerTest, PauseRequestsApplyAtTheStageBoundary) {
  struct Case {
    const char* name;
    std::vector<PauseRequest> requests;  // sent while stage a's agent works
    bool want_complete;
    int want_acks;
  };
  // In the first case alice's pause at epoch 5 stands: bob's comes second and is ignored, and a
  // resume at epoch 4 is older than the pause it would lift. In the second case the epochs match,
  // so the run goes on to the end, with one acknowledgement for the two requests.
  const Case cases[] = {
      {"stale resume and repeated pause are ignored",
       {{.owner = "alice", .coordination_id = "c1", .epoch = 5},
        {.owner = "bob", .coordination_id = "c2", .epoch = 5},
        {.owner = "alice", .coordination_id = "c1", .epoch = 4, .resume = true}},
       false,
       0},
      {"resume of the same epoch cancels the pause",
       {{.owner = "alice", .coordination_id = "c1", .epoch = 5},
        {.owner = "alice", .coordination_id = "c1", .epoch = 5, .resume = true}},
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddStage("a");
    AddStage("b");
    auto queue = PauseRequestQueue::Make(PauseRequestQueue::kUnbounded);
    std::atomic<int> acks = 0;
    auto agent = std::make_shared<ScriptedAgent>([&](const Context&, const std::string& prompt) {
      // Stage b's prompt also mentions a, as a completed stage, so the match needs the heading.
      // Without it the requests would be sent a second time.
      if (prompt.find("### Current Stage: a ") != std::string::npos) {
        // Copied because the table is const and each request needs its own ack before it is moved
        // into the queue.
        for (PauseRequest r : c.requests) {
          r.ack = [&acks](const Error* err) {
            EXPECT_EQ(err, nullptr);
            ++acks;
          };
          EXPECT_EQ(queue->TrySend(std::move(r)), SendStatus::kOk);
        }
      }
      EXPECT_TRUE(control_->MarkCurrentStage("success", "", ""));
      return Result<std::string>("done");
    });
    Status st = RunPipeline(agent, {WithPauseRequests(queue)});
    EXPECT_EQ(acks.load(), c.want_acks);
    if (c.want_complete) {
      EXPECT_TRUE(st);
      EXPECT_EQ(run_->completed_stages, (std::vector<std::string>{"a", "b"}));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "pipeline paused: paused by control request at stage boundary");
    // Stage a finishes and is recorded although the pause came while it was running; only b is
    // held back.
    EXPECT_EQ(run_->completed_stages, std::vector<std::string>{"a"});
    EXPECT_EQ(run_->pause_kind, kPauseUserRequested);
    EXPECT_EQ(run_->pause_owner, "alice");
    EXPECT_EQ(run_->pause_control_epoch, 5);
    EXPECT_EQ(LogLines().back(), "[Pipeline: demo] paused at stage boundary");
  }
}

TEST_F(ReconcilerTest, CancelDuringTheAgent) {
  struct Case {
    const char* name;
    std::string cancel_error;  // of the batch-job clean-up; empty: no poller
    std::string want_error;
    PauseKind want_kind;
    RunStatus want_status;
  };
  // When the clean-up fails, the run is paused instead of cancelled, since jobs may still be
  // running. Its error text shows up twice, within the sentence and again after the newline.
  const Case cases[] = {
      {"cancelled", "", "pipeline cancelled", "", std::string(kRunCancelled)},
      {"clean-up fails", "scancel failed",
       "pipeline paused: user requested pipeline cancellation during stage a, but HPC "
       "cancellation failed: scancel failed; active HPC jobs may still be running\n"
       "scancel failed",
       std::string(kPauseCancellationCleanupFailed), std::string(kRunPaused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddStage("a");
    // A promise can be set only once, so this also requires that the agent is called no more than
    // once per case.
    std::promise<void> started;
    std::atomic<bool> agent_returned = false;
    auto agent = std::make_shared<ScriptedAgent>(
        [&](const Context& ctx, const std::string&) -> Result<std::string> {
          started.set_value();
          // Blocks until the context is cancelled, so the run can end only through the
          // cancellation.
          ctx.WaitDone();
          agent_returned = true;
          return Fail(*ctx.Err());
        });
    std::vector<ReconcilerOption> options;
    auto hpc = std::make_shared<FakeHPC>();
    if (!c.cancel_error.empty()) {
      hpc->FailCancel(c.cancel_error);
      options.push_back(WithHPCPoller(hpc));
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Waits for the agent to start, so the cancel always lands during the stage and never before
    // it. The thread joins when the scope ends, also when an ASSERT returns early.
    std::jthread canceller([&started, cancel = cancel] {
      started.get_future().wait();
      cancel();
    });
    Status st = RunPipeline(agent, options, ctx);
    // The flag is set just before the agent returns. Had Run left its agent thread behind, that
    // thread would go on using locals of this test that are gone.
    EXPECT_TRUE(agent_returned.load()) << "Run returned before its agent thread ended";
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want_error);
    EXPECT_TRUE(st.error().Is(c.cancel_error.empty() ? ErrPipelineCancelled : ErrPipelinePaused));
    EXPECT_EQ(run_->status, c.want_status);
    EXPECT_EQ(run_->pause_kind, c.want_kind);
    if (c.cancel_error.empty()) {
      // A cancelled run has no pause kind, yet it still records in which stage it was stopped.
      EXPECT_EQ(run_->pause_reason, "pipeline cancelled during stage a");
    } else {
      EXPECT_EQ(hpc->cancels(), 1);
    }
  }
}

TEST_F(ReconcilerTest, BatchJobsHoldTheStage) {
  struct Case {
    const char* name;
    std::function<void(FakeHPC&, pipeline::Run&)> before;  // a restart's state
    std::function<void(FakeHPC&)> submit;                  // what the agent submits
    std::string report;                                    // the agent's status
    std::string want_reason;                               // empty: completes
    std::vector<std::string> want_lines;
    bool want_agent;
  };
  // Submit("a", 5) leaves one job active when the agent returns, so the stage has to wait until
  // the fifth sync ends it. In the restart cases the job is there before the run starts, and the
  // stage goes straight into the wait without calling the agent.
  const Case cases[] = {
      {"success waits for the jobs",
       nullptr,
       [](FakeHPC& h) { h.Submit("a", 5); },
       "success",
       "",
       {"[Stage: a] entering wait_hpc (active jobs=1)",
        "[Stage: a] all HPC jobs terminal, advancing", "[Stage: a] completed (1/1)"},
       true},
      {"a failed job pauses",
       nullptr,
       [](FakeHPC& h) { h.Submit("a", 5, true); },
       "success",
       "one or more HPC jobs for this stage failed",
       {"[Stage: a] entering wait_hpc (active jobs=1)"},
       true},
      {"a failure is deferred until the jobs end",
       nullptr,
       [](FakeHPC& h) { h.Submit("a", 5); },
       "failed",
       "boom",
       {"[Stage: a] pause deferred while HPC jobs remain active: boom"},
       true},
      {"a restart resumes into the wait",
       [](FakeHPC& h, pipeline::Run&) { h.Submit("a", 5); },
       nullptr,
       "",
       "",
       {"[Stage: a] resuming into wait_hpc after restart", "[Stage: a] completed (1/1)"},
       false},
      {"a restart keeps a deferred pause",
       [](FakeHPC& h, pipeline::Run& run) {
         h.Submit("a", 5);
         // Stands for a pause that was put off before the restart; it must still take effect once
         // the jobs have ended.
         run.DeferPause(kPauseUserRequested, "later");
       },
       nullptr,
       "",
       "later",
       {"[Stage: a] resuming into wait_hpc after restart"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddStage("a");
    auto hpc = std::make_shared<FakeHPC>();
    if (c.before) c.before(*hpc, *run_);
    auto agent = std::make_shared<ScriptedAgent>([&](const Context&, const std::string&) {
      if (c.submit) c.submit(*hpc);
      EXPECT_TRUE(control_->MarkCurrentStage(c.report, c.report == "failed" ? "boom" : "", ""));
      return Result<std::string>("done");
    });
    Status st = RunPipeline(agent, {WithHPCPoller(hpc), WithHPCSyncer(hpc)});
    if (c.want_reason.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(run_->status, kRunCompleted);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "pipeline paused: " + c.want_reason);
      EXPECT_EQ(run_->pause_kind, kPauseStageFailed);
      // Once the pause has taken effect, the deferred reason must be cleared, or it could be
      // applied again later.
      EXPECT_EQ(run_->DeferredPauseReason(), "");
    }
    const std::vector<std::string> lines = LogLines();
    // Looks only for the presence of each line, not for its position or for extra lines.
    for (const std::string& line : c.want_lines) EXPECT_TRUE(Contains(lines, line)) << line;
    EXPECT_EQ(agent->prompts().size(), c.want_agent ? 1u : 0u);
    // Holds for the pausing cases as well: neither a failed job nor a failed report may pause the
    // run while jobs are still active.
    EXPECT_TRUE(hpc->AllActiveJobs().empty());
  }
}

TEST_F(ReconcilerTest, FailedCompletionSaveRollsBack) {
  struct Case {
    const char* name;
    std::function<bool(const pipeline::Run&)> fail_save;
    std::string want_error;
    std::vector<std::string> want_completed;
    std::string want_current;
    RunStatus want_status;
  };
  // In the first case the save that records a is the first to see a completed stage, so it fails
  // and a must be the current stage again. In the second case that save passes, as the status is
  // still running, and only the final one fails: a stays completed, but the run does not.
  const Case cases[] = {
      {"stage",
       [](const pipeline::Run& r) { return !r.completed_stages.empty(); },
       "persist completed stage: disk full",
       {},
       "a",
       std::string(kRunRunning)},
      {"pipeline",
       [](const pipeline::Run& r) { return r.status == kRunCompleted; },
       "persist completed pipeline: disk full",
       {"a"},
       "",
       std::string(kRunRunning)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddStage("a");
    // Set after Reset, which makes a new store without a failure.
    store_->fail_save = c.fail_save;
    Status st = RunPipeline(SucceedingAgent());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want_error);
    EXPECT_EQ(run_->completed_stages, c.want_completed);
    EXPECT_EQ(run_->current_stage, c.want_current);
    EXPECT_EQ(run_->status, c.want_status);
    EXPECT_FALSE(run_->completed_at.has_value());
  }
}

TEST_F(ReconcilerTest, AgentErrorsAndMissingReportsPause) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(StageControl&)> step;
    std::string want_reason;
  };
  const Case cases[] = {
      {"no report", [](StageControl&) { return Result<std::string>("done"); },
       "stage did not call pipeline_stage_complete"},
      {"agent error", [](StageControl&) -> Result<std::string> { return Fail("agent error: x"); },
       "agent error: x"},
      {"failed without message",
       [](StageControl& s) {
         // A message of blanks counts as none, so the default reason is used.
         EXPECT_TRUE(s.MarkCurrentStage("failed", "  ", ""));
         return Result<std::string>("done");
       },
       "stage marked as failed"},
      {"unknown status",
       [](StageControl& s) {
         // The control accepts any status text here; an unknown one is turned into a pause later,
         // by the reconciler.
         EXPECT_TRUE(s.MarkCurrentStage("maybe", "", ""));
         return Result<std::string>("done");
       },
       "unknown stage completion status: maybe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddStage("a");
    // The rows are built before Reset makes the case's control, so each step gets the current one
    // passed in when it is called.
    auto agent = std::make_shared<ScriptedAgent>(
        [&](const Context&, const std::string&) { return c.step(*control_); });
    Status st = RunPipeline(agent);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "pipeline paused: " + c.want_reason);
    EXPECT_EQ(LogLines().back(), "[Stage: a] paused: " + c.want_reason);
  }
}

}  // namespace
}  // namespace korvanth::pipeline

/*
 * Exercises the hook executor end to end, with real scripts materialised in a temporary run
 * directory and run through bash. HookRunTest holds the run, definition and pipeline that the
 * tests share; Materialize fills the last two and must come before the accessors and Execute.
 * ScriptedReviewer stands in for the command reviewer, so tests can choose its answer and see
 * whether it was asked. ContentCheckTest repeats its cases with the file read locally and through
 * an in-process executor.
 */
#include "worker/hooks/hook_executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/environment.h"
#include "review/exec_rules.h"
#include "tests/support/temp_dir.h"
#include "util/filepath.h"
#include "worker/hooks/hook_integrity.h"
#include "worker/hooks/test_support.h"
#include "worker/reliability/digests.h"
#include "worker/runs/layout.h"
#include "worker/taskrun/runner.h"

namespace korvanth::worker::hooks {
namespace {

namespace fp = util::filepath;
namespace fs = std::filesystem;
using pipeline::HookResult;
using testing::Definition;
using testing::Slurp;

// Materialize and Approved must use the same value, since it goes into the manifest digest that
// grant mode compares.
constexpr std::string_view kDefinitionDigest = "sha256:definition";

// Whether `Entry` takes the arguments the task runner's seam `Seam` is
// called with and answers what the seam answers.
template <class Entry, class R, class C, class... Args>
constexpr bool FitsSeam(R (C::*)(Args...)) {
  // The member pointer serves only to deduce the seam's types and is never called. Implicit
  // conversions are accepted, so an entry point may take a std::string_view where the seam passes
  // a std::string.
  return std::is_invocable_r_v<R, Entry, Args...>;
}

// The task runner takes both entry points as its optional steps as they are.
static_assert(FitsSeam<decltype(&TranslatePipelineWithIntegrity)>(
    &taskrun::TaskSafeguards::MaterializePipeline));
static_assert(
    FitsSeam<decltype(&NewReviewedHookExecutor)>(&taskrun::TaskSafeguards::NewHookExecutor));

// A reviewer that records what it was asked and answers through `answer`.
class ScriptedReviewer final : public sandbox::ExecReviewer {
 public:
  // Allows everything unless a test replaces it.
  std::function<Result<sandbox::ExecReviewResult>(std::string_view command)> answer =
      [](std::string_view) {
        return sandbox::ExecReviewResult{sandbox::Decision::kAllow, "ok", {}};
      };
  std::vector<std::string> commands;

  Result<sandbox::ExecReviewResult> ReviewCommand(const Context&, const sandbox::ExecutionContext&,
                                                  std::string_view command, std::string_view,
                                                  std::string_view) override {
    // Recorded before answering, so a refused command shows up in the list too, and an empty list
    // proves that the reviewer was never asked.
    commands.emplace_back(command);
    return answer(command);
  }
};

// One stage "qc" of an isolated run whose directory holds a single quote,
// with its hooks materialised the way the task runner does it.
class HookRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_dir_ = tmp_ / "o'neil run";
    fs::create_directories(run_dir_);
    for (const char* sub : {"runtime", "inputs", "outputs", "stages"}) {
      fs::create_directories(run_dir_ + "/" + sub);
    }
    run_.id = "run-1";
    run_.pipeline_name = "pipe";
    // Attempt logs are written only in this mode, so the tests that read them depend on it.
    run_.workdir_mode = "isolated_v1";
    run_.work_dir = run_dir_;
    run_.run_work_dir = run_dir_;
    run_.project_work_dir = tmp_.path();
    run_.home_dir = tmp_.path();
    // The attempt "a1" of stage "qc" is what LogsDir spells out in its path, so the two must
    // change together.
    run_.stage_attempt_ids = {{"qc", "a1"}};
    run_.stage_run_ids = {{"qc", "sr1"}};
  }

  // Materialises `pre` (and `post`) for stage qc and prepares its directories.
  void Materialize(const std::string& pre, const std::string& post = "") {
    // May be called again within a test. Each call replaces def_ and pipe_, so a reference from
    // stage() or pre() must not be kept across it. A failed ASSERT in here leaves only this
    // function, not the calling test.
    def_ = Definition({{.id = "qc", .name = "Quality", .pre = pre, .post = post}});
    auto pipe = TranslatePipelineWithIntegrity(Context::Background(), def_, run_dir_, nullptr,
                                               kDefinitionDigest, "");
    ASSERT_TRUE(pipe) << pipe.error().message();
    pipe_ = *pipe;
    ASSERT_TRUE(runs::PrepareStageWorkdirsWithDispatcher(&run_, pipe_.get(), nullptr));
  }

  const pipeline::Stage& stage() const { return *pipe_->stages[0]; }
  // Needs an earlier Materialize with a pre script, because neither the pipeline nor the hook is
  // checked before it is dereferenced.
  const pipeline::ShellHook& pre() const { return *stage().pre_exec; }
  // Computed from def_ as it stands now, so a test that wants the grant for an earlier definition
  // must take it before the next Materialize.
  std::string Approved() const { return reliability::HookManifestDigest(&def_, kDefinitionDigest); }
  std::string LogsDir() const { return run_.StageRootWorkdirByID("qc") + "/attempts/a1/logs"; }

  HookResult Execute(pipeline::HookExecutor& hooks, const pipeline::ShellHook& hook) {
    auto result = hooks.ExecuteHook(Context::Background(), stage(), run_, hook);
    EXPECT_TRUE(result) << "ExecuteHook never returns an error value";
    // A default result after a failed expectation lets the test go on instead of dereferencing an
    // error.
    return result ? *result : HookResult{};
  }

  // Puts a different script in the hook's place by renaming a new file
  // over it, the way a hostile writer would.
  void SwapHookFile(const std::string& script) {
    // The new file lies beside the hook, so rename stays within one file system and replaces the
    // path in a single step.
    const std::string temp = pre().script_path + ".swap";
    ASSERT_TRUE(WriteHookScriptAt(temp, script));
    ASSERT_EQ(::rename(temp.c_str(), pre().script_path.c_str()), 0);
  }

  korvanth::testing::TempDir tmp_;
  std::string run_dir_;
  pipeline::Run run_;
  ::worker::v1::PipelineDefinition def_;
  std::shared_ptr<pipeline::Pipeline> pipe_;
};

// Covers the whole grant path with a real sandbox: the script prints its environment and
// directory, and the same executor then runs the post hook.
TEST_F(HookRunTest, GrantModeRunsUnderBubblewrapAndKeepsAttemptLogs) {
  auto local = testing::LocalExecutor(true);
  if (!local->IsSandboxAvailable()) GTEST_SKIP() << "bubblewrap is not available";
  Materialize(
      "printf 'path=%s\\n' \"$KORVANTH_HOOK_PATH\"\n"
      "printf 'dir=%s\\n' \"$KORVANTH_HOOK_DIR\"\n"
      "printf 'stage=%s attempt=%s\\n' \"$STAGE_NAME\" \"$ATTEMPT_ID\"\n"
      "pwd\n"
      "echo warned >&2",
      "echo after");
  auto hooks = NewReviewedHookExecutor(local, nullptr, Approved());

  const HookResult r = Execute(*hooks, pre());
  EXPECT_TRUE(r.continue_) << r.message;
  EXPECT_FALSE(r.pause);
  // Makes sure the path really contains the quote and the space, without which the comparison
  // below would say nothing about quoting.
  ASSERT_NE(pre().script_path.find("o'neil run"), std::string::npos);
  // STAGE_NAME carries the stage's name "Quality" and not its ID "qc". The last line comes from
  // pwd and shows that the hook runs in the stage's work directory.
  EXPECT_EQ(r.message, "path=" + pre().script_path + "\ndir=" + fp::Dir(pre().script_path) +
                           "\nstage=Quality attempt=a1\n" + run_.StageWorkdir(&stage()) + "\n");
  // The message of a successful hook is its whole stdout, so the log must equal it, and the
  // warning appears only in the stderr log.
  EXPECT_EQ(Slurp(LogsDir() + "/pre_exec.stdout.log"), r.message);
  EXPECT_EQ(Slurp(LogsDir() + "/pre_exec.stderr.log"), "warned\n");

  const HookResult post = Execute(*hooks, *stage().post_exec);
  EXPECT_EQ(post.message, "after\n");
  EXPECT_EQ(Slurp(LogsDir() + "/post_exec.stdout.log"), "after\n");
}

// What the content check refuses, before anything is reviewed or run, with
// the file read locally or through the task's executor process.
class ContentCheckTest : public HookRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ContentCheckTest, ChangedFilesPauseBeforeReviewOrRun) {
  const bool via_executor = GetParam();
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string want_prefix;  // "" : the got/want text
  } cases[] = {
      {"edited",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_TRUE(WriteHookScriptAt(p, "echo evil"));
       },
       ""},
      {"symlink to an identical script",
       [](const std::string& p) {
         // The copy holds the original script, so its digest would match; only the refusal of
         // links can stop this case.
         ASSERT_TRUE(WriteHookScriptAt(p + ".copy", "echo original"));
         fs::remove(p);
         fs::create_symlink(p + ".copy", p);
       },
       "hook_content_mismatch: hook is not a regular non-symlink file"},
      {"directory",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "hook_content_mismatch: hook is not a regular non-symlink file"},
      {"removed", [](const std::string& p) { fs::remove(p); },
       "hook_content_mismatch: stat hook: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the .korvanth tree before the hooks are materialised again, so one case does not
    // build on another's changes. The overload with ec reports a failure without throwing.
    fs::remove_all(run_dir_ + "/.korvanth", ec);
    Materialize("echo original");
    c.change(pre().script_path);

    testing::InProcessExecutor process(run_dir_);
    auto local = testing::LocalExecutor(false);
    auto reviewer = std::make_shared<ScriptedReviewer>();
    local->SetExecReviewer(reviewer);
    // The empty digest selects review mode, so the reviewer would be asked if the content check
    // let the file through.
    auto hooks = NewReviewedHookExecutor(local, via_executor ? process.ops() : nullptr, "");
    const HookResult r = Execute(*hooks, pre());
    EXPECT_TRUE(r.pause);
    EXPECT_FALSE(r.continue_);
    if (c.want_prefix.empty()) {
      // Recomputes the digest of the edited text with the stage ID and hook type the executor
      // uses, so the message must name both the found and the expected digest.
      EXPECT_EQ(r.message, "hook_content_mismatch: got " +
                               reliability::HookContentDigest("qc", "pre_exec", "echo evil") +
                               " want " + pre().content_digest);
    } else {
      EXPECT_TRUE(r.message.starts_with(c.want_prefix)) << r.message;
    }
    EXPECT_TRUE(reviewer->commands.empty());
    EXPECT_FALSE(fs::exists(LogsDir() + "/pre_exec.stdout.log"));
  }
}

TEST_P(ContentCheckTest, AbsentFileWithoutDigestContinues) {
  Materialize("echo original");
  fs::remove(pre().script_path);
  pipeline::ShellHook unchecked = pre();
  // The digest is cleared on a copy, so the materialised hook keeps its own.
  unchecked.content_digest.clear();
  testing::InProcessExecutor process(run_dir_);
  // This executor has no reviewer, so reaching the review would pause the run. Continuing shows
  // that the executor stopped at the absent file.
  auto hooks = NewReviewedHookExecutor(testing::LocalExecutor(false),
                                       GetParam() ? process.ops() : nullptr, "");
  const HookResult r = Execute(*hooks, unchecked);
  EXPECT_TRUE(r.continue_);
  EXPECT_EQ(r.message, "");
}

// The review is the last step between the check and the run: a file swapped
// in the meantime must not be what runs, and the next run catches the swap.
TEST_P(ContentCheckTest, HookSwappedAfterVerificationNeverRuns) {
  Materialize("echo original");
  const std::string marker = tmp_ / "swapped-hook-ran";
  auto reviewer = std::make_shared<ScriptedReviewer>();
  reviewer->answer = [&](std::string_view) -> Result<sandbox::ExecReviewResult> {
    // The swap happens inside the review call, when the bytes have been read and checked but bash
    // has not started yet.
    SwapHookFile("touch '" + marker + "'\necho swapped\n");
    return sandbox::ExecReviewResult{sandbox::Decision::kAllow, "ok", {}};
  };
  auto local = testing::LocalExecutor(false);
  local->SetExecReviewer(reviewer);
  testing::InProcessExecutor process(run_dir_);
  auto hooks = NewReviewedHookExecutor(local, GetParam() ? process.ops() : nullptr, "");

  const HookResult r = Execute(*hooks, pre());
  EXPECT_TRUE(r.continue_) << r.message;
  EXPECT_EQ(r.message, "original\n");
  // The reviewer saw the original text, the same text whose output is checked above, so what was
  // reviewed is what ran.
  EXPECT_EQ(reviewer->commands, std::vector<std::string>{"echo original"});
  EXPECT_FALSE(fs::exists(marker));

  // The path now holds the swapped script, whose digest differs, so this call pauses before the
  // reviewer is asked again.
  const HookResult next = Execute(*hooks, pre());
  EXPECT_TRUE(next.pause);
  EXPECT_TRUE(next.message.starts_with("hook_content_mismatch: got ")) << next.message;
  EXPECT_FALSE(fs::exists(marker));
}

// Names the two variants Local and Executor in the test output instead of by number.
INSTANTIATE_TEST_SUITE_P(LocalAndExecutor, ContentCheckTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Executor" : "Local"; });

// The cases follow the order of the checks in Approve: isolation, then manifest, then fixed rules.
// Each one satisfies the checks before its own, so the expected message can come only from the
// check it names.
TEST_F(HookRunTest, GrantModeRefusals) {
  struct Case {
    std::string name;
    std::string script;
    bool isolation;
    bool changed_hooks;  // the hook was materialised from a changed pipeline
    std::string want;
  } cases[] = {
      {"no isolation", "echo ok", false, false, "required execution isolation is unavailable"},
      {"changed hook", "echo ok", true, true,
       "hook_manifest_mismatch: hook is not covered by the approved preflight grant"},
      {"sudo", "sudo ls", true, false, "blocked_by_rule: deny-sudo: sudo/su is not allowed"},
      {"batch job", "sbatch job.sh", true, false,
       "blocked_by_rule: hpc-write-redirect: batch jobs are not submitted or cancelled from the "
       "shell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Materialize(c.script);
    // Taken before the second Materialize, so that in the changed case the grant still describes
    // the first script.
    const std::string approved = Approved();
    // The file and its content digest are renewed together, so the content check passes and only
    // the manifest digest differs. A trailing shell comment is enough to change it.
    if (c.changed_hooks) Materialize(c.script + " # changed");
    // With sandbox.enabled the executor vouches for isolation; nothing runs.
    auto local = testing::LocalExecutor(c.isolation);
    auto reviewer = std::make_shared<ScriptedReviewer>();
    local->SetExecReviewer(reviewer);
    auto hooks = NewReviewedHookExecutor(local, nullptr, approved);
    const HookResult r = Execute(*hooks, pre());
    EXPECT_TRUE(r.pause);
    EXPECT_EQ(r.message, c.want);
    EXPECT_TRUE(reviewer->commands.empty()) << "grant mode asks no reviewer";
  }
}

// A script the rules leave undecided runs under a grant without any review
// (an executor process needs no local isolation); without a grant the same
// script goes to the reviewer.
TEST_F(HookRunTest, UndecidedScriptRunsUnderGrantAndIsReviewedWithout) {
  Materialize("basename /x/undecided");
  review::ReviewContext rc;
  rc.command = "basename /x/undecided";
  // Confirms the premise that no rule decides this command. Otherwise the run under the grant
  // would not show what happens to an undecided script.
  ASSERT_FALSE(review::DefaultExecRules(nullptr)->EvaluateScript(rc));
  testing::InProcessExecutor process(run_dir_);
  auto local = testing::LocalExecutor(false);
  auto reviewer = std::make_shared<ScriptedReviewer>();
  local->SetExecReviewer(reviewer);

  // The local executor is created without isolation, yet the hook runs, because Approve does not
  // ask for local isolation when a dispatcher exists.
  auto granted = NewReviewedHookExecutor(local, process.ops(), Approved());
  EXPECT_EQ(Execute(*granted, pre()).message, "undecided\n");
  EXPECT_TRUE(reviewer->commands.empty());

  auto reviewed = NewReviewedHookExecutor(local, process.ops(), "");
  EXPECT_EQ(Execute(*reviewed, pre()).message, "undecided\n");
  EXPECT_EQ(reviewer->commands, std::vector<std::string>{"basename /x/undecided"});
}

// Each way of not getting kAllow must pause with its own reason; a redirect counts as a refusal
// just like a block.
TEST_F(HookRunTest, ReviewRefusals) {
  Materialize("echo hi");
  struct Case {
    std::string name;
    std::function<Result<sandbox::ExecReviewResult>(std::string_view)> answer;  // null: no reviewer
    std::string want;
  } cases[] = {
      {"block",
       [](std::string_view) {
         return sandbox::ExecReviewResult{sandbox::Decision::kBlock, "too risky", {}};
       },
       "hook review denied: too risky"},
      {"redirect",
       [](std::string_view) {
         return sandbox::ExecReviewResult{sandbox::Decision::kRedirect, "use the tools", {}};
       },
       "hook review denied: use the tools"},
      {"reviewer failure",
       [](std::string_view) -> Result<sandbox::ExecReviewResult> { return Fail("model down"); },
       "hook review denied: model down"},
      {"no reviewer", nullptr, "hook review denied: no exec reviewer configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = testing::LocalExecutor(false);
    // A null answer leaves the executor without any reviewer, which is different from a reviewer
    // that fails.
    if (c.answer) {
      auto reviewer = std::make_shared<ScriptedReviewer>();
      reviewer->answer = c.answer;
      local->SetExecReviewer(reviewer);
    }
    const HookResult r = Execute(*NewReviewedHookExecutor(local, nullptr, ""), pre());
    EXPECT_TRUE(r.pause);
    EXPECT_EQ(r.message, c.want);
  }
  // Called directly with neither a review nor an error, a combination that none of the cases above
  // produces.
  EXPECT_EQ(HookReviewFailure({}), "hook review denied: empty reviewer result");
}

// Success returns stdout and failure returns stderr: in the third case "out" is dropped from the
// message and only "boom" remains. The cat case would swallow "echo done" if the hook's input were
// the script itself.
TEST_F(HookRunTest, OutcomesOfTheRun) {
  struct Case {
    std::string script;
    bool pause;
    std::string want;
  } cases[] = {
      {"echo hi", false, "hi\n"},
      {"exit 3", true, "hook failed: "},
      {"echo out; echo boom >&2; exit 1", true, "hook failed: boom\n"},
      // The script does not reach the hook's own input, which is empty.
      {"cat\necho done", false, "done\n"},
      {"printf 'no newline at the end'", false, "no newline at the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Materialize(c.script);
    auto local = testing::LocalExecutor(false);
    local->SetExecReviewer(std::make_shared<ScriptedReviewer>());
    // The temporary hook executor lives until the end of the full expression, and Execute returns
    // its result by value, so nothing dangles.
    const HookResult r = Execute(*NewReviewedHookExecutor(local, nullptr, ""), pre());
    EXPECT_EQ(r.pause, c.pause);
    EXPECT_EQ(r.continue_, !c.pause);
    EXPECT_EQ(r.message, c.want);
  }
}

TEST_F(HookRunTest, NothingToRunAndNoExecutor) {
  Materialize("echo hi");
  // The script itself is fine, so the pause comes from the missing executor alone, which is
  // checked before anything else.
  EXPECT_EQ(Execute(*NewReviewedHookExecutor(nullptr, nullptr, ""), pre()).message,
            "hook sandbox executor is unavailable");
  pipeline::ShellHook blank = pre();
  // Two spaces are trimmed to nothing, so the hook counts as having no script. The executor must
  // be present here, since a null one would pause first.
  blank.script_path = "  ";
  const HookResult r =
      Execute(*NewReviewedHookExecutor(testing::LocalExecutor(false), nullptr, ""), blank);
  EXPECT_TRUE(r.continue_);
  EXPECT_EQ(r.message, "");
}

TEST_F(HookRunTest, AttemptLogs) {
  Materialize("echo hi");
  auto local = testing::LocalExecutor(false);
  local->SetExecReviewer(std::make_shared<ScriptedReviewer>());
  auto hooks = NewReviewedHookExecutor(local, nullptr, "");

  // A hook that succeeds while its logs cannot be written pauses the run.
  fs::remove_all(LogsDir());
  // A plain file where the directory belongs makes it impossible to create logs below it, although
  // "echo hi" itself succeeds.
  ASSERT_TRUE(WriteHookScriptAt(LogsDir(), "not a directory"));
  const HookResult blocked = Execute(*hooks, pre());
  EXPECT_TRUE(blocked.pause);
  EXPECT_TRUE(blocked.message.starts_with("hook log persistence failed: ")) << blocked.message;
  fs::remove(LogsDir());

  // Outside the isolated layout no logs are kept.
  run_.workdir_mode = "legacy_shared";
  EXPECT_TRUE(Execute(*hooks, pre()).continue_);
  // The blocking file was removed above, so a path that exists here could only have been made by
  // this run.
  EXPECT_FALSE(fs::exists(LogsDir()));
  // Restored because the direct calls below would otherwise succeed without writing anything.
  run_.workdir_mode = "isolated_v1";

  // Covers the order in LogKind: a known type in any case or padding, then the file name when the
  // type is empty or unknown, and last the plain "hook".
  struct Kind {
    std::string hook_type, file_name, want;
  } kinds[] = {
      {" PRE_EXEC ", "x.sh", "pre_exec"},
      {"", "Stage_POST_EXEC.sh", "post_exec"},
      {"other", "a_pre_exec_b.sh", "pre_exec"},
      {"", "script.sh", "hook"},
  };
  for (const Kind& k : kinds) {
    pipeline::ShellHook hook;
    hook.hook_type = k.hook_type;
    // The file need not exist, because only its base name is used to choose the kind.
    hook.script_path = "/nowhere/" + k.file_name;
    ASSERT_TRUE(PersistAttemptHookLogs(&stage(), &run_, &hook, "o-" + k.want, "e"));
    EXPECT_EQ(Slurp(LogsDir() + "/" + k.want + ".stdout.log"), "o-" + k.want) << k.file_name;
  }
  // A missing stage is reported as success, not as an error.
  EXPECT_TRUE(PersistAttemptHookLogs(nullptr, &run_, &pre(), "x", "y"));
}

}  // namespace
}  // namespace korvanth::worker::hooks

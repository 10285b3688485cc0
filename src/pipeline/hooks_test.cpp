/*
 * Checks how environment lists are merged and named, then runs small bash scripts through
 * ExecuteShellHook to see what each outcome reports. The fixture holds a temporary directory, a
 * run, a stage and a route whose reviewer records the text it is shown. Tests write a script,
 * execute it and compare the resulting message as a whole. Where a script must not run, or must be
 * known to have started, a marker file it creates serves as the evidence.
 */
#include "pipeline/hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pipeline/environment.h"
#include "pipeline/route_test_support.h"
#include "tests/support/temp_dir.h"

namespace korvanth::pipeline {
namespace {

using namespace std::chrono_literals;

// The stream is a temporary, so it is flushed and closed when the statement ends and the script is
// complete before a hook reads it.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(PipelineEnvTest, MergeKeepsBaseOrderAndLastOverrideWins) {
  struct Case {
    const char* name;
    EnvList base, overrides, want;
  };
  const Case cases[] = {
      {"replace in place", {"A=1", "B=2"}, {"A=3"}, {"A=3", "B=2"}},
      {"append new keys in override order", {"A=1"}, {"C=3", "B=2"}, {"A=1", "C=3", "B=2"}},
      {"repeated override keeps the last", {"A=1"}, {"B=1", "B=2"}, {"A=1", "B=2"}},
      {"repeated base key: its last occurrence is replaced",
       {"A=1", "A=2"},
       {"A=3"},
       {"A=1", "A=3"}},
      {"entry without '=' is its own key", {"FLAG"}, {"FLAG", "X=y=z"}, {"FLAG", "X=y=z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergePipelineEnv(c.base, c.overrides), c.want) << c.name;
  // The key ends at the first '=', so a value may itself contain '='.
  EXPECT_EQ(PipelineEnvKey("X=y=z"), "X");
  // A parameter name is upper-cased and its '-' becomes '_' before it serves as a variable name.
  EXPECT_EQ(ParamEnvName("max-reads"), "PARAM_MAX_READS");
}

// The route's initializer uses reviewer_ and dir_, so both must stay declared before it; members
// are initialized in declaration order and destroyed in reverse.
class ShellHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.id = "run-1";
    run_.pipeline_name = "demo";
    run_.work_dir = dir_.path();
    // The label is 300 characters long so that `${#PARAM_LABEL}` prints 300 only if the value
    // arrives uncut.
    run_.parameters = {{"max-reads", 300}, {"label", std::string(300, 'x')}};
    stage_.id = stage_.name = stage_.dir_name = "align";
    run_.current_stage = "align";
  }

  // Reusing a name overwrites the earlier script, which lets the table below run each body from
  // the same path.
  ShellHook Script(std::string_view name, std::string_view body) {
    ShellHook hook;
    hook.script_path = dir_.path() + "/" + std::string(name);
    hook.content = std::string(body);
    WriteText(hook.script_path, hook.content);
    return hook;
  }

  Result<HookResult> Execute(const Context& ctx, const ShellHook& hook) {
    return ExecuteShellHook(ctx, route_.get(), hook, stage_, run_);
  }

  korvanth::testing::TempDir dir_;
  pipeline::Run run_;
  Stage stage_;
  std::shared_ptr<testing::RecordingReviewer> reviewer_ =
      std::make_shared<testing::RecordingReviewer>(sandbox::Decision::kAllow);
  std::shared_ptr<CommandRoute> route_ = testing::UnwrappedRoute(reviewer_, dir_.path());
};

TEST_F(ShellHookTest, OutcomesAndEnvironment) {
  // The process environment's RUN_ID must lose to the run's.
  ::setenv("RUN_ID", "stale", 1);
  struct Case {
    const char* name;
    std::string body;
    bool want_continue;
    std::string want_message;
  };
  const Case cases[] = {
      {"standard output, then standard error",
       "echo one; echo two >&2; echo three; echo four >&2\n", true, "one\nthree\ntwo\nfour\n"},
      {"sees the run and its parameters",
       "echo \"$RUN_ID $PARAM_MAX_READS ${#PARAM_LABEL} $STAGE_NAME $PWD\"\n", true,
       "run-1 300 300 align " + dir_.path() + "\n"},
      {"non-zero exit", "echo oops; exit 3\n", false, "hook failed: exit status 3\nOutput: oops\n"},
  };
  for (const Case& c : cases) {
    ShellHook hook = Script("hook.sh", c.body);
    Result<HookResult> got = Execute(Context::Background(), hook);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->continue_, c.want_continue) << c.name;
    // Pause is expected to be the exact opposite of continue in each outcome.
    EXPECT_EQ(got->pause, !c.want_continue) << c.name;
    EXPECT_EQ(got->message, c.want_message) << c.name;
  }
  ::unsetenv("RUN_ID");

  // This path is never written, so the hook counts as absent and must succeed silently.
  ShellHook missing;
  missing.script_path = dir_.path() + "/gone.sh";
  Result<HookResult> got = Execute(Context::Background(), missing);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->continue_);
  EXPECT_EQ(got->message, "");
  EXPECT_EQ(ShellStageHook(std::make_shared<ShellHook>(missing)).Name(),
            "shell:" + missing.script_path);
  // What was reviewed is each script's text itself.
  const std::vector<std::string> seen = reviewer_->Seen();
  // Three scripts ran, one per case; the missing one adds no entry because there was no text to
  // review.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "echo oops; exit 3\n");
}

// A hook runs only through a route, after its text passed the review, and
// only from a regular file reached without a link.
TEST_F(ShellHookTest, RefusalsPauseWithoutRunning) {
  // The script's only effect is to create this file, so its absence at the end shows that none of
  // the attempts below ran it.
  const std::string marker = dir_.path() + "/ran";
  ShellHook hook = Script("hook.sh", "touch " + marker + "\n");
  Result<HookResult> unrouted =
      ExecuteShellHook(Context::Background(), nullptr, hook, stage_, run_);
  ASSERT_TRUE(unrouted);
  EXPECT_FALSE(unrouted->continue_);
  EXPECT_EQ(unrouted->message, "hook failed: pipeline command executor is unavailable\nOutput: ");
  Result<HookResult> alone = ShellStageHook(std::make_shared<ShellHook>(hook))
                                 .Execute(Context::Background(), stage_, run_);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->continue_);

  auto blocker =
      std::make_shared<testing::RecordingReviewer>(sandbox::Decision::kBlock, "writes outside");
  auto blocked_route = testing::UnwrappedRoute(blocker, dir_.path());
  Result<HookResult> blocked =
      ExecuteShellHook(Context::Background(), blocked_route.get(), hook, stage_, run_);
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->continue_);
  EXPECT_EQ(blocked->message, "hook failed: hook review denied: writes outside\nOutput: ");

  // The link leads to a script that the allowing route could run, so the refusal can only come
  // from the link itself.
  ShellHook linked = hook;
  linked.script_path = dir_.path() + "/linked.sh";
  std::filesystem::create_symlink(hook.script_path, linked.script_path);
  Result<HookResult> via_link = Execute(Context::Background(), linked);
  ASSERT_TRUE(via_link);
  EXPECT_FALSE(via_link->continue_);
  EXPECT_TRUE(via_link->message.starts_with("hook failed: securefile.symlink_forbidden"))
      << via_link->message;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ShellHookTest, CancelledHookIsKilled) {
  const std::string marker = dir_.path() + "/started";
  // The script prints before it creates the marker. Once the marker exists the output is already
  // written, so the expected message can contain "started".
  ShellHook hook = Script("stubborn.sh", "trap '' TERM\necho started\n: > " + marker +
                                             "\nwhile true; do sleep 0.1; done\n");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&, cancel = cancel] {
    // Polls for at most 6000 x 10 ms, about a minute, and then cancels anyway, so a script that
    // never starts cannot hang the test.
    for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The time is taken before cancel() so that the measured wait covers the whole shutdown.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  Result<HookResult> got = Execute(ctx, hook);
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->continue_);
  EXPECT_EQ(got->message, "hook failed: context canceled\nOutput: started\n");
  // The hook loops for ever through SIGTERM: its end within a minute is the kill.
  EXPECT_LT(waited, std::chrono::minutes(1));
}

}  // namespace
}  // namespace korvanth::pipeline

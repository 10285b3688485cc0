/*
 * Runs the polling tool with real commands in a temporary work directory and checks the exact
 * texts it returns. Since each attempt is a new shell, the commands keep their progress in files
 * there, which the tests also read to learn how often a command ran. The cases cover success after
 * retries, the end of the wait, refusals that must stop the polling at once, and a cancelled call.
 * The last tests check the schema defaults and the time-out message without running a command.
 */
#include "tools/poll_wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_support.h"
#include "util/json.h"

namespace korvanth::tools {
namespace {

using core::tools::Request;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;
using testing::TestExecutor;

std::string Text(const ToolResult& r) { return r.content.empty() ? "" : r.content[0].text; }

class PollWaitTest : public ::testing::Test {
 protected:
  // For calls that must yield a tool result, be it an error result. A failed Result is recorded as
  // a test failure and replaced by an empty result, so the test goes on. The message after
  // EXPECT_TRUE is evaluated only on failure, when r does hold an error.
  ToolResult MustCall(const core::tools::Tool& tool, nlohmann::json args,
                      const Context& ctx = Context::Background()) {
    auto r = tool.handler(ctx, Request{std::move(args), ""});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  // Declared before ctx_, which is initialized from its path.
  TempDir dir_;
  sandbox::ExecutionContext ctx_ = testing::ContextIn(dir_.path());
};

TEST_F(PollWaitTest, SucceedsOnceMarkerAppears) {
  const auto tool = NewPollWaitTool(TestExecutor(), {}, ctx_);
  const std::string attempts = dir_ / "attempts";
  // Each attempt leaves a line; the marker appears after the second.
  std::jthread maker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (std::filesystem::exists(attempts) &&
          testing::ReadFile(attempts).find("x\nx\n") != std::string::npos) {
        testing::WriteFile(dir_ / "marker", "");
        return;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  ToolResult r = MustCall(tool, {{"command", "echo x >> attempts; test -f marker && echo ready"},
                                 {"interval", "200ms"},
                                 {"max_timeout", "20s"}});
  maker.request_stop();
  // Each attempt appends "x" and a line feed, two bytes, so a file of six bytes means three
  // attempts. The number depends on when the other thread sees the second line, so the expected
  // text is built from the file; fewer than two is impossible because the marker needs two lines.
  const size_t made = testing::ReadFile(attempts).size() / 2;
  EXPECT_GE(made, 2u);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(Text(r), "Command succeeded after " + std::to_string(made) + " attempt(s).\nready\n");
  EXPECT_FALSE(r.exit_code.has_value());
}

TEST_F(PollWaitTest, CountsFailedAttempts) {
  const auto tool = NewPollWaitTool(TestExecutor(), {}, ctx_);
  // The file n carries the count from one attempt to the next: a missing file counts as 0, the
  // first two attempts write 1 and 2 and fail the comparison, and the third writes 3 and prints.
  ToolResult r = MustCall(tool, {{"command",
                                  "n=$(cat n 2>/dev/null || echo 0); n=$((n+1)); echo $n > n; "
                                  "[ $n -ge 3 ] && printf done"},
                                 {"interval", "50ms"}});
  EXPECT_EQ(Text(r), "Command succeeded after 3 attempt(s).\ndone");
  r = MustCall(tool, {{"command", "true"}});
  EXPECT_EQ(Text(r), "Command succeeded after 1 attempt(s) with no output.");
}

TEST_F(PollWaitTest, TimesOutWithLastOutput) {
  const auto tool = NewPollWaitTool(TestExecutor(), {}, ctx_);
  // The wait ends during the interval after the first attempt, so the last
  // output is that attempt's own, not one cut short by the end of the wait.
  ToolResult r = MustCall(
      tool, {{"command", "echo 'not yet' >&2; exit 1"}, {"interval", "5s"}, {"max_timeout", "2s"}});
  EXPECT_TRUE(r.is_error);
  // Output on stderr appears under its own heading, and the duration is the call's max_timeout,
  // not the configured default.
  EXPECT_EQ(Text(r), "Polling timed out after 2s and 1 attempt(s).\nstderr:\nnot yet\n");
}

TEST_F(PollWaitTest, RefusalsEndAtOnce) {
  const auto tool = NewPollWaitTool(TestExecutor(), {}, ctx_);
  const std::string slurm =
      "Slurm job polling with squeue alone is unsafe because completed jobs disappear from "
      "squeue. Use the wait_hpc_job tool for submitted Slurm jobs, or include an explicit "
      "sacct/scontrol terminal-state fallback.";
  struct Case {
    nlohmann::json args;
    std::string text;
  };
  // The rows follow the order of the handler's checks: command, Slurm rule, durations, work
  // directory and at last the refusal of the run itself. Zero and negative durations parse, so
  // they get a different message from "soon".
  const std::vector<Case> cases = {
      {{{"command", "  "}}, "command is required"},
      {{{"command", "squeue -j 42"}}, slurm},
      {{{"command", "SQUEUE -J 42"}}, slurm},
      {{{"command", "true"}, {"interval", "0s"}}, "invalid interval: must be greater than zero"},
      {{{"command", "true"}, {"interval", "-1s"}}, "invalid interval: must be greater than zero"},
      {{{"command", "true"}, {"interval", "soon"}},
       "invalid interval: time: invalid duration \"soon\""},
      {{{"command", "true"}, {"max_timeout", "0"}},
       "invalid max_timeout: must be greater than zero"},
      {{{"command", "true"}, {"workdir", dir_ / "nope"}},
       "invalid workdir: stat " + (dir_ / "nope") + ": no such file or directory"},
      {{{"command", "touch ran; echo forbidden"}}, sandbox::FormatBlockMessage("r", {})},
  };
  for (const Case& c : cases) {
    ToolResult r = MustCall(tool, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(Text(r), c.text) << c.args.dump();
  }
  // The refused command would have created this file first, so its absence shows that no part of
  // the command ran.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
  const auto unreviewed = NewPollWaitTool(TestExecutor(false), {}, ctx_);
  EXPECT_EQ(Text(MustCall(unreviewed, {{"command", "true"}})), "no exec reviewer configured");
  // Counterparts of the refused squeue rows: naming either of the other two commands is enough to
  // pass.
  EXPECT_FALSE(IsUnsafeSlurmPollCommand("squeue -j 42 || sacct -j 42"));
  EXPECT_FALSE(IsUnsafeSlurmPollCommand("squeue -j 42; scontrol show job 42"));
}

TEST_F(PollWaitTest, CancelledCallReturnsContextError) {
  const auto tool = NewPollWaitTool(TestExecutor(), {}, ctx_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancellation arrives after 300 ms, while the first attempt still sleeps, so it has to
  // interrupt a running command and not just the delay.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(300));
    cancel();
  });
  // Called without MustCall, because a failed Result is what is expected here, not an error
  // result.
  auto r = tool.handler(ctx, Request{{{"command", "sleep 10"}, {"interval", "1s"}}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(PollWaitSchema, DefaultsFollowConfiguredTimeout) {
  struct Case {
    std::string configured;
    std::string attempt;
    std::string max;
  };
  // An empty setting falls back to five minutes. The attempt default follows the setting only
  // below 30 s, as with 10s, and durations are written out in full, so "5m" appears as "5m0s".
  const std::vector<Case> cases = {
      {"5m", "30s", "5m0s"}, {"10s", "10s", "10s"}, {"", "30s", "5m0s"}, {"1h", "30s", "1h0m0s"}};
  for (const Case& c : cases) {
    auto exec = TestExecutor([&](sandbox::Config& cfg) {
      cfg.sandbox.defaults.timeout = c.configured;
      // Fixed permissions make the end of the description predictable, so the check below also
      // covers the blank line between the two parts.
      cfg.permissions.allow = {"ls"};
      cfg.permissions.deny.clear();
    });
    const auto tool = NewPollWaitTool(exec, {}, {});
    const nlohmann::json& props = tool.input_schema.properties;
    EXPECT_EQ(props["attempt_timeout"]["default"], c.attempt) << c.configured;
    EXPECT_EQ(props["max_timeout"]["default"], c.max) << c.configured;
    EXPECT_EQ(props["interval"]["default"], "5s");
    EXPECT_EQ(tool.input_schema.required, std::vector<std::string>{"command"});
    EXPECT_TRUE(
        tool.description.ends_with("retried until max_timeout\n\nAllowed commands:\n- ls\n"));
  }
}

TEST(PollWaitMessages, TimeoutTexts) {
  CommandResult last;
  last.stderr_text = "not yet";
  EXPECT_EQ(NewPollWaitTimeoutMessage(seconds(10), 4, &last),
            "Polling timed out after 10s and 4 attempt(s).\nstderr:\nnot yet");
  // No attempt finished, so there is no last result: the message has neither output nor a trailing
  // line feed.
  EXPECT_EQ(NewPollWaitTimeoutMessage(std::chrono::minutes(5), 0, nullptr),
            "Polling timed out after 5m0s and 0 attempt(s).");
}

}  // namespace
}  // namespace korvanth::tools

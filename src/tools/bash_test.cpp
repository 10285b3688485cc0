/*
 * Runs the shell tool through its handler and compares answer text, error flag and exit status,
 * then checks the description and the duration parser. The fixture supplies a temporary directory,
 * a context inside it and helpers that turn a failed call into a test failure. For the delegated
 * route a recorder stands in for the dispatcher and runs nothing, so the command and options
 * handed over can be read back. The description tests build tools from edited configurations and
 * do not call a handler.
 */
#include "tools/bash.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/tools/tool.h"
#include "tools/test_support.h"
#include "util/json.h"

namespace korvanth::tools {
namespace {

using core::tools::Request;
using std::chrono::seconds;
using testing::TempDir;
using testing::TestExecutor;

// Records what it is handed and answers with a fixed result.
class RecordingDispatcher : public sandbox::CommandDispatcher {
 public:
  sandbox::RunOutcome DispatchRun(const Context&, std::string_view command,
                                  const sandbox::ExecOptions& options) override {
    // The tool may be called from several threads, so a dispatcher has to guard its own state.
    std::lock_guard lock(mu_);
    commands_.push_back(std::string(command));
    // Commands pile up over calls, but only the latest options are kept.
    options_ = options;
    CommandResult r;
    r.stdout_text = "dispatched";
    return {r, std::nullopt};
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so no reference to the guarded vector escapes.
    return commands_;
  }
  sandbox::ExecOptions options() {
    std::lock_guard lock(mu_);
    return options_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> commands_;
  sandbox::ExecOptions options_;
};

class BashToolTest : public ::testing::Test {
 protected:
  // Hands back the raw Result, for tests in which the call itself is meant to fail.
  korvanth::Result<ToolResult> Call(const core::tools::Tool& tool, nlohmann::json args) {
    return tool.handler(Context::Background(), Request{std::move(args), ""});
  }
  ToolResult MustCall(const core::tools::Tool& tool, nlohmann::json args) {
    auto r = Call(tool, std::move(args));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed call is recorded
    // here and an empty result goes back, which leaves the caller nothing invalid to dereference.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ToolResult{};
  }
  static std::string Text(const ToolResult& r) {
    return r.content.empty() ? "" : r.content[0].text;
  }

  // Must be declared before the context, which is initialised from its path; members are
  // initialised in declaration order.
  TempDir dir_;
  sandbox::ExecutionContext ctx_ = testing::ContextIn(dir_.path());
};

TEST_F(BashToolTest, OutcomesUnderBubblewrap) {
  auto exec = TestExecutor();
  // The rows below run real commands, so the test stops here when no sandbox is available.
  ASSERT_TRUE(exec->IsSandboxAvailable());
  const auto tool = NewBashTool(exec, {"KV_EXTRA=yes"}, nullptr, ctx_);
  struct Case {
    std::string command;
    std::string timeout;
    bool is_error;
    std::string text;
    int exit_code;
  };
  // The time-out phrase appears twice in the last two rows: the handler writes the first, with a
  // full stop, and the second is what the run left on standard error. A limit of "-5s" lies below
  // the configured cap, passes unchanged and ends the command as timed out.
  const std::vector<Case> cases = {
      {"printf b >&2; exit 3", "", true, "Command exited with code 3.\nstderr:\nb", 3},
      {"printf a; printf b >&2", "", false, "a\nstderr:\nb", 0},
      {"printf b >&2", "", false, "stderr:\nb", 0},
      {"true", "", false, "Command completed successfully with no output.", 0},
      {"printf %s \"$KV_EXTRA\"; pwd >/dev/null", "", false, "yes", 0},
      {"printf x; sleep 10", "1s", true, "Command timed out.\nx\nstderr:\nCommand timed out", 124},
      {"sleep 10", "-5s", true, "Command timed out.\nstderr:\nCommand timed out", 124},
  };
  for (const Case& c : cases) {
    nlohmann::json args = {{"command", c.command}};
    // An empty string here means that the argument is left out, so those rows run under the
    // default limit.
    if (!c.timeout.empty()) args["timeout"] = c.timeout;
    ToolResult r = MustCall(tool, args);
    EXPECT_EQ(r.is_error, c.is_error) << c.command;
    EXPECT_EQ(Text(r), c.text) << c.command;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
  }
}

TEST_F(BashToolTest, ArgumentFailuresBeforeAnythingRuns) {
  auto exec = TestExecutor();
  const auto tool = NewBashTool(exec, {}, nullptr, ctx_);
  struct Case {
    nlohmann::json args;
    std::string text;
  };
  // In the workdir and time-out rows the command itself is valid, so the message can only come
  // from the other argument.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "command is required"},
      {{{"command", ""}}, "command is required"},
      {{{"command", 5}}, "command is required"},
      {{{"command", "true"}, {"workdir", dir_ / "missing"}},
       "invalid workdir: stat " + (dir_ / "missing") + ": no such file or directory"},
      {{{"command", "true"}, {"timeout", "1.5"}},
       "invalid timeout: time: missing unit in duration \"1.5\""},
      {{{"command", "true"}, {"timeout", "soon"}},
       "invalid timeout: time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    ToolResult r = MustCall(tool, c.args);
    EXPECT_TRUE(r.is_error) << c.args.dump();
    EXPECT_EQ(Text(r), c.text) << c.args.dump();
    // A missing exit code, as opposed to zero, shows that no command ran.
    EXPECT_FALSE(r.exit_code.has_value());
  }
  // A numeric time-out counts as absent; blanks alone go on to the gate.
  EXPECT_EQ(Text(MustCall(tool, {{"command", "printf ok"}, {"timeout", 30}})), "ok");
  // Blanks are not an empty command: the line passes the argument check, and the run ends with
  // code 0.
  EXPECT_EQ(MustCall(tool, {{"command", "   "}}).exit_code, 0);
}

TEST_F(BashToolTest, RefusalsWithAndWithoutDispatcher) {
  auto exec = TestExecutor();
  auto dispatcher = std::make_shared<RecordingDispatcher>();
  // Both tools share one executor and thus one reviewer, so differences in the answers come from
  // the route alone.
  const auto direct = NewBashTool(exec, {}, nullptr, ctx_);
  const auto delegated = NewBashTool(exec, {"A=1"}, dispatcher, ctx_);

  ToolResult r = MustCall(direct, {{"command", "echo forbidden"}});
  EXPECT_TRUE(r.is_error);
  // On the direct route the executor wraps the reason in its block message; the delegated route
  // below gives the bare "r".
  EXPECT_EQ(Text(r), sandbox::FormatBlockMessage("r", {}));
  EXPECT_FALSE(r.exit_code.has_value());

  r = MustCall(delegated, {{"command", "echo forbidden"}});
  EXPECT_EQ(Text(r), "r");
  r = MustCall(delegated, {{"command", "maybe"}});
  EXPECT_EQ(Text(r), "unknown review decision \"unknown\"");
  // This must be checked before the allowed "ls" below, because the recorder keeps every command
  // it receives.
  EXPECT_TRUE(dispatcher->commands().empty());

  // A review that breaks down gives no verdict, so the call fails as a whole instead of returning
  // an error result.
  auto failed = Call(delegated, {{"command", "review-error"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exec review failed: boom");

  r = MustCall(delegated, {{"command", "ls"}, {"timeout", "45"}});
  EXPECT_EQ(Text(r), "dispatched");
  EXPECT_EQ(dispatcher->commands(), std::vector<std::string>{"ls"});
  // "45" arrives as 45 seconds, which shows that the bare integer was parsed and that the
  // executor's own limit did not cut it.
  EXPECT_EQ(dispatcher->options().timeout, seconds(45));
  EXPECT_EQ(dispatcher->options().env, std::vector<std::string>{"A=1"});
  EXPECT_EQ(dispatcher->options().workdir, dir_.path());

  // Without a reviewer even a harmless command is refused, and the refusal comes back as a result,
  // since MustCall would record a failed call.
  auto no_reviewer = TestExecutor(false);
  r = MustCall(NewBashTool(no_reviewer, {}, dispatcher, ctx_), {{"command", "ls"}});
  EXPECT_EQ(Text(r), "no exec reviewer configured");
}

TEST_F(BashToolTest, InvalidUTF8OutputSerialises) {
  const auto tool = NewBashTool(TestExecutor(), {}, nullptr, ctx_);
  // The doubled backslashes leave the octal escapes for the shell's printf, which writes the bytes
  // 0xFF and 0xFE. Neither is valid UTF-8, and each becomes a replacement character of its own.
  // The JSON library throws on such bytes by default, hence the check for no exception.
  ToolResult r = MustCall(tool, {{"command", "printf 'a\\377\\376b'"}});
  std::string json;
  EXPECT_NO_THROW(json = EncodeJSON(core::tools::ToJSON(r)));
  EXPECT_EQ(json, R"({"content":[{"type":"text","text":"a\ufffd\ufffdb"}],"exit_code":0})");
}

TEST(BashDescription, PermissionSection) {
  const auto both_empty = TestExecutor([](sandbox::Config& c) {
    c.permissions.allow.clear();
    c.permissions.deny.clear();
  });
  const auto allow_only = TestExecutor([](sandbox::Config& c) {
    c.permissions.allow = {"ls", "cat"};
    c.permissions.deny.clear();
  });
  const auto both = TestExecutor([](sandbox::Config& c) {
    c.permissions.allow = {"ls"};
    c.permissions.deny = {"sudo"};
  });
  // Both executors need the flag, and need it before their tools are built; otherwise their
  // redirect paragraphs would differ and the comparison with the fixed text would fail.
  both_empty->SetBatchJobTools(true);
  allow_only->SetBatchJobTools(true);
  // With both lists empty there is no permission section, so this text serves as the exact prefix
  // expected of the next description.
  const std::string fixed = NewBashTool(both_empty, {}, nullptr, {}).description;
  EXPECT_TRUE(fixed.starts_with("Execute bash commands in a sandboxed environment. Every"));
  EXPECT_NE(fixed.find("srun \u2014 call submit_hpc_job"), std::string::npos);
  EXPECT_TRUE(fixed.ends_with("on failure, analyze and retry differently."));
  EXPECT_EQ(NewBashTool(allow_only, {}, nullptr, {}).description,
            fixed + "\n\nAllowed commands:\n- ls\n- cat\n");
  EXPECT_EQ(BuildPermissionDescription(both.get()),
            "Allowed commands:\n- ls\nDenied commands:\n- sudo\n");

  const auto tool = NewBashTool(both, {}, nullptr, {});
  // The schema is compared as one string, so any change to a parameter's wording has to be
  // repeated here. Only the command is required.
  EXPECT_EQ(
      EncodeJSON(tool.GetParameters()),
      R"({"properties":{"command":{"description":"The bash command to execute","type":"string"},"timeout":{"description":"Timeout duration (e.g. '30s', '5m'). Default is from config.","type":"string"},"workdir":{"description":"Working directory. Default is agent workdir.","type":"string"}},"required":["command"],"type":"object"})");
}

// Only what the agent can do is offered: the scheduler's programs while the
// sandbox hides it, the job tools while the agent lacks them.
TEST(BashDescription, OffersOnlyWhatTheAgentCanDo) {
  // The flag for batch job tools is not set here, which is why the job tools must be absent too.
  // "module load" survives the filter because "module" is not a scheduler command.
  const auto hidden = TestExecutor([](sandbox::Config& c) {
    c.sandbox.enabled = true;
    c.sandbox.deny_schedulers = true;
    c.permissions.allow = {"ls", "squeue", "module load", "sinfo"};
    c.scheduler_commands = {"squeue", "sinfo", "sbatch"};
  });
  const std::string text = NewBashTool(hidden, {}, nullptr, {}).description;
  // The search covers the whole description, fixed part and list alike. "sbatch" is not among
  // these words because the redirect paragraph still names it.
  for (const char* absent : {"squeue", "sinfo", "submit_hpc_job", "cancel_hpc_job"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("\n\nAllowed commands:\n- ls\n- module load\n"), std::string::npos) << text;
  EXPECT_NE(text.find("the user submits them, or a pipeline task on a worker does"),
            std::string::npos);
  EXPECT_NE(text.find("sandbox.sandbox.deny_schedulers"), std::string::npos);

  // The sandbox is on but does not deny schedulers, so listing squeue as a scheduler command must
  // not remove it from the allowed ones.
  const auto shown = TestExecutor([](sandbox::Config& c) {
    c.sandbox.enabled = true;
    c.sandbox.deny_schedulers = false;
    c.permissions.allow = {"squeue"};
    c.scheduler_commands = {"squeue"};
  });
  shown->SetBatchJobTools(true);
  const std::string open = NewBashTool(shown, {}, nullptr, {}).description;
  EXPECT_NE(open.find("read-only Slurm queries (squeue/sinfo"), std::string::npos);
  EXPECT_NE(open.find("call submit_hpc_job"), std::string::npos);
  EXPECT_NE(open.find("Allowed commands:\n- squeue\n"), std::string::npos);
}

TEST(ParseToolDuration, BareIntegersAreSeconds) {
  struct Case {
    std::string text;
    Duration want;
  };
  // The first four rows cover trimming and the sign; bare integers gain an "s", while texts with a
  // unit go to the parser as they are.
  const std::vector<Case> cases = {
      {"45", seconds(45)},
      {" 2m ", std::chrono::minutes(2)},
      {"0", Duration::zero()},
      {"-5", seconds(-5)},
      {"300ms", std::chrono::milliseconds(300)},
      {"1h30m", std::chrono::minutes(90)},
  };
  for (const Case& c : cases) {
    auto got = ParseToolDuration(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A fraction without a unit is not a bare integer, and empty text has no digits, so neither
  // gains the "s" and both are rejected.
  EXPECT_FALSE(ParseToolDuration("1.5"));
  EXPECT_FALSE(ParseToolDuration(""));
}

}  // namespace
}  // namespace korvanth::tools

#include "worker/hpcjobs/command.h"

#include <gtest/gtest.h>

#include <mutex>

#include "executor/handler.h"
#include "executor/local.h"
#include "executor/payload.h"
#include "sandbox/executor.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::hpcjobs {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<sandbox::Executor> LocalExecutor() { return sandbox::NewExecutor(nullptr); }

TEST(RenderShellCommandTest, EveryWordRoundTripsThroughTheExecutor) {
  auto exec = LocalExecutor();
  SandboxHPCExecutor runner(exec);
  // The words cover the empty string, blanks, expansions, globs, braces, comments, redirections,
  // quotes, backslashes, tildes in several positions and non-ASCII text.
  const std::vector<std::string> words = {
      "",        "plain",     "it's here", "a b",   "tab\there", "line\nfeed",  "$HOME",
      "x;y|z&w", "back`tick", "[0-9]*?",   "{a,b}", "#c",        "\"dq\"",      "a\\b",
      "(sub)",   "<in>",      "~",         "~root", "~/out.log", "OUT=~/x",     "P=/a:~/b",
      "a~b",     "a=b!c%d+e", "ünïcode",   "''",    "'\\''",     "--output=~/x"};
  for (const std::string& w : words) {
    // printf with "%s" prints its argument unchanged and adds no newline, so stdout must equal the
    // word. Used as the format itself, a word such as "a=b!c%d+e" would be altered by printf and
    // not by the quoting under test.
    const std::string line = RenderShellCommand("printf", {"%s", w});
    auto out = runner.RunDirect(Context::Background(), line, {.timeout = 10s});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exit_code, 0) << line << ": " << out->stderr_text;
    EXPECT_EQ(out->stdout_text, w) << line;
  }
}

TEST(RenderShellCommandTest, BinaryAloneAndWithArguments) {
  EXPECT_EQ(RenderShellCommand("/usr/bin/squeue", {}), "/usr/bin/squeue");
  EXPECT_EQ(RenderShellCommand("squeue", {"-j", "1,2", "-o", "%i %T"}), "squeue -j 1,2 -o '%i %T'");
  // The empty argument has to show up as '' or the shell would drop it and the tool would get one
  // argument fewer.
  EXPECT_EQ(RenderShellCommand("my tool", {""}), "'my tool' ''");
}

TEST(SchedulerExecOptionsTest, SortsEnvironmentAndTakesResolvedContext) {
  sandbox::ExecutionContext ctx;
  ctx.workdir = "/tmp/w";
  ctx.home_dir = "/tmp/h";
  ctx.read_only_paths = {"/ro"};
  // The trailing slash is there to show that the options take the resolved form of the path,
  // "/rw", and not the text given here.
  ctx.writable_paths = {"/rw/"};
  ctx.deny_paths = {"/deny"};
  // The resolver's directory has to win over the plain workdir set above.
  ctx.workdir_resolver = [] { return std::string("/tmp/stage"); };
  auto a = SchedulerExecOptions(hpc::StringMap{{"Z", "1"}, {"A", "2"}, {"M", "3"}}, 7s, ctx);
  EXPECT_EQ(a.env, (std::vector<std::string>{"A=2", "M=3", "Z=1"}));
  EXPECT_EQ(a.workdir, "/tmp/stage");
  EXPECT_EQ(a.home_dir, "/tmp/h");
  EXPECT_EQ(a.timeout, 7s);
  EXPECT_EQ(a.writable_paths, (std::vector<std::string>{"/rw"}));
  EXPECT_EQ(a.deny_paths, (std::vector<std::string>{"/deny"}));
  // Machine capture stays off for ordinary scheduler commands; the preflight executor switches it
  // on for its own.
  EXPECT_FALSE(a.capture_machine_output);
  EXPECT_TRUE(a.stdin_data.empty());
  EXPECT_TRUE(SchedulerExecOptions(std::nullopt, 0s, {}).env.empty());
}

TEST(ValidateHeredocScriptTest, Table) {
  // An empty err marks a pair that must be accepted.
  struct Case {
    std::string marker, content, err;
  } cases[] = {
      {"", "x", "heredoc script delivery requires a non-empty marker"},
      {"EOF-1", "x", "heredoc marker must contain only ASCII letters, digits, and underscores"},
      {"EOF.1", "x", "heredoc marker must contain only ASCII letters, digits, and underscores"},
      {"__LSF_EOF__", "echo\n__LSF_EOF__\necho",
       "heredoc content contains a line equal to its marker \"__LSF_EOF__\""},
      {"__LSF_EOF__", "__LSF_EOF__",
       "heredoc content contains a line equal to its marker "
       "\"__LSF_EOF__\""},
      {"__LSF_EOF__", "echo\n__LSF_EOF__  \n", ""},
      {"__LSF_EOF__", "echo\n__LSF_EOF__\r\n", ""},
      {"M_1", "", ""},
  };
  for (const Case& c : cases) {
    Status st = ValidateHeredocScript(c.marker, c.content);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.marker << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.marker;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(RenderSubmitCommandTest, ScriptDeliveryModes) {
  // Each plan is checked in two forms: line is what the shell gets, quoted, and args is what the
  // job record keeps, unquoted.
  struct Case {
    std::string name;
    hpc::ScriptDelivery script;
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"wrap",
       {.mode = "wrap_arg", .content = "echo 'hi' $X"},
       "/bin/sbatch -p 'a b' --wrap='echo '\\''hi'\\'' $X'",
       {"-p", "a b", "--wrap=echo 'hi' $X"}},
      {"positional",
       {.mode = "positional", .path = "/w/job 1.sh"},
       "/bin/sbatch -p 'a b' '/w/job 1.sh'",
       {"-p", "a b", "/w/job 1.sh"}},
      {"positional empty", {.mode = "positional"}, "/bin/sbatch -p 'a b'", {"-p", "a b"}},
      {"stdin",
       {.mode = "stdin_redirect", .path = "/w/job.sh"},
       "/bin/sbatch -p 'a b' < /w/job.sh",
       {"-p", "a b"}},
      {"stdin empty", {.mode = "stdin_redirect"}, "/bin/sbatch -p 'a b'", {"-p", "a b"}},
      {"heredoc",
       {.mode = "heredoc", .content = "#!/bin/bash\necho $X", .marker = "M"},
       "/bin/sbatch -p 'a b' <<'M'\n#!/bin/bash\necho $X\nM",
       {"-p", "a b"}},
      {"unknown", {.mode = "other", .path = "/x"}, "/bin/sbatch -p 'a b'", {"-p", "a b"}},
  };
  for (const Case& c : cases) {
    // The argument "a b" holds a space, so the quoted and unquoted forms differ in every case,
    // even where the script adds nothing.
    hpc::SubmitPlan plan{.binary = "/bin/sbatch", .args = {"-p", "a b"}, .script = c.script};
    auto line = RenderSubmitCommand(&plan);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
    EXPECT_EQ(SchedulerSubmitArgs(&plan), c.args) << c.name;
  }
  EXPECT_EQ(*RenderSubmitCommand(nullptr), "");
  EXPECT_TRUE(SchedulerSubmitArgs(nullptr).empty());
  // The whole content equals the marker, so the shell would take it for the end of an empty
  // script. The validation error must reach the caller in place of a line.
  hpc::SubmitPlan bad{.binary = "bsub",
                      .script = {.mode = "heredoc", .content = "M", .marker = "M"}};
  EXPECT_FALSE(RenderSubmitCommand(&bad));
}

TEST(RenderSubmitCommandTest, HeredocReachesStandardInputUnexpanded) {
  SandboxHPCExecutor runner(LocalExecutor());
  // cat copies its standard input to stdout, which makes the delivered script visible. The content
  // holds a variable, backticks and quotes that an unquoted marker would let the shell expand, and
  // a line that differs from the marker by one trailing space.
  hpc::SubmitPlan plan{
      .binary = "cat",
      .script = {
          .mode = "heredoc", .content = "echo $HOME `id` 'q'\n__M__ \nend", .marker = "__M__"}};
  auto line = RenderSubmitCommand(&plan);
  ASSERT_TRUE(line);
  auto out = runner.RunDirect(Context::Background(), *line, {.timeout = 10s});
  ASSERT_TRUE(out) << out.error().message();
  // The extra newline is the one the renderer puts before the closing marker.
  EXPECT_EQ(out->stdout_text, plan.script.content + "\n");
}

TEST(RenderCancelCommandTest, KeepsDriverQuoting) {
  // The first argument comes with its quotes and the second without; both must pass through
  // unchanged, while the binary gets quotes for the space in its path.
  hpc::CancelPlan plan{.binary = "/opt/lsf bin/bkill", .args = {"'12'", "13"}};
  EXPECT_EQ(RenderCancelCommand(&plan), "'/opt/lsf bin/bkill' '12' 13");
  EXPECT_EQ(RenderCancelCommand(nullptr), "");
}

// Replies as the test scripts them and keeps the calls it was sent.
class ScriptedOps final : public executor::Operations {
 public:
  // A call is recorded before the scripted failure is looked at, so failed calls are kept as well.
  // A set fail wins over reply.
  Result<executor::Reply> Call(const Context&, const executor::Call& call) override {
    std::lock_guard lock(mu);
    calls.push_back(call);
    if (fail) return Fail(*fail);
    return reply;
  }
  // Held only inside Call. The tests set reply and fail before a call and read calls once it has
  // returned.
  std::mutex mu;
  std::vector<executor::Call> calls;
  executor::Reply reply;
  std::optional<Error> fail;
};

TEST(ExecutorOpsHPCAdapterTest, TimeoutTravelsInWholeSeconds) {
  struct Case {
    Duration timeout;
    int64_t seconds;
  } cases[] = {{30s, 30}, {1500ms, 1}, {200ms, 1}, {0s, 0}, {-3s, 0}};
  for (const Case& c : cases) {
    // Fresh for each case, so exactly one recorded call is expected.
    auto ops = std::make_shared<ScriptedOps>();
    ExecutorOpsHPCAdapter adapter(ops);
    // Capture and a read-only path are set although the adapter does not send them; the decoded
    // request below must come back without the path.
    ASSERT_TRUE(adapter.RunDirect(Context::Background(), "squeue",
                                  {.workdir = "/w",
                                   .env = {"A=1"},
                                   .timeout = c.timeout,
                                   .capture_machine_output = true,
                                   .read_only_paths = {"/ro"}}));
    ASSERT_EQ(ops->calls.size(), 1u);
    EXPECT_EQ(ops->calls[0].id, "hpc");
    EXPECT_EQ(ops->calls[0].kind, "command");
    auto req = executor::DecodeCommand(ops->calls[0]);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->timeout_seconds, c.seconds);
    EXPECT_EQ(req->command, "squeue");
    EXPECT_EQ(req->workdir, "/w");
    EXPECT_EQ(req->env, std::vector<std::string>{"A=1"});
    EXPECT_TRUE(req->read_only_paths.empty());
  }
  auto ops = std::make_shared<ScriptedOps>();
  ExecutorOpsHPCAdapter adapter(ops);
  ASSERT_TRUE(adapter.RunDirect(Context::Background(), "x", {}));
  // Without a time-out or options only the command travels.
  EXPECT_EQ(ops->calls.back().payload, "{\"command\":\"x\"}");
}

TEST(ExecutorOpsHPCAdapterTest, DirectAndBypassedSendTheSameCall) {
  auto ops = std::make_shared<ScriptedOps>();
  ExecutorOpsHPCAdapter adapter(ops);
  // Fills every option the adapter forwards, so a difference between the two operations in any of
  // them would show in the payload.
  sandbox::ExecOptions o{
      .workdir = "/w", .home_dir = "/h", .env = {"B=2"}, .timeout = 5s, .stdin_data = "in"};
  ASSERT_TRUE(adapter.RunDirect(Context::Background(), "bjobs -w", o));
  ASSERT_TRUE(adapter.RunBypassed(Context::Background(), "bjobs -w", o));
  ASSERT_EQ(ops->calls.size(), 2u);
  EXPECT_EQ(ops->calls[0].payload, ops->calls[1].payload);
  EXPECT_EQ(ops->calls[0].id, ops->calls[1].id);
}

TEST(ExecutorOpsHPCAdapterTest, RepliesBecomeResultsOrErrors) {
  // For a case with err set, the last three fields are not compared.
  struct Case {
    std::string name;
    executor::Reply reply;
    std::optional<Error> call_error;
    std::string err;  // empty: a result is expected
    int64_t exit_code;
    std::string stdout_text, stderr_text;
  } cases[] = {
      {"exit 2",
       {.payload = R"({"stdout":"o","stderr":"bad","exit_code":2})", .err = ""},
       {},
       "",
       2,
       "o",
       "bad"},
      {"sandbox error",
       {.payload = R"({"stderr":"x","exit_code":-1,"sandbox_error":"no bwrap"})", .err = ""},
       {},
       "",
       -1,
       "",
       "no bwrap"},
      {"empty payload", {}, {}, "", 0, "", ""},
      {"not json",
       {.payload = "not json", .err = ""},
       {},
       "decode hpc result: decode command result",
       0,
       "",
       ""},
      {"error only",
       {.payload = "", .err = "connection reset"},
       {},
       "executor call: connection reset",
       0,
       "",
       ""},
      {"call failed",
       {},
       Error("duplicate call ID \"hpc\""),
       "executor call: duplicate call ID \"hpc\"",
       0,
       "",
       ""},
  };
  for (const Case& c : cases) {
    auto ops = std::make_shared<ScriptedOps>();
    ops->reply = c.reply;
    ops->fail = c.call_error;
    ExecutorOpsHPCAdapter adapter(ops);
    auto r = adapter.RunDirect(Context::Background(), "bsub", {});
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      // Compared as a prefix, so the decoder may add its own detail after the expected text.
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->stdout_text, c.stdout_text) << c.name;
    EXPECT_EQ(r->stderr_text, c.stderr_text) << c.name;
    EXPECT_FALSE(r->stdout_truncated);
  }
}

TEST(ExecutorOpsHPCAdapterTest, RunsThroughARealExecutorHandler) {
  ::korvanth::testing::TempDir root("hpc_ops_");
  auto handler = executor::NewExecutorHandler(LocalExecutor(), root.path());
  ASSERT_TRUE(handler) << handler.error().message();
  executor::LocalFactory factory;
  factory.handler = *handler;
  auto exec = factory.Start(Context::Background(), executor::Spec{});
  ASSERT_TRUE(exec) << exec.error().message();
  ExecutorOpsHPCAdapter adapter((*exec)->Operations());
  // One command covers four paths at once: JOBV can be 42 only if the environment arrived, stdout
  // and stderr must stay apart, and exit code 3 must come back as a result and not as an error.
  auto r = adapter.RunDirect(Context::Background(), "printf '%s' \"$JOBV\"; echo oops >&2; exit 3",
                             {.workdir = root.path(), .env = {"JOBV=42"}, .timeout = 10s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "42");
  EXPECT_EQ(r->stderr_text, "oops\n");
  // Closed last, since the adapter's calls go through this executor's operations.
  ASSERT_TRUE((*exec)->Close(Context::Background()));
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

#include "worker/hpcjobs/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hpc/fake_tools_test.h"
#include "hpc/lsf/driver.h"
#include "hpc/slurm/driver.h"
#include "sandbox/executor.h"
#include "tests/support/temp_dir.h"

namespace korvanth::worker::hpcjobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hpc::BackendHealth;
using hpc::QueryCommand;
using hpc::StringMap;

// A scheduler error's kind and retry flag, or "plain" for an error without one.
std::string KindOf(const Error& err) {
  const hpc::SchedulerError* typed = hpc::AsSchedulerError(err);
  if (typed == nullptr) return "plain";
  return typed->kind + (typed->retryable ? "/retryable" : "/final");
}

// Replacement order is the point of the two prefix cases. Replacing "abc" first would turn
// "x=abcdef" into "x=<redacted>def" and leave the tail readable. The longer value sits under the
// later key in one case and the earlier key in the other, so walking the map in key order, either
// way, fails one of them. An empty value has to be skipped because an empty string matches at
// every position.
TEST(RedactSchedulerText, Values) {
  struct Case {
    std::string name, text;
    std::optional<StringMap> env;
    std::string want;
  } cases[] = {
      {"no map", "token abc", std::nullopt, "token abc"},
      {"empty map", "token abc", StringMap{}, "token abc"},
      {"every occurrence", "abc and abc", StringMap{{"K", "abc"}}, "<redacted> and <redacted>"},
      {"prefix of a longer value", "x=abcdef y=abc", StringMap{{"A", "abc"}, {"B", "abcdef"}},
       "x=<redacted> y=<redacted>"},
      {"prefix, other key order", "x=abcdef", StringMap{{"B", "abcdef"}, {"Z", "abc"}},
       "x=<redacted>"},
      {"empty values ignored", "a b", StringMap{{"E", ""}, {"K", "b"}}, "a <redacted>"},
      {"same value twice", "tok tok", StringMap{{"A", "tok"}, {"B", "tok"}},
       "<redacted> <redacted>"},
      {"keys are not secrets", "SECRET is set", StringMap{{"SECRET", "s3cr3t"}}, "SECRET is set"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSchedulerText(c.text, c.env), c.want) << c.name;
}

// In the first case the default "N" leads, "  N" trims to a repeat of it and is dropped, "G" is
// kept once although both lists name it, and the empty entry vanishes, which leaves N, G. Trimming
// has to come before the comparison: "\ta" equals "a" only afterwards.
TEST(RequiredHPCQueues, OrderTrimAndRepeats) {
  // The backends stay owned here while the table holds raw pointers to them, so both must live
  // until the loop ends. The preflight is off because only the configured defaults are read.
  auto lsf = hpc::SchedulerBackend::New(hpc::lsf::New(), {.defaults = StringMap{{"queue", "N"}}},
                                        {}, false);
  ASSERT_TRUE(lsf) << lsf.error().message();
  auto bare = hpc::SchedulerBackend::New(hpc::lsf::New(), {}, {}, false);
  ASSERT_TRUE(bare) << bare.error().message();
  struct Case {
    std::string name;
    const hpc::SchedulerBackend* backend;
    std::vector<std::string> first, second, want;
  } cases[] = {
      {"default queue first", lsf->get(), {"  N", "G"}, {"G", ""}, {"N", "G"}},
      {"no backend", nullptr, {" b ", "a"}, {"\ta", "c"}, {"b", "a", "c"}},
      {"backend without defaults", bare->get(), {"x"}, {}, {"x"}},
      {"compared byte for byte", nullptr, {"gpu"}, {"GPU", "gpu "}, {"gpu", "GPU"}},
      {"nothing", nullptr, {"", " "}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequiredHPCQueues(c.backend, c.first, c.second), c.want) << c.name;
  }
}

// Builds a finished command's result from its exit code and flags, with both output texts left at
// their defaults, so a case differs from the others only in what it names.
sandbox::CommandResult Ran(int64_t exit_code, bool timed_out = false, bool stdout_cut = false,
                           bool stderr_cut = false) {
  sandbox::CommandResult r;
  r.exit_code = exit_code;
  r.timed_out = timed_out;
  r.stdout_truncated = stdout_cut;
  r.stderr_truncated = stderr_cut;
  return r;
}

// A runner that answers from a script and records what it was asked.
class ScriptedRunner final : public HPCExecutor {
 public:
  // The request is recorded before on_run fires, and the answer is returned after it. A hook that
  // cancels the context therefore acts in the middle of a command: the run has begun, and its
  // result arrives on a context that has already ended.
  Result<sandbox::CommandResult> RunDirect(const Context&, std::string_view line,
                                           const sandbox::ExecOptions& options) override {
    lines.emplace_back(line);
    last = options;
    if (on_run) on_run();
    return answer;
  }
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& options) override {
    // Marks the test as failed but still answers through RunDirect, so the calling test goes on
    // and reports its other mismatches too.
    ADD_FAILURE() << "preflight commands never bypass the review: " << line;
    return RunDirect(ctx, line, options);
  }
  std::vector<std::string> lines;
  sandbox::ExecOptions last;
  // Unless a test sets something else, the answer is a default result, which the executor takes as
  // a command that succeeded with complete output.
  Result<sandbox::CommandResult> answer = sandbox::CommandResult{};
  std::function<void()> on_run;
};

// The form of the binary selects the probe: a path with a leading slash gets "test -x", a bare
// name gets "command -v" with its output discarded, as only the exit code matters. Words
// containing a space must reach the shell quoted, or "/opt/my lsf/bin/bsub" would split into two
// arguments.
TEST(WorkerPreflightCommandExecutor, CommandLinesAndOptions) {
  ScriptedRunner runner;
  WorkerPreflightCommandExecutor exec(&runner, {});
  const StringMap env{{"LSF_ENVDIR", "/opt/lsf/conf"}};
  struct Case {
    std::string binary;
    bool execute;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"/opt/lsf/bin/bsub", false, {}, "test -x /opt/lsf/bin/bsub"},
      {"/opt/my lsf/bin/bsub", false, {}, "test -x '/opt/my lsf/bin/bsub'"},
      {"bsub", false, {}, "command -v -- bsub >/dev/null 2>&1"},
      {"/opt/my lsf/bin/bqueues", true, {"-w", "a b"}, "'/opt/my lsf/bin/bqueues' -w 'a b'"},
  };
  for (const Case& c : cases) {
    // The logical name is "x" in every case and appears in no expected line, which shows that the
    // command is built from the resolved binary alone.
    QueryCommand cmd{.logical_binary = "x", .binary = c.binary, .args = c.args, .env = env};
    if (c.execute) {
      EXPECT_TRUE(exec.Execute(Context::Background(), cmd, 7s));
    } else {
      EXPECT_TRUE(exec.CheckExecutable(Context::Background(), cmd, 7s));
    }
    // Stops the test before back() is called on an empty vector, which would be undefined
    // behaviour.
    ASSERT_FALSE(runner.lines.empty());
    EXPECT_EQ(runner.lines.back(), c.want);
    EXPECT_TRUE(runner.last.capture_machine_output) << c.want;
    EXPECT_EQ(runner.last.machine_output_byte_limit, 1048576) << c.want;
    EXPECT_EQ(runner.last.timeout, Duration(7s)) << c.want;
    // The environment map reaches the runner as NAME=value entries, and nothing is added to the
    // command's own variables.
    EXPECT_EQ(runner.last.env, std::vector<std::string>{"LSF_ENVDIR=/opt/lsf/conf"}) << c.want;
  }
}

// Puts each answer through both calls, since they judge it differently: exit code 1 is a final
// error for the check but an ordinary result for Execute, while truncated output passes the check,
// which needs only the exit code, and fails Execute. An empty expected kind means the call must
// succeed. The timed-out answer also carries the non-zero code 124, so the check has to look at
// the time-out first or it would report a final "preflight_failed". The cancelled case answers
// with exit code 0, so success alone must not hide an ended context.
TEST(WorkerPreflightCommandExecutor, Failures) {
  const StringMap env{{"LSF_ENVDIR", "/secret/conf"}, {"TOKEN", "t0k"}};
  const QueryCommand cmd{.logical_binary = "bqueues", .binary = "bqueues", .args = {}, .env = env};
  struct Case {
    std::string name;
    Result<sandbox::CommandResult> answer;
    bool cancel_during_run;
    std::string check_kind, check_text, exec_kind, exec_text;
  } cases[] = {
      {"run error with environment values", Fail("spawn failed in /secret/conf with t0k"), false,
       "scheduler_unavailable/retryable",
       "check scheduler executable \"bqueues\": spawn failed in <redacted> with <redacted>",
       "plain",
       "execute scheduler preflight command \"bqueues\": spawn failed in <redacted> with "
       "<redacted>"},
      {"timed out", Ran(124, true), false, "scheduler_unavailable/retryable",
       "check scheduler executable \"bqueues\" timed out", "", ""},
      {"non-zero exit", Ran(1), false, "preflight_failed/final",
       "scheduler executable \"bqueues\" is unavailable or not executable", "", ""},
      {"stdout truncated", Ran(0, false, true), false, "", "", "scheduler_unavailable/retryable",
       "scheduler preflight command \"bqueues\" output was truncated (stdout=true, "
       "stderr=false)"},
      {"stderr truncated", Ran(0, false, false, true), false, "", "",
       "scheduler_unavailable/retryable",
       "scheduler preflight command \"bqueues\" output was truncated (stdout=false, "
       "stderr=true)"},
      {"cancelled while running", Ran(0), true, "scheduler_unavailable/retryable",
       "scheduler preflight check \"bqueues\" interrupted: context canceled",
       "scheduler_unavailable/retryable",
       "scheduler preflight execute \"bqueues\" interrupted: context canceled"},
  };
  for (const Case& c : cases) {
    ScriptedRunner runner;
    runner.answer = c.answer;
    WorkerPreflightCommandExecutor exec(&runner, {});
    // Gives each call a fresh context. In the cancelled case the first call ends its own context,
    // and reusing that one would stop the second call before its command started, so the
    // cancellation during the run would go untested there.
    auto run = [&](auto&& call) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      // Replaces the hook left by the previous call, whose cancel function belongs to a context
      // that is already finished.
      if (c.cancel_during_run) runner.on_run = cancel;
      auto out = call(ctx);
      cancel();
      return out;
    };
    Status checked = run([&](const Context& ctx) { return exec.CheckExecutable(ctx, cmd, 1s); });
    if (c.check_kind.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(KindOf(checked.error()), c.check_kind) << c.name;
      EXPECT_EQ(checked.error().message(), c.check_text) << c.name;
    }
    auto executed = run([&](const Context& ctx) { return exec.Execute(ctx, cmd, 1s); });
    if (c.exec_kind.empty()) {
      // The backend judges exit codes and time-outs; they pass through.
      ASSERT_TRUE(executed) << c.name << ": " << executed.error().message();
      // Reading through c.answer is valid here: the cases that expect Execute to succeed are the
      // ones whose answer holds a result, not an error.
      EXPECT_EQ(executed->exit_code, c.answer->exit_code) << c.name;
      EXPECT_EQ(executed->timed_out, c.answer->timed_out) << c.name;
    } else {
      ASSERT_FALSE(executed) << c.name;
      EXPECT_EQ(KindOf(executed.error()), c.exec_kind) << c.name;
      EXPECT_EQ(executed.error().message(), c.exec_text) << c.name;
    }
  }
}

// A missing runner gives an error without a scheduler kind, hence "plain", from both calls.
TEST(WorkerPreflightCommandExecutor, WithoutRunnerOrAfterCancellation) {
  const QueryCommand cmd{.logical_binary = "sinfo", .binary = "sinfo"};
  WorkerPreflightCommandExecutor none(nullptr, {});
  Status st = none.CheckExecutable(Context::Background(), cmd, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(KindOf(st.error()), "plain");
  EXPECT_EQ(st.error().message(), "scheduler executor is not configured");
  auto ex = none.Execute(Context::Background(), cmd, 1s);
  ASSERT_FALSE(ex);
  EXPECT_EQ(KindOf(ex.error()), "plain");
  EXPECT_EQ(ex.error().message(), "scheduler executor is not configured");

  ScriptedRunner runner;
  WorkerPreflightCommandExecutor exec(&runner, {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call covers the check made ahead of the run, whereas the cancelled case
  // in Failures covers the one made after it. The empty list of lines at the end tells the two
  // apart.
  cancel();
  st = exec.CheckExecutable(ctx, cmd, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "scheduler preflight check \"sinfo\" interrupted: context canceled");
  ex = exec.Execute(ctx, cmd, 1s);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().message(),
            "scheduler preflight execute \"sinfo\" interrupted: context canceled");
  EXPECT_TRUE(runner.lines.empty()) << "nothing runs once the context has ended";
}

// Real programs through bash and the task's local executor.
TEST(WorkerPreflightCommandExecutor, RealPrograms) {
  ::korvanth::testing::TempDir dir("kv_preflight_");
  // The space in the directory name sends the quoting through a real shell, where an unquoted path
  // would name a different program.
  const std::string spaced = dir.path() + "/my bin";
  fs::create_directories(spaced);
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before its permissions change. A script still open for writing could fail to start with
  // "text file busy".
  auto write = [](const std::string& path, std::string_view text, fs::perms perms) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
  };
  // Writes to both streams and exits with 3, so one run shows that the streams stay apart and that
  // a non-zero code reaches the caller as a result.
  write(spaced + "/bjobs", "#!/bin/bash\necho \"out $*\"; echo err >&2; exit 3\n",
        fs::perms::owner_all);
  write(spaced + "/bhist", "#!/bin/bash\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  // Prints 1048577 bytes, one more than the capture limit of 1048576, and exits with 0. Only the
  // truncation can then be the reason for the refusal.
  write(spaced + "/bqueues", "#!/bin/bash\nhead -c 1048577 /dev/zero\n", fs::perms::owner_all);
  SandboxHPCExecutor runner(sandbox::NewExecutor(nullptr));
  WorkerPreflightCommandExecutor exec(&runner, {});

  struct CheckCase {
    std::string binary, want;  // want: "" usable, else the error kind
  } checks[] = {
      {spaced + "/bjobs", ""},
      {spaced + "/bhist", "preflight_failed/final"},  // present, not executable
      {spaced + "/missing", "preflight_failed/final"},
      {"bash", ""},
      {"kv-no-such-scheduler-tool", "preflight_failed/final"},
  };
  for (const CheckCase& c : checks) {
    Status st = exec.CheckExecutable(Context::Background(),
                                     {.logical_binary = "tool", .binary = c.binary}, 20s);
    EXPECT_EQ(st ? "" : KindOf(st.error()), c.want) << c.binary;
  }

  auto ran =
      exec.Execute(Context::Background(),
                   {.logical_binary = "bjobs", .binary = spaced + "/bjobs", .args = {"-a b"}}, 20s);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->stdout_text, "out -a b\n");
  EXPECT_EQ(ran->stderr_text, "err\n");
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_FALSE(ran->timed_out);

  auto big = exec.Execute(Context::Background(),
                          {.logical_binary = "bqueues", .binary = spaced + "/bqueues"}, 20s);
  ASSERT_FALSE(big) << "a query answer above 1 MiB is never judged on its first part";
  EXPECT_EQ(KindOf(big.error()), "scheduler_unavailable/retryable");
  EXPECT_EQ(big.error().message(),
            "scheduler preflight command \"bqueues\" output was truncated (stdout=true, "
            "stderr=false)");
}

constexpr std::string_view kLsid =
    "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022\nMy cluster name is cluster1\n";
// Lists "normal" alone. A preflight that requires "gpu" therefore degrades the health without any
// program failing.
constexpr std::string_view kQueues =
    "QUEUE_NAME      PRIO STATUS          MAX JL/U JL/P JL/H NJOBS  PEND   RUN  SUSP\n"
    "normal           30  Open:Active       -    -    -    -     0     0     0     0\n";
// The same table with a "gpu" row added, so that swapping the answers changes nothing but the
// presence of that queue.
constexpr std::string_view kQueuesWithGPU =
    "QUEUE_NAME      PRIO STATUS          MAX JL/U JL/P JL/H NJOBS  PEND   RUN  SUSP\n"
    "normal           30  Open:Active       -    -    -    -     0     0     0     0\n"
    "gpu              40  Open:Active       -    -    -    -     0     0     0     0\n";

// The LSF preflight through stand-ins of its six programs, with the
// backend's preflight switched on.
class LSFPreflightTest : public hpc::testing_tools::FakeToolsTest {
 public:
  LSFPreflightTest()
      : FakeToolsTest(hpc::lsf::New(), {"bsub", "bjobs", "bhist", "bkill", "lsid", "bqueues"},
                      "kv_lsfpreflight_") {}

 protected:
  // The base set-up goes first because the answers, the driver and the directory used below are
  // inherited from it. A fatal assertion in here keeps the test body from running, so the tests
  // can use lsf_ without checking it for null.
  void SetUp() override {
    FakeToolsTest::SetUp();
    Answer("lsid", kLsid);
    Answer("bqueues", kQueues);
    auto b = hpc::SchedulerBackend::New(
        driver_, {.bin_path = dir_.path(), .env = StringMap{{"LSF_ENVDIR", dir_.path() + "/conf"}}},
        {.command = 20s, .query = 20s}, true);
    ASSERT_TRUE(b) << b.error().message();
    lsf_ = std::move(*b);
  }
  // The returned function borrows lsf_ and runner_, so it may be called only while the fixture
  // lives.
  HPCPreflightFunc Preflight(std::vector<std::string> queues = {}) {
    return NewHPCPreflight(lsf_.get(), &runner_, queues, {}, {});
  }
  // Health is read through a lambda, not passed as a value, because the gate needs a second
  // reading after it has re-run the preflight.
  Status Gate(const HPCPreflightFunc& preflight) {
    return GateHPCSubmission(
        Context::Background(), [this] { return lsf_->Health(); },
        hpc::SchedulerBackend::CanSubmitHealth, preflight);
  }

  SandboxHPCExecutor runner_{sandbox::NewExecutor(nullptr)};
  std::unique_ptr<hpc::SchedulerBackend> lsf_;
};

// Separates the two unhealthy states. A missing queue or a cancelled task leaves the health
// "degraded", which the gate may check again; a required program that cannot be executed makes it
// "fatal", which the gate does not.
TEST_F(LSFPreflightTest, HealthFromTheStandIns) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> queues;
    bool cancelled;
    std::string state, kind, text;
  } cases[] = {
      {"all present", [] {}, {"normal"}, false, "healthy", "", ""},
      {"required queue missing",
       [] {},
       {"normal", "gpu"},
       false,
       "degraded",
       "queue_not_found",
       "gpu"},
      {"program not executable",
       [this] {
         fs::permissions(dir_.path() + "/bhist", fs::perms::owner_read | fs::perms::owner_write);
       },
       {},
       false,
       "fatal",
       "preflight_failed",
       "required scheduler executable \"bhist\" is unavailable: scheduler executable \"bhist\" is "
       "unavailable or not executable"},
      {"task cancelled", [] {}, {}, true, "degraded", "scheduler_unavailable", "interrupted"},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so the permission is restored before each of them. Otherwise
    // the case that makes bhist unusable would carry over into the one after it.
    fs::permissions(dir_.path() + "/bhist", fs::perms::owner_all);
    c.arrange();
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancelled) cancel();
    BackendHealth h = Preflight(c.queues)(ctx);
    cancel();
    EXPECT_EQ(h.state, c.state) << c.name;
    // The returned health and the one kept by the backend must agree, because the gate looks at
    // the kept one.
    EXPECT_EQ(lsf_->Health().state, c.state) << c.name << ": the backend records the health";
    if (c.kind.empty()) {
      EXPECT_FALSE(h.err) << c.name << ": " << hpc::SchedulerErrorText(h.err ? &*h.err : nullptr);
      EXPECT_NE(h.version.find("10.1.0.13"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(h.err) << c.name;
    EXPECT_EQ(h.err->kind, c.kind) << c.name;
    EXPECT_NE(h.err->message.find(c.text), std::string::npos) << c.name << ": " << h.err->message;
  }
}

// The steps build on each other: the first preflight leaves the backend degraded, the first gate
// call repeats it in vain, and the second succeeds only because the queue table changed in
// between.
TEST_F(LSFPreflightTest, DegradedHealthRerunsThePreflightOnce) {
  HPCPreflightFunc preflight = Preflight({"gpu"});
  ASSERT_EQ(preflight(Context::Background()).state, "degraded");
  // Kept as a reference point: a later check time is the evidence that the gate ran the preflight
  // itself and did not just repeat the old refusal.
  Time first = lsf_->Health().checked_at;

  Status refused = Gate(preflight);
  ASSERT_FALSE(refused) << "the queue is still missing";
  const hpc::SchedulerError* err = hpc::AsSchedulerError(refused.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->kind, "queue_not_found");
  EXPECT_TRUE(err->retryable);
  EXPECT_FALSE(lsf_->Health().checked_at < first) << "the gate ran the preflight again";
  EXPECT_NE(lsf_->Health().checked_at, first) << "the gate ran the preflight again";

  // The recorded health is still "degraded" at this point. Changing the answer has no effect until
  // the gate's own re-run reads it.
  Answer("bqueues", kQueuesWithGPU);
  EXPECT_TRUE(Gate(preflight)) << "the re-run finds the queue and admits the submission";
  EXPECT_EQ(lsf_->Health().state, "healthy");
}

// A working runner is supplied in both halves, so the fatal health comes from the backend side:
// first there is none, then there is one whose driver has no runtime preflight.
TEST(NewHPCPreflight, WithoutBackendOrPreflightPlan) {
  SandboxHPCExecutor runner(sandbox::NewExecutor(nullptr));
  BackendHealth none = NewHPCPreflight(nullptr, &runner, {"q"}, {}, {})(Context::Background());
  EXPECT_EQ(none.state, "fatal");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->kind, "invalid_config");
  EXPECT_EQ(none.err->message, "scheduler backend is not configured");
  EXPECT_FALSE(none.checked_at == Time{}) << "the health carries the time of the check";

  // A driver without a runtime preflight cannot be declared usable.
  auto slurm = hpc::SchedulerBackend::New(hpc::slurm::New(), {}, {}, true);
  ASSERT_TRUE(slurm) << slurm.error().message();
  BackendHealth h = NewHPCPreflight(slurm->get(), &runner, {}, {}, {})(Context::Background());
  EXPECT_EQ(h.state, "fatal");
  // Unlike the first half, there is a backend to record the outcome on, and it must hold the fatal
  // state too.
  EXPECT_EQ((*slurm)->Health().state, "fatal");
}

// Counts preflight runs as well as checking the answer, since a needless re-run could give the
// right text. The fatal case offers a preflight that would heal the health: a gate that ran it
// would admit the submission and raise the count to 1.
TEST(GateHPCSubmission, RerunsOnlyForDegraded) {
  auto degraded_err = hpc::SchedulerError{"queue_not_found", true,
                                          "required scheduler queues "
                                          "are unavailable: gpu"};
  BackendHealth healthy{.state = "healthy"};
  // This refusal's text comes from the attached error. The fatal health below carries none, so its
  // refusal falls back to a general message about the state.
  BackendHealth degraded{.state = "degraded", .err = degraded_err};
  BackendHealth fatal{.state = "fatal"};
  struct Case {
    std::string name;
    BackendHealth before;
    bool with_preflight;
    std::optional<BackendHealth> after;  // what the preflight records
    int want_runs;
    std::string want;  // "" admitted, else the refusal's text
  } cases[] = {
      {"healthy", healthy, true, std::nullopt, 0, ""},
      {"degraded, re-check heals", degraded, true, healthy, 1, ""},
      {"degraded, re-check still degraded", degraded, true, degraded, 1,
       "required scheduler queues are unavailable: gpu"},
      {"degraded, re-check turns fatal", degraded, true, fatal, 1, "scheduler backend is fatal"},
      {"degraded without a preflight function", degraded, false, std::nullopt, 0,
       "required scheduler queues are unavailable: gpu"},
      {"fatal is never re-checked", fatal, true, healthy, 0, "scheduler backend is fatal"},
  };
  for (const Case& c : cases) {
    // Plays the part of the backend's recorded health. The reader and the preflight both refer to
    // it, so what the preflight stores is what the gate's next reading returns.
    BackendHealth current = c.before;
    int runs = 0;
    // Stays an empty std::function in the case without a preflight, which the gate must notice, as
    // calling it would throw.
    HPCPreflightFunc preflight;
    if (c.with_preflight) {
      preflight = [&](const Context&) {
        ++runs;
        if (c.after) current = *c.after;
        return current;
      };
    }
    Status st = GateHPCSubmission(
        Context::Background(), [&] { return current; }, hpc::SchedulerBackend::CanSubmitHealth,
        preflight);
    EXPECT_EQ(runs, c.want_runs) << c.name;
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

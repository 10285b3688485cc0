#include "sandbox/executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/providers/profile/profile.h"
#include "core/tools/result.h"
#include "sandbox/environment.h"
#include "sandbox/output.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"
#include "util/json.h"
#include "util/logging/logger.h"
#include "util/logging/sink.h"

namespace korvanth::sandbox {
namespace {

using std::chrono::milliseconds;

std::shared_ptr<const Config> NoBwrap() {
  Config c = DefaultConfig();
  c.sandbox.enabled = false;
  return std::make_shared<const Config>(c);
}

class FakeReviewer : public ExecReviewer {
 public:
  explicit FakeReviewer(korvanth::Result<ExecReviewResult> answer) : answer_(std::move(answer)) {}
  korvanth::Result<ExecReviewResult> ReviewCommand(const Context&, const ExecutionContext& ctx,
                                                   std::string_view command,
                                                   std::string_view run_id,
                                                   std::string_view stage) override {
    seen_ = ctx.workdir + "|" + ctx.home_dir + "|" + std::string(command) + "|" +
            std::string(run_id) + "|" + std::string(stage);
    return answer_;
  }
  std::string seen_;

 private:
  korvanth::Result<ExecReviewResult> answer_;
};

// Each record the executor logged as its message and values joined by
// blanks.
std::vector<std::string> Joined(const testing::RecordingLogger& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) {
    std::string line = r.message;
    for (const std::string& v : r.values) line += " " + v;
    out.push_back(std::move(line));
  }
  return out;
}

CommandResult Ran(const RunOutcome& out) {
  EXPECT_FALSE(out.err.has_value()) << out.err->message();
  EXPECT_TRUE(out.result.has_value());
  return out.result.value_or(CommandResult{});
}

TEST(ExecutorTest, NoReviewerRefusesRunOnly) {
  auto exec = NewExecutor(NoBwrap());
  RunOutcome out = exec->Run(Context::Background(), "touch /tmp/kv-should-not-exist", {});
  ASSERT_TRUE(out.result.has_value());
  ASSERT_TRUE(out.err.has_value());
  EXPECT_TRUE(IsDenied(*out.err));
  EXPECT_EQ(out.err->message(), "permission denied");
  EXPECT_EQ(out.result->exit_code, 1);
  EXPECT_EQ(out.result->stderr_text, "no exec reviewer configured");

  ReviewOutcome review = exec->ReviewOnly(Context::Background(), "ls", {});
  ASSERT_TRUE(review.review.has_value());
  EXPECT_EQ(review.review->decision, Decision::kBlock);
  EXPECT_EQ(review.review->reason, "no exec reviewer configured");
  EXPECT_TRUE(IsDenied(&*review.err));
  PermissionCheck check = exec->CheckPermission("ls");
  EXPECT_EQ(PermissionText(check.decision), "deny");
  EXPECT_EQ(check.reason, "no reviewer configured");

  EXPECT_EQ(Ran(exec->RunBypassed(Context::Background(), "echo by", {})).stdout_text, "by\n");
  EXPECT_EQ(Ran(exec->RunDirect(Context::Background(), "echo direct", {})).stdout_text, "direct\n");
  EXPECT_FALSE(IsDenied(Error("permission denied")));
  EXPECT_TRUE(IsDenied(Error::Wrap("run", ErrPermissionDenied())));
}

// A redirected submission names the job tools only to an agent that has
// them, and says who submits otherwise; a block tells what lifts it when a
// setting does, in a line that can be found again.
TEST(ExecutorTest, RedirectAndRemedyTexts) {
  const struct {
    ExecReviewResult answer;
    bool tools;
    std::string stderr_text;
  } kCases[] = {
      {ExecReviewResult{Decision::kRedirect, "no jobs here", {}}, false,
       "BLOCKED: no jobs here\n\n"
       "Batch jobs are not submitted or cancelled from this shell, and this agent has no tool "
       "that does it.\n"
       "The user can submit the job, or run the work as a pipeline task on a worker, whose agent "
       "submits batch jobs with review and tracking."},
      {ExecReviewResult{Decision::kBlock, "not listed", {}, "allow it with x.allow"}, false,
       "BLOCKED: not listed\n\nTo let it run, the user can allow it with x.allow in the "
       "configuration file."},
      {ExecReviewResult{Decision::kBlock, "not listed", {"ls"}, "allow it with x.allow"}, false,
       "BLOCKED: not listed\n\nSuggested alternatives:\n  - ls\n\nTo let it run, the user can "
       "allow it with x.allow in the configuration file."},
  };
  for (const auto& c : kCases) {
    auto exec = NewExecutor(NoBwrap());
    exec->SetExecReviewer(std::make_shared<FakeReviewer>(c.answer));
    exec->SetBatchJobTools(c.tools);
    RunOutcome out = exec->Run(Context::Background(), "echo ran", {});
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->stderr_text, c.stderr_text);
    EXPECT_EQ(RemedyOf(out.result->stderr_text), c.answer.remedy);
  }
  EXPECT_EQ(RemedyOf("BLOCKED: x"), "");
  EXPECT_EQ(RemedyOf("BLOCKED: x To let it run, the user can y in the configuration file."), "");
}

TEST(ExecutorTest, ReviewDecisions) {
  const struct {
    korvanth::Result<ExecReviewResult> answer;
    std::string stderr_text;  // empty: allowed
    std::string error;
  } kCases[] = {
      {ExecReviewResult{Decision::kBlock, "rm is destructive", {"rm -i x", "mv x trash/"}},
       "BLOCKED: rm is destructive\n\nSuggested alternatives:\n  - rm -i x\n  - mv x trash/\n",
       "permission denied"},
      {ExecReviewResult{Decision::kBlock, "no", {}}, "BLOCKED: no", "permission denied"},
      {ExecReviewResult{Decision::kRedirect, "use the tool", {"submit_hpc_job"}},
       "BLOCKED: use the tool\n\n"
       "Direct HPC commands (sbatch/scancel/salloc/srun) are not allowed in shell.\n"
       "Use the `submit_hpc_job` tool to submit jobs or `cancel_hpc_job` to cancel.\n"
       "These tools provide resource validation, reviewer approval, and lifecycle tracking.\n\n"
       "Suggested alternatives:\n  - submit_hpc_job\n",
       "permission denied"},
      // A value outside the three must still refuse.
      {ExecReviewResult{static_cast<Decision>(7), "unsure", {}}, "BLOCKED: unsure",
       "permission denied"},
      {korvanth::Result<ExecReviewResult>(std::unexpected(Error("model down"))), "",
       "exec review failed: model down"},
      {ExecReviewResult{Decision::kAllow, "fine", {}}, "", ""},
  };
  for (const auto& c : kCases) {
    auto exec = NewExecutor(NoBwrap());
    auto reviewer = std::make_shared<FakeReviewer>(c.answer);
    exec->SetExecReviewer(reviewer);
    exec->SetBatchJobTools(true);
    ExecOptions o;
    o.workdir = "/tmp";
    o.home_dir = " /h ";
    o.run_id = "run-1";
    o.stage_name = "align";
    RunOutcome out = exec->Run(Context::Background(), "echo ran", o);
    EXPECT_EQ(reviewer->seen_, "/tmp| /h |echo ran|run-1|align");
    // ReviewOnly hands the reviewer's answer over as it came: a review
    // without error, or an error without review.
    ReviewOutcome only = exec->ReviewOnly(Context::Background(), "echo ran", o);
    EXPECT_EQ(only.review.has_value(), c.answer.has_value());
    EXPECT_EQ(only.err.has_value(), !c.answer.has_value());
    if (only.review) {
      EXPECT_EQ(only.review->reason, c.answer->reason);
    }
    if (c.error.empty()) {
      EXPECT_EQ(Ran(out).stdout_text, "ran\n");
      EXPECT_EQ(PermissionText(exec->CheckPermission("x").decision), "allow");
      continue;
    }
    ASSERT_TRUE(out.err.has_value());
    EXPECT_EQ(out.err->message(), c.error);
    if (c.stderr_text.empty()) {
      EXPECT_FALSE(out.result.has_value());
      EXPECT_FALSE(IsDenied(*out.err));
      continue;
    }
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->stderr_text, c.stderr_text);
    EXPECT_EQ(out.result->exit_code, 1);
  }
}

TEST(ExecutorTest, ReviewDecisionTexts) {
  const struct {
    Decision decision;
    std::string_view text;
  } kCases[] = {
      {Decision::kAllow, "allow"}, {Decision::kBlock, "block"}, {Decision::kRedirect, "redirect"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(DecisionText(c.decision), c.text);
    EXPECT_EQ(ParseDecision(c.text), c.decision) << c.text;
  }
  EXPECT_EQ(DecisionText(static_cast<Decision>(7)), "unknown");
  for (std::string_view text : {"", "Allow", "BLOCK", " allow", "deny", "unknown"}) {
    EXPECT_EQ(ParseDecision(text), std::nullopt) << text;
  }
}

TEST(ExecutorTest, TimeOutGives124Promptly) {
  auto exec = NewExecutor(NoBwrap());
  ExecOptions o;
  o.timeout = std::chrono::seconds(1);
  const auto start = SteadyClock::now();
  // The subshell outlives a kill of its parent alone and would then write
  // "finished" into the pipe the run still reads: only a run that stops the
  // whole group at its time-out returns with "started" alone.
  CommandResult r =
      Ran(exec->RunBypassed(Context::Background(), "echo started; (sleep 30; echo finished)", o));
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stderr_text, "Command timed out");
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_GE(took, milliseconds(950));

  // A configured default of zero times every run out at once.
  Config zero = DefaultConfig();
  zero.sandbox.enabled = false;
  zero.sandbox.defaults.timeout = "0s";
  auto instant = NewExecutor(std::make_shared<const Config>(zero));
  EXPECT_EQ(Ran(instant->RunDirect(Context::Background(), "sleep 5", {})).exit_code, 124);
  EXPECT_EQ(instant->ParseTimeout(), Duration::zero());
  zero.sandbox.defaults.timeout = "junk";
  EXPECT_EQ(NewExecutor(std::make_shared<const Config>(zero))->ParseTimeout(),
            std::chrono::seconds(300));
}

// True when no live process is left in the group (killed members may linger
// as zombies of a parent that does not reap them).
bool GroupGone(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(line.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') return false;
  }
  return true;
}

// The process id a command writes into a FIFO, or 0 when none comes within
// ten seconds.
pid_t ReadPid(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  pollfd p{fd, POLLIN, 0};
  while (text.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, n);
  }
  ::close(fd);
  return text.empty() ? 0 : std::stoi(text);
}

// A command that ignores SIGTERM: a cancelled caller (an interrupted turn)
// has it killed at once, whatever the grace; at its time-out it is given the
// grace first. The command prints "finished" if its sleep ever ends: a kill
// that came only after the grace of the cancelled case (an hour) or never at
// all lets it, so its absence shows that the kill came.
TEST(ExecutorTest, StubbornCommandIsKilledAtOnceOnCancelAndAfterTheGraceAtTimeOut) {
  const struct {
    const char* name;
    bool cancel;  // else the time-out ends it
    milliseconds grace, timeout, at_least;
    int exit_code;
    bool timed_out;
  } kCases[] = {
      {"cancelled", true, std::chrono::hours(1), std::chrono::hours(1), milliseconds(0), 1, false},
      // The time-out leaves a loaded machine room to start the command and
      // the test to read its pid first.
      {"timed out", false, milliseconds(300), milliseconds(3000), milliseconds(300), 124, true},
  };
  for (const auto& c : kCases) {
    auto exec = NewExecutor(NoBwrap());
    exec->SetKillGraceForTesting(c.grace, milliseconds(300));
    const std::string fifo = "/tmp/kv-exec-fifo-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ExecOptions o;
    o.timeout = c.timeout;
    const auto start = SteadyClock::now();
    std::optional<CommandResult> result;
    SteadyClock::time_point returned;
    std::jthread runner([&, ctx = ctx] {
      result = Ran(exec->RunBypassed(
          ctx, "trap '' TERM; echo $$ > " + fifo + "; sleep 30; echo finished", o));
      returned = SteadyClock::now();
    });
    const pid_t pgid = ReadPid(fifo);
    EXPECT_FALSE(pgid > 0 && GroupGone(pgid)) << c.name;
    SteadyClock::time_point ended_at = start + c.timeout;
    if (c.cancel) {
      std::this_thread::sleep_until(std::max(SteadyClock::now(), start + milliseconds(200)));
      ended_at = SteadyClock::now();
      cancel();
    }
    runner.join();
    std::remove(fifo.c_str());
    ASSERT_GT(pgid, 0) << c.name;
    EXPECT_TRUE(GroupGone(pgid)) << c.name;
    EXPECT_GE(returned - ended_at, c.at_least) << c.name;
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->stdout_text.find("finished"), std::string::npos) << c.name;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result->timed_out, c.timed_out) << c.name;
  }
}

TEST(ExecutorTest, ExitStatusesAndStreams) {
  auto exec = NewExecutor(NoBwrap());
  const struct {
    std::string command, stdin_data;
    int64_t code;
    std::string out, err;
  } kCases[] = {
      {"kill -9 $$", "", -1, "", ""},
      {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
      {"cat; echo", "fed", 0, "fed\n", ""},
      {"cat", "", 0, "", ""},
  };
  for (const auto& c : kCases) {
    ExecOptions o;
    o.stdin_data = c.stdin_data;
    CommandResult r = Ran(exec->RunBypassed(Context::Background(), c.command, o));
    EXPECT_EQ(r.exit_code, c.code) << c.command;
    EXPECT_EQ(r.stdout_text, c.out) << c.command;
    EXPECT_EQ(r.stderr_text, c.err) << c.command;
  }
}

TEST(ExecutorTest, OutputBounds) {
  auto exec = NewExecutor(NoBwrap());
  CommandResult r300 = Ran(exec->RunDirect(Context::Background(), "seq 1 299; printf 300", {}));
  EXPECT_FALSE(r300.stdout_truncated);
  EXPECT_EQ(std::count(r300.stdout_text.begin(), r300.stdout_text.end(), '\n'), 299);

  CommandResult r301 = Ran(exec->RunDirect(Context::Background(), "seq 1 300", {}));
  EXPECT_TRUE(r301.stdout_truncated);
  std::string want(kTruncationMarker);
  for (int i = 3; i <= 300; ++i) want += "\n" + std::to_string(i);
  EXPECT_EQ(r301.stdout_text, want + "\n");

  // A large stream gives the same tail as the whole text would.
  CommandResult big = Ran(exec->RunDirect(
      Context::Background(), "head -c 3000000 /dev/zero | tr '\\0' a; echo; echo end", {}));
  EXPECT_TRUE(big.stdout_truncated);
  EXPECT_EQ(big.stdout_text, std::string(kMaxOutputBytes - 5, 'a') + "\nend\n");

  ExecOptions machine;
  machine.capture_machine_output = true;
  machine.machine_output_byte_limit = 10;
  CommandResult m = Ran(exec->RunDirect(Context::Background(),
                                        "printf 0123456789abcde; printf 0123456789 >&2", machine));
  EXPECT_EQ(m.stdout_text, "0123456789");
  EXPECT_TRUE(m.stdout_truncated);
  EXPECT_EQ(m.stderr_text, "0123456789");
  EXPECT_FALSE(m.stderr_truncated);
}

TEST(ExecutorTest, InvalidUTF8OutputSerialisesToJSON) {
  auto exec = NewExecutor(NoBwrap());
  CommandResult r = Ran(exec->RunDirect(Context::Background(), "printf 'ok \\xff\\xc3 end'", {}));
  EXPECT_EQ(r.stdout_text, "ok \xff\xc3 end");
  core::tools::ToolResult tool = core::tools::NewToolResultText(r.stdout_text);
  tool.exit_code = static_cast<int>(r.exit_code);
  std::string json;
  EXPECT_NO_THROW(json = EncodeJSON(core::tools::ToJSON(tool)));
  EXPECT_EQ(json,
            "{\"content\":[{\"type\":\"text\",\"text\":\"ok \\ufffd\\ufffd end\"}],"
            "\"exit_code\":0}");
}

TEST(ExecutorTest, EnvironmentMergeWithoutProviderKeys) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-process-key", 1);
  ::setenv("OPENAI_API_KEY", "sk-openai-process-key", 1);
  ::setenv("KV_EXEC_INHERITED", "inherited", 1);
  auto capture = testing::RecordingLogger::New();
  util::logging::SetRoot(capture);
  Config config = DefaultConfig();  // bubblewrap on, so --setenv would carry entries too
  auto exec = NewExecutor(std::make_shared<const Config>(config));
  util::logging::SetRoot(nullptr);
  exec->SetSecretValues({"configured-secret-value"});
  exec->SetExecReviewer(std::make_shared<FakeReviewer>(ExecReviewResult{Decision::kAllow, "", {}}));
  ExecOptions o;
  o.env = {"KV_EXEC_INHERITED=replaced", "KV_NEW=1", "ANTHROPIC_AUTH_TOKEN=tok-from-options",
           "COPY=configured-secret-value", "LEAK=sk-ant-process-key"};
  // A home of its own: the sandbox makes the missing masked folders in it.
  korvanth::testing::TempDir home("kv_exec_env_home_");
  o.home_dir = home.path();
  const bool bwrap = exec->IsSandboxAvailable();
  CommandResult r = Ran(exec->Run(Context::Background(), "env", o));
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("KV_EXEC_INHERITED");
  if (bwrap) {
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  }
  for (const char* secret :
       {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_AUTH_TOKEN", "sk-ant-process-key",
        "sk-openai-process-key", "tok-from-options", "configured-secret-value"}) {
    EXPECT_EQ(r.stdout_text.find(secret), std::string::npos) << secret;
    for (const std::string& record : Joined(*capture)) {
      EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }
  }
  if (bwrap) {
    EXPECT_NE(r.stdout_text.find("\nKV_EXEC_INHERITED=replaced\n"), std::string::npos);
    EXPECT_NE(r.stdout_text.find("\nKV_NEW=1\n"), std::string::npos);
    EXPECT_NE(r.stdout_text.find("\nHOME=" + home.path() + "\n"), std::string::npos);
  }
  ASSERT_EQ(Joined(*capture).size(), 1u);
  EXPECT_TRUE(
      Joined(*capture)[0].starts_with("executing command sandbox bubblewrap command env "
                                      "final_command bwrap "));
}

// Every credential variable of every provider profile: set in this process
// and given by the run, and even with the environment's allow list naming it
// (or everything), it reaches no command, bubblewrapped or not, by name or by
// value; and the secrets the executor hands to the log's redaction cover its
// value.
TEST(ExecutorTest, EveryProviderCredentialIsHiddenAndRedacted) {
  for (const core::providers::profile::Profile* row : core::providers::profile::Profiles()) {
    for (std::string_view variable : core::providers::profile::CredentialVariables(*row)) {
      const std::string name(variable);
      SCOPED_TRACE(std::string(row->name) + " " + name);
      const std::string value = "sk-process-" + name + "-7f3a";
      const std::string given = "sk-options-" + name + "-91c2";
      ::setenv(name.c_str(), value.c_str(), 1);
      for (const bool sandboxed : {true, false}) {
        Config config = DefaultConfig();
        config.sandbox.enabled = sandboxed;
        config.sandbox.environment.allow = {name, "*"};
        auto exec = NewExecutor(std::make_shared<const Config>(config));
        if (sandboxed && !exec->IsSandboxAvailable()) continue;
        exec->SetExecReviewer(
            std::make_shared<FakeReviewer>(ExecReviewResult{Decision::kAllow, "", {}}));
        ExecOptions o;
        o.env = {name + "=" + given, "COPY=" + value};
        korvanth::testing::TempDir home("kv_exec_key_home_");
        o.home_dir = home.path();
        CommandResult r = Ran(exec->Run(Context::Background(), "env; echo done", o));
        ASSERT_NE(r.stdout_text.find("done\n"), std::string::npos) << r.stderr_text;
        for (const std::string& secret : {name + "=", value, given}) {
          EXPECT_EQ(r.stdout_text.find(secret), std::string::npos) << secret;
        }
        const std::vector<std::string> secrets = exec->Secrets();
        EXPECT_NE(std::find(secrets.begin(), secrets.end(), value), secrets.end());
        util::logging::Sink::SetRedactions(secrets);
        EXPECT_EQ(util::logging::Sink::Redact("key " + value), "key [redacted]");
        util::logging::Sink::SetRedactions({});
      }
      ::unsetenv(name.c_str());
    }
  }
}

// The configured limits bind the sandboxed command, soft and hard, as a
// shell's `ulimit` sets them; what is not configured stays as this process
// has it.
TEST(ExecutorTest, SandboxedCommandRunsUnderTheConfiguredLimits) {
  auto shown = [](int resource, rlim_t unit, int64_t configured) {
    struct rlimit own;
    EXPECT_EQ(::getrlimit(resource, &own), 0);
    if (configured > 0 && own.rlim_max >= static_cast<rlim_t>(configured) * unit) {
      own.rlim_cur = own.rlim_max = static_cast<rlim_t>(configured) * unit;
    }
    auto text = [unit](rlim_t v) {
      return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v / unit);
    };
    return text(own.rlim_cur) + " " + text(own.rlim_max);
  };
  const struct {
    int64_t max_processes, max_memory_mb;
  } kCases[] = {{0, 0}, {100, 8192}, {0, 4096}, {4096, 0}};
  for (const auto& c : kCases) {
    Config config = DefaultConfig();
    config.sandbox.limits.max_processes = c.max_processes;
    config.sandbox.limits.max_memory_mb = c.max_memory_mb;
    auto exec = NewExecutor(std::make_shared<const Config>(config));
    if (!exec->IsSandboxAvailable()) GTEST_SKIP() << "bubblewrap cannot run here";
    korvanth::testing::TempDir home("kv_exec_limits_home_");
    ExecOptions o;
    o.home_dir = home.path();
    CommandResult r = Ran(exec->RunBypassed(
        Context::Background(),
        "echo $(ulimit -S -u) $(ulimit -H -u); echo $(ulimit -S -v) $(ulimit -H -v)", o));
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, shown(RLIMIT_NPROC, 1, c.max_processes) + "\n" +
                                 shown(RLIMIT_AS, 1024, c.max_memory_mb * 1024) + "\n")
        << c.max_processes << " " << c.max_memory_mb;
  }
}

TEST(ExecutorTest, DirectRunLogRedactsSchedulerEnvironment) {
  auto capture = testing::RecordingLogger::New();
  util::logging::SetRoot(capture);
  auto exec = NewExecutor(NoBwrap());
  util::logging::SetRoot(nullptr);
  ExecOptions o;
  o.env = {"SLURM_CONF=/etc/slurm.conf"};
  EXPECT_EQ(Ran(exec->RunDirect(Context::Background(), "echo $SLURM_CONF", o)).stdout_text,
            "/etc/slurm.conf\n");
  EXPECT_EQ(Ran(exec->RunDirect(Context::Background(), "true", {})).exit_code, 0);
  const std::vector<std::string> records = Joined(*capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].starts_with(
      "executing direct command (envResolver skipped) sandbox disabled command echo $SLURM_CONF "
      "final_command [redacted: scheduler environment configured] workdir  home "))
      << records[0];
  EXPECT_TRUE(records[1].find("final_command true workdir") != std::string::npos) << records[1];
}

TEST(EnvironmentTest, MergeAndMap) {
  EXPECT_EQ(MergeEnvLists({"A=1", "B=2", "A=3"}, {"A=x", "C=4", "NOEQ", "B=y"}),
            (std::vector<std::string>{"A=1", "B=y", "A=x", "C=4", "NOEQ"}));
  EXPECT_FALSE(EnvMapFromSlice({}).has_value());
  auto m = EnvMapFromSlice({"A=1", "NOEQ", "=x", "A=2", "B=a=b"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"A", "2"}, {"B", "a=b"}}));
  EXPECT_EQ(RedactSecrets("a s3cret-42 b s3cret-42", {"s3cret-42", ""}),
            "a [redacted] b [redacted]");
}

// Only values long and specific enough to be secrets are blanked out: a
// short or common configured key leaves ordinary output whole.
TEST(EnvironmentTest, RedactsOnlySpecificSecrets) {
  struct Row {
    std::string key;
    bool redacted;
  };
  const std::vector<Row> rows = {
      {"x", false},        {"EMPTY", false},           {"none", false},
      {"password", false}, {"changeme", false},        {"sk-1", false},
      {"1234567", false},  {"sk-ant-abc123", true},    {"test-key", true},
      {"12345678", true},  {"abcdefghijklmnop", true}, {"AKIAIOSFODNN7EXAMPLE", true},
  };
  for (const Row& r : rows) {
    const std::string text = "exit none; EMPTY x password changeme 1234567 sk-1 value=" + r.key;
    const std::string out = RedactSecrets(text, {r.key});
    EXPECT_EQ(out.find("[redacted]") != std::string::npos, r.redacted) << r.key << " : " << out;
    EXPECT_EQ(IsSpecificSecret(r.key), r.redacted) << r.key;
    if (!r.redacted) {
      EXPECT_EQ(out, text);
    }
    const std::vector<std::string> collected = CollectSecrets({r.key});
    EXPECT_EQ(std::find(collected.begin(), collected.end(), r.key) != collected.end(), r.redacted)
        << r.key;
  }
}

TEST(ExecutorTest, EnvironmentWrapper) {
  auto exec = NewExecutor(NoBwrap());
  exec->SetEnvResolver(std::make_shared<env::CondaResolver>("conda", "", "", ""));
  RunOutcome out = exec->RunBypassed(Context::Background(), "true", {});
  ASSERT_TRUE(out.err.has_value());
  EXPECT_FALSE(out.result.has_value());
  EXPECT_EQ(out.err->message(), "env wrap: conda resolver: empty conda_prefix");

  // A container isolates by itself: bubblewrap is skipped.
  auto bw = NewExecutor(std::make_shared<const Config>(DefaultConfig()));
  EXPECT_TRUE(bw->ProvidesIsolation());
  EXPECT_FALSE(exec->ProvidesIsolation());
  exec->SetEnvResolver(
      std::make_shared<env::ContainerResolver>("echo", "img", std::vector<std::string>{}, "", ""));
  EXPECT_TRUE(exec->ProvidesIsolation());
  ExecOptions o;
  o.workdir = "/tmp";
  CommandResult r = Ran(exec->RunBypassed(Context::Background(), "true", o));
  EXPECT_TRUE(r.stdout_text.starts_with(
      "exec --containall --no-home --bind /tmp:/tmp:rw --bind /dev/null:/usr/bin/sbatch:ro"))
      << r.stdout_text;
}

TEST(ExecutorTest, JobObservation) {
  std::vector<JobObservation> seen;
  std::mutex mu;
  auto exec = NewExecutor(NoBwrap(), {[&](const JobObservation& o) {
                            std::lock_guard lock(mu);
                            seen.push_back(o);
                          }});
  // Stand-ins for sbatch's answers.
  exec->RunDirect(Context::Background(), "echo 4242\\;cluster # sbatch -p short -J \"aln\" job.sh",
                  {});
  exec->RunDirect(Context::Background(),
                  "echo Submitted batch job 77 # sbatch --output=o.txt job2.sh", {});
  exec->RunDirect(Context::Background(), "echo sbatch", {});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].external_job_id, "4242");
  EXPECT_EQ(seen[0].submit_script_ref, "job.sh");
  EXPECT_EQ(seen[0].queue_name, "short");
  EXPECT_EQ(seen[0].job_name, "aln");
  EXPECT_EQ(seen[0].scheduler_type, "slurm");
  EXPECT_EQ(seen[0].native_status, "SUBMITTED");
  EXPECT_EQ(seen[0].normalized_status, "queued");
  EXPECT_FALSE(seen[0].submitted_at.empty());
  EXPECT_EQ(seen[1].external_job_id, "");
  EXPECT_EQ(seen[1].submit_script_ref, "job2.sh");
  EXPECT_EQ(seen[1].stdout_path, "o.txt");
}

TEST(JobObservationTest, ParseJobID) {
  EXPECT_EQ(ParseObservedJobIDExact("  4242;cluster  \n", ""), "4242");
  EXPECT_EQ(ParseObservedJobIDExact("warning: x\n17\n", ""), "17");
  EXPECT_EQ(ParseObservedJobIDExact("", "99"), "99");
  EXPECT_EQ(ParseObservedJobIDExact("Submitted batch job 5", ""), "");
  EXPECT_EQ(ParseObservedJobIDExact("5;", ""), "");
  EXPECT_EQ(ParseObservedJobIDExact("5; x", ""), "");
}

}  // namespace
}  // namespace korvanth::sandbox

// The executor's own cost for a command that does nothing: `true` through
// RunDirect, RunBypassed without and with bubblewrap, against starting
// `bash -c true` directly (raw posix_spawn, and the process-start helper);
// and the preparation alone (the argv, the whole wrap) without a start.
// BM_BwrapExecutorVsDirect times, in the same iterations, the executor's
// bubblewrap run, the very argv it builds spawned directly, and a bare
// `bwrap -- true`, and reports the medians, the ratios to the last and the
// number of mount options the argv holds, and the executor's run without
// the per-command pids cgroup.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/procexec/procexec.h"
#include "sandbox/bwrap.h"
#include "sandbox/executor.h"
#include "util/logging/logger.h"

extern char** environ;

namespace korvanth::sandbox {
namespace {

std::shared_ptr<Executor> MakeExecutor(bool bwrap) {
  util::logging::SetRoot(util::logging::Dropping());
  Config config = DefaultConfig();
  config.sandbox.enabled = bwrap;
  return NewExecutor(std::make_shared<const Config>(config));
}

void BM_SpawnBashTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnBashTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcexecBashTrue(benchmark::State& state) {
  internal::procexec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"bash", "-c", "true"};
  std::string out;
  cmd.stdout_sink = [&](std::string_view s) { out.append(s); };
  cmd.stderr_sink = [&](std::string_view s) { out.append(s); };
  for (auto _ : state) {
    if (!internal::procexec::Run(Context::Background(), &cmd)) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ProcexecBashTrue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExecutorRunDirect(benchmark::State& state) {
  auto exec = MakeExecutor(false);
  for (auto _ : state) {
    RunOutcome out = exec->RunDirect(Context::Background(), "true", {});
    if (!out.result || out.result->exit_code != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecutorRunDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExecutorRunBypassedNoSandbox(benchmark::State& state) {
  auto exec = MakeExecutor(false);
  for (auto _ : state) {
    RunOutcome out = exec->RunBypassed(Context::Background(), "true", {});
    if (!out.result || out.result->exit_code != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecutorRunBypassedNoSandbox)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExecutorRunBypassedBwrap(benchmark::State& state) {
  auto exec = MakeExecutor(true);
  if (!exec->IsSandboxAvailable()) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  // The same executor without the per-command pids cgroup: its share.
  Config no_group_config = *exec->config();
  no_group_config.sandbox.limits.max_processes = 0;
  auto no_group = NewExecutor(std::make_shared<const Config>(no_group_config));
  ExecOptions options;
  options.workdir = "/tmp";
  for (auto _ : state) {
    RunOutcome out = exec->RunBypassed(Context::Background(), "true", options);
    if (!out.result || out.result->exit_code != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecutorRunBypassedBwrap)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the executor prepares before it starts bubblewrap, without starting
// it: the argv alone, and the whole wrap (argv, system-call filter, pids
// cgroup made and removed).
void BM_BwrapBuildArgs(benchmark::State& state) {
  Config config = DefaultConfig();
  const Bwrap box(std::make_shared<const Config>(config));
  ExecOptions options;
  options.workdir = "/tmp";
  for (auto _ : state) {
    korvanth::Result<std::vector<std::string>> args = box.BuildArgs(options);
    if (!args) state.SkipWithError(args.error().message().c_str());
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_BwrapBuildArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BwrapWrapCommand(benchmark::State& state) {
  Config config = DefaultConfig();
  const Bwrap box(std::make_shared<const Config>(config));
  ExecOptions options;
  options.workdir = "/tmp";
  for (auto _ : state) {
    korvanth::Result<WrappedCommand> wrapped = box.WrapCommand("true", options);
    if (!wrapped) {
      state.SkipWithError(wrapped.error().message().c_str());
      break;
    }
    if (wrapped->cleanup) wrapped->cleanup();
  }
}
BENCHMARK(BM_BwrapWrapCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Spawns `words` and waits for it; true when it exited with status 0.
bool SpawnArgv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the same iterations: the executor's sandboxed `true`; the argv it
// builds, replayed without the executor; and the least a sandbox costs, a
// bare `bwrap -- true` (the probe's sandbox: /proc, /dev and the system
// directories, nothing of the user's). The replay's Bwrap lives as long as
// the benchmark, so the per-run directories its argv names (the commands'
// private /tmp) still exist when it runs. Reports the medians and the
// ratios to the bare sandbox.
void BM_BwrapExecutorVsDirect(benchmark::State& state) {
  auto exec = MakeExecutor(true);
  if (!exec->IsSandboxAvailable()) {
    state.SkipWithError("bubblewrap cannot run here");
    return;
  }
  // The same executor without the per-command pids cgroup: its share.
  Config no_group_config = *exec->config();
  no_group_config.sandbox.limits.max_processes = 0;
  auto no_group = NewExecutor(std::make_shared<const Config>(no_group_config));
  ExecOptions options;
  options.workdir = "/tmp";
  const Bwrap replayed(exec->config());
  korvanth::Result<std::vector<std::string>> args = replayed.BuildArgs(options);
  if (!args) {
    state.SkipWithError(args.error().message().c_str());
    return;
  }
  // The options that each make a mount (bubblewrap adds its own for /dev
  // and /proc, and a read-only remount after each read-only bind).
  double mounts = 0;
  for (const std::string& a : *args) {
    for (const char* option :
         {"--bind", "--ro-bind", "--dev-bind", "--tmpfs", "--remount-ro", "--proc", "--dev"}) {
      if (a == option) ++mounts;
    }
  }
  std::vector<std::string> argv = {"bwrap"};
  for (std::string& a : *args) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"--", "bash", "-c", "true"});
  std::vector<std::string> bare = {"bwrap"};
  for (std::string& a : BwrapProbeArgs()) bare.push_back(std::move(a));
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> through_executor, replay, minimal, without_group;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RunOutcome out = exec->RunBypassed(Context::Background(), "true", options);
    const auto t1 = Clock::now();
    const bool replay_ok = SpawnArgv(argv);
    const auto t2 = Clock::now();
    const bool bare_ok = SpawnArgv(bare);
    const auto t3 = Clock::now();
    RunOutcome no_group_out = no_group->RunBypassed(Context::Background(), "true", options);
    const auto t4 = Clock::now();
    if (!no_group_out.result || no_group_out.result->exit_code != 0) out = no_group_out;
    if (!out.result || out.result->exit_code != 0) {
      const std::string why = out.result ? out.result->stderr_text
                              : out.err  ? out.err->message()
                                         : std::string();
      state.SkipWithError(("executor run failed: " + why).c_str());
      break;
    }
    if (!replay_ok || !bare_ok) {
      state.SkipWithError(replay_ok ? "bwrap -- true failed" : "replayed argv failed");
      break;
    }
    through_executor.push_back(ms(t1 - t0));
    replay.push_back(ms(t2 - t1));
    minimal.push_back(ms(t3 - t2));
    without_group.push_back(ms(t4 - t3));
  }
  const double e = Median(through_executor), r = Median(replay), m = Median(minimal);
  state.counters["executor_ms"] = e;
  state.counters["executor_without_cgroup_ms"] = Median(without_group);
  state.counters["replay_ms"] = r;
  state.counters["bwrap_true_ms"] = m;
  state.counters["mount_options"] = mounts;
  state.counters["executor_over_bwrap_true"] = m > 0 ? e / m : 0;
  state.counters["replay_over_bwrap_true"] = m > 0 ? r / m : 0;
}
BENCHMARK(BM_BwrapExecutorVsDirect)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace korvanth::sandbox

BENCHMARK_MAIN();

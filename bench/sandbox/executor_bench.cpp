// The executor's own cost for a command that does nothing: `true` through
// RunDirect, RunBypassed without and with bubblewrap, against starting
// `bash -c true` directly (raw posix_spawn, and the process-start helper).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "core/logger/logger.h"
#include "internal/procexec/procexec.h"
#include "sandbox/executor.h"

extern char** environ;

namespace korvanth::sandbox {
namespace {

// Keeps the per-run log record out of the measurement.
class NullLogger : public core::logger::Logger, public std::enable_shared_from_this<NullLogger> {
 public:
  void Log(core::logger::Level, std::span<const core::logger::LogValue>,
           const std::source_location&) override {}
  void Logf(core::logger::Level, std::string_view, const std::source_location&) override {}
  void Logw(core::logger::Level, std::string_view, std::span<const core::logger::LogValue>,
            const std::source_location&) override {}
  std::shared_ptr<Logger> Named(std::string_view) override { return shared_from_this(); }
  std::shared_ptr<Logger> WithPairs(std::span<const core::logger::LogValue>) override {
    return shared_from_this();
  }
};

std::shared_ptr<Executor> MakeExecutor(bool bwrap) {
  core::logger::SetRoot(std::make_shared<NullLogger>());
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
  ExecOptions options;
  options.workdir = "/tmp";
  for (auto _ : state) {
    RunOutcome out = exec->RunBypassed(Context::Background(), "true", options);
    if (!out.result || out.result->exit_code != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecutorRunBypassedBwrap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanth::sandbox

BENCHMARK_MAIN();

// The cost of starting the program: `ruvazadozod version` end to end (log
// file, configuration, terminal name, session store and pointer), as wall
// time per run and the child's peak resident set.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Usage {
  long peak_rss_kib = -1;
  double cpu_ms = 0;  // user + system time of the child
};

// Runs `exe` once with `arg` and `env`; a negative peak means it failed.
Usage RunOnce(std::string exe, std::string arg, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_store = env;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {usage.ru_maxrss, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// Runs `exe arg` over and over in a fresh home directory and reports the
// child's peak RSS and mean CPU time beside the wall time.
void RunLoop(benchmark::State& state, const std::string& exe, const std::string& arg,
             bool with_terminal_variable) {
  std::string home = (std::filesystem::temp_directory_path() / "kv-startup-XXXXXX").string();
  if (mkdtemp(home.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
  // Without the variable the program asks `tty`, which costs one more process.
  if (with_terminal_variable) env.push_back("KORVANTH_TTY=bench");
  long peak = 0;
  double cpu = 0;
  for (auto _ : state) {
    Usage u = RunOnce(exe, arg, env);
    if (u.peak_rss_kib < 0) {
      state.SkipWithError("the program failed");
      break;
    }
    peak = std::max(peak, u.peak_rss_kib);
    cpu += u.cpu_ms;
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["child_cpu_ms"] =
      state.iterations() > 0 ? cpu / static_cast<double>(state.iterations()) : 0;
  std::filesystem::remove_all(home);
}

void Startup(benchmark::State& state, bool with_terminal_variable) {
  RunLoop(state, KV_EXECUTABLE, "version", with_terminal_variable);
}

// What starting any small program costs on this machine, for comparison.
void Baseline(benchmark::State& state) { RunLoop(state, "/bin/true", "version", true); }

BENCHMARK_CAPTURE(Startup, version_tty_from_env, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Startup, version_asks_tty, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Baseline)->Name("Baseline/bin_true")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

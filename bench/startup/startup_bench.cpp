// What starting the program costs, beside what starting anything costs.
//
//   Reference/bin_true            /bin/true
//   Reference/bwrap_true          bubblewrap around /bin/true, the least a
//                                 sandboxed tool call can cost
//   Startup/version               `ruvazadozod version` (log file,
//                                 configuration, terminal name, session store)
//   Chat/to_first_request         `chat` from launch until the loopback model
//                                 server has its first request
//   Chat/whole                    the whole `chat` whose model asks for one
//                                 bash call (under bubblewrap, behind the
//                                 review gate) and then answers
//
// Every row reports the median wall time, CPU time (user + system) and the
// peak resident set of the program (as a small launcher that started it
// sees them), and the same of its reference, measured
// alternately in the same loop so that both see the same load: /bin/true
// for version and for itself, bubblewrap around /bin/true for chat. The
// ratios are to that reference. Each iteration gets a new home directory
// (configuration only) and a prompt and command of its own.
//
// Up to the first request, the CPU time is the process's CPU clock at that
// moment (every thread, those already ended too), and the peak is the
// resident high-water mark then.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_model_server.h"

namespace {

namespace anth = korvanth::testing::anthropic;
using korvanth::testing::FakeModelServer;
using Clock = std::chrono::steady_clock;

struct Usage {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_kib = 0;
};

// A program started through the launcher (spawn_probe.c); Wait reaps it
// with what it cost as the launcher saw it.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> arg_store = {KV_SPAWN_PROBE, "3"};
    arg_store.insert(arg_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store = env;
    std::vector<char*> argv, envp;
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    start_ = Clock::now();
    if (posix_spawn(&probe_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      probe_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    report_ = fdopen(fds[0], "r");
    if (probe_ > 0 && report_ != nullptr && std::fscanf(report_, "pid %d", &pid_) != 1) {
      pid_ = -1;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    if (probe_ > 0) waitpid(probe_, nullptr, 0);
    if (report_ != nullptr) std::fclose(report_);
  }

  // The program's own process id, or -1 when it did not start.
  pid_t pid() const { return pid_; }
  double ElapsedMs() const {
    return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  }

  Usage Wait() {
    Usage u;
    if (pid_ <= 0) return u;
    int status = -1;
    long long wall_ns = 0, user_us = 0, sys_us = 0;
    long peak = 0;
    int got = std::fscanf(report_, " done %d %lld %lld %lld %ld", &status, &wall_ns, &user_us,
                          &sys_us, &peak);
    pid_ = -1;
    if (got != 5) return u;
    u.ok = status == 0;
    u.wall_ms = static_cast<double>(wall_ns) / 1e6;
    u.cpu_ms = static_cast<double>(user_us + sys_us) / 1e3;
    u.peak_kib = static_cast<double>(peak);
    return u;
  }

 private:
  pid_t probe_ = -1;
  pid_t pid_ = -1;
  FILE* report_ = nullptr;
  Clock::time_point start_;
};

Usage RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Child child(args, env);
  return child.Wait();
}

// The CPU time of process `pid` so far, all its threads counted, those that
// already ended too (a process's CPU clock, in nanoseconds).
double ProcessCpuMs(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The resident high-water mark of `pid` so far.
double PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
  }
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The samples of one row and of its reference.
struct Samples {
  std::vector<double> wall, cpu, peak, ref_wall, ref_cpu, ref_peak;

  void Add(const Usage& u, const Usage& ref) {
    wall.push_back(u.wall_ms);
    cpu.push_back(u.cpu_ms);
    peak.push_back(u.peak_kib);
    ref_wall.push_back(ref.wall_ms);
    ref_cpu.push_back(ref.cpu_ms);
    ref_peak.push_back(ref.peak_kib);
  }

  void Report(benchmark::State& state) const {
    auto ratio = [](double a, double b) { return a / std::max(b, 1e-9); };
    state.counters["wall_ms"] = Median(wall);
    state.counters["cpu_ms"] = Median(cpu);
    state.counters["peak_KiB"] = Median(peak);
    state.counters["ref_wall_ms"] = Median(ref_wall);
    state.counters["ref_cpu_ms"] = Median(ref_cpu);
    state.counters["ref_peak_KiB"] = Median(ref_peak);
    state.counters["x_wall"] = ratio(Median(wall), Median(ref_wall));
    state.counters["x_cpu"] = ratio(Median(cpu), Median(ref_cpu));
    state.counters["x_peak"] = ratio(Median(peak), Median(ref_peak));
  }
};

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / "kv-startup-XXXXXX").string();
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::vector<std::string> kBinTrue = {"/bin/true"};
const std::vector<std::string> kBwrapTrue = {"bwrap", "--ro-bind", "/", "/", "/bin/true"};

std::vector<std::string> EnvFor(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "KORVANTH_TTY=bench"};
}

// A new home directory whose configuration points at `model_url` (none:
// no configuration file).
std::unique_ptr<TempDir> NewHome(const std::string& model_url) {
  auto home = std::make_unique<TempDir>();
  if (home->path().empty() || model_url.empty()) return home;
  std::filesystem::create_directories(home->path() + "/.korvanth");
  std::ofstream(home->path() + "/.korvanth/config.json")
      << R"({"model":{"provider":"anthropic","base_url":")" << model_url
      << R"(","key":"k","model":"m","max_tokens":1024}})";
  return home;
}

// `args` and /bin/true in turn, each iteration in a new home.
void BesideBinTrue(benchmark::State& state, const std::vector<std::string>& args) {
  Samples s;
  for (auto _ : state) {
    auto home = NewHome("");
    Usage u = RunOnce(args, EnvFor(home->path()));
    Usage ref = RunOnce(kBinTrue, EnvFor(home->path()));
    if (!u.ok || !ref.ok) {
      state.SkipWithError("the program failed");
      return;
    }
    s.Add(u, ref);
  }
  s.Report(state);
}

void Reference(benchmark::State& state, const std::vector<std::string>* args) {
  BesideBinTrue(state, *args);
}

void Version(benchmark::State& state) {
  const std::vector<std::string> version = {KV_EXECUTABLE, "version"};
  (void)RunOnce(version, EnvFor(NewHome("")->path()));  // page cache
  BesideBinTrue(state, version);
}

// Scripts one exchange: the model asks for `command` in bash, then answers.
// With `hold_first`, the first answer waits for a release.
void PushTurn(FakeModelServer& server, int n, bool hold_first) {
  const nlohmann::json input = {{"command", "echo $((6*" + std::to_string(n) + "))"}};
  korvanth::testing::Reply ask = anth::Stream(
      {anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_" + std::to_string(n), "bash"),
       anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
       anth::MessageDelta("tool_use", 12), anth::MessageStop()});
  ask.stall_before_headers = hold_first;
  server.Push(std::move(ask));
  server.Push(anth::Stream(anth::TextAnswer({"The answer is " + std::to_string(6 * n) + "."})));
}

std::vector<std::string> ChatArgs(int n) {
  return {KV_EXECUTABLE, "chat", "-t", "what is 6*" + std::to_string(n) + "?"};
}

void Chat(benchmark::State& state, bool to_first_request) {
  auto server = FakeModelServer::Start();
  if (!server) {
    state.SkipWithError("the model server did not start");
    return;
  }
  int n = 1;
  {  // One run to fill the page cache.
    auto home = NewHome((*server)->BaseURL());
    PushTurn(**server, n, false);
    (void)RunOnce(ChatArgs(n++), EnvFor(home->path()));
  }
  Samples s;
  for (auto _ : state) {
    auto home = NewHome((*server)->BaseURL());
    const auto env = EnvFor(home->path());
    const size_t before = (*server)->Requests().size();
    PushTurn(**server, n, to_first_request);
    Usage u;
    {
      Child child(ChatArgs(n++), env);
      if (to_first_request) {
        if (!(*server)->WaitForRequests(before + 1, std::chrono::seconds(20))) {
          state.SkipWithError("no request reached the model server");
          return;
        }
        u.wall_ms = child.ElapsedMs();
        u.cpu_ms = ProcessCpuMs(child.pid());
        u.peak_kib = PeakKiB(child.pid());
        (*server)->Release();
        u.ok = child.Wait().ok;
      } else {
        u = child.Wait();
      }
    }
    Usage ref = RunOnce(kBwrapTrue, env);
    if (!u.ok || !ref.ok) {
      state.SkipWithError("chat or its reference failed");
      return;
    }
    s.Add(u, ref);
  }
  s.Report(state);
}

BENCHMARK_CAPTURE(Reference, bin_true, &kBinTrue)
    ->Name("Reference/bin_true")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reference, bwrap_true, &kBwrapTrue)
    ->Name("Reference/bwrap_true")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Version)
    ->Name("Startup/version")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Chat, to_first_request, true)
    ->Name("Chat/to_first_request")
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Chat, whole, false)
    ->Name("Chat/whole")
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

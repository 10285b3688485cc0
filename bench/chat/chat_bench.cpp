// One whole `ruvazadozod chat` as a user runs it: the model (a loopback
// server that answers at once) asks for one bash call, the tool runs under
// bubblewrap behind the review gate, the model answers, the process ends.
// Reported per run: wall time, the child's CPU time and peak RSS. The
// reference beside it is the same bash command started under bubblewrap
// directly, and `ruvazadozod version` (start-up alone), measured in the
// same process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_model_server.h"

namespace {

namespace anth = korvanth::testing::anthropic;
using korvanth::testing::FakeModelServer;

// Two benchmarks start the real executable as a child process and time it from outside, against a
// model server living in this process. Each gives the child a throwaway home directory whose
// config points at that server, and scripted replies must be queued before the child that asks for
// them starts. Chat goes through Run, which blocks until the child has ended and whose figures
// describe a successful run only if ok is true. TermWithManyCallsInFlight spawns its child itself,
// because it has to send a signal while the child is alive. Both gather one sample per iteration
// and report medians as counters.
struct Usage {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system time of the child
  long peak_rss_kib = 0;
};

// args must not be empty, since args[0] names the program. A failed spawn or wait returns a
// default Usage, with ok false and zero times.
Usage Run(std::vector<std::string> args, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp takes pointers to mutable chars, so the const environment is copied. The pointer
  // arrays refer into these strings and need a closing null each; the strings must stay unchanged
  // until the spawn returns.
  std::vector<std::string> env_store = env;
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Started before the spawn, so creating the process counts towards the wall time.
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  struct rusage usage {};
  // wait4 reaps this one child and returns its resource usage, which on Linux also covers
  // descendants the child itself has waited for.
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  Usage u;
  u.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Seconds and microseconds are joined into milliseconds: 1 s and 250000 us give 1000 + 250 =
  // 1250.
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  u.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  // Linux reports ru_maxrss in KiB, so no conversion is needed.
  u.peak_rss_kib = usage.ru_maxrss;
  // Death by a signal or a non-zero exit code leaves ok false, though the times above are still
  // filled in.
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

// Sorts its own copy. Five samples yield index 2, the true middle; four also yield index 2, the
// upper of the two middle values. No samples yield 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Owns a temporary directory for as long as the object lives. An empty path means creation failed:
// callers must check for it, and the destructor then removes nothing.
class Home {
 public:
  Home() {
    path_ = (std::filesystem::temp_directory_path() / "kv-chat-bench-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, so path_ holds the real name
    // afterwards.
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~Home() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Chat(benchmark::State& state) {
  auto server = FakeModelServer::Start();
  Home home;
  if (!server || home.path().empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::filesystem::create_directories(home.path() + "/.korvanth");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // config before any child starts.
  std::ofstream(home.path() + "/.korvanth/config.json")
      << R"({"model":{"provider":"anthropic","base_url":")" << (*server)->BaseURL()
      << R"(","key":"k","model":"m","max_tokens":1024}})";
  // This is the child's whole environment; nothing is inherited from the benchmark process.
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                        "KORVANTH_TTY=bench"};
  const nlohmann::json input = {{"command", "echo $((6*7))"}};
  // One chat takes two replies: the tool call, then the closing answer once the tool's result has
  // been sent back.
  auto push_turn = [&] {
    (*server)->Push(
        anth::Stream({anth::MessageStart(), anth::ToolUseBlockStart(0, "toolu_1", "bash"),
                      anth::InputJSONDelta(0, input.dump()), anth::BlockStop(0),
                      anth::MessageDelta("tool_use", 12), anth::MessageStop()}));
    (*server)->Push(anth::Stream(anth::TextAnswer({"The answer is 42."})));
  };
  const std::vector<std::string> chat = {KV_EXECUTABLE, "chat", "-t", "what is 6*7"};
  const std::vector<std::string> version = {KV_EXECUTABLE, "version"};
  const std::vector<std::string> bwrap = {"bwrap",
                                          "--ro-bind",
                                          "/",
                                          "/",
                                          "--dev",
                                          "/dev",
                                          "--proc",
                                          "/proc",
                                          "--tmpfs",
                                          "/tmp",
                                          "--unshare-all",
                                          "--die-with-parent",
                                          "bash",
                                          "-c",
                                          "echo $((6*7))"};
  // One warm-up run fills the page cache and the store directories.
  push_turn();
  Run(chat, env);
  std::vector<double> wall, cpu, ref_bwrap, ref_version;
  long peak = 0;
  for (auto _ : state) {
    push_turn();
    Usage u = Run(chat, env);
    if (!u.ok) {
      state.SkipWithError("chat failed");
      return;
    }
    wall.push_back(u.wall_ms);
    cpu.push_back(u.cpu_ms);
    peak = std::max(peak, u.peak_rss_kib);
    // The references run in every iteration, so they meet the same machine load as the chat, but
    // with timing paused to stay out of the benchmark's own time.
    state.PauseTiming();
    ref_bwrap.push_back(Run(bwrap, env).wall_ms);
    ref_version.push_back(Run(version, env).wall_ms);
    state.ResumeTiming();
  }
  state.counters["chat_wall_ms"] = Median(wall);
  state.counters["chat_cpu_ms"] = Median(cpu);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["ref_bwrap_bash_ms"] = Median(ref_bwrap);
  state.counters["ref_version_ms"] = Median(ref_version);
  // The lower bound avoids a division by zero when the reference median is 0.
  state.counters["chat_over_bwrap"] = Median(wall) / std::max(Median(ref_bwrap), 1e-9);
}

BENCHMARK(Chat)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// How soon `chat` exits after SIGTERM while many calls are in flight: the
// model asks for 4000 bash calls of a minute each, the first ones are
// started, the signal comes. The running commands are killed at once, not
// given their grace, so the exit takes well under a second of a quiet
// machine; the end-to-end test checks the events, this measures the time.
void TermWithManyCallsInFlight(benchmark::State& state) {
  auto server = FakeModelServer::Start();
  Home home;
  if (!server || home.path().empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::filesystem::create_directories(home.path() + "/.korvanth");
  std::filesystem::create_directories(home.path() + "/work");
  std::ofstream(home.path() + "/.korvanth/config.json")
      << R"({"model":{"provider":"anthropic","base_url":")" << (*server)->BaseURL()
      << R"(","key":"k","model":"m","max_tokens":1024}})";
  // Both a duration and a search key: process id 4321 gives "60.4321", a sleep of just over a
  // minute that can be recognised among other processes.
  const std::string marker = "60." + std::to_string(::getpid());
  std::string body = anth::FormatEvent(anth::MessageStart());
  for (int i = 0; i < 4000; ++i) {
    const nlohmann::json input = {{"command", "sleep " + marker}};
    body += anth::FormatEvent(anth::ToolUseBlockStart(i, "toolu_" + std::to_string(i), "bash"));
    body += anth::FormatEvent(anth::InputJSONDelta(i, input.dump()));
    body += anth::FormatEvent(anth::BlockStop(i));
  }
  body += anth::FormatEvent(anth::MessageDelta("tool_use", 12));
  body += anth::FormatEvent(anth::MessageStop());
  // Arguments in cmdline are separated by NUL bytes, but the marker lies within one argument, so a
  // substring search finds it. The chat's own arguments don't contain it, so a match means a
  // command was launched.
  auto under_way = [&marker] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmdline(std::istreambuf_iterator<char>(in), {});
      if (cmdline.find(marker) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::string> env_store = {"HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                        "KORVANTH_TTY=bench"};
  std::vector<double> exit_ms;
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    korvanth::testing::Reply reply = anth::Stream({});
    reply.Bytes(body);
    (*server)->Push(std::move(reply));
    // env changes into the work directory and then replaces itself with the chat, so the spawned
    // pid is the chat's own and SIGTERM reaches it directly.
    std::vector<std::string> args = {"env",         "-C",   home.path() + "/work",
                                     KV_EXECUTABLE, "chat", "wait a lot"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The failure path kills only a positive pid, because kill with -1 would signal every process
    // this user may signal.
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "env", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The server outlives the iterations, so the awaited total grows with each run: 1, 2, 3.
    ++requests;
    bool started = rc == 0 && (*server)->WaitForRequests(requests, std::chrono::seconds(30));
    // Polls up to 3000 times with 10 ms sleeps, at least 30 seconds if nothing appears. The loop
    // also ends on that limit, hence the second check below.
    for (int i = 0; started && i < 3000 && !under_way(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!started || !under_way()) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      state.SkipWithError("no call under way");
      return;
    }
    state.ResumeTiming();
    // The sample runs from just before the signal until waitpid has reaped the child, leaving out
    // start-up and polling.
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    exit_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled)
            .count());
  }
  state.counters["exit_after_term_ms"] = Median(exit_ms);
}

BENCHMARK(TermWithManyCallsInFlight)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

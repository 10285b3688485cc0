// The supervisor against a stand-in worker: a bash script that plays one
// child per line of a plan file (exit with a status, fail fatally, run until
// SIGINT, ignore SIGINT, write worker log records), with the control socket
// served for real and asked through the client and the curl program.
#include "worker/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/logging/process_log.h"
#include "worker/daemon/client.h"
#include "worker/daemon/log_parser.h"

namespace korvanth::worker::daemon {
namespace {

using namespace std::chrono_literals;

// Each run adds one to `count` and plays that line of the plan; once the lines run out, the last
// one repeats. With "exit1\nrun\n" the first child exits with 1 and the second and later ones run
// until interrupted. The loops sleep only 0.05 s at a time because bash runs a trap after the
// foreground command ends, so a longer sleep would delay the reaction to SIGINT. `ready` is
// written after the trap is set, which is what makes it a usable signal for the tests.
constexpr const char* kStandIn = R"(
n=$(( $(cat "$DIR/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$DIR/count"
date +%s%N >> "$DIR/starts"
mode=$(sed -n "${n}p" "$DIR/plan")
[ -z "$mode" ] && mode=$(tail -n 1 "$DIR/plan")
echo "$*" > "$DIR/args"
case $mode in
  exit*) exit ${mode#exit} ;;
  fatal) printf 'no certificates found at /x; run it\n\n' > "$DIR/last_exit_reason"; exit 10 ;;
  log)
    printf '%s\n' '{"message":"worker connected successfully","component":"worker"}' \
      '{"message":"worker heartbeat","component":"worker","active_tasks":1}' >> "$DIR/worker.log"
    exit 1 ;;
  ignore) trap '' INT; echo $n >> "$DIR/ready"; while :; do sleep 0.05; done ;;
  *) trap 'exit 0' INT; echo $n >> "$DIR/ready"; while :; do sleep 0.05; done ;;
esac
)";

// Runs the daemon on a second thread of the test process. `result_` is written by that thread, so
// read it only after `runner_` has been joined.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHooks();
    // The hook ignores the program path and keeps the arguments and environment the daemon built,
    // so the tests see the real command line. It captures the fixture, which must therefore
    // outlive the run.
    Hooks().child_command = [this](const std::string&, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
      internal::procexec::Command cmd;
      cmd.path = "/bin/bash";
      cmd.args = {"bash", "-c", kStandIn, "stand-in"};
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
      cmd.env = env;
      cmd.env->push_back("DIR=" + dir_.path());
      return cmd;
    };
  }
  // A test that left early through a failed assertion still has its runner going. Stop has to come
  // before the join, since Run would otherwise not return, and the hooks may be put back only once
  // no daemon runs.
  void TearDown() override {
    if (runner_.joinable()) {
      if (daemon_) daemon_->Stop();
      runner_.join();
    }
    ResetHooks();
  }

  // Short timings keep the tests quick: the back-off goes 100, 200, 400, 800 ms and then stays at
  // the 1 s cap. The program path does not exist, which matters only to the test that uses the
  // real command.
  DaemonOptions Options() {
    DaemonOptions o;
    o.socket_path = dir_ / "run/worker.sock";
    o.pid_file_path = dir_ / "run/worker.pid";
    o.exit_reason_path = dir_ / "last_exit_reason";
    o.stats_dir = dir_ / "stats";
    o.worker_log_path = [this] { return dir_ / "worker.log"; };
    o.program = "/nonexistent/ruvazadozod";
    o.graceful_stop_timeout = 400ms;
    o.restart_backoff_min = 100ms;
    o.restart_backoff_max = 1s;
    o.tail_timing = {.wait_for_file = 20ms, .idle = 20ms};
    return o;
  }

  // Replaces the whole plan. The temporary stream closes at the end of the statement, so the text
  // is on disk before a child can read it.
  void Plan(const std::string& lines) { std::ofstream(dir_ / "plan") << lines; }

  // `o` is used only when `defaults` is false. The plan, the hooks and `ctx_` must be set before
  // this call, because the new thread reads them.
  void Start(std::vector<std::string> args = {}, DaemonOptions o = {}, bool defaults = true) {
    daemon_ = std::make_unique<Daemon>(std::move(args), defaults ? Options() : o);
    runner_ = std::jthread([this] { result_ = daemon_->Run(ctx_); });
  }

  // Waits (up to 10 s) until the daemon's status satisfies `ok`.
  StatusResponse WaitStatus(const std::function<bool(const StatusResponse&)>& ok) {
    Client client(daemon_->options().socket_path);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // A failed request counts as "not yet", which covers the time before the socket is open.
      auto s = client.Status();
      if (s && ok(*s)) return *s;
      if (std::chrono::steady_clock::now() > deadline) {
        // The failure does not end the test: the caller goes on with the last status, or with an
        // empty one if the daemon never answered.
        ADD_FAILURE() << "status never matched; last: "
                      << (s ? EncodeJSON(StatusToJSON(*s)) : s.error().message());
        return s.value_or(StatusResponse{});
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // Blocks until Run returns, so the caller must have stopped the daemon or cancelled its context
  // first. A failed assertion here leaves only this helper, not the test.
  void Finish() {
    runner_.join();
    ASSERT_TRUE(result_) << result_.error().message();
  }

  // Reads the collector directly instead of asking over the socket, so it still works after Run
  // has returned.
  std::vector<std::string> Events(std::string_view type) {
    std::vector<std::string> out;
    for (const auto& e : daemon_->stats().Snapshot().events) {
      if (e.type == type) out.push_back(e.message);
    }
    return out;
  }

  // The events of `type` once there are `n` of them, or after 5 s: an event
  // is recorded after the status that shows its cause.
  std::vector<std::string> WaitEvents(std::string_view type, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Events(type).size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return Events(type);
  }

  // Waits until `n` long-running stand-ins have set their interrupt trap: a
  // signal sent before that would end the child the default way.
  void WaitTrapsSet(size_t n) {
    // The count covers the whole test, not one child: after a restart, pass 2 to wait for the
    // second long-running child. 500 rounds of 10 ms give about 5 s.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(dir_ / "ready");
      size_t lines = 0;
      for (std::string line; std::getline(in, line);) ++lines;
      if (lines >= n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the stand-in never set its trap";
  }

  // One entry per child that got as far as writing its time, converted from nanoseconds. The list
  // can lag behind the daemon's own restart count.
  std::vector<int64_t> StartTimesMs() {
    std::vector<int64_t> out;
    std::ifstream in(dir_ / "starts");
    for (int64_t ns; in >> ns;) out.push_back(ns / 1000000);
    return out;
  }

  static std::string Curl(const std::string& socket, const std::string& extra) {
    // `-i` puts the status line and headers before the body, so callers can match both in one
    // string. `extra` goes through the shell unquoted and may hold several arguments.
    std::string cmd = "curl -s -i --unix-socket " + socket + " " + extra + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  // Members are destroyed in reverse order: the runner is joined first, then the daemon goes, and
  // the directory they use goes last.
  korvanth::testing::TempDir dir_{"kv_daemon_"};
  Context ctx_;
  std::unique_ptr<Daemon> daemon_;
  Status result_;
  std::jthread runner_;
};

TEST_F(DaemonTest, DefaultsOfANewDaemon) {
  Daemon d({});
  EXPECT_EQ(d.options().graceful_stop_timeout, 10s);
  EXPECT_EQ(d.options().restart_backoff_min, 1s);
  EXPECT_EQ(d.options().restart_backoff_max, 120s);
  EXPECT_EQ(d.Stats().daemon.worker_state, "stopped");
}

TEST_F(DaemonTest, FatalFirstRunIsNotRestartedAndTheSocketKeepsServing) {
  Plan("fatal\n");
  Start({"--platform-addr", "https://p.example"});
  // The exit code is 0 until a child has ended, so 10 shows that the fatal exit has been recorded.
  StatusResponse s = WaitStatus([](const StatusResponse& s) { return s.last_exit_code == 10; });
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.last_exit_reason, "no certificates found at /x; run it");
  EXPECT_EQ(s.restart_count, 0);
  EXPECT_EQ(s.worker_pid, 0);
  EXPECT_FALSE(::access((dir_ / "last_exit_reason").c_str(), F_OK) == 0) << "read and deleted";
  // The two views differ on purpose here: the status gives the daemon's state as "stopped", while
  // the statistics give the worker's as "crashed".
  EXPECT_EQ(daemon_->Stats().daemon.worker_state, "crashed");
  EXPECT_EQ(ReadFile(dir_ / "args").value_or(""),
            "worker __run-child --platform-addr https://p.example\n");

  const std::string socket = daemon_->options().socket_path;
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The daemon runs inside the test process, so the PID file holds the test's own pid.
  EXPECT_EQ(ReadFile(daemon_->options().pid_file_path).value_or(""), std::to_string(::getpid()));

  struct Case {
    std::string args;
    std::string status_line;
    std::string body;
  };
  // The stats case expects an empty event list: the fatal exit adds no event while the daemon
  // stays up. It appears only at shutdown, as checked further down.
  const std::vector<Case> cases = {
      {"-X POST http://x/status", "HTTP/1.1 405", "\r\n\r\nmethod not allowed\n"},
      {"http://x/stop", "HTTP/1.1 405", "\r\n\r\nmethod not allowed\n"},
      {"-X POST http://x/restart", "HTTP/1.1 409",
       "\r\n\r\n{\n  \"error\": \"no worker process running\"\n}\n"},
      {"http://x/nowhere", "HTTP/1.1 404", "404 page not found\n"},
      {"http://x/status", "HTTP/1.1 200", "\r\n\r\n{\n  \"daemon_pid\": "},
      {"http://x/stats", "HTTP/1.1 200", "\"tools\": {},\n  \"events\": []\n}\n"},
  };
  for (const Case& c : cases) {
    std::string out = Curl(socket, c.args);
    EXPECT_TRUE(out.starts_with(c.status_line)) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.body), std::string::npos) << c.args << "\n" << out;
  }
  std::string status = Curl(socket, "http://x/status");
  EXPECT_NE(status.find("Content-Type: application/json"), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with("}\n")) << status;
  EXPECT_EQ(status.find("worker_pid"), std::string::npos) << "no child runs";

  Status restart = Client(socket).Restart();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message(),
            "restart failed (409): {\n  \"error\": \"no worker process running\"\n}\n");

  ASSERT_TRUE(Client(socket).Stop());
  Finish();
  // The shutdown event carries the reason of the fatal exit, although the stop itself was
  // requested much later.
  EXPECT_EQ(Events(kEventGracefulStop),
            std::vector<std::string>{"no certificates found at /x; run it"});
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  EXPECT_NE(::access(daemon_->options().pid_file_path.c_str(), F_OK), 0);
  // A deadline of now makes this a check without waiting: it passes only if Done is already
  // raised.
  EXPECT_TRUE(util::WaitAny({&daemon_->Done()}, std::chrono::steady_clock::now()).has_value());
  // The last snapshot names why the daemon ended.
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "stats")) file = e.path();
  auto snapshot = DecodeSnapshot(ReadFile(file).value_or(""));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->exit_reason, "daemon shutdown");
}

TEST_F(DaemonTest, CrashesBackOffDoublingAndAStatusTenAfterACrashIsACrash) {
  std::string log = dir_ / "daemon.log";
  util::logging::InitWithFile(log);
  // Status 10 is fatal only for the first child. Here it comes second, so it is handled like the
  // crashes around it: wait 100 ms, then 200, then 400, and the fourth child stays up.
  Plan("exit1\nexit10\nexit1\nrun\n");
  Start();
  // Three restarts and a live pid together mean the fourth child; the count alone could match
  // before that child has a pid.
  StatusResponse s =
      WaitStatus([](const StatusResponse& s) { return s.restart_count == 3 && s.worker_pid != 0; });
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.last_exit_code, 1);
  std::vector<int64_t> starts = StartTimesMs();
  for (int i = 0; i < 3000 && starts.size() < 4; ++i) {
    std::this_thread::sleep_for(20ms);  // the child writes its start a moment after it began
    starts = StartTimesMs();
  }
  ASSERT_EQ(starts.size(), 4u);
  const int64_t want[] = {100, 200, 400};
  for (int i = 0; i < 3; ++i) {
    int64_t gap = starts[i + 1] - starts[i];
    // Bounded below only: a loaded machine starts bash as slowly as it likes, and
    // the log pins the exact waits the daemon chose.
    EXPECT_GE(gap, want[i]) << "gap " << i;
  }
  EXPECT_EQ(Events(kEventWorkerCrash),
            (std::vector<std::string>{"exit_code=1 signal= err=exit status 1",
                                      "exit_code=10 signal= err=exit status 10",
                                      "exit_code=1 signal= err=exit status 1"}));

  // A requested restart starts the next child at once and resets the back-off.
  WaitTrapsSet(1);
  ASSERT_TRUE(Client(daemon_->options().socket_path).Restart());
  // A requested restart counts too, taking the total from 3 to 4. The plan has no fifth line, so
  // the new child repeats "run"; the old one left through its trap with status 0.
  s = WaitStatus([](const StatusResponse& s) { return s.restart_count == 4 && s.worker_pid != 0; });
  EXPECT_EQ(s.last_exit_code, 0);
  EXPECT_EQ(Events(kEventWorkerRestart),
            std::vector<std::string>{"restart requested via socket API"});
  WaitTrapsSet(2);
  daemon_->Stop();
  Finish();
  EXPECT_EQ(Events(kEventGracefulStop), std::vector<std::string>{"exit_code=0"});
  // The log is closed before it is read back.
  util::logging::Close();
  std::string text = ReadFile(log).value_or("");
  for (const char* backoff :
       {"\"backoff\":\"100ms\"", "\"backoff\":\"200ms\"", "\"backoff\":\"400ms\""}) {
    EXPECT_NE(text.find(backoff), std::string::npos) << backoff << "\n" << text;
  }
  EXPECT_NE(text.find("\"message\":\"worker child process started\",\"component\":\"daemon\""),
            std::string::npos)
      << text;
}

TEST_F(DaemonTest, StoppingAChildThatIgnoresInterruptKillsItAfterTheTimeout) {
  Plan("ignore\n");
  Start();
  WaitStatus([](const StatusResponse& s) { return s.worker_pid != 0; });
  WaitTrapsSet(1);
  auto begin = std::chrono::steady_clock::now();
  daemon_->Stop();
  Finish();
  // The child survives SIGINT, so Run cannot return before the 400 ms graceful timeout has passed
  // and SIGKILL is sent.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 400ms);
  EXPECT_EQ(Events(kEventGracefulStop), std::vector<std::string>{"signal=killed"});
  // The socket is gone once Run has returned, so the status is asked from the object itself. A
  // death by signal shows as exit code -1 plus the signal's name.
  StatusResponse s = daemon_->GetStatus();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.last_exit_code, -1);
  EXPECT_EQ(s.last_exit_signal, "killed");
}

TEST_F(DaemonTest, AChildKilledFromOutsideIsACrashWithItsSignal) {
  Plan("run\n");
  Start();
  StatusResponse s = WaitStatus([](const StatusResponse& s) { return s.worker_pid != 0; });
  ::kill(static_cast<pid_t>(s.worker_pid), SIGKILL);
  // No wait for the trap is needed, as SIGKILL cannot be caught. The -1 stays visible after the
  // next child starts, because it describes the last exit.
  s = WaitStatus([](const StatusResponse& s) { return s.last_exit_code == -1; });
  EXPECT_EQ(s.last_exit_signal, "killed");
  EXPECT_EQ(WaitEvents(kEventWorkerCrash, 1),
            std::vector<std::string>{"exit_code=-1 signal=killed err=signal: killed"});
}

TEST_F(DaemonTest, CancellingTheRunInterruptsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Assigned before Start, since the runner thread passes `ctx_` to Run. Cancelling counts as a
  // normal end, so Finish expects no error.
  ctx_ = ctx;
  Plan("run\n");
  Start();
  WaitStatus([](const StatusResponse& s) { return s.worker_pid != 0; });
  WaitTrapsSet(1);
  cancel();
  Finish();
  EXPECT_EQ(Events(kEventGracefulStop), std::vector<std::string>{"exit_code=0"});
}

TEST_F(DaemonTest, AChildThatCannotStartIsRetriedAsACrash) {
  Hooks().child_command = nullptr;
  ResetHooks();  // the real command: the program does not exist
  Start();
  // Waiting for two crashes shows that a failed start is retried, even for the first child. Such a
  // crash has exit code -1 like a death by signal, but its signal is empty.
  auto crashes = WaitEvents(kEventWorkerCrash, 2);
  ASSERT_GE(crashes.size(), 2u);
  EXPECT_TRUE(crashes[0].starts_with("exit_code=-1 signal= err=start worker: ")) << crashes[0];
  EXPECT_NE(crashes[0].find("no such file or directory"), std::string::npos) << crashes[0];
  daemon_->Stop();
  Finish();
  EXPECT_EQ(Events(kEventGracefulStop), std::vector<std::string>{"daemon shutdown requested"});
}

TEST_F(DaemonTest, ASocketThatCannotBeOpenedEndsTheRunBeforeAnyChild) {
  Plan("run\n");
  std::ofstream(dir_ / "blocker") << "";
  DaemonOptions o = Options();
  // "blocker" is a regular file, so no directory can be made beneath it and opening the socket
  // fails.
  o.socket_path = dir_ / "blocker/worker.sock";
  Start({}, o, false);
  // Joined without a Stop, as Run must return by itself. Finish would not do here because it
  // expects success.
  runner_.join();
  ASSERT_FALSE(result_);
  EXPECT_TRUE(result_.error().message().starts_with("create socket dir " + (dir_ / "blocker")))
      << result_.error().message();
  EXPECT_NE(::access((dir_ / "count").c_str(), F_OK), 0) << "no child was started";
  EXPECT_NE(::access(o.pid_file_path.c_str(), F_OK), 0);
}

TEST_F(DaemonTest, ServerFailureStopsTheDaemonWithItsError) {
  // The listener is still opened for real; only the serving fails, and at once. The planned child
  // would run without end, so the join below returns only if the server's failure also brings the
  // child down.
  Hooks().serve = [](const Context&, UniqueFd, ControlApi&, const std::string&) -> Status {
    return Fail("accept: too many open files");
  };
  Plan("run\n");
  Start();
  runner_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message(), "accept: too many open files");
  EXPECT_TRUE(Events(kEventGracefulStop).empty());
}

TEST_F(DaemonTest, RecordsOfChildrenRestartedTheSameDayAreCountedOnce) {
  std::ofstream(dir_ / "worker.log") << "";  // the day's file exists already
  Plan("log\nlog\nrun\n");
  Start();
  WaitStatus([](const StatusResponse& s) { return s.restart_count == 2 && s.worker_pid != 0; });
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Stops at the first sight of 2, so a surplus would go unnoticed without the pause that follows.
  while (daemon_->Stats().counters.connections_total < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);  // room for a second tailer to count again
  // Two children wrote one connection and one heartbeat each, giving 2 and 2; a higher figure
  // would mean lines were read twice. `active_tasks` is the latest reported level, not a sum, so
  // it stays 1.
  Counters c = daemon_->Stats().counters;
  EXPECT_EQ(c.connections_total, 2);
  EXPECT_EQ(c.heartbeats_sent, 2);
  EXPECT_EQ(c.active_tasks, 1);
}

}  // namespace
}  // namespace korvanth::worker::daemon

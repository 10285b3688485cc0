// The worker commands run as the built executable, as an unprivileged user
// (root's socket and PID file would live under /run, outside the test's
// temporary home).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/enroll_peers.h"
#include "tests/support/reachable_copy.h"

namespace korvanth::e2e {
namespace {

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// One process the watcher saw running a daemon-side worker command.
struct SeenProcess {
  pid_t pid;
  std::vector<std::string> args;
  std::vector<std::string> env;
  auto operator<=>(const SeenProcess&) const = default;
};

// Records, until it is destroyed, every process whose command line is
// "<program> worker run|__run-child ..." and whose environment has
// HOME=`home`: the daemon and its children of one test. The worker child
// lives for a moment only, so /proc is scanned continuously.
class ProcessWatcher {
 public:
  explicit ProcessWatcher(std::string home)
      : home_entry_("HOME=" + std::move(home)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Scan();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        }) {}

  std::set<SeenProcess> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Scan() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::vector<std::string> args = SplitNul(Slurp("/proc/" + name + "/cmdline"));
      if (args.size() < 3 || args[1] != "worker" ||
          (args[2] != "run" && args[2] != "__run-child")) {
        continue;
      }
      std::vector<std::string> env = SplitNul(Slurp("/proc/" + name + "/environ"));
      if (std::find(env.begin(), env.end(), home_entry_) == env.end()) continue;
      std::lock_guard lock(mu_);
      seen_.insert({static_cast<pid_t>(std::stoi(name)), std::move(args), std::move(env)});
    }
  }

  const std::string home_entry_;
  mutable std::mutex mu_;
  std::set<SeenProcess> seen_;
  std::jthread thread_;  // last: it stops before the members it uses go
};

// The value of the "Label:" line of a status printout, or "" without one.
std::string StatusValue(const std::string& out, const std::string& label) {
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    if (line.starts_with(label + ":")) {
      size_t v = line.find_first_not_of(' ', label.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    pos = end + 1;
  }
  return "";
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class WorkerDaemonE2E : public TempHome {
 protected:
  void TearDown() override {
    // A daemon a failed test left behind is stopped by its own PID.
    if (daemon_pid_ <= 0) {
      std::string text = Slurp(home_ + "/.korvanth/worker.pid");
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        daemon_pid_ = std::stoi(text);
      }
    }
    if (daemon_pid_ > 0 && Alive(daemon_pid_)) {
      ::kill(daemon_pid_, SIGKILL);
      WaitGone(daemon_pid_);
    }
    TempHome::TearDown();
  }

  // Runs the executable as nobody (uid and gid 65534) in the temporary home.
  Outcome RunAsNobody(std::vector<std::string> args) {
    std::filesystem::permissions(home_, std::filesystem::perms::all);
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     korvanth::testing::ReachableCopy(KV_EXECUTABLE)};
    full.insert(full.end(), args.begin(), args.end());
    return RunWithEnv("/usr/bin/setpriv", full, Env({{"KORVANTH_TTY", "e2e"}}), home_);
  }

  // Whether `pid` is gone within a few seconds. The daemon is not this
  // process's child (its starter has exited), so it is watched, not reaped.
  static bool WaitGone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      // A zombie still answers kill(0); its state letter says it has ended.
      std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
      size_t close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && stat.size() > close + 2 &&
                           (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t daemon_pid_ = -1;
};

TEST_F(WorkerDaemonE2E, CommandsWithoutCertificatesOrDaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {{"worker", "start"},
       "no certificates found at " + home_ +
           "/.korvanth/certs; run 'ruvazadozod worker join' first\n"},
      {{"worker", "run", "--certs-dir", "/nowhere"},
       "no certificates found at /nowhere; run 'ruvazadozod worker join' first\n"},
      {{"worker", "stop"},
       "failed to stop daemon: stop request failed: Post \"http://daemon/stop\": "
       "dial unix " +
           home_ +
           "/.korvanth/worker.sock: connect: no such file "
           "or directory\n"},
      {{"worker", "status"},
       "daemon not reachable: Get \"http://daemon/status\": dial unix " + home_ +
           "/.korvanth/worker.sock: connect: no such file or directory\n"},
  };
  // A command that fails while it runs says why once, without the usage.
  for (const Case& c : cases) {
    Outcome o = RunAsNobody(c.args);
    EXPECT_EQ(o.status, 1) << c.args[1] << "\n" << o.err;
    EXPECT_TRUE(o.err.ends_with("\nError: " + c.last_line) || o.err == "Error: " + c.last_line)
        << c.args[1] << "\n"
        << o.err;
    const std::string reason = c.last_line.substr(0, c.last_line.find(':'));
    EXPECT_EQ(o.err.find(reason), o.err.rfind(reason)) << c.args[1] << "\n" << o.err;
    EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << c.args[1] << "\n" << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/worker.pid"));
}

// Enrolment by `start --token`, then a first worker child that fails fatally
// (its configuration names a scheduler this machine lacks): the start reports
// the reason, the daemon stays up saying why, refuses a second start and
// stops on request.
TEST_F(WorkerDaemonE2E, StartWithTokenEnrolsAndReportsAFatalFirstChild) {
  const std::string token = "start-secret-token";
  auto server = testing::EnrollServer::Start({.token = token, .plain_http = true});
  ASSERT_TRUE(server) << server.error().message();
  const std::string addr = (*server)->BaseURL();
  const std::string sock = home_ + "/.korvanth/worker.sock";
  const std::string reason =
      "invalid HPC scheduler configuration: default scheduler lsf is unavailable: ";
  const std::string config = home_ + "/lsf.yaml";
  {
    std::ofstream out(config);
    out << "hpc:\n  default_scheduler: lsf\n  schedulers:\n    lsf:\n      bin_path: " << home_
        << "/no-lsf\n";
  }
  std::filesystem::permissions(config, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::others_read);

  Outcome start;
  std::set<SeenProcess> seen;
  {
    ProcessWatcher watcher(home_);
    start = RunAsNobody(
        {"worker", "start", "--config", config, "--platform-addr", addr, "--token", token});
    seen = watcher.Seen();
  }
  EXPECT_EQ(start.status, 1) << start.out << start.err;
  EXPECT_TRUE(
      start.out.starts_with("Worker enrolled successfully (ID: worker-7)\n"
                            "Worker enrolled successfully!\n"))
      << start.out;
  EXPECT_EQ(start.out.find("Daemon started"), std::string::npos) << start.out;
  EXPECT_NE(start.err.find("worker failed to start: " + reason), std::string::npos) << start.err;
  ASSERT_EQ((*server)->Requests().size(), 1u);
  EXPECT_EQ((*server)->Requests()[0].headers["Authorization"], "Bearer " + token);

  Outcome status = RunAsNobody({"worker", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  daemon_pid_ = std::stoi(StatusValue(status.out, "Daemon PID"));
  EXPECT_EQ(Slurp(home_ + "/.korvanth/worker.pid"), std::to_string(daemon_pid_));
  struct Line {
    std::string label, value;
  };
  for (const Line& l : std::vector<Line>{{"Worker PID", "0"},
                                         {"State", "stopped"},
                                         {"Restarts", "0"},
                                         {"Last Exit", "code=10"}}) {
    EXPECT_EQ(StatusValue(status.out, l.label), l.value) << l.label << "\n" << status.out;
  }
  EXPECT_TRUE(StatusValue(status.out, "Last Error").starts_with(reason)) << status.out;

  // Neither the daemon nor its child got the token, on its command line or
  // in its environment; each got exactly the flags it needs.
  const std::vector<std::string> daemon_args = {"worker",          "run", "--config", config,
                                                "--platform-addr", addr};
  const std::vector<std::string> child_args = {"worker", "__run-child",     "--config",
                                               config,   "--platform-addr", addr};
  bool saw_daemon = false, saw_child = false;
  for (const SeenProcess& p : seen) {
    for (const auto& text : {p.args, p.env}) {
      for (const std::string& item : text) {
        EXPECT_EQ(item.find(token), std::string::npos) << "pid " << p.pid << ": " << item;
      }
    }
    std::vector<std::string> tail(p.args.begin() + 1, p.args.end());
    if (p.pid == daemon_pid_) {
      saw_daemon = true;
      EXPECT_EQ(tail, daemon_args);
    } else if (p.args[2] == "__run-child") {
      saw_child = true;
      EXPECT_EQ(tail, child_args);
    }
  }
  EXPECT_TRUE(saw_daemon);
  EXPECT_TRUE(saw_child);
  // The daemon as it runs now, read directly.
  std::vector<std::string> live =
      SplitNul(Slurp("/proc/" + std::to_string(daemon_pid_) + "/cmdline"));
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(std::vector<std::string>(live.begin() + 1, live.end()), daemon_args);

  // A daemon answers: a second start is refused and leaves it be.
  Outcome again = RunAsNobody({"worker", "start"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with("daemon is already running at " + sock + "\n")) << again.err;
  EXPECT_TRUE(Alive(daemon_pid_));
  EXPECT_TRUE(std::filesystem::exists(sock));

  Outcome stop = RunAsNobody({"worker", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Daemon stopped\n");
  EXPECT_TRUE(WaitGone(daemon_pid_)) << "daemon " << daemon_pid_ << " still runs";
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/worker.pid"));

  // Enrolled now: another token is refused before anything is sent or started.
  Outcome retoken = RunAsNobody({"worker", "start", "--platform-addr", addr, "--token", token});
  EXPECT_EQ(retoken.status, 1);
  EXPECT_TRUE(retoken.err.ends_with(
      "existing worker certificates found at " + home_ +
      "/.korvanth/certs; refusing to ignore provided --token. Remove the existing certificates "
      "or use --certs-dir to enroll a different worker\n"))
      << retoken.err;
  EXPECT_EQ((*server)->Requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace korvanth::e2e

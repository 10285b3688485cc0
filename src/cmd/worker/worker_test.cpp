/*
 * Runs the worker commands from an argument list to their printed text without enrolling or
 * starting a daemon. The fixture swaps the process-wide hooks for fakes that record their
 * arguments, then a test compares exit status, captured output and records. Because the hooks
 * outlive a single test, they are reset both before and after it. The two printout tests need no
 * fixture and write straight to string streams.
 */
#include "cmd/worker/worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cmd/root.h"
#include "tests/support/fd_capture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

// certs_ and join_error_ steer the fakes; joins_, metadata_ and started_ show which of them ran
// and with what. HOME points at the temporary directory, so the default certificate directory
// falls inside it.
class WorkerCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", temp_.path().c_str(), 1);
    ResetWorkerHooks();
    WorkerHooks& h = WorkerCommandHooks();
    h.join = [this](std::string_view addr, std::string_view token, const std::string& dir) {
      // The call is recorded before the failure is returned, so a refused enrolment still counts
      // as one join. Success turns certs_ on, and a later certs_exist call then answers true.
      joins_.push_back(std::string(addr) + "|" + std::string(token) + "|" + dir);
      if (!join_error_.empty()) return Status(Fail(join_error_));
      certs_ = true;
      return Status{};
    };
    h.certs_exist = [this](const std::string&) { return certs_; };
    h.ensure_start_metadata = [this](const std::string& dir, std::string_view addr) {
      metadata_.push_back(dir + "|" + std::string(addr));
      return Status{};
    };
    h.start_in_background = [this](const std::vector<std::string>& args) -> Result<pid_t> {
      started_.push_back(args);
      return 4242;
    };
  }
  // The fakes capture this fixture, which is destroyed after the test; left in place they would
  // hold a dangling pointer.
  void TearDown() override { ResetWorkerHooks(); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // args is taken by value because the program name goes in front of it. argv then points into
  // those strings, so args must not change afterwards. A new tree for each call keeps flags parsed
  // in one run out of the next.
  Outcome Run(std::vector<std::string> args) {
    CLI::App root;
    BuildTree(root, AddWorkerSideCommands);
    args.insert(args.begin(), "ruvazadozod");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    korvanth::testing::FdCapture out(1), err(2);
    int status = RunTree(root, static_cast<int>(argv.size()), argv.data());
    // Text still buffered in std::cout has not reached descriptor 1; without this flush it would
    // miss the capture.
    std::cout << std::flush;
    return {status, out.Finish(), err.Finish()};
  }

  korvanth::testing::TempDir temp_{"kv-worker-cmd-"};
  bool certs_ = false;
  std::string join_error_;
  std::vector<std::string> joins_, metadata_;
  std::vector<std::vector<std::string>> started_;
};

TEST_F(WorkerCommandsTest, StartPreparesTheLaunchAndPassesTheFlagsOnWithoutTheToken) {
  certs_ = false;
  std::string config = temp_ / "cfg.json";
  std::ofstream(config) << "{}\n";  // a given configuration file must exist
  Outcome o = Run({"worker", "start", "--config", config, "--platform-addr", "https://p.example",
                   "--max-concurrent-tasks", "4", "--single-user", "--token", "secret-token",
                   "--max-tasks-per-user", "0", "--send-queue-size", "-3"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("\nDaemon started (pid 4242)\n")) << o.out;
  std::string dir = temp_ / ".korvanth/certs";
  // The fake joins the address, the token and the directory with bars, so one comparison covers
  // the three arguments and the number of calls.
  EXPECT_EQ(joins_, std::vector<std::string>{"https://p.example|secret-token|" + dir});
  EXPECT_EQ(metadata_, std::vector<std::string>{dir + "|https://p.example"});
  ASSERT_EQ(started_.size(), 1u);
  // The token is gone, and so are the 0 and the -3, which are not positive; the 4 is passed on.
  EXPECT_EQ(started_[0],
            (std::vector<std::string>{"--config", config, "--platform-addr", "https://p.example",
                                      "--max-concurrent-tasks", "4", "--single-user"}));
}

TEST_F(WorkerCommandsTest, LaunchRefusals) {
  // certs and join_error set up the fakes. joins tells whether the refusal comes before join is
  // called (0) or out of it (1).
  struct Case {
    const char* name;
    bool certs;
    std::vector<std::string> args;
    std::string join_error;
    std::string error;  // the bare last line on standard error
    size_t joins;
  };
  const std::string dir = temp_ / ".korvanth/certs";
  const std::vector<Case> cases = {
      {"no certificates",
       false,
       {"worker", "start"},
       "",
       "no certificates found at " + dir + "; run 'ruvazadozod worker join' first",
       0},
      {"token beside certificates",
       true,
       {"worker", "run", "--token", "t"},
       "",
       "existing worker certificates found at " + dir +
           "; refusing to ignore provided --token. Remove the existing certificates or use "
           "--certs-dir to enroll a different worker",
       0},
      {"enrolment fails",
       false,
       {"worker", "start", "--token", "t", "--certs-dir", "/c"},
       "--platform-addr is required",
       "--platform-addr is required",
       1},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so what the previous case left must be overwritten or cleared,
    // or its join would be counted again.
    certs_ = c.certs;
    join_error_ = c.join_error;
    joins_.clear();
    started_.clear();
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_TRUE(o.err.ends_with(c.error + "\n")) << c.name << "\n" << o.err;
    EXPECT_EQ(joins_.size(), c.joins) << c.name;
    EXPECT_TRUE(started_.empty()) << c.name;
  }
}

TEST_F(WorkerCommandsTest, TheBareGroupPrintsItsHelp) {
  Outcome o = Run({"worker"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Mode 2 (background, daemon mode):\n  ruvazadozod worker start"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("__run-child"), std::string::npos) << "hidden";
}

// Without a last exit the printout has six lines; filling in the last-exit fields adds three. The
// start time keeps its +01:00 offset and loses its half second.
TEST(WorkerPrintoutTest, Status) {
  worker::daemon::StatusResponse s;
  s.daemon_pid = 10;
  s.state = "running";
  s.started_at = *Time::ParseRFC3339("2026-03-01T12:00:00.5+01:00");
  s.uptime = "1h1m1s";
  std::ostringstream six;
  PrintStatus(six, s);
  EXPECT_EQ(six.str(),
            "Daemon PID:    10\nWorker PID:    0\nState:         running\n"
            "Started:       2026-03-01T12:00:00+01:00\nUptime:        1h1m1s\nRestarts:      0\n");
  s.last_exit_code = -1;
  s.last_exit_signal = "killed";
  s.last_exit_at = *Time::ParseRFC3339("2026-03-01T12:30:00Z");
  s.last_exit_reason = "boom";
  std::ostringstream nine;
  PrintStatus(nine, s);
  EXPECT_TRUE(
      nine.str().ends_with("Last Exit:     code=-1 signal=killed\n"
                           "Last Exit At:  2026-03-01T12:30:00Z\nLast Error:    boom\n"))
      << nine.str();
}

TEST(WorkerPrintoutTest, Stats) {
  worker::daemon::StatsSnapshot s;
  // 3605 seconds is one hour and five seconds, hence 1h0m5s with the zero minutes kept.
  s.uptime_seconds = 3605;
  s.daemon.worker_state = "starting";
  std::ostringstream empty;
  PrintStatsSnapshot(empty, s);
  EXPECT_EQ(empty.str(),
            "WORKER STATUS: starting (pid -1)   UPTIME: 1h0m5s   RESTARTS: 0\n\n"
            "API METRICS (1h rolling window):\n"
            "  API  CALLS  ERRORS  AVG_MS  MIN_MS  MAX_MS  SUCCESS%\n\nCOUNTERS:\n"
            "  heartbeats: 0 sent, 0 failed\n  connections: 0 total, 0 failures\n"
            "  tasks: 0 total, 0 completed, 0 failures\n  api calls: 0 total, 0 errors\n\n");
  s.tools["bash"] = {3, 1, 200, 100, 300, 2.0 / 3};
  Time t = *Time::ParseRFC3339("2026-03-01T12:00:00+02:00");
  // Of 25 events the printout keeps the latest 20, so e1 to e5 drop out and e6 comes first.
  for (int i = 1; i <= 25; ++i) s.events.push_back({t, "task_failure", "e" + std::to_string(i)});
  s.exit_reason = "daemon shutdown";
  std::ostringstream full;
  PrintStatsSnapshot(full, s);
  std::string text = full.str();
  EXPECT_NE(text.find("  bash  3      1       200     100     300     66.7%\n"), std::string::npos)
      << text;
  // e15 and e25 cannot match by accident, since a digit stands between their e and their 5.
  EXPECT_EQ(text.find("e5\n"), std::string::npos);
  EXPECT_NE(text.find("RECENT EVENTS:\n  [2026-03-01 12:00:00] task_failure: e6\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("e25\n\nEXIT REASON: daemon shutdown\n")) << text;
}

}  // namespace
}  // namespace korvanth::cmd

// `worker run` as root. The modes that run every platform user's commands as
// the worker's own account would give those commands root's rights, so the
// worker refuses them at start; linux_user, which runs each task as its own
// account, starts.
//
// Root's socket and PID file live in /run, so each run gets a mount
// namespace of its own with a fresh /run: the host's stays untouched, and
// `worker status` is asked from inside that namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_platform.h"

namespace korvanth::e2e {
namespace {

using namespace std::chrono_literals;

class WorkerAsRootE2E : public TempHome {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the worker as root";
    TempHome::SetUp();
    ASSERT_TRUE(platform_.WriteWorkerCerts(home_ + "/.korvanth/certs"));
  }
  void TearDown() override {
    if (run_.pid > 0) Interrupt();
    TempHome::TearDown();
  }

  // `worker run` with `args` after it, in a mount namespace whose /run is
  // its own; the PID is the daemon's (each step replaces itself).
  void StartRun(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs tmpfs /run && exec \"$0\" \"$@\"",
                                     KV_EXECUTABLE,
                                     "worker",
                                     "run",
                                     "--platform-addr",
                                     "https://127.0.0.1:1"};
    full.insert(full.end(), args.begin(), args.end());
    // Its outputs apart from those of the status commands run meanwhile.
    const std::string scratch = home_ + "/.run-outputs";
    std::filesystem::create_directories(scratch);
    run_ = StartWithEnv("/usr/bin/unshare", full, Env({{"KORVANTH_TTY", "e2e"}}), scratch);
    ASSERT_GT(run_.pid, 0);
  }
  // `worker status` in the daemon's mount namespace.
  Outcome Status() {
    return RunWithEnv(
        "/usr/bin/nsenter",
        {"--target", std::to_string(run_.pid), "--mount", "--", KV_EXECUTABLE, "worker", "status"},
        Env({{"KORVANTH_TTY", "e2e"}}), home_);
  }
  // Polls the status until `done` holds of it; the last one read.
  Outcome AwaitStatus(const std::function<bool(const Outcome&)>& done) {
    Outcome o;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      o = Status();
      if (done(o)) break;
      std::this_thread::sleep_for(50ms);
    }
    return o;
  }
  // Ctrl-C, as on a terminal: the daemon stops its worker and ends.
  Outcome Interrupt() {
    ::kill(run_.pid, SIGINT);
    Outcome o = run_.Wait();
    run_.pid = -1;
    return o;
  }
  size_t Registrations() const {
    size_t n = 0;
    for (const auto& m : platform_.Received()) n += m.payload == "registration" ? 1 : 0;
    return n;
  }

  korvanth::testing::FakePlatform platform_{korvanth::testing::PlatformOptions{.tls = true}};
  Running run_;
};

TEST_F(WorkerAsRootE2E, TheSharedAccountModesStopAtStartAndSayWhy) {
  auto refusal = [](const std::string& mode) {
    return "workdir mode \"" + mode +
           "\" runs every user's commands with the worker's own rights, and this worker runs as "
           "root: start the worker as an ordinary account, or use linux_user mode";
  };
  struct Case {
    std::string name, config;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no mode configured", "", {}, refusal("logical_multi_user")},
      {"logical_multi_user",
       R"({"workdir":{"mode":"logical_multi_user"}})",
       {},
       refusal("logical_multi_user")},
      {"logical_multi_user --single-user",
       R"({"workdir":{"mode":"logical_multi_user"}})",
       {"--single-user"},
       refusal("logical_multi_user")},
      {"current_user", R"({"workdir":{"mode":"current_user"}})", {}, refusal("current_user")},
      {"current_user --single-user",
       R"({"workdir":{"mode":"current_user"}})",
       {"--single-user"},
       refusal("current_user")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ + "/.korvanth/config.json");
    if (!c.config.empty()) Put(".korvanth/config.json", c.config + "\n");
    StartRun(c.args);
    // The daemon leaves its worker down and says why.
    Outcome status =
        AwaitStatus([](const Outcome& o) { return StatusValue(o.out, "Last Exit") == "code=10"; });
    EXPECT_EQ(StatusValue(status.out, "State"), "stopped") << status.out << status.err;
    EXPECT_EQ(StatusValue(status.out, "Last Exit"), "code=10") << status.out << status.err;
    EXPECT_EQ(StatusValue(status.out, "Worker PID"), "0") << status.out;
    EXPECT_EQ(StatusValue(status.out, "Restarts"), "0") << status.out;
    EXPECT_EQ(StatusValue(status.out, "Last Error"), c.reason) << status.out;
    Outcome run = Interrupt();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Registrations(), 0u) << "a refused worker reached the platform";
  }
}

TEST_F(WorkerAsRootE2E, LinuxUserModeStarts) {
  Put(".korvanth/config.json", R"({"workdir":{"mode":"linux_user"}})"
                               "\n");
  StartRun({});
  Outcome status = AwaitStatus([this](const Outcome& o) {
    return Registrations() >= 1 && StatusValue(o.out, "State") == "running";
  });
  EXPECT_GE(Registrations(), 1u) << status.out << status.err;
  EXPECT_EQ(StatusValue(status.out, "State"), "running") << status.out << status.err;
  EXPECT_NE(StatusValue(status.out, "Worker PID"), "0") << status.out;
  EXPECT_EQ(StatusValue(status.out, "Last Error"), "") << status.out;
  Outcome run = Interrupt();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace korvanth::e2e

// The worker commands run as the built executable, as an unprivileged user
// (root's socket and PID file would live under /run, outside the test's
// temporary home).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/e2e_util.h"

namespace korvanth::e2e {
namespace {

class WorkerDaemonE2E : public TempHome {
 protected:
  // Runs the executable as nobody (uid and gid 65534) in the temporary home.
  Outcome RunAsNobody(std::vector<std::string> args) {
    std::filesystem::permissions(home_, std::filesystem::perms::all);
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     KV_EXECUTABLE};
    full.insert(full.end(), args.begin(), args.end());
    return RunWithEnv("/usr/bin/setpriv", full, Env({{"KORVANTH_TTY", "e2e"}}), home_);
  }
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
      {{"worker", "stop"}, "failed to stop daemon: stop request failed: Post \"http://daemon/stop\": "
                           "dial unix " + home_ + "/.korvanth/worker.sock: connect: no such file "
                           "or directory\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunAsNobody(c.args);
    EXPECT_EQ(o.status, 1) << c.args[1] << "\n" << o.err;
    EXPECT_TRUE(o.err.ends_with(c.last_line)) << c.args[1] << "\n" << o.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/worker.pid"));
}

}  // namespace
}  // namespace korvanth::e2e

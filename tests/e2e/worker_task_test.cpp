// A platform task carried out by the worker process as the supervision daemon
// starts it: the platform (our own, on loopback with mutual TLS) dispatches a
// two-stage pipeline for a Linux account, the stage agent talks to a loopback
// model server, and the run's files are written as that account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"
#include "tests/support/fake_platform.h"
#include "tests/support/pipeline_tasks.h"
#include "tests/support/reachable_copy.h"
#include "util/time.h"
#include "worker/workdir/test_users.h"

namespace korvanth::e2e {
namespace {

namespace v1 = ::worker::v1;
using namespace std::chrono_literals;

// The two-stage task of the test support, for `linux_user`.
v1::ControlPlatformMessage Dispatch(const std::string& linux_user) {
  v1::ControlPlatformMessage message;
  *message.mutable_task_dispatch() = korvanth::testing::TwoStageDispatch();
  auto* d = message.mutable_task_dispatch();
  d->set_execution_epoch(1);
  d->set_dispatch_token("tok-e2e");
  d->mutable_run()->set_linux_username(linux_user);
  return message;
}

class WorkerTask : public TempHome {};

TEST_F(WorkerTask, ALinuxUserTaskRunsAsThatAccountToItsResult) {
  if (::geteuid() != 0) GTEST_SKIP() << "linux_user mode needs root";
  korvanth::worker::workdir::testing::ThrowawayUser user("wtk");
  ASSERT_TRUE(user.ok());
  const std::string project = user.home() + "/project";
  std::filesystem::create_directories(project);
  ASSERT_EQ(::chown(project.c_str(), user.uid(), user.gid()), 0);

  auto server = korvanth::testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  korvanth::testing::ScriptStageComplete(**server, "s1");
  korvanth::testing::ScriptStageComplete(**server, "s2");
  WriteModelConfig((*server)->BaseURL(), "anthropic", R"("workdir":{"mode":"linux_user"})");

  korvanth::testing::FakePlatform platform({.tls = true});
  const std::string certs = home_ + "/certs";
  ASSERT_TRUE(platform.WriteWorkerCerts(certs));
  // The worker starts the account's executor from its own executable, which
  // the account must be able to reach.
  Running child = StartWithEnv(
      korvanth::testing::ReachableCopy(KV_EXECUTABLE),
      {"worker", "__run-child", "--certs-dir", certs, "--platform-addr", "https://127.0.0.1:1"},
      Env({{"KORVANTH_TTY", "e2e"}}), home_);
  ASSERT_GT(child.pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } stop{child.pid};

  // Dispatch only once the worker has read the platform's acknowledgement:
  // until then a Control message would be taken for the answer.
  bool connected = false;
  for (int i = 0; i < 3000 && !connected; ++i) {
    connected = Slurp(child.out_path).find("connected successfully") != std::string::npos;
    if (!connected) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(connected) << Slurp(child.out_path) << Slurp(child.err_path);
  ASSERT_EQ(platform.SendControl(Dispatch(user.name())), 1);

  std::optional<v1::TaskResult> result;
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while (!result && std::chrono::steady_clock::now() < give_up) {
    for (const auto& m : platform.Received()) {
      if (m.payload == "task_result") result = m.control.task_result();
    }
    if (!result) std::this_thread::sleep_for(50ms);
  }
  ::kill(child.pid, SIGTERM);
  Outcome o = child.Wait();
  stop.pid = -1;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  ASSERT_TRUE(result.has_value()) << o.out << o.err;
  EXPECT_TRUE(result->success()) << result->error() << "\n"
                                 << Slurp(home_ + "/.korvanth/logs/worker-" +
                                          Time::Now().FormatDate() + ".log");
  EXPECT_EQ(result->dispatch_token(), "tok-e2e");

  // The run's state was saved by the account's own executor process.
  std::vector<std::string> states;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(user.home())) {
    if (entry.path().filename() == "state.json") states.push_back(entry.path());
  }
  ASSERT_FALSE(states.empty()) << "no state.json under " << user.home() << "\n"
                               << Slurp(user.home() + "/.korvanth/logs/executor-stderr.log");
  for (const std::string& path : states) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid()) << path;
  }
}

}  // namespace
}  // namespace korvanth::e2e

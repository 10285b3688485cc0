// The child-process backend starting the built executable's `executor
// serve` as a throw-away Linux user, and the command on its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "e2e_util.h"
#include "executor/handler.h"
#include "executor/ipc/child_backend.h"
#include "executor/principal.h"
#include "setup/executor_ops.h"
#include "tests/support/reachable_copy.h"
#include "tests/support/temp_dir.h"

namespace korvanth::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Two refusals, both with exit status 1: without --fd the command stops there; with --fd given, a
// terminal on standard input stops it.
TEST_F(TempHome, ExecutorServeRefusesToRunByHand) {
  Outcome no_fd = RunProgram({"executor", "serve"});
  EXPECT_EQ(no_fd.status, 1);
  EXPECT_THAT(no_fd.err, HasSubstr("missing --fd"));

  // From a terminal: standard input is the pty's far end.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string out = home_ + "/.out";
  const pid_t pid = ::fork();
  // The child gets the pty as standard input but a file for both outputs, so its message can be
  // read after it ends without draining the master side.
  if (pid == 0) {
    ::dup2(slave, 0);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const std::string home = "HOME=" + home_;
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                    nullptr};
    // Passing --fd=3 gets past the missing --fd refusal, so the terminal check is what answers.
    char* argv[] = {const_cast<char*>(KV_EXECUTABLE), const_cast<char*>("executor"),
                    const_cast<char*>("serve"), const_cast<char*>("--fd=3"), nullptr};
    ::execve(KV_EXECUTABLE, argv, envp);
    ::_exit(127);
  }
  int wstatus = 0;
  // Both pty ends stay open until the child has ended; closing the master earlier would hang up
  // the terminal the child is meant to detect.
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ::close(master);
  ::close(slave);
  // A failed execve would give 127 here, so 1 shows that the program itself refused.
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_THAT(Slurp(out), HasSubstr("executor serve cannot run interactively; this command is "
                                    "spawned by the worker"));
}

// A throw-away account whose home (given with a trailing "/", as some
// account databases hold it) lies in a temporary directory; removed at the end.
class DelegatedUser : public ::testing::Test {
 protected:
  // Needs root to create the account and hand over files. A skip or failed assertion leaves SetUp
  // early, and TearDown still runs.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The remainder keeps the name to at most eight characters: pid 1234567 gives kvx34567.
    name_ = "kvx" + std::to_string(::getpid() % 100000);
    home_ = dir_.path() + "/home";
    const std::string cmd = "useradd -m -d " + home_ + "/ -s /bin/bash " + name_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Set once useradd has succeeded, so TearDown never deletes an account this fixture did not
    // create.
    made_ = true;
    auto p = executor::OSPrincipalResolver().Lookup(name_);
    ASSERT_TRUE(p) << p.error().message();
    principal_ = *p;
    // The account was made with "/home/" at the end of its path, yet the resolver must return it
    // without the final slash.
    ASSERT_EQ(principal_.home_dir, home_);
    workdir_ = home_ + "/work";
    ASSERT_EQ(::mkdir(workdir_.c_str(), 0700), 0);
    // The directory was made by root with mode 0700, so the account could not enter it until it
    // becomes the owner.
    ASSERT_EQ(::chown(workdir_.c_str(), principal_.uid, principal_.gid), 0);
  }
  void TearDown() override {
    if (made_) {
      const std::string cmd = "userdel -r " + name_ + " 2>/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }

  // Reads principal_ at the time of the call, so a test can alter the expected identity first. A
  // factory error is returned to the caller like a start error.
  Result<std::unique_ptr<executor::Executor>> Start() {
    KV_ASSIGN_OR_RETURN(
        auto factory,
        executor::NewProcessFactory({.exe = korvanth::testing::ReachableCopy(KV_EXECUTABLE)}));
    executor::Spec spec;
    spec.id = "task-1";
    spec.policy = {.principal = principal_,
                   .home_dir = home_,
                   .workdir = workdir_,
                   .backend = std::string(executor::kBackendProcess)};
    spec.handler_cfg.raw = executor::EncodeHandlerConfig({.workdir_root = workdir_});
    return factory->Start(Context::Background(), spec);
  }

  testing::TempDir dir_;
  std::string name_, home_, workdir_;
  bool made_ = false;
  executor::Principal principal_;
};

TEST_F(DelegatedUser, CommandsAndFilesRunAsTheUser) {
  ::setenv("KV_E2E_NOT_ALLOWED", "secret", 1);
  // The variable is in this process's environment just while the child starts, which is when it
  // could be inherited.
  auto exec = Start();
  ::unsetenv("KV_E2E_NOT_ALLOWED");
  ASSERT_TRUE(exec) << exec.error().message();
  auto commands = setup::NewExecutorCommandDispatcher((*exec)->Operations());
  auto files = setup::NewExecutorWorkdirDispatcher((*exec)->Operations(), workdir_);

  sandbox::ExecOptions options;
  options.workdir = workdir_;
  auto out = commands->DispatchRun(Context::Background(), "id -u; env", options);
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result->exit_code, 0) << out.result->stderr_text;
  // The newline makes the whole uid match: 1001 must not pass for 10012.
  EXPECT_THAT(out.result->stdout_text,
              ::testing::StartsWith(std::to_string(principal_.uid) + "\n"));
  EXPECT_THAT(out.result->stdout_text, Not(HasSubstr("KV_E2E_NOT_ALLOWED")));

  // Two reads of one purpose at once both succeed.
  ASSERT_TRUE(files->WriteFile(Context::Background(), workdir_ + "/made.txt", "data", 0640));
  auto read = [&] { return files->ReadFile(Context::Background(), workdir_ + "/made.txt"); };
  // The async policy forces two threads; a deferred call would run inside get(), one after the
  // other.
  auto a = std::async(std::launch::async, read), b = std::async(std::launch::async, read);
  EXPECT_EQ(a.get().value_or("failed"), "data");
  EXPECT_EQ(b.get().value_or("failed"), "data");
  struct stat st;
  ASSERT_EQ(::stat((workdir_ + "/made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, principal_.uid);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The child's standard error is the user's own, private file.
  ASSERT_EQ(::stat((home_ + "/" + std::string(executor::kChildStderrLog)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, principal_.uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE((*exec)->Close(Context::Background()));
  // A second Close must succeed too, and Wait must still return success afterwards.
  EXPECT_TRUE((*exec)->Close(Context::Background()));
  EXPECT_TRUE((*exec)->Wait(Context::Background()));
  // The dispatcher outlives the closed connection; its calls must then return an error.
  auto late = files->ReadFile(Context::Background(), workdir_ + "/made.txt");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "executor client closed");
}

TEST_F(DelegatedUser, ChildRefusesAnIdentityOtherThanExpected) {
  // Just the principal's home changes; the uid and the policy's own home_dir stay right, so this
  // one mismatch must fail the handshake.
  principal_.home_dir = home_ + "/elsewhere";
  auto exec = Start();
  ASSERT_FALSE(exec);
  EXPECT_THAT(exec.error().message(), ::testing::StartsWith("executor handshake: read ready: "));
}

}  // namespace
}  // namespace korvanth::e2e

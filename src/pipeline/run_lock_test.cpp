/*
 * Tests the run lock on real files in a temporary directory: within one process, after a release,
 * against a forked child, and on a path that cannot be opened. The holder's lines are read back to
 * see who wrote them last. The child reports over one pipe and waits on another, so the parent's
 * checks run while the child has the lock.
 */
#include "pipeline/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"

namespace korvanth::pipeline {
namespace {

using korvanth::testing::TempDir;

// A file that cannot be read gives the empty string, just as an empty file does.
std::string Holder(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "";
}

std::string PidLine(pid_t pid) { return "pid=" + std::to_string(pid) + "\n"; }

TEST(RunLock, SecondAcquireInTheSameProcessFails) {
  TempDir dir;
  std::string path = dir / "state/sub/run.lock";
  auto first = AcquireRunLock(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(Holder(path).starts_with(PidLine(::getpid()) + "started_at=")) << Holder(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto second = AcquireRunLock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kErrPipelineRunning));
  EXPECT_EQ(second.error().message(), "pipeline is currently running");

  ASSERT_TRUE(first->Release().has_value());
  EXPECT_TRUE(first->Release().has_value());  // a second release does nothing
  EXPECT_FALSE(Holder(path).empty());         // the file and its lines stay
  // first is still in scope here, so it is Release that freed the lock and not the destructor.
  auto third = AcquireRunLock(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->held());
}

TEST(RunLock, HeldTellsAHolderFromAFileLeftBehind) {
  TempDir dir;
  std::string path = dir / "state/run.lock";
  auto none = RunLockHeld(path);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(*none);
  struct stat st {};
  EXPECT_NE(::stat((dir / "state").c_str(), &st), 0);  // asking creates nothing

  auto lock = AcquireRunLock(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  auto held = [&path]() -> std::string {
    auto answer = RunLockHeld(path);
    return answer.has_value() ? (*answer ? "held" : "free") : answer.error().message();
  };
  EXPECT_EQ(held(), "held");
  ASSERT_TRUE(lock->Release().has_value());
  EXPECT_EQ(held(), "free");
  // The question took nothing away: the lock can be taken again.
  EXPECT_TRUE(AcquireRunLock(path).has_value());
}

// A child process takes the lock and holds it until its pipe closes (or it
// is killed); the parent tries meanwhile.
TEST(RunLock, HeldByAnotherProcess) {
  TempDir dir;
  std::string path = dir / "run.lock";
  // Both rounds use the same path: the second child meets the file left by the first round, whose
  // lock was dropped when after went out of scope.
  for (bool kill_holder : {false, true}) {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lock = AcquireRunLock(path);
      char ok = lock.has_value() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Blocks until the parent's end closes. The child has closed its own copy of release[1]
      // above; with that copy open, this read would never see the end of the pipe.
      char c;
      (void)!::read(release[0], &c, 1);
      // _exit runs no destructors, so the lock goes with the process and not through Release, and
      // the test objects copied by fork are left alone.
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    std::string holder_lines = Holder(path);
    EXPECT_TRUE(holder_lines.starts_with(PidLine(child))) << holder_lines;
    auto attempt = AcquireRunLock(path);
    ASSERT_FALSE(attempt.has_value());
    EXPECT_TRUE(attempt.error().Is(kErrPipelineRunning));
    EXPECT_EQ(Holder(path), holder_lines);  // a failed attempt leaves the lines

    if (kill_holder) ::kill(child, SIGKILL);
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    // The child must be gone before the next acquire, which could otherwise still meet its lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto after = AcquireRunLock(path);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_TRUE(Holder(path).starts_with(PidLine(::getpid())));
  }
}

TEST(RunLock, OpenFailureIsReported) {
  TempDir dir;
  auto lock = AcquireRunLock(dir.path());  // a directory cannot be opened for writing
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().message().starts_with("open lock file: open "))
      << lock.error().message();
  EXPECT_FALSE(lock.error().Is(kErrPipelineRunning));
}

}  // namespace
}  // namespace korvanth::pipeline

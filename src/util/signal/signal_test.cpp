#include "util/signal/signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace korvanth::util::signal {
namespace {

// Every scenario runs in a forked child: the signal state is process-wide and
// set up once, and the second signal ends the process.
struct Child {
  pid_t pid = -1;
  int sync_fd = -1;  // what the child reports, line by line
  int out_fd = -1;   // the child's standard output (its log records)
};

void WriteText(int fd, const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

// Forks a child whose standard output is a pipe; body gets the write end of the
// report pipe and must end the process itself.
Child Fork(const std::function<void(int sync)>& body) {
  int sync[2], out[2];
  EXPECT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(sync[0]);
    body(sync[1]);
    std::_Exit(100);
  }
  ::close(sync[1]);
  ::close(out[1]);
  return Child{pid, sync[0], out[0]};
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The child's wait status; a child still running after the time-out is killed
// and the test fails.
int WaitChild(const Child& child, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    ADD_FAILURE() << "child still running";
    ::kill(child.pid, SIGKILL);
  }
  ::close(pidfd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.sync_fd);
  return status;
}

[[noreturn]] void BlockForever() {
  Context::Background().WaitDone();
  std::_Exit(101);
}

std::string Record(const std::string& msg, const std::string& sig, pid_t pid) {
  return "WARN: [signal] " + msg + " [signal=" + sig + ", pid=" + std::to_string(pid) + "]\n";
}

TEST(SignalNameTest, ConventionalNames) {
  const struct {
    int sig;
    const char* name;
  } kCases[] = {
      {SIGINT, "interrupt"},       {SIGTERM, "terminated"},  {SIGQUIT, "quit"},
      {SIGKILL, "killed"},         {SIGPIPE, "broken pipe"}, {SIGUSR1, "user defined signal 1"},
      {SIGSYS, "bad system call"}, {0, "signal 0"},          {64, "signal 64"}};
  for (const auto& c : kCases) EXPECT_EQ(SignalName(c.sig), c.name) << c.sig;
}

TEST(TerminalSignalTest, FirstSignalCancelsEveryContextAndUserSignalsDoNothing) {
  Child child = Fork([](int sync) {
    BlockTerminalSignals();
    auto first = HandleTerminalSignal();
    auto again = HandleTerminalSignal();
    Context a = HandleTerminalContext();
    Context b = HandleTerminalContext();
    WriteText(sync, first == again ? "ready same\n" : "ready different\n");
    a.WaitDone();
    b.WaitDone();
    WriteText(sync, first->Ready() && a.Err()->Is(kCanceled) ? "canceled\n" : "wrong\n");
    std::exit(0);  // a normal exit also stops and joins the receiving thread
  });
  ASSERT_EQ(ReadLine(child.sync_fd), "ready same");
  // The user signals are taken before the terminal one (lower numbers first).
  ::kill(child.pid, SIGUSR1);
  ::kill(child.pid, SIGUSR2);
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(ReadLine(child.sync_fd), "canceled");
  const int status = WaitChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(child.out_fd), Record("terminal signal received", "terminated", child.pid));
  ::close(child.out_fd);
}

TEST(TerminalSignalTest, SecondSignalExitsWithStatusTwo) {
  const struct {
    int first, second;
    const char *first_name, *second_name;
  } kCases[] = {{SIGTERM, SIGINT, "terminated", "interrupt"},
                {SIGINT, SIGQUIT, "interrupt", "quit"},
                {SIGQUIT, SIGTERM, "quit", "terminated"}};
  for (const auto& c : kCases) {
    Child child = Fork([](int sync) {
      BlockTerminalSignals();
      Context ctx = HandleTerminalContext();
      WriteText(sync, "ready\n");
      ctx.WaitDone();
      WriteText(sync, "canceled\n");
      BlockForever();
    });
    ASSERT_EQ(ReadLine(child.sync_fd), "ready");
    ::kill(child.pid, c.first);
    ASSERT_EQ(ReadLine(child.sync_fd), "canceled");
    ::kill(child.pid, c.second);
    const int status = WaitChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.first_name << " " << status;
    EXPECT_EQ(ReadAll(child.out_fd),
              Record("terminal signal received", c.first_name, child.pid) +
                  Record("terminal signal received", c.second_name, child.pid) +
                  Record("second signal received, force exiting", c.second_name, child.pid));
    ::close(child.out_fd);
  }
}

TEST(TerminalSignalTest, BeforeSetUpSignalsKeepTheirEffect) {
  Child child = Fork([](int sync) {
    ::signal(SIGINT, SIG_IGN);  // as for a job started in the background
    BlockTerminalSignals();
    WriteText(sync, "ready\n");
    BlockForever();
  });
  ASSERT_EQ(ReadLine(child.sync_fd), "ready");
  ::kill(child.pid, SIGINT);  // stays ignored
  ::kill(child.pid, SIGTERM);
  const int status = WaitChild(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(ReadAll(child.out_fd), "");
  ::close(child.out_fd);
}

}  // namespace
}  // namespace korvanth::util::signal

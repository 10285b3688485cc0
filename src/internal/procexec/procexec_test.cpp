#include "internal/procexec/procexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "util/signal/signal.h"
#include "util/signal_names.h"

namespace korvanth::internal::procexec {
namespace {

using std::chrono::milliseconds;

struct Output {
  std::string out, err;
};

Command Program(std::string path, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  return cmd;
}

Command Bash(const std::string& script, Output* output) {
  Command cmd = Program("bash", {"bash", "-c", script});
  cmd.stdout_sink = [output](std::string_view s) { output->out.append(s); };
  cmd.stderr_sink = [output](std::string_view s) { output->err.append(s); };
  return cmd;
}

milliseconds Since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

// True when the process has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Waits up to the time-out for a process that is not our child to end.
bool EndsWithin(pid_t pid, milliseconds timeout) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(pidfd);
  return ended;
}

TEST(ExitStatusTest, TextsAndCodes) {
  const struct {
    int wait_status;
    const char* text;
    int code;
  } kCases[] = {
      {0, "exit status 0", 0},
      {3 << 8, "exit status 3", 3},
      {SIGKILL, "signal: killed", -1},
      {SIGTERM, "signal: terminated", -1},
      {SIGINT, "signal: interrupt", -1},
      {SIGABRT | 0x80, "signal: aborted (core dumped)", -1},
      {(SIGSTOP << 8) | 0x7f, "stop signal: stopped (signal)", -1},
      {0xffff, "continued", -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ExitStatusText(c.wait_status), c.text);
    EXPECT_EQ(ExitStatus{c.wait_status}.ExitCode(), c.code) << c.text;
  }
}

TEST(RunTest, OutcomeOfTheProgram) {
  const struct {
    const char* script;
    const char* error;  // empty: success
    int code;
  } kCases[] = {
      {"true", "", 0},
      {"exit 3", "exit status 3", 3},
      {"kill -KILL $$", "signal: killed", -1},
      {"kill -TERM $$", "signal: terminated", -1},
  };
  for (const auto& c : kCases) {
    Output output;
    Command cmd = Bash(c.script, &output);
    Status st = procexec::Run(Context::Background(), &cmd);
    if (*c.error == '\0') {
      EXPECT_TRUE(st.has_value()) << c.script << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.script;
    EXPECT_EQ(st.error().message(), c.error);
    const ExitStatus* exit = st.error().As<ExitStatus>();
    ASSERT_NE(exit, nullptr) << c.script;
    EXPECT_EQ(exit->ExitCode(), c.code) << c.script;
  }
  EXPECT_TRUE(procexec::Run(Context::Background(), nullptr).has_value());
}

TEST(RunTest, StartErrors) {
  Command in_missing_dir = Program("/bin/sh");
  in_missing_dir.dir = "/nonexistent-kv";
  Command nul_in_env = Program("/bin/sh");
  nul_in_env.env = std::vector<std::string>{std::string("A=\0", 3)};
  const struct {
    Command cmd;
    const char* error;
  } kCases[] = {
      {Program(""), "exec: no command"},
      {Program("no-such-program-kv"),
       "exec: \"no-such-program-kv\": executable file not found in $PATH"},
      {in_missing_dir, "chdir /nonexistent-kv: no such file or directory"},
      {Program("/etc/passwd"), "fork/exec /etc/passwd: permission denied"},
      {Program("/bin/sh", {"sh", "-c", std::string("echo a\0b", 8)}),
       "fork/exec /bin/sh: invalid argument"},
      {nul_in_env, "exec: environment variable contains NUL"},
  };
  for (const auto& c : kCases) {
    Status st = procexec::Run(Context::Background(), &c.cmd);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().As<ExitStatus>(), nullptr);
  }
}

TEST(RunTest, InputEnvironmentAndDirectory) {
  Output output;
  Command cmd = Bash("cat; echo \"$A\"; pwd", &output);
  cmd.stdin_data = "in\n";
  cmd.env = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin", "A=2"};
  cmd.dir = "/tmp";
  ASSERT_TRUE(procexec::Run(Context::Background(), &cmd).has_value());
  EXPECT_EQ(output.out, "in\n2\n/tmp\n");

  // A child that does not read a large input ends the run normally: the
  // failed write costs neither a SIGPIPE nor a hang.
  Output ignored;
  Command quits = Bash("head -c 3", &ignored);
  quits.stdin_data = std::string(1 << 20, 'x');
  EXPECT_TRUE(procexec::Run(Context::Background(), &quits).has_value());
  EXPECT_EQ(ignored.out, "xxx");
}

TEST(RunTest, BothPipesDrainTogether) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  Output output;
  Command cmd = Bash("head -c 1048576 /dev/zero >&2; echo out", &output);
  Status st = procexec::Run(ctx, &cmd);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(output.err.size(), 1048576u);
  EXPECT_EQ(output.out, "out\n");
}

TEST(RunTest, ChildGetsEmptyMaskAndDefaultDispositions) {
  // The runner resets its own copy of the list; it must be the one the
  // terminal-signal layer takes over.
  EXPECT_TRUE(std::ranges::equal(util::kHandledSignals, util::signal::kHandledSignals));
  // A process set up as the program is: terminal signals blocked and handled,
  // SIGPIPE and SIGQUIT ignored besides.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    util::signal::BlockTerminalSignals();
    Context ctx = util::signal::HandleTerminalContext();
    Output output;
    Command cmd = Bash("grep -E '^Sig(Blk|Ign)' /proc/$$/status", &output);
    Status st = procexec::Run(ctx, &cmd);
    const std::string text = st ? output.out : st.error().message();
    [[maybe_unused]] ssize_t n = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(report[0]);
  int status;
  ::waitpid(middle, &status, 0);
  // Only the signals the program itself changes must be back to default: a
  // disposition ignored by whoever started the tests is inherited as it is.
  const std::string ign_prefix = "SigIgn:\t";
  const size_t ign = text.find(ign_prefix);
  ASSERT_NE(ign, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, ign), "SigBlk:\t0000000000000000\n");
  const unsigned long long ignored =
      std::stoull(text.substr(ign + ign_prefix.size(), 16), nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD}) {
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " ignored: " << text;
  }
}

// Each script prints "finished" if its sleep ever ends: a group left
// running (or, at once, one left for the grace of an hour) lets it, so its
// absence shows that the group was stopped.
TEST(TerminationTest, CancellationStopsTheGroup) {
  const struct {
    const char* name;
    const char* script;
    Duration grace;
    bool kill_at_once;
    milliseconds at_least;
    int kills;  // calls of on_kill
  } kCases[] = {
      // Dies of SIGTERM: no need to wait out the (default) grace.
      {"plain", "echo ready; sleep 30; echo finished", Duration::zero(), false, milliseconds(0), 0},
      // Ignores SIGTERM, as does its sleep: killed when the grace ends.
      {"trap", "trap '' TERM; echo ready; sleep 30; echo finished", milliseconds(300), false,
       milliseconds(300), 1},
      // Killed at once on cancellation, whatever the grace.
      {"trap, killed at once", "trap '' TERM; echo ready; sleep 30; echo finished",
       std::chrono::hours(1), true, milliseconds(0), 1},
  };
  for (const auto& c : kCases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Output output;
    Command cmd = Bash(c.script, &output);
    cmd.kill_at_once_on_cancel = c.kill_at_once;
    int kills = 0;
    cmd.on_kill = [&kills] { ++kills; };
    SteadyClock::time_point canceled_at;
    cmd.stdout_sink = [&, cancel = cancel](std::string_view s) {
      output.out.append(s);
      canceled_at = SteadyClock::now();
      cancel();
    };
    Status st = RunWithGrace(ctx, &cmd, c.grace);
    const milliseconds took = Since(canceled_at);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), "context canceled") << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_EQ(output.out, "ready\n") << c.name;
    EXPECT_EQ(kills, c.kills) << c.name;
  }

  // A context that has already ended still starts the child, and stops it.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  Output output;
  Command cmd = Bash("sleep 30; echo finished", &output);
  Status st = procexec::Run(done, &cmd);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_EQ(output.out, "");
}

// Killing at once is for a cancelled caller; a time-out keeps the grace.
// The deadline is on a clock of the test's own, reached once the child
// ignores SIGTERM: a deadline on the wall clock could pass before it does.
TEST(TerminationTest, TimeOutKeepsTheGraceWhenCancellationKillsAtOnce) {
  testing::FakeClock clock;
  clock.Advance(SteadyClock::now().time_since_epoch());
  auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), clock), std::chrono::hours(1));
  Output output;
  Command cmd = Bash("trap '' TERM; echo ready; sleep 30", &output);
  cmd.kill_at_once_on_cancel = true;
  int kills = 0;
  cmd.on_kill = [&kills] { ++kills; };
  SteadyClock::time_point timed_out_at;
  cmd.stdout_sink = [&](std::string_view s) {
    output.out.append(s);
    timed_out_at = SteadyClock::now();
    clock.Advance(std::chrono::hours(1));
  };
  Status st = RunWithGrace(ctx, &cmd, milliseconds(700));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded)) << st.error().message();
  EXPECT_GE(Since(timed_out_at), milliseconds(700));
  EXPECT_EQ(output.out, "ready\n");
  EXPECT_EQ(kills, 1);
}

// The child writes "0" to the given cgroup file before its program runs
// (any writable file shows the write); a descriptor it cannot write to is a
// start error and leaves no child.
TEST(RunTest, ChildJoinsTheCgroupBeforeItsProgram) {
  char path[] = "/tmp/kv-procexec-cgroup-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Output output;
  Command cmd = Bash("ls /proc/self/fd | wc -l", &output);
  cmd.cgroup_join_fd = fd;
  Status st = procexec::Run(Context::Background(), &cmd);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::ifstream in(path);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "0");
  ::close(fd);

  const int read_only = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  Command refused = Bash("echo ran", &output);
  refused.cgroup_join_fd = read_only;
  output.out.clear();
  st = procexec::Run(Context::Background(), &refused);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "join cgroup: bad file descriptor");
  EXPECT_EQ(output.out, "");
  ::close(read_only);
  ::unlink(path);
}

TEST(TerminationTest, TimeOutKillsGrandchildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1500));
  Output output;
  // The grandchild would report its own end; killed with its group, it
  // never does.
  Command cmd = Bash("(sleep 120; echo finished) & echo $!; wait", &output);
  Status st = RunWithGrace(ctx, &cmd, milliseconds(500));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  ASSERT_FALSE(output.out.empty());
  EXPECT_EQ(output.out.find("finished"), std::string::npos) << output.out;
  const pid_t grandchild = std::stoi(output.out);
  // Killed with its group; on a loaded machine it may take a moment to go,
  // far less than the two minutes of its sleep.
  EXPECT_TRUE(EndsWithin(grandchild, std::chrono::seconds(60))) << grandchild;
}

TEST(TerminationTest, DescendantHoldingThePipesDoesNotHoldTheRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Output output;
  // The descendant leaves the group (and the session) and keeps both pipes.
  Command cmd = Bash("setsid sh -c 'echo $$; exec sleep 30' & wait", &output);
  cmd.kill_wait = milliseconds(300);
  cmd.stdout_sink = [&, cancel = cancel](std::string_view s) {
    output.out.append(s);
    if (s.find('\n') != std::string_view::npos) cancel();
  };
  const auto start = SteadyClock::now();
  Status st = RunWithGrace(ctx, &cmd, milliseconds(100));
  const milliseconds took = Since(start);
  ASSERT_FALSE(output.out.empty());
  const pid_t outsider = std::stoi(output.out);
  EXPECT_FALSE(Ended(outsider));
  ::kill(outsider, SIGKILL);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled));
  // The run did not wait for the descendant's pipes: it is still alive
  // (checked above), and the run gave the group its grace and wait first.
  EXPECT_GE(took, milliseconds(400));
}

TEST(RunTest, ParentDeathKillsTheChild) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The runner's process ends while the child runs: the child must follow.
    Command cmd = Program("bash", {"bash", "-c", "echo $$; exec sleep 30"});
    cmd.stdout_sink = [&](std::string_view s) {
      [[maybe_unused]] ssize_t n = ::write(report[1], s.data(), s.size());
      ::_exit(0);
    };
    (void)procexec::Run(Context::Background(), &cmd);
    ::_exit(1);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  int status;
  ::waitpid(middle, &status, 0);
  ASSERT_FALSE(line.empty());
  const pid_t child = std::stoi(line);
  EXPECT_TRUE(EndsWithin(child, milliseconds(5000))) << child;
  ::kill(child, SIGKILL);
}

// The child lowers its limits, soft and hard together, before its program
// runs; a hard limit already below the value asked stays, as this process
// has it. Limits are per process: this one keeps its own.
TEST(RunTest, ChildSetsItsLimitsBeforeItsProgram) {
  struct rlimit own_queue, own_files;
  ASSERT_EQ(::getrlimit(RLIMIT_MSGQUEUE, &own_queue), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own_files), 0);
  ASSERT_GE(own_files.rlim_max, 64u);
  const struct rlimit low_queue { 4096, 4096 };
  ASSERT_EQ(::setrlimit(RLIMIT_MSGQUEUE, &low_queue), 0);
  auto limit_text = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
  };
  const std::string files_as_own =
      limit_text(own_files.rlim_cur) + " " + limit_text(own_files.rlim_max);
  const struct {
    std::vector<ResourceLimit> limits;
    std::string want;  // soft and hard open files, soft and hard queue bytes
  } kCases[] = {
      {{}, files_as_own + " 4096 4096\n"},
      {{{RLIMIT_NOFILE, 64}}, "64 64 4096 4096\n"},
      {{{RLIMIT_MSGQUEUE, 1024}}, files_as_own + " 1024 1024\n"},
      {{{RLIMIT_MSGQUEUE, 8192}}, files_as_own + " 4096 4096\n"},
      {{{RLIMIT_NOFILE, 64}, {RLIMIT_MSGQUEUE, 0}}, "64 64 0 0\n"},
  };
  for (const auto& c : kCases) {
    Output output;
    Command cmd =
        Bash("echo $(ulimit -S -n) $(ulimit -H -n) $(ulimit -S -q) $(ulimit -H -q)", &output);
    cmd.limits = c.limits;
    Status st = procexec::Run(Context::Background(), &cmd);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(output.out, c.want) << output.err;
  }
  struct rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, own_files.rlim_cur);
  EXPECT_EQ(after.rlim_max, own_files.rlim_max);
  ::setrlimit(RLIMIT_MSGQUEUE, &own_queue);  // raising it back needs the privilege
}

// Children started at once from several threads of one process each run
// their own program with their own arguments, streams and directory: the
// child side shares this process's memory until it executes its program.
TEST(RunTest, ConcurrentStartsFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kRuns = 15;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kRuns; ++i) {
          Output output;
          const std::string word = std::to_string(t) + "-" + std::to_string(i);
          Command cmd = Bash("read line; echo \"$1 $line $PWD\"; echo err-$1 >&2", &output);
          cmd.args.push_back("bash");
          cmd.args.push_back(word);
          cmd.stdin_data = "in-" + word + "\n";
          cmd.dir = "/";
          Status st = procexec::Run(Context::Background(), &cmd);
          if (!st) failures[t].push_back(word + ": " + st.error().message());
          if (output.out != word + " in-" + word + " /\n" || output.err != "err-" + word + "\n") {
            failures[t].push_back(word + ": " + output.out + "|" + output.err);
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(failures[t].empty()) << failures[t].front();
  }
}

TEST(RunTest, RunsAsAnotherIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Output output;
  Command cmd = Bash("id -u; id -g; id -G", &output);
  cmd.credentials = Credentials{65534, 65534, {100}};
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  Status st = procexec::Run(Context::Background(), &cmd);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(output.out, "65534\n65534\n65534 100\n");
  // The child's identity change left this process as it was (a child
  // sharing its memory would have made it undumpable and untraceable).
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), dumpable);
}

}  // namespace
}  // namespace korvanth::internal::procexec

// Between clone and exec the child runs only system calls on memory prepared
// before the clone: no allocation, no locks, nothing that is not
// async-signal-safe. posix_spawn cannot set a parent-death signal, resource
// limits or supplementary groups, so the child is made here with
// clone(CLONE_VM | CLONE_VFORK), as posix_spawn makes its own: a full fork
// of this process (many threads, tens of megabytes mapped) would copy page
// tables only for the child to throw them away at exec (a child that changes
// its identity is the exception, see Spawn). The child shares this
// process's memory until then, so it runs on a stack of its own, writes only
// to that stack and to errno of the suspended calling thread, and its
// functions carry no sanitizer instrumentation (which would keep state about
// the stack it runs on in memory this process shares).
#include "internal/procexec/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "util/filepath.h"
#include "util/signal_names.h"

extern char** environ;

// The child side runs in memory shared with this process, on a stack the
// sanitizers know nothing of.
#define KV_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

namespace korvanth::internal::procexec::detail {
namespace {

// Signals whose disposition a child gets back besides the ones the
// terminal-signal layer takes over: ones this process may ignore. Handlers are
// reset by exec anyway; an ignored signal would stay ignored.
constexpr std::array<int, 2> kAlsoReset{SIGPIPE, SIGCHLD};

// What the child reports through the error pipe when a step fails.
enum Step : int {
  kStepCgroup = 1,
  kStepSetgroups,
  kStepSetgid,
  kStepSetuid,
  kStepDeathSignal,
  kStepLimit,
  kStepDup,
  kStepChdir,
  kStepFds,
  kStepExec
};

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: keep the working directory
  int stdin_fd, stdout_fd, stderr_fd, error_fd;
  int cgroup_fd;  // -1: stay in this process's cgroup
  const Credentials* credentials;
  const gid_t* groups;
  size_t group_count;
  const int* pass_fds;
  size_t pass_fd_count;
  const ResourceLimit* limits;
  size_t limit_count;
  int max_fd;  // the highest descriptor number that may be open
  pid_t parent;
};

// Every descriptor above the standard streams closes at exec but the ones
// the plan passes on (which get their O_CLOEXEC cleared); the error pipe,
// already close-on-exec, stays usable until then.
KV_CHILD_SIDE bool CloseOthersAtExec(const ChildPlan& plan) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= plan.max_fd; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  for (size_t i = 0; i < plan.pass_fd_count; ++i) {
    if (plan.pass_fds[i] <= STDERR_FILENO || plan.pass_fds[i] == plan.error_fd) continue;
    if (::fcntl(plan.pass_fds[i], F_SETFD, 0) < 0) return false;
  }
  return true;
}

[[noreturn]] KV_CHILD_SIDE void ChildFail(int error_fd, int step) {
  const int report[2] = {step, errno};
  [[maybe_unused]] ssize_t n = ::write(error_fd, report, sizeof report);
  ::_exit(127);
}

// The kernel's layout of a limit (prlimit64), whatever the C library's is.
struct KernelLimit {
  std::uint64_t cur, max;
};

// Lowers each limit to its value, soft and hard, unless the hard limit is
// already lower, which then stays (what an unprivileged shell's `ulimit`
// that fails to raise it leaves).
KV_CHILD_SIDE bool SetLimits(const ChildPlan& plan) {
  for (size_t i = 0; i < plan.limit_count; ++i) {
    const ResourceLimit& limit = plan.limits[i];
    KernelLimit old;
    if (::syscall(SYS_prlimit64, 0, limit.resource, nullptr, &old) != 0) return false;
    if (old.max < limit.value) continue;
    const KernelLimit lowered{limit.value, limit.value};
    if (::syscall(SYS_prlimit64, 0, limit.resource, &lowered, nullptr) != 0) return false;
  }
  return true;
}

[[noreturn]] KV_CHILD_SIDE void ChildMain(const ChildPlan& plan) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : util::kHandledSignals) ::sigaction(sig, &dfl, nullptr);
  for (int sig : kAlsoReset) ::sigaction(sig, &dfl, nullptr);
  ::setpgid(0, 0);
  // First, while this process may still write there, and before the program
  // can start anything that would escape the count.
  if (plan.cgroup_fd >= 0 && ::write(plan.cgroup_fd, "0", 1) != 1) {
    ChildFail(plan.error_fd, kStepCgroup);
  }
  if (plan.credentials != nullptr) {
    // Raw system calls: they change only this thread, the only one there is.
    const Credentials& c = *plan.credentials;
    if (::syscall(SYS_setgroups, plan.group_count, plan.groups) < 0) {
      ChildFail(plan.error_fd, kStepSetgroups);
    }
    if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) < 0) ChildFail(plan.error_fd, kStepSetgid);
    if (::syscall(SYS_setresuid, c.uid, c.uid, c.uid) < 0) ChildFail(plan.error_fd, kStepSetuid);
  }
  // After the identity change: set before it, a process limit the new
  // identity's processes already exceed would make the exec fail, and a
  // privileged process could raise a hard limit the new identity cannot.
  if (!SetLimits(plan)) ChildFail(plan.error_fd, kStepLimit);
  // After the identity change, which would clear it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(plan.error_fd, kStepDeathSignal);
  // The parent may have ended before the signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    ChildFail(plan.error_fd, kStepDup);
  }
  if (plan.dir != nullptr && ::chdir(plan.dir) < 0) ChildFail(plan.error_fd, kStepChdir);
  if (!CloseOthersAtExec(plan)) ChildFail(plan.error_fd, kStepFds);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.error_fd, kStepExec);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The entries with one per key, the last of each kept in its place; entries
// without '=' are kept as they are.
Result<std::vector<std::string>> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  bool nul = false;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    if (HasNul(kv)) {
      nul = true;
      continue;
    }
    size_t eq = kv.find('=');
    if (eq == 0) eq = kv.find('=', 1);  // a name may begin with '='
    if (eq == std::string_view::npos) {
      if (!kv.empty()) out.emplace_back(kv);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.emplace_back(kv);
  }
  if (nul) return Fail("exec: environment variable contains NUL");
  return std::vector<std::string>(out.rbegin(), out.rend());
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A descriptor at 3 or above, so that moving the standard streams into place
// in the child never overwrites one of the others.
Result<UniqueFd> AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(SyscallError("fcntl", err));
  return UniqueFd(moved);
}

// A pipe as {read end, write end}; the end given by nonblocking_end (0 or 1)
// is made non-blocking (this side's end; the child's end stays blocking).
Result<std::pair<UniqueFd, UniqueFd>> Pipe(int nonblocking_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return Fail(SyscallError("pipe", errno));
  Result<UniqueFd> read_end = AboveStdio(fds[0]);
  if (!read_end) {
    ::close(fds[1]);
    return Fail(read_end.error());
  }
  KV_ASSIGN_OR_RETURN(UniqueFd write_end, AboveStdio(fds[1]));
  if (nonblocking_end == 0 || nonblocking_end == 1) {
    const int fd = nonblocking_end == 0 ? read_end->get() : write_end.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return std::pair<UniqueFd, UniqueFd>(std::move(*read_end), std::move(write_end));
}

Error StepError(int step, int code, const std::string& path, const std::string& dir) {
  if (step == kStepChdir) return PathError("chdir", dir, code);
  if (step == kStepCgroup) return SyscallError("join cgroup", code);
  return PathError("fork/exec", path, code);
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env_path = std::getenv("PATH");
  std::vector<std::string_view> dirs;  // an unset or empty PATH has no entries
  if (env_path != nullptr && *env_path != '\0') {
    std::string_view list = env_path;
    for (size_t colon; (colon = list.find(':')) != std::string_view::npos;) {
      dirs.push_back(list.substr(0, colon));
      list.remove_prefix(colon + 1);
    }
    dirs.push_back(list);
  }
  for (std::string_view dir : dirs) {
    const std::string full = filepath::Join({dir.empty() ? "." : dir, name});
    struct stat st;
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, full.c_str(), X_OK, AT_EACCESS) != 0) continue;
    if (!filepath::IsAbs(full)) {
      return Fail(fmt::format(
          "exec: \"{}\": cannot run executable found relative to current directory", name));
    }
    return full;
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

namespace {

// The program's texts, checked.
struct Program {
  std::string path;
  std::vector<std::string> args, env;
  std::vector<gid_t> groups;
  std::vector<ResourceLimit> limits;
};

Result<Program> Prepare(const Command& cmd) {
  if (cmd.path.empty()) return Fail("exec: no command");
  Program p;
  KV_ASSIGN_OR_RETURN(p.path, LookPath(cmd.path));
  p.args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  bool nul = HasNul(p.path) || HasNul(cmd.dir);
  for (const std::string& a : p.args) nul = nul || HasNul(a);
  if (nul) return Fail(PathError("fork/exec", p.path, EINVAL));
  KV_ASSIGN_OR_RETURN(p.env, DedupEnv(cmd.env ? *cmd.env : ProcessEnv()));
  if (cmd.credentials) p.groups = cmd.credentials->groups;
  p.limits = cmd.limits;
  return p;
}

// The child's ends of its standard streams (the null device where the command
// wants no pipe) and this side's ends.
struct Streams {
  UniqueFd null, child_in, child_out, child_err;
  UniqueFd stdin_w, stdout_r, stderr_r;

  int in() const { return child_in.valid() ? child_in.get() : null.get(); }
  int out() const { return child_out.valid() ? child_out.get() : null.get(); }
  int err() const {
    if (merged) return out();
    return child_err.valid() ? child_err.get() : null.get();
  }
  bool merged = false;  // standard error shares the standard output pipe
};

Result<Streams> MakeStreams(const Command& cmd) {
  Streams s;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(PathError("open", "/dev/null", errno));
  KV_ASSIGN_OR_RETURN(s.null, AboveStdio(null_fd));
  if (cmd.stdin_data) {
    KV_ASSIGN_OR_RETURN(auto p, Pipe(1));
    s.child_in = std::move(p.first);
    s.stdin_w = std::move(p.second);
  }
  if (cmd.stdout_sink) {
    KV_ASSIGN_OR_RETURN(auto p, Pipe(0));
    s.stdout_r = std::move(p.first);
    s.child_out = std::move(p.second);
  }
  if (cmd.merge_stderr) {
    s.merged = true;
  } else if (cmd.stderr_sink) {
    KV_ASSIGN_OR_RETURN(auto p, Pipe(0));
    s.stderr_r = std::move(p.first);
    s.child_err = std::move(p.second);
  }
  return s;
}

// The highest descriptor number this process may hold, read before the fork.
int MaxFd() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65535;
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) - 1;
}

// The child's own stack, with an inaccessible page below it so that an
// overflow faults instead of writing into this process's memory.
class ChildStack {
 public:
  static constexpr size_t kSize = 128 * 1024;

  ChildStack() {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, page_ + kSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<char*>(map);
    ::mprotect(base_, page_, PROT_NONE);
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, page_ + kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool valid() const { return base_ != nullptr; }
  // Stacks grow down on every architecture this runs on.
  void* top() const { return base_ + page_ + kSize; }

 private:
  char* base_ = nullptr;
  size_t page_ = 0;
};

KV_CHILD_SIDE int ChildEntry(void* plan) { ChildMain(*static_cast<const ChildPlan*>(plan)); }

// Starts the child that runs the plan; -1 with errno on failure.
pid_t Spawn(const ChildPlan& plan) {
  ChildStack stack;
  if (!stack.valid()) return -1;
  // No handler of this process may run in the child before it has reset the
  // dispositions (it would run on this process's memory): the child starts
  // with everything blocked.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  // A child that takes another identity gets a copy of the memory instead:
  // the identity change would mark the shared memory, and with it this
  // process, as not to be dumped or traced.
  const int flags = plan.credentials != nullptr ? SIGCHLD : CLONE_VM | CLONE_VFORK | SIGCHLD;
  const pid_t pid = ::clone(ChildEntry, stack.top(), flags, const_cast<ChildPlan*>(&plan));
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid > 0) ::setpgid(pid, pid);  // also here: the group exists before anyone signals it
  errno = clone_errno;
  return pid;
}

// Waits until the child has executed its program (the error pipe closes) or
// reported the step that failed; a failed child is reaped.
Status AwaitExec(pid_t pid, const UniqueFd& error_r, const Program& program, const Command& cmd) {
  int report[2];
  ssize_t n;
  do {
    n = ::read(error_r.get(), report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof report)) {
    return Fail(PathError("fork/exec", program.path, EPIPE));
  }
  return Fail(StepError(report[0], report[1], program.path, cmd.dir));
}

}  // namespace

Result<Started> Start(const Command& cmd) {
  KV_ASSIGN_OR_RETURN(Program program, Prepare(cmd));
  KV_ASSIGN_OR_RETURN(Streams streams, MakeStreams(cmd));
  KV_ASSIGN_OR_RETURN(auto error_pipe, Pipe(-1));
  std::vector<char*> argv = Pointers(program.args);
  std::vector<char*> envp = Pointers(program.env);
  const ChildPlan plan{
      .path = program.path.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
      .stdin_fd = streams.in(),
      .stdout_fd = streams.out(),
      .stderr_fd = streams.err(),
      .error_fd = error_pipe.second.get(),
      .cgroup_fd = cmd.cgroup_join_fd,
      .credentials = cmd.credentials ? &*cmd.credentials : nullptr,
      .groups = program.groups.data(),
      .group_count = program.groups.size(),
      .pass_fds = cmd.pass_fds.data(),
      .pass_fd_count = cmd.pass_fds.size(),
      .limits = program.limits.data(),
      .limit_count = program.limits.size(),
      .max_fd = MaxFd(),
      .parent = ::getpid(),
  };
  const pid_t pid = Spawn(plan);
  if (pid < 0) return Fail(PathError("fork/exec", program.path, errno));
  error_pipe.second.Reset();
  KV_RETURN_IF_ERROR(AwaitExec(pid, error_pipe.first, program, cmd));
  Started started;
  started.pid = pid;
  started.stdin_w = std::move(streams.stdin_w);
  started.stdout_r = std::move(streams.stdout_r);
  started.stderr_r = std::move(streams.stderr_r);
  return started;  // the child's ends close with streams
}

}  // namespace korvanth::internal::procexec::detail

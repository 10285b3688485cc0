// Between fork and exec the child runs only system calls on memory prepared
// before the fork: no allocation, no locks, nothing that is not
// async-signal-safe.
#include "executor/ipc/child_backend.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "executor/handler.h"
#include "executor/ipc/client.h"
#include "executor/ipc/frame.h"
#include "executor/ipc/server.h"
#include "internal/procexec/procexec.h"
#include "util/channel.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/signal_names.h"
#include "util/text.h"

// ProcessEnvironment copies this into strings before the fork, so the child never reads it.
extern char** environ;

namespace korvanth::executor {
namespace {

constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(10);
// Close spends this twice, first on the client and then on the wait after SIGTERM, so with 5
// seconds the SIGKILL comes after about 10.
constexpr Duration kDefaultShutdownGrace = std::chrono::seconds(5);
// The descriptor the child finds its connection on.
constexpr int kChildConnFd = 3;

// ---- spawning ----

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  // The pointers borrow from locals of Spawn. They hold in the child because fork copies the
  // memory, and nothing may change those locals before the fork.
  const char* path;
  char* const* argv;
  char* const* envp;
  // Spawn's callers pass these through AboveSlots, so each lies above 3 and no dup2 onto 0 to 3
  // hits one still needed.
  int stdin_fd, null_out_fd, conn_fd, error_fd;
  // Parent directory first, because mkdir creates one level at a time.
  const char* log_dirs[2];
  const char* log_path;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t group_count;
  // Taken before the fork; the child compares it with getppid() to notice that its parent has
  // already gone.
  pid_t parent;
};

// Reports the errno of the call that just failed, so nothing that could change errno may run in
// between. Spawn reads the value from the pipe and turns it into its own error.
[[noreturn]] void ChildFail(int error_fd) {
  const int code = errno;
  [[maybe_unused]] ssize_t n = ::write(error_fd, &code, sizeof code);
  ::_exit(127);
}

// Turns the forked copy into the delegated user's process and executes the program. It never
// returns: it either becomes the new program or exits with 127. The order of the steps matters,
// since each identity change removes rights that the one before it needed.
[[noreturn]] void ChildMain(const ChildPlan& plan) {
  // All signals are still blocked here. One that arrives meanwhile stays pending and meets the
  // default action once the mask is cleared, not a handler copied from the parent.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : util::kHandledSignals) ::sigaction(sig, &dfl, nullptr);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ::setpgid(0, 0);
  // Raw system calls: they change only this thread, the only one there is.
  if (::syscall(SYS_setgroups, plan.group_count, plan.groups) < 0) ChildFail(plan.error_fd);
  // Groups come before the user: after setresuid has given up root, the kernel would refuse to
  // change them.
  if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) < 0) ChildFail(plan.error_fd);
  if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) < 0) ChildFail(plan.error_fd);
  // After the identity change, which would clear it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(plan.error_fd);
  // A parent that died before the prctl call sends no death signal, so the child would live on
  // alone; a changed parent PID reveals that.
  if (::getppid() != plan.parent) ::_exit(127);
  // The log is opened as the user, in directories of the user's own: no
  // other account can plant the file or a link in its place.
  for (const char* dir : plan.log_dirs) ::mkdir(dir, 0700);
  int log_fd = ::open(plan.log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A log that cannot be opened does not stop the start; stderr then goes to /dev/null.
  if (log_fd < 0) log_fd = plan.null_out_fd;
  // A copy made by dup2 does not carry the close-on-exec flag, so these four stay open across the
  // exec while their flagged originals close.
  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.null_out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(log_fd, STDERR_FILENO) < 0 || ::dup2(plan.conn_fd, kChildConnFd) < 0) {
    ChildFail(plan.error_fd);
  }
  // The signal mask survives an exec. Without this the new program would start with every signal
  // blocked and ignore SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  // Reached only when execve failed, as it does not return on success.
  ChildFail(plan.error_fd);
}

// A descriptor above the child's connection slot, so that moving the
// descriptors into place in the child never overwrites another of them.
Result<UniqueFd> AboveSlots(int fd) {
  // A caller may pass the result of open() directly, so errno must still be that call's when this
  // runs.
  if (fd < 0) return Fail(SyscallError("open", errno));
  if (fd > kChildConnFd) return UniqueFd(fd);
  // Asks for the lowest free descriptor from 4 up: 2 may become 4, while a 7 was returned
  // unchanged above. The original is closed even if this fails, so the caller has given it up in
  // either case.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kChildConnFd + 1);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(SyscallError("fcntl", err));
  return UniqueFd(moved);
}

// The pointers lead into the strings' own storage: the vector must outlive the result and must not
// change meanwhile. The closing null ends the array for execve.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct ChildFds {
  UniqueFd stdin_null, out_null, conn;
};

// Starts the child; returns its pid once it has executed the program.
Result<pid_t> Spawn(const std::string& exe, std::vector<std::string> env,
                    const Principal& principal, const ChildFds& fds) {
  // The 3 in the last argument is kChildConnFd written as text; the two must change together.
  std::vector<std::string> args = {exe, "executor", "serve", "--fd=3"};
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const std::vector<gid_t> groups(principal.groups.begin(), principal.groups.end());
  const std::string dir1 = filepath::Join({principal.home_dir, ".korvanth"});
  const std::string dir2 = filepath::Join({dir1, "logs"});
  const std::string log = filepath::Join({principal.home_dir, kChildStderrLog});
  int pipe_fds[2];
  // Close-on-exec makes this pipe the success signal: a working exec closes the child's end
  // without a byte written.
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return Fail(SyscallError("pipe", errno));
  UniqueFd error_r(pipe_fds[0]);
  KV_ASSIGN_OR_RETURN(UniqueFd error_w, AboveSlots(pipe_fds[1]));
  const ChildPlan plan{
      .path = exe.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .stdin_fd = fds.stdin_null.get(),
      .null_out_fd = fds.out_null.get(),
      .conn_fd = fds.conn.get(),
      .error_fd = error_w.get(),
      .log_dirs = {dir1.c_str(), dir2.c_str()},
      .log_path = log.c_str(),
      .uid = principal.uid,
      .gid = principal.gid,
      .groups = groups.data(),
      .group_count = groups.size(),
      .parent = ::getpid(),
  };
  // No handler of this process may run in the child before it has reset
  // the dispositions: the child starts with everything blocked.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  // Parent and child both call setpgid afterwards, so the group exists whichever of them runs
  // first, and later kills can address it.
  const pid_t pid = ::fork();
  if (pid == 0) ChildMain(plan);
  // Saved at once, before restoring the mask can disturb it.
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(PathError("fork/exec", exe, fork_errno));
  ::setpgid(pid, pid);
  // The parent's write end has to go, or the read below would never see the end of the pipe.
  error_w.Reset();
  int code = 0;
  ssize_t n;
  do {
    n = ::read(error_r.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // After a successful exec the read returns 0. A full int is the errno of the step that failed,
  // for example 2 (ENOENT) when the program does not exist.
  if (n <= 0) return pid;
  // The failed child is reaped here, because no Subprocess will exist to do it.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Fail(PathError("fork/exec", exe, n == sizeof code ? code : EPIPE));
}

// ---- the started child ----

class Subprocess final : public Executor {
 public:
  // Takes over a running child and is from then on the one to reap it. A waiter thread collects
  // the exit status and puts it into exit_slot_, where Wait or Close takes it; done_ then releases
  // whoever still waits. ops_ is built from client_, so the member order matters.
  Subprocess(pid_t pid, std::shared_ptr<Client> client, Spec spec, Duration grace)
      : pid_(pid),
        client_(std::move(client)),
        ops_(NewClientOperations(client_)),
        spec_(std::move(spec)),
        grace_(grace),
        exit_slot_(Channel<int>::Make(1)) {
    // The thread starts last, when the members it uses are ready.
    std::tie(done_, raise_done_) = WithCancel(Context::Background());
    waiter_ = std::jthread([this] { AwaitChild(); });
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess() override {
    (void)Close(Context::Background());
    // Assigning an empty jthread joins the old one, so the thread ends while the mutex and the
    // channel it uses still exist.
    waiter_ = {};  // the child has been killed if it had not ended
  }

  std::shared_ptr<executor::Operations> Operations() override { return ops_; }

  // Ends the child in stages: close the connection, SIGTERM to the group, then SIGKILL if it
  // outlasts the grace. The caller's context is not used, so a cancelled one cannot cut this
  // short.
  Status Close(const Context&) override {
    // Held throughout, so a second caller returns only after the first has finished.
    std::lock_guard close_lock(close_mu_);
    if (closed_.exchange(true)) return {};
    auto [close_ctx, cancel] = WithTimeout(Context::Background(), grace_);
    (void)client_->Close(close_ctx);
    cancel();
    // False means that the child has already ended; its status then stays in the slot unless a
    // Wait has taken it.
    if (Signal(SIGTERM, /*also_pid=*/false)) {
      auto ended = exit_slot_->RecvUntil(Context::Background(), SteadyClock::now() + grace_);
      if (ended.status == RecvStatus::kTimeout) Signal(SIGKILL, /*also_pid=*/true);
    }
    // Raised after the child's end or the SIGKILL, so a Wait released by it reports success even
    // though the child was killed by a signal.
    raise_done_();
    return {};
  }

  Status Wait(const Context& ctx) override {
    for (;;) {
      // The cases follow the order of this list: 0 is done, 1 the exit status, 2 the caller's
      // context.
      switch (WaitAny({&done_.Done(), exit_slot_.get(), &ctx.Done()}).value_or(0)) {
        case 0:
          return {};
        case 1: {
          auto got = exit_slot_->TryRecv();
          if (!got) continue;  // Close took it; its done signal follows
          // The status can be taken only once. Raising done releases other waiters, which then
          // return success; only this one reports a failing exit.
          raise_done_();
          if (*got == 0) return {};
          return Fail(internal::procexec::ExitStatusText(*got));
        }
        default:
          return Fail(*ctx.Err());
      }
    }
  }

 private:
  // Waits for the child's end without reaping it, then records and reaps it
  // under the lock the signal senders take: no signal can reach a reused PID.
  void AwaitChild() {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      // The child is known to have ended, so waitpid returns at once and signal senders are held
      // up only briefly.
      std::lock_guard lock(reap_mu_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
    }
    (void)exit_slot_->TrySend(status);
  }

  // Signals the child's group (and the child itself) while it has not been
  // reaped; false once it has ended.
  bool Signal(int sig, bool also_pid) {
    // Until the flag is set the PID still belongs to this child, even as a zombie, so the kill
    // cannot reach a stranger.
    std::lock_guard lock(reap_mu_);
    if (exited_) return false;
    ::kill(-pid_, sig);  // a group that is gone is no failure
    if (also_pid) ::kill(pid_, sig);
    return true;
  }

  const pid_t pid_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<executor::Operations> ops_;
  const Spec spec_;
  const Duration grace_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
  // Room for one status, so the waiter thread never blocks on delivery.
  std::shared_ptr<Channel<int>> exit_slot_;
  std::mutex reap_mu_;
  bool exited_ = false;  // guarded by reap_mu_
  Context done_;
  CancelFunc raise_done_;
  std::jthread waiter_;
};

// ---- the handshake ----

Status CheckReady(const Result<v1::Frame>& got, const Principal& want) {
  // Checks run from the outside in: the read, the protocol version, the message type, then the
  // identity. Unlike CheckHello, zero is no wildcard here; the values must match exactly.
  if (!got) return Fail(Error::Wrap("read ready", got.error()));
  KV_RETURN_IF_ERROR(CheckVersion(*got));
  if (!got->has_ready()) return Fail(fmt::format("expected Ready, got {}", BodyTypeName(*got)));
  const v1::Ready& ready = got->ready();
  if (ready.uid() != want.uid || ready.gid() != want.gid) {
    return Fail(fmt::format(
        "identity mismatch: child reported uid={} gid={}; want uid={} gid={} (refusing to proceed)",
        ready.uid(), ready.gid(), want.uid, want.gid));
  }
  if (ready.home() != want.home_dir) {
    return Fail(fmt::format("home mismatch: child reported {}; want {} (refusing to proceed)",
                            Quote(ready.home()), Quote(want.home_dir)));
  }
  return {};
}

// Sends Hello and judges the answer, which a separate thread reads from the socket: a blocking
// read would not notice the time limit or a cancelled context. On failure the caller has to end
// the child.
Status Handshake(const Context& ctx, int fd, const Spec& spec, Duration timeout,
                 Channel<Result<v1::Frame>>& answer) {
  const Principal& p = spec.policy.principal;
  v1::Frame hello;
  hello.set_protocol_version(kProtocolVersion);
  v1::Hello* h = hello.mutable_hello();
  h->set_execution_id(spec.id);
  h->set_expected_uid(p.uid);
  h->set_expected_gid(p.gid);
  h->set_expected_home(p.home_dir);
  h->set_handler_config(spec.handler_cfg.raw);
  if (auto ok = WriteFrame(fd, &hello); !ok) return Fail(Error::Wrap("send hello", ok.error()));
  // Derived from the caller's context, so whichever ends first stops the wait. The limit covers
  // the answer, not the sending of Hello.
  auto [limit, cancel] = WithTimeout(ctx, timeout);
  auto got = answer.Recv(limit);
  cancel();
  if (!got) return Fail(limit.Err().value_or(Error(util::kDeadlineExceeded)));
  KV_RETURN_IF_ERROR(CheckReady(*got, p));
  const v1::Ready& ready = (*got)->ready();
  util::logging::New("executor")
      ->Infow("executor identity handshake verified", "execution_id", spec.id, "actual_uid",
              ready.uid(), "actual_gid", ready.gid(), "actual_home", ready.home(), "expected_uid",
              p.uid, "expected_gid", p.gid);
  return {};
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// ---- the child's own identity ----

struct Identity {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;
  std::string username, home;
};

// Asks the system who this process is instead of trusting the Hello message, which is only
// compared with the result afterwards.
Result<Identity> OwnIdentity() {
  Identity me{.uid = ::getuid(), .gid = ::getgid(), .groups = {}, .username = {}, .home = {}};
  if (me.uid == 0) return Fail("refusing UID 0");
  // The first call only counts; the second fills a buffer of that size.
  const int count = ::getgroups(0, nullptr);
  // A failed count is -1, which would become a huge size if converted directly; the error itself
  // is returned just below.
  std::vector<gid_t> ids(static_cast<size_t>(std::max(count, 0)));
  if (count < 0 || ::getgroups(count, ids.data()) < 0) {
    return Fail(Error::Wrap("getgroups", ErrnoError(errno)));
  }
  for (gid_t id : ids) {
    if (std::find(me.groups.begin(), me.groups.end(), id) == me.groups.end()) {
      me.groups.push_back(id);
    }
  }
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles, from 16384 to 32768 and on. The
  // error number is the return value, not errno.
  while ((rc = ::getpwuid_r(me.uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return Fail(Error::Wrap("lookup self", ErrnoError(rc)));
  // A return of 0 with no entry means that the user is unknown, which is not a lookup error.
  if (found == nullptr) {
    return Fail(Error::Wrap("lookup self", Error(fmt::format("unknown userid {}", me.uid))));
  }
  if (pw.pw_dir == nullptr || *pw.pw_dir == '\0') return Fail("NSS returned empty home");
  me.username = pw.pw_name;
  // Cleaned as the controller cleans its expectation, so an account whose
  // home field ends in "/" can still be delegated.
  me.home = filepath::Clean(pw.pw_dir);
  return me;
}

// A zero id or an empty home means that the controller stated no expectation, and that check is
// skipped.
Status CheckHello(const v1::Hello& hello, const Identity& me) {
  if (hello.expected_uid() != 0 && hello.expected_uid() != me.uid) {
    return Fail(fmt::format("identity mismatch: controller expected uid={}, we are uid={}",
                            hello.expected_uid(), me.uid));
  }
  if (hello.expected_gid() != 0 && hello.expected_gid() != me.gid) {
    return Fail(fmt::format("identity mismatch: controller expected gid={}, we are gid={}",
                            hello.expected_gid(), me.gid));
  }
  if (!hello.expected_home().empty() && hello.expected_home() != me.home) {
    return Fail(fmt::format("identity mismatch: controller expected home={}, we have home={}",
                            Quote(hello.expected_home()), Quote(me.home)));
  }
  return {};
}

Result<v1::Hello> ReadHello(int fd) {
  KV_ASSIGN_OR_RETURN(v1::Frame frame, ReadFrame(fd));
  KV_RETURN_IF_ERROR(CheckVersion(frame));
  if (!frame.has_hello()) return Fail(fmt::format("expected Hello, got {}", BodyTypeName(frame)));
  return frame.hello();
}

}  // namespace

// Keeps the parent's variables that are on the allowlist, in their order, and adds the three
// identity variables whether or not the list names them.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& parent,
                                          const std::vector<std::string>& allowlist,
                                          const Principal& principal) {
  // The principal's identity is set below, once: an inherited HOME before
  // it would be the one getenv finds, and the child would work in the
  // controller's home.
  static constexpr std::string_view kIdentity[] = {"HOME", "USER", "LOGNAME"};
  std::vector<std::string> env;
  for (const std::string& entry : parent) {
    const size_t eq = entry.find('=');
    // Skips entries without "=" and those with an empty name, such as "=x".
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    if (std::find(std::begin(kIdentity), std::end(kIdentity), name) != std::end(kIdentity)) {
      continue;
    }
    // The first entry of a name wins, as with getenv: of A=1 and A=2 only A=1 is passed on.
    const bool seen = std::any_of(env.begin(), env.end(), [&](const std::string& kept) {
      return std::string_view(kept).substr(0, kept.find('=')) == name;
    });
    if (!seen && std::find(allowlist.begin(), allowlist.end(), name) != allowlist.end()) {
      env.push_back(entry);
    }
  }
  env.push_back("HOME=" + principal.home_dir);
  env.push_back("USER=" + principal.username);
  env.push_back("LOGNAME=" + principal.username);
  return env;
}

ProcessFactory::ProcessFactory(ProcessConfig config, std::string exe)
    : config_(std::move(config)), exe_(std::move(exe)) {}

Result<std::unique_ptr<ProcessFactory>> NewProcessFactory(ProcessConfig config) {
  std::string exe = config.exe;
  if (exe.empty()) {
    char buf[PATH_MAX];
    // readlink writes no closing zero, so the returned length marks the end of the path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
      return Fail(
          Error::Wrap("resolve executable", PathError("readlink", "/proc/self/exe", errno)));
    }
    exe.assign(buf, static_cast<size_t>(n));
  }
  struct stat st;
  if (::stat(exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("executable not usable: {}", exe));
  }
  // Zero and negative durations both select the default.
  if (config.handshake_timeout <= Duration::zero()) {
    config.handshake_timeout = kDefaultHandshakeTimeout;
  }
  if (config.shutdown_grace <= Duration::zero()) config.shutdown_grace = kDefaultShutdownGrace;
  return std::make_unique<ProcessFactory>(std::move(config), std::move(exe));
}

// Starts the child, proves its identity and only then hands out an executor. Until the handshake
// has succeeded this function owns the process and the socket, so each failure after the spawn has
// to end and reap the child here.
Result<std::unique_ptr<Executor>> ProcessFactory::Start(const Context& ctx, const Spec& spec) {
  const Principal& principal = spec.policy.principal;
  if (spec.policy.backend != kBackendProcess) {
    return Fail("process factory requires BackendProcess policy");
  }
  if (principal.uid == 0) return Fail("refusing to spawn subprocess as UID 0");
  if (!principal.home_dir.starts_with('/')) return Fail("subprocess requires absolute HomeDir");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    return Fail(Error::Wrap("socketpair", ErrnoError(errno)));
  }
  UniqueFd parent_end(pair[0]);
  ChildFds fds;
  KV_ASSIGN_OR_RETURN(fds.conn, AboveSlots(pair[1]));
  auto stdin_null = AboveSlots(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!stdin_null) {
    return Fail(Error::Wrap("open /dev/null for child stdin", stdin_null.error()));
  }
  fds.stdin_null = std::move(*stdin_null);
  auto out_null = AboveSlots(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!out_null) return Fail(Error::Wrap("start subprocess", out_null.error()));
  fds.out_null = std::move(*out_null);

  const std::vector<std::string>& allow =
      config_.env_allowlist ? *config_.env_allowlist : kDefaultEnvAllowlist;
  auto pid = Spawn(exe_, ChildEnvironment(ProcessEnvironment(), allow, principal), principal, fds);
  if (!pid) return Fail(Error::Wrap("start subprocess", pid.error()));
  // With the child's socket end still open in this process, the reader would never see the end of
  // the stream when the child dies.
  fds = ChildFds{};  // the child holds its own copies now

  auto answer = Channel<Result<v1::Frame>>::Make(1);
  // The thread borrows the bare descriptor, so parent_end must stay open until the join. The
  // channel is shared and has room for the one frame it sends.
  std::jthread reader([fd = parent_end.get(), answer] { (void)answer->TrySend(ReadFrame(fd)); });
  Status shook = Handshake(ctx, parent_end.get(), spec, config_.handshake_timeout, *answer);
  if (!shook) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    ::shutdown(parent_end.get(), SHUT_RDWR);
    // The shutdown has unblocked the read, so the join cannot hang; closing the socket earlier
    // could let its number be reused under the reader.
    reader.join();
    parent_end.Reset();
    int status;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::Wrap("executor handshake", shook.error()));
  }
  // The frame has already arrived, so this is quick. It must come before the client takes the
  // socket, or two readers would share one stream.
  reader.join();
  return std::unique_ptr<Executor>(std::make_unique<Subprocess>(
      *pid, NewClient(std::move(parent_end)), spec, config_.shutdown_grace));
}

// The child's side of the handshake. Ready is sent only after the identity matches and the handler
// has been built, so the controller never gets an executor that cannot work. An earlier failure
// returns and closes the connection, which the controller sees as a failed read.
Status ServeChild(UniqueFd conn) {
  auto hello = ReadHello(conn.get());
  if (!hello) return Fail(Error::Wrap("read hello", hello.error()));
  auto me = OwnIdentity();
  if (!me) return Fail(Error::Wrap("resolve identity", me.error()));
  KV_RETURN_IF_ERROR(CheckHello(*hello, *me));
  auto handler = NewExecutorHandlerFromConfig(hello->handler_config());
  if (!handler) return Fail(Error::Wrap("construct executor handler", handler.error()));
  // The server takes over the connection, so Ready has to go out through it.
  Server server(std::move(conn), *handler);
  v1::Ready ready;
  ready.set_pid(::getpid());
  ready.set_uid(me->uid);
  ready.set_gid(me->gid);
  for (uint32_t g : me->groups) ready.add_groups(g);
  ready.set_home(me->home);
  if (auto ok = server.WriteReady(ready); !ok) return Fail(Error::Wrap("write ready", ok.error()));
  return server.Run(Context::Background());
}

}  // namespace korvanth::executor

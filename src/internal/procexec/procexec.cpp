#include "internal/procexec/procexec.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/procexec/spawn.h"
#include "util/fileio.h"
#include "util/scope.h"
#include "util/signal_names.h"

namespace korvanth::internal::procexec {
namespace {

// A wake-up descriptor for poll. Shared with callbacks that may still be
// running on another thread after their registration ended.
class Event {
 public:
  static Result<std::shared_ptr<Event>> Make() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(SyscallError("eventfd", errno));
    return std::make_shared<Event>(UniqueFd(fd));
  }
  explicit Event(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  void Signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  UniqueFd fd_;
};

// Keeps SIGPIPE from ending the process while this thread writes to the
// child's standard input after the child has closed it: the signal is blocked
// on this thread for the run, and one raised by a failed write is taken back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t old, pending;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // After a write failed with EPIPE.
  void TakeBack() {
    if (was_pending_) return;  // not ours to take
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_, nullptr, &zero);
  }

 private:
  sigset_t pipe_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// Runs one started child to its end: feeds its input, hands its output to the
// sinks, and stops it when the context ends.
class Supervisor {
 public:
  Supervisor(const Context& ctx, const Command& cmd, detail::Started child, Duration grace,
             std::shared_ptr<Event> exited, std::shared_ptr<Event> canceled)
      : ctx_(ctx),
        cmd_(cmd),
        pid_(child.pid),
        stdin_(std::move(child.stdin_w)),
        stdout_(std::move(child.stdout_r)),
        stderr_(std::move(child.stderr_r)),
        grace_(grace),
        exited_event_(std::move(exited)),
        canceled_event_(std::move(canceled)) {}

  // The wait status once the child has ended and been reaped.
  int Run() {
    // Should a sink throw, the child must not outlive the run.
    ScopeExit kill_on_unwind([this] {
      KillProcessGroup(pid_, SIGKILL);
      if (cmd_.on_kill) cmd_.on_kill();
      Reap();
    });
    while (!Finished()) {
      Advance();
      if (!Finished()) PollOnce();
    }
    kill_on_unwind.Dismiss();
    return Reap();
  }

  // Whether the context's end was acted on (the child's outcome is then not
  // reported).
  bool Terminated() const { return phase_ != Phase::kRunning; }

 private:
  enum class Phase {
    kRunning,      // until the context ends
    kTerminating,  // SIGTERM sent, grace running
    kKilled,       // SIGKILL sent, output still read for a while
    kAbandoned,    // output no longer read; waiting for the exit only
  };

  // The child is done when it has exited and its output pipes have closed (or
  // are no longer read).
  bool Finished() const { return exited_ && !stdout_.valid() && !stderr_.valid(); }

  // The steps of termination, driven by the context and the clock.
  void Advance() {
    const auto now = SteadyClock::now();
    if (phase_ == Phase::kRunning && ctx_.IsDone()) {
      phase_ = Phase::kTerminating;
      step_deadline_ = now + grace_;
      const std::optional<Error> err = ctx_.Err();
      if (cmd_.kill_at_once_on_cancel && err && err->Is(kCanceled)) {
        step_deadline_ = now;
      } else {
        KillProcessGroup(pid_, SIGTERM);
      }
    }
    if (phase_ == Phase::kTerminating && now >= step_deadline_) {
      KillProcessGroup(pid_, SIGKILL);
      if (cmd_.on_kill) cmd_.on_kill();
      phase_ = Phase::kKilled;
      step_deadline_ = now + cmd_.kill_wait;
    }
    if (phase_ == Phase::kKilled && now >= step_deadline_) {
      // A descendant outside the group holds the pipes; stop listening.
      stdout_.Reset();
      stderr_.Reset();
      phase_ = Phase::kAbandoned;
    }
  }

  std::optional<SteadyClock::time_point> Deadline() const {
    switch (phase_) {
      case Phase::kRunning:
        return ctx_.Deadline();  // in case the context's own timer is late
      case Phase::kTerminating:
      case Phase::kKilled:
        return step_deadline_;
      case Phase::kAbandoned:
        return std::nullopt;
    }
    return std::nullopt;
  }

  void PollOnce() {
    pollfd fds[5];
    int n = 0;
    auto add = [&](int fd, short events) {
      fds[n] = pollfd{fd, events, 0};
      return n++;
    };
    const int out = stdout_.valid() ? add(stdout_.get(), POLLIN) : -1;
    const int err = stderr_.valid() ? add(stderr_.get(), POLLIN) : -1;
    const int in = stdin_.valid() ? add(stdin_.get(), POLLOUT) : -1;
    const int exit_idx = !exited_ ? add(exited_event_->fd(), POLLIN) : -1;
    const int cancel = phase_ == Phase::kRunning ? add(canceled_event_->fd(), POLLIN) : -1;

    timespec wait{};
    timespec* timeout = nullptr;
    if (auto deadline = Deadline()) {
      const auto left = std::max(*deadline - SteadyClock::now(), SteadyClock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait =
          timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      timeout = &wait;
    }
    if (::ppoll(fds, static_cast<nfds_t>(n), timeout, nullptr) <= 0) return;

    if (out >= 0 && fds[out].revents != 0) ReadInto(stdout_, cmd_.stdout_sink);
    if (err >= 0 && fds[err].revents != 0) ReadInto(stderr_, cmd_.stderr_sink);
    if (in >= 0 && fds[in].revents != 0) WriteInput();
    if (exit_idx >= 0 && fds[exit_idx].revents != 0) {
      exited_ = true;
      stdin_.Reset();  // nobody is left to read it
    }
    if (cancel >= 0 && fds[cancel].revents != 0) canceled_event_->Drain();
  }

  void ReadInto(UniqueFd& fd, const OutputSink& sink) {
    const ssize_t n = ::read(fd.get(), buffer_.get(), kBufferSize);
    if (n > 0) {
      sink(std::string_view(buffer_.get(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.Reset();
    }
  }

  void WriteInput() {
    const std::string& data = *cmd_.stdin_data;
    while (written_ < data.size()) {
      const ssize_t n = ::write(stdin_.get(), data.data() + written_, data.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EAGAIN) return;
      if (errno == EINTR) continue;
      if (errno == EPIPE) sigpipe_.TakeBack();
      break;  // the child does not read its input; that is not an error
    }
    stdin_.Reset();
  }

  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  const Context& ctx_;
  const Command& cmd_;
  const pid_t pid_;
  UniqueFd stdin_, stdout_, stderr_;
  const Duration grace_;
  std::shared_ptr<Event> exited_event_;
  std::shared_ptr<Event> canceled_event_;
  SigpipeGuard sigpipe_;
  Phase phase_ = Phase::kRunning;
  SteadyClock::time_point step_deadline_;
  bool exited_ = false;
  size_t written_ = 0;
  static constexpr size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
};

// Signals the event once the child has ended, without reaping it: until the
// runner reaps it, its pid and group id cannot be given to another process.
void WaitForExit(pid_t pid, const Event& exited) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  exited.Signal();
}

}  // namespace

bool ExitStatus::Exited() const { return WIFEXITED(wait_status); }
int ExitStatus::ExitCode() const { return Exited() ? WEXITSTATUS(wait_status) : -1; }
int ExitStatus::Signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }
std::string ExitStatus::String() const { return ExitStatusText(wait_status); }

std::string ExitStatusText(int wait_status) {
  std::string text;
  if (WIFEXITED(wait_status)) {
    text = "exit status " + std::to_string(WEXITSTATUS(wait_status));
  } else if (WIFSIGNALED(wait_status)) {
    text = "signal: " + util::SignalName(WTERMSIG(wait_status));
  } else if (WIFSTOPPED(wait_status)) {
    text = "stop signal: " + util::SignalName(WSTOPSIG(wait_status));
  } else if (WIFCONTINUED(wait_status)) {
    text = "continued";
  }
  if (WIFSIGNALED(wait_status) && WCOREDUMP(wait_status)) text += " (core dumped)";
  return text;
}

void KillProcessGroup(pid_t pid, int sig) {
  if (pid < 1) return;
  if (::kill(-pid, sig) == 0 || errno == ESRCH) return;
  ::kill(pid, sig);
}

Status RunWithGrace(const Context& ctx, const Command* cmd, Duration grace) {
  if (cmd == nullptr) return {};
  if (grace <= Duration::zero()) grace = kDefaultGrace;
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Event> exited, Event::Make());
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Event> canceled, Event::Make());
  KV_ASSIGN_OR_RETURN(detail::Started child, detail::Start(*cmd));
  const pid_t pid = child.pid;
  Supervisor supervisor(ctx, *cmd, std::move(child), grace, exited, canceled);

  std::jthread waiter;
  try {
    waiter = std::jthread([pid, exited] { WaitForExit(pid, *exited); });
  } catch (const std::system_error& e) {
    KillProcessGroup(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("start wait thread: {}", e.what()));
  }
  // The callback may run on the thread that ends the context, even after the
  // token is gone; it holds its own reference to the event.
  WatchToken on_done = ctx.AfterFunc([canceled] { canceled->Signal(); });

  const int status = supervisor.Run();
  waiter.join();
  if (supervisor.Terminated()) {
    std::optional<Error> err = ctx.Err();
    return Fail(err ? *err : Error(kCanceled));
  }
  if (status == 0) return {};
  return Fail(Error(ExitStatusText(status)).WithDetail(ExitStatus{status}));
}

Status Run(const Context& ctx, const Command* cmd) { return RunWithGrace(ctx, cmd, kDefaultGrace); }

}  // namespace korvanth::internal::procexec

#include "util/signal/signal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "util/channel.h"
#include "util/logging/logger.h"

namespace korvanth::util::signal {
namespace {

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandledSignals) sigaddset(&set, sig);
  return set;
}

bool IsTerminal(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT; }

// Gives a received signal the effect it would have had if it had not been
// blocked: it is raised again on this thread with only itself unblocked, so
// whatever disposition the process has applies (the default action ends the
// process here; an ignored signal is dropped).
void DefaultEffect(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// The process-wide receiver: the signalfd, the thread that reads it and the
// shutdown state. Built by the first BlockTerminalSignals (or set-up); the
// thread is stopped and joined when the process exits normally.
class Receiver {
 public:
  static Receiver& Instance() {
    static Receiver receiver;
    return receiver;
  }

  // The one-time set-up: from now on signals are handled, not given their
  // default effect.
  void SetUp() {
    std::call_once(setup_once_, [this] {
      std::shared_ptr<util::logging::Logger> log = util::logging::New("signal");
      std::lock_guard lock(mu_);
      log_ = std::move(log);
      handling_ = true;
    });
  }

  std::shared_ptr<const Waitable> shutdown() const { return shutdown_; }

  // Runs cancel on the first terminal signal, or now when it has come.
  void CancelOnShutdown(CancelFunc cancel) {
    {
      std::lock_guard lock(mu_);
      if (!terminal_seen_) {
        cancels_.push_back(std::move(cancel));
        return;
      }
    }
    cancel();
  }

 private:
  Receiver() {
    const sigset_t set = HandledSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || stop_fd_ < 0) {
      CloseFds();
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }

  ~Receiver() {
    if (thread_.joinable()) {
      thread_.request_stop();
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    CloseFds();
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  void CloseFds() {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    signal_fd_ = stop_fd_ = -1;
  }

  void Loop(const std::stop_token& stop) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        Handle(static_cast<int>(info.ssi_signo));
      }
    }
  }

  void Handle(int sig) {
    std::unique_lock lock(mu_);
    if (!handling_) {
      lock.unlock();
      DefaultEffect(sig);
      return;
    }
    // Nothing registers work for the user signals: they are taken and dropped.
    if (!IsTerminal(sig)) return;
    std::shared_ptr<util::logging::Logger> log = log_;
    const bool second = terminal_seen_;
    terminal_seen_ = true;
    std::vector<CancelFunc> cancels;
    if (!second) cancels.swap(cancels_);
    lock.unlock();

    const std::string name = SignalName(sig);
    const int pid = static_cast<int>(::getpid());
    log->Warnw("terminal signal received", "signal", name, "pid", pid);
    if (second) {
      log->Warnw("second signal received, force exiting", "signal", name, "pid", pid);
      // At once and without clean-up: destructors could block on the very work
      // the user is trying to abandon.
      std::_Exit(2);
    }
    shutdown_->Close();
    for (CancelFunc& cancel : cancels) cancel();
  }

  std::once_flag setup_once_;
  std::mutex mu_;
  bool handling_ = false;                       // guarded by mu_
  bool terminal_seen_ = false;                  // guarded by mu_
  std::shared_ptr<util::logging::Logger> log_;  // guarded by mu_; set with handling_
  std::vector<CancelFunc> cancels_;             // guarded by mu_
  // Nothing is ever sent; it is closed once, by the loop.
  const std::shared_ptr<Channel<std::monostate>> shutdown_ = Channel<std::monostate>::Make(1);
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::jthread thread_;  // last member: joined before the rest is destroyed
};

}  // namespace

void BlockTerminalSignals() { Receiver::Instance(); }

std::shared_ptr<const Waitable> HandleTerminalSignal() {
  Receiver& receiver = Receiver::Instance();
  receiver.SetUp();
  return receiver.shutdown();
}

Context HandleTerminalContext() {
  Receiver& receiver = Receiver::Instance();
  receiver.SetUp();
  auto [ctx, cancel] = WithCancel(Context::Background());
  receiver.CancelOnShutdown(std::move(cancel));
  return ctx;
}

}  // namespace korvanth::util::signal

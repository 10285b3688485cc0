// Waiting on several things at once.
//
// A thread that must wake for whichever comes first of a cancelled context, an
// item in a queue and a deadline registers one Waker with each source (Watch)
// and then sleeps on it. Sources notify every registered waker when they may
// have become ready; the waker remembers a notification that arrives before
// the sleep starts, so none is lost between checking and sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvanth::util {

using SteadyClock = std::chrono::steady_clock;

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Wakes the sleeper, or makes its next sleep return at once.
  void Notify();
  // Sleeps until notified (since the last return) or until the deadline;
  // returns false when the deadline passed without a notification. A missing
  // deadline sleeps until notified.
  bool WaitUntil(std::optional<SteadyClock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Keeps a registration alive; destroying it (or Reset) unregisters. Move-only.
class WatchToken {
 public:
  WatchToken() = default;
  explicit WatchToken(std::function<void()> release) : release_(std::move(release)) {}
  WatchToken(WatchToken&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  WatchToken& operator=(WatchToken&& other) noexcept {
    if (this != &other) {
      Reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  WatchToken(const WatchToken&) = delete;
  WatchToken& operator=(const WatchToken&) = delete;
  ~WatchToken() { Reset(); }

  void Reset() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  std::function<void()> release_;
};

// Something a thread can wait for together with other things.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a wait on this source would not block.
  virtual bool Ready() const = 0;
  // Notifies the waker whenever Ready() may have become true, for as long as
  // the returned token lives. The source must outlive the token.
  virtual WatchToken Watch(std::shared_ptr<Waker> waker) const = 0;
};

// Whether this process may run on more than one CPU: busy-waiting for
// another thread only helps when that thread can run meanwhile.
bool SpinningHelps();

// Busy-waits, for at most `limit`, until `ready()` holds; returns whether it
// did. For a hand-off between two threads that usually answer each other
// within microseconds: being put to sleep and woken again costs more than
// that, most of all on a virtual machine. Callers sleep properly afterwards.
template <class Ready>
bool SpinUntil(std::chrono::nanoseconds limit, Ready ready) {
  if (ready()) return true;
  if (limit <= std::chrono::nanoseconds::zero() || !SpinningHelps()) return false;
  const SteadyClock::time_point until = SteadyClock::now() + limit;
  for (;;) {
    // A few dozen relaxed rounds between looks at the clock and the state:
    // the other thread's cache line is not pulled away on every round.
    for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    if (ready()) return true;
    if (SteadyClock::now() >= until) return false;
  }
}

// Blocks until one of the sources is ready or the deadline passes. Returns the
// index of the first ready source (in the order given), or nullopt on time-out.
std::optional<std::size_t> WaitAny(std::initializer_list<const Waitable*> sources,
                                   std::optional<SteadyClock::time_point> deadline = std::nullopt);

// A list of registered wakers, for implementing Waitable sources.
class WakerList {
 public:
  // Registers the waker; the token unregisters it. The list must outlive it.
  WatchToken Add(std::shared_ptr<Waker> waker);
  void NotifyAll();

 private:
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> wakers_;
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::SpinningHelps;
using util::SpinUntil;
using util::SteadyClock;
using util::Waitable;
using util::WaitAny;
using util::Waker;
using util::WakerList;
using util::WatchToken;
}  // namespace korvanth

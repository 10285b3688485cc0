// A clock that moves only when a test moves it, so deadlines, timers and
// rate limits can be tested without sleeping on the wall clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/time.h"
#include "util/wait.h"

namespace korvanth::testing {

// Starts at an arbitrary fixed time and stands still until Advance. Calls
// scheduled on it run on the thread that advances past their time, in time
// order; waiters wake when a source is ready or time reaches their deadline.
// Thread-safe. Must outlive every context and limiter that uses it.
class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  SteadyClock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves time forward by `d`, runs the calls that came due and wakes the
  // waiters whose deadline has come.
  void Advance(Duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<SteadyClock::duration>(d);
      while (!timers_.empty() && timers_.begin()->first.first <= now_) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    for (auto& fire : due) fire();
    wakers_.NotifyAll();
  }

  // Blocks until at least `n` threads are waiting on this clock (so a test
  // advances time only once the code under test sleeps); false when that
  // has not happened within `real_timeout` of real time.
  bool AwaitSleepers(int n, Duration real_timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return sleepers_changed_.wait_for(lock, real_timeout, [&] { return sleepers_ >= n; });
  }

  std::optional<std::size_t> WaitAny(
      std::initializer_list<const Waitable*> sources,
      std::optional<SteadyClock::time_point> deadline) const override {
    auto first_ready = [&]() -> std::optional<std::size_t> {
      std::size_t i = 0;
      for (const Waitable* s : sources) {
        if (s->Ready()) return i;
        ++i;
      }
      return std::nullopt;
    };
    if (auto i = first_ready()) return i;
    if (deadline && Now() >= *deadline) return std::nullopt;
    auto waker = std::make_shared<Waker>();
    std::vector<WatchToken> tokens;
    for (const Waitable* s : sources) tokens.push_back(s->Watch(waker));
    if (deadline) tokens.push_back(wakers_.Add(waker));
    Sleeper sleeper(*this);
    for (;;) {
      if (auto i = first_ready()) return i;
      if (deadline && Now() >= *deadline) return std::nullopt;
      waker->WaitUntil(std::nullopt);
    }
  }

  std::uint64_t Schedule(SteadyClock::time_point when, std::function<void()> fire) const override {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    timers_.emplace(std::make_pair(when, id), std::move(fire));
    return id;
  }

  void Unschedule(std::uint64_t id) const override {
    std::lock_guard lock(mu_);
    std::erase_if(timers_, [id](const auto& entry) { return entry.first.second == id; });
  }

 private:
  // Counts a waiter while it lives.
  class Sleeper {
   public:
    explicit Sleeper(const FakeClock& clock) : clock_(clock) { Add(1); }
    ~Sleeper() { Add(-1); }

   private:
    void Add(int d) {
      {
        std::lock_guard lock(clock_.mu_);
        clock_.sleepers_ += d;
      }
      clock_.sleepers_changed_.notify_all();
    }
    const FakeClock& clock_;
  };

  mutable std::mutex mu_;
  SteadyClock::time_point now_{std::chrono::hours(1000)};
  mutable std::map<std::pair<SteadyClock::time_point, std::uint64_t>, std::function<void()>>
      timers_;
  mutable std::uint64_t next_id_ = 0;
  mutable int sleepers_ = 0;
  mutable std::condition_variable sleepers_changed_;
  mutable WakerList wakers_;
};

}  // namespace korvanth::testing

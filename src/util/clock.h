// The steady time that deadlines, timers and rate limits are measured on.
//
// Code that waits for a time takes its clock from the context it runs in (or
// is handed one), so a test can put a FakeClock (tests/support/fake_clock.h)
// in place of the real one and move time forward without sleeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>

#include "util/wait.h"

namespace korvanth::util {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current time on this clock.
  virtual SteadyClock::time_point Now() const = 0;
  // As WaitAny: blocks until one of `sources` is ready (returning the index
  // of the first ready one) or until `deadline`, on this clock, has come
  // (returning nullopt). A missing deadline waits for a source only.
  virtual std::optional<std::size_t> WaitAny(
      std::initializer_list<const Waitable*> sources,
      std::optional<SteadyClock::time_point> deadline) const = 0;
  // Calls `fire` once when `when` has come, on a thread of the clock's (never
  // the caller's, even for a time already past). Returns an id for
  // Unschedule.
  virtual std::uint64_t Schedule(SteadyClock::time_point when,
                                 std::function<void()> fire) const = 0;
  // Drops a call not yet started; a call already running is not waited for.
  virtual void Unschedule(std::uint64_t id) const = 0;
};

// The process's steady clock. Its scheduled calls run on one timer thread,
// started with the first and joined when the process exits.
const Clock& RealClock();

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::Clock;
using util::RealClock;
}  // namespace korvanth

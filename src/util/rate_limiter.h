// A token-bucket rate limiter.
//
// The bucket holds at most `burst` tokens, starts full and refills
// continuously at `per_second` tokens per second. Each request takes one
// token: Allow takes it only when one is there now; Wait reserves one and
// sleeps until it is due. The limiter is safe for concurrent use; waiting
// callers are served in the order they reserved.
#pragma once

#include <mutex>
#include <optional>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/wait.h"

namespace korvanth::util {

// The requests-per-minute budget of a client whose configuration gives none.
inline constexpr int kDefaultQPM = 20;

// The QPM in force: kDefaultQPM for 0, else the value itself.
int EffectiveQPM(int qpm);

struct RateLimit {
  double per_second = 0;
  int burst = 0;
};

// The bucket of a requests-per-minute budget: QPM / 60 tokens per second and
// a burst of QPM / 2 (whole number, fraction dropped), after EffectiveQPM.
// A positive QPM always allows a burst of at least one request, so that a
// QPM of 1 means one request a minute rather than none at all. A negative
// QPM keeps its negative rate and burst: every Wait then fails.
RateLimit RateLimitForQPM(int qpm);

class RateLimiter {
 public:
  // A per_second of zero or less never refills; a burst below 1 refuses
  // every request. Time is measured on `clock`, which must outlive the
  // limiter; contexts given to Wait must measure their deadlines on it too.
  RateLimiter(double per_second, int burst, const Clock& clock = RealClock());
  explicit RateLimiter(RateLimit limit, const Clock& clock = RealClock())
      : RateLimiter(limit.per_second, limit.burst, clock) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token when one is there now; never waits.
  bool Allow();

  // Takes one token, sleeping on `ctx` until it is due. Fails at once, with
  // nothing taken, with "rate: Wait(n=1) exceeds limiter's burst <burst>"
  // when the burst is below 1, with the context's error when it has ended,
  // and with "rate: Wait(n=1) would exceed context deadline" when the token
  // would come due after the context's deadline. When the context ends
  // during the sleep the token is given back and the context's error
  // returned.
  Status Wait(const Context& ctx);

  double per_second() const { return per_second_; }
  int burst() const { return burst_; }

 private:
  // The tokens in the bucket at `now`, from the last update.
  double TokensAt(SteadyClock::time_point now) const;
  // Gives back the token a cancelled Wait reserved to come due at `due`
  // (never, for a bucket that does not refill).
  void Unreserve(std::optional<SteadyClock::time_point> due);

  const double per_second_;
  const int burst_;
  const Clock& clock_;
  std::mutex mu_;
  double tokens_;                     // at last_; negative while tokens are reserved ahead
  SteadyClock::time_point last_;      // when tokens_ was last brought up to date
  SteadyClock::time_point last_due_;  // when the latest reserved token comes due
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::EffectiveQPM;
using util::kDefaultQPM;
using util::RateLimit;
using util::RateLimiter;
using util::RateLimitForQPM;
}  // namespace korvanth

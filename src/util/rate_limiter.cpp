/*
 * Paces requests with a token count that is brought up to date only when someone asks, from the
 * time elapsed since the last update. Wait may push the count below zero: the debt fixes when its
 * token comes due, and the sleep happens after the lock is released. A wait cut short by its
 * context goes through Unreserve, which returns what later reservations do not depend on.
 */
#include "util/rate_limiter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace korvanth::util {
namespace {

using Seconds = std::chrono::duration<double>;

}  // namespace

int EffectiveQPM(int qpm) { return qpm == 0 ? kDefaultQPM : qpm; }

RateLimit RateLimitForQPM(int qpm) {
  int effective = EffectiveQPM(qpm);
  int burst = effective / 2;
  if (effective > 0) burst = std::max(burst, 1);
  return RateLimit{.per_second = effective / 60.0, .burst = burst};
}

RateLimiter::RateLimiter(double per_second, int burst, const Clock& clock)
    : per_second_(per_second),
      burst_(burst),
      clock_(clock),
      tokens_(burst),
      last_(clock.Now()),
      last_due_(last_) {}

// Computes without storing; callers hold mu_ and write tokens_ and last_ together, or the same
// elapsed time would be credited twice.
double RateLimiter::TokensAt(SteadyClock::time_point now) const {
  double tokens = tokens_;
  if (now > last_ && per_second_ > 0) tokens += Seconds(now - last_).count() * per_second_;
  return std::min(tokens, static_cast<double>(burst_));
}

bool RateLimiter::Allow() {
  if (burst_ < 1) return false;
  std::lock_guard lock(mu_);
  SteadyClock::time_point now = clock_.Now();
  double tokens = TokensAt(now);
  // Nothing is stored on refusal, so the partial refill keeps counting from last_.
  if (tokens < 1) return false;
  tokens_ = tokens - 1;
  last_ = now;
  return true;
}

Status RateLimiter::Wait(const Context& ctx) {
  if (burst_ < 1) return Fail(fmt::format("rate: Wait(n=1) exceeds limiter's burst {}", burst_));
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  std::optional<SteadyClock::time_point> due;  // empty: never, the bucket does not refill
  {
    std::lock_guard lock(mu_);
    SteadyClock::time_point now = clock_.Now();
    double tokens = TokensAt(now) - 1;
    if (tokens >= 0) {
      due = now;
    } else if (per_second_ > 0) {
      // At 10 tokens per second, a count of -1 is due in 100 ms and -2 in 200 ms.
      due = now + std::chrono::duration_cast<SteadyClock::duration>(Seconds(-tokens / per_second_));
    }
    std::optional<SteadyClock::time_point> deadline = ctx.Deadline();
    // Checked before any state changes, so a refused request takes no token and delays nobody.
    if (deadline && (!due || *due > *deadline)) {
      return Fail("rate: Wait(n=1) would exceed context deadline");
    }
    tokens_ = tokens;
    last_ = now;
    if (due) last_due_ = *due;
    if (tokens >= 0) return {};
  }
  // An empty result means the due time arrived before the context ended.
  if (!clock_.WaitAny({&ctx.Done()}, due).has_value()) return {};
  Unreserve(due);
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

void RateLimiter::Unreserve(std::optional<SteadyClock::time_point> due) {
  std::lock_guard lock(mu_);
  if (!due) {  // a bucket that never refills: the token simply goes back
    tokens_ = std::min(tokens_ + 1, static_cast<double>(burst_));
    return;
  }
  SteadyClock::time_point now = clock_.Now();
  if (*due < now) return;  // already came due: it was used
  // Tokens reserved after this one keep their places; only what is not
  // owed to them comes back.
  double restore = 1 - Seconds(last_due_ - *due).count() * per_second_;
  // At 10 per second, a reservation due 100 ms after this one leaves 1 - 0.1 * 10 = 0 to return.
  if (restore <= 0) return;
  tokens_ = std::min(TokensAt(now) + restore, static_cast<double>(burst_));
  last_ = now;
  // With the latest reservation gone, the one a token interval earlier becomes the latest, unless
  // that moment has passed.
  if (*due == last_due_) {
    SteadyClock::time_point previous =
        *due - std::chrono::duration_cast<SteadyClock::duration>(Seconds(1 / per_second_));
    if (previous >= now) last_due_ = previous;
  }
}

}  // namespace korvanth::util

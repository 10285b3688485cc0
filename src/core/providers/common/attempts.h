// The attempts of one model call, shared by the API adapters.
//
//   Status status = common::RunAttempts(ctx,
//       {.rule = kRetryRule, .limiter = limiter_, .logger = *logger_,
//        .backoff_wait = backoff_wait_, .start = start},
//       [&] { return SendOnce(ctx, body); });
//
// Each attempt first takes a token of the client's rate limiter. A failed
// attempt is repeated, after a wait of one, two, then three back-off steps,
// while its error is one the adapter's rule calls retriable, attempts are
// left, and (for a streamed call) nothing of it has reached the caller. The
// records logged along the way are the same for every adapter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/providers/common/predict.h"
#include "http/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/rate_limiter.h"
#include "util/time.h"

namespace korvanth::core::providers::common {

// What the process around a model client provides. The defaults (members
// left empty) are the real ones; tests replace them.
struct ClientEnvironment {
  // Reads an environment variable; nullopt when unset. Default: getenv.
  std::function<std::optional<std::string>(std::string_view name)> getenv{};
  // The proxy settings used when the model names no proxy. Default: the
  // process environment's HTTP_PROXY, HTTPS_PROXY and NO_PROXY.
  std::optional<http::ProxyEnvironment> proxy_environment{};
  // The retries of one HTTP exchange beneath an attempt (their waits, say).
  http::RetryPolicy http_retry{};
  // The wait between attempts. Default: WaitBackoff.
  BackoffWait backoff_wait{};
  // Default: the adapter's named logger.
  std::shared_ptr<util::logging::Logger> logger{};
};

// getenv of the process, the default of ClientEnvironment::getenv.
std::optional<std::string> ProcessGetenv(std::string_view name);

// Which failed attempts an adapter repeats, and how often.
struct RetryRule {
  // Found anywhere in the error's lower-cased text ("overloaded").
  std::span<const std::string_view> words;
  // Status codes, found only as whole numbers: "135029 tokens" names no 502
  // and "messages[4290]" no 429.
  std::span<const std::string_view> statuses;
  // Attempts after the first.
  int max_retries = 3;
  // The wait before retry n (counted from 1) is n steps.
  Duration backoff_step = std::chrono::seconds(10);
};

// Whether `rule` repeats an attempt that failed with `err`. The quoted
// addresses of failed exchanges (`POST "http://host:8502/v1/...": 400 ...`)
// are not searched, so that a port or path cannot make a permanent error
// look like an overload.
bool IsRetriable(const RetryRule& rule, const Error& err);

// The bound of one model call, every attempt and wait included, unless the
// configuration gives another: as long as one exchange may take.
inline constexpr Duration kDefaultCallTimeout = std::chrono::seconds(3600);

// The call's context under its bound (`configured`, or the default when it
// is not positive), and the error a call returns when its bound ended it:
// a context error becomes "model call gave up after <bound>" naming the
// setting.
struct CallBound {
  Duration bound;
  std::pair<Context, CancelFunc> Apply(const Context& ctx) const;
  // `err` unchanged unless the bound has passed and `parent` has not ended.
  Error Explain(const Context& parent, const Context& bounded, Error err) const;
};
CallBound BoundOf(Duration configured);

// The retry policy of the HTTP exchanges beneath the attempts: `policy`,
// telling each of its waits through the context's wait notice.
http::RetryPolicy TellingWaits(http::RetryPolicy policy);

// The kind of the error of a stream that broke off after its headers: the
// connection dropped, or the stream ended without the API's end marker. The
// answer is not whole; like an overload, it is tried again while nothing of
// it has reached the caller.
inline constexpr ErrorKind kStreamCut{"model stream cut short"};

// The kind of an error an attempt returns to end the call at once: it is
// neither repeated nor logged as a failed attempt (an answer that arrived
// whole but holds nothing to return).
inline constexpr ErrorKind kFinalAnswer{"provider: final answer error"};

struct AttemptLoop {
  const RetryRule& rule;
  RateLimiter& limiter;
  util::logging::Logger& logger;
  const BackoffWait& backoff_wait;
  // When the call started; the throttle record shows the time since.
  SteadyClock::time_point start;
  // A streamed call logs its failures as "new completion stream error" and
  // "completion stream error", a call without streaming without "stream".
  bool streaming = false;
  // Streamed calls: whether nothing of the failed attempt reached the
  // caller, so that repeating it cannot show anything twice. Unset: always.
  std::function<bool()> repeatable = {};
  // Called before an attempt is repeated, to forget the failed one's state.
  std::function<void()> reset = {};
};

// Runs `attempt` until it succeeds or the loop gives up, and returns its
// last status: the rate limiter's error when a token cannot be had, the
// context's error when the context ends during a back-off wait, else the
// last attempt's error. Logs "client-side llm api throttled" after a
// limiter wait that leaves more than 1 s since `start`, "retriable LLM
// error, retrying" (attempt, backoff, err) before each repeat, and the
// call's failure with its error. Each wait before a repeat is told through
// the context's wait notice (TellWait), with the error that caused it.
Status RunAttempts(const Context& ctx, const AttemptLoop& loop,
                   const std::function<Status()>& attempt);

}  // namespace korvanth::core::providers::common

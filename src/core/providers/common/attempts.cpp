/*
 * Runs the attempts of one model call and decides which failures are worth repeating. RunAttempts
 * takes a limiter token, calls the attempt, and on failure asks IsRetriable, which judges by the
 * stream-cut kind or by the error's text. CallBound limits the call as a whole and rewords the
 * error when that limit ended it.
 */
#include "core/providers/common/attempts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/providers/wait_notice.h"
#include "util/text.h"

namespace korvanth::core::providers::common {
namespace {

// A limiter wait worth a record.
constexpr Duration kThrottleLogAfter = std::chrono::seconds(1);

// The error's text without the quoted addresses that failed exchanges name.
std::string WithoutQuotedURLs(std::string_view text) {
  std::string out;
  for (;;) {
    std::size_t open = std::min(text.find("\"http://"), text.find("\"https://"));
    std::size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out += text.substr(0, open);
    text.remove_prefix(close + 1);
  }
  out += text;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ContainsNumber(std::string_view text, std::string_view number) {
  for (std::size_t at = text.find(number); at != std::string_view::npos;
       at = text.find(number, at + 1)) {
    // A digit on either side means a longer number: "502" inside "135029" follows a 3 and is
    // passed over. The search then goes on, as a later match may stand alone.
    const bool digit_before = at > 0 && IsDigit(text[at - 1]);
    const std::size_t end = at + number.size();
    const bool digit_after = end < text.size() && IsDigit(text[end]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ProcessGetenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool IsRetriable(const RetryRule& rule, const Error& err) {
  // The kind decides alone here, whatever the message says.
  if (err.Is(kStreamCut)) return true;
  // The text is lower-cased but the rule's words are not, so they must be given in lower case.
  const std::string text = ToLower(WithoutQuotedURLs(err.message()));
  return std::ranges::any_of(
             rule.words,
             [&](std::string_view word) { return text.find(word) != std::string::npos; }) ||
         std::ranges::any_of(rule.statuses,
                             [&](std::string_view status) { return ContainsNumber(text, status); });
}

CallBound BoundOf(Duration configured) {
  return CallBound{.bound = configured > Duration::zero() ? configured : kDefaultCallTimeout};
}

std::pair<Context, CancelFunc> CallBound::Apply(const Context& ctx) const {
  return WithTimeout(ctx, bound);
}

Error CallBound::Explain(const Context& parent, const Context& bounded, Error err) const {
  // When the parent has ended too, the call's own bound is not blamed.
  if (parent.IsDone()) return err;
  // Cancelled by its owner (the client's end) is not the bound passing.
  const std::optional<Error> ended = bounded.Err();
  if (!ended || !ended->Is(kDeadlineExceeded)) return err;
  return Error::WithCauses(
      fmt::format("model call gave up after {} (the bound of one call; set model.timeout_seconds "
                  "to change it)",
                  FormatDuration(bound)),
      {std::move(err)});
}

http::RetryPolicy TellingWaits(http::RetryPolicy policy) {
  // A callback that is already set is kept, and no notice is added to it.
  if (policy.on_wait) return policy;
  policy.on_wait = [](const Context& ctx, std::string_view said, int next, int tries,
                      Duration delay) {
    TellWait(ctx, WaitLine(ctx, said, "model API", next, tries, delay));
  };
  return policy;
}

Status RunAttempts(const Context& ctx, const AttemptLoop& loop,
                   const std::function<Status()>& attempt) {
  for (int n = 0;; ++n) {
    // Every attempt takes a token, repeats included. A failed wait ends the call without an
    // attempt.
    if (Status waited = loop.limiter.Wait(ctx); !waited) {
      loop.logger.Errorw(loop.streaming ? "new completion stream error" : "new completion error",
                         "err", waited.error());
      return waited;
    }
    // Measured from the start of the call, so on a repeat it includes earlier attempts and
    // back-offs.
    if (Duration since = SteadyClock::now() - loop.start; since > kThrottleLogAfter) {
      loop.logger.Infow("client-side llm api throttled", "wait", FormatDuration(since));
    }

    Status status = attempt();
    if (status || status.error().Is(kFinalAnswer)) return status;
    const Error& err = status.error();
    const bool retriable = IsRetriable(loop.rule, err);
    // Asked before reset runs, because reset may clear the state this answer depends on.
    const bool repeatable = !loop.repeatable || loop.repeatable();
    if (retriable && n < loop.rule.max_retries && repeatable) {
      if (loop.reset) loop.reset();
      // With the default rule the waits are 10, 20 and 30 seconds, which makes four attempts at
      // most.
      const Duration backoff = loop.rule.backoff_step * (n + 1);
      loop.logger.Warnw("retriable LLM error, retrying", "attempt", n + 1, "backoff", backoff,
                        "err", err);
      // n counts from 0, so after the first failure this announces attempt 2 of 4.
      TellWait(ctx, WaitLine(ctx, err.message(), "model API", n + 2, loop.rule.max_retries + 1,
                             backoff));
      // If the wait fails, its error is returned in place of the attempt's.
      KV_RETURN_IF_ERROR(loop.backoff_wait(ctx, backoff));
      continue;
    }
    if (retriable && !repeatable) {
      loop.logger.Warnw("retriable LLM stream error after partial output; not retrying", "err",
                        err);
    }
    // Reached when the error is permanent, the retries are used up, or output has already reached
    // the caller.
    loop.logger.Errorw(loop.streaming ? "completion stream error" : "completion error", "err", err);
    return status;
  }
}

}  // namespace korvanth::core::providers::common

/*
 * Carries a callback inside a Context and builds the line it is told. WithWaitNotice stores the
 * callback under a private key, TellWait looks it up and calls it, and WaitLine turns durations
 * into local clock times.
 */
#include "core/providers/wait_notice.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

namespace korvanth::core::providers {
namespace {

const ContextKey<std::shared_ptr<const WaitNotice>> kWaitNoticeKey;

// The wall-clock time `from_now` ahead, as the person's clock shows it.
std::string ClockIn(Duration from_now) {
  const auto at = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(from_now);
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

Context WithWaitNotice(const Context& ctx, WaitNotice notice) {
  return ctx.WithValue(kWaitNoticeKey, std::make_shared<const WaitNotice>(std::move(notice)));
}

void TellWait(const Context& ctx, std::string_view line) {
  const auto* notice = ctx.Value(kWaitNoticeKey);
  // Checks three things in turn: a value under the key, a non-null pointer, and a callable that is
  // not empty, since calling an empty std::function throws.
  if (notice != nullptr && *notice != nullptr && **notice) (**notice)(line);
}

std::string WaitLine(const Context& ctx, std::string_view said, std::string_view what, int next,
                     int of, Duration wait) {
  std::string line = fmt::format("{}: {}; try {} of {} in {} (at {})", what, said, next, of,
                                 FormatDuration(wait), ClockIn(wait));
  if (std::optional<SteadyClock::time_point> deadline = ctx.Deadline()) {
    // The deadline is on the steady clock, which has no time of day, so the time left is measured
    // first and then added to the wall clock.
    line += fmt::format("; the call gives up at {}", ClockIn(*deadline - ctx.clock().Now()));
  }
  return line;
}

}  // namespace korvanth::core::providers

// Points in time and durations as the system prints and stores them.
//
// Time stamps are RFC 3339 text; the zero time 0001-01-01T00:00:00Z must
// round-trip, which std::chrono's nanosecond clocks cannot hold, so Time keeps
// seconds and nanoseconds apart. Durations are nanosecond counts printed and
// parsed in the "1m30s" grammar.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::util {

using Duration = std::chrono::nanoseconds;

// "0s", "350ms", "1.5µs", "2.5s", "1m30s", "3m0s", "1h0m0s", "-5s".
std::string FormatDuration(Duration d);
// Parses the grammar FormatDuration prints: an optional sign, then one or more
// decimal numbers (with optional fraction) each followed by a unit out of
// ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h; "0" alone is allowed.
// Errors read `time: invalid duration "x5s"` (malformed or out of range),
// `time: missing unit in duration "5"` or `time: unknown unit "x" in duration
// "5x"`; bytes outside printable ASCII are quoted as \xNN in them.
Result<Duration> ParseDuration(std::string_view text);

// A point in time with nanosecond precision and the zone offset it is shown in.
class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();  // the current time in the local zone
  static Time NowUTC();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);  // in UTC
  static Time FromUnixMilli(int64_t millis);
  static Time FromUnixNano(int64_t nanos);
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // in UTC
  // Civil date and time in UTC (month 1..12); out-of-range parts normalise.
  static Time FromCivilUTC(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0, int nanos = 0);

  bool IsZero() const { return unix_seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  int64_t Unix() const { return unix_seconds_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nanos_; }
  // Times beyond the clock's range (about 1678..2262) clamp to its ends.
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown in UTC, or in the process's local zone.
  Time UTC() const;
  Time Local() const;
  // The same instant shown with a fixed offset east of UTC.
  Time In(int32_t offset_seconds) const;
  int32_t OffsetSeconds() const { return offset_seconds_; }

  Time Add(Duration d) const;
  // Saturates at the smallest or largest Duration when the difference does not fit.
  Duration Sub(const Time& earlier) const;
  // Rounds down to a multiple of `unit` counted from the zero time (whole
  // seconds, minutes, ...); a unit <= 0 changes nothing.
  Time Truncate(Duration unit) const;

  // Instants compare by their place on the time line, whatever the zone.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds_ == b.unix_seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds_ <=> b.unix_seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // Civil fields in the time's own zone.
  struct Civil {
    int year, month, day, hour, minute, second, nanos;
  };
  Civil ToCivil() const;

  // "2026-09-02T20:37:05Z" / "...+02:00": whole seconds.
  std::string FormatRFC3339() const;
  // Up to nine fraction digits with trailing zeros dropped: "2026-09-02T20:37:05.1Z".
  std::string FormatRFC3339Nano() const;
  // Room for any text the formatters write (a year has at most 11 digits).
  static constexpr std::size_t kMaxStampBytes = 48;
  // The same text written into `buf`, for writers of many stamps.
  std::string_view FormatRFC3339Nano(std::array<char, kMaxStampBytes>& buf) const;
  // "2026-09-02" in the time's own zone.
  std::string FormatDate() const;

  // Accepts RFC 3339 with or without a fraction, "Z" or a numeric offset; the
  // result keeps the offset it was written with. Errors read like
  // `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`
  // or `parsing time "2026-13-01T00:00:00Z": month out of range`.
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;           // 0..999999999
  int32_t offset_seconds_ = 0;  // zone offset used when printing
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::Duration;
using util::FormatDuration;
using util::ParseDuration;
using util::Time;
}  // namespace korvanth

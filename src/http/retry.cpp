/*
 * Decides whether a response is worth another try and how long to wait before it. RetryDelay
 * prefers a wait named by the server, which ServerDelay reads from the headers as a number or a
 * date, and otherwise computes an exponential backoff with jitter. The date parser accepts three
 * fixed layouts and checks each field by position.
 */
#include "http/retry.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <random>

namespace korvanth::http {
namespace {

std::optional<double> ParseNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number, so "5s" and dates are refused. from_chars also accepts "inf"
  // and "nan", which isfinite turns away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<Duration> ServerDelay(const Headers& headers,
                                    std::chrono::system_clock::time_point now) {
  using FloatNanos = std::chrono::duration<double, std::nano>;
  // Milliseconds win when both headers are usable; a value that is not a number falls through to
  // retry-after. Fractions count: 0.5 gives 500000 ns.
  if (auto ms = ParseNumber(headers.Get("retry-after-ms"))) {
    return std::chrono::duration_cast<Duration>(FloatNanos(*ms * 1e6));
  }
  std::string retry_after = headers.Get("retry-after");
  if (retry_after.empty()) return std::nullopt;
  if (auto seconds = ParseNumber(retry_after)) {
    return std::chrono::duration_cast<Duration>(FloatNanos(*seconds * 1e9));
  }
  if (auto when = ParseHTTPDate(retry_after)) {
    // Negative for a date already past; RetryDelay then ignores it.
    return std::chrono::duration_cast<Duration>(*when - now);
  }
  return std::nullopt;
}

int MonthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Reads a fixed-width decimal field; false when any byte is not a digit
// (a leading space is allowed for the day of asctime dates).
bool Digits(std::string_view s, size_t pos, size_t width, int& out, bool space_ok = false) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    // The space adds nothing, so " 6" reads as 6.
    if (space_ok && i == 0 && c == ' ') continue;
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "08:49:37" at pos.
bool Clock(std::string_view s, size_t pos, std::tm& tm) {
  // The length test must come before the colons are indexed; Digits checks its own range.
  return Digits(s, pos, 2, tm.tm_hour) && pos + 8 <= s.size() && s[pos + 2] == ':' &&
         Digits(s, pos + 3, 2, tm.tm_min) && s[pos + 5] == ':' && Digits(s, pos + 6, 2, tm.tm_sec);
}

bool Literal(std::string_view s, size_t pos, std::string_view lit) {
  // substr throws when pos is past the end, so callers check the total length first.
  return s.substr(pos, lit.size()) == lit;
}

}  // namespace

bool ShouldRetryResponse(int status, const Headers& headers) {
  std::string should = headers.Get("x-should-retry");
  // The header overrides the status in both directions, but only with these exact lower-case
  // words.
  if (should == "true") return true;
  if (should == "false") return false;
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

Duration RetryDelay(const RetryPolicy& policy, int retry, const Headers* headers,
                    std::chrono::system_clock::time_point now) {
  if (headers != nullptr) {
    std::optional<Duration> asked = ServerDelay(*headers, now);
    // Zero is accepted and means retry at once. A wait equal to or above the limit is not
    // shortened but dropped in favour of the backoff below.
    if (asked && asked->count() >= 0 &&
        (!policy.max_server_delay || *asked < *policy.max_server_delay)) {
      return *asked;
    }
  }
  // Retry 0 waits initial_delay, retry 3 eight times as long.
  double factor = std::pow(2.0, std::min(retry, 62));
  // Computed in double so that a huge product can be compared with max_delay before it is
  // converted to an integer.
  double nanos = static_cast<double>(policy.initial_delay.count()) * factor;
  Duration delay = nanos >= static_cast<double>(policy.max_delay.count())
                       ? policy.max_delay
                       : Duration(static_cast<Duration::rep>(nanos));
  // Below 4 the upper bound of the jitter would be -1, an invalid range. A count of 1000 loses 0
  // to 249, so the result lies in 751 to 1000 and never exceeds max_delay.
  if (delay.count() >= 4) {
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_int_distribution<Duration::rep> jitter(0, delay.count() / 4 - 1);
    delay -= Duration(jitter(random));
  }
  return delay;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  int month = -1;
  bool ok = false;
  // The comma picks the layout: after three letters, later, or absent. The weekday itself is not
  // checked.
  if (size_t comma = s.find(','); comma != std::string_view::npos && comma == 3) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    ok = s.size() == 29 && s[4] == ' ' && Digits(s, 5, 2, tm.tm_mday) && s[7] == ' ' &&
         (month = MonthIndex(s.substr(8, 3))) >= 0 && s[11] == ' ' &&
         Digits(s, 12, 4, tm.tm_year) && s[16] == ' ' && Clock(s, 17, tm) && Literal(s, 25, " GMT");
  } else if (comma != std::string_view::npos) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view rest = s.substr(comma + 1);
    // Offsets count from just after the comma, so the length of the weekday does not matter. The
    // size is tested first, which keeps the indexing in range.
    ok = rest.size() == 23 && rest[0] == ' ' && Digits(rest, 1, 2, tm.tm_mday) && rest[3] == '-' &&
         (month = MonthIndex(rest.substr(4, 3))) >= 0 && rest[7] == '-' &&
         Digits(rest, 8, 2, tm.tm_year) && rest[10] == ' ' && Clock(rest, 11, tm) &&
         Literal(rest, 19, " GMT");
    // Two-digit years follow Go's rule: 69..99 are 19xx, the rest 20xx.
    if (ok) tm.tm_year += tm.tm_year >= 69 ? 1900 : 2000;
  } else {
    // Sun Nov  6 08:49:37 1994
    ok = s.size() == 24 && s[3] == ' ' && (month = MonthIndex(s.substr(4, 3))) >= 0 &&
         s[7] == ' ' && Digits(s, 8, 2, tm.tm_mday, true) && s[10] == ' ' && Clock(s, 11, tm) &&
         s[19] == ' ' && Digits(s, 20, 4, tm.tm_year);
  }
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  // tm_year counts from 1900, so 1994 becomes 94.
  tm.tm_year -= 1900;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace korvanth::http

/*
 * Turns durations and instants into text and back, and does the calendar arithmetic in between. A
 * Time is whole seconds since 1970-01-01 UTC, nanoseconds, and an offset that affects how the
 * instant is written but not which instant it is. The factories go through FromUnix, which keeps
 * nanos_ within 0..999,999,999, and the formatters and arithmetic rely on that. Formatting runs
 * from ToCivil through FormatStamp into a fixed buffer; parsing moves a StampParser along the text
 * and rebuilds the instant with FromCivilUTC. Conversions to nanosecond counts work in Int128 and
 * are clamped by Saturate.
 */
#include "util/time.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

namespace korvanth::util {
namespace {

// Wide enough for any nanosecond count of the time line.
__extension__ typedef __int128 Int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity, where C++ division rounds toward zero. One second before 1970 must
// land on day -1: FloorDiv(-1, 86400) is -1 and FloorMod(-1, 86400) is 86399, or 23:59:59. `b`
// must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), for any year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // Day of the year counted from March 1, which is 0. January 1 gives (153 * 10 + 2) / 5 = 306.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the count that 1970-01-01 reaches from the start
  // of era 0. For that date y is 1969, era 4, yoe 369 and doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is January 1; the year is then 369 + 1600 + 1 = 1970.
Date CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. The last term matters only on the final day of
  // an era, doe 146096, where yoe would otherwise come out as 400 instead of 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year: January and February belong to the next calendar year.
  return {yoe + era * 400 + (month <= 2), month, day};
}

int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The offset in force at that very instant, in seconds east of UTC, so summer and winter times can
// differ. A time that localtime_r cannot convert is treated as UTC.
int32_t LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm_local;
  if (localtime_r(&t, &tm_local) == nullptr) return 0;
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

// --- Durations -------------------------------------------------------------

// Writes v / 10^prec's fraction (".25") at the front of the tail being built
// backwards, without trailing zeros and without the point when it is zero.
// Returns v / 10^prec.
uint64_t PrependFraction(std::string& tail, uint64_t v, int prec) {
  // Stays false through the trailing zeros, then lets every later digit through, zeros included.
  // With v = 1,050,000,000 and prec 9 the tail gains ".05" and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) tail.insert(tail.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(tail.begin(), '.');
  return v;
}

void PrependInt(std::string& tail, uint64_t v) { tail.insert(0, std::to_string(v)); }

// The time package quotes duration texts in its errors with every byte that
// is not printable ASCII written as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and miss the test below.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// Nanoseconds in one unit, or 0 for an unknown one. Microseconds may be spelled with the micro
// sign or the Greek mu, which look alike but are different code points.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The magnitude of the smallest int64_t, one more than the largest. Parsing works on magnitudes up
// to this value so that the most negative duration can be read.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes leading digits into `x`; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so that x * 10 plus a digit still fits in 64 unsigned bits and
    // the exact test below can be trusted to see the true value. No digits at all also returns
    // true, with x = 0; the caller notices by the unchanged length.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past 63 bits of precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits beyond the precision are still consumed, so that the text goes on at the unit. "25"
    // gives x = 25 and scale = 100.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// --- RFC 3339 text -----------------------------------------------------------

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Writes `value` (not negative) in at least `width` digits, zero-padded.
// Stamps are written into every state file and log line, tens of thousands
// at a time: by hand, a stamp costs a tenth of what formatting it did.
char* PutDigits(char* at, int64_t value, int width) {
  // Digits come out lowest first and are copied in reverse; an int64_t has at most 19. The do loop
  // makes 0 yield one digit. No terminator is written, and the caller must provide the room.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) *at++ = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

// Years have at least four digits; years before 0 get a sign.
char* PutCivilDate(char* at, const Time::Civil& c) {
  if (c.year < 0) *at++ = '-';
  // Widened before negating, because the smallest int has no positive counterpart.
  at = PutDigits(at, c.year < 0 ? -int64_t{c.year} : int64_t{c.year}, 4);
  *at++ = '-';
  at = PutDigits(at, c.month, 2);
  *at++ = '-';
  return PutDigits(at, c.day, 2);
}

std::string FormatCivilDate(const Time::Civil& c) {
  char text[Time::kMaxStampBytes];
  return std::string(text, PutCivilDate(text, c));
}

// The view returned points into `buf` and is valid only as long as that buffer is alive and
// unchanged.
std::string_view FormatStamp(const Time& t, bool with_fraction,
                             std::array<char, Time::kMaxStampBytes>& buf) {
  const Time::Civil c = t.ToCivil();
  char* at = PutCivilDate(buf.data(), c);
  *at++ = 'T';
  at = PutDigits(at, c.hour, 2);
  *at++ = ':';
  at = PutDigits(at, c.minute, 2);
  *at++ = ':';
  at = PutDigits(at, c.second, 2);
  // All nine digits are written and the trailing zeros then dropped, so 50,000,000 ns becomes
  // ".05". As the value is not zero, the trimming stops before the point.
  if (with_fraction && c.nanos != 0) {
    *at++ = '.';
    char* fraction = at;
    at = PutDigits(at, c.nanos, 9);
    while (at > fraction && at[-1] == '0') --at;
  }
  const int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    *at++ = 'Z';
  } else {
    // Only whole minutes are written; leftover seconds of the offset are dropped.
    int32_t minutes = offset / 60;
    *at++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    at = PutDigits(at, minutes / 60, 2);
    *at++ = ':';
    at = PutDigits(at, minutes % 60, 2);
  }
  return {buf.data(), static_cast<std::size_t>(at - buf.data())};
}

std::string FormatStamp(const Time& t, bool with_fraction) {
  std::array<char, Time::kMaxStampBytes> buf;
  return std::string(FormatStamp(t, with_fraction, buf));
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must be 1..12, as it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Walks an RFC 3339 text element by element, so that errors name the element
// that failed the way the time package does.
class StampParser {
 public:
  // Keeps views, so the text must outlive the parser. text_ stays whole for error messages while
  // rest_ shrinks from the front.
  explicit StampParser(std::string_view text) : text_(text), rest_(text) {}

  std::string_view rest() const { return rest_; }

  Error CannotParse(std::string_view value, std::string_view element) const {
    return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", TimeQuote(text_),
                             TimeQuote(kRFC3339Layout), TimeQuote(value), TimeQuote(element)));
  }
  Error WithMessage(std::string_view message) const {
    return Error("parsing time " + TimeQuote(text_) + std::string(message));
  }

  Status Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return Fail(CannotParse(rest_, std::string_view(&c, 1)));
    rest_.remove_prefix(1);
    return {};
  }

  // Exactly `width` digits for the layout element `element`, within [lo, hi]
  // or else "<name> out of range".
  Result<int> Number(std::string_view element, int lo, int hi, std::string_view name) {
    std::string_view at = rest_;
    // The layout element sets the digit count: "2006" reads four digits, "01" two.
    size_t width = element.size();
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      if (i >= rest_.size() || !IsDigit(rest_[i])) return Fail(CannotParse(at, element));
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    if (value < lo || value > hi) return Fail(WithMessage(fmt::format(": {} out of range", name)));
    return value;
  }

  // An optional fraction of a second; digits past the ninth are dropped.
  int Fraction() {
    // A point or comma without a digit after it is left in place, so Zone then rejects it.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_[1])) return 0;
    rest_.remove_prefix(1);
    int nanos = 0, digits = 0;
    for (; !rest_.empty() && IsDigit(rest_[0]); rest_.remove_prefix(1)) {
      if (digits < 9) {
        nanos = nanos * 10 + (rest_[0] - '0');
        ++digits;
      }
    }
    // Scales a short fraction up to nanoseconds: ".25" reads 25 in two digits and becomes
    // 250,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
    return nanos;
  }

  // "Z" or "+hh:mm" / "-hh:mm"; the offset in seconds east of UTC.
  Result<int32_t> Zone() {
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return 0;
    }
    std::string_view at = rest_;
    constexpr std::string_view kElement = "Z07:00";
    // The length is tested first, since the checks after it index up to rest_[5].
    if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':' ||
        !IsDigit(rest_[1]) || !IsDigit(rest_[2]) || !IsDigit(rest_[4]) || !IsDigit(rest_[5])) {
      return Fail(CannotParse(at, kElement));
    }
    int hours = (rest_[1] - '0') * 10 + (rest_[2] - '0');
    int minutes = (rest_[4] - '0') * 10 + (rest_[5] - '0');
    if (hours > 23) return Fail(WithMessage(": time zone offset hour out of range"));
    if (minutes > 59) return Fail(WithMessage(": time zone offset minute out of range"));
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800, and "-05:30" gives -19800.
    int32_t offset = (hours * 60 + minutes) * 60;
    if (rest_[0] == '-') offset = -offset;
    rest_.remove_prefix(6);
    return offset;
  }

 private:
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

// Builds the text from its end, smallest unit first. 90,500,000,000 ns becomes ".5s", then
// "30.5s", then "1m30.5s". Once a larger unit is needed the smaller ones are kept even when zero,
// so an hour is "1h0m0s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Two's complement negation in unsigned arithmetic also covers the minimum.
  uint64_t u = negative ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string tail;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int prec;
    // Below a second a single unit is chosen, and prec is the power of ten between it and a
    // nanosecond: 1500 ns becomes "1.5µs".
    if (u < 1'000) {
      prec = 0;
      tail = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      tail = "\u00b5s";
    } else {
      prec = 6;
      tail = "ms";
    }
    u = PrependFraction(tail, u, prec);
    PrependInt(tail, u);
  } else {
    tail = "s";
    u = PrependFraction(tail, u, 9);
    PrependInt(tail, u % 60);
    u /= 60;
    if (u > 0) {
      tail.insert(tail.begin(), 'm');
      PrependInt(tail, u % 60);
      u /= 60;
      if (u > 0) {
        tail.insert(tail.begin(), 'h');
        PrependInt(tail, u);
      }
    }
  }
  if (negative) tail.insert(tail.begin(), '-');
  return tail;
}

// Adds up number-and-unit pairs such as "1h30m" as an unsigned magnitude and applies the sign at
// the end. Units may come in any order and may repeat.
Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(text)); };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t whole = 0, frac = 0;
    double scale = 1;
    if (!LeadingInt(s, whole)) return invalid();
    bool pre = s.size() != before;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, frac, scale);
      post = s.size() != at;
    }
    // Digits may be missing on one side of the point, as in ".5s" or "1.s", but not on both.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "1h30m" yields "h" first.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + TimeQuote(text));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(text));
    }
    // Dividing the limit avoids a multiplication that could wrap. In "1.5h", whole becomes 3.6e12
    // and the fraction adds 5 * (3.6e12 / 10) = 1.8e12.
    if (whole > kTwo63 / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // A double holds the fraction of an hour to the nanosecond.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kTwo63) return invalid();
    }
    total += whole;
    if (total > kTwo63) return invalid();
  }
  // A magnitude of exactly 2^63 is allowed here and becomes the smallest int64_t; the positive
  // side must stop one short of it.
  if (negative) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// --- Time ------------------------------------------------------------------

Time Time::Now() { return NowUTC().Local(); }

Time Time::NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

// `nanos` may be negative or exceed a second; the excess is carried into the seconds. FromUnix(5,
// -1) is second 4 with 999,999,999 ns.
Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  t.unix_seconds_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(FloorMod(nanos, kNanosPerSecond));
  return t;
}

Time Time::FromUnixMilli(int64_t millis) {
  return FromUnix(FloorDiv(millis, 1000), FloorMod(millis, 1000) * 1'000'000);
}

Time Time::FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto since = std::chrono::floor<std::chrono::nanoseconds>(tp.time_since_epoch());
  return FromUnixNano(since.count());
}

// Fields outside their usual range carry over. Month 13 of 2023 is January 2024 and month 0 is the
// December before. Days count from the first of the month, so day 0 is the last day of the
// previous month.
Time Time::FromCivilUTC(int year, int month, int day, int hour, int minute, int second, int nanos) {
  int64_t m = int64_t{month} - 1;
  int64_t y = year + FloorDiv(m, 12);
  m = FloorMod(m, 12) + 1;
  int64_t days = DaysFromCivil(y, m, 1) + (int64_t{day} - 1);
  int64_t seconds =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + int64_t{second};
  return FromUnix(seconds, nanos);
}

// nanos_ is never negative, so the plain division rounds toward the past before 1970 as well.
// Results outside int64_t are clamped.
int64_t Time::UnixMilli() const {
  return Saturate(static_cast<Int128>(unix_seconds_) * 1000 + nanos_ / 1'000'000);
}

int64_t Time::UnixNano() const {
  return Saturate(static_cast<Int128>(unix_seconds_) * kNanosPerSecond + nanos_);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  auto since = std::chrono::nanoseconds(UnixNano());
  // A clock coarser than nanoseconds rounds toward the past, like FromSystem.
  return system_clock::time_point(std::chrono::floor<system_clock::duration>(since));
}

Time Time::UTC() const { return In(0); }

Time Time::Local() const { return In(LocalOffset(unix_seconds_)); }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_seconds_ = offset_seconds;
  return t;
}

// Quotient and remainder both take the sign of `d`, so the nanosecond sum may be negative or above
// a second; FromUnix carries it over. The new Time must then be given this one's offset.
Time Time::Add(Duration d) const {
  int64_t n = d.count();
  Time t = FromUnix(unix_seconds_ + n / kNanosPerSecond, nanos_ + n % kNanosPerSecond);
  t.offset_seconds_ = offset_seconds_;
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  Int128 diff = static_cast<Int128>(unix_seconds_ - earlier.unix_seconds_) * kNanosPerSecond +
                (nanos_ - earlier.nanos_);
  return Duration(Saturate(diff));
}

// Goes back to the last multiple of `unit`; a unit of zero or less leaves the time unchanged.
Time Time::Truncate(Duration unit) const {
  if (unit.count() <= 0) return *this;
  // Multiples of the unit are counted from the zero time.
  Int128 since_zero =
      static_cast<Int128>(unix_seconds_ - kZeroUnixSeconds) * kNanosPerSecond + nanos_;
  Int128 u = unit.count();
  Int128 rem = since_zero % u;
  // For times before the zero time the remainder is negative, and without this step the result
  // would move forward. A quarter second before it, with a unit of one second, rem becomes 0.75 s
  // and the result lies a full second before.
  if (rem < 0) rem += u;
  return Add(Duration(-static_cast<int64_t>(rem)));
}

Time::Civil Time::ToCivil() const {
  // Shifting by the offset first makes the UTC calendar arithmetic yield local wall-clock fields.
  int64_t local = unix_seconds_ + offset_seconds_;
  Date date = CivilFromDays(FloorDiv(local, kSecondsPerDay));
  int64_t of_day = FloorMod(local, kSecondsPerDay);
  return Civil{static_cast<int>(date.year),
               date.month,
               date.day,
               static_cast<int>(of_day / 3600),
               static_cast<int>(of_day / 60 % 60),
               static_cast<int>(of_day % 60),
               nanos_};
}

std::string Time::FormatRFC3339() const { return FormatStamp(*this, false); }

std::string Time::FormatRFC3339Nano() const { return FormatStamp(*this, true); }

std::string_view Time::FormatRFC3339Nano(std::array<char, kMaxStampBytes>& buf) const {
  return FormatStamp(*this, true, buf);
}

std::string Time::FormatDate() const { return FormatCivilDate(ToCivil()); }

Result<Time> Time::ParseRFC3339(std::string_view text) {
  StampParser p(text);
  KV_ASSIGN_OR_RETURN(int year, p.Number("2006", 0, 9999, "year"));
  KV_RETURN_IF_ERROR(p.Literal('-'));
  KV_ASSIGN_OR_RETURN(int month, p.Number("01", 1, 12, "month"));
  KV_RETURN_IF_ERROR(p.Literal('-'));
  // Only a coarse check, which lets 0 and February 30 through. The exact one needs month and year
  // and comes after the whole text has been read, so a bad zone or extra text is reported first.
  KV_ASSIGN_OR_RETURN(int day, p.Number("02", 0, 31, "day"));
  KV_RETURN_IF_ERROR(p.Literal('T'));
  KV_ASSIGN_OR_RETURN(int hour, p.Number("15", 0, 23, "hour"));
  KV_RETURN_IF_ERROR(p.Literal(':'));
  KV_ASSIGN_OR_RETURN(int minute, p.Number("04", 0, 59, "minute"));
  KV_RETURN_IF_ERROR(p.Literal(':'));
  KV_ASSIGN_OR_RETURN(int second, p.Number("05", 0, 59, "second"));
  int nanos = p.Fraction();
  KV_ASSIGN_OR_RETURN(int32_t offset, p.Zone());
  if (!p.rest().empty()) return Fail(p.WithMessage(": extra text: " + TimeQuote(p.rest())));
  if (day < 1 || day > DaysIn(month, year)) return Fail(p.WithMessage(": day out of range"));
  Time utc = FromCivilUTC(year, month, day, hour, minute, second, nanos);
  // The fields were read as if they were UTC, so the offset is subtracted: 12:00 at +02:00 is
  // 10:00 UTC. The offset is then stored so that formatting gives back the same wall-clock time.
  Time t = FromUnix(utc.unix_seconds_ - offset, nanos);
  t.offset_seconds_ = offset;
  return t;
}

}  // namespace korvanth::util

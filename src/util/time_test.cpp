/*
 * Pins down the text forms, error messages and arithmetic of durations and time stamps with
 * GoogleTest. Formatting, parsing and error tests mostly walk tables of inputs and exact expected
 * results, then round trips check that parsing undoes formatting. Since equality of times ignores
 * the zone, tests that care about the offset compare printed text or the offset itself. Fixed
 * offsets keep the results independent of the machine's zone, except in the last test, which swaps
 * the process-wide TZ setting for its own duration.
 */
#include "util/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>
#include <optional>

namespace korvanth::util {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends are not symmetric: the minimum is -9223372036854775808 ns, one further from zero
// than the maximum. Its magnitude does not fit in int64_t, so formatting and parsing cannot simply
// negate a signed value.
constexpr Duration kMinDuration = Duration(std::numeric_limits<int64_t>::min());
constexpr Duration kMaxDuration = Duration(std::numeric_limits<int64_t>::max());

TEST(Duration, FormatsLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(999), "999\u00b5s"},
      {milliseconds(350), "350ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(62500), "1m2.5s"},
      {seconds(90), "1m30s"},
      {seconds(180), "3m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {hours(50) + minutes(3), "50h3m0s"},
      {seconds(-5), "-5s"},
      {-nanoseconds(1500), "-1.5\u00b5s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// The parser takes more spellings than the formatter prints: a plus sign, a bare "0", a fraction
// on any unit, and digits missing on one side of the point. "0.1h" must give exactly 6 minutes,
// with no binary rounding error left over.
TEST(Duration, ParsesTheSameGrammar) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"2h45m", hours(2) + minutes(45)},
      {"1h0m0s", hours(1)},
      {"1m2.5s", milliseconds(62500)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"350ms", milliseconds(350)},
      {"1.5\u00b5s", nanoseconds(1500)},  // micro sign
      {"1.5\u03bcs", nanoseconds(1500)},  // Greek mu
      {"1.5us", nanoseconds(1500)},
      {"100ns", nanoseconds(100)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"0.1h", minutes(6)},
      {"2562047h47m16.854775807s", kMaxDuration},
      {"-2562047h47m16.854775808s", kMinDuration},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the whole test at the first failure, which keeps the dereference below from
    // touching a result that holds an error. The rows after it are then not run.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Duration, ParseErrorsReadAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In "1..5s" the number ends after "1.", and the second point cannot start a unit, so the unit
  // counts as missing. 3000000h is about 1.08e19 ns, above the limit of about 9.22e18.
  // 9223372036854775808ns is just one too large, though the same magnitude is valid with a minus
  // sign.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x5s", R"(time: invalid duration "x5s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      // Non-ASCII bytes are shown as \x escapes in these messages.
      {"5\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "5\xc2\xb5")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Duration, RoundTrips) {
  // The element type is spelled out because the entries have different chrono types; each converts
  // to nanoseconds without loss.
  for (Duration d : std::initializer_list<Duration>{
           Duration(0), nanoseconds(7), nanoseconds(1500), milliseconds(350), milliseconds(62500),
           hours(26) + nanoseconds(3), -seconds(1), kMaxDuration, kMinDuration}) {
    auto parsed = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(parsed.has_value()) << FormatDuration(d);
    EXPECT_EQ(*parsed, d);
  }
}

TEST(Time, FormatsRFC3339) {
  Time t = Time::FromCivilUTC(2026, 9, 2, 20, 37, 5, 100'000'000);
  struct Case {
    Time t;
    std::string nano;
    std::string whole;
  };
  // Adding 23456789 ns to the .1 s base gives .123456789. At -05:30, 20:37 shows as 15:07. Years
  // are padded to four digits, grow beyond that when needed, and carry a minus sign in front of
  // the padding.
  const Case cases[] = {
      {t, "2026-09-02T20:37:05.1Z", "2026-09-02T20:37:05Z"},
      {t.Add(nanoseconds(23'456'789)), "2026-09-02T20:37:05.123456789Z", "2026-09-02T20:37:05Z"},
      {t.Truncate(seconds(1)), "2026-09-02T20:37:05Z", "2026-09-02T20:37:05Z"},
      {t.In(2 * 3600), "2026-09-02T22:37:05.1+02:00", "2026-09-02T22:37:05+02:00"},
      {t.In(-(5 * 3600 + 30 * 60)), "2026-09-02T15:07:05.1-05:30", "2026-09-02T15:07:05-05:30"},
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromCivilUTC(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59Z"},
      {Time::FromCivilUTC(10000, 1, 1), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time::FromCivilUTC(0, 1, 1), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {Time::FromCivilUTC(-1, 12, 31), "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.whole);
  }
  // The date follows the shown zone: 20:37 UTC is 19:37 the same day at -1 h, but 00:37 the next
  // day at +4 h.
  EXPECT_EQ(t.In(-3600).FormatDate(), "2026-09-02");
  EXPECT_EQ(t.In(4 * 3600).FormatDate(), "2026-09-03");
}

TEST(Time, ParsesRFC3339AndKeepsTheOffset) {
  // These texts are already in the form the formatter writes, with no trailing fraction zeros and
  // UTC as Z, so they must come back byte for byte.
  for (std::string text :
       {"2026-09-02T22:37:05.1+02:00", "2026-09-02T20:37:05.123456789Z", "0001-01-01T00:00:00Z",
        "2024-02-29T00:00:00-05:30", "1969-12-31T23:59:59.999Z"}) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  auto zero = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->IsZero());

  auto local = Time::ParseRFC3339("2026-09-02T22:37:05.1+02:00");
  EXPECT_EQ(*local, Time::FromCivilUTC(2026, 9, 2, 20, 37, 5, 100'000'000));
  // Checked separately because the equality above would also hold if the offset had been lost.
  EXPECT_EQ(local->OffsetSeconds(), 7200);
  // "+00:00" is UTC and prints as Z; a comma and more than nine digits are accepted.
  EXPECT_EQ(Time::ParseRFC3339("2026-09-02T20:37:05+00:00")->FormatRFC3339(),
            "2026-09-02T20:37:05Z");
  // The tenth digit is dropped, not rounded; rounding would give 123456790.
  EXPECT_EQ(Time::ParseRFC3339("2026-09-02T20:37:05,1234567899Z")->Nanosecond(), 123456789);
}

TEST(Time, ParseErrorsReadAsGo) {
  // Being a std::string, this lets the raw literals on either side be joined with +.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    std::string in;
    std::string want;
  };
  // Layout mismatches quote the unread rest of the input and the layout element expected there.
  // Range errors leave the layout out. 29 February fails here because 2026 is not a leap year, and
  // second 60 is refused.
  const Case cases[] = {
      {"abc", R"(parsing time "abc")" + layout + R"(cannot parse "abc" as "2006")"},
      {"2026-09-02", R"(parsing time "2026-09-02")" + layout + R"(cannot parse "" as "T")"},
      {"2026-09-02 20:37:05Z",
       R"(parsing time "2026-09-02 20:37:05Z")" + layout + R"(cannot parse " 20:37:05Z" as "T")"},
      {"2026-9-02T20:37:05Z", R"(parsing time "2026-9-02T20:37:05Z")" + layout +
                                  R"(cannot parse "9-02T20:37:05Z" as "01")"},
      {"2026-09-02T20:37:05",
       R"(parsing time "2026-09-02T20:37:05")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2026-09-02T20:37:05+0200", R"(parsing time "2026-09-02T20:37:05+0200")" + layout +
                                       R"(cannot parse "+0200" as "Z07:00")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-09-02T24:00:00Z", R"(parsing time "2026-09-02T24:00:00Z": hour out of range)"},
      {"2026-09-02T20:37:60Z", R"(parsing time "2026-09-02T20:37:60Z": second out of range)"},
      {"2026-09-02T20:37:05Zjunk",
       R"(parsing time "2026-09-02T20:37:05Zjunk": extra text: "junk")"},
      {"2026-09-02T20:37:05+25:00",
       R"(parsing time "2026-09-02T20:37:05+25:00": time zone offset hour out of range)"},
  };
  for (const Case& c : cases) {
    auto got = Time::ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Time, CivilConversionForAnyYear) {
  EXPECT_TRUE(Time::FromCivilUTC(1, 1, 1).IsZero());
  EXPECT_EQ(Time::FromCivilUTC(1970, 1, 1).Unix(), 0);
  // The day after 29 February 2000: 11017 days times 86400. It would be a day off if the 400-year
  // leap rule were missed.
  EXPECT_EQ(Time::FromCivilUTC(2000, 3, 1).Unix(), 951868800);
  EXPECT_EQ(Time::FromCivilUTC(9999, 12, 31, 23, 59, 59).Unix(), 253402300799);
  // Out-of-range parts carry over.
  EXPECT_EQ(Time::FromCivilUTC(2026, 13, 1), Time::FromCivilUTC(2027, 1, 1));
  // Day 0 is the day before the first, so the result depends on the length of February in that
  // year.
  EXPECT_EQ(Time::FromCivilUTC(2026, 3, 0), Time::FromCivilUTC(2026, 2, 28));
  EXPECT_EQ(Time::FromCivilUTC(2026, 0, 1), Time::FromCivilUTC(2025, 12, 1));
  // Hour 25 carries into 2 January at 01:00:00, then second -1 borrows back to 00:59:59.
  EXPECT_EQ(Time::FromCivilUTC(2026, 1, 1, 25, 0, -1), Time::FromCivilUTC(2026, 1, 2, 0, 59, 59));
  // A negative nanosecond count borrows a whole second, which keeps the stored part within
  // 0..999999999.
  EXPECT_EQ(Time::FromCivilUTC(2026, 1, 1, 0, 0, 0, -1),
            Time::FromCivilUTC(2025, 12, 31, 23, 59, 59, 999'999'999));
  Time::Civil c = Time::FromCivilUTC(-4713, 11, 24, 12).ToCivil();
  EXPECT_EQ(c.year, -4713);
  EXPECT_EQ(c.month, 11);
  EXPECT_EQ(c.day, 24);
  EXPECT_EQ(c.hour, 12);
}

TEST(Time, UnixArithmeticAndTruncation) {
  // One millisecond before the epoch is stored as second -1 plus 999000000 ns, since the
  // nanosecond part is never negative. Converting back gives -1000 + 999 = -1, and truncating to
  // seconds moves down to -1, not towards zero.
  Time before_epoch = Time::FromUnixMilli(-1);
  EXPECT_EQ(before_epoch.Unix(), -1);
  EXPECT_EQ(before_epoch.Nanosecond(), 999'000'000);
  EXPECT_EQ(before_epoch.UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).UnixNano(), -1);
  EXPECT_EQ(before_epoch.Truncate(seconds(1)).Unix(), -1);
  EXPECT_EQ(before_epoch.Truncate(seconds(1)).Nanosecond(), 0);

  Time t = Time::FromCivilUTC(2026, 9, 2, 20, 37, 5, 987'654'321).In(3600);
  EXPECT_EQ(t.Truncate(milliseconds(1)).FormatRFC3339Nano(), "2026-09-02T21:37:05.987+01:00");
  // Truncation counts from the zero time in UTC and keeps the offset. The shown minutes become
  // zero here because the offset is a whole hour.
  EXPECT_EQ(t.Truncate(hours(1)).FormatRFC3339Nano(), "2026-09-02T21:00:00+01:00");
  EXPECT_EQ(t.Truncate(Duration(0)), t);

  EXPECT_EQ(t.Add(-seconds(90)).Sub(t), -seconds(90));
  EXPECT_EQ(t.Add(nanoseconds(13)).Sub(t), nanoseconds(13));
  EXPECT_TRUE(t.Before(t.Add(nanoseconds(1))));
  EXPECT_EQ(t, t.UTC());  // the zone does not change the instant
  // Differences beyond ~292 years saturate.
  EXPECT_EQ(Time().Sub(t), kMinDuration);
  EXPECT_EQ(t.Sub(Time()), kMaxDuration);

  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSystem(now).ToSystem(), now);
  // The cast is needed because the tick of system_clock differs between standard libraries.
  EXPECT_EQ(Time::FromSystem(now).UnixNano(),
            std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ, so later local-time conversions use the new zone.
    tzset();
  }
  // Also runs when an ASSERT leaves the test early, so the zone does not leak into later tests.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from being set to an empty string and is
  // restored with unsetenv.
  std::optional<std::string> old_;
};

TEST(Time, LocalUsesTheProcessZone) {
  // The object needs a name: an unnamed temporary would restore the old zone at the end of this
  // statement.
  ScopedTZ tz("XYZ-5:30");  // POSIX form: 5h30 east of UTC
  EXPECT_EQ(Time::FromUnix(0).Local().FormatRFC3339(), "1970-01-01T05:30:00+05:30");
  Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 5 * 3600 + 30 * 60);
  // Both clocks must give the same instant. If the zone offset were added to the instant itself,
  // the difference would be about 19800 s.
  EXPECT_LT(now.Sub(Time::NowUTC()), seconds(1));
  EXPECT_EQ(Time::NowUTC().OffsetSeconds(), 0);
}

}  // namespace
}  // namespace korvanth::util

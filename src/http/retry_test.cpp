/*
 * Checks the retry rules against literal cases: which responses earn another try, how long the
 * wait is, and which date forms parse. Delays are computed against the fixed kNow, so a date
 * header gives an exact wait whatever the clock says. Waits the server asks for are compared for
 * equality, while jittered back-offs can only be held to a range.
 */
#include "http/retry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvanth::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-01-02T03:04:05Z
const system_clock::time_point kNow = system_clock::from_time_t(1767323045);

// An exact "true" or "false" overrides the status, and other values leave the decision to it: 503
// with "yes" is retried for its status, while 400 with "TRUE" is not, because the value is matched
// with its case.
TEST(RetryTest, ShouldRetryResponse) {
  struct Case {
    int status;
    const char* should_retry;  // null: no header
    bool want;
  };
  const Case cases[] = {
      {408, nullptr, true},  {409, nullptr, true},  {429, nullptr, true},  {500, nullptr, true},
      {529, nullptr, true},  {400, nullptr, false}, {401, nullptr, false}, {404, nullptr, false},
      {200, nullptr, false}, {529, "false", false}, {400, "true", true},   {503, "yes", true},
      {400, "TRUE", false},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (c.should_retry != nullptr) headers.Add("X-Should-Retry", c.should_retry);
    EXPECT_EQ(ShouldRetryResponse(c.status, headers), c.want)
        << c.status << " " << (c.should_retry ? c.should_retry : "-");
  }
}

TEST(RetryTest, ServerAskedDelays) {
  struct Case {
    Headers headers;
    Duration want;
  };
  // The second row carries both headers with different waits, so it shows that retry-after-ms
  // wins: 2.5 ms, not 9 s. The dated row lies 10 s after kNow, and 59.9 s is just below the
  // default bound of 60 s.
  const Case cases[] = {
      {{{"retry-after-ms", "1500"}}, milliseconds(1500)},
      {{{"retry-after-ms", "2.5"}, {"retry-after", "9"}}, std::chrono::microseconds(2500)},
      {{{"Retry-After", "3"}}, seconds(3)},
      {{{"retry-after", "0.25"}}, milliseconds(250)},
      {{{"retry-after", "0"}}, seconds(0)},
      {{{"retry-after", "Fri, 02 Jan 2026 03:04:15 GMT"}}, seconds(10)},
      {{{"retry-after", "59.9"}}, milliseconds(59900)},
  };
  RetryPolicy policy;
  for (const Case& c : cases) {
    // The failure label reads entry 0, so a row needs at least one header.
    EXPECT_EQ(RetryDelay(policy, 0, &c.headers, kNow), c.want) << c.headers.entries()[0].second;
  }
}

TEST(RetryTest, BackoffWhenTheServerAsksNothingUsable) {
  const Headers unusable[] = {
      {},
      {{"retry-after", "60"}},                             // a minute or more is too long
      {{"retry-after", "Fri, 02 Jan 2026 03:04:00 GMT"}},  // in the past
      {{"retry-after", "soon"}},
      {{"retry-after-ms", "-5"}},
  };
  RetryPolicy policy;
  // Full back-offs before jitter: 500 ms * 2^4 is exactly the 8 s cap, and retry 9 would be 256 s
  // without it.
  const std::pair<int, Duration> expected[] = {
      {0, milliseconds(500)}, {1, seconds(1)}, {2, seconds(2)}, {4, seconds(8)}, {9, seconds(8)}};
  for (const Headers& h : unusable) {
    for (auto [retry, full] : expected) {
      // The jitter is random, so one draw proves little. For retry 0 a draw must lie above 375 ms
      // and at most at 500 ms.
      for (int i = 0; i < 20; ++i) {
        Duration d = RetryDelay(policy, retry, &h, kNow);
        EXPECT_LE(d, full) << retry;
        EXPECT_GT(d, full * 3 / 4) << retry;
      }
    }
  }
  // Without a bound, any positive wait the server asks is taken.
  policy.max_server_delay.reset();
  Headers long_wait{{"retry-after", "120"}};
  EXPECT_EQ(RetryDelay(policy, 0, &long_wait, kNow), seconds(120));
  // After a connection failure there are no headers.
  EXPECT_LE(RetryDelay(policy, 0, nullptr, kNow), milliseconds(500));
}

TEST(RetryTest, ParseHTTPDate) {
  const system_clock::time_point want =
      system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  // Near misses must be refused, not repaired: a zone other than GMT, a one-digit day, an unknown
  // month, hour 25.
  for (std::string_view bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace korvanth::http

/*
 * Checks which error texts are worth another attempt, and drives the attempt loop with scripted
 * outcomes in place of a provider. Harness holds the limiter, the logger and the counters; its Run
 * builds an AttemptLoop over them and hands RunAttempts one scripted status per attempt. The
 * backoff is a function that notes the requested delay and returns, so waits of many seconds cost
 * no time. The tests then compare attempts made, waits asked for and resets called.
 */
#include "core/providers/common/attempts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace korvanth::core::providers::common {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

// In lower case, while the cases below say "Overloaded" and "RATE LIMIT": a match has to ignore
// case.
constexpr std::array<std::string_view, 2> kWords = {"overloaded", "rate limit"};
// 529 is not listed, so "529 overloaded" further down is retriable through its word alone.
constexpr std::array<std::string_view, 2> kStatuses = {"429", "502"};
const RetryRule kRule{.words = kWords, .statuses = kStatuses};

TEST(IsRetriable, WordsAnywhereStatusesAsWholeNumbers) {
  struct Case {
    std::string text;
    bool want;
  };
  // The refused texts each hide a listed status inside a longer number: 135029 holds 502, and 4290
  // and 14290 hold 429. In the case with port 38502 the result is still true, because 429 also
  // stands alone outside the quoted address.
  const Case cases[] = {
      {"Overloaded", true},
      {"RATE LIMIT reached", true},
      {"429 Too Many Requests", true},
      {"status=429", true},
      {"(502)", true},
      {R"(POST "http://127.0.0.1:38502/v1/x": 429 Too Many Requests {})", true},
      // Numbers that only hold a status code's digits.
      {"400 Bad Request: your messages resulted in 135029 tokens", false},
      {"400 Bad Request: Invalid 'messages[4290].content'", false},
      {"port 14290 refused", false},
      // The quoted address is not searched, words and numbers alike.
      {R"(POST "http://127.0.0.1:8502/v1/chat/completions": 400 Bad Request {})", false},
      {R"(Post "https://overloaded.example/v1": connection refused)", false},
      {"context canceled", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRetriable(kRule, Error(c.text)), c.want) << c.text;
}

// Runs a scripted sequence of attempt outcomes through the loop.
struct Harness {
  RateLimiter limiter{1000, 100};
  std::shared_ptr<util::logging::Logger> log = util::logging::NewDefault("");
  std::vector<Duration> waits;
  // The delay is recorded before the context is checked, so a wait on an ended context still shows
  // in `waits`. The lambda captures `this`: a copied or moved Harness would go on writing to the
  // first one.
  BackoffWait wait = [this](const Context& ctx, Duration d) -> Status {
    waits.push_back(d);
    if (auto err = ctx.Err()) return Fail(*err);
    return {};
  };
  // Also the index into the script, so a second Run on the same Harness would not start again at
  // the first outcome.
  int attempts = 0;
  int resets = 0;

  Status Run(const Context& ctx, std::vector<Status> outcomes, std::function<bool()> repeatable) {
    // `wait` is read here, not when the Harness is made, so a test may replace it before calling
    // Run.
    AttemptLoop loop{.rule = kRule,
                     .limiter = limiter,
                     .logger = *log,
                     .backoff_wait = wait,
                     .start = SteadyClock::now(),
                     .streaming = true,
                     .repeatable = std::move(repeatable),
                     .reset = [this] { ++resets; }};
    return RunAttempts(ctx, loop, [&]() -> Status {
      // The last outcome repeats once the script runs out: a single entry serves all attempts, two
      // entries are used as 0, 1, 1. The list must not be empty, since `at` would then throw.
      Status out = outcomes.at(std::min<std::size_t>(attempts, outcomes.size() - 1));
      ++attempts;
      return out;
    });
  }
};

TEST(RunAttempts, RepeatsRetriableFailuresWithGrowingWaits) {
  const Status overloaded = Fail("529 overloaded");
  struct Case {
    std::string name;
    std::vector<Status> outcomes;
    bool repeatable;
    int want_attempts;
    std::vector<Duration> want_waits;
    bool want_ok;
  };
  // Waits grow by ten seconds, and four attempts have three waits between them: the last failure
  // is returned without another. The final answer error holds "rate limit" and still ends the
  // call, so its kind outweighs its words.
  const std::vector<Case> cases = {
      {"success at once", {Status{}}, true, 1, {}, true},
      {"overload then success", {overloaded, Status{}}, true, 2, {seconds(10)}, true},
      {"four overloads", {overloaded}, true, 4, {seconds(10), seconds(20), seconds(30)}, false},
      {"permanent error", {Fail("400 Bad Request")}, true, 1, {}, false},
      {"output already sent", {overloaded}, false, 1, {}, false},
      {"final answer error",
       {Fail(Error(kFinalAnswer, "rate limit: no choices"))},
       true,
       1,
       {},
       false},
  };
  for (const Case& c : cases) {
    // A new Harness for each case, because the counters and the list of waits only ever grow.
    Harness h;
    const bool repeatable = c.repeatable;
    Status got = h.Run(Context::Background(), c.outcomes, [repeatable] { return repeatable; });
    EXPECT_EQ(got.has_value(), c.want_ok) << c.name;
    EXPECT_EQ(h.attempts, c.want_attempts) << c.name;
    EXPECT_EQ(h.waits, c.want_waits) << c.name;
    // One reset for each repeat: four attempts give three, and a call that ends at its first
    // attempt gives none.
    EXPECT_EQ(h.resets, static_cast<int>(c.want_waits.size())) << c.name;
  }
}

TEST(RunAttempts, LimiterAndBackoffFailuresEndTheCall) {
  Harness refused;
  // This limiter cannot grant even one request, so the loop has to fail before the attempt runs
  // and `attempts` stays 0.
  RateLimiter none(1, 0);
  AttemptLoop loop{.rule = kRule,
                   .limiter = none,
                   .logger = *refused.log,
                   .backoff_wait = refused.wait,
                   .start = SteadyClock::now()};
  int attempts = 0;
  Status got = RunAttempts(Context::Background(), loop, [&] {
    ++attempts;
    return Status{};
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("rate: Wait(n=1)"));
  EXPECT_EQ(attempts, 0);

  // A context that ends during the wait ends the call with its error.
  Harness cancelled;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling first is what gives `c.Err()` a value to dereference on the next line.
  cancelled.wait = [&](const Context& c, Duration) -> Status {
    cancel();
    return Fail(*c.Err());
  };
  // 502 is a listed status, so the loop goes on to the wait. The null `repeatable` does not forbid
  // a repeat; if it did, the 502 error would come back instead of the cancellation.
  got = cancelled.Run(ctx, {Fail("502 Bad Gateway")}, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kCanceled));
  EXPECT_EQ(cancelled.attempts, 1);
}

}  // namespace
}  // namespace korvanth::core::providers::common

/*
 * Tests waiting, draining a stream, the structured call with its streamed fallback, and the token
 * estimates. Scripted builds responses that are complete before anyone reads them, so most cases
 * need no threads; only the cancellation tests run some. The structured tests pass lambdas as the
 * two calls and record whether streaming was used, what was logged and whether the target changed.
 */
#include "core/providers/common/predict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/recording_logger.h"
#include "util/json.h"

namespace korvanth::core::providers::common {
namespace {

using namespace std::chrono_literals;

TEST(WaitBackoff, Cases) {
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Zero and negative delays skip the sleep and go straight to the context check: success on a
  // live context, its error on an ended one.
  EXPECT_TRUE(WaitBackoff(Context(), Duration::zero()).has_value());
  EXPECT_TRUE(WaitBackoff(Context(), -5s).has_value());
  EXPECT_EQ(WaitBackoff(ended, Duration::zero()).error().message(), "context canceled");
  // Must return at once although an hour is asked for; a wait that ignored the ended context would
  // hang the test.
  EXPECT_EQ(WaitBackoff(ended, 1h).error().message(), "context canceled");
  EXPECT_TRUE(WaitBackoff(Context(), 5ms).has_value());
  // The deadline passes long before the hour does, and its error differs from the one for a
  // cancellation.
  auto [short_ctx, stop] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(WaitBackoff(short_ctx, 1h).error().message(), "context deadline exceeded");
}

TEST(WaitBackoff, WakesAtOnceOnCancellation) {
  auto [ctx, cancel] = WithCancel(Context());
  auto start = SteadyClock::now();
  // Cancels from another thread so that the wait is already under way. The jthread joins when the
  // test's scope ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // An hour's back-off: ending within a minute is the cancel's doing.
  Status st = WaitBackoff(ctx, 1h);
  EXPECT_LT(SteadyClock::now() - start, 1min);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kCanceled));
}

// A response already produced in full: deltas, then an optional error.
std::shared_ptr<Response> Scripted(std::vector<std::string> texts,
                                   std::optional<Error> error = std::nullopt) {
  // All of it is sent and closed with no reader yet, so the response has to hold the items until
  // they are drained. The error goes in after the deltas and before Close, which lets a reader
  // meet partial text first.
  auto r = NewCommonResponse();
  for (auto& t : texts) r->Send(Context(), Delta{.content = std::move(t)});
  if (error) r->SendError(*error);
  r->Close();
  return r;
}

TEST(ReadAllContent, Cases) {
  EXPECT_EQ(ReadAllContent(Context(), nullptr).error().message(), "response is nil");
  // Deltas are joined with nothing between them, and an empty one does not end the stream.
  EXPECT_EQ(ReadAllContent(Context(), Scripted({"a", "", "b"}).get()).value(), "ab");
  // The "a" that came before the error is dropped: the caller gets the error alone.
  EXPECT_EQ(ReadAllContent(Context(), Scripted({"a"}, Error("boom")).get()).error().message(),
            "boom");

  // The context ends while the producer still streams: the drain fails with
  // the context's error and the producer is released.
  auto r = NewCommonResponse();
  auto [ctx, cancel] = WithCancel(Context());
  // The producer sends on a context that is never cancelled, so only the Stop that ReadAllContent
  // calls on cancellation makes Send return false. Without that Stop the loop would run on and the
  // join at the end of the test would never return.
  std::jthread producer([r] {
    while (r->Send(Context(), Delta{.content = "x"})) {
    }
    r->Close();
  });
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_EQ(ReadAllContent(ctx, r.get()).error().message(), "context canceled");
}

struct Answer {
  std::string value;
};
Status DecodeAnswer(const nlohmann::json& o, Answer& out) {
  return ReadField(o, "value", out.value);
}

TEST(StructuredPredictWithFallback, Cases) {
  // The start of the one expected log line; each case appends the one-shot error to it.
  const std::string kWarning =
      "warn structured predict non-streaming failed, falling back to "
      "streaming err=";
  struct Case {
    const char* name;
    korvanth::Result<std::string> one_shot;
    std::shared_ptr<Response> stream;  // null: the streaming call must not happen
    std::string want_value;            // empty: fails with want_error
    std::string want_error;
    std::vector<std::string> want_log;
  };
  // Each stream can be drained once, so each case has its own. The first streamed answer is split
  // inside a key, `{"val` and `ue":"two"}`, and parses only once joined. The " \n" answer is a
  // successful result, but it trims to nothing and so is treated as the failure "empty answer".
  Case cases[] = {
      {"one-shot answer", R"(ok: {"value":"one"})", nullptr, "one", "", {}},
      {"one-shot fails, stream answers",
       Fail("HTTP 500"),
       Scripted({R"({"val)", R"(ue":"two"})"}),
       "two",
       "",
       {kWarning + "HTTP 500"}},
      {"one-shot fails, stream fails",
       Fail("HTTP 500"),
       Scripted({"x"}, Error("stream broke")),
       "",
       "structured predict fallback failed after non-streaming error: HTTP 500: stream broke",
       {kWarning + "HTTP 500"}},
      {"blank one-shot answer, stream answers",
       " \n",
       Scripted({R"({"value":"three"})"}),
       "three",
       "",
       {kWarning + "empty answer"}},
      {"both without JSON",
       Fail("HTTP 500"),
       Scripted({"still no idea"}),
       "",
       "structured predict fallback returned invalid json after non-streaming error: HTTP 500: "
       "no JSON found",
       {kWarning + "HTTP 500"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = korvanth::testing::RecordingLogger::New();
    Answer answer{.value = "untouched"};
    RecordTarget<Answer> target(&answer, DecodeAnswer);
    bool streamed = false;
    Status st = StructuredPredictWithFallback(
        Context(), NewPromptRequest("q"), &target,
        [&](const Context&, const Request&) { return c.one_shot; },
        [&](const Context&, const Request&) {
          streamed = true;
          return c.stream;
        },
        log);
    // A null stream doubles as the expectation that the streaming call is not made.
    EXPECT_EQ(streamed, c.stream != nullptr);
    EXPECT_EQ(log->Lines(), c.want_log);
    if (c.want_value.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_error);
      // Holds because each failing case here went through the fallback, which wraps the one-shot
      // error and the second one. An error straight from ExtractJSON on the one-shot answer is not
      // wrapped this way.
      EXPECT_EQ(st.error().causes().size(), 2u);  // both errors stay recognisable
      EXPECT_EQ(answer.value, "untouched");
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(answer.value, c.want_value);
    }
  }
}

// The model answered: asking it the same again, streamed, would cost a
// request of the same size for the same answer.
TEST(StructuredPredictWithFallback, AnAnswerWithoutUsableJSONIsNotAskedAgain) {
  struct Case {
    const char* one_shot;
    // Null means that only the failure is checked, not its wording.
    const char* want_error;
  } cases[] = {
      {"I would rather not.", "no JSON found"},
      {R"({"value": 3})", nullptr},  // the decoder's own text
      {R"({"value": "cut short")", "no JSON found"},
  };
  // The three answers fail at different points: no brace at all, a number where the decoder wants
  // a string, and an object whose closing brace is missing, so no candidate is found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.one_shot);
    auto log = korvanth::testing::RecordingLogger::New();
    Answer answer{.value = "untouched"};
    RecordTarget<Answer> target(&answer, DecodeAnswer);
    int streamed = 0;
    Status st = StructuredPredictWithFallback(
        Context(), NewPromptRequest("q"), &target,
        [&](const Context&, const Request&) -> korvanth::Result<std::string> {
          return std::string(c.one_shot);
        },
        [&](const Context&, const Request&) {
          // The streamed answer would decode well, so a fallback taken by mistake would turn the
          // expected failure into a success as well as raise the count.
          ++streamed;
          return Scripted({R"({"value":"streamed"})"});
        },
        log);
    ASSERT_FALSE(st.has_value());
    if (c.want_error != nullptr) {
      EXPECT_EQ(st.error().message(), c.want_error);
    }
    EXPECT_EQ(streamed, 0);
    // The warning belongs to the fallback, so an answer that is merely unusable logs nothing.
    EXPECT_TRUE(log->Lines().empty());
    EXPECT_EQ(answer.value, "untouched");
  }
}

// Both calls count themselves and would return valid JSON, so zero calls shows that the target is
// checked before either. The null logger is allowed.
TEST(StructuredPredictWithFallback, NullTargetMakesNoCall) {
  int calls = 0;
  Status st = StructuredPredictWithFallback(
      Context(), NewPromptRequest("q"), nullptr,
      [&](const Context&, const Request&) -> korvanth::Result<std::string> {
        ++calls;
        return "{}";
      },
      [&](const Context&, const Request&) {
        ++calls;
        return Scripted({"{}"});
      },
      nullptr);
  EXPECT_EQ(st.error().message(), "model must be a non-nil pointer");
  EXPECT_EQ(calls, 0);
}

TEST(ApplyTokenFallback, Cases) {
  // Together these give 45 when the prompt has to be estimated: 5 for the first text, and 40 for
  // the second, whose own figure replaces an estimate.
  const std::vector<types::Message> sent = {
      {.role = "system", .content = std::string(10, 's')},  // estimate 5
      {.role = "user", .content = "abc", .tokens = 40},     // provider figure
  };
  struct Case {
    int64_t prompt, completion;
    std::string answer;
    TokenCounts want;
  };
  // Missing completions are 0.6 per character, cut off: 10 give 6, and 3 give 1.8, so 1. Five
  // two-byte characters give 3, where counting bytes would give 6. In the last row the prompt is
  // missing: 7 overhead + 5 + 40 = 52, and with 7 completion tokens the total is 59.
  const Case cases[] = {
      {100, 20, "ignored", {100, 20, 120}},
      {100, 0, "0123456789", {100, 6, 106}},
      {100, 0, "abc", {100, 1, 101}},
      {100, 0, "\u00e9\u00e9\u00e9\u00e9\u00e9", {100, 3, 103}},  // characters, not bytes
      {0, 7, "", {7 + 5 + 40, 7, 59}},
  };
  for (const Case& c : cases) {
    // The overhead of 7 is passed for each row but counts only where the prompt figure is missing;
    // the reported 100 stays 100.
    EXPECT_EQ(ApplyTokenFallback(c.prompt, c.completion, c.answer, sent, 7), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace korvanth::core::providers::common

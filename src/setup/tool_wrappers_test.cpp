/*
 * Calls wrapped handlers directly and compares what they return with the events an observer
 * recorded. Small helpers build a list of one tool around a lambda and wrap it with tracing inside
 * and retry outside, so each attempt leaves a start event followed by an end or error event. The
 * remaining tests check redaction and the evidence rules by table. Handlers and observers capture
 * locals by reference or pointer, so these must outlive the calls.
 */
#include "setup/tool_wrappers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace korvanth::setup {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultRetryableError;
using core::tools::NewToolResultText;
using core::tools::Request;
using core::tools::Tool;

// One mutex guards both adding and reading, since events may arrive from several threads. Reading
// returns a copy, so a test can poll or inspect it while calls go on.
class Recorder {
 public:
  // The returned function holds a bare pointer to this object, which must outlive every tool
  // wrapped with it.
  ToolTraceObserver Observer() {
    return [this](const ToolTraceEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<ToolTraceEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<ToolTraceEvent> events_;
};

ToolList One(core::tools::ToolHandlerFunc handler) {
  auto tool = std::make_shared<Tool>(core::tools::NewTool("t", core::tools::kReadOnly));
  tool->handler = std::move(handler);
  return {tool};
}

// Tracing goes on first, so the retry wrapper calls the traced handler once per attempt.
ToolList Wrapped(ToolList tools, Recorder& recorder, ToolInvocationPolicy policy) {
  tools = WrapToolsWithTrace(tools, recorder.Observer());
  return WrapToolsWithInvocationRetry(
      tools, [policy](std::string_view, const core::tools::ToolTraits&) { return policy; });
}

// The traits stay with the tool through every wrapper: the policy and each
// event of a call carry what the tool said of itself, which is what the plan
// guard, the evidence and the progress lines go by.
TEST(ToolWrappersTest, TheToolsTraitsReachPolicyAndEvents) {
  // Differs from the read-only default of an event, so traits lost on the way would show.
  const core::tools::ToolTraits traits(
      core::tools::Effect::kMutating, core::tools::Evidence::kRunsJobs,
      core::tools::Program::kBatchJob, core::tools::Progress::kCommand);
  auto tool = std::make_shared<Tool>(core::tools::NewTool(
      "submit", traits, core::tools::WithToolHandler([](const Context&, const Request&) {
        return Result<core::tools::ToolResult>(NewToolResultText("ok"));
      })));
  Recorder rec;
  std::vector<std::pair<std::string, core::tools::ToolTraits>> asked;
  // The secret must be specific enough to pass the filter; otherwise the list would come back
  // unwrapped and redaction would not be part of the chain.
  ToolList tools = WrapToolsWithSecretRedaction({tool}, {"a-long-enough-secret-value"});
  tools = WrapToolsWithTrace(tools, rec.Observer());
  tools = WrapToolsWithInvocationRetry(
      tools, [&](std::string_view name, const core::tools::ToolTraits& t) {
        asked.emplace_back(std::string(name), t);
        return ToolInvocationPolicy{};
      });
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->traits, traits);
  ASSERT_TRUE(tools[0]->handler(Context::Background(), Request{}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<std::string, core::tools::ToolTraits>{"submit", traits}));
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 2u);
  for (const ToolTraceEvent& e : events) EXPECT_EQ(e.traits, traits) << e.kind;
}

// Two retryable failures and a success give three calls, each with a pair of events under its own
// identifier.
TEST(ToolRetryTest, ThreeAttemptsChainTheirPredecessors) {
  std::atomic<int> calls = 0;
  std::vector<std::string> seen_ids;
  auto tools = One([&](const Context& ctx, const Request&) -> Result<core::tools::ToolResult> {
    // Needs no lock, because the attempts of one call run one after another.
    seen_ids.push_back(InvocationIDFromContext(ctx));
    if (++calls < 3) return NewToolResultRetryableError("busy", "rate_limit");
    return NewToolResultText("done");
  });
  Recorder rec;
  tools = Wrapped(tools, rec, {.max_attempts = 3});
  Request request{.arguments = {{"x", 1}}};
  auto out = tools[0]->handler(Context::Background(), request);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->is_error);
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_THAT(kinds, ::testing::ElementsAre("start", "error", "start", "error", "start", "end"));
  // Attempt i + 1 has its start at index 2i and its outcome at 2i + 1. For i = 1 these are events
  // 2 and 3, and the predecessor is the identifier of event 0.
  for (int i = 0; i < 3; ++i) {
    const ToolTraceEvent& start = events[2 * i];
    EXPECT_EQ(start.attempt, i + 1);
    EXPECT_EQ(start.invocation_id, events[2 * i + 1].invocation_id);
    EXPECT_EQ(start.invocation_id, seen_ids[i]);
    EXPECT_EQ(start.retry_of_invocation_id, i == 0 ? "" : events[2 * i - 2].invocation_id);
    EXPECT_EQ(start.arguments, (nlohmann::json{{"x", 1}}));
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(start.invocation_id.size(), 36u);
  }
  EXPECT_EQ(events[1].error, "busy");
  // The tool ran and reported the failure itself, so it is not a system error.
  EXPECT_FALSE(events[1].is_system_error);
}

// Covers both ways to fail, an error result whose flag is unset and an error without a
// RetryableDetail. With five attempts allowed, a count of one shows that the kind of failure ended
// the loop, not the limit.
TEST(ToolRetryTest, FailuresThatAreNotRetryableEndAfterOneAttempt) {
  struct Case {
    const char* name;
    core::tools::ToolHandlerFunc handler;
  } cases[] = {
      {"plain failure result",
       [](const Context&, const Request&) -> Result<core::tools::ToolResult> {
         return NewToolResultError("no");
       }},
      {"error without a retry test",
       [](const Context&, const Request&) -> Result<core::tools::ToolResult> {
         return Fail("broken");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    auto tools = One([&](const Context& ctx, const Request& r) {
      ++calls;
      return c.handler(ctx, r);
    });
    Recorder rec;
    tools = Wrapped(tools, rec, {.max_attempts = 5});
    (void)tools[0]->handler(Context::Background(), {});
    EXPECT_EQ(calls, 1);
  }
}

// The trace wrapper rejects the evidence of the first attempt. Its error carries no
// RetryableDetail, so the second attempt that the policy allows is not made and only two events
// appear.
TEST(ToolRetryTest, RequiredWithoutSourceFailsBeforeTheTool) {
  bool ran = false;
  auto tools = One([&](const Context&, const Request&) -> Result<core::tools::ToolResult> {
    ran = true;
    return NewToolResultText("x");
  });
  Recorder rec;
  tools = Wrapped(tools, rec, {.max_attempts = 2, .required = true});
  auto out = tools[0]->handler(Context::Background(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "tool invocation required value requires a source");
  EXPECT_FALSE(ran);
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].is_system_error);
  EXPECT_EQ(events[1].result, events[1].error);
}

TEST(ToolRetryTest, CancelDuringBackoffEndsWithTheCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  auto tools = One([&](const Context&, const Request&) -> Result<core::tools::ToolResult> {
    ++calls;
    return NewToolResultRetryableError("busy", "x");
  });
  Recorder rec;
  tools = Wrapped(tools, rec, {.max_attempts = 3, .backoff = std::chrono::seconds(30)});
  // Two events mean that the first attempt has started and failed, so the cancellation cannot come
  // before the tool has run. It lands during the wait or just before it, and both end in the same
  // error without a second call.
  std::jthread canceller([&] {
    while (rec.Events().size() < 2) std::this_thread::yield();
    cancel();
  });
  auto out = tools[0]->handler(ctx, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kCanceled));
  EXPECT_EQ(calls, 1);
}

TEST(ToolTraceTest, ObserverOnlyGivesFreshFirstAttemptsAndTruncates) {
  // One byte over the limit for traced text, the smallest size that is cut.
  std::string big(10001, 'a');
  auto tools = One([&](const Context&, const Request&) -> Result<core::tools::ToolResult> {
    return NewToolResultText(big);
  });
  Recorder rec;
  tools = WrapToolsWithTrace(tools, rec.Observer());
  auto out = tools[0]->handler(Context::Background(), {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content[0].text.size(), 10001u);  // the agent gets it whole
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].result, std::string(10000, 'a') + "...[truncated]");
  EXPECT_EQ(events[0].attempt, 1);
  EXPECT_TRUE(events[0].retry_of_invocation_id.empty());

  // An error result without content makes the summary fall back to its fixed text.
  auto empty_error = One([](const Context&, const Request&) -> Result<core::tools::ToolResult> {
    core::tools::ToolResult r;
    r.is_error = true;
    return r;
  });
  Recorder rec2;
  empty_error = WrapToolsWithTrace(empty_error, rec2.Observer());
  (void)empty_error[0]->handler(Context::Background(), {});
  EXPECT_EQ(rec2.Events()[1].error, "tool returned an error");
}

TEST(ToolTraceTest, UnwrappedWithoutObserverOrResolver) {
  // A value the handler must overwrite: ending up empty proves both that it ran and that no trace
  // wrapper had set an identifier.
  std::string id = "unset";
  auto tools = One([&](const Context& ctx, const Request&) -> Result<core::tools::ToolResult> {
    id = InvocationIDFromContext(ctx);
    return NewToolResultText("x");
  });
  ToolList same = WrapToolsWithInvocationRetry(WrapToolsWithTrace(tools, nullptr), nullptr);
  // The same pointer, not merely an equal tool: nothing was copied.
  EXPECT_EQ(same[0].get(), tools[0].get());
  (void)same[0]->handler(Context::Background(), {});
  EXPECT_EQ(id, "");
}

TEST(ToolTraceTest, ConcurrentCallsReachTheObserverSafely) {
  auto tools = One([](const Context&, const Request&) -> Result<core::tools::ToolResult> {
    return NewToolResultText("ok");
  });
  Recorder rec;
  tools = Wrapped(tools, rec, {.max_attempts = 2});
  {
    // The threads join when this block ends, so all events are in before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 25; ++j) (void)tools[0]->handler(Context::Background(), {});
      });
    }
  }
  auto events = rec.Events();
  // 8 threads with 25 calls each make 200 calls, and each call sends two events.
  ASSERT_EQ(events.size(), 400u);
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& e : events) by_id[e.invocation_id].push_back(e.kind);
  EXPECT_EQ(by_id.size(), 200u);
  // Events of different calls may interleave, but one call reports from a single thread, so its
  // start comes before its end.
  for (const auto& [id, kinds] : by_id) {
    EXPECT_THAT(kinds, ::testing::ElementsAre("start", "end")) << id;
  }
}

// Secrets must vanish from successful results, error results and plain errors alike, at each place
// they occur. The empty string among the secrets is filtered out and must not disturb the others.
TEST(ToolRedactionTest, SecretsLeaveNoResultNorFailure) {
  const struct {
    korvanth::Result<core::tools::ToolResult> returned;
    std::string want;
  } cases[] = {
      {NewToolResultText("key=sk-1234567 and sk-1234567"), "key=[redacted] and [redacted]"},
      {NewToolResultError("failed: other-987"), "failed: [redacted]"},
      {NewToolResultText("nothing secret"), "nothing secret"},
      {Fail(Error("open sk-1234567: denied")), "open [redacted]: denied"},
  };
  for (const auto& c : cases) {
    ToolList wrapped = WrapToolsWithSecretRedaction(
        One([&](const Context&, const Request&) { return c.returned; }),
        {"sk-1234567", "other-987", ""});
    auto got = wrapped[0]->handler(Context::Background(), Request{});
    // Reads the text from wherever the case put it, the first content item or the error message.
    EXPECT_EQ(got ? got->content[0].text : got.error().message(), c.want);
  }
  ToolList plain = One([](const Context&, const Request&) { return NewToolResultText("x"); });
  // With no usable secret left the original tool comes back, which comparing the pointers shows.
  EXPECT_EQ(WrapToolsWithSecretRedaction(plain, {""})[0], plain[0]);  // nothing to redact
  // Keys too short or common to be secrets leave the results whole.
  EXPECT_EQ(WrapToolsWithSecretRedaction(plain, {"x", "EMPTY", "none"})[0], plain[0]);
}

// Each row but the last breaks one rule and expects its message; the last sets every field that
// attempt 2 needs and expects none.
TEST(ToolEvidenceTest, ValidationTable) {
  struct Case {
    ToolInvocationEvidence e;
    std::string want;
  } cases[] = {
      {{.attempt = 0}, "tool invocation attempt must be at least 1"},
      {{.attempt = 1, .retry_of_invocation_id = "p"},
       "tool invocation attempt 1 cannot reference a retry predecessor"},
      {{.attempt = 2}, "tool invocation attempt 2 requires a retry predecessor"},
      {{.attempt = 1, .required_source = "s"},
       "tool invocation required source requires an explicit required value"},
      {{.attempt = 1, .required = false}, "tool invocation required value requires a source"},
      {{.attempt = 2, .retry_of_invocation_id = "p", .required = true, .required_source = "s"}, ""},
  };
  for (const Case& c : cases) {
    auto status = ValidateToolInvocationEvidence(c.e);
    EXPECT_EQ(status ? std::string() : status.error().message(), c.want);
  }
  // A context without evidence yields the default, whose attempt number satisfies the lower bound
  // checked above.
  EXPECT_EQ(InvocationEvidenceFromContext(Context::Background()).attempt, 1);
}

}  // namespace
}  // namespace korvanth::setup

/*
 * Checks how spans, tracers and contexts work together, using a tracer that keeps each span it
 * opens and spans that log the calls they get. Tests install the recording tracer in a context, or
 * in the process-wide slot for one test, start spans and then read the logs.
 */
#include "core/tracing/tracing.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvanth::core::tracing {
namespace {

// Records every call, and the parent found in the context at Start.
struct RecordedSpan : Span {
  std::string name;
  std::shared_ptr<Span> parent;
  // One entry per SetAttributes call, so a test can tell a single call with three attributes from
  // three calls.
  std::vector<std::vector<Attribute>> set_attribute_calls;
  // The other calls in the order they came, as texts such as "status:1:"; SetAttributes is not
  // logged here.
  std::vector<std::string> calls;

  void AddEvent(std::string_view n, const std::vector<Attribute>&) override {
    calls.push_back("event:" + std::string(n));
  }
  void End() override { calls.push_back("end"); }
  void RecordError(const Error& e) override { calls.push_back("error:" + e.message()); }
  void SetAttributes(const std::vector<Attribute>& a) override { set_attribute_calls.push_back(a); }
  void SetStatus(StatusCode c, std::string_view d) override {
    calls.push_back("status:" + std::to_string(c) + ":" + std::string(d));
  }
};

struct RecordingTracer : Tracer {
  std::vector<std::shared_ptr<RecordedSpan>> spans;
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                  const std::vector<SpanOption>&) override {
    auto span = std::make_shared<RecordedSpan>();
    span->name = std::string(name);
    // Read from the context before the new span is stored in it, so this is the enclosing span or
    // the no-op one.
    span->parent = SpanFromContext(ctx);
    spans.push_back(span);
    // The context goes back unchanged, so a span found in it later was put there by
    // StartWithOptions.
    return {ctx, span};
  }
};

TEST(Tracing, WithoutTracerSpansAreNoopsAndStillInContext) {
  Context bg;
  EXPECT_EQ(SpanFromContext(bg), NoopSpan());
  EXPECT_EQ(TracerFromContext(bg), nullptr);
  auto [ctx, span] = Start(bg, "agent.react.chat", WithAttributes({String("a", "b")}));
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span, NoopSpan());
  EXPECT_EQ(SpanFromContext(ctx), span);
  span->SetStatus(kStatusOK, "");
  span->End();
}

// Two options with two and one attributes must arrive as one call with three, in option order.
// Without attributes the expected list is empty, meaning no call at all.
TEST(Tracing, StartAppliesOptionsInOneCall) {
  struct Case {
    const char* name;
    std::vector<SpanOption> options;
    std::vector<std::vector<Attribute>> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"empty option", {WithAttributes({})}, {}},
      {"two options",
       {WithAttributes({String("session.id", "s1"), Int("n", 2)}),
        WithAttributes({Bool("ok", true)})},
       {{String("session.id", "s1"), Int("n", 2), Bool("ok", true)}}},
  };
  for (const Case& c : cases) {
    auto tracer = std::make_shared<RecordingTracer>();
    Context ctx = ContextWithTracer(Context(), tracer);
    auto [inner, span] = StartWithOptions(ctx, "tools.invoke", c.options);
    ASSERT_EQ(tracer->spans.size(), 1u) << c.name;
    EXPECT_EQ(tracer->spans[0]->set_attribute_calls, c.want) << c.name;
    EXPECT_EQ(SpanFromContext(inner), span) << c.name;
  }
}

TEST(Tracing, SpansThatRecordNothingCostNothing) {
  int made = 0;
  // Counts how often the attributes are built, which shows whether the option was run.
  auto lazy = [&made] {
    ++made;
    return std::vector{String("session.id", "s1")};
  };
  // Nobody traces: the attributes are never made.
  Context bg;
  EXPECT_FALSE(Enabled(bg));
  auto [quiet_ctx, quiet] = Start(bg, "agent.react.act", WithAttributesOf(lazy));
  EXPECT_EQ(quiet, NoopSpan());
  EXPECT_FALSE(quiet->IsRecording());
  EXPECT_EQ(made, 0);

  auto tracer = std::make_shared<RecordingTracer>();
  Context traced = ContextWithTracer(bg, tracer);
  EXPECT_TRUE(Enabled(traced));
  // The returned pair is dropped; the tracer still holds the span for the checks below.
  Start(traced, "agent.react.act", WithAttributesOf(lazy));
  EXPECT_EQ(made, 1);
  ASSERT_EQ(tracer->spans.size(), 1u);
  EXPECT_EQ(tracer->spans[0]->set_attribute_calls,
            std::vector<std::vector<Attribute>>{{String("session.id", "s1")}});

  // A recording span reached without its tracer: a no-op child must still
  // hide it, or the child's attributes would land on the parent.
  Context parent = ContextWithSpan(bg, tracer->spans[0]);
  // The context has a span but no tracer, so the no-op tracer is chosen while the current span
  // still records.
  auto [child_ctx, child] = Start(parent, "child");
  EXPECT_EQ(child, NoopSpan());
  EXPECT_EQ(SpanFromContext(child_ctx), NoopSpan());
}

TEST(Tracing, ChildSpansSeeTheirParent) {
  auto tracer = std::make_shared<RecordingTracer>();
  Context ctx = ContextWithTracer(Context(), tracer);
  auto [outer_ctx, outer] = Start(ctx, "outer");
  auto [inner_ctx, inner] = Start(outer_ctx, "inner");
  ASSERT_EQ(tracer->spans.size(), 2u);
  EXPECT_EQ(tracer->spans[0]->parent, NoopSpan());
  EXPECT_EQ(tracer->spans[1]->parent, outer);
  // The tracer survives two nested starts because each new context is derived from the one before.
  EXPECT_EQ(TracerFromContext(inner_ctx), tracer);
}

TEST(Tracing, GlobalTracerIsUsedWithoutContextTracer) {
  EXPECT_NE(GlobalTracer(), nullptr);
  auto tracer = std::make_shared<RecordingTracer>();
  SetGlobalTracer(tracer);
  Start(Context(), "x");
  // The slot is shared by the whole process: left installed, this tracer would receive the spans
  // of tests that expect no-ops.
  SetGlobalTracer(nullptr);
  EXPECT_EQ(tracer->spans.size(), 1u);
  EXPECT_EQ(GlobalTracer(), NopTracer());
}

TEST(Tracing, DeferStatus) {
  RecordedSpan ok, failed;
  DeferStatus(ok, nullptr);
  EXPECT_EQ(ok.calls, std::vector<std::string>{"status:1:"});
  Error err("boom");
  DeferStatus(failed, &err);
  // The order matters here: the error is recorded before the status is set.
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"error:boom", "status:2:boom"}));
}

TEST(Tracing, TruncateAttr) {
  auto text = [](const Attribute& a) { return std::get<std::string>(a.value); };
  EXPECT_EQ(text(TruncateAttr("k", std::string(2048, 'x'))), std::string(2048, 'x'));
  std::string cut = text(TruncateAttr("k", std::string(2049, 'x')));
  // 2048 bytes kept plus the 14 of the marker.
  EXPECT_EQ(cut.size(), 2062u);
  EXPECT_EQ(cut, std::string(2048, 'x') + "...[truncated]");
  // "é" is two bytes; with 2047 ASCII bytes before it the 2048-byte cut would
  // split it, so the cut moves back before it.
  std::string split = std::string(2047, 'a') + "\xC3\xA9" + "tail";
  // Only 2047 bytes survive: keeping 2048 would leave the first half of the two-byte character.
  EXPECT_EQ(text(TruncateAttr("k", split)), std::string(2047, 'a') + "...[truncated]");
}

}  // namespace
}  // namespace korvanth::core::tracing

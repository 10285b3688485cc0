/*
 * Opens spans through whichever tracer applies: the one stored in the context, else the
 * process-wide one, else a no-op. StartWithOptions asks that tracer for a span, stores the span in
 * the returned context and then applies the options to it. The no-op tracer and span are single
 * shared objects, so comparing pointers is enough to recognise them. The process-wide tracer is
 * the only state that changes here, and a shared mutex guards it.
 */
#include "core/tracing/tracing.h"

#include <shared_mutex>

#include "util/text.h"

namespace korvanth::core::tracing {
namespace {

class NoopSpanImpl final : public Span {
 public:
  void AddEvent(std::string_view, const std::vector<Attribute>&) override {}
  void End() override {}
  void RecordError(const Error&) override {}
  void SetAttributes(const std::vector<Attribute>&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  bool IsRecording() const override { return false; }
};

class NopTracerImpl final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view,
                                                  const std::vector<SpanOption>&) override {
    return {ctx, NoopSpan()};
  }
};

const ContextKey<std::shared_ptr<Tracer>> kTracerKey;
const ContextKey<std::shared_ptr<Span>> kSpanKey;

std::shared_mutex global_mu;
// Created on the first call. The reference gives no protection of its own: hold global_mu for as
// long as it is used.
std::shared_ptr<Tracer>& GlobalSlot() {
  static std::shared_ptr<Tracer> slot;
  return slot;
}

}  // namespace

Attribute String(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Attribute Bool(std::string key, bool value) { return {std::move(key), value}; }
Attribute Int(std::string key, std::int64_t value) { return {std::move(key), value}; }
Attribute IntVal(std::string key, std::int64_t value) { return {std::move(key), value}; }

Attribute TruncateAttr(std::string key, std::string_view value) {
  if (value.size() <= kMaxAttributeBytes) return {std::move(key), std::string(value)};
  std::string cut(TruncateBytesUTF8(value, kMaxAttributeBytes));
  // The marker comes on top of the limit: 2049 ASCII bytes become 2048 + 14 = 2062.
  cut.append(kTruncatedMarker);
  return {std::move(key), std::move(cut)};
}

SpanOption WithAttributes(std::vector<Attribute> attributes) {
  // The option owns its attributes and copies them out, so it can run more than once.
  return [attributes = std::move(attributes)](SpanConfig& config) {
    config.attributes.insert(config.attributes.end(), attributes.begin(), attributes.end());
  };
}

std::shared_ptr<Tracer> NopTracer() {
  // One instance for the whole process: Enabled and StartWithOptions compare against this pointer,
  // and a new object per call would never match.
  static const std::shared_ptr<Tracer> tracer = std::make_shared<NopTracerImpl>();
  return tracer;
}

std::shared_ptr<Span> NoopSpan() {
  static const std::shared_ptr<Span> span = std::make_shared<NoopSpanImpl>();
  return span;
}

std::shared_ptr<Tracer> GlobalTracer() {
  std::shared_lock lock(global_mu);
  // Test and copy happen under one lock, so the slot cannot be emptied between them.
  return GlobalSlot() ? GlobalSlot() : NopTracer();
}

void SetGlobalTracer(std::shared_ptr<Tracer> tracer) {
  std::unique_lock lock(global_mu);
  // Storing null uninstalls the tracer: GlobalTracer then falls back to the no-op one.
  GlobalSlot() = std::move(tracer);
}

Context ContextWithTracer(const Context& ctx, std::shared_ptr<Tracer> tracer) {
  return ctx.WithValue(kTracerKey, std::move(tracer));
}

std::shared_ptr<Tracer> TracerFromContext(const Context& ctx) {
  const std::shared_ptr<Tracer>* tracer = ctx.Value(kTracerKey);
  return tracer ? *tracer : nullptr;
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const std::shared_ptr<Span>* span = ctx.Value(kSpanKey);
  // A stored null pointer counts as no span, which keeps the result non-null.
  return span && *span ? *span : NoopSpan();
}

namespace {

// The tracer spans started from `ctx` go to: its own, else the global one.
std::shared_ptr<Tracer> TracerFor(const Context& ctx) {
  std::shared_ptr<Tracer> tracer = TracerFromContext(ctx);
  return tracer ? tracer : GlobalTracer();
}

}  // namespace

// A context that carries the no-op tracer itself gives false even while a global tracer is
// installed.
bool Enabled(const Context& ctx) { return TracerFor(ctx) != NopTracer(); }

std::pair<Context, std::shared_ptr<Span>> StartWithOptions(const Context& ctx,
                                                           std::string_view name,
                                                           const std::vector<SpanOption>& options) {
  const std::shared_ptr<Tracer> tracer = TracerFor(ctx);
  if (tracer == NopTracer()) {
    // Most commands trace nothing, and spans open on every turn of the agent
    // loop: such a span costs no more than finding out that it keeps
    // nothing. The context changes only when its span would show through.
    const std::shared_ptr<Span>* current = ctx.Value(kSpanKey);
    if (current == nullptr || *current == nullptr || !(*current)->IsRecording()) {
      return {ctx, NoopSpan()};
    }
    return {ContextWithSpan(ctx, NoopSpan()), NoopSpan()};
  }
  auto [span_ctx, span] = tracer->Start(ctx, name, options);
  // Guards the later calls against a tracer that hands back no span.
  if (!span) span = NoopSpan();
  // Stored here, so a tracer may return the context it was given; anything it added to that
  // context is kept.
  span_ctx = ContextWithSpan(span_ctx, span);
  SpanConfig config;
  for (const SpanOption& option : options) {
    // Calling an empty std::function would throw, so such options are skipped.
    if (option) option(config);
  }
  if (!config.attributes.empty()) span->SetAttributes(config.attributes);
  return {span_ctx, span};
}

void DeferStatus(Span& span, const Error* err) {
  if (err != nullptr) {
    span.RecordError(*err);
    span.SetStatus(kStatusError, err->message());
  } else {
    span.SetStatus(kStatusOK, "");
  }
}

}  // namespace korvanth::core::tracing

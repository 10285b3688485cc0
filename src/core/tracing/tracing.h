// Spans: named units of work that collect attributes, events, an error and a
// status, and end.
//
// This is an interface layer. The tracer and the current span travel inside
// a Context from caller to callee: Start takes the tracer from the context (or
// the process-wide one, which does nothing unless one is installed), opens a
// span and returns a context that holds it, so spans started from that context
// are its children. Only the worker installs a recording tracer; everywhere
// else spans are no-ops.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::tracing {

// A text, a signed 64-bit integer or a boolean.
using AttributeValue = std::variant<std::string, std::int64_t, bool>;

// One key-value pair of a span or an event.
struct Attribute {
  std::string key;  // dotted or snake case: "session.id", "tool.input_tokens"
  AttributeValue value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

Attribute String(std::string key, std::string value);
Attribute Bool(std::string key, bool value);
Attribute Int(std::string key, std::int64_t value);
Attribute IntVal(std::string key, std::int64_t value);
// The text, cut to its first 2048 bytes plus "...[truncated]" when longer. The
// cut moves back to a character boundary: span texts become protobuf strings,
// which must be valid UTF-8.
Attribute TruncateAttr(std::string key, std::string_view value);

inline constexpr std::size_t kMaxAttributeBytes = 2048;
inline constexpr std::string_view kTruncatedMarker = "...[truncated]";

using StatusCode = int;
inline constexpr StatusCode kStatusUnset = 0;
inline constexpr StatusCode kStatusOK = 1;
inline constexpr StatusCode kStatusError = 2;

class Span {
 public:
  virtual ~Span() = default;
  virtual void AddEvent(std::string_view name, const std::vector<Attribute>& attributes) = 0;
  // Ends the span; a recording span is delivered here. Callers end every span
  // they start, on every way out of the traced step.
  virtual void End() = 0;
  virtual void RecordError(const Error& err) = 0;
  virtual void SetAttributes(const std::vector<Attribute>& attributes) = 0;
  // Replaces the span's status code and description.
  virtual void SetStatus(StatusCode code, std::string_view description) = 0;
  // False for a span that keeps nothing: callers need not build attributes
  // for it.
  virtual bool IsRecording() const { return true; }

  void AddEvent(std::string_view name) { AddEvent(name, {}); }
};

// What start options fill in.
struct SpanConfig {
  std::vector<Attribute> attributes;
};
using SpanOption = std::function<void(SpanConfig&)>;

// An option that appends the attributes, in order.
SpanOption WithAttributes(std::vector<Attribute> attributes);
// The same, with the attributes made by `make` only when a span records, for
// spans on paths where building them costs more than the traced work.
template <class Make>
SpanOption WithAttributesOf(Make make) {
  return [make = std::move(make)](SpanConfig& config) {
    std::vector<Attribute> attributes = make();
    config.attributes.insert(config.attributes.end(), std::make_move_iterator(attributes.begin()),
                             std::make_move_iterator(attributes.end()));
  };
}

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Opens a span. The options are passed on for information only: the
  // package-level Start applies them itself. Returns the context for the work
  // inside the span and the span (never null).
  virtual std::pair<Context, std::shared_ptr<Span>> Start(
      const Context& ctx, std::string_view name, const std::vector<SpanOption>& options) = 0;
};

// A tracer whose spans do nothing.
std::shared_ptr<Tracer> NopTracer();
// A span that does nothing.
std::shared_ptr<Span> NoopSpan();

// The process-wide tracer: the no-op tracer unless one was installed.
std::shared_ptr<Tracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<Tracer> tracer);

Context ContextWithTracer(const Context& ctx, std::shared_ptr<Tracer> tracer);
// The tracer stored in the context, or null.
std::shared_ptr<Tracer> TracerFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// The span stored in the context, or a no-op span (never null).
std::shared_ptr<Span> SpanFromContext(const Context& ctx);

// True when spans started from the context go to a tracer other than the
// no-op one.
bool Enabled(const Context& ctx);

// Opens a span with the context's tracer (or the global one), stores it in
// the returned context and sets the options' attributes on it with one
// SetAttributes call (none when they add nothing). Never ends the span. With
// the no-op tracer the options are not run, and the context is returned as
// it is when it holds no span that records.
std::pair<Context, std::shared_ptr<Span>> StartWithOptions(const Context& ctx,
                                                           std::string_view name,
                                                           const std::vector<SpanOption>& options);
template <class... Options>
std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                Options&&... options) {
  return StartWithOptions(ctx, name, std::vector<SpanOption>{SpanOption(options)...});
}

// Sets the span's status from an operation's outcome: with an error, records
// it and sets status 2 with its text; without, sets status 1 with an empty
// description. Does not end the span.
void DeferStatus(Span& span, const Error* err);

}  // namespace korvanth::core::tracing

/*
 * Replaces tool handlers with closures that trace, retry or redact each call, and hands back lists
 * of copied tools. The retry closure asks for a policy once per call and puts fresh evidence into
 * the context before each attempt. The trace closure reads that evidence back, validates it, and
 * reports events around the inner handler, which sees the invocation identifier in its context.
 * Tracing must therefore be applied first and retry around it, or the attempts would not be traced
 * one by one.
 */
#include "setup/tool_wrappers.h"

#include <chrono>
#include <utility>

#include "sandbox/environment.h"
#include "util/uuid.h"

namespace korvanth::setup {
namespace {

using core::tools::Request;
using core::tools::Tool;
using core::tools::ToolResult;

// The evidence travels from the retry wrapper to the trace wrapper, the identifier from the trace
// wrapper to the tool; with separate keys a traced call without evidence still has an identifier.
const ContextKey<ToolInvocationEvidence> kEvidenceKey;
const ContextKey<std::string> kInvocationIDKey;

// Counted in bytes and applied to the result text of events, not to what the caller receives.
constexpr std::size_t kMaxTracedText = 10000;

// Arguments that are not an object, null included, become an empty object, so observers can rely
// on the shape.
nlohmann::json CloneToolArguments(const Request& request) {
  if (!request.arguments.is_object()) return nlohmann::json::object();
  return request.arguments;
}

bool IsCancellation(const Error& err) { return err.Is(kCanceled); }

}  // namespace

Context WithToolInvocationEvidence(const Context& ctx, std::string invocation_id, int attempt,
                                   std::string retry_of_invocation_id, std::optional<bool> required,
                                   std::string required_source) {
  return ctx.WithValue(kEvidenceKey,
                       ToolInvocationEvidence{
                           .invocation_id = std::move(invocation_id),
                           .attempt = attempt,
                           .retry_of_invocation_id = std::move(retry_of_invocation_id),
                           .required = required,
                           .required_source = std::move(required_source),
                       });
}

// The empty optional tells "no evidence" apart from default evidence; the retry wrapper needs that
// difference to recognise a nested call.
std::optional<ToolInvocationEvidence> ToolInvocationEvidenceFromContextIfAny(const Context& ctx) {
  if (const ToolInvocationEvidence* e = ctx.Value(kEvidenceKey)) return *e;
  return std::nullopt;
}

ToolInvocationEvidence InvocationEvidenceFromContext(const Context& ctx) {
  return ToolInvocationEvidenceFromContextIfAny(ctx).value_or(ToolInvocationEvidence{});
}

std::string InvocationIDFromContext(const Context& ctx) {
  if (const std::string* id = ctx.Value(kInvocationIDKey)) return *id;
  return "";
}

// Reports the first broken rule: an attempt has a predecessor exactly when it is 2 or more, and a
// required value and its source come together or not at all.
Status ValidateToolInvocationEvidence(const ToolInvocationEvidence& e) {
  if (e.attempt < 1) return Fail("tool invocation attempt must be at least 1");
  if (e.attempt == 1 && !e.retry_of_invocation_id.empty()) {
    return Fail("tool invocation attempt 1 cannot reference a retry predecessor");
  }
  if (e.attempt >= 2 && e.retry_of_invocation_id.empty()) {
    return Fail(Errorf("tool invocation attempt {} requires a retry predecessor", e.attempt));
  }
  if (!e.required && !e.required_source.empty()) {
    return Fail("tool invocation required source requires an explicit required value");
  }
  // Tests whether a value is present, not whether it is true, so an explicit false needs a source
  // as well.
  if (e.required && e.required_source.empty()) {
    return Fail("tool invocation required value requires a source");
  }
  return {};
}

// The order decides: a finished context or a context error rules out a retry, whatever else the
// failure says. Then an error result speaks through its own flag, and an error counts as retryable
// only if it carries a RetryableDetail that says so.
bool ToolFailureRetryable(const Context& ctx, const ToolResult* result, const Error* err) {
  if (ctx.IsDone()) return false;
  if (err != nullptr && IsContextError(*err)) return false;
  if (result != nullptr && result->is_error) return result->retryable;
  if (err != nullptr) {
    if (const RetryableDetail* d = err->As<RetryableDetail>()) return d->retryable;
  }
  return false;
}

// Takes the first text item only, even an empty one; the fixed text covers a null result and one
// without text.
std::string SummarizeToolError(const ToolResult* result) {
  if (result != nullptr) {
    for (const auto& item : result->content) {
      if (item.type == "text") return item.text;
    }
  }
  return "tool returned an error";
}

std::string SummarizeToolResult(const ToolResult* result) {
  std::string out;
  if (result == nullptr) return out;
  bool first = true;
  for (const auto& item : result->content) {
    if (item.type != "text") continue;
    // A flag rather than a test for empty output keeps the separator after an empty first text: ""
    // and "a" give "\na".
    if (!first) out += "\n";
    first = false;
    out += item.text;
  }
  return out;
}

// The marker comes on top of the limit: with n = 10000, a text of 10001 bytes becomes 10014 bytes
// long.
std::string TruncateString(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...[truncated]";
}

namespace {

core::tools::ToolHandlerFunc TracedHandler(std::string name, core::tools::ToolTraits traits,
                                           core::tools::ToolHandlerFunc inner,
                                           std::shared_ptr<ToolTraceObserver> observer) {
  return [name = std::move(name), traits, inner = std::move(inner), observer = std::move(observer)](
             const Context& ctx, const Request& request) -> korvanth::Result<ToolResult> {
    // Without a retry wrapper this is the default evidence, attempt 1 with no identifier, which
    // passes validation and gets a new UUID below.
    ToolInvocationEvidence evidence = InvocationEvidenceFromContext(ctx);
    std::string id = evidence.invocation_id.empty() ? util::NewUUID() : evidence.invocation_id;
    const Time start = Time::NowUTC();
    // The steady clock measures the duration, so a change of the wall clock during the call cannot
    // distort it.
    const auto started = std::chrono::steady_clock::now();
    auto event = [&](std::string_view kind) {
      ToolTraceEvent e;
      e.kind = std::string(kind);
      e.invocation_id = id;
      e.attempt = evidence.attempt;
      e.retry_of_invocation_id = evidence.retry_of_invocation_id;
      e.required = evidence.required;
      e.required_source = evidence.required_source;
      e.name = name;
      e.traits = traits;
      e.arguments = CloneToolArguments(request);
      e.occurred_at = start;
      return e;
    };
    // Invalid evidence stops the call before the tool runs, yet a start event is still sent so
    // that the error event has its partner.
    if (auto valid = ValidateToolInvocationEvidence(evidence); !valid) {
      (*observer)(event(kToolTraceStart));
      ToolTraceEvent failed = event(kToolTraceError);
      failed.error = valid.error().message();
      failed.result = valid.error().message();
      failed.is_system_error = true;
      failed.occurred_at = Time::NowUTC();
      (*observer)(failed);
      return std::unexpected(valid.error());
    }
    (*observer)(event(kToolTraceStart));
    auto out = inner(ctx.WithValue(kInvocationIDKey, id), request);
    // Built as an end event and turned into an error event below if the call failed.
    ToolTraceEvent done = event(kToolTraceEnd);
    done.duration =
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    done.occurred_at = Time::NowUTC();
    if (!out) {
      done.kind = std::string(kToolTraceError);
      done.error = out.error().message();
      // There is no result to summarise here, so this field gets the fixed text while the error
      // field holds the message.
      done.result = TruncateString(SummarizeToolError(nullptr), kMaxTracedText);
      done.is_system_error = true;
      // Also counts a handler that returned some other error after its context was cancelled.
      done.cancelled = IsCancellation(out.error()) || (ctx.IsDone() && ctx.Err()->Is(kCanceled));
    } else if (out->is_error) {
      done.kind = std::string(kToolTraceError);
      done.error = SummarizeToolError(&*out);
      done.result = TruncateString(done.error, kMaxTracedText);
      done.exit_code = out->exit_code;
      done.cancelled = out->cancelled;
    } else {
      done.result = TruncateString(SummarizeToolResult(&*out), kMaxTracedText);
      done.exit_code = out->exit_code;
    }
    (*observer)(done);
    return out;
  };
}

core::tools::ToolHandlerFunc RetryingHandler(
    std::string name, core::tools::ToolTraits traits, core::tools::ToolHandlerFunc inner,
    std::shared_ptr<ToolInvocationPolicyResolver> resolver) {
  return [name = std::move(name), traits, inner = std::move(inner), resolver = std::move(resolver)](
             const Context& ctx, const Request& request) -> korvanth::Result<ToolResult> {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // A call nested inside another wrapped call keeps the outer evidence.
    if (ToolInvocationEvidenceFromContextIfAny(ctx)) return inner(ctx, request);
    ToolInvocationPolicy policy = (*resolver)(name, traits);
    const int attempts = policy.max_attempts <= 0 ? 1 : policy.max_attempts;
    std::string previous;
    // The loop ends only through its returns; with three attempts, the third returns its outcome
    // whatever it is.
    for (int attempt = 1;; ++attempt) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      std::string id = util::NewUUID();
      // The predecessor is empty on attempt 1 and the last identifier afterwards, as validation
      // demands.
      Context call_ctx = WithToolInvocationEvidence(ctx, id, attempt, previous, policy.required,
                                                    policy.required_source);
      auto out = inner(call_ctx, request);
      if (out && !out->is_error) return out;
      // Once the context has ended, its error replaces a failed outcome; a success was already
      // returned above.
      if (auto err = ctx.Err()) return std::unexpected(*err);
      const ToolResult* result = out ? &*out : nullptr;
      const Error* error = out ? nullptr : &out.error();
      if (attempt >= attempts || !ToolFailureRetryable(ctx, result, error)) return out;
      if (policy.backoff > Duration::zero() && !ctx.Sleep(policy.backoff)) {
        // A handler gives a result or an error, not both: the cancellation wins,
        // as the caller is gone and only needs to know why the call ended.
        return std::unexpected(*ctx.Err());
      }
      previous = std::move(id);
    }
  };
}

template <class Wrap>
ToolList WrapEach(const ToolList& tools, Wrap wrap) {
  ToolList out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    // Entries that cannot be called keep their place, so the new list matches the old one index by
    // index.
    if (!tool || !tool->handler) {
      out.push_back(tool);
      continue;
    }
    auto copy = std::make_shared<Tool>(*tool);
    copy->handler = wrap(*tool);
    out.push_back(std::move(copy));
  }
  return out;
}

core::tools::ToolHandlerFunc RedactingHandler(
    core::tools::ToolHandlerFunc inner, std::shared_ptr<const std::vector<std::string>> secrets) {
  return [inner = std::move(inner), secrets](
             const Context& ctx,
             const core::tools::Request& request) -> korvanth::Result<core::tools::ToolResult> {
    korvanth::Result<core::tools::ToolResult> result = inner(ctx, request);
    if (!result) {
      const std::string text = result.error().message();
      const std::string redacted = sandbox::RedactSecrets(text, *secrets);
      // An error without secrets goes back unchanged and so keeps its details; otherwise a new one
      // is made from the redacted text alone.
      if (redacted == text) return result;
      return Fail(Error(redacted));
    }
    for (core::tools::TextContent& item : result->content) {
      item.text = sandbox::RedactSecrets(item.text, *secrets);
    }
    return result;
  };
}

}  // namespace

ToolList WrapToolsWithSecretRedaction(const ToolList& tools, std::vector<std::string> secrets) {
  // Short or common strings are dropped, as replacing them would garble ordinary output.
  std::erase_if(secrets, [](const std::string& s) { return !sandbox::IsSpecificSecret(s); });
  if (secrets.empty() || tools.empty()) return tools;
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(secrets));
  return WrapEach(tools, [&](const Tool& tool) { return RedactingHandler(tool.handler, shared); });
}

ToolList WrapToolsWithTrace(const ToolList& tools, ToolTraceObserver observer) {
  if (!observer || tools.empty()) return tools;
  auto shared = std::make_shared<ToolTraceObserver>(std::move(observer));
  return WrapEach(tools, [&](const Tool& tool) {
    return TracedHandler(tool.name, tool.traits, tool.handler, shared);
  });
}

ToolList WrapToolsWithInvocationRetry(const ToolList& tools,
                                      ToolInvocationPolicyResolver resolver) {
  if (!resolver || tools.empty()) return tools;
  // All copies share this one resolver and call it without a lock, so it must bear concurrent
  // calls.
  auto shared = std::make_shared<ToolInvocationPolicyResolver>(std::move(resolver));
  return WrapEach(tools, [&](const Tool& tool) {
    return RetryingHandler(tool.name, tool.traits, tool.handler, shared);
  });
}

}  // namespace korvanth::setup

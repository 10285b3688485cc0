// The two wrappers every assembled tool may pass: the trace wrapper reports
// each call to an observer (a start event, then an end or error event, under
// one invocation identifier), and the retry wrapper repeats failed calls by a
// per-tool policy, threading invocation evidence (identifier, attempt,
// predecessor, required flag) through the call context. Retry is the outer
// wrapper, so each attempt is traced as a call of its own.
//
// The agent runs the tool calls of one turn concurrently: the observer is
// called from several threads at once and must be safe for that.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::setup {

using ToolList = std::vector<std::shared_ptr<const core::tools::Tool>>;

struct ToolInvocationPolicy {
  int max_attempts = 0;            // 0 or less means 1
  Duration backoff{};              // waited between attempts; 0 or less: none
  std::optional<bool> required{};  // absent, true or false
  std::string required_source{};   // where the required flag came from
};

// The policy of a call of the named tool, which says of itself what it is.
using ToolInvocationPolicyResolver = std::function<ToolInvocationPolicy(
    std::string_view tool, const core::tools::ToolTraits& traits)>;

struct ToolInvocationEvidence {
  std::string invocation_id{};
  int attempt = 1;                       // counted from 1
  std::string retry_of_invocation_id{};  // empty for a first attempt
  std::optional<bool> required{};
  std::string required_source{};
};

inline constexpr std::string_view kToolTraceStart = "start";
inline constexpr std::string_view kToolTraceEnd = "end";
inline constexpr std::string_view kToolTraceError = "error";

struct ToolTraceEvent {
  std::string kind{};  // "start", "end" or "error"
  std::string invocation_id{};
  int attempt = 1;
  std::string retry_of_invocation_id{};
  std::optional<bool> required{};
  std::string required_source{};
  std::string name{};
  // What the called tool says it is; an event made by hand names no more
  // than a read-only tool.
  core::tools::ToolTraits traits = core::tools::kReadOnly;
  nlohmann::json arguments = nlohmann::json::object();  // a copy per event
  std::string error{};
  std::string result{};
  Duration duration{};           // zero on start events
  bool is_system_error = false;  // the call machinery failed, not the tool
  std::optional<int> exit_code{};
  bool cancelled = false;
  Time occurred_at{};  // UTC
};

using ToolTraceObserver = std::function<void(const ToolTraceEvent&)>;

// A child context carrying the evidence.
Context WithToolInvocationEvidence(const Context& ctx, std::string invocation_id, int attempt,
                                   std::string retry_of_invocation_id, std::optional<bool> required,
                                   std::string required_source);
// The evidence the context carries, else one with attempt 1 and nothing else.
ToolInvocationEvidence InvocationEvidenceFromContext(const Context& ctx);
// The invocation identifier the trace wrapper set for the running call, or "".
std::string InvocationIDFromContext(const Context& ctx);

// A new list where every tool with a handler is a traced copy (the given
// records stay untouched); without an observer or tools, the list itself.
ToolList WrapToolsWithTrace(const ToolList& tools, ToolTraceObserver observer);
// The same with retrying copies; without a resolver or tools, the list itself.
ToolList WrapToolsWithInvocationRetry(const ToolList& tools, ToolInvocationPolicyResolver resolver);

// A new list where every tool with a handler is a copy whose results (and
// failure texts) have each of the secrets replaced by "[redacted]", so a key
// this program holds never reaches the model, the session or the logs
// through what a tool read; without secrets or tools, the list itself.
ToolList WrapToolsWithSecretRedaction(const ToolList& tools, std::vector<std::string> secrets);

// Helpers, exposed for tests.
std::optional<ToolInvocationEvidence> ToolInvocationEvidenceFromContextIfAny(const Context& ctx);
Status ValidateToolInvocationEvidence(const ToolInvocationEvidence& evidence);
bool ToolFailureRetryable(const Context& ctx, const core::tools::ToolResult* result,
                          const Error* err);
std::string SummarizeToolError(const core::tools::ToolResult* result);
std::string SummarizeToolResult(const core::tools::ToolResult* result);
std::string TruncateString(std::string_view text, std::size_t n);

// The test an error offers of whether repeating the failed call may help; a
// tool handler attaches it with Error::WithDetail.
struct RetryableDetail {
  bool retryable = false;
};

}  // namespace korvanth::setup

/*
 * Turns tool activity into audit records, and settles each tool's retry limits, evidence
 * requirement and plan check. Observe and SendExecutionEnvironment number their records from one
 * shared counter and pass them to the sender in the options; a failed send is logged and not
 * returned to the caller. ResolvePolicy reads the current stage and the dispatch anew on each
 * call, while Guard fixes the plan revision when it wraps a tool.
 */
#include "worker/taskreview/tool_audit.h"

#include <algorithm>
#include <chrono>

#include "evidencesanitize/sanitize.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskreview {
namespace {

namespace ct = core::tools;

// Added on top of the byte limit, so a cut text can exceed the limit by the 14 bytes of the mark.
// A text of exactly the limit is kept whole and unmarked.
constexpr std::string_view kTruncatedMark = "...[truncated]";

// Rounds toward zero, so a call of 1.9 ms is recorded as 1 and one below a millisecond as 0.
int64_t WholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A rule of the stage retry policy; absent members stay unset.
struct RetryRule {
  int64_t max_attempts = 0;
  int64_t backoff_millis = 0;
  // Unset means the policy says nothing, which differs from an explicit false: only a set value
  // replaces the requirement derived elsewhere.
  std::optional<bool> required{};
};

// The rule for `tool` in a stage's retry_policy_json; nothing when the text
// does not decode or names no rule for the tool.
std::optional<RetryRule> DecodeRetryRule(std::string_view text, std::string_view tool) {
  Result<nlohmann::json> doc = ParseJSON(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  const nlohmann::json* rules = FindKeyFold(*doc, "tool_invocations");
  if (rules == nullptr || rules->is_null()) return std::nullopt;
  if (!rules->is_object()) return std::nullopt;
  // Every rule must decode, as one decoding of the whole policy would.
  std::optional<RetryRule> found;
  for (const auto& [name, value] : rules->items()) {
    // A null rule is accepted and keeps the defaults, so it changes nothing in the resulting
    // policy.
    if (!value.is_object() && !value.is_null()) return std::nullopt;
    RetryRule rule;
    if (value.is_object()) {
      if (!ReadField(value, "max_attempts", rule.max_attempts)) return std::nullopt;
      if (!ReadField(value, "backoff_millis", rule.backoff_millis)) return std::nullopt;
      if (const nlohmann::json* r = FindKeyFold(value, "required"); r && !r->is_null()) {
        if (!r->is_boolean()) return std::nullopt;
        rule.required = r->get<bool>();
      }
    }
    // The loop goes on after a match because a later bad rule still voids the policy:
    // {"a":{"max_attempts":3},"b":1} yields nothing for "a", since the rule for "b" is not an
    // object.
    if (name == tool) found = rule;
  }
  return found;
}

}  // namespace

std::string CutAuditText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out(TruncateBytesUTF8(text, max_bytes));
  out += kTruncatedMark;
  return out;
}

// The logger is read from options_, as the parameter has been moved from by then; options_ must
// therefore stay declared before log_.
TaskToolAudit::TaskToolAudit(TaskToolAuditOptions options)
    : options_(std::move(options)),
      log_(options_.logger ? options_.logger : util::logging::Root()) {}

Time TaskToolAudit::Now() const { return options_.now ? options_.now() : Time::NowUTC(); }

std::string TaskToolAudit::CurrentStage() const {
  return options_.control ? options_.control->CurrentStage() : std::string();
}

Status TaskToolAudit::Send(::worker::v1::AuditSync record) {
  if (!options_.send) return Fail("audit sender is not configured");
  ::worker::v1::WorkerMessage message;
  *message.mutable_audit_sync() = std::move(record);
  return options_.send(std::move(message));
}

void TaskToolAudit::SendExecutionEnvironment(std::string_view document) {
  if (document.empty()) return;
  // One clock reading serves all four timestamps, so they agree with each other and with the
  // duration of 0.
  const int64_t now = Now().UnixMilli();
  ::worker::v1::AuditSync record;
  record.set_task_id(options_.task_id);
  record.set_run_id(options_.run_id);
  // Taken after the empty check, so an empty document uses up no number.
  record.set_seq(++seq_);
  record.set_tool_name("execution_environment_snapshot");
  record.set_output(std::string(document));
  record.set_is_error(false);
  record.set_duration_ms(0);
  record.set_invocation_status(std::string(evidence::kInvocationCompleted));
  record.set_timestamp_ms(now);
  record.set_observed_at_ms(now);
  record.set_started_at_ms(now);
  record.set_finished_at_ms(now);
  if (Status st = Send(std::move(record)); !st) {
    log_->Warnw("failed to persist execution environment evidence", "task_id", options_.task_id,
                "run_id", options_.run_id, "error", st.error());
  }
}

void TaskToolAudit::Observe(const setup::ToolTraceEvent& event) {
  const int64_t duration_ms = WholeMillis(event.duration);
  const bool is_error = event.kind == setup::kToolTraceError;
  // A start event has no outcome to log yet, but it still goes to the tracker below.
  if (event.kind != setup::kToolTraceStart) {
    log_->Infow("api_metric", "component", "worker", "api_name", "pipeline.tool_dispatch",
                "op_type", event.name, "duration_ms", duration_ms, "is_error",
                event.is_system_error);
    log_->Infow("tool_audit", "component", "worker", "tool_name", event.name, "duration_ms",
                duration_ms, "is_error", is_error, "audit_only", true);
  }
  // Sanitizing comes before the cut, so the sanitizer sees the whole text; cutting first could
  // leave part of a sensitive value that it no longer recognizes.
  std::string input = EncodeJSON(evidencesanitize::SanitizeValue(event.arguments));
  std::string output = evidencesanitize::SanitizeText(event.result);
  // The error text stands in only when the result is empty; a failed call with output keeps that
  // output.
  if (output.empty() && !event.error.empty()) output = evidencesanitize::SanitizeText(event.error);

  std::optional<::worker::v1::AuditSync> record =
      tracker_.Build(options_.dispatch, options_.run, CurrentStage(), event);
  // The tracker may have no record for an event. Numbers are taken only after this check, so such
  // events leave no gap, whereas a failed send does use up its number.
  if (!record) return;
  record->set_seq(++seq_);
  record->set_input(CutAuditText(input, kAuditInputBytes));
  record->set_output(CutAuditText(output, kAuditOutputBytes));
  record->set_is_error(is_error);
  record->set_duration_ms(duration_ms);
  Status sent = Send(*std::move(record));
  if (sent) return;
  log_->Errorw("failed to send audit sync", "component", "worker", "tool", event.name, "error",
               sent.error());
  // Besides the log entry, a lost record is reported on the current stage, so the gap in the
  // evidence is visible outside this process.
  if (options_.status_update) {
    options_.status_update(CurrentStage(), "program evidence sync requires reconciliation",
                           {{"evidence_reconciliation_required", "true"},
                            {"evidence_reconciliation_detail",
                             evidencesanitize::SanitizeText(sent.error().message())}});
  }
}

setup::ToolInvocationPolicy TaskToolAudit::ResolvePolicy(std::string_view tool,
                                                         const ct::ToolTraits& traits) {
  const std::string stage = TrimSpace(CurrentStage());
  // The baseline is one attempt, no backoff and the requirement derived from the dispatch; the
  // stage's retry rule may change it below.
  evidence::EvidenceRequirement requirement =
      evidence::ProgramEvidenceRequired(options_.dispatch, stage, tool, traits.evidence);
  setup::ToolInvocationPolicy policy{.max_attempts = 1,
                                     .backoff = Duration::zero(),
                                     .required = requirement.required,
                                     .required_source = requirement.source};
  const ::worker::v1::TaskDispatch* d = options_.dispatch;
  if (d == nullptr || !d->has_pipeline() || stage.empty() || tool.empty()) return policy;
  for (const ::worker::v1::StageDefinition& def : d->pipeline().stages()) {
    if (def.id() != stage || TrimSpace(def.retry_policy_json()).empty()) continue;
    std::optional<RetryRule> rule = DecodeRetryRule(def.retry_policy_json(), tool);
    if (!rule) return policy;
    if (rule->max_attempts > 1) {
      // The minimum is taken in 64 bits before narrowing, so a huge configured value becomes
      // kMaxToolAttempts and cannot wrap around. Values of 1 or less, negative ones included, keep
      // the single attempt.
      policy.max_attempts =
          static_cast<int>(std::min<int64_t>(rule->max_attempts, kMaxToolAttempts));
    }
    if (rule->backoff_millis > 0) policy.backoff = std::chrono::milliseconds(rule->backoff_millis);
    // An explicit false counts too: it lifts a requirement from the baseline and records the
    // execution plan as the source.
    if (rule->required) {
      policy.required = rule->required;
      policy.required_source = "EXECUTION_PLAN";
    }
    return policy;
  }
  return policy;
}

void TaskToolAudit::Guard(ct::Tool& tool) const {
  if (!tool.handler || tool.traits.effect != ct::Effect::kMutating) return;
  if (!options_.plan_guard) return;
  const int64_t revision = options_.dispatch ? options_.dispatch->execution_plan_revision() : 0;
  // The handler is moved out before it is replaced, and the new one captures copies only, so it
  // depends on neither this object nor `tool` staying alive.
  ct::ToolHandlerFunc inner = std::move(tool.handler);
  tool.handler = [inner = std::move(inner), guard = options_.plan_guard, task = options_.task_id,
                  revision](const Context& ctx, const ct::Request& r) -> Result<ct::ToolResult> {
    // A refusal becomes a tool error result, not a failed call: the agent reads the reason as the
    // tool's answer, and the inner handler does not run.
    if (Status st = guard(task, revision); !st) return ct::NewToolResultError(st.error().message());
    return inner(ctx, r);
  };
}

}  // namespace korvanth::worker::taskreview

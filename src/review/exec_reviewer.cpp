#include "review/exec_reviewer.h"

#include "core/tracing/tracing.h"
#include "review/prompts.h"
#include "review/reviewer_tools.h"
#include "util/scope.h"

namespace korvanth::review {
namespace {

namespace tracing = core::tracing;

}  // namespace

ExecReviewer::ExecReviewer(std::shared_ptr<const RuleSet> rules,
                           std::shared_ptr<ReviewerAgent> agent, UserMessageFormatter format)
    : rules_(std::move(rules)), agent_(std::move(agent)), format_(std::move(format)) {}

Verdict ExecReviewer::Review(const Context& ctx, const ReviewContext& rc) const {
  // Most reviews trace nothing: the command is copied into an attribute
  // only for a span that keeps it.
  auto [span_ctx, span] = tracing::Start(
      ctx, "reviewer.exec", tracing::WithAttributesOf([&rc] {
        return std::vector<tracing::Attribute>{tracing::TruncateAttr("command", rc.command)};
      }));
  const ScopeExit end_span([span = span] { span->End(); });
  if (rc.command.empty()) {
    span->SetStatus(tracing::kStatusError, "empty command");
    return RuleVerdict(Decision::kBlock, "empty command", "empty-cmd");
  }
  ScriptReview script = rules_ ? rules_->ReviewScript(rc) : ScriptReview{};
  if (std::optional<Verdict>& v = script.verdict) {
    if (span->IsRecording()) {
      span->SetAttributes(
          {tracing::String("verdict.decision", std::string(DecisionText(v->decision))),
           tracing::String("verdict.source", v->source),
           tracing::String("verdict.rule_id", v->rule_id)});
    }
    if (v->decision == Decision::kBlock) {
      span->SetStatus(tracing::kStatusError, "blocked by rule");
    } else {
      span->SetStatus(tracing::kStatusOK, "");
    }
    return std::move(*v);
  }
  if (agent_) {
    sandbox::ExecutionContext exec_ctx;
    exec_ctx.workdir = rc.workdir;
    exec_ctx.home_dir = rc.home_dir;
    std::string message = format_ ? format_(rc) : FormatExecReviewerUserMessage(rc);
    Verdict v = agent_->Review(span_ctx, message, exec_ctx);
    // No rule decided and none saw anything amiss: the programs are only
    // not on the allow list, which lets such a text through unreviewed.
    if (script.undecided_reason.empty()) v.remedy = std::string(kRemedyAllowList);
    span->SetAttributes({tracing::String("verdict.decision", std::string(DecisionText(v.decision))),
                         tracing::String("verdict.source", v.source)});
    if (v.decision == Decision::kBlock) {
      span->SetStatus(tracing::kStatusError, v.reason);
    } else {
      span->SetStatus(tracing::kStatusOK, "");
    }
    return v;
  }
  span->SetStatus(tracing::kStatusError, "no reviewer agent");
  // Where the rules know why they could not decide (a hidden command, an
  // inline program), that is what the model needs to read.
  if (!script.undecided_reason.empty()) {
    return RuleVerdict(Decision::kBlock, std::move(script.undecided_reason), "no-reviewer");
  }
  Verdict v =
      RuleVerdict(Decision::kBlock, "command not covered by rules and reviewer agent unavailable",
                  "no-reviewer");
  v.remedy = std::string(kRemedyAllowList);
  return v;
}

std::shared_ptr<const ExecReviewer> NewExecReviewer(std::shared_ptr<const RuleSet> rules,
                                                    std::shared_ptr<ReviewerAgent> agent,
                                                    UserMessageFormatter format) {
  return std::make_shared<const ExecReviewer>(std::move(rules), std::move(agent),
                                              std::move(format));
}

SandboxAdapter::SandboxAdapter(std::shared_ptr<const review::ExecReviewer> inner)
    : inner_(std::move(inner)) {}

korvanth::Result<sandbox::ExecReviewResult> SandboxAdapter::ReviewCommand(
    const Context& ctx, const sandbox::ExecutionContext& exec_ctx, std::string_view command,
    std::string_view run_id, std::string_view stage_name) {
  ReviewContext rc;
  rc.command = std::string(command);
  rc.run_id = std::string(run_id);
  rc.stage_name = std::string(stage_name);
  rc.workdir = exec_ctx.workdir;
  rc.home_dir = exec_ctx.home_dir;
  rc.fixed = FixedVariables(exec_ctx.env);
  Verdict v = inner_->Review(ctx, rc);
  sandbox::ExecReviewResult out;
  out.decision = v.decision;
  out.reason = std::move(v.reason);
  out.suggestions = std::move(v.suggestions);
  out.remedy = std::move(v.remedy);
  return out;
}

std::shared_ptr<ReviewerAgent> NewExecReviewerAgent(std::shared_ptr<core::providers::Client> client,
                                                    std::shared_ptr<sandbox::Executor> exec) {
  return NewReviewerAgent(std::move(client), ExecReviewerToolBuilder(std::move(exec)),
                          std::string(kExecReviewerAgentSystemPrompt));
}

void InstallExecReview(const std::shared_ptr<sandbox::Executor>& exec,
                       std::shared_ptr<const RuleSet> rules,
                       std::shared_ptr<core::providers::Client> client) {
  // The gate lives inside the executor: its tools hold the executor weakly.
  std::shared_ptr<ReviewerAgent> agent =
      NewReviewerAgent(std::move(client), ExecReviewerToolBuilderFor(exec),
                       std::string(kExecReviewerAgentSystemPrompt));
  exec->SetExecReviewer(NewSandboxAdapter(NewExecReviewer(std::move(rules), std::move(agent))));
}

std::shared_ptr<SandboxAdapter> NewSandboxAdapter(
    std::shared_ptr<const review::ExecReviewer> inner) {
  return std::make_shared<SandboxAdapter>(std::move(inner));
}

}  // namespace korvanth::review

// The review gate for one shell command: the rules first and, when they
// leave the command undecided, the LLM reviewer; without one, an undecided
// command is blocked. The sandbox adapter puts this gate behind the command
// executor's reviewer interface:
//
//   auto reviewer = review::NewExecReviewer(review::DefaultExecRules(config), nullptr);
//   executor->SetExecReviewer(review::NewSandboxAdapter(reviewer));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "review/reviewer_agent.h"
#include "review/rules.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "util/context.h"

namespace korvanth::review {

// Renders a review request as the LLM reviewer's user message.
using UserMessageFormatter = std::function<std::string(const ReviewContext&)>;

// Immutable after construction; serves every command of an executor from
// many threads at once.
class ExecReviewer {
 public:
  ExecReviewer(std::shared_ptr<const RuleSet> rules, std::shared_ptr<ReviewerAgent> agent,
               UserMessageFormatter format);

  // Always a verdict: "empty command" (rule id empty-cmd) for an empty
  // text, the rules' verdict, the agent's, or, without an agent, a block
  // with the rule id no-reviewer whose reason is why the rules could not
  // decide (a hidden command, an inline program) or "command not covered by
  // rules and reviewer agent unavailable".
  Verdict Review(const Context& ctx, const ReviewContext& rc) const;

 private:
  std::shared_ptr<const RuleSet> rules_;
  std::shared_ptr<ReviewerAgent> agent_;
  UserMessageFormatter format_;
};

// A reviewer over the rules (may be null: every command is then undecided)
// and an optional agent. Without a formatter the agent is shown
// FormatExecReviewerUserMessage.
std::shared_ptr<const ExecReviewer> NewExecReviewer(std::shared_ptr<const RuleSet> rules,
                                                    std::shared_ptr<ReviewerAgent> agent,
                                                    UserMessageFormatter format = nullptr);

// The executor's review gate over an exec reviewer: allow and redirect pass
// as they are, everything else is a block, with the verdict's reason and
// suggestions.
class SandboxAdapter final : public sandbox::ExecReviewer {
 public:
  explicit SandboxAdapter(std::shared_ptr<const review::ExecReviewer> inner);

  korvanth::Result<sandbox::ExecReviewResult> ReviewCommand(
      const Context& ctx, const sandbox::ExecutionContext& exec_ctx, std::string_view command,
      std::string_view run_id, std::string_view stage_name) override;

 private:
  std::shared_ptr<const review::ExecReviewer> inner_;
};

std::shared_ptr<SandboxAdapter> NewSandboxAdapter(
    std::shared_ptr<const review::ExecReviewer> inner);

// The command reviewer's LLM agent: the exec prompt and the investigation
// tools over `exec` (the executor whose commands it reviews; its tools run
// bypassing that review). Null without a client.
std::shared_ptr<ReviewerAgent> NewExecReviewerAgent(std::shared_ptr<core::providers::Client> client,
                                                    std::shared_ptr<sandbox::Executor> exec);

// Installs the review gate on `exec`: the rules and, when a client is
// given (may be null), the LLM reviewer for what they leave undecided,
// investigating through `exec` itself without review. Before `exec` is
// shared.
void InstallExecReview(const std::shared_ptr<sandbox::Executor>& exec,
                       std::shared_ptr<const RuleSet> rules,
                       std::shared_ptr<core::providers::Client> client);

}  // namespace korvanth::review

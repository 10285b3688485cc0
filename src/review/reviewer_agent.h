// The LLM reviewer: a small tool-calling agent that investigates what the
// rules left open and answers in the verdict format (verdict_text.h).
//
//   auto agent = review::NewReviewerAgent(client, review::ExecReviewerToolBuilder(exec),
//                                         std::string(review::kExecReviewerAgentSystemPrompt));
//   review::Verdict v = agent->Review(ctx, review::FormatExecReviewerUserMessage(rc), exec_ctx);
//
// A review never fails open: a model error, a time-out, a cancelled caller
// and an answer that cannot be read after one correction all end in a block
// verdict with source "agent".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/agents/api.h"
#include "core/providers/client.h"
#include "review/rules.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/time.h"

namespace korvanth::review {

// The LLM half of a review. Review never fails: every problem comes back as
// a block verdict with source "agent". Called from many threads at once.
class ReviewerAgent {
 public:
  virtual ~ReviewerAgent() = default;
  virtual Verdict Review(const Context& ctx, std::string_view user_message,
                         const sandbox::ExecutionContext& exec_ctx) = 0;
};

// Builds the investigation tools of one review, bound to the execution
// context of the command or job under review. Called once per review.
using ToolBuilder = std::function<core::agents::ToolList(const sandbox::ExecutionContext&)>;

inline constexpr int kDefaultReviewerMaxTurns = 8;
inline constexpr Duration kDefaultReviewerTimeout = std::chrono::minutes(5);
inline constexpr std::string_view kDefaultAllowedDecisions = "ALLOW | BLOCK | REDIRECT";

// A reviewer over the client, or null without one. max_turns <= 0 gives 8,
// timeout <= 0 five minutes (per attempt), an empty allowed_decisions
// kDefaultAllowedDecisions.
//
// A client that rotates over several models is not switched: the reviewer
// takes a rotation of its own over the same models, so that its fallbacks
// never change the model of the agent that shares the client. A client with
// some other way of switching models is used without fallback.
std::shared_ptr<ReviewerAgent> NewReviewerAgent(std::shared_ptr<core::providers::Client> client,
                                                ToolBuilder tool_builder, std::string prompt,
                                                int max_turns = 0, Duration timeout = {},
                                                std::string allowed_decisions = {});

// agent->Review(...), or for a null agent the block "reviewer agent not
// configured".
Verdict ReviewWithAgent(ReviewerAgent* agent, const Context& ctx, std::string_view user_message,
                        const sandbox::ExecutionContext& exec_ctx);

}  // namespace korvanth::review

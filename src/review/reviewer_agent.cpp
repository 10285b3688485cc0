/*
 * Asks a language model for a verdict and turns a failure to get one into a block verdict.
 * NewReviewerAgent fills in default limits and gives the agent a model rotation of its own when
 * the client supports one. Review then loops over RunAttempt, which makes one model call under its
 * own deadline, and parses the answer. An unparseable answer is re-prompted at most once between
 * model switches; other failures go straight to the next model while the attempt count allows.
 * Attempt number, total time and last unparseable text belong to one review, while the rotation
 * and the call counter are shared by all reviews of one agent.
 */
#include "review/reviewer_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "core/agents/agent.h"
#include "core/providers/fallback/fallback.h"
#include "core/tracing/tracing.h"
#include "review/verdict_text.h"
#include "util/logging/logger.h"
#include "util/scope.h"

namespace korvanth::review {
namespace {

namespace agents = core::agents;
namespace providers = core::providers;
namespace tracing = core::tracing;

// Fallbacks happen only after a failed attempt numbered below this.
constexpr int kMaxFallbackAttempt = 3;

// The function-local static creates the logger on first use, once even when several threads arrive
// together.
std::shared_ptr<util::logging::Logger> Log() {
  static const std::shared_ptr<util::logging::Logger> log = util::logging::New("reviewer-agent");
  return log;
}

// Shared by the failure paths of Review and by ReviewWithAgent, so a review that yields no verdict
// ends as a block carrying the agent as its source.
Verdict AgentBlock(std::string reason) {
  Verdict v;
  v.decision = Decision::kBlock;
  v.reason = std::move(reason);
  v.source = std::string(kSourceAgent);
  v.timestamp = Time::Now();
  return v;
}

class LLMReviewerAgent final : public ReviewerAgent {
 public:
  LLMReviewerAgent(std::shared_ptr<providers::Client> client, providers::Fallbackable* fallback,
                   ToolBuilder tool_builder, std::string prompt, int max_turns, Duration timeout,
                   std::string allowed_decisions)
      : client_(std::move(client)),
        fallback_(fallback),
        tool_builder_(std::move(tool_builder)),
        prompt_(std::move(prompt)),
        max_turns_(max_turns),
        timeout_(timeout),
        allowed_decisions_(std::move(allowed_decisions)) {}

  Verdict Review(const Context& ctx, std::string_view user_message,
                 const sandbox::ExecutionContext& exec_ctx) override;

 private:
  // One model call: the answer text, or the failure reason with whether the
  // attempt's own deadline ended it.
  struct Attempt {
    // RunAttempt sets exactly one of text and err; Review relies on this when it reads err without
    // a check after finding no text.
    std::optional<std::string> text;
    std::optional<Error> err;
    bool timed_out = false;
    Duration elapsed{};
  };
  Attempt RunAttempt(const Context& ctx, agents::Agent& agent, const agents::ToolList& tools,
                     const std::string& message, int attempt, uint64_t* seq);

  std::shared_ptr<providers::Client> client_;
  // Not owned: it is valid only as long as client_ holds the same object, so the two must be
  // replaced together.
  providers::Fallbackable* fallback_;  // into client_, or null: no model switching
  ToolBuilder tool_builder_;
  std::string prompt_;
  int max_turns_;
  Duration timeout_;
  // Read only to word the correction message after an unparseable answer.
  std::string allowed_decisions_;
  // Numbers the model calls of this agent across its reviews, to tell their log lines apart;
  // atomic because reviews may overlap.
  std::atomic<uint64_t> seq_{0};
};

LLMReviewerAgent::Attempt LLMReviewerAgent::RunAttempt(const Context& ctx, agents::Agent& agent,
                                                       const agents::ToolList& tools,
                                                       const std::string& message, int attempt,
                                                       uint64_t* seq) {
  Attempt out;
  auto start = std::chrono::steady_clock::now();
  {
    // The deadline covers one attempt, so a retry or another model starts with the full timeout_
    // again, within whatever limit ctx itself has.
    auto [attempt_ctx, cancel] = WithTimeout(ctx, timeout_);
    agents::Request request;
    request.user_message = message;
    request.tools = tools;
    agents::ContentResult all;
    {
      agents::Response response = agent.Chat(attempt_ctx, std::move(request));
      all = agents::ReadAllContent(attempt_ctx, response);
    }
    if (all.error) {
      out.err = all.error;
      // Read before cancel() below, so that this function's own cancellation is not taken for the
      // cause of the failure.
      std::optional<Error> ctx_err = attempt_ctx.Err();
      // Counts as a timeout only when the attempt's deadline passed while the caller's context is
      // still live. With a timeout_ of 60 s and a caller with 30 s left, the caller's limit ends
      // the call and this stays false.
      out.timed_out = ctx_err && ctx_err->Is(kDeadlineExceeded) && !ctx.IsDone();
    } else {
      out.text = std::move(all.text);
    }
    cancel();
  }
  out.elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  *seq = seq_.fetch_add(1) + 1;
  if (out.err) {
    Log()->Warnw("reviewer agent failed", "component", "reviewer-agent", "error", *out.err,
                 "elapsed", FormatDuration(out.elapsed), "attempt", attempt, "seq", *seq);
  }
  return out;
}

Verdict LLMReviewerAgent::Review(const Context& ctx, std::string_view user_message,
                                 const sandbox::ExecutionContext& exec_ctx) {
  auto [span_ctx, span] = tracing::Start(
      ctx, "reviewer.agent",
      tracing::WithAttributes({tracing::Int("reviewer.max_turns", max_turns_),
                               tracing::String("reviewer.timeout", FormatDuration(timeout_))}));
  // Ends the span on every return path; the lambda holds its own copy of the span handle.
  const ScopeExit end_span([span = span] { span->End(); });

  agents::ToolList tools;
  if (tool_builder_) tools = tool_builder_(exec_ctx);
  // One agent object serves all attempts of this review, so a correction or a model switch goes
  // through the same agent.
  std::shared_ptr<agents::Agent> agent =
      agents::New(client_, agents::WithSystemPrompt(prompt_), agents::WithMaxLoopTimes(max_turns_),
                  agents::WithTools(tools));
  const bool can_fallback = fallback_ != nullptr && fallback_->HasFallback();

  // Counts corrections as well as model switches, so both use up the limit checked below.
  int attempt = 0;
  bool correction_used = false;
  std::string message(user_message);
  Duration total{};
  bool timed_out = false;
  std::string failure;
  // Kept across later attempts: if a garbled answer is followed by a timeout, the block verdict
  // still shows that answer as its explanation.
  std::optional<std::string> last_unparseable;

  auto block = [&](std::string reason) {
    span->SetAttributes({tracing::String("reviewer.elapsed", FormatDuration(total)),
                         tracing::Bool("reviewer.timed_out", timed_out)});
    // Must come before AgentBlock, which moves reason away.
    span->SetStatus(tracing::kStatusError, reason);
    Verdict v = AgentBlock(std::move(reason));
    if (last_unparseable) v.explanation = *last_unparseable;
    return v;
  };

  while (true) {
    uint64_t seq = 0;
    Attempt a = RunAttempt(span_ctx, *agent, tools, message, attempt, &seq);
    total += a.elapsed;
    if (a.text) {
      korvanth::Result<Verdict> parsed = ParseVerdictText(*a.text);
      if (parsed) {
        Verdict v = std::move(*parsed);
        v.source = std::string(kSourceAgent);
        v.timestamp = Time::Now();
        span->SetAttributes(
            {tracing::String("verdict.decision", std::string(DecisionText(v.decision))),
             tracing::TruncateAttr("verdict.reason", v.reason),
             tracing::Int("reviewer.fallback_attempts", attempt),
             tracing::String("reviewer.elapsed", FormatDuration(total))});
        span->SetStatus(tracing::kStatusOK, "");
        Log()->Infow("reviewer agent verdict", "component", "reviewer-agent", "decision",
                     std::string(DecisionText(v.decision)), "reason", v.reason, "elapsed",
                     FormatDuration(total), "fallback_attempts", attempt, "seq", seq);
        return v;
      }
      failure = "reviewer verdict unparseable: " + parsed.error().message();
      Log()->Warnw("reviewer agent produced unparseable output", "component", "reviewer-agent",
                   "error", parsed.error(), "elapsed", FormatDuration(a.elapsed), "output_len",
                   static_cast<int64_t>(a.text->size()), "attempt", attempt, "seq", seq);
      // Moves the text out, so the log call above has to read its size first.
      last_unparseable = std::move(*a.text);
      // The correction goes to the same model and skips the fallback limit below, since continue
      // returns to the top of the loop.
      if (!correction_used && !span_ctx.IsDone()) {
        message = BuildVerdictCorrectionMessage(parsed.error().message(), allowed_decisions_);
        span->AddEvent("correction_retry",
                       {tracing::Int("attempt", attempt), tracing::String("reason", failure)});
        Log()->Warnw("reviewer agent re-prompting with format correction", "component",
                     "reviewer-agent", "attempt", attempt, "seq", seq);
        correction_used = true;
        ++attempt;
        continue;
      }
    } else if (a.timed_out) {
      timed_out = true;
      failure = "reviewer agent timed out before rendering a verdict";
    } else {
      failure = "reviewer agent error: " + a.err->message();
    }

    // A caller that went away wants no further model calls on any model.
    if (std::optional<Error> gone = span_ctx.Err()) {
      return block("reviewer agent error: " + gone->message());
    }
    // With fallback, attempts 0, 1 and 2 can each be followed by a switch, and a failure at 3
    // blocks. If 0 to 2 fail with errors and 3 is unparseable, one correction runs as attempt 4,
    // so a review makes at most five calls. Without fallback it makes at most two.
    if (attempt >= kMaxFallbackAttempt || !can_fallback) return block(failure);
    fallback_->Fallback();
    span->AddEvent("fallback",
                   {tracing::Int("attempt", attempt), tracing::String("reason", failure)});
    Log()->Warnw("reviewer agent falling back to next model", "component", "reviewer-agent",
                 "attempt", attempt, "reason", failure, "seq", seq);
    // The next model gets the original request, not the correction meant for the previous answer,
    // and may be corrected once itself.
    correction_used = false;
    message = std::string(user_message);
    ++attempt;
  }
}

}  // namespace

std::shared_ptr<ReviewerAgent> NewReviewerAgent(std::shared_ptr<providers::Client> client,
                                                ToolBuilder tool_builder, std::string prompt,
                                                int max_turns, Duration timeout,
                                                std::string allowed_decisions) {
  // A null result is a valid outcome for callers: ReviewWithAgent turns it into a block verdict.
  if (!client) return nullptr;
  if (max_turns <= 0) max_turns = kDefaultReviewerMaxTurns;
  if (timeout <= Duration::zero()) timeout = kDefaultReviewerTimeout;
  if (allowed_decisions.empty()) allowed_decisions = std::string(kDefaultAllowedDecisions);
  providers::Fallbackable* fallback = nullptr;
  if (auto* rotating = dynamic_cast<providers::fallback::FallbackClient*>(client.get())) {
    // The reviewer's own rotation over the same models: switching it leaves
    // the shared client, and so the user's model, where it is.
    // It starts on the model the shared client uses now.
    std::vector<providers::fallback::ModelEntry> models = rotating->Entries();
    std::string primary = rotating->ModelName();
    for (size_t i = 0; i < models.size(); ++i) {
      if (models[i].name == primary) {
        // Moves the current model to the front and keeps the cyclic order: A, B, C with B in use
        // becomes B, C, A. If no name matches, the list stays as it was.
        std::rotate(models.begin(), models.begin() + static_cast<std::ptrdiff_t>(i), models.end());
        break;
      }
    }
    std::shared_ptr<providers::fallback::FallbackClient> own =
        providers::fallback::NewFallbackClient(
            std::move(models),
            {providers::fallback::WithMaxTotalRetries(rotating->max_total_retries())});
    // The raw pointer is taken before own is moved into client; the object stays the same, so it
    // remains valid. For any other kind of client it stays null and models are never switched.
    fallback = own.get();
    client = std::move(own);
  }
  return std::make_shared<LLMReviewerAgent>(std::move(client), fallback, std::move(tool_builder),
                                            std::move(prompt), max_turns, timeout,
                                            std::move(allowed_decisions));
}

// Lets callers pass the result of NewReviewerAgent without checking it for null.
Verdict ReviewWithAgent(ReviewerAgent* agent, const Context& ctx, std::string_view user_message,
                        const sandbox::ExecutionContext& exec_ctx) {
  if (agent == nullptr) return AgentBlock("reviewer agent not configured");
  return agent->Review(ctx, user_message, exec_ctx);
}

}  // namespace korvanth::review

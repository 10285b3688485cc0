#include "core/agents/model_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/agents/agent.h"
#include "core/providers/raw_body.h"
#include "core/providers/response.h"
#include "core/session/hooks.h"
#include "core/tracing/tracing.h"
#include "core/types/event.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::core::agents {

namespace {

using tracing::Int;
using tracing::String;

// What the stream of one call has delivered so far.
struct Gathered {
  std::string content;
  std::string reasoning;
  std::string signature;  // the last non-empty one
  std::string redacted;   // the last non-empty one
  std::vector<providers::ToolCall> calls;
  int64_t received = 0;  // provider deltas taken, whatever they held
  providers::ReplyBounds bounds;
  // Every reasoning block in the order received. Reasoning text opens a
  // thinking block or goes on with the open one; its signature closes it,
  // as do text, a tool call and a redacted block, which the API never sends
  // inside one.
  std::vector<types::ReasoningBlock> blocks;
  bool thinking_open = false;

  void TakeReasoning(const std::string& text) {
    if (!thinking_open) blocks.push_back({.type = types::kReasoningThinking});
    thinking_open = true;
    blocks.back().thinking += text;
  }
  void TakeSignature(const std::string& signature) {
    if (!thinking_open) blocks.push_back({.type = types::kReasoningThinking});
    blocks.back().signature = signature;
    thinking_open = false;
  }
  void TakeRedacted(const std::string& data) {
    thinking_open = false;
    blocks.push_back({.type = types::kReasoningRedacted, .data = data});
  }
  // The blocks worth keeping: only signed and redacted ones can be sent
  // back, and without them the joined text says everything.
  std::vector<types::ReasoningBlock> KeptBlocks() const {
    const bool any = std::ranges::any_of(blocks, [](const types::ReasoningBlock& b) {
      return !b.signature.empty() || !b.data.empty();
    });
    return any ? blocks : std::vector<types::ReasoningBlock>{};
  }
};

// One provider call in progress.
struct Call {
  providers::Request* request = nullptr;
  Time start_at{};
  SteadyClock::time_point started{};
  std::shared_ptr<providers::RawRequestBody> raw{};
  std::shared_ptr<providers::Response> stream{};
};

int64_t MaxTokensOf(providers::Client* llm) {
  auto* p = dynamic_cast<providers::MaxOutputTokensProvider*>(llm);
  return p != nullptr ? p->MaxOutputTokens() : 0;
}

std::string ModelNameOf(providers::Client* llm) {
  auto* p = dynamic_cast<providers::ModelNameProvider*>(llm);
  return p != nullptr ? p->ModelName() : std::string();
}

Metadata WithMessagePhase(const Metadata& metadata, std::string_view phase) {
  Metadata out = metadata;
  out["message_phase"] = std::string(phase);
  return out;
}

void RecordMessageStats(const Context& ctx, const session::Session& session,
                        const providers::Request& request) {
  // A span that is opened only to be ended: with nobody tracing, nothing.
  if (!tracing::Enabled(ctx)) return;
  int64_t total = 0;
  int64_t largest = 0;
  // The session measured its history as the messages came in; only a history
  // a hook has changed is measured here.
  if (auto measured = session.MeasuredHistory(request.History())) {
    total = measured->fuzzy_tokens;
    largest = measured->largest_fuzzy_tokens;
  } else {
    for (const types::Message& m : request.History()) {
      const int64_t tokens = m.FuzzyTokens();
      total += tokens;
      largest = std::max(largest, tokens);
    }
  }
  std::string names;
  for (const auto& define : request.ToolDefines()) {
    if (!names.empty()) names += ',';
    names += define->GetName();
  }
  auto [unused, span] = tracing::Start(
      ctx, "agent.react.message_stats",
      tracing::WithAttributes(
          {Int("message.count", static_cast<int64_t>(request.History().size())),
           Int("message.total_tokens", total), Int("message.max_single_tokens", largest),
           Int("tools.count", static_cast<int64_t>(request.ToolDefines().size())),
           Int("tools.builtin_count", 0), tracing::TruncateAttr("tools.names", names)}));
  span->End();
}

// Runs the "after_model_call" hooks once for the call; a hook error is only
// logged.
void RunAfterModelCall(const Context& ctx, const Turn& turn, const Call& call,
                       const Gathered& gathered, std::string content, const Error* err) {
  session::ModelCallStats stats{
      .model = ModelNameOf(turn.llm.get()),
      .tokens = call.stream->Tokens(),
      .start_at = call.start_at,
      .duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - call.started)
              .count(),
      .err = err != nullptr ? err->message() : std::string(),
      .content = std::move(content),
      .reasoning = gathered.reasoning,
      .tool_calls = gathered.calls,
      .raw_request = call.raw->Bytes()};
  if (auto status = turn.session->RunAfterModelCall(ctx, *call.request, stats); !status) {
    turn.log->Errorw("after_model_call hook error", "error", status.error(), "session",
                     turn.session->ID());
  }
}

// Takes one provider delta into the gathered state and passes its text and
// reasoning on to the caller; fails, taking nothing, for a delta that would
// carry the reply past its bounds.
Status TakeDelta(const Context& ctx, const Turn& turn, Gathered& gathered,
                 providers::Delta& delta) {
  KV_RETURN_IF_ERROR(gathered.bounds.Take(delta));
  if (!delta.content.empty()) {
    std::string shown = delta.content;
    // The text of a later call would otherwise run on from the end of the
    // one before it ("Running the command.DONE"); the session keeps each
    // message's own text.
    if (gathered.content.empty() && turn.line_open && shown.front() != '\n') shown.insert(0, "\n");
    gathered.content += delta.content;
    gathered.thinking_open = false;
    turn.line_open = shown.back() != '\n';
    turn.response->SendDelta(ctx, types::Delta{.content = std::move(shown)});
  }
  if (!delta.tool_use.empty()) gathered.thinking_open = false;
  for (providers::ToolCall& call : delta.tool_use) gathered.calls.push_back(std::move(call));
  if (!delta.reasoning.empty()) {
    gathered.reasoning += delta.reasoning;
    gathered.TakeReasoning(delta.reasoning);
    turn.response->SendDelta(ctx, types::Delta{.reasoning = std::move(delta.reasoning)});
  }
  if (!delta.reasoning_signature.empty()) {
    gathered.signature = delta.reasoning_signature;
    gathered.TakeSignature(delta.reasoning_signature);
  }
  if (!delta.redacted_thinking.empty()) {
    gathered.redacted = delta.redacted_thinking;
    gathered.TakeRedacted(delta.redacted_thinking);
  }
  ++gathered.received;
  return {};
}

// The text a call had streamed when its caller cut it short: what the user
// saw stays in the conversation, marked as cut in its own words. Its reasoning and its tool
// calls are incomplete and go: a thinking block without its signature, or a
// call without its result, would make the next request invalid.
void KeepInterruptedAnswer(const Turn& turn, const Gathered& gathered,
                           std::string_view note = kInterruptedAnswerNote) {
  std::string content = TrimSpace(gathered.content);
  if (content.empty()) return;
  types::Message message{.role = types::kRoleAssistant,
                         .content = content + "\n\n" + std::string(note),
                         .metadata = WithMessagePhase(turn.metadata, kMessagePhaseInterrupted)};
  turn.session->AppendMessage(message);
}

// The note for an answer the API cut, or "" for a whole one.
std::string CutNote(const providers::AnswerCut& cut) {
  switch (cut.kind) {
    case providers::AnswerCut::Kind::kOutputLimit:
      return fmt::format(fmt::runtime(kOutputLimitNote), cut.reason);
    case providers::AnswerCut::Kind::kRefused:
      return fmt::format(fmt::runtime(kRefusalNote), cut.reason);
    case providers::AnswerCut::Kind::kNone:
      break;
  }
  return {};
}

// Reads the call's stream until it ends. Returns the error that ends the
// call (the provider's, the context's or an idle time-out) after running the
// "after_model_call" hooks with it, or none when the stream ended normally.
std::optional<Error> ReadStream(const Context& ctx, const Turn& turn, Call& call,
                                Gathered& gathered, SteadyClock::time_point timers_start,
                                Duration idle) {
  // When the idle limit last started over.
  SteadyClock::time_point restarted = timers_start;
  SteadyClock::time_point idle_deadline = timers_start + idle;
  SteadyClock::time_point next_tick = timers_start + kProgressInterval;
  for (;;) {
    providers::StreamItem item = call.stream->Recv(ctx, std::min(idle_deadline, next_tick));
    switch (item.kind) {
      case providers::StreamItem::Kind::kDelta:
        if (Status taken = TakeDelta(ctx, turn, gathered, item.delta); !taken) {
          turn.log->Errorw("model reply past its bounds", "error", taken.error(), "session",
                           turn.session->ID());
          RunAfterModelCall(ctx, turn, call, gathered, gathered.content, &taken.error());
          return taken.error();
        }
        // Restarted only once the delta has been handed to the caller: the
        // limit is about the provider's silence, and time spent waiting for
        // a slow reader of the answer is not the provider's.
        restarted = SteadyClock::now();
        idle_deadline = restarted + idle;
        break;
      case providers::StreamItem::Kind::kEnd:
        return std::nullopt;
      case providers::StreamItem::Kind::kError:
      case providers::StreamItem::Kind::kCanceled: {
        Error err = item.error.value_or(ctx.Err().value_or(Error(kCanceled)));
        RunAfterModelCall(ctx, turn, call, gathered, gathered.content, &err);
        if (ctx.IsDone()) {
          KeepInterruptedAnswer(turn, gathered);
        } else if (!IsMaxTokensError(err) && !err.Is(providers::kErrReplyTooLarge)) {
          // What was shown stays, marked, as the person saw it; a context
          // overflow is compacted and asked again, which would repeat it,
          // and a reply past its bounds is kept nowhere.
          KeepInterruptedAnswer(turn, gathered, kFailedAnswerNote);
        }
        return err;
      }
      case providers::StreamItem::Kind::kTimeout: {
        const auto now = SteadyClock::now();
        // Bytes that yielded no delta yet (text a tag parser holds back)
        // still show that the provider is not silent.
        if (const auto activity = call.stream->LastActivity();
            now >= idle_deadline && activity && *activity > restarted) {
          restarted = *activity;
          idle_deadline = restarted + idle;
          break;
        }
        if (now >= idle_deadline) {
          turn.log->Errorw("stream idle timeout exceeded", "timeout", idle, "received",
                           gathered.received, "session", turn.session->ID());
          Error err = NewStreamIdleTimeoutError(idle, gathered.received);
          RunAfterModelCall(ctx, turn, call, gathered, gathered.content, &err);
          return err;
        }
        if (now >= next_tick) {
          turn.log->Warnw("still waiting llm completed", "receivedMessage", gathered.received,
                          "session", turn.session->ID());
          next_tick += kProgressInterval;
        }
        break;
      }
    }
  }
}

// Records the call's token figures: log, span, event and checkpoint.
void RecordFinish(const Turn& turn, tracing::Span& span, const providers::Tokens& tokens,
                  const Gathered& gathered, int64_t budget) {
  session::Session& session = *turn.session;
  turn.log->Infow("message finish", "fuzzyTokens", session.Tokens(), "promptTokens",
                  tokens.prompt_tokens, "cachedPromptTokens", tokens.cached_prompt_tokens,
                  "completionTokens", tokens.completion_tokens, "maxTokens",
                  MaxTokensOf(turn.llm.get()), "budget", budget, "session", session.ID());
  const auto calls = static_cast<int64_t>(gathered.calls.size());
  if (span.IsRecording()) {
    span.SetAttributes({Int("prompt_tokens", tokens.prompt_tokens),
                        Int("completion_tokens", tokens.completion_tokens),
                        Int("tool_calls", calls)});
  }
  session.PublishEvent(
      types::Event{.type = types::kEventModelFinish,
                   .data = {{"prompt_tokens", std::to_string(tokens.prompt_tokens)},
                            {"completion_tokens", std::to_string(tokens.completion_tokens)},
                            {"tool_calls", std::to_string(calls)}}});
  if (tokens.prompt_tokens > 0) {
    session.EnsureContextState()->set_token_checkpoint(
        {.index = static_cast<int>(session.HistoryLen()), .prompt_tokens = tokens.prompt_tokens});
  }
}

// Appends the turn's assistant message, or the apology for an empty answer.
void AppendAnswer(const Context& ctx, const Turn& turn, const Gathered& gathered,
                  const std::string& content, const std::vector<providers::ToolCall>& calls,
                  const providers::Tokens& tokens) {
  session::Session& session = *turn.session;
  if (!gathered.reasoning.empty() || !gathered.signature.empty() || !gathered.redacted.empty() ||
      !content.empty() || !calls.empty()) {
    types::Message message{
        .role = types::kRoleAssistant,
        .content = content,
        .reasoning = gathered.reasoning,
        .reasoning_signature = gathered.signature,
        .redacted_thinking = gathered.redacted,
        .reasoning_blocks = gathered.KeptBlocks(),
        .tokens = tokens.completion_tokens,
        .metadata = WithMessagePhase(turn.metadata, calls.empty() ? "final" : "progress")};
    for (const providers::ToolCall& c : calls) {
      message.tool_calls.push_back({.id = c.id, .name = c.name, .arguments = c.arguments});
    }
    session.AppendMessage(message);
    return;
  }
  if (tokens.completion_tokens != 0) return;
  turn.log->Warnw("model returned empty response", "promptTokens", tokens.prompt_tokens, "session",
                  session.ID());
  turn.response->SendDelta(ctx, types::Delta{.content = std::string(kEmptyAnswerApology)});
  types::Message apology{.role = types::kRoleAssistant,
                         .content = std::string(kEmptyAnswerApology),
                         .metadata = WithMessagePhase(turn.metadata, "final")};
  session.AppendMessage(apology);
}

// The normal end of a call: hooks, messages and the turn's tool calls.
Result<bool> FinishTurn(const Context& ctx, const Turn& turn, tracing::Span& span, Call& call,
                        Gathered& gathered, int64_t budget) {
  session::Session& session = *turn.session;
  const providers::Tokens tokens = call.stream->Tokens();
  RecordFinish(turn, span, tokens, gathered, budget);
  std::string content = TrimSpace(gathered.content);
  RunAfterModelCall(ctx, turn, call, gathered, content, nullptr);
  // An answer the API ended for a reason of its own says so, to the person
  // now and in the history later.
  if (const std::string note = CutNote(call.stream->Cut()); !note.empty()) {
    turn.log->Warnw("model answer cut", "reason", call.stream->Cut().reason, "session",
                    session.ID());
    std::string shown = content.empty() ? note : "\n\n" + note;
    if (content.empty() && turn.line_open) shown.insert(0, "\n");
    turn.line_open = true;
    turn.response->SendDelta(ctx, types::Delta{.content = shown});
    content = content.empty() ? note : content + "\n\n" + note;
  }

  const bool format_note = content.find("<tool_use") != std::string::npos;
  if (format_note)
    turn.log->Warnw("tool use incorrect", "content", content, "session", session.ID());

  providers::Apply apply{.tool_use = gathered.calls};
  KV_RETURN_IF_ERROR(session.RunAfterModel(ctx, *call.request, &apply));
  const std::vector<providers::ToolCall> calls =
      LimitReplyToolCalls(CanonicalizeToolCalls(apply.tool_use));
  // The request is done with: letting go of the history it shares with the
  // session spares the appends below a copy of the whole conversation.
  call.request->ShareHistory(nullptr);

  AppendAnswer(ctx, turn, gathered, content, calls, tokens);
  if (format_note) {
    types::Message note{.role = types::kRoleAgent,
                        .content = std::string(kToolFormatNote),
                        .metadata = turn.metadata};
    session.AppendMessage(note);
  }
  if (!calls.empty()) {
    const ToolBatch batch{.session = turn.session,
                          .tools = turn.tools,
                          .metadata = turn.metadata,
                          .reasoning = {.reasoning = gathered.reasoning,
                                        .signature = gathered.signature,
                                        .redacted_thinking = gathered.redacted},
                          .log = turn.log,
                          .stray = turn.stray};
    batch.DoToolCalls(ctx, calls);
  }
  if (apply.abort) return false;
  return apply.continue_turn || format_note || !calls.empty();
}

}  // namespace

providers::Request NewLLMRequest(std::string_view system_prompt, const session::Session& session,
                                 const ToolList& tools) {
  std::vector<providers::ToolDefinePtr> defines(tools.begin(), tools.end());
  return providers::NewRequestSharing(system_prompt, session.SharedHistory(), defines);
}

Result<bool> Turn::DoAct(const Context& ctx, int64_t budget) const {
  auto [act_ctx, span] = tracing::Start(
      ctx, "agent.react.act", tracing::WithAttributesOf([this, budget] {
        return std::vector{String("session->id", session->ID()),
                           String("session->root_id", session->RootID()), Int("budget", budget)};
      }));
  ScopeExit end_span([&span] { span->End(); });
  session->PublishEvent(
      types::Event{.type = types::kEventLoopStart, .data = {{"budget", std::to_string(budget)}}});

  providers::Request request = NewLLMRequest(system_prompt, *session, tools);
  // The idle timer and the progress ticker start before the hooks, so time
  // spent in slow hooks counts toward the first idle period.
  const Duration idle =
      stream_idle_timeout > Duration::zero() ? stream_idle_timeout : kDefaultStreamIdleTimeout;
  const SteadyClock::time_point timers_start = SteadyClock::now();
  KV_RETURN_IF_ERROR(session->RunBeforeModel(act_ctx, request));
  if (budget == 0) {
    request.AppendHistory(
        {types::Message{.role = types::kRoleAgent, .content = std::string(kBudgetExhaustedNote)}});
  }
  session->PublishEvent(types::Event{.type = types::kEventModelStart});
  RecordMessageStats(act_ctx, *session, request);

  Call call{.request = &request,
            .start_at = Time::Now(),
            .started = SteadyClock::now(),
            .raw = std::make_shared<providers::RawRequestBody>()};
  // The provider's work ends with this call however it ends, so a stream
  // given up on (idle, cancelled) does not keep its thread and connection.
  auto [call_ctx, cancel_call] = WithCancel(act_ctx);
  ScopeExit stop_call([&] {
    if (call.stream) call.stream->Stop();
    cancel_call();
  });
  call.stream = llm->Completion(providers::WithRawRequestBody(call_ctx, call.raw), request);

  Gathered gathered;
  if (auto err = ReadStream(act_ctx, *this, call, gathered, timers_start, idle)) {
    return Fail(std::move(*err));
  }
  return FinishTurn(act_ctx, *this, *span, call, gathered, budget);
}

}  // namespace korvanth::core::agents

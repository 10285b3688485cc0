/*
 * Shortens a long conversation. The history is written out as numbered plain text, a model is
 * asked to summarize it over a streamed call, and the answer becomes one message placed before the
 * last few originals. When no summary comes back, only a longer tail is kept.
 * Session::CompactHistory runs these steps in order, stores the result durably, and only then
 * updates the session's compaction state and publishes the finish event.
 */
#include "core/session/compact.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "core/session/estimate.h"
#include "core/session/session.h"
#include "core/tracing/tracing.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::core::session {
namespace {

namespace tracing = core::tracing;

// Ends with the heading of the conversation, because the formatted history is appended directly to
// it.
constexpr std::string_view kCompactSummaryPrompt =
    "You are summarizing a conversation between a user and an AI assistant. "
    "Write a concise but comprehensive summary that captures:\n"
    "1. The goal or task the user started with\n"
    "2. Key decisions made and progress achieved\n"
    "3. Important files, paths or artifacts referenced\n"
    "4. Unresolved issues or pending work\n"
    "5. Constraints or requirements the user specified\n"
    "\n"
    "Rules:\n"
    "- Write plain text only (no JSON, no markdown)\n"
    "- Be concise but keep concrete details (file paths, error messages, tool names)\n"
    "- Focus on what is needed to continue the conversation\n"
    "- No greetings or filler\n"
    "\n"
    "Conversation history:\n";

std::vector<types::Message> TruncateToLastN(std::span<const types::Message> history,
                                            std::size_t n) {
  // span::last requires a count no larger than the span, hence the check. With 25 messages and n =
  // 20, indexes 5 to 24 remain.
  if (history.size() > n) history = history.last(n);
  return {history.begin(), history.end()};
}

// One entry per message, numbered by its place in the whole history.
std::string FormatHistoryForPrompt(std::span<const types::Message> history) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const types::Message& m = history[i];
    const std::size_t number = i + 1;
    if (m.role == types::kRoleUser) {
      entries.push_back(fmt::format("[User {}] {}", number, m.content));
    } else if (m.role == types::kRoleAgent) {
      entries.push_back(fmt::format("[Agent {}] {}", number, m.content));
    } else if (m.role == types::kRoleAssistant) {
      // An assistant message may hold only tool calls, and then gets no empty text entry. Its
      // calls share its number: message 3 with text and two calls gives one [Assistant 3] and two
      // [ToolCall 3] entries.
      if (!m.content.empty())
        entries.push_back(fmt::format("[Assistant {}] {}", number, m.content));
      for (const types::ToolCall& call : m.tool_calls) {
        entries.push_back(fmt::format("[ToolCall {}] {}({})", number, call.name, call.arguments));
      }
    } else if (m.role == types::kRoleTool && m.tool_result) {
      // A tool message without a result, or a message of another role, leaves no entry but still
      // uses up its number, so the numbers in the prompt can have gaps.
      entries.push_back(fmt::format("[ToolResult {}] {}", number, m.tool_result->content));
    }
  }
  return fmt::format("{}", fmt::join(entries, "\n"));
}

std::string CompactSummaryPrompt(std::span<const types::Message> history) {
  return std::string(kCompactSummaryPrompt) + FormatHistoryForPrompt(history);
}

}  // namespace

Result<std::string> SummarizeToCompactSummary(const Context& ctx, providers::Client* client,
                                              std::span<const types::Message> history) {
  auto [span_ctx, span] = tracing::Start(
      ctx, "session.summarize",
      tracing::WithAttributes({tracing::Int("history_len", static_cast<int64_t>(history.size()))}));
  // Ends the span on every return path below, errors included.
  ScopeExit end_span([&span] { span->End(); });
  if (history.empty() || client == nullptr) return std::string();

  std::shared_ptr<providers::Response> response =
      client->Completion(span_ctx, providers::NewPromptRequest(CompactSummaryPrompt(history)));
  // A missing stream counts as an empty summary, not as an error, so CompactHistory falls back to
  // truncation.
  if (!response) return std::string();
  // Whatever way this ends, the producer must not wait on a reader that left.
  ScopeExit stop([&response] { response->Stop(); });

  std::string text;
  // A `break` inside the switch leaves only the switch, so the flag is what ends the loop.
  for (bool reading = true; reading;) {
    providers::StreamItem item = response->Recv(span_ctx);
    switch (item.kind) {
      case providers::StreamItem::Kind::kDelta:
        text += item.delta.content;
        break;
      case providers::StreamItem::Kind::kError:
      case providers::StreamItem::Kind::kCanceled:
        // Recv fills `error` for both of these kinds, so it can be dereferenced. Text collected so
        // far is dropped, since a partial summary would pass for a whole one.
        return Fail(std::move(*item.error));
      case providers::StreamItem::Kind::kEnd:
        reading = false;
        break;
      case providers::StreamItem::Kind::kTimeout:  // no deadline is given
        break;
    }
  }
  std::string summary = TrimSpace(text);
  if (summary.empty()) {
    // An empty text from an ended context is reported as that context's error, so the caller
    // doesn't take it for a model that had nothing to say.
    if (auto err = span_ctx.Err()) return Fail(std::move(*err));
  }
  return summary;
}

types::Message BuildCompactSummaryMessage(std::string_view summary) {
  return types::Message{.role = types::kRoleAgent,
                        .content = std::string(kCompactSummaryHeader) + std::string(summary)};
}

std::vector<types::Message> BuildCompactSummaryHistory(std::string_view summary,
                                                       std::span<const types::Message> history) {
  if (history.empty()) return {};
  std::vector<types::Message> out;
  // Room for the summary and the kept tail, 7 messages at most. A history of 10 gives the summary
  // followed by its messages 5 to 10.
  out.reserve(kCompactSummaryKeep + 1);
  out.push_back(BuildCompactSummaryMessage(summary));
  // The loop runs over a fresh copy of the tail, so moving out of it leaves the caller's history
  // intact.
  for (types::Message& m : TruncateToLastN(history, kCompactSummaryKeep)) {
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<types::Message> FallbackCompactHistory(std::span<const types::Message> history) {
  return TruncateToLastN(history, kCompactFallbackKeep);
}

Status Session::CompactHistory(const Context& ctx) {
  auto [span_ctx, span] = tracing::Start(
      ctx, "session.compact",
      tracing::WithAttributes({tracing::String("session.id", id_),
                               tracing::String("session.root_id", RootID()),
                               tracing::Int("history_len", static_cast<int64_t>(HistoryLen()))}));
  ScopeExit end_span([&span] { span->End(); });

  // This list is used to the end of the method: the time and token figures recorded after the
  // replacement describe the history as it was before.
  const std::vector<types::Message> history = GetHistory();
  if (history.empty()) return {};
  PublishEvent(types::Event{
      .type = types::kEventCompactStart,
      .data = {{"trigger", "threshold"}, {"history_len", std::to_string(history.size())}}});
  // Until the provider reports a prompt size again, count by estimates.
  EnsureContextState()->set_token_checkpoint({});

  std::string summary;
  if (client_) {
    // An error from the model call returns here with the history not yet replaced. Truncation is
    // for a missing client or an empty summary, not for a failed call.
    KV_ASSIGN_OR_RETURN(summary, SummarizeToCompactSummary(span_ctx, client_.get(), history));
  }
  std::string_view method = "truncate";
  std::vector<types::Message> compacted;
  if (!TrimSpace(summary).empty()) {
    compacted = BuildCompactSummaryHistory(summary, history);
    method = "summary";
  } else {
    compacted = FallbackCompactHistory(history);
  }
  // Must succeed before the state below changes; otherwise the session would record a compaction
  // that was not stored.
  KV_RETURN_IF_ERROR(ReplaceHistoryDurably(std::move(compacted)));

  std::shared_ptr<ContextState> state = EnsureContextState();
  const Time& last = history.back().time;
  // Uses the time of the last message of the old history, and the current time only when that
  // message has no time stamp.
  state->last_compaction_at = last.IsZero() ? Time::Now() : last;
  // Estimated from the old history, so it tells how large the conversation was when it was
  // compacted, not what is left.
  state->last_compaction_tokens = EstimateHistoryTokens(history);
  // The frozen prefix stood for messages that are gone.
  state->ResetMicroCompact();

  PublishEvent(
      types::Event{.type = types::kEventCompactFinish, .data = {{"method", std::string(method)}}});
  return {};
}

}  // namespace korvanth::core::session

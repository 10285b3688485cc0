// Hard compaction: the session's history is replaced for good, by the session
// memory followed by the newer messages, or else by a model summary followed
// by the last messages.
//
// A replacement is stored before it is put in force (ReplaceHistoryDurably):
// when the writer fails, the session keeps the history its store still
// holds, and the next method starts from that same history.
#include <span>
#include <utility>

#include "core/contextmgr/contextmgr.h"
#include "core/contextmgr/micro_compact.h"
#include "core/session/compact.h"
#include "core/tracing/tracing.h"
#include "core/types/event.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::core::contextmgr {
namespace {

namespace tracing = core::tracing;

// Limits only the excerpt of the summary that goes into log records; the history is built from the
// full text.
constexpr int kPreviewChars = 240;

// Ends the span on every way out, with the status of the error the step
// returns.
class SpanStatus {
 public:
  explicit SpanStatus(std::shared_ptr<tracing::Span> span) : span_(std::move(span)) {}
  // Runs as the method's locals unwind, so the span is ended on early returns too. A null error is
  // passed unless Return saw a failing status.
  ~SpanStatus() {
    tracing::DeferStatus(*span_, error_ ? &*error_ : nullptr);
    span_->End();
  }
  // A copy would end the same span a second time.
  SpanStatus(const SpanStatus&) = delete;
  SpanStatus& operator=(const SpanStatus&) = delete;

  // Hands the status back unchanged and remembers its error for the destructor. Each way out of
  // the two compaction methods has to go through here: a bare return of a failure would end the
  // span without its error.
  Status Return(Status status) {
    if (!status) error_ = status.error();
    return status;
  }

 private:
  std::shared_ptr<tracing::Span> span_;
  // Holds its own copy of the error, because the status itself has gone to the caller by the time
  // the destructor takes a pointer to it.
  std::optional<Error> error_;
};

// Called only once the new history is in force, so a failed replacement leaves no trace in the
// context state. The count recorded is the one from before the compaction.
void MarkCompacted(session::Session& session, int64_t tokens_before) {
  const std::shared_ptr<session::ContextState> state = session.EnsureContextState();
  state->last_compaction_at = Time::Now();
  state->last_compaction_tokens = tokens_before;
  state->ResetMicroCompact();
}

}  // namespace

// Tries the methods in table order on the same messages and stops at the first that succeeds. The
// result is the history to send and its token count, or the unchanged messages with a count of -1
// when no method worked.
Manager::HardResult Manager::ApplyHardCompact(const Context& ctx, session::Session& session,
                                              const std::vector<types::Message>& messages) const {
  log_->Warnw("hard threshold exceeded", "session", session.ID(), "hard_threshold",
              session.EnsureContextState()->prompt_budget.hard_threshold);
  struct Method {
    Status (Manager::*run)(const Context&, session::Session&,
                           const std::vector<types::Message>&) const;
    const char* applied_log;
    const char* name;
  };
  // The order matters: session memory comes first because it is built from what the session
  // already holds, while the summary costs a model call in the middle of a turn.
  static constexpr Method kMethods[] = {
      {&Manager::CompactWithSessionMemory, "[COMPACT] session memory compact applied",
       "session_memory"},
      {&Manager::CompactWithSummary, "[COMPACT] summary compact applied", "summary"},
  };
  for (const Method& method : kMethods) {
    // A failed method has already put its error on its own span, so here the failure only moves
    // the loop on.
    if (!(this->*method.run)(ctx, session, messages)) continue;
    // The methods return no more than a status, so the new history is read back from the session,
    // where the replacement has just put it.
    std::vector<types::Message> history = session.GetHistory();
    const int64_t tokens = CountTokens(history);
    log_->Infow(method.applied_log, "session", session.ID(), "projected_tokens", tokens);
    session.PublishEvent(
        types::Event{.type = types::kEventCompactFinish, .data = {{"method", method.name}}});
    return {.messages = std::move(history), .tokens = tokens};
  }
  const Error err("all compaction methods failed");
  tracing::SpanFromContext(ctx)->RecordError(err);
  log_->Errorw("all compaction methods failed", "session", session.ID());
  // The -1 marks the failure, as a real count cannot be negative. BeforeModel goes on with these
  // messages and does not fail the turn.
  return {.messages = messages, .tokens = -1};
}

// Builds the new history from the session memory, which stands for everything up to
// last_synced_at, and the messages newer than that time. It fails before touching the session when
// there is no memory or the result would be too large.
Status Manager::CompactWithSessionMemory(const Context& ctx, session::Session& session,
                                         const std::vector<types::Message>& messages) const {
  const auto n = static_cast<int64_t>(messages.size());
  const int64_t before = CountTokens(messages);
  auto [span_ctx, span] =
      tracing::Start(ctx, "contextmgr.compact_session_memory",
                     tracing::WithAttributes({tracing::String("session.id", session.ID()),
                                              tracing::Int("history.messages", n),
                                              tracing::Int("history.tokens", before)}));
  SpanStatus status(span);

  const std::shared_ptr<session::ContextState> state = session.EnsureContextState();
  // Both are needed: the time decides where the history is cut, and the memory replaces what is
  // cut away. Without the memory, older messages would vanish with nothing in their place.
  if (state->last_synced_at.IsZero() || state->session_memory.empty()) {
    return status.Return(Fail("no session memory available"));
  }
  std::vector<types::Message> tail;
  for (const types::Message& m : messages) {
    if (IsNewerThan(m, state->last_synced_at)) tail.push_back(m);
  }
  // Measured against the soft threshold, although the hard one brought us here, so the result does
  // not call for compaction again at once. With a soft threshold of 100000, a memory of 6000 and a
  // tail of 95000 are refused, while a tail of 94000 just fits.
  if (CountTokens(tail) + CountTokens(state->session_memory) >
      state->prompt_budget.soft_threshold) {
    return status.Return(Fail("session memory compact exceeds threshold"));
  }
  // A copy, since the state keeps its memory for later turns. Memory goes first because it covers
  // the older part of the conversation.
  std::vector<types::Message> history = state->session_memory;
  history.insert(history.end(), tail.begin(), tail.end());
  // The counts are taken now because the history is moved into the session below and cannot be
  // measured afterwards.
  const auto after_messages = static_cast<int64_t>(history.size());
  const int64_t after = CountTokens(history);
  const Time last_synced_at = state->last_synced_at;

  if (auto replaced = session.ReplaceHistoryDurably(std::move(history)); !replaced) {
    log_->Errorw("failed to persist session memory compacted history", "session", session.ID(),
                 "error", replaced.error());
    return status.Return(replaced);
  }
  MarkCompacted(session, before);
  span->SetAttributes({tracing::Int("compacted.messages", after_messages),
                       tracing::Int("compacted.tokens", after)});
  span->AddEvent("session_memory_compact_applied",
                 {tracing::Int("tokens_before", before), tracing::Int("tokens_after", after)});
  log_->Infow("session memory compaction complete", "session", session.ID(),
              "history_messages_before", n, "history_tokens_before", before,
              "history_messages_after", after_messages, "history_tokens_after", after,
              "last_synced_at", last_synced_at);
  return status.Return({});
}

// Has the model summarize the whole history and builds the new one from that text. Unlike the
// session memory method, it does not hold the result against a threshold; the new size is only
// reported.
Status Manager::CompactWithSummary(const Context& ctx, session::Session& session,
                                   const std::vector<types::Message>& messages) const {
  const auto n = static_cast<int64_t>(messages.size());
  const int64_t before = CountTokens(messages);
  auto [span_ctx, span] =
      tracing::Start(ctx, "contextmgr.compact_summary",
                     tracing::WithAttributes({tracing::String("session.id", session.ID()),
                                              tracing::Int("history.messages", n),
                                              tracing::Int("history.tokens", before)}));
  SpanStatus status(span);
  log_->Infow("starting history compaction", "session", session.ID(), "history_messages", n,
              "history_tokens", before);

  // Given the context of this method's span, so that spans opened during the model call can be
  // placed under it.
  auto summary = session::SummarizeToCompactSummary(span_ctx, client_.get(), messages);
  if (!summary) {
    log_->Errorw("failed to summarize history into compact summary", "session", session.ID(),
                 "error", summary.error());
    return status.Return(Fail(summary.error()));
  }
  const std::string preview = TrimForProjection(*summary, kPreviewChars);
  std::vector<types::Message> history;
  // A summary of nothing but white space is not treated as an error: the call worked, so the last
  // messages are kept instead. Only a failed call ends the method without a new history.
  if (!TrimSpace(*summary).empty()) {
    log_->Infow("compact summary ready", "session", session.ID(), "summary_preview", preview);
    history = session::BuildCompactSummaryHistory(*summary, messages);
  } else {
    log_->Warnw("LLM summary empty, falling back to keeping last messages", "session", session.ID(),
                "keep", session::kCompactFallbackKeep);
    history = session::FallbackCompactHistory(messages);
  }
  const auto after_messages = static_cast<int64_t>(history.size());
  const int64_t after = CountTokens(history);

  // On failure the method returns before MarkCompacted, so the compaction time and the
  // micro-compaction state stay as they were.
  if (auto replaced = session.ReplaceHistoryDurably(std::move(history)); !replaced) {
    log_->Errorw("failed to persist compacted history", "session", session.ID(), "error",
                 replaced.error());
    return status.Return(replaced);
  }
  MarkCompacted(session, before);
  span->SetAttributes({tracing::Int("compacted.messages", after_messages),
                       tracing::Int("compacted.tokens", after)});
  span->AddEvent("summary_compact_applied",
                 {tracing::Int("tokens_before", before), tracing::Int("tokens_after", after)});
  log_->Infow("history compaction complete", "session", session.ID(), "history_messages_before", n,
              "history_tokens_before", before, "history_messages_after", after_messages,
              "history_tokens_after", after, "summary_preview", preview);
  return status.Return({});
}

}  // namespace korvanth::core::contextmgr

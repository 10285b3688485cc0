// Keeping session memory up to date: taking finished or stored records into
// the context state on the loop thread, and the background job that asks the
// model for a fresh record.
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/contextmgr/contextmgr.h"
#include "core/contextmgr/micro_compact.h"
#include "core/tracing/tracing.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::core::contextmgr {
namespace {

namespace tracing = core::tracing;

// How long one memory job may take.
constexpr Duration kMemoryJobTimeout = std::chrono::minutes(10);
// Characters of the objective shown in the job's log record.
constexpr std::size_t kObjectivePreviewChars = 120;

// The memory store is read and written only for sessions that are their own root.
bool IsRoot(const session::Session& session) { return session.RootID() == session.ID(); }

// A list may be null, which counts as no items.
std::size_t Length(const TextList& list) { return list ? list->size() : 0; }

// Walks the whole history, so it is used only when the session cannot answer from its own
// measurements.
int64_t NewTokensSince(const std::vector<types::Message>& messages, const Time& t) {
  int64_t total = 0;
  for (const types::Message& m : messages) {
    if (IsNewerThan(m, t)) total += MessageTokens(m);
  }
  return total;
}

// Works in characters, not bytes, so a multi-byte character is not split. An objective of 120
// characters is returned whole; one of 130 becomes its first 120 and three dots.
std::string ObjectivePreview(const std::string& objective) {
  if (RuneCount(objective) <= kObjectivePreviewChars) return objective;
  return TruncateRunes(objective, kObjectivePreviewChars) + "...";
}

// Everything one job uses, owned by the job: it may outlive the session, the
// manager and the agent that started it.
struct MemoryJob {
  // Shared with the session. The job uses it only to hand over a pending record and to clear the
  // generating flag; the memory in force is left to the loop thread.
  std::shared_ptr<session::ContextState> state;
  std::string session_id;
  std::vector<types::Message> messages;
  int64_t new_tokens = 0;
  std::shared_ptr<providers::Client> client;
  std::shared_ptr<SessionMemoryStore> store;  // null unless a root session with a store
  std::shared_ptr<util::logging::Logger> log;
  // The record the store held when the job was created; empty when there was none or it could not
  // be read.
  std::optional<SessionMemoryRecord> existing;
  // The sync time as it was when the job was created, copied so that the job need not read the
  // state while the loop thread may change it.
  Time sync_after;

  void Run(const Context& base) const;
  void HandOver(tracing::Span& span, const SessionMemoryRecord& record) const;
};

// The body of the background thread. Whatever happens, it ends the span and clears the generating
// flag; a record reaches the session only through HandOver.
void MemoryJob::Run(const Context& base) const {
  // Declared first so that it runs last: the flag falls only after the record has been handed over
  // and the span ended. Cleared earlier, it would let a second job start while this one is still
  // at work.
  ScopeExit clear_flag([this] { state->SessionMemoryGenerating().store(0); });
  auto [ctx, cancel] = WithTimeout(base, kMemoryJobTimeout);
  ScopeExit cancel_ctx([&cancel] { cancel(); });
  auto [span_ctx, span] =
      tracing::Start(ctx, "contextmgr.async_memory_gen",
                     tracing::WithAttributes(
                         {tracing::String("session.id", session_id),
                          tracing::Int("history.messages", static_cast<int64_t>(messages.size())),
                          tracing::Int("new_tokens_since_sync", new_tokens)}));
  ScopeExit end_span([&span] { span->End(); });

  std::optional<SessionMemoryRecord> record;
  try {
    record = GenerateSessionMemoryRecord(span_ctx, *client, messages, existing, sync_after);
  } catch (const std::exception&) {
    // A thread of its own has no caller to report to; an exception from the
    // client counts as a model failure.
    record.reset();
  }
  // Nothing in the state has changed at this point except the flag about to be cleared, so a later
  // turn finds the same unsynced messages and can start another job.
  if (!record) {
    span->AddEvent("session_memory.gen_failed",
                   {tracing::String("reason", "llm returned no record")});
    log->Warnw("async session memory generation failed", "session", session_id, "sync_after",
               sync_after);
    return;
  }
  HandOver(*span, *record);
}

// Writes the record to the store, if there is one, and then leaves it for the session to pick up
// on a later turn.
void MemoryJob::HandOver(tracing::Span& span, const SessionMemoryRecord& record) const {
  span.SetAttributes(
      {tracing::String("session_memory.last_sync_at", record.last_sync_at.FormatRFC3339()),
       tracing::Int("session_memory.pending_items",
                    static_cast<int64_t>(Length(record.pending_items))),
       tracing::Int("session_memory.file_references",
                    static_cast<int64_t>(Length(record.file_references)))});
  if (store) {
    // A failed write is only logged. The running session still gets the record, but the store does
    // not have it for a later read.
    if (auto status = store->WriteSessionMemory(session_id, record); !status) {
      log->Errorw("failed to persist session memory", "session", session_id, "error",
                  status.error());
    }
  }
  // Left as pending instead of being put in force, because this is the job's thread and the memory
  // in force is read by the loop thread without a lock. EnsureSessionMemory drains it there.
  state->StorePendingMemory(record);
  log->Infow("async session memory generated", "session", session_id, "sync_after", sync_after,
             "last_sync_at", record.last_sync_at, "task_objective",
             ObjectivePreview(record.task_objective), "pending_items", Length(record.pending_items),
             "file_references", Length(record.file_references));
}

// Puts the record's rendering in force.
void TakeRecord(session::ContextState& state, const SessionMemoryRecord& record) {
  // The memory and its sync time must change together. Session memory compaction drops the
  // messages up to that time, so a time ahead of the memory would lose messages and one behind it
  // would repeat them.
  state.session_memory = {record.ToMessage()};
  state.last_synced_at = record.last_sync_at;
}

}  // namespace

// Looks first for a record a finished job left behind, then in the store. When neither gives a
// newer record, the memory in force stays as it is.
void Manager::EnsureSessionMemory(const Context& ctx, session::Session& session) const {
  session::ContextState& state = *session.EnsureContextState();
  const std::shared_ptr<tracing::Span> span = tracing::SpanFromContext(ctx);
  if (const std::optional<SessionMemoryRecord> record = state.DrainPendingMemory()) {
    TakeRecord(state, *record);
    const int64_t tokens = CountTokens(state.session_memory);
    span->AddEvent("session_memory.drained",
                   {tracing::String("last_sync_at", record->last_sync_at.FormatRFC3339()),
                    tracing::Int("session_memory_tokens", tokens)});
    log_->Infow("drained pending session memory into context state", "session", session.ID(),
                "last_sync_at", record->last_sync_at, "session_memory_tokens", tokens);
    // A drained record ends the search, so the store is not read on this turn.
    return;
  }
  if (!config_.session_memory_store || !IsRoot(session)) return;

  auto stored = config_.session_memory_store->ReadSessionMemory(session.ID());
  // A store that cannot be read does not stop the turn; the error goes to the span and the log.
  if (!stored) {
    span->RecordError(stored.error());
    span->AddEvent("session_memory.load_failed",
                   {tracing::String("error", stored.error().message())});
    log_->Warnw("failed to load session memory from outside", "session", session.ID(), "error",
                stored.error());
    return;
  }
  // Only a strictly later record is taken. If the state is synced up to 12:00, a stored record
  // from 12:00 or 11:50 is ignored, so the sync time cannot move back here.
  if (!*stored || !(*stored)->last_sync_at.After(state.last_synced_at)) return;
  TakeRecord(state, **stored);
  const int64_t tokens = CountTokens(state.session_memory);
  span->AddEvent("session_memory.loaded",
                 {tracing::String("last_sync_at", state.last_synced_at.FormatRFC3339()),
                  tracing::Int("session_memory_tokens", tokens)});
  log_->Infow("loaded session memory from outside", "session", session.ID(), "last_sync_at",
              state.last_synced_at, "tokens", tokens);
}

// Starts a job once enough new text has gathered since the last sync and no other job is running
// for this state. It does not wait for the job, whose result is seen on a later turn at the
// earliest.
void Manager::MaybeStartAsyncSessionMemory(const Context& ctx, session::Session& session,
                                           const std::shared_ptr<session::ContextState>& state,
                                           const std::vector<types::Message>& messages) const {
  if (!client_) return;
  // The session measured its messages as they came; only a history a hook
  // replaced is measured here.
  const std::optional<int64_t> measured =
      session.FuzzyTokensNewerThan(messages, state->last_synced_at);
  const int64_t new_tokens = measured ? *measured : NewTokensSince(messages, state->last_synced_at);
  // Reaching the threshold is enough: with a threshold of 5000, 4999 new tokens start nothing and
  // 5000 do.
  if (new_tokens < config_.session_memory_threshold) return;
  int32_t idle = 0;
  // Testing and setting the flag in one atomic step allows one job at a time per context state.
  // From here on the flag is ours, so each way out must either start the job or clear it.
  if (!state->SessionMemoryGenerating().compare_exchange_strong(idle, 1)) return;
  tracing::SpanFromContext(ctx)->AddEvent("session_memory.async_start",
                                          {tracing::Int("new_tokens_since_sync", new_tokens)});

  auto job = std::make_shared<MemoryJob>();
  job->state = state;
  job->session_id = session.ID();
  // A full copy, since the history belongs to the request and may be replaced later in this same
  // turn. It is made only after the checks above, so turns without a job do not pay for it.
  job->messages = messages;
  job->new_tokens = new_tokens;
  job->client = client_;
  job->log = log_;
  job->sync_after = state->last_synced_at;
  if (config_.session_memory_store && IsRoot(session)) {
    job->store = config_.session_memory_store;
    // A failed read is not fatal: the job then runs without an existing record.
    if (auto stored = job->store->ReadSessionMemory(session.ID()); stored) {
      job->existing = *stored;
    }
  }
  // The lambda shares ownership of the job and keeps it alive until the thread is done. The
  // context comes from the thread group, not from the turn.
  auto started = config_.background_jobs->Start([job](const Context& base) { job->Run(base); });
  if (!started) {
    // Run never started, so its own guard cannot clear the flag. Left set, it would block every
    // later job for this state.
    state->SessionMemoryGenerating().store(0);
    log_->Errorw("failed to start async session memory generation", "session", session.ID(),
                 "error", started.error());
  }
}

}  // namespace korvanth::core::contextmgr

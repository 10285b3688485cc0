/*
 * Implements the locking and copying behind a session's context state. A pending record passes
 * from the storing thread to the draining one through the job slot, whose mutex is shared by
 * copies made for the same session. The token checkpoint has a separate mutex in each state.
 */
#include "core/session/context_state.h"

#include <utility>

namespace korvanth::core::session {

ContextState::ContextState() : job_(std::make_shared<JobSlot>()) {}

void ContextState::StorePendingMemory(SessionMemoryRecord record) {
  std::lock_guard lock(job_->mu);
  job_->pending = std::move(record);
}

std::optional<SessionMemoryRecord> ContextState::DrainPendingMemory() {
  std::lock_guard lock(job_->mu);
  // Moving out of an optional leaves it engaged, so without the exchange the next drain would
  // return a moved-from record.
  return std::exchange(job_->pending, std::nullopt);
}

void ContextState::ResetMicroCompact() {
  micro_compact_prefix.clear();
  micro_compact_source_messages = 0;
}

TokenCheckpoint ContextState::token_checkpoint() const {
  std::lock_guard lock(checkpoint_mu_);
  return token_checkpoint_;
}

void ContextState::set_token_checkpoint(TokenCheckpoint checkpoint) {
  std::lock_guard lock(checkpoint_mu_);
  token_checkpoint_ = checkpoint;
}

std::shared_ptr<ContextState> CopyContextState(const ContextState* state, bool same_session) {
  auto copy = std::make_shared<ContextState>();
  if (state == nullptr) return copy;
  copy->session_memory = state->session_memory;
  copy->prompt_budget = state->prompt_budget;
  copy->micro_compact_prefix = state->micro_compact_prefix;
  copy->micro_compact_source_messages = state->micro_compact_source_messages;
  copy->last_compaction_at = state->last_compaction_at;
  copy->last_compaction_tokens = state->last_compaction_tokens;
  copy->last_synced_at = state->last_synced_at;
  // The getter takes the source's lock; the copy is not shared yet, so its field is set without
  // one.
  copy->token_checkpoint_ = state->token_checkpoint();
  if (same_session) {
    copy->job_ = state->job_;
    std::lock_guard lock(copy->job_->mu);
    copy->job_->pending.reset();
  }
  return copy;
}

}  // namespace korvanth::core::session

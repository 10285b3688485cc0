// The context manager's per-session bookkeeping.
//
// A session holds one ContextState and replaces it with a fresh copy whenever
// its history is replaced, so that bookkeeping made for the old history
// (a pending memory record, a frozen projection) cannot leak into the new
// one by accident. Whoever still holds the old object may go on writing into
// it; the session no longer reads it.
//
// Threads: the plain fields belong to the agent loop's thread and the hooks
// running on it, and carry no lock. Two parts are shared with other threads
// and guard themselves: the token checkpoint (read by tool threads through
// Session::Tokens) and the session-memory job slot (the running flag and the
// pending record, written by the background memory job).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/session/memory_record.h"
#include "core/types/message.h"
#include "util/time.h"

namespace korvanth::core::session {

// Token budget of the current model.
struct PromptBudget {
  int64_t context_window = 0;
  int64_t soft_threshold = 0;
  int64_t hard_threshold = 0;
  int64_t tail_target = 0;

  friend bool operator==(const PromptBudget&, const PromptBudget&) = default;
};

// The last prompt size a provider reported: the history had `index` messages
// and the prompt counted `prompt_tokens`.
struct TokenCheckpoint {
  int index = 0;
  int64_t prompt_tokens = 0;

  friend bool operator==(const TokenCheckpoint&, const TokenCheckpoint&) = default;
};

class ContextState {
 public:
  // A fresh state: empty lists, every other field zero, no pending record.
  ContextState();

  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;

  std::vector<types::Message> session_memory;        // session-memory messages in force
  PromptBudget prompt_budget;                        // budget of the current model
  std::vector<types::Message> micro_compact_prefix;  // frozen projection of older history
  int micro_compact_source_messages = 0;             // history messages the prefix stands for
  Time last_compaction_at;                           // when the last hard compaction happened
  int64_t last_compaction_tokens = 0;                // history tokens before it
  Time last_synced_at;  // time of the newest message session memory covers

  // 1 while a session-memory job runs for this session, else 0. Copies made
  // by a history replacement share this flag with the state they were made
  // from, so a job that started before the replacement still clears the flag
  // the session reads, and no second job can start meanwhile.
  std::atomic<int32_t>& SessionMemoryGenerating() { return job_->generating; }

  // Sets the pending record (a finished session-memory record waiting to be
  // applied). A record stored on a state that was since replaced through a
  // history replacement still reaches the replacement.
  void StorePendingMemory(SessionMemoryRecord record);
  // Returns the pending record and clears it; none when there is none.
  std::optional<SessionMemoryRecord> DrainPendingMemory();

  // Forgets the frozen micro-compaction prefix.
  void ResetMicroCompact();

  TokenCheckpoint token_checkpoint() const;
  void set_token_checkpoint(TokenCheckpoint checkpoint);

 private:
  // The part of the state that the background memory job writes.
  struct JobSlot {
    std::atomic<int32_t> generating{0};
    std::mutex mu;
    std::optional<SessionMemoryRecord> pending;  // guarded by mu
  };

  friend std::shared_ptr<ContextState> CopyContextState(const ContextState* state,
                                                        bool same_session);

  std::shared_ptr<JobSlot> job_;
  mutable std::mutex checkpoint_mu_;
  TokenCheckpoint token_checkpoint_;  // guarded by checkpoint_mu_
};

// A new state copied from `state` (a fresh one when it is null): the lists are
// copied, the other fields carried over, and no pending record (a record that
// was stored but not yet drained is dropped). With `same_session` the copy
// shares the memory-job slot with `state` (the session replaces its own
// state); otherwise it gets a slot of its own with the flag clear (a fork,
// which is another session). `state` itself is not changed except that a
// shared slot loses its pending record.
std::shared_ptr<ContextState> CopyContextState(const ContextState* state, bool same_session);

}  // namespace korvanth::core::session

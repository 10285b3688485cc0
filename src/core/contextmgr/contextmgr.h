// The context manager keeps a long session inside its model's context window.
//
// It is a "before_model" session hook. For every model call it sees the
// provider request just built from the session's history and:
//   1. stores the prompt budget of the model in the session's context state;
//   2. gives the request a prompt-cache key tied to the session's tree;
//   3. takes a finished session-memory record (or a newer stored one) into
//      the context state, and starts a background refresh of the memory once
//      enough new conversation has gathered;
//   4. above the soft threshold, sends a micro-compacted projection of the
//      history (old tool results cut, old images dropped) in place of the
//      full one, without touching the session's history;
//   5. above the hard threshold, rewrites the session's history for good:
//      the session memory followed by the newer messages, or else a model
//      summary followed by the last messages.
//
//   auto manager = contextmgr::New(client, {.context_window = 200000});
//   session->RegisterHook(manager);  // before any other hook
//
// A Manager keeps no per-session data (everything lives in each session's
// ContextState), so one manager serves any number of sessions. BeforeModel
// never fails the model call: whatever goes wrong inside is logged on the
// "contextmgr" logger and recorded on the trace, and the call goes ahead.
//
// Background memory jobs run on threads of their own (at most one per
// session, each with its own deadline of 600 s, not cancelled with the
// conversation). Their threads belong to the thread group given in the
// Config, which whoever assembles the agent owns and joins when the agent
// ends (or, when none is given, to a group of the manager's own).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/contextmgr/session_memory.h"
#include "core/providers/client.h"
#include "core/providers/request.h"
#include "core/session/context_state.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"

namespace korvanth::core::contextmgr {

// Defaults of Config, used when a field is given as 0 (the window also when
// negative).
inline constexpr int64_t kDefaultContextWindow = 128000;
inline constexpr double kDefaultSoftThresholdRatio = 0.7;
inline constexpr double kDefaultHardThresholdRatio = 0.85;
inline constexpr int kDefaultMaxToolResultChars = 600;
inline constexpr int64_t kDefaultSessionMemoryThreshold = 15000;

// A projected request larger than this (strictly) gets a prompt-cache key,
// provided it has at least kPromptCacheMinMessages non-system messages.
inline constexpr int64_t kPromptCacheMinTokens = 15000;
inline constexpr int kPromptCacheMinMessages = 4;

struct Config {
  // Window assumed when the client reports none; <= 0 means 128000.
  int64_t context_window = 0;
  // Fraction of the usable window above which micro-compaction runs.
  double soft_threshold_ratio = 0;
  // Fraction above which the session's history is compacted for good.
  double hard_threshold_ratio = 0;
  // Characters (code points) to which old tool results are cut. A value
  // below 1 would cut nothing sensible, so it also means the default.
  int max_tool_result_chars = 0;
  // New tokens since the last memory sync that start a memory refresh.
  int64_t session_memory_threshold = 0;
  // Where root sessions keep their memory across processes; may be null.
  std::shared_ptr<SessionMemoryStore> session_memory_store{};
  // Runs the background memory jobs; null gives the manager a group of its
  // own. A job's context derives from nothing of the caller's but this
  // group's: cancelling the group ends the jobs, which then hand over no
  // record. Everything a job uses it holds by shared ownership, so the group
  // may outlive the manager and its sessions.
  std::shared_ptr<util::ThreadGroup> background_jobs{};
};

class Manager : public session::BeforeModelHook {
 public:
  // Use New.
  Manager(std::shared_ptr<providers::Client> client, Config config);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The hook. Fits `request`'s history into the budget as described at the
  // top of this file, possibly replacing the session's history, and always
  // returns success.
  Status BeforeModel(const Context& ctx, session::Session& session,
                     providers::Request& request) override;

  // The configuration with defaults applied (background_jobs is never null).
  const Config& config() const { return config_; }

 private:
  struct MicroResult {
    std::vector<types::Message> messages;
    int64_t tokens = 0;
    bool applied = false;
  };
  struct Projection {
    std::vector<types::Message> messages;
    int64_t saved_tokens = 0;
    bool frozen = false;
  };
  struct HardResult {
    std::vector<types::Message> messages;
    int64_t tokens = 0;  // -1 when every method failed
  };

  session::PromptBudget BuildBudget() const;
  int64_t ProjectedTokens(const session::Session& session,
                          const std::vector<types::Message>& history) const;
  void SetPromptCacheKey(const session::Session& session, providers::Request& request,
                         int64_t projected_tokens) const;

  // Micro-compaction (micro_compact.cpp).
  MicroResult ApplyMicroCompact(const Context& ctx, const session::Session& session,
                                session::ContextState& state,
                                const std::vector<types::Message>& messages, int64_t tokens) const;
  Projection BuildMicroProjected(const Context& ctx, const std::string& session_id,
                                 session::ContextState& state,
                                 const std::vector<types::Message>& messages) const;

  // Session memory (memory_job.cpp).
  void EnsureSessionMemory(const Context& ctx, session::Session& session) const;
  void MaybeStartAsyncSessionMemory(const Context& ctx, session::Session& session,
                                    const std::shared_ptr<session::ContextState>& state,
                                    const std::vector<types::Message>& messages) const;

  // Hard compaction (hard_compact.cpp).
  HardResult ApplyHardCompact(const Context& ctx, session::Session& session,
                              const std::vector<types::Message>& messages) const;
  Status CompactWithSessionMemory(const Context& ctx, session::Session& session,
                                  const std::vector<types::Message>& messages) const;
  Status CompactWithSummary(const Context& ctx, session::Session& session,
                            const std::vector<types::Message>& messages) const;

  const std::shared_ptr<providers::Client> client_;  // may be null
  const Config config_;
  const std::shared_ptr<util::logging::Logger> log_;
};

// A manager over `client` (may be null: then no memory job ever starts and
// summaries come back empty) with the defaults applied to `config`, logging
// on the "contextmgr" logger.
std::shared_ptr<Manager> New(std::shared_ptr<providers::Client> client, Config config = {});

}  // namespace korvanth::core::contextmgr

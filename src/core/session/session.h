// A Session is one conversation: its history of messages, the context
// manager's bookkeeping, a key-value state, the hooks that take part in every
// agent turn, an optional writer that persists each change of the history,
// and an event bus.
//
// Sessions form trees. Fork makes a child that starts with a copy of the
// parent's history; the parent owns its children, while a child refers to
// its parent and root without owning them, so a tree has no reference cycle
// and lives as long as whoever holds its root (or a subtree) keeps it. All
// sessions of a tree share one event bus, whose events are numbered from 1
// per tree.
//
//   auto s = session::New(types::NewID(), client, WithProject("rna"));
//   auto sub = s->SubscribeEvents();
//   s->AppendMessage(message);
//   s->PublishEvent({.type = types::kEventAgentStart});
//   ...
//   s->Close();  // ends every subscriber's stream
//
// Every operation is safe to call from any thread. One read-write lock per
// session guards its history, context-state reference, children, hooks and
// writer; hooks and the writer are called outside it. Sessions are shared
// through std::shared_ptr and are made only by New and Fork.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/providers/client.h"
#include "core/session/context_state.h"
#include "core/session/hooks.h"
#include "core/session/message_writer.h"
#include "core/state/state.h"
#include "core/types/event.h"
#include "core/types/message.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::session {

// The most events a subscriber may leave unread; later ones are dropped for
// that subscriber.
inline constexpr std::size_t kEventQueueCapacity = 64;

// What the options of New fill in.
struct Options {
  std::optional<std::vector<types::Message>> history{};
  std::shared_ptr<MessageWriter> writer{};
  std::string project{};
  std::shared_ptr<::korvanth::core::state::State> state{};  // null: a new in-memory state
  bool temporary = false;
};
using Option = std::function<void(Options&)>;

// The history, taken over as it is (not copied).
Option WithHistory(std::vector<types::Message> history);
Option WithMessageWriter(std::shared_ptr<MessageWriter> writer);
Option WithProject(std::string project);
Option WithState(std::shared_ptr<state::State> state);
// Marks a session that is never stored; forks inherit the mark.
Option WithTemporary(bool temporary);

// An open subscription to a tree's events.
struct Subscription {
  // Receives the events. Closed when the subscription is cancelled or the
  // bus is closed; already closed when the bus was closed before.
  std::shared_ptr<Channel<types::Event>> events{};
  // Ends the subscription: the queue leaves the bus and is closed. Safe to
  // call any number of times, from any thread, also after Close.
  std::function<void()> cancel{};
};

class Session : public std::enable_shared_from_this<Session> {
  struct PrivateTag {
    explicit PrivateTag() = default;
  };

 public:
  struct EventBus;

  // Use New or Fork.
  Session(PrivateTag, std::string id, std::shared_ptr<providers::Client> client,
          std::shared_ptr<EventBus> bus);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- Identity and tree. ---

  const std::string& ID() const { return id_; }
  // The root of this session's tree (this session for a root); null once the
  // root has been destroyed.
  std::shared_ptr<Session> Root() const { return root_.lock(); }
  // The session this one was forked from; null for a root, or once the
  // parent has been destroyed.
  std::shared_ptr<Session> Parent() const { return parent_.lock(); }
  // Sessions forked from this one, in fork order.
  std::vector<std::shared_ptr<Session>> Children() const;
  // The identifier of the root of this session's tree (kept even after the
  // root has been destroyed).
  const std::string& RootID() const;

  Time CreatedAt() const { return created_at_; }
  bool Temporary() const { return temporary_; }
  const std::string& Project() const { return project_; }
  // The key-value state; never null. Shared with forks.
  const std::shared_ptr<state::State>& State() const { return state_; }
  // The model client compaction summarizes with; may be null. Shared with
  // forks.
  const std::shared_ptr<providers::Client>& ModelClient() const { return client_; }

  // --- History. ---

  // Appends the messages in order. A message whose time is zero is stamped
  // with the current time, in the caller's message too. The writer, if any,
  // then gets the appended messages in one call (none for an empty list); its
  // failure is logged as a warning and the messages stay in the history.
  void AppendMessage(std::span<types::Message> messages);
  void AppendMessage(types::Message& message) { AppendMessage(std::span(&message, 1)); }

  // A copy of the history, oldest first.
  std::vector<types::Message> GetHistory() const;
  // The history as it is now, shared rather than copied: the list handed out
  // never changes (the session copies it before its next change while it is
  // shared), so a turn's request can hold it at no cost. A holder that keeps
  // it across a change of the history makes that change pay for a copy.
  std::shared_ptr<const std::vector<types::Message>> SharedHistory() const;
  std::size_t HistoryLen() const;

  // Token figures of a whole history, taken as its messages entered it.
  struct HistoryMeasure {
    std::size_t messages = 0;
    int64_t fuzzy_tokens = 0;          // the sum of FuzzyTokens
    int64_t largest_fuzzy_tokens = 0;  // the largest FuzzyTokens of one message
  };
  // The figures of `history` when it is the very list SharedHistory hands out
  // now (so nothing needs measuring again); nullopt for any other list.
  std::optional<HistoryMeasure> MeasuredHistory(const std::vector<types::Message>& history) const;
  // The sum of FuzzyTokens of the messages of `history` stamped later than
  // `t` (a zero stamp never is), when `history` is the list SharedHistory
  // hands out now; nullopt for any other list. A history whose stamps run in
  // order, as appends make them, is not walked.
  std::optional<int64_t> FuzzyTokensNewerThan(const std::vector<types::Message>& history,
                                              const Time& t) const;

  // Replaces the whole history and gives the session a new context state
  // carried over from the old one (a pending memory record is dropped). Then
  // returns the writer's ReplaceMessages result, or success without a
  // writer; the in-memory history is replaced either way.
  Status ReplaceHistory(std::vector<types::Message> messages);

  // Like ReplaceHistory, but the writer stores the new history first, and
  // only when it succeeds (or there is no writer) are the in-memory history
  // and the context state replaced. On the writer's failure its error is
  // returned and the session is left as it was, so the history in memory
  // never differs from the stored one because of a failed write.
  Status ReplaceHistoryDurably(std::vector<types::Message> messages);

  // Makes `messages` the history when the history is empty, in memory only:
  // the writer is not called (text the system puts in front of a new
  // conversation is not part of the stored one). Returns whether it did.
  bool SeedEmptyHistory(std::vector<types::Message> messages);

  // The token count of the history, calibrated by the context state's token
  // checkpoint: the provider's last reported prompt size plus estimates of
  // the messages added since. Without a usable checkpoint (no prompt size, or
  // one taken at a history length this history no longer has) it is the sum
  // of the messages' FuzzyTokens.
  int64_t Tokens() const;
  // The sum of FuzzyTokens of the messages (EstimateHistoryTokens).
  static int64_t CountTokens(std::span<const types::Message> messages);

  // A child session: a new identifier, a copy of this history without a
  // trailing assistant turn whose tool calls lack results, a copy of the
  // context state (with a memory-job slot of its own), the same state, model
  // client and event bus, a copy of the hook list and the temporary mark, and
  // the writer's Fork as its writer. The child is appended to Children().
  // It reads the context state's plain fields, so, like every user of them,
  // it runs on the thread that owns them or while that thread is idle.
  std::shared_ptr<Session> Fork();

  // Replaces the history by a model summary followed by the last 6 messages,
  // or, without a client or summary, by the last 20 messages; publishes
  // "compact.start" and "compact.finish". Returns the summarizer's error or
  // the writer's error from ReplaceHistoryDurably, the history unchanged
  // either way: the new history is stored before it replaces the old one, so
  // a failed write never loses the old one. Messages appended by other threads while it runs are
  // lost; the agent loop calls it between turns (it also writes the context
  // state's plain fields). An empty history is left alone and nothing is
  // published.
  Status CompactHistory(const Context& ctx);

  // --- Context state. ---

  // The current context state; installs a fresh one when there is none.
  // Never null. A later ReplaceHistory replaces the object.
  std::shared_ptr<ContextState> EnsureContextState();

  // --- Hooks and writer. ---

  // Appends a hook; a null hook is ignored.
  void RegisterHook(std::shared_ptr<Hook> hook);
  void CleanHooks();
  // Replaces the writer (null removes it).
  void RegisterMessageWriter(std::shared_ptr<MessageWriter> writer);

  // Each runs the hooks of its point in registration order, passing over the
  // hooks that do not offer the point's interface. The first error stops the
  // run and is returned unchanged. Hooks registered meanwhile take part from
  // the next run on. The hooks may change what they are given.
  //
  // "before_agent"; `request` may be null.
  Status RunBeforeAgent(const Context& ctx, AgentRequest* request);
  // "before_model".
  Status RunBeforeModel(const Context& ctx, providers::Request& request);
  // "after_model"; `apply` may be null.
  Status RunAfterModel(const Context& ctx, providers::Request& request, providers::Apply* apply);
  // "after_model_call".
  Status RunAfterModelCall(const Context& ctx, providers::Request& request,
                           const ModelCallStats& stats);
  // "after_tool".
  Status RunAfterTool(const Context& ctx, const ToolPayload& payload);

  // --- Events (these act on the tree's shared bus). ---

  // A new subscription with a queue of kEventQueueCapacity events; after
  // Close, a closed queue and a cancel that does nothing.
  Subscription SubscribeEvents();

  // Offers the event to every subscriber of the tree without ever waiting.
  // Missing fields are filled in: session_id with this session's ID, root_id
  // with the root's, seq (when 0) with the tree's next number, time (when
  // zero) with now. A subscriber whose queue is full loses the event, and a
  // warning "failed to publish session event" is logged on the
  // "session.events" logger. Never fails.
  void PublishEvent(types::Event event);

  // Closes the tree's bus: every subscriber's queue is closed, later events
  // reach nobody, later subscriptions get a closed queue. Idempotent.
  void Close();

 private:
  // Calls `run` with each hook that offers interface H, as described at
  // RunBeforeAgent.
  template <class H, class F>
  Status RunEach(F run);
  // Measures the whole history again into the running sums; with mu_ held
  // for writing.
  void RemeasureTokensLocked();
  // Appends one message's two estimates to the running sums; with mu_ held
  // for writing.
  void AddTokensLocked(int64_t estimated, int64_t fuzzy);
  // The history to change in place: copied first when a SharedHistory
  // holder still has it. With mu_ held for writing.
  std::vector<types::Message>& WritableHistoryLocked();
  // Notes whether `m`, following `previous` (null for the first message),
  // keeps the stamps in order; with mu_ held for writing.
  void NoteStampLocked(const types::Message* previous, const types::Message& m);
  // Installs a new history list; with mu_ held for writing.
  void SetHistoryLocked(std::vector<types::Message> history);
  friend std::shared_ptr<Session> New(std::string id, std::shared_ptr<providers::Client> client,
                                      std::vector<Option> options);

  const std::string id_;
  std::weak_ptr<Session> root_;
  std::weak_ptr<Session> parent_;
  const std::shared_ptr<providers::Client> client_;
  const std::shared_ptr<EventBus> bus_;  // shared by the whole tree
  Time created_at_;
  bool temporary_ = false;
  std::string project_;
  std::shared_ptr<state::State> state_;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Session>> children_;  // guarded by mu_
  // Never null; shared with SharedHistory holders, and then never changed
  // in place. Guarded by mu_.
  std::shared_ptr<std::vector<types::Message>> history_ =
      std::make_shared<std::vector<types::Message>>();
  // Running sums over history_, one entry more than it holds: entry i sums
  // the first i messages' EstimatedTokens (estimated_sums_) and
  // FuzzyTokens (fuzzy_sums_). Each message is measured once, when it enters the history, so
  // that a token count never walks the texts again (a reply of thousands of
  // tool calls asks for one per tool result). Guarded by mu_.
  std::vector<int64_t> estimated_sums_{0};
  std::vector<int64_t> fuzzy_sums_{0};
  int64_t largest_fuzzy_ = 0;  // over history_, guarded by mu_
  // No stamp of history_ is earlier than the one before it, and unstamped
  // messages come only before the first stamped one (an unstamped message is
  // newer than nothing). Guarded by mu_.
  bool stamps_in_order_ = true;
  std::shared_ptr<ContextState> context_;     // guarded by mu_
  std::vector<std::shared_ptr<Hook>> hooks_;  // guarded by mu_
  std::shared_ptr<MessageWriter> writer_;     // guarded by mu_
};

// A root session with the given identifier and model client (may be null):
// an empty history, a fresh context state, the current time as CreatedAt, no
// hooks and no writer; then the options in order; a new in-memory state when
// no option gave one. Never fails.
std::shared_ptr<Session> New(std::string id, std::shared_ptr<providers::Client> client,
                             std::vector<Option> options = {});

}  // namespace korvanth::core::session

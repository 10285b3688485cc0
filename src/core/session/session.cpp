/*
 * Holds a conversation's history in memory together with running token sums and a flag for ordered
 * time stamps, so token questions are answered without reading the texts again. A change to the
 * history passes through SetHistoryLocked or AppendMessage, which update the list, the sums and
 * the flag under one exclusive lock. Methods ending in Locked expect the caller to hold that lock
 * already. Writers and hooks are copied out under the lock and run after its release, except for
 * the writer's Fork.
 */
#include "core/session/session.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "core/session/estimate.h"
#include "core/session/event_bus.h"
#include "util/logging/logger.h"
#include "util/numbers.h"

namespace korvanth::core::session {
namespace {

// Cuts a history before its last assistant turn when any tool call of that
// turn has no result, so that the history ends in a state a model's API
// accepts.
void TrimOrphanedToolCalls(std::vector<types::Message>& history) {
  // Results are gathered from the whole history, since the results of one turn may be spread over
  // several later messages.
  std::set<std::string> answered;
  for (const types::Message& m : history) {
    if (m.tool_result) answered.insert(m.tool_result->call_id);
  }
  // Searches backwards, so only the latest message with tool calls is checked; earlier ones are
  // left as they are.
  auto last = std::find_if(history.rbegin(), history.rend(),
                           [](const types::Message& m) { return m.IsToolCall(); });
  if (last == history.rend()) return;
  const bool complete =
      std::all_of(last->tool_calls.begin(), last->tool_calls.end(),
                  [&](const types::ToolCall& c) { return answered.contains(c.id); });
  // A reverse iterator's base() points one past its element, so std::prev gives the tool-call
  // message itself. With the messages user, call(a, b), result(a), b is unanswered and everything
  // from index 1 goes, including the result of a, leaving only the user message.
  if (!complete) history.erase(std::prev(last.base()), history.end());
}

}  // namespace

Option WithHistory(std::vector<types::Message> history) {
  // The lambda is mutable because it moves its list out when applied; applying the same option
  // object a second time would pass on a moved-from list.
  return [history = std::move(history)](Options& o) mutable { o.history = std::move(history); };
}
Option WithMessageWriter(std::shared_ptr<MessageWriter> writer) {
  return [writer = std::move(writer)](Options& o) { o.writer = writer; };
}
Option WithProject(std::string project) {
  return [project = std::move(project)](Options& o) { o.project = project; };
}
Option WithState(std::shared_ptr<state::State> state) {
  return [state = std::move(state)](Options& o) { o.state = state; };
}
Option WithTemporary(bool temporary) {
  return [temporary](Options& o) { o.temporary = temporary; };
}

// Leaves root_, context_ and state_ unset; New and Fork fill them in before anyone else can see
// the session.
Session::Session(PrivateTag, std::string id, std::shared_ptr<providers::Client> client,
                 std::shared_ptr<EventBus> bus)
    : id_(std::move(id)),
      client_(std::move(client)),
      bus_(std::move(bus)),
      created_at_(Time::Now()) {}

std::shared_ptr<Session> New(std::string id, std::shared_ptr<providers::Client> client,
                             std::vector<Option> options) {
  Options opts;
  for (const Option& option : options) {
    // An empty std::function is skipped, as calling it would throw. When two options set the same
    // field, the later one wins.
    if (option) option(opts);
  }
  // The bus must be built from `id` before the next statement moves `id` away.
  auto bus = std::make_shared<Session::EventBus>(id);
  auto s = std::make_shared<Session>(Session::PrivateTag{}, std::move(id), std::move(client),
                                     std::move(bus));
  // Possible only once the shared_ptr exists. root_ is a weak_ptr, so a root pointing at itself
  // does not keep itself alive.
  s->root_ = s;
  if (opts.history) {
    // No lock is taken although the name asks for one: no other thread can reach the session until
    // New returns.
    s->SetHistoryLocked(std::move(*opts.history));
  } else {
    s->history_->reserve(10);
  }
  s->context_ = CopyContextState(nullptr, /*same_session=*/true);
  s->writer_ = std::move(opts.writer);
  s->project_ = std::move(opts.project);
  s->temporary_ = opts.temporary;
  s->state_ = opts.state ? std::move(opts.state) : state::NewInMemory();
  return s;
}

std::vector<std::shared_ptr<Session>> Session::Children() const {
  std::shared_lock lock(mu_);
  return children_;
}

const std::string& Session::RootID() const { return bus_->root_id; }

// Both sums restart from a single 0, so that entry i covers the first i messages: estimates of 5
// and 7 give {0, 5, 12}. This is also the only place that sets stamps_in_order_ back to true.
void Session::RemeasureTokensLocked() {
  estimated_sums_.assign(1, 0);
  fuzzy_sums_.assign(1, 0);
  largest_fuzzy_ = 0;
  stamps_in_order_ = true;
  estimated_sums_.reserve(history_->size() + 1);
  fuzzy_sums_.reserve(history_->size() + 1);
  const types::Message* previous = nullptr;
  for (const types::Message& m : *history_) {
    NoteStampLocked(previous, m);
    previous = &m;
    const int64_t estimated = m.EstimatedTokens();
    // A count recorded on the message takes precedence in the fuzzy sum, while the estimated sum
    // ignores it: a message with tokens 50 and an estimate of 40 adds 50 to one and 40 to the
    // other.
    AddTokensLocked(estimated, m.tokens != 0 ? m.tokens : estimated);
  }
}

void Session::AddTokensLocked(int64_t estimated, int64_t fuzzy) {
  // A message's count may be a server's, anywhere in int64_t: each enters
  // the prefix sums bounded, so that no sum of a history, nor a difference
  // of two, can overflow.
  constexpr int64_t kMaxMessageTokens = int64_t{1} << 40;
  // A negative count becomes 0, so the sums never decrease. At the upper bound of 2^40 per
  // message, a total stays within int64_t for any history of fewer than 2^23 messages, about 8
  // million.
  estimated = std::clamp<int64_t>(estimated, 0, kMaxMessageTokens);
  fuzzy = std::clamp<int64_t>(fuzzy, 0, kMaxMessageTokens);
  estimated_sums_.push_back(estimated_sums_.back() + estimated);
  fuzzy_sums_.push_back(fuzzy_sums_.back() + fuzzy);
  largest_fuzzy_ = std::max(largest_fuzzy_, fuzzy);
}

std::vector<types::Message>& Session::WritableHistoryLocked() {
  // A count of 1 cannot rise here, because SharedHistory hands out new references only under mu_,
  // which the caller holds exclusively. It can fall at any moment when a holder lets go, which at
  // worst costs one unneeded copy.
  if (history_.use_count() != 1) {
    // Room to grow, or the append that asked for the copy would move it all
    // once more.
    auto copy = std::make_shared<std::vector<types::Message>>();
    // A list of 100 messages gets room for 158.
    copy->reserve(history_->size() + history_->size() / 2 + 8);
    copy->insert(copy->end(), history_->begin(), history_->end());
    history_ = std::move(copy);
  } else {
    // Pairs with the release of the last other holder letting go, so its
    // reads are over before the list changes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *history_;
}

// Only ever clears the flag. Equal stamps keep the order; the sequence none, 10:00, none clears it
// at the third message, as does 10:00 followed by 9:59.
void Session::NoteStampLocked(const types::Message* previous, const types::Message& m) {
  // A message without a time is newer than no time, so unstamped messages
  // before the first stamped one (an imported history) keep the order.
  if (previous == nullptr || previous->time.IsZero()) return;
  if (m.time.IsZero() || previous->time.After(m.time)) stamps_in_order_ = false;
}

void Session::SetHistoryLocked(std::vector<types::Message> history) {
  // Installs a new list object instead of assigning into the old one, so SharedHistory holders
  // keep what they were given and the address checks in MeasuredHistory and FuzzyTokensNewerThan
  // reject the old list.
  history_ = std::make_shared<std::vector<types::Message>>(std::move(history));
  RemeasureTokensLocked();
}

void Session::AppendMessage(std::span<types::Message> messages) {
  // Measured before the lock is taken: a large message must not hold up
  // every reader of the history while its characters are counted.
  std::vector<int64_t> estimates;
  estimates.reserve(messages.size());
  for (const types::Message& m : messages) estimates.push_back(m.EstimatedTokens());
  std::vector<types::Message> written;
  std::shared_ptr<MessageWriter> writer;
  {
    std::unique_lock lock(mu_);
    // Copied under the lock, so this append uses one writer throughout even if
    // RegisterMessageWriter replaces it meanwhile.
    writer = writer_;
    if (writer) written.reserve(messages.size());
    std::vector<types::Message>& history = WritableHistoryLocked();
    for (size_t i = 0; i < messages.size(); ++i) {
      types::Message& m = messages[i];
      // Stamped before the copies below are made, so the history, the writer and the caller's
      // message all carry the same time.
      if (m.time.IsZero()) m.time = Time::Now();
      // Must come before push_back: back() is still the previous message here, and push_back may
      // reallocate and leave a pointer to it dangling.
      NoteStampLocked(history.empty() ? nullptr : &history.back(), m);
      history.push_back(m);
      AddTokensLocked(estimates[i], m.tokens != 0 ? m.tokens : estimates[i]);
      if (writer) written.push_back(m);
    }
  }
  if (!writer || written.empty()) return;
  if (auto status = writer->AppendMessages(id_, written); !status) {
    // The messages stay in memory; losing them silently on disk would leave a
    // stored history that no longer matches the conversation.
    util::logging::New("session")->Warnw("failed to persist session messages", "session_id", id_,
                                         "messages", written.size(), "error", status.error());
  }
}

std::vector<types::Message> Session::GetHistory() const {
  std::shared_lock lock(mu_);
  return *history_;
}

std::shared_ptr<const std::vector<types::Message>> Session::SharedHistory() const {
  std::shared_lock lock(mu_);
  return history_;
}

std::optional<int64_t> Session::FuzzyTokensNewerThan(const std::vector<types::Message>& history,
                                                     const Time& t) const {
  std::shared_lock lock(mu_);
  // Compares addresses, not contents, because the running sums describe only the current list; an
  // equal copy gets nullopt. The lock stays held so the list and its sums cannot change during the
  // calculation.
  if (&history != history_.get()) return std::nullopt;
  const auto newer = [&t](const types::Message& m) { return !m.time.IsZero() && m.time.After(t); };
  if (stamps_in_order_) {
    // A binary search, valid only because ordered stamps put every newer message after all the
    // others. With stamps 1, 2, 3, counts 5, 7, 9 and t = 2, `first` is index 2 and the result is
    // 21 - 12 = 9.
    const auto first = std::partition_point(history.begin(), history.end(),
                                            [&](const types::Message& m) { return !newer(m); });
    return fuzzy_sums_.back() - fuzzy_sums_[static_cast<std::size_t>(first - history.begin())];
  }
  int64_t total = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The difference between neighbouring sums is the bounded count of message i, so even this
    // walk reads only stamps and never measures text.
    if (newer(history[i])) total += fuzzy_sums_[i + 1] - fuzzy_sums_[i];
  }
  return total;
}

std::size_t Session::HistoryLen() const {
  std::shared_lock lock(mu_);
  return history_->size();
}

std::optional<Session::HistoryMeasure> Session::MeasuredHistory(
    const std::vector<types::Message>& history) const {
  std::shared_lock lock(mu_);
  if (&history != history_.get()) return std::nullopt;
  return HistoryMeasure{.messages = history_->size(),
                        .fuzzy_tokens = fuzzy_sums_.back(),
                        .largest_fuzzy_tokens = largest_fuzzy_};
}

Status Session::ReplaceHistory(std::vector<types::Message> messages) {
  std::shared_ptr<MessageWriter> writer;
  std::vector<types::Message> written;
  {
    std::unique_lock lock(mu_);
    SetHistoryLocked(std::move(messages));
    context_ = CopyContextState(context_.get(), /*same_session=*/true);
    writer = writer_;
    // The writer runs after the lock is released, when history_ may already have changed, so it
    // gets a copy taken at the moment of replacement.
    if (writer) written = *history_;
  }
  if (!writer) return {};
  return writer->ReplaceMessages(id_, written);
}

Status Session::ReplaceHistoryDurably(std::vector<types::Message> messages) {
  std::shared_ptr<MessageWriter> writer;
  {
    std::shared_lock lock(mu_);
    writer = writer_;
  }
  // Runs without the lock and before any member changes, so an error returns with the session
  // untouched. `messages` is only lent to the writer, as it is moved into the history afterwards.
  if (writer) KV_RETURN_IF_ERROR(writer->ReplaceMessages(id_, messages));
  std::unique_lock lock(mu_);
  SetHistoryLocked(std::move(messages));
  context_ = CopyContextState(context_.get(), /*same_session=*/true);
  return {};
}

bool Session::SeedEmptyHistory(std::vector<types::Message> messages) {
  std::unique_lock lock(mu_);
  // The test and the replacement share one exclusive lock, so of two threads seeding at once only
  // one succeeds.
  if (!history_->empty()) return false;
  SetHistoryLocked(std::move(messages));
  return true;
}

int64_t Session::Tokens() const {
  std::shared_lock lock(mu_);
  const TokenCheckpoint checkpoint = context_ ? context_->token_checkpoint() : TokenCheckpoint{};
  const auto length = static_cast<int64_t>(history_->size());
  // Also guards the indexing below. An index equal to the length is valid, because the sums have
  // one entry more than the history; it simply adds nothing.
  if (checkpoint.prompt_tokens <= 0 || checkpoint.index < 0 || checkpoint.index > length) {
    return fuzzy_sums_.back();
  }
  // The checkpoint is the server's count, which may sit at the bound.
  return util::SaturatingAdd(checkpoint.prompt_tokens,
                             estimated_sums_.back() - estimated_sums_[checkpoint.index]);
}

int64_t Session::CountTokens(std::span<const types::Message> messages) {
  return EstimateHistoryTokens(messages);
}

std::shared_ptr<Session> Session::Fork() {
  // Held exclusively to the end, so the child's history, context state and hooks come from the
  // same moment and children_ can be extended.
  std::unique_lock lock(mu_);
  std::vector<types::Message> history = *history_;
  // Works on the copy; the parent keeps its unanswered tool calls, which may still be running.
  TrimOrphanedToolCalls(history);
  auto child = std::make_shared<Session>(PrivateTag{}, types::NewID(), client_, bus_);
  child->root_ = root_;
  child->parent_ = weak_from_this();
  child->SetHistoryLocked(std::move(history));
  child->context_ = CopyContextState(context_.get(), /*same_session=*/false);
  child->state_ = state_;
  child->hooks_ = hooks_;
  child->temporary_ = temporary_;
  // Called with mu_ held, unlike the other writer calls here. The mutex is not recursive, so a
  // Fork that called back into this session would deadlock.
  if (writer_) child->writer_ = writer_->Fork(id_, child->id_);
  children_.push_back(child);
  return child;
}

std::shared_ptr<ContextState> Session::EnsureContextState() {
  std::unique_lock lock(mu_);
  // The check and the installation share one exclusive lock; otherwise two callers could each
  // install a state and hold different objects.
  if (!context_) context_ = CopyContextState(nullptr, /*same_session=*/true);
  return context_;
}

void Session::RegisterHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  std::unique_lock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Session::CleanHooks() {
  // A run already under way works on its own copy of the list and still calls the removed hooks.
  std::unique_lock lock(mu_);
  hooks_.clear();
}

void Session::RegisterMessageWriter(std::shared_ptr<MessageWriter> writer) {
  std::unique_lock lock(mu_);
  writer_ = std::move(writer);
}

// Defined in this source file, so it can be instantiated only here, by the Run methods below.
template <class H, class F>
Status Session::RunEach(F run) {
  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::shared_lock lock(mu_);
    // With a copied list, a hook can register or clean hooks, or read the history, without
    // deadlocking on mu_, and the shared pointers keep each hook alive until the run ends.
    hooks = hooks_;
  }
  for (const std::shared_ptr<Hook>& hook : hooks) {
    // The cast gives null for a hook without interface H. One object may implement several hook
    // interfaces and then takes part at each of those points.
    if (auto* h = dynamic_cast<H*>(hook.get())) KV_RETURN_IF_ERROR(run(*h));
  }
  return {};
}

Status Session::RunBeforeAgent(const Context& ctx, AgentRequest* request) {
  // H is named explicitly because it cannot be deduced from the lambda. Capturing by reference
  // works since RunEach finishes all its calls before it returns.
  return RunEach<BeforeAgentHook>(
      [&](BeforeAgentHook& h) { return h.BeforeAgent(ctx, *this, request); });
}

Status Session::RunBeforeModel(const Context& ctx, providers::Request& request) {
  return RunEach<BeforeModelHook>(
      [&](BeforeModelHook& h) { return h.BeforeModel(ctx, *this, request); });
}

Status Session::RunAfterModel(const Context& ctx, providers::Request& request,
                              providers::Apply* apply) {
  return RunEach<AfterModelHook>(
      [&](AfterModelHook& h) { return h.AfterModel(ctx, *this, request, apply); });
}

Status Session::RunAfterModelCall(const Context& ctx, providers::Request& request,
                                  const ModelCallStats& stats) {
  return RunEach<AfterModelCallHook>(
      [&](AfterModelCallHook& h) { return h.AfterModelCall(ctx, *this, request, stats); });
}

Status Session::RunAfterTool(const Context& ctx, const ToolPayload& payload) {
  return RunEach<AfterToolHook>([&](AfterToolHook& h) { return h.AfterTool(ctx, *this, payload); });
}

}  // namespace korvanth::core::session

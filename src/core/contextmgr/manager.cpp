/*
 * Prepares a request just before it goes to the model, so that its history fits the context
 * window. Each turn derives a budget from the client's limits and the configuration, stores it in
 * the session's context state and estimates the tokens of the history. Session memory is then
 * brought up to date, and a background refresh may be started. A history over the soft threshold
 * goes through micro-compaction, and if the count is still over the hard threshold, through hard
 * compaction. The request's history is replaced only when one of these steps supplied a new one.
 * The later steps read the budget and the memory from the context state, so the order must be
 * kept.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/contextmgr/contextmgr.h"
#include "core/contextmgr/micro_compact.h"
#include "core/tracing/tracing.h"
#include "core/types/event.h"

namespace korvanth::core::contextmgr {
namespace {

namespace tracing = core::tracing;

// The smallest base the thresholds are taken from, unless the window itself
// is smaller.
constexpr int64_t kMinBudgetBase = 16384;
// Lower limit of the tail target. It takes effect for bases under 40960, where a fifth of the base
// would be smaller.
constexpr int64_t kMinTailTarget = 8192;

// Zero means unset. The window and the tool result limit also fall back when negative, while the
// ratios and the memory threshold are replaced only at exactly zero. After this the thread group
// is never null, and the code that starts memory jobs relies on that.
Config WithDefaults(Config config) {
  if (config.context_window <= 0) config.context_window = kDefaultContextWindow;
  if (config.soft_threshold_ratio == 0) config.soft_threshold_ratio = kDefaultSoftThresholdRatio;
  if (config.hard_threshold_ratio == 0) config.hard_threshold_ratio = kDefaultHardThresholdRatio;
  if (config.max_tool_result_chars <= 0) {
    config.max_tool_result_chars = kDefaultMaxToolResultChars;
  }
  if (config.session_memory_threshold == 0) {
    config.session_memory_threshold = kDefaultSessionMemoryThreshold;
  }
  if (!config.background_jobs) config.background_jobs = std::make_shared<util::ThreadGroup>();
  return config;
}

// The cast drops the fraction: a ratio of 0.8 on a base of 16384 gives 13107, not 13107.2.
int64_t Ratio(double ratio, int64_t base) {
  return static_cast<int64_t>(ratio * static_cast<double>(base));
}

void PublishCompactEvent(session::Session& session, const char* type,
                         std::map<std::string, std::string> data) {
  session.PublishEvent(types::Event{.type = type, .data = std::move(data)});
}

}  // namespace

Manager::Manager(std::shared_ptr<providers::Client> client, Config config)
    : client_(std::move(client)),
      config_(WithDefaults(std::move(config))),
      log_(util::logging::New("contextmgr")) {}

std::shared_ptr<Manager> New(std::shared_ptr<providers::Client> client, Config config) {
  // Made now, before any job can start: a manager kept in static storage
  // is then destroyed (and its jobs joined) before the tracer slots the jobs
  // use.
  tracing::GlobalTracer();
  tracing::NoopSpan();
  return std::make_shared<Manager>(std::move(client), std::move(config));
}

// Worked out anew on each turn from the client's current limits. For a window of 200000 and an
// output limit of 8000, the base is 192000 and the tail target 38400; the two thresholds are the
// configured ratios of that base.
session::PromptBudget Manager::BuildBudget() const {
  int64_t window = config_.context_window;
  // The limits are optional interfaces of the client. The cast gives null for a client without
  // them, and for no client at all, and then the configured window stays. Reported values of zero
  // or less are ignored as well.
  if (auto* probe = dynamic_cast<const providers::ContextWindowProvider*>(client_.get())) {
    if (const int64_t reported = probe->ContextWindow(); reported > 0) window = reported;
  }
  int64_t usable = window;
  if (auto* probe = dynamic_cast<const providers::MaxOutputTokensProvider*>(client_.get())) {
    if (const int64_t output = probe->MaxOutputTokens(); output > 0) usable = window - output;
  }
  // Keeps a large output limit from using up the whole budget. With a window of 32000 and an
  // output limit of 30000, only 2000 would be usable; the floor is the larger of 8000 and 16384,
  // so the base becomes 16384. The outer min keeps the floor within a window smaller than that.
  const int64_t floor = std::min(window, std::max(window / 4, kMinBudgetBase));
  const int64_t base = std::max(usable, floor);
  return {.context_window = window,
          .soft_threshold = Ratio(config_.soft_threshold_ratio, base),
          .hard_threshold = Ratio(config_.hard_threshold_ratio, base),
          .tail_target = std::max(base / 5, kMinTailTarget)};
}

// Avoids walking the full history: the session's own count covers the stored messages, and only
// those beyond them are counted here. With 10 stored and 12 in the request, the last two are
// added. This takes the request's first messages to be the stored ones; a history no longer than
// the stored one adds nothing.
int64_t Manager::ProjectedTokens(const session::Session& session,
                                 const std::vector<types::Message>& history) const {
  int64_t projected = session.Tokens();
  const std::size_t stored = session.HistoryLen();
  if (history.size() > stored) projected += CountTokens(std::span(history).subspan(stored));
  return projected;
}

// Sets a key only for requests large enough in both tokens and non-system messages. A key that is
// already present is left alone.
void Manager::SetPromptCacheKey(const session::Session& session, providers::Request& request,
                                int64_t projected_tokens) const {
  if (!request.PromptCacheKey().empty() || projected_tokens <= kPromptCacheMinTokens) return;
  // Counted only as far as the minimum: a long history is not walked.
  int64_t conversational = 0;
  for (const types::Message& m : request.History()) {
    if (m.role != types::kRoleSystem && ++conversational >= kPromptCacheMinMessages) break;
  }
  if (conversational < kPromptCacheMinMessages) return;
  // Sessions with the same root get the same key. Without a root id no key is set.
  const std::string& root_id = session.RootID();
  if (!root_id.empty()) request.SetPromptCacheKey("session:" + root_id);
}

// Runs the steps in a fixed order and reports success even when compaction fails, so the turn
// continues with the history it has.
Status Manager::BeforeModel(const Context& parent, session::Session& session,
                            providers::Request& request) {
  auto [ctx, span] =
      tracing::Start(parent, "contextmgr.before_model",
                     tracing::WithAttributes({tracing::String("session.id", session.ID())}));
  const std::shared_ptr<session::ContextState> state = session.EnsureContextState();
  const session::PromptBudget budget = BuildBudget();
  // Must be stored before any compaction, since the hard compaction methods read their thresholds
  // from the state and not from an argument.
  state->prompt_budget = budget;

  // Read in place: the history is the session's, shared with the request,
  // and a turn under the thresholds must not pay for copies of it.
  const std::vector<types::Message>& history = request.History();
  const auto count = static_cast<int64_t>(history.size());
  const int64_t projected = ProjectedTokens(session, history);
  span->SetAttributes({tracing::Int("budget.context_window", budget.context_window),
                       tracing::Int("budget.soft_threshold", budget.soft_threshold),
                       tracing::Int("budget.hard_threshold", budget.hard_threshold),
                       tracing::Int("projected_tokens", projected),
                       tracing::Int("history.messages", count),
                       tracing::Int("session_memory.messages",
                                    static_cast<int64_t>(state->session_memory.size()))});
  SetPromptCacheKey(session, request, projected);
  log_->Infow("starting context projection", "session", session.ID(), "history_messages", count,
              "session_memory_messages", state->session_memory.size(), "last_synced_at",
              state->last_synced_at, "projected_tokens", projected, "context_window",
              budget.context_window, "soft_threshold", budget.soft_threshold, "hard_threshold",
              budget.hard_threshold);

  // Comes first because it can move last_synced_at forward. The next call measures new messages
  // from that time, and hard compaction cuts the history there.
  EnsureSessionMemory(ctx, session);
  MaybeStartAsyncSessionMemory(ctx, session, state, history);

  // The compacted history, when a compaction changed it.
  std::optional<std::vector<types::Message>> current;
  int64_t tokens = projected;
  // The comparison is strict, so a history exactly at the threshold is left as it is.
  if (projected > budget.soft_threshold) {
    PublishCompactEvent(session, types::kEventCompactStart,
                        {{"trigger", "soft"}, {"history_len", std::to_string(count)}});
    MicroResult micro = ApplyMicroCompact(ctx, session, *state, history, projected);
    if (micro.applied) {
      span->AddEvent("micro_compact",
                     {tracing::Bool("applied", true), tracing::Int("tokens_before", projected),
                      tracing::Int("tokens_after", micro.tokens),
                      tracing::Int("saved_tokens", projected - micro.tokens)});
      PublishCompactEvent(session, types::kEventCompactFinish, {{"method", "micro_compact"}});
    } else {
      span->AddEvent("micro_compact", {tracing::Bool("applied", false),
                                       tracing::String("reason", "not_beneficial")});
      PublishCompactEvent(session, types::kEventCompactSkip,
                          {{"method", "micro_compact"}, {"reason", "not_beneficial"}});
    }
    // When micro-compaction was not applied, this stays empty and the request keeps its shared
    // history without a copy.
    if (micro.applied) current = std::move(micro.messages);
    tokens = micro.tokens;
  }

  // Tests the count left after micro-compaction. With a hard threshold of 160000, a history cut
  // from 170000 to 150000 is not compacted further.
  if (tokens > budget.hard_threshold) {
    span->AddEvent("hard_compact_start",
                   {tracing::String("trigger", "hard"), tracing::Int("tokens_before", tokens)});
    PublishCompactEvent(session, types::kEventCompactStart,
                        {{"trigger", "hard"}, {"history_len", std::to_string(count)}});
    // Gets the request's original history, not the micro-compacted one, so what is stored for good
    // is built from the full messages.
    HardResult hard = ApplyHardCompact(ctx, session, history);
    span->AddEvent("hard_compact_finish", {tracing::Int("tokens_before", tokens),
                                           tracing::Int("tokens_after", hard.tokens)});
    current = std::move(hard.messages);
    tokens = hard.tokens;
  }

  // Taken before the move below. After SetHistory neither the moved vector nor the reference into
  // the request may be used for the count.
  const auto final_count = static_cast<int64_t>(current ? current->size() : history.size());
  if (current) request.SetHistory(std::move(*current));
  log_->Infow("context projection complete", "session", session.ID(), "projected_messages",
              final_count, "projected_tokens", tokens);
  tracing::DeferStatus(*span, nullptr);
  span->End();
  return {};
}

}  // namespace korvanth::core::contextmgr

/*
 * Shortens a message history by cutting long tool results and dropping older images, while the
 * last few groups stay as they are. BuildMicroProjected first tries to reuse the prefix kept in
 * the session state; failing that, it groups the history, builds a new projection and stores a new
 * prefix. ApplyMicroCompact then weighs the tokens saved and returns either the projection or the
 * full history. The stored prefix and its source message count are written together and mean
 * something only for a history that still begins with the same messages.
 */
#include "core/contextmgr/micro_compact.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/contextmgr/contextmgr.h"
#include "core/session/estimate.h"
#include "core/tracing/tracing.h"
#include "util/text.h"

namespace korvanth::core::contextmgr {
namespace {

namespace tracing = core::tracing;

// False for an empty group and for one holding just a user message, so the first tool call after a
// user turn stays in that turn's group.
bool HasNonUserActivity(const ConversationGroup& group) {
  return std::any_of(group.messages.begin(), group.messages.end(),
                     [](const types::Message& m) { return m.role != types::kRoleUser; });
}

std::vector<types::Message> FlattenGroups(std::span<const ConversationGroup> older,
                                          std::span<const ConversationGroup> recent) {
  std::vector<types::Message> out;
  for (auto groups : {older, recent}) {
    for (const ConversationGroup& g : groups)
      out.insert(out.end(), g.messages.begin(), g.messages.end());
  }
  return out;
}

// Scans from the back. The loop counter is one past the index, because an unsigned index could not
// count down below zero to end the loop.
std::optional<std::size_t> LatestImageMessageIndex(const std::vector<types::Message>& messages) {
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (!messages[i - 1].ImageContents().empty()) return i - 1;
  }
  return std::nullopt;
}

void StripMessageImages(types::Message& message) {
  // Leaving early keeps the token figure of a message that had no image. Once images are dropped
  // the old figure no longer fits, and zeroing it makes MessageTokens fall back to an estimate.
  if (!message.image && message.images.empty()) return;
  message.image.reset();
  message.images.clear();
  message.tokens = 0;
}

// The frozen prefix followed by the messages after it, while the prefix
// still stands for the start of `messages` and the rest is small enough;
// otherwise the prefix is cleared (when there was one) and nothing returned.
std::optional<std::vector<types::Message>> FrozenMicroCompactProjection(
    session::ContextState& state, const std::vector<types::Message>& messages) {
  const int n = state.micro_compact_source_messages;
  if (n <= 0 || state.micro_compact_prefix.empty()) return std::nullopt;
  // Only the length is compared here, so code that rewrites the start of a history must reset the
  // state itself.
  if (messages.size() < static_cast<std::size_t>(n)) {
    state.ResetMicroCompact();
    return std::nullopt;
  }
  const auto tail = std::span(messages).subspan(static_cast<std::size_t>(n));
  // The prefix stays fixed while the tail grows with each new message. Past the limit the prefix
  // is dropped, so that the caller builds a new one that reaches further into the history. A tail
  // of exactly 30000 tokens is still reused.
  if (CountTokens(tail) > kFrozenTailMaxTokens) {
    state.ResetMicroCompact();
    return std::nullopt;
  }
  // Copied, not moved, because the state needs its prefix again for the next call.
  std::vector<types::Message> projection = state.micro_compact_prefix;
  projection.insert(projection.end(), tail.begin(), tail.end());
  return projection;
}

}  // namespace

int64_t MessageTokens(const types::Message& message) { return message.FuzzyTokens(); }

int64_t CountTokens(std::span<const types::Message> messages) {
  return session::EstimateHistoryTokens(messages);
}

std::string TrimForProjection(std::string_view text, int max_chars) {
  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // number.
  const auto limit = static_cast<std::size_t>(std::max(max_chars, 0));
  if (RuneCount(text) <= limit) return std::string(text);
  // The dots come on top of the limit, so a text just over it grows: with a limit of 5, "abcdef"
  // becomes "abcde...".
  return TruncateRunes(text, limit) + "...";
}

std::vector<ConversationGroup> GroupHistory(std::span<const types::Message> messages) {
  std::vector<ConversationGroup> groups;
  ConversationGroup current;
  for (const types::Message& m : messages) {
    // For user, call, result, call, result the groups are {user, call, result} and {call, result}:
    // the first call follows only a user message, the second follows tool activity.
    const bool opens =
        m.role == types::kRoleUser ||
        (m.role == types::kRoleAssistant && m.IsToolCall() && HasNonUserActivity(current));
    // The exchange leaves an empty group to fill. The emptiness test keeps an opening first
    // message from pushing a group with nothing in it.
    if (opens && !current.messages.empty()) groups.push_back(std::exchange(current, {}));
    current.messages.push_back(m);
  }
  if (!current.messages.empty()) groups.push_back(std::move(current));
  return groups;
}

types::Message PruneMessage(const types::Message& message, int max_chars) {
  if (message.role != types::kRoleTool || !message.tool_result) return message;
  types::Message pruned = message;
  pruned.tool_result->content = TrimForProjection(message.tool_result->content, max_chars);
  // Compared while both copies still hold the same token figure, so only a real cut of the content
  // drops it.
  if (pruned != message) pruned.tokens = 0;
  return pruned;
}

MicroProjection BuildMicroCompactProjection(session::ContextState& state,
                                            std::span<const ConversationGroup> older,
                                            std::span<const ConversationGroup> recent,
                                            int max_tool_result_chars) {
  // Flattening gives older and recent messages one index range: those below older_count are the
  // older ones. The newest image can thus be found across both.
  const std::vector<types::Message> all = FlattenGroups(older, recent);
  const std::optional<std::size_t> latest_image = LatestImageMessageIndex(all);
  std::size_t older_count = 0;
  for (const ConversationGroup& g : older) older_count += g.messages.size();

  MicroProjection out;
  out.messages.reserve(all.size());
  for (std::size_t i = 0; i < older_count; ++i) {
    types::Message pruned = PruneMessage(all[i], max_tool_result_chars);
    // When the newest image lies among the recent messages, its index matches no older one and all
    // older images go. An empty optional is unequal to every index too, but then there is nothing
    // to strip.
    if (i != latest_image) StripMessageImages(pruned);
    // Clamped per message, so one whose count rises after pruning does not eat into what the
    // others saved.
    out.saved_tokens += std::max<int64_t>(0, MessageTokens(all[i]) - MessageTokens(pruned));
    out.messages.push_back(std::move(pruned));
  }
  // Must come before the recent messages are appended, since the prefix may hold only the pruned
  // older ones. Pruning maps one message to one, so older_count is the length of both the prefix
  // and its source. With nothing older both are empty or 0, and the next call builds again.
  state.micro_compact_prefix = out.messages;
  state.micro_compact_source_messages = static_cast<int>(older_count);
  out.messages.insert(out.messages.end(), all.begin() + static_cast<std::ptrdiff_t>(older_count),
                      all.end());
  return out;
}

// --- The manager's steps. ---

Manager::Projection Manager::BuildMicroProjected(
    const Context& ctx, const std::string& session_id, session::ContextState& state,
    const std::vector<types::Message>& messages) const {
  if (auto frozen = FrozenMicroCompactProjection(state, messages)) {
    // Size and tokens are read before the messages are moved out below.
    const auto projected_messages = static_cast<int64_t>(frozen->size());
    const int64_t projected_tokens = CountTokens(*frozen);
    tracing::SpanFromContext(ctx)->AddEvent("micro_compact_frozen_cache_hit",
                                            {tracing::Int("projected_messages", projected_messages),
                                             tracing::Int("projected_tokens", projected_tokens)});
    log_->Infow("using frozen microcompact", "session", session_id, "projected_messages",
                projected_messages, "projected_tokens", projected_tokens);
    return {.messages = std::move(*frozen), .saved_tokens = 0, .frozen = true};
  }
  const std::vector<ConversationGroup> groups = GroupHistory(messages);
  // With 6 groups the first 2 are older; with 4 or fewer none is, and the test keeps the unsigned
  // subtraction from wrapping.
  const std::size_t older = groups.size() > kRecentGroups ? groups.size() - kRecentGroups : 0;
  const auto all = std::span(groups);
  MicroProjection projection = BuildMicroCompactProjection(
      state, all.first(older), all.subspan(older), config_.max_tool_result_chars);
  return {.messages = std::move(projection.messages),
          .saved_tokens = projection.saved_tokens,
          .frozen = false};
}

Manager::MicroResult Manager::ApplyMicroCompact(const Context& ctx, const session::Session& session,
                                                session::ContextState& state,
                                                const std::vector<types::Message>& messages,
                                                int64_t tokens) const {
  const int64_t before = tokens;
  Projection projection = BuildMicroProjected(ctx, session.ID(), state, messages);
  if (projection.frozen) {
    return {.messages = std::move(projection.messages), .tokens = before, .applied = true};
  }
  const int64_t after = before - projection.saved_tokens;
  // The first test avoids dividing by zero. The ratio is strict: from 1000 tokens, 799 left is
  // applied and 800 is not.
  if (before > 0 &&
      static_cast<double>(after) / static_cast<double>(before) < kMicroCompactMaxRatio) {
    log_->Infow("[COMPACT] microcompact applied", "session", session.ID(), "projected_tokens",
                after, "saved_tokens", projection.saved_tokens);
    return {.messages = std::move(projection.messages), .tokens = after, .applied = true};
  }
  log_->Warnw("microcompact not beneficial, keeping full projection", "session", session.ID(),
              "full_tokens", before, "micro_tokens", after);
  return {.messages = messages, .tokens = before, .applied = false};
}

}  // namespace korvanth::core::contextmgr

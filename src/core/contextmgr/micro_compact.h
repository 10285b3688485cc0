// The pieces of micro-compaction: token counts, grouping of a history into
// conversation steps, and pruning of old messages. All of them work on copies
// and never change the messages they are given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/context_state.h"
#include "core/types/message.h"

namespace korvanth::core::contextmgr {

// The number of last groups a projection leaves untouched.
inline constexpr std::size_t kRecentGroups = 4;
// The most tokens the messages after a frozen prefix may count for the
// prefix to be reused.
inline constexpr int64_t kFrozenTailMaxTokens = 30000;
// A projection is applied only when it leaves less than this share of the
// tokens.
inline constexpr double kMicroCompactMaxRatio = 0.8;

// The token count of one message: its provider figure when it has one, else
// its estimate.
int64_t MessageTokens(const types::Message& message);
// The sum of MessageTokens over the messages.
int64_t CountTokens(std::span<const types::Message> messages);

// The first `max_chars` characters (code points) of `text` followed by "...",
// or the whole text when it is not longer than that.
std::string TrimForProjection(std::string_view text, int max_chars);

// A run of consecutive history messages that belong together: a user turn,
// or one tool-calling step of the model.
struct ConversationGroup {
  std::vector<types::Message> messages;
};

// Splits a history into groups, in order. A group opens at every "user"
// message, and at an assistant message with tool calls when the current group
// already holds a message that is not from the user. No groups for an empty
// history.
std::vector<ConversationGroup> GroupHistory(std::span<const types::Message> messages);

// A copy of `message` in which a tool result longer than `max_chars`
// characters is cut with TrimForProjection; its token figure is dropped when
// anything changed. Other messages come back as they are.
types::Message PruneMessage(const types::Message& message, int max_chars);

// The projection of older and recent groups: the older messages pruned and,
// except the one holding the newest image of all, stripped of their images;
// the recent ones unchanged. Stores the pruned older messages as the state's
// frozen prefix (an empty one when nothing is older).
struct MicroProjection {
  std::vector<types::Message> messages;
  int64_t saved_tokens = 0;  // tokens the pruning took off the older messages
};
MicroProjection BuildMicroCompactProjection(session::ContextState& state,
                                            std::span<const ConversationGroup> older,
                                            std::span<const ConversationGroup> recent,
                                            int max_tool_result_chars);

}  // namespace korvanth::core::contextmgr

// History compaction by model summary: one model call turns a history into a
// plain-text summary, and a compacted history is that summary followed by the
// last few messages (or only the last messages when there is no summary).
// Session::CompactHistory puts these together; the context manager's hard
// compaction uses the pieces with flows of its own.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/client.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::session {

// The text a summary message starts with, directly followed by the summary.
inline constexpr std::string_view kCompactSummaryHeader =
    "Several lengthy dialogues have already taken place. The following is a condensed summary "
    "of the progress of these historical dialogues:\n";
// Messages kept after a summary.
inline constexpr std::size_t kCompactSummaryKeep = 6;
// Messages kept when there is no summary.
inline constexpr std::size_t kCompactFallbackKeep = 20;

// Asks the model (one streamed call of a one-message prompt) for a summary of
// the history and returns it with white space trimmed. An empty history or a
// null client gives an empty summary. Returns the provider's error, or the
// context's when it ends first, dropping any text collected until then; an
// empty answer is an empty summary (with the context's error when the
// context has ended by then).
Result<std::string> SummarizeToCompactSummary(const Context& ctx, providers::Client* client,
                                              std::span<const types::Message> history);

// A message of role "agent", with no time stamp, holding the header and the
// summary.
types::Message BuildCompactSummaryMessage(std::string_view summary);

// Empty for an empty history; else the summary message followed by copies of
// the last kCompactSummaryKeep messages (all of them when there are fewer).
std::vector<types::Message> BuildCompactSummaryHistory(std::string_view summary,
                                                       std::span<const types::Message> history);

// Copies of the last kCompactFallbackKeep messages (all when there are fewer).
std::vector<types::Message> FallbackCompactHistory(std::span<const types::Message> history);

}  // namespace korvanth::core::session

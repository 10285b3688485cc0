// Cleaning a history before an adapter maps it to a model's API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"

namespace korvanth::core::providers::common {

// A cleaned copy of `history` (an empty one is returned as it is):
// - "agent" messages become "user" messages;
// - a "tool" message whose result names no call (blank call id) becomes a
//   "user" message that quotes the result's text: "[historical tool result
//   for tool call unknown_tool] <text>", or "[historical tool result omitted
//   for tool call: unknown_tool]" when the text is blank;
// - consecutive plain assistant texts (no images, tool calls or results, no
//   reasoning, no metadata, no time stamp) are merged into one, joined by a
//   line feed; an empty one adds nothing.
std::vector<types::Message> RepairToolHistory(std::vector<types::Message> history);

// A tool-call identifier in the alphabet of the API it is sent to, whichever
// API first gave it (a fallback chain replays one API's calls to another).
// `id` itself when every byte of it is one `allowed` accepts; otherwise its
// accepted bytes (each other byte replaced by '_'), then '_' and 16 hex
// digits of a hash of the whole `id`. One `id` always gives the same
// result, so a call and its result stay paired, and two different ids stay
// different.
std::string ToolCallIDInAlphabet(std::string_view id, bool (*allowed)(char));

}  // namespace korvanth::core::providers::common

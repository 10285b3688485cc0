// The pieces of a streamed model answer and the token use of one call.
//
// These are the provider layer's own records; the conversation model has a
// Delta and a ToolCall of its own (core/types) with fewer fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/error.h"

namespace korvanth::core::providers {

// A tool call the model asked for.
struct ToolCall {
  std::string id{};         // the call identifier given by the model's API
  std::string name{};       // the tool's name
  std::string arguments{};  // JSON text; the adapters always deliver an object
  // Empty, or the message for the model that says why its arguments were
  // replaced by "{}".
  std::string error{};

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One piece of a streamed answer. Any field may be empty and several may be
// set at once.
struct Delta {
  std::string content{};    // answer text to append
  std::string reasoning{};  // reasoning text to append
  // Delivered whole; a later non-empty value replaces an earlier one.
  std::string reasoning_signature{};
  std::string redacted_thinking{};
  // Complete tool calls, never fragments of one.
  std::vector<ToolCall> tool_use{};

  friend bool operator==(const Delta&, const Delta&) = default;
};

// The bounds of one streamed reply, whatever the provider: its answer text
// and reasoning together, and each tool call's identifier and name. A reply
// past them ends the turn, so no such reply grows the process or lands in
// the session.
inline constexpr std::size_t kMaxReplyTextBytes = 8 << 20;
inline constexpr std::size_t kMaxToolCallIDBytes = 256;
inline constexpr std::size_t kMaxToolCallNameBytes = 256;
inline constexpr ErrorKind kErrReplyTooLarge{"model reply too large"};

// Counts the deltas of one reply against the bounds. Take fails, before the
// delta is used, with kErrReplyTooLarge and the bound that was passed.
class ReplyBounds {
 public:
  Status Take(const Delta& delta);

 private:
  std::size_t text_ = 0;
};

// How a whole answer ended when it did not end of its own accord: the API
// said so in its end marker (a stop reason, a finish reason). `reason` is
// the API's own word for it.
struct AnswerCut {
  enum class Kind {
    kNone,         // the model finished its answer
    kOutputLimit,  // stopped at the output-token limit (or the context's end)
    kRefused,      // the model or the API's filter refused to go on
  };
  Kind kind = Kind::kNone;
  std::string reason{};

  friend bool operator==(const AnswerCut&, const AnswerCut&) = default;
};

// Token use of one call; 0 where the provider reported none.
struct Tokens {
  int64_t completion_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t cached_prompt_tokens = 0;   // prompt tokens served from the prompt cache
  int64_t cache_creation_tokens = 0;  // prompt tokens written into the prompt cache
  int64_t total_tokens = 0;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// What the after-model hooks may change after a model turn.
struct Apply {
  // The turn's tool calls; the loop runs what the list holds after the hooks.
  std::vector<ToolCall> tool_use{};
  // Run another turn even without tool calls or an injected message.
  bool continue_turn = false;
  // End the loop once this turn's tool calls have run; wins over continue_turn.
  bool abort = false;
};

// A JSON form keyed by the field names, every field written:
//   {"ID":"c1","Name":"bash","Arguments":"{}","Error":""}
//   {"Content":"","Reasoning":"","ReasoningSignature":"","RedactedThinking":"",
//    "ToolUse":null}
// An empty tool list is written as null.
nlohmann::ordered_json ToJSON(const ToolCall& call);
nlohmann::ordered_json ToJSON(const Delta& delta);
// Fills `out` from an object; keys match case-insensitively ("content",
// "toolUse"), unknown keys are ignored, null leaves a text as it was and
// empties the tool list. A value of the wrong type fails; `out` may then be
// partly filled.
Status FromJSON(const nlohmann::json& value, ToolCall& out);
Status FromJSON(const nlohmann::json& value, Delta& out);

}  // namespace korvanth::core::providers

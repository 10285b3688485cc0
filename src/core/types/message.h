// The records a conversation is made of: messages with their images, tool
// calls and tool results, and the text deltas an agent streams to its caller.
//
// A Message is one entry of a session's history. Its JSON form is the line
// the session store writes to history.jsonl, so the field order, the fields
// left out when empty and the time format are fixed:
//
//   {"role":"assistant","tool_calls":[{"id":"c1","name":"bash","arguments":"{}"}],
//    "time":"2026-09-02T20:37:05.1Z"}
//
// All records here are plain values: copy them freely, share them between
// threads only as copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/boxed.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::util::fastjson {
class Parser;
}  // namespace korvanth::util::fastjson

namespace korvanth::core::types {

// Who speaks in a message. A text so that a history written by a newer
// program, with a role this one does not know, still loads.
using MessageRole = std::string;

// Text typed by the human user (or the prompt of a one-off model call).
inline constexpr char kRoleUser[] = "user";
// Text the system itself puts on the user's side of the conversation
// (instructions to a stage agent, summaries, memory, reminders, notes).
inline constexpr char kRoleAgent[] = "agent";
// The model's answer: text, reasoning and tool calls.
inline constexpr char kRoleAssistant[] = "assistant";
// The result of one tool call.
inline constexpr char kRoleTool[] = "tool";
// A system prompt; only in provider requests and token estimates, never in a
// session's history.
inline constexpr char kRoleSystem[] = "system";

// How an image is carried: by location or by its bytes.
using ImageType = std::string;
inline constexpr char kImageTypeURL[] = "url";
inline constexpr char kImageTypeBase64[] = "base64";

struct ImageContent {
  ImageType type{};          // "url" or "base64"; always written
  std::string id{};          // identifier given by the producer, if any
  std::string url{};         // the location, for "url"
  std::string media_type{};  // e.g. "image/png"
  std::string data{};        // standard base64 of the bytes, for "base64"
  std::string filename{};    // the file the image came from
  int width = 0;             // pixels, 0 when unknown
  int height = 0;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

// A tool call as it stands in an assistant message.
struct ToolCall {
  std::string id{};         // call identifier given by the model's API
  std::string name{};       // the tool's name
  std::string arguments{};  // the arguments as JSON text

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One reasoning block of an answer, in the API's own form, sent back
// unchanged and in its place: either thinking text with its signature, or
// a redacted block's opaque payload.
inline constexpr char kReasoningThinking[] = "thinking";
inline constexpr char kReasoningRedacted[] = "redacted_thinking";
struct ReasoningBlock {
  std::string type{};       // kReasoningThinking or kReasoningRedacted
  std::string thinking{};   // thinking: the reasoning text
  std::string signature{};  // thinking: the signature the API attached
  std::string data{};       // redacted: the payload

  friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};

// The result carried by a "tool" message.
struct ToolResult {
  std::string call_id{};  // the id of the call it answers
  std::string content{};  // the text returned to the model
  bool success = false;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A history holds these by the hundred thousand, and most carry no image
// and no tool result: those two live on the heap, which halves the record.
struct Message {
  MessageRole role{};
  std::string content{};  // empty for an assistant message that only calls tools
  std::string reasoning{};
  // Attached by the model's API to the reasoning; sent back unchanged.
  std::string reasoning_signature{};
  // Opaque redacted-reasoning payload of the model's API; sent back unchanged.
  std::string redacted_thinking{};
  // Every reasoning block of the answer in the order received, when the API
  // gave signed or redacted ones; the three fields above then hold the
  // joined text, the last signature and the last payload. Histories written
  // before there was this list have only those three.
  std::vector<ReasoningBlock> reasoning_blocks{};
  util::Boxed<ImageContent> image{};
  std::vector<ImageContent> images{};
  std::vector<ToolCall> tool_calls{};
  util::Boxed<ToolResult> tool_result{};
  // The provider's token count for this message, 0 when it gave none.
  int64_t tokens = 0;
  // In-memory tags; never written to JSON, so lost when a history is reloaded.
  std::map<std::string, std::string> metadata{};
  // When the message entered the history; the zero time until a session
  // stamps it.
  Time time{};

  // The tool result's text for a message that carries one, else `content`.
  const std::string& GetContent() const;
  bool IsToolCall() const { return !tool_calls.empty(); }
  bool IsToolResult() const { return tool_result.has_value(); }
  // `image` (when present) followed by `images`, as a new list.
  std::vector<ImageContent> ImageContents() const;
  // Half a token per character (code point) of the texts, tool calls and tool
  // result, fraction cut off; a base64 `image` counts 1000 characters and a
  // url one the length of its location. `images` and `tokens` play no part.
  int64_t EstimatedTokens() const;
  // `tokens` when the provider gave a figure, else EstimatedTokens().
  int64_t FuzzyTokens() const { return tokens != 0 ? tokens : EstimatedTokens(); }

  friend bool operator==(const Message&, const Message&) = default;
};

// A piece of an agent's streamed answer: text and reasoning to append.
struct Delta {
  std::string content{};
  std::string reasoning{};

  friend bool operator==(const Delta&, const Delta&) = default;
};

// JSON forms. ToJSON writes the fields in declaration order, leaving out the
// empty ones except `role`, `type` and `time` (a zero time is written as
// "0001-01-01T00:00:00Z"); times are RFC 3339 with up to nine fraction digits
// and the zone offset. Encode the result with korvanth::EncodeJSON.
//
// FromJSON fills `out` from an object the way the history file is read back:
// keys match case-insensitively, unknown keys are ignored, `null` leaves a
// field as it was (and empties a list or an optional record). On a value of
// the wrong type it fails with a "json: cannot unmarshal ..." error; `out` may
// then be partly filled.
nlohmann::ordered_json ToJSON(const ImageContent& image);
nlohmann::ordered_json ToJSON(const ToolCall& call);
nlohmann::ordered_json ToJSON(const ReasoningBlock& block);
nlohmann::ordered_json ToJSON(const ToolResult& result);
nlohmann::ordered_json ToJSON(const Message& message);
nlohmann::ordered_json ToJSON(const Delta& delta);
Status FromJSON(const nlohmann::json& value, ImageContent& out);
Status FromJSON(const nlohmann::json& value, ToolCall& out);
Status FromJSON(const nlohmann::json& value, ReasoningBlock& out);
Status FromJSON(const nlohmann::json& value, ToolResult& out);
Status FromJSON(const nlohmann::json& value, Message& out);
Status FromJSON(const nlohmann::json& value, Delta& out);

// The compact history-file line of a message (no final newline), with `<`,
// `>` and `&` escaped as \u003c, \u003e, \u0026.
std::string EncodeMessage(const Message& message);
// Parses one history-file line. Fails on text that is not one JSON object or
// on a field of the wrong type. For many lines use a MessageDecoder.
Result<Message> DecodeMessage(std::string_view line);

// Decodes history lines, keeping its parser's buffers from one line to the
// next. The result and its errors are DecodeMessage's: lines are read with
// simdjson, and the few it cannot read as nlohmann would (invalid UTF-8,
// numbers past 64 bits or written as floats, keys differing from a field's
// name only in case, values of the wrong type) are handed to
// DecodeMessageReference. Not safe for concurrent use.
class MessageDecoder {
 public:
  MessageDecoder();
  ~MessageDecoder();
  MessageDecoder(const MessageDecoder&) = delete;
  MessageDecoder& operator=(const MessageDecoder&) = delete;

  Result<Message> Decode(std::string_view line);
  // The same into `out`, which must be a fresh Message; on failure `out` is
  // a fresh Message again.
  Status Decode(std::string_view line, Message& out);
  // The same for a line that lies inside `file`, the whole text it was read
  // from: the bytes after the line spare the parser a copy of it.
  Status Decode(std::string_view line, std::string_view file, Message& out);

 private:
  std::unique_ptr<util::fastjson::Parser> parser_;
};

// The nlohmann decoder of a line, the reference the fast path is held to.
Result<Message> DecodeMessageReference(std::string_view line);

// Reads a time stamp field: a missing key or null leaves `out` as it was; a
// value that is not an RFC 3339 text fails.
Status ReadTimeField(const nlohmann::json& object, std::string_view key, Time& out);
// Reads a map of texts to texts: null empties it; a value that is not an
// object of texts fails.
Status ReadTextMapField(const nlohmann::json& object, std::string_view key,
                        std::map<std::string, std::string>& out);

}  // namespace korvanth::core::types

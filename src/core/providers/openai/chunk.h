// The records of a chat-completions answer as the server sends them: the
// chunks of a streamed answer and the whole answer of a call without
// streaming.
//
// The readers are lenient the way servers need them to be: a field of an
// unexpected type is treated as absent, and keys this reader does not know
// are kept as JSON text, because compatible servers put their reasoning in
// keys of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::core::providers::openai {

// One piece of a tool call in a streamed delta. Servers send the call's id
// and name on its first piece only (some repeat the id on every piece); the
// index says which of the answer's calls the piece belongs to.
struct ToolCallFragment {
  std::optional<int64_t> index{};
  std::string id{};
  std::string name{};
  std::string arguments{};

  friend bool operator==(const ToolCallFragment&, const ToolCallFragment&) = default;
};

// A key of a delta object that is not one of the mapped fields.
struct ExtraField {
  std::string raw{};  // the value as compact JSON text
  bool null = false;  // the value is JSON null

  friend bool operator==(const ExtraField&, const ExtraField&) = default;
};

// A delta object kept as JSON text, for the readers of thinking.h that take
// its reasoning keys from text: what ParseChunkReference reads before it
// decodes them.
struct RawDelta {
  // Every key other than "content", "role", "refusal", "tool_calls" and
  // "function_call", by name.
  std::map<std::string, ExtraField> extra_fields{};
  // The whole delta object as JSON text.
  std::string raw_json{};
};

// The reasoning keys compatible servers put in a delta, read the way the
// Delta... readers of thinking.h read them from a delta's raw JSON.
struct DeltaReasoning {
  std::vector<std::string> details{};  // "reasoning_details", as DeltaReasoningDetails
  std::string content{};               // "reasoning_content" when it is a string
  std::string reasoning{};             // "reasoning" when it is a string
  std::string signature{};             // "reasoning_content_signature" when a string

  friend bool operator==(const DeltaReasoning&, const DeltaReasoning&) = default;
};

// The "delta" object of one choice of a streamed chunk: only what the
// streaming call reads, so a chunk of text costs little more than its text.
struct ChunkDelta {
  std::string content{};
  std::vector<ToolCallFragment> tool_calls{};
  DeltaReasoning reasoning{};
};

struct ChunkChoice {
  ChunkDelta delta{};
  std::string finish_reason{};
};

// Token use as the server reports it; absent fields are 0.
struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cached_tokens = 0;  // usage.prompt_tokens_details.cached_tokens

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Chunk {
  std::vector<ChunkChoice> choices{};
  std::optional<Usage> usage{};  // absent or null in all chunks but the last
};

// Parses the data of one streamed event. Fails when the data is not a JSON
// object, and with "received error while streaming: <error JSON>" when the
// server reports an error inside the stream.
// Reads with simdjson; a text simdjson refuses (bad syntax, invalid UTF-8,
// numbers past 64 bits, deep nesting) or that carries an error goes to
// ParseChunkReference, so the result is the same but for the two text forms.
Result<Chunk> ParseChunk(std::string_view data);
// The nlohmann decoder ParseChunk is held to.
Result<Chunk> ParseChunkReference(std::string_view data);

// The whole answer of a call without streaming: the "message.content" of each
// choice, in order (empty for null content).
struct ChatCompletion {
  std::vector<std::string> choice_contents{};
  std::optional<Usage> usage{};
};

// Parses a non-streamed answer. Fails when the body is not a JSON object.
Result<ChatCompletion> ParseCompletion(std::string_view body);

}  // namespace korvanth::core::providers::openai

// Replies of the OpenAI Chat Completions API for the fake model server, byte
// for byte as that API sends them: streamed answers as server-sent events
// ("data: <chunk JSON>" lines, each chunk flushed on its own, ended by
// "data: [DONE]"), whole answers and error bodies.
//
//   server->Push(openai::Stream({openai::RoleChunk(), openai::ContentChunk("Hi"),
//                                openai::FinishChunk("stop"), openai::UsageChunk({10, 2})}));
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_model_server.h"

namespace korvanth::testing::openai {

struct Usage {
  int prompt_tokens = 0;
  int completion_tokens = 0;
  int cached_tokens = 0;  // prompt_tokens_details.cached_tokens
};

// One piece of a streamed tool call: the first piece of a call has the id
// and the name, later pieces only the index and more argument text.
struct ToolCallPiece {
  int index = 0;
  std::string id = {};
  std::string name = {};
  std::string arguments = {};
};

// A "chat.completion.chunk" object whose one choice carries `delta`, with
// "usage": null as the API sends it when usage is asked for.
nlohmann::ordered_json DeltaChunk(nlohmann::ordered_json delta,
                                  const nlohmann::ordered_json& finish_reason = nullptr);
// The first chunk: role "assistant", empty content.
nlohmann::ordered_json RoleChunk();
nlohmann::ordered_json ContentChunk(std::string_view text);
nlohmann::ordered_json ToolCallChunk(const std::vector<ToolCallPiece>& pieces);
// An empty delta with the finish reason ("stop", "tool_calls", ...).
nlohmann::ordered_json FinishChunk(std::string_view reason);
// The last chunk: no choices, the usage of the whole answer.
nlohmann::ordered_json UsageChunk(const Usage& usage);

// "data: <compact JSON>\n\n".
std::string FormatChunk(const nlohmann::ordered_json& chunk);
inline constexpr std::string_view kDone = "data: [DONE]\n\n";

// A 200 event stream of the chunks, each flushed on its own, then [DONE]
// unless `done` is false.
Reply Stream(const std::vector<nlohmann::ordered_json>& chunks, bool done = true);
// A whole streamed text answer: role chunk, one chunk per piece, finish
// "stop", usage.
std::vector<nlohmann::ordered_json> TextAnswer(const std::vector<std::string>& pieces,
                                               const Usage& usage = {.prompt_tokens = 25,
                                                                     .completion_tokens = 1});

// The non-streamed answer with one choice whose message has the content.
Reply Completion(std::string_view content,
                 const Usage& usage = {.prompt_tokens = 25, .completion_tokens = 1});
// A non-streamed answer without choices.
Reply EmptyCompletion();
// An API error answer: {"error":{"message","type","param":null,"code"}}; an
// empty code is written as null.
Reply APIError(int status, std::string_view type, std::string_view message,
               std::string_view code = "");

}  // namespace korvanth::testing::openai

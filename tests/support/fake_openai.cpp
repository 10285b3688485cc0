/*
 * Builds chat completion answers in the OpenAI wire format as JSON values and turns them into
 * Reply objects for the fake server. Streamed answers start from chunk builders that share
 * ChunkEnvelope; Stream then writes the chunks as server-sent events, one step apiece. Whole
 * answers and errors go through JSONReply instead. The functions keep no state, so a test may
 * reorder, drop or repeat chunks before passing them to Stream.
 */
#include "tests/support/fake_openai.h"

#include <fmt/format.h>

namespace korvanth::testing::openai {
namespace {

using nlohmann::ordered_json;

// Fixed values keep the output the same from run to run, and the shared id marks the chunks of a
// stream as one completion.
constexpr std::string_view kID = "chatcmpl-fake";
constexpr std::string_view kModel = "gpt-test";
constexpr int kCreated = 1767225600;

// The total is derived: 10 prompt and 5 completion tokens give 15. Cached tokens are a part of the
// prompt count, so they are not added again.
ordered_json UsageJSON(const Usage& u) {
  return ordered_json{
      {"prompt_tokens", u.prompt_tokens},
      {"completion_tokens", u.completion_tokens},
      {"total_tokens", u.prompt_tokens + u.completion_tokens},
      {"prompt_tokens_details", {{"cached_tokens", u.cached_tokens}, {"audio_tokens", 0}}},
      {"completion_tokens_details",
       {{"reasoning_tokens", 0},
        {"audio_tokens", 0},
        {"accepted_prediction_tokens", 0},
        {"rejected_prediction_tokens", 0}}}};
}

// usage is present but null here; UsageChunk is the builder that replaces it.
ordered_json ChunkEnvelope(ordered_json choices) {
  return ordered_json{{"id", kID},
                      {"object", "chat.completion.chunk"},
                      {"created", kCreated},
                      {"model", kModel},
                      {"service_tier", "default"},
                      {"system_fingerprint", "fp_fake"},
                      {"choices", std::move(choices)},
                      {"usage", nullptr}};
}

}  // namespace

// finish_reason is a JSON value rather than a string so that it can be null while the answer is
// still going on.
ordered_json DeltaChunk(ordered_json delta, const ordered_json& finish_reason) {
  ordered_json choice{{"index", 0},
                      {"delta", std::move(delta)},
                      {"logprobs", nullptr},
                      {"finish_reason", finish_reason}};
  return ChunkEnvelope(ordered_json::array({std::move(choice)}));
}

ordered_json RoleChunk() {
  return DeltaChunk({{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}});
}

ordered_json ContentChunk(std::string_view text) { return DeltaChunk({{"content", text}}); }

// A piece with an id opens a call and carries its type and name; one without an id carries just
// index and arguments, and its name is ignored. The client joins pieces by index, so a later piece
// must repeat the index of the call it continues.
ordered_json ToolCallChunk(const std::vector<ToolCallPiece>& pieces) {
  ordered_json calls = ordered_json::array();
  for (const ToolCallPiece& p : pieces) {
    ordered_json call{{"index", p.index}};
    ordered_json function{{"arguments", p.arguments}};
    if (!p.id.empty()) {
      call["id"] = p.id;
      call["type"] = "function";
      // Rebuilt rather than extended, because ordered_json keeps insertion order and name has to
      // come before arguments.
      function = ordered_json{{"name", p.name}, {"arguments", p.arguments}};
    }
    call["function"] = std::move(function);
    calls.push_back(std::move(call));
  }
  return DeltaChunk({{"tool_calls", std::move(calls)}});
}

ordered_json FinishChunk(std::string_view reason) {
  return DeltaChunk(ordered_json::object(), reason);
}

// Carries token counts with an empty choices array, so a client must not assume that a first
// choice exists.
ordered_json UsageChunk(const Usage& usage) {
  ordered_json chunk = ChunkEnvelope(ordered_json::array());
  chunk["usage"] = UsageJSON(usage);
  return chunk;
}

std::string FormatChunk(const ordered_json& chunk) {
  return fmt::format("data: {}\n\n", chunk.dump());
}

Reply Stream(const std::vector<ordered_json>& chunks, bool done) {
  Reply reply;
  reply.Header("Content-Type", "text/event-stream; charset=utf-8")
      .Header("Cache-Control", "no-cache")
      .Header("x-request-id", "req_fake");
  for (const ordered_json& chunk : chunks) reply.Bytes(FormatChunk(chunk));
  // Passing done as false leaves out the end marker, which lets a test see how a client takes a
  // stream that ends without it.
  if (done) reply.Bytes(std::string(kDone));
  return reply;
}

// Two pieces give five chunks: the role, two of content, the finish reason and the usage. The end
// marker is not among them; Stream adds it.
std::vector<ordered_json> TextAnswer(const std::vector<std::string>& pieces, const Usage& usage) {
  std::vector<ordered_json> chunks{RoleChunk()};
  for (const std::string& piece : pieces) chunks.push_back(ContentChunk(piece));
  chunks.push_back(FinishChunk("stop"));
  chunks.push_back(UsageChunk(usage));
  return chunks;
}

Reply Completion(std::string_view content, const Usage& usage) {
  ordered_json message{{"role", "assistant"},
                       {"content", content},
                       {"refusal", nullptr},
                       {"annotations", ordered_json::array()}};
  ordered_json choice{{"index", 0},
                      {"message", std::move(message)},
                      {"logprobs", nullptr},
                      {"finish_reason", "stop"}};
  ordered_json body{{"id", kID},
                    {"object", "chat.completion"},
                    {"created", kCreated},
                    {"model", kModel},
                    {"choices", ordered_json::array({std::move(choice)})},
                    {"usage", UsageJSON(usage)},
                    {"service_tier", "default"},
                    {"system_fingerprint", "fp_fake"}};
  return JSONReply(200, body);
}

// A successful status with no choices at all, for testing clients that read the first one.
Reply EmptyCompletion() {
  ordered_json body{
      {"id", kID},       {"object", "chat.completion"},      {"created", kCreated},
      {"model", kModel}, {"choices", ordered_json::array()}, {"usage", UsageJSON({})}};
  return JSONReply(200, body);
}

// An empty code is sent as null, not as an empty string.
Reply APIError(int status, std::string_view type, std::string_view message, std::string_view code) {
  ordered_json error{{"message", message},
                     {"type", type},
                     {"param", nullptr},
                     {"code", code.empty() ? ordered_json(nullptr) : ordered_json(code)}};
  return JSONReply(status, ordered_json{{"error", std::move(error)}});
}

}  // namespace korvanth::testing::openai

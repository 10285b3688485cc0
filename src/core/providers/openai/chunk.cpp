#include "core/providers/openai/chunk.h"

#include <fmt/format.h>

#include <array>

#include "util/json.h"

namespace korvanth::core::providers::openai {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kMappedDeltaKeys = {"content", "role", "refusal",
                                                              "tool_calls", "function_call"};

std::string Text(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Count(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

std::string Compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Usage> ReadUsage(const json& object) {
  auto it = object.find("usage");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  Usage usage{.prompt_tokens = Count(*it, "prompt_tokens"),
              .completion_tokens = Count(*it, "completion_tokens"),
              .total_tokens = Count(*it, "total_tokens")};
  if (auto details = it->find("prompt_tokens_details");
      details != it->end() && details->is_object()) {
    usage.cached_tokens = Count(*details, "cached_tokens");
  }
  return usage;
}

ToolCallFragment ReadFragment(const json& piece) {
  ToolCallFragment fragment;
  if (auto index = piece.find("index"); index != piece.end() && index->is_number_integer()) {
    fragment.index = index->get<int64_t>();
  }
  fragment.id = Text(piece, "id");
  if (auto function = piece.find("function"); function != piece.end() && function->is_object()) {
    fragment.name = Text(*function, "name");
    fragment.arguments = Text(*function, "arguments");
  }
  return fragment;
}

ChunkDelta ReadDelta(const json& delta) {
  ChunkDelta out;
  if (!delta.is_object()) return out;
  out.raw_json = Compact(delta);
  out.content = Text(delta, "content");
  if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
    for (const json& piece : *calls) {
      if (piece.is_object()) out.tool_calls.push_back(ReadFragment(piece));
    }
  }
  for (const auto& [key, value] : delta.items()) {
    bool mapped = false;
    for (std::string_view known : kMappedDeltaKeys) mapped = mapped || key == known;
    if (!mapped) out.extra_fields[key] = ExtraField{.raw = Compact(value), .null = value.is_null()};
  }
  return out;
}

}  // namespace

Result<Chunk> ParseChunk(std::string_view data) {
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(data));
  if (!value.is_object()) return Fail("chat completion chunk is not a JSON object");
  if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
    return Fail(fmt::format("received error while streaming: {}", Compact(*error)));
  }
  Chunk chunk;
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    for (const json& choice : *choices) {
      if (!choice.is_object()) continue;
      ChunkChoice c;
      if (auto delta = choice.find("delta"); delta != choice.end()) c.delta = ReadDelta(*delta);
      c.finish_reason = Text(choice, "finish_reason");
      chunk.choices.push_back(std::move(c));
    }
  }
  chunk.usage = ReadUsage(value);
  return chunk;
}

Result<ChatCompletion> ParseCompletion(std::string_view body) {
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(body));
  if (!value.is_object()) return Fail("chat completion is not a JSON object");
  ChatCompletion completion;
  if (auto choices = value.find("choices"); choices != value.end() && choices->is_array()) {
    for (const json& choice : *choices) {
      std::string content;
      if (choice.is_object()) {
        if (auto message = choice.find("message");
            message != choice.end() && message->is_object()) {
          content = Text(*message, "content");
        }
      }
      completion.choice_contents.push_back(std::move(content));
    }
  }
  completion.usage = ReadUsage(value);
  return completion;
}

}  // namespace korvanth::core::providers::openai

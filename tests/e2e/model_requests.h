// Reading what the executable sent to the loopback model: the texts of the
// messages in a request body, as the end-to-end tests compare them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace korvanth::e2e {

// The text of a message's content, whether a plain string or an array of
// blocks (every text and tool-result text joined).
inline std::string ContentText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (block.contains("text") && block["text"].is_string()) out += block["text"].get<std::string>();
    if (block.contains("content")) out += ContentText(block["content"]);
  }
  return out;
}

// The last message of a request body, as text ("" when there is none).
inline std::string LastMessageText(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array() ||
      j["messages"].empty()) {
    return "";
  }
  return ContentText(j["messages"].back()["content"]);
}

}  // namespace korvanth::e2e

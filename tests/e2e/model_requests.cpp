#include "tests/e2e/model_requests.h"

#include <nlohmann/json.hpp>

namespace korvanth::e2e {
namespace {

// The text of a message's content, whether a plain string or an array of
// blocks (every text and tool-result text joined).
std::string ContentText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (block.contains("text") && block["text"].is_string())
      out += block["text"].get<std::string>();
    if (block.contains("content")) out += ContentText(block["content"]);
  }
  return out;
}

}  // namespace

std::string AllMessagesText(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string out;
  if (!j.is_object()) return out;
  for (const auto& m : j.value("messages", nlohmann::json::array())) {
    if (m.contains("content")) out += ContentText(m["content"]) + "\n";
  }
  return out;
}

// The last message of a request body, as text ("" when there is none).
std::string LastMessageText(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array() ||
      j["messages"].empty()) {
    return "";
  }
  return ContentText(j["messages"].back()["content"]);
}

}  // namespace korvanth::e2e

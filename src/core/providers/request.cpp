#include "core/providers/request.h"

#include <algorithm>
#include <utility>

namespace korvanth::core::providers {

void Request::AppendHistory(std::vector<types::Message> messages) {
  history_.insert(history_.end(), std::make_move_iterator(messages.begin()),
                  std::make_move_iterator(messages.end()));
}

void Request::AppendSystemPrompt(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (!text.empty()) system_prompts_.push_back(text);
  }
}

void Request::AppendToolDefines(const std::vector<ToolDefinePtr>& defines) {
  for (const ToolDefinePtr& define : defines) {
    if (define == nullptr) continue;
    std::string name = define->GetName();
    auto same = std::find_if(tools_.begin(), tools_.end(),
                             [&](const ToolDefinePtr& t) { return t->GetName() == name; });
    if (same != tools_.end()) {
      *same = define;
    } else {
      tools_.push_back(define);
    }
  }
}

std::vector<types::Message> Request::Messages() const {
  std::vector<types::Message> messages;
  std::string system = SystemPrompt();
  messages.reserve(history_.size() + (system.empty() ? 0 : 1));
  if (!system.empty()) {
    messages.push_back(types::Message{.role = types::kRoleSystem, .content = std::move(system)});
  }
  messages.insert(messages.end(), history_.begin(), history_.end());
  return messages;
}

void Request::SetSystemPrompt(std::string_view text) {
  system_prompts_.clear();
  if (!text.empty()) system_prompts_.emplace_back(text);
}

void Request::SetToolDefines(const std::vector<ToolDefinePtr>& defines) {
  tools_.clear();
  for (const ToolDefinePtr& define : defines) {
    if (define == nullptr) continue;
    std::string name = define->GetName();
    bool seen = std::any_of(tools_.begin(), tools_.end(),
                            [&](const ToolDefinePtr& t) { return t->GetName() == name; });
    if (!seen) tools_.push_back(define);
  }
}

std::string Request::SystemPrompt() const {
  std::string joined;
  for (const std::string& part : system_prompts_) {
    joined += part;
    joined += "\n\n";
  }
  return joined;
}

Request NewRequest(std::string_view system_prompt, std::vector<types::Message> history,
                   const std::vector<ToolDefinePtr>& tools) {
  Request request;
  request.SetSystemPrompt(system_prompt);
  request.SetHistory(std::move(history));
  request.SetToolDefines(tools);
  return request;
}

Request NewPromptRequest(std::string prompt) {
  Request request;
  request.SetHistory({types::Message{.role = types::kRoleUser, .content = std::move(prompt)}});
  return request;
}

}  // namespace korvanth::core::providers

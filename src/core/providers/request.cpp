/*
 * Builds a model request and produces the message list to send from it. The setters replace a part
 * and the appenders add to it; for system texts and tools both keep the rules that no stored text
 * is empty and no stored tool is null or repeats a name. The history sits behind a pointer to a
 * const list, so a change swaps in another list and leaves the old one to its other holders.
 */
#include "core/providers/request.h"

#include <algorithm>
#include <utility>

namespace korvanth::core::providers {

const std::vector<types::Message>& Request::History() const {
  // Gives a null history a list to refer to, so callers need no null check. For a non-null one,
  // the reference lasts only while some holder keeps that list.
  static const std::vector<types::Message> empty;
  return history_ ? *history_ : empty;
}

void Request::SetHistory(std::vector<types::Message> history) {
  history_ = std::make_shared<const std::vector<types::Message>>(std::move(history));
}

void Request::AppendHistory(std::vector<types::Message> messages) {
  if (messages.empty()) return;
  // Never in place: the list may be shared with a session or another copy.
  auto grown = std::make_shared<std::vector<types::Message>>();
  grown->reserve(History().size() + messages.size());
  grown->insert(grown->end(), History().begin(), History().end());
  grown->insert(grown->end(), std::make_move_iterator(messages.begin()),
                std::make_move_iterator(messages.end()));
  // The old list is released only here, after its messages were copied; the new ones were moved in
  // behind them.
  history_ = std::move(grown);
}

void Request::AppendSystemPrompt(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // Skipping empty texts lets Messages take an empty SystemPrompt() to mean that there are no
    // parts.
    if (!text.empty()) system_prompts_.push_back(text);
  }
}

void Request::AppendToolDefines(const std::vector<ToolDefinePtr>& defines) {
  for (const ToolDefinePtr& define : defines) {
    if (define == nullptr) continue;
    std::string name = define->GetName();
    auto same = std::find_if(tools_.begin(), tools_.end(),
                             [&](const ToolDefinePtr& t) { return t->GetName() == name; });
    // The later define wins but keeps the earlier place: appending A1, B, A2, where A1 and A2
    // share a name, leaves A2, B. SetToolDefines would leave A1, B.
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
  const std::vector<types::Message>& history = History();
  messages.reserve(history.size() + (system.empty() ? 0 : 1));
  if (!system.empty()) {
    messages.push_back(types::Message{.role = types::kRoleSystem, .content = std::move(system)});
  }
  // Copied, not moved, because other requests may share the history.
  messages.insert(messages.end(), history.begin(), history.end());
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

Request NewRequestSharing(std::string_view system_prompt,
                          std::shared_ptr<const std::vector<types::Message>> history,
                          const std::vector<ToolDefinePtr>& tools) {
  Request request;
  request.SetSystemPrompt(system_prompt);
  // Hands over the pointer alone, where NewRequest wraps its messages in a list of its own.
  request.ShareHistory(std::move(history));
  request.SetToolDefines(tools);
  return request;
}

Request NewPromptRequest(std::string prompt) {
  Request request;
  // With no system prompt set, Messages() returns just this one message.
  request.SetHistory({types::Message{.role = types::kRoleUser, .content = std::move(prompt)}});
  return request;
}

}  // namespace korvanth::core::providers

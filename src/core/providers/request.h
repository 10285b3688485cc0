// The request a model call sends: system prompt parts, tool definitions, the
// conversation and an optional prompt-cache key.
//
// A Request is a value. One thread builds and changes it (the agent's loop
// thread and the hooks that run on it, or the caller of a one-off call); a
// client that needs it after Completion returns keeps its own copy. Tool
// definitions are shared, immutable objects, and so is the history: copying a
// request, or building one from a session's shared history, copies neither;
// a request that changes its history copies the list first when another
// holder shares it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"

namespace korvanth::core::providers {

// The view of a tool that a model sees.
class ToolDefine {
 public:
  virtual ~ToolDefine() = default;
  virtual std::string GetDescription() const = 0;
  virtual std::string GetName() const = 0;
  // The input schema: an object with "type", "properties" and "required".
  virtual nlohmann::json GetParameters() const = 0;
};

using ToolDefinePtr = std::shared_ptr<const ToolDefine>;

class Request {
 public:
  Request() = default;

  // Appends the messages to the history, in the order given.
  void AppendHistory(std::vector<types::Message> messages);
  // Appends each non-empty text to the system prompt parts.
  void AppendSystemPrompt(const std::vector<std::string>& texts);
  // For each define in order: replaces the entry of the same name where it
  // stands, or appends it. Null defines are skipped.
  void AppendToolDefines(const std::vector<ToolDefinePtr>& defines);
  const std::vector<types::Message>& History() const;
  // A new list: a "system" message holding SystemPrompt() (when that is not
  // empty), then a copy of the history.
  std::vector<types::Message> Messages() const;
  const std::string& PromptCacheKey() const { return prompt_cache_key_; }
  void SetHistory(std::vector<types::Message> history);
  // Makes the list the history without copying it (null: an empty history).
  // The list must not change while any holder shares it.
  void ShareHistory(std::shared_ptr<const std::vector<types::Message>> history) {
    history_ = std::move(history);
  }
  void SetPromptCacheKey(std::string key) { prompt_cache_key_ = std::move(key); }
  // A non-empty text becomes the only part; an empty one removes every part.
  void SetSystemPrompt(std::string_view text);
  // Replaces the tools with the given list, keeping only the first define of
  // each name (in the given order). Null defines are skipped.
  void SetToolDefines(const std::vector<ToolDefinePtr>& defines);
  // Every part followed by "\n\n" ("a\n\nb\n\n"); empty when there are none.
  std::string SystemPrompt() const;
  const std::vector<ToolDefinePtr>& ToolDefines() const { return tools_; }

 private:
  std::vector<std::string> system_prompts_;  // never holds an empty text
  std::vector<ToolDefinePtr> tools_;         // names unique, never null
  // Null for an empty history. Shared with copies of the request and with
  // the session it came from; never changed while shared.
  std::shared_ptr<const std::vector<types::Message>> history_;
  std::string prompt_cache_key_;
};

// A request with the system prompt as its only part (none when empty), the
// history unchanged and the tools as SetToolDefines stores them.
Request NewRequest(std::string_view system_prompt, std::vector<types::Message> history,
                   const std::vector<ToolDefinePtr>& tools = {});
// The same with a shared history, which is not copied.
Request NewRequestSharing(std::string_view system_prompt,
                          std::shared_ptr<const std::vector<types::Message>> history,
                          const std::vector<ToolDefinePtr>& tools = {});
// A request whose history is one "user" message holding the prompt (no time
// stamp, no other fields).
Request NewPromptRequest(std::string prompt);

}  // namespace korvanth::core::providers

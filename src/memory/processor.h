// Distilling a finished conversation into memory. The Processor writes the
// conversation into a prompt that tells an agent how to update the daily
// notes, the workspace's MEMORY.md and ENVIRONMENT.md, and lets the agent do
// that work with its own file and shell tools during one turn; the
// Processor itself writes nothing.
//
//   memory::Processor processor(memory::AgentFromCore(agent), memory_dir, workspace_dir);
//   KV_ASSIGN_OR_RETURN(std::string answer, processor.ProcessSession(ctx, data));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/agent.h"
#include "core/agents/api.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::memory {

// What the Processor needs of an agent: one Chat with a message and an
// optional image. The caller reads the returned response to its end.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual core::agents::Response Chat(const Context& ctx, std::string message,
                                      std::optional<core::types::ImageContent> image) = 0;
};

// An Agent over the tool-calling agent: each Chat runs in a new session.
// The agent must not be null.
std::shared_ptr<Agent> AgentFromCore(std::shared_ptr<core::agents::Agent> agent);

// One stored session handed to ProcessSession.
struct SessionData {
  std::string id{};
  Time created_at{};
  std::vector<core::types::Message> messages{};
  int64_t message_count = 0;  // not read here
};

// The conversation as the prompt shows it; each message ends with a blank
// line:
//   USER: <content>
//   ASSISTANT [thinking]: <reasoning>\n  (when there is reasoning)
//   ASSISTANT: <content>                  (when there is content)
//   ASSISTANT TOOL CALL: <name>(<arguments>)   (each on its own line)
//   TOOL RESULT: <content>                (for a message carrying a result)
// Messages of other roles add only the blank line. Texts are copied whole.
std::string FormatConversation(std::span<const core::types::Message> messages);

// The extraction prompt: a fixed template with {session_id},
// {session_created_at} (RFC 3339, whole seconds, in the time's own offset),
// {memory_dir}, {workspace_dir} and last {conversation} replaced wherever
// they occur, so nothing inside the conversation is ever replaced.
std::string BuildPrompt(std::string_view session_id, const Time& created_at,
                        std::string_view conversation, std::string_view memory_dir,
                        std::string_view workspace_dir);

// The template BuildPrompt fills (defined in prompt.cpp).
extern const char kExtractionPrompt[];

class Processor {
 public:
  // `agent` must not be null; the directories are named to the agent.
  Processor(std::shared_ptr<Agent> agent, std::string memory_dir, std::string workspace_dir);

  // Runs one agent turn on the session's prompt and returns the agent's
  // answer text, or "agent chat failed: <cause>" when the turn fails or
  // `ctx` ends first.
  Result<std::string> ProcessSession(const Context& ctx, const SessionData& session) const;

 private:
  std::shared_ptr<Agent> agent_;
  std::string memory_dir_;
  std::string workspace_dir_;
};

}  // namespace korvanth::memory

/*
 * Turns a stored session into one agent turn. ProcessSession flattens the messages to text, fills
 * the extraction template with it, sends the result through the Agent interface and gathers the
 * streamed answer into one string. The formatting functions depend on nothing but their arguments
 * and the template, and CoreAgent fits the core agent's request form to the narrower Chat used
 * here. A Processor's own fields are not changed by processing a session.
 */
#include "memory/processor.h"

#include <utility>

namespace korvanth::memory {
namespace {

namespace types = core::types;

class CoreAgent final : public Agent {
 public:
  explicit CoreAgent(std::shared_ptr<core::agents::Agent> agent) : agent_(std::move(agent)) {}

  core::agents::Response Chat(const Context& ctx, std::string message,
                              std::optional<types::ImageContent> image) override {
    // Fields other than the message and image keep their defaults, so this adapter carries nothing
    // over from an earlier Chat.
    core::agents::Request request;
    request.user_message = std::move(message);
    request.image = std::move(image);
    return agent_->Chat(ctx, std::move(request));
  }

 private:
  std::shared_ptr<core::agents::Agent> agent_;
};

// Leaves the message open; FormatConversation adds the blank line. Reasoning brings its own
// newline, so a message with reasoning alone ends in three.
void AppendAssistant(const types::Message& message, std::string& out) {
  if (!message.reasoning.empty()) {
    out += "ASSISTANT [thinking]: ";
    out += message.reasoning;
    out += '\n';
  }
  if (!message.content.empty()) {
    out += "ASSISTANT: ";
    out += message.content;
  }
  for (size_t i = 0; i < message.tool_calls.size(); ++i) {
    // The first call needs a newline only after content, since otherwise it already stands at the
    // start of a line. Reasoning "r" with calls a and b gives "r\n", then a directly, then a
    // newline and b.
    if (i > 0 || !message.content.empty()) out += '\n';
    const types::ToolCall& call = message.tool_calls[i];
    out += "ASSISTANT TOOL CALL: ";
    out += call.name;
    out += '(';
    out += call.arguments;
    out += ')';
  }
}

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again and cannot loop. The placeholder must not be empty, as an empty one matches at
// every position.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::shared_ptr<Agent> AgentFromCore(std::shared_ptr<core::agents::Agent> agent) {
  return std::make_shared<CoreAgent>(std::move(agent));
}

std::string FormatConversation(std::span<const types::Message> messages) {
  std::string out;
  for (const types::Message& message : messages) {
    if (message.role == types::kRoleUser) {
      out += "USER: ";
      out += message.content;
    } else if (message.role == types::kRoleAssistant) {
      AppendAssistant(message, out);
    } else if (message.role == types::kRoleTool && message.tool_result) {
      out += "TOOL RESULT: ";
      out += message.tool_result->content;
    }
    out += "\n\n";
  }
  return out;
}

std::string BuildPrompt(std::string_view session_id, const Time& created_at,
                        std::string_view conversation, std::string_view memory_dir,
                        std::string_view workspace_dir) {
  // A copy, because ReplaceAll edits its text in place.
  std::string prompt = kExtractionPrompt;
  ReplaceAll(prompt, "{session_id}", session_id);
  ReplaceAll(prompt, "{session_created_at}", created_at.FormatRFC3339());
  ReplaceAll(prompt, "{memory_dir}", memory_dir);
  ReplaceAll(prompt, "{workspace_dir}", workspace_dir);
  ReplaceAll(prompt, "{conversation}", conversation);
  return prompt;
}

Processor::Processor(std::shared_ptr<Agent> agent, std::string memory_dir,
                     std::string workspace_dir)
    : agent_(std::move(agent)),
      memory_dir_(std::move(memory_dir)),
      workspace_dir_(std::move(workspace_dir)) {}

Result<std::string> Processor::ProcessSession(const Context& ctx,
                                              const SessionData& session) const {
  const std::string conversation = FormatConversation(session.messages);
  std::string prompt =
      BuildPrompt(session.id, session.created_at, conversation, memory_dir_, workspace_dir_);
  core::agents::Response response = agent_->Chat(ctx, std::move(prompt), std::nullopt);
  // Reads the stream to its end before looking at the error, since a turn can fail after part of
  // its text has arrived. That partial text is then dropped in favour of the error.
  core::agents::ContentResult answer = core::agents::ReadAllContent(ctx, response);
  if (answer.error) return Fail(Errorf("agent chat failed: {}", *answer.error));
  // A member of a local object is not moved implicitly on return, so without std::move the text
  // would be copied.
  return std::move(answer.text);
}

}  // namespace korvanth::memory

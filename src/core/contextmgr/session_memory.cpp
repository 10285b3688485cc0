/*
 * Turns the newer part of a session's history into a structured memory record by way of a model
 * call. GenerateSessionMemoryRecord picks the messages newer than the last sync, has them written
 * out as a numbered transcript behind fixed instructions and the existing record, and passes the
 * client a schema of the expected answer. The model supplies the content alone; the record's times
 * are set afterwards from the message stamps.
 */
#include "core/contextmgr/session_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/providers/request.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::contextmgr {
namespace {

// The keys named here must agree with RecordSchema and with the record's JSON form, and the limit
// of 8 file paths is repeated in the schema. A test pins the length of the prompt's fixed text, so
// an edit here usually needs that number changed.
constexpr std::string_view kPromptHead =
    "You maintain the running memory of an autonomous agent session. Update it from the history "
    "below. Return a single JSON object and nothing else.\n"
    "\n"
    "JSON schema:\n"
    "{\n"
    "  \"task_objective\": \"string: the primary goal of the session\",\n"
    "  \"current_status\": \"string: where things stand now, 1-2 sentences\",\n"
    "  \"key_decisions\": [\"string: an important decision that was made\"],\n"
    "  \"recent_work\": [\"string: what was done, in order\"],\n"
    "  \"pending_items\": [\"string: a concrete next step or unresolved work item\"],\n"
    "  \"file_references\": [\"string: relevant file paths (max 8)\"],\n"
    "  \"important_context\": \"string: critical context not to lose (constraints, risks, "
    "discoveries)\"\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Return every field; use an empty string or an empty list when nothing is known.\n"
    "- Write recent_work as a narrative timeline of what happened, not just tool names.\n"
    "- Use important_context to capture anything that would be confusing to lose.\n"
    "- Preserve concrete decisions, file paths and unresolved work items.\n"
    "- When an existing session memory is given, merge it with the new information.\n"
    "- Do not wrap the JSON in markdown fences.\n";

constexpr std::string_view kPromptHistoryHeader = "New conversation history since last sync:\n";

// The JSON Schema of the record's content as the model is asked to write it:
// an object of the seven content keys of the record's JSON form (the two
// times are the job's, never the model's), each described as the prompt
// describes it, all required, no other key.
nlohmann::json RecordSchema() {
  auto text = [](std::string_view description) {
    return nlohmann::json{{"type", "string"}, {"description", description}};
  };
  auto texts = [](std::string_view description) {
    // The double braces around the item type matter: nlohmann reads a list of string-keyed pairs
    // as an object, while {"type", "string"} alone would become an array of two strings.
    return nlohmann::json{
        {"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
  };
  nlohmann::json files = texts("Relevant file paths, at most 8.");
  files["maxItems"] = 8;
  return {{"type", "object"},
          {"properties",
           {{"task_objective", text("The primary goal of the session.")},
            {"current_status", text("Where things stand now, in 1-2 sentences.")},
            {"key_decisions", texts("Important decisions that were made.")},
            {"recent_work",
             texts("What was done, in order: a narrative timeline, not just tool names.")},
            {"pending_items", texts("Concrete next steps and unresolved work items.")},
            {"file_references", std::move(files)},
            {"important_context",
             text("Critical context not to lose: constraints, risks, discoveries.")}}},
          {"required",
           {"task_objective", "current_status", "key_decisions", "recent_work", "pending_items",
            "file_references", "important_context"}},
          {"additionalProperties", false}};
}

}  // namespace

// A message without a time stamp never counts as newer, so it does not reach the prompt of
// GenerateSessionMemoryRecord.
bool IsNewerThan(const types::Message& message, const Time& t) {
  return !message.time.IsZero() && message.time.After(t);
}

std::string FormatHistoryForSessionMemory(std::span<const types::Message> messages) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const types::Message& m = messages[i];
    // Counts positions, not lines: a message that yields no line still uses up its number, and an
    // assistant's text and all its tool calls share one.
    const std::size_t n = i + 1;
    if (m.role == types::kRoleTool) {
      if (m.tool_result)
        lines.push_back(fmt::format("[ToolResult {}] {}", n, m.tool_result->content));
    } else if (m.role == types::kRoleUser) {
      lines.push_back(fmt::format("[User {}] {}", n, m.content));
    } else if (m.role == types::kRoleAgent) {
      lines.push_back(fmt::format("[Agent {}] {}", n, m.content));
    } else if (m.role == types::kRoleAssistant) {
      // A message that only calls tools gets no empty text line.
      if (!m.content.empty()) lines.push_back(fmt::format("[Assistant {}] {}", n, m.content));
      for (const types::ToolCall& call : m.tool_calls) {
        lines.push_back(fmt::format("[ToolCall {}] {}({})", n, call.name, call.arguments));
      }
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string SessionMemoryPrompt(std::span<const types::Message> new_messages,
                                const std::optional<SessionMemoryRecord>& existing) {
  std::string prompt(kPromptHead);
  prompt += "\n";
  // A record with no content is treated like none, which spares the model an empty block to merge.
  if (existing && !existing->IsZero()) {
    prompt += fmt::format("Existing session memory (update and extend this):\n{}\n\n",
                          EncodeJSON(ToJSON(*existing)));
  }
  prompt += kPromptHistoryHeader;
  prompt += FormatHistoryForSessionMemory(new_messages);
  return prompt;
}

// Goes by position, not by the largest stamp: for stamps 300, 200 and none it gives 200.
Time LastMessageTime(std::span<const types::Message> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->time.IsZero()) return it->time;
  }
  return Time::Now();
}

std::optional<SessionMemoryRecord> GenerateSessionMemoryRecord(
    const Context& ctx, providers::Client& client, std::span<const types::Message> messages,
    const std::optional<SessionMemoryRecord>& existing, const Time& sync_after) {
  if (messages.empty()) return std::nullopt;
  std::vector<types::Message> fresh;
  Time newest;
  for (const types::Message& m : messages) {
    if (IsNewerThan(m, sync_after)) fresh.push_back(m);
    // Taken over all messages, not just the fresh ones, so it is the largest stamp wherever it
    // stands.
    if (m.time.After(newest)) newest = m.time;
  }
  // Nothing to add means no model call, and the existing record keeps its own times.
  if (fresh.empty()) return existing;

  const providers::Request request =
      providers::NewPromptRequest(SessionMemoryPrompt(fresh, existing));
  // Declared before the target, which holds a pointer to it and fills it during the call.
  SessionMemoryRecord record;
  // The schema goes with the target: a client puts it in its prompt, so
  // that a model is told the shape it must answer in.
  providers::RecordTarget<SessionMemoryRecord> target(
      &record,
      [](const nlohmann::json& object, SessionMemoryRecord& out) { return FromJSON(object, out); },
      RecordSchema());
  // A failed call or blank answer gives nullopt, not `existing`, so a caller that wants to keep
  // its old record must hold on to it.
  if (!client.StructuredPredict(ctx, request, &target) || record.IsZero()) return std::nullopt;
  // Set after the call so that times written by the model are overwritten.
  record.generated_at = newest;
  record.last_sync_at = LastMessageTime(messages);
  return record;
}

}  // namespace korvanth::core::contextmgr

#include "core/contextmgr/session_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/providers/request.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::contextmgr {
namespace {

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

nlohmann::ordered_json ListJSON(const TextList& list) {
  if (!list) return nullptr;
  return *list;
}

// Go's decoding of a []string field: a missing key leaves it, null makes it
// nil, a list replaces it.
Status ReadList(const nlohmann::json& object, std::string_view key, TextList& out) {
  const nlohmann::json* member = FindKeyFold(object, key);
  if (member == nullptr) return {};
  if (member->is_null()) {
    out.reset();
    return {};
  }
  std::vector<std::string> items;
  KV_RETURN_IF_ERROR(ReadField(object, key, items));
  out = std::move(items);
  return {};
}

bool Filled(const TextList& list) { return list && !list->empty(); }

void AppendItems(std::string& out, std::string_view title, const TextList& list) {
  if (!Filled(list)) return;
  out += fmt::format("{}:\n", title);
  for (const std::string& item : *list) out += fmt::format("- {}\n", item);
}

}  // namespace

bool SessionMemoryRecord::IsZero() const {
  return TrimSpace(task_objective).empty() && TrimSpace(current_status).empty() &&
         TrimSpace(important_ctx).empty() && !Filled(key_decisions) && !Filled(recent_work) &&
         !Filled(pending_items) && !Filled(file_references);
}

types::Message SessionMemoryRecord::ToMessage() const {
  std::string text = "<session_memory>\n";
  if (!task_objective.empty()) text += fmt::format("task_objective: {}\n", task_objective);
  if (!current_status.empty()) text += fmt::format("current_status: {}\n", current_status);
  AppendItems(text, "key_decisions", key_decisions);
  AppendItems(text, "recent_work", recent_work);
  AppendItems(text, "pending_items", pending_items);
  if (Filled(file_references)) {
    text += fmt::format("file_references: {}\n", fmt::join(*file_references, ", "));
  }
  if (!important_ctx.empty()) text += fmt::format("important_context: {}\n", important_ctx);
  text += "</session_memory>";
  return types::Message{.role = types::kRoleAgent, .content = TrimSpace(text)};
}

nlohmann::ordered_json ToJSON(const SessionMemoryRecord& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["generated_at"] = record.generated_at.FormatRFC3339Nano();
  j["last_sync_at"] = record.last_sync_at.FormatRFC3339Nano();
  j["task_objective"] = record.task_objective;
  j["current_status"] = record.current_status;
  j["key_decisions"] = ListJSON(record.key_decisions);
  j["recent_work"] = ListJSON(record.recent_work);
  j["pending_items"] = ListJSON(record.pending_items);
  j["file_references"] = ListJSON(record.file_references);
  j["important_context"] = record.important_ctx;
  return j;
}

Status FromJSON(const nlohmann::json& value, SessionMemoryRecord& out) {
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into session memory record", value.type_name()));
  }
  KV_RETURN_IF_ERROR(types::ReadTimeField(value, "generated_at", out.generated_at));
  KV_RETURN_IF_ERROR(types::ReadTimeField(value, "last_sync_at", out.last_sync_at));
  KV_RETURN_IF_ERROR(ReadField(value, "task_objective", out.task_objective));
  KV_RETURN_IF_ERROR(ReadField(value, "current_status", out.current_status));
  KV_RETURN_IF_ERROR(ReadList(value, "key_decisions", out.key_decisions));
  KV_RETURN_IF_ERROR(ReadList(value, "recent_work", out.recent_work));
  KV_RETURN_IF_ERROR(ReadList(value, "pending_items", out.pending_items));
  KV_RETURN_IF_ERROR(ReadList(value, "file_references", out.file_references));
  KV_RETURN_IF_ERROR(ReadField(value, "important_context", out.important_ctx));
  return {};
}

bool IsNewerThan(const types::Message& message, const Time& t) {
  return !message.time.IsZero() && message.time.After(t);
}

std::string FormatHistoryForSessionMemory(std::span<const types::Message> messages) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const types::Message& m = messages[i];
    const std::size_t n = i + 1;
    if (m.role == types::kRoleTool) {
      if (m.tool_result)
        lines.push_back(fmt::format("[ToolResult {}] {}", n, m.tool_result->content));
    } else if (m.role == types::kRoleUser) {
      lines.push_back(fmt::format("[User {}] {}", n, m.content));
    } else if (m.role == types::kRoleAgent) {
      lines.push_back(fmt::format("[Agent {}] {}", n, m.content));
    } else if (m.role == types::kRoleAssistant) {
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
  if (existing && !existing->IsZero()) {
    prompt += fmt::format("Existing session memory (update and extend this):\n{}\n\n",
                          EncodeJSON(ToJSON(*existing)));
  }
  prompt += kPromptHistoryHeader;
  prompt += FormatHistoryForSessionMemory(new_messages);
  return prompt;
}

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
    if (m.time.After(newest)) newest = m.time;
  }
  if (fresh.empty()) return existing;

  const providers::Request request =
      providers::NewPromptRequest(SessionMemoryPrompt(fresh, existing));
  SessionMemoryRecord record;
  providers::RecordTarget<SessionMemoryRecord> target(
      &record,
      [](const nlohmann::json& object, SessionMemoryRecord& out) { return FromJSON(object, out); });
  if (!client.StructuredPredict(ctx, request, &target) || record.IsZero()) return std::nullopt;
  record.generated_at = newest;
  record.last_sync_at = LastMessageTime(messages);
  return record;
}

}  // namespace korvanth::core::contextmgr

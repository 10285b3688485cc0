/*
 * Converts a session memory record to prompt text and to JSON, and reads the JSON back. ToJSON and
 * FromJSON name the same nine keys, so a key changed in one must change in the other. Through
 * ListJSON and ReadList a list that was never filled stays distinct from an empty one on the way
 * out and back, while IsZero and ToMessage treat the two alike through Filled.
 */
#include "core/session/memory_record.h"

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::session {
namespace {

// The nullptr becomes JSON null, which ReadList turns back into nullopt; an empty vector becomes
// [] and comes back as an empty vector.
nlohmann::ordered_json ListJSON(const TextList& list) {
  if (!list) return nullptr;
  return *list;
}

// A missing key leaves the list as it was, null empties it to "never
// filled", a list replaces it.
Status ReadList(const nlohmann::json& object, std::string_view key, TextList& out) {
  // Looked up separately from ReadField because a missing key and a null need different outcomes
  // here.
  const nlohmann::json* member = FindKeyFold(object, key);
  if (member == nullptr) return {};
  if (member->is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a value that fails to parse leaves `out` with its old list.
  std::vector<std::string> items;
  KV_RETURN_IF_ERROR(ReadField(object, key, items));
  out = std::move(items);
  return {};
}

bool Filled(const TextList& list) { return list && !list->empty(); }

// For the title "recent_work" and the items a and b this adds "recent_work:\n- a\n- b\n"; an
// unfilled list adds nothing, not even its title.
void AppendItems(std::string& out, std::string_view title, const TextList& list) {
  if (!Filled(list)) return;
  out += fmt::format("{}:\n", title);
  for (const std::string& item : *list) out += fmt::format("- {}\n", item);
}

}  // namespace

// Texts are trimmed before the test, so a record holding only spaces or newlines counts as zero,
// whereas ToMessage skips a text only when it has no characters at all.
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
  // Unlike the other lists, these share one line: a.cpp and b.cpp give "file_references: a.cpp,
  // b.cpp".
  if (Filled(file_references)) {
    text += fmt::format("file_references: {}\n", fmt::join(*file_references, ", "));
  }
  if (!important_ctx.empty()) text += fmt::format("important_context: {}\n", important_ctx);
  text += "</session_memory>";
  return types::Message{.role = types::kRoleAgent, .content = TrimSpace(text)};
}

nlohmann::ordered_json ToJSON(const SessionMemoryRecord& record) {
  // An ordered_json object keeps insertion order, so the order of the assignments below is the
  // order of the keys in the output.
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
  // Each read returns at the first failure with the earlier fields already written: a bad
  // key_decisions leaves both times and the first two texts updated. A caller that needs all or
  // nothing should read into a fresh record.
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

}  // namespace korvanth::core::session

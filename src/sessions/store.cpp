/*
 * Checks names by their form alone, without looking at the disk, and converts SessionMeta to and
 * from JSON. ToJSON and FromJSON must agree on the key names: a key changed in one alone would no
 * longer carry its field through a write and a read.
 */
#include "sessions/store.h"

#include <fmt/format.h>

#include "core/types/message.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::sessions {

using nlohmann::json;
using nlohmann::ordered_json;

// Callers use this to choose between making a session and reporting the error, so a kind added
// here makes more failures count as absence.
bool IsNotExist(const Error& err) { return err.Is(kErrSessionNotFound) || err.Is(kErrNotExist); }

Status ValidateID(std::string_view id, std::string_view what) {
  // The identifier is one directory name below the base directory; anything
  // else would let a command-line argument reach (or remove) other files.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Fail(Error(kErrInvalidName, fmt::format("invalid {} {}", what, Quote(id))));
  }
  return {};
}

Status ValidateAlias(std::string_view alias) {
  if (alias.empty()) return {};
  return ValidateID(alias, "session alias");
}

ordered_json ToJSON(const SessionMeta& meta) {
  ordered_json out = ordered_json::object();
  out["id"] = meta.id;
  if (!meta.alias.empty()) out["alias"] = meta.alias;
  if (!meta.project.empty()) out["project"] = meta.project;
  // Written even when false, as message_count is when 0; only empty strings are left out.
  out["archived"] = meta.archived;
  out["created_at"] = meta.created_at.FormatRFC3339Nano();
  out["updated_at"] = meta.updated_at.FormatRFC3339Nano();
  out["message_count"] = meta.message_count;
  if (!meta.summary.empty()) out["summary"] = meta.summary;
  if (!meta.system_prompt.empty()) out["system_prompt"] = meta.system_prompt;
  return out;
}

Status FromJSON(const json& value, SessionMeta& out) {
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into SessionMeta", value.type_name()));
  }
  // Fields go straight into `out` and the first failure ends the reading: a bad "project" leaves
  // id and alias already overwritten.
  KV_RETURN_IF_ERROR(ReadField(value, "id", out.id));
  KV_RETURN_IF_ERROR(ReadField(value, "alias", out.alias));
  KV_RETURN_IF_ERROR(ReadField(value, "project", out.project));
  KV_RETURN_IF_ERROR(ReadField(value, "archived", out.archived));
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "created_at", out.created_at));
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "updated_at", out.updated_at));
  KV_RETURN_IF_ERROR(ReadField(value, "message_count", out.message_count));
  KV_RETURN_IF_ERROR(ReadField(value, "summary", out.summary));
  return ReadField(value, "system_prompt", out.system_prompt);
}

}  // namespace korvanth::sessions

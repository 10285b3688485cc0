// The session memory record: a structured, model-written digest of a
// session, and the interface of the store where root sessions keep it across
// processes. The context manager writes and reads records; session stores
// keep them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/message.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::session {

// A list of texts that may never have been filled: nullopt is written as JSON
// null, an empty list as [].
using TextList = std::optional<std::vector<std::string>>;

struct SessionMemoryRecord {
  Time generated_at{};  // newest message time among the messages the job saw
  Time last_sync_at{};  // the sync point: time of the last message the job saw
  std::string task_objective{};
  std::string current_status{};
  TextList key_decisions{};
  TextList recent_work{};  // a narrative timeline, oldest first
  TextList pending_items{};
  TextList file_references{};
  std::string important_ctx{};

  // True when the three texts are blank and the four lists empty; the times
  // do not count.
  bool IsZero() const;

  // The record as one "agent" message with no time stamp and no token count:
  // "<session_memory>", a line per non-empty field, "</session_memory>".
  types::Message ToMessage() const;

  friend bool operator==(const SessionMemoryRecord&, const SessionMemoryRecord&) = default;
};

// The JSON form, as stored in session_memory.json: all nine keys, always, in
// the order generated_at, last_sync_at, task_objective, current_status,
// key_decisions, recent_work, pending_items, file_references,
// important_context; times as RFC 3339 with the fraction when not zero. Encode
// with korvanth::EncodeJSON.
nlohmann::ordered_json ToJSON(const SessionMemoryRecord& record);

// Fills `out` from a JSON object: keys match case-insensitively, unknown and
// missing keys leave fields as they were, null empties a list. Fails on a
// value of the wrong type or a time that is not RFC 3339 text; `out` may then
// be partly filled.
Status FromJSON(const nlohmann::json& value, SessionMemoryRecord& out);

// Where root sessions keep their memory. Implemented by the file session
// store. Called from the agent loop's thread (reads) and from background
// memory jobs (writes), so implementations are thread-safe.
class SessionMemoryStore {
 public:
  virtual ~SessionMemoryStore() = default;
  // The stored record, or nullopt (and success) when none is stored.
  virtual Result<std::optional<SessionMemoryRecord>> ReadSessionMemory(
      std::string_view session_id) = 0;
  // Stores the record, replacing any earlier one.
  virtual Status WriteSessionMemory(std::string_view session_id,
                                    const SessionMemoryRecord& record) = 0;
};

}  // namespace korvanth::core::session

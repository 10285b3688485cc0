// Session memory: a structured, model-written digest of a session, kept up to
// date in the background and used to compact the history without a model
// call. Root sessions also keep it in their session store, so a later process
// resumes with it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/providers/client.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::contextmgr {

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

// True when the message's time stamp is set and strictly after `t`.
bool IsNewerThan(const types::Message& message, const Time& t);

// The prompt asking the model to update `existing` (when given and not zero)
// with the new messages.
std::string SessionMemoryPrompt(std::span<const types::Message> new_messages,
                                const std::optional<SessionMemoryRecord>& existing);

// One line per message text, tool call and tool result, numbered by position
// among the given messages.
std::string FormatHistoryForSessionMemory(std::span<const types::Message> messages);

// The time of the last message that has one; the current time when none has.
Time LastMessageTime(std::span<const types::Message> messages);

// Asks `client` for a record covering the messages newer than `sync_after`,
// merged into `existing`. Returns nullopt for no messages, for a model error
// or an all-empty answer; `existing` as it is when no message is newer. The
// record's times are set from the messages, whatever the model wrote.
std::optional<SessionMemoryRecord> GenerateSessionMemoryRecord(
    const Context& ctx, providers::Client& client, std::span<const types::Message> messages,
    const std::optional<SessionMemoryRecord>& existing, const Time& sync_after);

}  // namespace korvanth::core::contextmgr

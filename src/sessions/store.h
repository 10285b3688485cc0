// The session store interface, the record each stored session keeps beside
// its history, and the checks every store and manager applies to the names
// that come from the command line.
//
// A store keeps sessions under one base directory (see
// sessions/file/file_store.h). Identifiers become directory names, so every
// operation refuses one that could name anything but a single entry of that
// directory (ValidateID).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/client.h"
#include "core/session/session.h"
#include "core/types/message.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::sessions {

// The store's "session not found: <id>" error of Load.
inline constexpr ErrorKind kErrSessionNotFound{"session not found"};
// An identifier or alias that cannot be one name in the store's directory.
inline constexpr ErrorKind kErrInvalidName{"invalid session name"};
// Create over an identifier whose files already exist.
inline constexpr ErrorKind kErrSessionExists{"session already exists"};

// True when `err` says the session does not exist: the store's "session not
// found" or a missing file (kErrNotExist) anywhere in its cause chain.
bool IsNotExist(const Error& err);

// Refuses (kErrInvalidName) an identifier that is empty, holds "/" or a NUL
// byte, or is "." or "..": `what` names it in the text ("invalid session id
// \"..\"").
Status ValidateID(std::string_view id, std::string_view what = "session id");
// An alias may be empty (no alias); otherwise the rules of ValidateID.
Status ValidateAlias(std::string_view alias);

// The record in session.json, fields in file order.
struct SessionMeta {
  std::string id{};
  std::string alias{};    // left out when empty
  std::string project{};  // left out when empty
  bool archived = false;
  Time created_at{};
  Time updated_at{};  // last append or replacement of the history
  int64_t message_count = 0;
  std::string summary{};        // left out when empty
  std::string system_prompt{};  // left out when empty

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// The JSON object of a record, keys in field order, times as RFC 3339 with up
// to nine fraction digits.
nlohmann::ordered_json ToJSON(const SessionMeta& meta);
// Fills `out` from an object: keys match case-insensitively, unknown keys are
// ignored, null leaves a field as it was. Fails on a value that is not an
// object or a field of the wrong type.
Status FromJSON(const nlohmann::json& value, SessionMeta& out);

// Where sessions live. Every operation works on the store directly (no
// cache) and refuses an invalid identifier before touching anything.
// Implementations are safe to call from several threads.
class Store {
 public:
  virtual ~Store() = default;

  // Archived sessions are left out of ListActive; they still load.
  virtual Status Archive(std::string_view id) = 0;
  // A new stored session whose appends reach the store. Fails with
  // kErrSessionExists, writing nothing, when the identifier holds a session.
  virtual Result<std::shared_ptr<core::session::Session>> Create(
      std::string_view id, std::shared_ptr<core::providers::Client> client,
      std::vector<core::session::Option> options) = 0;
  // Removes the session and everything stored with it; a missing session is
  // success.
  virtual Status Delete(std::string_view id) = 0;
  // Makes the base directory (and missing parents).
  virtual Status EnsureDir() = 0;
  // The record; a missing record fails with an error that IsNotExist accepts.
  virtual Result<SessionMeta> GetMeta(std::string_view id) = 0;
  // Every readable record, in ascending byte order of identifier.
  virtual Result<std::vector<SessionMeta>> List() = 0;
  // List without the archived sessions.
  virtual Result<std::vector<SessionMeta>> ListActive() = 0;
  // The stored session with its history; "session not found: <id>"
  // (kErrSessionNotFound) when it has no record.
  virtual Result<std::shared_ptr<core::session::Session>> Load(
      std::string_view id, std::shared_ptr<core::providers::Client> client,
      std::vector<core::session::Option> options) = 0;
  // The stored history in order; empty when there is none.
  virtual Result<std::vector<core::types::Message>> LoadMessages(std::string_view id) = 0;
  virtual Status Unarchive(std::string_view id) = 0;
  // An empty alias or project removes it from the record.
  virtual Status UpdateAlias(std::string_view id, std::string_view alias) = 0;
  virtual Status UpdateProject(std::string_view id, std::string_view project) = 0;
};

}  // namespace korvanth::sessions

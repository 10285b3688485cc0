// The session manager decides which session a command works in: the current
// one of this terminal, one named by identifier, a new isolated one, a
// temporary one that is never stored, or the session of a project.
//
// The current session of a terminal is named by a pointer file holding one
// identifier and a line feed. The command-line front end builds one manager
// per process:
//
//   auto manager = sessions::NewManager(store, current_file, tty);
//   manager->SetLLM(client);
//   KV_ASSIGN_OR_RETURN(auto current, manager->GetOrCreateCurrent({}));
//
// The manager takes no lock: SetLLM is called before the session operations,
// on the same thread. Processes sharing one pointer file replace it by
// rename, so a reader sees the old or the new identifier, never a part.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/client.h"
#include "core/session/session.h"
#include "sessions/store.h"
#include "util/error.h"
#include "util/logging/logger.h"

namespace korvanth::sessions {

// `name` reduced to a safe file-name part: bytes other than ASCII letters,
// digits, "_", "-" and "." become "_", and a name made only of dots becomes
// underscores, so "pts/3" gives "pts_3" and ".." gives "__".
std::string SafeTerminalName(std::string_view name);

// The pointer file of a terminal in the data directory: "current_<safe
// terminal name>", or "current" when the terminal name is empty.
std::string CurrentFileFor(std::string_view data_dir, std::string_view tty);

class Manager {
 public:
  using SessionPtr = std::shared_ptr<core::session::Session>;
  using Options = std::vector<core::session::Option>;

  // A session with its identifier and whether this call created it.
  struct Found {
    SessionPtr session;
    std::string id;
    bool created = false;
  };

  // `store` must not be null. `tty` may be empty (no terminal). `log` gets
  // the warnings of surviving load failures; null: the process log's
  // "session" logger. Touches nothing on disk.
  Manager(std::shared_ptr<Store> store, std::string current_file, std::string tty,
          std::shared_ptr<util::logging::Logger> log = nullptr);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::shared_ptr<Store>& GetStore() const { return store_; }
  // The client every later session is given (may be null).
  void SetLLM(std::shared_ptr<core::providers::Client> llm) { llm_ = std::move(llm); }

  // The trimmed content of the pointer file; empty without error when the
  // file does not exist. Other read errors are returned.
  Result<std::string> GetCurrentID() const;
  // The current identifier when it names an existing session that has no
  // project and is not archived, else empty. A pointer to a missing session gives empty without
  // error; an unreadable record or an invalid identifier fails.
  Result<std::string> GetCurrentDefaultID() const;
  // Points this terminal at `id` (refused when invalid), replacing the
  // pointer file in one step through a temporary file of this writer's own.
  Status SetCurrentID(std::string_view id) const;
  // "sess_" + the safe terminal name; empty without a terminal.
  std::string Alias() const;

  // The default current session, loaded; else a new session that gets the
  // alias and becomes current. A current session that fails to load is
  // logged and replaced in the pointer only; its files are left alone.
  Result<Found> GetOrCreateCurrent(Options options);
  // The session `id`, loaded (the pointer is not changed); when it does not
  // exist, created under `id`, given the alias and made current. A session
  // that exists but cannot be loaded is not replaced: the load error is
  // returned.
  Result<Found> GetOrCreateByID(std::string_view id, Options options);
  // A new stored session with the alias; the pointer is not changed.
  Result<Found> CreateIsolated(Options options);
  // A new session marked temporary, never stored; never fails.
  Found CreateTemporary(Options options);
  // The project's saved session `session_id` (may be empty), loaded and
  // recorded as the project's; else a new session recorded as the project's.
  // The pointer is not changed.
  Result<Found> GetOrCreateForProject(std::string_view project, std::string_view session_id,
                                      Options options);

 private:
  // Creates a session under a new identifier and gives it the alias.
  Result<Found> CreateNew(const Options& options, bool set_empty_alias);

  std::shared_ptr<Store> store_;
  std::string current_file_;
  std::string tty_;
  std::shared_ptr<core::providers::Client> llm_;
  std::shared_ptr<util::logging::Logger> log_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::string current_file,
                                    std::string tty);

}  // namespace korvanth::sessions

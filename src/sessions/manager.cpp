#include "sessions/manager.h"

#include <string>
#include <utility>

#include "core/types/event.h"
#include "internal/atomicfile/unsynced.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/process_log.h"
#include "util/text.h"

namespace korvanth::sessions {

namespace {

namespace session = core::session;

}  // namespace

std::string SafeTerminalName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool only_dots = true;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
    out.push_back(keep ? c : '_');
    if (c != '.') only_dots = false;
  }
  if (only_dots) out.assign(out.size(), '_');
  return out;
}

std::string CurrentFileFor(std::string_view data_dir, std::string_view tty) {
  if (tty.empty()) return filepath::Join({data_dir, "current"});
  return filepath::Join({data_dir, "current_" + SafeTerminalName(tty)});
}

Manager::Manager(std::shared_ptr<Store> store, std::string current_file, std::string tty,
                 std::shared_ptr<util::logging::Logger> log)
    : store_(std::move(store)),
      current_file_(std::move(current_file)),
      tty_(std::move(tty)),
      log_(log ? std::move(log) : util::logging::New("session")) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::string current_file,
                                    std::string tty) {
  return std::make_shared<Manager>(std::move(store), std::move(current_file), std::move(tty));
}

Result<std::string> Manager::GetCurrentID() const {
  Result<std::string> content = ReadFile(current_file_);
  if (!content) {
    if (content.error().Is(kErrNotExist)) return std::string();
    return Fail(content.error());
  }
  return TrimSpace(*content);
}

Result<std::string> Manager::GetCurrentDefaultID() const {
  KV_ASSIGN_OR_RETURN(std::string id, GetCurrentID());
  if (id.empty()) return id;
  Result<SessionMeta> meta = store_->GetMeta(id);
  if (!meta) {
    if (IsNotExist(meta.error())) return std::string();
    return Fail(meta.error());
  }
  // A project session belongs to its project, never to the terminal; an
  // archived one was put away, and must not grow on unseen in the list.
  if (!meta->project.empty() || meta->archived) return std::string();
  return id;
}

Status Manager::SetCurrentID(std::string_view id) const {
  KV_RETURN_IF_ERROR(ValidateID(id));
  KV_RETURN_IF_ERROR(MkdirAll(filepath::Dir(current_file_), 0700));
  // Not synced, so that making a session costs no sync before the model is
  // first asked: a machine that goes down before the kernel writes the
  // pointer out leaves it missing or empty, and the terminal's next chat
  // starts a new session; no message is lost, since the stored session
  // stays listed and loads by its id.
  return internal::atomicfile::WriteUnsynced(current_file_, std::string(id) + "\n", 0600);
}

std::string Manager::Alias() const {
  if (tty_.empty()) return "";
  return "sess_" + SafeTerminalName(tty_);
}

Result<Manager::Found> Manager::CreateNew(const Options& options, bool set_empty_alias) {
  std::string id = core::types::NewID();
  KV_ASSIGN_OR_RETURN(SessionPtr created, store_->Create(id, llm_, options));
  const std::string alias = Alias();
  if (!alias.empty() || set_empty_alias) KV_RETURN_IF_ERROR(store_->UpdateAlias(id, alias));
  return Found{std::move(created), std::move(id), true};
}

Result<Manager::Found> Manager::GetOrCreateCurrent(Options options) {
  KV_RETURN_IF_ERROR(store_->EnsureDir());
  KV_ASSIGN_OR_RETURN(std::string current, GetCurrentDefaultID());
  if (!current.empty()) {
    Result<SessionPtr> loaded = store_->Load(current, llm_, options);
    if (loaded) return Found{std::move(*loaded), std::move(current), false};
    log_->Warnw("current session load failed, creating new session", "session_id", current, "error",
                loaded.error().message());
  }
  KV_ASSIGN_OR_RETURN(Found found, CreateNew(options, false));
  KV_RETURN_IF_ERROR(SetCurrentID(found.id));
  return found;
}

Result<Manager::Found> Manager::GetOrCreateByID(std::string_view id_in, Options options) {
  KV_RETURN_IF_ERROR(ValidateID(id_in));
  KV_RETURN_IF_ERROR(store_->EnsureDir());
  std::string id(id_in);
  Result<SessionPtr> loaded = store_->Load(id, llm_, options);
  if (loaded) return Found{std::move(*loaded), std::move(id), false};
  // Only a session that is really absent is made anew; one that exists but
  // does not load keeps its files and the caller gets the reason.
  if (!IsNotExist(loaded.error())) return Fail(loaded.error());
  KV_ASSIGN_OR_RETURN(SessionPtr created, store_->Create(id, llm_, options));
  if (const std::string alias = Alias(); !alias.empty()) {
    KV_RETURN_IF_ERROR(store_->UpdateAlias(id, alias));
  }
  KV_RETURN_IF_ERROR(SetCurrentID(id));
  return Found{std::move(created), std::move(id), true};
}

Result<Manager::Found> Manager::CreateIsolated(Options options) {
  KV_RETURN_IF_ERROR(store_->EnsureDir());
  return CreateNew(options, true);
}

Manager::Found Manager::CreateTemporary(Options options) {
  options.push_back(session::WithTemporary(true));
  std::string id = core::types::NewID();
  SessionPtr created = session::New(id, llm_, std::move(options));
  return Found{std::move(created), std::move(id), true};
}

Result<Manager::Found> Manager::GetOrCreateForProject(std::string_view project,
                                                      std::string_view session_id,
                                                      Options options) {
  KV_RETURN_IF_ERROR(store_->EnsureDir());
  options.push_back(session::WithProject(std::string(project)));
  if (!session_id.empty()) {
    std::string id(session_id);
    Result<SessionPtr> loaded = store_->Load(id, llm_, options);
    if (loaded) {
      KV_RETURN_IF_ERROR(store_->UpdateProject(id, project));
      // The store gives a loaded session the project of its record; once the
      // record names this project, a fresh load carries it too.
      if ((*loaded)->Project() != project) {
        loaded = store_->Load(id, llm_, options);
        if (!loaded) return Fail(loaded.error());
      }
      return Found{std::move(*loaded), std::move(id), false};
    }
    log_->Warnw("project session load failed, creating new session", "project", project,
                "session_id", id, "error", loaded.error().message());
  }
  KV_ASSIGN_OR_RETURN(Found found, CreateNew(options, false));
  KV_RETURN_IF_ERROR(store_->UpdateProject(found.id, project));
  return found;
}

}  // namespace korvanth::sessions

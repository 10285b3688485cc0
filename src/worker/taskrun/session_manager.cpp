/*
 * Hands out a task's sessions and keeps the findable ones in a map. Each public operation takes
 * mu_ once and then works through the Locked helpers, because the mutex is not recursive and one
 * public method calling another would lock it twice. A session is either stored in sessions_,
 * where its id finds it again, or handed out without being stored.
 */
#include "worker/taskrun/session_manager.h"

#include "util/uuid.h"

namespace korvanth::worker::taskrun {

void WorkerSessionManager::SetLLM(std::shared_ptr<core::providers::Client> client) {
  std::lock_guard lock(mu_);
  llm_ = std::move(client);
}

// Reads llm_, so the caller must hold mu_. A client set later is not passed to a session built
// here earlier.
std::shared_ptr<core::session::Session> WorkerSessionManager::NewSessionLocked(
    std::string id, setup::SessionOptions options) {
  return core::session::New(std::move(id), llm_, std::move(options));
}

Result<setup::FoundSession> WorkerSessionManager::GetOrCreateByIDLocked(
    std::string_view id, setup::SessionOptions options) {
  // The map's std::less<> allows a search with the string_view itself, so a hit needs no temporary
  // key.
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    return setup::FoundSession{.session = it->second, .id = std::string(id), .created = false};
  }
  auto session = NewSessionLocked(std::string(id), std::move(options));
  sessions_.emplace(std::string(id), session);
  return setup::FoundSession{.session = session, .id = std::string(id), .created = true};
}

Result<setup::FoundSession> WorkerSessionManager::CreateTemporaryLocked(
    setup::SessionOptions options) {
  std::string id = util::NewUUID();
  // Added to this call's own copy of the options, behind whatever the caller passed.
  options.push_back(core::session::WithTemporary(true));
  return setup::FoundSession{
      .session = NewSessionLocked(id, std::move(options)), .id = id, .created = true};
}

Result<setup::FoundSession> WorkerSessionManager::GetOrCreateByID(std::string_view id,
                                                                  setup::SessionOptions options) {
  std::lock_guard lock(mu_);
  return GetOrCreateByIDLocked(id, std::move(options));
}

Result<setup::FoundSession> WorkerSessionManager::CreateIsolated(setup::SessionOptions options) {
  std::lock_guard lock(mu_);
  std::string id = util::NewUUID();
  auto session = NewSessionLocked(id, std::move(options));
  sessions_.emplace(id, session);
  return setup::FoundSession{.session = session, .id = id, .created = true};
}

Result<setup::FoundSession> WorkerSessionManager::CreateTemporary(setup::SessionOptions options) {
  std::lock_guard lock(mu_);
  return CreateTemporaryLocked(std::move(options));
}

Result<setup::FoundSession> WorkerSessionManager::GetOrCreateCurrent(
    setup::SessionOptions options) {
  std::lock_guard lock(mu_);
  return CreateTemporaryLocked(std::move(options));
}

Result<setup::FoundSession> WorkerSessionManager::GetOrCreateForProject(
    std::string_view, std::string_view session_id, setup::SessionOptions options) {
  std::lock_guard lock(mu_);
  if (!session_id.empty()) return GetOrCreateByIDLocked(session_id, std::move(options));
  return CreateTemporaryLocked(std::move(options));
}

}  // namespace korvanth::worker::taskrun

// The session manager a platform task's agent is assembled with. A task's
// agent leaves nothing on the worker's disk and shares nothing with other
// tasks, so sessions live in memory only and each task gets a manager of its
// own; the task's history reaches the platform through its message writer,
// not through this manager.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/providers/client.h"
#include "core/session/session.h"
#include "setup/setup.h"

namespace korvanth::worker::taskrun {

class WorkerSessionManager final : public setup::SessionManager {
 public:
  WorkerSessionManager() = default;
  WorkerSessionManager(const WorkerSessionManager&) = delete;
  WorkerSessionManager& operator=(const WorkerSessionManager&) = delete;

  // Every session made afterwards gets this client.
  void SetLLM(std::shared_ptr<core::providers::Client> client) override;
  // The remembered session of that id (created false), else a new one of
  // that id, remembered (created true); the options apply only to a new one.
  Result<setup::FoundSession> GetOrCreateByID(std::string_view id,
                                              setup::SessionOptions options) override;
  // A new session under a new random id, remembered.
  Result<setup::FoundSession> CreateIsolated(setup::SessionOptions options) override;
  // A new temporary session under a new random id, not remembered.
  Result<setup::FoundSession> CreateTemporary(setup::SessionOptions options) override;
  // There is no current session in a task: CreateTemporary.
  Result<setup::FoundSession> GetOrCreateCurrent(setup::SessionOptions options) override;
  // GetOrCreateByID of a non-empty id, else CreateTemporary; the project
  // name is not used.
  Result<setup::FoundSession> GetOrCreateForProject(std::string_view project,
                                                    std::string_view session_id,
                                                    setup::SessionOptions options) override;

  // None of the operations fails.

 private:
  std::shared_ptr<core::session::Session> NewSessionLocked(std::string id,
                                                           setup::SessionOptions options);
  Result<setup::FoundSession> GetOrCreateByIDLocked(std::string_view id,
                                                    setup::SessionOptions options);
  Result<setup::FoundSession> CreateTemporaryLocked(setup::SessionOptions options);

  std::mutex mu_;  // held for the whole of every operation
  std::shared_ptr<core::providers::Client> llm_;
  std::map<std::string, std::shared_ptr<core::session::Session>, std::less<>> sessions_;
};

}  // namespace korvanth::worker::taskrun

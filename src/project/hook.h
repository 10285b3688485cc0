// The session hook that puts the project's PROJECT.md into every model
// request as one more system prompt, so edits the agent makes to the file
// reach the next model call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/providers/request.h"
#include "core/session/hooks.h"
#include "core/session/session.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::project {

class ProjectHook final : public core::session::BeforeModelHook {
 public:
  // Over the project directory; an empty one makes the hook do nothing.
  explicit ProjectHook(std::string dir);

  // Appends <dir>/PROJECT.md exactly as read, re-read only when its
  // modification time changed. Never fails: an unreadable or empty file adds
  // nothing.
  Status BeforeModel(const Context& ctx, core::session::Session& session,
                     core::providers::Request& request) override;

 private:
  std::string dir_;
  std::mutex mu_;
  int64_t cached_mtime_ns_ = 0;  // guarded by mu_
  std::string cached_;           // guarded by mu_
};

std::shared_ptr<ProjectHook> NewProjectHook(std::string dir);

}  // namespace korvanth::project

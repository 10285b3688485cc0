/*
 * Moves waiting nudges from the shared queue into the conversation before a model call, and after
 * a reply keeps the turn going while some still wait. The second step only looks at the queue
 * size; removal happens in the first alone.
 */
#include "worker/tasks/nudge.h"

#include <string>
#include <vector>

#include "core/types/message.h"

namespace korvanth::worker::tasks {

Status NudgeHook::BeforeModel(const Context&, core::session::Session& session,
                              core::providers::Request& request) {
  if (queue_ == nullptr) return {};
  // A failed receive ends the loop, so an empty queue adds nothing.
  for (auto nudge = queue_->TryRecv(); nudge.ok(); nudge = queue_->TryRecv()) {
    core::types::Message message;
    message.role = core::types::kRoleUser;
    message.content = "[Human Intervention]: " + *nudge;
    session.AppendMessage(message);
    request.AppendHistory({message});
  }
  return {};
}

Status NudgeHook::AfterModel(const Context&, core::session::Session&, core::providers::Request&,
                             core::providers::Apply* apply) {
  if (queue_ == nullptr || apply == nullptr) return {};
  if (queue_->size() > 0) apply->continue_turn = true;
  return {};
}

}  // namespace korvanth::worker::tasks

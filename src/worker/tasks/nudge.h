// The nudge hook: human nudges wait in the task's nudge queue and enter the
// conversation as user messages right before the next model call.
#pragma once

#include <memory>

#include "core/session/hooks.h"
#include "core/session/session.h"
#include "worker/tasks/task_record.h"

namespace korvanth::worker::tasks {

// Registered on the task agent's session by the runner. The queue's only
// consumer; the Interaction receive thread is its producer.
class NudgeHook final : public core::session::BeforeModelHook,
                        public core::session::AfterModelHook {
 public:
  // `queue` may be null (the hook then does nothing).
  explicit NudgeHook(std::shared_ptr<NudgeQueue> queue) : queue_(std::move(queue)) {}

  // Takes every waiting nudge in arrival order and appends each, as a
  // "user" message "[Human Intervention]: <text>", to the session's history
  // (and so to its writer) and to the request's history. Never fails.
  Status BeforeModel(const Context& ctx, core::session::Session& session,
                     core::providers::Request& request) override;

  // When a nudge is waiting, asks the agent for another model call even if
  // the reply wanted no tool, so the nudge is heard. The nudge stays queued
  // where it is: taking it out and putting it back would put it behind any
  // nudge that came after it, or lose it when the queue filled meanwhile.
  // Never fails.
  Status AfterModel(const Context& ctx, core::session::Session& session,
                    core::providers::Request& request, core::providers::Apply* apply) override;

 private:
  std::shared_ptr<NudgeQueue> queue_;
};

}  // namespace korvanth::worker::tasks

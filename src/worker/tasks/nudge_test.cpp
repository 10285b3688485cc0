/*
 * Calls the hook directly, with a real queue and session but no model or agent, and checks what
 * reaches the histories and the continue flag. Each test builds its own queue, so no nudge carries
 * over between them.
 */
#include "worker/tasks/nudge.h"

#include <gtest/gtest.h>

namespace korvanth::worker::tasks {
namespace {

// Folds role and text into one string, so a single vector comparison checks role, wording and
// order together: a user message "hi" gives "user|hi".
std::vector<std::string> Contents(const std::vector<core::types::Message>& history) {
  std::vector<std::string> out;
  for (const auto& m : history) out.push_back(m.role + "|" + m.content);
  return out;
}

TEST(NudgeHookTest, WaitingNudgesBecomeUserMessagesInOrder) {
  auto queue = NudgeQueue::Make(kNudgeQueueCapacity);
  ASSERT_EQ(queue->TrySend("use the small file"), SendStatus::kOk);
  ASSERT_EQ(queue->TrySend("then stop"), SendStatus::kOk);
  auto session = core::session::New("s1", nullptr);
  core::providers::Request request;
  NudgeHook hook(queue);

  ASSERT_TRUE(hook.BeforeModel(Context(), *session, request).has_value());

  const std::vector<std::string> want{"user|[Human Intervention]: use the small file",
                                      "user|[Human Intervention]: then stop"};
  // Both histories are compared because the hook appends to each in a separate call; losing one
  // call would leave that history empty.
  EXPECT_EQ(Contents(request.History()), want);
  EXPECT_EQ(Contents(session->GetHistory()), want);
  EXPECT_EQ(queue->size(), 0u);

  // Nothing waiting: the next call adds nothing.
  ASSERT_TRUE(hook.BeforeModel(Context(), *session, request).has_value());
  EXPECT_EQ(request.History().size(), 2u);
}

TEST(NudgeHookTest, AfterModelAsksForAnotherCallAndKeepsTheOrder) {
  auto queue = NudgeQueue::Make(kNudgeQueueCapacity);
  auto session = core::session::New("s1", nullptr);
  core::providers::Request request;
  NudgeHook hook(queue);

  core::providers::Apply idle;
  ASSERT_TRUE(hook.AfterModel(Context(), *session, request, &idle).has_value());
  EXPECT_FALSE(idle.continue_turn);

  ASSERT_EQ(queue->TrySend("first"), SendStatus::kOk);
  ASSERT_EQ(queue->TrySend("second"), SendStatus::kOk);
  core::providers::Apply apply;
  ASSERT_TRUE(hook.AfterModel(Context(), *session, request, &apply).has_value());
  EXPECT_TRUE(apply.continue_turn);
  // A null apply must be accepted even while nudges wait.
  ASSERT_TRUE(hook.AfterModel(Context(), *session, request, nullptr).has_value());

  // AfterModel has now run twice with nudges waiting. Both still arrive, first before second, so
  // neither call took one out.
  ASSERT_TRUE(hook.BeforeModel(Context(), *session, request).has_value());
  EXPECT_EQ(Contents(request.History()),
            (std::vector<std::string>{"user|[Human Intervention]: first",
                                      "user|[Human Intervention]: second"}));
}

}  // namespace
}  // namespace korvanth::worker::tasks

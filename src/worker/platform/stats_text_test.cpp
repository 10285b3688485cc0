#include "worker/platform/stats_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvanth::worker::platform {
namespace {

using namespace std::chrono_literals;

TEST(ActiveTaskDetailTest, TimesAndDurationsAsReported) {
  const Time start = Time::FromCivilUTC(2026, 9, 2, 20, 37, 5, 900000000).In(2 * 3600);
  struct Case {
    std::string name;
    ActiveTask task;
    std::string started_at, duration, cancel_requested_at;
  };
  const Case cases[] = {
      {"fraction dropped, shown in UTC",
       {"t", "r", "u", start, 1h + 2min + 3500ms, std::nullopt},
       "2026-09-02T20:37:05Z",
       "1h2m3.5s",
       ""},
      {"below a second",
       {"t", "", "", start, 350ms, std::nullopt},
       "2026-09-02T20:37:05Z",
       "350ms",
       ""},
      {"zero", {"", "r", "", start, 0ns, std::nullopt}, "2026-09-02T20:37:05Z", "0s", ""},
      {"cancellation requested",
       {"t", "r", "u", start, 90s, Time::FromUnixMilli(1700000000999)},
       "2026-09-02T20:37:05Z",
       "1m30s",
       "2023-11-14T22:13:20Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto detail = NewActiveTaskDetail(c.task);
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(detail->task_id(), c.task.task_id);
    EXPECT_EQ(detail->run_id(), c.task.run_id);
    EXPECT_EQ(detail->user_id(), c.task.user_id);
    EXPECT_EQ(detail->started_at(), c.started_at);
    EXPECT_EQ(detail->duration(), c.duration);
    EXPECT_EQ(detail->cancel_requested_at(), c.cancel_requested_at);
  }
}

TEST(ActiveTaskDetailTest, TaskWithoutTaskOrRunIdGetsNoEntry) {
  ActiveTask task;
  task.user_id = "u";
  EXPECT_FALSE(NewActiveTaskDetail(task).has_value());
}

}  // namespace
}  // namespace korvanth::worker::platform

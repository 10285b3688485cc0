// Times and durations as the heartbeat's statistics carry them.
#pragma once

#include <optional>
#include <string>

#include "util/time.h"

namespace worker::v1 {
class ActiveTaskDetail;
}  // namespace worker::v1

namespace korvanth::worker::platform {

// One running task as the heartbeat reports it.
struct ActiveTask {
  std::string task_id;
  std::string run_id;
  std::string user_id;
  Time started_at;
  Duration running{};
  // Set once a cancellation was requested.
  std::optional<Time> cancel_requested_at;
};

// RFC 3339 in UTC with whole seconds: "2026-09-02T20:37:05Z".
std::string ActiveTaskTimeText(const Time& t);

// The statistics entry of a running task: started_at and cancel_requested_at
// as ActiveTaskTimeText (the latter empty when none was requested), duration
// as duration text ("1h2m3.5s", "350ms", "0s"). A task with neither a task
// id nor a run id gets no entry.
std::optional<::worker::v1::ActiveTaskDetail> NewActiveTaskDetail(const ActiveTask& task);

}  // namespace korvanth::worker::platform

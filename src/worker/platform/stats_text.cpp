#include "worker/platform/stats_text.h"

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::platform {

std::string ActiveTaskTimeText(const Time& t) { return t.UTC().FormatRFC3339(); }

std::optional<::worker::v1::ActiveTaskDetail> NewActiveTaskDetail(const ActiveTask& task) {
  if (task.task_id.empty() && task.run_id.empty()) return std::nullopt;
  ::worker::v1::ActiveTaskDetail detail;
  detail.set_task_id(task.task_id);
  detail.set_run_id(task.run_id);
  detail.set_user_id(task.user_id);
  detail.set_started_at(ActiveTaskTimeText(task.started_at));
  detail.set_duration(FormatDuration(task.running));
  if (task.cancel_requested_at) {
    detail.set_cancel_requested_at(ActiveTaskTimeText(*task.cancel_requested_at));
  }
  return detail;
}

}  // namespace korvanth::worker::platform

/*
 * Decides at once whether a task may run by counting the tasks that hold a slot, in total and per
 * user key. Admit adds to both maps and ReleaseLocked takes from both under the same mutex, which
 * keeps them in step. An admitted task holds its slot until OnTaskDone is called with its id.
 */
#include "worker/tasks/scheduler.h"

#include <algorithm>

#include "util/text.h"

namespace korvanth::worker::tasks {

std::string DispatchUserKey(const ::worker::v1::TaskDispatch& dispatch) {
  std::string key = TrimSpace(dispatch.run().user_id());
  if (key.empty()) key = TrimSpace(dispatch.task_id());
  if (key.empty()) key = "unknown";
  return key;
}

TaskSchedulerSnapshot TaskScheduler::Snapshot() const {
  std::lock_guard lock(mu_);
  TaskSchedulerSnapshot s;
  s.running = static_cast<int64_t>(active_.size());
  s.available = std::max<int64_t>(0, max_concurrent_ - s.running);
  s.running_per_user = running_by_user_;
  return s;
}

Result<bool> TaskScheduler::Admit(const PendingTask* task) {
  if (task == nullptr) return Fail("task is required");
  if (task->task_id.empty()) return Fail("task id is required");
  std::lock_guard lock(mu_);
  // Checked before the limits, so a repeated dispatch is answered as a duplicate even when the
  // worker is full, not refused for the slot it already holds.
  if (auto it = active_.find(task->task_id); it != active_.end()) {
    if (it->second.run_id == task->run_id) return false;
    return Fail(Errorf("task {} is already active for run {}, cannot reuse it for run {}",
                       Quote(task->task_id), Quote(it->second.run_id), Quote(task->run_id)));
  }
  const auto running = static_cast<int64_t>(active_.size());
  if (running >= max_concurrent_) {
    return Fail(Errorf("worker at capacity: {}/{} concurrent tasks running, retry later", running,
                       max_concurrent_));
  }
  const auto user_it = running_by_user_.find(task->user_id);
  const int64_t user_count = user_it == running_by_user_.end() ? 0 : user_it->second;
  if (user_count >= max_per_user_) {
    return Fail(Errorf("user {} at capacity: {}/{} concurrent tasks for this user, retry later",
                       Quote(task->user_id), user_count, max_per_user_));
  }
  active_[task->task_id] = Scheduled{task->run_id, task->user_id};
  // An empty user key takes a worker slot but is not counted per user; ReleaseLocked skips it in
  // the same way.
  if (!task->user_id.empty()) ++running_by_user_[task->user_id];
  return true;
}

void TaskScheduler::OnTaskDone(const std::string& task_id) {
  std::lock_guard lock(mu_);
  ReleaseLocked(task_id);
}

void TaskScheduler::ReleaseLocked(const std::string& task_id) {
  auto it = active_.find(task_id);
  if (it == active_.end()) return;
  // Copied because the erase below destroys the record that holds it.
  const std::string user = it->second.user_id;
  active_.erase(it);
  if (user.empty()) return;
  auto u = running_by_user_.find(user);
  if (u == running_by_user_.end()) return;
  // The last task removes the entry instead of leaving a 0, so snapshots list only users with
  // running tasks: 2 becomes 1, then the key goes.
  if (u->second <= 1) {
    running_by_user_.erase(u);
  } else {
    --u->second;
  }
}

}  // namespace korvanth::worker::tasks

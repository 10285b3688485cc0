// Admission control of the worker's tasks: a limit on running tasks for the
// whole worker and one per user key, with no waiting queue. A dispatch that
// cannot be admitted is refused at once; nothing is recorded for it.
//
// The dispatch handler admits on the Control receive thread; the task thread
// releases its slot when it ends; the heartbeat and the registration read
// the counts. Every member is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::tasks {

// A dispatch that asks to be admitted.
struct PendingTask {
  ::worker::v1::TaskDispatch dispatch{};
  std::string task_id{};
  std::string run_id{};   // the dispatch's run.run_id; empty without a run context
  std::string user_id{};  // the user key (DispatchUserKey)
  Time enqueued_at{};     // when the dispatch was received
};

// The dispatch's run.user_id trimmed; else its trimmed task id; else
// "unknown". The per-user limit counts this key.
std::string DispatchUserKey(const ::worker::v1::TaskDispatch& dispatch);

struct TaskSchedulerSnapshot {
  int64_t running = 0;    // admitted, not yet released tasks
  int64_t available = 0;  // slots left, never below 0
  std::map<std::string, int64_t> running_per_user;
};

class TaskScheduler {
 public:
  // The limits as the worker settings resolved them (at least 1 each).
  TaskScheduler(int64_t max_concurrent, int64_t max_per_user)
      : max_concurrent_(max_concurrent), max_per_user_(max_per_user) {}
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  int64_t max_concurrent() const { return max_concurrent_; }
  int64_t max_per_user() const { return max_per_user_; }

  // The counts at this moment.
  TaskSchedulerSnapshot Snapshot() const;

  // Admits the task or tells why not. Returns true when it took a slot;
  // false without an error when the same task id is already admitted for
  // the same run (a repeated dispatch, answered as a duplicate). Errors:
  // "task is required", "task id is required", "task %q is already active
  // for run %q, cannot reuse it for run %q", "worker at capacity: %d/%d
  // concurrent tasks running, retry later", "user %q at capacity: %d/%d
  // concurrent tasks for this user, retry later".
  Result<bool> Admit(const PendingTask* task);

  // Releases the task's slot; an unknown task id changes nothing.
  void OnTaskDone(const std::string& task_id);

  // There is no waiting queue: always empty.
  std::vector<PendingTask> DropPending() { return {}; }

 private:
  friend class TaskManager;
  struct Scheduled {
    std::string run_id;
    std::string user_id;
  };
  void ReleaseLocked(const std::string& task_id);

  const int64_t max_concurrent_;
  const int64_t max_per_user_;
  // Taken before the task table's lock wherever both are held.
  mutable std::mutex mu_;
  std::map<std::string, Scheduled> active_;         // guarded by mu_
  std::map<std::string, int64_t> running_by_user_;  // guarded by mu_
};

}  // namespace korvanth::worker::tasks

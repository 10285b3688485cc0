// The record of one running task in the worker's task table, and the
// snapshots of it that the heartbeat reports.
//
// A record is made when a task starts and shared (std::shared_ptr) by the
// task table, the task thread and whoever looked it up; it leaves the table
// when its thread ends. Fields marked "state_mu" are read and written only
// under the record's state_mu, which is never taken while the scheduler's
// or the task table's lock is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/reconciler.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/time.h"

namespace korvanth::worker::tasks {

// Human nudges waiting for the next model call of a task's agent.
using NudgeQueue = Channel<std::string>;
inline constexpr size_t kNudgeQueueCapacity = 10;
// Pause and resume requests for a task's reconciler.
inline constexpr size_t kPauseQueueCapacity = 4;

struct ActiveTaskSnapshot {
  std::string task_id;
  std::string run_id;
  std::string user_id;
  Time started_at;
  Duration duration{};
  std::optional<Time> cancel_requested_at;  // set once a stop was asked for
};

struct TaskExecution {
  std::string task_id;
  std::string run_id;
  std::string user_id;

  // The task's context: a child of the worker's own context, never of a
  // platform connection's; `cancel` ends it.
  Context ctx;
  CancelFunc cancel;

  // Ends when the task thread has finished, after the task left the table.
  Context done;
  CancelFunc signal_done;

  Time enqueued_at;
  Time started_at;

  bool preflight_required = false;
  int64_t execution_epoch = 0;

  // The reconciler's pause requests (capacity kPauseQueueCapacity).
  std::shared_ptr<pipeline::PauseRequestQueue> pause_requests;

  std::once_flag cancel_watch_once;

  mutable std::mutex state_mu;
  int64_t execution_plan_revision = 0;  // state_mu
  std::string execution_plan_digest;    // state_mu
  std::string execution_plan_json;      // state_mu
  int64_t pause_epoch = 0;              // state_mu
  Time cancel_requested_at;             // state_mu; zero when never asked

  // The snapshot at `now`: the duration is 0 when started_at is unset or
  // lies after `now`. Takes state_mu.
  ActiveTaskSnapshot Snapshot(const Time& now) const;
};

// One text map per snapshot for the heartbeat log: task_id, run_id,
// user_id, started_at (RFC 3339, UTC, whole seconds), duration (duration
// text) and, only when set, cancel_requested_at (RFC 3339, UTC).
std::vector<std::map<std::string, std::string>> ActiveTaskLogDetails(
    const std::vector<ActiveTaskSnapshot>& snapshots);

}  // namespace korvanth::worker::tasks

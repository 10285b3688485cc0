// The worker's heartbeat: while a connection is registered, every 30 s a
// Heartbeat with the running task count goes to the platform, and the first
// beat of a connection and every fifth one after it carry a statistics
// report (the supervision daemon's figures of this worker with the live task
// table's active tasks).
//
//   heartbeat::Sources sources{.scheduler = ..., .active_tasks = ...,
//                              .last_event_ack_ms = ..., .send = link_send};
//   std::jthread beat([&] { heartbeat::HeartbeatLoop(connection_ctx, sources); });
//
// The texts of the loop's records "worker heartbeat" and "failed to send
// heartbeat" are counted by the supervision daemon and must not change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/daemon/stats.h"
#include "worker/platform/stats_text.h"

namespace worker::v1 {
class WorkerMessage;
class WorkerStatsReport;
}  // namespace worker::v1

namespace korvanth::worker::heartbeat {

namespace v1 = ::worker::v1;

// Hands a message to the worker's outbound path; an error means it was not
// taken. The same type as runs::OutboundSender.
using OutboundSender = std::function<Status(v1::WorkerMessage)>;

inline constexpr Duration kHeartbeatInterval = std::chrono::seconds(30);
// A report carries at most this many of the daemon's recent events.
inline constexpr size_t kMaxRecentEvents = 20;

// The task scheduler's counts at one moment.
struct SchedulerCounts {
  int64_t running = 0;
  int64_t available = 0;  // maximum minus running, never below 0
};

// What the loop reads from its worker. Every function is called on the
// loop's thread and must be safe to call from there; an absent one reads as
// noted.
struct Sources {
  // Absent: zeros.
  std::function<SchedulerCounts()> scheduler;
  // One snapshot per task in the live task table, in any order. Absent: none.
  std::function<std::vector<platform::ActiveTask>()> active_tasks;
  // The last event instant the platform acknowledged (Unix ms). Absent: 0.
  std::function<int64_t()> last_event_ack_ms;
  // The daemon's control socket; empty: daemon::SocketPath() at each beat.
  std::string daemon_socket_path;
  // The outbound send path (a heartbeat is best-effort on the Control
  // route). Required.
  OutboundSender send;
};

// Beats every `interval` (the first one interval after the start; ticks
// missed while a beat runs are merged) until `ctx` ends, on `ctx`'s clock.
// A failed send is logged and never ends the loop. Returns when `ctx` ends.
void HeartbeatLoop(const Context& ctx, const Sources& sources,
                   Duration interval = kHeartbeatInterval);

// True for the beats that carry statistics: the first (counter 0) and every
// one whose number (counter + 1) is a multiple of 5.
bool BeatCarriesStats(int64_t counter);

// The daemon's statistics as a report (active tasks left empty): none when
// the socket file does not exist, or (logged at debug) when the daemon
// cannot be asked or answers badly. Blocks for at most the client's 5 s.
std::optional<v1::WorkerStatsReport> FetchDaemonStats(const std::string& socket_path,
                                                      int64_t last_event_ack_ms);

// The report of a snapshot: counters, restart count, one tool entry per
// tool, and of the events strictly later than `last_event_ack_ms` (all of
// them when it is 0 or less) the last kMaxRecentEvents in the daemon's order.
v1::WorkerStatsReport StatsReportFromSnapshot(const daemon::StatsSnapshot& snapshot,
                                              int64_t last_event_ack_ms);

// `report` (an empty one when none) with its active tasks replaced by the
// live ones, in their order, skipping tasks with neither task nor run id.
v1::WorkerStatsReport WithLiveActiveTaskStats(std::optional<v1::WorkerStatsReport> report,
                                              std::span<const platform::ActiveTask> tasks);

// The details list of the heartbeat's records: per task `task_id`, `run_id`,
// `user_id`, `started_at`, `duration` and, only when a cancellation was
// requested, `cancel_requested_at`. An empty input gives an empty list.
nlohmann::ordered_json ActiveTaskLogDetails(std::span<const platform::ActiveTask> tasks);

// Waits for the next tick of a ticker of period `interval` whose next tick
// is `*next`, then moves `*next` past the current time (ticks that fell due
// meanwhile are merged). False when `ctx` ended first.
bool WaitTick(const Context& ctx, SteadyClock::time_point* next, Duration interval);

}  // namespace korvanth::worker::heartbeat

/*
 * Runs a ticker that at each tick reads the scheduler's counts and the live tasks, builds one
 * message, hands it to the send path and logs the outcome. HeartbeatLoop keeps the beat number and
 * the failure streak, WaitTick decides when a beat is due, and a short-lived Beat does the work.
 * On beats with statistics the daemon's snapshot becomes a report whose active tasks are then
 * filled from the same task list the log record uses. A daemon that cannot be reached costs only
 * its own figures: the beat still goes out.
 */
#include "worker/heartbeat/heartbeat.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/json.h"
#include "util/logging/slog.h"
#include "worker/daemon/client.h"
#include "worker/daemon/paths.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::heartbeat {
namespace {

// One beat: the Heartbeat message, its send and its record.
class Beat {
 public:
  Beat(const Sources& sources, int64_t counter) : sources_(sources), counter_(counter) {}

  // The send's outcome.
  Status Run(SchedulerCounts* counts, nlohmann::ordered_json* details) {
    *counts = sources_.scheduler ? sources_.scheduler() : SchedulerCounts{};
    std::vector<platform::ActiveTask> tasks;
    // This one copy of the table feeds the log details, the comparison and the report, so the
    // three agree within a beat.
    if (sources_.active_tasks) tasks = sources_.active_tasks();
    *details = ActiveTaskLogDetails(tasks);
    const auto tracked = static_cast<int64_t>(tasks.size());
    // The two counts come from separate calls, not from one snapshot. A difference is only logged;
    // the beat is still sent.
    if (counts->running != tracked) {
      slog::Error("worker task accounting mismatch", "component", "worker",
                  "scheduler_active_tasks", counts->running, "tracked_active_tasks", tracked,
                  "active_task_details", *details);
    }
    v1::WorkerMessage message;
    v1::Heartbeat* beat = message.mutable_heartbeat();
    beat->set_timestamp_ms(Time::NowUTC().UnixMilli());
    // The scheduler's count goes out even when the task table disagrees.
    beat->set_active_tasks(static_cast<int32_t>(counts->running));
    if (BeatCarriesStats(counter_)) {
      // An ack of 0 makes StatsReportFromSnapshot treat all the daemon's events as new.
      const int64_t ack = sources_.last_event_ack_ms ? sources_.last_event_ack_ms() : 0;
      const std::string socket =
          sources_.daemon_socket_path.empty() ? daemon::SocketPath() : sources_.daemon_socket_path;
      *beat->mutable_stats() = WithLiveActiveTaskStats(FetchDaemonStats(socket, ack), tasks);
    }
    // Checked after `counts` and `details` are filled; the loop counts and logs this like any
    // other failed send.
    if (!sources_.send) return Fail("heartbeat has no send path");
    return sources_.send(std::move(message));
  }

 private:
  // Borrowed, not copied: the loop's `sources` outlives the Beat, which is a temporary of one
  // statement.
  const Sources& sources_;
  const int64_t counter_;
};

}  // namespace

// Counters 0, 4, 9 and 14 are beats 1, 5, 10 and 15. Counter 0 needs its own test, as (0 + 1) % 5
// is 1.
bool BeatCarriesStats(int64_t counter) { return counter == 0 || (counter + 1) % 5 == 0; }

bool WaitTick(const Context& ctx, SteadyClock::time_point* next, Duration interval) {
  if (ctx.WaitDone(*next)) return false;
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(interval);
  const auto now = ctx.clock().Now();
  // A step of 0, which the cast can also yield from a tiny interval, would keep the loop below
  // from ever passing `now`.
  if (step.count() <= 0) {
    *next = now;
    return true;
  }
  while (*next <= now) *next += step;
  return true;
}

void HeartbeatLoop(const Context& ctx, const Sources& sources, Duration interval) {
  auto next = ctx.clock().Now() + std::chrono::duration_cast<SteadyClock::duration>(interval);
  int64_t counter = 0;
  int64_t consecutive_failures = 0;
  while (WaitTick(ctx, &next, interval)) {
    SchedulerCounts counts;
    nlohmann::ordered_json details;
    Status sent = Beat(sources, counter).Run(&counts, &details);
    if (!sent) {
      ++consecutive_failures;
      slog::Warn("failed to send heartbeat", "component", "worker", "error", sent.error(),
                 "consecutive_failures", consecutive_failures);
    } else {
      slog::Info("worker heartbeat", "component", "worker", "active_tasks", counts.running,
                 "available_slots", counts.available, "active_task_details", details);
      consecutive_failures = 0;
    }
    // Failed beats count too, so statistics lost with beat 1 are not retried on beat 2 but wait
    // for beat 5.
    ++counter;
  }
}

std::optional<v1::WorkerStatsReport> FetchDaemonStats(const std::string& socket_path,
                                                      int64_t last_event_ack_ms) {
  struct stat st {};
  // Only a missing file ends here without a record; after other stat errors the client is still
  // tried, and its failure is logged.
  if (::stat(socket_path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto snapshot = daemon::Client(socket_path).Stats();
  if (!snapshot) {
    slog::Debug("failed to fetch daemon stats for heartbeat", "error", snapshot.error());
    return std::nullopt;
  }
  return StatsReportFromSnapshot(*snapshot, last_event_ack_ms);
}

v1::WorkerStatsReport StatsReportFromSnapshot(const daemon::StatsSnapshot& snapshot,
                                              int64_t last_event_ack_ms) {
  v1::WorkerStatsReport report;
  report.set_uptime_seconds(snapshot.uptime_seconds);
  report.set_tasks_total(snapshot.counters.tasks_total);
  report.set_task_failures(snapshot.counters.task_failures);
  report.set_heartbeat_failures(snapshot.counters.heartbeat_failures);
  report.set_connections_total(snapshot.counters.connections_total);
  report.set_connection_failures(snapshot.counters.connection_failures);
  report.set_restart_count(static_cast<int32_t>(snapshot.daemon.restart_count));
  for (const auto& [name, summary] : snapshot.tools) {
    v1::ToolStatsEntry* tool = report.add_tools();
    tool->set_tool_name(name);
    tool->set_call_count_1h(summary.total_calls);
    tool->set_error_count_1h(summary.error_count);
    tool->set_avg_duration_ms(summary.avg_ms);
    // The daemon keeps the extremes of the same window; the platform's
    // fields of those names would otherwise always read 0.
    tool->set_min_duration_ms(summary.min_ms);
    tool->set_max_duration_ms(summary.max_ms);
  }
  // Pointers into `snapshot.events`, which outlives this call, so the filter copies no events.
  std::vector<const daemon::StatsEvent*> fresh;
  for (const daemon::StatsEvent& event : snapshot.events) {
    if (last_event_ack_ms <= 0 || event.timestamp.UnixMilli() > last_event_ack_ms) {
      fresh.push_back(&event);
    }
  }
  // The cap applies after the filter and drops the oldest places: 25 fresh events give a skip of
  // 5. The comparison comes first because the unsigned subtraction would wrap below
  // kMaxRecentEvents.
  const size_t skip = fresh.size() > kMaxRecentEvents ? fresh.size() - kMaxRecentEvents : 0;
  for (size_t i = skip; i < fresh.size(); ++i) {
    v1::WorkerEventEntry* entry = report.add_recent_events();
    entry->set_timestamp_ms(fresh[i]->timestamp.UnixMilli());
    entry->set_type(fresh[i]->type);
    entry->set_message(fresh[i]->message);
  }
  return report;
}

v1::WorkerStatsReport WithLiveActiveTaskStats(std::optional<v1::WorkerStatsReport> report,
                                              std::span<const platform::ActiveTask> tasks) {
  v1::WorkerStatsReport out = report ? std::move(*report) : v1::WorkerStatsReport();
  out.clear_active_tasks();
  for (const platform::ActiveTask& task : tasks) {
    if (auto detail = platform::NewActiveTaskDetail(task)) {
      *out.add_active_tasks() = std::move(*detail);
    }
  }
  return out;
}

nlohmann::ordered_json ActiveTaskLogDetails(std::span<const platform::ActiveTask> tasks) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const platform::ActiveTask& task : tasks) {
    nlohmann::ordered_json entry = {
        {"task_id", task.task_id},
        {"run_id", task.run_id},
        {"user_id", task.user_id},
        {"started_at", platform::ActiveTaskTimeText(task.started_at)},
        {"duration", FormatDuration(task.running)},
    };
    // The key is left out, not set to null, when no cancellation was requested.
    if (task.cancel_requested_at) {
      entry["cancel_requested_at"] = platform::ActiveTaskTimeText(*task.cancel_requested_at);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace korvanth::worker::heartbeat

// The daemon's statistics of one run: counters, gauges, active tasks, the
// one-hour call windows of every tool or API and the recent events, read from
// the worker's log and from what the daemon itself sees. A snapshot of all of
// it is the `/stats` body, the `worker stats` printout and the run's file.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::worker::daemon {

inline constexpr Duration kToolBucketPeriod = std::chrono::minutes(10);
inline constexpr int kToolBuckets = 6;
inline constexpr size_t kEventCapacity = 200;
inline constexpr Duration kStatsFlushInterval = std::chrono::minutes(10);
inline constexpr size_t kStatsFilesKept = 48;

// The counts of one 10-minute period; a reset bucket has MinMs at the
// largest value so that any first call is below it.
struct ToolBucket {
  int64_t count = 0;
  int64_t error_count = 0;
  int64_t sum_ms = 0;
  int64_t min_ms = std::numeric_limits<int64_t>::max();
  int64_t max_ms = 0;
};

struct ToolSummary {
  int64_t total_calls = 0;
  int64_t error_count = 0;
  double avg_ms = 0;
  int64_t min_ms = 0;
  int64_t max_ms = 0;
  double success_rate = 1;
};

// The one-hour window of one name: six 10-minute buckets used as a ring.
// Constant time and memory per call.
struct LocalToolMetrics {
  ToolBucket buckets[kToolBuckets];
  int current_idx = 0;
  Time bucket_start;

  // A fresh window whose current period is the one holding `now` (periods
  // fall on whole ten minutes of the clock).
  static LocalToolMetrics Starting(const Time& now);
  // Clears the periods that have passed since the current one began.
  void Rotate(const Time& now);
  void Record(int64_t duration_ms, bool is_error, const Time& now);
  ToolSummary Summary(const Time& now);
};

inline constexpr std::string_view kEventWorkerCrash = "worker_crash";
inline constexpr std::string_view kEventWorkerRestart = "worker_restart";
inline constexpr std::string_view kEventGracefulStop = "graceful_stop";
inline constexpr std::string_view kEventConnectionDrop = "connection_drop";
inline constexpr std::string_view kEventTaskFailure = "task_failure";

struct StatsEvent {
  Time timestamp;
  std::string type;
  std::string message;
};

// A fixed-capacity ring: the event after the capacity overwrites the oldest.
class EventRing {
 public:
  explicit EventRing(size_t capacity = kEventCapacity) : items_(capacity) {}
  void Push(StatsEvent event);
  // The held events, oldest first.
  std::vector<StatsEvent> Items() const;

 private:
  std::vector<StatsEvent> items_;
  size_t head_ = 0;
  size_t len_ = 0;
};

// A task as the worker's heartbeat logged it (texts as logged).
struct ActiveTask {
  std::string task_id, run_id, user_id, started_at, duration, cancel_requested_at;
};

struct Counters {
  int64_t heartbeats_sent = 0;
  int64_t heartbeat_failures = 0;
  int64_t connections_total = 0;
  int64_t connection_failures = 0;
  int64_t tasks_total = 0;
  int64_t tasks_completed = 0;
  int64_t task_failures = 0;
  int64_t tool_calls_total = 0;
  int64_t tool_call_errors = 0;
  int64_t active_tasks = 0;   // gauge
  int64_t pending_tasks = 0;  // gauge
};

struct DaemonInfo {
  int64_t pid = 0;
  int64_t worker_pid = 0;
  std::string worker_state = "stopped";
  int64_t restart_count = 0;
  int64_t last_exit_code = 0;
  std::string last_exit_at;  // RFC 3339 with seconds; empty until a child ended
  std::string last_exit_signal;
  std::string last_exit_reason;
};

struct StatsSnapshot {
  std::string session_id;
  Time started_at;
  Time snapshot_at;
  int64_t uptime_seconds = 0;
  std::string exit_reason;
  DaemonInfo daemon;
  Counters counters;
  std::map<std::string, ToolSummary> tools;
  std::vector<StatsEvent> events;
  std::vector<ActiveTask> active_tasks_detail;
};

// The snapshot as the API and the files write it (keys in their order,
// empty optional keys left out).
nlohmann::ordered_json SnapshotToJSON(const StatsSnapshot& snapshot);
// The indented text of a snapshot (two spaces, no final newline).
std::string EncodeSnapshot(const StatsSnapshot& snapshot);
// Reads a snapshot back (unknown keys ignored).
Result<StatsSnapshot> DecodeSnapshot(std::string_view text);

// The statistics of one daemon run. Every operation holds the collector's
// lock for its whole duration; snapshots are deep copies. Callers may hold
// the daemon's lock while they call in; the collector never calls out.
class StatsCollector {
 public:
  // `stats_dir` is where snapshot files go (StatsPath() when empty); `now`
  // replaces the clock (Time::Now when empty).
  explicit StatsCollector(std::string stats_dir = "", std::function<Time()> now = nullptr);
  ~StatsCollector();
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  // Names the session (now in Unix milliseconds), makes the stats folder
  // and starts the flush loop, which writes a snapshot every interval until
  // `ctx` ends. Call once.
  void Start(const Context& ctx, Duration flush_interval = kStatsFlushInterval);
  // Waits for the flush loop to end (its context must have ended).
  void StopFlushLoop();

  void UpdateDaemonInfo(const DaemonInfo& info);
  void RecordToolCall(const std::string& name, int64_t duration_ms, bool is_error);
  // Adds to the counter whose JSON key is `name`; other names change nothing.
  void IncrementCounter(std::string_view name, int64_t delta);
  void SetTaskGauges(int64_t active, int64_t pending);
  void SetActiveTaskDetails(std::vector<ActiveTask> tasks);
  void RecordEvent(std::string_view type, std::string message);
  StatsSnapshot Snapshot();
  // Writes the snapshot file with `reason` as its exit reason (left out when
  // empty). Nothing is written before Start.
  void FlushWithReason(const std::string& reason);

  const std::string& stats_dir() const { return stats_dir_; }

 private:
  StatsSnapshot SnapshotLocked();
  void WriteSnapshot(const StatsSnapshot& snapshot);

  std::mutex mu_;
  std::string stats_dir_;
  std::function<Time()> now_;
  std::string session_id_;
  Time started_at_;
  std::map<std::string, LocalToolMetrics> tools_;
  Counters counters_;
  EventRing events_;
  DaemonInfo daemon_;
  std::vector<ActiveTask> active_;
  std::mutex write_mu_;  // one snapshot file write at a time
  std::jthread flush_loop_;
};

// Keeps the `keep` entries of `dir` with the greatest names and deletes the
// rest (errors ignored).
void CleanOldFiles(const std::string& dir, size_t keep = kStatsFilesKept);

}  // namespace korvanth::worker::daemon

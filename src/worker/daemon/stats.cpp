/*
 * Collects counters, tool timings, recent events and active tasks in memory and writes them as one
 * JSON snapshot file per session. The recording methods change the state under mu_; Snapshot
 * copies it under the same lock, and encoding and file writing work on that copy, so slow disk
 * work doesn't hold up recording. Start has to come before any flush, because it sets the session
 * id, without which WriteSnapshot does nothing. Tool timings sit in a ring of time buckets, so old
 * calls drop out of the summaries.
 */
#include "worker/daemon/stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/logging/slog.h"
#include "util/numbers.h"
#include "worker/daemon/paths.h"

namespace korvanth::worker::daemon {
namespace {

using ojson = nlohmann::ordered_json;

void ResetBucket(ToolBucket& b) { b = ToolBucket{}; }

std::string StatsTimeText(const Time& t) { return t.FormatRFC3339Nano(); }

// The duration keys differ from the field names (avg_ms is written as avg_duration_ms), and
// DecodeSnapshot relies on the same spelling.
ojson SummaryJSON(const ToolSummary& s) {
  ojson j;
  j["total_calls"] = s.total_calls;
  j["error_count"] = s.error_count;
  j["avg_duration_ms"] = s.avg_ms;
  j["min_duration_ms"] = s.min_ms;
  j["max_duration_ms"] = s.max_ms;
  j["success_rate"] = s.success_rate;
  return j;
}

ojson DaemonInfoJSON(const DaemonInfo& d) {
  ojson j;
  j["pid"] = d.pid;
  j["worker_pid"] = d.worker_pid;
  j["worker_state"] = d.worker_state;
  j["restart_count"] = d.restart_count;
  j["last_exit_code"] = d.last_exit_code;
  if (!d.last_exit_at.empty()) j["last_exit_at"] = d.last_exit_at;
  if (!d.last_exit_signal.empty()) j["last_exit_signal"] = d.last_exit_signal;
  if (!d.last_exit_reason.empty()) j["last_exit_reason"] = d.last_exit_reason;
  return j;
}

ojson CountersJSON(const Counters& c) {
  ojson j;
  j["heartbeats_sent"] = c.heartbeats_sent;
  j["heartbeat_failures"] = c.heartbeat_failures;
  j["connections_total"] = c.connections_total;
  j["connection_failures"] = c.connection_failures;
  j["tasks_total"] = c.tasks_total;
  j["tasks_completed"] = c.tasks_completed;
  j["task_failures"] = c.task_failures;
  j["tool_calls_total"] = c.tool_calls_total;
  j["tool_call_errors"] = c.tool_call_errors;
  j["active_tasks"] = c.active_tasks;
  j["pending_tasks"] = c.pending_tasks;
  return j;
}

// The counter a JSON key names, or null.
int64_t* CounterNamed(Counters& c, std::string_view name) {
  // The tool call totals and the two task gauges are left out on purpose of this lookup:
  // RecordToolCall and SetTaskGauges set them. An unknown name gives null, which IncrementCounter
  // ignores.
  if (name == "tasks_total") return &c.tasks_total;
  if (name == "task_failures") return &c.task_failures;
  if (name == "heartbeats_sent") return &c.heartbeats_sent;
  if (name == "tasks_completed") return &c.tasks_completed;
  if (name == "connections_total") return &c.connections_total;
  if (name == "heartbeat_failures") return &c.heartbeat_failures;
  if (name == "connection_failures") return &c.connection_failures;
  return nullptr;
}

// A missing key reads as 0, and the three readers below likewise fall back to 0, an empty text or
// a default time, so a snapshot lacking some keys still decodes.
int64_t IntOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? 0 : util::CountOf(*it);
}
double DoubleOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
Time TimeOf(const nlohmann::json& j, const char* key) {
  auto t = Time::ParseRFC3339(TextOf(j, key));
  return t ? *t : Time();
}

}  // namespace

LocalToolMetrics LocalToolMetrics::Starting(const Time& now) {
  LocalToolMetrics m;
  // Cut to a whole period, so bucket borders follow the clock and not the moment of the first
  // call. Were the period one hour, a first call at 10:40 would start the bucket at 10:00.
  m.bucket_start = now.Truncate(kToolBucketPeriod);
  return m;
}

// Advances the ring to the bucket that `now` belongs to, clearing each one it enters. Record and
// Summary both call it first, so neither works on outdated buckets.
void LocalToolMetrics::Rotate(const Time& now) {
  Duration elapsed = now.Sub(bucket_start);
  // Also taken when the clock has stepped back: elapsed is then negative and the current bucket
  // simply stays in use.
  if (elapsed < kToolBucketPeriod) return;
  int64_t n = elapsed / kToolBucketPeriod;
  // One full lap clears every bucket, so a longer gap needs no more steps than that.
  for (int64_t i = 0; i < std::min<int64_t>(n, kToolBuckets); ++i) {
    current_idx = (current_idx + 1) % kToolBuckets;
    ResetBucket(buckets[current_idx]);
  }
  // Moves by all n periods, even when the loop was capped, and by whole periods only. After 2.5
  // periods n is 2: two buckets are cleared, the start moves by 2, and the remaining half still
  // counts towards the next turn.
  bucket_start = bucket_start.Add(kToolBucketPeriod * n);
}

void LocalToolMetrics::Record(int64_t duration_ms, bool is_error, const Time& now) {
  Rotate(now);
  ToolBucket& b = buckets[current_idx];
  // Taken before the count rises: in an empty bucket min_ms holds no measured value yet, so the
  // first duration must replace it without a comparison.
  bool first = b.count == 0;
  b.count++;
  b.sum_ms = util::SaturatingAdd(b.sum_ms, duration_ms);
  if (is_error) b.error_count++;
  if (first || duration_ms < b.min_ms) b.min_ms = duration_ms;
  if (duration_ms > b.max_ms) b.max_ms = duration_ms;
}

ToolSummary LocalToolMetrics::Summary(const Time& now) {
  // Without this, a tool that is no longer called would go on showing its old numbers. It is also
  // why asking for a summary changes the object.
  Rotate(now);
  ToolSummary s;
  int64_t sum = 0;
  bool have_min = false;
  for (const ToolBucket& b : buckets) {
    s.total_calls += b.count;
    s.error_count += b.error_count;
    sum = util::SaturatingAdd(sum, b.sum_ms);
    // Empty buckets have no minimum to offer, so they are passed over; have_min tells a minimum
    // already found from the initial value.
    if (b.count > 0 && (!have_min || b.min_ms < s.min_ms)) {
      s.min_ms = b.min_ms;
      have_min = true;
    }
    s.max_ms = std::max(s.max_ms, b.max_ms);
  }
  // Avoids dividing by zero below; a tool with no calls in the window gets the default summary.
  if (s.total_calls == 0) return ToolSummary{};
  s.avg_ms = static_cast<double>(sum) / static_cast<double>(s.total_calls);
  // A fraction, not a percentage: 8 calls with 2 errors give 6 / 8 = 0.75.
  s.success_rate =
      static_cast<double>(s.total_calls - s.error_count) / static_cast<double>(s.total_calls);
  return s;
}

void EventRing::Push(StatsEvent event) {
  // A ring without slots drops the event; going on would index an empty vector and take a
  // remainder by zero.
  if (items_.empty()) return;
  // head_ is the next slot to write. In a full ring that slot holds the oldest event, which is
  // overwritten.
  items_[head_] = std::move(event);
  head_ = (head_ + 1) % items_.size();
  len_ = std::min(len_ + 1, items_.size());
}

std::vector<StatsEvent> EventRing::Items() const {
  std::vector<StatsEvent> out;
  out.reserve(len_);
  size_t cap = items_.size();
  // Oldest first. With 4 slots, all filled, and head_ at 1, the order is 1, 2, 3, 0. The capacity
  // is added before len_ is subtracted, because head_ - len_ would wrap below zero in unsigned
  // arithmetic.
  for (size_t i = 0; i < len_; ++i) out.push_back(items_[(head_ + cap - len_ + i) % cap]);
  return out;
}

// An ordered JSON object keeps the order of insertion, so the order of these statements is the
// order of the keys in the output.
ojson SnapshotToJSON(const StatsSnapshot& s) {
  ojson j;
  j["session_id"] = s.session_id;
  j["started_at"] = StatsTimeText(s.started_at);
  j["snapshot_at"] = StatsTimeText(s.snapshot_at);
  j["uptime_seconds"] = s.uptime_seconds;
  if (!s.exit_reason.empty()) j["exit_reason"] = s.exit_reason;
  j["daemon"] = DaemonInfoJSON(s.daemon);
  j["counters"] = CountersJSON(s.counters);
  // Created as an explicit object, as events is as an array below, so that having none is written
  // as {} or [] and not as null.
  ojson tools = ojson::object();
  for (const auto& [name, summary] : s.tools) tools[name] = SummaryJSON(summary);  // map: sorted
  j["tools"] = std::move(tools);
  ojson events = ojson::array();
  for (const StatsEvent& e : s.events) {
    ojson ej;
    ej["timestamp"] = StatsTimeText(e.timestamp);
    ej["type"] = e.type;
    ej["message"] = e.message;
    events.push_back(std::move(ej));
  }
  j["events"] = std::move(events);
  // Unlike tools and events, this key is left out altogether when there is nothing to list.
  if (!s.active_tasks_detail.empty()) {
    ojson active = ojson::array();
    for (const ActiveTask& t : s.active_tasks_detail) {
      ojson tj;
      tj["task_id"] = t.task_id;
      tj["run_id"] = t.run_id;
      tj["user_id"] = t.user_id;
      if (!t.started_at.empty()) tj["started_at"] = t.started_at;
      if (!t.duration.empty()) tj["duration"] = t.duration;
      if (!t.cancel_requested_at.empty()) tj["cancel_requested_at"] = t.cancel_requested_at;
      active.push_back(std::move(tj));
    }
    j["active_tasks_detail"] = std::move(active);
  }
  return j;
}

std::string EncodeSnapshot(const StatsSnapshot& snapshot) {
  return EncodeJSON(SnapshotToJSON(snapshot), {.escape_html = true, .indent = 2});
}

// Fails only for text that doesn't parse or isn't an object. A section that is missing or of the
// wrong type leaves its part of the snapshot at the defaults.
Result<StatsSnapshot> DecodeSnapshot(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object())
    return Fail("json: cannot read " + std::string(j.type_name()) +
                " as the statistics snapshot (an object)");
  StatsSnapshot s;
  s.session_id = TextOf(j, "session_id");
  s.started_at = TimeOf(j, "started_at");
  s.snapshot_at = TimeOf(j, "snapshot_at");
  s.uptime_seconds = IntOf(j, "uptime_seconds");
  s.exit_reason = TextOf(j, "exit_reason");
  if (auto d = j.find("daemon"); d != j.end() && d->is_object()) {
    s.daemon.pid = IntOf(*d, "pid");
    s.daemon.worker_pid = IntOf(*d, "worker_pid");
    s.daemon.worker_state = TextOf(*d, "worker_state");
    s.daemon.restart_count = IntOf(*d, "restart_count");
    s.daemon.last_exit_code = IntOf(*d, "last_exit_code");
    s.daemon.last_exit_at = TextOf(*d, "last_exit_at");
    s.daemon.last_exit_signal = TextOf(*d, "last_exit_signal");
    s.daemon.last_exit_reason = TextOf(*d, "last_exit_reason");
  }
  if (auto c = j.find("counters"); c != j.end() && c->is_object()) {
    Counters& k = s.counters;
    k.heartbeats_sent = IntOf(*c, "heartbeats_sent");
    k.heartbeat_failures = IntOf(*c, "heartbeat_failures");
    k.connections_total = IntOf(*c, "connections_total");
    k.connection_failures = IntOf(*c, "connection_failures");
    k.tasks_total = IntOf(*c, "tasks_total");
    k.tasks_completed = IntOf(*c, "tasks_completed");
    k.task_failures = IntOf(*c, "task_failures");
    k.tool_calls_total = IntOf(*c, "tool_calls_total");
    k.tool_call_errors = IntOf(*c, "tool_call_errors");
    k.active_tasks = IntOf(*c, "active_tasks");
    k.pending_tasks = IntOf(*c, "pending_tasks");
  }
  if (auto t = j.find("tools"); t != j.end() && t->is_object()) {
    for (const auto& [name, v] : t->items()) {
      // A malformed entry is skipped by itself; the rest of the section is still read. Events and
      // active tasks are handled the same way.
      if (!v.is_object()) continue;
      s.tools[name] = ToolSummary{.total_calls = IntOf(v, "total_calls"),
                                  .error_count = IntOf(v, "error_count"),
                                  .avg_ms = DoubleOf(v, "avg_duration_ms"),
                                  .min_ms = IntOf(v, "min_duration_ms"),
                                  .max_ms = IntOf(v, "max_duration_ms"),
                                  .success_rate = DoubleOf(v, "success_rate")};
    }
  }
  if (auto e = j.find("events"); e != j.end() && e->is_array()) {
    for (const auto& v : *e) {
      if (!v.is_object()) continue;
      s.events.push_back({TimeOf(v, "timestamp"), TextOf(v, "type"), TextOf(v, "message")});
    }
  }
  if (auto a = j.find("active_tasks_detail"); a != j.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (!v.is_object()) continue;
      s.active_tasks_detail.push_back({TextOf(v, "task_id"), TextOf(v, "run_id"),
                                       TextOf(v, "user_id"), TextOf(v, "started_at"),
                                       TextOf(v, "duration"), TextOf(v, "cancel_requested_at")});
    }
  }
  return s;
}

// An empty folder name or clock falls back to StatsPath() and the system time. The clock is called
// with mu_ held, so a supplied one must not call back into the collector.
StatsCollector::StatsCollector(std::string stats_dir, std::function<Time()> now)
    : stats_dir_(stats_dir.empty() ? StatsPath() : std::move(stats_dir)),
      now_(now ? std::move(now) : [] { return Time::Now(); }) {}

// The flush thread uses this object, so it is joined first. The context given to Start must have
// ended or be about to end, or this waits on.
StatsCollector::~StatsCollector() { StopFlushLoop(); }

void StatsCollector::Start(const Context& ctx, Duration flush_interval) {
  {
    std::lock_guard lock(mu_);
    Time now = now_();
    // The start time in milliseconds names the snapshot file, and CleanOldFiles relies on such
    // names sorting by age.
    session_id_ = std::to_string(now.UnixMilli());
    started_at_ = now;
    // Task ids, errors and platform user ids: private to the worker.
    (void)MkdirAll(stats_dir_, 0700);  // a missing folder shows when a flush fails
    struct stat st {};
    // lstat doesn't follow a link, so the mode is changed only for a real folder owned by this
    // user. The mask 077 picks the group and other bits: 0755 leaves 055 and is tightened, 0700
    // leaves 0 and is not touched.
    if (::lstat(stats_dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
      (void)::chmod(stats_dir_.c_str(), 0700);
    }
  }
  // The loop sleeps before it flushes, so the first file appears after one interval. It writes
  // nothing on its way out; a last snapshot with an exit reason takes a separate FlushWithReason
  // call.
  flush_loop_ = std::jthread([this, ctx, flush_interval] {
    while (ctx.Sleep(flush_interval)) FlushWithReason("");
  });
}

void StatsCollector::StopFlushLoop() {
  // The loop watches only the context, not the thread's stop token, so the context has to end for
  // this to return. The check makes a call without Start, or a second call, harmless.
  if (flush_loop_.joinable()) flush_loop_.join();
}

void StatsCollector::UpdateDaemonInfo(const DaemonInfo& info) {
  std::lock_guard lock(mu_);
  daemon_ = info;
}

void StatsCollector::RecordToolCall(const std::string& name, int64_t duration_ms, bool is_error) {
  std::lock_guard lock(mu_);
  Time now = now_();
  auto it = tools_.find(name);
  // A tool gets its buckets at its first call, aligned to the time of that call.
  if (it == tools_.end()) it = tools_.emplace(name, LocalToolMetrics::Starting(now)).first;
  it->second.Record(duration_ms, is_error, now);
  // These totals keep growing while a tool's summary covers only the buckets still in the ring, so
  // the two drift apart once a bucket is cleared.
  counters_.tool_calls_total++;
  if (is_error) counters_.tool_call_errors++;
}

void StatsCollector::IncrementCounter(std::string_view name, int64_t delta) {
  std::lock_guard lock(mu_);
  if (int64_t* c = CounterNamed(counters_, name)) *c += delta;
}

void StatsCollector::SetTaskGauges(int64_t active, int64_t pending) {
  std::lock_guard lock(mu_);
  // Gauges are overwritten with the latest report, where IncrementCounter adds to what is there.
  counters_.active_tasks = active;
  counters_.pending_tasks = pending;
}

void StatsCollector::SetActiveTaskDetails(std::vector<ActiveTask> tasks) {
  std::lock_guard lock(mu_);
  active_ = std::move(tasks);
}

void StatsCollector::RecordEvent(std::string_view type, std::string message) {
  std::lock_guard lock(mu_);
  events_.Push({now_(), std::string(type), std::move(message)});
}

StatsSnapshot StatsCollector::Snapshot() {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

// The caller must hold mu_. Reading is not enough here, since Summary rotates the buckets of each
// tool; one `now` serves all of them, so their windows end at the same moment.
StatsSnapshot StatsCollector::SnapshotLocked() {
  Time now = now_();
  StatsSnapshot s;
  s.session_id = session_id_;
  s.started_at = started_at_;
  s.snapshot_at = now;
  s.uptime_seconds = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started_at_)).count());
  // Before Start there is no start time, and the difference computed above would be meaningless.
  if (started_at_.IsZero()) s.uptime_seconds = 0;
  s.daemon = daemon_;
  s.counters = counters_;
  for (auto& [name, metrics] : tools_) s.tools[name] = metrics.Summary(now);
  s.events = events_.Items();
  s.active_tasks_detail = active_;
  return s;
}

void StatsCollector::FlushWithReason(const std::string& reason) {
  // Snapshot has released mu_ again before WriteSnapshot takes write_mu_, so the two locks are
  // never held together here.
  StatsSnapshot s = Snapshot();
  s.exit_reason = reason;
  WriteSnapshot(s);
}

void StatsCollector::WriteSnapshot(const StatsSnapshot& s) {
  if (s.session_id.empty()) return;
  // Flushes of one session share the same temporary name, so two at once would write into each
  // other's file.
  std::lock_guard lock(write_mu_);
  std::string target = filepath::Join({stats_dir_, "run-" + s.session_id + ".json"});
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // file in one step: a reader finds the old snapshot or the new one, not half of one.
  std::string tmp = target + ".tmp";
  std::string data = EncodeSnapshot(s);
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, and O_TRUNC clears
  // what an interrupted write left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    slog::Warn("failed to write stats temp file", "error", PathError("open", tmp, errno).message());
    return;
  }
  (void)::fchmod(fd, 0600);  // a temporary file an older worker left keeps its mode
  Status written = WriteAll(fd, data, tmp);
  ::close(fd);
  // Returning before the rename leaves the previous snapshot in place when the write fails.
  if (!written) {
    slog::Warn("failed to write stats temp file", "error", written.error().message());
    return;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    slog::Warn("failed to rename stats file", "error",
               "rename " + tmp + " " + target + ": " + ErrnoText(errno));
    return;
  }
  CleanOldFiles(stats_dir_);
}

// Keeps the last `keep` entries by name and removes the others. Every entry except the two dot
// names counts, so the folder should hold nothing but snapshots.
void CleanOldFiles(const std::string& dir, size_t keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // Also guards the unsigned subtraction below, which would wrap if there were fewer names than
  // `keep`.
  if (names.size() <= keep) return;
  std::sort(names.begin(), names.end());
  // Sorted names put the oldest session first as long as the ids have the same number of digits.
  // With 12 names and keep at 10, entries 0 and 1 are removed.
  for (size_t i = 0; i < names.size() - keep; ++i) {
    (void)::unlink(filepath::Join({dir, names[i]}).c_str());
  }
}

}  // namespace korvanth::worker::daemon

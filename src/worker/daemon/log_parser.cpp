/*
 * Turns the worker's JSON log lines into counters, gauges, events and tool timings. TailFromNow
 * fixes the reading position, TailLogFile joins the chunks it reads into whole lines and hands on
 * the JSON objects, and LogTailers runs one such loop per path on a thread of its own, with
 * ParseEntry as the handler. ParseEntry picks the update by the exact message text. All tailers
 * feed the same StatsCollector, whose recording methods take its lock.
 */
#include "worker/daemon/log_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "util/fileio.h"
#include "util/json.h"
#include "util/logging/slog.h"
#include "util/numbers.h"
#include "util/text.h"

namespace korvanth::worker::daemon {
namespace {

// A number within int64_t, cut toward zero; anything else (1e20, a text, or
// nothing) reads as no number. The values are summed and compared, so one
// out of range must not enter as a bound.
std::optional<int64_t> ToInt64(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_float()) {
    // The range is tested before the cast, because converting a double that int64_t can't hold is
    // undefined. 12.9 gives 12 and -3.7 gives -3.
    const double d = it->get<double>();
    if (!util::FitsInt64(d)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return util::Int64Of(*it);
}

// A missing key and a value of another type both read as empty, so callers have one case to test.
std::string Text(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts; the number 1 or the text "true" reads as false.
bool IsTrue(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The first bytes of a text; a character cut in half is left for the JSON
// writer to replace.
std::string Cut(std::string text) {
  if (text.size() > kEventMessageMax) text.resize(kEventMessageMax);
  return text;
}

std::vector<ActiveTask> ActiveTasksOf(const nlohmann::json& record) {
  std::vector<ActiveTask> out;
  auto it = record.find("active_task_details");
  if (it == record.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    ActiveTask t{Text(e, "task_id"),    Text(e, "run_id"),   Text(e, "user_id"),
                 Text(e, "started_at"), Text(e, "duration"), Text(e, "cancel_requested_at")};
    // One of the two ids is enough to keep an entry; the other fields may be empty.
    if (t.task_id.empty() && t.run_id.empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Sleeps for `d` unless a stop is requested first; true when it slept.
bool SleepUnlessStopped(std::stop_token stop, Duration d) {
  // Nobody else can reach this mutex and condition variable, and the predicate stays false, so a
  // spurious wakeup goes back to waiting and only the stop request or the timeout ends it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void LogParser::ParseEntry(const nlohmann::json& record) {
  if (!record.is_object()) return;
  std::string message = Text(record, "message");
  if (message.empty() || Text(record, "component") != "worker") return;
  if (message == "worker heartbeat") {
    stats_->IncrementCounter("heartbeats_sent", 1);
    auto active = ToInt64(record, "active_tasks");
    auto pending = ToInt64(record, "pending_tasks");
    // With neither number the gauges keep their last values; with just one, the other becomes 0. A
    // heartbeat with only active_tasks 3 sets 3 and 0.
    if (active || pending) stats_->SetTaskGauges(active.value_or(0), pending.value_or(0));
    // The list is replaced as a whole, so a heartbeat without details empties it.
    stats_->SetActiveTaskDetails(ActiveTasksOf(record));
  } else if (message == "failed to send heartbeat") {
    stats_->IncrementCounter("heartbeat_failures", 1);
  } else if (message == "worker connected successfully") {
    stats_->IncrementCounter("connections_total", 1);
  } else if (message == "worker run loop failed") {
    stats_->IncrementCounter("connection_failures", 1);
    // Recorded even when the error text is missing, unlike the task failure below, which needs a
    // text to become an event.
    stats_->RecordEvent(kEventConnectionDrop, Cut(Text(record, "error")));
  } else if (message == "task dispatch admitted") {
    stats_->IncrementCounter("tasks_total", 1);
  } else if (message == "task execution goroutine finished") {
    stats_->IncrementCounter("tasks_completed", 1);
  } else if (message == "sending task result") {
    // A record without the success key goes on as a failure, since IsTrue gives false for it.
    if (IsTrue(record, "success")) return;
    stats_->IncrementCounter("task_failures", 1);
    std::string error = Text(record, "error_message");
    if (!error.empty()) {
      stats_->RecordEvent(kEventTaskFailure, Cut(Text(record, "task_id") + ": " + error));
    }
  } else if (message == "tool_audit") {
    if (IsTrue(record, "audit_only")) return;
    std::string name = Text(record, "tool_name");
    if (!name.empty()) {
      // The call is counted even when its duration is missing or out of range; it then enters as 0
      // ms.
      stats_->RecordToolCall(name, ToInt64(record, "duration_ms").value_or(0),
                             IsTrue(record, "is_error"));
    }
  } else if (message == "api_metric") {
    std::string name = Text(record, "api_name");
    if (!name.empty()) {
      stats_->RecordToolCall(name, ToInt64(record, "duration_ms").value_or(0),
                             IsTrue(record, "is_error"));
    }
  } else if (message == "worker starting") {
    slog::Debug("log_parser: worker starting detected");
  }
}

TailStart TailFromNow(std::string path) {
  TailStart start{std::move(path), UniqueFd()};
  start.file = UniqueFd(::open(start.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (start.file.valid()) ::lseek(start.file.get(), 0, SEEK_END);
  return start;
}

void TailLogFile(std::stop_token stop, TailStart start,
                 const std::function<void(const nlohmann::json&)>& handler, TailTiming timing) {
  UniqueFd fd = std::move(start.file);
  const std::string& path = start.path;
  // A file that appears later is read from its start: each of its records
  // was written after this tailer's start was fixed.
  while (!fd.valid()) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) break;
    // Only a missing file is waited for. Another error, such as a refused permission, ends this
    // tailer with a warning.
    if (errno != ENOENT) {
      slog::Warn("log_parser: failed to open worker log file", "path", path, "error",
                 PathError("open", path, errno).message());
      return;
    }
    if (!SleepUnlessStopped(stop, timing.wait_for_file)) return;
  }
  std::string pending;
  char buf[4096];
  while (!stop.stop_requested()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = TrimSpace(std::string_view(pending).substr(start, nl - start));
      if (line.empty()) continue;
      auto record = ParseJSON(line);
      // A line that is no JSON object is dropped and reading goes on with the next one.
      if (record && record->is_object()) handler(*record);
    }
    // Keeps an unfinished last line for the next read to complete. If pending is `{a}`, a newline
    // and `{b`, start ends at 4 and `{b` stays.
    pending.erase(0, start);
    // Sleeps only when nothing was read, so a backlog is worked off without pauses. At the end of
    // the file read gives 0, and the same descriptor yields more once the file grows.
    if (n <= 0 && !SleepUnlessStopped(stop, timing.idle)) break;
  }
}

void LogTailers::Follow(const std::string& path) {
  std::lock_guard lock(mu_);
  // Looked up and inserted under one lock, so two callers can't both start a tailer for the same
  // path.
  if (tailers_.contains(path)) return;
  tailers_.emplace(path,
                   std::jthread([this, start = TailFromNow(path)](std::stop_token stop) mutable {
                     TailLogFile(
                         stop, std::move(start),
                         [this](const nlohmann::json& r) { parser_.ParseEntry(r); }, timing_);
                   }));
}

// The threads use parser_ and timing_ through `this`, so they must have ended before those members
// are destroyed. The map is swapped out under the lock and joined without it; a second call finds
// it empty.
void LogTailers::StopAll() {
  std::map<std::string, std::jthread> tailers;
  {
    std::lock_guard lock(mu_);
    tailers.swap(tailers_);
  }
  // jthread's destructor asks each to stop and joins it.
  tailers.clear();
}

}  // namespace korvanth::worker::daemon

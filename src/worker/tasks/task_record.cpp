/*
 * Turns a live task record into a plain copy that can be read without its lock, and such copies
 * into text maps for the log.
 */
#include "worker/tasks/task_record.h"

namespace korvanth::worker::tasks {

ActiveTaskSnapshot TaskExecution::Snapshot(const Time& now) const {
  ActiveTaskSnapshot s;
  s.task_id = task_id;
  s.run_id = run_id;
  s.user_id = user_id;
  s.started_at = started_at;
  // Without these checks an unset start would be measured from the zero time, and a start after
  // now would give a negative duration.
  if (!started_at.IsZero() && !started_at.After(now)) s.duration = now.Sub(started_at);
  // Held only for the stop time; the fields copied above are not guarded by state_mu.
  std::lock_guard lock(state_mu);
  if (!cancel_requested_at.IsZero()) s.cancel_requested_at = cancel_requested_at;
  return s;
}

std::vector<std::map<std::string, std::string>> ActiveTaskLogDetails(
    const std::vector<ActiveTaskSnapshot>& snapshots) {
  std::vector<std::map<std::string, std::string>> out;
  out.reserve(snapshots.size());
  for (const ActiveTaskSnapshot& s : snapshots) {
    std::map<std::string, std::string> m{
        {"task_id", s.task_id},
        {"run_id", s.run_id},
        {"user_id", s.user_id},
        {"started_at", s.started_at.UTC().FormatRFC3339()},
        {"duration", FormatDuration(s.duration)},
    };
    if (s.cancel_requested_at)
      m["cancel_requested_at"] = s.cancel_requested_at->UTC().FormatRFC3339();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace korvanth::worker::tasks

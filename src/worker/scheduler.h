// Admission control of the worker's tasks: how many may run at once, in all
// and per user. Task execution admits and releases tasks; the run loop and
// the heartbeat read the counts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace korvanth::worker {

struct TaskSchedulerSnapshot {
  int64_t running = 0;
  int64_t available = 0;  // slots left, never below 0
  std::map<std::string, int64_t> running_per_user;
};

class TaskScheduler {
 public:
  TaskScheduler(int64_t max_concurrent, int64_t max_per_user)
      : max_concurrent_(max_concurrent), max_per_user_(max_per_user) {}
  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  int64_t max_concurrent() const { return max_concurrent_; }
  int64_t max_per_user() const { return max_per_user_; }

  // The counts at this moment. Safe from any thread.
  TaskSchedulerSnapshot Snapshot() const {
    std::lock_guard lock(mu_);
    TaskSchedulerSnapshot s;
    for (const auto& [user, n] : running_per_user_) s.running += n;
    s.available = std::max<int64_t>(0, max_concurrent_ - s.running);
    s.running_per_user = running_per_user_;
    return s;
  }

 private:
  const int64_t max_concurrent_;
  const int64_t max_per_user_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> running_per_user_;  // guarded by mu_
};

}  // namespace korvanth::worker

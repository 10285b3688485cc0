// The process-wide owner of the background memory jobs' threads.
//
// A job may outlive the agent, the session and the manager that started it
// (it ends with the process, not with the conversation), so its thread cannot
// belong to any of them. It belongs to this registry, which lives until
// static destruction; everything a job uses it holds by shared ownership.
// Threads of finished jobs are joined when the next job starts and on Wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::contextmgr {

class BackgroundJobs {
 public:
  // The process's registry, made on first use. Its destructor cancels and
  // joins whatever still runs.
  static BackgroundJobs& Instance();

  BackgroundJobs() = default;
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Runs `job` on a thread of its own with a context that carries nothing of
  // the caller's (no values, no tracer) and ends only when Stop is called or
  // the registry dies. Fails when the thread cannot be made; `job` is then
  // not run.
  Status Start(std::function<void(const Context& ctx)> job);

  // Cancels the contexts of the running jobs and waits for them to end.
  void Stop();
  // Waits until no job runs.
  void Wait();
  // The number of jobs running now.
  std::size_t Running();

 private:
  struct Entry {
    std::jthread thread;
    CancelFunc cancel;
    bool done = false;
  };

  void Finish(Entry& entry);
  // Takes the entries of finished jobs out of the list (under mu_), to be
  // joined by the caller without the lock.
  std::list<Entry> TakeFinishedLocked();

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Entry> entries_;  // guarded by mu_; a list keeps entries in place
  std::size_t running_ = 0;   // guarded by mu_
};

}  // namespace korvanth::core::contextmgr

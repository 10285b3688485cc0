/*
 * Runs each job on a thread of its own and keeps that thread in a list guarded by the mutex. A
 * job's last step marks its entry done and wakes the waiters once the running count reaches zero.
 * Finished entries move to a local list under the lock, and destroying that list after the unlock
 * joins their threads, so no join holds the mutex that Finish needs.
 */
#include "core/contextmgr/background_jobs.h"

#include <system_error>
#include <utility>

namespace korvanth::core::contextmgr {

BackgroundJobs& BackgroundJobs::Instance() {
  static BackgroundJobs jobs;
  return jobs;
}

BackgroundJobs::~BackgroundJobs() { Stop(); }

Status BackgroundJobs::Start(std::function<void(const Context& ctx)> job) {
  std::list<Entry> finished;
  std::unique_lock lock(mu_);
  finished = TakeFinishedLocked();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Entry& entry = entries_.emplace_back();
  entry.cancel = cancel;
  try {
    // The new thread waits for mu_ in Finish, so `entry` is complete before
    // the job can mark it done.
    entry.thread = std::jthread([this, &entry, job = std::move(job), ctx = ctx] {
      job(ctx);
      Finish(entry);
    });
  } catch (const std::system_error& e) {
    entries_.pop_back();
    return Fail(Errorf("start background job: {}", e.what()));
  }
  // The lock is still held, so even a job that returns at once cannot decrement the count before
  // this increment.
  ++running_;
  lock.unlock();
  return {};  // `finished` joins its threads here, outside the lock
}

void BackgroundJobs::Finish(Entry& entry) {
  std::lock_guard lock(mu_);
  entry.done = true;
  if (--running_ == 0) idle_.notify_all();
}

std::list<BackgroundJobs::Entry> BackgroundJobs::TakeFinishedLocked() {
  std::list<Entry> finished;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // splice moves `it` into the other list, so its successor in this one must be read first.
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), entries_, it);
    it = next;
  }
  return finished;
}

void BackgroundJobs::Stop() {
  {
    std::lock_guard lock(mu_);
    for (Entry& entry : entries_) {
      if (!entry.done) entry.cancel();
    }
  }
  Wait();
}

void BackgroundJobs::Wait() {
  std::list<Entry> finished;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
    finished = TakeFinishedLocked();
  }
}

std::size_t BackgroundJobs::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace korvanth::core::contextmgr

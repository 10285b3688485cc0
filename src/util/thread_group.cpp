#include "util/thread_group.h"

#include <system_error>
#include <utility>
#include <vector>

namespace korvanth::util {
namespace {

// A thread can end up running its own group's Wait: it dropped the last
// reference to the group's owner (a client whose streaming thread held the
// request that held the client), whose destructor cancels and joins. It
// cannot join itself, so it is handed to this process-wide reaper, which
// joins it once it has returned. The reaper's own thread starts on first
// use; at exit it joins whatever is still pending.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  void Take(std::jthread thread) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(thread));
    if (!worker_.joinable()) {
      worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    changed_.notify_one();
  }

  ~Reaper() {
    std::jthread worker;
    {
      std::lock_guard lock(mu_);
      worker = std::move(worker_);
    }
    if (worker.joinable()) {
      worker.request_stop();
      {
        std::lock_guard lock(mu_);
        changed_.notify_all();
      }
      worker.join();
    }
    for (std::jthread& t : pending_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return !pending_.empty() || stop.stop_requested(); });
      if (pending_.empty()) return;
      std::jthread thread = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      if (thread.joinable()) thread.join();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::jthread> pending_;
  std::jthread worker_;
};

}  // namespace

ThreadGroup::ThreadGroup() : ThreadGroup(Context::Background()) {}

ThreadGroup::ThreadGroup(const Context& parent) : parent_(parent) {}

ThreadGroup::~ThreadGroup() { CancelAndJoin(); }

Status ThreadGroup::Start(std::function<void(const Context& ctx)> body) {
  auto [ctx, cancel] = WithCancel(parent_);
  return Launch([body = std::move(body), ctx = ctx] { body(ctx); }, std::move(cancel));
}

Status ThreadGroup::Start(std::function<void()> body, CancelFunc cancel) {
  return Launch(std::move(body), std::move(cancel));
}

Status ThreadGroup::Launch(std::function<void()> body, CancelFunc cancel) {
  ReapFinished();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Entries::iterator entry;
  {
    // Listed (claimed, so no joiner touches the empty thread) before the
    // thread exists, so a Cancel from now on reaches it.
    std::lock_guard lock(mu_);
    entry = entries_.insert(
        entries_.end(), Entry{.cancel = std::move(cancel), .finished = finished, .claimed = true});
  }
  std::jthread thread;
  try {
    thread = std::jthread([body = std::move(body), finished] {
      body();
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mu_);
    entries_.erase(entry);
    changed_.notify_all();
    return Fail(Errorf("start thread: {}", e.what()));
  }
  std::lock_guard lock(mu_);
  entry->thread = std::move(thread);
  entry->claimed = false;
  changed_.notify_all();
  return {};
}

void ThreadGroup::Adopt(std::jthread thread, CancelFunc cancel,
                        std::shared_ptr<const std::atomic<bool>> finished) {
  ReapFinished();
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{
      .thread = std::move(thread), .cancel = std::move(cancel), .finished = std::move(finished)});
  changed_.notify_all();
}

std::list<ThreadGroup::Entries::iterator> ThreadGroup::ClaimLocked(
    const std::function<bool(const Entry&)>& pick) {
  std::list<Entries::iterator> claimed;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->claimed || !pick(*it)) continue;
    it->claimed = true;
    claimed.push_back(it);
  }
  return claimed;
}

void ThreadGroup::JoinAndRelease(const std::list<Entries::iterator>& claimed) {
  // Only the claiming caller touches a claimed entry's thread, and the list
  // keeps the entry in place, so the join needs no lock.
  for (const auto& it : claimed) {
    if (!it->thread.joinable()) continue;
    if (it->thread.get_id() == std::this_thread::get_id()) {
      Reaper::Get().Take(std::move(it->thread));
    } else {
      it->thread.join();
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& it : claimed) entries_.erase(it);
  changed_.notify_all();
}

void ThreadGroup::ReapFinished() {
  std::list<Entries::iterator> claimed;
  {
    std::lock_guard lock(mu_);
    claimed = ClaimLocked([](const Entry& e) { return e.finished && e.finished->load(); });
  }
  if (!claimed.empty()) JoinAndRelease(claimed);
}

void ThreadGroup::Cancel() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.cancel && !(e.finished && e.finished->load())) cancels.push_back(e.cancel);
    }
  }
  // Outside the lock: cancelling runs the context's callbacks, which may
  // come back to this group.
  for (const CancelFunc& cancel : cancels) cancel();
}

void ThreadGroup::CancelAndJoin() {
  Cancel();
  Wait();
}

void ThreadGroup::Wait() {
  std::unique_lock lock(mu_);
  while (!entries_.empty()) {
    std::list<Entries::iterator> claimed = ClaimLocked([](const Entry&) { return true; });
    if (claimed.empty()) {
      // Every entry is being joined by another caller or still starting.
      changed_.wait(lock);
      continue;
    }
    lock.unlock();
    JoinAndRelease(claimed);
    lock.lock();
  }
}

std::size_t ThreadGroup::Running() {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  for (const Entry& e : entries_) {
    if (!(e.finished && e.finished->load())) ++running;
  }
  return running;
}

}  // namespace korvanth::util

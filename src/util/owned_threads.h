// Threads that an object starts and must never outlive.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/context.h"

namespace korvanth::util {

// A set of running threads owned by one object (a client's streaming calls,
// say). Start joins the threads that have finished and starts a new one;
// destruction cancels the ones still running and joins them all, so no thread
// ever outlives its owner. Declare it as the owner's last member, so it is
// destroyed (and joined) before the members its threads use.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { CancelAndJoinAll(); }

  // Runs body on a new thread; cancel is called if the set is torn down while
  // body still runs.
  template <class F>
  void Start(F body, CancelFunc cancel) {
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{.thread = std::jthread([body = std::move(body), done]() mutable {
                               body();
                               done->store(true);
                             }),
                             .cancel = std::move(cancel),
                             .done = done});
  }

  // Cancels every running thread, then joins them all.
  void CancelAndJoinAll() {
    std::list<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    for (Entry& e : entries) {
      if (e.cancel) e.cancel();
    }
    for (Entry& e : entries) e.thread.join();
  }

 private:
  struct Entry {
    std::jthread thread;
    CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins the threads past their last step; that takes no time.
  void ReapFinished() {
    std::list<Entry> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), entries_, it);
        it = next;
      }
    }
    for (Entry& e : finished) e.thread.join();
  }

  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace korvanth::util

// The shared layer's names are also those of the whole program: code
// anywhere under korvanth says Error, Result, Context... without util::.
namespace korvanth {
using namespace util;
}  // namespace korvanth

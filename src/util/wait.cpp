/*
 * Lets one thread sleep on several sources: WaitAny registers a single Waker with each source, and
 * WakerList is how a source keeps and notifies such wakers. The flag in the waker carries a
 * notification across the gap between checking and sleeping.
 */
#include "util/wait.h"

#include <sched.h>

#include <algorithm>

namespace korvanth::util {

bool SpinningHelps() {
  static const bool helps = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
    return CPU_COUNT(&allowed) > 1;
  }();
  return helps;
}

void Waker::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Waker::WaitUntil(std::optional<SteadyClock::time_point> deadline) {
  std::unique_lock lock(mu_);
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, [&] { return notified_; })) return false;
  } else {
    cv_.wait(lock, [&] { return notified_; });
  }
  // Cleared under the lock, so one return uses up all notifications that came before it.
  notified_ = false;
  return true;
}

std::optional<std::size_t> WaitAny(std::initializer_list<const Waitable*> sources,
                                   std::optional<SteadyClock::time_point> deadline) {
  auto first_ready = [&]() -> std::optional<std::size_t> {
    std::size_t i = 0;
    for (const Waitable* s : sources) {
      if (s->Ready()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = first_ready()) return i;
  auto waker = std::make_shared<Waker>();
  std::vector<WatchToken> tokens;
  tokens.reserve(sources.size());
  for (const Waitable* s : sources) tokens.push_back(s->Watch(waker));
  for (;;) {
    // Checked again after registering, because a source may have become ready before its watch
    // existed.
    if (auto i = first_ready()) return i;
    // A last look on time-out still reports a source that became ready right at the deadline.
    if (!waker->WaitUntil(deadline)) return first_ready();
  }
}

WatchToken WakerList::Add(std::shared_ptr<Waker> waker) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  wakers_.emplace_back(id, std::move(waker));
  return WatchToken([this, id] {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
  });
}

void WakerList::NotifyAll() {
  // Wakers are notified with the list locked, so Notify must not call back into this list.
  std::lock_guard lock(mu_);
  for (auto& [id, waker] : wakers_) waker->Notify();
}

}  // namespace korvanth::util

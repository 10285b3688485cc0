/*
 * Ends contexts, and everything derived from them, by a call, by a deadline or through a parent. A
 * child owns its parent, while the parent knows its children only by id and weak reference, so
 * there is no ownership cycle and a dropped child can be destroyed. The first error a state gets
 * is final: it is set under the state's lock, and waiters, functions and children are reached
 * after that lock is released. Real-clock deadlines share one timer thread, but reading the error
 * also ends a context whose deadline has passed, so a late timer is not noticed.
 */
#include "util/context.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace korvanth::util {
namespace detail {
namespace {

// One thread that ends contexts at their deadlines, so a context with a
// deadline costs no thread of its own. It starts with the first deadline and
// is joined when the process exits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  std::uint64_t Schedule(SteadyClock::time_point when, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    // Ids start at 1, which leaves 0 to mean "no timer" in CancelState.
    std::uint64_t id = ++next_id_;
    // Several entries may share one time. The iterator can be kept in by_id_ because a multimap's
    // iterators stay valid until their own entry is erased.
    auto it = entries_.emplace(when, Entry{id, std::move(fire)});
    by_id_.emplace(id, it);
    ++changes_;
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    cv_.notify_all();
    return id;
  }

  void Unschedule(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    // An entry that has fired or is firing is already gone from both maps, so a late call does
    // nothing.
    if (it == by_id_.end()) return;
    entries_.erase(it->second);
    by_id_.erase(it);
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::function<void()> fire;
  };
  using Entries = std::multimap<SteadyClock::time_point, Entry>;

  DeadlineTimer() = default;

  // Sleeps until the earliest entry is due, and looks at the map afresh after every wake, since
  // entries may have come or gone meanwhile. Only the fired function runs without the lock.
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      if (first->first > SteadyClock::now()) {
        // Wake early when an earlier deadline is scheduled. The entry may be
        // removed while this waits, so its time is copied.
        const SteadyClock::time_point when = first->first;
        std::uint64_t seen = changes_;
        cv_.wait_until(lock, stop, when, [&] { return changes_ != seen; });
        continue;
      }
      // The entry is taken out before it runs, and the lock is released, because the function may
      // schedule or unschedule entries itself: cancelling a context or destroying its last
      // reference does so on this thread.
      std::function<void()> fire = std::move(first->second.fire);
      by_id_.erase(first->second.id);
      entries_.erase(first);
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  Entries entries_;
  std::map<std::uint64_t, Entries::iterator> by_id_;
  std::uint64_t next_id_ = 0;
  // Grows with each Schedule, so the waiting thread can tell a new entry from a spurious wake.
  std::uint64_t changes_ = 0;
  std::jthread thread_;  // last member: joined before the rest is destroyed
};

class SteadyRealClock final : public Clock {
 public:
  SteadyClock::time_point Now() const override { return SteadyClock::now(); }
  std::optional<std::size_t> WaitAny(
      std::initializer_list<const Waitable*> sources,
      std::optional<SteadyClock::time_point> deadline) const override {
    return util::WaitAny(sources, deadline);
  }
  std::uint64_t Schedule(SteadyClock::time_point when, std::function<void()> fire) const override {
    return DeadlineTimer::Instance().Schedule(when, std::move(fire));
  }
  void Unschedule(std::uint64_t id) const override { DeadlineTimer::Instance().Unschedule(id); }
};

}  // namespace

// The cancellation half of a context. Children register with their parent so
// that cancelling the parent reaches them; a child that ends or is destroyed
// unregisters, so a long-lived parent does not collect dead children.
class CancelState final : public Waitable, public std::enable_shared_from_this<CancelState> {
 public:
  // The state of the background context: never ends.
  static const std::shared_ptr<CancelState>& Never() {
    static const std::shared_ptr<CancelState> never(
        new CancelState(false, std::nullopt, &RealClock()));
    return never;
  }

  // A child measuring its deadlines on `clock` (the parent's when null). A
  // deadline of the parent on another clock is not inherited as a time: it
  // still ends the child, through the parent's cancellation.
  static std::shared_ptr<CancelState> NewChild(const std::shared_ptr<CancelState>& parent,
                                               std::optional<SteadyClock::time_point> deadline,
                                               const Clock* clock = nullptr) {
    // The parent's clock is resolved first because the comparison of deadlines below only makes
    // sense between times on the same clock.
    if (clock == nullptr) clock = parent->clock_;
    std::optional<SteadyClock::time_point> inherited =
        clock == parent->clock_ ? parent->deadline_ : std::nullopt;
    // A timer is needed only for a deadline earlier than the inherited one. With the parent due at
    // 10 s, a child asking for 15 s gets 10 s and relies on the parent, while one asking for 5 s
    // gets its own timer.
    bool own_deadline = deadline && (!inherited || *deadline < *inherited);
    std::shared_ptr<CancelState> child(
        new CancelState(true, own_deadline ? deadline : inherited, clock));
    if (parent->cancelable_) {
      std::optional<Error> parent_err;
      {
        // Checking for an error and registering happen under one lock, so a parent ending at this
        // moment either shows its error here or finds the child in its map.
        std::lock_guard lock(parent->mu_);
        if (parent->err_) {
          parent_err = parent->err_;
        } else {
          child->parent_ = parent;
          child->id_in_parent_ = ++parent->next_child_id_;
          parent->children_.emplace(child->id_in_parent_, child);
        }
      }
      if (parent_err) {
        child->Cancel(*parent_err);
        return child;
      }
    }
    if (own_deadline) {
      // A deadline already past ends the child before it is returned, without a trip through the
      // timer thread.
      if (*deadline <= clock->Now()) {
        child->Cancel(Error(kDeadlineExceeded));
      } else {
        // The timer holds a weak reference, so a pending deadline does not keep an otherwise
        // unused context alive.
        std::weak_ptr<CancelState> weak = child;
        std::uint64_t id = clock->Schedule(*deadline, [weak] {
          if (auto s = weak.lock()) s->Cancel(Error(kDeadlineExceeded));
        });
        std::lock_guard lock(child->mu_);
        // The timer or the parent may have ended the child before the id was stored. Cancel then
        // saw no timer to drop, so it is dropped here.
        if (child->err_) {
          clock->Unschedule(id);
        } else {
          child->timer_id_ = id;
        }
      }
    }
    return child;
  }

  ~CancelState() override {
    if (timer_id_ != 0) clock_->Unschedule(timer_id_);
    if (parent_) parent_->RemoveChild(id_in_parent_);
  }

  // Empties the state under the lock and works from local copies afterwards. That lets the
  // functions and children call back into this state without deadlock, and a second Cancel returns
  // at the first check. Functions run on the calling thread, before the children are ended with
  // the same error.
  void Cancel(const Error& err) {
    std::map<std::uint64_t, std::weak_ptr<CancelState>> children;
    std::map<std::uint64_t, std::function<void()>> funcs;
    std::uint64_t timer_id = 0;
    std::shared_ptr<CancelState> parent;
    {
      std::lock_guard lock(mu_);
      if (err_ || !cancelable_) return;
      err_ = err;
      children.swap(children_);
      funcs.swap(after_funcs_);
      timer_id = std::exchange(timer_id_, 0);
      // Letting go of the parent here also means the destructor has nothing left to unregister.
      parent = std::move(parent_);
    }
    if (timer_id != 0) clock_->Unschedule(timer_id);
    if (parent) parent->RemoveChild(id_in_parent_);
    wakers_.NotifyAll();
    for (auto& [id, f] : funcs) f();
    for (auto& [id, weak] : children) {
      if (auto c = weak.lock()) c->Cancel(err);
    }
  }

  std::optional<Error> Err() {
    {
      std::lock_guard lock(mu_);
      // Covers three cases: already ended, no deadline, or a deadline still to come. The last two
      // return an empty error.
      if (err_ || !deadline_ || clock_->Now() < *deadline_) return err_;
    }
    // The deadline passed but the timer has not fired yet.
    Cancel(Error(kDeadlineExceeded));
    // Reads the error again instead of assuming the deadline's, since another thread may have
    // cancelled first with a different one.
    std::lock_guard lock(mu_);
    return err_;
  }

  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }
  const Clock& clock() const { return *clock_; }

  // Asking whether the state is ready may end it, when its deadline has passed, hence the cast.
  bool Ready() const override { return const_cast<CancelState*>(this)->Err().has_value(); }

  WatchToken Watch(std::shared_ptr<Waker> waker) const override {
    if (!cancelable_) return {};
    // Cancel sets the error under this lock and notifies afterwards, so a waker either sees the
    // error here or is in the list in time to be notified.
    std::lock_guard lock(mu_);
    if (err_) {
      waker->Notify();
      return {};
    }
    return wakers_.Add(std::move(waker));
  }

  // Registers a function to run once when the context ends. The token's function removes it again,
  // but cannot stop one that Cancel has already taken out of the map. On a context that can never
  // end, the function is dropped and the token is empty.
  WatchToken AfterFunc(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        if (!cancelable_) return {};
        std::uint64_t id = ++next_func_id_;
        after_funcs_.emplace(id, std::move(f));
        std::weak_ptr<CancelState> weak = shared_from_this();
        return WatchToken([weak, id] {
          if (auto s = weak.lock()) {
            std::lock_guard lock(s->mu_);
            s->after_funcs_.erase(id);
          }
        });
      }
    }
    // The context had already ended, so the function runs now on the caller's thread, with the
    // lock released.
    f();
    return {};
  }

 private:
  CancelState(bool cancelable, std::optional<SteadyClock::time_point> deadline, const Clock* clock)
      : cancelable_(cancelable), deadline_(deadline), clock_(clock) {}

  void RemoveChild(std::uint64_t id) {
    std::lock_guard lock(mu_);
    children_.erase(id);
  }

  const bool cancelable_;
  const std::optional<SteadyClock::time_point> deadline_;
  // Timers are set and dropped on this same clock, as an id means nothing to another one.
  const Clock* const clock_;  // never null; outlives the state

  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::shared_ptr<CancelState> parent_;
  std::uint64_t id_in_parent_ = 0;
  std::uint64_t next_child_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<CancelState>> children_;
  std::uint64_t next_func_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> after_funcs_;
  std::uint64_t timer_id_ = 0;
  mutable WakerList wakers_;
};

}  // namespace detail

const Clock& RealClock() {
  static const detail::SteadyRealClock clock;
  return clock;
}

Context::Context() : cancel_(detail::CancelState::Never()) {}

std::optional<Error> Context::Err() const { return cancel_->Err(); }

const Waitable& Context::Done() const { return *cancel_; }

std::optional<SteadyClock::time_point> Context::Deadline() const { return cancel_->deadline(); }

const Clock& Context::clock() const { return cancel_->clock(); }

bool Context::Sleep(Duration d) const {
  // True when the whole time passed, false when the context ended first.
  return !WaitDone(clock().Now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

bool Context::WaitDone(std::optional<SteadyClock::time_point> deadline) const {
  return clock().WaitAny({&Done()}, deadline).has_value();
}

WatchToken Context::AfterFunc(std::function<void()> f) const {
  return cancel_->AfterFunc(std::move(f));
}

namespace {

// The returned function holds the state weakly: keeping it does not keep the context alive, and
// calling it after the context is gone does nothing.
CancelFunc CancelOf(const std::shared_ptr<detail::CancelState>& state) {
  std::weak_ptr<detail::CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(Error(kCanceled));
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  // Starts from a copy, so only the cancellation part differs from the parent's.
  Context child = parent;
  child.cancel_ = detail::CancelState::NewChild(parent.cancel_, std::nullopt);
  return {child, CancelOf(child.cancel_)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyClock::time_point deadline) {
  Context child = parent;
  child.cancel_ = detail::CancelState::NewChild(parent.cancel_, deadline);
  return {child, CancelOf(child.cancel_)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  // The timeout counts from the parent's clock, which is also the one the child measures its
  // deadline on.
  return WithDeadline(
      parent, parent.clock().Now() + std::chrono::duration_cast<SteadyClock::duration>(timeout));
}

Context WithClock(const Context& parent, const Clock& clock) {
  Context child = parent;
  // The child has no deadline of its own and no cancel function is returned, so it ends only
  // through its parent.
  child.cancel_ = detail::CancelState::NewChild(parent.cancel_, std::nullopt, &clock);
  return child;
}

Context WithoutCancel(const Context& parent) {
  Context child = parent;
  // The background state replaces the parent's, so the child has no deadline either and measures
  // time on the real clock.
  child.cancel_ = detail::CancelState::Never();
  return child;
}

}  // namespace korvanth::util

// A set of threads owned by one object, joined before that object dies.
//
// Whoever starts threads that may run on after the call that started them
// (a model client's streaming calls, tool handlers cut off by cancellation,
// background memory jobs, a worker's tasks) gives them to a ThreadGroup it
// owns. Each thread gets a cancellation context of its own, derived from the
// group's parent context; destroying the group cancels every context still
// running and joins every thread, so no thread outlives its owner.
//
//   util::ThreadGroup jobs;  // the owner's last member
//   KV_RETURN_IF_ERROR(jobs.Start([state](const Context& ctx) { Refresh(ctx, *state); }));
//   ...
//   jobs.Wait();             // or let the destructor cancel and join
//
// Declare the group as its owner's last member, so it is destroyed (and
// joined) before the members its threads use. A thread of the group that
// ends up in Wait, CancelAndJoin or the destructor of its own group (it let
// go of the last reference to the group's owner) is not waited for: it is
// handed to a process-wide joiner and joined once it returns, so it must
// touch nothing of the group or its owner after that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "util/context.h"
#include "util/error.h"

namespace korvanth::util {

class ThreadGroup {
 public:
  // A group whose threads' contexts derive from the background context.
  ThreadGroup();
  // A group whose threads' contexts derive from `parent` (its values come
  // along; ending it cancels them).
  explicit ThreadGroup(const Context& parent);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // CancelAndJoin.
  ~ThreadGroup();

  // Joins the threads that have finished, then runs body(ctx) on a new
  // thread. `ctx` is a fresh child of the group's parent context, cancelled
  // by Cancel, CancelAndJoin or the destructor. Fails when the thread cannot
  // be made; `body` is then not run.
  Status Start(std::function<void(const Context& ctx)> body);
  // The same for a body that brings its own cancellation: `cancel` (may be
  // null) is called instead of cancelling a context of the group's.
  Status Start(std::function<void()> body, CancelFunc cancel);

  // Takes over a thread started elsewhere. `cancel` (may be null) is called
  // when the group cancels. When `finished` is given, the thread is joined
  // by ReapFinished once it reads true (set it as the thread's last step);
  // without it, only Wait, CancelAndJoin and the destructor join it.
  void Adopt(std::jthread thread, CancelFunc cancel = nullptr,
             std::shared_ptr<const std::atomic<bool>> finished = nullptr);

  // Joins the threads known to have finished; never waits for a running one.
  void ReapFinished();
  // Cancels every thread of the group now, without waiting for any.
  void Cancel();
  // Cancel, then Wait.
  void CancelAndJoin();
  // Waits until every thread of the group (those started meanwhile too) has
  // ended and been joined. Cancels nothing.
  void Wait();
  // The threads not known to have finished (an adopted thread without a
  // `finished` flag counts until it is joined).
  std::size_t Running();

 private:
  struct Entry {
    std::jthread thread{};
    CancelFunc cancel{};
    std::shared_ptr<const std::atomic<bool>> finished{};  // null: unknown
    bool claimed = false;                                 // a joiner has it
  };
  using Entries = std::list<Entry>;

  Status Launch(std::function<void()> body, CancelFunc cancel);
  // Marks the entries that pass `pick` and no other joiner has, for the
  // caller to join without the lock and then Release.
  std::list<Entries::iterator> ClaimLocked(const std::function<bool(const Entry&)>& pick);
  void JoinAndRelease(const std::list<Entries::iterator>& claimed);

  const Context parent_;
  std::mutex mu_;
  std::condition_variable changed_;  // an entry was joined and removed
  // Guarded by mu_. Entries stay listed while being joined, so Cancel still
  // reaches them; a list keeps them in place meanwhile.
  Entries entries_;
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::ThreadGroup;
}  // namespace korvanth

// Cancellation contexts.
//
// A Context carries a cancellation signal, an optional deadline and values
// from a caller to everything it starts. Cancelling a context cancels every
// context derived from it; a derived context never outlives its parent's
// deadline. Contexts are cheap handles that may be copied and read from any
// thread; what they refer to never changes after creation except for the
// one-way step from "running" to "done".
//
// Typical use:
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
//   auto item = queue->Recv(ctx);          // wakes when ctx is done
//   if (auto err = ctx.Err()) return Fail(*err);
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"
#include "util/wait.h"

namespace korvanth::util {

// The errors of a done context. Their texts are part of many messages.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// True when the error is, or wraps, a context's cancellation or deadline.
inline bool IsContextError(const Error& err) {
  return err.Is(kCanceled) || err.Is(kDeadlineExceeded);
}

// The key of a context value of type T. Keys compare by identity: declare each
// once with static storage, e.g. `inline const ContextKey<Tracer*> kTracerKey;`.
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
class CancelState;
struct ValueNode {
  const void* key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};
}  // namespace detail

// Cancels the context it was made with (and everything derived from it).
// Calling it more than once, or after the context ended otherwise, does nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Null while the context runs; then the error of the first reason it ended:
  // kCanceled ("context canceled") or kDeadlineExceeded ("context deadline
  // exceeded"), or the parent's error when the parent ended first.
  std::optional<Error> Err() const;
  bool IsDone() const { return Err().has_value(); }
  // The done signal, to wait for together with other sources (WaitAny).
  const Waitable& Done() const;
  // The earliest deadline of this context and its ancestors, on clock().
  std::optional<SteadyClock::time_point> Deadline() const;
  // The clock its deadlines, Sleep and WaitDone are measured on: the real
  // one unless a WithClock ancestor gave another.
  const Clock& clock() const;

  // Sleeps for the duration; returns false when the context ended first.
  bool Sleep(Duration d) const;
  // Blocks until the context is done or the deadline (on clock()) passes;
  // returns true when the context is done.
  bool WaitDone(std::optional<SteadyClock::time_point> deadline = std::nullopt) const;

  // Runs f once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). Destroying the token before
  // then stops f from running; it does not wait for a run in progress.
  WatchToken AfterFunc(std::function<void()> f) const;

  // A child context that also holds value under key.
  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context child = *this;
    child.values_ = std::make_shared<const detail::ValueNode>(
        detail::ValueNode{&key, std::any(std::move(value)), values_});
    return child;
  }
  // The nearest value stored under key, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     SteadyClock::time_point deadline);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithClock(const Context& parent, const Clock& clock);

  std::shared_ptr<detail::CancelState> cancel_;  // never null
  std::shared_ptr<const detail::ValueNode> values_;
};

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (on the parent's clock), with
// kDeadlineExceeded.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            SteadyClock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A child that ends with the parent and measures its own deadlines, and
// those of everything derived from it, on `clock`, which must outlive them
// all. The parent's deadline still ends it but is not reported by Deadline()
// when the parent measured it on another clock.
Context WithClock(const Context& parent, const Clock& clock);
// A context with the parent's values that is never cancelled by the parent
// (for background work that must outlive the request that started it).
Context WithoutCancel(const Context& parent);

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::CancelFunc;
using util::Context;
using util::ContextKey;
using util::IsContextError;
using util::kCanceled;
using util::kDeadlineExceeded;
using util::WithCancel;
using util::WithClock;
using util::WithDeadline;
using util::WithoutCancel;
using util::WithTimeout;
}  // namespace korvanth

// Queues between threads.
//
// Channel<T> is a FIFO queue, bounded or unbounded, that one or more
// producers send into and one or more consumers receive from. Either side may
// close it: after Close, sends fail at once (a producer blocked on a full
// queue wakes and fails too, so a producer never blocks forever after its
// consumer has gone), and receivers drain what is left and then see kClosed.
// Channels are shared between threads through std::shared_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/wait.h"

namespace korvanth::util {

enum class SendStatus {
  kOk,
  kFull,      // TrySend only: the queue is at capacity
  kClosed,    // the queue was closed; the value was dropped
  kCanceled,  // the context ended while waiting for room
};

enum class RecvStatus {
  kOk,
  kEmpty,     // TryRecv only: nothing queued yet
  kClosed,    // closed and drained
  kCanceled,  // the context ended first
  kTimeout,   // the deadline passed first
};

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status is kOk

  bool ok() const { return status == RecvStatus::kOk; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

template <class T>
class Channel final : public Waitable {
 public:
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  // capacity: the most items queued at once (at least 1), or kUnbounded.
  explicit Channel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  static std::shared_ptr<Channel> Make(std::size_t capacity) {
    return std::make_shared<Channel>(capacity);
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value when there is room; never blocks.
  SendStatus TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendStatus::kClosed;
      if (items_.size() >= capacity_) return SendStatus::kFull;
      items_.push_back(std::move(value));
    }
    readers_.NotifyAll();
    return SendStatus::kOk;
  }

  // Queues the value, waiting for room while the queue is full, until the
  // queue is closed or the context ends.
  SendStatus Send(const Context& ctx, T value) {
    std::shared_ptr<Waker> waker;
    WatchToken room, done;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return SendStatus::kClosed;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          break;
        }
      }
      if (ctx.IsDone()) return SendStatus::kCanceled;
      if (!waker) {
        waker = std::make_shared<Waker>();
        room = writers_.Add(waker);
        done = ctx.Done().Watch(waker);
        continue;  // re-check: room may have appeared before registration
      }
      waker->WaitUntil(std::nullopt);
    }
    readers_.NotifyAll();
    return SendStatus::kOk;
  }
  SendStatus Send(T value) { return Send(Context::Background(), std::move(value)); }

  // Takes the oldest value without blocking: kOk, kEmpty or kClosed.
  Received<T> TryRecv() {
    Received<T> r{RecvStatus::kEmpty, std::nullopt};
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        r = {RecvStatus::kOk, std::move(items_.front())};
        items_.pop_front();
      } else if (closed_) {
        r.status = RecvStatus::kClosed;
      }
    }
    if (r.ok()) writers_.NotifyAll();
    return r;
  }

  // Waits for a value until the queue is closed and drained, the context ends
  // or the deadline passes. A queued value is taken even when the context has
  // already ended.
  Received<T> RecvUntil(const Context& ctx, std::optional<SteadyClock::time_point> deadline) {
    if (auto r = TryRecv(); r.status != RecvStatus::kEmpty) return r;
    auto waker = std::make_shared<Waker>();
    WatchToken item = readers_.Add(waker);
    WatchToken done = ctx.Done().Watch(waker);
    for (;;) {
      if (auto r = TryRecv(); r.status != RecvStatus::kEmpty) return r;
      if (ctx.IsDone()) return {RecvStatus::kCanceled, std::nullopt};
      if (!waker->WaitUntil(deadline)) {
        if (auto r = TryRecv(); r.status != RecvStatus::kEmpty) return r;
        return {RecvStatus::kTimeout, std::nullopt};
      }
    }
  }
  Received<T> Recv(const Context& ctx) { return RecvUntil(ctx, std::nullopt); }
  Received<T> Recv() { return RecvUntil(Context::Background(), std::nullopt); }

  // Closes the queue; idempotent. Values already queued stay receivable.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    readers_.NotifyAll();
    writers_.NotifyAll();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // Ready when a receive would not block: a value is queued or it is closed.
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }
  WatchToken Watch(std::shared_ptr<Waker> waker) const override {
    WatchToken token = readers_.Add(waker);
    if (Ready()) waker->Notify();
    return token;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  mutable WakerList readers_;  // woken when a value arrives or on close
  mutable WakerList writers_;  // woken when room appears or on close
};

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::Channel;
using util::Received;
using util::RecvStatus;
using util::SendStatus;
}  // namespace korvanth

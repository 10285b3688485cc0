// The event bus operations of Session.
#include <algorithm>
#include <mutex>
#include <utility>

#include "core/session/event_bus.h"
#include "core/session/session.h"
#include "util/logging/logger.h"

namespace korvanth::core::session {

using EventQueue = Channel<types::Event>;

Subscription Session::SubscribeEvents() {
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  {
    // The closed check and the insertion share one exclusive lock; otherwise Close could take the
    // list in between and leave this queue open.
    std::unique_lock lock(bus_->mu);
    if (bus_->closed) {
      queue->Close();
      return {.events = std::move(queue), .cancel = [] {}};
    }
    bus_->subscribers.push_back(queue);
  }
  // Weak references: a subscription left uncancelled must not keep the bus or
  // its queue alive, nor may a cancel outliving the tree touch freed memory.
  std::weak_ptr<EventBus> weak_bus = bus_;
  std::weak_ptr<EventQueue> weak_queue = queue;
  auto cancel = [weak_bus, weak_queue] {
    auto bus = weak_bus.lock();
    auto queue = weak_queue.lock();
    if (!bus || !queue) return;
    std::unique_lock lock(bus->mu);
    auto it = std::find(bus->subscribers.begin(), bus->subscribers.end(), queue);
    // The queue is missing after an earlier cancel or once Close has taken the list, so a repeated
    // call ends here.
    if (it == bus->subscribers.end()) return;
    bus->subscribers.erase(it);
    queue->Close();
  };
  return {.events = std::move(queue), .cancel = std::move(cancel)};
}

void Session::PublishEvent(types::Event event) {
  if (event.session_id.empty()) event.session_id = id_;
  if (event.root_id.empty()) event.root_id = bus_->root_id;
  // The first event gets 0 + 1 = 1. The number is taken before the lock, so concurrent publishers
  // may queue their events out of number order.
  if (event.seq == 0) event.seq = bus_->seq.fetch_add(1) + 1;
  if (event.time.IsZero()) event.time = Time::Now();

  int dropped = 0;
  {
    std::shared_lock lock(bus_->mu);
    for (const auto& queue : bus_->subscribers) {
      if (queue->TrySend(event) == SendStatus::kFull) ++dropped;
    }
  }
  // Warnings are written after the lock is released, one for each full queue, so slow logging does
  // not hold up subscribing or cancelling.
  if (dropped == 0) return;
  auto log = util::logging::New("session.events");
  for (int i = 0; i < dropped; ++i) {
    log->Warnw("failed to publish session event", "type", event.type, "seq", event.seq,
               "session_id", event.session_id, "root_id", event.root_id);
  }
}

void Session::Close() {
  std::vector<std::shared_ptr<EventQueue>> queues;
  {
    std::unique_lock lock(bus_->mu);
    if (bus_->closed) return;
    bus_->closed = true;
    // The exclusive lock waits out publishers in progress, and the emptied list leaves later ones
    // nothing to offer to, so the queues can be closed outside it.
    queues.swap(bus_->subscribers);
  }
  for (const auto& queue : queues) queue->Close();
}

}  // namespace korvanth::core::session

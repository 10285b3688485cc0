// The event bus a tree of sessions shares. Private to the session library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "core/types/event.h"
#include "util/channel.h"

namespace korvanth::core::session {

struct Session::EventBus {
  explicit EventBus(std::string root) : root_id(std::move(root)) {}

  const std::string root_id;    // the ID of the tree's root session
  std::atomic<int64_t> seq{0};  // the last number given out
  // Taken for reading to publish and for writing to change the list, so a
  // queue is closed only once no publisher can still offer to it.
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Channel<types::Event>>> subscribers;  // guarded by mu
  bool closed = false;                                              // guarded by mu
};

}  // namespace korvanth::core::session

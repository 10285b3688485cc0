// The seam between the run loop and one connection cycle with the platform
// (connect, register, serve until the connection fails).
#pragma once

#include <string_view>

#include "util/error.h"

namespace korvanth::worker {

class Worker;

// How a lost connection is judged; sets the log levels of the run loop.
enum class DisconnectReason { kGraceful, kTransient, kFatal };

// "graceful", "transient" or "fatal".
std::string_view DisconnectReasonName(DisconnectReason reason);

struct CycleOutcome {
  // The connection and its streams were opened in this cycle (even when the
  // registration then failed).
  bool connected = false;
  // Success only when the cycle ended without a failure.
  Status status;
};

class ConnectionCycle {
 public:
  virtual ~ConnectionCycle() = default;
  // Runs one cycle on the run loop's thread; returns when the connection has
  // ended. Its work runs on the worker's context (Worker::context()). An
  // error that no retry can mend is a FatalError (fatal.h).
  virtual CycleOutcome InitAndRun(Worker& worker) = 0;
  // Judges the error of a failed cycle.
  virtual DisconnectReason ClassifyDisconnect(const Error& err) const = 0;
  // The worker is stopping: cancel the work the cycle's services run for
  // the platform (asynchronous jobs). Called on the run loop's thread.
  virtual void Shutdown() {}
};

}  // namespace korvanth::worker

// The client side of the daemon's control API, for the worker commands, the
// background start and the worker's heartbeat. Safe to share between
// threads: every call is one independent request.
#pragma once

#include <string>

#include "util/error.h"
#include "worker/daemon/socket.h"
#include "worker/daemon/stats.h"

namespace korvanth::worker::daemon {

inline constexpr Duration kClientTimeout = std::chrono::seconds(5);

class Client {
 public:
  // Talks to the socket at `socket_path` (SocketPath() when empty); every
  // request ends within `timeout`.
  explicit Client(std::string socket_path = "", Duration timeout = kClientTimeout);

  // GET /status. "daemon not reachable: %w", "status request failed (%d):
  // %s", "decode status: %w".
  Result<StatusResponse> Status() const;
  // POST /restart. "restart request failed: %w", "restart failed (%d): %s".
  korvanth::Status Restart() const;
  // POST /stop. "stop request failed: %w", "stop failed (%d): %s".
  korvanth::Status Stop() const;
  // GET /stats. "stats request failed: %w", "stats request failed (%d): %s",
  // "decode stats: %w".
  Result<StatsSnapshot> Stats() const;

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Answer {
    long code = 0;
    std::string body;
  };
  Result<Answer> Do(const char* method, const char* path) const;

  std::string socket_path_;
  Duration timeout_;
};

inline Client NewClient() { return Client(); }

}  // namespace korvanth::worker::daemon

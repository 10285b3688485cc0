// The daemon's control API: HTTP/1.1 on a Unix stream socket that only the
// daemon's user can open.
//
//   GET  /status   200 StatusResponse
//   POST /restart  200 {"status":"restarting"}, 409 {"error": refusal}
//   POST /stop     200 {"status":"stopping"}, then the daemon stops
//   GET  /stats    200 StatsSnapshot
// Any other method on these paths gets 405 "method not allowed\n"; any
// other path 404.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/time.h"
#include "worker/daemon/stats.h"

namespace korvanth::worker::daemon {

// The body of /status; keys in this order, the optional ones left out when
// empty (worker_pid and last_exit_code when 0).
struct StatusResponse {
  int64_t daemon_pid = 0;
  int64_t worker_pid = 0;
  std::string state;
  Time started_at;
  std::string uptime;
  int64_t restart_count = 0;
  int64_t last_exit_code = 0;
  std::optional<Time> last_exit_at;
  std::string last_exit_signal;
  std::string last_exit_reason;
};

nlohmann::ordered_json StatusToJSON(const StatusResponse& status);
Result<StatusResponse> DecodeStatus(std::string_view text);

// Indented JSON (two spaces) with a final newline, as every answer is written.
std::string AnswerBody(const nlohmann::ordered_json& value);

// What the server asks of the daemon. Calls arrive on the server's request
// threads, concurrently.
class ControlApi {
 public:
  virtual ~ControlApi() = default;
  virtual StatusResponse GetStatus() = 0;
  // Fails with the refusal's text.
  virtual Status RestartWorker() = 0;
  virtual void Stop() = 0;
  virtual StatsSnapshot Stats() = 0;
};

// Prepares and listens on the socket at `path`: its folder made 0755, a file
// left there removed, the socket made 0600. Errors: "create socket dir %s:
// %w", "remove stale socket %s: %w", "listen unix socket %s: %w", "chmod unix
// socket %s: %w".
Result<UniqueFd> ListenSocket(const std::string& path);

// Serves `listener` until `ctx` ends, one thread per connection; then stops
// taking connections and lets the requests in progress finish for at most
// 3 s. Returns nothing after that shutdown, the server's error otherwise.
// `api` must outlive the call.
Status ServeSocket(const Context& ctx, UniqueFd listener, ControlApi& api,
                   const std::string& socket_path);

}  // namespace korvanth::worker::daemon

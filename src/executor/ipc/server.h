// The executor's end of one connection: reads frames, runs each call on a
// thread of its own against a Handler, writes the replies as they complete
// (in any order), honours cancellation and shuts down on request.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "executor/ipc/frame.h"
#include "executor/model.h"
#include "util/context.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/thread_group.h"

namespace korvanth::executor {

class Server {
 public:
  // Takes the connection; `handler` serves every call and must not be null.
  Server(UniqueFd conn, std::shared_ptr<Handler> handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Joins the call threads still running (a handler that ignores its
  // cancelled context holds this up) and closes the connection.
  ~Server();

  // Serves frames until the peer asks for shutdown, closes the connection
  // or sends something invalid, then shuts down: running calls are
  // cancelled and their replies written (waiting until they end or `ctx`
  // ends), an Exit frame (code 0) follows a requested shutdown, and the
  // connection is closed. No error for a requested shutdown or a close at a
  // frame boundary; else "read frame: <cause>", "protocol version mismatch:
  // got <n> want 1" or "unexpected frame from controller: <type>". Runs once.
  Status Run(const Context& ctx);

  // Writes a Ready frame; the write error, if any.
  Status WriteReady(const v1::Ready& ready);
  // Writes an Exit frame; a failed write is ignored.
  void WriteExit(int32_t code, std::string_view text);

 private:
  Status Serve(const Context& ctx);
  void Dispatch(const Context& ctx, const v1::Frame& frame);
  // Runs one call through the handler and gives its answer.
  v1::Reply RunCall(const Context& ctx, const std::string& id, const v1::Call& call);
  void WriteReply(const std::string& id, v1::Reply reply);
  void CancelCall(const std::string& id);
  void Shutdown(const Context& ctx);
  Status Write(const v1::Frame& frame);

  UniqueFd conn_;
  std::mutex write_mu_;
  std::shared_ptr<Handler> handler_;
  std::mutex calls_mu_;
  std::map<std::string, CancelFunc> cancels_;  // guarded by calls_mu_; one per running call
  int running_ = 0;                            // guarded by calls_mu_
  bool draining_ = false;                      // guarded by calls_mu_
  Context drained_;                            // ends when draining and none runs
  CancelFunc drained_cancel_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  std::atomic<bool> graceful_{false};
  ThreadGroup calls_;  // last: joined before the members its threads use
};

}  // namespace korvanth::executor

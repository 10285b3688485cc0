// The controller's end of one executor connection: many threads call
// through one Client at once, and a reply finds its caller by request id.
// The connection carries the length-prefixed frames of frame.h; the Client
// owns every read of it from construction on, so any handshake on the raw
// connection happens before the Client is made.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "executor/ipc/frame.h"
#include "executor/model.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::executor {

class Client {
 public:
  // Takes the connection (a connected stream socket) and starts reading it.
  // Use NewClient.
  explicit Client(UniqueFd conn);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Terminates the client ("client closed") and joins its threads.
  ~Client();

  // Sends one call and waits for its reply or the end of `ctx`. Any number
  // of threads may call at once. Fails with "executor client closed", "call
  // ID is required", "duplicate call ID <quoted>" (nothing is written),
  // "write call: <cause>", the reply's own error text (the reply is then
  // returned too, inside the error's detail: see ReplyOf), the error that
  // ended the connection, or the context's error. A context that ends first
  // returns at once; a Cancel for the ID follows, the late reply is
  // dropped, and the ID stays in flight until that reply has come (the
  // server still runs the call until then).
  Result<Reply> Call(const Context& ctx, const executor::Call& call);

  // Asks the peer to shut down and terminates the client: every pending
  // call fails with "client closed" and the connection is closed without
  // waiting for the peer's Exit. Never fails.
  Status Close(const Context& ctx);

 private:
  struct CallResult {
    std::optional<v1::Reply> reply;
    std::optional<Error> err;
  };
  using Slot = Channel<CallResult>;

  void ReadLoop();
  void CancelLoop();
  void Deliver(const std::string& id, v1::Reply reply);
  void Terminate(const Error& err);
  void Forget(const std::string& id);
  void Abandon(const std::string& id);
  Status Write(const v1::Frame& frame);

  UniqueFd conn_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  std::mutex pending_mu_;
  // Guarded by pending_mu_; a null slot is a call whose caller gave up.
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  // The IDs whose callers gave up, for the cancel writer: a caller never
  // waits for the connection to take its Cancel.
  std::shared_ptr<Channel<std::string>> cancels_;
  std::jthread reader_;
  std::jthread canceller_;
};

// The reply of a call whose reply carried an error text, when `err` came
// from Client::Call that way; else null.
const Reply* ReplyOf(const Error& err);

// A new client over the connection.
std::shared_ptr<Client> NewClient(UniqueFd conn);

// The Operations over a client: Call forwards unchanged. The operations keep
// the client alive.
std::shared_ptr<Operations> NewClientOperations(std::shared_ptr<Client> client);

}  // namespace korvanth::executor

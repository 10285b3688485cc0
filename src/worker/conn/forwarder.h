// A loopback listener that carries each accepted connection through the
// platform proxy's CONNECT tunnel to a fixed target. The gRPC channel dials
// this listener when PLATFORM_HTTP_PROXY is set, so the proxy decides the
// route and gRPC's own proxy handling never does.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.h"
#include "worker/enroll/proxy.h"

namespace korvanth::worker::conn {

class LocalForwarder {
 public:
  // Listens on 127.0.0.1 on a port the kernel picks; each connection is
  // dialled to `target` with `dial`. Fails with "listen: <cause>".
  static Result<std::unique_ptr<LocalForwarder>> Start(enroll::DialFunc dial, std::string target);
  // Closes the listener and every tunnel, and joins every thread.
  ~LocalForwarder();
  LocalForwarder(const LocalForwarder&) = delete;
  LocalForwarder& operator=(const LocalForwarder&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;

 private:
  struct Pipe;
  LocalForwarder(enroll::DialFunc dial, std::string target, int listen_fd, int port, int wake_fd);
  void AcceptLoop();
  void Serve(std::shared_ptr<Pipe> pipe);

  enroll::DialFunc dial_;
  std::string target_;
  int listen_fd_;
  int port_;
  int wake_fd_;
  std::mutex mu_;
  bool stopping_ = false;                   // guarded by mu_
  std::list<std::shared_ptr<Pipe>> pipes_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace korvanth::worker::conn

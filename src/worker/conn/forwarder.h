// A private listener that carries each accepted connection through the
// platform proxy's CONNECT tunnel to a fixed target. The gRPC channel dials
// this listener when PLATFORM_HTTP_PROXY is set, so the proxy decides the
// route and gRPC's own proxy handling never does.
//
// The listener is a Unix socket in a directory of its own (mode 0700), and a
// peer whose user is neither the worker's nor root is turned away: no other
// local user can borrow the worker's tunnel, or the proxy credentials it
// carries, to reach the platform.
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
  // Listens on a fresh private Unix socket; each connection is dialled to
  // `target` with `dial`, except the first, which takes `first` when given
  // (a tunnel the caller dialled to learn the proxy's answer up front).
  // Fails with "listen: <cause>".
  static Result<std::unique_ptr<LocalForwarder>> Start(
      enroll::DialFunc dial, std::string target,
      std::unique_ptr<enroll::TunnelConn> first = nullptr);
  // Closes the listener and every tunnel, and joins every thread.
  ~LocalForwarder();
  LocalForwarder(const LocalForwarder&) = delete;
  LocalForwarder& operator=(const LocalForwarder&) = delete;

  // The gRPC target of the listener: "unix:<path>".
  std::string address() const;

 private:
  struct Pipe;
  LocalForwarder(enroll::DialFunc dial, std::string target, int listen_fd, std::string dir,
                 int wake_fd, std::unique_ptr<enroll::TunnelConn> first);
  void AcceptLoop();
  void Serve(std::shared_ptr<Pipe> pipe);

  enroll::DialFunc dial_;
  std::string target_;
  int listen_fd_;
  std::string dir_;  // holds the socket "s"
  int wake_fd_;
  std::mutex mu_;
  bool stopping_ = false;                      // guarded by mu_
  std::unique_ptr<enroll::TunnelConn> first_;  // guarded by mu_
  std::list<std::shared_ptr<Pipe>> pipes_;     // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace korvanth::worker::conn

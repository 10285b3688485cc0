#include "worker/conn/forwarder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/context.h"
#include "util/logger/slog.h"

namespace korvanth::worker::conn {

struct LocalForwarder::Pipe {
  int fd = -1;
  std::mutex mu;
  std::unique_ptr<enroll::TunnelConn> tunnel;  // guarded by mu once set
  bool closed = false;                         // guarded by mu
  std::jthread downstream;                     // tunnel -> local socket
  std::jthread upstream;                       // local socket -> tunnel

  // Unblocks both pumps; the fd itself is closed by the destructor.
  void Shut() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
    if (tunnel) tunnel->Close();
  }
  ~Pipe() { ::close(fd); }
};

Result<std::unique_ptr<LocalForwarder>> LocalForwarder::Start(enroll::DialFunc dial,
                                                              std::string target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Wrap("listen", SyscallError("socket", errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int code = errno;
    ::close(fd);
    return Fail(Error::Wrap("listen", SyscallError("bind", code)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int code = errno;
    ::close(fd);
    return Fail(Error::Wrap("listen", SyscallError("eventfd", code)));
  }
  std::unique_ptr<LocalForwarder> f(
      new LocalForwarder(std::move(dial), std::move(target), fd, ntohs(addr.sin_port), wake));
  f->acceptor_ = std::jthread([raw = f.get()] { raw->AcceptLoop(); });
  return f;
}

LocalForwarder::LocalForwarder(enroll::DialFunc dial, std::string target, int listen_fd, int port,
                               int wake_fd)
    : dial_(std::move(dial)),
      target_(std::move(target)),
      listen_fd_(listen_fd),
      port_(port),
      wake_fd_(wake_fd) {}

LocalForwarder::~LocalForwarder() {
  std::list<std::shared_ptr<Pipe>> pipes;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pipes.swap(pipes_);
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& pipe : pipes) {
    // Joined here, never from a pump: a pump may hold the last reference.
    pipe->Shut();
    if (pipe->downstream.joinable()) pipe->downstream.join();
    if (pipe->upstream.joinable()) pipe->upstream.join();
  }
  pipes.clear();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string LocalForwarder::address() const { return "127.0.0.1:" + std::to_string(port_); }

void LocalForwarder::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto pipe = std::make_shared<Pipe>();
    pipe->fd = fd;
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the pipe's destructor closes fd
    pipes_.push_back(pipe);
    // Dialling happens on the pipe's own thread so one slow proxy answer
    // does not hold up the next connection.
    pipe->downstream = std::jthread([this, pipe] { Serve(pipe); });
  }
}

void LocalForwarder::Serve(std::shared_ptr<Pipe> pipe) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto tunnel = dial_(ctx, target_);
  cancel();
  if (!tunnel) {
    slog::Warn("platform proxy tunnel failed", "component", "worker", "error",
               tunnel.error().message());
    pipe->Shut();
    return;
  }
  enroll::TunnelConn* conn = tunnel->get();
  {
    std::lock_guard lock(pipe->mu);
    pipe->tunnel = std::move(*tunnel);
    if (pipe->closed) {
      pipe->tunnel->Close();
      return;
    }
  }
  pipe->upstream = std::jthread([pipe = pipe.get(), conn] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(pipe->fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !conn->Write(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    pipe->Shut();
  });
  char buf[16384];
  for (;;) {
    auto n = conn->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::send(pipe->fd, buf + off, *n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    if (off < *n) break;
  }
  pipe->Shut();
}

}  // namespace korvanth::worker::conn

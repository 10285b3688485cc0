#include "worker/conn/forwarder.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/context.h"
#include "util/logging/slog.h"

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

namespace {

// The socket's path inside the forwarder's directory.
std::string ForwarderSocketPath(const std::string& dir) { return dir + "/s"; }

// Only this process may use the tunnel: its own gRPC channel is the one
// client. A user's command runs as the worker's account in the shared
// modes, so neither the account nor the directory's mode would keep it out.
bool ForwarderPeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.pid == ::getpid() && cred.uid == ::geteuid();
}

// A new directory of our own, 0700, for the socket: below the worker's
// private ~/.korvanth/run, not /tmp where every sandbox sees it; /tmp only
// when that path would not fit a Unix socket address.
Result<std::string> MakeSocketDir() {
  std::string base;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::string(home) + "/.korvanth/run";
    (void)::mkdir((std::string(home) + "/.korvanth").c_str(), 0700);
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) base.clear();
    struct stat st {};
    if (!base.empty() && (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                          st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
      base.clear();
    }
  }
  constexpr std::string_view kName = "/ruvazadozod-link-XXXXXX";
  sockaddr_un probe{};
  if (base.empty() || base.size() + kName.size() + 2 >= sizeof(probe.sun_path)) base = "/tmp";
  std::string dir = base + std::string(kName);
  if (::mkdtemp(dir.data()) == nullptr) {
    return Fail(Error::Wrap("listen", SyscallError("mkdtemp", errno)));
  }
  return dir;
}

}  // namespace

Result<std::unique_ptr<LocalForwarder>> LocalForwarder::Start(
    enroll::DialFunc dial, std::string target, std::unique_ptr<enroll::TunnelConn> first) {
  KV_ASSIGN_OR_RETURN(std::string dir, MakeSocketDir());
  auto drop_dir = [&dir] {
    ::unlink(ForwarderSocketPath(dir).c_str());
    ::rmdir(dir.c_str());
  };
  const std::string path = ForwarderSocketPath(dir);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int code = errno;
    drop_dir();
    return Fail(Error::Wrap("listen", SyscallError("socket", code)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    drop_dir();
    return Fail(Error::Wrap("listen", Error("socket path too long")));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    const int code = errno;
    ::close(fd);
    drop_dir();
    return Fail(Error::Wrap("listen", SyscallError("bind", code)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int code = errno;
    ::close(fd);
    drop_dir();
    return Fail(Error::Wrap("listen", SyscallError("eventfd", code)));
  }
  std::unique_ptr<LocalForwarder> f(new LocalForwarder(std::move(dial), std::move(target), fd,
                                                       std::move(dir), wake, std::move(first)));
  f->acceptor_ = std::jthread([raw = f.get()] { raw->AcceptLoop(); });
  return f;
}

LocalForwarder::LocalForwarder(enroll::DialFunc dial, std::string target, int listen_fd,
                               std::string dir, int wake_fd,
                               std::unique_ptr<enroll::TunnelConn> first)
    : dial_(std::move(dial)),
      target_(std::move(target)),
      listen_fd_(listen_fd),
      dir_(std::move(dir)),
      wake_fd_(wake_fd),
      first_(std::move(first)) {}

LocalForwarder::~LocalForwarder() {
  std::list<std::shared_ptr<Pipe>> pipes;
  std::unique_ptr<enroll::TunnelConn> unused;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pipes.swap(pipes_);
    unused = std::move(first_);
  }
  if (unused) unused->Close();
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
  ::unlink(ForwarderSocketPath(dir_).c_str());
  ::rmdir(dir_.c_str());
}

std::string LocalForwarder::address() const { return "unix:" + ForwarderSocketPath(dir_); }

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
    if (!ForwarderPeerAllowed(fd)) {
      slog::Warn("platform proxy tunnel refused a connection from another process", "component",
                 "worker");
      ::close(fd);
      continue;
    }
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
  std::unique_ptr<enroll::TunnelConn> ready;
  {
    std::lock_guard lock(mu_);
    ready = std::move(first_);
  }
  Result<std::unique_ptr<enroll::TunnelConn>> tunnel = std::move(ready);
  if (*tunnel == nullptr) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    tunnel = dial_(ctx, target_);
    cancel();
  }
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

/*
 * Dials targets through an HTTP or HTTPS proxy. The function that ProxyDialer returns connects to
 * the proxy over TCP, adds TLS when the proxy's URL asks for it, sends a CONNECT request and, on
 * status 200, hands back a Tunnel carrying the bytes to and from the target. Until then, waits on
 * the socket go through CancelPipe, so the end of the dial context stops them; the Tunnel has no
 * tie to that context. Ownership of the socket and the TLS objects moves from the dialer to the
 * Tunnel, while Handshake only borrows them.
 */
#include "worker/enroll/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/base64.h"
#include "util/logging/slog.h"
#include "worker/enroll/crypto.h"

namespace korvanth::worker::enroll {
namespace {

using Deadline = std::optional<SteadyClock::time_point>;

// Wakes waits on a socket when the dial context ends: the context's
// AfterFunc writes to a pipe that every poll also watches.
class CancelPipe {
 public:
  explicit CancelPipe(const Context& ctx) : ctx_(ctx) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_.Reset(fds[0]);
      write_.Reset(fds[1]);
    }
    // The byte is never read back: the pipe stays readable, so a later Wait also wakes at once and
    // finds the context's error. The non-blocking write end keeps the callback from stalling.
    token_ = ctx.AfterFunc([fd = write_.get()] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    });
  }
  // The watch is reset while the pipe is still open. Members are destroyed after this body, and a
  // callback run then would write to a descriptor number already closed or reused.
  ~CancelPipe() { token_.Reset(); }

  // Waits until `fd` is ready for `events`, the deadline passes (ETIMEDOUT)
  // or the context ends (its error).
  Status Wait(int fd, short events, Deadline deadline) const {
    while (true) {
      // Checked on each pass before anything else, so an ended context takes precedence over a
      // passed deadline.
      if (std::optional<Error> err = ctx_.Err()) return Fail(*err);
      int timeout_ms = -1;
      if (deadline) {
        // Rounded up, so that a remainder below one millisecond does not become a zero timeout and
        // a busy loop: 0.3 ms left gives 1.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
        if (left.count() <= 0) return Fail(SyscallError("i/o", ETIMEDOUT));
        // poll takes an int, so one wait is capped at 2^30 ms, about 12 days. When poll times out,
        // neither revents is set and the loop measures the remaining time again.
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p[2] = {{fd, events, 0}, {read_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SyscallError("poll", errno));
      if (p[1].revents != 0) continue;  // the context's error is reported above
      if (p[0].revents != 0) return {};
    }
  }

 private:
  const Context& ctx_;
  UniqueFd read_;
  UniqueFd write_;
  WatchToken token_;
};

// A missing deadline means no limit, so the other one is taken; two missing ones give none.
Deadline Earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Takes the newest entry of this thread's OpenSSL error queue, or the fallback when there is none,
// and empties the queue. Entries left behind would mislead the checks that tell a TLS error from a
// socket error by an empty queue.
std::string OpenSSLText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text = buf;
  }
  ERR_clear_error();
  return text;
}

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Splits "host:port" as the dialer gets it; the host keeps no brackets.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  if (hostport.starts_with('[')) {
    // For "[::1]:3128" the closing bracket is at index 4, so the host is the 3 characters from
    // index 1, "::1", and the port starts at index 6.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, end - 1);
    port = hostport.substr(end + 2);
    return true;
  }
  size_t colon = hostport.rfind(':');
  // Several colons without brackets are refused: in "::1" nothing shows where the address would
  // end and a port begin.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return false;
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  return true;
}

// Tries the resolved addresses in the resolver's order and returns the first socket that connects,
// still non-blocking. A failed address only leaves its error in `last`, so the caller sees the
// error of the last one tried; leaving the loop pass closes its socket.
Result<UniqueFd> ConnectTCP(const CancelPipe& cancel, const std::string& hostport,
                            const DialerOptions& options, Deadline ctx_deadline) {
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) {
    return Fail(fmt::format("dial tcp: address {}: missing port in address", hostport));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // One deadline covers all addresses together, counted from the end of the lookup: with a 10 s
  // timeout, a first address that fails after 4 s leaves 6 s for the rest. A timeout of zero or
  // less adds no limit of its own.
  Deadline deadline =
      Earlier(ctx_deadline, options.connect_timeout.count() > 0
                                ? Deadline(SteadyClock::now() + options.connect_timeout)
                                : std::nullopt);
  Error last("dial tcp: no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = SyscallError("socket", errno);
      continue;
    }
    // The extra bytes leave room for the brackets around the longest IPv6 text.
    char addr_text[INET6_ADDRSTRLEN + 8] = {};
    uint16_t port_number = 0;
    if (ai->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      addr_text[0] = '[';
      ::inet_ntop(AF_INET6, &in6->sin6_addr, addr_text + 1, INET6_ADDRSTRLEN);
      std::strcat(addr_text, "]");
      port_number = ntohs(in6->sin6_port);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      ::inet_ntop(AF_INET, &in4->sin_addr, addr_text, INET6_ADDRSTRLEN);
      port_number = ntohs(in4->sin_port);
    }
    std::string where = fmt::format("dial tcp {}:{}", addr_text, port_number);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // A non-blocking connect usually reports EINPROGRESS and carries on in the background; other
      // errors are final for this address.
      if (errno != EINPROGRESS) {
        last = Error::Wrap(where, SyscallError("connect", errno));
        continue;
      }
      if (Status s = cancel.Wait(fd.get(), POLLOUT, deadline); !s) {
        // An ended context stops the whole dial, since waiting for another address would fail the
        // same way. Other errors move on to the next address.
        if (IsContextError(s.error())) return Fail(Error::Wrap(where, s.error()));
        last = Error::Wrap(where, s.error());
        continue;
      }
      // POLLOUT says that the attempt has finished, not that it succeeded; SO_ERROR holds the
      // outcome, 0 for an open connection.
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Error::Wrap(where, SyscallError("connect", err));
        continue;
      }
    }
    if (options.keepalive.count() > 0) {
      int on = 1;
      // The socket options count whole seconds and need at least one: 500 ms truncates to 0 and is
      // raised to 1.
      int secs = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(options.keepalive).count()));
      ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
    return fd;
  }
  return Fail(last);
}

// The connection after the tunnel is up. The socket stays non-blocking; each
// read or write waits in poll outside the TLS lock, so a reader blocked on
// the socket never holds up a writer.
class Tunnel final : public TunnelConn {
 public:
  Tunnel(UniqueFd fd, std::unique_ptr<SSL_CTX, SSLCtxFree> ctx, std::unique_ptr<SSL, SSLFree> ssl,
         std::string buffered)
      : fd_(std::move(fd)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        buffered_(std::move(buffered)) {}
  ~Tunnel() override { Close(); }

  Result<size_t> Read(char* buf, size_t size) override {
    {
      std::lock_guard lock(mu_);
      // Bytes that arrived with the proxy's answer come before those still on the socket. With 10
      // buffered and a `size` of 4, this call returns 4 and leaves 6 for the next.
      if (!buffered_.empty()) {
        size_t n = std::min(size, buffered_.size());
        std::copy_n(buffered_.data(), n, buf);
        buffered_.erase(0, n);
        return n;
      }
    }
    while (true) {
      // Close makes a waiting poll return; this check on the next pass turns that wake-up into an
      // error.
      if (closed_.load()) return Fail("use of closed network connection");
      short wait_for = POLLIN;
      if (ssl_) {
        std::unique_lock lock(ssl_mu_);
        int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
        if (n > 0) return static_cast<size_t>(n);
        int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        // TLS may need to send something of its own before it can read on, so the wait follows the
        // direction it asks for.
        if (err == SSL_ERROR_WANT_WRITE) {
          wait_for = POLLOUT;
        } else if (err != SSL_ERROR_WANT_READ) {
          if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
          return Fail("tls: " + OpenSSLText("read failed"));
        }
      } else {
        ssize_t n = ::read(fd_.get(), buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Fail(SyscallError("read", errno));
      }
      KV_RETURN_IF_ERROR(WaitFor(wait_for));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return Fail("use of closed network connection");
      short wait_for = POLLOUT;
      if (ssl_) {
        std::unique_lock lock(ssl_mu_);
        // After a wait the loop repeats the call with `data` unchanged, as OpenSSL expects for an
        // unfinished write. The cap keeps the length within an int; what remains goes out in later
        // passes.
        int n = SSL_write(ssl_.get(), data.data(),
                          static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_READ) {
          wait_for = POLLIN;
        } else if (err != SSL_ERROR_WANT_WRITE) {
          return Fail("tls: " + OpenSSLText("write failed"));
        }
      } else {
        // With MSG_NOSIGNAL a peer that has gone away gives an EPIPE error instead of a SIGPIPE,
        // which by default ends the process.
        ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Fail(SyscallError("write", errno));
      }
      KV_RETURN_IF_ERROR(WaitFor(wait_for));
    }
    return {};
  }

  void Close() override {
    // Only the first call shuts the socket down, so an explicit Close followed by the destructor
    // is harmless.
    if (closed_.exchange(true)) return;
    // Wakes any reader or writer waiting in poll; the descriptor itself is
    // released with the object, once no call can still be using it.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  // The Tunnel keeps ownership. Reading this descriptor directly gives the tunnel's plain bytes
  // only when OverTLS() is false, and the Buffered() bytes, already taken off the socket, come
  // before them.
  int fd() const override { return fd_.get(); }
  size_t Buffered() const override {
    std::lock_guard lock(mu_);
    return buffered_.size();
  }
  bool OverTLS() const override { return ssl_ != nullptr; }

 private:
  // The wait has no timeout, yet Close ends it: a socket that was shut down polls as ready, even
  // if that happened between the caller's check of closed_ and this poll.
  Status WaitFor(short events) {
    while (true) {
      pollfd p{fd_.get(), events, 0};
      int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SyscallError("poll", errno));
      return {};
    }
  }

  // Members are destroyed in reverse order, so the TLS session is freed before the descriptor it
  // uses is closed.
  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  mutable std::mutex mu_;  // guards buffered_
  std::string buffered_;
  std::mutex ssl_mu_;  // one TLS call at a time
  std::atomic<bool> closed_{false};
};

// The byte stream to the proxy during the CONNECT exchange: the socket, or
// TLS over it, with every wait bounded by the dial context.
class Handshake {
 public:
  // Owns nothing: the pipe, the descriptor and the session must outlive it. A null `ssl` selects
  // the plain socket in Write and Read; Connect needs a session.
  Handshake(const CancelPipe& cancel, int fd, Deadline deadline, SSL* ssl)
      : cancel_(cancel), fd_(fd), deadline_(deadline), ssl_(ssl) {}

  Status Connect() {
    while (true) {
      // On a non-blocking socket SSL_connect returns whenever it has to wait; the next pass
      // resumes the same handshake.
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      KV_RETURN_IF_ERROR(AwaitSSL(rc, "handshake failed"));
    }
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        KV_RETURN_IF_ERROR(AwaitSSL(n, "write failed"));
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN) {
        KV_RETURN_IF_ERROR(cancel_.Wait(fd_, POLLOUT, deadline_));
      } else if (errno != EINTR) {
        return Fail(SyscallError("write", errno));
      }
    }
    return {};
  }

  // Appends what arrives to `out`; 0 at the end of the stream.
  Result<size_t> Read(std::string& out) {
    // One call appends a single batch of at most 4096 bytes, so the caller has to loop until it
    // holds a whole header.
    char buf[4096];
    while (true) {
      if (ssl_ != nullptr) {
        int n = SSL_read(ssl_, buf, sizeof(buf));
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
          return static_cast<size_t>(n);
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          return size_t{0};
        }
        KV_RETURN_IF_ERROR(AwaitSSL(n, "read failed"));
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n >= 0) {
        out.append(buf, static_cast<size_t>(n));
        return static_cast<size_t>(n);
      }
      if (errno == EAGAIN) {
        KV_RETURN_IF_ERROR(cancel_.Wait(fd_, POLLIN, deadline_));
      } else if (errno != EINTR) {
        return Fail(SyscallError("read", errno));
      }
    }
  }

 private:
  // Turns an unfinished TLS call into a wait or an error. Success means only that the socket is
  // ready in the direction TLS asked for, and the caller must repeat its call. No other OpenSSL
  // call that touches the error queue may come in between, because SSL_get_error looks at that
  // queue.
  Status AwaitSSL(int rc, std::string_view what) {
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) return cancel_.Wait(fd_, POLLIN, deadline_);
    if (err == SSL_ERROR_WANT_WRITE) return cancel_.Wait(fd_, POLLOUT, deadline_);
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      // The queue says only that verification failed; the verify result gives the reason, such as
      // an expired certificate.
      long verify = SSL_get_verify_result(ssl_);
      ERR_clear_error();
      return Fail(fmt::format("tls: failed to verify certificate: {}",
                              X509_verify_cert_error_string(verify)));
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Fail(errno != 0 ? SyscallError("read", errno) : Error("EOF"));
    }
    return Fail("tls: " + OpenSSLText(what));
  }

  const CancelPipe& cancel_;
  int fd_;
  Deadline deadline_;
  SSL* ssl_;
};

Result<std::pair<std::unique_ptr<SSL_CTX, SSLCtxFree>, std::unique_ptr<SSL, SSLFree>>> NewTLS(
    int fd, const std::string& host, const std::string& roots_pem) {
  // Only prepares the session; Handshake::Connect exchanges the first bytes. SSL_set_fd leaves the
  // descriptor with its owner, so freeing the session does not close it.
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: " + OpenSSLText("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Without this a client finishes the handshake even when the certificate does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (roots_pem.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    for (const PEMBlock& b : DecodePEM(roots_pem, true)) {
      const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size()));
      // The store takes its own reference, so the certificate is freed here whether or not it was
      // added. A block that does not parse gives null, which X509_free accepts.
      if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    // Blocks that were skipped leave errors in the queue, and a later check for an empty queue
    // would misread them.
    ERR_clear_error();
    // Given roots without one usable certificate are an error; the system's roots do not step in.
    if (added == 0) return Fail("tls: no trusted root certificate");
  }
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return Fail("tls: " + OpenSSLText("setup failed"));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  in6_addr ip6;
  in_addr ip4;
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
               ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  // An address is checked against the certificate's IP entries, a name against its host names.
  // Only a name is sent as the TLS server name, since that extension does not allow IP literals.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  return std::pair(std::move(ctx), std::move(ssl));
}

std::string ConnectRequest(const ProxyURL& proxy, std::string_view target) {
  std::string req =
      fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: ruvazadozod\r\n", target, target);
  if (proxy.HasCredentials()) {
    // The user information is kept escaped in the URL; the header carries
    // the plain name and password.
    std::string info = proxy.url.userinfo;
    std::string plain;
    for (size_t i = 0; i < info.size(); ++i) {
      // Decodes a percent sign only when two hex digits follow and keeps it as it stands
      // otherwise: "a%40b:c" becomes "a@b:c", while "50%:x" is unchanged.
      if (info[i] == '%' && i + 2 < info.size() &&
          std::isxdigit(static_cast<unsigned char>(info[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(info[i + 2]))) {
        plain.push_back(static_cast<char>(std::stoi(info.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        plain.push_back(info[i]);
      }
    }
    // Basic credentials need a colon between name and password, so a lone "user" is sent as
    // "user:" with an empty password.
    if (plain.find(':') == std::string::npos) plain += ":";
    req += "Proxy-Authorization: Basic " + util::EncodeBase64(plain) + "\r\n";
  }
  req += "\r\n";
  return req;
}

// Reads the response header; returns the status text after the protocol
// version and leaves in `rest` what followed the header.
Result<std::string> ReadConnectResponse(Handshake& io, std::string& rest) {
  constexpr size_t kMaxHeader = 64 * 1024;
  std::string data;
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // Bounds what a proxy that never ends its header can make this side store. The check precedes
    // each read, so `data` may pass the limit by one batch.
    if (data.size() > kMaxHeader) return Fail("http: response header too large");
    KV_ASSIGN_OR_RETURN(size_t n, io.Read(data));
    if (n == 0) return Fail("unexpected EOF");
  }
  // The target's first bytes may come in the same read as the header. In "HTTP/1.1 200
  // OK\r\n\r\nabc" the blank line is found at 15, so `rest` starts at 19 with "abc"; dropping it
  // would lose the start of the stream.
  rest = data.substr(end + 4);
  std::string_view status_line = std::string_view(data).substr(0, data.find("\r\n"));
  // The shortest line accepted is "HTTP/1.1 200", 12 characters: the version takes 8, index 8 is
  // the space and the code starts at 9.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return Fail(fmt::format("malformed HTTP response \"{}\"", status_line));
  }
  std::string status(status_line.substr(9));
  // The code must be exactly three digits, followed by a space or the end: "200 OK" and "200"
  // pass, "2000 OK" does not.
  if (status.size() < 3 || !std::all_of(status.begin(), status.begin() + 3, ::isdigit) ||
      (status.size() > 3 && status[3] != ' ')) {
    return Fail(
        fmt::format("malformed HTTP status code \"{}\"", status.substr(0, status.find(' '))));
  }
  return status;
}

}  // namespace

std::string ProxyURL::HostPart() const {
  // An IPv6 host gets its brackets back, "::1" with port 3128 giving "[::1]:3128", the form
  // SplitHostPort takes apart again. User information is left out, so this text can go into logs
  // and errors without the password.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return url.port.empty() ? host : host + ":" + url.port;
}

std::optional<ProxyURL> PlatformProxyURL() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary lives
  // until the call returns.
  const char* value = std::getenv(std::string(kProxyVariable).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  Result<http::URL> url = http::ParseURL(value);
  // A value that does not parse or names no host counts as no proxy, and the caller is not told of
  // it.
  if (!url || url->host.empty()) return std::nullopt;
  return ProxyURL{value, std::move(*url)};
}

void NoteClearProxyCredentials(const ProxyURL& proxy) {
  if (!proxy.HasCredentials() || proxy.IsTLS()) return;
  // Shared by the whole process, so one warning is given however many dials or proxies follow.
  // Dials that return above do not use it up.
  static std::once_flag said;
  std::call_once(said, [&proxy] {
    slog::Warn("platform proxy credentials travel unencrypted to the proxy", "component", "worker",
               "proxy", proxy.HostPart(), "scheme", proxy.url.scheme);
  });
}

// The returned function owns its options and proxy, so it can outlive this call and be used for
// several dials, each with a socket and TLS session of its own.
DialFunc ProxyDialer(DialerOptions options, ProxyURL proxy) {
  return [options = std::move(options), proxy = std::move(proxy)](
             const Context& ctx, std::string_view target) -> Result<std::unique_ptr<TunnelConn>> {
    NoteClearProxyCredentials(proxy);
    const std::string host = proxy.HostPart();
    CancelPipe cancel(ctx);
    Result<UniqueFd> fd = ConnectTCP(cancel, host, options, ctx.Deadline());
    if (!fd) return Fail(Error::Wrap(fmt::format("dial proxy {}", host), fd.error()));

    // Declared after `fd`, so that on an early return the session is freed before the descriptor
    // is closed.
    std::unique_ptr<SSL_CTX, SSLCtxFree> ssl_ctx;
    std::unique_ptr<SSL, SSLFree> ssl;
    if (proxy.IsTLS()) {
      auto tls = NewTLS(fd->get(), proxy.url.host, options.trusted_roots_pem);
      if (!tls) return Fail(Error::Wrap(fmt::format("dial proxy {}", host), tls.error()));
      ssl_ctx = std::move(tls->first);
      ssl = std::move(tls->second);
    }
    // From here only the context's deadline applies; connect_timeout covered the TCP connection
    // alone.
    Handshake io(cancel, fd->get(), ctx.Deadline(), ssl.get());
    if (ssl) {
      if (Status s = io.Connect(); !s) {
        return Fail(Error::Wrap(fmt::format("dial proxy {}", host), s.error()));
      }
    }
    if (Status s = io.Write(ConnectRequest(proxy, target)); !s) {
      return Fail(Error::Wrap(fmt::format("write CONNECT to {}", host), s.error()));
    }
    std::string rest;
    Result<std::string> status = ReadConnectResponse(io, rest);
    if (!status) {
      return Fail(Error::Wrap(fmt::format("read CONNECT response from {}", host), status.error()));
    }
    // The code is known to have exactly three digits, so this prefix matches 200 alone; another
    // success code such as 204 is refused too.
    if (!status->starts_with("200")) {
      return Fail(fmt::format("proxy {} refused CONNECT to {}: {}", host, target, *status));
    }
    // Leaving this function ends the CancelPipe, so the context's later end no longer affects the
    // connection.
    return std::unique_ptr<TunnelConn>(
        new Tunnel(std::move(*fd), std::move(ssl_ctx), std::move(ssl), std::move(rest)));
  };
}

}  // namespace korvanth::worker::enroll

// The one proxy the worker reaches the platform through: PLATFORM_HTTP_PROXY,
// never the usual proxy variables (those are for the user's tools, and the
// platform link must not change route because a shell exported them).
//
// Credentials in the proxy URL go to the proxy as Proxy-Authorization. To an
// http proxy they travel unencrypted on the leg to the proxy (the user's own
// network); the worker says so once in its log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"
#include "util/context.h"
#include "util/error.h"
#include "util/fileio.h"
#include "util/time.h"

namespace korvanth::worker::enroll {

inline constexpr std::string_view kProxyVariable = "PLATFORM_HTTP_PROXY";

struct ProxyURL {
  std::string raw;  // as the variable holds it
  http::URL url;

  // The host part exactly as written in the URL ("host:port", brackets kept
  // around an IPv6 address, no port supplied when none is written).
  std::string HostPart() const;
  bool HasCredentials() const { return !url.userinfo.empty(); }
  bool IsTLS() const { return url.scheme == "https"; }
};

// The proxy from PLATFORM_HTTP_PROXY, read anew at every call. Empty, not a
// URL, or a URL without a host (a bare "host:port" has none): no proxy.
std::optional<ProxyURL> PlatformProxyURL();

// For an http proxy whose URL carries credentials: logs once per process
// (Warn) that they travel unencrypted to the proxy. Nothing otherwise.
void NoteClearProxyCredentials(const ProxyURL& proxy);

// A connection to a target through the proxy's CONNECT tunnel. Bytes that
// the proxy sent after its response header (the first bytes of the tunnelled
// stream) are delivered by Read before anything further from the socket.
// Over an https proxy the tunnel runs inside TLS to the proxy, and Read and
// Write go through it. Reads and writes are blocking; one reader and one
// writer may run at the same time on different threads.
class TunnelConn {
 public:
  virtual ~TunnelConn() = default;
  // Up to `size` bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Ends the connection; later reads and writes fail.
  virtual void Close() = 0;
  // The socket (to the proxy).
  virtual int fd() const = 0;
  // Bytes already read from the proxy and not yet returned by Read.
  virtual size_t Buffered() const = 0;
  virtual bool OverTLS() const = 0;
};

struct DialerOptions {
  // Bound of the TCP connect to the proxy; the CONNECT exchange is bounded by
  // the dial context.
  Duration connect_timeout = std::chrono::seconds(30);
  Duration keepalive = std::chrono::seconds(30);
  // Trusted roots for an https proxy in place of the system's (tests).
  std::string trusted_roots_pem = {};
};

// Dials `target` ("host:port") through the proxy. Failures:
//   "dial proxy <host>: <cause>"                   (TCP connect, TLS to the proxy)
//   "write CONNECT to <host>: <cause>"
//   "read CONNECT response from <host>: <cause>"
//   "proxy <host> refused CONNECT to <target>: <status line text>"
// The context's end aborts the dial.
using DialFunc =
    std::function<Result<std::unique_ptr<TunnelConn>>(const Context& ctx, std::string_view target)>;
DialFunc ProxyDialer(DialerOptions options, ProxyURL proxy);

}  // namespace korvanth::worker::enroll

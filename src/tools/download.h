// The `download` tool: one file fetched over HTTP or HTTPS and stored under a
// path the write policy allows, without a shell command.
//
// The URL passes the network policy, and so does every redirect target
// before it is followed. The body is streamed, never held whole, and counted
// against the size cap as it is read. Without a dispatcher it goes to a
// private temporary file beside the destination that a rename puts in place;
// with a WorkdirDispatcher (files owned by the task's user) it goes in 1 MiB
// chunks to a temporary sibling through the dispatcher, renamed the same way.
// Either way a failed or oversized transfer leaves the destination as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/tools/tool.h"
#include "http/client.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "tools/fetch.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::tools {

// The cap and time-out used when the configured ones are zero or less.
inline constexpr int64_t kDefaultDownloadMaxFileSize = 10737418240;  // 10 GiB
inline constexpr Duration kDefaultDownloadTimeout = std::chrono::hours(1);
// The size of each dispatcher write.
inline constexpr int64_t kDownloadChunkSize = 1048576;

struct DownloadToolConfig {
  // An HTTP proxy for every request. Empty, or not a URL: the proxy comes
  // from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case).
  std::string proxy{};
  // The largest body stored; zero or less: 10 GiB.
  int64_t max_file_size = 0;
  // The bound of one whole transfer, redirects and body included; zero or
  // less: one hour.
  Duration timeout{0};
  // Accept any server certificate. Off unless set: certificates are checked.
  bool insecure_skip_verify = false;
  // A PEM file of the authorities to trust instead of the system's.
  std::string ca_file{};
};

// The tool. `exec` may be null (the default configuration feeds the
// policies); `dispatcher` may be null. The context is normalised once; its
// resolver functions are applied again at every call. One HTTP client, built
// here, serves all calls, which may run at once.
core::tools::Tool NewDownloadTool(const DownloadToolConfig& config,
                                  std::shared_ptr<sandbox::Executor> exec,
                                  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher,
                                  const sandbox::ExecutionContext& ctx);

// The client of the tool: the configured proxy (or the environment's), the
// TLS settings, no retries. Redirects are not followed by the client: the
// tool follows them itself (FetchFollowingRedirects).
std::unique_ptr<http::Client> BuildDownloadHTTPClient(const DownloadToolConfig& config);

struct StreamedBytes {
  int64_t written = 0;
  korvanth::Status status{};
};

// Writes the body to `path` through the dispatcher in chunks of exactly
// `chunk_size` bytes (zero or less: 1 MiB), the last one shorter: the first
// with WriteFile (mode 0644), which creates or replaces the file, the others
// with AppendFile. An empty body writes nothing. Failures: "write first
// chunk: <cause>", "append chunk: <cause>", "read body: <cause>", each with
// the bytes written before it.
StreamedBytes StreamToDispatcher(const Context& ctx, sandbox::WorkdirDispatcher& dispatcher,
                                 std::string_view path, const PieceReader& body,
                                 int64_t chunk_size);

}  // namespace korvanth::tools

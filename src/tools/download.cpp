/*
 * Fetches one URL into one file. NewDownloadTool settles the limits, the HTTP client and the
 * execution context in a DownloadState that all calls share, and DownloadHandler runs one call:
 * arguments, URL policy, path policy, request, status, storage. The body is pulled through a
 * PieceReader, where an empty piece means the end, by SaveThroughDispatcher if a dispatcher was
 * given and by SaveLocally otherwise. Both write under a temporary name, compare the byte count
 * with the cap and rename last; an existing destination is kept intact by that order.
 */
#include "tools/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include "http/url.h"
#include "tools/local_fs.h"
#include "tools/policy.h"
#include "tools/results.h"
#include "util/filepath.h"
#include "util/uuid.h"

namespace korvanth::tools {
namespace {

using core::tools::NewToolResultError;
using core::tools::NewToolResultText;
using core::tools::Request;

constexpr mode_t kDownloadDirMode = 0755;
// Used for dispatcher writes only; a file saved locally keeps the 0600 that LocalTemp::Create
// gives it.
constexpr uint32_t kDispatcherFileMode = 0644;

struct DownloadState {
  DownloadToolConfig config;
  // The limits in force, with the defaults already put in place of zero or negative settings. The
  // handler reads these two, not the raw values in config.
  int64_t max_bytes = 0;
  Duration timeout{0};
  std::shared_ptr<sandbox::Executor> exec;
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher;  // may be null
  sandbox::ExecutionContext ctx;                           // normalised
  std::unique_ptr<http::Client> client;
};

// Missing, not a string and empty all give nullopt, so the handler has one answer for the three: a
// url of 5 and a url of "" both end in "url is required".
std::optional<std::string> DownloadNonEmptyString(const nlohmann::json& args,
                                                  std::string_view name) {
  if (!args.is_object()) return {};
  auto it = args.find(name);
  // The type test has to come before get_ref, which throws when the value is not a string.
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
  return it->get<std::string>();
}

// A fresh UUID for each file keeps downloads that run at once into one directory from sharing a
// temporary name.
std::string TempName() {
  std::string id = NewUUID();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return ".download-" + id;
}

std::string TooLarge(int64_t max_bytes) {
  return fmt::format("file exceeds maximum size limit ({} bytes)", max_bytes);
}

// A temporary file of this process in a directory held open, removed unless
// it was renamed away. Names are taken relative to the directory's
// descriptor, so nothing is reached through a link swapped in meanwhile.
class LocalTemp {
 public:
  LocalTemp() = default;
  // An empty name_ means nothing is left to remove: Create did not succeed, or RenameTo has handed
  // the file over. The early returns of SaveLocally rely on this for their cleanup.
  ~LocalTemp() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  LocalTemp(const LocalTemp&) = delete;
  LocalTemp& operator=(const LocalTemp&) = delete;

  // A new file with a unique name beginning ".download-" in the directory,
  // mode 0600.
  korvanth::Status Create(int dir, const std::string& shown_dir) {
    dir_ = dir;
    const std::string name = TempName();
    // O_CREAT with O_EXCL fails if the name exists, even as a link, so a descriptor returned here
    // belongs to a new file.
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", filepath::Join({shown_dir, name}), errno));
    fd_ = fd;
    // Set only once the open has succeeded, so the destructor cannot unlink an entry this object
    // did not create.
    name_ = name;
    shown_ = filepath::Join({shown_dir, name});
    return {};
  }
  korvanth::Status Write(std::string_view data) {
    // write may take only part of the data, so the loop drops what was taken and goes on with the
    // rest. A call interrupted by a signal is repeated.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("write", shown_, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Without the reset the destructor would close the same number again, which by then might
    // belong to another open file.
    fd_ = -1;
  }
  // Replaces the name in the same directory (a link there is replaced, not
  // followed).
  korvanth::Status RenameTo(const std::string& name, const std::string& shown) {
    if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) {
      // Saved at once, since building the message may change errno.
      const int err = errno;
      return Fail(Errorf("rename {} {}: {}", shown_, shown, ErrnoText(err)));
    }
    // The file now lives under its final name; clearing this one tells the destructor to leave it
    // alone.
    name_.clear();
    return {};
  }

 private:
  // Borrowed, not owned: the caller keeps it open for as long as this object lives.
  int dir_ = -1;
  int fd_ = -1;
  std::string name_;
  // The full path, for messages only; the system calls use name_ relative to dir_.
  std::string shown_;
};

// Each returns the bytes stored, or the text of the error result.
korvanth::Result<int64_t> SaveLocally(const DownloadState& s, const CheckedPath& checked,
                                      const PieceReader& body) {
  // The checked target's parent, made and held open by a walk that follows
  // no link, so the file lands where the policy looked.
  const std::string parent = filepath::Dir(checked.target);
  korvanth::Result<UniqueFd> dir =
      localfs::OpenDirNoLinks(parent, /*create=*/true, kDownloadDirMode);
  if (!dir) return Fail("failed to create directory: " + dir.error().message());
  // Declared after dir and so destroyed before it: the destructor still needs the open directory
  // to unlink the file.
  LocalTemp temp;
  if (korvanth::Status st = temp.Create(dir->get(), parent); !st) {
    return Fail("failed to create temp file: " + st.error().message());
  }
  int64_t copied = 0;
  for (;;) {
    korvanth::Result<std::string> piece = body();
    if (!piece) return Fail("download failed: " + piece.error().message());
    if (piece->empty()) break;
    if (korvanth::Status st = temp.Write(*piece); !st) {
      return Fail("download failed: " + st.error().message());
    }
    copied += static_cast<int64_t>(piece->size());
  }
  temp.Close();
  // The handler lets through at most one byte more than the cap, so with a cap of 1000 a count of
  // 1001 means the body was too long. Returning before the rename leaves the destination alone.
  if (copied > s.max_bytes) return Fail(TooLarge(s.max_bytes));
  if (korvanth::Status st = temp.RenameTo(filepath::Base(checked.target), checked.target); !st) {
    return Fail("failed to save file: " + st.error().message());
  }
  return copied;
}

// Through the dispatcher the chunks go to a sibling that is renamed over the
// destination only when the whole body has arrived within the cap, so an
// existing file survives a failed or oversized transfer here too.
korvanth::Result<int64_t> SaveThroughDispatcher(const DownloadState& s, const Context& c,
                                                const std::string& resolved,
                                                const PieceReader& body) {
  sandbox::WorkdirDispatcher& d = *s.dispatcher;
  const std::string temp = filepath::Join({filepath::Dir(resolved), TempName()});
  StreamedBytes streamed = StreamToDispatcher(c, d, temp, body, kDownloadChunkSize);
  if (!streamed.status) {
    (void)d.RemoveAll(c, temp);
    return Fail("download failed: " + streamed.status.error().message());
  }
  if (streamed.written > s.max_bytes) {
    (void)d.RemoveAll(c, temp);
    return Fail(TooLarge(s.max_bytes));
  }
  // An empty body still gives an empty file, as it does without a dispatcher.
  if (streamed.written == 0) {
    // StreamToDispatcher makes no call for an empty body, so without this write the rename below
    // would have no source.
    if (korvanth::Status st = d.WriteFile(c, temp, "", kDispatcherFileMode); !st) {
      (void)d.RemoveAll(c, temp);
      return Fail("failed to save file: " + st.error().message());
    }
  }
  if (korvanth::Status st = d.Rename(c, temp, resolved); !st) {
    (void)d.RemoveAll(c, temp);
    return Fail("failed to save file: " + st.error().message());
  }
  return streamed.written;
}

// Failures come back as error results, not as a failed korvanth::Result. The order matters: both
// arguments and both policies are settled before the first connection, and directories are created
// only after a 200 answer.
korvanth::Result<ToolResult> DownloadHandler(const DownloadState& s, const Context& call_ctx,
                                             const Request& r) {
  std::optional<std::string> url = DownloadNonEmptyString(r.arguments, "url");
  if (!url) return NewToolResultError("url is required");
  std::optional<std::string> path = DownloadNonEmptyString(r.arguments, "path");
  if (!path) return NewToolResultError("path is required");
  if (korvanth::Result<http::URL> checked = ValidateNetworkURLAccess(s.exec.get(), *url);
      !checked) {
    return NewToolResultError(checked.error().message());
  }
  korvanth::Result<CheckedPath> resolved = CheckWritableFsPath(s.exec.get(), *path, s.ctx);
  if (!resolved) return NewToolResultError("invalid path: " + resolved.error().message());

  // One deadline for the whole transfer: connecting, every redirect, the body.
  auto [ctx, cancel] = WithTimeout(call_ctx, s.timeout);
  korvanth::Result<http::Response> res =
      FetchFollowingRedirects(ctx, *s.client, s.exec.get(), *url, http::Headers{});
  if (!res) {
    cancel();
    return NewToolResultError("download failed: " + res.error().message());
  }
  // Other success codes are refused too: a 206, for example, carries only a part of the file.
  if (res->status != 200) {
    res->body.Close();
    cancel();
    return NewToolResultError(
        fmt::format("download failed: HTTP {} (url: {})", StatusLine(res->status), *url));
  }
  // One byte past the cap tells an oversized body from one of exactly the cap.
  const int64_t read_limit =
      s.max_bytes < std::numeric_limits<int64_t>::max() ? s.max_bytes + 1 : s.max_bytes;
  // With a cap of 1000 read_limit is 1001. At the largest int64_t adding one would overflow, so
  // there the limit is the cap itself.
  const PieceReader body = LimitPieces(BodyPieces(res->body), read_limit);
  korvanth::Result<int64_t> saved = s.dispatcher
                                        ? SaveThroughDispatcher(s, ctx, resolved->path, body)
                                        : SaveLocally(s, *resolved, body);
  // Done before saved is examined, so that the error return below cannot skip either step.
  res->body.Close();
  cancel();
  if (!saved) return NewToolResultError(saved.error().message());
  // Shows the path as the caller wrote it, not the resolved one.
  return NewToolResultText(fmt::format("Successfully downloaded {} bytes to {}", *saved, *path));
}

}  // namespace

std::unique_ptr<http::Client> BuildDownloadHTTPClient(const DownloadToolConfig& config) {
  http::ClientOptions options;
  // A configured proxy that is not a URL leaves the choice to the environment.
  if (!config.proxy.empty() && http::ParseURL(config.proxy)) options.proxy = config.proxy;
  options.ca_file = config.ca_file;
  options.insecure_skip_verify = config.insecure_skip_verify;
  options.retry.max_retries = 0;
  return std::make_unique<http::Client>(std::move(options));
}

// Regroups pieces of whatever size into full chunks. pending holds the last piece read and
// pending_at the first byte of it not yet used: with a size of 3 the single piece "abcdefghij" is
// written as abc, def, ghi and j.
StreamedBytes StreamToDispatcher(const Context& ctx, sandbox::WorkdirDispatcher& dispatcher,
                                 std::string_view path, const PieceReader& body,
                                 int64_t chunk_size) {
  // With a size of zero the inner loop would not run and nothing would be read, so the default
  // steps in.
  const size_t size = static_cast<size_t>(chunk_size > 0 ? chunk_size : kDownloadChunkSize);
  StreamedBytes out;
  std::string chunk;
  chunk.reserve(size);
  std::string pending;  // read but not yet put into a chunk
  size_t pending_at = 0;
  bool ended = false;
  while (!ended) {
    chunk.clear();
    while (chunk.size() < size) {
      // The next piece is read only when the current one is used up, so no more than one piece and
      // one chunk are held at a time.
      if (pending_at == pending.size()) {
        korvanth::Result<std::string> piece = body();
        if (!piece) {
          // Bytes gathered in chunk but not yet written are dropped; written counts only what the
          // dispatcher accepted.
          out.status = Fail(Error::Wrap("read body", piece.error()));
          return out;
        }
        if (piece->empty()) {
          // Ends the outer loop only after the chunk gathered so far has been written below.
          ended = true;
          break;
        }
        pending = std::move(*piece);
        pending_at = 0;
      }
      const size_t take = std::min(size - chunk.size(), pending.size() - pending_at);
      chunk.append(pending, pending_at, take);
      pending_at += take;
    }
    // Reached for an empty body, or when the body ends exactly on a chunk boundary: "abcd" and
    // "efgh" with a size of 4 give two writes and then an empty chunk.
    if (chunk.empty()) break;
    // A stored chunk has at least one byte, so written is zero only before the first one.
    // WriteFile therefore starts the file afresh once and the later chunks are appended.
    if (out.written == 0) {
      if (korvanth::Status st = dispatcher.WriteFile(ctx, path, chunk, kDispatcherFileMode); !st) {
        out.status = Fail(Error::Wrap("write first chunk", st.error()));
        return out;
      }
    } else if (korvanth::Status st = dispatcher.AppendFile(ctx, path, chunk); !st) {
      out.status = Fail(Error::Wrap("append chunk", st.error()));
      return out;
    }
    out.written += static_cast<int64_t>(chunk.size());
  }
  return out;
}

core::tools::Tool NewDownloadTool(const DownloadToolConfig& config,
                                  std::shared_ptr<sandbox::Executor> exec,
                                  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher,
                                  const sandbox::ExecutionContext& ctx) {
  using namespace core::tools;
  auto state = std::make_shared<DownloadState>();
  state->config = config;
  state->max_bytes = config.max_file_size > 0 ? config.max_file_size : kDefaultDownloadMaxFileSize;
  state->timeout = config.timeout > Duration::zero() ? config.timeout : kDefaultDownloadTimeout;
  state->exec = std::move(exec);
  state->dispatcher = std::move(dispatcher);
  // Must precede the description below, which quotes the normalised workdir.
  state->ctx = sandbox::NormalizeExecutionContext(ctx);
  state->client = BuildDownloadHTTPClient(config);
  const std::string description = fmt::format(
      "Download a file from a URL and save it to the specified path.\n\nCurrent working "
      "directory: {}\n\nParameters:\n- url: The URL to download from (HTTP or HTTPS)\n- path: "
      "The destination file path (relative to working directory or absolute)\n\nThe download "
      "respects sandbox write policies. Parent directories are created automatically.",
      state->ctx.workdir);
  // Read-only from here on. The handler's copy of this pointer keeps the state alive after this
  // function returns.
  std::shared_ptr<const DownloadState> shared = std::move(state);
  return NewTool(
      "download",
      ToolTraits(Effect::kMutating, Evidence::kNone, Program::kExternalAPI, Progress::kArguments),
      WithDescription(description),
      WithString("url", Required(), Description("The URL to download from (HTTP or HTTPS)")),
      WithString("path", Required(), Description("The destination file path")),
      WithToolHandler(
          [shared](const Context& c, const Request& r) { return DownloadHandler(*shared, c, r); }));
}

}  // namespace korvanth::tools

/*
 * Fetches one HTTP or HTTPS address and stores the body as a file under a work directory. A
 * handler built once from the configuration fills a DownloadEnv for each call and passes it to
 * DownloadWorkdirFile, which runs the argument, network and write-policy checks before it opens a
 * connection. Fetch then follows redirects one hop at a time, and the final body becomes a piece
 * reader cut off one byte above the size cap. That reader feeds one of two savers, through the
 * executor process or by the worker itself; both fill a temporary file and put it in place as
 * their last step.
 */
#include "worker/workdir/download.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "http/client.h"
#include "http/url.h"
#include "tools/fetch.h"
#include "tools/policy.h"
#include "util/filepath.h"
#include "util/text.h"
#include "util/uuid.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir {
namespace fp = util::filepath;
namespace {

constexpr uint32_t kDownloadFileMode = 0600;

// Copies the sandbox section into a config of its own, so the executor does not depend on the
// lifetime of cfg. A null cfg or an absent section gives the default policy.
std::shared_ptr<const sandbox::Executor> PolicyExecutor(const config::Config* cfg) {
  auto sandbox_config = std::make_shared<sandbox::Config>(
      cfg != nullptr && cfg->sandbox ? *cfg->sandbox : sandbox::DefaultConfig());
  return sandbox::NewExecutor(std::move(sandbox_config));
}

Error TooLarge(int64_t max) {
  return Errorf("downloaded file exceeds maximum size limit ({} bytes)", max);
}

// Other 3xx codes, such as 304, go back to the caller as final responses, where the test for
// status 200 turns them into a failure.
bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error RedirectError(std::string_view url, const Error& cause) {
  return Error::Wrap(fmt::format("Get {}", Quote(url)), cause);
}

// GET with the redirects followed here rather than by the transport, so each
// target is checked before any connection to it is made.
Result<http::Response> Fetch(const Context& ctx, const http::Client& client,
                             const sandbox::Executor* policy, const std::string& url) {
  // The first address is not checked here: the caller must have passed it through
  // ValidateNetworkURLAccess already.
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    http::Request req{.method = "GET", .url = current, .headers = {}, .body = {}};
    KV_ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, std::move(req)));
    const std::string location = res.headers.Get("Location");
    // A redirect status without a Location header has nowhere to go, so it counts as the final
    // response.
    if (!IsFollowedRedirect(res.status) || location.empty()) return res;
    // This response is finished with; the caller closes just the body of the response that is
    // returned.
    res.body.Close();
    // Location may be relative: "/second" is resolved against the address that sent it, not
    // against the first one.
    const std::string next = tools::ResolveURLReference(current, location);
    // redirects counts the hops already taken, so with a limit of 10 the eleventh redirect
    // response is the one that fails.
    if (redirects >= tools::kMaxRedirects) {
      return Fail(RedirectError(next, Errorf("stopped after {} redirects", tools::kMaxRedirects)));
    }
    auto checked = tools::ValidateNetworkURLAccess(policy, next);
    if (!checked) return Fail(RedirectError(next, checked.error()));
    // The comparison is with the hop just left, so http to https is accepted, and a later step
    // back to http is then refused.
    auto from = http::ParseURL(current);
    if (from && ToLower(from->scheme) == "https" && checked->scheme == "http") {
      return Fail(RedirectError(next, Error("redirect from https to http refused")));
    }
    current = next;
  }
}

// write may take fewer bytes than offered or be interrupted by a signal, so the loop drops what
// was taken and goes on with the rest. A return of zero is an error because repeating it might
// never end.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno));
    if (n == 0) return Fail("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

using Reader = tools::PieceReader;

Result<int64_t> SaveByWorker(const DownloadEnv& env, std::string_view root,
                             const std::string& relative, const Reader& body) {
  auto temp = CreateSecureAtomicWorkdirFile(root, relative, kDownloadFileMode, env.owner);
  if (!temp) return Fail(Error::Wrap("create temp file", temp.error()));
  int64_t copied = 0;
  for (;;) {
    auto piece = body();
    if (!piece) return Fail(Error::Wrap("download write failed", piece.error()));
    if (piece->empty()) break;
    if (Status w = WriteAll(temp->fd(), *piece); !w) {
      return Fail(Error::Wrap("download write failed", w.error()));
    }
    copied += static_cast<int64_t>(piece->size());
  }
  // The reader stops at one byte above the cap, so an oversized body shows up here as a count
  // above max_bytes. The test must come before Commit, which puts the file in place.
  if (copied > env.settings.max_bytes) return Fail(TooLarge(env.settings.max_bytes));
  if (auto done = temp->Commit(/*sync=*/true); !done) {
    return Fail(Error::Wrap("save downloaded file", done.error()));
  }
  return copied;
}

// The executor process writes the pieces as the delegated user; the removal
// of the temporary name runs on every way out and finds nothing after the
// rename.
Result<int64_t> SaveThroughDispatcher(const Context& ctx, const DownloadEnv& env,
                                      std::string_view root, const std::string& relative,
                                      const Reader& body) {
  sandbox::WorkdirDispatcher& d = *env.dispatcher;
  // The temporary name sits in the destination's own folder, so the rename stays within one
  // directory: "a/b.bin" is written as "a/.b.bin.download-" plus a fresh UUID.
  const std::string temp_rel =
      fp::Join({fp::Dir(relative), "." + fp::Base(relative) + ".download-" + NewUUID()});
  KV_ASSIGN_OR_RETURN(std::string temp, tools::ResolveRelativePath(root, temp_rel));
  struct Remove {
    sandbox::WorkdirDispatcher& d;
    const std::string& path;
    // A fresh Context is used because ctx may already be cancelled or past its deadline when the
    // removal has to run.
    ~Remove() { (void)d.RemoveAll(Context(), path); }
  } remove{d, temp};

  const int64_t max = env.settings.max_bytes;
  int64_t total = 0;
  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::min<int64_t>(kWorkdirDownloadPiece, max + 1)));
  bool ended = false;
  auto flush = [&]() -> Status {
    if (buffer.empty()) return {};
    // total already includes the buffered bytes, so the two are equal only on the first flush,
    // which creates the file; later ones append. For 5 MiB, the first flush sees 4194304 and
    // 4194304, the second 5242880 against 1048576.
    Status w = total == static_cast<int64_t>(buffer.size())
                   ? d.WriteFile(ctx, temp, buffer, kDownloadFileMode)
                   : d.AppendFile(ctx, temp, buffer);
    buffer.clear();
    if (!w) return Fail(Error::Wrap("download write failed", w.error()));
    return {};
  };
  while (!ended) {
    auto piece = body();
    if (!piece) return Fail(Error::Wrap("download read failed", piece.error()));
    if (piece->empty()) {
      ended = true;
    } else {
      std::string_view rest = *piece;
      while (!rest.empty()) {
        // Takes no more than the room left in the buffer, so a large piece is split over several
        // writes. A full buffer is flushed at once below, which keeps the room above zero and the
        // loop moving.
        const size_t take =
            std::min(rest.size(), static_cast<size_t>(kWorkdirDownloadPiece) - buffer.size());
        total += static_cast<int64_t>(take);
        // Checked before the bytes are buffered; what earlier flushes wrote goes away with the
        // temporary file.
        if (total > max) return Fail(TooLarge(max));
        buffer.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (buffer.size() == static_cast<size_t>(kWorkdirDownloadPiece))
          KV_RETURN_IF_ERROR(flush());
      }
    }
  }
  // Writes the last partial buffer, and does nothing if the body was empty or ended exactly on a
  // piece boundary.
  KV_RETURN_IF_ERROR(flush());
  // An empty body caused no flush, so the file is created here to give the rename a source.
  if (total == 0) {
    if (Status w = d.WriteFile(ctx, temp, "", kDownloadFileMode); !w) {
      return Fail(Error::Wrap("create downloaded file", w.error()));
    }
  }
  KV_ASSIGN_OR_RETURN(std::string dest, tools::ResolveRelativePath(root, relative));
  if (Status r = d.Rename(ctx, temp, dest); !r) {
    return Fail(Error::Wrap("save downloaded file", r.error()));
  }
  return total;
}

}  // namespace

// Starts from the struct defaults and overrides a field only with a usable value, so a bad setting
// does not fail a download: a time-out of "soon" stays at one hour. The verification flag is
// copied as it is.
WorkdirDownloadSettings DownloadSettingsOf(const config::Config* cfg) {
  WorkdirDownloadSettings s;
  if (cfg == nullptr) return s;
  const config::DownloadConfig& d = cfg->tools.download;
  if (!TrimSpace(d.proxy).empty() && http::ParseURL(TrimSpace(d.proxy))) {
    s.proxy = std::string(TrimSpace(d.proxy));
  }
  if (d.max_file_size > 0) s.max_bytes = d.max_file_size;
  if (auto t = ParseDuration(TrimSpace(d.timeout)); t && *t > Duration::zero()) s.timeout = *t;
  s.insecure_skip_verify = d.insecure_skip_verify;
  return s;
}

Result<pb::WorkdirDownloadResult> DownloadWorkdirFile(const Context& ctx_in, const DownloadEnv& env,
                                                      std::string_view root,
                                                      const pb::WorkdirDownload* download) {
  if (download == nullptr) return Fail("download is required");
  const std::string url(TrimSpace(download->url()));
  if (url.empty()) return Fail("url is required");
  const std::string relative(TrimSpace(download->relative_path()));
  if (relative.empty()) return Fail("relative_path is required");
  auto parsed = http::ParseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail("url must be a valid HTTP or HTTPS URL");
  }
  std::shared_ptr<const sandbox::Executor> policy =
      env.policy ? env.policy : PolicyExecutor(nullptr);
  // Covers the first address; Fetch applies the same check to redirect targets.
  KV_RETURN_IF_ERROR(tools::ValidateNetworkURLAccess(policy.get(), url));
  // dest serves the write-policy check only. The savers take the relative path and resolve it
  // themselves.
  KV_ASSIGN_OR_RETURN(std::string dest, tools::ResolveRelativePath(root, relative));
  sandbox::ExecutionContext exec_ctx;
  exec_ctx.workdir = std::string(root);
  exec_ctx.home_dir = std::string(root);
  KV_RETURN_IF_ERROR(tools::ValidateWritablePath(*policy->config(), dest, exec_ctx));

  http::ClientOptions options;
  options.proxy = env.settings.proxy;
  options.ca_file = env.ca_file;
  options.insecure_skip_verify = env.settings.insecure_skip_verify;
  options.timeout = env.settings.timeout;
  options.retry.max_retries = 0;
  const http::Client client(std::move(options));
  // One bound for the whole transfer, every redirect and the body included.
  auto [ctx, cancel] = WithTimeout(ctx_in, env.settings.timeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  auto res = Fetch(ctx, client, policy.get(), url);
  if (!res) return Fail(Error::Wrap("download failed", res.error()));
  // Declared after the cancel guard and so destroyed before it: the body is closed first, then the
  // context is cancelled.
  struct CloseBody {
    http::Body& b;
    ~CloseBody() { b.Close(); }
  } close_body{res->body};
  if (res->status != 200) return Fail(Errorf("download failed: HTTP {}", res->status));

  const int64_t max = env.settings.max_bytes;
  // The extra byte tells a body of exactly max bytes from a longer one: a cap of 100 reads up to
  // 101. At the largest int64_t the addition would overflow, so the cap itself is used.
  const int64_t limit = max < std::numeric_limits<int64_t>::max() ? max + 1 : max;
  const Reader body = tools::LimitPieces(tools::BodyPieces(res->body), limit);
  auto saved = env.dispatcher != nullptr ? SaveThroughDispatcher(ctx, env, root, relative, body)
                                         : SaveByWorker(env, root, relative, body);
  // Passed on without a prefix, since the savers word their own failures.
  if (!saved) return Fail(saved.error());
  pb::WorkdirDownloadResult out;
  out.set_bytes_downloaded(*saved);
  out.set_relative_path(relative);
  return out;
}

// The policy and settings are worked out once here and shared by later calls, so a configuration
// change needs a new handler.
OperationHandler NewDownloadHandler(DownloadDeps deps) {
  auto policy = PolicyExecutor(deps.config.get());
  WorkdirDownloadSettings settings = DownloadSettingsOf(deps.config.get());
  return [deps = std::move(deps), policy, settings](const OperationCall& call,
                                                    pb::WorkdirResponse& out) -> Status {
    DownloadEnv env;
    env.settings = settings;
    env.ca_file = deps.ca_file;
    env.policy = policy;
    env.dispatcher = call.dispatcher;
    // An owner is set only when the principal is another account than the one the worker runs as;
    // otherwise the file already has the right user.
    if (call.workdir.principal && call.workdir.principal->uid != ::geteuid()) {
      env.owner = Owner{call.workdir.principal->uid, call.workdir.principal->gid};
    }
    const pb::WorkdirDownload* req =
        call.request.has_download() ? &call.request.download() : nullptr;
    auto got = DownloadWorkdirFile(call.ctx, env, call.workdir.path, req);
    *out.mutable_download_result() = got ? *got : pb::WorkdirDownloadResult();
    if (!got) return Fail(got.error());
    out.set_success(true);
    return {};
  };
}

}  // namespace korvanth::worker::workdir

// The `download` operation: one file fetched over HTTP or HTTPS into a
// user's work directory.
//
// The address passes the sandbox's network policy before anything is sent,
// and so does every redirect target before it is requested; a redirect from
// https to http is refused, so a transfer that began encrypted never goes on
// in the clear. The destination passes the write policy. The body streams
// under a size cap into a temporary file beside the destination (through
// the request's executor process when there is one, so the file belongs to
// the delegated user), and only a whole body within the cap replaces the
// destination, by a rename. A failed, oversized or cancelled transfer leaves
// the destination as it was and no temporary file behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/workdir/secure_fs.h"
#include "worker/workdir/service.h"

namespace worker::v1 {
class WorkdirDownload;
class WorkdirDownloadResult;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

inline constexpr int64_t kDefaultWorkdirDownloadMax = 10737418240;  // 10 GiB
inline constexpr Duration kDefaultWorkdirDownloadTimeout = std::chrono::hours(1);
// The size of each executor write.
inline constexpr int64_t kWorkdirDownloadPiece = 4194304;

// The `tools.download` settings as a download uses them: a blank or
// unparsable proxy leaves the environment's proxy variables in charge; a
// size of zero or less is 10 GiB; a time-out that does not parse, or is zero
// or less, is one hour.
struct WorkdirDownloadSettings {
  std::string proxy;
  int64_t max_bytes = kDefaultWorkdirDownloadMax;
  Duration timeout = kDefaultWorkdirDownloadTimeout;
  bool insecure_skip_verify = false;
};
WorkdirDownloadSettings DownloadSettingsOf(const config::Config* config);

struct DownloadDeps {
  std::shared_ptr<const config::Config> config{};  // none: defaults, default sandbox policy
  // Trust these authorities instead of the system's (tests).
  std::string ca_file{};
};

// What one download needs beyond its request: the settings, the policies,
// the user files are handed to (worker-written road only) and the request's
// executor road (null: the worker writes the file).
struct DownloadEnv {
  WorkdirDownloadSettings settings{};
  std::string ca_file{};
  std::shared_ptr<const sandbox::Executor> policy{};  // its config feeds both policies
  std::optional<Owner> owner{};
  sandbox::WorkdirDispatcher* dispatcher = nullptr;
};

// Fetches `download->url` to `download->relative_path` under `root`.
// Failures (plain errors, no failure kind): "download is required", "url is
// required", "relative_path is required", "url must be a valid HTTP or HTTPS
// URL", the network policy's refusal, the resolution and write policy's
// refusals, "download failed: <cause>" (transport, time-out, a refused or
// downgraded redirect, too many redirects), "download failed: HTTP <code>",
// "create temp file: <cause>", "download write failed: <cause>", "download
// read failed: <cause>" (executor road), "downloaded file exceeds maximum
// size limit (<max> bytes)", "create downloaded file: <cause>", "save
// downloaded file: <cause>".
Result<pb::WorkdirDownloadResult> DownloadWorkdirFile(const Context& ctx, const DownloadEnv& env,
                                                      std::string_view root,
                                                      const pb::WorkdirDownload* download);

// The Service's download handler: the result (empty on failure) always in
// `download_result`, success set exactly when the file was stored.
OperationHandler NewDownloadHandler(DownloadDeps deps);

}  // namespace korvanth::worker::workdir

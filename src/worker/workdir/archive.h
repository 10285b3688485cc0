// The `archive` operation: one directory of a work directory packed into a
// ZIP file in its `.korvanth/downloads` folder, named after the job.
//
// The tree may change while it is packed, so the archive is made in two
// passes: a scan that lists every directory and regular file with its
// identity, then a write that re-opens each item without following links and
// refuses one whose identity or length moved ("archive source changed while
// reading ..."). Links are never followed nor stored; FIFOs, sockets and
// devices are left out; what the read policy hides (the sandbox deny list,
// such as ~/.ssh, and the worker's own certificates and configuration) is
// left out uncounted, as is the downloads folder itself. The ZIP goes to a
// temporary file that is published by a rename only when complete.
//
// Archive jobs run one at a time for the whole worker (the job runner gives
// them a lane of their own); the functions here may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sandbox/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "worker/workdir/job_store.h"
#include "worker/workdir/request.h"
#include "worker/workdir/secure_fs.h"

namespace worker::v1 {
class WorkdirResponse;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

namespace operation {
struct Operation;
}  // namespace operation

inline constexpr int64_t kDefaultArchiveMaxInput = 10737418240;  // 10 GiB
inline constexpr int64_t kArchiveFreeSpaceMargin = 268435456;    // 256 MiB
inline constexpr size_t kArchiveReadChunk = 262144;
inline constexpr std::string_view kArchiveDownloadsDir = ".korvanth/downloads";

// One scanned item.
struct ArchiveEntry {
  std::string relative_path;  // below the work directory, cleaned
  std::string name;           // inside the ZIP; directories end with "/"
  int64_t size = 0;           // regular files only
  mode_t mode = 0;            // st_mode
  struct timespec mod_time {};
  bool is_dir = false;
  uint64_t device = 0, inode = 0;
  uint32_t unix_mode = 0;
};

struct ArchiveManifest {
  std::vector<ArchiveEntry> entries;  // in archive order
  int64_t input_bytes = 0, total_files = 0, skipped_symlinks = 0;
};

struct ArchiveResult {
  std::string relative_path, filename;
  int64_t input_bytes = 0, archive_bytes = 0, total_files = 0, skipped_symlinks = 0;
};

struct ArchiveProgress {
  std::string phase;
  int64_t processed_bytes = 0, total_bytes = 0, processed_files = 0, total_files = 0;
};
using ArchiveProgressFunc = std::function<void(ArchiveProgress)>;

// Free bytes for an unprivileged user on the file system holding `path`.
using FreeBytesFunc = std::function<Result<uint64_t>(const std::string& path)>;
Result<uint64_t> FilesystemFreeBytes(const std::string& path);

// Whether the read policy hides an absolute path of the work directory.
using HiddenPathFunc = std::function<bool(std::string_view path)>;

// The read policy of a work directory: the sandbox deny list with "~" taken
// both as the work directory (the home tasks see) and as this process's own
// home, and `hidden` (absolute paths hidden with all they hold, such as the
// worker's certificate folder and configuration file). The work directory
// is also judged by its real path, so a link among its ancestors does not
// hide a match.
HiddenPathFunc NewArchiveReadPolicy(const sandbox::Config& config, std::string_view workdir,
                                    std::vector<std::string> hidden);

struct ArchiveOptions {
  int64_t max_input_bytes = 0;  // zero or less: 10 GiB
  FreeBytesFunc free_bytes{};   // none: FilesystemFreeBytes
  HiddenPathFunc hidden{};      // none: nothing hidden
};

// The scan. Errors: the context's, "open archive source: <cause>" (missing,
// a link, not a directory, hidden), "stat archive source: <cause>", "archive
// source is not a directory", "open archive entry <rel>: <cause>", "stat
// archive entry <rel>: <cause>", "archive source exceeds maximum size (<n>
// bytes, max <max>)", and the confined primitives' own.
Result<ArchiveManifest> ScanArchiveSource(const Context& ctx, std::string_view workdir,
                                          std::string_view source, int64_t max_input_bytes,
                                          const HiddenPathFunc& hidden = nullptr);

// Scan, free-space check (input plus the larger of a twentieth and 256 MiB),
// write and publish. Reports "scanning", then "archiving" after every chunk
// and file. On any failure no ZIP is published and the temporary file goes.
Result<ArchiveResult> CreateWorkdirArchive(const Context& ctx, std::string_view workdir,
                                           std::string_view source, std::string_view archive,
                                           const ArchiveProgressFunc& progress,
                                           const ArchiveOptions& options);

// The first active job of the operation of `row` for `user_id` on
// `relative_path`, the path that operation names (both trimmed, the path
// cleaned), in the store's listing order; none without a store or when the
// listing fails. A record whose parameters do not decode matches nothing.
std::optional<JobRecord> FindActiveJob(const FileJobStore* store, const operation::Operation& row,
                                       std::string_view user_id, std::string_view relative_path);
// FindActiveJob for archives.
std::optional<JobRecord> FindActiveArchive(const FileJobStore* store, std::string_view user_id,
                                           std::string_view relative_path);

struct ArchiveJobDeps {
  FileJobStore* store = nullptr;                   // progress is stored through it; may be null
  std::shared_ptr<const config::Config> config{};  // its sandbox section: the read policy
  std::vector<std::string> hidden_paths{};         // see NewArchiveReadPolicy
  FreeBytesFunc free_bytes{};
  std::shared_ptr<util::logging::Logger> logger{};
};

// The job body: decodes the record's params ("invalid archive params:
// <cause>", "relative_path is required"), archives into
// ".korvanth/downloads/<id>.zip" storing progress at every phase change and
// at most once a second within one, and on success fills the record's
// progress and the response's archive_result.
// With `as`, the source is read and the ZIP written with that account's
// credentials (what it cannot read is not packed, and the ZIP and its folder
// belong to it); progress is stored with the worker's own.
Status ExecuteAsyncArchiveJob(const Context& ctx, const ArchiveJobDeps& deps, JobRecord& record,
                              std::string_view workdir, pb::WorkdirResponse& response,
                              const std::optional<FsIdentity>& as = std::nullopt);

}  // namespace korvanth::worker::workdir

// The `copy_file` operation: one regular file copied inside a work directory
// and committed atomically, with an optional digest check and a choice of
// what happens when the destination exists.
//
// Every component is opened relative to an already open directory and never
// through a link. The bytes go to an unnamed temporary file in the
// destination's folder (a random ".quorvel-copy-" name where unnamed files
// are not offered) that is flushed and only then linked into place (or
// renamed over the destination for "overwrite"), so before the commit
// nothing is visible under the destination name and after it the whole copy
// is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/service.h"

namespace korvanth::worker::workdir {

// A request path cleaned: "path is blank", "path contains control
// character", "path is absolute", "path contains parent traversal", "path is
// empty or escapes workdir".
Result<std::string> CleanWorkdirCopyPath(std::string_view path);

// Whether the cleaned paths and the request's strategy and ids fit one of
// the two uses (a copy into ".quorvel/", or a run publish).
bool ValidWorkdirCopyScope(std::string_view source, std::string_view destination,
                           const pb::WorkdirCopyFile& request);

// The run manifest below the work directory names the request's run,
// project and run folder: "run publish manifest identity mismatch".
Status ValidateRunPublishIdentity(std::string_view workdir, const pb::WorkdirCopyFile& request);

// True when both paths, cleaned, are equal or `path` lies below `root`.
bool PathWithinSlashRoot(std::string_view path, std::string_view root);

// out/report.tar.gz and 2 give out/report.tar-v2.gz.
std::string VersionedWorkdirCopyTarget(std::string_view path, int n);

struct CopyDeps {
  std::shared_ptr<const config::Config> config{};  // its sandbox section feeds the policies
  std::shared_ptr<util::logging::Logger> logger{};
};

// Copies as described above. A result comes back exactly when the copy was
// committed; it comes with an error only when the final folder flush failed
// or the context ended at that point. Failures carry the kinds invalid_path,
// not_found, source_not_regular, destination_exists and checksum_mismatch;
// unexpected system failures are logged and read "workdir copy failed"; an
// ended context gives its own error.
struct CopyOutcome {
  std::optional<pb::WorkdirCopyFileResult> result;
  Status status;
};
CopyOutcome CopyWorkdirFile(const Context& ctx, const CopyDeps& deps, std::string_view workdir,
                            const pb::WorkdirCopyFile* request);

// The Service's copy_file handler over CopyWorkdirFile.
OperationHandler NewCopyFileHandler(CopyDeps deps);

}  // namespace korvanth::worker::workdir

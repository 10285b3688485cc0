// Where a run directory of the isolated layout may lie, and the checks that
// confine the removal of one to the expected run.
//
// Isolated runs live at <data root>/runs/<safe project id>/<run id>, beside
// the project's work directory, and a removed run is first moved to
// <data root>/runs/<safe project id>/.trash/<run id>. The checks refuse a
// path that points anywhere else, climbs through a link, or no longer holds
// the expected run's manifest. They change nothing on disk and keep no
// state. The canonicalisation steps and no-follow opens narrow, but cannot
// close, the window in which another process swaps a validated directory
// for a link.
#pragma once

#include <string>
#include <string_view>

#include "pipeline/run.h"
#include "util/error.h"

namespace worker::v1 {
class RunContext;
class WorkdirDeleteFile;
}  // namespace worker::v1

namespace korvanth::worker::runs {

inline constexpr std::string_view kWorkdirModeIsolated = "isolated_v1";
inline constexpr std::string_view kWorkdirModeLegacyShared = "legacy_shared";

// The kind of the failures a work-directory request answers with the
// manifest-mismatch error code.
inline constexpr ErrorKind kErrManifestMismatch{"manifest_mismatch"};

// The largest run manifest a cleanup check reads; what lies beyond is not
// read, so an oversized manifest fails to decode or to match its digest.
inline constexpr size_t kCleanupManifestReadLimit = 65536;

// Proves that the run directory and the project work directory a dispatch
// names lie where the isolated layout puts them, with no link on the way
// below the data root. Runs in the shared layout (mode empty or
// "legacy_shared") pass unchecked; any other mode fails with
// "unsupported workdir mode \"<mode>\"".
Status ValidateRunWorkdir(const pipeline::Run& run, const ::worker::v1::RunContext& context);

// Proves that root/request.relative_path is exactly the active directory of
// the expected run and still holds its manifest (and, when the request
// carries one, the manifest's digest). With allow_missing a target that does
// not exist passes without reading any manifest. Identity and digest
// mismatches of the manifest are errors of kind kErrManifestMismatch.
Status ValidateRunWorkdirCleanupTarget(std::string_view root,
                                       const ::worker::v1::WorkdirDeleteFile* request);

// <cleaned root>/<dir of the cleaned expected name>/.trash/<expected run id>.
std::string RunCleanupTrashPath(std::string_view root,
                                const ::worker::v1::WorkdirDeleteFile& request);

// Proves that a directory at the trash place is the expected run's: its
// manifest's identity (any schema version) and, when asked, its digest
// (kErrManifestMismatch).
Status ValidateRunWorkdirTrashTarget(std::string_view root, std::string_view trash_path,
                                     const ::worker::v1::WorkdirDeleteFile* request);

}  // namespace korvanth::worker::runs

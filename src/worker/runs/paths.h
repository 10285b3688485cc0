// Path checks shared by the run directory code: confinement of a path to a
// root, canonical forms of paths that may not exist yet, refusal of links
// below a root, the one-component form of a user-supplied name, and SHA-256
// texts of bytes and of open files.
//
// The functions keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/sha256.h"
#include "worker/workdir/resolve.h"

namespace korvanth::worker::runs {

// Run and project folder names follow the work-directory service's rule.
using util::Sha256Hex;
using workdir::SafeWorkdirComponent;

// True when `path`, made relative to `root` (both cleaned), relates at all
// and neither is ".." nor begins with "../". The root itself is within.
bool PathWithinRoot(std::string_view path, std::string_view root);

// The canonical form (every link resolved) of the nearest existing ancestor
// of the cleaned path, the path itself included. Fails with "no existing
// canonical ancestor for <path>" when not even "/" resolves, and with
// "canonicalize path <p>: <cause>" for a failure other than not-found.
Result<std::string> EvalExistingPath(std::string_view path);

// The canonical form of an existing path; the system's error otherwise
// (not-found is recognisable with Is(kErrNotExist)).
Result<std::string> Canonicalize(std::string_view path);

// Walks `relative` below the cleaned `root` one "/" component at a time and
// stops with success at the first one that does not exist. Fails with
// "inspect run workdir path <p>: <cause>" when a component cannot be
// inspected and "run workdir path contains symlink: <p>" when one is a link.
// The root itself is not inspected.
Status RejectExistingSymlinkComponents(std::string_view root, std::string_view relative);

// True for "", "." and any path that escapes its base once cleaned: absolute,
// "..", or beginning with "../".
bool EscapesBase(std::string_view cleaned);

// Lower-case hex SHA-256 of everything readable from `fd`, read as a stream,
// and the number of bytes read.
struct FileDigest {
  std::string hex;
  int64_t size = 0;
};
Result<FileDigest> Sha256HexOfFd(int fd);

}  // namespace korvanth::worker::runs

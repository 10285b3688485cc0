// Opening and publishing files beneath a trusted root directory without being
// led astray by planted links.
//
// OpenRegular opens an existing regular file for reading and refuses symbolic
// links anywhere below the root, hard-linked targets, anything that is not a
// regular file, and paths that change while they are being checked.
// WriteAtomic publishes a whole file: it walks down to the parent without
// following links (creating missing directories with mode 0755 before the
// umask), writes a temporary file there, and renames it over the target, so
// readers see the old or the new file, never a part.
//
// Every error text begins with "securefile." and a code naming the failed
// step, then ": " ("securefile.symlink_forbidden: a/b"); where a system call
// failed its errno error is the wrapped cause (ErrnoOf, kErrNotExist work).
// A NUL byte in the root or the relative path is refused first
// ("securefile.invalid_root: invalid argument", "securefile.invalid_path:
// invalid argument", cause EINVAL). The functions keep no state and may run
// on any number of threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::internal::securefile {

struct OpenedFile {
  UniqueFd file;     // read-only, close-on-exec, blocking
  struct stat info;  // of the open file
};

// Opens root/relative for reading. root must be absolute after cleaning; the
// relative path is trimmed and cleaned and must stay below the root. On
// failure nothing is left open. The codes, in the order they are checked:
// invalid_root, path_escape, stat_root, symlink_forbidden ("invalid root"),
// open_root, path_changed ("root changed during validation"), stat_path,
// symlink_forbidden ("<partial path>"), invalid_path ("<partial> is not a
// directory"), not_regular, open_file, stat_file, hardlink_forbidden
// ("target has <n> links"), path_changed ("target changed before open",
// "path changed during open"). A target that is not a regular file (a FIFO, a
// device) is refused before it is opened, so opening it never blocks nor
// touches a device.
korvanth::Result<OpenedFile> OpenRegular(std::string_view root, std::string_view relative);

// Writes `data` as root/relative with the permission bits mode & 0777 exactly
// (whatever the umask), creating missing parents. The target is unchanged on
// any failure before the rename and no temporary file (".korvanth-tmp-" and
// 24 hex digits) is left behind; created directories stay. After the rename
// only "securefile.sync_parent" can fail, with the new content in place. An
// existing target that is not a regular file (a link, a directory) is
// refused with "securefile.target_not_regular: refusing to replace
// non-regular target".
korvanth::Status WriteAtomic(std::string_view root, std::string_view relative,
                             std::string_view data, mode_t mode);

// Opens root/relative with `flags` (O_CLOEXEC and O_NOFOLLOW added; `mode` &
// 0777 for what O_CREAT creates), refusing every symbolic link below the
// root and any escape from it: openat2 beneath the root, or on kernels
// without it a walk that follows no link. The relative path is cleaned; "."
// opens the root itself. Fails with the system's errno error (EXDEV for a
// path that climbs out, ELOOP for a link on the way, EINVAL for a NUL byte
// or a relative root).
korvanth::Result<UniqueFd> OpenBeneath(std::string_view root, std::string_view relative, int flags,
                                       mode_t mode);

namespace detail {
// Makes OpenRegular and OpenBeneath take the path of kernels without openat2 (tests only;
// not to be changed while files are being opened).
void DisableOpenat2ForTesting(bool disabled);
}  // namespace detail

}  // namespace korvanth::internal::securefile

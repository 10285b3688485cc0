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

#include <fcntl.h>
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

// A directory held open from a moment when no command could yet have
// replaced it (before the first tool call of a session, when a run starts).
// Files the program opens later below it are reached through the held
// descriptor only: a command that swaps a name on the way for a link, or
// the directory itself for another, changes nothing this process reaches.
class HeldDir {
 public:
  HeldDir() = default;
  // Opens `path` as a directory, following the links in it: the
  // caller calls it at a trusted moment. Fails with "open <path>: ...".
  static korvanth::Result<HeldDir> Open(std::string_view path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  // path()/relative, for messages.
  std::string Display(std::string_view relative) const;

 private:
  friend korvanth::Result<HeldDir> OpenDirAt(const HeldDir& dir, std::string_view relative);

  UniqueFd fd_;  // read-only, directory, close-on-exec (fsync and readdir work)
  std::string path_;
};

// How OpenAt opens a file.
struct OpenAtOptions {
  // O_RDONLY, O_WRONLY or O_RDWR with O_CREAT, O_EXCL, O_APPEND, O_TRUNC;
  // O_CLOEXEC, O_NOFOLLOW, O_NOCTTY are always added. O_TRUNC is applied
  // only once the file has passed every check.
  int flags = O_RDONLY;
  mode_t mode = 0600;  // & 0777, for what O_CREAT creates
  // A file larger than this is refused (-1: any size).
  off_t max_size = -1;
  // A file of more than one link is refused for reading too (it always is
  // for writing).
  bool single_link = false;
};

// Opens dir/relative below the held directory, following no link on the
// way (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or on kernels
// without it a walk that follows none), never blocking (a FIFO or a device
// is opened without waiting and then refused), regular files only, at most
// `max_size` bytes, and for writing a file of one link only (a hard link to
// a file elsewhere is not written through). The descriptor is blocking
// again when returned. Errors name dir.Display(relative): the system's
// "open <path>: ..." (ELOOP for a link, EXDEV for a path that climbs out),
// "securefile.not_regular: <path> is not a regular file",
// "securefile.too_large: <path> is larger than <n> bytes",
// "securefile.hardlink_forbidden: <path> has <n> links".
korvanth::Result<OpenedFile> OpenAt(const HeldDir& dir, std::string_view relative,
                                    const OpenAtOptions& options = {});

// The whole content of dir/relative, opened as OpenAt does, at most
// `max_size` bytes (a file that grows past it while read is refused too).
korvanth::Result<std::string> ReadAt(const HeldDir& dir, std::string_view relative, off_t max_size,
                                     bool single_link = false);

// The directory dir/relative, reached as OpenAt reaches a file ("." is the
// held directory itself, opened again).
korvanth::Result<HeldDir> OpenDirAt(const HeldDir& dir, std::string_view relative);

// Makes dir/relative and its missing parents below the held directory with
// `mode`, going through no link.
korvanth::Status MkdirAllAt(const HeldDir& dir, std::string_view relative, mode_t mode);

// WriteAtomic below the held directory rather than below a path.
korvanth::Status WriteAtomicAt(const HeldDir& dir, std::string_view relative, std::string_view data,
                               mode_t mode);

namespace detail {
// Makes OpenRegular and OpenBeneath take the path of kernels without openat2 (tests only;
// not to be changed while files are being opened).
void DisableOpenat2ForTesting(bool disabled);
}  // namespace detail

}  // namespace korvanth::internal::securefile

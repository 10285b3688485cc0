// How the worker process reaches files inside a user's work directory: one
// path component at a time through directory descriptors, never following a
// symbolic link below the root. A link at any component makes the call fail
// instead of being resolved, so a link a user plants in their own work
// directory cannot redirect the worker, which may run as the superuser.
//
// The root is an absolute path the kernel resolves as usual (its ancestors
// may be links); only its own last element must not be one. A relative path
// is "/"-separated; a backslash is an ordinary character of a name.
//
// Every failure is an Error with the texts documented below; where a system
// call failed, its errno error is the cause at the end of the message (so
// ErrnoOf and Is(kErrNotExist) work on the result). Nothing here logs or
// keeps state between calls; any number of threads may call at once. Each
// call closes every descriptor it opened on every way out, except those it
// hands to the caller.
//
// Where an Owner is given, what a call creates (directories, files) is handed
// to that user and group, so a delegated user can still manage the files the
// worker made in their directory. Without one, created objects keep the
// worker's identity. Modes are subject to the process umask unless a call
// says otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fileio.h"
#include "util/time.h"

namespace korvanth::worker::workdir {

// The user and group that created objects are handed to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};

// The credentials the kernel checks file access with: file-system user and
// group and the supplementary groups.
struct FsIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups{};
};

// Makes the calling thread (and only it) reach files as `as` until the
// guard goes, so an operation the worker performs for an account is allowed
// exactly what that account is allowed: a root-owned 0600 file in the
// account's home stays unreadable, and what is created belongs to the
// account. Leaving a superuser's file-system uid drops its file-system
// capabilities; the destructor puts the previous identity back. Without an
// identity, or when the process cannot change it (not the superuser), the
// guard does nothing. Nested guards restore in turn.
class ScopedFsIdentity {
 public:
  explicit ScopedFsIdentity(const std::optional<FsIdentity>& as);
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;
  // The identity of the calling thread before the guard.
  const std::optional<FsIdentity>& previous() const { return previous_; }

 private:
  std::optional<FsIdentity> previous_{};
};

// The prefix of every temporary name a publication uses.
inline constexpr std::string_view kTempNamePrefix = ".korvanth-tmp-";
// The largest chunk one read returns (4 MiB).
inline constexpr int64_t kMaxReadChunk = 4194304;

// What an fstat of an open descriptor says about a file.
struct FileInfo {
  std::string name;  // the last component of the path it was opened by
  int64_t size = 0;
  mode_t mode = 0;  // type and permission bits (st_mode)
  Time modified;
  bool is_dir = false;
};
FileInfo FileInfoFromStat(std::string_view name, const struct stat& st);

// Device, inode, mode and size of an open file, for telling whether a path
// was replaced or changed between two moments.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The components of a relative path, after trimming white space and lexical
// cleaning: "path is required" (blank), "absolute paths are not allowed"
// (leading "/"), "path escapes working directory" (cleans to ".", "..", or
// begins with "../"), "invalid workdir path component".
Result<std::vector<std::string>> SecureWorkdirComponents(std::string_view relative);

// Creates the root and its missing ancestors (0755) and opens it without
// following a link at its last element: "create workdir: <cause>", "open
// workdir root without following symlinks: <cause>".
Result<UniqueFd> OpenSecureWorkdirRoot(std::string_view root);

// The directory holding the last component, and that component. Missing
// intermediate directories are created (0755, handed to `owner`) when
// `create_missing` is set: "create workdir directory <c>: <cause>"; a failed
// open of component c: "open workdir directory <c> without following
// symlinks: <cause>".
struct ParentDir {
  UniqueFd fd;
  std::string name;
};
Result<ParentDir> OpenSecureWorkdirParent(std::string_view root, std::string_view relative,
                                          bool create_missing,
                                          const std::optional<Owner>& owner = std::nullopt);

// Opens the path with `flags` plus O_NOFOLLOW and O_CLOEXEC, and `mode` for
// what O_CREAT creates (a file it creates is handed to `owner`): the parent
// walk's errors, then "open workdir file without following symlinks: <cause>".
Result<UniqueFd> SecureOpenWorkdirFile(std::string_view root, std::string_view relative, int flags,
                                       mode_t mode, bool create_missing,
                                       const std::optional<Owner>& owner = std::nullopt);

// A blank relative path or one that cleans to "." opens the root itself
// (O_RDONLY|O_DIRECTORY, whatever `flags` say); any other path as
// SecureOpenWorkdirFile with mode 0 and nothing created.
Result<UniqueFd> SecureOpenWorkdirPath(std::string_view root, std::string_view relative, int flags);

// Opens `name` relative to `dir_fd` with `flags` plus O_NOFOLLOW and
// O_CLOEXEC: "invalid workdir child name" for "", ".", ".." or a name with
// "/"; an open failure is the bare system error.
Result<UniqueFd> SecureOpenChild(int dir_fd, std::string_view name, int flags);

// A temporary file written next to its final name and published by a
// rename. Move-only; destroying an unpublished one aborts it.
class SecureAtomicWorkdirFile {
 public:
  SecureAtomicWorkdirFile() = default;
  SecureAtomicWorkdirFile(SecureAtomicWorkdirFile&&) noexcept = default;
  SecureAtomicWorkdirFile& operator=(SecureAtomicWorkdirFile&& other) noexcept;
  SecureAtomicWorkdirFile(const SecureAtomicWorkdirFile&) = delete;
  SecureAtomicWorkdirFile& operator=(const SecureAtomicWorkdirFile&) = delete;
  ~SecureAtomicWorkdirFile() { Abort(); }

  // The open temporary file (write-only), -1 once closed.
  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  const std::string& temp_name() const { return temp_name_; }

  // Closes the temporary file and renames it over the final name (an
  // existing file or link of that name is replaced, a directory makes it
  // fail), then fstats the published file. With `sync`, the file is flushed
  // before the rename and the directory after it. Errors: "temporary workdir
  // file is not initialized", "sync temporary workdir file: <cause>", "close
  // temporary workdir file: <cause>", "publish workdir file: <cause>" (the
  // temporary name removed in all of these), then with the data published:
  // "sync workdir directory: <cause>", "open published workdir file:
  // <cause>", "stat published workdir file: <cause>".
  Result<FileInfo> Commit(bool sync = false);
  // Removes the temporary file; does nothing after Commit or a first Abort.
  void Abort();

 private:
  friend Result<SecureAtomicWorkdirFile> CreateSecureAtomicWorkdirFile(std::string_view,
                                                                       std::string_view, mode_t,
                                                                       const std::optional<Owner>&);
  UniqueFd parent_;
  std::string name_;
  std::string temp_name_;
  UniqueFd file_;
};

// Walks to the parent (creating missing directories) and creates
// ".korvanth-tmp-" + 24 hex digits there with `perm` (handed to `owner`):
// "generate temporary workdir filename: <cause>", "create temporary workdir
// file: <cause>".
Result<SecureAtomicWorkdirFile> CreateSecureAtomicWorkdirFile(
    std::string_view root, std::string_view relative, mode_t perm,
    const std::optional<Owner>& owner = std::nullopt);

// The identity of an open file: "file is required" for -1, else the bare
// fstat error.
Result<FileIdentity> SecureFileIdentity(int fd);

// Creates every missing directory of the path, the last included (0755,
// handed to `owner`); existing directories are accepted, an existing
// non-directory fails its open.
Status SecureMkdirWorkdirPath(std::string_view root, std::string_view relative,
                              const std::optional<Owner>& owner = std::nullopt);

// The window of one read: "offset must be >= 0", "limit must be >= 0",
// "limit exceeds maximum chunk size of 4194304 bytes". A limit of 0 reads up
// to 4 MiB.
struct ReadWindow {
  int64_t offset = 0;
  int64_t length = 0;
  bool truncated = false;
};
Result<ReadWindow> NormalizeWorkdirRead(int64_t size, int64_t offset, int64_t limit);

// Up to `limit` bytes of a regular file from `offset` (the window above) and
// the file's size at open. A FIFO is opened without waiting and refused with
// "path is not a regular file"; other errors "stat file: <cause>", "seek
// file: <cause>", "read file: <cause>".
struct Chunk {
  std::string bytes;
  int64_t size = 0;
};
Result<Chunk> SecureReadWorkdirChunk(std::string_view root, std::string_view relative,
                                     int64_t offset, int64_t limit);
// The same read from a file already open (its errors as above).
Result<Chunk> ReadRegularChunk(int fd, int64_t offset, int64_t limit);

// Writes `content`. With `append` (and not `create`) it is added in place to
// an existing regular file (nothing created). Otherwise the whole file is
// published through a temporary file, flushed, renamed over the target and
// the directory flushed, so a reader sees the old or the new content and a
// crash leaves one of them; missing directories are created. A new file
// gets 0644 (before the umask) and `owner`; a replaced one keeps its
// permission bits, owner and group. The target must be a regular file when
// it exists: a link fails the open, anything else (a FIFO, a directory)
// fails "path is not a regular file". Write errors: "write workdir file:
// <cause>".
Status SecureWriteWorkdirFile(std::string_view root, std::string_view relative,
                              std::string_view content, bool create, bool append,
                              const std::optional<Owner>& owner = std::nullopt);

// Publishes `content` over an existing regular file, keeping its permission
// bits, owner and group (the edit's way of replacing a file).
Status SecureReplaceWorkdirFile(std::string_view root, std::string_view relative,
                                std::string_view content, const struct stat& existing);

// The fstat of the path, opened read-only and non-blocking: "stat workdir
// file: <cause>". A link at the last component fails the open.
Result<FileInfo> SecureWorkdirFileInfo(std::string_view root, std::string_view relative);

// Changes the permission bits through an open descriptor: the open's errors
// as above, "chmod workdir file: <cause>".
Status SecureSetWorkdirMode(std::string_view root, std::string_view relative, uint32_t perm);

// Moves the target into the trash with one rename. `trash_relative` obeys
// the component rules; its missing directories are created (0755, handed to
// `owner`). A target that does not exist (or whose directory does not) is
// no error and creates nothing: `existed` is false. Errors: the parent
// walk's, "open delete target without following symlinks: <cause>", "stat
// delete target: <cause>", "prepare delete trash: <cause>", and failures of
// kind cross_filesystem_trash ("run trash rename crosses filesystems") and
// rename_failed ("stage delete path rename failed") with the system error as
// cause.
struct StagedDelete {
  bool existed = false;
  bool is_dir = false;
};
Result<StagedDelete> SecureStageDeleteWorkdirPath(std::string_view root, std::string_view relative,
                                                  std::string_view trash_relative,
                                                  const std::optional<Owner>& owner = std::nullopt);

// One entry of a directory listing, with the type readdir gave (DT_UNKNOWN
// when the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};

// All entries of an open directory ("." and ".." left out), read through a
// duplicate so that the caller's descriptor stays open.
Result<std::vector<DirEntry>> ReadDirEntries(int dir_fd);

}  // namespace korvanth::worker::workdir

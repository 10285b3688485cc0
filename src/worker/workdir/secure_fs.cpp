/*
 * Opens, reads, writes, replaces, stats and deletes files below a work directory without following
 * symbolic links there. A relative path is first split into checked components; the root is then
 * opened, and each directory is entered through the descriptor of the one before, so later steps
 * act on the directory that was opened rather than on a path looked up again. New and single-link
 * files are written to a temporary file beside the target and renamed over it. Deletion is a
 * rename into a trash path under the same root. Errors keep their errno, which callers use to tell
 * a missing path from a real failure.
 */
#include "worker/workdir/secure_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/filepath.h"
#include "util/hash.h"
#include "util/text.h"
#include "worker/workdir/failure.h"

namespace korvanth::worker::workdir {
namespace {

// Both modes are passed to calls that apply the process umask, so the resulting permissions may be
// narrower.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// The error number is a parameter so that callers can save errno before cleanup calls that might
// change it.
Error Wrapped(std::string_view prefix, int err) { return Error::Wrap(prefix, ErrnoError(err)); }

// Opens one directory component below `dir` without following a link.
int OpenDirAt(int dir, const std::string& name) {
  // O_DIRECTORY makes a plain file fail here, and O_NOFOLLOW makes a symbolic link fail even when
  // it points to a directory.
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Hands an object the walk created to the owner. A failure here is not the
// caller's business beyond the object staying the worker's: the open
// descriptor names exactly what was created, so nothing else is touched.
void HandOver(int fd, const std::optional<Owner>& owner) {
  // Callers pass an owner only when they want one applied; without it the object keeps the
  // identity it was created with.
  if (!owner || fd < 0) return;
  (void)::fchown(fd, owner->uid, owner->gid);
}

// Opens `name` below `dir` as a directory, creating it when missing and
// `create` is set. `current` is the descriptor of `dir`; the result replaces it.
Result<UniqueFd> StepInto(UniqueFd& current, const std::string& name, bool create,
                          const std::optional<Owner>& owner) {
  // Opening comes first, so an existing directory is used as it is and its owner is left alone.
  int fd = OpenDirAt(current.get(), name);
  if (fd < 0 && errno == ENOENT && create) {
    bool made = ::mkdirat(current.get(), name.c_str(), kDirMode) == 0;
    // EEXIST means that something else created the name between the open and the mkdir. The open
    // below then decides whether it is a real directory.
    if (!made && errno != EEXIST) {
      return Fail(Wrapped("create workdir directory " + name, errno));
    }
    // The new directory is opened by the same rules as an existing one, since the name could have
    // been replaced since mkdirat. Ownership changes only if this call made it.
    fd = OpenDirAt(current.get(), name);
    if (fd >= 0 && made) HandOver(fd, owner);
  }
  if (fd < 0) {
    return Fail(Wrapped("open workdir directory " + name + " without following symlinks", errno));
  }
  return UniqueFd(fd);
}

// Walks from the root through every component in `parts` (all of them).
Result<UniqueFd> WalkDirs(UniqueFd root, const std::vector<std::string>& parts, size_t count,
                          bool create, const std::optional<Owner>& owner) {
  // Enters just the first count parts. For "a/b/c" a caller that wants the parent passes 2 and
  // gets a descriptor of "a/b", while one that creates directories passes 3. With a count of 0 the
  // root itself is returned.
  UniqueFd current = std::move(root);
  for (size_t i = 0; i < count; ++i) {
    KV_ASSIGN_OR_RETURN(UniqueFd next, StepInto(current, parts[i], create, owner));
    // The assignment gives up the previous level, so only the directory just entered stays open.
    current = std::move(next);
  }
  return current;
}

bool IsRegular(const struct stat& st) { return S_ISREG(st.st_mode); }

Error NotRegular() { return Error("path is not a regular file"); }

Result<std::string> RandomTempName() {
  unsigned char random[12];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
  // continues from where the last call stopped.
  while (got < sizeof random) {
    ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapped("generate temporary workdir filename", errno));
    }
    got += static_cast<size_t>(n);
  }
  return std::string(kTempNamePrefix) +
         HexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

// Opens a file below `parent`, creating it with O_CREAT only when it is
// missing so that a file this call made can be told from one that was there.
int OpenFileAt(int parent, const std::string& name, int flags, mode_t mode, bool* created) {
  *created = false;
  // Added here for all callers, so none can forget them: a link as the last component is refused,
  // and the descriptor does not leak into executed programs.
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // Without O_CREAT nothing can be created, and with O_EXCL success proves creation. In both cases
  // a single open is enough to set created correctly.
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) {
    int fd = ::openat(parent, name.c_str(), flags, mode);
    *created = fd >= 0 && (flags & O_CREAT) != 0;
    return fd;
  }
  // Plain O_CREAT does not tell whether the file was new. The loop therefore tries an exclusive
  // create and, on EEXIST, opens the existing file without O_CREAT. If the file vanishes in
  // between, it starts over, at most 8 times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(parent, name.c_str(), flags | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::openat(parent, name.c_str(), flags & ~(O_CREAT | O_TRUNC), 0);
    if (fd >= 0) {
      // O_TRUNC was left out of the second open, so an existing file is emptied here. The errno of
      // a failed truncation is kept across close, because the caller builds its message from
      // errno.
      if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      return fd;
    }
    if (errno != ENOENT) return -1;
    // Removed between the two opens: try again.
  }
  // Eight rounds in which the name kept appearing and disappearing end as a temporary failure
  // instead of looping without limit.
  errno = EAGAIN;
  return -1;
}

}  // namespace

namespace {

// The raw system calls change the calling thread alone; the library's
// wrappers of setgroups would apply the change to every thread.
void SetThreadFsIdentity(const FsIdentity& id) {
  // The uid last on the way in, so the capability to change the rest is
  // still there; first on the way back (ScopedFsIdentity's destructor).
  (void)::syscall(SYS_setgroups, id.groups.size(), id.groups.data());
  (void)::syscall(SYS_setfsgid, id.gid);
  (void)::syscall(SYS_setfsuid, id.uid);
}

}  // namespace

// Switches the calling thread's filesystem uid, gid and groups for the lifetime of the object.
// previous_ stays empty when nothing was changed, and the destructor then does nothing. The object
// must be destroyed on the thread that made it, because the change applies to that thread alone.
ScopedFsIdentity::ScopedFsIdentity(const std::optional<FsIdentity>& as) {
  if (!as) return;
  // setfsuid(-1) changes nothing and reports the current value.
  const auto fsuid = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  const auto fsgid = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  if (::geteuid() != 0) return;  // only the superuser may change it
  if (as->uid == fsuid && as->gid == fsgid) return;
  FsIdentity before{fsuid, fsgid, {}};
  // A call with size 0 only reports how many groups there are; the second call fills the list and
  // may return a different count or fail, hence the second resize.
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    before.groups.resize(static_cast<size_t>(n));
    n = ::getgroups(n, before.groups.data());
    before.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Saved before the switch, so that the destructor has the old identity to go back to.
  previous_ = std::move(before);
  SetThreadFsIdentity(*as);
}

// The uid goes back first, because restoring filesystem uid 0 comes before the gid and group
// changes, the reverse of the order used on the way in.
ScopedFsIdentity::~ScopedFsIdentity() {
  if (!previous_) return;
  (void)::syscall(SYS_setfsuid, previous_->uid);
  (void)::syscall(SYS_setfsgid, previous_->gid);
  (void)::syscall(SYS_setgroups, previous_->groups.size(), previous_->groups.data());
}

FileInfo FileInfoFromStat(std::string_view name, const struct stat& st) {
  FileInfo info;
  info.name = std::string(name);
  info.size = static_cast<int64_t>(st.st_size);
  // Holds the full st_mode, with the file type bits as well as the permissions.
  info.mode = st.st_mode;
  info.modified = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.is_dir = S_ISDIR(st.st_mode);
  return info;
}

// Turns a caller's relative path into plain names that can be opened one at a time. For example "
// a//b/../c " is trimmed and cleaned to "a/c" and gives "a" and "c". A successful result holds at
// least one name, which callers rely on when they take the last one or subtract 1 from the size.
Result<std::vector<std::string>> SecureWorkdirComponents(std::string_view relative) {
  std::string trimmed = TrimSpace(relative);
  if (trimmed.empty()) return Fail("path is required");
  // The kernel ends a name at NUL: "..\0x" would be checked as a name and
  // opened as "..".
  if (trimmed.find('\0') != std::string::npos) return Fail("invalid workdir path component");
  if (trimmed.front() == '/') return Fail("absolute paths are not allowed");
  std::string cleaned = filepath::Clean(trimmed);
  // Cleaning folds inner ".." parts first, so only a path that really leads out still starts with
  // one: "a/../../b" becomes "../b" and is refused. A path that cleans to ".", such as "a/..",
  // names the root and is refused too.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail("path escapes working directory");
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = cleaned.find('/', start);
    // With no further slash the length is npos, which takes the rest of the string as the last
    // name.
    std::string part = cleaned.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return Fail("invalid workdir path component");
    }
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

Result<UniqueFd> OpenSecureWorkdirRoot(std::string_view root) {
  std::string path(root);
  // c_str would end at the first NUL and a different directory would be opened, so such a root is
  // rejected with EINVAL.
  if (path.find('\0') != std::string::npos) {
    return Fail(Wrapped("open workdir root without following symlinks", EINVAL));
  }
  // The root is created for every caller, including those that only read; create_missing governs
  // just the directories below it.
  if (auto made = MkdirAll(path, kDirMode); !made) {
    return Fail(Error::Wrap("create workdir", made.error()));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Wrapped("open workdir root without following symlinks", errno));
  return UniqueFd(fd);
}

Result<ParentDir> OpenSecureWorkdirParent(std::string_view root, std::string_view relative,
                                          bool create_missing, const std::optional<Owner>& owner) {
  // The path is checked before the root is touched, so a bad path creates nothing on disk.
  KV_ASSIGN_OR_RETURN(std::vector<std::string> parts, SecureWorkdirComponents(relative));
  KV_ASSIGN_OR_RETURN(UniqueFd root_fd, OpenSecureWorkdirRoot(root));
  // Stops one level short of the end and returns the last name unopened. The caller then acts on
  // that name relative to the parent descriptor.
  KV_ASSIGN_OR_RETURN(UniqueFd parent,
                      WalkDirs(std::move(root_fd), parts, parts.size() - 1, create_missing, owner));
  return ParentDir{std::move(parent), parts.back()};
}

Result<UniqueFd> SecureOpenWorkdirFile(std::string_view root, std::string_view relative, int flags,
                                       mode_t mode, bool create_missing,
                                       const std::optional<Owner>& owner) {
  KV_ASSIGN_OR_RETURN(ParentDir parent,
                      OpenSecureWorkdirParent(root, relative, create_missing, owner));
  bool created = false;
  // The mode matters only when flags hold O_CREAT. create_missing is separate from it and concerns
  // the parent directories.
  int fd = OpenFileAt(parent.fd.get(), parent.name, flags, mode, &created);
  if (fd < 0) return Fail(Wrapped("open workdir file without following symlinks", errno));
  if (created) HandOver(fd, owner);
  return UniqueFd(fd);
}

Result<UniqueFd> SecureOpenWorkdirPath(std::string_view root, std::string_view relative,
                                       int flags) {
  std::string trimmed = TrimSpace(relative);
  // A blank path, or one that cleans to ".", means the root here, although SecureWorkdirComponents
  // would refuse it. In that case the given flags are not used, and the root is opened read-only
  // as a directory.
  if (trimmed.empty() || filepath::Clean(trimmed) == ".") return OpenSecureWorkdirRoot(root);
  return SecureOpenWorkdirFile(root, relative, flags, 0, false);
}

Result<UniqueFd> SecureOpenChild(int dir_fd, std::string_view name, int flags) {
  // Accepts a single name only, so the result is always a direct child of dir_fd. The flags must
  // not contain O_CREAT, since openat would then need a mode and none is passed.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail("invalid workdir child name");
  }
  std::string child(name);
  int fd = ::openat(dir_fd, child.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno));
  return UniqueFd(fd);
}

SecureAtomicWorkdirFile& SecureAtomicWorkdirFile::operator=(
    SecureAtomicWorkdirFile&& other) noexcept {
  if (this != &other) {
    // The temporary file this object still holds is removed first; otherwise its name would be
    // overwritten and the file would be left behind.
    Abort();
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    temp_name_ = std::move(other.temp_name_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Result<SecureAtomicWorkdirFile> CreateSecureAtomicWorkdirFile(std::string_view root,
                                                              std::string_view relative,
                                                              mode_t perm,
                                                              const std::optional<Owner>& owner) {
  KV_ASSIGN_OR_RETURN(ParentDir parent, OpenSecureWorkdirParent(root, relative, true, owner));
  KV_ASSIGN_OR_RETURN(std::string temp_name, RandomTempName());
  // The temporary file lies in the target's own directory, so the later rename stays on one
  // filesystem and replaces the target in one step. O_EXCL makes a name that is already taken fail
  // instead of reusing that file.
  int fd = ::openat(parent.fd.get(), temp_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Wrapped("create temporary workdir file", errno));
  SecureAtomicWorkdirFile file;
  file.parent_ = std::move(parent.fd);
  file.name_ = std::move(parent.name);
  file.temp_name_ = std::move(temp_name);
  file.file_.Reset(fd);
  HandOver(fd, owner);
  return file;
}

// Publishes the temporary file under its final name. The order is flush, close, rename, flush the
// directory: the content must be on disk before the name points to it, and the directory flush
// makes the rename itself durable. An object can be committed once; a further call fails the check
// below.
Result<FileInfo> SecureAtomicWorkdirFile::Commit(bool sync) {
  if (!parent_.valid() || !file_.valid()) return Fail("temporary workdir file is not initialized");
  if (sync && ::fsync(file_.get()) != 0) {
    // Abort makes system calls that may change errno, so the value is saved first.
    int err = errno;
    Abort();
    return Fail(Wrapped("sync temporary workdir file", err));
  }
  // Some filesystems report a write error only at close, so it is checked while the old file is
  // still in place.
  if (int err = file_.Close(); err != 0) {
    Abort();
    return Fail(Wrapped("close temporary workdir file", err));
  }
  if (::renameat(parent_.get(), temp_name_.c_str(), parent_.get(), name_.c_str()) != 0) {
    int err = errno;
    Abort();
    return Fail(Wrapped("publish workdir file", err));
  }
  // Moving the descriptor out turns a later Abort into a no-op for the directory entry, since the
  // temporary name no longer exists after the rename. Errors from here on are reported with the
  // new content already published.
  UniqueFd parent = std::move(parent_);
  if (sync && ::fsync(parent.get()) != 0) return Fail(Wrapped("sync workdir directory", errno));
  // The name is opened again to report what is now there. O_NONBLOCK keeps the open from hanging
  // should the name have become a FIFO.
  int fd = ::openat(parent.get(), name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Wrapped("open published workdir file", errno));
  UniqueFd published(fd);
  struct stat st {};
  if (::fstat(published.get(), &st) != 0)
    return Fail(Wrapped("stat published workdir file", errno));
  return FileInfoFromStat(name_, st);
}

// Closes the file and removes its temporary name. parent_ doubles as the marker for a name that
// still needs removing, so calling this twice, or after a rename has succeeded, does no harm.
void SecureAtomicWorkdirFile::Abort() {
  file_.Close();
  if (parent_.valid()) {
    (void)::unlinkat(parent_.get(), temp_name_.c_str(), 0);
    parent_.Close();
  }
}

// Device and inode number together identify a file whatever its name, so two descriptors can be
// compared. Mode and size are those at the time of the call.
Result<FileIdentity> SecureFileIdentity(int fd) {
  if (fd < 0) return Fail("file is required");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint32_t>(st.st_mode), static_cast<int64_t>(st.st_size)};
}

// Creates the missing directories along the path and accepts those that exist, so repeating the
// call succeeds. Only directories made by this call are given to the owner.
Status SecureMkdirWorkdirPath(std::string_view root, std::string_view relative,
                              const std::optional<Owner>& owner) {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> parts, SecureWorkdirComponents(relative));
  KV_ASSIGN_OR_RETURN(UniqueFd root_fd, OpenSecureWorkdirRoot(root));
  KV_ASSIGN_OR_RETURN(UniqueFd last,
                      WalkDirs(std::move(root_fd), parts, parts.size(), true, owner));
  return {};
}

// Fits a requested range to a file's size. With size 100, offset 30 and limit 50, 70 bytes remain,
// the length is 50 and truncated is true because 80 < 100. A limit of 0 means as much as one chunk
// allows.
Result<ReadWindow> NormalizeWorkdirRead(int64_t size, int64_t offset, int64_t limit) {
  if (offset < 0) return Fail("offset must be >= 0");
  if (limit < 0) return Fail("limit must be >= 0");
  if (limit > kMaxReadChunk) {
    return Fail(fmt::format("limit exceeds maximum chunk size of {} bytes", kMaxReadChunk));
  }
  ReadWindow w;
  // An offset past the end is moved to the end: with size 100 and offset 200 the window starts at
  // 100, has length 0 and is not truncated.
  w.offset = std::min(offset, size);
  int64_t remaining = std::max<int64_t>(size - w.offset, 0);
  if (limit > 0) {
    w.length = std::min(remaining, limit);
    w.truncated = w.offset + w.length < size;
  } else if (remaining <= kMaxReadChunk) {
    w.length = remaining;
  } else {
    w.length = kMaxReadChunk;
    w.truncated = true;
  }
  return w;
}

Result<Chunk> ReadRegularChunk(int fd, int64_t offset, int64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Wrapped("stat file", errno));
  // Checked on the open descriptor, so it holds for the very file that is read below.
  if (!IsRegular(st)) return Fail(NotRegular());
  Chunk chunk;
  chunk.size = static_cast<int64_t>(st.st_size);
  KV_ASSIGN_OR_RETURN(ReadWindow w, NormalizeWorkdirRead(chunk.size, offset, limit));
  // An empty window still returns the file's size, so the caller can tell the end of the file from
  // an error.
  if (w.length == 0) return chunk;
  if (::lseek(fd, w.offset, SEEK_SET) < 0) return Fail(Wrapped("seek file", errno));
  chunk.bytes.resize(static_cast<size_t>(w.length));
  size_t got = 0;
  while (got < chunk.bytes.size()) {
    ssize_t n = ::read(fd, chunk.bytes.data() + got, chunk.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrapped("read file", errno));
    }
    // The file may have shrunk since fstat. Reading then stops early, and the buffer is cut to the
    // bytes that really arrived, while size keeps the earlier value.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  chunk.bytes.resize(got);
  return chunk;
}

Result<Chunk> SecureReadWorkdirChunk(std::string_view root, std::string_view relative,
                                     int64_t offset, int64_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the regular file check can refuse it
  // instead of the call waiting for a writer.
  KV_ASSIGN_OR_RETURN(UniqueFd fd,
                      SecureOpenWorkdirFile(root, relative, O_RDONLY | O_NONBLOCK, 0, false));
  return ReadRegularChunk(fd.get(), offset, limit);
}

namespace {

// A file without any write permission bit is read-only for every writer,
// the superuser included (who could open it anyway), so a plain write, an
// edit and an append all refuse it alike.
Status RefuseReadOnly(const struct stat& st) {
  // 0222 covers the write bits of owner, group and others. A file with mode 0444 is refused, while
  // 0464 passes because its group bit is set.
  if ((st.st_mode & 0222) == 0) {
    return Fail(Wrapped("open workdir file without following symlinks", EACCES));
  }
  return {};
}

// Appends in place to an existing regular file.
Status AppendInPlace(std::string_view root, std::string_view relative, std::string_view content) {
  // There is no O_CREAT and no creation of parents, so a missing file is an error. O_APPEND places
  // each write at the current end, even when others append as well.
  KV_ASSIGN_OR_RETURN(UniqueFd fd, SecureOpenWorkdirFile(
                                       root, relative, O_WRONLY | O_APPEND | O_NONBLOCK, 0, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Wrapped("stat workdir file", errno));
  if (!IsRegular(st)) return Fail(NotRegular());
  KV_RETURN_IF_ERROR(RefuseReadOnly(st));
  // The file stays open non-blocking; a regular file never short-writes for
  // want of a reader, so this only clears the flag for tidiness.
  (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
  if (auto w = WriteAll(fd.get(), content, relative); !w) {
    return Fail(Error::Wrap("write workdir file", w.error()));
  }
  // Close can report a delayed write error, so its result is part of the outcome.
  if (int err = fd.Close(); err != 0) return Fail(Wrapped("write workdir file", err));
  return {};
}

// Writes `content` into a fresh temporary file beside the target and
// publishes it with both flushes. `exact_perm` gives the permission bits
// whatever the umask (a replaced file's); without it a new file's 0644 goes
// through the umask as the system applies it.
Status Publish(std::string_view root, std::string_view relative, std::string_view content,
               std::optional<mode_t> exact_perm, const std::optional<Owner>& owner,
               const std::optional<Owner>& dirs) {
  // A replacement starts at 0600, so the new content is not readable by others before the exact
  // mode is set below. The dirs owner applies to created directories and to the temporary file at
  // first; owner is applied to the file afterwards.
  KV_ASSIGN_OR_RETURN(
      SecureAtomicWorkdirFile temp,
      CreateSecureAtomicWorkdirFile(root, relative, exact_perm ? 0600 : kFileMode, dirs));
  // fchmod ignores the umask, which is what preserves a replaced file's exact bits. It comes
  // before the handover below, because changing the mode of a file that belongs to someone else
  // needs extra privilege.
  if (exact_perm && ::fchmod(temp.fd(), *exact_perm) != 0) {
    return Fail(Wrapped("write workdir file", errno));
  }
  HandOver(temp.fd(), owner);
  if (auto w = WriteAll(temp.fd(), content, relative); !w) {
    return Fail(Error::Wrap("write workdir file", w.error()));
  }
  KV_ASSIGN_OR_RETURN(FileInfo published, temp.Commit(true));
  (void)published;
  return {};
}

}  // namespace

Status SecureWriteWorkdirFile(std::string_view root, std::string_view relative,
                              std::string_view content, bool create, bool append,
                              const std::optional<Owner>& owner) {
  // Only an append without create goes to the existing file in place. The other combinations write
  // the whole content, creating the file when it is missing.
  if (append && !create) return AppendInPlace(root, relative, content);
  KV_ASSIGN_OR_RETURN(ParentDir parent, OpenSecureWorkdirParent(root, relative, true, owner));
  struct stat st {};
  // Looks at the name itself rather than at a link's target, so a link is refused with ELOOP even
  // when it points nowhere. An existing regular file goes to the replace path, which keeps its
  // mode and owner.
  if (::fstatat(parent.fd.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Fail(Wrapped("open workdir file without following symlinks", ELOOP));
    }
    if (!IsRegular(st)) return Fail(NotRegular());
    return SecureReplaceWorkdirFile(root, relative, content, st);
  }
  if (errno != ENOENT) return Fail(Wrapped("open workdir file without following symlinks", errno));
  return Publish(root, relative, content, std::nullopt, owner, owner);
}

// Replaces the content of a file that exists. Permissions and owner are taken from existing, which
// the caller obtained earlier, while the checks are repeated on the file as it is opened now.
Status SecureReplaceWorkdirFile(std::string_view root, std::string_view relative,
                                std::string_view content, const struct stat& existing) {
  // Only what the caller may write is replaced: the open for writing is the
  // kernel's answer for the caller's credentials, as for an append.
  KV_RETURN_IF_ERROR(RefuseReadOnly(existing));
  // Opened without O_TRUNC, so testing for write access leaves the old content intact until the
  // new content is ready.
  KV_ASSIGN_OR_RETURN(UniqueFd fd,
                      SecureOpenWorkdirFile(root, relative, O_WRONLY | O_NONBLOCK, 0, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Wrapped("stat workdir file", errno));
  if (!IsRegular(st)) return Fail(NotRegular());
  KV_RETURN_IF_ERROR(RefuseReadOnly(st));
  if (st.st_nlink > 1) {
    // A rename would cut this name off from the file's other links; the
    // content is written in place so that every link sees it.
    (void)::fcntl(fd.get(), F_SETFL, 0);
    if (::ftruncate(fd.get(), 0) != 0) return Fail(Wrapped("write workdir file", errno));
    if (auto w = WriteAll(fd.get(), content, relative); !w) {
      return Fail(Error::Wrap("write workdir file", w.error()));
    }
    // The in-place write is flushed as well, to match the flush that publishing does.
    if (::fsync(fd.get()) != 0) return Fail(Wrapped("write workdir file", errno));
    if (int err = fd.Close(); err != 0) return Fail(Wrapped("write workdir file", err));
    return {};
  }
  (void)fd.Close();
  std::optional<Owner> keep;
  // Ownership needs restoring only when the file belongs to someone other than the process;
  // otherwise a new file already has the right uid and gid.
  if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
    keep = Owner{existing.st_uid, existing.st_gid};
  }
  // The mask keeps the nine permission bits, so a stored mode of 0100640 yields 0640. No owner is
  // given for directories, as the parent already exists.
  return Publish(root, relative, content, existing.st_mode & 0777, keep, std::nullopt);
}

Result<FileInfo> SecureWorkdirFileInfo(std::string_view root, std::string_view relative) {
  // "." is the work directory itself: there is no parent to walk to.
  const std::string trimmed = TrimSpace(relative);
  // An empty path is not treated as the root here; it goes on to the open below, which refuses it
  // with "path is required".
  if (!trimmed.empty() && filepath::Clean(trimmed) == ".") {
    KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenSecureWorkdirRoot(root));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(Wrapped("stat workdir file", errno));
    return FileInfoFromStat(".", st);
  }
  KV_ASSIGN_OR_RETURN(UniqueFd fd,
                      SecureOpenWorkdirFile(root, relative, O_RDONLY | O_NONBLOCK, 0, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Wrapped("stat workdir file", errno));
  // The last cleaned component becomes the reported name, so "a//b/" is listed as "b". The open
  // above already accepted the path, so the fallback is only there to avoid an unchecked access.
  std::vector<std::string> parts =
      SecureWorkdirComponents(relative).value_or(std::vector<std::string>{std::string(relative)});
  return FileInfoFromStat(parts.back(), st);
}

Status SecureSetWorkdirMode(std::string_view root, std::string_view relative, uint32_t perm) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd,
                      SecureOpenWorkdirFile(root, relative, O_RDONLY | O_NONBLOCK, 0, false));
  // A read-only descriptor is enough for fchmod, and the mode is set exactly, without the umask.
  // Directories are accepted too, as nothing here asks for a regular file.
  if (::fchmod(fd.get(), static_cast<mode_t>(perm)) != 0) {
    return Fail(Wrapped("chmod workdir file", errno));
  }
  return {};
}

// Moves a path into the trash instead of removing it and reports whether it existed and was a
// directory. A path that is already missing counts as success, with existed left false. The trash
// name should be unused, since a rename replaces an existing file of that name.
Result<StagedDelete> SecureStageDeleteWorkdirPath(std::string_view root, std::string_view relative,
                                                  std::string_view trash_relative,
                                                  const std::optional<Owner>& owner) {
  // Parents are not created here; a missing one just means there is nothing to delete.
  auto parent = OpenSecureWorkdirParent(root, relative, false);
  if (!parent) {
    if (ErrnoOf(parent.error()) == ENOENT) return StagedDelete{};
    return Fail(parent.error());
  }
  StagedDelete staged;
  {
    // Opened only to learn the type. A symbolic link fails here and is therefore not moved. The
    // descriptor closes at the end of this block, before the rename.
    int fd = ::openat(parent->fd.get(), parent->name.c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return StagedDelete{};
      return Fail(Wrapped("open delete target without following symlinks", errno));
    }
    UniqueFd target(fd);
    struct stat st {};
    if (::fstat(target.get(), &st) != 0) return Fail(Wrapped("stat delete target", errno));
    staged.existed = true;
    staged.is_dir = S_ISDIR(st.st_mode);
  }
  auto trash_parts = SecureWorkdirComponents(trash_relative);
  if (!trash_parts) return Fail(Error::Wrap("prepare delete trash", trash_parts.error()));
  auto root_fd = OpenSecureWorkdirRoot(root);
  if (!root_fd) return Fail(Error::Wrap("prepare delete trash", root_fd.error()));
  // The trash path is walked from the same root by the same rules, and its missing directories are
  // created and given to the owner.
  auto trash_dir =
      WalkDirs(std::move(*root_fd), *trash_parts, trash_parts->size() - 1, true, owner);
  if (!trash_dir) return Fail(Error::Wrap("prepare delete trash", trash_dir.error()));
  if (::renameat(parent->fd.get(), parent->name.c_str(), trash_dir->get(),
                 trash_parts->back().c_str()) != 0) {
    int err = errno;
    // The target disappeared after it was examined, so the result is the same as if it had been
    // missing from the start.
    if (err == ENOENT) return StagedDelete{};
    // A rename cannot cross filesystems, for instance when a mount lies below the root. This gets
    // its own failure kind, so that callers can tell it from other rename errors.
    if (err == EXDEV) {
      return Fail(NewFailure(kKindCrossFilesystemTrash, "run trash rename crosses filesystems",
                             ErrnoError(err)));
    }
    return Fail(NewFailure(kKindRenameFailed, "stage delete path rename failed", ErrnoError(err)));
  }
  return staged;
}

Result<std::vector<DirEntry>> ReadDirEntries(int dir_fd) {
  // closedir also closes the descriptor its stream was built on, so a duplicate is used and the
  // caller keeps dir_fd. The two share one read position, hence the rewind before reading.
  int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(ErrnoError(errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return Fail(ErrnoError(err));
  }
  ::rewinddir(dir);
  std::vector<DirEntry> entries;
  while (true) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(ErrnoError(err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Entries keep the order the filesystem gives, which is not sorted. The type may be DT_UNKNOWN
    // on filesystems that do not record it.
    entries.push_back({std::string(name), e->d_type});
  }
  return entries;
}

}  // namespace korvanth::worker::workdir

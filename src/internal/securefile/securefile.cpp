/*
 * Opens, reads and atomically replaces files below a root directory, refusing symbolic links in
 * the part of the path below that root and paths that climb out of it. The root is given either as
 * a path or as a HeldDir, whose open descriptor stands for the directory in later calls. A request
 * is first checked and cleaned as text, then resolved from a directory descriptor rather than from
 * a full path. Opens go through the OpenBeneath that takes a descriptor, which tries openat2 and
 * falls back to a walk by component; atomic writes go through WriteAtomicBelow, which fills a
 * temporary file and renames it over the target. The only state shared between calls is the flag
 * that switches openat2 off.
 */
#include "internal/securefile/securefile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::internal::securefile {
namespace {

// Process-wide. Relaxed loads are enough because the flag only selects one of two ways to open and
// publishes no other data.
std::atomic<bool> openat2_disabled{false};

// Builds an error from text alone, for a refusal decided here; CodedErrno is the one to use when a
// system call gives the cause.
Error Coded(std::string_view code, std::string_view text) {
  return Error(fmt::format("securefile.{}: {}", code, text));
}

// "securefile.<code>: <errno text>", wrapping the errno error.
Error CodedErrno(std::string_view code, int err) {
  return Errorf("securefile.{}: {}", code, ErrnoError(err));
}

// Inode numbers are unique only within one filesystem, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The system calls take C strings, so a NUL byte would cut a path short
// after it was checked ("..\0/x" passes as a name and opens ".."): refused
// before anything else, with EINVAL as the cause.
korvanth::Status RefuseNul(std::string_view root, std::string_view relative) {
  if (root.find('\0') != std::string_view::npos) {
    return Fail(CodedErrno("invalid_root", EINVAL));
  }
  if (relative.find('\0') != std::string_view::npos) {
    return Fail(CodedErrno("invalid_path", EINVAL));
  }
  return {};
}

// Expects a path already cleaned, since it looks only at the start: "a/../../b" would pass
// uncleaned. A name that merely begins with two dots, such as "..data/x", is allowed because the
// test is for ".." as a whole component.
bool Escapes(const std::string& rel) {
  return rel == "." || rel == ".." || filepath::IsAbs(rel) || rel.starts_with("../");
}

// Returns at least one component, so callers may use back() without a check: "a/b/c" gives a, b,
// c, and a path without a slash gives itself. In the last turn slash is npos and substr takes all
// that remains.
std::vector<std::string> SplitComponents(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The partial paths a, a/b, a/b/c of the components.
std::vector<std::string> Prefixes(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::string path;
  for (const std::string& p : parts) {
    path = path.empty() ? p : path + "/" + p;
    out.push_back(path);
  }
  return out;
}

// Looks up each partial path beneath the root without following links.
korvanth::Result<std::vector<struct stat>> WalkPath(int root,
                                                    const std::vector<std::string>& partials) {
  // Gets one entry per partial path in the same order, which lets OpenRegular compare two walks
  // index by index.
  std::vector<struct stat> infos;
  for (size_t i = 0; i < partials.size(); ++i) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW covers only the last component of a name. Going from the shortest prefix
    // to the longest makes each component the last one once, so a link in the middle is seen too.
    if (::fstatat(root, partials[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(CodedErrno("stat_path", errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(Coded("symlink_forbidden", partials[i]));
    // Only the components before the last must be directories; what the last one may be is left to
    // the caller.
    if (i + 1 < partials.size() && !S_ISDIR(st.st_mode)) {
      return Fail(Coded("invalid_path", partials[i] + " is not a directory"));
    }
    infos.push_back(st);
  }
  return infos;
}

// Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before fstat could reject
// it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// Opens the path beneath the root with `flags` (and `mode` when they create),
// refusing every link on the way and any escape from the root. Returns the
// descriptor or -1 with errno set.
int OpenBeneath(int root, const std::string& rel, const std::vector<std::string>& parts,
                int flags = kReadFlags, mode_t mode = 0) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!openat2_disabled.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 fails with EINVAL on a nonzero mode when the flags create nothing, and on mode bits
    // it does not know, so the mode is set only here and masked.
    if (flags & O_CREAT) how.mode = mode & 0777;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    // Any other error is the final answer. EPERM can also come from the file itself; the walk
    // below then makes its own attempt and reports its own errno.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know it.
  }
  // One component at a time, none followed if it is a link; the cleaned
  // relative path has no "." or ".." components, so the walk stays below.
  UniqueFd dir;
  // A borrowed descriptor: the caller keeps ownership of root, while dir owns whichever
  // intermediate directory current points at.
  int current = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH needs no read permission on the directory, only the right to search it. For a/b/c
    // this loop opens a and then b; c is opened after it with the caller's flags.
    const int next =
        ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    // The assignment releases the previous directory, which is no longer needed once next has been
    // opened through it.
    dir = UniqueFd(next);
    current = next;
  }
  return ::openat(current, parts.back().c_str(), flags, mode & 0777);
}

}  // namespace

// Checks the path by name, opens it, then checks that the descriptor and a second walk by name
// agree with the first. The descriptor is returned only if the file is regular, has no second hard
// link and every component is still the same inode.
korvanth::Result<OpenedFile> OpenRegular(std::string_view root_in, std::string_view relative) {
  KV_RETURN_IF_ERROR(RefuseNul(root_in, relative));
  const std::string root = filepath::Clean(root_in);
  if (!root.starts_with('/')) return Fail(Coded("invalid_root", "root must be absolute"));
  const std::string rel = filepath::Clean(TrimSpace(relative));
  if (Escapes(rel)) return Fail(Coded("path_escape", "invalid relative path"));

  struct stat root_info;
  if (::lstat(root.c_str(), &root_info) != 0) {
    return Fail(Errorf("securefile.stat_root: {}", PathError("lstat", root, errno)));
  }
  // lstat does not follow a link in the last component, so a root that is itself a link ends here
  // too. Links in the directories above the root are followed.
  if (!S_ISDIR(root_info.st_mode)) return Fail(Coded("symlink_forbidden", "invalid root"));
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return Fail(CodedErrno("open_root", errno));
  const UniqueFd root_dir(root_fd);
  struct stat now;
  // Ties the descriptor to the directory that lstat saw; a root replaced between the two calls has
  // another device and inode pair.
  if (::fstatat(root_fd, ".", &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, root_info)) {
    return Fail(Coded("path_changed", "root changed during validation"));
  }

  const std::vector<std::string> parts = SplitComponents(rel);
  const std::vector<std::string> partials = Prefixes(parts);
  // Must come before the open: these records are what the opened file and the second walk are
  // compared with.
  KV_ASSIGN_OR_RETURN(std::vector<struct stat> walked, WalkPath(root_fd, partials));
  if (!S_ISREG(walked.back().st_mode)) {
    return Fail(Coded("not_regular", "target is not a regular file"));
  }

  const int fd = OpenBeneath(root_fd, rel, parts);
  if (fd < 0) return Fail(CodedErrno("open_file", errno));
  OpenedFile opened{UniqueFd(fd), {}};
  if (::fstat(fd, &opened.info) != 0) return Fail(CodedErrno("stat_file", errno));
  if (!S_ISREG(opened.info.st_mode)) {
    return Fail(Coded("not_regular", "target is not a regular file"));
  }
  // A second hard link would mean the same file is reachable under a name outside the checked
  // path. A count of 0, for a file unlinked meanwhile, passes here, but the second walk then finds
  // its name gone or leading to another inode.
  if (opened.info.st_nlink > 1) {
    return Fail(
        Coded("hardlink_forbidden",
              fmt::format("target has {} links", static_cast<uint64_t>(opened.info.st_nlink))));
  }
  if (!SameFile(opened.info, walked.back())) {
    return Fail(Coded("path_changed", "target changed before open"));
  }
  // Repeats the lookup with the file already open, so a directory swapped during the open shows up
  // as a different inode. Any failure of this walk is reported as path_changed, since the first
  // one succeeded on the same names.
  korvanth::Result<std::vector<struct stat>> again = WalkPath(root_fd, partials);
  if (!again) return Fail(Coded("path_changed", "path changed during open"));
  for (size_t i = 0; i < walked.size(); ++i) {
    if (!SameFile((*again)[i], walked[i])) {
      return Fail(Coded("path_changed", "path changed during open"));
    }
  }
  // Opened without blocking (a FIFO swapped in would have passed as a
  // regular file only by a change, which the checks above catch); reads block.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return opened;
}

namespace {

// Returns the components of the target and hands the cleaned root back through the out parameter.
// Root is assigned before the relative path is checked, so it may be set even when the call fails.
korvanth::Result<std::vector<std::string>> AtomicPathComponents(std::string_view root_in,
                                                                std::string_view relative,
                                                                std::string& root) {
  KV_RETURN_IF_ERROR(RefuseNul(root_in, relative));
  root = filepath::Clean(TrimSpace(root_in));
  if (!root.starts_with('/')) return Fail(Coded("invalid_root", "root must be absolute"));
  const std::string rel = filepath::Clean(TrimSpace(relative));
  if (Escapes(rel)) return Fail(Coded("path_escape", "invalid relative path"));
  std::vector<std::string> parts = SplitComponents(rel);
  // OpenParent and the rename use each component as a name of its own, so each one is checked here
  // and not just the start of the path.
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") {
      return Fail(Coded("path_escape", "invalid path component"));
    }
  }
  return parts;
}

// O_RDONLY rather than O_PATH because the parent directory is passed to fsync after the rename,
// which an O_PATH descriptor does not support.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens (creating when missing) each directory but the last component.
korvanth::Result<UniqueFd> OpenParent(UniqueFd root, const std::vector<std::string>& parts) {
  UniqueFd current = std::move(root);
  // With a single component the loop does not run and the root itself is returned as the parent.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(current.get(), name, kDirFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means someone else created the name after the failed open. The second open decides
      // whether it is usable: with O_DIRECTORY and O_NOFOLLOW, a file or a link there still fails.
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
        return Fail(Errorf("securefile.create_parent: {}: {}", parts[i], ErrnoError(errno)));
      }
      fd = ::openat(current.get(), name, kDirFlags);
    }
    if (fd < 0) {
      return Fail(Errorf("securefile.open_parent_no_follow: {}: {}", parts[i], ErrnoError(errno)));
    }
    // Closes the directory above only after its child is open. Directories created on the way stay
    // in place if a later step fails.
    current = UniqueFd(fd);
  }
  return current;
}

// The name is relative to the parent directory and outlives the descriptor: file is moved out to
// be filled and closed, while name is still needed for the rename or the cleanup.
struct TempFile {
  std::string name;
  UniqueFd file;
};

// Creates the file in the target's own directory, so the later rename stays within one directory.
// O_EXCL makes an existing name, even a dangling link, fail with EEXIST, which is the only error
// that leads to another attempt.
korvanth::Result<TempFile> CreateAtomicTemp(int parent, mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return Fail(CodedErrno("temp_name", errno));
    }
    std::string name = ".korvanth-tmp-";
    // Two hex digits for each of the 12 bytes, so 24 digits follow the prefix.
    for (unsigned char b : random) name += fmt::format("{:02x}", b);
    const int fd = ::openat(parent, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd >= 0) return TempFile{std::move(name), UniqueFd(fd)};
    if (errno != EEXIST) return Fail(CodedErrno("create_temp", errno));
  }
  return Fail(Coded("create_temp", "exhausted temporary names"));
}

// A missing target is fine, as the rename then creates the name. Links are not followed, so a link
// at the target counts as non-regular and is refused.
korvanth::Status ValidateAtomicTarget(int parent, const std::string& name) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(CodedErrno("stat_target", errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Coded("target_not_regular", "refusing to replace non-regular target"));
  }
  return {};
}

// Steps 6 to 10: fill, fix the mode, flush and close the temporary file.
korvanth::Status FillTemp(UniqueFd file, const std::string& name, std::string_view data,
                          mode_t mode) {
  if (!file.valid()) return Fail(Coded("open_temp", "invalid file descriptor"));
  if (korvanth::Status st = util::WriteAll(file.get(), data, name); !st) {
    return Fail(Error::Wrap("securefile.write_temp", st.error()));
  }
  // The mode given at creation was reduced by the umask; fchmod sets the requested bits exactly.
  if (::fchmod(file.get(), mode & 0777) != 0) return Fail(CodedErrno("chmod_temp", errno));
  // Has to precede the rename: otherwise a crash could leave the target name pointing at a file
  // whose data never reached the disk.
  if (::fsync(file.get()) != 0) return Fail(CodedErrno("sync_temp", errno));
  // Closed explicitly because the destructor could not report an error. On the earlier returns the
  // by-value parameter closes the descriptor.
  if (const int err = file.Close(); err != 0) return Fail(CodedErrno("close_temp", err));
  return {};
}

}  // namespace

namespace {

// Steps 3 to 14 of a write below the open root.
korvanth::Status WriteAtomicBelow(UniqueFd root, const std::vector<std::string>& parts,
                                  std::string_view data, mode_t mode) {
  KV_ASSIGN_OR_RETURN(UniqueFd parent, OpenParent(std::move(root), parts));
  KV_ASSIGN_OR_RETURN(TempFile temp, CreateAtomicTemp(parent.get(), mode));
  // Declared after parent and temp, which it captures by reference, so it runs before they are
  // destroyed. Every return up to the rename removes the temporary file through it.
  ScopeExit remove_temp([&] { ::unlinkat(parent.get(), temp.name.c_str(), 0); });

  KV_RETURN_IF_ERROR(FillTemp(std::move(temp.file), temp.name, data, mode));
  const std::string& target = parts.back();
  KV_RETURN_IF_ERROR(ValidateAtomicTarget(parent.get(), target));
  if (::renameat(parent.get(), temp.name.c_str(), parent.get(), target.c_str()) != 0) {
    return Fail(CodedErrno("publish", errno));
  }
  // After the rename the temporary name no longer exists, so there is nothing left to remove.
  remove_temp.Dismiss();
  // Makes the new directory entry itself durable. An error here comes after publication: the
  // target already has the new content even though the call fails.
  if (::fsync(parent.get()) != 0) return Fail(CodedErrno("sync_parent", errno));
  return {};
}

}  // namespace

korvanth::Status WriteAtomic(std::string_view root_in, std::string_view relative,
                             std::string_view data, mode_t mode) {
  std::string root;
  KV_ASSIGN_OR_RETURN(std::vector<std::string> parts,
                      AtomicPathComponents(root_in, relative, root));
  // O_NOFOLLOW in kDirFlags refuses a root whose last component is a link.
  const int root_fd = ::open(root.c_str(), kDirFlags);
  if (root_fd < 0) return Fail(CodedErrno("open_root", errno));
  return WriteAtomicBelow(UniqueFd(root_fd), parts, data, mode);
}

korvanth::Status WriteAtomicAt(const HeldDir& dir, std::string_view relative, std::string_view data,
                               mode_t mode) {
  std::string root;
  // The "/" only satisfies the check for an absolute root; the root string it yields is not used,
  // because the write starts from the held descriptor.
  KV_ASSIGN_OR_RETURN(std::vector<std::string> parts, AtomicPathComponents("/", relative, root));
  // WriteAtomicBelow takes ownership of its root, so it gets a descriptor of its own and the one
  // in dir stays open.
  const int root_fd = ::openat(dir.fd(), ".", kDirFlags);
  if (root_fd < 0) return Fail(CodedErrno("open_root", errno));
  return WriteAtomicBelow(UniqueFd(root_fd), parts, data, mode);
}

// Leaves the flags to the caller and does not check file type, size or link count. Its errors are
// plain errno errors without a securefile code: EINVAL for a NUL or a root that is not absolute,
// EXDEV for a path that climbs out.
korvanth::Result<UniqueFd> OpenBeneath(std::string_view root_in, std::string_view relative,
                                       int flags, mode_t mode) {
  if (root_in.find('\0') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    return Fail(ErrnoError(EINVAL));
  }
  const std::string root = filepath::Clean(root_in);
  if (!root.starts_with('/')) return Fail(ErrnoError(EINVAL));
  const std::string rel = filepath::Clean(relative);
  if (rel != "." && Escapes(rel)) return Fail(ErrnoError(EXDEV));
  // Without O_NOFOLLOW, a root that is a link is followed; links are refused only below it.
  UniqueFd root_dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.valid()) return Fail(ErrnoError(errno));
  // The root itself: opened through its own handle, no name to walk.
  const int fd = rel == "." ? ::openat(root_dir.get(), ".", flags | O_CLOEXEC)
                            : OpenBeneath(root_dir.get(), rel, SplitComponents(rel), flags, mode);
  if (fd < 0) return Fail(ErrnoError(errno));
  return UniqueFd(fd);
}

// Follows links in the given path and accepts a relative one. From then on the descriptor
// identifies the directory, even if it is renamed; the stored path serves for display.
korvanth::Result<HeldDir> HeldDir::Open(std::string_view path_in) {
  if (path_in.find('\0') != std::string_view::npos) return Fail(ErrnoError(EINVAL));
  const std::string path = filepath::Clean(path_in);
  HeldDir out;
  out.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd_.valid()) return Fail(PathError("open", path, errno));
  out.path_ = path;
  return out;
}

std::string HeldDir::Display(std::string_view relative) const {
  return filepath::Join({path_, std::string(relative)});
}

namespace {

// The cleaned relative path below a held directory, or EXDEV for one that
// names the directory itself or climbs out of it.
korvanth::Result<std::string> BelowHeld(const HeldDir& dir, std::string_view relative,
                                        bool allow_self) {
  if (relative.find('\0') != std::string_view::npos) {
    return Fail(PathError("open", dir.path(), EINVAL));
  }
  std::string rel = filepath::Clean(relative);
  // Escapes counts "." as an escape, so that case is split off first and depends on allow_self
  // alone.
  if ((rel == "." && !allow_self) || (rel != "." && Escapes(rel))) {
    return Fail(PathError("open", dir.Display(relative), EXDEV));
  }
  return rel;
}

}  // namespace

korvanth::Result<OpenedFile> OpenAt(const HeldDir& dir, std::string_view relative,
                                    const OpenAtOptions& options) {
  KV_ASSIGN_OR_RETURN(const std::string rel, BelowHeld(dir, relative, false));
  const std::string shown = dir.Display(rel);
  // O_TRUNC is held back until the checks have passed, so a file that is refused keeps its
  // content. O_NONBLOCK keeps the open from waiting on a FIFO.
  const int flags = (options.flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  const int fd = OpenBeneath(dir.fd(), rel, SplitComponents(rel), flags, options.mode);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  OpenedFile opened{UniqueFd(fd), {}};
  if (::fstat(fd, &opened.info) != 0) return Fail(PathError("stat", shown, errno));
  if (!S_ISREG(opened.info.st_mode)) {
    return Fail(Coded("not_regular", shown + " is not a regular file"));
  }
  // A negative max_size means no limit. The size is the one before any truncation, so a file over
  // the limit is refused even when it was about to be emptied.
  if (options.max_size >= 0 && opened.info.st_size > options.max_size) {
    return Fail(Coded("too_large", fmt::format("{} is larger than {} bytes", shown,
                                               static_cast<int64_t>(options.max_size))));
  }
  const int access = options.flags & O_ACCMODE;
  // Writing to a file with several links would change it under its other names too, so write
  // access always requires a single link; for reading, the caller asks for that with single_link.
  if ((access != O_RDONLY || options.single_link) && opened.info.st_nlink > 1) {
    return Fail(
        Coded("hardlink_forbidden",
              fmt::format("{} has {} links", shown, static_cast<uint64_t>(opened.info.st_nlink))));
  }
  const int status = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK; other status flags, such as O_APPEND, are written back as they were.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(PathError("fcntl", shown, errno));
  }
  // With read-only access O_TRUNC is ignored, as ftruncate needs a descriptor open for writing.
  if ((options.flags & O_TRUNC) && access != O_RDONLY) {
    while (::ftruncate(fd, 0) != 0) {
      if (errno != EINTR) return Fail(PathError("truncate", shown, errno));
    }
    // The record was taken before the truncation, so its size is brought into line for the caller.
    opened.info.st_size = 0;
  }
  return opened;
}

korvanth::Result<std::string> ReadAt(const HeldDir& dir, std::string_view relative, off_t max_size,
                                     bool single_link) {
  KV_ASSIGN_OR_RETURN(OpenedFile opened,
                      OpenAt(dir, relative, {.max_size = max_size, .single_link = single_link}));
  const std::string shown = dir.Display(filepath::Clean(relative));
  std::string out;
  // Only a hint: the loop reads to the end of the file, whatever size fstat reported.
  out.reserve(static_cast<size_t>(opened.info.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(opened.file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", shown, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // OpenAt checked the size at open, but the file may grow afterwards. With max_size 100, a file
    // of 80 bytes that has grown to 150 passes there and fails here. The text exceeds the limit by
    // at most one buffer before this stops it.
    if (max_size >= 0 && out.size() > static_cast<size_t>(max_size)) {
      return Fail(Coded("too_large", fmt::format("{} is larger than {} bytes", shown,
                                                 static_cast<int64_t>(max_size))));
    }
  }
}

korvanth::Result<HeldDir> OpenDirAt(const HeldDir& dir, std::string_view relative) {
  KV_ASSIGN_OR_RETURN(const std::string rel, BelowHeld(dir, relative, true));
  HeldDir out;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY;
  // Opening "." gives a new open file description with its own read position, which a dup of the
  // descriptor would share with dir.
  const int fd = rel == "." ? ::openat(dir.fd(), ".", flags | O_CLOEXEC)
                            : OpenBeneath(dir.fd(), rel, SplitComponents(rel), flags);
  if (fd < 0) return Fail(PathError("open", dir.Display(rel), errno));
  out.fd_ = UniqueFd(fd);
  out.path_ = dir.Display(rel);
  return out;
}

// Creates every component, the last included, each relative to the directory opened before it.
// Existing directories keep their mode, new ones get mode reduced by the umask, and those already
// made remain if a later one fails.
korvanth::Status MkdirAllAt(const HeldDir& dir, std::string_view relative, mode_t mode) {
  KV_ASSIGN_OR_RETURN(const std::string rel, BelowHeld(dir, relative, true));
  if (rel == ".") return {};
  UniqueFd current(::openat(dir.fd(), ".", kDirFlags));
  if (!current.valid()) return Fail(PathError("open", dir.path(), errno));
  std::string walked;
  for (const std::string& name : SplitComponents(rel)) {
    // Used only in error messages: for a/b/c it grows from a to a/b to a/b/c, while the system
    // calls take the single name.
    walked = walked.empty() ? name : walked + "/" + name;
    if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", dir.Display(walked), errno));
    }
    // This open also settles what EEXIST meant: a file or a link under that name fails here.
    const int next = ::openat(current.get(), name.c_str(), kDirFlags);
    if (next < 0) return Fail(PathError("mkdir", dir.Display(walked), errno));
    current = UniqueFd(next);
  }
  return {};
}

namespace detail {
// Makes later opens in the whole process take the walk by component, so that path can be exercised
// on a kernel that has openat2; passing false restores the normal choice.
void DisableOpenat2ForTesting(bool disabled) { openat2_disabled.store(disabled); }
}  // namespace detail

}  // namespace korvanth::internal::securefile

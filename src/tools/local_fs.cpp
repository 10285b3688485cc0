/*
 * Reads, replaces, creates and deletes files with direct system calls, working from open
 * descriptors rather than names where it can. A read opens the whole path at once and judges the
 * descriptor again. Directory creation and deletion walk down from "/" through OpenDirNoLinks, and
 * deletion then recurses from the parent's descriptor. Replacing a file is handed to the
 * securefile helper as a path relative to "/". No state is kept between calls.
 */
#include "tools/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/securefile/securefile.h"
#include "tools/policy.h"
#include "util/fileio.h"
#include "util/filepath.h"

namespace korvanth::tools::localfs {
namespace {

// Opens a link-free absolute path refusing any link on the way, so what is
// opened is what was checked. Kernels without openat2 refuse a final link
// only.
int OpenNoLinks(const std::string& path, int flags) {
  // The braces zero the struct: openat2 fails with EINVAL when mode is nonzero and no flag creates
  // a file.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // EPERM is what a system call filter may answer in place of ENOSYS, so both fall back to open.
  // Any other failure is final, as the fallback would no longer refuse a link in the middle of the
  // path.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

bool IsFileTooLarge(int64_t size, int64_t max) { return size > max; }

}  // namespace

korvanth::Result<sandbox::WorkdirFileInfo> Stat(std::string_view path) {
  KV_ASSIGN_OR_RETURN(const std::string target, FollowExistingLinks(path));
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return sandbox::WorkdirFileInfo{static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode),
                                  static_cast<uint32_t>(st.st_mode)};
}

korvanth::Result<std::string> ReadRegular(std::string_view path, int64_t max_bytes, bool tail) {
  const std::string target = filepath::Clean(path);
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("path is not a regular file");
  // Non-blocking, so a FIFO swapped in after the check cannot hang the open.
  UniqueFd file(OpenNoLinks(target, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return Fail(PathError("open", path, errno));
  if (::fstat(file.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // The lstat judged a name; this judges the object actually opened, which may be another by now.
  // The size below comes from it too.
  if (!S_ISREG(st.st_mode)) return Fail("path is not a regular file");
  const int64_t size = st.st_size;
  off_t offset = 0;
  if (IsFileTooLarge(size, max_bytes)) {
    if (!tail) {
      return Fail(
          fmt::format("file too large ({} bytes), maximum allowed is {} bytes", size, max_bytes));
    }
    // With size 1000 and max_bytes 300 the offset is 700, so bytes 700 to 999 are read.
    offset = static_cast<off_t>(size - max_bytes);
  }
  std::string data;
  data.resize(static_cast<size_t>(std::min(size, max_bytes)));
  size_t got = 0;
  // pread may return less than asked: after 100 of those 300 bytes, the next call asks for 200 at
  // offset 800. Bytes appended since the fstat are not read.
  while (got < data.size()) {
    const ssize_t n =
        ::pread(file.get(), data.data() + got, data.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;  // the file shrank while it was read
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

korvanth::Status WriteAtomic(std::string_view path, std::string_view data, mode_t mode) {
  const std::string target = filepath::Clean(path);
  if (!filepath::IsAbs(target) || target == "/") return Fail(PathError("open", path, EINVAL));
  struct stat st;
  // lstat keeps a link from lending its target's bits, and the mask drops setuid, setgid and
  // sticky. If no regular file is there, the caller's mode stands.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  // A walk from the root that refuses links reaches exactly the checked
  // place, and the rename replaces the last name, never what it points to.
  return internal::securefile::WriteAtomic("/", std::string_view(target).substr(1), data, mode);
}

korvanth::Result<UniqueFd> OpenDirNoLinks(std::string_view dir, bool create, mode_t mode) {
  const std::string target = filepath::Clean(dir);
  if (!filepath::IsAbs(target)) return Fail(PathError("open", dir, EINVAL));
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return Fail(PathError("open", "/", errno));
  std::string walked;
  size_t from = 1;
  // For "/a/b" the first round takes "a" and sets from to 3, the second takes "b" and sets it to
  // 5, which ends the loop. For "/" no round runs and the root itself is returned.
  while (from < target.size()) {
    size_t slash = target.find('/', from);
    if (slash == std::string::npos) slash = target.size();
    const std::string name = target.substr(from, slash - from);
    from = slash + 1;
    walked += "/" + name;
    if (create && ::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", walked, errno));
    }
    // O_NOFOLLOW guards only the last element of a name, hence one element per open. It also
    // settles EEXIST from mkdirat: a directory opens, a link or file fails.
    UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      return Fail(PathError(create ? "mkdir" : "open", walked, err == ELOOP ? ENOTDIR : err));
    }
    current = std::move(next);
  }
  return current;
}

namespace {

// Removes `name` in the directory and, for a directory, everything below,
// through descriptors only: a link is removed, never entered.
int RemoveTreeAt(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : errno;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours, and errno
  // is saved because close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // The names are copied out before deletion starts, since readdir gives no guarantee about
  // entries removed during the scan.
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view child = e->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  int err = 0;
  for (const std::string& child : children) {
    // A child that fails does not stop its siblings; the first error is kept, and the directory
    // itself is then left in place.
    if (const int e = RemoveTreeAt(::dirfd(d), child); e != 0 && err == 0) err = e;
  }
  ::closedir(d);
  if (err != 0) return err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

korvanth::Status RemoveUnder(const std::string& parent, const std::string& name,
                             const std::string& shown) {
  korvanth::Result<UniqueFd> dir = OpenDirNoLinks(parent, /*create=*/false, 0);
  if (!dir) {
    if (dir.error().Is(kErrNotExist)) return {};
    return Fail(dir.error());
  }
  if (const int err = RemoveTreeAt(dir->get(), name); err != 0) {
    return Fail(PathError("unlinkat", shown, err));
  }
  return {};
}

}  // namespace

korvanth::Status RemoveAll(std::string_view path) {
  const std::string clean = filepath::Clean(path);
  // If /w/out links to /data, removing /w/out/x removes /data/x, and errors name /data/x.
  KV_ASSIGN_OR_RETURN(const std::string parent, FollowExistingLinks(filepath::Dir(clean)));
  return RemoveUnder(parent, filepath::Base(clean),
                     filepath::Join({parent, filepath::Base(clean)}));
}

korvanth::Status RemoveChecked(std::string_view target) {
  const std::string clean = filepath::Clean(target);
  if (!filepath::IsAbs(clean) || clean == "/") return Fail(PathError("unlinkat", target, EINVAL));
  return RemoveUnder(filepath::Dir(clean), filepath::Base(clean), clean);
}

korvanth::Status MkdirAll(std::string_view path, mode_t mode) {
  KV_ASSIGN_OR_RETURN(UniqueFd dir, OpenDirNoLinks(path, /*create=*/true, mode));
  (void)dir;
  return {};
}

}  // namespace korvanth::tools::localfs

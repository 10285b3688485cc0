#include "tools/local_fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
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
  KV_ASSIGN_OR_RETURN(const std::string target, FollowExistingLinks(path));
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("path is not a regular file");
  // Non-blocking, so a FIFO swapped in after the check cannot hang the open.
  UniqueFd file(OpenNoLinks(target, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return Fail(PathError("open", path, errno));
  if (::fstat(file.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("path is not a regular file");
  const int64_t size = st.st_size;
  off_t offset = 0;
  if (IsFileTooLarge(size, max_bytes)) {
    if (!tail) {
      return Fail(
          fmt::format("file too large ({} bytes), maximum allowed is {} bytes", size, max_bytes));
    }
    offset = static_cast<off_t>(size - max_bytes);
  }
  std::string data;
  data.resize(static_cast<size_t>(std::min(size, max_bytes)));
  size_t got = 0;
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
  KV_ASSIGN_OR_RETURN(const std::string target, FollowExistingLinks(path));
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  // The target has no links left, so a walk from the root that refuses links
  // reaches exactly the checked place.
  return internal::securefile::WriteAtomic("/", std::string_view(target).substr(1), data, mode);
}

korvanth::Status RemoveAll(std::string_view path) {
  const std::string clean = filepath::Clean(path);
  KV_ASSIGN_OR_RETURN(const std::string parent, FollowExistingLinks(filepath::Dir(clean)));
  const std::string target = filepath::Join({parent, filepath::Base(clean)});
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec) return Fail(PathError("unlinkat", target, ec.value()));
  return {};
}

korvanth::Status MkdirAll(std::string_view path, mode_t mode) {
  KV_ASSIGN_OR_RETURN(const std::string target, FollowExistingLinks(path));
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", target, ENOTDIR));
  }
  const std::string parent = filepath::Dir(target);
  if (parent != target) KV_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(target.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", target, err));
  }
  return {};
}

}  // namespace korvanth::tools::localfs

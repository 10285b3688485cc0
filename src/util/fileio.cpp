#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/filepath.h"

namespace korvanth::util {

void UniqueFd::Reset(int fd) {
  Close();
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never closed twice.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    if (n == 0) return Fail(PathError("write", path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = filepath::Dir(dir);
  if (parent != dir && parent != ".") KV_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Whoever made it first, a directory is what was asked for.
    if (IsDir(dir)) return {};
    return Fail(PathError("mkdir", dir, err));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return {};
}

}  // namespace korvanth::util

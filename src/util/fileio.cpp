#include "util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // Read straight into the string: a bounce buffer doubles the copying of
  // a large file, and growing the string zero-fills what read overwrites.
  // The size is a hint only; a file that grows or shrinks meanwhile is read
  // to its end all the same.
  struct stat st {};
  size_t want = 1 << 16;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more: the read that finds the end needs room, and growing
    // the string for it would copy the whole file.
    want = static_cast<size_t>(st.st_size) + 1;
  }
  std::string out;
  int err = 0;
  for (bool done = false; !done && err == 0;) {
    const size_t have = out.size();
    out.resize_and_overwrite(have + want, [&](char* data, size_t) {
      size_t got = 0;
      while (got < want) {
        const ssize_t n = ::read(fd.get(), data + have + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) {
          done = true;
          break;
        }
        got += static_cast<size_t>(n);
      }
      return have + got;
    });
    want = std::max<size_t>(want, 1 << 16);
  }
  if (err != 0) return Fail(PathError("read", path, err));
  return out;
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

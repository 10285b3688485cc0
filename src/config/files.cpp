/*
 * Wraps the POSIX calls for reading, writing, making directories and testing for existence, and
 * turns a failure into an error naming the operation, the path and the errno reason. The functions
 * share no state, and each one that opens a descriptor closes it on every way out.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/filepath.h"

namespace korvanth::config::files {

Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", p, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the call before any data arrives; that is no failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the reason is saved first.
      int code = errno;
      ::close(fd);
      return Fail(PathError("read", p, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Works from the far end back: for "/a/b/c" with only "/a" present it recurses to make "/a/b",
// then makes "/a/b/c".
Status MkdirAll(std::string_view dir, mode_t mode) {
  std::string clean = filepath::Clean(dir);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", clean, ENOTDIR));
  }
  std::string parent = filepath::Dir(clean);
  if (parent != clean && parent != "." && parent != "/") KV_RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    int code = errno;
    // Another process may have made the directory since the stat above, which is as good as making
    // it here.
    if (code == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", clean, code));
  }
  // The umask must not widen or narrow what the caller asked for.
  ::chmod(clean.c_str(), mode);
  return {};
}

Status WriteFile(std::string_view path, std::string_view data, mode_t mode, bool exclusive) {
  std::string p(path);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(p.c_str(), flags, mode);
  if (fd < 0) return Fail(PathError("open", p, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0 && exclusive) ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return Fail(PathError("write", p, code));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(PathError("close", p, errno));
  return {};
}

bool Exists(std::string_view path) {
  struct stat st {};
  // Any failure of the lookup, such as a parent that may not be searched, also gives false.
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

}  // namespace korvanth::config::files

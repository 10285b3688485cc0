/*
 * POSIX file calls wrapped so that a failed call becomes an error naming the step and the path,
 * with any opened descriptor closed before returning.
 */
#include "sessions/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/filepath.h"

namespace korvanth::sessions {

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation; the loop reads until end of file, so a file that
  // grows meanwhile is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MkdirAllPrivate(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  // Parents come first: for "a/b" missing both, "a" is made, then "b".
  KV_RETURN_IF_ERROR(MkdirAllPrivate(filepath::Dir(dir)));
  // EEXIST means another process made the name after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir, errno));
  }
  return {};
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", dir, err));
  return {};
}

}  // namespace korvanth::sessions

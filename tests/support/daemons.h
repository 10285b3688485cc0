// Small pieces the fixtures that start real daemons (Slurm, Grid Engine,
// sshd) share: a free loopback port, the short host name, a file written
// whole with a mode, and a non-blocking check that a child has ended.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::testing {

// A port on 127.0.0.1 that was free a moment ago (the kernel picked it).
inline Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket: " + ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("bind: " + ErrnoText(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// This host's name up to its first dot.
inline std::string ShortHostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof(buf) - 1);
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

// `data` as the whole file at `path`, which ends with exactly `mode`.
inline Status WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Status written = util::WriteAll(fd, data, path);
  ::close(fd);
  if (!written) return written;
  ::chmod(path.c_str(), mode);
  return {};
}

// Whether the child `pid` has ended; reaps it when it has.
inline bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace korvanth::testing

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/root.h"
#include "sessions/manager.h"
#include "util/filepath.h"
#include "util/text.h"

extern char** environ;

namespace korvanth::cmd {
namespace {

// Runs `tty` on this process's own standard input and returns what it
// printed; empty when it cannot start or fails.
std::string RunTTY() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "tty";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "tty", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (rc != 0) return "";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

}  // namespace

std::string GetTTYName() {
  if (const char* v = std::getenv("KORVANTH_TTY"); v != nullptr && *v != '\0') return v;
  std::string name = TrimSpace(RunTTY());
  if (name.empty() || name == "not a tty") return "";
  if (name.starts_with("/dev/")) name.erase(0, 5);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

std::string CurrentFilePath(const config::Config& config, std::string_view tty) {
  if (const char* v = std::getenv("KORVANTH_CURRENT_FILE"); v != nullptr && *v != '\0') return v;
  // A terminal name from the environment is any text: the pointer must stay
  // a file of the data directory whatever it holds.
  return sessions::CurrentFileFor(config.DataDirPath(), tty);
}

}  // namespace korvanth::cmd

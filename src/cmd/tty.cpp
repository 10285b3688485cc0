#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "sessions/manager.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

// The device path of the terminal open on `fd`; empty when it is none.
std::string TerminalOn(int fd) {
  if (::isatty(fd) != 1) return "";
  char buf[256];
  if (::ttyname_r(fd, buf, sizeof buf) != 0) return "";
  return buf;
}

// The device path of this process's controlling terminal (the one its
// session was started on), found by the device number the kernel reports
// for the process; empty without one or when it cannot be told.
std::string ControllingTerminal() {
  Result<std::string> read = ReadFile("/proc/self/stat");
  if (!read) return "";
  const std::string& stat = *read;
  // "pid (comm) state ppid pgrp session tty_nr ...": the command name may
  // hold blanks and parentheses, so the fields are counted from its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::vector<std::string> fields = Fields(std::string_view(stat).substr(close + 1));
  if (fields.size() < 5) return "";
  char* end = nullptr;
  errno = 0;
  const unsigned long long tty_nr = std::strtoull(fields[4].c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || tty_nr == 0) return "";
  const unsigned major = (tty_nr >> 8) & 0xfff;
  const unsigned minor = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
  const dev_t want = makedev(major, minor);
  auto is_it = [want](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want;
  };
  // Pseudo-terminals have majors 136 to 143, 256 numbers each.
  if (major >= 136 && major <= 143) {
    std::string pts = "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
    if (is_it(pts)) return pts;
  }
  DIR* dir = ::opendir("/dev");
  if (dir == nullptr) return "";
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // /dev/tty and /dev/console stand for whichever terminal is meant.
    if (!name.starts_with("tty") || name == "tty") continue;
    if (std::string path = "/dev/" + std::string(name); is_it(path)) {
      found = std::move(path);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::string GetTTYName() {
  if (const char* v = std::getenv("KORVANTH_TTY"); v != nullptr && *v != '\0') return v;
  // Standard input first; a piped command ("cat log | chat") still runs in
  // the terminal that started it, and an output of it may still be one.
  std::string name = TerminalOn(STDIN_FILENO);
  if (name.empty()) name = ControllingTerminal();
  if (name.empty()) name = TerminalOn(STDERR_FILENO);
  if (name.empty()) name = TerminalOn(STDOUT_FILENO);
  if (name.empty()) return "";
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

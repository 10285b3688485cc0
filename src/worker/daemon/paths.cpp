#include "worker/daemon/paths.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "config/config.h"
#include "util/filepath.h"

namespace korvanth::worker::daemon {

std::string SocketPath() {
  if (::getuid() == 0) return "/run/korvanth-worker.sock";
  return filepath::Join({config::KorvanthHome(), "worker.sock"});
}

std::string PIDFilePath() {
  if (::getuid() == 0) return "/run/korvanth-worker.pid";
  return filepath::Join({config::KorvanthHome(), "worker.pid"});
}

std::string StatsPath() { return filepath::Join({config::KorvanthHome(), "stats"}); }

std::string ExitReasonPath() {
  return filepath::Join({config::KorvanthHome(), "last_exit_reason"});
}

std::string WorkerLogPath() {
  // The worker opens its log through the configuration's path helper; using
  // the same one keeps both sides on one file whatever the naming rules.
  // On the heap: an optimised build of a temporary this large trips a false
  // "may be used uninitialized" in the string destructors.
  const auto defaults = std::make_unique<const config::Config>();
  return defaults->WorkerLogPath();
}

std::string SelfBinary(const std::string& argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace korvanth::worker::daemon

// Starting the daemon in the background: a detached `worker run` in a
// session of its own, and a wait until its socket answers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::worker::daemon {

struct BackgroundOptions {
  std::string program;        // SelfBinary()
  std::string socket_path;    // SocketPath()
  std::string pid_file_path;  // PIDFilePath()
  Duration socket_wait = std::chrono::seconds(10);
  Duration poll = std::chrono::milliseconds(200);
  // How long a daemon that answered is watched for a first child that
  // failed fatally.
  Duration settle = std::chrono::seconds(2);
};

// Launches `program worker run <args>` detached (new session, null device
// on all three streams, "_KORVANTH_DAEMON_FORK=1" added to the environment)
// and returns its pid once its socket answers. Errors: "daemon is already
// running at %s" (nothing is removed or started then), "open /dev/null: %w",
// "start daemon: %w", "daemon process (pid %d) exited before socket was
// created", "daemon started (pid %d) but socket %s not created within 10s"
// (the daemon is left running), "worker failed to start: %s".
Result<pid_t> StartInBackground(const std::vector<std::string>& args,
                                BackgroundOptions options = {});

}  // namespace korvanth::worker::daemon

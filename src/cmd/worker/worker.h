// The `worker` command group: enrolment, the supervision daemon in the
// foreground or the background, its control commands, and the hidden worker
// process the daemon starts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "worker/daemon/socket.h"
#include "worker/daemon/stats.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs the `worker` group and its subcommands on `root`.
void AddWorkerCommands(CLI::App& root);

// Hangs the whole worker side on `root`: the hidden `executor` command, then
// the `worker` group (the order of the placeholders in the executable).
void AddWorkerSideCommands(CLI::App& root);

// The process-wide replaceable steps of the worker commands; the defaults
// are the enrolment functions and the daemon's background start. Tests swap
// them; ResetWorkerHooks puts the defaults back.
struct WorkerHooks {
  std::function<Status(std::string_view platform_addr, std::string_view token,
                       const std::string& certs_dir)>
      join;
  std::function<bool(const std::string& certs_dir)> certs_exist;
  std::function<Status(const std::string& certs_dir, std::string_view platform_addr)>
      ensure_start_metadata;
  std::function<Result<pid_t>(const std::vector<std::string>& args)> start_in_background;
};
WorkerHooks& WorkerCommandHooks();
void ResetWorkerHooks();

// The `worker status` printout of `status`.
void PrintStatus(std::ostream& out, const worker::daemon::StatusResponse& status);
// The `worker stats` printout of `snapshot`.
void PrintStatsSnapshot(std::ostream& out, const worker::daemon::StatsSnapshot& snapshot);

}  // namespace korvanth::cmd

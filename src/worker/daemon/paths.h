// Where the supervision daemon keeps its per-user files. Every path is
// derived at call time, so a changed HOME is seen by the next call.
#pragma once

#include <string>

namespace korvanth::worker::daemon {

// The control socket: "/run/korvanth-worker.sock" for the root user (real
// uid 0), else <KorvanthHome>/worker.sock.
std::string SocketPath();

// The PID file: "/run/korvanth-worker.pid" for root, else
// <KorvanthHome>/worker.pid.
std::string PIDFilePath();

// The folder of the statistics snapshot files: <KorvanthHome>/stats.
std::string StatsPath();

// The file a failed worker leaves its error text in:
// <KorvanthHome>/last_exit_reason.
std::string ExitReasonPath();

// The worker's log of today, the very file the worker process writes
// (<home>/.korvanth/logs/worker-YYYY-MM-DD.log, local date).
std::string WorkerLogPath();

// The running executable (/proc/self/exe), else `argv0` as given.
std::string SelfBinary(const std::string& argv0 = "");

}  // namespace korvanth::worker::daemon

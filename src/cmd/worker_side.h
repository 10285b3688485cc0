// The worker side of the program: the `executor` and `worker` command groups.
//
// They are built as a module, a shared object beside the executable, so that
// no local command loads or initialises what only the worker uses (gRPC, the
// schema runtime, the daemon's HTTP server). The executable hands a command
// line whose command is one of these groups to the module whole; the module
// carries its own copy of the command tree and runs it from the same argv, so
// the worker's help, flags and errors are those of the one tree. The
// executable's tree has placeholders of the two groups, which give its root
// help the same lines.
#pragma once

#include <sys/types.h>

#include <string>

#include "cmd/root.h"
#include "util/error.h"
#include "util/fileio.h"

namespace korvanth::cmd {

// The worker side's groups as the root's help shows them: the module's real
// groups and the executable's placeholders are both made from these.
CommandSpec ExecutorGroupSpec();
CommandSpec WorkerGroupSpec();

// The executable's stand-ins for the worker side's groups.
void AddWorkerSidePlaceholders(CLI::App& root);

// Whether the command line is one for the worker side: its first word that is
// neither a flag nor the value of a root flag (-c/--config, -w/--workspace),
// before any "--", names the `executor` or the `worker` group.
bool ChoosesWorkerSide(int argc, char** argv);

// The module file beside the running executable (/proc/self/exe), never
// looked up through a search path.
Result<std::string> WorkerModulePath();

// Opens the module at `path` for loading. On a shared machine whoever can
// write the module runs code as every user of the worker, so it is refused
// unless it is a regular file owned by root or by `exe_owner` (the owner of
// the executable) that neither group nor others may write.
Result<UniqueFd> OpenWorkerModule(const std::string& path, uid_t exe_owner);

// Loads the module and runs the command line in it; returns the exit status.
// A missing or refused module is reported as "Error: <text>" with status 1.
int RunWorkerModule(int argc, char** argv);

// The module's one exported function: runs the whole command tree on argv
// and returns the exit status.
using WorkerModuleEntry = int (*)(int argc, char** argv);
inline constexpr const char* kWorkerModuleEntry = "ruvazadozod_worker_main";

}  // namespace korvanth::cmd

// The vocabulary of running one command: the per-run options, the result, the
// refusal error, and the fixed lists of executables hidden from commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/config.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::sandbox {

// Per-run options; passed by value, never changed for the caller.
struct ExecOptions {
  std::string workdir{};                  // empty: the process's current directory
  std::string home_dir{};                 // blank: the process's home
  std::vector<std::string> env{};         // extra "KEY=value" entries
  Duration timeout = Duration::zero();    // 0: the configured default
  std::string stdin_data{};               // empty: no input (the null device)
  std::string run_id{};                   // handed to the reviewer
  std::string stage_name{};               // handed to the reviewer
  bool capture_machine_output = false;    // keep the first bytes instead of the model's tail
  int64_t machine_output_byte_limit = 0;  // per stream in machine mode; <= 0: 8 MiB
  std::vector<std::string> read_only_paths{};
  std::vector<std::string> writable_paths{};
  std::vector<std::string> deny_paths{};
};

// The outcome of one run; the caller owns it.
struct CommandResult {
  std::string stdout_text;  // bounded
  std::string stderr_text;  // bounded, or the refusal or time-out text
  int64_t exit_code = 0;    // 124 on time-out, -1 for a signal, 1 for refusals and failures
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// The one error every refusal of the review gate returns, text
// "permission denied".
inline constexpr ErrorKind kErrPermissionDenied{"permission denied"};
const Error& ErrPermissionDenied();
// Whether the error is the refusal or wraps it.
bool IsDenied(const Error& err);
bool IsDenied(const Error* err);

// The batch-scheduler executables (24 paths) and the privilege-escalation
// executables (6 paths) hidden from sandboxed commands.
const std::vector<std::string>& DeniedExecutablePaths();
const std::vector<std::string>& PrivilegeEscalationExecutablePaths();
// The executables a run hides: the scheduler paths when deny_schedulers is
// on, then the escalation paths when deny_privilege_escalation is on.
std::vector<std::string> DeniedExecutables(const Config& config);

// The scheduler configuration directories masked when deny_schedulers is on.
const std::vector<std::string>& SchedulerConfigDirs();

}  // namespace korvanth::sandbox

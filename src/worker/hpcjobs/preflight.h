// What the worker adds around the scheduler backend's preflight: the runner
// through which the backend tests executables and runs query commands, the
// queues the check must find, the preflight function a task calls once at
// start and hands to its submission tool, and the health gate applied
// before every submission.
//
// The backend keeps the health and runs one preflight at a time; nothing
// here holds state beyond the values captured when a function is made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/backend.h"
#include "hpc/driver.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/hpcjobs/command.h"

namespace korvanth::worker::hpcjobs {

// Per-stream capture limit of a preflight command's output.
inline constexpr int64_t kPreflightCaptureLimit = 1048576;

// The backend's CommandExecutor over a task's command runner. The runner
// (null: every call fails with "scheduler executor is not configured")
// must outlive this value. Errors are returned, never logged; run errors
// leave with the command's environment values redacted.
class WorkerPreflightCommandExecutor final : public hpc::CommandExecutor {
 public:
  WorkerPreflightCommandExecutor(HPCExecutor* executor, sandbox::ExecutionContext exec_ctx)
      : executor_(executor), exec_ctx_(std::move(exec_ctx)) {}

  // "test -x" on an absolute path, else "command -v" on the bare name. A
  // non-zero exit is a "preflight_failed" error; a run error, a time-out or
  // an ended context is a retryable "scheduler_unavailable" one.
  Status CheckExecutable(const Context& ctx, const hpc::QueryCommand& command,
                         Duration timeout) override;
  // The command's result whatever its exit code or time-out: the backend
  // judges it. Output cut at the capture limit is a retryable error rather
  // than something judged on its first part.
  Result<hpc::CommandResult> Execute(const Context& ctx, const hpc::QueryCommand& command,
                                     Duration timeout) override;

 private:
  sandbox::ExecOptions Options(const hpc::QueryCommand& command, Duration timeout) const;

  HPCExecutor* executor_;
  sandbox::ExecutionContext exec_ctx_;
};

// The preflight a task runs at start and again from the gate.
using HPCPreflightFunc = std::function<hpc::BackendHealth(const Context&)>;

// Every occurrence of each distinct non-empty value of `env`, longest value
// first (so a value that is a prefix of another never leaves the rest of the
// longer one behind), replaced by "<redacted>". Keys are not used.
std::string RedactSchedulerText(std::string_view text, const std::optional<hpc::StringMap>& env);

// The backend's default "queue" (when a backend is given), then `first`,
// then `second`: each entry trimmed, empty ones and exact repeats dropped.
std::vector<std::string> RequiredHPCQueues(const hpc::SchedulerBackend* backend,
                                           const std::vector<std::string>& first,
                                           const std::vector<std::string>& second);

// The task's preflight function. With a backend (which, like the runner,
// must outlive the function) it runs the backend's Preflight with a
// WorkerPreflightCommandExecutor and the queues of RequiredHPCQueues,
// computed here once, and returns the health the backend recorded. Without
// one it returns, recording nothing, a "fatal" health with an
// "invalid_config" error "scheduler backend is not configured".
HPCPreflightFunc NewHPCPreflight(hpc::SchedulerBackend* backend, HPCExecutor* runner,
                                 const std::vector<std::string>& allowed_queues,
                                 const std::vector<std::string>& allowed_partitions,
                                 sandbox::ExecutionContext exec_ctx);

using HPCHealthReader = std::function<hpc::BackendHealth()>;
using HPCSubmitCheck = std::function<Status(const hpc::BackendHealth&)>;

// Nothing when a submission may go ahead, else the check's refusal. A
// refusal of an exactly "degraded" health runs the preflight (when given)
// once; the answer is the check of the health read after that. A "fatal"
// health is never re-checked. Both the reader and the check must be given.
Status GateHPCSubmission(const Context& ctx, const HPCHealthReader& health,
                         const HPCSubmitCheck& submit_check, const HPCPreflightFunc& preflight);

}  // namespace korvanth::worker::hpcjobs

// The `exec` operation: one shell command run in a user's work directory
// behind the review gate, with the request's narrowing of what it may touch
// and an optional scratch directory as its temporary directory.
//
// Every call builds its own executor and reviewer, so nothing of one request
// leaks into another. Where the request's executor process is given, the
// worker only reviews and the reviewed command runs in that process as the
// delegated user, without a second review.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/providers/client.h"
#include "executor/model.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/service.h"

namespace korvanth::worker::workdir {

// The most bytes of each output stream handed back to the platform.
inline constexpr size_t kExecOutputLimit = 524288;

// What the exec operation needs of the worker. All fields may be empty: no
// configuration means the built-in defaults, no client a rules-only review
// (a command the rules leave undecided is refused).
struct ExecDeps {
  std::shared_ptr<const config::Config> config{};
  // The reviewer's model client, asked once per request; may return null.
  std::function<std::shared_ptr<core::providers::Client>()> reviewer_client{};
  std::shared_ptr<util::logging::Logger> logger{};
  // Hidden from every command: the worker's certificates, configuration,
  // job records and outbox (absolute paths).
  std::vector<std::string> hidden_paths{};
  // Where platform users' directories lie side by side (<data root>/users
  // in logical_multi_user mode); every one of them but the command's own
  // work directory is hidden from it. Empty: none.
  std::string users_dir{};
};

// The paths a command working in `own` must not see: the hidden paths
// (a link among them replaced by what it names, since a mount follows it)
// and every directory in `users_dir` but `own`. A data root below /tmp lies
// inside the sandbox's writable /tmp, so without them one user's command
// could read and write another's files.
std::vector<std::string> WorkdirCommandMasks(const std::vector<std::string>& hidden_paths,
                                             std::string_view users_dir, std::string_view own);

// The command line of a request: `command` trimmed when it is not blank,
// else the bare executable and its arguments, each quoted for bash. Errors:
// "executable is required when command is not set", "executable must be a
// bare command name", "quote command argument: <cause>".
Result<std::string> BuildWorkdirExecCommand(const pb::WorkdirExec& exec);

// One policy path made absolute under `root`, lexically: "policy path is
// empty", "absolute policy path is not allowed: <entry>" (unless
// `allow_absolute`, when an absolute path comes back cleaned), "policy path
// escapes the user workdir: <entry>", "resolve user workdir: <cause>".
Result<std::string> ResolveWorkdirExecPolicyPath(std::string_view root, std::string_view path,
                                                 bool allow_absolute);
// Each entry resolved, repeats dropped, in order of first appearance; the
// first failing entry fails the list.
Result<std::vector<std::string>> ResolveWorkdirExecPolicyPaths(
    std::string_view root, const std::vector<std::string>& paths, bool allow_absolute);
// True when `path` equals one of `roots` or lies below one.
bool PathWithinWorkdirExecRoots(std::string_view path, const std::vector<std::string>& roots);

// The execution options of a request and the clean-up that removes its
// scratch directory (a no-op without one). The scratch directory is made
// here (0700 per created component): through `dispatcher` when given, else
// by the worker without following a link at any component.
struct WorkdirExecOptions {
  sandbox::ExecOptions options;
  std::function<void()> cleanup;
};
Result<WorkdirExecOptions> BuildWorkdirExecOptions(const Context& ctx, const pb::WorkdirExec& exec,
                                                   std::string_view root,
                                                   const std::vector<std::string>& env,
                                                   sandbox::WorkdirDispatcher* dispatcher);

// The executor for one request with the work-directory rules and, when the
// deps give a client, the reviewer agent installed.
std::shared_ptr<sandbox::Executor> NewReviewedWorkdirExecutor(const ExecDeps& deps);

// Runs the request's command. The result is filled whether or not the
// command succeeded (empty when it never ran); the error says why the
// operation failed. `operations` is the request's executor process, or null.
struct WorkdirExecOutcome {
  pb::WorkdirExecResult result;
  Status status;
};
WorkdirExecOutcome ExecWorkdirCommand(const Context& ctx, const ExecDeps& deps,
                                      std::string_view root, const pb::WorkdirExec* exec,
                                      const pb::SandboxEnvConfig* env_config,
                                      std::shared_ptr<executor::Operations> operations);

// The Service's exec handler over ExecWorkdirCommand.
OperationHandler NewExecHandler(ExecDeps deps);

}  // namespace korvanth::worker::workdir

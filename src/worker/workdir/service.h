// The operation executor of the work-directory service: once a request is
// resolved to its work directory, Execute starts the executor the mode calls
// for, refuses side effects of a task whose execution plan moved on,
// serialises overlapping mutations, makes sure the work directory exists,
// runs the operation and fills the reply. HandleSync is the whole
// synchronous road of one request (deadline, resolution, execution, the
// final reply) for the intake, which queues requests and sends replies.
//
// The parts that belong to other components come in as functions: starting
// a delegated executor, the plan-revision check and the run-directory
// validators of run cleanups. The operations answered on the asynchronous
// road (exec, download, copy_file) have handlers of their own here, made
// from the configuration unless replaced. One Service serves the whole
// worker; its methods may run on any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/providers/client.h"
#include "executor/model.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "worker/workdir/delete.h"
#include "worker/workdir/file_ops.h"
#include "worker/workdir/mutation.h"
#include "worker/workdir/request.h"
#include "worker/workdir/resolve.h"

namespace worker::v1 {
class WorkdirRequest;
class WorkdirResponse;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

// A running executor of the request's user: its call surface and how to
// close it (given a context with a time limit; its outcome is ignored).
struct StartedExecutor {
  std::shared_ptr<executor::Operations> operations{};
  std::function<void(const Context&)> close{};
};
// Starts the executor of a request, or gives none where the mode runs
// everything in this process. Its error ends the request with "start
// workdir executor: <cause>".
using ExecutorStarter = std::function<Result<std::optional<StartedExecutor>>(
    const Context& ctx, const pb::WorkdirRequest& request)>;

// The task's execution-plan check: revision 0 passes; a miss fails with the
// text the platform reads.
using PlanRevisionCheck = std::function<Status(std::string_view task_id, int64_t revision)>;

// What Execute hands to an operation answered elsewhere.
struct OperationCall {
  const Context& ctx;
  const ResolvedWorkdir& workdir;
  const pb::WorkdirRequest& request;
  sandbox::WorkdirDispatcher* dispatcher;
  std::shared_ptr<executor::Operations> operations;
};
using OperationHandler = std::function<Status(const OperationCall& call, pb::WorkdirResponse& out)>;

class Service {
 public:
  struct Options {
    std::shared_ptr<const config::Config> config{};
    Resolver::Options resolver{};  // its config is taken from `config`
    ExecutorStarter start_executor{};
    PlanRevisionCheck plan_revision{};  // none: guarded requests fail
    RunCleanupValidators run_cleanup{};
    // exec, download and copy_file: none gives the real operation over
    // `config` (exec with `reviewer_client`, download with `download_ca_file`).
    OperationHandler exec{}, download{}, copy_file{};
    // The reviewer's model client for exec, asked once per request; none or
    // null: a rules-only review.
    std::function<std::shared_ptr<core::providers::Client>()> reviewer_client{};
    // Authorities trusted by downloads instead of the system's; empty: the
    // system's.
    std::string download_ca_file{};
    // Absolute paths an archive never packs, with all they hold, on top of
    // the sandbox deny list: the worker's certificate folder, its
    // configuration file, its job records. A path that holds a work
    // directory hides all of it, so never the data root.
    std::vector<std::string> hidden_paths{};
    NowFunc now{};
    std::shared_ptr<util::logging::Logger> logger{};
    // The worker's lifetime context: requests' contexts derive from it.
    Context lifetime{};
  };

  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Options& options() const { return options_; }
  const Resolver& resolver() const { return resolver_; }
  MutationCoordinator& mutations() { return mutations_; }
  TrashRemover& trash() { return trash_; }

  // The work directory of a request (resolution by mode).
  Result<ResolvedWorkdir> ResolveWorkdir(const pb::WorkdirRequest& request) const;

  // The run home of a task (the resolver's), created first when it is a
  // platform user's directory below the data root: missing parents 0755,
  // the directory itself 0700, so one user's runs are closed to every other
  // local account. Empty when there is none; a failed creation is left to
  // the run's own preparation to report.
  std::string PrepareRunHome(std::string_view user_id, std::string_view linux_username) const;

  // What a command (a work-directory exec or a task's) working in `own`
  // must not see: the hidden paths and, where users' directories lie side
  // by side below the data root, every one of them but `own`.
  std::vector<std::string> CommandMasks(std::string_view own) const;

  // Runs the request's operation in the resolved work directory and sets
  // `response`'s success and result; returns the failure, if any (exec and
  // download report theirs inside the response instead).
  Status Execute(const Context& ctx, const ResolvedWorkdir& workdir,
                 const pb::WorkdirRequest& request, pb::WorkdirResponse& response);

  // The synchronous road of one request: its default deadline written in,
  // the expiry check, the request deadline context, resolution, Execute.
  // A request that finished after its deadline is answered with its real
  // outcome; only a failure the deadline itself caused (the operation did
  // not run) is answered "workdir request expired before execution".
  pb::WorkdirResponse HandleSync(pb::WorkdirRequest& request);

  // Whether an absolute path is, or lies below, one of the hidden paths (or
  // their real forms); null when nothing is hidden. The batch-job tool
  // confines a job's paths with this same table.
  std::function<bool(std::string_view)> Hidden() const;

 private:
  OpsEnv EnvFor(const ResolvedWorkdir& workdir) const;
  // logical_multi_user without single-user mode: work directories are
  // platform users' directories below the data root.
  bool UsesDataRootDirs() const;
  Status Dispatch(const Context& ctx, const ResolvedWorkdir& workdir,
                  const pb::WorkdirRequest& request, sandbox::WorkdirDispatcher* dispatcher,
                  const std::shared_ptr<executor::Operations>& operations,
                  pb::WorkdirResponse& response);
  void AuditOwner(const pb::WorkdirRequest& request, std::string_view workdir) const;
  std::shared_ptr<util::logging::Logger> Log() const { return logger_; }

  Options options_;
  std::shared_ptr<util::logging::Logger> logger_;
  Resolver resolver_;
  MutationCoordinator mutations_;
  std::vector<std::string> hidden_roots_;  // hidden_paths cleaned, real forms added
  TrashRemover trash_;                     // last: its threads end before the rest goes
};

// The credentials of the account a work directory belongs to (linux_user
// mode), for what the worker does there in its own process; none when the
// worker is that account or there is none.
std::optional<FsIdentity> AccountIdentity(const ResolvedWorkdir& workdir);

// The lock path of a mutating request, or none for the others.
std::optional<std::string> MutationPath(const pb::WorkdirRequest& request);

}  // namespace korvanth::worker::workdir

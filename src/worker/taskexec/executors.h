// The executors of a worker's tasks and work-directory requests, by the
// configured work-directory mode:
//   logical_multi_user (the default)  no executor: work runs in the worker's
//                                     own process and sandbox
//   current_user                      an in-process executor
//   linux_user                        a child `executor serve` process as the
//                                     user's local account (needs euid 0)
//   ssh_user                          an SSH executor on workdir.ssh.host as
//                                     the platform-supplied SSH user
//
//   auto backend = ExecutorBackend::New(&config, {});
//   KV_RETURN_IF_ERROR(backend->StartupSelfCheck());   // before connecting
//   ...
//   KV_ASSIGN_OR_RETURN(auto policy, backend->ResolveTaskPolicy(ctx, user));
//   KV_ASSIGN_OR_RETURN(RunningExecutor exec,
//                       backend->StartTaskExecutor(ctx, user, policy, handler_cfg));
//   auto state_fs = exec.StateFS(run_workdir);  // null without an executor
//   ...
//   (void)exec.Close(ctx);  // waits at most 30 s of its own for the end
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "env/resolver.h"
#include "executor/ipc/child_backend.h"
#include "executor/model.h"
#include "executor/principal.h"
#include "executor/ssh/conn.h"
#include "executor/ssh/ssh.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/taskexec/ssh_identity.h"
#include "worker/taskexec/state_fs.h"
#include "worker/workdir/resolve.h"
#include "worker/workdir/service.h"

namespace worker::v1 {
class TaskDispatch;
class WorkdirRequest;
}  // namespace worker::v1

namespace korvanth::worker::taskexec {

namespace pb = ::worker::v1;

// The kind of every start-up self-check failure. Each is fatal to the
// worker: the caller turns it into its fatal error (exit status 10) instead
// of retrying.
inline constexpr ErrorKind kExecutorSelfCheckFailed{"executor self-check failed"};

// How long closing an executor waits for it to end, whatever the context
// given to the close.
inline constexpr Duration kExecutorCloseWait = std::chrono::seconds(30);

// The identity the platform gives with a task dispatch or a work-directory
// request.
struct TaskUser {
  std::string id{};              // the task_id or the request_id
  std::string user_id{};         // the platform user
  std::string linux_username{};  // linux_user mode
  std::string ssh_username{};    // ssh_user mode, with the key or its fingerprint
  std::string ssh_private_key{};
  std::string ssh_key_fingerprint{};

  // From the dispatch's task_id and run context.
  static TaskUser FromDispatch(const pb::TaskDispatch& dispatch);
  static TaskUser FromWorkdirRequest(const pb::WorkdirRequest& request);
};

// A started executor, or none (logical_multi_user, no backend), and its
// close. Movable; destroying one that was not closed closes it with a
// background context.
class RunningExecutor {
 public:
  RunningExecutor() = default;
  RunningExecutor(std::shared_ptr<executor::Executor> exec, executor::Policy policy,
                  std::string label);
  RunningExecutor(RunningExecutor&&) noexcept = default;
  RunningExecutor& operator=(RunningExecutor&& other) noexcept;
  ~RunningExecutor();

  bool has_executor() const { return exec_ != nullptr; }
  // Null without an executor.
  std::shared_ptr<executor::Operations> operations() const;
  const executor::Policy& policy() const { return policy_; }

  // The run-state file system over the executor, rooted at `root` (the
  // run's work directory); null without an executor.
  std::unique_ptr<ExecutorStateFS> StateFS(std::string_view root) const;

  // Closes the executor with `ctx`. A failed close is logged ("executor
  // close error") and returned, and not waited for; otherwise waits for the
  // end at most kExecutorCloseWait counted from now, independent of `ctx`,
  // and succeeds whatever the wait gives. Without an executor, or a second
  // time: success.
  Status Close(const Context& ctx);

 private:
  std::shared_ptr<executor::Executor> exec_;
  executor::Policy policy_;
  std::string label_;  // the task or request ID, for the log
};

// The handler configuration of a work-directory request's executor, for
// the policy's home as work-directory root.
using WorkdirHandlerConfigFunc = std::function<Result<executor::HandlerConfig>(
    const pb::WorkdirRequest& request, const std::string& root)>;

// A version-1 handler configuration with the worker's sandbox section (its
// default when absent) and `root`; the request's execution environment is
// not set.
executor::HandlerConfig BasicHandlerConfig(const config::Config* config, const std::string& root);

// The worker's environment settings: one entry for each of apptainer,
// singularity and conda whose `bin` is configured (no map when none is),
// and the sandbox section's writable directories followed by its read-only
// ones (none without a sandbox section). Empty without a configuration.
env::ResolverConfig EnvResolverConfig(const config::Config* config);

// The execution environment a dispatch asks for: none when it names no
// environment (absent, "" or exactly "default"); otherwise the resolver
// of its type over the worker's settings, whose refusal (an unknown type, a
// tool that is not configured) is returned unchanged.
Result<std::shared_ptr<const env::Resolver>> BuildTaskEnvResolver(const pb::TaskDispatch& dispatch,
                                                                  const config::Config* config);

// The handler configuration of a task's executor: BasicHandlerConfig plus
// the dispatch's execution environment and the worker's environment
// settings, so that commands run through the executor get the same
// environment as those run in this process.
Result<executor::HandlerConfig> TaskHandlerConfig(const config::Config* config,
                                                  const pb::TaskDispatch& dispatch,
                                                  const std::string& root);

class ExecutorBackend {
 public:
  struct Options {
    // Where a current_user delegation's policy takes its data root; empty:
    // as the worker derives it from the configuration.
    std::string data_root{};
    // The worker's data directory (ssh_known_hosts lives here); empty: as
    // the worker derives it from the configuration.
    std::string data_dir{};
    // linux_user: the child-process settings; the defaults use this
    // program's own executable.
    executor::ProcessConfig process{};
    // ssh_user: how connections are opened; null dials over TCP.
    std::shared_ptr<executor::ssh::SSHDialer> ssh_dialer{};
    // The account database; the operating system's when null.
    std::shared_ptr<executor::PrincipalResolver> principals{};
    // linux_user: accounts below this UID are refused, as for
    // work-directory requests.
    uint32_t min_linux_uid = workdir::kDefaultMinLinuxUID;
    // The process's effective user ID; ::geteuid when empty.
    std::function<uid_t()> effective_uid{};
    // ssh_user: the home probe; empty: one-off SSH login with the factory's
    // settings and no pool.
    SSHProbeHomeFunc ssh_probe_home{};
  };

  // Builds the backend of `config`'s work-directory mode (none for
  // logical_multi_user, an empty or an unknown mode). A factory that cannot
  // be built is logged ("executor ssh factory unavailable", "executor
  // process factory unavailable") and leaves the backend without one; the
  // self-check then refuses. `config` may be null; it is copied.
  static std::unique_ptr<ExecutorBackend> New(const config::Config* config, Options options);
  ~ExecutorBackend();
  ExecutorBackend(const ExecutorBackend&) = delete;
  ExecutorBackend& operator=(const ExecutorBackend&) = delete;

  // Before the worker connects: success without a mode or in
  // logical_multi_user; otherwise an error of kind kExecutorSelfCheckFailed
  // when the mode has no factory ("workdir mode <q> requires an executor
  // backend, but it could not be initialised (see earlier log lines)"), in
  // linux_user when the euid is not 0 ("workdir mode <q> requires the worker
  // process to run as UID 0 (got euid=<n>); the subprocess cannot drop
  // privileges otherwise"), in ssh_user when a TCP connection to the SSH
  // target fails within 10 s ("workdir mode <q> cannot reach the SSH target
  // <host>:<port>: <cause>").
  Status StartupSelfCheck() const;

  const std::string& mode() const { return mode_; }
  // True when tasks get executors.
  bool enabled() const { return factory_ != nullptr && policy_ != nullptr; }
  const std::shared_ptr<const executor::PolicyResolver>& policy_resolver() const { return policy_; }
  executor::Factory* factory() const { return factory_.get(); }
  SSHIdentities& ssh() { return *ssh_; }

  struct ResolvedPolicy {
    executor::Policy policy;
    std::string ssh_key;  // ssh_user only
  };

  // The policy of a task's user; none without a backend. Fails with
  // "resolve ssh delegation: <cause>" (the SSH identity or home) or
  // "resolve executor policy: <cause>".
  Result<std::optional<ResolvedPolicy>> ResolveTaskPolicy(const Context& ctx, const TaskUser& user);

  // Starts the task's executor ("pipeline") with `handler_cfg`; an empty
  // RunningExecutor without a policy. "executor start: <cause>". The child
  // process of linux_user dies with the calling thread, which must outlive
  // the executor.
  Result<RunningExecutor> StartTaskExecutor(const Context& ctx, const TaskUser& user,
                                            const std::optional<ResolvedPolicy>& policy,
                                            const executor::HandlerConfig& handler_cfg);

  // Both steps; `handler_cfg` gets the resolved policy (the task runner
  // builds the configuration for the run's work directory from it).
  Result<RunningExecutor> StartTask(
      const Context& ctx, const TaskUser& user,
      const std::function<Result<executor::HandlerConfig>(const executor::Policy&)>& handler_cfg);

  // The executor of one work-directory request (`kind` "workdir" from the
  // service); an empty RunningExecutor without a backend. Fails with "nil
  // workdir request", "resolve ssh delegation: <cause>", "resolve workdir
  // executor policy: <cause>", the handler configuration's error, or
  // "workdir executor start: <cause>". `handler_cfg` empty: BasicHandlerConfig.
  Result<RunningExecutor> StartWorkdirExecutor(const Context& ctx,
                                               const pb::WorkdirRequest* request,
                                               std::string_view kind,
                                               const WorkdirHandlerConfigFunc& handler_cfg = {});

  // The work-directory service's hooks: the remote home of an ssh_user
  // request, and the start of a request's executor. They refer to this
  // backend, which must outlive the service.
  workdir::SSHHomeFunc WorkdirSSHHome();
  workdir::ExecutorStarter WorkdirExecutorStarter(WorkdirHandlerConfigFunc handler_cfg = {});

 private:
  ExecutorBackend() = default;
  void Setup(Options& options);
  // The SSH factory of workdir.ssh; with the host-key check switched off,
  // its dialer logs every key it lets through.
  Result<std::unique_ptr<executor::Factory>> BuildSSHFactory();
  Result<std::string> ProbeHome(const Context& ctx, const std::string& username,
                                const std::string& key) const;
  // The delegation of a user; the SSH part resolved in ssh_user mode.
  Result<std::pair<executor::Delegation, std::string>> BuildDelegation(const Context& ctx,
                                                                       const TaskUser& user);
  Result<executor::Policy> ResolvePolicy(const Context& ctx, const executor::Delegation& d) const;

  std::optional<config::Config> config_;
  std::string mode_;
  std::string data_root_;
  std::string data_dir_;
  uint32_t min_linux_uid_ = workdir::kDefaultMinLinuxUID;
  std::function<uid_t()> effective_uid_;
  std::shared_ptr<executor::PrincipalResolver> principals_;
  std::shared_ptr<executor::ssh::SSHDialer> ssh_dialer_;
  std::optional<executor::ssh::SSHFactoryConfig> ssh_cfg_;  // ssh_user
  std::unique_ptr<executor::Factory> factory_;
  std::shared_ptr<const executor::PolicyResolver> policy_;
  std::unique_ptr<SSHIdentities> ssh_;
};

}  // namespace korvanth::worker::taskexec

/*
 * Runs tasks and work-directory requests under the identity that the configured workdir mode calls
 * for. ExecutorBackend picks a factory by mode during setup; a disabled backend yields an empty
 * RunningExecutor, not an error. A start turns the message into a TaskUser, then a delegation,
 * then a policy, and hands the policy to the factory, with the SSH key carried beside it.
 * RunningExecutor owns what was started and closes it in its destructor at the latest, while the
 * call surfaces it gives out share that ownership. StartupSelfCheck reports setup problems that
 * were only logged before.
 */
#include "worker/taskexec/executors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <utility>

#include "executor/handler.h"
#include "executor/local.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskexec {
namespace {

using std::chrono::seconds;

std::shared_ptr<util::logging::Logger> Log() { return util::logging::Root(); }

// The failures StartupSelfCheck reports are built here, so they carry kExecutorSelfCheckFailed as
// well as their own text and causes.
Error SelfCheckError(std::string msg, std::vector<Error> causes = {}) {
  return Error::WithCauses(std::move(msg), std::move(causes), &kExecutorSelfCheckFailed);
}

// Accepts every host key, as workdir.ssh.insecure_skip_host_key asks, and
// says so each time: the key was not checked against any pin, so whoever
// answered on the address is trusted with the user's key.
class UncheckedHostKeyDialer final : public executor::ssh::SSHDialer {
 public:
  explicit UncheckedHostKeyDialer(std::shared_ptr<executor::ssh::SSHDialer> inner)
      : inner_(std::move(inner)) {}

  Result<std::shared_ptr<executor::ssh::Client>> Dial(
      const Context& ctx, const executor::ssh::SSHDialOptions& options) override {
    // The caller's options are const and stay as they are; the copy gets the accepting callback in
    // place of any the caller had set.
    executor::ssh::SSHDialOptions unchecked = options;
    unchecked.host_key_callback = [](std::string_view host, std::string_view remote,
                                     const executor::ssh::PublicKey& key) -> Status {
      Log()->Warnw("ssh host key accepted without verification (insecure_skip_host_key)",
                   "component", "worker", "host", std::string(host), "remote", std::string(remote),
                   "fingerprint", key.Fingerprint());
      return {};
    };
    return inner_->Dial(ctx, unchecked);
  }

 private:
  std::shared_ptr<executor::ssh::SSHDialer> inner_;
};

// A TCP connection to host:port made and closed at once, within `timeout`.
Status DialTCP(const std::string& host, int port, Duration timeout) {
  const std::string address = executor::ssh::DialAddress(host, port);
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  // The service is given as a decimal port, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc)));
  }
  // Frees the address list on every return below.
  std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // One deadline is shared by all addresses: if the first is refused after 4 of 10 seconds, the
  // next has 6 left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The reason reported if the time runs out before any attempt has left another one.
  int last_errno = ETIMEDOUT;
  for (const struct addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    // One address may be of a family this host does not support, so a failure here moves on to the
    // next address; only the last reason is kept.
    if (!fd.valid()) {
      last_errno = errno;
      continue;
    }
    // A non-blocking connect can succeed at once. The descriptor is closed when `fd` goes out of
    // scope, here and on each later way out of the loop body.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) {
      last_errno = errno;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond counts as none left. A negative value
    // must not reach poll, which would take it as a wait without end.
    if (left.count() <= 0) break;
    struct pollfd pfd {
      fd.get(), POLLOUT, 0
    };
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      last_errno = ready == 0 ? ETIMEDOUT : errno;
      continue;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
    // otherwise its errno, such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return {};
    last_errno = soerr;
  }
  // A timeout gets a fixed text, whether the poll ran out or the system itself gave up on the
  // connection.
  if (last_errno == ETIMEDOUT) return Fail(fmt::format("dial tcp {}: i/o timeout", address));
  return Fail(fmt::format("dial tcp {}: connect: {}", address, ErrnoText(last_errno)));
}

executor::ssh::SSHFactoryConfig SSHSettings(const config::SSHConfig& ssh,
                                            const std::string& data_dir) {
  executor::ssh::SSHFactoryConfig cfg;
  cfg.host = ssh.host;
  cfg.port = static_cast<int>(ssh.port);
  // A timeout that is not positive becomes 10 s; a configured 3 stays 3 s. The pool values below
  // are passed on without such a default.
  cfg.connect_timeout = ssh.connect_timeout_seconds > 0 ? seconds(ssh.connect_timeout_seconds)
                                                        : Duration(seconds(10));
  cfg.insecure_skip_host_key = ssh.insecure_skip_host_key;
  // Host keys are looked up in a file of the worker's data directory, not in the known hosts of
  // the account it runs as.
  cfg.known_hosts_path = filepath::Join({data_dir, "ssh_known_hosts"});
  cfg.pool_disabled = ssh.pool_disabled;
  cfg.pool_idle_timeout = seconds(ssh.pool_idle_timeout_seconds);
  cfg.pool_max_idle_per_identity = static_cast<int>(ssh.pool_max_idle_per_identity);
  cfg.pool_max_sessions_per_conn = static_cast<int>(ssh.pool_max_sessions_per_connection);
  return cfg;
}

}  // namespace

// ---- the identity of a message ----

TaskUser TaskUser::FromDispatch(const pb::TaskDispatch& dispatch) {
  const pb::RunContext& run = dispatch.run();
  // The values are matched to the fields by position and are mostly strings, so two swapped ones
  // could still compile. Keep the order in step with the declaration and with FromWorkdirRequest.
  return TaskUser{dispatch.task_id(), run.user_id(),         run.linux_username(),
                  run.ssh_username(), run.ssh_private_key(), run.ssh_key_fingerprint()};
}

TaskUser TaskUser::FromWorkdirRequest(const pb::WorkdirRequest& request) {
  // The request id takes the place of the task id, and the identity comes from the request itself,
  // not from a run context.
  return TaskUser{request.request_id(),   request.user_id(),         request.linux_username(),
                  request.ssh_username(), request.ssh_private_key(), request.ssh_key_fingerprint()};
}

// ---- a started executor ----

RunningExecutor::RunningExecutor(std::shared_ptr<executor::Executor> exec, executor::Policy policy,
                                 std::string label)
    : exec_(std::move(exec)), policy_(std::move(policy)), label_(std::move(label)) {}

// The check for self-assignment keeps an object from closing the executor it is about to keep.
// Afterwards `other` holds no executor, so its destructor has nothing to close.
RunningExecutor& RunningExecutor::operator=(RunningExecutor&& other) noexcept {
  if (this != &other) {
    (void)Close(Context::Background());  // the one held before is let go
    exec_ = std::move(other.exec_);
    policy_ = std::move(other.policy_);
    label_ = std::move(other.label_);
  }
  return *this;
}

// If Close has already run, the call here finds no executor and returns at once. Otherwise
// destruction can block while the executor ends, with the wait bounded by kExecutorCloseWait.
RunningExecutor::~RunningExecutor() {
  // Its failure is logged by Close; nobody is left to hand it to.
  (void)Close(Context::Background());
}

namespace {

// The call surface of an executor that keeps the executor alive: some
// backends hand out a surface that does not own them, and a state manager
// or a tool may still hold it when the executor is closed. Calls after the
// close fail as the backend fails them.
class OwningOperations final : public executor::Operations {
 public:
  // The parameter has been moved from by the time ops_ is set, so ops_ is taken from the member
  // exec_, which must therefore stay declared first.
  explicit OwningOperations(std::shared_ptr<executor::Executor> exec)
      : exec_(std::move(exec)), ops_(exec_->Operations()) {}
  Result<executor::Reply> Call(const Context& ctx, const executor::Call& call) override {
    // A backend may give out no call surface; the caller then gets an error instead of a null
    // dereference.
    if (ops_ == nullptr) return Fail("executor has no call surface");
    return ops_->Call(ctx, call);
  }

 private:
  // Members are destroyed in reverse order, so ops_ is released while the executor behind it is
  // still held.
  std::shared_ptr<executor::Executor> exec_;
  std::shared_ptr<executor::Operations> ops_;
};

}  // namespace

// Each call makes a new wrapper around the same executor. The result is null when nothing was
// started or Close has run; wrappers given out earlier still hold the executor.
std::shared_ptr<executor::Operations> RunningExecutor::operations() const {
  if (exec_ == nullptr) return nullptr;
  return std::make_shared<OwningOperations>(exec_);
}

std::unique_ptr<ExecutorStateFS> RunningExecutor::StateFS(std::string_view root) const {
  return NewExecutorStateFS(operations(), root);
}

// Takes the executor out of the object before closing it, so a second call, such as the
// destructor's, finds none and succeeds. When closing fails, the error is logged under the label
// and returned without waiting, and the executor is not kept for another try.
Status RunningExecutor::Close(const Context& ctx) {
  std::shared_ptr<executor::Executor> exec = std::move(exec_);
  exec_.reset();
  if (exec == nullptr) return {};
  if (Status closed = exec->Close(ctx); !closed) {
    Log()->Warnw("executor close error", "component", "worker", "task_id", label_, "error",
                 closed.error().message());
    return closed;
  }
  // The wait has a bound of its own and does not use `ctx`, so a caller whose context is already
  // cancelled still gives the executor time to end.
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), kExecutorCloseWait);
  // An executor that has not ended within the bound is left behind; its
  // close has already been asked for.
  (void)exec->Wait(wait_ctx);
  cancel();
  return {};
}

// Holds just the sandbox rules and the root, with no environment. StartWorkdirExecutor falls back
// to it when it is given no function of its own; a null configuration leaves the sandbox unset.
executor::HandlerConfig BasicHandlerConfig(const config::Config* config, const std::string& root) {
  executor::HandlerConfigDocument doc;
  if (config != nullptr) doc.sandbox = config->sandbox;
  doc.workdir_root = root;
  return executor::HandlerConfig{executor::EncodeHandlerConfig(doc)};
}

env::ResolverConfig EnvResolverConfig(const config::Config* config) {
  env::ResolverConfig rc;
  if (config == nullptr) return rc;
  std::map<std::string, env::EnvTypeConfig> types;
  for (const auto& [name, t] : config->env.AsMap()) {
    types[name] = env::EnvTypeConfig{t.bin, t.module, t.module_init};
  }
  // With no configured types rc.env keeps its initial value and is not set to an empty map.
  if (!types.empty()) rc.env = std::move(types);
  if (config->sandbox) {
    const auto& fs = config->sandbox->sandbox.filesystem;
    // Both kinds of directory end up in one list, writable ones first: write {/a} and read_only
    // {/b} give {/a, /b}. Which of them may be written to cannot be told from this list.
    rc.bind_dirs = fs.write;
    rc.bind_dirs.insert(rc.bind_dirs.end(), fs.read_only.begin(), fs.read_only.end());
  }
  return rc;
}

Result<std::shared_ptr<const env::Resolver>> BuildTaskEnvResolver(const pb::TaskDispatch& dispatch,
                                                                  const config::Config* config) {
  // A null resolver is a success here: it stands for a task without environment settings, with an
  // empty type or with the type "default". Callers must check both the result and the pointer.
  if (!dispatch.has_sandbox_env_config()) return std::shared_ptr<const env::Resolver>{};
  const pb::SandboxEnvConfig& ec = dispatch.sandbox_env_config();
  if (ec.type().empty() || ec.type() == "default") return std::shared_ptr<const env::Resolver>{};
  env::Spec spec{ec.type(), ec.image_ref(), ec.conda_prefix()};
  KV_ASSIGN_OR_RETURN(std::unique_ptr<env::Resolver> r,
                      env::NewResolver(spec, EnvResolverConfig(config)));
  return std::shared_ptr<const env::Resolver>(std::move(r));
}

Result<executor::HandlerConfig> TaskHandlerConfig(const config::Config* config,
                                                  const pb::TaskDispatch& dispatch,
                                                  const std::string& root) {
  executor::HandlerConfigDocument doc;
  if (config != nullptr) doc.sandbox = config->sandbox;
  // Reading an unset protobuf message gives its default instance, so a dispatch without
  // environment settings yields three empty strings here.
  const pb::SandboxEnvConfig& ec = dispatch.sandbox_env_config();
  // Only the type is lowercased, so " Conda " becomes "conda"; the image reference and the prefix
  // are trimmed but keep their case.
  doc.environment = env::Spec{util::ToLower(util::TrimSpace(ec.type())),
                              util::TrimSpace(ec.image_ref()), util::TrimSpace(ec.conda_prefix())};
  env::ResolverConfig rc = EnvResolverConfig(config);
  doc.env = rc.env;
  if (config != nullptr && config->sandbox) doc.bind_dirs = rc.bind_dirs;
  doc.workdir_root = root;
  return executor::HandlerConfig{executor::EncodeHandlerConfig(doc)};
}

// ---- the backend ----

std::unique_ptr<ExecutorBackend> ExecutorBackend::New(const config::Config* config,
                                                      Options options) {
  // Creation does not fail: a factory that cannot be built is logged by Setup and shows up later
  // in StartupSelfCheck. The configuration is copied, so the caller's need not outlive the
  // backend. Config and mode must be set before Setup, which reads both.
  std::unique_ptr<ExecutorBackend> b(new ExecutorBackend());
  if (config != nullptr) {
    b->config_ = *config;
    b->mode_ = config->workdir.mode;
  }
  b->Setup(options);
  return b;
}

ExecutorBackend::~ExecutorBackend() = default;

void ExecutorBackend::Setup(Options& options) {
  const config::Config* cfg = config_ ? &*config_ : nullptr;
  workdir::Resolver paths({.config = cfg ? std::make_shared<const config::Config>(*cfg) : nullptr});
  // Directories given in the options win over those derived from the configuration.
  data_root_ = options.data_root.empty() ? paths.DataRootPath() : options.data_root;
  data_dir_ = options.data_dir.empty() ? paths.DataDirPath() : options.data_dir;
  min_linux_uid_ = options.min_linux_uid;
  effective_uid_ = options.effective_uid ? options.effective_uid : [] { return ::geteuid(); };
  principals_ =
      options.principals ? options.principals : std::make_shared<executor::OSPrincipalResolver>();
  ssh_dialer_ =
      options.ssh_dialer ? options.ssh_dialer : std::make_shared<executor::ssh::NetSSHDialer>();
  SSHProbeHomeFunc probe = options.ssh_probe_home;
  if (!probe) {
    // Binding `this` before the SSH factory exists works because ProbeHome reads ssh_cfg_ and
    // ssh_dialer_ only when it is called. The backend must stay at its address while ssh_ holds
    // this function.
    probe = [this](const Context& ctx, const std::string& user, const std::string& key) {
      return ProbeHome(ctx, user, key);
    };
  }
  ssh_ = std::make_unique<SSHIdentities>(std::move(probe));

  // Starts as a failure; each mode that has a backend replaces it with its own result.
  Result<std::unique_ptr<executor::Factory>> factory = Fail("no executor backend");
  if (mode_ == config::kModeCurrentUser) {
    factory = std::unique_ptr<executor::Factory>(
        std::make_unique<executor::LocalFactory>(executor::NewLocalConfigFactory()));
  } else if (mode_ == config::kModeLinuxUser) {
    auto process = executor::NewProcessFactory(options.process);
    factory = process ? Result<std::unique_ptr<executor::Factory>>(std::move(*process))
                      : Result<std::unique_ptr<executor::Factory>>(Fail(process.error()));
  } else if (mode_ == config::kModeSSHUser) {
    factory = BuildSSHFactory();
  } else {
    return;  // logical_multi_user, none or an unknown mode: no backend
  }
  // Setup goes on without a backend: mode_ keeps its value and factory_ stays null, a pair that
  // StartupSelfCheck turns into an error.
  if (!factory) {
    Log()->Warnw(mode_ == config::kModeSSHUser ? "executor ssh factory unavailable"
                                               : "executor process factory unavailable",
                 "component", "worker", "workdir_mode", mode_, "error", factory.error().message());
    return;
  }
  factory_ = std::move(*factory);
  auto resolver = std::make_shared<executor::PolicyResolver>();
  resolver->mode = mode_;
  // Captures a copy of the root, so the resolver does not refer back to this object.
  resolver->data_root = [root = data_root_] { return root; };
  resolver->principals = principals_;
  policy_ = std::move(resolver);
  Log()->Infow("executor backend enabled", "component", "worker", "workdir_mode", mode_);
}

Result<std::unique_ptr<executor::Factory>> ExecutorBackend::BuildSSHFactory() {
  executor::ssh::SSHFactoryConfig cfg = SSHSettings(config_->workdir.ssh, data_dir_);
  if (cfg.insecure_skip_host_key) {
    // Replaces the member and not just the factory's argument, because ProbeHome dials through
    // ssh_dialer_ too and has to treat host keys the same way.
    ssh_dialer_ = std::make_shared<UncheckedHostKeyDialer>(ssh_dialer_);
  }
  KV_ASSIGN_OR_RETURN(std::unique_ptr<executor::ssh::SSHFactory> f,
                      executor::ssh::SSHFactory::New(cfg, ssh_dialer_));
  // Set only once the factory exists, since ProbeHome takes an empty ssh_cfg_ to mean that there
  // is none.
  ssh_cfg_ = cfg;
  return std::unique_ptr<executor::Factory>(std::move(f));
}

Result<std::string> ExecutorBackend::ProbeHome(const Context& ctx, const std::string& username,
                                               const std::string& key) const {
  if (!ssh_cfg_) return Fail("ssh_user mode has no SSH executor factory");
  executor::ssh::SSHFactoryConfig cfg = *ssh_cfg_;
  // The change is made to a copy, so the factory's own pool settings stay as configured while the
  // probe runs without pooling.
  cfg.pool_disabled = true;
  return executor::ssh::SSHProbeHome(ctx, cfg, ssh_dialer_, username, key);
}

// The demands grow with the mode: none for an empty mode or logical_multi_user, a factory for
// current_user, also UID 0 for linux_user, and a reachable target for ssh_user. An unknown mode
// gets no factory in Setup and so fails at the null check.
Status ExecutorBackend::StartupSelfCheck() const {
  if (mode_.empty() || mode_ == config::kModeLogicalMultiUser) return {};
  if (factory_ == nullptr) {
    return Fail(SelfCheckError(fmt::format(
        "workdir mode {} requires an executor backend, but it could not be initialised (see "
        "earlier log lines)",
        Quote(mode_))));
  }
  if (mode_ == config::kModeLinuxUser) {
    const uid_t euid = effective_uid_();
    if (euid != 0) {
      return Fail(SelfCheckError(fmt::format(
          "workdir mode {} requires the worker process to run as UID 0 (got euid={}); the "
          "subprocess cannot drop privileges otherwise",
          Quote(mode_), euid)));
    }
    Log()->Infow("linux_user startup self-check passed", "component", "worker", "host_os", "linux",
                 "controller_euid", static_cast<int64_t>(euid));
  } else if (mode_ == config::kModeSSHUser) {
    const std::string& host = config_->workdir.ssh.host;
    // A port below 1 means the standard SSH port: 0 gives 22, while 2222 stays.
    const int port =
        config_->workdir.ssh.port < 1 ? 22 : static_cast<int>(config_->workdir.ssh.port);
    // Only a TCP connection is tried. Host key and login are not looked at, as they need a user's
    // key and none is at hand at startup.
    if (Status reached = DialTCP(host, port, seconds(10)); !reached) {
      return Fail(
          SelfCheckError(fmt::format("workdir mode {} cannot reach the SSH target {}:{}: {}",
                                     Quote(mode_), host, port, reached.error().message()),
                         {reached.error()}));
    }
    Log()->Infow("ssh_user startup self-check passed", "component", "worker", "ssh_target",
                 executor::ssh::DialAddress(host, port));
  }
  return {};
}

Result<std::pair<executor::Delegation, std::string>> ExecutorBackend::BuildDelegation(
    const Context& ctx, const TaskUser& user) {
  executor::Delegation d;
  d.id = user.id;
  d.platform_user_id = user.user_id;
  d.linux_username = user.linux_username;
  std::string key;
  // Other modes return an empty key and leave the SSH fields of the delegation unset. The key is
  // returned beside the delegation, so it never becomes part of the policy request.
  if (mode_ == config::kModeSSHUser) {
    // This may have to ask the remote host for the user's home through the probe given to ssh_, so
    // it can take network time and can fail.
    Result<SSHDelegationPart> ssh = ssh_->HomeDelegation(
        ctx, user.user_id, user.ssh_username, user.ssh_key_fingerprint, user.ssh_private_key);
    if (!ssh) return Fail(Error::Wrap("resolve ssh delegation", ssh.error()));
    d.ssh_username = std::move(ssh->username);
    d.ssh_home = std::move(ssh->home);
    key = std::move(ssh->key);
  }
  return std::pair{std::move(d), std::move(key)};
}

Result<executor::Policy> ExecutorBackend::ResolvePolicy(const Context& ctx,
                                                        const executor::Delegation& d) const {
  // policy_ is set only when Setup built a factory, so callers must test enabled() first.
  KV_ASSIGN_OR_RETURN(executor::Policy policy, policy_->Resolve(ctx, d));
  // A task may not act as a system account any more than a work-directory
  // request may.
  if (mode_ == config::kModeLinuxUser && policy.principal.uid < min_linux_uid_) {
    // The bound itself is allowed: with a minimum of 1000, UID 1000 passes and 999 ends here.
    return Fail(fmt::format("linux user {} has UID {}, below the minimum {} allowed for delegation",
                            Quote(policy.principal.username), policy.principal.uid,
                            min_linux_uid_));
  }
  return policy;
}

Result<std::optional<ExecutorBackend::ResolvedPolicy>> ExecutorBackend::ResolveTaskPolicy(
    const Context& ctx, const TaskUser& user) {
  // An empty optional is a success and says that this mode starts no executor; failures come back
  // as errors, so callers can tell the two apart.
  if (!enabled()) return std::optional<ResolvedPolicy>();
  KV_ASSIGN_OR_RETURN(auto delegation, BuildDelegation(ctx, user));
  Result<executor::Policy> policy = ResolvePolicy(ctx, delegation.first);
  if (!policy) return Fail(Error::Wrap("resolve executor policy", policy.error()));
  return std::optional<ResolvedPolicy>(ResolvedPolicy{std::move(*policy), delegation.second});
}

Result<RunningExecutor> ExecutorBackend::StartTaskExecutor(
    const Context& ctx, const TaskUser& user, const std::optional<ResolvedPolicy>& policy,
    const executor::HandlerConfig& handler_cfg) {
  // Accepts the empty policy of a disabled backend as it comes from ResolveTaskPolicy and answers
  // with a RunningExecutor that holds nothing. Callers therefore check has_executor() before use.
  if (!policy || factory_ == nullptr) return RunningExecutor();
  executor::Spec spec;
  spec.id = user.id;
  spec.kind = "pipeline";
  spec.policy = policy->policy;
  spec.started_at = Time::Now();
  spec.handler_cfg = handler_cfg;
  spec.ssh_key = policy->ssh_key;
  Result<std::unique_ptr<executor::Executor>> started = factory_->Start(ctx, spec);
  if (!started) return Fail(Error::Wrap("executor start", started.error()));
  // Ownership becomes shared because the call surfaces given out later hold the executor as well.
  // The id serves as the label in the log when closing fails.
  return RunningExecutor(std::shared_ptr<executor::Executor>(std::move(*started)), policy->policy,
                         user.id);
}

Result<RunningExecutor> ExecutorBackend::StartTask(
    const Context& ctx, const TaskUser& user,
    const std::function<Result<executor::HandlerConfig>(const executor::Policy&)>& handler_cfg) {
  // The policy comes first because the handler configuration is made from it. Without a policy the
  // function is not called at all.
  KV_ASSIGN_OR_RETURN(std::optional<ResolvedPolicy> policy, ResolveTaskPolicy(ctx, user));
  if (!policy) return RunningExecutor();
  KV_ASSIGN_OR_RETURN(executor::HandlerConfig cfg, handler_cfg(policy->policy));
  return StartTaskExecutor(ctx, user, policy, cfg);
}

Result<RunningExecutor> ExecutorBackend::StartWorkdirExecutor(
    const Context& ctx, const pb::WorkdirRequest* request, std::string_view kind,
    const WorkdirHandlerConfigFunc& handler_cfg) {
  // Tested before the request, so a disabled backend answers a null request with an empty executor
  // and not with an error.
  if (!enabled()) return RunningExecutor();
  if (request == nullptr) return Fail("nil workdir request");
  const TaskUser user = TaskUser::FromWorkdirRequest(*request);
  KV_ASSIGN_OR_RETURN(auto delegation, BuildDelegation(ctx, user));
  Result<executor::Policy> policy = ResolvePolicy(ctx, delegation.first);
  if (!policy) return Fail(Error::Wrap("resolve workdir executor policy", policy.error()));
  // Written before the start, so the expected identity is in the log even when the start fails.
  // The SSH key is left out.
  Log()->Infow("workdir executor policy resolved", "component", "worker", "request_id",
               request->request_id(), "user_id", request->user_id(), "linux_username",
               request->linux_username(), "backend", policy->backend, "expected_uid",
               static_cast<int64_t>(policy->principal.uid), "expected_gid",
               static_cast<int64_t>(policy->principal.gid), "expected_home",
               policy->principal.home_dir, "expected_workdir", policy->workdir);
  executor::HandlerConfig cfg;
  // The policy's home directory is the root in both cases; a given function also sees the request
  // and may refuse it with an error, which ends the start.
  if (handler_cfg) {
    KV_ASSIGN_OR_RETURN(cfg, handler_cfg(*request, policy->home_dir));
  } else {
    cfg = BasicHandlerConfig(config_ ? &*config_ : nullptr, policy->home_dir);
  }
  executor::Spec spec;
  spec.id = request->request_id();
  spec.kind = std::string(kind);
  spec.policy = *policy;
  spec.started_at = Time::Now();
  spec.handler_cfg = std::move(cfg);
  // The key goes to the factory next to the policy; it is empty outside ssh_user mode.
  spec.ssh_key = delegation.second;
  Result<std::unique_ptr<executor::Executor>> started = factory_->Start(ctx, spec);
  if (!started) return Fail(Error::Wrap("workdir executor start", started.error()));
  return RunningExecutor(std::shared_ptr<executor::Executor>(std::move(*started)), *policy,
                         request->request_id());
}

workdir::SSHHomeFunc ExecutorBackend::WorkdirSSHHome() {
  // The returned function uses `this`, so the backend must outlive it. It asks the same ssh_
  // object as BuildDelegation and keeps only the home from the answer, dropping the username and
  // key.
  return [this](const Context& ctx, const workdir::RequestIdentity& r) -> Result<std::string> {
    KV_ASSIGN_OR_RETURN(SSHDelegationPart part,
                        ssh_->HomeDelegation(ctx, r.user_id, r.ssh_username, r.ssh_key_fingerprint,
                                             r.ssh_private_key));
    return std::move(part.home);
  };
}

workdir::ExecutorStarter ExecutorBackend::WorkdirExecutorStarter(
    WorkdirHandlerConfigFunc handler_cfg) {
  // Owns its copy of handler_cfg but only refers to the backend, which must outlive the starter.
  return [this, handler_cfg = std::move(handler_cfg)](
             const Context& ctx,
             const pb::WorkdirRequest& request) -> Result<std::optional<workdir::StartedExecutor>> {
    KV_ASSIGN_OR_RETURN(RunningExecutor started,
                        StartWorkdirExecutor(ctx, &request, executor::kKindWorkdir, handler_cfg));
    // An empty optional, not an error, tells the caller that no executor was started for this
    // request.
    if (!started.has_executor()) return std::optional<workdir::StartedExecutor>();
    // RunningExecutor can be moved but not copied, so the close function holds it through a shared
    // pointer. If that function is dropped without being called, the last reference destroys the
    // RunningExecutor, which closes the executor.
    auto held = std::make_shared<RunningExecutor>(std::move(started));
    return std::optional<workdir::StartedExecutor>(workdir::StartedExecutor{
        held->operations(), [held](const Context& close_ctx) { (void)held->Close(close_ctx); }});
  };
}

}  // namespace korvanth::worker::taskexec

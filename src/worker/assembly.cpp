/*
 * Wires the worker's platform services together and connects them to the platform link and to each
 * task. The constructor builds the services in dependency order and joins them by callbacks that
 * look up the link when they are called, since it is set separately and may be absent. LinkSide
 * forwards incoming platform messages to the service concerned, while the task manager calls
 * RunTask, which gives the pipeline runner a TaskSide for that one run. Outgoing messages leave
 * through the audit outbox's sender or directly through the current link. The destructor takes
 * tasks down before what they use.
 */
#include "worker/assembly.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "setup/executor_ops.h"
#include "skills/registry.h"
#include "util/filepath.h"
#include "util/logging/process_log.h"
#include "util/logging/slog.h"
#include "worker/conn/outbound.h"
#include "worker/daemon/paths.h"
#include "worker/heartbeat/heartbeat.h"
#include "worker/heartbeat/remote_skills.h"
#include "worker/hooks/hook_executor.h"
#include "worker/hooks/hook_integrity.h"
#include "worker/hpcjobs/runtime.h"
#include "worker/hpctools/submit_tool.h"
#include "worker/hpctools/wait_tool.h"
#include "worker/link_cycle.h"
#include "worker/llm/client.h"
#include "worker/reliability/capability.h"
#include "worker/runs/validate.h"
#include "worker/taskexec/executors.h"
#include "worker/taskexec/state_fs.h"
#include "worker/taskreview/cluster_snapshot.h"
#include "worker/taskreview/reviewers.h"
#include "worker/taskreview/tool_audit.h"
#include "worker/taskrun/runner.h"
#include "worker/tasks/nudge.h"
#include "worker/worker.h"

namespace korvanth::worker {

namespace v1 = ::worker::v1;

namespace {

// Copies the configuration into an object the services share, so that their callbacks and options
// do not depend on the worker's own pointer. A worker without a configuration gives null, which
// the users of config_ have to expect.
std::shared_ptr<const config::Config> SharedConfig(const Worker& worker) {
  if (worker.config() == nullptr) return nullptr;
  return std::make_shared<const config::Config>(*worker.config());
}

// What a work-directory request must never reach, even inside a user's
// work directory: the worker's own credentials, configuration and records.
// The data root itself holds the work directories, so it is not listed.
//
// The list follows what the process reads and writes: the configuration
// file it was started with and both files the default lookup reads (the
// model key is in them), the certificates, the logs of the worker and its
// daemon (every user's requests), the daemon's socket, pid, statistics and
// exit record, the tunnel's socket directory, and the records below the data
// directory.
std::vector<std::string> HiddenPaths(const Worker& worker) {
  const std::string home = config::KorvanthHome();
  // Entries may be empty or repeated while the list is being built; the loop at the end drops
  // both, so a new path can simply be appended.
  std::vector<std::string> paths = {worker.certs_dir()};
  if (!worker.config_file().empty()) paths.push_back(worker.config_file());
  for (const char* name : {"config.json", "korvanth.yaml"}) {
    paths.push_back(filepath::Join({home, name}));
  }
  std::vector<std::string> logs = {daemon::WorkerLogPath()};
  if (auto path = util::logging::LogFilePath("worker")) logs.push_back(*path);
  // The directory of each log is hidden and not just the file, so whatever else lies beside the
  // log is covered too. For /x/logs/worker.log the entry is /x/logs.
  for (const std::string& log : logs) paths.push_back(filepath::Dir(log));
  for (const std::string& file : {daemon::SocketPath(), daemon::PIDFilePath(), daemon::StatsPath(),
                                  daemon::ExitReasonPath(), filepath::Join({home, "run"})}) {
    paths.push_back(file);
  }
  // These records exist only below a data directory; without one there is nothing to join the
  // names to.
  if (!worker.data_dir().empty()) {
    for (const char* name : {"jobs", "outbox", "ssh_known_hosts"}) {
      paths.push_back(filepath::Join({worker.data_dir(), name}));
    }
  }
  // Empty entries are skipped before cleaning. Cleaning comes before the comparison, so that two
  // spellings of one path count as the same entry, and the linear search keeps the order in which
  // paths were first added.
  std::vector<std::string> unique;
  for (std::string& p : paths) {
    if (p.empty()) continue;
    p = filepath::Clean(p);
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  }
  return unique;
}

// The directories directly below `dir` (links are not followed).
std::vector<std::string> TrashSweepSubdirs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw on file system errors: a missing or unreadable directory
  // gives an empty list, and an error halfway ends the loop with the names found so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status describes the entry itself and not its target, so a link that points to a
    // directory is left out. An entry whose type cannot be read is left out as well.
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      out.push_back(it->path().filename().string());
    }
  }
  return out;
}

// The removals a stopped worker left unfinished go on: every entry of the
// users' trash below the data root, staged deletes (.trash/<W>/<entry>) and
// run cleanups (runs/<project>/.trash/<run>), is removed again, each on the
// remover's own thread. The remover never follows a link.
void ResumeLeftTrash(workdir::TrashRemover& trash, const std::string& data_root) {
  // Without a data root the joined paths would not lie below any known directory, so nothing is
  // swept.
  if (data_root.empty()) return;
  const std::string users = filepath::Join({data_root, "users"});
  for (const std::string& user : TrashSweepSubdirs(users)) {
    const std::string workdir = filepath::Join({users, user});
    // Entries are collected for the whole user before the first removal starts, so the removers do
    // not change directories that are still being listed. With data root /d, the entry
    // /d/users/u/.trash/w/e is kept as .trash/w/e, relative to the work directory /d/users/u.
    std::vector<std::string> left;
    for (const std::string& w : TrashSweepSubdirs(filepath::Join({workdir, ".trash"}))) {
      std::error_code ec;
      // A staged entry may be a plain file as well as a directory, so this level is listed
      // directly and not through TrashSweepSubdirs, which returns directories only.
      for (std::filesystem::directory_iterator it(filepath::Join({workdir, ".trash", w}), ec), end;
           !ec && it != end; it.increment(ec)) {
        left.push_back(filepath::Join({".trash", w, it->path().filename().string()}));
      }
    }
    for (const std::string& project : TrashSweepSubdirs(filepath::Join({workdir, "runs"}))) {
      std::error_code ec;
      for (std::filesystem::directory_iterator
               it(filepath::Join({workdir, "runs", project, ".trash"}), ec),
           end;
           !ec && it != end; it.increment(ec)) {
        left.push_back(filepath::Join({"runs", project, ".trash", it->path().filename().string()}));
      }
    }
    for (const std::string& rel : left) trash.Start("trash-resume", workdir, "", rel);
  }
}

}  // namespace

// The platform services as their link sees them: the registration is the
// reliability statements', the platform's messages go to the task table, the
// work-directory service, the audit outbox, the quota broker and the
// cluster snapshot, and each connection's client and registration are
// followed here.
class PlatformServices::LinkSide final : public conn::Registrar,
                                         public conn::LinkObserver,
                                         public conn::TaskSink,
                                         public conn::WorkdirSink,
                                         public conn::AuditSink,
                                         public conn::ClusterSink {
 public:
  // Holds only a reference: the services own this object and must outlive the link's use of it.
  explicit LinkSide(PlatformServices& services) : s_(services) {}

  // Registrar.
  std::string PrepareSession() override {
    return s_.reliability_->PrepareCapabilityRegistrationSession();
  }
  Result<conn::ReliabilityRegistration> Registration() override {
    return s_.reliability_->Registration();
  }
  Result<std::string> Sign(v1::WorkerRegistration& reg) override {
    return s_.reliability_->SignRegistration(reg);
  }
  void Accepted(std::string fingerprint) override {
    s_.reliability_->NoteRegistrationAccepted(std::move(fingerprint));
  }
  void OnStateAttestationRequest(const v1::StateAttestationRequest& request) override {
    s_.reliability_->HandleStateAttestationRequest(
        &request,
        [this](const v1::ControlWorkerMessage& message) { return s_.SendControl(message); });
  }

  // LinkObserver.
  void Connected(std::shared_ptr<v1::WorkerService::Stub> client) override {
    {
      // The lock covers only the assignment of the stub. TaskSkills copies the stub under the same
      // lock from the task side, so a reconnect can replace it while tasks are being set up.
      std::lock_guard lock(s_.mu_);
      s_.stub_ = client;
    }
    // A platform-sourced worker reaches its model through the gateway of
    // the connection.
    if (s_.worker_.llm_source() == LLMSource::kPlatform) {
      // The client may be moved here because stub_ already holds its own share. Each new
      // connection installs a new model client, as the previous one was bound to the stub of an
      // earlier connection.
      s_.worker_.SetPlatformLLM(std::make_shared<llm::PlatformLLMClient>(std::move(client)));
    }
  }
  void Registered(bool first) override { s_.OnRegistered(first); }

  // TaskSink.
  void OnTaskDispatch(const v1::TaskDispatch& dispatch) override {
    s_.tasks_->HandleTaskDispatch(dispatch);
  }
  void OnTaskControl(const v1::TaskControl& control) override {
    s_.tasks_->HandleTaskControl(control);
  }
  void OnEnvironmentPromptRequest(const v1::EnvironmentPromptRequest& request) override {
    s_.tasks_->HandleEnvironmentPromptRequest(request);
  }
  void OnHumanNudge(const v1::HumanNudge& nudge) override { s_.tasks_->HandleHumanNudge(nudge); }
  int ActiveTasks() const override { return s_.tasks_->ActiveTasks(); }

  // WorkdirSink.
  void OnWorkdirRequest(conn::Route route, const v1::WorkdirRequest& request) override {
    // The message arrives by const reference, so a shared copy is made that can outlive this call.
    // The route travels through the service as an int and is cast back to conn::Route when the
    // reply is published.
    s_.workdir_->Dispatch(static_cast<int>(route), std::make_shared<v1::WorkdirRequest>(request));
  }
  void OnJobStatusQuery(conn::Route route, const v1::JobStatusQuery& query) override {
    s_.workdir_->StatusQuery(static_cast<int>(route), query);
  }
  void OnAsyncJobCancel(const v1::AsyncJobCancel& cancel) override {
    s_.workdir_->Cancel(cancel.job_id(), cancel.user_id());
  }

  // AuditSink.
  void OnAuditSyncAck(const std::string& event_id) override { s_.outbox_->Acknowledge(event_id); }

  // ClusterSink.
  void OnJobQuotaResponse(const v1::JobQuotaResponse& response) override {
    s_.quota_->HandleJobQuotaResponse(response);
  }
  void OnClusterSnapshotRequest(const v1::ClusterSnapshotRequest& request) override {
    taskreview::ClusterSnapshotSource source;
    auto runtime = s_.worker_.SchedulerRuntime();
    // A scheduler runtime that could not be set up does not end the request here: its error is put
    // into the source in place of the backend, and the request is still handled.
    if (!*runtime) {
      source.runtime_error = runtime->error();
    } else {
      source.backend = (*runtime)->backend;
    }
    source.sandbox = s_.sandbox_;
    source.data_root = s_.worker_.data_root();
    conn::Link* link = s_.link_.load();
    // Without a link there is neither a connection context to run under nor a way to answer, so
    // the request is dropped.
    if (link == nullptr) return;
    taskreview::HandleClusterSnapshotRequest(
        link->ConnectionContext(), &request, source,
        [this](v1::ControlWorkerMessage message) { return s_.SendControl(message); });
  }

 private:
  PlatformServices& s_;
};

// The order of construction matters. Callbacks may name members that are created further down,
// such as tasks_ in the plan revision check, because they read the member only when called; they
// must therefore not be called before that member is set. Messages sent before SetLink fail with
// "worker link not ready".
PlatformServices::PlatformServices(Worker& worker)
    : worker_(worker), config_(SharedConfig(worker)) {
  // sandbox_ stays null when the configuration has no sandbox section, and its users receive that
  // null.
  if (config_ != nullptr && config_->sandbox) {
    sandbox_ = std::make_shared<const sandbox::Config>(*config_->sandbox);
  }
  outbox_ = std::make_unique<heartbeat::AuditOutbox>(
      worker.data_dir(), [this](v1::WorkerMessage m) { return Route(std::move(m)); });
  // A call the last process started and never ended (it was killed) is
  // closed now; its record goes out with the next replay.
  if (auto closed = outbox_->CloseOpenInvocations(); !closed) {
    // The worker still starts when this step fails; the failure is only logged.
    slog::Warn("closing interrupted tool invocations failed", "error", closed.error().message());
  } else if (*closed > 0) {
    slog::Info("closed interrupted tool invocations", "count", *closed);
  }

  reliability::Reliability::Options rel;
  rel.worker_id = [&worker] { return worker.id(); };
  rel.certs_dir = worker.certs_dir();
  rel.config = config_;
  rel.scheduler_runtime = worker.SchedulerRuntime();
  // The names the document lists rest on the same probes as the document.
  rel.capabilities = [&worker, this] { return EnvCapabilities(worker, &reliability_->probes()); };
  rel.workdir_root = worker.data_root();
  // Passed on to the link that is current at the time of the failure; without a link the report is
  // dropped.
  rel.note_connection_failure = [this](const Error& err) {
    if (conn::Link* link = link_.load()) link->NoteConnectionFailure(err);
  };
  // The capabilities callback above reads reliability_ itself, which is assigned only after this
  // constructor call has returned. Reliability must therefore not call it while it is being
  // constructed.
  reliability_ = std::make_unique<reliability::Reliability>(std::move(rel));

  workdir::WorkdirServer::Options wd;
  wd.service.config = config_;
  wd.service.resolver.lifetime = worker.context();
  // Without an executor backend the policy resolver, the SSH home and the starter keep their
  // defaults. The pointer is borrowed from the worker.
  if (taskexec::ExecutorBackend* executors = worker.executors()) {
    wd.service.resolver.policy = executors->policy_resolver();
    wd.service.resolver.ssh_home = executors->WorkdirSSHHome();
    wd.service.start_executor = executors->WorkdirExecutorStarter();
  }
  // Both checks are captureless adapters: the service hands over the request by reference, and the
  // validators in runs take a pointer.
  wd.service.run_cleanup.cleanup_target = [](std::string_view root,
                                             const v1::WorkdirDeleteFile& request) {
    return runs::ValidateRunWorkdirCleanupTarget(root, &request);
  };
  wd.service.run_cleanup.trash_target = [](std::string_view root, std::string_view trash,
                                           const v1::WorkdirDeleteFile& request) {
    return runs::ValidateRunWorkdirTrashTarget(root, trash, &request);
  };
  wd.service.reviewer_client = [&worker] { return worker.ProviderClient(); };
  wd.service.hidden_paths = HiddenPaths(worker);
  wd.service.lifetime = worker.context();
  wd.store = worker.job_store();
  // Shared by both kinds of reply below. A reply has no caller that could take an error, so a
  // failed publish ends in a log line, with `what` as its message. The lambda is copied into each
  // callback and holds only `this`.
  auto publish = [this](int route, v1::WorkerMessage message, std::string_view what) {
    Status sent =
        Publish(conn::NewWorkerMessageOutbound(&message, static_cast<conn::Route>(route)));
    if (!sent) {
      slog::Warn(what, "component", "worker", "error", sent.error().message());
    }
  };
  wd.reply = [publish](int route, v1::WorkdirResponse response) {
    v1::WorkerMessage m;
    *m.mutable_workdir_response() = std::move(response);
    publish(route, std::move(m), "failed to publish workdir response");
  };
  wd.status_reply = [publish](int route, v1::JobStatusResponse response) {
    v1::WorkerMessage m;
    *m.mutable_job_status_response() = std::move(response);
    publish(route, std::move(m), "failed to publish job status response");
  };
  // tasks_ does not exist yet at this point and is looked up on each call. The string_view is
  // copied because the task manager takes a string.
  wd.service.plan_revision = [this](std::string_view task_id, int64_t revision) {
    return tasks_->EnsureExecutionPlanRevision(std::string(task_id), revision);
  };
  workdir_ = std::make_unique<workdir::WorkdirServer>(std::move(wd));
  // What an earlier process left running can never finish now.
  workdir_->Recover();
  // Uses the remover owned by the service just built, so this cannot move above the creation of
  // workdir_.
  ResumeLeftTrash(workdir_->service().trash(), worker.data_root());
  workdir_->StartCleanupLoop(worker.context());

  // Copied into both the quota broker and the preflight reviews. It looks up the link on each
  // call, so both keep working across a change of link.
  auto control_send = [this](const v1::ControlWorkerMessage& message) {
    return SendControl(message);
  };
  const config::Config* cfg = worker.config();
  // Without a configuration the fail-closed setting is false.
  quota_ = std::make_unique<hpctools::JobQuotaBroker>(control_send,
                                                      cfg != nullptr && cfg->hpc.quota_fail_closed);
  preflight::PreflightReviews::Options po;
  po.deps.config = config_;
  po.deps.reliability = reliability_.get();
  po.deps.executors = worker.executors();
  po.deps.model_client = [&worker] { return worker.ProviderClient(); };
  // Preflight work is bound to the connection when there is a link, and otherwise to the worker's
  // lifetime. The choice is made on each call, so the answer changes once SetLink has run.
  po.connection_context = [this, &worker] {
    conn::Link* link = link_.load();
    return link != nullptr ? link->ConnectionContext() : worker.context();
  };
  po.send = control_send;
  preflights_ = std::make_unique<preflight::PreflightReviews>(std::move(po));

  tasks::TaskManagerOptions to;
  // Task messages take the outbox's sender, whereas the control messages below are published
  // straight to the link in reliable mode and return an error when there is no link.
  to.send = outbox_->Sender();
  to.send_control = [this](std::string msg_type, v1::ControlWorkerMessage message) {
    return Publish(
        conn::NewControlOutbound(std::move(msg_type), conn::DeliveryMode::kReliable, "", &message));
  };
  to.worker_context = worker.context();
  to.scheduler = &worker.scheduler();
  // Runs come back into this object through RunTask, which uses nearly all the other members. This
  // is why the destructor ends the tasks before anything else.
  to.runner = [this](const Context& ctx, tasks::TaskRunInput& input) {
    return RunTask(ctx, input);
  };
  if (worker.config() != nullptr) to.workspace_dir = worker.config()->WorkspacePath();
  to.preflight_review = [this](const v1::TaskDispatch& d) { preflights_->HandleDispatch(&d); };
  to.cancel_preflight_review = [this](const std::string& task_id) {
    return preflights_->Cancel(task_id);
  };
  to.job_telemetry = [this](const std::string& run_id, const std::string& stage) {
    return telemetry_.Metadata(run_id, stage);
  };
  tasks_ = std::make_unique<tasks::TaskManager>(std::move(to));

  // The replay thread starts last, when the outbox and the other services exist. It holds its own
  // copy of the worker's context, on which the loop runs.
  std::lock_guard lock(mu_);
  replay_ = std::jthread([this, ctx = worker.context()] { outbox_->RunReplayLoop(ctx); });
}

PlatformServices::~PlatformServices() {
  // Tasks go first: they use everything else here.
  if (tasks_ != nullptr) {
    // Cancelling comes before the reset, so that running tasks are told to stop before their
    // manager is destroyed.
    tasks_->CancelAll();
    tasks_.reset();
  }
  preflights_.reset();
  {
    std::lock_guard lock(mu_);
    if (replay_.joinable()) replay_.request_stop();
  }
  // The threads watch contexts that end with the worker or the connection;
  // joining them here waits for that.
  if (heartbeat_.joinable()) heartbeat_.join();
  if (replay_.joinable()) replay_.join();
  // Released after the tasks, because a task's side asks this service for run homes, command masks
  // and hidden paths.
  workdir_.reset();
}

// Gives the host six roles that are all played by one LinkSide, created on the first call and
// reused afterwards. The host gets plain pointers and no ownership, so it must not use them after
// these services are destroyed.
void PlatformServices::Attach(conn::Host& host) {
  if (link_side_ == nullptr) link_side_ = std::make_unique<LinkSide>(*this);
  host.registrar = link_side_.get();
  host.observer = link_side_.get();
  host.tasks = link_side_.get();
  host.workdir = link_side_.get();
  host.audit = link_side_.get();
  host.cluster = link_side_.get();
}

// The link is not owned. Storing null puts the senders back into the "not ready" state. Whoever
// sets a link must keep it alive while callbacks may still use it, since they work on the plain
// pointer after loading it.
void PlatformServices::SetLink(conn::Link* link) { link_.store(link); }

Status PlatformServices::SendControl(const v1::ControlWorkerMessage& message) const {
  // Loaded once into a local, so the null check and the call see the same link even if SetLink
  // runs in between.
  conn::Link* link = link_.load();
  if (link == nullptr) return Fail("worker link not ready");
  return link->SendControlMessage(message);
}

Status PlatformServices::Publish(const Result<conn::OutboundItemPtr>& item) const {
  // Takes the result of building a message, so callers can pass the builder's return value
  // straight in; a build error comes back as the status before the link is looked at.
  if (!item) return Fail(item.error());
  conn::Link* link = link_.load();
  if (link == nullptr) return Fail("worker link not ready");
  return link->outbound().Publish(*item);
}

Status PlatformServices::Route(v1::WorkerMessage message) const {
  conn::Link* link = link_.load();
  if (link == nullptr) return Fail("worker link not ready");
  return link->Send(message);
}

runs::OutboundSender PlatformServices::Sender() const { return outbox_->Sender(); }

std::shared_ptr<skills::Provider> PlatformServices::TaskSkills(
    const std::vector<std::string>& skill_ids) const {
  // The stub is copied under the lock and used outside it, so a reconnect is not held up while the
  // providers are built. The copy also keeps the stub alive if the connection is replaced
  // meanwhile.
  std::shared_ptr<v1::WorkerService::Stub> stub;
  {
    std::lock_guard lock(mu_);
    stub = stub_;
  }
  std::vector<std::shared_ptr<skills::Provider>> chain;
  // The platform's provider goes in front of the local one, limited to the dispatch's skill ids.
  // With neither present the result is null and not an empty composite.
  if (stub != nullptr) chain.push_back(heartbeat::NewRemoteSkillProvider(stub, skill_ids));
  if (worker_.local_skill_provider() != nullptr) chain.push_back(worker_.local_skill_provider());
  if (chain.empty()) return nullptr;
  return std::make_shared<skills::CompositeProvider>(std::move(chain));
}

void PlatformServices::OnRegistered(bool) {
  // The flag for a first registration is ignored: replay and heartbeat are started again on every
  // registration.
  conn::Link* link = link_.load();
  if (link == nullptr) return;
  // Records stored while the platform was out of reach go out first.
  if (Status replayed = outbox_->Replay(); !replayed) {
    // A failed replay does not hold back the heartbeat.
    slog::Warn("audit outbox replay failed", "component", "worker", "error",
               replayed.error().message());
  }
  heartbeat::Sources sources;
  sources.scheduler = [this] {
    const TaskSchedulerSnapshot s = worker_.scheduler().Snapshot();
    return heartbeat::SchedulerCounts{.running = s.running, .available = s.available};
  };
  // Captures the plain link pointer, so the link must live until the heartbeat thread has been
  // joined.
  sources.last_event_ack_ms = [link] { return link->last_event_ack_ms(); };
  sources.active_tasks = [this] {
    std::vector<platform::ActiveTask> out;
    for (const tasks::ActiveTaskSnapshot& t : tasks_->ActiveTaskSnapshots()) {
      out.push_back({.task_id = t.task_id,
                     .run_id = t.run_id,
                     .user_id = t.user_id,
                     .started_at = t.started_at,
                     .running = t.duration,
                     .cancel_requested_at = t.cancel_requested_at});
    }
    return out;
  };
  sources.send = [this](v1::WorkerMessage m) { return Route(std::move(m)); };
  // mu_ stays held while the old heartbeat is joined, so that thread must not need mu_ to finish.
  // The join also relies on the earlier connection's context having ended; otherwise registration
  // would block here.
  std::lock_guard lock(mu_);
  // The previous connection's beat ended with its connection.
  if (heartbeat_.joinable()) heartbeat_.join();
  // The thread owns its context copy and the moved sources, so it needs nothing from this stack
  // frame after the function returns.
  heartbeat_ = std::jthread([ctx = link->ConnectionContext(), sources = std::move(sources)] {
    heartbeat::HeartbeatLoop(ctx, sources);
  });
}

// Only asks running work to stop. Joining the threads and releasing the services is left to the
// destructor.
void PlatformServices::Shutdown() {
  if (tasks_ != nullptr) tasks_->CancelAll();
  if (workdir_ != nullptr) workdir_->CancelAll();
}

// The platform services as one task's run sees them: the task's record on
// the task thread, the executors of its user, the grant, the verified hooks
// and the reviewers, and the batch-job side with its telemetry and tools.
// Made on the task's thread and kept until its run has returned.
class PlatformServices::TaskSide final : public taskrun::TaskPlatform,
                                         public taskrun::TaskAccount,
                                         public taskrun::TaskSafeguards,
                                         public taskrun::TaskJobs {
 public:
  // The context, the dispatch and the host are kept as references, so this object must not outlive
  // the input of the run. The nudge and pause queues are obtained here, before the pipeline
  // starts, and are then the same ones for the whole run.
  TaskSide(PlatformServices& services, const Context& ctx, tasks::TaskRunInput& input,
           std::shared_ptr<core::providers::Client> client)
      : services_(services),
        ctx_(ctx),
        dispatch_(input.dispatch),
        host_(input.host),
        task_id_(input.task_id),
        executors_(services.worker_.executors()),
        client_(std::move(client)),
        nudges_(host_.InstallNudgeQueue(task_id_)),
        pause_requests_(host_.TaskPauseRequests(task_id_)),
        runtime_(services.worker_.SchedulerRuntime()) {}

  const std::shared_ptr<core::providers::Client>& provider_client() const { return client_; }

  // The task's outcome from what the run returned and reported.
  tasks::TaskOutcome Outcome(const Status& ran) const {
    // Three cases are told apart. A failed status means the run itself could not be carried out.
    // With a reported result the task ended, and it carries an error only if success was false:
    // {false, "x", "s"} becomes session "s" with run error "x". A good status without a report
    // becomes a cancelled end.
    if (!ran) return tasks::TaskOutcome::Failed(ran.error());
    tasks::RunEnd end;
    if (reported_) {
      end.session_id = reported_->session_id;
      if (!reported_->success) end.run_error = Error(reported_->error);
    } else {
      // No result from the runner: a pause or cancel control stopped the run
      // and its state was saved.
      end.run_error = Error(pipeline::ErrPipelineCancelled);
    }
    return tasks::TaskOutcome::Ended(std::move(end));
  }

  runs::OutboundSender Sender() override { return services_.outbox_->Sender(); }
  void SendStatusUpdate(std::string_view task, std::string_view run, std::string_view status,
                        std::string_view stage, std::string_view message,
                        const std::map<std::string, std::string>& metadata) override {
    host_.SendStatusUpdate(std::string(task), std::string(run), std::string(status),
                           std::string(stage), std::string(message), metadata);
  }
  // The manager sends the one result of the task; the runner's says how it
  // ended.
  void SendResult(std::string_view, std::string_view, bool success, std::string_view error,
                  std::string_view session_id) override {
    // Nothing is sent here. The strings are copied because the views may not outlive the call, and
    // a later report replaces an earlier one, so Outcome sees the last.
    reported_ = Reported{success, std::string(error), std::string(session_id)};
  }
  Status EnsureExecutionPlanRevision(std::string_view task, int64_t revision) override {
    return host_.EnsureExecutionPlanRevision(std::string(task), revision);
  }
  // Nudges arrive on the queue the task record holds.
  std::shared_ptr<core::session::Hook> NewNudgeHook() override {
    // Every hook made here reads the same queue, the one installed when this object was
    // constructed.
    return std::make_shared<tasks::NudgeHook>(nudges_);
  }
  void SetPauseEpoch(int64_t epoch) override { host_.SetTaskPauseEpoch(task_id_, epoch); }
  std::shared_ptr<pipeline::PauseRequestQueue> PauseRequests() override { return pause_requests_; }

  Status CheckPolicy(const Context& c, const v1::TaskDispatch& d) override {
    // No executor backend means there is no policy to check, which counts as success. Otherwise
    // only success or failure matters here, and the resolved policy is discarded.
    if (executors_ == nullptr) return {};
    KV_RETURN_IF_ERROR(executors_->ResolveTaskPolicy(c, taskexec::TaskUser::FromDispatch(d)));
    return {};
  }
  // Without an executor policy a run lives in its user's own directory
  // below the data root (the one work-directory requests of that user
  // reach), never in the worker's home that every user would share. With
  // one, the run lives in the home of the account the executor runs as, so
  // its directories are known before that executor starts.
  std::string RunHome(std::string_view user, std::string_view linux_user) override {
    // The policy's home is used only if resolution succeeded and actually yielded a policy. In
    // every other case, a resolution error included, the work-directory service prepares the home;
    // CheckPolicy is the method that returns such an error.
    if (executors_ != nullptr) {
      auto policy =
          executors_->ResolveTaskPolicy(ctx_, taskexec::TaskUser::FromDispatch(dispatch_));
      if (policy && policy->has_value()) return (*policy)->policy.home_dir;
    }
    return services_.workdir_->service().PrepareRunHome(user, linux_user);
  }
  Result<std::optional<taskrun::TaskExecutorHandle>> StartExecutor(
      const Context& c, const v1::TaskDispatch& d, std::string_view run_workdir) override {
    // A successful but empty optional means that the run has no executor, which differs from an
    // error. The same answer is given below when the backend starts nothing for this user.
    if (executors_ == nullptr) return std::optional<taskrun::TaskExecutorHandle>{};
    const std::string root(run_workdir);
    const config::Config* cfg = services_.worker_.config();
    // An error from starting returns from this method at once. The callback holds `d` by
    // reference, so it must not be called after the dispatch is gone.
    KV_ASSIGN_OR_RETURN(
        taskexec::RunningExecutor running,
        executors_->StartTask(
            c, taskexec::TaskUser::FromDispatch(d),
            [cfg, root, &d](const executor::Policy&) -> Result<executor::HandlerConfig> {
              return taskexec::TaskHandlerConfig(cfg, d, root);
            }));
    if (!running.has_executor()) return std::optional<taskrun::TaskExecutorHandle>{};
    // The executor is moved into shared ownership so that `stop` can hold it: it lives at least as
    // long as that callback does. The result of closing is deliberately ignored.
    auto shared = std::make_shared<taskexec::RunningExecutor>(std::move(running));
    return std::optional<taskrun::TaskExecutorHandle>(taskrun::TaskExecutorHandle{
        .home_dir = shared->policy().home_dir,
        .operations = shared->operations(),
        .stop = [shared](const Context& stop_ctx) { (void)shared->Close(stop_ctx); },
    });
  }
  std::vector<std::string> CommandMasks(std::string_view run_home) override {
    return services_.workdir_->service().CommandMasks(run_home);
  }
  std::unique_ptr<pipeline::RunFilesystem> NewStateFilesystem(
      std::shared_ptr<executor::Operations> ops, std::string_view root) override {
    return taskexec::NewExecutorStateFS(std::move(ops), root);
  }

  Result<std::string> ValidateGrant(const v1::TaskDispatch& d) override {
    return services_.reliability_->ValidateRuntimePreflightGrant(&d);
  }
  Result<std::shared_ptr<pipeline::Pipeline>> MaterializePipeline(
      const Context& c, const v1::PipelineDefinition& definition, std::string_view run_workdir,
      sandbox::WorkdirDispatcher* dispatcher, std::string_view definition_digest,
      std::string_view approved_digest) override {
    return hooks::TranslatePipelineWithIntegrity(c, definition, run_workdir, dispatcher,
                                                 definition_digest, approved_digest);
  }
  Result<std::shared_ptr<const env::Resolver>> NewEnvResolver(const v1::TaskDispatch& d) override {
    return taskexec::BuildTaskEnvResolver(d, services_.worker_.config());
  }
  std::shared_ptr<sandbox::ExecReviewer> NewCommandReviewer(
      std::shared_ptr<sandbox::Executor> exec, std::shared_ptr<core::providers::Client> client,
      std::shared_ptr<executor::Operations> ops) override {
    // The reviewer is installed on `exec` and dies with it, so its tools
    // see the executor without owning it (owning would make a cycle that
    // keeps both alive for ever).
    std::shared_ptr<sandbox::Executor> unowned(std::shared_ptr<void>(), exec.get());
    // The reviewer reads what the task's user may read, not what the worker
    // may: with an executor its investigation runs as that user.
    taskreview::ReviewerOptions options;
    // Without executor operations the dispatcher in the options keeps its default.
    if (ops) options.dispatcher = setup::NewExecutorCommandDispatcher(ops);
    // `unowned` is built with the aliasing constructor from an empty shared_ptr: it points at the
    // executor but has no control block, so copying it never extends the executor's life.
    return review::NewSandboxAdapter(taskreview::NewTaskExecReviewer(
        std::move(unowned), review::DefaultExecRules(services_.sandbox_), std::move(client),
        std::move(options)));
  }
  std::shared_ptr<pipeline::HookExecutor> NewHookExecutor(
      std::shared_ptr<sandbox::Executor> local, std::shared_ptr<executor::Operations> ops,
      std::string_view approved_digest) override {
    return hooks::NewReviewedHookExecutor(std::move(local), std::move(ops), approved_digest);
  }
  taskrun::ToolAuditHooks NewToolAudit(const v1::TaskDispatch& d, pipeline::Run* run,
                                       const pipeline::StageControl* control) override;

  void RestoreFromRun(std::string_view run_id, const pipeline::HPCJobMap& jobs) override {
    services_.telemetry_.RestoreFromRun(run_id, jobs);
  }
  void ObserveJob(std::string_view run_id, std::string_view stage,
                  const sandbox::JobObservation& observation) override {
    services_.telemetry_.UpdateFromObservation(run_id, stage, observation);
  }
  std::map<std::string, std::string> ObservationMetadata(
      const sandbox::JobObservation& observation) override {
    // If no metadata can be made from the observation, the caller gets an empty map and no error.
    return hpctools::JobObservationMetadata(observation)
        .value_or(std::map<std::string, std::string>{});
  }
  void ClearTelemetry(std::string_view run_id) override { services_.telemetry_.ClearRun(run_id); }
  // The scripts of the task's jobs, made by the submit tool, are released
  // by the wait tool or once the syncer reports the job ended.
  void OnJobReport(const Context& c, const hpcjobs::HPCJobTracker& tracker,
                   const pipeline::HPCJobState& job) override {
    // generated_ is null until NewSubmitTool has run, so the release function receives a null
    // pointer for a job reported before that.
    hpctools::ReleaseEndedJobFiles(generated_.get(), c, tracker, job);
  }
  std::optional<core::tools::Tool> NewSubmitTool(const taskrun::HPCToolInputs& in) override;
  std::optional<core::tools::Tool> NewWaitTool(const taskrun::HPCToolInputs& in) override {
    // Hands over generated_ as it is now. NewSubmitTool has to run first, or the wait tool gets a
    // null pointer and does not share the submit tool's files.
    return hpctools::NewWaitHPCJobTool(in.tracker, in.syncer, generated_);
  }

 private:
  // What SendResult recorded, kept until Outcome turns it into the task's end.
  struct Reported {
    bool success = false;
    std::string error, session_id;
  };

  PlatformServices& services_;
  const Context& ctx_;
  const v1::TaskDispatch& dispatch_;
  tasks::TaskHost& host_;
  const std::string task_id_;
  taskexec::ExecutorBackend* const executors_;
  const std::shared_ptr<core::providers::Client> client_;
  const std::shared_ptr<tasks::NudgeQueue> nudges_;
  const std::shared_ptr<pipeline::PauseRequestQueue> pause_requests_;
  const std::shared_ptr<const Result<hpcjobs::TrustedSchedulerRuntime>> runtime_;
  // Empty until the runner reports; Outcome takes a good status with this still empty as a stopped
  // run.
  std::optional<Reported> reported_;
  std::shared_ptr<hpctools::GeneratedJobFiles> generated_;
  // Owned here and lent to the submit tool as a plain pointer, so this object has to outlive that
  // tool.
  std::unique_ptr<hpcjobs::IdempotencyStore> idempotency_;
};

// Builds one audit object and spreads it over several hooks that share it. The options hold plain
// pointers to the dispatch, the run and the stage control, so these must stay valid while any hook
// can still be called.
taskrun::ToolAuditHooks PlatformServices::TaskSide::NewToolAudit(
    const v1::TaskDispatch& d, pipeline::Run* run, const pipeline::StageControl* control) {
  taskreview::TaskToolAuditOptions o;
  o.dispatch = &d;
  o.run = run;
  o.control = control;
  o.task_id = d.task_id();
  o.run_id = d.run().run_id();
  o.send = services_.outbox_->Sender();
  // Captures the host and copies of the ids instead of `this`, so the callback depends on the
  // task's host but not on this object.
  o.status_update = [&host = host_, task = d.task_id(), run_id = d.run().run_id()](
                        const std::string& stage, const std::string& message,
                        std::map<std::string, std::string> metadata) {
    host.SendStatusUpdate(task, run_id, "running", stage, message, std::move(metadata));
  };
  o.plan_guard = [&host = host_](std::string_view task, int64_t revision) {
    return host.EnsureExecutionPlanRevision(std::string(task), revision);
  };
  // The closures below each hold a share, so the audit lives until the last of them is gone,
  // whatever the order in which the runner drops them.
  auto audit = std::make_shared<taskreview::TaskToolAudit>(std::move(o));
  taskrun::ToolAuditHooks hooks;
  hooks.trace = [audit](const setup::ToolTraceEvent& e) { audit->Observe(e); };
  hooks.policy = [audit](std::string_view tool, const core::tools::ToolTraits& traits) {
    return audit->ResolvePolicy(tool, traits);
  };
  hooks.guard = [audit](core::tools::Tool& tool) { audit->Guard(tool); };
  hooks.audit_environment = [audit, &d, cfg = services_.worker_.config()](const pipeline::Run&) {
    // Maps each configured environment type to its binary. Without a configuration the map is
    // empty, and the environment is still reported from the dispatch.
    std::map<std::string, std::string> binaries;
    if (cfg != nullptr) {
      for (const auto& [type, env] : cfg->env.AsMap()) binaries[type] = env.bin;
    }
    audit->SendExecutionEnvironment(reliability::ObservedExecutionEnvironmentJSON(d, binaries));
  };
  hooks.keep = audit;
  return hooks;
}

std::optional<core::tools::Tool> PlatformServices::TaskSide::NewSubmitTool(
    const taskrun::HPCToolInputs& in) {
  // Both members are replaced on each call. A second call would destroy the store that the first
  // tool still points to, so this is to be called once per task, and before NewWaitTool.
  generated_ = std::make_shared<hpctools::GeneratedJobFiles>(in.dispatcher);
  idempotency_ = std::make_unique<hpcjobs::IdempotencyStore>(in.run);
  review::HPCReviewerConfig rc;
  std::shared_ptr<const hpc::SchedulerBackend> backend;
  // If the scheduler runtime failed to set up, the limits keep the defaults of HPCReviewerConfig
  // and the reviewer's agent is given a null backend.
  if (*runtime_) {
    backend = (*runtime_)->backend;
    const review::EffectiveHPCLimits& limits = (*runtime_)->limits;
    rc.max_nodes = limits.max_nodes;
    rc.max_gpus = limits.max_gpus;
    rc.max_slots = limits.max_slots;
    rc.max_array_size = limits.max_array_size;
    rc.max_walltime_days = limits.max_walltime_days;
  }
  if (const config::Config* c = services_.worker_.config()) {
    // An unset list is turned into an empty one here, so the reviewer cannot tell "not configured"
    // from "configured as empty".
    rc.allowed_partitions = c->hpc.allowed_partitions.value_or(std::vector<std::string>{});
    rc.allowed_queues = c->hpc.allowed_queues.value_or(std::vector<std::string>{});
  }
  // The type comes from the backend of this run's inputs, while the limits above come from the
  // worker's runtime; either may be missing without the other.
  if (in.backend != nullptr) rc.scheduler_type = std::string(in.backend->Type());
  rc.agent = taskreview::NewTaskHPCReviewerAgent(client_, in.local, backend);
  std::shared_ptr<const review::HPCReviewer> reviewer = review::NewHPCReviewer(rc);
  hpctools::SubmitHPCJobToolDeps d;
  d.reporter = in.reporter;
  d.task_id = in.task_id;
  d.run_id = in.run_id;
  d.executor = in.runner;
  // The closure holds a share of the reviewer, which therefore lives as long as the tool's
  // dependencies.
  d.reviewer = [reviewer](const Context& c,
                          const review::ReviewContext& review_ctx) -> Result<review::Verdict> {
    return reviewer->Review(c, review_ctx);
  };
  d.exec_ctx = in.exec_ctx;
  d.control = in.control;
  d.tracker = in.tracker;
  d.idempotency = idempotency_.get();
  d.backend = in.backend;
  // Passed without ownership, like the idempotency store: the resolver must be kept alive
  // elsewhere for as long as the tool is used.
  d.env_resolver = in.env_resolver.get();
  d.preflight = in.preflight;
  d.plan_revision = in.plan_revision;
  // The tool gets the same array limit as the reviewer, so the two cannot disagree.
  d.max_array_size = rc.max_array_size;
  // The broker belongs to the services and not to the task, so all tasks of this worker go through
  // the same one.
  d.quota = services_.quota_->AsFunc();
  d.generated_files = generated_;
  d.hidden = services_.workdir_->service().Hidden();
  return hpctools::NewSubmitHPCJobTool(std::move(d));
}

tasks::TaskOutcome PlatformServices::RunTask(const Context& ctx, tasks::TaskRunInput& input) {
  const v1::TaskDispatch& dispatch = input.dispatch;
  // Lives on this stack frame for exactly one run. The provider client is fetched once here, so
  // the runner and the job reviewer use the same client even if the worker's client changes
  // meanwhile.
  TaskSide side(*this, ctx, input, worker_.ProviderClient());
  taskrun::TaskRunnerDeps deps;
  deps.config = worker_.config();
  // One object fills all four roles, so what the runner reports through the account is there for
  // Outcome afterwards. These are plain pointers, and the runner must not use them once it has
  // returned.
  deps.platform = &side;
  deps.account = &side;
  deps.safeguards = &side;
  deps.jobs = &side;
  deps.data_root = worker_.data_root();
  deps.provider_client = side.provider_client();
  deps.llm_source = std::string(LLMSourceName(worker_.llm_source()));
  deps.skill_provider = TaskSkills({dispatch.skill_ids().begin(), dispatch.skill_ids().end()});
  // The run finishes before Outcome is entered, since its status is the argument; by then any
  // result has been recorded in `side`.
  return side.Outcome(taskrun::ExecutePipelineTask(ctx, dispatch, deps));
}

}  // namespace korvanth::worker

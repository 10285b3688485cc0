#include "worker/assembly.h"

#include <utility>

#include "skills/registry.h"
#include "util/filepath.h"
#include "util/logger/slog.h"
#include "worker/conn/outbound.h"
#include "worker/heartbeat/heartbeat.h"
#include "worker/heartbeat/remote_skills.h"
#include "worker/hpcjobs/runtime.h"
#include "worker/link_cycle.h"
#include "worker/runs/validate.h"
#include "worker/worker.h"

namespace korvanth::worker {

namespace v1 = ::worker::v1;

namespace {

std::shared_ptr<const config::Config> SharedConfig(const Worker& worker) {
  if (worker.config() == nullptr) return nullptr;
  return std::make_shared<const config::Config>(*worker.config());
}

// What a work-directory request must never reach, even inside a user's
// work directory: the worker's own credentials, configuration and records.
// The data root itself holds the work directories, so it is not listed.
std::vector<std::string> HiddenPaths(const Worker& worker) {
  std::vector<std::string> paths = {worker.certs_dir(),
                                    filepath::Join({config::KorvanthHome(), "config.json"})};
  if (!worker.data_dir().empty()) {
    for (const char* name : {"jobs", "outbox", "ssh_known_hosts"}) {
      paths.push_back(filepath::Join({worker.data_dir(), name}));
    }
  }
  return paths;
}

}  // namespace

PlatformServices::PlatformServices(Worker& worker) : worker_(worker) {
  outbox_ = std::make_unique<heartbeat::AuditOutbox>(
      worker.data_dir(), [this](v1::WorkerMessage m) { return Route(std::move(m)); });

  reliability::Reliability::Options rel;
  rel.worker_id = [&worker] { return worker.id(); };
  rel.certs_dir = worker.certs_dir();
  rel.config = SharedConfig(worker);
  rel.scheduler_runtime = worker.SchedulerRuntime();
  rel.capabilities = [&worker] { return EnvCapabilities(worker); };
  rel.workdir_root = worker.data_root();
  rel.note_connection_failure = [this](const Error& err) {
    if (conn::Link* link = link_.load()) link->NoteConnectionFailure(err);
  };
  reliability_ = std::make_unique<reliability::Reliability>(std::move(rel));

  workdir::WorkdirServer::Options wd;
  wd.service.config = SharedConfig(worker);
  wd.service.resolver.lifetime = worker.context();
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
  auto publish = [this](int route, v1::WorkerMessage message, std::string_view what) {
    auto item = conn::NewWorkerMessageOutbound(&message, static_cast<conn::Route>(route));
    conn::Link* link = link_.load();
    Status sent = !item ? Status(Fail(item.error()))
                        : link == nullptr ? Status(Fail("worker link not ready"))
                                          : link->outbound().Publish(*item);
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
  workdir_ = std::make_unique<workdir::WorkdirServer>(std::move(wd));
  // What an earlier process left running can never finish now.
  workdir_->Recover();
  workdir_->StartCleanupLoop(worker.context());

  std::lock_guard lock(mu_);
  replay_ = std::jthread([this, ctx = worker.context()] { outbox_->RunReplayLoop(ctx); });
}

PlatformServices::~PlatformServices() {
  {
    std::lock_guard lock(mu_);
    if (replay_.joinable()) replay_.request_stop();
  }
  // The threads watch contexts that end with the worker or the connection;
  // joining them here waits for that.
  if (heartbeat_.joinable()) heartbeat_.join();
  if (replay_.joinable()) replay_.join();
  workdir_.reset();
}

void PlatformServices::Attach(conn::Host& host) {
  host.reliability_registration = [this]() -> Result<conn::ReliabilityRegistration> {
    return reliability_->Registration();
  };
  host.prepare_registration_session = [this] {
    return reliability_->PrepareCapabilityRegistrationSession();
  };
  host.sign_registration = [this](v1::WorkerRegistration& reg) {
    return reliability_->SignRegistration(reg);
  };
  host.on_registration_accepted = [this](std::string fingerprint) {
    reliability_->NoteRegistrationAccepted(std::move(fingerprint));
  };
  auto previous_on_client = std::move(host.on_client);
  host.on_client = [this, previous_on_client](std::shared_ptr<v1::WorkerService::Stub> stub) {
    {
      std::lock_guard lock(mu_);
      stub_ = stub;
    }
    if (previous_on_client) previous_on_client(std::move(stub));
  };
  host.on_registered = [this](bool first) { OnRegistered(first); };

  conn::Handlers& h = host.handlers;
  h.state_attestation_request = [this](const v1::StateAttestationRequest& request) {
    reliability_->HandleStateAttestationRequest(
        &request, [this](const v1::ControlWorkerMessage& message) -> Status {
          conn::Link* link = link_.load();
          if (link == nullptr) return Fail("worker link not ready");
          return link->SendControlMessage(message);
        });
  };
  h.workdir_request = [this](conn::Route route, const v1::WorkdirRequest& request) {
    workdir_->Dispatch(static_cast<int>(route), std::make_shared<v1::WorkdirRequest>(request));
  };
  h.job_status_query = [this](conn::Route route, const v1::JobStatusQuery& query) {
    workdir_->StatusQuery(static_cast<int>(route), query);
  };
  h.async_job_cancel = [this](const v1::AsyncJobCancel& cancel) {
    workdir_->Cancel(cancel.job_id(), cancel.user_id());
  };
  h.audit_sync_ack = [this](const std::string& event_id) { outbox_->Acknowledge(event_id); };
}

void PlatformServices::SetLink(conn::Link* link) { link_.store(link); }

Status PlatformServices::Route(v1::WorkerMessage message) const {
  conn::Link* link = link_.load();
  if (link == nullptr) return Fail("worker link not ready");
  return link->Send(message);
}

runs::OutboundSender PlatformServices::Sender() const { return outbox_->Sender(); }

std::shared_ptr<skills::Provider> PlatformServices::TaskSkills(
    const std::vector<std::string>& skill_ids) const {
  std::shared_ptr<v1::WorkerService::Stub> stub;
  {
    std::lock_guard lock(mu_);
    stub = stub_;
  }
  std::vector<std::shared_ptr<skills::Provider>> chain;
  if (stub != nullptr) chain.push_back(heartbeat::NewRemoteSkillProvider(stub, skill_ids));
  if (worker_.local_skill_provider() != nullptr) chain.push_back(worker_.local_skill_provider());
  if (chain.empty()) return nullptr;
  return std::make_shared<skills::CompositeProvider>(std::move(chain));
}

void PlatformServices::OnRegistered(bool) {
  conn::Link* link = link_.load();
  if (link == nullptr) return;
  // Records stored while the platform was out of reach go out first.
  if (Status replayed = outbox_->Replay(); !replayed) {
    slog::Warn("audit outbox replay failed", "component", "worker", "error",
               replayed.error().message());
  }
  heartbeat::Sources sources;
  sources.scheduler = [this] {
    const TaskSchedulerSnapshot s = worker_.scheduler().Snapshot();
    return heartbeat::SchedulerCounts{.running = s.running, .available = s.available};
  };
  sources.last_event_ack_ms = [link] { return link->last_event_ack_ms(); };
  sources.send = [this](v1::WorkerMessage m) { return Route(std::move(m)); };
  std::lock_guard lock(mu_);
  // The previous connection's beat ended with its connection.
  if (heartbeat_.joinable()) heartbeat_.join();
  heartbeat_ = std::jthread([ctx = link->ConnectionContext(), sources = std::move(sources)] {
    heartbeat::HeartbeatLoop(ctx, sources);
  });
}

void PlatformServices::Shutdown() {
  if (workdir_ != nullptr) workdir_->CancelAll();
}

}  // namespace korvanth::worker

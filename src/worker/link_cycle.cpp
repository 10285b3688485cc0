/*
 * Connects a Worker to its platform link. The first cycle builds the services, an owner view of
 * the worker and a host description, then the link from these; later cycles reuse them and only
 * run the link again. Services and link refer to each other, so the order of building and tearing
 * down matters. Link results are translated into the worker's own outcome and disconnect types.
 */
#include "worker/link_cycle.h"

#include "config/probe.h"
#include "sandbox/bwrap.h"
#include "sandbox/config.h"
#include "worker/assembly.h"
#include "worker/conn/link.h"
#include "worker/reliability/probes.h"
#include "worker/workdir/resolve.h"
#include "worker/worker.h"

namespace korvanth::worker {

namespace {

// Whether bwrap starts a sandbox depends on the kernel too, so it is asked
// once a round (each registration session); one that started before and
// fails now (the machine out of processes, say) keeps its last answer.
bool StrictSandboxStarts(const std::shared_ptr<sandbox::Config>& sandbox,
                         reliability::HostProbes* probes) {
  // Without probes there is no kept answer, so bwrap is tried on every call.
  if (probes == nullptr) return sandbox::Bwrap(sandbox).IsAvailable();
  using Outcome = reliability::HostProbes::Outcome;
  return probes
      ->Ask(reliability::HostProbes::Scope::kHost, "bwrap starts a sandbox", "bwrap",
            [&]() -> Outcome {
              if (sandbox::Bwrap(sandbox).IsAvailable()) return {Outcome::kAnswered, {}};
              // A failed start counts as no answer rather than as a "no", which is what lets an
              // earlier success stand.
              return {Outcome::kNoAnswer, {}};
            })
      .has_value();
}

}  // namespace

// The list starts with the fixed entries and grows by what this worker has. Without a
// configuration it ends before the sandbox and tool checks.
std::vector<std::string> EnvCapabilities(const Worker& worker, reliability::HostProbes* probes) {
  std::vector<std::string> caps = {"pipeline_run",           "active_task_inventory_v1",
                                   "workdir_copy_file_v1",   "hook_digest_grant_v1",
                                   "run_output_manifest_v2", "structured_invocation_v1",
                                   "cluster_snapshot_v1"};
  if (worker.job_store() != nullptr) caps.push_back("workdir_copy_file_async_v1");
  const config::Config* cfg = worker.config();
  if (cfg == nullptr) return caps;
  auto sandbox =
      std::make_shared<sandbox::Config>(cfg->sandbox ? *cfg->sandbox : sandbox::DefaultConfig());
  // The enabled flag is tested first, so a disabled sandbox never starts bwrap.
  if (sandbox->sandbox.enabled && StrictSandboxStarts(sandbox, probes)) {
    caps.push_back("validator_strict_sandbox_v1");
  }
  for (const char* tool : {"apptainer", "singularity", "conda"}) {
    for (const config::ProbeResult& probe : worker.env_probe_results()) {
      if (probe.type == tool && probe.status == config::kProbeVerified) {
        caps.push_back(tool);
        // One verified probe is enough; stopping here keeps a tool found in several places from
        // being listed twice.
        break;
      }
    }
  }
  return caps;
}

namespace {

// The worker as its link sees it.
class WorkerOwner final : public conn::LinkOwner {
 public:
  explicit WorkerOwner(Worker& worker) : worker_(worker) {}
  std::string Id() const override { return worker_.id(); }
  void SetId(std::string id) override { worker_.set_id(std::move(id)); }
  Context WorkerContext() const override { return worker_.context(); }

 private:
  // A reference, so the worker must outlive this owner.
  Worker& worker_;
};

conn::Host HostOf(Worker& worker, conn::LinkOwner& owner, reliability::HostProbes& probes) {
  const config::Config* cfg = worker.config();
  conn::Host host;
  host.owner = &owner;
  host.certs_dir = worker.certs_dir();
  host.platform_addr = worker.platform_addr();
  host.send_queue_size = worker.runtime().send_queue_size;
  host.spool_dir = worker.data_dir();
  host.single_user_mode = cfg != nullptr && cfg->worker.single_user_mode;
  host.max_concurrent_tasks = static_cast<int>(worker.runtime().max_concurrent_tasks);
  // Zero or a negative setting becomes 1, so the link is told of at least one task slot.
  if (host.max_concurrent_tasks < 1) host.max_concurrent_tasks = 1;
  host.workdir_base = workdir::EffectiveWorkdirBase(cfg);
  host.llm_source = worker.llm_source() == LLMSource::kLocal ? ::worker::v1::LLM_SOURCE_LOCAL
                                                             : ::worker::v1::LLM_SOURCE_PLATFORM;
  // Needs an explicit sandbox section; unlike in EnvCapabilities, the defaults do not stand in for
  // a missing one.
  host.preflight_sandbox_supported = cfg != nullptr && cfg->reliability.preflight_sandbox_enabled &&
                                     cfg->sandbox && cfg->sandbox->sandbox.enabled;
  host.capabilities = EnvCapabilities(worker, &probes);
  return host;
}

}  // namespace

LinkCycle::LinkCycle() = default;

LinkCycle::~LinkCycle() {
  // The link goes first, so that nothing it runs can reach the services
  // while they stop.
  if (services_ != nullptr) services_->SetLink(nullptr);
  link_.reset();
  owner_.reset();
  services_.reset();
}

void LinkCycle::Shutdown() {
  if (services_ != nullptr) services_->Shutdown();
}

CycleOutcome LinkCycle::InitAndRun(Worker& worker) {
  // Services come first because the host description needs their probes. Attach must precede the
  // move of `host` into the link, and SetLink needs the finished link before its outbound side
  // starts.
  if (link_ == nullptr) {
    services_ = std::make_unique<PlatformServices>(worker);
    owner_ = std::make_unique<WorkerOwner>(worker);
    conn::Host host = HostOf(worker, *owner_, services_->reliability().probes());
    services_->Attach(host);
    link_ = std::make_unique<conn::Link>(std::move(host));
    services_->SetLink(link_.get());
    link_->outbound().Start(worker.context());
  }
  conn::CycleResult r = link_->InitAndRun();
  // Worker code recognises fatal errors by IsFatal, so a link error that is fatal only by its flag
  // is wrapped here, keeping message and cause. One already fatal passes unchanged.
  if (!r.status && r.fatal && !IsFatal(r.status.error())) {
    const Error cause = r.status.error();
    return {r.connected, Fail(NewFatalError(cause.message(), {cause}))};
  }
  return {r.connected, std::move(r.status)};
}

DisconnectReason LinkCycle::ClassifyDisconnect(const Error& err) const {
  switch (conn::ClassifyDisconnect(&err)) {
    case conn::DisconnectReason::kGraceful:
      return DisconnectReason::kGraceful;
    case conn::DisconnectReason::kFatal:
      return DisconnectReason::kFatal;
    // Any other reason counts as transient.
    default:
      return DisconnectReason::kTransient;
  }
}

}  // namespace korvanth::worker

// What a worker serves the platform over its link: the work-directory
// service, the audit outbox, the heartbeat, the reliability statements and
// the platform's skills, put together once per worker and handed to the
// link as its host's registrar, observer and message sinks.
//
//   PlatformServices services(worker);
//   conn::Host host = ...;
//   services.Attach(host);          // registrar, observer, message sinks
//   conn::Link link(std::move(host));
//   services.SetLink(&link);        // sends go through the link from now on
//
// Tasks the platform dispatches run through the pipeline task runner with
// every piece of this worker wired in (executor of the user, grant check,
// verified hooks, reviewers, skills).
//
// The services live as long as the worker's link: running jobs and tasks go
// on across reconnections, and only Shutdown (the worker stopping) cancels
// them. Sends before SetLink, or after the link is gone, fail.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "sandbox/config.h"
#include "skills/skill.h"
#include "util/error.h"
#include "worker/conn/link.h"
#include "worker/conn/outbound.h"
#include "worker/heartbeat/outbox.h"
#include "worker/hpctools/job_quota.h"
#include "worker/hpctools/job_telemetry.h"
#include "worker/preflight/reviews.h"
#include "worker/reliability/reliability.h"
#include "worker/runs/outbound.h"
#include "worker/tasks/manager.h"
#include "worker/workdir/server.h"

namespace korvanth::worker {

class Worker;

class PlatformServices {
 public:
  explicit PlatformServices(Worker& worker);
  // Stops the heartbeat and replay threads, then the work-directory service.
  ~PlatformServices();
  PlatformServices(const PlatformServices&) = delete;
  PlatformServices& operator=(const PlatformServices&) = delete;

  // Lends these services to the link of `host`: its registrar, its
  // observer and the sinks of every platform message.
  void Attach(conn::Host& host);
  // The link the services send through; set once, before its first cycle.
  void SetLink(conn::Link* link);

  // The send path of everything the worker reports: audit records are
  // stored in the outbox before they are routed.
  runs::OutboundSender Sender() const;

  // The skills of a task: the platform's named ones first (when connected),
  // then the worker's own.
  std::shared_ptr<skills::Provider> TaskSkills(const std::vector<std::string>& skill_ids) const;

  reliability::Reliability& reliability() { return *reliability_; }
  workdir::WorkdirServer* workdir() { return workdir_.get(); }
  tasks::TaskManager& tasks() { return *tasks_; }

  // Cancels the asynchronous work-directory jobs (the worker is stopping).
  void Shutdown();

 private:
  Status Route(::worker::v1::WorkerMessage message) const;
  // Straight onto the Control stream, and onto a route's outbound queue;
  // both fail while the worker has no link.
  Status SendControl(const ::worker::v1::ControlWorkerMessage& message) const;
  Status Publish(const Result<conn::OutboundItemPtr>& item) const;
  void OnRegistered(bool first);
  // Carries out one admitted platform task through the pipeline task runner.
  tasks::TaskOutcome RunTask(const Context& ctx, tasks::TaskRunInput& input);
  // What the runner of one task is given of these services.
  class TaskSide;
  // What the link is given of these services.
  class LinkSide;

  Worker& worker_;
  // The worker's configuration (null without one) and its sandbox section,
  // copied once for every part that keeps them.
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<const sandbox::Config> sandbox_;
  std::atomic<conn::Link*> link_{nullptr};
  std::unique_ptr<LinkSide> link_side_;
  std::unique_ptr<heartbeat::AuditOutbox> outbox_;
  std::unique_ptr<reliability::Reliability> reliability_;
  std::unique_ptr<workdir::WorkdirServer> workdir_;
  hpctools::JobTelemetryStore telemetry_;
  std::unique_ptr<hpctools::JobQuotaBroker> quota_;
  std::unique_ptr<preflight::PreflightReviews> preflights_;
  std::unique_ptr<tasks::TaskManager> tasks_;  // after the rest: its tasks use them

  mutable std::mutex mu_;
  std::shared_ptr<::worker::v1::WorkerService::Stub> stub_;  // guarded by mu_
  std::jthread heartbeat_;                                   // guarded by mu_
  std::jthread replay_;                                      // guarded by mu_
};

}  // namespace korvanth::worker

/*
 * Builds the operation executor, the asynchronous jobs and the request intake from one set of
 * options. Requests that the intake passes on as asynchronous go straight to the jobs.
 */
#include "worker/workdir/server.h"

namespace korvanth::worker::workdir {
namespace {

AsyncJobs::Options JobOptions(Service& service, const WorkdirServer::Options& o) {
  AsyncJobs::Options j;
  j.service = &service;
  j.store = o.store;
  j.lifetime = o.service.lifetime;
  j.reply = o.reply;
  j.status_reply = o.status_reply;
  j.threads = o.job_threads;
  j.now = o.service.now;
  j.logger = o.service.logger;
  return j;
}

}  // namespace

// Members are built in declaration order, so service_ and jobs_ exist before the intake's callback
// can use them. The options are copied rather than moved because later initializers still read
// them.
WorkdirServer::WorkdirServer(Options options)
    : store_(options.store),
      service_(options.service),
      jobs_(JobOptions(service_, options)),
      intake_([&] {
        Intake::Options i;
        i.service = &service_;
        i.reply = options.reply;
        i.async = [this](int route, Intake::Request request) {
          jobs_.Accept(route, std::move(request));
        };
        i.lifetime = options.service.lifetime;
        i.now = options.service.now;
        i.logger = options.service.logger;
        return i;
      }()) {}

void WorkdirServer::StartCleanupLoop(const Context& stop) {
  if (store_ != nullptr) store_->StartCleanupLoop(stop);
}

}  // namespace korvanth::worker::workdir

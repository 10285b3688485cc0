// The services of task execution and the work-directory service that the run
// loop calls, as far as they exist in this build.
#include <fmt/format.h>

#include "util/text.h"
#include "worker/hpcjobs/runtime.h"
#include "worker/worker.h"

namespace korvanth::worker {

Result<hpc::SchedulerBackend*> Worker::TrustedSchedulerRuntime() {
  std::call_once(hpc_runtime_once_, [this] {
    auto runtime = hpcjobs::BuildTrustedSchedulerRuntime(config_ ? &*config_ : nullptr);
    if (!runtime) {
      hpc_runtime_err_ = runtime.error();
      return;
    }
    hpc_runtime_ = std::move(runtime->backend);
  });
  if (hpc_runtime_err_) return Fail(*hpc_runtime_err_);
  return hpc_runtime_.get();
}

Status Worker::StartupExecutorSelfCheck() const {
  const std::string mode = config_ ? config_->workdir.mode : std::string();
  if (mode.empty() || mode == config::kModeLogicalMultiUser) return {};
  // No executor back-end for work as other users exists in this build, so
  // every mode that needs one stops the worker here.
  return Fail(NewFatalError(fmt::format(
      "workdir mode {} requires an executor backend, but it could not be initialised (see "
      "earlier log lines)",
      Quote(mode))));
}

void Worker::SetupExecutorFromConfig(const config::Config&) {}

void Worker::CancelAllAsyncJobs() {}

}  // namespace korvanth::worker

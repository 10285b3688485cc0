// The services of task execution and the work-directory service that the run
// loop calls, as far as they exist in this build.
#include <fmt/format.h>

#include "util/text.h"
#include "worker/hpcjobs/runtime.h"
#include "worker/taskexec/executors.h"
#include "worker/worker.h"

namespace korvanth::worker {

std::shared_ptr<const Result<hpcjobs::TrustedSchedulerRuntime>> Worker::SchedulerRuntime() {
  std::call_once(hpc_runtime_once_, [this] {
    hpc_runtime_ = std::make_shared<const Result<hpcjobs::TrustedSchedulerRuntime>>(
        hpcjobs::BuildTrustedSchedulerRuntime(config_ ? &*config_ : nullptr));
  });
  return hpc_runtime_;
}

Result<hpc::SchedulerBackend*> Worker::TrustedSchedulerRuntime() {
  auto runtime = SchedulerRuntime();
  if (!*runtime) return Fail(runtime->error());
  return (*runtime)->backend.get();
}

Status Worker::StartupExecutorSelfCheck() const {
  const std::string mode = config_ ? config_->workdir.mode : std::string();
  // These modes run every platform user's commands as the worker's own
  // account. A user namespace would not help: root mapped to another uid
  // inside still owns root's files outside, so a command would read them.
  const bool shared_account =
      mode.empty() || mode == config::kModeLogicalMultiUser || mode == config::kModeCurrentUser;
  if (shared_account && effective_uid_() == 0) {
    return Fail(NewFatalError(fmt::format(
        "workdir mode {} runs every user's commands with the worker's own rights, and this "
        "worker runs as root: start the worker as an ordinary account, or use linux_user mode",
        Quote(mode.empty() ? config::kModeLogicalMultiUser : mode))));
  }
  if (mode.empty() || mode == config::kModeLogicalMultiUser) return {};
  if (executors_ == nullptr) {
    return Fail(NewFatalError(fmt::format(
        "workdir mode {} requires an executor backend, but it could not be initialised (see "
        "earlier log lines)",
        Quote(mode))));
  }
  if (Status checked = executors_->StartupSelfCheck(); !checked) {
    return Fail(NewFatalError(checked.error().message(), {checked.error()}));
  }
  return {};
}

void Worker::SetupExecutorFromConfig(const config::Config& cfg) {
  executors_ = taskexec::ExecutorBackend::New(
      &cfg, {.data_root = data_root_, .data_dir = data_dir_, .effective_uid = effective_uid_});
}

void Worker::CancelAllAsyncJobs() {
  if (cycle_) cycle_->Shutdown();
}

}  // namespace korvanth::worker

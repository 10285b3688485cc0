// Keeps a task's tracked jobs in step with the scheduler. One SyncAll runs
// the driver's query plan for every active job: the primary step for all,
// then each fallback step for the jobs the earlier steps left open, applying
// every observation to the tracker; after every sync each tracked job is
// reported through the status callback.
//
// SyncAll calls of one task never overlap (the syncer's lock); on a
// scheduler that confirms cancellations the whole sync also holds the
// tracker's lifecycle lock, so it never interleaves with such a
// cancellation. The callback runs with the syncer's
// lock held and must not call SyncAll.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hpc/backend.h"
#include "pipeline/control.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/error.h"
#include "worker/hpcjobs/query.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {

// The changes applied, and the error that ended the sync (changes made
// before it stay applied).
struct SyncOutcome {
  int changes = 0;
  std::optional<Error> err;
};

class SchedulerStateSyncer final : public pipeline::HPCSyncer {
 public:
  using ReportStatus = std::function<void(const pipeline::HPCJobState&)>;

  // Every pointer may be null; those given must outlive the syncer.
  SchedulerStateSyncer(HPCJobTracker* tracker, HPCExecutor* executor,
                       sandbox::ExecutionContext exec_ctx, hpc::SchedulerBackend* backend,
                       ReportStatus report_status)
      : tracker_(tracker),
        executor_(executor),
        exec_ctx_(std::move(exec_ctx)),
        backend_(backend),
        report_status_(std::move(report_status)) {}

  SyncOutcome Sync(const Context& ctx);
  // Sync without the count on failure, as the reconciler takes it.
  Result<int> SyncAll(const Context& ctx) override;
  // Reports every tracked job, finished ones too, once.
  void ReportAll();

 private:
  SyncOutcome SyncLocked(const Context& ctx);
  SyncOutcome SyncOne(const Context& ctx, const hpc::SchedulerDriver& driver,
                      const std::vector<pipeline::HPCJobState>& active);

  std::mutex sync_mu_;
  HPCJobTracker* tracker_;
  HPCExecutor* executor_;
  sandbox::ExecutionContext exec_ctx_;
  hpc::SchedulerBackend* backend_;
  ReportStatus report_status_;
};

// References of the jobs, ordered by id.
std::vector<hpc::JobRef> JobRefsFromStates(const std::vector<pipeline::HPCJobState>& jobs);
// scheduler_unavailable, with the driver's QueryUnavailableMessage, when the
// driver has one and every attempt of every unresolved job failed that way;
// else nothing.
std::optional<Error> QueryUnavailableError(const hpc::SchedulerDriver& driver,
                                           const std::vector<hpc::JobRef>& unresolved,
                                           const QueryAttemptEvidenceByRef& evidence);

}  // namespace korvanth::worker::hpcjobs

// Bringing a task's batch-job state back and settling open submissions.
//
// Restore copies what a persisted run record knew of batch jobs (jobs,
// submission records, a deferred pause, the pause-control epoch) into the
// freshly translated record of the same run. Recovery runs once at task
// start: "submitting" records of an earlier process become unknown,
// "submitted" ones are tracked again, and unknown ones are reconciled with
// the scheduler by their exact effective job name (only where the driver
// reconciles submissions).
#pragma once

#include <string_view>
#include <vector>

#include "hpc/backend.h"
#include "pipeline/hpc_records.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/hpcjobs/command.h"
#include "worker/hpcjobs/submissions.h"
#include "worker/hpcjobs/tracker.h"

namespace korvanth::worker::hpcjobs {

// The worker's job telemetry as restore feeds it.
class JobTelemetrySeeder {
 public:
  virtual ~JobTelemetrySeeder() = default;
  virtual void RestoreFromRun(std::string_view run_id, const pipeline::HPCJobMap& jobs) = 0;
};

// The number of job records copied into `run` from the state manager's
// stored record of the same run id (0, changing nothing, when there is none
// or it is another run's). Errors: the load's, "persisted HPC submission
// map key %q conflicts with token %q", and an invalid persisted record's;
// what was copied before an error stays. `telemetry` may be null.
Result<int> RestorePersistedHPCState(pipeline::Run* run, pipeline::StateManager* state,
                                     JobTelemetrySeeder* telemetry);

// The jobs the scheduler reports under the submission's exact name, ordered
// by job id (numerically where both ids are decimal). Stops at the first
// step with a match. Query failures come back as errors whose text goes
// into the record.
Result<std::vector<hpc::SubmissionMatch>> ReconcileHPCSubmission(
    const Context& ctx, HPCExecutor* executor, const hpc::SchedulerBackend* backend,
    const sandbox::ExecutionContext& exec_ctx, const hpc::SubmissionRef& ref);

// Settles one "submission_unknown" record: exactly one match makes it
// "submitted" and tracks the job (once); anything else is stamped into the
// record. Returns only store failures. `tracker` may be null (the job is
// then saved into the run directly).
Status ReconcileUnknownHPCSubmission(const Context& ctx, HPCSubmissionStore& store,
                                     HPCJobTracker* tracker, HPCExecutor* executor,
                                     const hpc::SchedulerBackend* backend, std::string_view token,
                                     const sandbox::ExecutionContext& exec_ctx, Time now);

// Recovery at task start, in three passes over the tokens in byte order.
Status RecoverHPCSubmissions(const Context& ctx, pipeline::Run* run, pipeline::StateManager* state,
                             HPCJobTracker* tracker, HPCExecutor* executor,
                             const hpc::SchedulerBackend* backend,
                             const sandbox::ExecutionContext& exec_ctx, Time now);

// Whether job id a sorts before b: numerically for two decimal ids that fit
// 64 bits, else as text.
bool SubmissionMatchLess(std::string_view a, std::string_view b);

}  // namespace korvanth::worker::hpcjobs

// One step of a scheduler query plan, run with evidence: every command runs
// through the task's executor, the complete outputs of one program are
// joined and parsed once, observations that may be partial never report a
// job as finished, and each command leaves an audit snapshot in the query
// history of the jobs it covered and, per job, the outcome of its attempt.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/driver.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "util/context.h"
#include "util/time.h"
#include "worker/hpcjobs/command.h"

namespace korvanth::worker::hpcjobs {

class HPCJobTracker;

inline constexpr int64_t kQueryCaptureLimit = 8 * 1024 * 1024;
inline constexpr size_t kQueryAggregateLimit = 16 * 1024 * 1024;
inline constexpr size_t kQueryAuditBytes = 524288;

// The outcome of one command for one job.
struct QueryAttemptEvidence {
  bool success = false;
  std::string kind{};
  std::string message{};
};
using QueryAttemptEvidenceByRef = std::map<std::string, std::vector<QueryAttemptEvidence>>;

struct QueryStepOutcome {
  std::map<std::string, hpc::JobState> observations;
  QueryAttemptEvidenceByRef evidence;
};

// What a step runs with. The tracker may be null (no history is kept).
struct QueryStepRuntime {
  HPCExecutor* executor = nullptr;
  sandbox::ExecutionContext exec_ctx{};
  HPCJobTracker* tracker = nullptr;
  Duration query_timeout = std::chrono::seconds(15);
};

// Runs the prepared commands of one step for `refs` (a command without refs
// of its own covers all of them); `purpose` labels the snapshots
// ("<purpose>:<n>/<count>"). Nothing here fails the step: failures leave
// their jobs incomplete, with evidence and a trace in the snapshot.
QueryStepOutcome RunQueryStepWithEvidence(const Context& ctx, const QueryStepRuntime& runtime,
                                          const hpc::SchedulerDriver& driver,
                                          const std::vector<hpc::JobRef>& refs,
                                          const std::vector<hpc::QueryCommand>& commands,
                                          std::string_view purpose);

// The last 299 lines of a text of more than 300, then at most its last
// 524,250 bytes (starting on a whole character), behind the marker line
// "... (scheduler query audit truncated)"; the text itself when nothing was
// cut. At most 524,288 bytes.
std::string TruncateSchedulerQueryAudit(std::string_view text);

// The union by id, ordered by id; for an id in both the existing entry wins.
std::vector<hpc::JobRef> MergeQueryRefs(const std::vector<hpc::JobRef>& existing,
                                        const std::vector<hpc::JobRef>& added);

}  // namespace korvanth::worker::hpcjobs

// The agent tool "wait_hpc_job": waits for a batch job that this pipeline
// run submitted and its tracker follows, syncing the scheduler state every
// `interval` until the job is terminal or `max_timeout` has passed. It never
// cancels: a job still running at the limit is reported as running, with
// guidance to move on while the platform keeps tracking it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/tools/tool.h"
#include "pipeline/control.h"
#include "pipeline/hpc_records.h"
#include "util/error.h"
#include "util/time.h"
#include "worker/hpcjobs/tracker.h"
#include "worker/hpctools/job_scripts.h"

namespace korvanth::worker::hpctools {

// Both may be null (every call is then "HPC job tracker is unavailable");
// those given must outlive the tool. The texts follow the tracker's
// backend's scheduler, read once here. `generated_files`, when given, drops
// the job scripts of a job the tool saw end.
core::tools::Tool NewWaitHPCJobTool(hpcjobs::HPCJobTracker* tracker, pipeline::HPCSyncer* syncer,
                                    std::shared_ptr<GeneratedJobFiles> generated_files = nullptr);

// The duration under `key`: the default when absent, not a text or blank;
// "invalid <key>: <parser message>" for a text that does not parse,
// "invalid <key>: must be greater than zero" for zero or less.
Result<Duration> ParseWorkerToolDuration(const nlohmann::json& arguments, const std::string& key,
                                         Duration fallback);

// Drops the generated scripts of a job the tracker calls terminal; the task
// wiring calls it from the syncer's report of every tracked job, so scripts
// go also when nobody waited for the job. Nothing without `files`.
void ReleaseEndedJobFiles(GeneratedJobFiles* files, const Context& ctx,
                          const hpcjobs::HPCJobTracker& tracker, const pipeline::HPCJobState& job);

std::string FormatWaitHPCJobTerminal(const pipeline::HPCJobState& job);
std::string FormatWaitHPCJobNonTerminal(Duration waited,
                                        const std::optional<Error>& last_sync_error,
                                        const pipeline::HPCJobState& job);

}  // namespace korvanth::worker::hpctools

// Preparing a run's directory before the run starts: the fixed set of run
// sub-directories, the run manifest and input snapshot of the isolated
// layout, and every stage's root, attempt and work directories.
//
// When the task runs through an executor, every directory creation, manifest
// read and manifest write goes through its work-directory dispatcher (as the
// platform user); without one the worker does the same work itself. Input
// files are always hashed by the worker process. Both preparations run on
// the task's thread before the run record is shared, and take no lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/definition.h"
#include "pipeline/run.h"
#include "sandbox/executor.h"
#include "util/error.h"
#include "worker/runs/manifest.h"

namespace worker::v1 {
class RunContext;
}  // namespace worker::v1

namespace korvanth::worker::runs {

// The run sub-directories, in the order they are created.
inline constexpr std::string_view kRunDirectories[] = {
    "runtime", "runtime/manifests", "inputs", "stages", "logs", "outputs"};

// File operations that go to the dispatcher when there is one (with a
// context that never ends), else to the local file system. A missing file
// reads as an error of kind kErrNotExist.
Status WorkdirMkdirAll(sandbox::WorkdirDispatcher* dispatcher, const std::string& path,
                       mode_t mode);
Result<std::string> WorkdirReadFile(sandbox::WorkdirDispatcher* dispatcher,
                                    const std::string& path);
Status WorkdirWriteFile(sandbox::WorkdirDispatcher* dispatcher, const std::string& path,
                        std::string_view data, mode_t mode);

// Validates the run directory (ValidateRunWorkdir), creates it and its
// sub-directories, and in the isolated layout writes or verifies
// runtime/run-manifest.json (setting run_manifest_digest and
// run_manifest_schema_version) and writes inputs/input-snapshot.json when it
// is missing. Idempotent: an existing manifest is checked against the
// dispatch and its digest recomputed from the file; an existing snapshot is
// never rewritten. `run` and `context` may be null (an error);
// `dispatcher` may be null.
Status PrepareRunWorkdirWithDispatcher(pipeline::Run* run, const ::worker::v1::RunContext* context,
                                       sandbox::WorkdirDispatcher* dispatcher);

// Records every stage's root in run->stage_workdirs (under its key and its
// name) and creates the root, attempts/<attempt>/{logs,system,diagnostics}
// and the stage work directory. In the isolated layout a stage without an
// attempt identifier fails ("stage <key> missing attempt identity") before
// any of its directories is made.
Status PrepareStageWorkdirsWithDispatcher(pipeline::Run* run, const pipeline::Pipeline* pipeline,
                                          sandbox::WorkdirDispatcher* dispatcher);

// The project files the run's parameters name (strings anywhere in the
// parameter values that are relative paths inside the project work
// directory, reached without a link, regular and readable), sorted by path.
std::vector<RunInputReference> CollectRunInputReferences(const pipeline::Run* run);

}  // namespace korvanth::worker::runs

// Turning a dispatch's RunContext and pipeline definition into the pipeline
// engine's run record and pipeline, and the stable key of a stage
// definition.
//
// Every work-directory name the platform sends is resolved beneath the
// platform user's home on this worker and never leads outside it; a
// relative runtime bundle directory likewise stays beneath the run
// directory, since hooks receive it as the trusted __RUNTIME_BUNDLE_DIR__.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/definition.h"
#include "pipeline/run.h"
#include "util/error.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskrun {

// Purely lexical (no file-system access, links not followed): the home
// joined with the trimmed name (backslashes read as "/"), or the home itself
// when the name is blank, absolute, "." or would lead outside the home.
std::string ResolveRunWorkdir(std::string_view home, std::string_view name);

// The same keys, each name resolved by ResolveRunWorkdir.
std::map<std::string, std::string> ResolveStageWorkdirMap(
    std::string_view home, const google::protobuf::Map<std::string, std::string>& names);

// The trimmed runtime bundle directory: kept when absolute, else joined
// beneath the run directory. A relative value that climbs out of the run
// directory fails ("runtime bundle directory %q leaves the run directory").
// Empty stays empty.
Result<std::string> ResolveRuntimeBundleDir(std::string_view run_dir, std::string_view value);

// The run record a dispatch asks for (status pending, started now). A null
// context gives empty identifiers and the home as every work directory.
// Fails only for a runtime bundle directory that ResolveRuntimeBundleDir
// refuses. The message is not changed.
Result<std::unique_ptr<pipeline::Run>> TranslateRun(const ::worker::v1::RunContext* context,
                                                    std::string_view home);

// The trimmed stage id, else the trimmed name; "" for a null definition.
std::string StageKeyFromDefinition(const ::worker::v1::StageDefinition* stage);

// The pipeline of a definition without hooks: name, description, SOP and the
// stages in order (id, name, description, SOP, sort order, output mapping).
// A stage that carries a pre- or post-exec script fails ("stage %q carries a
// %s hook, which needs hook materialisation"): hooks run only once their
// content has been verified, which is not this function's work.
Result<std::shared_ptr<pipeline::Pipeline>> TranslatePipelineWithoutHooks(
    const ::worker::v1::PipelineDefinition& definition);

}  // namespace korvanth::worker::taskrun

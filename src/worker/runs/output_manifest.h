// The verifiable account of what the stages of an isolated run produced.
//
// When a stage completes, the output object its agent reported is checked
// against the run's identity, each output it declares is resolved to exactly
// one plain file of the stage's current attempt and recorded with its size
// and SHA-256, together with the attempt's log files: the stage output
// manifest, kept in the run record (compact form) and written as
// stage-output.json beside stage-result.json (the reported object) in the
// attempt's system directory. When the run ends, runtime/manifests/
// run-output.json lists every completed stage with the digest and text of
// its manifest.
//
// Every manifest has a compact form (stored, digested, sent) and a file form
// (two-space indentation, one final newline); "<>&" are escaped in both.
// The operations run on the thread that saves the run, one at a time per
// run; they take the run's lock only briefly, so the caller must not hold it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/run.h"
#include "util/error.h"
#include "worker/runs/sysdir.h"

namespace korvanth::worker::runs {

inline constexpr std::string_view kStageResultKey = "_quorvel_stage_result";
inline constexpr int64_t kOutputManifestSchemaVersion = 2;

// The stage manifest (compact) of `stage_id`, built from the reported
// object `output_json` (blank: none). Writes stage-result.json (when an
// object was reported) and stage-output.json; changes nothing in the run.
Result<std::string> FinalizeStageOutput(const pipeline::Run* run, std::string_view stage_id,
                                        std::string_view output_json);

// Rebuilds the missing manifest of every completed stage (keeping those
// rebuilt before a failure) and checks each stored one against the run.
Status EnsureCompletedStageManifests(pipeline::Run* run);

// The run output manifest (compact), also written as
// runtime/manifests/run-output.json.
Result<std::string> FinalizeRunOutput(pipeline::Run* run);

// One output declaration resolved to the reference of its file.
Result<StageOutputReference> NormalizeStageOutputReference(const pipeline::Run& run,
                                                           std::string_view stage_root,
                                                           std::string_view stage_workdir,
                                                           const nlohmann::json& declaration);

// The sub-directory named by a `root` of "$PARAM_NAME" or "${PARAM_NAME}"
// (the run parameter "name"), empty when `value` is not a non-blank string.
Result<std::string> ResolveStageOutputRootSubdirectory(const pipeline::Run& run,
                                                       const nlohmann::json& value);

// Every run of two or more "*" reduced to one.
std::string NormalizeLegacyOutputGlob(std::string_view pattern);

// The files of <stage root>/attempts/<attempt>/logs by name, or nothing when
// the directory cannot be listed.
std::optional<std::map<std::string, StageOutputReference>> CollectAttemptLogReferences(
    std::string_view stage_root, std::string_view attempt_id);

// The JSON form of a reference (media type and producer left out when empty).
nlohmann::ordered_json StageOutputReferenceJSON(const StageOutputReference& ref);

}  // namespace korvanth::worker::runs

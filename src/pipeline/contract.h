// The stage output contract: a stage that declares an output mapping must
// report exactly those outputs on success, and every declared file must
// exist as a regular file beneath the stage's output directory.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pipeline/definition.h"
#include "pipeline/run_view.h"
#include "util/error.h"

namespace korvanth::pipeline {

// A declared output after normalisation: scope "stage", root empty or
// "$PARAM_NAME", path relative and cleaned (single-level wildcards allowed).
struct StageOutputReference {
  std::string scope{};
  std::string root{};
  std::string path{};
  bool operator==(const StageOutputReference&) const = default;
};

using StageOutputMapping = std::map<std::string, StageOutputReference>;

// The output mapping of a stage (JSON object: name -> path text or
// {scope, root, path}); blank text or null is an empty mapping.
Result<StageOutputMapping> ParseStageOutputMapping(std::string_view text);

// The `outputs` object of a success report, parsed like a mapping.
Result<StageOutputMapping> ParseSubmittedStageOutputMapping(std::string_view text);

Result<StageOutputReference> NormalizeStageOutputReference(std::string_view scope,
                                                           std::string_view root,
                                                           std::string_view path);

// "PARAM_OUTPUT_DIR" of "$PARAM_OUTPUT_DIR" or "${PARAM_OUTPUT_DIR}".
Result<std::string> StageOutputRootParameter(std::string_view root);
// The run parameter key of a root: "output_dir" of "$PARAM_OUTPUT_DIR".
Result<std::string> StageOutputParameterKey(std::string_view root);
// The relative directory a root names through the run's parameters; "." for
// a blank root.
Result<std::string> ExpandStageOutputRoot(const RunView& run, std::string_view root);

// Checks a success report of the run's current stage against its output
// mapping. `run` and `pipeline` may be null.
Status ValidateStageOutputContract(const RunView* run, const Pipeline* pipeline,
                                   std::string_view submitted_output);

}  // namespace korvanth::pipeline

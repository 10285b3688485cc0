// Proposals for a pipeline's declared run parameters read from a project's
// PROJECT.md by a language model. A value is kept only when the model quotes
// PROJECT.md verbatim as its evidence, so a model that invents a value or
// misquotes the brief cannot set a parameter.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/client.h"
#include "pipeline/params.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::cmd {

// What the model fills and the extraction returns. In JSON every key is
// left out when empty.
struct ExtractedPipelineParams {
  // Declared parameter name to the raw value text.
  std::map<std::string, std::string> params{};
  // Parameter name to the verbatim quote of PROJECT.md that proves it.
  std::map<std::string, std::string> evidence{};
  // Declared names that are absent, ambiguous or conflicting.
  std::vector<std::string> missing_or_uncertain{};
  std::string notes{};
};

// The extraction only ever asks a model client for a structured answer.
using StructuredPredictor = core::providers::Client;

// The declared values PROJECT.md supports. Without a predictor (null), with
// a blank PROJECT.md or without declarations no model is asked and an empty
// record comes back. Otherwise the model gets the extraction prompt as its
// only system prompt and no other message; of its answer only values under
// declared names whose trimmed quote occurs in `project_md` byte for byte
// are kept (value and quote trimmed), the notes trimmed, and
// missing_or_uncertain through FilterKnownParamNames. A failure of the model
// call is returned as it is.
Result<ExtractedPipelineParams> ExtractPipelineParamsFromProjectMD(
    const Context& ctx, StructuredPredictor* predictor, std::string_view project_md,
    std::string_view pipeline_name, const pipeline::ParamDeclarations& defs);

// The prompt: the task, the rules, the answer's shape, the evidence and
// mapping rules, the declared parameters in name order, and PROJECT.md in a
// fenced markdown block.
std::string BuildProjectParamExtractionPrompt(std::string_view project_md,
                                              std::string_view pipeline_name,
                                              const pipeline::ParamDeclarations& defs);

// `names` trimmed, without blank, undeclared or repeated entries, in byte
// order.
std::vector<std::string> FilterKnownParamNames(const std::vector<std::string>& names,
                                               const pipeline::ParamDeclarations& defs);

}  // namespace korvanth::cmd

// The PROJECT.md document of a new project: the template (a custom one from
// the workspace, else the built-in one) filled with the project's name, its
// path and a questionnaire over the pipeline's declared parameters.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "project/pipeline_source.h"
#include "util/error.h"

namespace korvanth::project {

// The first readable of <workspace>/projects/TEMPLATE.md and
// <workspace>/TEMPLATE.md, else the built-in template (with the placeholders
// {{.Name}}, {{.Path}} and {{.PipelineParameterQuestionnaire}}).
std::string GetTemplate(std::string_view workspace);

// The questionnaire over the pipeline's parameters in name order; empty for
// no pipeline or no parameters. Ends without a line end.
std::string BuildPipelineParameterQuestionnaire(const SourcePipeline* pipeline);

// The template with the placeholders replaced as plain text (no other
// template processing); the questionnaire appended under its own heading
// when the template lacks its placeholder and it is not empty.
std::string RenderProjectFile(std::string_view template_text, std::string_view path,
                              std::string_view name, const SourcePipeline* pipeline);

// Renders GetTemplate(workspace) and writes it to `path` (0644).
Status CreateProjectFile(std::string_view workspace, std::string_view path, std::string_view name,
                         const SourcePipeline* pipeline);

// Writes the whole file, created with `mode` when new, truncated otherwise.
Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace korvanth::project

/*
 * Loads a pipeline directory through the pipeline package and copies out the name and parameters,
 * keeping the full load beside them. Plain-text conversion goes to that package too, YAML nodes by
 * way of a plain value.
 */
#include "project/pipeline_source.h"

#include <fmt/format.h>

#include "pipeline/loader.h"
#include "pipeline/params.h"

namespace korvanth::project {

std::string PlainText(const nlohmann::json& value) { return pipeline::PlainText(value); }

std::string PlainText(const YAML::Node& node) {
  return pipeline::PlainText(pipeline::PlainValue(node));
}

Result<SourcePipeline> LoadSourcePipelineDir(std::string_view dir, std::string_view name) {
  KV_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::Pipeline> loaded,
                      pipeline::Loader({}).LoadPipeline(dir));
  if (!loaded) return Fail(fmt::format("pipeline '{}' not found", name));
  SourcePipeline out;
  out.name = loaded->name;
  out.dir = std::string(dir);
  out.has_frontmatter = loaded->frontmatter != nullptr;
  if (loaded->frontmatter) {
    for (const auto& [param_name, decl] : loaded->frontmatter->parameters) {
      out.parameters[param_name] = decl.value_or(PipelineParam{});
    }
  }
  // Moved last: the move leaves `loaded` null, and the parameters above are read through it.
  out.pipeline = std::move(loaded);
  return out;
}

}  // namespace korvanth::project

// What the project store needs of a pipeline definition: its name and its
// declared run parameters, read from the front matter of PIPELINE.md.
//
// SEAM: this reader stands in for the pipeline package's loader, which does
// not exist yet. When it lands, LoadSourcePipelineDir should call it and map
// its record here (or the store should take its Pipeline type directly).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "util/error.h"

namespace korvanth::project {

// One declared run parameter. A parameter declared as null has no fields.
struct PipelineParam {
  std::string type{};
  bool required = false;
  std::optional<YAML::Node> default_value{};  // absent or null: no default
  std::string description{};
};

struct SourcePipeline {
  std::string name{};
  std::string dir{};
  bool has_frontmatter = false;
  std::map<std::string, PipelineParam> parameters{};  // by name, ascending
};

// The pipeline of directory `dir`: "pipeline '<name>' not found" (with
// `name`) when <dir>/PIPELINE.md is absent; a read or decode failure of the
// file otherwise.
Result<SourcePipeline> LoadSourcePipelineDir(std::string_view dir, std::string_view name);

// A YAML value as plain text: texts as they are, integers in decimal, floats
// as Go prints them (util::FormatFloat), booleans,
// lists "[a b]", maps "map[k:v k2:v2]" in key order.
std::string PlainText(const YAML::Node& node);

}  // namespace korvanth::project

// What the project store needs of a pipeline definition: its name and its
// declared run parameters, loaded with the pipeline package's loader.
#pragma once

#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pipeline/definition.h"
#include "util/error.h"

namespace korvanth::project {

// One declared run parameter; one declared as null has no fields set.
using PipelineParam = pipeline::Param;

struct SourcePipeline {
  std::string name{};
  std::string dir{};
  bool has_frontmatter = false;
  std::map<std::string, PipelineParam> parameters{};  // by name, ascending
  std::shared_ptr<pipeline::Pipeline> pipeline{};     // the full load
};

// The pipeline of directory `dir`, loaded in full with its stages:
// "pipeline '<name>' not found" (with `name`) when <dir>/PIPELINE.md is
// absent; the loader's error otherwise.
Result<SourcePipeline> LoadSourcePipelineDir(std::string_view dir, std::string_view name);

// A value as plain text: texts as they are, integers in decimal, floats as
// Go prints them, booleans, lists "[a b]", maps "map[k:v k2:v2]" in key order.
std::string PlainText(const nlohmann::json& value);
std::string PlainText(const YAML::Node& node);

}  // namespace korvanth::project

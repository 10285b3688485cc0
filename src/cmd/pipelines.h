// The `pipelines` command group: list the pipelines of the search
// directories, show one in detail, and write the scaffold of a new one.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "pipeline/definition.h"
#include "pipeline/registry.h"
#include "util/error.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `pipelines` and its sub-commands on `root`.
void AddPipelinesCommands(CLI::App& root);

// The configured pipelines.paths as written, or <workspace>/pipelines alone
// when none is configured.
std::vector<std::string> PipelineSearchDirs(const config::Config& config);

// A registry over the search directories, scanned now. Fails with
// "load pipelines: <cause>" when a directory cannot be read.
Result<std::unique_ptr<pipeline::Registry>> GetRegistry(const config::Config& config);

// Writes the scaffold of pipeline `name` into `dir` (made with its missing
// parents): PIPELINE.md, stages/100-example/ with STAGE.md and the two hooks
// (0755). Stops at the first failure; what was written stays.
Status CreatePipelineTemplate(const std::string& dir, const std::string& name);

// The listing of `pipelines list`: "No pipelines found" or the aligned
// table of name, version and description.
std::string FormatPipelineList(const std::vector<pipeline::Pipeline>& pipelines);
// The details `pipelines show` prints of a fully loaded pipeline.
std::string FormatPipelineDetails(const pipeline::Pipeline& pipeline);

// The handlers' work, writing to the given streams; each returns the exit
// status. The list and show failures still give 0.
int RunPipelinesList(const config::Config& config, std::ostream& out, std::ostream& err);
int RunPipelinesShow(const config::Config& config, const std::string& name, std::ostream& out,
                     std::ostream& err);
int RunPipelinesCreate(const config::Config& config, const std::string& name,
                       const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace korvanth::cmd

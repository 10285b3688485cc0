// The `project` command group: create, list, show, archive and restore the
// analysis projects of the project store, and show the execution status of
// a project's pipelines. `project run` hangs on the same group.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "project/project.h"
#include "util/error.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `project` and its sub-commands on `root`.
void AddProjectCommands(CLI::App& root);

// The pipelines a project knows of: its configuration's pipeline_name (when
// given and not empty) and every subdirectory of <dir>/pipeline whose name
// does not begin with "."; each once, in byte order. An unreadable pipeline
// directory adds nothing.
std::vector<std::string> CollectProjectPipelineNames(const std::string& dir,
                                                     const std::optional<project::Config>& config);

// The block `project status` prints for one pipeline of `project` from what
// LoadPipelineStatus gave: the read failure, "not started" with the start
// hint, or the run's fields with the hint its status calls for. A record
// that says "running" while no process holds the run lock
// (`run_lock_held` false) shows as "interrupted" with the resume hint.
std::string FormatPipelineStatus(const std::string& project, const std::string& pipeline,
                                 const Result<std::optional<nlohmann::json>>& record,
                                 bool run_lock_held);

// The handlers' work over a fresh project store of `config`, writing to the
// given streams; each returns the exit status.
int RunProjectCreate(const config::Config& config, const std::string& name,
                     const std::string& pipeline, std::ostream& out, std::ostream& err);
int RunProjectList(const config::Config& config, std::ostream& out, std::ostream& err);
int RunProjectShow(const config::Config& config, const std::string& name, std::ostream& out,
                   std::ostream& err);
int RunProjectStatus(const config::Config& config, const std::string& name, std::ostream& out,
                     std::ostream& err);
int RunProjectArchive(const config::Config& config, const std::string& name, std::ostream& out,
                      std::ostream& err);
int RunProjectUnarchive(const config::Config& config, const std::string& name, std::ostream& out,
                        std::ostream& err);
int RunProjectArchived(const config::Config& config, std::ostream& out, std::ostream& err);

}  // namespace korvanth::cmd

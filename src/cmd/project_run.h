// `project run`: runs or resumes a project's pipeline from the terminal.
//
// One process makes one attempt at one run: it takes the run lock of the
// project's pipeline, prepares the run and its parameters
// (project_run_params.h), assembles a stage agent with the pipeline tools
// behind the project-run review gate, and lets the reconciler walk the
// stages on the calling thread. Each tool call of the stage agent gives one
// progress line, printed and appended to run.log. A paused, cancelled or
// failed run ends the process with status 1; Ctrl-C cancels the run, which
// the next invocation resumes.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "pipeline/definition.h"
#include "pipeline/state.h"
#include "sandbox/executor.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `run` on the `project` group (once: a group that has it already is
// left as it is).
void AddProjectRunCommand(CLI::App& project_group);

// Prints a run's lines, and mirrors the progress lines into run.log. One
// mutex serialises every write, so lines never interleave and run.log keeps
// the printed order. Safe for concurrent use.
class ProjectRunReporter {
 public:
  // `state` (may be null) must outlive the reporter.
  ProjectRunReporter(std::ostream& out, pipeline::StateManager* state) : out_(out), state_(state) {}

  // Writes a non-blank line to the output.
  void Print(std::string_view line);
  // Writes a non-blank line to the output and appends it to run.log; a
  // failed append is ignored.
  void Emit(std::string_view line);

 private:
  std::mutex mu_;
  std::ostream& out_;
  pipeline::StateManager* state_;
};

// The user's home directory, trimmed; may be empty.
std::string ProcessExecutionHome();

// The configuration a stage agent runs with: a copy of `cfg` with a sandbox
// section of its own whose default command time-out is
// pipelines.default_timeout (when not blank) and whose allow list gains the
// Slurm job commands it lacks. Without a configuration, the plain defaults.
config::Config PipelineRunAgentConfig(const config::Config* cfg);

// Makes `pipeline`'s directory read-only to the stage agent through
// `agent_cfg`'s sandbox section (a PipelineRunAgentConfig result): its hooks
// and scripts run from there outside the sandbox and the review gate, so the
// agent's file tools and commands must not change them. A read-only rule of
// the sandbox section narrows no reads, where read-only task paths of the
// execution context would confine every file tool read to the work
// directory. Returns false, changing nothing, when the directory's name
// holds glob characters (a rule would read it as a pattern): the caller then
// protects it through the execution context instead. True as well when the
// pipeline has no directory.
bool ProtectPipelineDirectory(config::Config& agent_cfg, const pipeline::Pipeline& pipeline);

// The project run's review gate over `agent_cfg` (a PipelineRunAgentConfig
// result): the project-run rules and, when a model client can be made from
// the configuration, the LLM reviewer investigating through an executor of
// its own; otherwise rules only, with one warning logged.
std::shared_ptr<sandbox::ExecReviewer> PipelineRunExecReviewer(const config::Config& agent_cfg);

}  // namespace korvanth::cmd

/*
 * Lists, shows and creates analysis pipelines for the command line. AddPipelinesCommands registers
 * handlers that pass the process configuration and the standard streams to the RunPipelines
 * functions, which print a result or an error line and return the exit status. Listing and showing
 * scan the search directories anew on each call and leave the layout to the Format functions,
 * which return text and print nothing. Creating does not use the registry: it picks a target
 * directory, refuses one that exists and writes the scaffold texts kept here as constants.
 */
#include "cmd/pipelines.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <iostream>

#include "cmd/root.h"
#include "cmd/tabwriter.h"
#include "pipeline/params.h"
#include "util/fileio.h"
#include "util/filepath.h"

namespace korvanth::cmd {
namespace {

constexpr char kPipelinesLong[] =
    "View available bioinformatics analysis pipelines. Use 'ruvazadozod project run --project "
    "<name>' to execute pipelines.";

// The tree drawn here appears again in the message of RunPipelinesCreate, and both describe what
// CreatePipelineTemplate writes, so a change of layout has to be made in all three places.
constexpr char kCreateLong[] =
    "Create a new pipeline directory with template files.\n\n"
    "This creates:\n"
    "  <name>/\n"
    "  ├── PIPELINE.md       # Pipeline definition with parameters\n"
    "  └── stages/\n"
    "      └── 100-example/  # Example stage\n"
    "          ├── STAGE.md\n"
    "          ├── pre_exec.sh\n"
    "          └── post_exec.sh\n\n"
    "The pipeline will be created in the first pipelines path configured\n"
    "in your config (default: ~/.korvanth/workspace/pipelines/).";

// {0} stands for the pipeline's name.
constexpr char kPipelineScaffold[] = R"(---
name: {0}
version: "1.0.0"
description: Description of this pipeline
tags:
  - example
parameters:
  input_dir:
    type: string
    required: true
    description: Input directory containing raw data
  output_dir:
    type: string
    required: true
    description: Output directory for results
  threads:
    type: integer
    default: 4
    description: Number of threads to use
---

# Pipeline: {0}

## Overview

Describe the purpose of this pipeline and its overall workflow.

## Input Requirements

- Describe the expected input file formats
- Describe the sample requirements

## Output

- Describe the expected output files
- Describe the reports this pipeline produces

## Notes

Add any further notes or warnings here.
)";

// Written to STAGE.md as it stands. The name in the frontmatter is what the details show for the
// stage, next to its directory: "Example Stage (100-example)".
constexpr char kStageScaffold[] =
    "---\n"
    "name: Example Stage\n"
    "description: An example stage demonstrating the structure\n"
    "timeout: 30m\n"
    "---\n"
    "\n"
    "# Stage: Example Stage\n"
    "\n"
    "## Purpose\n"
    "\n"
    "Describe what this stage does.\n"
    "\n"
    "## Input\n"
    "\n"
    "- Describe the files this stage reads\n"
    "\n"
    "## Output\n"
    "\n"
    "- Describe the files this stage writes\n"
    "\n"
    "## SOP (Standard Operating Procedure)\n"
    "\n"
    "1. Describe the first step\n"
    "2. Describe the second step\n"
    "3. Describe the third step\n"
    "\n"
    "## Quality Control\n"
    "\n"
    "- Describe how to check the results of this stage\n"
    "\n"
    "## Troubleshooting\n"
    "\n"
    "- Describe common problems and how to solve them\n";

// Must be written verbatim: fmt::format, which the PIPELINE.md text goes through, would take the
// braces of ${PARAM_INPUT_DIR} for a replacement field. The sample checks are commented out, so an
// unedited hook only prints its messages and exits with 0.
constexpr char kPreHookScaffold[] =
    "#!/bin/bash\n"
    "# pre_exec.sh - Runs before the stage executes\n"
    "# Use this for validation, setup, or conditional logic\n"
    "# Each run parameter is given as PARAM_<NAME> (input_dir: PARAM_INPUT_DIR);\n"
    "# the run's directories as WORKDIR, PROJECT_WORKDIR, RUN_WORKDIR and\n"
    "# STAGE_OUTPUT_DIR.\n"
    "\n"
    "set -e\n"
    "\n"
    "echo \"=== Pre-exec hook for: Example Stage ===\"\n"
    "echo \"Working directory: $(pwd)\"\n"
    "\n"
    "# Example: fail when the input directory is missing\n"
    "# if [ ! -d \"${PARAM_INPUT_DIR}\" ]; then\n"
    "#   echo \"Input directory not found: ${PARAM_INPUT_DIR}\"\n"
    "#   exit 1\n"
    "# fi\n"
    "\n"
    "# Example: create the output directory\n"
    "# mkdir -p \"${PARAM_OUTPUT_DIR}\"\n"
    "\n"
    "echo \"Pre-exec checks passed\"\n"
    "exit 0\n";

// Verbatim like the pre-exec hook, for the same reason. With set -e, a failing command that is
// added before the last lines ends the script with an error instead of reaching exit 0.
constexpr char kPostHookScaffold[] =
    "#!/bin/bash\n"
    "# post_exec.sh - Runs after the stage completes\n"
    "# Use this for validation, cleanup, or result checking\n"
    "# Each run parameter is given as PARAM_<NAME> (output_dir: PARAM_OUTPUT_DIR).\n"
    "\n"
    "set -e\n"
    "\n"
    "echo \"=== Post-exec hook for: Example Stage ===\"\n"
    "\n"
    "# Example: fail when the expected result is missing\n"
    "# if [ ! -f \"${PARAM_OUTPUT_DIR}/result.txt\" ]; then\n"
    "#   echo \"Expected output not found: ${PARAM_OUTPUT_DIR}/result.txt\"\n"
    "#   exit 1\n"
    "# fi\n"
    "\n"
    "# Example: write a QC summary\n"
    "# echo \"QC passed\" > \"${PARAM_OUTPUT_DIR}/qc_summary.txt\"\n"
    "\n"
    "echo \"Post-exec checks passed\"\n"
    "exit 0\n";

// Creates or truncates `path` with `content`; a new file gets `mode`
// (before the umask).
Status WriteFileMode(const std::string& path, std::string_view content, mode_t mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(util::PathError("open", path, errno));
  KV_RETURN_IF_ERROR(util::WriteAll(fd.get(), content, path));
  // Closed by hand so that its result can be checked: some file systems report a failed write only
  // at close, and the file would otherwise pass for complete.
  if (fd.Close() != 0) return Fail(util::PathError("close", path, errno));
  return {};
}

// Unlike Join, leading empty items leave no separator behind.
std::string JoinShown(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    // The test looks at the text built so far, not at the index. {"", "a", "b"} gives "a, b",
    // while an empty item further on keeps its separator: {"a", "", "b"} gives "a, , b".
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Builds one line of the parameter list, such as "  - threads [integer]: Number of threads to use
// (default: 4)". The colon and the space after it stay even when the description is empty, and the
// tests compare that trailing space.
std::string ParamLine(const std::string& name, const std::optional<pipeline::Param>& declared) {
  // A parameter declared as null is an optional text without a default,
  // which is how the run's parameters treat it.
  pipeline::Param param = declared.value_or(pipeline::Param{.type = "string"});
  std::string line = "  - " + name + " [" + param.type + "]";
  if (param.required) line += " (required)";
  line += ": " + param.description;
  // A default written as null counts as no default, so the line does not end in "(default: null)".
  if (param.default_value && !param.default_value->is_null()) {
    line += " (default: " + pipeline::PlainText(*param.default_value) + ")";
  }
  return line + "\n";
}

struct PipelineCreateFlags {
  std::string path;
};

// The static gives the flags an address that outlives AddPipelinesCommands. The option is bound to
// the path by reference, so parsing writes into it after that function has returned, and the
// create handler reads it later still.
PipelineCreateFlags& PipelineCreateOptions() {
  static PipelineCreateFlags flags;
  return flags;
}

}  // namespace

// The result is never empty: either the configured list has entries or the single workspace
// directory is returned. RunPipelinesCreate relies on this when it takes the first element.
std::vector<std::string> PipelineSearchDirs(const config::Config& config) {
  if (!config.pipelines.paths.empty()) return config.pipelines.paths;
  return {util::filepath::Join({config.WorkspacePath(), "pipelines"})};
}

Result<std::unique_ptr<pipeline::Registry>> GetRegistry(const config::Config& config) {
  pipeline::Loader loader = pipeline::NewLoader(PipelineSearchDirs(config));
  // The scan has to succeed before the loader is moved into the registry, since the local loader
  // must not be used after the move.
  if (auto st = loader.Load(); !st) return Fail(Error::Wrap("load pipelines", st.error()));
  return pipeline::NewRegistry(std::move(loader));
}

// Makes each directory before the files in it, because WriteFileMode creates no parents. Files
// already there under the scaffold's names are overwritten, so a caller that wants to keep an
// existing pipeline has to check first, as RunPipelinesCreate does.
Status CreatePipelineTemplate(const std::string& dir, const std::string& name) {
  if (auto st = util::MkdirAll(dir, 0755); !st) {
    return Fail(Error::Wrap("create pipeline directory", st.error()));
  }
  // The name lands in the frontmatter and in the heading. Since the scaffold is a format string, a
  // literal brace added to it must be doubled; with fmt::runtime a mistake there shows as an
  // exception when the command runs, not as a build error.
  if (auto st = WriteFileMode(util::filepath::Join({dir, "PIPELINE.md"}),
                              fmt::format(fmt::runtime(kPipelineScaffold), name), 0644);
      !st) {
    return Fail(Error::Wrap("create PIPELINE.md", st.error()));
  }
  const std::string stages = util::filepath::Join({dir, "stages"});
  if (auto st = util::MkdirAll(stages, 0755); !st) {
    return Fail(Error::Wrap("create stages directory", st.error()));
  }
  const std::string stage = util::filepath::Join({stages, "100-example"});
  if (auto st = util::MkdirAll(stage, 0755); !st) {
    return Fail(Error::Wrap("create example stage directory", st.error()));
  }
  struct FileStep {
    const char* name;
    std::string_view content;
    mode_t mode;
  };
  // The hooks get execute permission, STAGE.md does not. The step's name serves both as the file
  // name and in the error, for example "create pre_exec.sh: <cause>".
  for (const FileStep& f :
       {FileStep{"STAGE.md", kStageScaffold, 0644}, FileStep{"pre_exec.sh", kPreHookScaffold, 0755},
        FileStep{"post_exec.sh", kPostHookScaffold, 0755}}) {
    if (auto st = WriteFileMode(util::filepath::Join({stage, f.name}), f.content, f.mode); !st) {
      return Fail(Error::Wrap(std::string("create ") + f.name, st.error()));
    }
  }
  return {};
}

std::string FormatPipelineList(const std::vector<pipeline::Pipeline>& pipelines) {
  if (pipelines.empty()) return "No pipelines found\n";
  // Tabs separate the cells, and the heading and its dashes are ordinary rows, so AlignTable sizes
  // the columns over them too.
  std::vector<std::string> rows = {"Name\tVersion\tDescription", "----\t-------\t-----------"};
  for (const pipeline::Pipeline& p : pipelines) {
    rows.push_back(p.name + "\t" + p.version + "\t" + p.description);
  }
  return AlignTable(rows);
}

// Optional parts are left out together with their headings when empty, but the stage count is
// printed even for zero stages. The frontmatter may be null, hence the test before each use.
std::string FormatPipelineDetails(const pipeline::Pipeline& p) {
  std::string out =
      "Name: " + p.name + "\nVersion: " + p.version + "\nDescription: " + p.description + "\n";
  if (p.frontmatter && !p.frontmatter->tags.empty()) {
    out += "Tags: " + JoinShown(p.frontmatter->tags, ", ") + "\n";
  }
  if (p.frontmatter && !p.frontmatter->parameters.empty()) {
    out += "\nParameters:\n";
    for (const auto& [name, declared] : p.frontmatter->parameters) out += ParamLine(name, declared);
  }
  out += "\nStages (" + std::to_string(p.stages.size()) + "):\n";
  for (size_t i = 0; i < p.stages.size(); ++i) {
    // The stages are held through pointers that are followed without a test, so a loaded pipeline
    // must not contain a null one.
    const pipeline::Stage& s = *p.stages[i];
    // The number is the position in the list counted from 1, not the prefix of the directory:
    // 200-more is shown as 2 when it comes second.
    out += "  " + std::to_string(i + 1) + ". " + s.name + " (" + s.dir_name + ")\n";
    if (!s.description.empty()) out += "     " + s.description + "\n";
    if (!s.scripts.empty()) out += "     Scripts: " + JoinShown(s.scripts, ", ") + "\n";
  }
  if (!p.sop.empty()) out += "\n--- SOP ---\n" + p.sop + "\n";
  return out;
}

int RunPipelinesList(const config::Config& config, std::ostream& out, std::ostream& err) {
  auto registry = GetRegistry(config);
  if (!registry) {
    err << "Error: " << registry.error().message() << "\n";
    return 1;
  }
  out << FormatPipelineList((*registry)->List());
  return 0;
}

int RunPipelinesShow(const config::Config& config, const std::string& name, std::ostream& out,
                     std::ostream& err) {
  auto registry = GetRegistry(config);
  if (!registry) {
    err << "Error: " << registry.error().message() << "\n";
    return 1;
  }
  auto loaded = (*registry)->LoadFull(name);
  // Two outcomes count as failure: an error while loading, and a successful call that yields a
  // null pipeline. The second carries no error of its own, so the not-found message is made from
  // the name.
  if (!loaded || !*loaded) {
    err << "Error: "
        << (loaded ? pipeline::ErrPipelineNotFound(name).message() : loaded.error().message())
        << "\n";
    return 1;
  }
  out << FormatPipelineDetails(**loaded);
  return 0;
}

int RunPipelinesCreate(const config::Config& config, const std::string& name,
                       const std::string& path, std::ostream& out, std::ostream& err) {
  // An explicit path replaces the search directories altogether; otherwise the first one is used.
  // With paths "first" and "second" and the name "demo", the target is first/demo.
  const std::string base = path.empty() ? PipelineSearchDirs(config).front() : path;
  const std::string target = util::filepath::Join({base, name});
  struct stat st {};
  // Anything at the target stops the command, a plain file included, because the scaffold would
  // overwrite files there. When stat fails for whatever reason, creation goes ahead and reports
  // its own error if it cannot proceed.
  if (::stat(target.c_str(), &st) == 0) {
    err << "Error: pipeline '" << name << "' already exists at " << target << "\n";
    return 1;
  }
  if (auto made = CreatePipelineTemplate(target, name); !made) {
    err << "Error: " << made.error().message() << "\n";
    return 1;
  }
  out << "Created pipeline '" << name << "' at " << target << "\n\n"
      << "Directory structure:\n"
      << "  " << name << "/\n"
      << "  ├── PIPELINE.md\n"
      << "  └── stages/\n"
      << "      └── 100-example/\n"
      << "          ├── STAGE.md\n"
      << "          ├── pre_exec.sh\n"
      << "          └── post_exec.sh\n"
      << "\nEdit PIPELINE.md to define your pipeline parameters and SOP.\n";
  return 0;
}

void AddPipelinesCommands(CLI::App& root) {
  CLI::App* group = AddCommand(root, {.name = "pipelines",
                                      .use = "pipelines",
                                      .short_desc = "View available analysis pipelines",
                                      .long_desc = kPipelinesLong});
  // Another top-level command was chosen: this one needs only its line in
  // the root's help.
  if (!BuildsBranch(*group)) return;
  // ProcessConfig is called inside the handler, so the configuration is asked for when the command
  // runs and not while the command tree is being built.
  AddCommand(*group, {.name = "list", .use = "list", .short_desc = "List available pipelines"},
             [](const std::vector<std::string>&) {
               return ExitWith(RunPipelinesList(ProcessConfig(), std::cout, std::cerr));
             });
  AddCommand(*group,
             {.name = "show",
              .use = "show <name>",
              .short_desc = "Show pipeline details",
              .long_desc = "Show detailed information about a pipeline including stages and "
                           "parameters.",
              .args = ArgRule::kExactly1},
             [](const std::vector<std::string>& args) {
               // Reading args[0] without a length check depends on the kExactly1 rule given above;
               // the create handler does the same.
               return ExitWith(RunPipelinesShow(ProcessConfig(), args[0], std::cout, std::cerr));
             });
  // The flags are shared by the whole process, so they are reset whenever the commands are built.
  // Otherwise a path from an earlier parse would remain when -p is not given.
  PipelineCreateOptions() = PipelineCreateFlags{};
  CLI::App* create = AddCommand(
      *group,
      {.name = "create",
       .use = "create <name>",
       .short_desc = "Create a new pipeline template",
       .long_desc = kCreateLong,
       .args = ArgRule::kExactly1},
      [](const std::vector<std::string>& args) {
        return ExitWith(RunPipelinesCreate(ProcessConfig(), args[0], PipelineCreateOptions().path,
                                           std::cout, std::cerr));
      });
  create->add_option("-p,--path", PipelineCreateOptions().path,
                     "Custom path to create pipeline (default: workspace/pipelines/<name>)");
}

}  // namespace korvanth::cmd

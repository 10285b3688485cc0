// Before a project run starts, its run record and parameters are decided
// here: resume the saved run or start a new one, and take each parameter
// from the saved run (failed or paused only), the project's config.json, a
// model's reading of PROJECT.md and the command line, later sources winning,
// declared defaults filling the rest. The effective values are checked
// against the pipeline's declarations, written back to config.json and
// printed with where each came from and what changed.
//
// Everything runs on the command's main thread while the run lock is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/project_params.h"
#include "config/config.h"
#include "core/providers/client.h"
#include "pipeline/definition.h"
#include "pipeline/params.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "project/project.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::cmd {

// Where an effective parameter value came from.
using RunParamSource = std::string;
inline constexpr std::string_view kSourceSavedRun = "saved_run";
inline constexpr std::string_view kSourceConfig = "config";
inline constexpr std::string_view kSourceProjectMD = "project_md_llm";
inline constexpr std::string_view kSourceCLI = "cli";
inline constexpr std::string_view kSourceDefault = "default";

inline constexpr std::string_view kParseStatusManual = "manual (--parse-params)";
inline constexpr std::string_view kParseStatusSkipped =
    "skipped (reuse saved parameters; pass --parse-params to re-parse)";
inline constexpr std::string_view kParseStatusAuto = "auto (first run)";

// What the model read from PROJECT.md: kept values with their verbatim
// quotes, the declared names it found missing or uncertain (sorted, unique)
// and its notes.
using ExtractedRunParams = ExtractedPipelineParams;

// The model client used for the extraction, made from the process
// configuration; may give a null client.
using ExtractionClientFactory =
    std::function<Result<std::shared_ptr<core::providers::Client>>(const config::Config*)>;
// Reads PROJECT.md for the declared parameters. `client` may be null.
using ParamExtractor = std::function<Result<ExtractedRunParams>(
    const Context& ctx, core::providers::Client* client, std::string_view project_md,
    std::string_view pipeline_name, const pipeline::ParamDeclarations& defs)>;

// How the extraction is reached; both functions must be set.
struct ParamExtraction {
  const config::Config* config = nullptr;  // the process configuration
  ExtractionClientFactory client_factory;
  ParamExtractor extract;
};

// The program's own: setup's provider client and the project package's
// PROJECT.md extraction.
ParamExtraction DefaultParamExtraction(const config::Config* config);

// One changed key; an absent side is nullopt.
struct ParameterDiff {
  std::string key;
  std::optional<nlohmann::json> before;
  std::optional<nlohmann::json> after;
};

struct ProjectRunPreparation {
  project::Config config{};  // config.json as it stands after the preparation
  std::shared_ptr<pipeline::Run> run{};
  bool is_resume = false;
  bool parse_attempted = false;
  std::string parse_status{};
  pipeline::ParamDeclarations parameter_defs{};
  pipeline::ParamValues normalized_params{};
  std::map<std::string, RunParamSource> param_sources{};
  ExtractedRunParams extracted_params{};
  std::string extraction_warning{};
  bool config_updated = false;
  std::vector<ParameterDiff> config_diffs{};
  std::vector<ParameterDiff> resume_param_diffs{};
};

// The whole preparation for `pipeline` in `project` (see the .cpp for the
// steps). `store` is the run's state manager. config.json is rewritten,
// atomically and under the project's configuration lock, only once the
// parameters resolved. Errors: "load project config: ...", "load current run
// state: ...", LoadOrCreateRun's, the annotated resolution error, "save
// project config: ...".
Result<ProjectRunPreparation> PrepareProjectRun(const Context& ctx, const project::Project& project,
                                                const pipeline::Pipeline& pipeline,
                                                const pipeline::ParamValues& cli_params,
                                                pipeline::StateStore& store, bool parse_params,
                                                const ParamExtraction& extraction,
                                                std::string_view home_dir);

// The preparation block written to `out`.
void PrintProjectRunPreparation(std::ostream& out, const project::Project& project,
                                std::string_view pipeline_name,
                                const ProjectRunPreparation& preparation);

// --- The steps, exposed for tests. ---

// The --param values as texts by trimmed key. "invalid parameter \"...\",
// expected key=value" for a value without "=" or with a blank key,
// "duplicate parameter \"...\"" for a repeated key.
Result<pipeline::ParamValues> ParseParams(const std::vector<std::string>& values);

// Whether PROJECT.md is read (--parse-params, or no saved run yet), and the
// parse-status text shown for that decision.
bool ShouldParseProjectParams(bool parse_flag, bool has_saved_run);
std::string ProjectParamParseStatus(bool parse_flag, bool has_saved_run);

// Runs the extraction when `parse` is set and the pipeline declares
// parameters; never fails: every failure is the warning, with an empty record.
std::pair<ExtractedRunParams, std::string> LoadProjectRunParamsFromProjectMD(
    const Context& ctx, std::string_view project_dir, const pipeline::Pipeline& pipeline,
    const ParamExtraction& extraction, bool parse);

struct MergedParams {
  pipeline::ParamValues values;
  std::map<std::string, RunParamSource> sources;
};
// The four sources in order: saved, config, extracted, command line.
MergedParams MergeRunParameterInputs(const pipeline::ParamDeclarations& defs,
                                     const pipeline::ParamValues& cli,
                                     const std::map<std::string, std::string>& project_md,
                                     const std::map<std::string, std::string>& config,
                                     const pipeline::ParamValues& saved);

// NormalizeParameters over the merged values, or over the run's saved
// parameters on a resume whose merged values are empty.
Result<pipeline::ParamValues> ResolveRunParameters(const pipeline::ParamDeclarations& defs,
                                                   const pipeline::Run& run,
                                                   const pipeline::ParamValues& merged,
                                                   bool is_resume);

std::map<std::string, std::string> StringifyParams(const pipeline::ParamValues& values);
pipeline::ParamValues NormalizeParamsForDiff(const pipeline::ParamDeclarations& defs,
                                             const pipeline::ParamValues& values);
std::vector<ParameterDiff> DiffParameterMaps(const pipeline::ParamValues& before,
                                             const pipeline::ParamValues& after);
std::string FormatParameterDiffs(const std::vector<ParameterDiff>& diffs);

struct ParamGaps {
  std::vector<std::string> still_required;
  std::vector<std::string> optional_not_provided;
  std::vector<std::string> defaults_if_omitted;  // "name=default"
};
ParamGaps SummarizeProjectParamGaps(const pipeline::ParamDeclarations& defs,
                                    const std::vector<std::string>& names);

// The name a "missing required pipeline parameter: <name>" error names, or "".
std::string MissingRequiredPipelineParam(const Error& err);

// The resolution error with what the extraction found, joined with "; ".
Error AnnotateProjectRunParamResolutionError(const Error& err,
                                             const pipeline::ParamDeclarations& defs,
                                             const std::optional<ExtractedRunParams>& extracted,
                                             std::string_view warning,
                                             std::string_view parse_status, bool parse_attempted);

}  // namespace korvanth::cmd

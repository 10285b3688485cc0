/*
 * Decides the parameters a run starts with, keeps config.json in step with them and prints the
 * outcome. PrepareProjectRun drives the sequence: load the saved state, read PROJECT.md through
 * the model if wanted, lock and load the config, merge, obtain the run, resolve, then save and
 * diff. Values and their sources travel in two maps with the same keys, which the merge fills
 * together and the resolution completes with defaults. Extraction trouble becomes a warning that
 * travels along with the result, while failures of the other steps end the preparation.
 */
#include "cmd/project_run_params.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "setup/setup.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

using pipeline::ParamDeclarations;
using pipeline::ParamValues;
using pipeline::PlainText;

// Text of nothing but whitespace counts as absent: a PROJECT.md holding " \n" costs no model call,
// and blank notes are not shown.
bool Blank(std::string_view s) { return util::TrimSpace(s).empty(); }

// With no declarations every name passes; as soon as one is declared, only declared names do.
bool ParamAllowed(const ParamDeclarations& defs, const std::string& name) {
  return defs.empty() || defs.contains(name);
}

// Takes values of any JSON type. The saved run is applied with `filter` on, the command line with
// it off, so that an explicit empty value there still replaces an earlier one.
void ApplyAnyParams(MergedParams& merged, const ParamValues& values, const ParamDeclarations& defs,
                    std::string_view source, bool filter) {
  for (const auto& [name, value] : values) {
    if (filter && !ParamAllowed(defs, name)) continue;
    nlohmann::json v = value;
    if (filter) {
      // A null must not enter the map: its key would count as supplied, and the parameter's source
      // could no longer become the default one.
      if (v.is_null()) continue;
      if (v.is_string()) {
        // Only texts are trimmed, so " /in " becomes "/in" while 8 or true pass unchanged.
        v = util::TrimSpace(v.get<std::string>());
        if (v.get<std::string>().empty()) continue;
      }
    }
    // Both maps are overwritten together. If only one were, a later source's value would be shown
    // with an earlier source's name.
    merged.values[name] = std::move(v);
    merged.sources[name] = std::string(source);
  }
}

// For the sources that hold plain text. Values stay text here, "2" and not 2; giving them their
// declared type is left to the resolution.
void ApplyStringParams(MergedParams& merged, const std::map<std::string, std::string>& values,
                       const ParamDeclarations& defs, std::string_view source) {
  for (const auto& [name, value] : values) {
    if (!ParamAllowed(defs, name)) continue;
    std::string v = util::TrimSpace(value);
    // A blank value leaves the earlier source in place: with label "cfg" in the config and "  "
    // from PROJECT.md, "cfg" stays and is still credited to the config.
    if (v.empty()) continue;
    merged.values[name] = std::move(v);
    merged.sources[name] = std::string(source);
  }
}

// Keeps the order of first appearance, so the gap lists read in the order the names were given.
void AppendUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// DiffParameterMaps compares JSON, so config.json's texts are wrapped as JSON strings. Both sides
// of the config diff go through here; "4" against a number 4 would count as a change.
ParamValues AsValues(const std::map<std::string, std::string>& texts) {
  ParamValues out;
  for (const auto& [k, v] : texts) out[k] = v;
  return out;
}

// Two project runs of different pipelines of one project each rewrite the
// project's config.json; its read-modify-write happens under this lock.
class ConfigLock {
 public:
  // The lock sits on a file of its own, so it works before config.json exists and does not depend
  // on how that file is replaced.
  static Result<ConfigLock> Acquire(std::string_view project_dir) {
    const std::string path = util::filepath::Join({project_dir, ".config.json.lock"});
    // O_CREAT makes the file on first use. O_CLOEXEC keeps a program started meanwhile from
    // inheriting the descriptor, which would hold the lock after this process had closed its own.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return Fail(PathError("open", path, errno));
    // Waits without a time limit for another holder. A signal can interrupt the wait with EINTR,
    // which is not a failure, so the call is repeated.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(PathError("flock", path, errno));
    }
    return ConfigLock(std::move(fd));
  }

 private:
  // Private, so that a lock object is built only after flock has succeeded.
  explicit ConfigLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace

// Stops at the first bad entry and returns no partial map.
Result<ParamValues> ParseParams(const std::vector<std::string>& values) {
  ParamValues out;
  for (const std::string& raw : values) {
    // Only the first "=" splits, so "b= x=y " gives key "b" and value " x=y ".
    const size_t eq = raw.find('=');
    // A missing "=" is turned into an empty key, so both malformed forms meet in the one check
    // below.
    const std::string key = eq == std::string::npos ? "" : util::TrimSpace(raw.substr(0, eq));
    if (key.empty()) {
      return Fail(Errorf("invalid parameter {}, expected key=value", util::Quote(raw)));
    }
    // The trimmed key is compared, so "a=1" and " a=2" collide.
    if (out.contains(key)) return Fail(Errorf("duplicate parameter {}", util::Quote(key)));
    // The value is kept untrimmed and may be empty: "c=" is a way to pass an empty text.
    out[key] = raw.substr(eq + 1);
  }
  return out;
}

// Any saved state counts, even a completed run whose parameters are not reused; config.json is
// then what carries the earlier values over.
bool ShouldParseProjectParams(bool parse_flag, bool has_saved_run) {
  return parse_flag || !has_saved_run;
}

// The flag is tested first, so a forced parse shows as manual even with a saved run. The skipped
// text must go with exactly the case where ShouldParseProjectParams returns false.
std::string ProjectParamParseStatus(bool parse_flag, bool has_saved_run) {
  if (parse_flag) return std::string(kParseStatusManual);
  if (has_saved_run) return std::string(kParseStatusSkipped);
  return std::string(kParseStatusAuto);
}

// The checks run from cheap to costly: the file is read only if there is something to look for,
// and a client is made only for a file with text. An empty record with an empty warning can
// therefore also mean that no extraction was needed.
std::pair<ExtractedRunParams, std::string> LoadProjectRunParamsFromProjectMD(
    const Context& ctx, std::string_view project_dir, const pipeline::Pipeline& pipeline,
    const ParamExtraction& extraction, bool parse) {
  const ParamDeclarations defs =
      pipeline.frontmatter ? pipeline.frontmatter->parameters : ParamDeclarations{};
  if (!parse || defs.empty()) return {};
  auto md = project::LoadProjectMD(project_dir);
  if (!md) return {{}, "could not read PROJECT.md: " + md.error().message()};
  if (Blank(*md)) return {};
  auto client = extraction.client_factory(extraction.config);
  if (!client) {
    return {
        {},
        "failed to create provider client for PROJECT.md extraction: " + client.error().message()};
  }
  // A factory may succeed with a null client; it is handed on as it is and the extractor has to
  // cope with it.
  auto got = extraction.extract(ctx, client->get(), *md, pipeline.name, defs);
  if (!got) return {{}, "PROJECT.md extraction failed: " + got.error().message()};
  return {std::move(*got), ""};
}

// Precedence is nothing but the order of the calls below: threads 8 from the saved run, "2" from
// the config and "16" from the command line end as "16", credited to the command line. The
// arguments are listed the other way round, and `project_md` and `config` have the same type, so a
// swapped call still compiles.
MergedParams MergeRunParameterInputs(const ParamDeclarations& defs, const ParamValues& cli,
                                     const std::map<std::string, std::string>& project_md,
                                     const std::map<std::string, std::string>& config,
                                     const ParamValues& saved) {
  MergedParams merged;
  ApplyAnyParams(merged, saved, defs, kSourceSavedRun, true);
  ApplyStringParams(merged, config, defs, kSourceConfig);
  ApplyStringParams(merged, project_md, defs, kSourceProjectMD);
  // The command line is not filtered: an undeclared name fails in the
  // resolution with its own message.
  ApplyAnyParams(merged, cli, defs, kSourceCLI, false);
  return merged;
}

// The fallback is all or nothing: one merged value is enough to leave run.parameters out, and the
// two sets are never combined here.
Result<ParamValues> ResolveRunParameters(const ParamDeclarations& defs, const pipeline::Run& run,
                                         const ParamValues& merged, bool is_resume) {
  if (is_resume && merged.empty()) return pipeline::NormalizeParameters(defs, run.parameters);
  return pipeline::NormalizeParameters(defs, merged);
}

// config.json keeps parameters as text, so 4 is stored as "4"; the declared type has to be
// restored when it is read again.
std::map<std::string, std::string> StringifyParams(const ParamValues& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) out[k] = PlainText(v);
  return out;
}

// Brings a saved run's values into the form of the resolved ones, so that the resume diff shows
// real changes. An empty map returns at once, since normalising it could add defaults the run
// never had.
ParamValues NormalizeParamsForDiff(const ParamDeclarations& defs, const ParamValues& values) {
  if (values.empty()) return {};
  ParamValues allowed;
  for (const auto& [k, v] : values) {
    // Undeclared names go first: NormalizeParameters rejects an unknown name, and one stale key
    // would then leave the whole map unnormalised.
    if (ParamAllowed(defs, k)) allowed[k] = v;
  }
  auto normalized = pipeline::NormalizeParameters(defs, allowed);
  // The result is used for display, so values that no longer fit their declarations, such as
  // "many" for an integer, are compared as they stand instead of stopping the run.
  return normalized ? *normalized : allowed;
}

// The set holds each key of either map once and in sorted order, which fixes the order of the
// printed diff.
std::vector<ParameterDiff> DiffParameterMaps(const ParamValues& before, const ParamValues& after) {
  std::set<std::string> keys;
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);
  std::vector<ParameterDiff> out;
  for (const std::string& k : keys) {
    auto b = before.find(k);
    auto a = after.find(k);
    // An optional keeps a missing key apart from a key whose value is null; those two count as
    // different.
    std::optional<nlohmann::json> bv, av;
    if (b != before.end()) bv = b->second;
    if (a != after.end()) av = a->second;
    // JSON numbers compare by value, so 8.0 and 8 give no entry, but the text "8" and the number 8
    // do.
    if (bv == av) continue;
    out.push_back({k, std::move(bv), std::move(av)});
  }
  return out;
}

// Gives three forms: "d=true" for an added key, "a removed (was 1)" and "b: x -> y".
std::string FormatParameterDiffs(const std::vector<ParameterDiff>& diffs) {
  std::vector<std::string> parts;
  for (const ParameterDiff& d : diffs) {
    if (!d.before) {
      // DiffParameterMaps gives no entry with both sides absent; value_or keeps one built by hand
      // from reading an empty optional.
      parts.push_back(d.key + "=" + PlainText(d.after.value_or(nullptr)));
    } else if (!d.after) {
      parts.push_back(d.key + " removed (was " + PlainText(*d.before) + ")");
    } else {
      parts.push_back(d.key + ": " + PlainText(*d.before) + " -> " + PlainText(*d.after));
    }
  }
  return Join(parts, ", ");
}

// Each name lands in one list at most, and the default is looked at first: a required parameter
// with a default is reported as a default, not as still required.
ParamGaps SummarizeProjectParamGaps(const ParamDeclarations& defs,
                                    const std::vector<std::string>& names) {
  ParamGaps gaps;
  for (const std::string& name : names) {
    auto it = defs.find(name);
    if (it == defs.end() || !it->second) continue;
    const pipeline::Param& p = *it->second;
    // A default of JSON null counts as no default.
    if (p.default_value && !p.default_value->is_null()) {
      AppendUnique(gaps.defaults_if_omitted, name + "=" + PlainText(*p.default_value));
    } else if (p.required) {
      AppendUnique(gaps.still_required, name);
    } else {
      AppendUnique(gaps.optional_not_provided, name);
    }
  }
  return gaps;
}

// Relies on the exact wording of the resolution error. If that text changes, this returns "" and
// the annotation loses the name without any failure.
std::string MissingRequiredPipelineParam(const Error& err) {
  constexpr std::string_view kPrefix = "missing required pipeline parameter: ";
  const std::string& text = err.message();
  if (!text.starts_with(kPrefix)) return "";
  return util::TrimSpace(std::string_view(text).substr(kPrefix.size()));
}

Error AnnotateProjectRunParamResolutionError(const Error& err, const ParamDeclarations& defs,
                                             const std::optional<ExtractedRunParams>& extracted,
                                             std::string_view warning,
                                             std::string_view parse_status, bool parse_attempted) {
  std::vector<std::string> parts = {err.message()};
  if (!parse_attempted) {
    parts.push_back("PROJECT.md parameter parse: " + std::string(parse_status));
  } else if (!Blank(warning)) {
    // The warning has to be tested before the record, because PrepareProjectRun passes a record
    // for every attempted parse; a failed one would otherwise read as "parsed 0 parameter(s)".
    parts.push_back("PROJECT.md extraction: " + util::TrimSpace(warning));
  } else if (extracted) {
    parts.push_back(
        fmt::format("PROJECT.md extraction: parsed {} parameter(s)", extracted->params.size()));
    ParamGaps gaps = SummarizeProjectParamGaps(defs, extracted->missing_or_uncertain);
    // The model may not have listed the parameter the resolution stopped at, so its name is added
    // from the error. The default test matches the one in SummarizeProjectParamGaps, which keeps a
    // name out of two lists.
    if (std::string missing = MissingRequiredPipelineParam(err); !missing.empty()) {
      auto it = defs.find(missing);
      if (it != defs.end() && it->second &&
          !(it->second->default_value && !it->second->default_value->is_null())) {
        AppendUnique(gaps.still_required, missing);
      }
    }
    if (!gaps.still_required.empty()) {
      parts.push_back("still required: " + Join(gaps.still_required, ", "));
    }
    if (!gaps.optional_not_provided.empty()) {
      parts.push_back("optional not provided: " + Join(gaps.optional_not_provided, ", "));
    }
    if (!gaps.defaults_if_omitted.empty()) {
      parts.push_back("defaults if omitted: " + Join(gaps.defaults_if_omitted, ", "));
    }
    if (!Blank(extracted->notes)) {
      parts.push_back("PROJECT.md notes: " + util::TrimSpace(extracted->notes));
    }
  }
  // The plain error stays reachable as the cause. MissingRequiredPipelineParam has to be asked
  // about that one, since the joined message has text after the name.
  return Error::WithCauses(Join(parts, "; "), {err});
}

Result<ProjectRunPreparation> PrepareProjectRun(const Context& ctx, const project::Project& project,
                                                const pipeline::Pipeline& pipeline,
                                                const ParamValues& cli_params,
                                                pipeline::StateStore& store, bool parse_params,
                                                const ParamExtraction& extraction,
                                                std::string_view home_dir) {
  ProjectRunPreparation prep;
  auto saved = store.Load();
  if (!saved) return Fail(Errorf("load current run state: {}", saved.error()));
  // A successful load with a null pointer means that no run was saved yet.
  const bool has_saved = *saved != nullptr;
  prep.parse_attempted = ShouldParseProjectParams(parse_params, has_saved);
  prep.parse_status = ProjectParamParseStatus(parse_params, has_saved);
  std::tie(prep.extracted_params, prep.extraction_warning) = LoadProjectRunParamsFromProjectMD(
      ctx, project.dir, pipeline, extraction, prep.parse_attempted);
  if (pipeline.frontmatter) prep.parameter_defs = pipeline.frontmatter->parameters;
  ParamValues saved_values;
  // Only a failed or paused run hands its values on. For a completed one the map stays empty, so
  // the next run starts from the config and the other sources.
  if (has_saved &&
      ((*saved)->status == pipeline::kRunFailed || (*saved)->status == pipeline::kRunPaused)) {
    saved_values = (*saved)->parameters;
  }

  // The configuration is read only now, under its lock, so that a run of
  // another pipeline of this project cannot slip a write in between; the
  // model call above stays outside the lock.
  auto lock = ConfigLock::Acquire(project.dir);
  // The local `lock` is held until this function returns, past SaveConfig. Releasing it earlier
  // would let another run write between the load and the save, and that write would be lost.
  if (!lock) return Fail(Errorf("load project config: {}", lock.error()));
  auto loaded = project::LoadConfig(project.dir);
  if (!loaded) return Fail(Errorf("load project config: {}", loaded.error()));
  const bool config_existed = loaded->has_value();
  // For a pipeline without parameters this fallback can equal `next` in every field, so
  // config_existed is what makes the first file get written.
  project::Config old = loaded->value_or(project::Config{
      .name = project.name, .status = project.status, .pipeline_name = pipeline.name});

  MergedParams merged =
      MergeRunParameterInputs(prep.parameter_defs, cli_params, prep.extracted_params.params,
                              old.pipeline_params, saved_values);
  // The run is obtained with merged but unchecked values, because the resolution needs to know
  // whether it is a resume. A failure returns here, before config.json is touched.
  KV_ASSIGN_OR_RETURN(
      pipeline::LoadedRun loaded_run,
      pipeline::LoadOrCreateRun(store, pipeline.name, merged.values, project.dir, home_dir));
  prep.run = std::move(loaded_run.run);
  prep.is_resume = loaded_run.resumed;
  auto resolved =
      ResolveRunParameters(prep.parameter_defs, *prep.run, merged.values, prep.is_resume);
  if (!resolved) {
    // Left empty when no parse was attempted, which is not the same as a parse that found nothing.
    std::optional<ExtractedRunParams> extracted;
    if (prep.parse_attempted) extracted = prep.extracted_params;
    return Fail(AnnotateProjectRunParamResolutionError(resolved.error(), prep.parameter_defs,
                                                       extracted, prep.extraction_warning,
                                                       prep.parse_status, prep.parse_attempted));
  }
  prep.normalized_params = std::move(*resolved);
  prep.param_sources = merged.sources;
  // Names that the resolution added have no source yet. try_emplace gives them one and leaves
  // those from the merge alone.
  for (const auto& [name, value] : prep.normalized_params) {
    prep.param_sources.try_emplace(name, std::string(kSourceDefault));
  }

  // Name and status already in config.json win over the project's, but the pipeline being run
  // replaces the stored one. The parameters are replaced as a whole, which drops keys that are no
  // longer declared.
  project::Config next{
      .name = old.name.empty() ? project.name : old.name,
      .status = old.status.empty() ? project.status : old.status,
      .pipeline_name = pipeline.name.empty() ? old.pipeline_name : pipeline.name,
      .pipeline_params = StringifyParams(prep.normalized_params),
  };
  prep.config_updated = !config_existed || next.name != old.name || next.status != old.status ||
                        next.pipeline_name != old.pipeline_name ||
                        next.pipeline_params != old.pipeline_params;
  prep.config_diffs =
      DiffParameterMaps(AsValues(old.pipeline_params), AsValues(next.pipeline_params));
  if (prep.config_updated) {
    if (auto st = project::SaveConfig(project.dir, next); !st) {
      return Fail(Errorf("save project config: {}", st.error()));
    }
  }
  prep.config = std::move(next);
  // run->parameters still holds the run's earlier values here, so threads going from 8 to 16 shows
  // as a change.
  if (prep.is_resume) {
    prep.resume_param_diffs = DiffParameterMaps(
        NormalizeParamsForDiff(prep.parameter_defs, prep.run->parameters), prep.normalized_params);
  }
  return prep;
}

namespace {

// Columns padded with blanks to their widest cell plus two; the last cell
// of a row is not padded.
void PrintColumns(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // Written as i + 1 < size because size() - 1 would wrap around for an empty row.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], util::RuneCount(row[i]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // With "input_dir" as the widest cell, "NAME" gets 9 + 2 - 4 = 7 blanks. Both passes must
      // measure with RuneCount, or the unsigned subtraction could wrap.
      if (i + 1 < row.size()) line.append(width[i] + 2 - util::RuneCount(row[i]), ' ');
    }
    out << line << "\n";
  }
}

}  // namespace

// Needs a finished preparation: prep.run is dereferenced without a check.
void PrintProjectRunPreparation(std::ostream& out, const project::Project& project,
                                std::string_view pipeline_name, const ProjectRunPreparation& prep) {
  const pipeline::Run& run = *prep.run;
  out << "Project: " << project.name << "\n"
      << "Pipeline: " << pipeline_name << "\n"
      << "Mode: " << (prep.is_resume ? "resume" : "start") << "\n"
      << "Current Status: " << run.status << "\n";
  if (!run.current_stage.empty()) out << "Current Stage: " << run.current_stage << "\n";
  if (!run.completed_stages.empty()) {
    out << "Completed Stages: " << Join(run.completed_stages, " -> ") << "\n";
  }
  out << "\nParameter Sync:\n- PROJECT.md parameter parse: " << prep.parse_status << "\n";
  if (prep.parse_attempted) {
    if (!prep.extraction_warning.empty()) {
      out << "- PROJECT.md extraction: " << prep.extraction_warning << "\n";
    } else {
      out << "- PROJECT.md extraction: " << prep.extracted_params.params.size()
          << " parameter(s) parsed\n";
      ParamGaps gaps = SummarizeProjectParamGaps(prep.parameter_defs,
                                                 prep.extracted_params.missing_or_uncertain);
      if (!gaps.still_required.empty()) {
        out << "- PROJECT.md still required: " << Join(gaps.still_required, ", ") << "\n";
      }
      if (!gaps.optional_not_provided.empty()) {
        out << "- PROJECT.md optional not provided: " << Join(gaps.optional_not_provided, ", ")
            << "\n";
      }
      if (!gaps.defaults_if_omitted.empty()) {
        out << "- PROJECT.md defaults if omitted: " << Join(gaps.defaults_if_omitted, ", ") << "\n";
      }
    }
    if (!Blank(prep.extracted_params.notes)) {
      out << "- PROJECT.md notes: " << util::TrimSpace(prep.extracted_params.notes) << "\n";
    }
  }
  // A changed name, status or pipeline also counts as updated, so this line can say so with no
  // config diff after it.
  out << "- config.json pipeline_params: " << (prep.config_updated ? "updated" : "no changes")
      << "\n";
  if (!prep.config_diffs.empty()) {
    out << "- Config diff: " << FormatParameterDiffs(prep.config_diffs) << "\n";
  }
  if (!prep.resume_param_diffs.empty()) {
    out << "- Resume param diff: " << FormatParameterDiffs(prep.resume_param_diffs) << "\n";
  }
  out << "\nEffective Parameters:\n";
  if (prep.normalized_params.empty()) {
    out << "- (none)\n";
    return;
  }
  // The headings are ordinary rows and take part in the column widths.
  std::vector<std::vector<std::string>> rows = {{"NAME", "VALUE", "SOURCE", "STATUS"},
                                                {"----", "-----", "------", "------"}};
  for (const auto& [name, value] : prep.normalized_params) {
    std::string status;
    // A parameter dropped on resume matches no row here; it shows only in the resume diff line
    // above.
    for (const ParameterDiff& d : prep.resume_param_diffs) {
      if (d.key == name) status = "updated (was " + PlainText(d.before.value_or(nullptr)) + ")";
    }
    auto source = prep.param_sources.find(name);
    rows.push_back(
        {name, PlainText(value), source == prep.param_sources.end() ? "" : source->second, status});
  }
  PrintColumns(out, rows);
}

// `config` is kept as a bare pointer and must outlive the returned record, since the client is
// made from it later.
ParamExtraction DefaultParamExtraction(const config::Config* config) {
  return ParamExtraction{
      .config = config,
      .client_factory = [](const config::Config* c) { return setup::CreateProviderClient(c); },
      .extract = [](const Context& ctx, core::providers::Client* client,
                    std::string_view project_md, std::string_view pipeline_name,
                    const ParamDeclarations& defs) -> Result<ExtractedRunParams> {
        return ExtractPipelineParamsFromProjectMD(ctx, client, project_md, pipeline_name, defs);
      },
  };
}

}  // namespace korvanth::cmd

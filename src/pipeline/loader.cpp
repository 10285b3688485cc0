/*
 * Turns pipeline directories on disk into Pipeline and Stage objects. Text is split into front
 * matter and body, the front matter is parsed as YAML and handed to a typed decoder, and the
 * result fills the object for its directory. Loading has two depths: Load keeps summaries in
 * pipelines_, while LoadPipeline runs the same scan on one directory, then adds the stages and
 * checks their input bindings. Failures travel up as Status or Result values and pick up context
 * on the way; LoadFromDir is the point where a single pipeline's failure becomes a warning
 * instead.
 */
#include "pipeline/loader.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "frontmatter/frontmatter.h"
#include "pipeline/params.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::pipeline {
namespace {

using frontmatter::DecodeText;
using frontmatter::DecodeTextList;
using frontmatter::UnmarshalMismatch;

// ---- front-matter decoding ----

Status DecodeBool(const YAML::Node& node, bool& out) {
  // A null value leaves `out` as the caller set it, so a bare `required:` keeps the default held
  // by Param.
  if (node.IsNull()) return {};
  if (node.IsScalar()) {
    // Matching is by exact spelling of the scalar text: `Yes` gives true and `off` gives false,
    // while `maybe` or `yEs` matches neither set and ends in the mismatch error.
    static const std::set<std::string> kTrue = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                "Yes",  "YES",  "on",   "On", "ON"};
    static const std::set<std::string> kFalse = {"false", "False", "FALSE", "n",   "N",  "no",
                                                 "No",    "NO",    "off",   "Off", "OFF"};
    if (kTrue.contains(node.Scalar())) {
      out = true;
      return {};
    }
    if (kFalse.contains(node.Scalar())) {
      out = false;
      return {};
    }
  }
  return Fail(UnmarshalMismatch(node, "bool"));
}

// A key that is no scalar reads as "", which matches none of the known field names. In
// DecodeParams and DecodeInputs it still makes an entry, under the empty name; for inputs,
// ValidateStageInputBindings then rejects that empty alias.
std::string KeyText(const YAML::Node& key) { return key.IsScalar() ? key.Scalar() : ""; }

// Keys other than the four below are ignored. The first field that does not decode ends the whole
// parameter with its error.
Result<Param> DecodeParam(const YAML::Node& node) {
  if (!node.IsMap()) return Fail(UnmarshalMismatch(node, "pipeline.Param"));
  Param p;
  for (const auto& kv : node) {
    const std::string key = KeyText(kv.first);
    if (key == "type") {
      KV_RETURN_IF_ERROR(DecodeText(kv.second, p.type));
    } else if (key == "required") {
      KV_RETURN_IF_ERROR(DecodeBool(kv.second, p.required));
    } else if (key == "default") {
      nlohmann::json v = PlainValue(kv.second);
      // `default: null` is stored as no default at all, so readers of the parameter meet one form
      // of absence and not also a JSON null.
      if (v.is_null()) {
        p.default_value.reset();
      } else {
        p.default_value = std::move(v);
      }
    } else if (key == "description") {
      KV_RETURN_IF_ERROR(DecodeText(kv.second, p.description));
    }
  }
  return p;
}

Status DecodeParams(const YAML::Node& node, std::map<std::string, std::optional<Param>>& out) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Fail(UnmarshalMismatch(node, "map[string]*pipeline.Param"));
  for (const auto& kv : node) {
    std::optional<Param> decl;
    // A null declaration is kept as an empty optional: `free: null` yields the key "free" without
    // a Param, so a parameter that is merely named stays distinct from one not listed.
    if (!kv.second.IsNull()) {
      KV_ASSIGN_OR_RETURN(decl, DecodeParam(kv.second));
    }
    // Plain assignment, so if two keys have the same text, as two non-scalar keys do, the later
    // entry stands.
    out[KeyText(kv.first)] = std::move(decl);
  }
  return {};
}

Status DecodeInputs(const YAML::Node& node, std::map<std::string, StageInputBinding>& out) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) return Fail(UnmarshalMismatch(node, "map[string]pipeline.StageInputBinding"));
  for (const auto& kv : node) {
    StageInputBinding binding;
    const YAML::Node& value = kv.second;
    // A null value still produces an entry, with the binding left at its defaults. Judging whether
    // stage and output are filled in is left to ValidateStageInputBindings, which can name the
    // stage and alias in its message.
    if (!value.IsNull()) {
      if (!value.IsMap()) return Fail(UnmarshalMismatch(value, "pipeline.StageInputBinding"));
      for (const auto& field : value) {
        const std::string key = KeyText(field.first);
        if (key == "stage") KV_RETURN_IF_ERROR(DecodeText(field.second, binding.stage));
        if (key == "output") KV_RETURN_IF_ERROR(DecodeText(field.second, binding.output));
      }
    }
    out[KeyText(kv.first)] = std::move(binding);
  }
  return {};
}

Result<Frontmatter> DecodePipelineFrontmatter(const YAML::Node& root) {
  Frontmatter fm;
  // Null front matter is valid at this level and gives a default Frontmatter; the demand for a
  // name comes later, in ScanPipeline.
  if (root.IsNull()) return fm;
  if (!root.IsMap()) return Fail(UnmarshalMismatch(root, "pipeline.Frontmatter"));
  for (const auto& kv : root) {
    const std::string key = KeyText(kv.first);
    const YAML::Node& value = kv.second;
    if (key == "name") {
      KV_RETURN_IF_ERROR(DecodeText(value, fm.name));
    } else if (key == "version") {
      KV_RETURN_IF_ERROR(DecodeText(value, fm.version));
    } else if (key == "description") {
      KV_RETURN_IF_ERROR(DecodeText(value, fm.description));
    } else if (key == "tags") {
      KV_RETURN_IF_ERROR(DecodeTextList(value, fm.tags));
    } else if (key == "parameters") {
      KV_RETURN_IF_ERROR(DecodeParams(value, fm.parameters));
    } else {
      // Unknown keys are kept here, converted to JSON: `owner: {team: x}` becomes
      // metadata["owner"] = {"team": "x"}.
      fm.metadata[key] = PlainValue(value);
    }
  }
  return fm;
}

Result<StageFrontmatter> DecodeStageFrontmatter(const YAML::Node& root) {
  StageFrontmatter fm;
  if (root.IsNull()) return fm;
  if (!root.IsMap()) return Fail(UnmarshalMismatch(root, "pipeline.StageFrontmatter"));
  // Unlike the pipeline decoder, this one drops keys it does not know. The name may stay empty,
  // since LoadStage falls back to the directory name.
  for (const auto& kv : root) {
    const std::string key = KeyText(kv.first);
    if (key == "name") {
      KV_RETURN_IF_ERROR(DecodeText(kv.second, fm.name));
    } else if (key == "description") {
      KV_RETURN_IF_ERROR(DecodeText(kv.second, fm.description));
    } else if (key == "inputs") {
      KV_RETURN_IF_ERROR(DecodeInputs(kv.second, fm.inputs));
    }
  }
  return fm;
}

// Shared path for both file kinds; `decode` receives the root node and returns a Result<F>, and is
// the one step that differs between them. The body is stored before the front matter is looked at,
// so text without front matter, or with blank front matter, returns its body beside a default F.
template <class F, class Decode>
Result<ParsedFile<F>> ParseFile(std::string_view text, Decode decode) {
  KV_ASSIGN_OR_RETURN(frontmatter::Split split, frontmatter::SplitText(text));
  ParsedFile<F> out;
  out.body = std::move(split.body);
  if (!split.has_frontmatter) return out;
  auto node = frontmatter::ParseDocument(split.yaml);
  // No YAML node at all (empty, blank or comments only) leaves every key empty.
  if (!node && node.error().message() == "EOF") return out;
  if (!node) return Fail(Error::Wrap("parse frontmatter", node.error()));
  // yaml-cpp signals errors by throwing. Converting its exceptions here lets callers check just
  // the Result, with the same "parse frontmatter" prefix as the errors returned by value.
  try {
    auto fm = decode(*node);
    if (!fm) return Fail(Error::Wrap("parse frontmatter", fm.error()));
    out.frontmatter = std::move(*fm);
  } catch (const YAML::Exception& e) {
    return Fail(Error::Wrap("parse frontmatter", Error(fmt::format("yaml: {}", e.msg))));
  }
  return out;
}

// ---- directories ----

struct DirEntry {
  std::string name;
  // False for a symbolic link, even one that leads to a directory, and for an entry whose lstat
  // fails.
  bool is_dir = false;
};

// Just ENOENT counts as absent. A directory that cannot be examined for another reason, such as
// missing permission, counts as present, so the following ListDir reports the cause instead of the
// directory being skipped silently. A plain file counts as present too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The entries of `dir` in ascending byte order of their names. Kinds come
// from the listing itself, so a link to a directory is no directory.
Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(util::PathError("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // must be zero before the call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the kind in the listing. lstat rather than stat keeps the
    // answer the same as DT_DIR would give for links.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
    // The lstat or an allocation above may have set errno; a stale value would make the normal end
    // of the listing look like a read failure.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(util::PathError("readdirent", dir, err));
  // readdir promises no order, and callers depend on this one: it sets the order of stages and
  // scripts and decides which of two same-named pipelines in one directory is stored last. Bytes
  // are compared, not numbers, so "010-a" comes before "2-b" and "10" also comes before "2".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Reads `path`; none when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data) {
    // Reading first and examining the error leaves no gap between a check and the read. Other
    // failures are passed on, so an unreadable PIPELINE.md is an error and not a directory without
    // a pipeline.
    if (data.error().Is(kErrNotExist)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

void Warn(std::string_view what, std::string_view name, const Error& err) {
  std::string line = fmt::format("Warning: failed to {} {}: {}\n", what, name, err.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<ParsedFile<Frontmatter>> ParsePipelineFile(std::string_view text) {
  return ParseFile<Frontmatter>(text, DecodePipelineFrontmatter);
}

Result<ParsedFile<StageFrontmatter>> ParseStageFile(std::string_view text) {
  return ParseFile<StageFrontmatter>(text, DecodeStageFrontmatter);
}

// Walks the stages in run order while `seen` holds the keys of those already passed. Being in
// `seen` therefore means preceding the current stage, and one lookup catches later, unknown and
// self-referring producers. The vector is const but the stages are not: trimmed values are written
// into their front matter, and those written before a failure stay.
Status ValidateStageInputBindings(const std::vector<std::shared_ptr<Stage>>& stages) {
  std::set<std::string> seen;
  for (const auto& stage : stages) {
    const std::string key = StageKey(*stage);
    if (stage->frontmatter) {
      for (auto& [alias, binding] : stage->frontmatter->inputs) {
        const std::string trimmed_alias = util::TrimSpace(alias);
        const std::string producer = util::TrimSpace(binding.stage);
        const std::string output = util::TrimSpace(binding.output);
        // Tested before the whitespace check, so an alias made of blanks is reported as empty.
        if (trimmed_alias.empty()) return Fail(Errorf("stage {} input alias is empty", key));
        // The alias is the map key and cannot be changed in place, so outer blanks are refused
        // here, whereas those around the producer and output are trimmed.
        if (trimmed_alias != alias) {
          return Fail(Errorf("stage {} input alias {} contains surrounding whitespace", key,
                             util::Quote(alias)));
        }
        if (producer.empty()) {
          return Fail(Errorf("stage {} input {} has an empty producer stage", key, alias));
        }
        if (output.empty()) {
          return Fail(Errorf("stage {} input {} has an empty output name", key, alias));
        }
        if (IsReservedOutputName(output)) {
          return Fail(
              Errorf("stage {} input {} cannot reference internal output {}", key, alias, output));
        }
        // Producers are matched by StageKey, not by directory: ' prep ' trims to "prep" and finds
        // the stage in 1-prep whose front matter names it prep.
        if (!seen.contains(producer)) {
          return Fail(
              Errorf("stage {} input {} references producer stage {} that does not precede it", key,
                     alias, producer));
        }
        binding.stage = producer;
        binding.output = output;
      }
    }
    // Added after the stage's own inputs are checked, so a stage cannot be its own producer.
    seen.insert(key);
  }
  return {};
}

Loader::Loader(std::vector<std::string> paths) : paths_(std::move(paths)) {}

Status Loader::Load() {
  // The first directory that fails ends the loop; summaries already stored from earlier ones
  // remain.
  for (const std::string& dir : paths_) KV_RETURN_IF_ERROR(LoadFromDir(dir));
  return {};
}

Status Loader::LoadFromDir(const std::string& dir) {
  if (!Exists(dir)) return {};
  auto entries = ListDir(dir);
  if (!entries) return Fail(Errorf("read pipelines directory: {}", entries.error()));
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.name.starts_with(".")) continue;
    auto summary = ScanPipeline(util::filepath::Join({dir, entry.name}));
    if (!summary) {
      Warn("scan pipeline", entry.name, summary.error());
      continue;
    }
    // A null summary means no PIPELINE.md and is passed over without a warning. The map key is the
    // front matter name, not the directory name; it is read before the assignment takes the
    // pointer.
    if (*summary) pipelines_[(*summary)->name] = std::move(*summary);
  }
  return {};
}

Result<std::shared_ptr<Pipeline>> Loader::ScanPipeline(const std::string& dir,
                                                       std::string* body) const {
  auto text = ReadIfExists(util::filepath::Join({dir, "PIPELINE.md"}));
  if (!text) return Fail(Errorf("read PIPELINE.md: {}", text.error()));
  if (!*text) return std::shared_ptr<Pipeline>();
  KV_ASSIGN_OR_RETURN(ParsedFile<Frontmatter> parsed, ParsePipelineFile(**text));
  if (parsed.frontmatter.name.empty()) return Fail("pipeline name is required in frontmatter");
  auto p = std::make_shared<Pipeline>();
  // These fields are copied, not moved, because the whole front matter is moved into the shared
  // object just below and must still be complete then.
  p->name = parsed.frontmatter.name;
  p->version = parsed.frontmatter.version;
  p->description = parsed.frontmatter.description;
  p->frontmatter = std::make_shared<Frontmatter>(std::move(parsed.frontmatter));
  if (body != nullptr) *body = std::move(parsed.body);
  p->base_path = dir;
  return p;
}

Result<std::shared_ptr<Pipeline>> Loader::LoadPipeline(std::string_view dir_view) const {
  const std::string dir(dir_view);
  std::string sop;
  // The SOP and stages are attached at the end, once the stages have loaded and their bindings
  // have passed, so a caller does not receive a half-filled pipeline. paths_ plays no part, so a
  // loader made without paths can do this too.
  KV_ASSIGN_OR_RETURN(std::shared_ptr<Pipeline> p, ScanPipeline(dir, &sop));
  if (!p) return p;
  auto stages = LoadStages(dir);
  if (!stages) return Fail(Errorf("load stages: {}", stages.error()));
  // A missing stages directory and one whose subdirectories lack STAGE.md both arrive here as an
  // empty list.
  if (stages->empty()) return Fail("pipeline has no loadable stages");
  KV_RETURN_IF_ERROR(ValidateStageInputBindings(*stages));
  p->sop = std::move(sop);
  p->stages = std::move(*stages);
  return p;
}

Result<std::vector<std::shared_ptr<Stage>>> Loader::LoadStages(
    const std::string& pipeline_dir) const {
  const std::string stages_dir = util::filepath::Join({pipeline_dir, "stages"});
  std::vector<std::shared_ptr<Stage>> out;
  if (!Exists(stages_dir)) return out;
  auto entries = ListDir(stages_dir);
  if (!entries) return Fail(Errorf("read stages directory: {}", entries.error()));
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.name.starts_with(".")) continue;
    const std::string stage_dir = util::filepath::Join({stages_dir, entry.name});
    auto stage = LoadStage(stage_dir, entry.name);
    // A stage left out would be a step of the analysis silently skipped:
    // the pipeline is not run without it.
    if (!stage) {
      return Fail(Errorf("stage {}: {}: {}", entry.name,
                         util::filepath::Join({stage_dir, "STAGE.md"}), stage.error()));
    }
    // A null stage is a subdirectory without STAGE.md, which is skipped; this differs from the
    // failure handled above.
    if (*stage) out.push_back(std::move(*stage));
  }
  return out;
}

Result<std::shared_ptr<Stage>> Loader::LoadStage(const std::string& stage_dir,
                                                 const std::string& dir_name) const {
  auto text = ReadIfExists(util::filepath::Join({stage_dir, "STAGE.md"}));
  if (!text) return Fail(Errorf("read STAGE.md: {}", text.error()));
  if (!*text) return std::shared_ptr<Stage>();
  KV_ASSIGN_OR_RETURN(ParsedFile<StageFrontmatter> parsed, ParseStageFile(**text));
  auto stage = std::make_shared<Stage>();
  // With `name: align` the directory 010-a yields name and id "align"; without a name, 2-b yields
  // "2-b". dir_name keeps the directory in both cases.
  stage->name = parsed.frontmatter.name.empty() ? dir_name : parsed.frontmatter.name;
  stage->id = stage->name;
  stage->dir_name = dir_name;
  stage->description = parsed.frontmatter.description;
  stage->sop = std::move(parsed.body);
  stage->base_path = stage_dir;
  stage->frontmatter = std::make_shared<StageFrontmatter>(std::move(parsed.frontmatter));
  auto entries = ListDir(stage_dir);
  if (!entries) return Fail(Errorf("read stage directory: {}", entries.error()));
  for (const DirEntry& entry : *entries) {
    // Dot files are not skipped here, so ".extra.sh" counts as a script, while a directory called
    // "dir.sh" does not.
    if (entry.is_dir || !entry.name.ends_with(".sh")) continue;
    const std::string path = util::filepath::Join({stage_dir, entry.name});
    if (entry.name == "pre_exec.sh" || entry.name == "post_exec.sh") {
      const bool pre = entry.name == "pre_exec.sh";
      // Hook content is read at load time, and a failure fails the stage. The name was just
      // listed, so even a missing file is an error here. Other scripts are recorded by name alone.
      auto content = util::ReadFile(path);
      if (!content) {
        return Fail(
            Error::Wrap(pre ? "read pre_exec hook" : "read post_exec hook", content.error()));
      }
      auto hook = std::make_shared<ShellHook>();
      hook->script_path = path;
      hook->content = std::move(*content);
      (pre ? stage->pre_exec : stage->post_exec) = std::move(hook);
    } else {
      stage->scripts.push_back(entry.name);
    }
  }
  return stage;
}

}  // namespace korvanth::pipeline

/*
 * Turns the object a stage reported into a manifest of hashed file references, then folds the
 * manifests of the completed stages into one manifest for the run. FinalizeRunOutput first calls
 * EnsureCompletedStageManifests, which falls back on FinalizeStageOutput for a stage that has no
 * stored manifest; that in turn resolves each declared output through
 * NormalizeStageOutputReference. The run object is the state they share: its maps are copied out
 * under short locks, and a rebuilt manifest is stored back the same way. The compact text is what
 * gets stored and hashed, so field order and encoding options are part of the result.
 */
#include "worker/runs/output_manifest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/runs/paths.h"
#include "worker/runs/validate.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

namespace {

// A negative indent gives text on one line. The run manifest hashes each stage manifest in this
// form, so changing either option changes the digests of newly built manifests.
constexpr util::JsonEncodeOptions kCompact{.escape_html = true, .indent = -1};
constexpr util::JsonEncodeOptions kOutputManifestForm{.escape_html = true, .indent = 2};
constexpr mode_t kOutputManifestMode = 0644;

// The fields read here change while a run executes; copy them under its lock.
std::string Entry(const pipeline::Run& run, const std::map<std::string, std::string>& map,
                  std::string_view key) {
  // The map must be a member of this same run, or the lock taken here would not cover it. An
  // absent key comes back as an empty string, so callers treat it the same as a blank entry.
  run.Lock();
  auto it = map.find(std::string(key));
  std::string out = it == map.end() ? std::string() : it->second;
  run.Unlock();
  return out;
}

// Returns a snapshot, so that callers can loop over the stages without holding the lock; their
// loop bodies call Entry, which takes it again.
std::vector<std::string> CompletedStages(const pipeline::Run& run) {
  run.Lock();
  std::vector<std::string> out = run.completed_stages;
  run.Unlock();
  return out;
}

// Isolated runs are held to stricter rules below: both stage IDs must be present, and outputs may
// use stage scope only.
bool Isolated(const pipeline::Run& run) { return run.workdir_mode == kWorkdirModeIsolated; }

// A non-object, a missing key and a value of another type all read as empty. A reported run_id of
// 5 therefore counts as not reported instead of as a mismatch.
std::string StringValue(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Expects a path that has been through Clean, since only then is a leading ".." enough to look
// for: "a/../../x" becomes "../x". A lone "." is refused too, because it names the directory
// itself and no file in it.
bool Escapes(const std::string& cleaned) {
  return cleaned == "." || cleaned == ".." || fp::IsAbs(cleaned) || cleaned.starts_with("../");
}

// Shared by the check on the declared path and the check on each glob match, so both report the
// same text.
Error ReservedPathError() {
  return Error(fmt::format("pipeline.output.reserved_path: path uses reserved system directory {}",
                           Quote(kReservedSystemDir)));
}

// Holds only the fields needed to tie a stored manifest to its run. Outputs and logs are not
// decoded, because the run manifest embeds the original text whole. A field left at 0 or false
// here fails the callers' schema or completeness check.
struct StoredStageManifest {
  int64_t schema_version = 0;
  std::string run_id;
  std::string stage_run_id;
  std::string attempt_id;
  bool complete = false;
};

// Checks form only: text that is valid JSON but no object, such as [], is refused before any field
// is read. Whether the values fit the run is for the callers to decide.
Result<StoredStageManifest> DecodeStageManifest(std::string_view text) {
  KV_ASSIGN_OR_RETURN(nlohmann::json j, util::ParseJSON(text));
  if (!j.is_object()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into value of type stageOutputManifest", j.type_name()));
  }
  StoredStageManifest m;
  KV_RETURN_IF_ERROR(util::ReadField(j, "schema_version", m.schema_version));
  KV_RETURN_IF_ERROR(util::ReadField(j, "run_id", m.run_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "stage_run_id", m.stage_run_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "attempt_id", m.attempt_id));
  KV_RETURN_IF_ERROR(util::ReadField(j, "complete", m.complete));
  return m;
}

// An agent may leave an identity field out, but one it does give must match after trimming: " r1 "
// passes for run r1, while "r2" fails. The wording for run_id differs from that of the other
// fields.
Status CheckReportedIdentity(const nlohmann::json& output, std::string_view field,
                             const std::string& want) {
  std::string got = TrimSpace(StringValue(output, field));
  if (got.empty() || got == want) return {};
  if (field == "run_id") {
    return Fail(fmt::format("stage output run_id {} does not match current run {}", Quote(got),
                            Quote(want)));
  }
  return Fail(fmt::format("stage output {} {} does not match {}", field, Quote(got), Quote(want)));
}

}  // namespace

// The ordered type keeps insertion order, so the sequence of these assignments is part of the text
// that gets hashed.
nlohmann::ordered_json StageOutputReferenceJSON(const StageOutputReference& ref) {
  nlohmann::ordered_json j;
  j["scope"] = ref.scope;
  j["path"] = ref.path;
  j["sha256"] = ref.sha256;
  if (!ref.media_type.empty()) j["media_type"] = ref.media_type;
  j["size"] = ref.size;
  if (!ref.producer_invocation_id.empty()) j["producer_invocation_id"] = ref.producer_invocation_id;
  return j;
}

std::string NormalizeLegacyOutputGlob(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c == '*' && !out.empty() && out.back() == '*') continue;
    out.push_back(c);
  }
  return out;
}

Result<std::string> ResolveStageOutputRootSubdirectory(const pipeline::Run& run,
                                                       const nlohmann::json& value) {
  // A declaration without a root passes null here, which gives an empty sub-directory and so the
  // plain base of the scope.
  if (!value.is_string()) return std::string();
  std::string text = TrimSpace(value.get<std::string>());
  if (text.empty()) return std::string();
  std::string_view v = text;
  // Strips the decoration from both spellings: "${PARAM_OUTDIR}" and "$PARAM_OUTDIR" both become
  // "PARAM_OUTDIR", whose tail is lowered to the parameter name "outdir". A bare "PARAM_" fails
  // the size test because it names nothing.
  if (v.starts_with('$')) v.remove_prefix(1);
  if (v.starts_with('{')) v.remove_prefix(1);
  if (v.ends_with('}')) v.remove_suffix(1);
  constexpr std::string_view kPrefix = "PARAM_";
  if (!v.starts_with(kPrefix) || v.size() <= kPrefix.size()) {
    return Fail("pipeline.output.root: must be $PARAM_NAME or ${PARAM_NAME}");
  }
  const std::string name = ToLower(v.substr(kPrefix.size()));
  // The value is copied before unlocking, since the iterator must not be used once another thread
  // can change the map. The optional keeps an unset parameter apart from one that is set but
  // blank; the two give different errors.
  run.Lock();
  auto it = run.parameters.find(name);
  std::optional<nlohmann::json> param;
  if (it != run.parameters.end()) param = it->second;
  run.Unlock();
  if (!param)
    return Fail(fmt::format("pipeline.output.root: parameter {} is not set", Quote(name)));
  std::string sub = TrimSpace(util::ValueText(*param, true));
  if (sub.empty())
    return Fail(fmt::format("pipeline.output.root: parameter {} is empty", Quote(name)));
  // Cleaning first exposes hidden climbs: "sub/../../x" becomes "../x" and is refused. The slash
  // and backslash tests look at the text as given. A value that cleans to "." is refused as well;
  // leaving root out is the way to name the base directory.
  std::string cleaned = fp::Clean(sub);
  if (sub.starts_with('/') || sub.find('\\') != std::string::npos || cleaned == "." ||
      cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(fmt::format("pipeline.output.root: parameter {} must be a safe relative path",
                            Quote(name)));
  }
  return cleaned;
}

// Picks a base directory from the scope, expands the path below it and returns the first candidate
// that passes every check. The stage workdir is where files are looked up, while the stage root is
// what the recorded path is relative to.
Result<StageOutputReference> NormalizeStageOutputReference(const pipeline::Run& run,
                                                           std::string_view stage_root,
                                                           std::string_view stage_workdir,
                                                           const nlohmann::json& declaration) {
  if (!declaration.is_object()) return Fail("reference must be an object");
  const std::string scope = TrimSpace(StringValue(declaration, "scope"));
  nlohmann::json root_value;
  if (auto it = declaration.find("root"); it != declaration.end()) root_value = *it;
  KV_ASSIGN_OR_RETURN(std::string sub, ResolveStageOutputRootSubdirectory(run, root_value));
  // Stars are collapsed before cleaning, and the Escapes and reserved-path checks below rely on
  // the cleaned form.
  const std::string path =
      fp::Clean(NormalizeLegacyOutputGlob(TrimSpace(StringValue(declaration, "path"))));
  const std::string media_type = TrimSpace(StringValue(declaration, "media_type"));

  std::string base;
  if (scope == "stage") {
    base = std::string(stage_workdir);
  } else if (scope == "run") {
    base = run.run_work_dir;
  } else if (scope == "project") {
    base = run.project_work_dir;
  } else {
    return Fail(fmt::format("invalid scope {}", Quote(scope)));
  }
  // Comes after the scope has been recognised, so an unknown scope such as "disk" is reported as
  // invalid even in an isolated run, and only "run" and "project" get this error.
  if (Isolated(run) && scope != "stage") {
    return Fail(
        "pipeline.output.shared_scope_requires_publish: isolated Stage outputs must use stage "
        "scope");
  }
  // These two checks judge the path as written, before the file system is touched. They can't
  // settle a glob: "_quorve?/x" is not reserved as text but can match "_quorvel/x", which is why
  // each match is checked again in the loop.
  if (Escapes(path)) return Fail("invalid relative path");
  if (IsReservedOutputPath(path)) return Fail(ReservedPathError());
  base = fp::Join({base, sub});

  // One of these three characters is enough to make the path a pattern, so a literal file name
  // that contains "[" is matched as a pattern too.
  const bool glob = path.find_first_of("*?[") != std::string::npos;
  std::vector<std::string> candidates;
  if (!glob) {
    candidates.push_back(fp::Join({base, path}));
  } else {
    Result<std::vector<std::string>> matches = fp::Glob(fp::Join({base, path}));
    if (!matches) return Fail(Errorf("invalid path glob {}: {}", Quote(path), matches.error()));
    if (matches->empty()) return Fail(fmt::format("path glob {} matched no files", Quote(path)));
    candidates = std::move(*matches);
    // Sorting makes the choice repeatable, because the first acceptable match wins. With 0.tsv a
    // symlink and a.tsv a plain file, 0.tsv is tried first and refused, then a.tsv is taken.
    std::sort(candidates.begin(), candidates.end());
  }
  // For stage scope the recorded path starts at the stage root, so results/a.tsv in the outputs of
  // attempt a1 is stored as attempts/a1/outputs/results/a.tsv.
  const std::string ref_base = scope == "stage" ? std::string(stage_root) : base;
  const std::string owner = scope == "stage" ? std::string(stage_workdir) : base;
  // Keeps the reason for the latest refusal. There is at least one candidate here, since a glob
  // without matches has already returned, and each pass either returns or sets this, so it holds a
  // value when the loop ends.
  std::optional<Error> last;
  for (const std::string& candidate : candidates) {
    if (!PathWithinRoot(candidate, base)) {
      last = Error(fmt::format("path escapes {} scope", scope));
      continue;
    }
    Result<std::string> rel = fp::Rel(base, candidate);
    if (!rel) {
      last = Error::Wrap("resolve output path", rel.error());
      continue;
    }
    if (IsReservedOutputPath(*rel)) {
      last = ReservedPathError();
      continue;
    }
    // A refused candidate does not end the search; the next match still gets its turn.
    Result<StageOutputReference> ref =
        ReferenceForOutputFile(scope, candidate, ref_base, owner, media_type);
    if (ref) return ref;
    last = ref.error();
  }
  if (glob) {
    return Fail(Errorf("path glob {} matched no valid output file: {}", Quote(path), *last));
  }
  return Fail(*last);
}

std::optional<std::map<std::string, StageOutputReference>> CollectAttemptLogReferences(
    std::string_view stage_root, std::string_view attempt_id) {
  const std::string rel_dir = fp::Join({"attempts", attempt_id, "logs"});
  const std::string dir = fp::Join({stage_root, rel_dir});
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  // Directory order is arbitrary; the map sorts the logs by name, which keeps the manifest text
  // stable.
  std::map<std::string, StageOutputReference> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = fp::Join({dir, name});
    struct stat st {};
    // lstat does not follow links, so only a real directory is skipped; a link to one is still
    // handed to ReferenceForFile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out[name] = ReferenceForFile("stage", fp::Join({rel_dir, name}), path, "text/plain");
  }
  ::closedir(d);
  return out;
}

// Resolves every declared output before writing, so one bad declaration fails the whole stage and
// leaves stage-result.json and stage-output.json as they were. Takes the run's lock through Entry,
// so it must be called without it.
Result<std::string> FinalizeStageOutput(const pipeline::Run* run, std::string_view stage_id,
                                        std::string_view output_json) {
  if (run == nullptr || TrimSpace(stage_id).empty()) {
    return Fail("stage output identity is incomplete");
  }
  const std::string stage_run_id = TrimSpace(Entry(*run, run->stage_run_ids, stage_id));
  const std::string attempt_id = TrimSpace(Entry(*run, run->stage_attempt_ids, stage_id));
  // Outside isolated mode a missing ID is tolerated and goes into the manifest as an empty string.
  if (Isolated(*run) && (stage_run_id.empty() || attempt_id.empty())) {
    return Fail(fmt::format("stage output identity missing for stage {}", stage_id));
  }
  const std::string workdir = run->StageWorkdirByID(stage_id);
  if (workdir.empty()) return Fail(fmt::format("stage workdir missing for stage {}", stage_id));
  const std::string root = run->StageRootWorkdirByID(stage_id);
  if (root.empty()) return Fail(fmt::format("stage root workdir missing for stage {}", stage_id));

  const bool reported = !TrimSpace(output_json).empty();
  nlohmann::json output;
  if (reported) {
    // A value of the wrong type is turned into a parse failure, so that "[1]" and malformed text
    // share one error prefix.
    Result<nlohmann::json> parsed = util::ParseJSON(output_json);
    if (parsed && !parsed->is_object()) {
      parsed = Fail(Errorf("json: cannot unmarshal {} into value of type map[string]interface {{}}",
                           parsed->type_name()));
    }
    if (!parsed) return Fail(Error::Wrap("stage output must be a JSON object", parsed.error()));
    output = std::move(*parsed);
    KV_RETURN_IF_ERROR(CheckReportedIdentity(output, "run_id", run->id));
    KV_RETURN_IF_ERROR(CheckReportedIdentity(output, "stage_run_id", stage_run_id));
    KV_RETURN_IF_ERROR(CheckReportedIdentity(output, "attempt_id", attempt_id));
  }
  auto logs = CollectAttemptLogReferences(root, attempt_id);

  std::map<std::string, StageOutputReference> outputs;
  // A missing "outputs" key, or one that is not an object, counts as no declared outputs and is no
  // error.
  if (auto it = output.is_object() ? output.find("outputs") : output.end();
      reported && it != output.end() && it->is_object()) {
    const std::string producer = run->StageProducerInvocationID(stage_id);
    for (const auto& [name, declaration] : it->items()) {
      // The reserved prefix keeps declared names from colliding with the entry added below for the
      // stage result, which goes into the same map.
      if (name.starts_with(pipeline::kReservedOutputPrefix)) {
        return Fail(fmt::format("output {}: reserved output name", name));
      }
      Result<StageOutputReference> ref =
          NormalizeStageOutputReference(*run, root, workdir, declaration);
      if (!ref) return Fail(Errorf("output {}: {}", name, ref.error()));
      ref->producer_invocation_id = producer;
      outputs[name] = std::move(*ref);
    }
  }

  // The system directory is the sibling of the attempt's outputs: .../attempts/a1/outputs gives
  // .../attempts/a1/system, or attempts/a1/system relative to the root. The relative form must
  // stay below the root, because it is both opened from there and recorded in the reference.
  const std::string system_dir = fp::Join({fp::Dir(workdir), "system"});
  Result<std::string> system_rel = fp::Rel(fp::Clean(root), fp::Clean(system_dir));
  if (!system_rel || Escapes(*system_rel)) return Fail("resolve stage system output directory");
  Result<DirHandle> dir = OpenWorkerSystemDirectory(root, *system_rel);
  if (!dir) return Fail(Error::Wrap("open stage system output directory", dir.error()));

  if (reported) {
    // The parsed object is written, not the agent's own text, so keys come out sorted and spacing
    // is uniform.
    if (auto ok = WriteAtomicRootFile(&*dir, "stage-result.json",
                                      util::EncodeJSON(output, kOutputManifestForm) + "\n",
                                      kOutputManifestMode);
        !ok) {
      return Fail(Error::Wrap("write stage result", ok.error()));
    }
    // Must follow the write, because digest and size are taken from the file itself, final newline
    // included.
    Result<StageOutputReference> result =
        ReferenceForRootFile("stage", fp::Join({*system_rel, "stage-result.json"}), *dir,
                             "stage-result.json", "application/json");
    if (!result) return Fail(Error::Wrap("index stage result", result.error()));
    outputs[std::string(kStageResultKey)] = std::move(*result);
  }

  nlohmann::ordered_json manifest;
  manifest["schema_version"] = kOutputManifestSchemaVersion;
  manifest["run_id"] = run->id;
  manifest["stage_run_id"] = stage_run_id;
  manifest["attempt_id"] = attempt_id;
  // Reaching this point means every output has been resolved, so the flag is set without a
  // condition.
  manifest["complete"] = true;
  nlohmann::ordered_json outputs_json = nlohmann::ordered_json::object();
  // The map yields names in byte order, so the order in which the agent declared its outputs does
  // not affect the text.
  for (const auto& [name, ref] : outputs) outputs_json[name] = StageOutputReferenceJSON(ref);
  manifest["outputs"] = std::move(outputs_json);
  // "logs" is left out when there are none, whereas "outputs" is present even when empty.
  if (logs && !logs->empty()) {
    nlohmann::ordered_json logs_json = nlohmann::ordered_json::object();
    for (const auto& [name, ref] : *logs) logs_json[name] = StageOutputReferenceJSON(ref);
    manifest["logs"] = std::move(logs_json);
  }
  std::string compact = util::EncodeJSON(manifest, kCompact);
  // The compact text is returned only once this write has succeeded, so a caller never stores a
  // manifest whose file could not be written.
  if (auto ok = WriteAtomicRootFile(&*dir, "stage-output.json",
                                    util::EncodeJSON(manifest, kOutputManifestForm) + "\n",
                                    kOutputManifestMode);
      !ok) {
    return Fail(Error::Wrap("write stage output manifest", ok.error()));
  }
  return compact;
}

// A stored manifest is checked but not built again, so files that change after completion do not
// alter it. A rebuilt one goes through the same check.
Status EnsureCompletedStageManifests(pipeline::Run* run) {
  if (run == nullptr) return Fail("run is required");
  for (const std::string& entry : CompletedStages(*run)) {
    const std::string id = TrimSpace(entry);
    if (id.empty()) return Fail("completed stage ID is empty");
    std::string stored = Entry(*run, run->stage_manifests, id);
    if (TrimSpace(stored).empty()) {
      // Asks for both IDs in every workdir mode, whereas FinalizeStageOutput insists on them only
      // for isolated runs.
      const std::pair<const std::map<std::string, std::string>*, std::string_view> required[] = {
          {&run->stage_run_ids, "stage_run_id"},
          {&run->stage_attempt_ids, "attempt_id"},
          {&run->stage_workdirs, "stage workdir"}};
      for (const auto& [map, label] : required) {
        if (TrimSpace(Entry(*run, *map, id)).empty()) {
          return Fail(
              fmt::format("cannot rebuild stage manifest for {}: {} is missing", id, label));
        }
      }
      // A stage with no stored output passes an empty string here and gets a manifest without
      // declared outputs.
      Result<std::string> rebuilt =
          FinalizeStageOutput(run, id, Entry(*run, run->stage_outputs, id));
      if (!rebuilt) {
        return Fail(Errorf("cannot rebuild stage manifest for {}: {}", id, rebuilt.error()));
      }
      stored = *rebuilt;
      // Locked only for the assignment; holding the lock across the rebuild would clash with the
      // locking inside it.
      run->Lock();
      run->stage_manifests[id] = stored;
      run->Unlock();
    }
    Result<StoredStageManifest> m = DecodeStageManifest(stored);
    if (!m) return Fail(Errorf("completed stage manifest {} is invalid: {}", id, m.error()));
    // An outdated schema gives the same error as a foreign run: a stored version 1 is refused, not
    // rebuilt.
    if (m->schema_version != kOutputManifestSchemaVersion || !m->complete || m->run_id != run->id ||
        m->stage_run_id != Entry(*run, run->stage_run_ids, id) ||
        m->attempt_id != Entry(*run, run->stage_attempt_ids, id)) {
      return Fail(fmt::format("completed stage manifest {} has invalid identity", id));
    }
  }
  return {};
}

Result<std::string> FinalizeRunOutput(pipeline::Run* run) {
  if (run == nullptr || TrimSpace(run->id).empty() || TrimSpace(run->run_work_dir).empty()) {
    return Fail("run output identity is incomplete");
  }
  // Has to come first, so that each completed stage has a stored manifest when the loop below
  // reads it.
  KV_RETURN_IF_ERROR(EnsureCompletedStageManifests(run));
  nlohmann::ordered_json stages = nlohmann::ordered_json::object();
  // Collects by stage ID, which both exposes duplicates and makes the text independent of the
  // order in which stages completed.
  std::map<std::string, nlohmann::ordered_json> pointers;
  for (const std::string& entry : CompletedStages(*run)) {
    const std::string id = TrimSpace(entry);
    if (id.empty()) return Fail("completed stage ID is empty");
    // IDs are compared after trimming, so "qc" and " qc" count as the same stage.
    if (pointers.contains(id)) return Fail(fmt::format("completed stage {} is duplicated", id));
    const std::string text = Entry(*run, run->stage_manifests, id);
    Result<StoredStageManifest> m = DecodeStageManifest(text);
    if (!m) return Fail(Errorf("parse stage manifest {}: {}", id, m.error()));
    // The text was read anew from the run, so the checks are repeated on exactly what will be
    // hashed and embedded.
    if (m->schema_version != kOutputManifestSchemaVersion || !m->complete || m->run_id != run->id) {
      return Fail(fmt::format("stage manifest {} is incomplete or belongs to another run", id));
    }
    // A run that holds no ID for the stage skips this comparison; the same goes for the attempt
    // below.
    if (std::string want = TrimSpace(Entry(*run, run->stage_run_ids, id));
        !want.empty() && want != m->stage_run_id) {
      return Fail(fmt::format("stage manifest {} stage_run_id {} does not match {}", id,
                              Quote(m->stage_run_id), Quote(want)));
    }
    if (std::string want = TrimSpace(Entry(*run, run->stage_attempt_ids, id));
        !want.empty() && want != m->attempt_id) {
      return Fail(fmt::format("stage manifest {} attempt_id {} does not match {}", id,
                              Quote(m->attempt_id), Quote(want)));
    }
    nlohmann::ordered_json pointer;
    pointer["stage_run_id"] = m->stage_run_id;
    pointer["attempt_id"] = m->attempt_id;
    // Digest and embedded text come from the same string, so a reader can decode manifest_json,
    // hash it and compare.
    pointer["manifest_sha256"] = Sha256Hex(text);
    pointer["manifest_json"] = text;
    pointers[id] = std::move(pointer);
  }
  for (auto& [id, pointer] : pointers) stages[id] = std::move(pointer);
  // The status is recorded as it stands; deciding whether the run has ended is left to the caller.
  run->Lock();
  const std::string status = run->status;
  run->Unlock();
  nlohmann::ordered_json manifest;
  manifest["schema_version"] = kOutputManifestSchemaVersion;
  manifest["run_id"] = run->id;
  manifest["status"] = status;
  manifest["complete"] = true;
  manifest["stages"] = std::move(stages);
  std::string compact = util::EncodeJSON(manifest, kCompact);
  Result<DirHandle> dir = OpenWorkerSystemDirectory(run->run_work_dir, "runtime/manifests");
  if (!dir) return Fail(Error::Wrap("open run manifest directory", dir.error()));
  // The run itself is not changed here; keeping the returned text is up to the caller.
  if (auto ok = WriteAtomicRootFile(&*dir, "run-output.json",
                                    util::EncodeJSON(manifest, kOutputManifestForm) + "\n",
                                    kOutputManifestMode);
      !ok) {
    return Fail(Error::Wrap("write run output manifest", ok.error()));
  }
  return compact;
}

}  // namespace korvanth::worker::runs

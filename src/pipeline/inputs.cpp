/*
 * Builds and writes the manifest that tells a stage where its declared upstream outputs lie, after
 * checking each bound file against what its producer recorded. PrepareStageInputs drives the work:
 * bindings are matched to earlier, completed stages, each producer's stored manifest is decoded
 * and tied to the current run and attempt, and each bound output is resolved to a location and
 * hashed. Only then is the result encoded and written, so a failed check leaves no new manifest
 * behind. No state is kept between calls; callers may supply the hasher and the writer.
 */
#include "pipeline/inputs.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "internal/securefile/securefile.h"
#include "util/crypto_api.h"
#include "util/filepath.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/text.h"

namespace korvanth::pipeline {
namespace fp = util::filepath;
namespace {

// Expects a cleaned path, where leading ".." elements are the only way left to climb out. "." is
// refused too, because it names the root itself and not a file below it. A name such as "..data"
// passes.
bool Escapes(std::string_view cleaned) {
  return cleaned == "." || cleaned == ".." || cleaned.starts_with("../");
}

// The absolute form of a cleaned path, against the working directory.
Result<std::string> Absolute(std::string_view path) {
  if (fp::IsAbs(path)) return fp::Clean(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Fail(util::SyscallError("getwd", errno));
  // The buffer is 4096 bytes long whatever getcwd wrote. Without cutting it at the terminator, the
  // zero bytes would end up inside the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return fp::Join({cwd, path});
}

// Leaves out an empty digest or media type, but writes the size even when it is zero, so an empty
// file is still described.
nlohmann::ordered_json ReferenceJSON(const StageInputReference& r) {
  nlohmann::ordered_json j;
  j["scope"] = r.scope;
  j["path"] = r.path;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
  if (!r.media_type.empty()) j["media_type"] = r.media_type;
  j["size"] = r.size;
  return j;
}

// The part of a producer's stored output manifest that the checks below need.
struct Persisted {
  int64_t schema_version = 0;
  std::string run_id, stage_run_id, attempt_id;
  bool complete = false;
  std::map<std::string, RecordedOutput> outputs;
};

// Checks only the shape of the document. Whether it is complete and belongs to this run and
// attempt is left to BuildStageInputsManifestWithHasher, which can name the producer in its
// errors.
Result<Persisted> DecodePersisted(std::string_view text) {
  KV_ASSIGN_OR_RETURN(nlohmann::json doc, util::ParseJSON(text));
  if (!doc.is_object()) return Fail("json: cannot unmarshal into a stage output manifest object");
  Persisted p;
  KV_RETURN_IF_ERROR(util::ReadField(doc, "schema_version", p.schema_version));
  KV_RETURN_IF_ERROR(util::ReadField(doc, "run_id", p.run_id));
  KV_RETURN_IF_ERROR(util::ReadField(doc, "stage_run_id", p.stage_run_id));
  KV_RETURN_IF_ERROR(util::ReadField(doc, "attempt_id", p.attempt_id));
  KV_RETURN_IF_ERROR(util::ReadField(doc, "complete", p.complete));
  // Taken as raw JSON first so that its kind can be checked here: null gives an empty output map,
  // and anything else that is not an object fails.
  nlohmann::json outputs;
  KV_RETURN_IF_ERROR(util::ReadField(doc, "outputs", outputs));
  if (!outputs.is_null() && !outputs.is_object()) {
    return Fail("json: cannot unmarshal outputs into an object");
  }
  if (outputs.is_object()) {
    for (const auto& [name, ref] : outputs.items()) {
      RecordedOutput r;
      // A null entry is kept under its name with default fields, so the output counts as listed
      // and its empty values are left to the later checks.
      if (!ref.is_null() && !ref.is_object()) {
        return Fail(Errorf("json: cannot unmarshal output {} into an object", name));
      }
      if (ref.is_object()) {
        KV_RETURN_IF_ERROR(util::ReadField(ref, "scope", r.scope));
        KV_RETURN_IF_ERROR(util::ReadField(ref, "path", r.path));
        KV_RETURN_IF_ERROR(util::ReadField(ref, "sha256", r.sha256));
        KV_RETURN_IF_ERROR(util::ReadField(ref, "media_type", r.media_type));
        KV_RETURN_IF_ERROR(util::ReadField(ref, "size", r.size));
      }
      p.outputs[name] = std::move(r);
    }
  }
  return p;
}

// Locates an output when each attempt has its own directory. The recorded path is relative to the
// Stage root, but the file must lie inside the current attempt. With root /w/qc, attempt /w/qc/a1
// and path a1/out.txt, the result is base /w/qc/a1, relative out.txt and absolute
// /w/qc/a1/out.txt.
Result<StageInputLocation> ResolveIsolated(const RunView& run, std::string_view producer_key,
                                           const RecordedOutput& recorded,
                                           const std::string& cleaned) {
  if (recorded.scope != "stage") {
    return Fail(
        Errorf("isolated Stage output cannot use shared scope {}", util::Quote(recorded.scope)));
  }
  const StageRunDirs dirs = run.stage_dirs(producer_key);
  const std::string attempt_id = util::TrimSpace(dirs.attempt_id);
  if (attempt_id.empty()) return Fail("current Attempt workdir is missing: attempt_id is empty");
  const std::string root_text = util::TrimSpace(dirs.root_workdir);
  if (root_text.empty()) return Fail("current Attempt workdir is missing: Stage root is empty");
  auto root = Absolute(root_text);
  if (!root) return Fail(Errorf("resolve Stage root workdir: {}", root.error()));
  const std::string workdir_text = util::TrimSpace(dirs.workdir);
  // Starts out as a failure so that a blank workdir and one that cannot be made absolute both end
  // in the same "missing" error below.
  Result<std::string> attempt = Fail("empty");
  if (!workdir_text.empty()) attempt = Absolute(workdir_text);
  // An attempt directory equal to the Stage root would make files of other attempts under that
  // root pass the containment test.
  if (!attempt || *attempt == *root) {
    return Fail(Errorf("current Attempt workdir is missing for attempt {}", attempt_id));
  }
  // A missing directory gets the same message as an unset one; other lstat failures keep their
  // system error.
  struct stat st {};
  if (::lstat(attempt->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(Errorf("current Attempt workdir is missing for attempt {}", attempt_id));
    }
    return Fail(
        Errorf("stat current Attempt workdir: {}", util::PathError("lstat", *attempt, errno)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Fail(Errorf("current Attempt workdir is not a directory for attempt {}", attempt_id));
  }
  const std::string joined = fp::Join({*root, cleaned});
  // PathWithinBase counts a path as within itself, so the attempt directory has to be excluded
  // separately. An artifact under a2 is refused while a1 is current.
  if (joined == *attempt || !PathWithinBase(joined, *attempt)) {
    return Fail(Errorf("artifact does not belong to current Attempt {}", attempt_id));
  }
  // The location is given relative to the attempt, not the Stage root, because the file is later
  // opened from that base.
  KV_ASSIGN_OR_RETURN(std::string rel, fp::Rel(*attempt, joined));
  return StageInputLocation{*attempt, rel, joined};
}

}  // namespace

// Keys appear in the order they are assigned here, and aliases, stages and outputs in map order,
// so equal manifests encode to equal bytes. Empty stage names are left out.
std::string EncodeStageInputsManifest(const StageInputsManifest& m) {
  nlohmann::ordered_json doc;
  doc["schema_version"] = m.schema_version;
  doc["run_id"] = m.run_id;
  doc["stage_id"] = m.stage_id;
  // Created as an object explicitly: a default JSON value is null, which is what a stage without
  // inputs would otherwise get.
  nlohmann::ordered_json inputs = nlohmann::ordered_json::object();
  for (const auto& [alias, b] : m.inputs) {
    nlohmann::ordered_json j;
    j["stage_id"] = b.stage_id;
    if (!b.stage_name.empty()) j["stage_name"] = b.stage_name;
    j["output"] = b.output;
    j["reference"] = ReferenceJSON(b.reference);
    inputs[alias] = std::move(j);
  }
  doc["inputs"] = std::move(inputs);
  nlohmann::ordered_json stages = nlohmann::ordered_json::object();
  for (const auto& [key, s] : m.stages) {
    nlohmann::ordered_json j;
    if (!s.stage_name.empty()) j["stage_name"] = s.stage_name;
    j["stage_run_id"] = s.stage_run_id;
    j["attempt_id"] = s.attempt_id;
    nlohmann::ordered_json outputs = nlohmann::ordered_json::object();
    for (const auto& [name, r] : s.outputs) outputs[name] = ReferenceJSON(r);
    j["outputs"] = std::move(outputs);
    stages[key] = std::move(j);
  }
  doc["stages"] = std::move(stages);
  return util::EncodeJSON(doc, {.escape_html = true, .indent = 2}) + "\n";
}

// Reads from the descriptor's current position to the end, so the caller must pass one that has
// not been read yet. The byte count is returned with the digest so that the caller can compare it
// with the file size.
Result<HashResult> HashStageInput(const Context& ctx, int fd) {
  util::Sha256Hasher hasher;
  std::vector<char> buffer(kStageInputHashChunk);
  HashResult out;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried by way of the loop head, so a cancellation that came with the
    // signal is noticed before reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(util::SyscallError("read", errno));
    // Checked again after the read, so a cancellation during the final read is not returned as a
    // finished hash.
    if (auto err = ctx.Err()) return Fail(*err);
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    out.bytes += n;
  }
  out.digest = hasher.Finish();
  return out;
}

// Turns 64 hexadecimal digits of either case, with surrounding space allowed, into the 32 raw
// bytes that the computed digest is compared with.
Result<std::string> DecodeSHA256(std::string_view text) {
  const std::string trimmed = util::TrimSpace(text);
  // The fixed length also guarantees an even count, so reading digit i + 1 in the loop stays in
  // range.
  if (trimmed.size() != 64) {
    return Fail(Errorf("artifact sha256 must contain exactly {} hexadecimal characters", 64));
  }
  std::string out;
  out.reserve(32);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < trimmed.size(); i += 2) {
    const int hi = nibble(trimmed[i]);
    const int lo = nibble(trimmed[i + 1]);
    if (hi < 0 || lo < 0) return Fail("artifact sha256 is invalid");
    // The first digit is the high half: "a3" gives 10 and 3, and 10 << 4 | 3 is 163.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Compares path texts only and does not follow links. The base counts as within itself, and an
// absolute path never matches a relative one. Going through Rel and not a plain prefix test keeps
// /w/a10 from counting as inside /w/a1.
bool PathWithinBase(std::string_view path, std::string_view base) {
  if (fp::IsAbs(path) != fp::IsAbs(base)) return false;
  auto rel = fp::Rel(fp::Clean(base), fp::Clean(path));
  return rel && *rel != ".." && !rel->starts_with("../");
}

// Turns a recorded scope and path into a base directory, a path relative to it and the absolute
// form. The file itself is not touched here; ValidateStageInputReference opens it from the base
// and the relative part.
Result<StageInputLocation> ResolveStageInputLocation(const RunView& run,
                                                     std::string_view producer_key,
                                                     const RecordedOutput& recorded) {
  // Cleaning comes before the test, so that a path like a/../../x is seen as ../x and refused.
  const std::string cleaned = fp::Clean(util::TrimSpace(recorded.path));
  if (Escapes(cleaned) || cleaned.starts_with("/")) {
    return Fail(Errorf("invalid relative path {}", util::Quote(recorded.path)));
  }
  // Isolated runs branch off before the scope is looked up, since they accept only "stage" and are
  // confined to the current attempt, not the whole Stage root.
  if (run.workdir_mode == kWorkdirModeIsolatedV1) {
    return ResolveIsolated(run, producer_key, recorded, cleaned);
  }
  std::string root;
  if (recorded.scope == "stage") {
    root = run.stage_dirs(producer_key).root_workdir;
  } else if (recorded.scope == "run") {
    root = run.run_work_dir;
  } else if (recorded.scope == "project") {
    root = run.project_work_dir;
  } else {
    return Fail(Errorf("invalid scope {}", util::Quote(recorded.scope)));
  }
  root = util::TrimSpace(root);
  // A blank root has to stop here, because Absolute would otherwise resolve it against the working
  // directory.
  if (root.empty()) return Fail(Errorf("scope {} root is empty", recorded.scope));
  auto abs_root = Absolute(root);
  if (!abs_root) return Fail(Errorf("resolve {} scope root: {}", recorded.scope, abs_root.error()));
  const std::string joined = fp::Join({*abs_root, cleaned});
  if (!PathWithinBase(joined, *abs_root)) {
    return Fail(Errorf("path escapes {} scope", recorded.scope));
  }
  return StageInputLocation{*abs_root, cleaned, joined};
}

// Checks that the file on disk is still the one recorded and returns a reference to it. The cheap
// checks on version, digest text and size run before the hash, which reads the whole file.
Result<StageInputReference> ValidateStageInputReference(const Context& ctx, int schema_version,
                                                        const StageInputLocation& location,
                                                        const RecordedOutput& recorded,
                                                        const StageInputHasher& hasher) {
  if (auto err = ctx.Err()) return Fail(Errorf("validate artifact: {}", *err));
  if (schema_version != kStageManifestSchemaVersion) {
    return Fail(Errorf("unsupported output manifest schema_version {}; supported version is {}",
                       schema_version, kStageManifestSchemaVersion));
  }
  KV_ASSIGN_OR_RETURN(std::string want, DecodeSHA256(recorded.sha256));
  auto opened = internal::securefile::OpenRegular(location.base, location.relative);
  if (!opened) return Fail(Errorf("artifact is unavailable: {}", opened.error()));
  const struct stat& before = opened->info;
  // A differing size already rules out a matching digest, so the file need not be read.
  if (before.st_size != recorded.size) {
    return Fail(Errorf("artifact size changed: got {}, want {}",
                       static_cast<int64_t>(before.st_size), recorded.size));
  }
  auto hashed = hasher ? hasher(ctx, opened->file.get()) : HashStageInput(ctx, opened->file.get());
  // Cancellation is looked at before the hasher's own result, so a cancelled run is reported as
  // such even if the hasher returned another error or a digest.
  if (auto err = ctx.Err()) return Fail(Errorf("hash artifact: {}", *err));
  if (!hashed) return Fail(Errorf("hash artifact: {}", hashed.error()));
  // Catches a file that grew or shrank between opening and the end of the read.
  if (hashed->bytes != before.st_size) {
    return Fail(Errorf("artifact changed while hashing: read {} bytes, expected {}", hashed->bytes,
                       static_cast<int64_t>(before.st_size)));
  }
  // Looks at the name again, not at the open file. If another file or a link was put in its place
  // during hashing, the inode differs, although the descriptor still reads the old content.
  struct stat after {};
  if (::lstat(location.absolute.c_str(), &after) != 0) {
    return Fail(Errorf("stat artifact after hashing: {}",
                       util::PathError("lstat", location.absolute, errno)));
  }
  // The modification time, down to nanoseconds, catches a rewrite in place that kept the same
  // inode and size.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return Fail("artifact changed while hashing");
  }
  const std::string got_hex = util::HexLower(hashed->digest);
  if (!util::DigestsEqual(hashed->digest, want)) {
    return Fail(Errorf("artifact sha256 mismatch: got {}, want {}", got_hex,
                       util::ToLower(util::TrimSpace(recorded.sha256))));
  }
  // The reference carries the absolute path and the computed lower-case digest, not the recorded
  // texts. The fields are set by position and the first four are strings, so a swap would still
  // compile.
  return StageInputReference{recorded.scope, location.absolute, got_hex, recorded.media_type,
                             hashed->bytes};
}

// Runs in two passes: all bindings are checked and grouped first, then the producers are visited
// and their files hashed. A mistake in a declaration is thus reported before any file is read.
Result<StageInputsManifest> BuildStageInputsManifestWithHasher(const Context& ctx,
                                                               const Pipeline& pipeline,
                                                               const RunView& run,
                                                               const Stage& stage,
                                                               const StageInputHasher& hasher) {
  StageInputsManifest manifest;
  manifest.run_id = run.id;
  const std::string current = StageKey(stage);
  manifest.stage_id = current;
  // A stage that declares no inputs gets a manifest with its identifiers and empty maps, which is
  // still a success.
  if (!stage.frontmatter || stage.frontmatter->inputs.empty()) return manifest;

  std::map<std::string, size_t> position;
  for (size_t i = 0; i < pipeline.stages.size(); ++i) {
    // emplace keeps the first index if a key occurs twice.
    position.emplace(StageKey(*pipeline.stages[i]), i);
  }
  auto here = position.find(current);
  if (here == position.end()) {
    return Fail(Errorf("current stage {} is not part of pipeline", current));
  }
  // producer -> output -> aliases bound to it
  std::map<std::string, std::map<std::string, std::vector<std::string>>> wanted;
  for (const auto& [raw_alias, binding] : stage.frontmatter->inputs) {
    const std::string alias = util::TrimSpace(raw_alias);
    const std::string producer = util::TrimSpace(binding.stage);
    const std::string output = util::TrimSpace(binding.output);
    if (alias.empty()) return Fail("declared input alias is empty");
    if (producer.empty())
      return Fail(Errorf("declared input {} has an empty producer stage", alias));
    if (output.empty()) return Fail(Errorf("declared input {} has an empty output name", alias));
    if (IsReservedOutputName(output)) {
      return Fail(Errorf("declared input {} cannot reference internal output {}", alias, output));
    }
    auto at = position.find(producer);
    // A producer must stand strictly earlier in the pipeline. For stages qc, align, call at 0, 1,
    // 2, align may read from qc but not from itself or from call.
    if (at == position.end() || at->second >= here->second) {
      return Fail(Errorf(
          "declared input {} references producer stage {} that does not precede current stage {}",
          alias, producer, current));
    }
    // Grouping by output means a file bound under several aliases is hashed once and its reference
    // shared.
    wanted[producer][output].push_back(alias);
  }
  std::set<std::string> completed;
  for (const std::string& s : run.completed_stages) completed.insert(util::TrimSpace(s));

  // Going through the pipeline and not through `wanted` visits producers in stage order, so with
  // several failing producers the earliest one is reported.
  for (const auto& producer_stage : pipeline.stages) {
    const std::string producer = StageKey(*producer_stage);
    auto bound = wanted.find(producer);
    if (bound == wanted.end()) continue;
    if (auto err = ctx.Err()) return Fail(Errorf("build upstream input manifest: {}", *err));
    if (!completed.contains(producer)) {
      return Fail(Errorf("declared upstream stage {} is not completed", producer));
    }
    auto text = run.stage_manifests.find(producer);
    if (text == run.stage_manifests.end() || util::TrimSpace(text->second).empty()) {
      return Fail(Errorf("declared upstream stage {} output manifest is missing", producer));
    }
    auto persisted = DecodePersisted(text->second);
    if (!persisted) {
      return Fail(
          Errorf("parse upstream stage {} output manifest: {}", producer, persisted.error()));
    }
    if (!persisted->complete) {
      return Fail(Errorf("upstream stage {} output manifest is incomplete", producer));
    }
    // The identifiers tie the stored manifest to this run and, below, to the producer's current
    // stage run and attempt. One left over from an earlier attempt would describe other files.
    if (persisted->run_id != run.id) {
      return Fail(Errorf("upstream stage {} output manifest belongs to run {}", producer,
                         persisted->run_id));
    }
    const StageRunDirs dirs = run.stage_dirs(producer);
    if (persisted->stage_run_id != dirs.stage_run_id) {
      return Fail(Errorf("upstream stage {} stage_run_id {} does not match {}", producer,
                         util::Quote(persisted->stage_run_id), util::Quote(dirs.stage_run_id)));
    }
    if (persisted->attempt_id != dirs.attempt_id) {
      return Fail(Errorf("upstream stage {} attempt_id {} does not match {}", producer,
                         util::Quote(persisted->attempt_id), util::Quote(dirs.attempt_id)));
    }
    // Set by position with three strings in a row: stage name, stage run, attempt. The order has
    // to follow the struct.
    StageInputSource source{
        producer_stage->name, persisted->stage_run_id, persisted->attempt_id, {}};
    for (const auto& [output, aliases] : bound->second) {
      // Compared at full 64-bit width before the cast to int further down, so a huge version
      // number cannot be narrowed into the supported one.
      if (persisted->schema_version != kStageManifestSchemaVersion) {
        return Fail(Errorf(
            "declared upstream output {}.{} uses unsupported output manifest schema_version {}; "
            "supported version is {}",
            producer, output, persisted->schema_version, kStageManifestSchemaVersion));
      }
      auto recorded = persisted->outputs.find(output);
      if (recorded == persisted->outputs.end()) {
        return Fail(Errorf("declared upstream output {}.{} is missing from its output manifest",
                           producer, output));
      }
      auto location = ResolveStageInputLocation(run, producer, recorded->second);
      if (!location) {
        return Fail(Errorf("upstream output {}.{}: {}", producer, output, location.error()));
      }
      auto ref = ValidateStageInputReference(ctx, static_cast<int>(persisted->schema_version),
                                             *location, recorded->second, hasher);
      if (!ref) return Fail(Errorf("upstream output {}.{}: {}", producer, output, ref.error()));
      source.outputs[output] = *ref;
      for (const std::string& alias : aliases) {
        // The first two values are the producer's key and its name, which are separate fields of
        // the binding.
        manifest.inputs[alias] = {producer, producer_stage->name, output, *ref};
      }
    }
    manifest.stages[producer] = std::move(source);
  }
  return manifest;
}

// Builds the manifest for one stage and stores it at inputs_file, through write_run_file when that
// is set and otherwise by an atomic write below the run directory.
Status PrepareStageInputs(const Context& ctx, const Pipeline& pipeline, const RunView& run,
                          const Stage& stage, std::string_view inputs_file,
                          const WriteRunFileFunc& write_run_file, const StageInputHasher& hasher) {
  if (auto err = ctx.Err()) return Fail(Errorf("prepare upstream inputs: {}", *err));
  KV_ASSIGN_OR_RETURN(StageInputsManifest manifest,
                      BuildStageInputsManifestWithHasher(ctx, pipeline, run, stage, hasher));
  const std::string data = EncodeStageInputsManifest(manifest);
  if (inputs_file.empty()) return Fail("resolve upstream input manifest path");
  // Hashing can take long, so cancellation is checked once more before anything is written.
  if (auto err = ctx.Err()) return Fail(Errorf("prepare upstream inputs: {}", *err));
  if (write_run_file) {
    if (auto written = write_run_file(inputs_file, data, 0644); !written) {
      return Fail(Errorf("write upstream input manifest: {}", written.error()));
    }
    return {};
  }
  std::string base = util::TrimSpace(run.run_work_dir);
  // The general work directory serves as the root only when the run-specific one is blank.
  if (base.empty()) base = util::TrimSpace(run.work_dir);
  auto rel = fp::Rel(base, inputs_file);
  if (!rel || Escapes(*rel)) {
    return Fail(Errorf("write upstream input manifest: target {} escapes run workdir {}",
                       util::Quote(inputs_file), util::Quote(base)));
  }
  if (auto written = internal::securefile::WriteAtomic(base, *rel, data, 0644); !written) {
    return Fail(Errorf("write upstream input manifest: {}", written.error()));
  }
  return {};
}

}  // namespace korvanth::pipeline

/*
 * Builds the directory tree a run needs and records what the run was started with. The run step
 * validates the run directory, creates the fixed sub-directories and, outside the legacy shared
 * layout, settles the manifest and then the input snapshot. The stage step fills
 * run->stage_workdirs and creates the directories of each stage's attempt. Validation of the run
 * directory belongs to the run step, which therefore comes first. Directory creation and the
 * manifest and snapshot files go through the Workdir helpers, which choose between dispatcher and
 * local disk.
 */
#include "worker/runs/layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/atomicfile/atomicfile.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"
#include "util/time.h"
#include "worker/runs/paths.h"
#include "worker/runs/validate.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {

namespace fp = util::filepath;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Walks a parameter value recursively and gathers its strings as possible project paths. Object
// keys are not looked at, and numbers, booleans and nulls are ignored. For example, {"cfg":
// ["a/../b.txt", 3]} yields b.txt.
void CollectCandidates(const nlohmann::json& value, std::set<std::string>& out) {
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) CollectCandidates(item, out);
    return;
  }
  if (!value.is_string()) return;
  // Cleaning comes before the set insert, so ./b.txt and b.txt become one candidate.
  std::string cleaned = fp::Clean(TrimSpace(value.get<std::string>()));
  if (EscapesBase(cleaned)) return;
  out.insert(std::move(cleaned));
}

// Every failed check gives nullopt rather than an error, since a parameter string need not be a
// file name at all; plain text simply matches no file and is left out of the snapshot.
std::optional<RunInputReference> ReferenceFor(const std::string& project, const std::string& rel) {
  // Has to precede the stat below, which follows links and would report on their target.
  if (!RejectExistingSymlinkComponents(project, rel)) return std::nullopt;
  std::string path = fp::Join({project, rel});
  if (!PathWithinRoot(path, project)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // O_NOFOLLOW makes the open fail if the last component is a link, and O_CLOEXEC keeps the
  // descriptor out of programs the worker executes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  Result<FileDigest> digest = Sha256HexOfFd(fd.get());
  if (!digest) return std::nullopt;
  return RunInputReference{.path = rel, .size = st.st_size, .sha256 = digest->hex};
}

// Trimming only decides whether the id counts as blank; a usable id is returned exactly as stored,
// spaces included. A blank id falls back to the name.
std::string StageKeyForWorkdir(const pipeline::Stage* stage) {
  if (stage == nullptr) return "unknown";
  if (!TrimSpace(stage->id).empty()) return stage->id;
  return stage->name;
}

// Reads the run manifest, or writes it when absent; sets the run's digest.
Status EnsureRunManifest(pipeline::Run& run, const ::worker::v1::RunContext& context,
                         sandbox::WorkdirDispatcher* dispatcher) {
  const std::string path = fp::Join({run.run_work_dir, kRunManifestFile});
  Result<std::string> existing = WorkdirReadFile(dispatcher, path);
  if (existing) {
    Result<RunWorkdirManifest> m = DecodeRunWorkdirManifest(*existing);
    if (!m) return Fail(Error::Wrap("parse existing run manifest", m.error()));
    // A manifest left by another run or project, or written in another schema, stops the
    // preparation instead of being overwritten. The remaining fields, such as created_at, are not
    // compared.
    if (m->schema_version != kRunManifestSchemaVersion || m->run_id != run.id ||
        m->project_id != context.project_id()) {
      return Fail(fmt::format("run manifest identity mismatch: expected run_id={} project_id={}",
                              run.id, context.project_id()));
    }
    // Hashes the text as read, not a new encoding, so preparing again gives the same digest while
    // the file is unchanged.
    run.run_manifest_digest = Sha256Hex(*existing);
    run.run_manifest_schema_version = kRunManifestSchemaVersion;
    return {};
  }
  // Only a missing file leads on to the write. After any other read error a manifest may still be
  // there, and writing would replace it.
  if (!existing.error().Is(kErrNotExist)) {
    return Fail(Error::Wrap("read run manifest", existing.error()));
  }
  RunWorkdirManifest m{.run_id = run.id,
                       .project_id = context.project_id(),
                       .project_workdir_name = context.project_workdir_name(),
                       .run_workdir_name = context.run_workdir_name(),
                       .workdir_mode = run.workdir_mode,
                       .created_at = Time::NowUTC().FormatRFC3339Nano()};
  // Encoded once so that the file and the digest cover the same bytes. The digest is set after the
  // write succeeds, so a failed write leaves the run's digest untouched.
  std::string data = EncodeRunWorkdirManifest(m);
  if (auto ok = WorkdirWriteFile(dispatcher, path, data, kFileMode); !ok) {
    return Fail(Error::Wrap("write run manifest", ok.error()));
  }
  run.run_manifest_digest = Sha256Hex(data);
  run.run_manifest_schema_version = kRunManifestSchemaVersion;
  return {};
}

// An existing snapshot is accepted without being parsed, so it keeps the sizes and digests of the
// first preparation even if project files change later. The inputs are hashed only when the
// snapshot has to be written.
Status EnsureInputSnapshot(const pipeline::Run& run, const ::worker::v1::RunContext& context,
                           sandbox::WorkdirDispatcher* dispatcher) {
  const std::string path = fp::Join({run.run_work_dir, kInputSnapshotFile});
  Result<std::string> existing = WorkdirReadFile(dispatcher, path);
  if (existing) return {};
  if (!existing.error().Is(kErrNotExist)) {
    return Fail(Error::Wrap("read input snapshot", existing.error()));
  }
  RunInputSnapshot snapshot{.run_id = run.id,
                            .project_id = context.project_id(),
                            .inputs = CollectRunInputReferences(&run)};
  if (auto ok = WorkdirWriteFile(dispatcher, path, EncodeRunInputSnapshot(snapshot), kFileMode);
      !ok) {
    return Fail(Error::Wrap("write input snapshot", ok.error()));
  }
  return {};
}

}  // namespace

Status WorkdirMkdirAll(sandbox::WorkdirDispatcher* dispatcher, const std::string& path,
                       mode_t mode) {
  if (dispatcher != nullptr) return dispatcher->MkdirAll(Context::Background(), path, mode);
  return util::MkdirAll(path, mode);
}

// The manifest and snapshot steps take kErrNotExist as leave to write, so both branches must
// report a missing file with that kind and nothing else with it.
Result<std::string> WorkdirReadFile(sandbox::WorkdirDispatcher* dispatcher,
                                    const std::string& path) {
  if (dispatcher != nullptr) return dispatcher->ReadFile(Context::Background(), path);
  return util::ReadFile(path);
}

Status WorkdirWriteFile(sandbox::WorkdirDispatcher* dispatcher, const std::string& path,
                        std::string_view data, mode_t mode) {
  if (dispatcher != nullptr) return dispatcher->WriteFile(Context::Background(), path, data, mode);
  return internal::atomicfile::Write(path, data, mode);
}

std::vector<RunInputReference> CollectRunInputReferences(const pipeline::Run* run) {
  std::vector<RunInputReference> out;
  // Candidates are relative paths, so without a project directory there is no base to look them up
  // in.
  if (run == nullptr || TrimSpace(run->project_work_dir).empty()) return out;
  std::set<std::string> candidates;
  for (const auto& [key, value] : run->parameters) CollectCandidates(value, candidates);
  for (const std::string& rel : candidates) {
    if (auto ref = ReferenceFor(run->project_work_dir, rel)) out.push_back(std::move(*ref));
  }
  std::sort(out.begin(), out.end(),
            [](const RunInputReference& a, const RunInputReference& b) { return a.path < b.path; });
  return out;
}

Status PrepareRunWorkdirWithDispatcher(pipeline::Run* run, const ::worker::v1::RunContext* context,
                                       sandbox::WorkdirDispatcher* dispatcher) {
  if (run == nullptr || context == nullptr) return Fail("prepare run workdir: missing run context");
  // The data root is created only for local work, and before validation, so it can exist even when
  // the run is then refused.
  if (dispatcher == nullptr) {
    if (auto ok = util::MkdirAll(run->home_dir, kDirMode); !ok) {
      return Fail(Error::Wrap("create worker data root", ok.error()));
    }
  }
  KV_RETURN_IF_ERROR(ValidateRunWorkdir(*run, *context));
  // The run directory goes first, and kRunDirectories lists parents ahead of their children.
  std::vector<std::string> dirs{run->run_work_dir};
  for (std::string_view sub : kRunDirectories) dirs.push_back(fp::Join({run->run_work_dir, sub}));
  for (const std::string& dir : dirs) {
    if (auto ok = WorkdirMkdirAll(dispatcher, dir, kDirMode); !ok) {
      return Fail(Errorf("create run workdir directory {}: {}", dir, ok.error()));
    }
  }
  std::string mode = TrimSpace(run->workdir_mode);
  // A blank mode counts as legacy shared, and such a run gets neither manifest nor snapshot.
  if (mode.empty() || mode == kWorkdirModeLegacyShared) return {};
  // Needs the runtime directory made above. Going before the snapshot, it lets an identity
  // mismatch end the preparation before any input is hashed.
  KV_RETURN_IF_ERROR(EnsureRunManifest(*run, *context, dispatcher));
  return EnsureInputSnapshot(*run, *context, dispatcher);
}

Status PrepareStageWorkdirsWithDispatcher(pipeline::Run* run, const pipeline::Pipeline* pipeline,
                                          sandbox::WorkdirDispatcher* dispatcher) {
  if (run == nullptr || pipeline == nullptr) return {};
  const bool isolated = TrimSpace(run->workdir_mode) == kWorkdirModeIsolated;
  for (const auto& holder : pipeline->stages) {
    const pipeline::Stage* stage = holder.get();
    std::string root = run->StageRootWorkdir(stage);
    std::string key = StageKeyForWorkdir(stage);
    // A stage with id s1 and name build is found under either word. The entries are made before
    // the attempt checks, so they remain when a check below fails, as do directories of earlier
    // stages.
    run->stage_workdirs[key] = root;
    if (stage != nullptr && !TrimSpace(stage->name).empty())
      run->stage_workdirs[stage->name] = root;

    std::string attempt_key =
        stage == nullptr ? key : (stage->id.empty() ? stage->name : stage->id);
    std::string attempt;
    if (auto it = run->stage_attempt_ids.find(attempt_key); it != run->stage_attempt_ids.end()) {
      attempt = TrimSpace(it->second);
    }
    if (attempt.empty()) {
      if (isolated) return Fail(fmt::format("stage {} missing attempt identity", key));
      attempt = run->id + ":" + key;
    }
    // The identifier becomes one path component: with .. the join would collapse attempts/.. into
    // the stage root, and a slash would add a level. The r7:s1 form is checked too, so a key such
    // as a/b fails here.
    if (attempt.find('/') != std::string::npos || attempt == "." || attempt == "..") {
      return Fail(fmt::format("stage {} attempt identity {} is not a single directory name", key,
                              Quote(attempt)));
    }
    std::string attempt_dir = fp::Join({root, "attempts", attempt});
    // PersistAttemptLogs and HookDiagnosisExecutionPaths build the logs and diagnostics paths on
    // their own, so a renamed directory must change there as well.
    const std::string dirs[] = {root, fp::Join({attempt_dir, "logs"}),
                                fp::Join({attempt_dir, "system"}),
                                fp::Join({attempt_dir, "diagnostics"}), run->StageWorkdir(stage)};
    for (const std::string& dir : dirs) {
      if (auto ok = WorkdirMkdirAll(dispatcher, dir, kDirMode); !ok) {
        return Fail(Errorf("create stage workdir directory {}: {}", dir, ok.error()));
      }
    }
  }
  return {};
}

}  // namespace korvanth::worker::runs

/*
 * Keeps a pipeline run's record, its narrative log and its per-stage logs on disk, and decides at
 * start-up whether a stored run is resumed or a new one is made. StateManager builds the texts and
 * paths and hands the file work to a RunFilesystem: the one it was given, or a HeldRunFilesystem
 * that turns each path into one relative to its root and reaches it through a held directory.
 * Saves, mutations and run file writes take turns under save_mu_, and the run's own lock is taken
 * inside that one. LoadOrCreateRun needs only the StateStore interface: it loads first, then picks
 * the outcome from the stored status.
 */
#include "pipeline/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/types/message.h"
#include "internal/securefile/securefile.h"
#include "pipeline/json_fields.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvanth::pipeline {

using nlohmann::json;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// run.log carries what the agent did and saw: private to its user on a
// shared machine.
constexpr mode_t kLogFileMode = 0600;

// A stage log is named after its stage; a name that is not one plain file
// name would put it outside the stages directory.
Status CheckStageLogName(std::string_view name) {
  // The length 2 is passed so that the NUL is one of the characters searched for; a view built
  // from the bare literal would end before it. "a/b" is refused for its slash, while "a..b" is a
  // plain file name and passes.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(fmt::format("invalid stage name {}", Quote(name)));
  }
  return {};
}

// state.json and the stage logs are read by hooks and people as well.
const JsonEncodeOptions kIndented{.escape_html = true, .indent = 2};

// A missing file as a RunFilesystem reports it: the error itself, or the
// direct cause of a path error.
bool IsNotExist(const Error& err) {
  if (err.kind() == &kErrNotExist) return true;
  // One level of causes is searched. A missing file wrapped more deeply counts as a real failure,
  // so Load would return an error where it should report that nothing is stored.
  for (const Error& cause : err.causes()) {
    if (cause.kind() == &kErrNotExist) return true;
  }
  return false;
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (filepath::IsAbs(path)) return filepath::Clean(path);
  std::string cwd(4096, '\0');
  // getcwd sets ERANGE when the buffer is too small, so the buffer doubles from 4096 to 8192 bytes
  // and so on until the path fits. With another errno a larger buffer would not help, so the loop
  // ends in an error.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SyscallError("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  // The path ends at the first NUL and the rest of the buffer is padding, which must be cut off
  // before the text is joined with `path`.
  cwd.resize(cwd.find('\0'));
  return filepath::Join({cwd, path});
}

// The keys written here must stay the same as those FromJSON reads below, or a saved stage log
// would not load back as it was.
template <class Fields>
void StageLogFields(Fields& out, const StageLog& log) {
  out.Text("stage_name", log.stage_name);
  out.Stamp("started_at", log.started_at);
  PutTime(out, "completed_at", log.completed_at);
  out.Text("status", log.status);
  PutText(out, "output", log.output);
  PutText(out, "error", log.error);
}

// Stops at the first field that fails, when `out` may already hold the earlier ones. LoadStageLog
// therefore decodes into a local record and drops it on failure.
Status FromJSON(const json& value, StageLog& out) {
  if (!value.is_object()) return NotAnObject(value, "StageLog");
  KV_RETURN_IF_ERROR(ReadField(value, "stage_name", out.stage_name));
  KV_RETURN_IF_ERROR(core::types::ReadTimeField(value, "started_at", out.started_at));
  KV_RETURN_IF_ERROR(ReadOptionalTime(value, "completed_at", out.completed_at));
  KV_RETURN_IF_ERROR(ReadField(value, "status", out.status));
  KV_RETURN_IF_ERROR(ReadField(value, "output", out.output));
  return ReadField(value, "error", out.error);
}

// Builds the pending record for both NewRun and LoadOrCreateRun. `home_dir` is stored as given, so
// the caller settles the default before calling.
std::unique_ptr<Run> MakeRun(std::string_view pipeline_name, RunParameters parameters,
                             std::string_view work_dir, std::string_view home_dir) {
  auto run = std::make_unique<Run>();
  run->id = GenerateRunID();
  run->pipeline_name = pipeline_name;
  run->status = kRunPending;
  run->parameters = std::move(parameters);
  run->work_dir = work_dir;
  run->home_dir = home_dir;
  run->started_at = Time::Now();
  return run;
}

}  // namespace

// --- The held file system ---

HeldRunFilesystem::HeldRunFilesystem(std::string root) {
  Result<std::string> abs = AbsolutePath(root);
  // When the working directory can't be read, the cleaned path is kept as it is, since a
  // constructor has no error to return. A failed open is likewise passed over here: held_ stays
  // invalid and Root() tries again at the first operation, where the error can be reported.
  root_ = abs ? *abs : filepath::Clean(root);
  if (Result<internal::securefile::HeldDir> held = internal::securefile::HeldDir::Open(root_)) {
    held_ = std::move(*held);
  }
}

// Once held_ is valid it is not assigned again, so the pointer may be used after mu_ is released,
// for as long as this object lives. If making or opening the root fails, held_ stays invalid and
// the next call tries again.
Result<const internal::securefile::HeldDir*> HeldRunFilesystem::Root() {
  std::lock_guard lock(mu_);
  if (!held_.valid()) {
    // A root not made yet is made as a state directory's parents always were.
    KV_RETURN_IF_ERROR(util::MkdirAll(root_, kDirMode));
    KV_ASSIGN_OR_RETURN(held_, internal::securefile::HeldDir::Open(root_));
  }
  return &held_;
}

Result<std::string> HeldRunFilesystem::Relative(std::string_view path) const {
  Result<std::string> abs = AbsolutePath(std::string(path));
  Result<std::string> rel =
      abs ? filepath::Rel(root_, *abs) : Result<std::string>(std::unexpected(abs.error()));
  // With the root /w, "/w/s/run.log" gives "s/run.log" and "/w" itself gives ".", which is
  // accepted; "/x" gives "../x" and is refused. The slash in "../" matters: a file named "..notes"
  // lies below the root and passes.
  if (!rel || filepath::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return Fail(
        fmt::format("run file {} is not below the run directory {}", Quote(path), Quote(root_)));
  }
  return *rel;
}

Status HeldRunFilesystem::MkdirAll(const std::string& path, mode_t mode) {
  // The path is checked before Root() is called, here and in the other operations, so a refused
  // path does not cause a missing root directory to be made.
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  KV_ASSIGN_OR_RETURN(const internal::securefile::HeldDir* root, Root());
  return internal::securefile::MkdirAllAt(*root, rel, mode);
}

Result<std::string> HeldRunFilesystem::ReadFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  KV_ASSIGN_OR_RETURN(const internal::securefile::HeldDir* root, Root());
  // A hard link would show a file from outside the root as the run's.
  return internal::securefile::ReadAt(*root, rel, kMaxRunFileBytes, /*single_link=*/true);
}

Status HeldRunFilesystem::WriteFileAtomic(const std::string& path, std::string_view data,
                                          mode_t mode) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  KV_ASSIGN_OR_RETURN(const internal::securefile::HeldDir* root, Root());
  return internal::securefile::WriteAtomicAt(*root, rel, data, mode);
}

Status HeldRunFilesystem::WriteFileAtomicBeneath(const std::string& root_in,
                                                 const std::string& relative, std::string_view data,
                                                 mode_t mode) {
  KV_ASSIGN_OR_RETURN(std::string base, Relative(root_in));
  // With this file system's root at /w, a root_in of /w/out gives the base "out", and "a.txt"
  // becomes "out/a.txt". When root_in is /w itself the base is "." and adds nothing, so `relative`
  // is used alone.
  const std::string rel =
      base == "." ? filepath::Clean(relative) : filepath::Join({base, relative});
  if (rel == "." || rel == ".." || rel.starts_with("../") || filepath::IsAbs(rel)) {
    return Fail(fmt::format("run file {} escapes {}", Quote(relative), Quote(root_in)));
  }
  KV_ASSIGN_OR_RETURN(const internal::securefile::HeldDir* root, Root());
  return internal::securefile::WriteAtomicAt(*root, rel, data, mode);
}

Status HeldRunFilesystem::AppendFile(const std::string& path, std::string_view data) {
  KV_ASSIGN_OR_RETURN(std::string rel, Relative(path));
  KV_ASSIGN_OR_RETURN(const internal::securefile::HeldDir* root, Root());
  // O_APPEND puts each write at the end of the file as it stands at that moment, which AppendLog
  // relies on because it takes no lock.
  KV_ASSIGN_OR_RETURN(
      internal::securefile::OpenedFile opened,
      internal::securefile::OpenAt(*root, rel,
                                   {.flags = O_WRONLY | O_APPEND | O_CREAT, .mode = kLogFileMode}));
  KV_RETURN_IF_ERROR(WriteAll(opened.file.get(), data, path));
  // Some file systems report a failed write only at close, so the result of the close counts as
  // part of the append.
  if (int err = opened.file.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

// --- The manager ---

namespace {

// The root a manager without a given file system holds: the work directory
// when the state lies below it, else the state directory's parent.
std::string HeldRoot(const std::string& state_dir, const std::string& work_dir) {
  Result<std::string> state = AbsolutePath(state_dir);
  Result<std::string> work = AbsolutePath(work_dir);
  // With work /w, the state /w/s/run is held from /w; the state /v/run gives "../v/run" and is
  // held from /v. A state directory equal to the work directory gives "." and also uses the
  // parent, so the state directory is itself a name below the root. The empty test is needed
  // because AbsolutePath turns an empty text into the working directory.
  if (state && work && !work_dir.empty()) {
    Result<std::string> rel = filepath::Rel(*work, *state);
    if (rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) return *work;
  }
  return filepath::Dir(state ? *state : filepath::Clean(state_dir));
}

}  // namespace

StateManager::StateManager(std::string state_dir, std::string work_dir, RunFilesystem* fs)
    : state_dir_(std::move(state_dir)),
      work_dir_(std::move(work_dir)),
      home_dir_(DefaultRunHomeDir()),
      fs_(fs) {
  if (fs_ == nullptr) {
    const std::string root = HeldRoot(state_dir_, work_dir_);
    own_fs_ = std::make_unique<HeldRunFilesystem>(root);
    fs_ = own_fs_.get();
    // A file system held at the state directory's parent refuses paths outside it, so run files
    // need a second one at the work directory. When the state lies below the work directory the
    // roots are equal and one serves both.
    Result<std::string> work = AbsolutePath(work_dir_);
    if (work && !work_dir_.empty() && *work != root) {
      own_work_fs_ = std::make_unique<HeldRunFilesystem>(*work);
    }
  }
}

std::unique_ptr<StateManager> NewStateManagerWithFilesystem(std::string state_dir,
                                                            std::string work_dir,
                                                            RunFilesystem* fs) {
  return std::make_unique<StateManager>(std::move(state_dir), std::move(work_dir), fs);
}

std::unique_ptr<StateManager> NewStateManagerAtDir(std::string state_dir, std::string work_dir) {
  return NewStateManagerWithFilesystem(std::move(state_dir), std::move(work_dir), nullptr);
}

std::string StateManager::StateFile() const { return filepath::Join({state_dir_, "state.json"}); }

std::string StateManager::LogFile() const { return filepath::Join({state_dir_, "run.log"}); }

// --- The file-system adapter ---

Status StateManager::MkdirAllFS(const std::string& dir, mode_t mode) {
  return fs_->MkdirAll(dir, mode);
}

Result<std::string> StateManager::ReadFileFS(const std::string& path) {
  return fs_->ReadFile(path);
}

Status StateManager::WriteAtomicFS(const std::string& path, std::string_view data, mode_t mode) {
  return fs_->WriteFileAtomic(path, data, mode);
}

Status StateManager::WriteAtomicBeneathFS(const std::string& root, const std::string& relative,
                                          std::string_view data, mode_t mode) {
  // own_work_fs_ comes first because, when it exists, fs_ is held at a different root. Otherwise
  // fs_ must offer the rooted write itself, as HeldRunFilesystem does; one that doesn't gets an
  // error and not a plain atomic write, which would drop the confinement to the root.
  if (own_work_fs_) return own_work_fs_->WriteFileAtomicBeneath(root, relative, data, mode);
  auto* rooted = dynamic_cast<RootedAtomicWriter*>(fs_);
  if (rooted == nullptr) {
    return Fail("runfilesystem: secure rooted atomic write not implemented");
  }
  return rooted->WriteFileAtomicBeneath(root, relative, data, mode);
}

Status StateManager::AppendFS(const std::string& path, std::string_view data) {
  return fs_->AppendFile(path, data);
}

// --- state.json ---

Status StateManager::EnsureStateDir() { return MkdirAllFS(state_dir_, kDirMode); }

std::unique_ptr<Run> StateManager::NewRun(std::string_view pipeline_name,
                                          RunParameters parameters) const {
  return MakeRun(pipeline_name, std::move(parameters), work_dir_, home_dir_);
}

Result<std::unique_ptr<Run>> StateManager::Load() {
  Result<std::string> data = ReadFileFS(StateFile());
  if (!data) {
    // Only a missing file counts as "nothing stored". An unreadable or unparsable one is an error,
    // so LoadOrCreateRun fails and does not start a new run over a record it could not read.
    if (IsNotExist(data.error())) return std::unique_ptr<Run>();
    return Fail(Error::Wrap("read state file", data.error()));
  }
  Result<std::unique_ptr<Run>> run = DecodeRunText(*data);
  if (!run) return Fail(Error::Wrap("parse state file", run.error()));
  return std::move(*run);
}

Status StateManager::WriteStateFileLocked(Run& run) {
  // The run's mutex is held only inside AppendJSONText, after the save lock.
  state_text_.clear();
  // The record is encoded in full before any file work, so slow storage does not keep the run's
  // mutex held. `data` below views state_text_, which stays unchanged until the write ends because
  // save_mu_ is held.
  run.AppendJSONText(state_text_, kIndented);
  const std::string_view data = state_text_;
  if (auto made = MkdirAllFS(state_dir_, kDirMode); !made) {
    return Fail(Error::Wrap("create state directory", made.error()));
  }
  // A custom writer replaces this last step alone; the state directory above is still made through
  // fs_.
  Status written = state_file_writer_ ? state_file_writer_(StateFile(), data, kFileMode)
                                      : WriteAtomicFS(StateFile(), data, kFileMode);
  if (!written) return Fail(Error::Wrap("write state file", written.error()));
  return {};
}

Status StateManager::Save(Run* run) {
  if (run == nullptr) return Fail("save run: run is nil");
  std::lock_guard lock(save_mu_);
  return WriteStateFileLocked(*run);
}

Status StateManager::MutateAndSave(Run* run, const std::function<Status()>& mutate,
                                   const std::function<void()>& rollback) {
  if (run == nullptr) return Fail("mutate and save run: run is nil");
  if (!mutate) return Fail("mutate and save run: mutation is required");
  // save_mu_ is not recursive and stays held through both callbacks, so neither may call Save,
  // MutateAndSave or WriteRunFile on this manager: that would deadlock.
  std::lock_guard lock(save_mu_);
  // A failed mutate returns without calling rollback, so it must itself undo whatever it had
  // already changed.
  KV_RETURN_IF_ERROR(mutate());
  Status written = WriteStateFileLocked(*run);
  // Runs while save_mu_ is still held, so no other save can write the rejected change before it is
  // undone. Without a rollback the change stays in the record although the file lacks it.
  if (!written && rollback) rollback();
  return written;
}

// --- Run files ---

Status StateManager::WriteRunFile(const std::string& path, std::string_view data, mode_t mode) {
  // A relative `path` is resolved against the process's working directory, not against work_dir_.
  Result<std::string> target = AbsolutePath(path);
  if (!target) return Fail(Error::Wrap("write run file: resolve target", target.error()));
  Result<std::string> root = AbsolutePath(work_dir_);
  if (!root) return Fail(Error::Wrap("write run file: resolve workdir", root.error()));
  Result<std::string> rel = filepath::Rel(*root, *target);
  if (!rel) return Fail(Error::Wrap("write run file: resolve relative target", rel.error()));
  // With the work directory /w, "/w/out/a.txt" gives "out/a.txt" and is accepted, while "/w" gives
  // "." and "/x" gives "../x", and both are refused. This compares names alone; links on the way
  // are the concern of the rooted writer.
  if (*rel == "." || *rel == ".." || rel->starts_with("../")) {
    return Fail(
        fmt::format("write run file: path {} escapes workdir {}", Quote(*target), Quote(*root)));
  }
  std::lock_guard lock(save_mu_);
  if (auto written = WriteAtomicBeneathFS(*root, *rel, data, mode); !written) {
    return Fail(Error::Wrap("write run file", written.error()));
  }
  return {};
}

Status StateManager::AppendLog(std::string_view message) {
  // Made on each call, since a log line may come before the first save has created the directory.
  if (auto made = MkdirAllFS(state_dir_, kDirMode); !made) {
    return Fail(Error::Wrap("create state directory", made.error()));
  }
  Time::Civil now = Time::Now().ToCivil();
  // The whole line, newline included, is built first and goes out in a single AppendFS call, so
  // that lines from several callers stay whole.
  std::string line = fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}] {}\n", now.year,
                                 now.month, now.day, now.hour, now.minute, now.second, message);
  return AppendFS(LogFile(), line);
}

// --- Stage logs ---

Status StateManager::SaveStageLog(const StageLog& log) {
  // The name becomes part of a path below, so it is checked before a directory is made or a file
  // written.
  KV_RETURN_IF_ERROR(CheckStageLogName(log.stage_name));
  if (auto made = MkdirAllFS(state_dir_, kDirMode); !made) {
    return Fail(Error::Wrap("create state directory", made.error()));
  }
  std::string dir = filepath::Join({state_dir_, "stages"});
  if (auto made = MkdirAllFS(dir, kDirMode); !made) {
    return Fail(Error::Wrap("create stages log directory", made.error()));
  }
  std::string data;
  TextFields::WriteObject(data, kIndented, 0,
                          [&](TextFields& fields) { StageLogFields(fields, log); });
  // The stage name alone picks the file: "build" goes to stages/build.json, and a later log of the
  // same stage replaces the earlier one.
  if (auto written = WriteAtomicFS(dir + "/" + log.stage_name + ".json", data, kFileMode);
      !written) {
    return Fail(Error::Wrap("write stage log", written.error()));
  }
  return {};
}

Result<std::optional<StageLog>> StateManager::LoadStageLog(std::string_view stage_name) {
  KV_RETURN_IF_ERROR(CheckStageLogName(stage_name));
  Result<std::string> data =
      ReadFileFS(filepath::Join({state_dir_, "stages"}) + "/" + std::string(stage_name) + ".json");
  if (!data) {
    // A stage without a log is a normal answer, returned as an empty optional; a log that can't be
    // read or parsed is an error.
    if (IsNotExist(data.error())) return std::optional<StageLog>();
    return Fail(Error::Wrap("read stage log", data.error()));
  }
  Result<json> value = ParseJSON(*data);
  if (!value) return Fail(Error::Wrap("parse stage log", value.error()));
  StageLog log;
  if (auto decoded = FromJSON(*value, log); !decoded) {
    return Fail(Error::Wrap("parse stage log", decoded.error()));
  }
  return std::optional<StageLog>(std::move(log));
}

// --- Starting a run ---

Result<LoadedRun> LoadOrCreateRun(StateStore& store, std::string_view pipeline_name,
                                  RunParameters parameters, std::string_view work_dir,
                                  std::string_view home_dir) {
  std::string home = NormalizeRunHomeDir(home_dir);
  KV_ASSIGN_OR_RETURN(std::unique_ptr<Run> stored, store.Load());
  // A resumed run keeps its stored name, parameters and work directory; the arguments for these
  // are used only for a new run. Changes made here to a stored record stay in memory, except in
  // the running case, which saves.
  if (stored != nullptr) {
    // Nobody else has the record yet, so its fields are read directly.
    if (TrimSpace(stored->home_dir).empty()) stored->home_dir = home;
    if (stored->status == kRunFailed || stored->status == kRunPaused) {
      return LoadedRun{std::move(stored), true};
    }
    // A run stopped by its user (Ctrl-C, a cancel) was told it can be resumed:
    // its completed stages stand, and starting over would redo them.
    if (stored->status == kRunCancelled) {
      stored->completed_at.reset();
      return LoadedRun{std::move(stored), true};
    }
    // A running status is taken as left over from an ended process without a further check, so
    // this must not be called while another process still works on the same state. The pause is
    // saved before the run is handed out, and if that fails the caller gets the error and no run.
    if (stored->status == kRunRunning) {
      stored->PauseWithKind(kPauseSystemError, kStaleRunningReason);
      if (auto saved = store.Save(stored.get()); !saved) {
        return Fail(Error::Wrap("recover stale running state", saved.error()));
      }
      return LoadedRun{std::move(stored), true};
    }
  }
  // Reached when nothing is stored or the stored status is none of the four above. The new record
  // is not saved here, so an older state.json stays in place until the caller's first save.
  return LoadedRun{MakeRun(pipeline_name, std::move(parameters), work_dir, home), false};
}

std::string GenerateRunID() { return NewUUID(); }

std::string DefaultRunHomeDir() {
  const char* home = std::getenv("HOME");
  // Trimming serves only to detect a blank value; a HOME that holds a path is returned exactly as
  // set.
  if (home == nullptr || TrimSpace(home).empty()) return "";
  return home;
}

std::string NormalizeRunHomeDir(std::string_view dir) {
  // " /srv/a " gives "/srv/a", while a text of blanks alone falls back to HOME. The result may
  // still be empty when HOME is unset or blank.
  std::string trimmed = TrimSpace(dir);
  return trimmed.empty() ? DefaultRunHomeDir() : trimmed;
}

}  // namespace korvanth::pipeline

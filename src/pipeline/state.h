// Keeping a run record on disk. A StateManager owns one state directory:
//   state.json           the run record, written whole and atomically
//   run.log              narrative lines "[YYYY-MM-DD HH:MM:SS] message"
//   stages/<name>.json   optional per-stage logs
// and writes other run files confined beneath the run's work directory.
// Every file operation goes through a RunFilesystem when one is given (the
// worker keeps the state behind its executor), else through the operating
// system.
//
// Lock order: the manager's save lock is taken before the run's mutex, which
// is held only while the record is serialised. Never call Save,
// MutateAndSave or WriteRunFile while holding the run's mutex.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/securefile/securefile.h"
#include "pipeline/run.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::pipeline {

// What the reconciler and LoadOrCreateRun need of a persistent store.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Status AppendLog(std::string_view message) = 0;
  // The stored run, or null when nothing is stored.
  virtual Result<std::unique_ptr<Run>> Load() = 0;
  virtual Status Save(Run* run) = 0;
};

// Optionally implemented by a store (probed with dynamic_cast): writes a
// file beneath the run's work directory.
class RunFileWriter {
 public:
  virtual ~RunFileWriter() = default;
  virtual Status WriteRunFile(const std::string& path, std::string_view data, mode_t mode) = 0;
};

// The file operations of a state directory.
class RunFilesystem {
 public:
  virtual ~RunFilesystem() = default;
  // Creates the file when missing and appends.
  virtual Status AppendFile(const std::string& path, std::string_view data) = 0;
  virtual Status MkdirAll(const std::string& path, mode_t mode) = 0;
  // A missing file fails with an error of kind kErrNotExist, itself or as
  // the direct cause of a path error; deeper wrapping is not recognised.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Readers see the old or the new content, never a part.
  virtual Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) = 0;
};

// Optionally implemented by a RunFilesystem (probed with dynamic_cast): an
// atomic replace of root/relative that cannot leave the root (no link is
// followed).
class RootedAtomicWriter {
 public:
  virtual ~RootedAtomicWriter() = default;
  virtual Status WriteFileAtomicBeneath(const std::string& root, const std::string& relative,
                                        std::string_view data, mode_t mode) = 0;
};

// The file operations of a state directory below a root that is held open
// from construction on: the root (a project folder, a run directory) is the
// work directory of the run's commands, so every name below it is reached
// through the held directory following no link, only regular files are
// opened, nothing waits on a FIFO, and what is read is size bounded. Paths
// are absolute or relative to the working directory and must lie below the
// root ("run file \"...\" is not below the run directory \"...\"").
class HeldRunFilesystem : public RunFilesystem, public RootedAtomicWriter {
 public:
  // Opens `root` now when it exists, else at the first operation.
  explicit HeldRunFilesystem(std::string root);

  Status AppendFile(const std::string& path, std::string_view data) override;
  Status MkdirAll(const std::string& path, mode_t mode) override;
  // At most kMaxRunFileBytes.
  Result<std::string> ReadFile(const std::string& path) override;
  Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) override;
  // `root` must lie at or below this file system's root.
  Status WriteFileAtomicBeneath(const std::string& root, const std::string& relative,
                                std::string_view data, mode_t mode) override;

  static constexpr off_t kMaxRunFileBytes = off_t{256} << 20;

 private:
  Result<const internal::securefile::HeldDir*> Root();
  // `path` relative to the root: refused when it is not below it.
  Result<std::string> Relative(std::string_view path) const;

  std::string root_;
  std::mutex mu_;
  internal::securefile::HeldDir held_;
};

// One stage's log record.
struct StageLog {
  std::string stage_name;
  Time started_at;
  std::optional<Time> completed_at;
  RunStatus status;
  std::string output;
  std::string error;
};

// Replaces the atomic write of state.json: (path, bytes, mode) -> error.
using StateFileWriter = std::function<Status(const std::string&, std::string_view, mode_t)>;

class StateManager : public StateStore, public RunFileWriter {
 public:
  // A manager of `state_dir` for a run working in `work_dir`. `fs`, when not
  // null, carries every file operation and must outlive the manager. The
  // home directory given to new runs is DefaultRunHomeDir().
  StateManager(std::string state_dir, std::string work_dir, RunFilesystem* fs = nullptr);
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  std::string StateFile() const;  // <state dir>/state.json
  std::string LogFile() const;    // <state dir>/run.log

  // Replaces the atomic write of state.json (null restores it). Set it
  // before the manager is shared.
  void SetStateFileWriter(StateFileWriter writer) { state_file_writer_ = std::move(writer); }

  // Creates the state directory (0755).
  Status EnsureStateDir();

  // A new pending record for this manager's directories; nothing is saved.
  std::unique_ptr<Run> NewRun(std::string_view pipeline_name, RunParameters parameters) const;

  // The stored record, or null when there is no state.json. Fails with
  // "read state file: ..." or "parse state file: ...".
  Result<std::unique_ptr<Run>> Load() override;

  // Writes the whole record as state.json, atomically, under the save lock.
  // A failure leaves the previous file in place and the record as it is.
  // Fails with "save run: run is nil", "marshal state: ...", "create state
  // directory: ..." or "write state file: ...".
  Status Save(Run* run) override;

  // Under the save lock: `mutate`, then the write. A failed mutate is
  // returned as it is and nothing is written; a failed write calls
  // `rollback` (when given) once and returns the write error. Both functions
  // run without the run's mutex and change the run through its methods.
  Status MutateAndSave(Run* run, const std::function<Status()>& mutate,
                       const std::function<void()>& rollback);

  // Writes `data` atomically at `path`, which must lie strictly beneath the
  // work directory; no link on the way is followed. Fails with "write run
  // file: path \"...\" escapes workdir \"...\"" or "write run file: ...".
  Status WriteRunFile(const std::string& path, std::string_view data, mode_t mode) override;

  // Appends "[<local time to the second>] <message>\n" to run.log. Takes no
  // lock: appends of whole lines do not interleave.
  Status AppendLog(std::string_view message) override;

  // stages/<stage_name>.json, written atomically.
  Status SaveStageLog(const StageLog& log);
  // The stage's log, or nothing when there is none.
  Result<std::optional<StageLog>> LoadStageLog(std::string_view stage_name);

 private:
  Status MkdirAllFS(const std::string& dir, mode_t mode);
  Result<std::string> ReadFileFS(const std::string& path);
  Status WriteAtomicFS(const std::string& path, std::string_view data, mode_t mode);
  Status WriteAtomicBeneathFS(const std::string& root, const std::string& relative,
                              std::string_view data, mode_t mode);
  Status AppendFS(const std::string& path, std::string_view data);
  // Must be called with save_mu_ held.
  Status WriteStateFileLocked(Run& run);

  std::string state_dir_;
  std::string work_dir_;
  std::string home_dir_;
  std::mutex save_mu_;
  // The text of state.json, kept between saves under save_mu_: a record of
  // a megabyte written into fresh memory pays more for the pages than for
  // the encoding.
  std::string state_text_;
  StateFileWriter state_file_writer_;
  // Without a given file system: one held below the work directory (or the
  // state directory's parent when the state lies elsewhere).
  std::unique_ptr<HeldRunFilesystem> own_fs_;
  std::unique_ptr<HeldRunFilesystem> own_work_fs_;  // the work directory, when not that root
  RunFilesystem* fs_ = nullptr;
};

std::unique_ptr<StateManager> NewStateManagerWithFilesystem(std::string state_dir,
                                                            std::string work_dir,
                                                            RunFilesystem* fs);
std::unique_ptr<StateManager> NewStateManagerAtDir(std::string state_dir, std::string work_dir);

// The record and whether it was resumed. A stored paused or failed run is
// resumed as it is, a cancelled one too (without its end time); a stored
// running run (its process ended without
// finishing) is paused as system_error, saved, and resumed; anything else
// gives a new pending run, not saved. A stored run without home_dir gets
// `home_dir` (or DefaultRunHomeDir()).
struct LoadedRun {
  std::unique_ptr<Run> run;
  bool resumed = false;
};
Result<LoadedRun> LoadOrCreateRun(StateStore& store, std::string_view pipeline_name,
                                  RunParameters parameters, std::string_view work_dir,
                                  std::string_view home_dir);

// A new random (version 4) UUID, lower-case, 8-4-4-4-12.
std::string GenerateRunID();

// $HOME, or empty when it is unset or blank.
std::string DefaultRunHomeDir();
// `dir` trimmed, or DefaultRunHomeDir() when that is empty.
std::string NormalizeRunHomeDir(std::string_view dir);

// The fixed reason given to a run found running at start-up.
inline constexpr std::string_view kStaleRunningReason =
    "previous execution did not exit cleanly; run can be resumed";

}  // namespace korvanth::pipeline

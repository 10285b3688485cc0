// The records of the worker's asynchronous work-directory jobs: one JSON file
// per job (`<id>.json`) in the `jobs` directory of the worker's data
// directory, so the platform can poll a job after the reply that accepted it
// and a later worker process can find and close what this one left running.
//
// Records carry command lines, output and addresses, so the directory is
// 0700 and each record 0600; every write goes to `<id>.json.tmp`, is synced,
// renamed over the record and the directory synced, so a crash leaves either
// the previous or the next complete record.
//
// Writers of one id are serialised by that id's mutex; readers take no lock.
// All methods may be called from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/time.h"

namespace korvanth::worker::workdir {

// Create on an id that already has a record; callers test with Is().
inline constexpr ErrorKind kJobAlreadyExists{"job already exists"};

inline constexpr Duration kJobRetention = std::chrono::hours(1);
inline constexpr Duration kCopyJobRetention = std::chrono::hours(24 * 7);
inline constexpr Duration kJobCleanupInterval = std::chrono::minutes(5);

struct JobFileEntry {
  std::string name, path;
  bool is_dir = false;
  int64_t size = 0;
  std::string modified;
};

struct JobSandboxEnv {
  std::string env_id, type, image_ref, conda_prefix;
  bool Empty() const {
    return env_id.empty() && type.empty() && image_ref.empty() && conda_prefix.empty();
  }
};

// One job. Encoded compactly with its keys in this order; empty optional
// keys are left out. Byte strings (stdout, stderr, file_content) are base64.
struct JobRecord {
  std::string id, request_id, user_id, linux_username, ssh_username, ssh_key_fingerprint;
  std::string workdir, operation_type;
  nlohmann::ordered_json params;  // null without an operation
  int64_t deadline_unix_ms = 0;
  std::string status;
  int64_t pid = 0;
  int64_t exit_code = 0;
  std::string error, stdout_path, stderr_path;
  Time submitted_at;
  std::optional<Time> started_at, completed_at, expired_at;
  std::string phase;
  int64_t processed_bytes = 0, total_bytes = 0, processed_files = 0, total_files = 0;
  std::optional<JobSandboxEnv> sandbox_env_config;
  std::string stdout_bytes, stderr_bytes;  // keys "stdout", "stderr"
  int64_t bytes_downloaded = 0;
  std::string download_path;
  std::string archive_path, archive_filename;
  int64_t archive_input_bytes = 0, archive_bytes = 0, archive_total_files = 0,
          archive_skipped_symlinks = 0;
  std::string copy_destination_path;
  int64_t copy_bytes_copied = 0;
  std::string copy_verified_sha256;
  bool copy_committed = false;
  std::string file_content;
  int64_t file_total_size = 0, file_offset = 0;
  bool file_truncated = false;
  std::vector<JobFileEntry> file_list;
  int64_t replaced_count = 0, total_matches = 0;

  // succeeded, failed, canceled, timed_out, lost or expired.
  bool IsTerminal() const;
};

bool IsTerminalJobStatus(std::string_view status);

// The record's file bytes, and back. Decoding takes keys in any order (and
// letter case), ignores unknown ones and leaves missing ones at zero; it
// fails with "unmarshal job record: <cause>".
std::string EncodeJobRecord(const JobRecord& record);
Result<JobRecord> DecodeJobRecord(std::string_view bytes);

// Where a record's archive lies: `archive_path` taken relative to the work
// directory even when it starts with "/", cleaned; none when it climbs out.
std::optional<std::string> ArchiveArtifactPath(std::string_view workdir,
                                               std::string_view archive_path);

// Removes that archive, walking the work directory without following links;
// nothing happens when it climbs out, is missing or cannot be removed.
void RemoveArchiveArtifact(std::string_view workdir, std::string_view archive_path);

class FileJobStore {
 public:
  using Clock = std::function<Time()>;

  // Makes `<data_dir>/jobs` (parents 0755, the jobs directory itself 0700
  // even when it already existed). Fails with "create jobs directory: <cause>".
  // `now` (default: the local clock) times the retention pass.
  static Result<std::unique_ptr<FileJobStore>> New(
      const std::string& data_dir, std::shared_ptr<util::logging::Logger> logger = nullptr,
      Clock now = nullptr);
  // Stops the retention loop and waits for it.
  ~FileJobStore();

  FileJobStore(const FileJobStore&) = delete;
  FileJobStore& operator=(const FileJobStore&) = delete;

  // Writes a probe file with a random name, renames it, reads it back and
  // removes it. Fails with "create job store probe: ", "write job store
  // probe: ", "close job store probe: ", "rename job store probe: ", "read job
  // store probe: " or "remove job store probe: " and the cause, or "job store
  // probe content mismatch"; a probe left behind by a failure is removed.
  Status SelfTest() const;

  const std::string& dir() const { return dir_; }
  std::string JobPath(std::string_view id) const;
  std::string TmpPath(std::string_view id) const;

  // Writes a new record. Fails with "job ID is required", an error naming an
  // id that is not one plain file name, kJobAlreadyExists (the existing file
  // untouched), "stat existing job file: ", "write temp file: " or "rename
  // temp to final: " and the cause.
  Status Create(const JobRecord& record);
  // Reads the stored record, applies `change` to it and writes it back, all
  // under the id's lock (so `change` must not call into the store for the
  // same id). Read failures pass through unchanged.
  Status Update(std::string_view id, const std::function<void(JobRecord&)>& change);
  // The record stored under `id`, with `id` as its id whatever its file
  // says. Fails with "job <id> not found" (also for an id that is not a
  // plain file name), "read job file: " or "unmarshal job record: " and the
  // cause.
  Result<JobRecord> Get(std::string_view id) const;
  // Every readable record that is not terminal, by file name; unreadable ones
  // are logged and skipped. Fails with "read jobs directory: <cause>".
  Result<std::vector<JobRecord>> ListActive() const;
  // Removes the record; a missing one is success. "delete job file: <cause>".
  Status Delete(std::string_view id);

  // Starts the retention loop once (later calls do nothing): a pass every
  // five minutes, the first five minutes from now, until `stop` ends or the
  // store goes.
  void StartCleanupLoop(const Context& stop);
  // One retention pass: finished records older than the retention of their
  // operation's row (1 h, 7 days for copy_file; 1 h for an unknown one) go;
  // a succeeded job that left an artifact (an archive's zip) first loses it
  // and turns "expired", and goes one retention after that. Returns the number of
  // records deleted.
  int Cleanup();

 private:
  FileJobStore(std::string dir, std::shared_ptr<util::logging::Logger> logger, Clock now);
  std::mutex& JobLock(const std::string& id);
  Status WriteRecord(const JobRecord& record);
  Result<std::vector<std::string>> RecordIds() const;
  Status DeleteLocked(const std::string& id);

  std::string dir_;
  std::shared_ptr<util::logging::Logger> logger_;
  Clock now_;
  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
  std::once_flag cleanup_once_;
  CancelFunc stop_cleanup_;
  std::jthread cleanup_thread_;  // last: joined before the rest goes
};

}  // namespace korvanth::worker::workdir

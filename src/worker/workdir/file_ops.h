// The synchronous file operations: stat, read_file (work-directory files and
// configured shared datasets), write_file, mkdir, set_mode and edit. Each
// takes the resolved absolute work directory and its operation message and
// returns the result message or the failure; the operation executor puts
// them into the reply. Inside the work directory every path goes through the
// confined primitives (secure_fs.h), except where mkdir and write_file go
// through a delegated user's executor.
//
// Path policy: write-side operations (write_file, mkdir, set_mode, edit)
// pass the sandbox's write policy, work-directory reads its read policy,
// with the work directory as working and home directory. stat relies on the
// confined walk alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "worker/workdir/secure_fs.h"

namespace worker::v1 {
class SharedDatasetFile;
class WorkdirEdit;
class WorkdirEditResult;
class WorkdirFileContent;
class WorkdirFileMetadata;
class WorkdirMkdir;
class WorkdirReadFile;
class WorkdirSetMode;
class WorkdirStat;
class WorkdirWriteFile;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

namespace pb = ::worker::v1;

// The largest file an edit reads or writes (10 MiB).
inline constexpr int64_t kMaxEditBytes = 10485760;

// What the operations need of the worker: its configuration (the sandbox
// section and shared_datasets; null means the defaults), and the owner of
// what they create in a delegated user's directory.
struct OpsEnv {
  std::shared_ptr<const config::Config> config{};
  std::optional<Owner> owner{};
  // Where the operations log; the root logger's "worker" when null.
  std::shared_ptr<util::logging::Logger> logger{};
  // The account whose credentials the operations done in this process use
  // (linux_user mode); none: the worker's own.
  std::optional<FsIdentity> identity{};
  // What no operation may reach, whatever the mode: the worker's
  // certificates, configuration, job records, outbox and known hosts, with
  // all they hold. `hidden` tells a path (absolute) that is one of them or
  // lies below one; `hidden_roots` are the paths themselves, real forms
  // included, for refusing an operation on a tree that holds one.
  std::function<bool(std::string_view)> hidden{};
  std::vector<std::string> hidden_roots{};

  // The configuration's sandbox section, or the sandbox's built-in defaults.
  const sandbox::Config& SandboxConfig() const;
  std::shared_ptr<util::logging::Logger> Log() const;
};

// Refuses a relative path of the work directory that is hidden (see
// OpsEnv::hidden): "path is not accessible: <path>". With `tree`, a path
// that holds a hidden path is refused as well (delete of a folder holding
// the worker's certificates).
Status CheckNotHidden(const OpsEnv& env, std::string_view workdir, std::string_view relative,
                      bool tree);

// Read and write policy of an absolute path inside the work directory.
Status CheckReadable(const OpsEnv& env, std::string_view workdir, std::string_view path);
Status CheckWritable(const OpsEnv& env, std::string_view workdir, std::string_view path);

// "stat is required", "stat follow_symlink is not allowed for workdir
// paths", a failure of kind not_found "stat path not found" (a missing
// entry or directory on the way), "stat path: <cause>".
Result<pb::WorkdirFileMetadata> StatWorkdirPath(const OpsEnv& env, std::string_view workdir,
                                                const pb::WorkdirStat* stat);

// A chunk of a work-directory file or of a shared dataset's file.
Result<pb::WorkdirFileContent> ReadWorkdirFile(const OpsEnv& env, std::string_view workdir,
                                               const pb::WorkdirReadFile* read);

// The absolute path and display name ("<id>:<path>") of a shared dataset's
// file: "shared dataset id is required", "shared dataset file path is
// required", "path must not be absolute", "path must not contain '..'",
// "path contains control character", "shared datasets are not configured",
// "shared dataset is not configured: <id>", "shared dataset root is not
// configured: <id>", "shared dataset root must be absolute: <id>".
struct SharedDatasetPath {
  std::string root;      // the dataset's root, cleaned
  std::string relative;  // the file below it, normalised
  std::string absolute;
  std::string display;
};
Result<SharedDatasetPath> ResolveSharedDatasetPath(const OpsEnv& env,
                                                   const pb::SharedDatasetFile& file);

// Without a dispatcher: published whole through a temporary file (append
// adds in place). With one: AppendFile or WriteFile(0644) of the executor.
// "write_file is required", "write_file create and append are mutually
// exclusive", the resolution and policy errors.
Status WriteWorkdirFile(const Context& ctx, const OpsEnv& env, std::string_view workdir,
                        const pb::WorkdirWriteFile* write, sandbox::WorkdirDispatcher* dispatcher);

// Creates the directory and its missing parents; existing ones are success.
Status MkdirWorkdirPath(const Context& ctx, const OpsEnv& env, std::string_view workdir,
                        const pb::WorkdirMkdir* mkdir, sandbox::WorkdirDispatcher* dispatcher);

// "set_mode is required", "mode_perms must contain permission bits only"
// (512 and above: no setuid, setgid or sticky bits), the write policy, then
// the confined permission change.
Status SetWorkdirMode(const OpsEnv& env, std::string_view workdir, const pb::WorkdirSetMode* mode);

// Replaces the first occurrence of search_string, or every one when
// occurrences is exactly "all", and publishes the result through a
// temporary file that keeps the file's permission bits, owner and group.
// "edit is required", "search_string is required", "path is not a regular
// file", "file too large (<n> bytes), maximum allowed is 10485760 bytes",
// "search_string not found in file", "result file too large (<n> bytes),
// maximum allowed is 10485760 bytes".
Result<pb::WorkdirEditResult> EditWorkdirFile(const OpsEnv& env, std::string_view workdir,
                                              const pb::WorkdirEdit* edit);

}  // namespace korvanth::worker::workdir

// The delete_file operation: the target, file or directory, moves into a
// trash directory inside the same work directory with one rename, the reply
// goes at once, and the trash entry is removed on a background thread.
//
// Plain deletes go to .trash/<W>/<N>-<R>-<B> (W the work directory's last
// element, N the time in nanoseconds, R the request id or "request", B the
// target's last element, each made safe). A run cleanup (a non-blank
// expected_run_id) moves runs/<project>/<run> to runs/<project>/.trash/<run>
// after the run-directory validators confirmed it is the run meant; it can
// be repeated while the run is still in its trash.
//
// Removal never follows a link: it walks the trash entry through directory
// descriptors, so a user who swaps a directory inside the trash for a link
// cannot make the worker delete anything outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"
#include "worker/workdir/file_ops.h"
#include "worker/workdir/request.h"

namespace worker::v1 {
class WorkdirDeleteFile;
class WorkdirDeleteResult;
}  // namespace worker::v1

namespace korvanth::worker::workdir {

// The run-directory checks of a run cleanup, which live with task execution.
// Their errors are returned as they are (kind manifest_mismatch among them).
struct RunCleanupValidators {
  std::function<Status(std::string_view workdir, const pb::WorkdirDeleteFile& request)>
      cleanup_target;
  std::function<Status(std::string_view workdir, std::string_view trash_path,
                       const pb::WorkdirDeleteFile& request)>
      trash_target;
};

// What a delete answers. The reply carries moved_to_trash and deleted; the
// trash entry and the reclaimed bytes are logged.
struct DeleteOutcome {
  bool moved_to_trash = false;
  bool deleted = false;
  std::string trash_relative_path;
  int64_t reclaimed_bytes = 0;

  pb::WorkdirDeleteResult ToProto() const;
};

// The background removals of staged deletes, each on a thread the remover
// owns. Destroying the remover (the worker stopping) stops them between
// entries and joins them, so a stop never waits on a large tree: an entry
// left in the trash is removed by the next worker to start.
class TrashRemover {
 public:
  explicit TrashRemover(std::shared_ptr<util::logging::Logger> logger = nullptr);
  ~TrashRemover();
  TrashRemover(const TrashRemover&) = delete;
  TrashRemover& operator=(const TrashRemover&) = delete;

  // Starts removing <workdir>/<trash_relative> and everything beneath it.
  void Start(std::string request_id, std::string workdir, std::string source_path,
             std::string trash_relative);
  // Waits until every removal started so far has ended (tests).
  void Wait();
  // A removal running longer than this logs "workdir delete cleanup still
  // running" once (25 s unless changed, for tests).
  void SetStillRunningAfter(Duration d) { still_running_after_ = d; }

 private:
  struct Running;
  std::shared_ptr<util::logging::Logger> logger_;
  Duration still_running_after_ = std::chrono::seconds(25);
  std::shared_ptr<Running> running_;
  struct Owned {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::vector<Owned> threads_;  // guarded by threads_mu_; finished ones reaped at Start
};

// Removes `name` below `dir_fd` and everything beneath it without following
// a link; a missing name is success. Stops between entries once `stop` is
// requested, with an error.
Status RemoveTreeAt(int dir_fd, std::string_view name, std::stop_token stop = {});

// The summed sizes of the regular files at the path (below the work
// directory, reached without following links); unreadable entries are
// skipped and a missing path gives 0.
int64_t WorkdirPathSize(std::string_view workdir, std::string_view relative);

// The plain-delete trash entry, relative to the work directory.
std::string PlainTrashPath(std::string_view workdir, std::string_view target_relative,
                           std::string_view request_id, int64_t now_nanos);
// <workdir>/<parent of expected_run_workdir_name>/.trash/<expected_run_id>.
std::string RunCleanupTrashPath(std::string_view workdir, const pb::WorkdirDeleteFile& request);

struct DeleteDeps {
  const OpsEnv* env = nullptr;
  TrashRemover* remover = nullptr;
  const RunCleanupValidators* validators = nullptr;  // null: run cleanups refused
  NowFunc now{};
};

// "delete_file is required", the resolution errors, "refusing to delete user
// workdir root", the write policy, the validators', the staging errors,
// "run cleanup target is missing". A plain target that does not exist is
// answered with neither flag set and no trash entry.
Result<DeleteOutcome> DeleteWorkdirPath(const DeleteDeps& deps, std::string_view workdir,
                                        std::string_view request_id,
                                        const pb::WorkdirDeleteFile* request);

}  // namespace korvanth::worker::workdir

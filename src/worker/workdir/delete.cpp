/*
 * Moves a target into the trash and answers, leaving the slow removal to a background thread.
 * DeleteWorkdirPath resolves the target, refuses the root and checks the write policy, then either
 * stages a plain delete or passes to DeleteRun, which asks the validators about the run first.
 * Both roads give the staged entry to TrashRemover::Start, whose thread walks it with
 * RemoveAtDepth. Start shares a count of running removals with Wait and the list of threads with
 * the destructor, each under its own mutex.
 */
#include "worker/workdir/delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/policy.h"
#include "util/filepath.h"
#include "util/text.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/failure.h"
#include "worker/workdir/resolve.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::workdir {
namespace {

// Deeper trees than this are left in place rather than risk the stack.
constexpr int kMaxRemoveDepth = 4096;

// The names in an open directory; the descriptor stays the caller's.
Result<std::vector<std::string>> Names(int dir_fd) {
  KV_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDirEntries(dir_fd));
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirEntry& e : entries) names.push_back(std::move(e.name));
  return names;
}

// Tries the name as a file first; EISDIR, or EPERM on some systems, says it may be a directory,
// which is then opened, emptied and removed. For d holding a: unlinking d fails, d is opened, a is
// unlinked, d is removed.
Status RemoveAtDepth(int dir_fd, const std::string& name, int depth, std::stop_token stop) {
  if (stop.stop_requested()) return Fail("removal stopped");
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) {
    return Fail(PathError("unlinkat", name, errno));
  }
  // Each level keeps a descriptor and a stack frame, so the walk gives up with ELOOP beyond the
  // limit.
  if (depth > kMaxRemoveDepth) return Fail(PathError("unlinkat", name, ELOOP));
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for something else since the unlink: try that once more.
    if (errno == ENOENT) return {};
    if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
      return {};
    }
    return Fail(PathError("openat", name, errno));
  }
  UniqueFd dir(fd);
  // The listing is complete before the first child goes, so removals cannot disturb it. A child
  // that fails ends the walk and leaves the remaining entries in place.
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, Names(dir.get()));
  for (const std::string& child : names) {
    KV_RETURN_IF_ERROR(RemoveAtDepth(dir.get(), child, depth + 1, stop));
  }
  dir.Close();
  // An entry added since the listing keeps the directory from being empty; the error is returned
  // and the directory stays.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(PathError("unlinkat", name, errno));
  }
  return {};
}

// Best effort: whatever cannot be read counts as 0. A folder with a 3-byte file and a subfolder
// with a 5-byte file gives 8; folders and links add nothing themselves, and a file with two names
// in the tree counts twice.
int64_t SizeAt(int fd, int depth) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode) || depth > kMaxRemoveDepth) return 0;
  auto names = Names(fd);
  if (!names) return 0;
  int64_t total = 0;
  for (const std::string& n : *names) {
    struct stat cst {};
    if (::fstatat(fd, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(cst.st_mode)) {
      total += static_cast<int64_t>(cst.st_size);
    } else if (S_ISDIR(cst.st_mode)) {
      // If the folder was swapped for a link since fstatat, O_NOFOLLOW makes the open fail and the
      // entry is skipped.
      int child = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      UniqueFd owned(child);
      total += SizeAt(owned.get(), depth + 1);
    }
  }
  return total;
}

// The trash entry relative to the work directory; empty when it has none.
std::string RelativeTo(std::string_view workdir, std::string_view path) {
  auto rel = filepath::Rel(filepath::Clean(workdir), filepath::Clean(path));
  if (!rel || *rel == ".." || rel->starts_with("../")) return "";
  return *rel;
}

// A run-directory check that failed: the target is not the run the
// platform meant, which it tells by the MANIFEST_MISMATCH code; the text
// stays the validator's.
Status AsManifestMismatch(Status checked) {
  if (checked || !FailureKind(checked.error()).empty()) return checked;
  return Fail(NewFailure(kKindManifestMismatch, checked.error().message(), checked.error()));
}

// The run cleanup's road (a non-blank expected_run_id).
Result<DeleteOutcome> DeleteRun(const DeleteDeps& deps, std::string_view workdir,
                                std::string_view request_id, const pb::WorkdirDeleteFile& request,
                                const std::string& target_abs) {
  if (deps.validators == nullptr || !deps.validators->cleanup_target ||
      !deps.validators->trash_target) {
    return Fail("run cleanup validation is not available");
  }
  KV_RETURN_IF_ERROR(AsManifestMismatch(deps.validators->cleanup_target(workdir, request)));
  std::string trash_abs = RunCleanupTrashPath(workdir, request);
  std::string trash_rel = RelativeTo(workdir, trash_abs);
  auto log = deps.env->Log();
  DeleteOutcome out;
  struct stat st {};
  // A target that is gone may mean that an earlier cleanup already moved it, so the trash is
  // looked at before the request is called missing.
  if (::stat(target_abs.c_str(), &st) != 0 && errno == ENOENT) {
    if (::stat(trash_abs.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT && request.allow_missing()) {
        out.deleted = true;
        return out;
      }
      return Fail(PathError("stat", trash_abs, err));
    }
    KV_RETURN_IF_ERROR(
        AsManifestMismatch(deps.validators->trash_target(workdir, trash_abs, request)));
    out.moved_to_trash = true;
    out.trash_relative_path = trash_rel;
    out.reclaimed_bytes = WorkdirPathSize(workdir, trash_rel);
    // An earlier removal of this entry may still be running; the two can overlap because a name
    // already gone is no error.
    deps.remover->Start(std::string(request_id), std::string(workdir), target_abs, trash_rel);
    return out;
  }
  KV_ASSIGN_OR_RETURN(
      StagedDelete staged,
      SecureStageDeleteWorkdirPath(workdir, request.relative_path(), trash_rel, deps.env->owner));
  // The target can vanish between the stat above and the rename, so staging reports again whether
  // it was there.
  if (!staged.existed) {
    if (request.allow_missing()) {
      out.deleted = true;
      return out;
    }
    return Fail("run cleanup target is missing");
  }
  // Checks the directory again where it now lies, since the target may have changed after the
  // first check. On a mismatch it stays in the trash and no removal starts.
  if (staged.is_dir) {
    KV_RETURN_IF_ERROR(
        AsManifestMismatch(deps.validators->trash_target(workdir, trash_abs, request)));
    // Measured before Start, which begins to empty the entry.
    out.reclaimed_bytes = WorkdirPathSize(workdir, trash_rel);
  }
  deps.remover->Start(std::string(request_id), std::string(workdir), target_abs, trash_rel);
  log->Infow("run workdir cleanup staged", "component", "worker", "request_id", request_id,
             "run_id", request.expected_run_id(), "trash_path", trash_abs);
  out.moved_to_trash = true;
  out.trash_relative_path = trash_rel;
  return out;
}

}  // namespace

pb::WorkdirDeleteResult DeleteOutcome::ToProto() const {
  pb::WorkdirDeleteResult r;
  r.set_moved_to_trash(moved_to_trash);
  r.set_deleted(deleted);
  r.set_trash_relative_path(trash_relative_path);
  r.set_reclaimed_bytes(reclaimed_bytes);
  return r;
}

Status RemoveTreeAt(int dir_fd, std::string_view name, std::stop_token stop) {
  return RemoveAtDepth(dir_fd, std::string(name), 0, stop);
}

int64_t WorkdirPathSize(std::string_view workdir, std::string_view relative) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  auto fd = SecureOpenWorkdirPath(workdir, relative, O_RDONLY | O_NONBLOCK);
  if (!fd) return 0;
  return SizeAt(fd->get(), 0);
}

// For a work directory ending in w1, target out/a.txt, request r-1 and time 5 this gives
// .trash/w1/5-r-1-a.txt, as long as no element has to be altered. The time keeps repeated deletes
// of one name apart.
std::string PlainTrashPath(std::string_view workdir, std::string_view target_relative,
                           std::string_view request_id, int64_t now_nanos) {
  std::string w = SafeWorkdirComponent(filepath::Base(WorkdirBasePath(workdir)));
  std::string r = TrimSpace(request_id).empty() ? "request" : std::string(request_id);
  std::string name = fmt::format("{}-{}-{}", now_nanos, SafeWorkdirComponent(r),
                                 SafeWorkdirComponent(filepath::Base(target_relative)));
  return filepath::Join({".trash", w, name});
}

// With /w, runs/p1/r1 and run id r1 this gives /w/runs/p1/.trash/r1. No time or request id goes
// in, so a repeated cleanup finds the same entry.
std::string RunCleanupTrashPath(std::string_view workdir, const pb::WorkdirDeleteFile& request) {
  return filepath::Join({filepath::Clean(workdir),
                         filepath::Dir(filepath::Clean(request.expected_run_workdir_name())),
                         ".trash", request.expected_run_id()});
}

Result<DeleteOutcome> DeleteWorkdirPath(const DeleteDeps& deps, std::string_view workdir,
                                        std::string_view request_id,
                                        const pb::WorkdirDeleteFile* request) {
  if (request == nullptr) return Fail("delete_file is required");
  KV_ASSIGN_OR_RETURN(std::string target,
                      tools::ResolveRelativePath(workdir, request->relative_path()));
  // Compared in cleaned form, so another spelling of the root, such as one with a trailing slash,
  // still counts as the root.
  if (filepath::Clean(target) == filepath::Clean(workdir)) {
    return Fail("refusing to delete user workdir root");
  }
  KV_RETURN_IF_ERROR(CheckWritable(*deps.env, workdir, target));
  if (!TrimSpace(request->expected_run_id()).empty()) {
    return DeleteRun(deps, workdir, request_id, *request, target);
  }
  std::string trash_rel = PlainTrashPath(workdir, target, request_id, NowFrom(deps.now).UnixNano());
  KV_ASSIGN_OR_RETURN(
      StagedDelete staged,
      SecureStageDeleteWorkdirPath(workdir, request->relative_path(), trash_rel, deps.env->owner));
  DeleteOutcome out;
  if (!staged.existed) return out;  // nothing there: nothing staged, no entry to name
  std::string trash_abs = filepath::Join({workdir, trash_rel});
  deps.env->Log()->Infow("workdir delete staged", "component", "worker", "request_id", request_id,
                         "source_path", target, "trash_path", trash_abs, "is_dir", staged.is_dir);
  // From here on the answer is settled; a removal that fails is logged and does not reach the
  // caller.
  deps.remover->Start(std::string(request_id), std::string(workdir), target, trash_rel);
  out.moved_to_trash = true;
  out.trash_relative_path = trash_rel;
  return out;
}

// Held through a shared pointer, so a removal thread can lower the count without reaching into the
// remover.
struct TrashRemover::Running {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;  // guarded by mu
};

TrashRemover::TrashRemover(std::shared_ptr<util::logging::Logger> logger)
    : logger_(logger ? std::move(logger) : util::logging::New("worker")),
      running_(std::make_shared<Running>()) {}

// The removals stop between entries and are joined; what is left in the trash
// is removed at the next start, so a worker's stop never waits on a large tree.
TrashRemover::~TrashRemover() {
  std::vector<Owned> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  // All are asked to stop before any is joined, so they wind down together. The joins happen as
  // the local vector is destroyed, with threads_mu_ already released.
  for (Owned& t : threads) t.thread.request_stop();
}

void TrashRemover::Wait() {
  std::unique_lock lock(running_->mu);
  running_->ended.wait(lock, [this] { return running_->count == 0; });
}

void TrashRemover::Start(std::string request_id, std::string workdir, std::string source_path,
                         std::string trash_relative) {
  auto log = logger_;
  const Duration warn_after = still_running_after_;
  std::string trash_path = filepath::Join({workdir, trash_relative});
  struct Progress {
    std::mutex mu;
    // The _any variant is needed because its waits accept a stop token.
    std::condition_variable_any ended;
    bool finished = false;  // guarded by mu
  };
  auto progress = std::make_shared<Progress>();
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [started] { return FormatDuration(std::chrono::steady_clock::now() - started); };
  auto watch = [log, warn_after, progress, elapsed, request_id, source_path,
                trash_path](std::stop_token stop) {
    std::unique_lock lock(progress->mu);
    // True means the removal finished; a stop ends the wait too. What is left is the timeout, so
    // the warning is logged at most once.
    if (progress->ended.wait_for(lock, stop, warn_after, [&] { return progress->finished; }) ||
        stop.stop_requested()) {
      return;
    }
    lock.unlock();
    log->Warnw("workdir delete cleanup still running", "component", "worker", "request_id",
               request_id, "source_path", source_path, "trash_path", trash_path, "elapsed",
               elapsed());
  };
  auto body = [log, progress, elapsed, request_id, workdir, source_path, trash_relative,
               trash_path](std::stop_token stop) {
    Status removed = [&]() -> Status {
      auto parent = OpenSecureWorkdirParent(workdir, trash_relative, false);
      if (!parent) {
        if (ErrnoOf(parent.error()) == ENOENT) return {};
        return Fail(parent.error());
      }
      return RemoveTreeAt(parent->fd.get(), parent->name, stop);
    }();
    {
      // Set under the mutex so that the watcher cannot test the flag, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(progress->mu);
      progress->finished = true;
    }
    progress->ended.notify_all();
    if (stop.stop_requested()) return;  // resumed at the next start
    if (!removed) {
      log->Errorw("workdir delete cleanup failed", "component", "worker", "request_id", request_id,
                  "source_path", source_path, "trash_path", trash_path, "elapsed", elapsed(),
                  "error", removed.error().message());
    } else {
      log->Infow("workdir delete cleanup finished", "component", "worker", "request_id", request_id,
                 "source_path", source_path, "trash_path", trash_path, "elapsed", elapsed());
    }
  };
  {
    // Raised before the thread exists, so Wait cannot see 0 while a removal is about to start.
    std::lock_guard lock(running_->mu);
    ++running_->count;
  }
  auto done = [running = running_] {
    std::lock_guard lock(running->mu);
    --running->count;
    running->ended.notify_all();
  };
  log->Infow("workdir delete cleanup started", "component", "worker", "request_id", request_id,
             "source_path", source_path, "trash_path", trash_path);
  std::lock_guard threads_lock(threads_mu_);
  // Erasing joins the thread. Each one erased has set its flag as its last step, so the join under
  // the lock is short.
  std::erase_if(threads_, [](const Owned& t) { return t.done->load(); });
  auto owned = [this](auto fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(
        {finished, std::jthread([fn = std::move(fn), finished](std::stop_token stop) {
           fn(stop);
           finished->store(true);
         })});
  };
  try {
    owned([body = std::move(body), done](std::stop_token stop) {
      body(stop);
      done();
    });
  } catch (const std::system_error& e) {
    // No thread runs to call this, so the count is lowered here or Wait would block for good. The
    // entry stays in the trash.
    done();
    log->Errorw("workdir delete cleanup failed", "component", "worker", "request_id", request_id,
                "source_path", source_path, "trash_path", trash_path, "error", e.what());
    return;
  }
  try {
    // If the removal has already finished, the watcher finds the flag set and returns at once.
    owned(std::move(watch));
  } catch (const std::system_error&) {
    // Without its watcher a removal only misses its "still running" note.
  }
}

}  // namespace korvanth::worker::workdir

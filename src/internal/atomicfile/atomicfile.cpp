/*
 * Replaces a file by way of a temporary one, with Publish doing the work for both the flushed and
 * the unflushed variant. Each step runs only if the one before it succeeded, and a scope guard
 * removes the temporary file on any failure up to the rename. The rename and the directory flush
 * go through a process-wide Operations object guarded by ops_mu, which Publish copies once per
 * call.
 */
#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "internal/atomicfile/unsynced.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/scope.h"

namespace korvanth::internal::atomicfile {
namespace {

std::mutex ops_mu;
// Callers must hold ops_mu for as long as they use the reference.
Operations& CurrentOps() {
  static Operations ops = DefaultOperations();
  return ops;
}

// Returns a copy, so the slow system calls run without the lock and one write uses the same pair
// of operations throughout.
Operations SnapshotOps() {
  std::lock_guard lock(ops_mu);
  return CurrentOps();
}

struct Temp {
  std::string path;
  UniqueFd fd;
};

korvanth::Result<Temp> CreateTemp(const std::string& dir, const std::string& prefix) {
  int err = 0;
  // Only a name that is already taken leads to another try; any other error ends the loop. If all
  // tries collide, err is left at EEXIST.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      err = errno;
      break;
    }
    std::string path = filepath::Join({dir, prefix + std::to_string(random)});
    // O_EXCL makes the open fail on an existing name, even a link, so another writer's file is
    // never reused. Mode 0600 keeps other users out until Publish sets the final mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Temp{std::move(path), UniqueFd(fd)};
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(PathError("createtemp", filepath::Join({dir, prefix}) + "*", err));
}

}  // namespace

Operations DefaultOperations() {
  Operations ops;
  ops.rename = [](const std::string& from, const std::string& to) -> korvanth::Status {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(PathError("rename", from + " " + to, errno));
    }
    return {};
  };
  ops.sync_dir = [](const std::string& dir) { return SyncDir(dir); };
  return ops;
}

ScopedOperationsForTesting::ScopedOperationsForTesting(Operations ops) {
  std::lock_guard lock(ops_mu);
  // Saves both operations before changing either. The destructor puts both back, so nested objects
  // must end in reverse order.
  saved_ = CurrentOps();
  if (ops.rename) CurrentOps().rename = std::move(ops.rename);
  if (ops.sync_dir) CurrentOps().sync_dir = std::move(ops.sync_dir);
}

ScopedOperationsForTesting::~ScopedOperationsForTesting() {
  std::lock_guard lock(ops_mu);
  CurrentOps() = std::move(saved_);
}

namespace {

// Write, or with `sync` false WriteUnsynced.
korvanth::Status Publish(std::string_view path_in, std::string_view data, mode_t mode, bool sync) {
  const std::string path(path_in);
  // A NUL byte would cut the path short in every system call below.
  if (path.find('\0') != std::string::npos) {
    return Fail(Error::Wrap("create atomic target directory", PathError("mkdir", path, EINVAL)));
  }
  const std::string dir = filepath::Dir(path);
  const Operations ops = SnapshotOps();
  if (korvanth::Status st = MkdirAll(dir, 0755); !st) {
    return Fail(Error::Wrap("create atomic target directory", st.error()));
  }
  korvanth::Result<Temp> temp = CreateTemp(dir, "." + filepath::Base(path) + ".tmp-");
  if (!temp) return Fail(Error::Wrap("create atomic temporary file", temp.error()));
  UniqueFd& fd = temp->fd;
  const std::string& tmp = temp->path;
  ScopeExit cleanup([&] {
    fd.Close();
    ::unlink(tmp.c_str());
  });

  // The umask trims the mode given to open but not this one. A mode without write permission does
  // no harm to the writing below, as the descriptor is already open.
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    return Fail(Error::Wrap("chmod atomic temporary file", PathError("chmod", tmp, errno)));
  }
  if (korvanth::Status st = WriteAll(fd.get(), data, tmp); !st) {
    return Fail(Error::Wrap("write atomic temporary file", st.error()));
  }
  // Must come before the rename: otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (sync && ::fsync(fd.get()) != 0) {
    return Fail(Error::Wrap("sync atomic temporary file", PathError("sync", tmp, errno)));
  }
  // Some file systems report a failed write only on close, so the result is checked while the
  // target is still the old file.
  if (const int err = fd.Close(); err != 0) {
    return Fail(Error::Wrap("close atomic temporary file", PathError("close", tmp, err)));
  }
  if (korvanth::Status st = ops.rename(tmp, path); !st) {
    if (ErrnoOf(st.error()) == EXDEV) {
      return Fail(Error::Wrap("atomic rename crosses filesystems", st.error()));
    }
    return Fail(Error::Wrap("rename atomic temporary file", st.error()));
  }
  // After the rename the temporary name no longer belongs to this call, so the guard must not
  // unlink it, even if the directory flush fails.
  cleanup.Dismiss();
  if (!sync) return {};
  // The file's own flush does not cover its directory entry; this one makes the rename itself last
  // through a crash.
  if (korvanth::Status st = ops.sync_dir(dir); !st) {
    return Fail(Error::Wrap("sync atomic target directory", st.error()));
  }
  return {};
}

}  // namespace

korvanth::Status Write(std::string_view path, std::string_view data, mode_t mode) {
  return Publish(path, data, mode, true);
}

korvanth::Status WriteUnsynced(std::string_view path, std::string_view data, mode_t mode) {
  return Publish(path, data, mode, false);
}

}  // namespace korvanth::internal::atomicfile

#include "util/logging/process_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/json_logger.h"
#include "util/logging/sink.h"
#include "util/logging/slog.h"
#include "util/text.h"
#include "util/time.h"

namespace korvanth::util::logging {
namespace {

// The shared place where the fallback log directory lives.
constexpr std::string_view kSharedRoot = "/tmp";

struct State {
  std::shared_ptr<Sink> sink;          // null until set up
  std::shared_ptr<Logger> structured;  // the unnamed front end
  std::shared_ptr<Logger> adapter;     // cached by ProcessLogger
};

std::mutex state_mu;
State& GlobalState() {
  static State* state = new State();  // leaked: loggers may run during exit
  return *state;
}

// Callers hold state_mu. Not synced: each record was handed to the kernel
// by its own write, so readers and a process that ends see all of it; a
// sync at every exit would make each command wait for the disk for records
// that are only worth losing when the machine itself goes down. Sync() is
// there for the process that must leave its log on the disk.
void ResetLocked() {
  State& s = GlobalState();
  if (s.sink != nullptr) s.sink->Close();
  s = State();
}

void SetUpLocked(std::shared_ptr<Sink> sink, NamedShape shape = NamedShape::kNamed) {
  State& s = GlobalState();
  s.sink = sink;
  s.structured =
      NewJsonLogger(sink, std::string(), NewNamedEncoder(shape == NamedShape::kStructured));
  slog::SetDefaultOutput(std::move(sink));
}

void EnsureSetUpLocked() {
  if (GlobalState().structured == nullptr) {
    ResetLocked();
    SetUpLocked(Sink::Stdout());
  }
}

// Narrows a descriptor of ours to `mode` when it grants more than that.
void Narrow(int fd, const struct stat& st, mode_t mode) {
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0) ::fchmod(fd, mode);
}

// The log directory outside shared places: made when missing, narrowed to
// 0700 when it is ours. Returns a descriptor the caller closes.
Result<int> OpenPlainDir(const std::string& dir) {
  KV_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  struct stat st;
  if (::fstat(fd, &st) == 0) Narrow(fd, st, 0700);
  return fd;
}

// Opens the log file in `dirfd` for appending. In a shared place the file
// must be a regular file of ours, reached without following a link.
Result<int> OpenLogFile(int dirfd, const std::string& path, bool shared) {
  const std::string name = filepath::Base(path);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (shared) flags |= O_NOFOLLOW | O_NONBLOCK;
  const int fd = ::openat(dirfd, name.c_str(), flags, 0600);
  if (fd < 0) {
    if (shared && errno == ELOOP) {
      return Fail(Error(kErrUnsafeLogDir, fmt::format("log file {} is a symbolic link", path)));
    }
    return Fail(PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (shared && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(fd);
    return Fail(Error(kErrUnsafeLogDir, fmt::format("log file {} is not a file of ours", path)));
  }
  if (shared) ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  Narrow(fd, st, 0600);
  return fd;
}

// Opens the log file at `path`, making and checking its directory.
Result<int> OpenLog(std::string_view path) {
  const std::string clean = filepath::Clean(path);
  const std::string dir = filepath::Dir(clean);
  const bool shared = filepath::HasPathPrefix(dir, kSharedRoot);
  KV_ASSIGN_OR_RETURN(const int dirfd,
                      shared ? OpenOwnedDirBelow(kSharedRoot, dir) : OpenPlainDir(dir));
  Result<int> fd = OpenLogFile(dirfd, clean, shared);
  ::close(dirfd);
  return fd;
}

// Opens the directory `name` in `parent` (shown as `path` in errors), making
// it 0700 when missing, and checks that it is a real directory of ours. Only
// the log directory itself (`last`) is narrowed to 0700: a directory of ours
// on the way to it may be a project shared on purpose, and keeps its mode.
Result<int> OpenOwnedChild(int parent, const std::string& name, const std::string& path,
                           bool last) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat lst;
    if (err == ELOOP ||
        (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))) {
      return Fail(Error(kErrUnsafeLogDir, fmt::format("{} is a symbolic link", path)));
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(Error(kErrUnsafeLogDir, fmt::format("{} is not owned by the current user", path)));
  }
  if (last) Narrow(fd, st, 0700);
  return fd;
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

void Init(NamedShape shape) {
  std::lock_guard lock(state_mu);
  ResetLocked();
  SetUpLocked(Sink::Stdout(), shape);
}

void InitWithFile(std::string_view path, NamedShape shape) {
  std::lock_guard lock(state_mu);
  ResetLocked();
  Result<int> fd = OpenLog(path);
  if (fd) {
    SetUpLocked(Sink::AdoptFile(*fd), shape);
  } else if (fd.error().Is(kErrUnsafeLogDir)) {
    SetUpLocked(Sink::Stderr(), shape);
  } else {
    SetUpLocked(Sink::Stdout(), shape);
  }
}

std::shared_ptr<Logger> ProcessLogger() {
  std::lock_guard lock(state_mu);
  EnsureSetUpLocked();
  State& s = GlobalState();
  if (s.adapter == nullptr) s.adapter = s.structured;
  return s.adapter;
}

void Close() {
  std::lock_guard lock(state_mu);
  ResetLocked();
  slog::SetDefaultOutput(nullptr);
}

void Sync() {
  std::lock_guard lock(state_mu);
  if (GlobalState().sink != nullptr) GlobalState().sink->Sync();
}

Result<std::string> LogFilePath(std::string_view prefix) {
  if (prefix.empty() || prefix.find_first_of(std::string_view("/\0", 2)) != prefix.npos) {
    return Fail(fmt::format("invalid log file prefix {}", Quote(prefix)));
  }
  std::string home = HomeDir();
  const std::string dir = home.empty() ? filepath::Join({kSharedRoot, ".korvanth", "logs"})
                                       : filepath::Join({home, ".korvanth", "logs"});
  return filepath::Join({dir, fmt::format("{}-{}.log", prefix, Time::Now().FormatDate())});
}

Result<int> OpenOwnedDirBelow(std::string_view root, std::string_view dir) {
  KV_ASSIGN_OR_RETURN(const std::string rel, filepath::Rel(root, dir));
  if (rel == ".." || rel.starts_with("../")) {
    return Fail(fmt::format("{} is not below {}", dir, root));
  }
  const std::string root_text(root);
  int cur = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return Fail(PathError("open", root_text, errno));
  std::string path = filepath::Clean(root);
  // rel is clean: its elements are separated by single slashes.
  for (size_t start = 0; rel != "." && start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    start = end + 1;
    path = filepath::Join({path, part});
    Result<int> next = OpenOwnedChild(cur, part, path, end == rel.size());
    ::close(cur);
    if (!next) return next;
    cur = *next;
  }
  return cur;
}

}  // namespace korvanth::util::logging

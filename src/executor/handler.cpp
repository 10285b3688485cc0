#include "executor/handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/securefile/securefile.h"
#include "tools/local_fs.h"
#include "tools/policy.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::executor {
namespace {

namespace securefile = internal::securefile;

constexpr mode_t kDefaultDirMode = 0755;
constexpr mode_t kDefaultFileMode = 0644;

// The inside test. filepath's prefix test compares whole elements and counts
// every absolute path as inside "/", so a root of "/" serves too.
bool Inside(std::string_view path, std::string_view root) {
  return filepath::HasPathPrefix(path, root);
}

// The request path joined to the root, its links followed (a missing rest
// appended as written), and still inside the root.
Result<std::string> ResolveFull(const std::string& root, std::string_view path) {
  const std::string candidate = filepath::Join({root, path});
  if (!Inside(candidate, root)) {
    return Fail(fmt::format("path escapes workdir root: {}", Quote(path)));
  }
  auto resolved = tools::FollowExistingLinks(candidate);
  if (!resolved) return Fail(Error::Wrap("evaluate path symlinks", resolved.error()));
  if (!Inside(*resolved, root)) {
    return Fail(
        fmt::format("resolved path escapes workdir root: {} -> {}", Quote(path), Quote(*resolved)));
  }
  return *resolved;
}

// For lstat: only the parent's links are followed; the final element is
// examined as it is.
Result<std::string> ResolveParentOnly(const std::string& root, std::string_view path) {
  const std::string candidate = filepath::Join({root, path});
  if (!Inside(candidate, root)) {
    return Fail(fmt::format("path escapes workdir root: {}", Quote(path)));
  }
  const std::string parent = filepath::Dir(candidate);
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) {
    return Fail(Error::Wrap("evaluate path parent symlinks", PathError("lstat", parent, errno)));
  }
  const std::string resolved_parent = buf;
  if (!Inside(resolved_parent, root)) {
    return Fail(fmt::format("resolved path parent escapes workdir root: {}", Quote(path)));
  }
  // The parent as resolved, so a link swapped in above the final element
  // after the check cannot lead the lstat elsewhere.
  if (candidate == parent) return resolved_parent;
  return filepath::Join({resolved_parent, filepath::Base(candidate)});
}

// The resolved path relative to the root, for the beneath-the-root open.
std::string RelativeToRoot(const std::string& root, const std::string& resolved) {
  auto rel = filepath::Rel(root, resolved);
  return rel ? *rel : resolved;
}

// Opens a resolved path beneath the root. The resolved path holds no links,
// so the open refuses any link met on the way: a link planted after the
// resolution cannot lead it out of the root, with or without openat2.
Result<UniqueFd> OpenWithinRoot(const std::string& root, const std::string& resolved, int flags,
                                mode_t mode, std::string_view op) {
  auto fd = securefile::OpenBeneath(root, RelativeToRoot(root, resolved), flags, mode);
  if (!fd) return Fail(PathError(op, resolved, ErrnoOf(fd.error())));
  return fd;
}

Result<std::string> ReadWithinRoot(const std::string& root, const std::string& path) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenWithinRoot(root, path, O_RDONLY | O_NOCTTY, 0, "open"));
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteWithinRoot(const std::string& root, const std::string& path, std::string_view data,
                       int flags, mode_t mode) {
  KV_ASSIGN_OR_RETURN(
      UniqueFd fd, OpenWithinRoot(root, path, O_WRONLY | O_CREAT | O_NOCTTY | flags, mode, "open"));
  KV_RETURN_IF_ERROR(WriteAll(fd.get(), data, path));
  if (const int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

Result<std::vector<WorkdirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  std::vector<WorkdirEntry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    WorkdirEntry entry{name, false, 0};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = st.st_size;
    } else if (e->d_type == DT_DIR) {
      entry.is_dir = true;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const WorkdirEntry& a, const WorkdirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<WorkdirStat> StatPath(const std::string& path, bool follow) {
  struct stat st;
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(PathError(follow ? "stat" : "lstat", path, errno));
  return WorkdirStat{st.st_size, S_ISDIR(st.st_mode), FileModeWord(st.st_mode)};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // The directory's own error tells more than unlink's.
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(PathError("remove", path, err));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Fail(PathError("rename", from + " " + to, errno));
}

sandbox::ExecOptions RunOptions(const CommandRequest& request) {
  sandbox::ExecOptions options;
  options.workdir = request.workdir;
  options.home_dir = request.home_dir;
  options.env = request.env;
  options.stdin_data = request.stdin_data;
  if (request.timeout_seconds > 0) options.timeout = std::chrono::seconds(request.timeout_seconds);
  options.read_only_paths = request.read_only_paths;
  options.writable_paths = request.writable_paths;
  options.deny_paths = request.deny_paths;
  return options;
}

}  // namespace

ExecutorHandler::ExecutorHandler(std::shared_ptr<sandbox::Executor> exec, std::string root)
    : exec_(std::move(exec)), root_(std::move(root)) {}

Result<Reply> ExecutorHandler::Handle(const Context& ctx, const Call& call) {
  if (call.kind == kOperationCommand) return HandleCommand(ctx, call);
  if (call.kind == kOperationWorkdir) return HandleWorkdir(call);
  return Fail(fmt::format("unknown operation kind {}", Quote(call.kind)));
}

Result<Reply> ExecutorHandler::HandleCommand(const Context& ctx, const Call& call) {
  auto request = DecodeCommand(call);
  if (!request) return Fail(Error::Wrap("decode command", request.error()));
  if (request->command.empty()) return Fail("empty command");
  const sandbox::RunOutcome outcome =
      exec_->RunBypassed(ctx, request->command, RunOptions(*request));
  CommandResult result;
  if (outcome.err) {
    result.exit_code = -1;
    result.sandbox_error = outcome.err->message();
  }
  if (outcome.result) {
    result.stdout_text = outcome.result->stdout_text;
    result.stderr_text = outcome.result->stderr_text;
    result.exit_code = outcome.result->exit_code;
    result.timed_out = outcome.result->timed_out;
  }
  return EncodeReply(result);
}

Result<Reply> ExecutorHandler::HandleWorkdir(const Call& call) {
  KV_ASSIGN_OR_RETURN(const WorkdirRequest request, DecodeWorkdir(call));
  return EncodeWorkdirResult(Perform(request));
}

WorkdirResult ExecutorHandler::Perform(const WorkdirRequest& request) {
  WorkdirResult result;
  result.op = request.op;
  const auto failed = [&](const Error& err) {
    return WorkdirResult{.op = request.op, .err = err.message()};
  };
  const std::string& op = request.op;
  const mode_t file_mode = request.mode != 0 ? request.mode : kDefaultFileMode;

  if (op == "write_atomic") {
    // Confines itself: it walks down from the root following no link.
    if (auto ok = securefile::WriteAtomic(root_, request.path, request.content, file_mode); !ok) {
      return failed(ok.error());
    }
    result.bytes_written = static_cast<int64_t>(request.content.size());
    return result;
  }
  auto path =
      op == "lstat" ? ResolveParentOnly(root_, request.path) : ResolveFull(root_, request.path);
  if (!path) return failed(path.error());
  std::string dst;
  if (!request.dst_path.empty()) {
    auto resolved = ResolveFull(root_, request.dst_path);
    if (!resolved) return failed(resolved.error());
    dst = *resolved;
  }

  Status status;
  if (op == "list") {
    auto entries = ListDir(*path);
    if (!entries) return failed(entries.error());
    result.entries = std::move(*entries);
  } else if (op == "read") {
    auto data = ReadWithinRoot(root_, *path);
    if (!data) return failed(data.error());
    result.content = std::move(*data);
  } else if (op == "stat" || op == "lstat") {
    auto st = StatPath(*path, op == "stat");
    if (!st) return failed(st.error());
    result.stat = *st;
  } else if (op == "mkdir") {
    status = MkdirAll(*path, request.mode != 0 ? request.mode : kDefaultDirMode);
  } else if (op == "write") {
    status = MkdirAll(filepath::Dir(*path), kDefaultDirMode);
    if (status) status = WriteWithinRoot(root_, *path, request.content, O_TRUNC, file_mode);
    result.bytes_written = static_cast<int64_t>(request.content.size());
  } else if (op == "append") {
    status = WriteWithinRoot(root_, *path, request.content, O_APPEND, kDefaultFileMode);
    result.bytes_written = static_cast<int64_t>(request.content.size());
  } else if (op == "delete") {
    status = request.recursive ? tools::localfs::RemoveAll(*path) : Remove(*path);
  } else if (op == "rename") {
    status = Rename(*path, dst);
  }
  if (!status) return failed(status.error());
  return result;
}

Result<std::shared_ptr<ExecutorHandler>> NewExecutorHandler(std::shared_ptr<sandbox::Executor> exec,
                                                            std::string_view root) {
  if (exec == nullptr) return Fail("nil sandbox executor");
  if (!root.starts_with('/')) {
    return Fail(fmt::format("workdirRoot must be absolute, got {}", Quote(root)));
  }
  std::string clean = filepath::Clean(root);
  char buf[PATH_MAX];
  if (::realpath(clean.c_str(), buf) != nullptr) {
    clean = buf;
  } else if (errno != ENOENT) {
    return Fail(Error::Wrap("resolve workdirRoot", PathError("lstat", clean, errno)));
  }
  return std::make_shared<ExecutorHandler>(std::move(exec), std::move(clean));
}

Result<std::shared_ptr<Handler>> NewExecutorHandlerFromConfig(std::string_view raw) {
  if (raw.empty()) return Fail("executor handler config is required");
  KV_ASSIGN_OR_RETURN(const HandlerConfigDocument doc, DecodeHandlerConfig(raw));
  if (doc.version != 1) {
    return Fail(fmt::format("unsupported executor handler config version {}", doc.version));
  }
  if (TrimSpace(doc.workdir_root).empty()) return Fail("executor handler workdir root is required");
  env::ResolverConfig resolver_config;
  resolver_config.env = doc.env;
  if (doc.bind_dirs) resolver_config.bind_dirs = *doc.bind_dirs;
  auto resolver = env::NewResolver(doc.environment, resolver_config);
  if (!resolver) return Fail(Error::Wrap("build executor env resolver", resolver.error()));
  std::shared_ptr<sandbox::Executor> exec = sandbox::NewExecutor(
      doc.sandbox ? std::make_shared<const sandbox::Config>(*doc.sandbox) : nullptr);
  exec->SetEnvResolver(std::shared_ptr<const env::Resolver>(std::move(*resolver)));
  KV_ASSIGN_OR_RETURN(auto handler, NewExecutorHandler(std::move(exec), doc.workdir_root));
  return std::shared_ptr<Handler>(std::move(handler));
}

}  // namespace korvanth::executor

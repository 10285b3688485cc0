/*
 * Turns a run's raw policy into trimmed, cleaned paths and settles which directory a tool call
 * works in. Resolution normalises a copy first and then asks the resolvers, so the caller's
 * context stays as it was. ResolveToolWorkdir builds on that result and hands its candidate to
 * ValidateWorkdir, which checks it against the filesystem. HOME and the current directory are read
 * afresh when needed, so results follow the process's state at the time of the call.
 */
#include "sandbox/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::sandbox {

ExecutionContext ExecutionContext::Resolved() const { return ResolveExecutionContext(*this); }

ExecutionContext NormalizeExecutionContext(const ExecutionContext& ctx) {
  ExecutionContext out = ctx;
  out.workdir = TrimSpace(ctx.workdir);
  out.home_dir = NormalizeExecutionHome(ctx.home_dir);
  out.read_only_paths = CleanExecutionPaths(ctx.read_only_paths);
  out.writable_paths = CleanExecutionPaths(ctx.writable_paths);
  out.deny_paths = CleanExecutionPaths(ctx.deny_paths);
  return out;
}

ExecutionContext ResolveExecutionContext(const ExecutionContext& ctx) {
  ExecutionContext out = NormalizeExecutionContext(ctx);
  // The work directory was trimmed above and stands as the fallback: an answer of "   " leaves
  // "/static" in place.
  if (out.workdir_resolver) {
    std::string dir = TrimSpace(out.workdir_resolver());
    if (!dir.empty()) out.workdir = std::move(dir);
  }
  // Being set is what counts for a list resolver, not what it returns, so there is no fallback to
  // the static list as there is for the work directory.
  if (out.read_only_paths_resolver) {
    out.read_only_paths = CleanExecutionPaths(out.read_only_paths_resolver());
  }
  if (out.writable_paths_resolver) {
    out.writable_paths = CleanExecutionPaths(out.writable_paths_resolver());
  }
  return out;
}

std::string NormalizeExecutionHome(std::string_view home) {
  std::string trimmed = TrimSpace(home);
  if (!trimmed.empty()) return trimmed;
  return DefaultExecutionHome();
}

std::string DefaultExecutionHome() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : TrimSpace(home);
}

std::vector<std::string> CleanExecutionPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string trimmed = TrimSpace(p);
    if (!trimmed.empty()) out.push_back(filepath::Clean(trimmed));
  }
  return out;
}

std::string ExpandPath(std::string_view path, std::string_view workdir, std::string_view home) {
  if (path == "~" || path.starts_with("~/")) {
    const std::string h = NormalizeExecutionHome(home);
    if (h.empty()) return std::string(path);
    if (path == "~") return h;
    // Dropping both characters of "~/" leaves a relative rest to join: "~/a/../b/" with home "/h"
    // gives "/h/b".
    return filepath::Join({h, path.substr(2)});
  }
  if (workdir.empty() || filepath::IsAbs(path)) return std::string(path);
  return filepath::Join({workdir, path});
}

korvanth::Result<std::string> CurrentDirectory() {
  // With a null buffer getcwd allocates the result itself, so it must be released with free, after
  // the text has been copied out.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return Fail(SyscallError("getwd", errno));
  return std::string(cwd.get());
}

korvanth::Result<std::string> ResolveToolWorkdir(const nlohmann::json& arguments,
                                                 const ExecutionContext& ctx) {
  const ExecutionContext resolved = ctx.Resolved();
  std::string candidate = resolved.workdir;
  if (arguments.is_object()) {
    auto it = arguments.find("workdir");
    // The type is tested before get_ref, which throws on a value that is not a string; a number
    // therefore falls back to the context's directory.
    if (it != arguments.end() && it->is_string() &&
        !TrimSpace(it->get_ref<const std::string&>()).empty()) {
      candidate = it->get<std::string>();
    }
  }
  // ValidateWorkdir also accepts an empty path, but asking here lets the error say that finding
  // the current directory failed.
  if (candidate.empty()) {
    korvanth::Result<std::string> cwd = CurrentDirectory();
    if (!cwd) return Fail(Error::Wrap("invalid workdir: resolve current directory", cwd.error()));
    candidate = *std::move(cwd);
  }
  korvanth::Result<std::string> dir = ValidateWorkdir(candidate, resolved.home_dir);
  if (!dir) return Fail(Error::Wrap("invalid workdir", dir.error()));
  return dir;
}

korvanth::Result<std::string> ValidateWorkdir(std::string_view dir, std::string_view home) {
  if (dir.empty()) return CurrentDirectory();
  std::string path(dir);
  if (dir == "~" || dir.starts_with("~/")) {
    const std::string h = NormalizeExecutionHome(home);
    if (h.empty()) return Fail("home directory is unavailable");
    // Only the "~" is cut, so the slash stays as separator: "~/sub" with home "/h" becomes
    // "/h/sub".
    path = h + path.substr(1);
  }
  if (!filepath::IsAbs(path)) {
    KV_ASSIGN_OR_RETURN(std::string cwd, CurrentDirectory());
    path = filepath::Join({cwd, path});
  } else {
    path = filepath::Clean(path);
  }
  // stat follows symbolic links, so a link to a directory passes and is returned under the link's
  // own path.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(path + " is not a directory");
  return path;
}

bool SchedulerEnvironmentVariable(std::string_view name) {
  const std::string upper = ToUpper(TrimSpace(name));
  return upper.starts_with("SLURM_") || upper.starts_with("SBATCH_") ||
         upper.starts_with("SQUEUE_");
}

}  // namespace korvanth::sandbox

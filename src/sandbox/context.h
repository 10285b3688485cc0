// The execution context: the per-agent or per-task policy every tool,
// reviewer tool and executor option set is built from (work directory, home,
// task read-only, writable and hidden paths), and the path rules that go with
// it.
//
// An ExecutionContext is a cheap value. Its resolver functions, when set, are
// asked again at every resolution (the worker points them at the running
// pipeline stage), from any tool thread, so they must be safe for that.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::sandbox {

struct ExecutionContext {
  std::string workdir;
  std::string home_dir;
  std::vector<std::string> read_only_paths;
  std::vector<std::string> writable_paths;
  std::vector<std::string> deny_paths;
  // The "KEY=value" entries the run gives the command (ExecOptions::env,
  // stripped of secrets): a review may take their values as the command's.
  std::vector<std::string> env;
  std::function<std::string()> workdir_resolver;
  std::function<std::vector<std::string>()> read_only_paths_resolver;
  std::function<std::vector<std::string>()> writable_paths_resolver;

  // ResolveExecutionContext(*this).
  ExecutionContext Resolved() const;
};

// Work directory trimmed, home normalised, the three path lists cleaned; the
// resolvers kept.
ExecutionContext NormalizeExecutionContext(const ExecutionContext& ctx);

// Normalised, then the resolvers applied: a non-blank answer of the work
// directory resolver replaces the work directory; the answers of the path
// list resolvers, cleaned, replace their lists (an empty answer empties it).
ExecutionContext ResolveExecutionContext(const ExecutionContext& ctx);

// The home trimmed, or DefaultExecutionHome() when that is empty.
std::string NormalizeExecutionHome(std::string_view home);
// This user's home ($HOME trimmed); empty when none is set. Never fails.
std::string DefaultExecutionHome();

// Each entry trimmed, blank entries dropped, the rest cleaned lexically
// ("/a//b/" is "/a/b"); order and duplicates kept. Never absent.
std::vector<std::string> CleanExecutionPaths(const std::vector<std::string>& paths);

// "~" and "~/rest" against the normalised home (unchanged when there is no
// home); other relative paths against the work directory when it is
// non-empty; absolute paths unchanged. "~name" is not expanded.
std::string ExpandPath(std::string_view path, std::string_view workdir, std::string_view home);

// The work directory of one tool call: the call's "workdir" argument when it
// is a non-blank string (used untrimmed), else the context's resolved work
// directory, else the process's current directory; then ValidateWorkdir.
// Errors: "invalid workdir: resolve current directory: <cause>" and
// "invalid workdir: <ValidateWorkdir's error>".
korvanth::Result<std::string> ResolveToolWorkdir(const nlohmann::json& arguments,
                                                 const ExecutionContext& ctx);

// The absolute, existing directory `dir` names: empty is the current
// directory; "~" and "~/..." are taken against the normalised home ("home
// directory is unavailable" without one); relative paths against the current
// directory. Errors: the system's ("stat /x: no such file or directory") and
// "<abs> is not a directory".
korvanth::Result<std::string> ValidateWorkdir(std::string_view dir, std::string_view home);

// Whether an environment variable belongs to a batch scheduler: the name,
// trimmed and upper-cased, begins with "SLURM_", "SBATCH_" or "SQUEUE_".
bool SchedulerEnvironmentVariable(std::string_view name);

// The process's current directory, or the system's error ("getwd: ...").
korvanth::Result<std::string> CurrentDirectory();

}  // namespace korvanth::sandbox

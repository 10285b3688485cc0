// The job scripts the worker puts around a model's batch job before it is
// submitted: the prelude (login profile, exported variables, the work
// directory where the scheduler does not start the job in it, environment
// modules), merged inline or through a generated wrapper as the scheduler's
// driver wants it, and, for a task whose software environment is a
// container image, an exec wrapper that runs the job inside the image.
//
// Generated files go to `pipeline/hpc/` under the stage work directory (the
// container wrapper under the job's work_dir when it names one), mode 0755,
// each with its own 12-hex-digit random token; through the tracker's
// work-directory dispatcher when the task runs as another user. Every file
// written is listed in the result, and on failure in `written`, so the
// caller can remove them when the job is over or never started.
//
// The driver's plan is never modified: changes are made on a copy.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "env/resolver.h"
#include "hpc/jobspec.h"
#include "hpc/types.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::worker::hpctools {

inline constexpr std::string_view kPreludeNote = "worker prelude prepended to job script";

// The resolver when it is a container resolver with an image, else null.
const env::ContainerResolver* GetContainerResolver(const env::Resolver* resolver);

// The prelude lines joined by line feeds (no final one), empty when there
// is nothing to run: the profile when there are modules, the exports in key
// order, "cd -- <work_dir> || exit 1" when the driver of the request's
// scheduler type leaves jobs outside it (PreludeEntersWorkDir), then the
// module loads.
std::string RenderHPCJobPrelude(const hpc::HPCJobSpec& spec);

// The lines starting with `directive` ("#PBS", ...) at the head of a script
// file, in order: after an optional "#!" line, through blank and comment
// lines, up to the first command. Indented directives count as comments. A
// read failure is returned as it is.
Result<std::vector<std::string>> ScriptHeaderDirectives(const std::string& path,
                                                        std::string_view directive);

// Where generated files are written, and what was written so far.
struct ScriptWriter {
  const Context* ctx = nullptr;                      // bounds writes through the dispatcher
  sandbox::WorkdirDispatcher* dispatcher = nullptr;  // null: the worker's own file system
  std::vector<std::string>* written = nullptr;       // appended to; may be null
};

// Writes `content` as <dir>/<pattern with "*" replaced by a fresh token>
// (the token appended when there is no "*"), mode 0755, creating the
// directory first; the path written.
Result<std::string> WriteHPCScriptTo(const ScriptWriter& writer, const std::string& dir,
                                     std::string_view pattern, std::string_view content);

struct ComposedSubmitPlan {
  hpc::SubmitPlan plan;
  std::string note;                    // empty when nothing was rewritten
  std::vector<std::string> generated;  // the files written, in order
};

// The plan with the prelude merged and, with a container resolver, the job
// run inside its image. `exec_ctx.workdir` is the stage work directory.
// Errors: "nil submit plan", "unknown script delivery mode %q", "workdir
// is required to render hpc payload script", "workdir is required to
// render hpc wrapper script", "container wrap: ...", "write hpc script via
// executor: ..." and file-system errors as they are. Files written before a
// failure are listed in `written` when given.
Result<ComposedSubmitPlan> ComposeSubmitPlan(const Context& ctx, const hpc::HPCJobSpec& spec,
                                             const env::ContainerResolver* container,
                                             const hpc::SubmitPlan* plan,
                                             sandbox::WorkdirDispatcher* dispatcher,
                                             const sandbox::ExecutionContext& exec_ctx,
                                             std::vector<std::string>* written = nullptr);

// The generated files of submitted jobs, kept until the job is over. A job
// script must stay while the scheduler may still run it, so files are
// removed only when the job reached a terminal state, or at once for a
// submission that never started. Thread-safe.
class GeneratedJobFiles {
 public:
  // Removes through the dispatcher when given (which must outlive this
  // value), else in the worker's own file system.
  explicit GeneratedJobFiles(std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher = nullptr)
      : dispatcher_(std::move(dispatcher)) {}

  // Keeps the files of a job until Release(job_id).
  void Adopt(std::string_view job_id, std::vector<std::string> files);
  // Removes the files kept for the job; nothing when there are none.
  void Release(const Context& ctx, std::string_view job_id);
  // Removes files that belong to no job. Failures are logged.
  void Remove(const Context& ctx, const std::vector<std::string>& files) const;
  // The files kept for the job.
  std::vector<std::string> Files(std::string_view job_id) const;

 private:
  std::shared_ptr<sandbox::WorkdirDispatcher> dispatcher_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> by_job_;
};

}  // namespace korvanth::worker::hpctools

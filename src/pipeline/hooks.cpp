#include "pipeline/hooks.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/procexec/procexec.h"

namespace korvanth::pipeline {

namespace procexec = internal::procexec;

std::string ShellHookName(const ShellHook& hook) { return "shell:" + hook.script_path; }

Result<HookResult> ExecuteShellHook(const Context& ctx, const ShellHook& hook, const Stage& stage,
                                    Run& run) {
  // Only a script that is known to be gone is skipped; any other trouble
  // inspecting it is left for bash to report.
  struct stat st;
  if (::stat(hook.script_path.c_str(), &st) != 0 && errno == ENOENT) {
    return HookResult{.continue_ = true, .pause = false, .message = ""};
  }
  std::string output;
  procexec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"bash", hook.script_path};
  cmd.dir = run.StageWorkdir(&stage);
  cmd.env = PipelineCommandEnv(&run, HookEnvironment(stage, run));
  cmd.stdout_sink = [&output](std::string_view chunk) { output.append(chunk); };
  cmd.merge_stderr = true;
  Status st_run = procexec::RunWithGrace(ctx, &cmd, kHookGrace);
  if (!st_run) {
    return HookResult{.continue_ = false,
                      .pause = true,
                      .message = fmt::format("hook failed: {}\nOutput: {}",
                                             st_run.error().message(), output)};
  }
  return HookResult{.continue_ = true, .pause = false, .message = std::move(output)};
}

}  // namespace korvanth::pipeline

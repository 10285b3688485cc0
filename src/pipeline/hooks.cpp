/*
 * Runs a stage's shell hook: reads the script, builds its options and environment, has the text
 * reviewed, then feeds that same text to a fixed command on standard input. A missing script lets
 * the stage go on. Every other failure becomes a HookResult that asks for a pause, with the reason
 * in its message, so ExecuteShellHook itself does not return an error.
 */
#include "pipeline/hooks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/securefile/securefile.h"
#include "util/filepath.h"

namespace korvanth::pipeline {
namespace {

namespace fp = util::filepath;

HookResult Paused(std::string_view why, std::string_view output) {
  return HookResult{.continue_ = false,
                    .pause = true,
                    .message = fmt::format("hook failed: {}\nOutput: {}", why, output)};
}

// The script's bytes, read through one descriptor that follows no link; no
// bytes (and no error) when the file is gone.
Result<std::optional<std::string>> ReadHookScript(std::string path) {
  // A relative path is resolved against the process's working directory; if getcwd fails, it is
  // used as it stands.
  if (!fp::IsAbs(path)) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = fp::Join({cwd, path});
  }
  auto opened = internal::securefile::OpenRegular(fp::Dir(path), fp::Base(path));
  if (!opened) {
    // A missing file gives an empty optional, which differs from an empty file: that gives an
    // empty string and still goes through review.
    if (opened.error().Is(kErrNotExist)) return std::optional<std::string>();
    return Fail(opened.error());
  }
  // Refuses an oversized file before reading any of it.
  if (opened->info.st_size > static_cast<off_t>(kMaxHookScriptBytes)) {
    return Fail(Errorf("hook script is larger than {} bytes", kMaxHookScriptBytes));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(opened->file.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried, not reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read hook: {}", std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked again because the file may grow after its size was taken; the buffer passes the
    // limit by at most one chunk of 65536 bytes.
    if (bytes.size() > kMaxHookScriptBytes) {
      return Fail(Errorf("hook script is larger than {} bytes", kMaxHookScriptBytes));
    }
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

std::string ShellHookName(const ShellHook& hook) { return "shell:" + hook.script_path; }

Result<HookResult> ExecuteShellHook(const Context& ctx, CommandRoute* route, const ShellHook& hook,
                                    const Stage& stage, Run& run) {
  Result<std::optional<std::string>> script = ReadHookScript(hook.script_path);
  // Tested before the route, so a stage whose script is gone goes on even when there is no route
  // to run commands.
  if (script && !*script) return HookResult{.continue_ = true, .pause = false, .message = ""};
  if (route == nullptr) return Paused(Error(kErrNoCommandRoute).message(), "");
  if (!script) return Paused(script.error().message(), "");

  sandbox::ExecOptions options = route->BaseOptions();
  options.workdir = run.StageWorkdir(&stage);
  if (const std::string home = run.home_dir; !home.empty()) options.home_dir = home;
  options.run_id = run.id;
  options.stage_name = stage.name;
  for (std::string& entry : HookEnvironment(stage, run)) options.env.push_back(std::move(entry));
  options.env.push_back("KORVANTH_HOOK_PATH=" + hook.script_path);
  options.env.push_back("KORVANTH_HOOK_DIR=" + fp::Dir(hook.script_path));

  // The script's text is what is reviewed, and the bytes reviewed are what
  // runs: a file changed after the check never runs.
  sandbox::ReviewOutcome review = route->Review(ctx, **script, options);
  // Only an explicit allow goes further. The reason comes from the review if there is one, else
  // from its error, else from the fixed text.
  if (!review.review || review.review->decision != sandbox::Decision::kAllow) {
    std::string why = review.review ? review.review->reason
                      : review.err  ? review.err->message()
                                    : std::string("empty reviewer result");
    return Paused("hook review denied: " + why, "");
  }
  // The move empties the script, so it has to follow the review, which reads the same string.
  options.stdin_data = std::move(**script);
  const sandbox::RunOutcome outcome = route->RunReviewed(ctx, kHookCommand, options);
  std::string output = CombinedOutput(outcome);
  // An empty failure text means success; otherwise the output gathered so far goes into the pause
  // message after the reason.
  if (std::string why = FailureText(ctx, outcome); !why.empty()) return Paused(why, output);
  return HookResult{.continue_ = true, .pause = false, .message = std::move(output)};
}

}  // namespace korvanth::pipeline

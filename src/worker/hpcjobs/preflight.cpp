/*
 * Decides whether a scheduler is fit to take jobs. A preflight function ties a backend to its
 * required queues and to a command executor; when called, it hands both to the backend, whose
 * commands then go through the HPCExecutor runner with captured, size-limited output. Runner
 * errors have environment values redacted before they are passed on. The submission gate calls
 * that function only for a degraded backend and then judges the health as read afresh.
 */
#include "worker/hpcjobs/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "shellcmd/quote.h"
#include "util/text.h"

namespace korvanth::worker::hpcjobs {

namespace {

constexpr std::string_view kNoExecutor = "scheduler executor is not configured";

Error Unavailable(std::string message) {
  return hpc::NewSchedulerError(hpc::kSchedulerUnavailable, true, std::move(message));
}

Error Interrupted(std::string_view operation, const hpc::QueryCommand& command,
                  const Error& cause) {
  return Unavailable(fmt::format("scheduler preflight {} {} interrupted: {}", operation,
                                 Quote(command.logical_binary), cause.message()));
}

}  // namespace

sandbox::ExecOptions WorkerPreflightCommandExecutor::Options(const hpc::QueryCommand& command,
                                                             Duration timeout) const {
  sandbox::ExecOptions options = SchedulerExecOptions(command.env, timeout, exec_ctx_);
  // Execute relies on this limit being reported: output cut at it sets the truncation flags, which
  // it turns into an error.
  options.capture_machine_output = true;
  options.machine_output_byte_limit = kPreflightCaptureLimit;
  return options;
}

Status WorkerPreflightCommandExecutor::CheckExecutable(const Context& ctx,
                                                       const hpc::QueryCommand& command,
                                                       Duration timeout) {
  if (executor_ == nullptr) return Fail(std::string(kNoExecutor));
  // Checked before the run so that a context already cancelled starts no command.
  if (auto err = ctx.Err()) return Fail(Interrupted("check", command, *err));
  // An absolute path is tested as a file, while a bare name is looked up by the shell: "sbatch"
  // gives "command -v -- sbatch >/dev/null 2>&1". The "--" keeps a name with a leading dash from
  // being read as an option, and output is dropped because only the exit code counts.
  std::string line =
      command.binary.starts_with('/')
          ? "test -x " + shellcmd::QuoteArg(command.binary)
          : "command -v -- " + shellcmd::QuoteArg(command.binary) + " >/dev/null 2>&1";
  auto ran = executor_->RunDirect(ctx, line, Options(command, timeout));
  // Asked again before the outcome is read, or a run cut short by cancellation could pass for a
  // missing executable.
  if (auto err = ctx.Err()) return Fail(Interrupted("check", command, *err));
  const std::string& name = command.logical_binary;
  if (!ran) {
    return Fail(Unavailable(RedactSchedulerText(
        fmt::format("check scheduler executable {}: {}", Quote(name), ran.error().message()),
        command.env)));
  }
  // Comes before the exit code, so a slow check is reported as an unavailable scheduler and not as
  // a missing executable.
  if (ran->timed_out) {
    return Fail(Unavailable(fmt::format("check scheduler executable {} timed out", Quote(name))));
  }
  if (ran->exit_code != 0) {
    return Fail(hpc::NewSchedulerError(
        hpc::kPreflightFailed, false,
        fmt::format("scheduler executable {} is unavailable or not executable", Quote(name))));
  }
  return {};
}

Result<hpc::CommandResult> WorkerPreflightCommandExecutor::Execute(const Context& ctx,
                                                                   const hpc::QueryCommand& command,
                                                                   Duration timeout) {
  if (executor_ == nullptr) return Fail(std::string(kNoExecutor));
  if (auto err = ctx.Err()) return Fail(Interrupted("execute", command, *err));
  auto ran = executor_->RunDirect(ctx, RenderShellCommand(command.binary, command.args),
                                  Options(command, timeout));
  if (auto err = ctx.Err()) return Fail(Interrupted("execute", command, *err));
  const std::string& name = command.logical_binary;
  if (!ran) {
    return Fail(fmt::format("execute scheduler preflight command {}: {}", Quote(name),
                            RedactSchedulerText(ran.error().message(), command.env)));
  }
  // A cut listing could be parsed as a complete one, so it is refused whole. A non-zero exit or a
  // time-out, by contrast, is left in the result for the backend to judge.
  if (ran->stdout_truncated || ran->stderr_truncated) {
    return Fail(
        Unavailable(fmt::format("scheduler preflight command {} output was truncated "
                                "(stdout={}, stderr={})",
                                Quote(name), ran->stdout_truncated, ran->stderr_truncated)));
  }
  return hpc::CommandResult{.stdout_text = std::move(ran->stdout_text),
                            .stderr_text = std::move(ran->stderr_text),
                            .exit_code = ran->exit_code,
                            .timed_out = ran->timed_out};
}

std::string RedactSchedulerText(std::string_view text, const std::optional<hpc::StringMap>& env) {
  std::string out(text);
  if (!env || env->empty()) return out;
  std::set<std::string_view> distinct;
  for (const auto& [key, value] : *env) {
    // An empty value would match at every position, and the loop below would insert marks without
    // end.
    if (!value.empty()) distinct.insert(value);
  }
  std::vector<std::string_view> values(distinct.begin(), distinct.end());
  // Longest first, so a value that contains another is replaced whole. With "abc" and "abcdef",
  // starting with the shorter would turn "abcdef" into "<redacted>def" and leave part of the
  // longer value readable.
  std::stable_sort(values.begin(), values.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  constexpr std::string_view kMark = "<redacted>";
  for (std::string_view value : values) {
    for (size_t pos = 0; (pos = out.find(value, pos)) != std::string::npos;) {
      out.replace(pos, value.size(), kMark);
      // Steps over the mark just written; a value such as "red" would otherwise be found inside it
      // again and again.
      pos += kMark.size();
    }
  }
  return out;
}

std::vector<std::string> RequiredHPCQueues(const hpc::SchedulerBackend* backend,
                                           const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) {
  std::vector<std::string> out;
  // Keeps the first occurrence of each trimmed name. A default of "batch" with the lists {" gpu ",
  // "batch"} and {"gpu", "long"} gives batch, gpu, long.
  auto add = [&out](std::string_view entry) {
    std::string queue = TrimSpace(entry);
    if (queue.empty() || std::find(out.begin(), out.end(), queue) != out.end()) return;
    out.push_back(std::move(queue));
  };
  if (backend != nullptr) {
    const std::optional<hpc::StringMap> defaults = backend->RuntimeConfig().defaults;
    if (defaults) {
      auto it = defaults->find("queue");
      if (it != defaults->end()) add(it->second);
    }
  }
  for (const std::string& q : first) add(q);
  for (const std::string& q : second) add(q);
  return out;
}

HPCPreflightFunc NewHPCPreflight(hpc::SchedulerBackend* backend, HPCExecutor* runner,
                                 const std::vector<std::string>& allowed_queues,
                                 const std::vector<std::string>& allowed_partitions,
                                 sandbox::ExecutionContext exec_ctx) {
  auto executor = std::make_shared<WorkerPreflightCommandExecutor>(runner, std::move(exec_ctx));
  // Worked out once, here: later changes to the lists or to the backend's default queue do not
  // reach the returned function.
  std::vector<std::string> queues = RequiredHPCQueues(backend, allowed_queues, allowed_partitions);
  // The backend is captured as a bare pointer and must outlive the function. A null one is
  // accepted and reported as fatal health on each call.
  return [backend, executor, queues = std::move(queues)](const Context& ctx) {
    if (backend == nullptr) {
      return hpc::BackendHealth{
          .state = std::string(hpc::kHealthFatal),
          .checked_at = Time::NowUTC(),
          .version = "",
          .warning = "",
          .err = hpc::SchedulerError{std::string(hpc::kInvalidConfig), false,
                                     "scheduler backend is not configured"},
      };
    }
    return backend->Preflight(ctx, executor.get(), queues);
  };
}

Status GateHPCSubmission(const Context& ctx, const HPCHealthReader& health,
                         const HPCSubmitCheck& submit_check, const HPCPreflightFunc& preflight) {
  if (!health || !submit_check) return Fail("scheduler health gate is not configured");
  hpc::BackendHealth first = health();
  // Preflight runs only if the check refuses and the state is degraded. A backend that passes
  // skips the cost, and one refused in another state, such as fatal, is not probed again.
  if (!submit_check(first) && first.state == hpc::kHealthDegraded && preflight) {
    // The backend records the new health; the gate reads it below.
    preflight(ctx);
  }
  // Read again either way: another submission's preflight may have moved
  // the health since the first read.
  return submit_check(health());
}

}  // namespace korvanth::worker::hpcjobs

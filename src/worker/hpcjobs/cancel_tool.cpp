/*
 * Turns a model's request to cancel a batch job into a scheduler cancellation, a text answer and a
 * status update. The handler first checks the plan revision, the runner, the job id, its ownership
 * and the agreement of the backends, so a refused call has run no command. The scheduler's profile
 * then picks the path: either the tracker sends the request and the job stays pending, or the
 * command is run here and exit code 0 marks the job cancelled. Both paths read and change the job
 * through the shared tracker, and send the update only after success. The error and snapshot
 * helpers at the end shape the texts and metadata that go out.
 */
#include "worker/hpcjobs/cancel_tool.h"

#include <fmt/format.h>

#include <chrono>

#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "util/text.h"
#include "worker/hpcjobs/cancellation.h"

namespace korvanth::worker::hpcjobs {

namespace {

namespace ct = core::tools;
using Metadata = std::map<std::string, std::string>;

// The scheduler's own texts fill the placeholders in argument order, while the warnings around
// them are the same for every scheduler. The model reads this as its instructions, so a change of
// wording can change when it cancels jobs.
std::string Description(const hpc::SchedulerToolTexts& t) {
  return fmt::format(
      "{} Use this in preference to running {} directly from bash.\n\n"
      "Use ONLY when:\n"
      "- The user explicitly asks to cancel this specific job, OR\n"
      "- The job was submitted by mistake ({}) and has NOT yet produced useful compute.\n\n"
      "NEVER cancel a RUNNING job because it \"seems slow\", \"has been running a long time\", "
      "\"you want to try a different approach\", or \"the stage is failing\". HPC jobs "
      "legitimately run for hours or days; compute hours already spent cannot be recovered. If "
      "unsure, ask the user first. {}",
      t.cancel_first, t.cancel_binary, t.cancel_mistakes, t.cancel_closing);
}

ct::ToolResult ErrorText(std::string text) { return ct::NewToolResultError(std::move(text)); }
// Builds a scheduler error just to get the common "kind: text" form, such as "invalid_config:
// scheduler executor is not configured". The false marks it as not retryable.
ct::ToolResult SchedulerFailure(std::string_view kind, std::string message) {
  return ErrorText(FormatSchedulerError(hpc::NewSchedulerError(kind, false, std::move(message))));
}

// For display and metadata only: nothing is quoted, so one argument "a b" looks the same as the
// two arguments "a" and "b". An empty first argument leaves no leading space.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Output of nothing but whitespace adds no line to the answer: " \n" gives "". The metadata keeps
// the untrimmed output, so trimming affects only what the model reads.
std::string StdoutLine(std::string_view out) {
  std::string trimmed(TrimSpace(out));
  return trimmed.empty() ? "" : "\nStdout: " + trimmed;
}

// Asked at the time of the report, because the stage can change after the tool is built.
std::string CurrentStage(const CancelHPCJobToolDeps& d) {
  return d.control != nullptr ? d.control->CurrentStage() : "";
}

// The status stays "running" because it describes the task, which goes on after one of its jobs is
// cancelled. What happened to the job is told by the metadata alone.
void Report(const CancelHPCJobToolDeps& d, const Metadata& metadata) {
  if (d.reporter == nullptr) return;
  d.reporter->SendStatusUpdate(d.task_id, d.run_id, "running", CurrentStage(d), "", metadata);
}

// A cancellation the scheduler confirms later: the job stays tracked until
// it reports the job ended.
ct::ToolResult CancelAwaitingConfirmation(const CancelHPCJobToolDeps& d, const Context& ctx,
                                          const std::string& job_id, const HPCJobState& job,
                                          const hpc::SchedulerProfile& profile) {
  // Refuses an ended job before the tracker is asked to run anything. CancelDirect has no such
  // check.
  if (d.tracker->IsJobTerminal(job)) {
    return ErrorText(
        fmt::format("cancel failed: job {} is already terminal ({})", job_id, job.native_status));
  }
  // The outcome has two parts: the attempt says what was run and may be absent, the status says
  // whether the request was accepted. Without an attempt the command is empty, and the error text
  // still carries its "command:" line.
  HPCCancelOutcome out = CancelJobAwaitingConfirmation(d.tracker, ctx, job_id);
  const std::string command = out.attempt ? out.attempt->command : "";
  if (!out.status) {
    return ErrorText(fmt::format("cancel failed: {}\ncommand: {}",
                                 FormatSchedulerError(out.status.error()), command));
  }
  // Read again because the caller's copy was taken before the cancellation and lacks the new
  // cancel state. That older copy serves only if the job can no longer be looked up.
  HPCJobState now = d.tracker->TrackedJob(job_id).value_or(job);
  Metadata metadata = BuildHPCJobSnapshotMetadata(now, Time::NowUTC());
  // Set even when empty, whereas the snapshot leaves out an empty state.
  metadata["cancel_state"] = now.cancel_state;
  metadata["cancel_command"] = command;
  std::string stdout_text;
  // An attempt can lack a result; the stdout and exit code keys are then missing from the update,
  // so a reader must not expect them.
  if (out.attempt && out.attempt->result) {
    const sandbox::CommandResult& r = *out.attempt->result;
    stdout_text = r.stdout_text;
    metadata["cancel_stdout"] = r.stdout_text;
    metadata["cancel_exit_code"] = std::to_string(r.exit_code);
    if (!r.stderr_text.empty()) metadata["cancel_stderr"] = r.stderr_text;
  }
  Report(d, metadata);
  return ct::NewToolResultText(fmt::format(
      "Cancellation request for {} job {} was accepted; {}.\nCommand: {}{}", ToUpper(profile.type),
      job_id, profile.tool_texts.cancel_awaiting, command, StdoutLine(stdout_text)));
}

// Runs the cancel command once and lets the exit code decide. The tracker is touched only after
// exit code 0, so a failure at an earlier step leaves the job's record as it was and the model can
// call again.
ct::ToolResult CancelDirect(const CancelHPCJobToolDeps& d, const Context& ctx,
                            const std::string& job_id, const hpc::SchedulerDriver& driver) {
  auto plan = driver.CancelPlan({job_id});
  if (!plan) return ErrorText(fmt::format("build cancel plan: {}", plan.error().message()));
  auto prepared = d.backend->PrepareCancel(&*plan);
  if (!prepared) return ErrorText(FormatSchedulerError(prepared.error()));
  // Rendered once, so the command that runs, the one shown to the model and the one in the
  // metadata are the same text.
  const std::string command = RenderCancelCommand(&*prepared);
  const Duration timeout = d.backend->CancelTimeout();
  auto ran =
      d.runner->RunDirect(ctx, command, SchedulerExecOptions(prepared->env, timeout, d.exec_ctx));
  // The run itself failed, so there is no exit code or output; the driver is given -1 and empty
  // texts to find a hint. The hint is dropped when it only repeats the error.
  if (!ran) {
    const std::string text = ran.error().message();
    return ErrorText(fmt::format(
        "cancel failed: {}\ncommand: {}{}", text, command,
        HelpfulHintSuffix(driver.RenderHelpfulError(prepared->logical_binary, "", "", -1), text)));
  }
  // Any nonzero code is a failure, even with useful-looking stdout. The answer carries the raw
  // stdout and the driver's reading of both streams.
  if (ran->exit_code != 0) {
    return ErrorText(
        fmt::format("{} exited with code {}\ncommand: {}\nstdout: {}\ndiagnostic: {}",
                    prepared->logical_binary, ran->exit_code, command, ran->stdout_text,
                    driver.RenderHelpfulError(prepared->logical_binary, ran->stdout_text,
                                              ran->stderr_text, ran->exit_code)));
  }
  const std::string native = driver.CancelledNativeStatus();
  // The native status is the driver's fixed word for a cancelled job, not something read from the
  // output. The record is updated before the report, so the platform is not told of a cancellation
  // that the tracker has yet to store.
  d.tracker->RecordCancellation(job_id, native, &*prepared, timeout);
  // Built from this command alone, not from the job snapshot, so it holds no stage, queue or
  // resource keys. The timeout is written in milliseconds: 30 seconds become "30000".
  Metadata metadata{
      {"normalized_status", std::string(hpc::kStatusCancelled)},
      {"external_job_id", job_id},
      {"native_status", native},
      {"cancel_command", command},
      {"cancel_args", JoinArgs(prepared->args)},
      {"cancel_stdout", ran->stdout_text},
      {"cancel_exit_code", std::to_string(ran->exit_code)},
      {"scheduler_type", d.backend->Type()},
      {"cancel_logical_binary", prepared->logical_binary},
      {"cancel_resolved_binary", prepared->binary},
      {"cancel_timeout_millis",
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())},
  };
  if (!ran->stderr_text.empty()) metadata["cancel_stderr"] = ran->stderr_text;
  Report(d, metadata);
  return ct::NewToolResultText(fmt::format("Job {} cancelled.\nCommand: {}{}", job_id, command,
                                           StdoutLine(ran->stdout_text)));
}

ct::ToolResult Handle(const CancelHPCJobToolDeps& d, const Context& ctx, const ct::Request& req) {
  // The revision check goes through the reporter, so without one it is skipped and the call goes
  // on.
  if (d.reporter != nullptr) {
    if (Status st = d.reporter->EnsureExecutionPlanRevision(d.task_id, d.plan_revision); !st) {
      return ErrorText(st.error().message());
    }
  }
  if (d.runner == nullptr) {
    return SchedulerFailure(hpc::kInvalidConfig, "scheduler executor is not configured");
  }
  const nlohmann::json& args = req.arguments;
  // The order of these tests matters: the JSON library throws when a value is read as the wrong
  // type, so the type is checked before the text is. The number 4711 is refused, not converted. A
  // blank "  " passes here and is turned down by the ownership check.
  if (!args.is_object() || !args.contains("job_id") || !args["job_id"].is_string() ||
      args["job_id"].get_ref<const std::string&>().empty()) {
    return ErrorText("job_id is required");
  }
  const std::string job_id = args["job_id"].get<std::string>();
  // Tracking is what proves ownership: an id that exists on the cluster but not in this run is
  // refused. A null tracker owns nothing and gives the same answer.
  if (d.tracker == nullptr || !d.tracker->Has(job_id)) {
    return ErrorText("job_id is not owned by this pipeline run");
  }
  auto job = d.tracker->TrackedJob(job_id);
  if (!job) return ErrorText("job_id is not owned by this pipeline run");
  auto driver = d.tracker->DriverFor(*job);
  if (!driver) return ErrorText(FormatSchedulerError(driver.error()));
  // The driver comes from the job's record and the backend from the tool. They must be of one
  // type, or a plan made for one scheduler would be prepared by another's backend.
  if (d.backend == nullptr || !d.backend->Driver() || d.backend->Type() != (*driver)->Type()) {
    return SchedulerFailure(hpc::kInvalidConfig,
                            "scheduler backend is not configured consistently");
  }
  // The profile's flag decides, not the scheduler's name, so a further scheduler takes the right
  // path by setting it.
  if (const hpc::SchedulerProfile& profile = (*driver)->Profile(); profile.confirms_cancellation) {
    return CancelAwaitingConfirmation(d, ctx, job_id, *job, profile);
  }
  return CancelDirect(d, ctx, job_id, **driver);
}

}  // namespace

ct::Tool NewCancelHPCJobTool(CancelHPCJobToolDeps deps) {
  // Must come before the move below, which empties deps.
  const hpc::SchedulerToolTexts& text = hpc::profiles::Of(deps.backend).tool_texts;
  // Copies of the handler share this one constant set. It owns the strings, but the pointers in it
  // remain borrowed.
  auto shared = std::make_shared<const CancelHPCJobToolDeps>(std::move(deps));
  return ct::NewTool(
      "cancel_hpc_job",
      ct::ToolTraits(ct::Effect::kMutating, ct::Evidence::kNone, ct::Program::kBatchJob,
                     ct::Progress::kArguments),
      ct::WithDescription(Description(text)),
      ct::WithString("job_id", ct::Required(), ct::Description(std::string(text.job_id))),
      ct::WithString("reason", ct::Description("Optional human-readable reason for cancellation")),
      ct::WithToolHandler([shared](const Context& ctx, const ct::Request& req)
                              -> Result<ct::ToolResult> { return Handle(*shared, ctx, req); }));
}

// The scheduler error is found through wrappers, whose own text is then dropped: "scheduler down"
// wrapped with "submit" gives "scheduler_unavailable: scheduler down".
std::string FormatSchedulerError(const Error& err) {
  if (const hpc::SchedulerError* se = hpc::AsSchedulerError(err)) {
    return fmt::format("{}: {}", se->kind, se->Text());
  }
  return err.message();
}

ct::ToolResult SchedulerToolErrorResult(const Error& err, bool allow_retry) {
  std::string text = FormatSchedulerError(err);
  const hpc::SchedulerError* se = hpc::AsSchedulerError(err);
  // A plain error is not retryable even when retries are allowed, since it has no kind to give as
  // the reason.
  if (allow_retry && se != nullptr && se->retryable) {
    return ct::NewToolResultRetryableError(std::move(text), se->kind);
  }
  return ct::NewToolResultError(std::move(text));
}

// The comparison is exact, so a hint that holds the error text plus more is still shown.
std::string HelpfulHintSuffix(std::string_view hint, std::string_view error_text) {
  if (hint.empty() || hint == error_text) return "";
  return "\nHint: " + std::string(hint);
}

std::map<std::string, std::string> BuildHPCJobSnapshotMetadata(const HPCJobState& job,
                                                               Time observed) {
  // These keys are present even when their value is empty; most of the later ones are left out
  // instead, so a missing key there means that nothing is known.
  Metadata m{
      {"hpc_submission_source", "submit_hpc_job_tool"},
      {"external_job_id", job.job_id},
      {"scheduler_type", TrimSpace(job.scheduler_type)},
      {"native_status", job.native_status},
      {"normalized_status", job.normalized_status},
      {"observed_at", observed.UTC().FormatRFC3339Nano()},
  };
  auto text = [&m](const char* key, const std::string& value) {
    if (!value.empty()) m[key] = value;
  };
  auto when = [&m](const char* key, const Time& t) {
    if (!t.IsZero()) m[key] = t.UTC().FormatRFC3339Nano();
  };
  // Zero and negative values count as unset.
  auto positive = [&m](const char* key, int64_t value) {
    if (value > 0) m[key] = std::to_string(value);
  };
  auto list = [&m](const char* key, const std::vector<std::string>& values) {
    if (!values.empty()) m[key] = fmt::format("{}", fmt::join(values, " "));
  };
  text("stage_name", job.stage_name);
  text("run_id", job.run_id);
  text("stage_run_id", job.stage_run_id);
  text("attempt_id", job.attempt_id);
  text("job_name", job.job_name);
  text("queue_name", job.queue_name);
  // The queue is published under both names, so a change to one key must be matched in the other.
  text("hpc_partition", job.queue_name);
  text("account_name", job.account_name);
  text("submitted_at", job.submitted_at);
  text("stdout_path", job.stdout_path);
  text("stderr_path", job.stderr_path);
  text("submit_script_ref", job.submit_script_ref);
  text("hpc_quota_reservation_ref", job.quota_reservation_ref);
  text("requested_memory", job.requested_memory);
  // Written even when 0, unlike the values that go through the helpers above.
  m["hpc_nodes"] = std::to_string(job.node_count);
  m["hpc_gpus"] = std::to_string(job.gpu_count);
  m["hpc_walltime_min"] = std::to_string(job.walltime_minutes);
  // The array spec alone switches the whole group on, so an array job with nothing finished still
  // reports "0" for done and failed.
  if (!job.array_spec.empty()) {
    m["array_spec"] = job.array_spec;
    m["array_expected"] = std::to_string(job.array_expected_count);
    m["array_observed"] = std::to_string(job.array_observed_count);
    m["array_queued"] = std::to_string(job.array_queued_count);
    m["array_running"] = std::to_string(job.array_running_count);
    m["array_paused"] = std::to_string(job.array_paused_count);
    m["array_done"] = std::to_string(job.array_done_count);
    m["array_failed"] = std::to_string(job.array_failed_count);
  }
  text("cancel_state", job.cancel_state);
  when("cancel_requested_at", job.cancel_requested_at);
  when("cancel_command_at", job.cancel_command_at);
  text("cancel_error", job.cancel_error);
  if (job.cancel_attempt_ambiguous) m["cancel_attempt_ambiguous"] = "true";
  text("submitted_command", job.submitted_command);
  text("submit_binary", job.submit_binary);
  text("submit_resolved_binary", job.submit_resolved_binary);
  positive("submit_timeout_millis", job.submit_timeout_millis);
  list("submit_args", job.submit_args);
  text("submit_stdout", job.submit_stdout);
  text("submit_stderr", job.submit_stderr);
  // Tests for presence, not value: an exit code of 0 is written as "0", which the positive helper
  // would have dropped.
  if (job.submit_exit_code) m["submit_exit_code"] = std::to_string(*job.submit_exit_code);
  text("last_cancel_logical_binary", job.last_cancel_logical_binary);
  text("last_cancel_resolved_binary", job.last_cancel_resolved_binary);
  list("last_cancel_args", job.last_cancel_args);
  positive("last_cancel_timeout_millis", job.last_cancel_timeout_millis);
  when("last_query_at", job.last_query_at);
  text("last_query_step", job.last_query_step);
  text("last_query_command", job.last_query_command);
  text("last_query_stdout", job.last_query_stdout);
  text("last_query_stderr", job.last_query_stderr);
  // The query's binary, arguments and timeout are kept only in the history, so they come from its
  // newest entry. An empty history has no last element to read.
  if (!job.query_history.empty()) {
    const pipeline::QuerySnapshotEntry& last = job.query_history.back();
    text("last_query_logical_binary", last.logical_binary);
    text("last_query_resolved_binary", last.resolved_binary);
    list("last_query_args", last.args);
    positive("last_query_timeout_millis", last.timeout_millis);
  }
  return m;
}

}  // namespace korvanth::worker::hpcjobs

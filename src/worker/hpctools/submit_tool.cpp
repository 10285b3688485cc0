/*
 * Turns one tool call into one scheduler submission. Run takes a Submission through a fixed chain
 * of steps, where each either returns a refusal or lets the next one start; the job travels in
 * Job, and facts such as type, stage, key and token stay in members. The record is stored and the
 * watchdog armed before the command runs, so an answer that never arrives still leaves something
 * to reconcile. Execute then sorts the outcome into failed, unknown or submitted, and only a
 * non-zero exit frees the idempotency key for another try.
 */
#include "worker/hpctools/submit_tool.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "core/tracing/tracing.h"
#include "hpc/jobopts.h"
#include "hpc/profiles/profiles.h"
#include "util/fileio.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/text.h"
#include "worker/hpcjobs/recovery.h"
#include "worker/hpctools/job_metadata.h"
#include "worker/hpctools/job_paths.h"
#include "worker/hpctools/submit_schema.h"
#include "worker/runs/attempt_logs.h"
#include "worker/workdir/secure_fs.h"

namespace korvanth::worker::hpctools {

namespace {

namespace ct = core::tools;
namespace tr = core::tracing;
using nlohmann::json;
using pipeline::HPCJobState;
using pipeline::HPCSubmissionState;

// --- small pieces ----------------------------------------------------------

ct::ToolResult ErrorText(std::string text) { return ct::NewToolResultError(std::move(text)); }

Error SchedErr(std::string_view kind, std::string message) {
  return hpc::NewSchedulerError(kind, false, std::move(message));
}

// The main span: ends on every way out, failed with the text given last.
class MainSpan {
 public:
  MainSpan(const Context& ctx, const SubmitHPCJobToolDeps& d) {
    auto [c, s] = tr::Start(
        ctx, "worker.submit_hpc_job",
        tr::WithAttributes({tr::String("task.id", d.task_id), tr::String("run.id", d.run_id)}));
    // The context that comes with the new span is kept, so spans started from ctx() become its
    // children.
    ctx_ = std::move(c);
    span_ = std::move(s);
  }
  ~MainSpan() { span_->End(); }
  MainSpan(const MainSpan&) = delete;
  MainSpan& operator=(const MainSpan&) = delete;

  const Context& ctx() const { return ctx_; }
  tr::Span& span() { return *span_; }
  // Hands the result back unchanged, so a step can mark the span and refuse in one return
  // statement. The short reason goes to the trace and the full text to the caller.
  ct::ToolResult Fail(std::string_view why, ct::ToolResult result) {
    span_->SetStatus(tr::kStatusError, why);
    return result;
  }
  ct::ToolResult Fail(std::string_view why, std::string text) {
    return Fail(why, ErrorText(std::move(text)));
  }
  ct::ToolResult FailScheduler(const Error& err) {
    return Fail(err.message(), ErrorText(hpcjobs::FormatSchedulerError(err)));
  }

 private:
  Context ctx_;
  std::shared_ptr<tr::Span> span_;
};

// A child span ended when it goes out of scope.
class ChildSpan {
 public:
  ChildSpan(const Context& parent, std::string_view name, std::vector<tr::Attribute> attrs) {
    auto [c, s] = tr::Start(parent, name, tr::WithAttributes(std::move(attrs)));
    ctx_ = std::move(c);
    span_ = std::move(s);
  }
  ~ChildSpan() { End(); }
  ChildSpan(const ChildSpan&) = delete;
  ChildSpan& operator=(const ChildSpan&) = delete;
  const Context& ctx() const { return ctx_; }
  tr::Span* operator->() { return span_.get(); }
  // May be called early and again by the destructor; the flag lets the span end once. Execute
  // relies on this to close its span before it reads the job id.
  void End() {
    if (!ended_) span_->End();
    ended_ = true;
  }

 private:
  Context ctx_;
  std::shared_ptr<tr::Span> span_;
  bool ended_ = false;
};

// --- the flow ----------------------------------------------------------------

class Submission {
 public:
  Submission(const SubmitHPCJobToolDeps& d, const Context& ctx) : d_(d), main_(ctx, d) {}

  ct::ToolResult Run(const ct::Request& req);

 private:
  // What the steps of one submission make, in order.
  struct Job {
    // The job as validated, its paths confined to the tenant's directory.
    hpc::HPCJobSpec effective;
    // The array expression, where the scheduler's records carry it.
    std::optional<hpc::HPCArrayExpression> array;
    // The effective job as submitted (named after its token where the
    // scheduler needs that).
    hpc::HPCJobSpec submission;
    // The plan the backend prepared, its command line and the note of what
    // composing it rewrote.
    hpc::SubmitPlan prepared;
    std::string command;
    std::string note;
    // Granted from the start, so a worker without a quota function lets the job through with an
    // empty reservation.
    QuotaDecision quota{true, "", ""};
  };

  // Each step gives the tool's refusal, or nothing to go on.
  // The execution envelope is current and an executor is there.
  std::optional<ct::ToolResult> CheckEnvelope();
  // The job the arguments name.
  std::optional<ct::ToolResult> Decode(const ct::Request& req, hpc::HPCJobSpec& spec);
  // The backend is configured and can take a submission; sets type_.
  std::optional<ct::ToolResult> ReachBackend();
  // The backend's effective job, its paths confined and judged by the driver.
  std::optional<ct::ToolResult> Validate(hpc::HPCJobSpec spec, Job& job);
  // The hard limits and the reviewer, on what the scheduler will read.
  std::optional<ct::ToolResult> Judge(Job& job);
  // The token, the submit plan composed and prepared, and its command.
  std::optional<ct::ToolResult> Prepare(Job& job);
  // Comes after the limits, the reviewer and the plan, so a job refused by those never asks for
  // quota.
  std::optional<ct::ToolResult> ReserveQuota(Job& job);
  // The submission recorded before the scheduler is asked.
  std::optional<ct::ToolResult> Persist(const Job& job);
  // The watchdog that settles a submission whose answer never came.
  void ArmWatchdog();
  sandbox::ExecutionContext CallContext() const;
  // The tenant's work directory and what the worker hides in it.
  JobPathRules PathRules() const;
  // The record of the job before it has an id (no statuses yet).
  HPCJobState PlannedJob(const hpc::HPCJobSpec& effective,
                         const std::optional<hpc::HPCArrayExpression>& array,
                         const QuotaDecision& quota, const hpc::SubmitPlan& prepared,
                         const std::string& command) const;
  // The reviewer's refusal, or nothing when it allows the job.
  std::optional<ct::ToolResult> Review(const hpc::HPCJobSpec& effective);
  // The job as the scheduler will read it (extra arguments and script
  // directives folded in), or the refusal.
  Result<hpc::HPCJobSpec> SchedulerReads(const hpc::HPCJobSpec& effective,
                                         const hpc::SchedulerDriver& driver);
  ct::ToolResult Execute(const hpc::SubmitPlan& plan, const std::string& command,
                         const std::string& note);
  ct::ToolResult Submitted(const hpc::SubmitPlan& plan, const std::string& command,
                           const std::string& job_id, const sandbox::CommandResult& result,
                           const std::string& note);
  // The state sent is "running" in each case, since the stage goes on whatever became of this
  // submission. Without a reporter nothing happens.
  void Report(std::string_view message, const Metadata& metadata) {
    if (d_.reporter != nullptr) {
      d_.reporter->SendStatusUpdate(d_.task_id, d_.run_id, "running", stage_, message, metadata);
    }
  }
  // Removes the files written for this plan, and a second call finds an empty list. It belongs to
  // outcomes where no job can exist; after an unknown outcome it must not be called, because the
  // scheduler may hold a job that still reads them.
  void DropGenerated() {
    if (d_.generated_files && !generated_.empty())
      d_.generated_files->Remove(main_.ctx(), generated_);
    generated_.clear();
  }
  // For a failed write to the submission store after the command has run, when the stored state no
  // longer matches what is known.
  ct::ToolResult Guidance(std::string_view why, const Error& err) {
    return main_.Fail(why, hpcjobs::SubmissionPersistenceGuidance(err));
  }

  // A reference, not a copy: the tool's handler holds the shared owner for as long as the call
  // runs.
  const SubmitHPCJobToolDeps& d_;
  MainSpan main_;
  // Filled by Run right after the envelope check; path rules, planning and execution read it from
  // then on.
  sandbox::ExecutionContext call_;
  std::string type_;
  std::string stage_;
  // Derived from the effective job, and paired with the stage when duplicates are looked up.
  std::string key_;
  // Identifies this one attempt in the store, while key_ is the same for identical jobs.
  std::string token_;
  std::string started_at_;
  // The record as first stored. Execute copies it to build the failed state, and Submitted derives
  // the tracked job from it.
  HPCSubmissionState record_;
  // Shared with the watchdog, which may still need it after this object is gone.
  std::shared_ptr<hpcjobs::HPCSubmissionStore> store_;
  // Files written while composing the plan. They are either removed through DropGenerated or
  // handed to the job once its id is known.
  std::vector<std::string> generated_;
};

// Starts from the resolved execution context and puts the current stage's own directory in place
// of the work directory when the run record knows one. Without a tracker, run record or control,
// the resolved context is used as it is.
sandbox::ExecutionContext Submission::CallContext() const {
  sandbox::ExecutionContext call = d_.exec_ctx.Resolved();
  if (d_.tracker != nullptr && d_.tracker->RunRecord() != nullptr && d_.control != nullptr) {
    std::string dir = d_.tracker->RunRecord()->StageWorkdirByID(d_.control->CurrentStage());
    if (!dir.empty()) {
      call.workdir = dir;
      call.workdir_resolver = nullptr;  // the stage's directory, not the resolver's answer
    }
  }
  return call;
}

JobPathRules Submission::PathRules() const {
  // The run's home is the tenant's work directory; the stage's directory
  // lies below it. A call without such a home is confined to its own
  // directory.
  JobPathRules rules;
  rules.hidden = d_.hidden;
  // For example, home /t and work directory /t/align give the root /t, so stages may share files,
  // while a work directory /x outside that home gives /x. With neither set the root stays empty,
  // which SchedulerReads tests before using it.
  if (!call_.home_dir.empty() && !call_.workdir.empty() &&
      filepath::HasPathPrefix(filepath::Clean(call_.workdir), filepath::Clean(call_.home_dir))) {
    rules.root = filepath::Clean(call_.home_dir);
  } else if (!call_.workdir.empty()) {
    rules.root = filepath::Clean(call_.workdir);
  }
  return rules;
}

// The order of the steps is part of the contract: what costs nothing is checked first, quota is
// asked for late, and nothing reaches the scheduler until the record is stored.
ct::ToolResult Submission::Run(const ct::Request& req) {
  if (auto refused = CheckEnvelope()) return *refused;
  call_ = CallContext();
  hpc::HPCJobSpec spec;
  if (auto refused = Decode(req, spec)) return *refused;
  if (auto refused = ReachBackend()) return *refused;
  Job job;
  if (auto refused = Validate(std::move(spec), job)) return *refused;
  stage_ = d_.control != nullptr ? d_.control->CurrentStage() : "";
  main_.span().SetAttributes({tr::String("stage", stage_)});
  // Taken after validation, so defaults and resolved paths count: two requests that spell the same
  // job differently can still give the same key.
  key_ = job.effective.IdempotencyKey();

  // Held from the duplicate check until the key is stored. Released in between, two identical
  // calls could both find no key and both submit.
  std::unique_lock<std::mutex> lifecycle;
  if (d_.tracker != nullptr) lifecycle = std::unique_lock(d_.tracker->SubmissionLifecycleMutex());
  if (d_.idempotency != nullptr && d_.idempotency->Exists(stage_, key_)) {
    return main_.Fail(
        "duplicate submission",
        "duplicate submission: identical job spec was already submitted in this stage");
  }
  if (auto refused = Judge(job)) return *refused;
  if (auto refused = Prepare(job)) return *refused;
  if (auto refused = ReserveQuota(job)) return *refused;
  if (auto refused = Persist(job)) return *refused;
  // Armed before the command starts, so that there is no moment in which the scheduler may have
  // the job and nobody is watching for its outcome.
  ArmWatchdog();
  // Stored only after the record exists, so a refusal in an earlier step leaves no key behind and
  // the same job can be tried again.
  if (d_.idempotency != nullptr) d_.idempotency->Put(stage_, key_);
  // The command can take up to the submit timeout, so the lock is let go first and other
  // submissions of the run need not wait for it.
  if (lifecycle.owns_lock()) lifecycle.unlock();

  return Execute(job.prepared, job.command, job.note);
}

std::optional<ct::ToolResult> Submission::CheckEnvelope() {
  if (d_.reporter != nullptr) {
    // A call made under an older plan revision stops here, before its arguments are even read.
    if (Status st = d_.reporter->EnsureExecutionPlanRevision(d_.task_id, d_.plan_revision); !st) {
      return main_.Fail("stale execution envelope", st.error().message());
    }
  }
  if (d_.executor == nullptr) {
    return main_.FailScheduler(
        SchedErr(hpc::kInvalidConfig, "scheduler executor is not configured"));
  }
  return std::nullopt;
}

std::optional<ct::ToolResult> Submission::Decode(const ct::Request& req, hpc::HPCJobSpec& spec) {
  auto parsed = DecodeHPCJobSpec(req.arguments);
  if (!parsed)
    return main_.Fail("invalid arguments", "invalid arguments: " + parsed.error().message());
  spec = std::move(*parsed);
  main_.span().SetAttributes({tr::String("hpc.job_name", spec.job_name),
                              tr::String("hpc.partition", spec.EffectiveQueue())});
  return std::nullopt;
}

std::optional<ct::ToolResult> Submission::ReachBackend() {
  if (d_.backend == nullptr || !d_.backend->Driver()) {
    return main_.FailScheduler(
        SchedErr(hpc::kInvalidConfig, "scheduler backend is not configured"));
  }
  hpc::SchedulerBackend& backend = *d_.backend;
  // The gate receives the health check as a function, along with the rule for which health allows
  // submitting. Its error is already meant for the tool, so it is converted rather than wrapped in
  // new text.
  if (Status st = hpcjobs::GateHPCSubmission(
          main_.ctx(), [&backend] { return backend.Health(); },
          &hpc::SchedulerBackend::CanSubmitHealth, d_.preflight);
      !st) {
    return main_.Fail("scheduler backend unavailable",
                      hpcjobs::SchedulerToolErrorResult(st.error(), true));
  }
  type_ = backend.Type();
  return std::nullopt;
}

std::optional<ct::ToolResult> Submission::Validate(hpc::HPCJobSpec spec, Job& job) {
  // An empty type means that the caller leaves the choice to the backend. A named one is
  // normalized before it is compared, and a mismatch is refused rather than overridden.
  if (std::string requested = hpc::NormalizeSchedulerType(spec.scheduler_type);
      !requested.empty() && requested != type_) {
    return main_.FailScheduler(
        SchedErr(hpc::kInvalidJobSpec,
                 fmt::format("requested scheduler type {} conflicts with active backend {}",
                             Quote(requested), Quote(type_))));
  }
  spec.scheduler_type = type_;
  // From here on the backend's effective job is used, not the caller's spec.
  auto effective_or = d_.backend->EffectiveSpec(&spec);
  if (!effective_or) {
    return main_.Fail("validation failed", hpcjobs::FormatSchedulerError(effective_or.error()));
  }
  job.effective = std::move(*effective_or);
  NormalizeHPCJobPaths(job.effective, type_, call_);
  // Every path the job names becomes the absolute path below the tenant's
  // work directory that the review reads and the scheduler is given.
  if (Status st = ConfineJobPaths(job.effective, PathRules(), call_.workdir); !st) {
    return main_.Fail("validation failed", hpcjobs::FormatSchedulerError(SchedErr(
                                               hpc::kInvalidJobSpec, st.error().message())));
  }
  // Now that the job's directory is known, the driver judges every path the
  // job names (extra arguments included) against it before anyone reviews
  // or pays for the job.
  if (Status st = d_.backend->Driver()->Validate(job.effective); !st) {
    // A driver error that already is a scheduler error keeps its own kind; another error is
    // wrapped as an invalid job so that the formatter gets the form it expects.
    Error err = hpc::AsSchedulerError(st.error()) != nullptr
                    ? st.error()
                    : SchedErr(hpc::kInvalidJobSpec, st.error().message());
    return main_.Fail("validation failed", hpcjobs::FormatSchedulerError(err));
  }
  return std::nullopt;
}

// Refuses what the hard limits or the reviewer do not allow. The folded view of the job is used
// only for judging; Prepare later works from the effective job.
std::optional<ct::ToolResult> Submission::Judge(Job& job) {
  const hpc::SchedulerDriver& driver = *d_.backend->Driver();
  // The limits and the reviewer judge what the scheduler will read, not the
  // named fields alone.
  auto reads = SchedulerReads(job.effective, driver);
  if (!reads) {
    return main_.Fail("validation failed", hpcjobs::FormatSchedulerError(reads.error()));
  }
  // The array's size is a hard limit: judged before anyone reviews the job.
  if (!reads->array.empty()) {
    // A limit below 1 means unset: 0 or -5 selects the default, while 1 is a real limit.
    const int64_t max = d_.max_array_size < 1 ? kDefaultMaxArraySize : d_.max_array_size;
    auto parsed_array = hpc::ParseHPCArrayExpression(reads->array, max);
    if (!parsed_array) {
      Error err = SchedErr(hpc::kInvalidJobSpec, fmt::format("invalid {} array: {}", ToUpper(type_),
                                                             parsed_array.error().message()));
      return main_.Fail("invalid array", hpcjobs::FormatSchedulerError(err));
    }
    // The expression has been checked in either case, but it is kept only for schedulers whose
    // profile asks for it; otherwise the planned job carries no array size.
    if (driver.Profile().records_array_expression) job.array = std::move(*parsed_array);
  }
  return Review(*reads);
}

std::optional<ct::ToolResult> Submission::Prepare(Job& job) {
  hpc::SchedulerBackend& backend = *d_.backend;
  const hpc::SchedulerDriver& driver = *backend.Driver();
  auto token = hpcjobs::NewHPCSubmissionToken();
  if (!token) return main_.Fail("generate submission token", token.error().message());
  token_ = *token;
  // A separate copy, because the name may change below. The planned job and the core-second
  // estimate keep using the effective one with the name the caller gave.
  job.submission = job.effective;
  // With the token in the name, the scheduler's own listing can later be matched to this attempt.
  if (driver.Profile().submission_name_carries_token) {
    auto name = driver.SubmissionJobName(job.effective.job_name, token_);
    if (!name) return main_.Fail("build effective LSF job name", name.error().message());
    job.submission.job_name = *name;
  }

  auto plan = driver.SubmitPlan(&job.submission, call_);
  if (!plan) return main_.Fail("build submit plan", "build submit plan: " + plan.error().message());
  sandbox::WorkdirDispatcher* dispatcher =
      d_.tracker != nullptr ? d_.tracker->WorkdirDispatcher().get() : nullptr;
  // May write files and list them in generated_. Each refusal after this point therefore has to
  // call DropGenerated first.
  auto composed =
      ComposeSubmitPlan(main_.ctx(), job.submission, GetContainerResolver(d_.env_resolver), &*plan,
                        dispatcher, call_, &generated_);
  if (!composed) {
    DropGenerated();
    return main_.Fail("compose submit plan", "compose submit plan: " + composed.error().message());
  }
  job.note = composed->note;
  auto prepared = backend.PrepareSubmit(&composed->plan);
  if (!prepared) {
    DropGenerated();
    return main_.Fail("prepare submit plan",
                      hpcjobs::SchedulerToolErrorResult(prepared.error(), true));
  }
  job.prepared = std::move(*prepared);
  // The rendered text is both what gets executed and what is stored and shown, so the three cannot
  // differ.
  auto command = hpcjobs::RenderSubmitCommand(&job.prepared);
  if (!command) {
    DropGenerated();
    return main_.Fail("render submit command",
                      "render submit command: " + command.error().message());
  }
  job.command = std::move(*command);
  return std::nullopt;
}

std::optional<ct::ToolResult> Submission::ReserveQuota(Job& job) {
  const Context& ctx = main_.ctx();
  ChildSpan quota_span(ctx, "worker.submit_hpc_job.quota", {});
  if (d_.quota) {
    // The estimate is made from the effective job, after the backend has applied its own values.
    job.quota =
        d_.quota(ctx, d_.task_id, d_.run_id, "", hpcjobs::EstimateHPCCoreSeconds(&job.effective));
  }
  // Set before the refusal check, so the trace shows the reason for both answers.
  quota_span->SetAttributes(
      {tr::Bool("granted", job.quota.granted), tr::String("reason", job.quota.reason)});
  if (!job.quota.granted) {
    quota_span->SetStatus(tr::kStatusError, "quota rejected");
    DropGenerated();
    return main_.Fail("quota rejected", "HPC job rejected by quota: " + job.quota.reason);
  }
  return std::nullopt;
}

std::optional<ct::ToolResult> Submission::Persist(const Job& job) {
  // One timestamp serves the record, the planned job and the later snapshot metadata.
  started_at_ = Time::NowUTC().FormatRFC3339Nano();
  pipeline::Run* run = d_.tracker != nullptr ? d_.tracker->RunRecord() : nullptr;
  HPCJobState planned = PlannedJob(job.effective, job.array, job.quota, job.prepared, job.command);
  record_.token = token_;
  record_.stage_name = stage_;
  record_.scheduler_type = type_;
  record_.idempotency_key = key_;
  // The name actually sent, token included where the scheduler needs it; the planned job below
  // keeps the plain name.
  record_.effective_job_name = job.submission.job_name;
  record_.started_at = started_at_;
  record_.state = std::string(pipeline::kSubmissionSubmitting);
  record_.quota_reservation_ref = job.quota.reservation_ref;
  record_.planned_job = planned;
  store_ = std::make_shared<hpcjobs::HPCSubmissionStore>(
      run, d_.tracker != nullptr ? d_.tracker->State() : nullptr);
  // Nothing may run without a stored record, as an unknown outcome could then not be traced. On
  // failure the reservation reference goes out with the failure report and the generated files are
  // removed.
  if (Status st = store_->Create(record_); !st) {
    ReportHPCSubmitFailure(d_.reporter, d_.task_id, d_.run_id, stage_, job.quota.reservation_ref,
                           st.error().message());
    DropGenerated();
    return main_.Fail("persist pre-submit state",
                      "scheduler submission was not started because pre-submit state could not be "
                      "persisted: " +
                          st.error().message());
  }
  return std::nullopt;
}

void Submission::ArmWatchdog() {
  hpcjobs::ReconcileFunc reconcile;
  if (hpcjobs::SubmissionReconciliationSupported(d_.backend)) {
    // Everything is captured by value because the watchdog can call this after the Submission is
    // gone; capturing this would leave it with a dangling pointer. The file list is copied while
    // it is still full.
    reconcile = [store = store_, tracker = d_.tracker, executor = d_.executor, backend = d_.backend,
                 token = token_, call = call_, files = d_.generated_files,
                 generated = generated_](const Context& wctx) -> Status {
      Status st = hpcjobs::ReconcileUnknownHPCSubmission(wctx, *store, tracker, executor, backend,
                                                         token, call, Time::NowUTC());
      // The record is read again after reconciling. If it now says submitted and has a job id, the
      // generated files are handed to that job, just as Submitted does on the normal path.
      auto [now, found] = store->RunRecord()->HPCSubmission(token);
      if (files && found && now.state == pipeline::kSubmissionSubmitted && !now.job_id.empty()) {
        files->Adopt(now.job_id, generated);
      }
      return st;
    };
  }
  // When the backend cannot reconcile, the function passed is empty. A failure to arm is only
  // logged and the submission goes ahead.
  if (Status st = hpcjobs::StartSubmissionWatchdog(
          d_.tracker->Watchdogs(), hpcjobs::SubmissionWatchdogContext(main_.ctx(), d_.tracker),
          store_, token_, d_.backend->SubmitTimeout(), d_.watchdog_clock, std::move(reconcile));
      !st) {
    util::logging::Root()->Warnw("arm scheduler submission watchdog failed", "submission_token",
                                 token_, "error", st.error().message());
  }
}

HPCJobState Submission::PlannedJob(const hpc::HPCJobSpec& effective,
                                   const std::optional<hpc::HPCArrayExpression>& array,
                                   const QuotaDecision& quota, const hpc::SubmitPlan& prepared,
                                   const std::string& command) const {
  pipeline::Run* run = d_.tracker != nullptr ? d_.tracker->RunRecord() : nullptr;
  // The job id is passed empty because the scheduler has not been asked yet; a missing run record
  // gives empty stage run and attempt ids.
  HPCJobState planned = BuildTrackedHPCJobState(
      effective, "", d_.run_id, run != nullptr ? run->StageRunIDByID(stage_) : "",
      run != nullptr ? run->StageAttemptIDByID(stage_) : "",
      {.stage_name = stage_,
       .idempotency_key = key_,
       .submitted_at = started_at_,
       .scheduler_type = type_});
  // Cleared because no scheduler has reported on this job, so a status here would claim something
  // nobody observed.
  planned.native_status.clear();
  planned.normalized_status.clear();
  if (array) {
    planned.array_spec = array->normalized;
    planned.array_expected_count = array->cardinality;
  }
  planned.quota_reservation_ref = quota.reservation_ref;
  planned.submitted_command = command;
  // Both names are kept: the logical one appears in messages, the other is the binary the plan
  // resolved to.
  planned.submit_binary = prepared.logical_binary;
  planned.submit_resolved_binary = prepared.binary;
  planned.submit_timeout_millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(d_.backend->SubmitTimeout()).count();
  planned.submit_args = hpcjobs::SchedulerSubmitArgs(&prepared);
  return planned;
}

// Loads the script, refuses job-changing commands in it, folds directives and extra arguments into
// the spec, then checks the paths and dependencies they bring in. The result can differ from the
// named fields, which is why Judge passes it on instead of the effective job.
Result<hpc::HPCJobSpec> Submission::SchedulerReads(const hpc::HPCJobSpec& effective,
                                                   const hpc::SchedulerDriver& driver) {
  const hpc::SubmitOptionTable& table = driver.SubmitOptions();
  std::string script = effective.script;
  if (!effective.script_inline) {
    std::string path = effective.script;
    // A relative script path is taken from the call's work directory.
    if (!filepath::IsAbs(path) && !call_.workdir.empty()) {
      path = filepath::Join({call_.workdir, path});
    }
    sandbox::WorkdirDispatcher* dispatcher =
        d_.tracker != nullptr ? d_.tracker->WorkdirDispatcher().get() : nullptr;
    // A starting value that each branch below replaces with its own content or error.
    Result<std::string> read = Fail("no path");
    // A run with a dispatcher reads through it; otherwise the worker reads the file itself,
    // confined when there is a root and plainly when there is none.
    if (dispatcher != nullptr) {
      read = dispatcher->ReadFile(main_.ctx(), path);
    } else if (JobPathRules rules = PathRules(); !rules.root.empty()) {
      // The confined read: no link below the tenant's directory is followed
      // between the check and this read.
      auto rel = RelativeToRoot(rules, path);
      if (!rel) {
        read = Fail(rel.error());
      } else if (auto chunk = workdir::SecureReadWorkdirChunk(rules.root, *rel, 0, 0); !chunk) {
        // Fewer bytes than the file's size means that the read was cut short. A partial script is
        // refused, since a directive further down would go unjudged.
        read = Fail(chunk.error());
      } else if (static_cast<int64_t>(chunk->bytes.size()) < chunk->size) {
        read = Fail(fmt::format("the script is larger than {} bytes", workdir::kMaxReadChunk));
      } else {
        read = std::move(chunk->bytes);
      }
    } else {
      read = util::ReadFile(path);
    }
    if (!read) {
      return Fail(SchedErr(hpc::kInvalidJobSpec,
                           fmt::format("cannot read the job script {} to check what {} reads "
                                       "from it: {}",
                                       Quote(path), table.program, read.error().message())));
    }
    script = std::move(*read);
  }
  if (std::optional<std::string> command = hpc::ScriptJobCommand(table, script)) {
    return Fail(SchedErr(
        hpc::kInvalidJobSpec,
        fmt::format("the job script runs {}, which changes scheduler jobs; a job may not submit, "
                    "cancel or alter jobs (use submit_hpc_job / cancel_hpc_job for the task's own)",
                    Quote(*command))));
  }
  KV_ASSIGN_OR_RETURN(hpc::SchedulerView view, hpc::ReadJobAsScheduler(table, effective, script));
  // The paths of directives and extra arguments follow the named fields'
  // rule. They stay as written, so a relative one must stay inside from the
  // job's directory and from the directory the command is run in, whichever
  // the scheduler takes it against.
  if (JobPathRules rules = PathRules(); !rules.root.empty()) {
    const std::string job_dir = effective.work_dir.empty() ? call_.workdir : effective.work_dir;
    for (const hpc::NamedPath& named : view.paths) {
      // Both bases must pass. With root /t, job directory /t/a and call directory /t, the path
      // ../x is /t/x from the first but /x from the second, so it is refused.
      for (const std::string& base : {job_dir, call_.workdir}) {
        if (auto resolved = ResolveJobPath(rules, named.shown, named.value, base); !resolved) {
          return Fail(SchedErr(hpc::kInvalidJobSpec, resolved.error().message()));
        }
      }
    }
  }
  // A dependency may name the task's own jobs only: another tenant's job
  // shares the scheduler account in the shared modes.
  std::vector<std::string> own;
  // Without a tracker the list stays empty, so a dependency that names a job id is refused.
  if (d_.tracker != nullptr) {
    for (const HPCJobState& job : d_.tracker->AllJobs()) own.push_back(job.job_id);
  }
  // Cuts an id down to its leading digits, so 123[4] and 123.srv both become 123 and an array
  // element matches its parent job.
  auto leading = [](std::string_view id) {
    size_t n = 0;
    while (n < id.size() && id[n] >= '0' && id[n] <= '9') ++n;
    return id.substr(0, n);
  };
  for (const std::string& dependency : view.dependencies) {
    KV_ASSIGN_OR_RETURN(std::vector<std::string> ids, hpc::DependencyJobIDs(table, dependency));
    for (const std::string& id : ids) {
      // The test for emptiness matters: two ids that do not start with a digit would both shorten
      // to nothing and count as the same job.
      bool mine = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
        return o == id || (!leading(o).empty() && leading(o) == leading(id));
      });
      if (!mine) {
        return Fail(SchedErr(hpc::kInvalidJobSpec,
                             fmt::format("dependency {} names job {}, which is not a job of this "
                                         "task",
                                         Quote(dependency), Quote(id))));
      }
    }
  }
  return std::move(view.spec);
}

std::optional<ct::ToolResult> Submission::Review(const hpc::HPCJobSpec& effective) {
  ChildSpan review_span(main_.ctx(), "worker.submit_hpc_job.review", {tr::String("stage", stage_)});
  review::ReviewContext rc;
  rc.run_id = d_.run_id;
  rc.stage_name = stage_;
  rc.task_id = d_.task_id;
  // The reviewer gets its own constant copy, which stays valid however long the context is kept.
  rc.job_spec = std::make_shared<const hpc::HPCJobSpec>(effective);
  rc.workdir = call_.workdir;
  rc.home_dir = call_.home_dir;
  // A worker without a reviewer is treated as a review error, so the job is refused rather than
  // let through.
  Result<review::Verdict> verdict =
      d_.reviewer ? d_.reviewer(review_span.ctx(), rc)
                  : Result<review::Verdict>(Fail("no HPC reviewer configured"));
  if (!verdict) {
    review_span->SetStatus(tr::kStatusError, verdict.error().message());
    return main_.Fail("HPC review error", "HPC review error: " + verdict.error().message());
  }
  review_span->SetAttributes(
      {tr::String("verdict.decision", std::string(sandbox::DecisionText(verdict->decision))),
       tr::String("verdict.source", verdict->source)});
  // Only an explicit allow goes on; every other decision blocks the job with the reviewer's reason
  // and suggestions.
  if (verdict->decision != sandbox::Decision::kAllow) {
    return main_.Fail("blocked by reviewer", HPCReviewBlockMessage(*verdict, type_));
  }
  return std::nullopt;
}

// Runs the command once and settles the record by what came back. No result, a timeout or an
// unreadable id means unknown: the key and files stay, so an identical retry is refused as a
// duplicate. A non-zero exit means failed, and key and files are given up. Success goes on to
// Submitted.
ct::ToolResult Submission::Execute(const hpc::SubmitPlan& plan, const std::string& command,
                                   const std::string& note) {
  const std::string& binary = plan.logical_binary;
  const hpc::SchedulerDriver& driver = *d_.backend->Driver();
  ChildSpan sbatch(main_.ctx(), "worker.submit_hpc_job.sbatch",
                   {tr::TruncateAttr("sbatch.cmd", command)});
  sandbox::ExecOptions options =
      hpcjobs::SchedulerExecOptions(plan.env, d_.backend->SubmitTimeout(), call_);
  auto ran = d_.executor->RunDirect(sbatch.ctx(), command, options);

  pipeline::Run* run = d_.tracker != nullptr ? d_.tracker->RunRecord() : nullptr;
  // Saved before the outcome is judged, so the output of failed and timed-out commands is kept as
  // well. A failure to save is only logged, because it must not change the result.
  if (ran && run != nullptr) {
    if (Status st =
            runs::PersistAttemptLogs(run, stage_, "hpc-submit", ran->stdout_text, ran->stderr_text);
        !st) {
      util::logging::Root()->Warnw("persist HPC submission attempt logs failed", "run_id",
                                   d_.run_id, "stage_name", stage_, "attempt_id",
                                   run->StageAttemptIDByID(stage_), "error", st.error().message());
    }
  }

  auto mark_unknown = [&](const std::string& reason) {
    return hpcjobs::MarkSubmissionUnknown(*store_, token_, reason);
  };
  if (!ran) {
    const std::string text = ran.error().message();
    sbatch->SetStatus(tr::kStatusError, text);
    // If even the unknown state cannot be stored, the caller gets the persistence guidance instead
    // of a message claiming that it was.
    if (Status st = mark_unknown(text); !st) return Guidance("submit execution failed", st.error());
    return main_.Fail(
        "submit execution failed",
        fmt::format(
            "{} execution outcome is uncertain and was persisted as submission_unknown; do "
            "not retry automatically because the scheduler may have accepted the job: {}\n"
            "command: {}\nsynopsis: {}{}",
            binary, text, command, plan.synopsis,
            hpcjobs::HelpfulHintSuffix(driver.RenderHelpfulError(binary, "", "", -1), text)));
  }
  const sandbox::CommandResult& result = *ran;
  // Checked before the exit code, because a command cut off by a timeout or a lost context says
  // nothing reliable about whether the job was accepted.
  if (result.timed_out || sbatch.ctx().IsDone()) {
    std::string reason =
        sbatch.ctx().IsDone()
            ? fmt::format("{} result arrived after submission context was lost: {}", binary,
                          sbatch.ctx().Err()->message())
            : binary + " timed out";
    sbatch->SetStatus(tr::kStatusError, reason);
    if (Status st = mark_unknown(reason); !st)
      return Guidance("submit outcome uncertain", st.error());
    return main_.Fail("submit outcome uncertain",
                      fmt::format("{}; submission_unknown was persisted and automatic retry is "
                                  "unsafe\ncommand: {}",
                                  reason, command));
  }
  if (result.exit_code != 0) {
    sbatch->SetStatus(tr::kStatusError, fmt::format("exit {}", result.exit_code));
    // Built from the first record, so that the failed state keeps the token, key and planned job.
    HPCSubmissionState failed = record_;
    failed.state = std::string(pipeline::kSubmissionFailed);
    failed.last_error = fmt::format("{} exited with code {}: {}", binary, result.exit_code,
                                    TrimSpace(result.stderr_text));
    // The store comes first: if this fails, the key remains in place and the same job is still
    // refused as a duplicate.
    if (Status st = store_->Transition(token_, failed); !st) {
      return Guidance("submit non-zero exit", st.error());
    }
    if (d_.idempotency != nullptr) d_.idempotency->Delete(stage_, key_);
    ReportHPCSubmitFailure(d_.reporter, d_.task_id, d_.run_id, stage_,
                           record_.quota_reservation_ref, result.stderr_text);
    DropGenerated();
    return main_.Fail(
        "submit non-zero exit",
        fmt::format("{} exited with code {}\ncommand: {}\nsynopsis: {}\nstdout: {}\ndiagnostic: {}",
                    binary, result.exit_code, command, plan.synopsis, result.stdout_text,
                    driver.RenderHelpfulError(binary, result.stdout_text, result.stderr_text,
                                              result.exit_code)));
  }
  // Ended here so that the span covers the command alone and not the parsing and bookkeeping after
  // it.
  sbatch.End();
  auto job_id = driver.ExtractJobID(result.stdout_text);
  // An error and an empty id are handled alike: exit code 0 suggests that a job exists, but it
  // cannot be named.
  if (!job_id || job_id->empty()) {
    const std::string reason = job_id ? binary + " returned no job id" : job_id.error().message();
    // The result is looked at only after the report, so the unresolved submission is announced
    // even when storing its state failed.
    Status marked = mark_unknown(reason);
    Report(reason, UnresolvedSubmissionMetadata(key_, result.stdout_text));
    if (!marked) return Guidance("no job id extracted", marked.error());
    return main_.Fail(
        "no job id extracted",
        fmt::format("{} succeeded but no job id could be extracted; submission_unknown was "
                    "persisted and automatic retry is unsafe: stdout={} err={}\ncommand: {}",
                    binary, Quote(result.stdout_text), job_id ? "<nil>" : job_id.error().message(),
                    command));
  }
  return Submitted(plan, command, *job_id, result, note);
}

// Stores the id, registers the job, hands over its files, reports the snapshot and writes the
// answer, in that order.
ct::ToolResult Submission::Submitted(const hpc::SubmitPlan& plan, const std::string& command,
                                     const std::string& job_id,
                                     const sandbox::CommandResult& result,
                                     const std::string& note) {
  HPCJobState tracked = hpcjobs::RecoveredHPCJob(d_.tracker->RunRecord(), job_id, record_);
  tracked.submit_stdout = result.stdout_text;
  tracked.submit_stderr = result.stderr_text;
  tracked.submit_exit_code = 0;
  // The stored state comes before the registration. If it fails, the function returns without
  // tracking the job and without removing its files, since the job does exist.
  if (Status st = hpcjobs::PersistHPCSubmissionResult(*store_, token_, job_id); !st) {
    return Guidance("persist submitted state", st.error());
  }
  d_.tracker->RegisterJob(tracked);
  if (d_.generated_files) d_.generated_files->Adopt(job_id, generated_);
  // Emptied after the hand-over, so this object no longer counts the files as its own to remove.
  generated_.clear();

  auto observed = Time::ParseRFC3339(started_at_);
  // The tracker's version of the job is preferred, with the local one as fallback. The observation
  // time is the start of the submission, or the present if that text cannot be parsed.
  Metadata metadata = BuildHPCJobSnapshotMetadata(observed ? *observed : Time::NowUTC(),
                                                  d_.tracker->TrackedJob(job_id).value_or(tracked));
  AddSubmissionKeys(metadata, main_.ctx(), key_, plan.synopsis);
  Report("", metadata);

  main_.span().SetAttributes({tr::String("hpc.job_id", job_id)});
  main_.span().SetStatus(tr::kStatusOK, "");
  std::string text = fmt::format(
      "HPC job submitted successfully. Job ID: {}\nScheduler: {}\nSynopsis: {}\nCommand: {}\n"
      "Submit stdout: {}",
      job_id, type_, plan.synopsis, command, TrimSpace(result.stdout_text));
  // Warnings can appear on stderr even when the exit code is 0, so they are passed on, but a blank
  // stream adds no line.
  if (std::string err = TrimSpace(result.stderr_text); !err.empty())
    text += "\nSubmit stderr: " + err;
  text +=
      "\n\nNext step: if this stage needs the final scheduler state or output before "
      "continuing, call wait_hpc_job with job_id=" +
      job_id + std::string(d_.backend->Driver()->Profile().tool_texts.next_step);
  text +=
      "\n\nIMPORTANT: This job is now an expensive, externally-tracked scheduler resource. Do "
      "not cancel it unless the user explicitly asks. Even if wait_hpc_job times out, the "
      "platform keeps tracking it in the background \u2014 do NOT cancel.";
  // Present only when composing the plan rewrote something, so the caller learns that the
  // submitted script differs from the one it sent.
  if (!note.empty()) text += "\n\n[Script Rewrite] " + note;
  return ct::NewToolResultText(std::move(text));
}

}  // namespace

std::string SchedulerUserFacingTerminology(std::string_view text, std::string_view scheduler_type) {
  return hpc::profiles::InUserTerms(hpc::profiles::FindOrDefault(scheduler_type), text);
}

// Reason and suggestions are both put into the scheduler's own terms, and the suggestions heading
// is left out when there are none.
std::string HPCReviewBlockMessage(const review::Verdict& verdict, std::string_view scheduler_type) {
  std::string out = "HPC submission blocked by reviewer:\nReason: " +
                    SchedulerUserFacingTerminology(verdict.reason, scheduler_type);
  if (!verdict.suggestions.empty()) {
    out += "\nSuggestions:";
    for (const std::string& s : verdict.suggestions) {
      out += "\n  - " + SchedulerUserFacingTerminology(s, scheduler_type);
    }
  }
  return out + std::string(hpc::profiles::FindOrDefault(scheduler_type).tool_texts.review_tail);
}

ct::Tool NewSubmitHPCJobTool(SubmitHPCJobToolDeps deps) {
  // Shared by the handler and its copies, so the dependencies live as long as the tool can be
  // called. The backend pointer used for the schema comes from the same object.
  auto shared = std::make_shared<const SubmitHPCJobToolDeps>(std::move(deps));
  return NewSubmitHPCJobToolDefinition(
      shared->backend,
      [shared](const Context& ctx, const ct::Request& req) -> Result<ct::ToolResult> {
        // A new object for each request: steps leave their results in members, so reusing one
        // would carry a token or file list into the next call.
        Submission submission(*shared, ctx);
        return submission.Run(req);
      });
}

}  // namespace korvanth::worker::hpctools

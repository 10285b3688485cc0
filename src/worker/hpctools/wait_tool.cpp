/*
 * Runs the wait_hpc_job tool, which holds one tool call open and polls until a job is terminal,
 * the wait runs out or the context ends. NewWaitHPCJobTool bundles the tracker, syncer and job
 * files for the handler, and Handle checks the arguments before entering the loop. SyncAll reports
 * only success or failure to the loop; job state is read back from the tracker, so the syncer must
 * be one that updates that same tracker.
 */
#include "worker/hpctools/wait_tool.h"

#include <fmt/format.h>

#include "core/tracing/tracing.h"
#include "hpc/profiles/profiles.h"
#include "util/text.h"

namespace korvanth::worker::hpctools {

namespace {

namespace ct = core::tools;
namespace tr = core::tracing;
using pipeline::HPCJobState;

// Both defaults are also spelled out as 5s and 2m in the parameter descriptions below, so change
// them together.
constexpr Duration kDefaultInterval = std::chrono::seconds(5);
constexpr Duration kDefaultMaxTimeout = std::chrono::minutes(2);

constexpr const char* kThirdParagraph =
    "If the job is still queued or running when max_timeout is reached, this tool returns the "
    "latest non-terminal status with guidance to stop waiting in the current turn and let the "
    "platform keep tracking the pipeline.";

// The tracker and syncer are borrowed and must outlive the tool; files is shared. Each of the
// three may be null.
struct WaitDeps {
  hpcjobs::HPCJobTracker* tracker;
  pipeline::HPCSyncer* syncer;
  std::shared_ptr<GeneratedJobFiles> files;
};

// Ends the span on every return path of Handle. Copying is deleted because a second guard would
// end the same span twice.
class SpanGuard {
 public:
  explicit SpanGuard(std::shared_ptr<tr::Span> span) : span_(std::move(span)) {}
  ~SpanGuard() { span_->End(); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  tr::Span* operator->() { return span_.get(); }

 private:
  std::shared_ptr<tr::Span> span_;
};

// Bad input and missing dependencies come back as tool error results, while cancellation is
// returned as a failed Result. A timeout gives an ordinary text result, although its span is
// marked as an error.
Result<ct::ToolResult> Handle(const WaitDeps& d, const Context& parent, const ct::Request& req) {
  auto [ctx, raw_span] = tr::Start(parent, "worker.wait_hpc_job");
  SpanGuard span(raw_span);
  auto error = [&span](std::string_view why, std::string text) {
    span->SetStatus(tr::kStatusError, why);
    return ct::NewToolResultError(std::move(text));
  };
  const nlohmann::json& args = req.arguments;
  std::string job_id;
  if (args.is_object()) {
    auto it = args.find("job_id");
    // A job_id that is not a string stays empty here and is reported just like a missing one.
    if (it != args.end() && it->is_string()) job_id = TrimSpace(it->get<std::string>());
  }
  if (job_id.empty()) return error("job_id required", "job_id is required");
  span->SetAttributes({tr::String("hpc.job_id", job_id)});
  if (d.tracker == nullptr || d.syncer == nullptr) {
    return error("tracker unavailable", "HPC job tracker is unavailable");
  }
  if (!d.tracker->Has(job_id)) {
    return error("job not tracked",
                 fmt::format("HPC job {} is not tracked by this pipeline run", job_id));
  }
  auto interval = ParseWorkerToolDuration(args, "interval", kDefaultInterval);
  if (!interval) return error(interval.error().message(), interval.error().message());
  auto max_timeout = ParseWorkerToolDuration(args, "max_timeout", kDefaultMaxTimeout);
  if (!max_timeout) return error(max_timeout.error().message(), max_timeout.error().message());
  span->SetAttributes({tr::String("interval", FormatDuration(*interval)),
                       tr::String("max_timeout", FormatDuration(*max_timeout))});
  const Clock& clock = ctx.clock();
  // Fixed once, before the first sync, so time spent inside SyncAll counts against max_timeout.
  const SteadyClock::time_point deadline = clock.Now() + *max_timeout;
  // Holds the most recent sync failure; a later successful sync does not clear it.
  std::optional<Error> last_sync_error;

  // Gives nullopt both for a running job and for one the tracker no longer holds, so either keeps
  // the loop polling until the deadline.
  auto terminal = [&]() -> std::optional<HPCJobState> {
    auto job = d.tracker->TrackedJob(job_id);
    if (job && d.tracker->IsJobTerminal(*job)) return job;
    return std::nullopt;
  };
  auto finish = [&](const HPCJobState& job) -> Result<ct::ToolResult> {
    if (d.files) d.files->Release(ctx, job_id);
    span->SetAttributes({tr::String("final_status", job.normalized_status)});
    span->SetStatus(tr::kStatusOK, "");
    return ct::NewToolResultText(FormatWaitHPCJobTerminal(job));
  };
  // Dereferences ctx.Err(), so call it only once the context is known to be done.
  auto cancelled = [&]() -> Result<ct::ToolResult> {
    Error err = *ctx.Err();
    span->SetStatus(tr::kStatusError, err.message());
    return Fail(err);
  };
  // If the tracker has lost the job, the text is built from a state holding only the job id, and
  // its status reads "unknown".
  auto non_terminal = [&](std::string_view why) -> Result<ct::ToolResult> {
    span->SetStatus(tr::kStatusError, why);
    HPCJobState job;
    job.job_id = job_id;
    job = d.tracker->TrackedJob(job_id).value_or(job);
    return ct::NewToolResultText(FormatWaitHPCJobNonTerminal(*max_timeout, last_sync_error, job));
  };

  // With interval 5s, max_timeout 12s and instant syncs, rounds run at 0, 5, 10 and 12 seconds;
  // the last pause is cut to 2 seconds and the round at 12 returns the timeout text.
  for (;;) {
    // A job already terminal in the tracker is answered without a sync.
    if (auto job = terminal()) return finish(*job);
    // A failed sync does not end the wait; the next round tries again.
    if (auto synced = d.syncer->SyncAll(ctx); !synced) last_sync_error = synced.error();
    // Checked before cancellation and the deadline, so an end found by this sync is reported even
    // if time has just run out.
    if (auto job = terminal()) return finish(*job);
    if (ctx.IsDone()) return cancelled();
    const SteadyClock::time_point now = clock.Now();
    if (now >= deadline) return non_terminal("poll timeout");
    // The pause is cut to what is left of the wait, and ends with the call.
    const SteadyClock::time_point wake = std::min(now + *interval, deadline);
    if (ctx.WaitDone(wake)) return cancelled();
  }
}

}  // namespace

// A missing, non-string or blank value gives the fallback, so a JSON number such as 30 is ignored
// without an error. Malformed text is an error that names the key.
Result<Duration> ParseWorkerToolDuration(const nlohmann::json& arguments, const std::string& key,
                                         Duration fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return fallback;
  std::string text = TrimSpace(it->get<std::string>());
  if (text.empty()) return fallback;
  auto parsed = ParseDuration(text);
  if (!parsed) return Fail(fmt::format("invalid {}: {}", key, parsed.error().message()));
  // A zero interval would make the polling loop run without pausing.
  if (*parsed <= Duration::zero())
    return Fail(fmt::format("invalid {}: must be greater than zero", key));
  return *parsed;
}

// Does nothing for null files or a job that is not terminal, so callers need not test either
// first.
void ReleaseEndedJobFiles(GeneratedJobFiles* files, const Context& ctx,
                          const hpcjobs::HPCJobTracker& tracker, const HPCJobState& job) {
  if (files != nullptr && tracker.IsJobTerminal(job)) files->Release(ctx, job.job_id);
}

std::string FormatWaitHPCJobTerminal(const HPCJobState& job) {
  return fmt::format("HPC job {} reached terminal state: native_status={} normalized_status={}.",
                     job.job_id, job.native_status,
                     job.normalized_status.empty() ? "unknown" : job.normalized_status);
}

// The waited value is printed as given; Handle passes the configured max_timeout, not a measured
// time.
std::string FormatWaitHPCJobNonTerminal(Duration waited,
                                        const std::optional<Error>& last_sync_error,
                                        const HPCJobState& job) {
  std::string text = fmt::format(
      "HPC job {} is still {} after waiting {}: native_status={}. The scheduler will continue "
      "running it. You can move on to other work; the platform will record the final state. Do "
      "NOT cancel this job \u2014 cancel only if the user explicitly requests it.",
      job.job_id, job.normalized_status.empty() ? "unknown" : job.normalized_status,
      FormatDuration(waited), job.native_status);
  if (last_sync_error)
    text += fmt::format(" Last scheduler sync error: {}.", last_sync_error->message());
  return text;
}

ct::Tool NewWaitHPCJobTool(hpcjobs::HPCJobTracker* tracker, pipeline::HPCSyncer* syncer,
                           std::shared_ptr<GeneratedJobFiles> generated_files) {
  const hpc::SchedulerToolTexts& text =
      hpc::profiles::Of(tracker != nullptr ? tracker->Backend() : nullptr).tool_texts;
  // The handler captures this shared pointer, so the bundle lives as long as any copy of the
  // handler.
  auto deps =
      std::make_shared<const WaitDeps>(WaitDeps{tracker, syncer, std::move(generated_files)});
  return ct::NewTool(
      "wait_hpc_job",
      ct::ToolTraits(ct::Effect::kReadOnly, ct::Evidence::kNone, ct::Program::kBatchJob,
                     ct::Progress::kArguments),
      ct::WithDescription(
          fmt::format("{}\n\n{}\n\n{}", text.wait_first, text.wait_second, kThirdParagraph)),
      ct::WithString("job_id", ct::Required(), ct::Description(std::string(text.job_id))),
      ct::WithString("interval",
                     ct::Description("Delay between scheduler status checks. Default is 5s."),
                     ct::DefaultString(FormatDuration(kDefaultInterval))),
      ct::WithString("max_timeout",
                     ct::Description("Maximum total wait time before returning the latest "
                                     "non-terminal status. Default is 2m."),
                     ct::DefaultString(FormatDuration(kDefaultMaxTimeout))),
      ct::WithToolHandler(
          [deps](const Context& ctx, const ct::Request& req) { return Handle(*deps, ctx, req); }));
}

}  // namespace korvanth::worker::hpctools

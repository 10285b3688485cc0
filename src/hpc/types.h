// The vocabulary shared by everything that talks to a batch scheduler: the
// scheduler type, the normalised job statuses, the typed scheduler error, the
// health record, and the plans through which a driver describes the command
// lines to run. All records are plain values owned by whoever holds them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::hpc {

using StringMap = std::map<std::string, std::string>;

// A scheduler type: "slurm", "lsf", "pbs" or "sge" when valid; any other text
// is carried as it is and refused by whoever needs a valid one.
using SchedulerType = std::string;
inline constexpr std::string_view kSchedulerSlurm = "slurm";
inline constexpr std::string_view kSchedulerLSF = "lsf";
inline constexpr std::string_view kSchedulerPBS = "pbs";
inline constexpr std::string_view kSchedulerSGE = "sge";

// Blanks, tabs and line feeds (those three only) removed from both ends, then
// ASCII A-Z lower-cased; every other byte kept. No default, no validity check.
SchedulerType NormalizeSchedulerType(std::string_view text);

// The normalised job statuses; the empty text is "not mapped".
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// The native status a job is recorded with between its submission and the
// scheduler's first word on it, whatever the scheduler.
inline constexpr std::string_view kNativeSubmitted = "SUBMITTED";

// True exactly for "completed", "failed" and "cancelled", compared as given.
bool IsCanonicalTerminal(std::string_view status);

// The kinds of SchedulerError.
using SchedulerErrorKind = std::string;
inline constexpr std::string_view kInvalidConfig = "invalid_config";
inline constexpr std::string_view kInvalidJobSpec = "invalid_job_spec";
inline constexpr std::string_view kSchedulerUnavailable = "scheduler_unavailable";
inline constexpr std::string_view kPreflightFailed = "preflight_failed";
inline constexpr std::string_view kQueueNotFound = "queue_not_found";
inline constexpr std::string_view kJobNotFound = "job_not_found";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kResourceRejected = "resource_rejected";
inline constexpr std::string_view kUnsupportedFeature = "unsupported_feature";
inline constexpr std::string_view kQueryUnresolved = "query_unresolved";
inline constexpr std::string_view kCancelFailed = "cancel_failed";

// A classified scheduler failure. It travels inside an Error as its detail
// (ToError), so a wrapping error still yields it through AsSchedulerError.
struct SchedulerError {
  SchedulerErrorKind kind{};
  bool retryable = false;
  std::string message{};

  // The message when not empty, else the kind.
  std::string Text() const;
  // An Error whose text is Text() and whose detail is this record.
  Error ToError() const;
};

// "<nil>" for no record, else err->Text().
std::string SchedulerErrorText(const SchedulerError* err);
// An Error carrying a new SchedulerError.
Error NewSchedulerError(std::string_view kind, bool retryable, std::string message);
// The SchedulerError the error or any of its causes carries, or null.
const SchedulerError* AsSchedulerError(const Error& err);

// The one error every driver's ExtractJobID returns when the submit output
// names no job.
inline constexpr ErrorKind kErrJobIDNotFound{"job id not found in submit stdout"};

struct SchedulerCapabilities {
  bool arrays = false;
  bool dependencies = false;
  bool gpus = false;
  bool application_profile = false;
  bool service_class = false;
  bool reservation = false;
  bool submission_reconciliation = false;
};

struct SchedulerRuntimeConfig {
  std::string bin_path{};  // absolute and clean, or empty for the search path
  std::optional<StringMap> env{};
  std::optional<StringMap> defaults{};
};

struct SchedulerTimeouts {
  Duration command{0};  // submit, cancel and executable checks
  Duration query{0};    // status queries and preflight commands
};

struct JobRef {
  std::string id{};
  std::string array_spec{};  // empty for a single job
  int64_t array_expected_count = 0;
};

struct JobState {
  std::string job_id{};
  std::string native_status{};  // as printed; empty when only metadata was seen
  StringMap metadata{};
  // Authoritative: no further query step is needed. When false, a terminal
  // native status is not applied.
  bool observation_complete = false;
};

inline constexpr std::string_view kDeliveryPositional = "positional";
inline constexpr std::string_view kDeliveryWrapArg = "wrap_arg";
inline constexpr std::string_view kDeliveryStdinRedirect = "stdin_redirect";
inline constexpr std::string_view kDeliveryHeredoc = "heredoc";

struct ScriptDelivery {
  std::string mode{};
  std::string path{};
  std::string content{};
  std::string marker{};
};

// How a submit plan hands over a job's script: inline text as a
// here-document ended by `marker`, else the file `script` names by
// `file_mode` (positional or a standard-input redirect).
inline ScriptDelivery DeliverScript(bool script_inline, const std::string& script,
                                    std::string_view file_mode, std::string_view marker) {
  if (script_inline) {
    return {.mode = std::string(kDeliveryHeredoc),
            .path = "",
            .content = script,
            .marker = std::string(marker)};
  }
  return {.mode = std::string(file_mode), .path = script};
}

struct SubmitPlan {
  std::string logical_binary{};     // after preparation: the checked bare name
  std::string binary{};             // after preparation: the resolved program
  std::vector<std::string> args{};  // unquoted
  ScriptDelivery script{};
  std::optional<StringMap> env{};
  std::string synopsis{};
};

struct QueryCommand {
  std::string logical_binary{};
  std::string binary{};
  std::vector<std::string> args{};  // unquoted
  std::vector<JobRef> refs{};
  std::optional<StringMap> env{};
};

struct QueryStep {
  std::vector<QueryCommand> commands{};
  std::string purpose{};  // "primary", "fallback:<reason>", or a preflight purpose
};

struct QueryPlan {
  std::vector<QueryStep> steps{};
};

// Unlike the other plans, the arguments are already shell-quoted.
struct CancelPlan {
  std::string logical_binary{};
  std::string binary{};
  std::vector<std::string> args{};
  std::optional<StringMap> env{};
  std::string synopsis{};
};

struct PreflightPlan {
  std::vector<std::string> executables{};  // bare names
  std::vector<QueryStep> steps{};
};

struct PreflightEvidence {
  std::string purpose{};
  std::string version{};
  int64_t major = 0;
  int64_t minor = 0;
  std::string cluster{};
  std::vector<std::string> queues{};
  std::string warning{};
};

struct SubmissionRef {
  std::string token{};
  std::string effective_job_name{};
  Time started_at{};
};

struct SubmissionMatch {
  std::string job_id{};
  std::string job_name{};
  Time submitted_at{};
  bool is_array = false;
};

inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthDegraded = "degraded";
inline constexpr std::string_view kHealthFatal = "fatal";

// Always handed out as a copy that owns its error.
struct BackendHealth {
  std::string state{};
  Time checked_at{};
  std::string version{};
  std::string warning{};
  std::optional<SchedulerError> err{};
};

struct CommandResult {
  std::string stdout_text{};
  std::string stderr_text{};
  int64_t exit_code = 0;
  bool timed_out = false;
};

// The audit record of one executed status-query command.
struct QuerySnapshot {
  Time at{};
  std::string step{};  // "<purpose>:<n>/<count>"
  std::string command{};
  std::string logical_binary{};
  std::string resolved_binary{};
  std::vector<std::string> args{};
  int64_t timeout_millis = 0;
  std::string stdout_text{};
  std::string stderr_text{};
  int64_t exit_code = 0;
};

}  // namespace korvanth::hpc

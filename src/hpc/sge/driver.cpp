/*
 * Translates between the portable job model and Grid Engine's command-line programs. It runs
 * nothing itself: it builds plans for qsub and qdel, and reads job ids, statuses and error kinds
 * out of text that others collected. The free functions hold the parsing and argument rules, and
 * the Driver methods turn their failures into typed scheduler errors. ApplyDefaults has to come
 * before SubmitPlan when a parallel environment is configured, because it stores that name in the
 * spec's runtime_options, where SubmitPlan looks for it. The tables at the end describe qsub's
 * options for code that reads them.
 */
#include "hpc/sge/driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "hpc/drivertext.h"
#include "shellcmd/quote.h"
#include "util/text.h"

namespace korvanth::hpc::sge {
namespace {

// The same key is used in the configured defaults and in a spec's runtime_options; ApplyDefaults
// copies from the first to the second.
constexpr std::string_view kParallelEnvironment = "parallel_environment";
constexpr std::string_view kReconcileUnsupported =
    "SGE submission reconciliation is not implemented";

// Texts of a qmaster that cannot be reached; they start with "error:" but
// say nothing about the job.
constexpr std::array<std::string_view, 6> kOutagePhrases = {
    "commlib error",  "unable to contact qmaster", "unable to send message to qmaster",
    "cannot connect", "communication error",       "connection refused"};

// Slots per node are ntasks_per_node, else cpus_per_task, else 1, multiplied by the node count,
// which counts as 1 when unset. Three nodes with 4 tasks each give 12, and two nodes with nothing
// else give 2. A result of 0 means the job asked for no size at all, which the synopsis then
// leaves out.
int64_t TotalSlots(const HPCJobSpec& spec) {
  if (spec.nodes <= 0 && spec.ntasks_per_node <= 0 && spec.cpus_per_task <= 0) return 0;
  int64_t per_node = spec.ntasks_per_node > 0 ? spec.ntasks_per_node
                     : spec.cpus_per_task > 0 ? spec.cpus_per_task
                                              : 1;
  return per_node * (spec.nodes > 0 ? spec.nodes : 1);
}

// A one-line summary for people, not something that is parsed. A job in queue "long" with 90
// minutes gives "SGE submit: queue=long, walltime=1:30"; unset parts are left out.
std::string BuildSubmitSynopsis(const HPCJobSpec& spec) {
  std::vector<std::string> parts;
  if (std::string q = spec.EffectiveQueue(); !q.empty()) parts.push_back("queue=" + q);
  if (int64_t slots = TotalSlots(spec); slots >= 1) parts.push_back(fmt::format("slots={}", slots));
  if (spec.gpus > 0) parts.push_back(fmt::format("gpus={}", spec.gpus));
  if (spec.walltime_minutes > 0) {
    parts.push_back(
        fmt::format("walltime={}:{:02}", spec.walltime_minutes / 60, spec.walltime_minutes % 60));
  }
  if (parts.empty()) return "SGE submit";
  return fmt::format("SGE submit: {}", fmt::join(parts, ", "));
}

// Reads back what ApplyDefaults stored. An empty result means none is set, which BuildSubmitArgs
// refuses for jobs of more than one slot.
std::string ParallelEnvironmentFromDefaults(const HPCJobSpec& spec) {
  auto it = spec.runtime_options.find(std::string(kParallelEnvironment));
  return it == spec.runtime_options.end() ? "" : TrimSpace(it->second);
}

Error Unsupported(std::string message) { return UnsupportedFeature(std::move(message)).ToError(); }

}  // namespace

// --- free functions ----------------------------------------------------------

Status ValidateSGEJobID(std::string_view id) {
  // Splits at the first dot into job and task, so "12" and "12.3" pass. In "12.3.4" the task part
  // would be "3.4", which is not a decimal number, and the id is refused.
  size_t dot = id.find('.');
  std::string_view base = id.substr(0, dot);
  std::string_view task = dot == std::string_view::npos ? "" : id.substr(dot + 1);
  if (IsPositiveDecimal(base) && (task.empty() || IsPositiveDecimal(task))) return {};
  return Fail(
      Error(kErrInvalidSGEJobID, fmt::format("{} {}", kErrInvalidSGEJobID.text, Quote(id))));
}

Result<std::string> ExtractJobID(std::string_view stdout_text) {
  for (std::string_view line : SplitLines(stdout_text)) {
    // Lowering ASCII letters keeps the length, so a position found in the lowered copy is also
    // valid in the original line, from which the id is taken.
    const std::string lower = LowerASCII(line);
    for (std::string_view phrase : {"your job-array ", "your job "}) {
      size_t at = lower.find(phrase);
      if (at == std::string::npos) continue;
      std::vector<std::string> fields = Fields(line.substr(at + phrase.size()));
      if (fields.empty()) continue;
      const std::string& field = fields.front();
      // An array answer such as "Your job-array 12.1-3:1 (...)" has "12.1-3:1" as its first field;
      // cutting at the dot leaves the job id "12". A plain job's field has no dot and is kept
      // whole.
      std::string base = field.substr(0, field.find('.'));
      // Once a phrase has matched, a bad id is an error at once. Later lines are not tried, as an
      // id picked up there might belong to something else.
      if (Status st = ValidateSGEJobID(base); !st) {
        return Fail(Errorf("malformed SGE job ID {}: {}", Quote(field), st.error()));
      }
      return base;
    }
  }
  return Fail(kErrJobIDNotFound);
}

namespace {

// An empty `normalized` means the native status has no known counterpart; `terminal` is still
// meaningful then.
struct Mapped {
  std::string_view normalized;
  bool terminal = false;
};

// Understands two forms. "F:" followed by an exit status describes a finished job: "F:0" is
// completed and "F:137" failed. Anything else is looked up as a qstat state code.
Mapped MapStatus(std::string_view native_status) {
  const std::string s = TrimSpace(native_status);
  if (LowerASCII(s).starts_with("f:")) {
    std::optional<int64_t> code = ParseDecimalInt(TrimSpace(std::string_view(s).substr(2)));
    // The prefix alone proves that the job has ended, so an unreadable exit status stays terminal
    // but gets no normalized name.
    if (!code) return {"", true};
    return {*code == 0 ? kStatusCompleted : kStatusFailed, true};
  }
  struct Row {
    std::initializer_list<std::string_view> codes;
    Mapped mapped;
  };
  // The codes are compared with their case, which matters: "t" is queued while "T" is paused. Just
  // the "F:" prefix above ignores case.
  static const Row kRows[] = {
      {{"qw", "hqw", "t", "Rq"}, {kStatusQueued, false}},
      {{"r", "R"}, {kStatusRunning, false}},
      {{"s", "S", "T", "h", "hr", "hR", "hs"}, {kStatusPaused, false}},
      {{"d", "dr", "ds", "dt"}, {kStatusCancelled, true}},
      {{"E", "Eqw"}, {kStatusFailed, true}},
  };
  for (const Row& row : kRows) {
    if (std::find(row.codes.begin(), row.codes.end(), s) != row.codes.end()) return row.mapped;
  }
  // An unknown code counts as not terminal, so a job is not taken as finished on a status nobody
  // recognises.
  return {"", false};
}

}  // namespace

// NormalizeStatus and IsTerminal read the same mapping, so the name and the terminal flag cannot
// drift apart when a code is added.
std::string NormalizeStatus(std::string_view native_status) {
  return std::string(MapStatus(native_status).normalized);
}

bool IsTerminal(std::string_view native_status) { return MapStatus(native_status).terminal; }

// Groups are separated by commas, and ids within a group by colons: "afterok:12:13,afterany:14"
// becomes "12,13,14". The operator is checked against the three accepted names but does not appear
// in the result. Blank input gives empty text, for which BuildSubmitArgs writes no option.
Result<std::string> TranslateDependency(std::string_view expression) {
  std::string trimmed = TrimSpace(expression);
  if (trimmed.empty()) return std::string();
  std::vector<std::string> ids;
  for (std::string_view raw_group : Split(trimmed, ',')) {
    std::string group = TrimSpace(raw_group);
    size_t colon = group.find(':');
    std::string_view rest =
        colon == std::string::npos ? std::string_view() : std::string_view(group).substr(colon + 1);
    if (colon == std::string::npos || TrimSpace(rest).empty()) {
      return Fail(
          fmt::format("dependency group {} must contain an operator and job IDs", Quote(group)));
    }
    std::string_view raw_op = std::string_view(group).substr(0, colon);
    std::string op = LowerASCII(TrimSpace(raw_op));
    if (op != "afterok" && op != "afterany" && op != "afterall") {
      return Fail(fmt::format("unsupported dependency operator {}", Quote(raw_op)));
    }
    // An empty piece, as in "afterok:12::13", is not skipped: it fails as an invalid id, and so
    // does the whole expression.
    for (std::string_view piece : Split(rest, ':')) {
      std::string id = TrimSpace(piece);
      if (Status st = ValidateSGEJobID(id); !st) {
        return Fail(Errorf("dependency group {} contains invalid job ID {}: {}", Quote(group),
                           Quote(id), st.error()));
      }
      ids.push_back(std::move(id));
    }
  }
  return fmt::format("{}", fmt::join(ids, ","));
}

Result<HPCArrayExpression> ParseSGEArraySpec(std::string_view expression) {
  return ParseHPCArrayExpression(expression, kMaxArrayCardinality);
}

// Writes an option for each field that is set, in a fixed order, with values unquoted: whoever
// builds the shell line has to quote them. The script is not among the arguments. Failures are
// plain messages, which SubmitPlan turns into an invalid job spec.
Result<std::vector<std::string>> BuildSubmitArgs(const HPCJobSpec* spec,
                                                 std::string_view parallel_environment) {
  if (spec == nullptr) return Fail("job spec is required");
  std::vector<std::string> args;
  auto add = [&args](std::string_view option, std::string value) {
    args.emplace_back(option);
    args.push_back(std::move(value));
  };
  if (std::string q = spec->EffectiveQueue(); !q.empty()) add("-q", q);
  if (!spec->job_name.empty()) add("-N", spec->job_name);
  if (!spec->output_path.empty()) add("-o", spec->output_path);
  if (!spec->error_path.empty()) add("-e", spec->error_path);
  if (!spec->account.empty()) add("-A", spec->account);
  if (spec->walltime_minutes > 0) {
    // Minutes become a clock value with seconds fixed at 00, so 90 gives "h_rt=01:30:00".
    add("-l", fmt::format("h_rt={:02}:{:02}:00", spec->walltime_minutes / 60,
                          spec->walltime_minutes % 60));
  }
  if (!TrimSpace(spec->memory).empty()) add("-l", "h_vmem=" + spec->memory);
  // A single slot needs no parallel environment, so -pe is written from two slots up. Refusing
  // here reports the missing setting before qsub is ever called. The option takes two values, the
  // name and the count, which is why the one-value helper is not used.
  if (int64_t slots = TotalSlots(*spec); slots > 1) {
    if (TrimSpace(parallel_environment).empty()) {
      return Fail("multi-slot SGE jobs require a configured parallel_environment");
    }
    args.emplace_back("-pe");
    args.emplace_back(parallel_environment);
    args.push_back(std::to_string(slots));
  }
  if (spec->gpus > 0) add("-l", fmt::format("gpu={}", spec->gpus));
  // The dependency is translated even when it is blank; a bad one ends the build with the
  // translator's own message.
  KV_ASSIGN_OR_RETURN(std::string hold, TranslateDependency(spec->dependency));
  if (!hold.empty()) add("-hold_jid", hold);
  if (!spec->array.empty()) {
    auto parsed = ParseSGEArraySpec(spec->array);
    if (!parsed) return Fail(Error::Wrap("invalid SGE array expression", parsed.error()));
    add("-t", parsed->concurrency_limit > 0
                  ? fmt::format("{}%{}", parsed->normalized, parsed->concurrency_limit)
                  : parsed->normalized);
  }
  return args;
}

// --- driver ------------------------------------------------------------------

std::shared_ptr<const Driver> New() { return std::make_shared<const Driver>(); }

// ExtractJobID and ClassifyError search for English phrases, so the programs must not answer in
// the user's language. The submit and cancel plans carry the same environment.
std::optional<StringMap> Driver::AdapterEnv() const { return CLocaleEnv(); }

// These flags have to agree with the rest of the driver. Reconciliation is declared off, and the
// two methods for it below return an unsupported-feature error.
SchedulerCapabilities Driver::Capabilities() const {
  return SchedulerCapabilities{.arrays = true,
                               .dependencies = true,
                               .gpus = true,
                               .application_profile = false,
                               .service_class = false,
                               .reservation = false,
                               .submission_reconciliation = false};
}

Status Driver::ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const {
  return CheckDefaultKeys(runtime, {"queue", "account", kParallelEnvironment}, "SGE");
}

// Fills gaps in the spec in place. The configuration is checked first, so an unsupported key
// leaves the spec untouched. Queue aliases are validated before EffectiveQueue is used to decide
// whether the job already names a queue.
Status Driver::ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const {
  KV_RETURN_IF_ERROR(ValidateRuntimeConfig(runtime));
  if (Status st = spec.ValidateQueueAliases(); !st)
    return Fail(InvalidJobSpec(st.error().message()));
  if (spec.EffectiveQueue().empty()) spec.queue = TrimmedDefault(runtime, "queue");
  if (TrimSpace(spec.account).empty()) spec.account = TrimmedDefault(runtime, "account");
  // Unlike queue and account, which give way to the job's own values, a configured parallel
  // environment replaces one already in runtime_options. Without a configured one, the entry stays
  // as it is.
  if (std::string pe = TrimmedDefault(runtime, kParallelEnvironment); !pe.empty()) {
    spec.runtime_options[std::string(kParallelEnvironment)] = pe;
  }
  return {};
}

// The marker passed here is the one SubmitPlan delivers the script with; the two must stay the
// same for the check to apply to what is sent.
Status Driver::Validate(const HPCJobSpec& spec) const {
  return ValidatePortableJobSpec(spec, kSchedulerSGE, "SGE", kHeredocMarker);
}

// Checks for null before Validate dereferences the spec. The plan names a bare "qsub"; putting the
// configured directory in front is left to the backend's PrepareSubmit.
Result<hpc::SubmitPlan> Driver::SubmitPlan(const HPCJobSpec* spec,
                                           const sandbox::ExecutionContext&) const {
  if (spec == nullptr) return Fail(InvalidJobSpec("job spec is required"));
  KV_RETURN_IF_ERROR(Validate(*spec));
  auto args = BuildSubmitArgs(spec, ParallelEnvironmentFromDefaults(*spec));
  if (!args) return Fail(InvalidJobSpec(args.error().message()));
  hpc::SubmitPlan plan;
  plan.logical_binary = "qsub";
  plan.binary = "qsub";
  plan.args = std::move(*args);
  plan.env = CLocaleEnv();
  plan.synopsis = BuildSubmitSynopsis(*spec);
  // An inline script travels as a here-document after the command, a script file as a positional
  // path.
  plan.script =
      DeliverScript(spec->script_inline, spec->script, kDeliveryPositional, kHeredocMarker);
  return plan;
}

// Each id is validated before it is added, and one bad id fails the whole plan, so no partial
// cancel goes out. The arguments leave here already quoted for the shell, unlike those of
// SubmitPlan, and must not be quoted again.
Result<hpc::CancelPlan> Driver::CancelPlan(const std::vector<std::string>& job_ids) const {
  hpc::CancelPlan plan{.logical_binary = "qdel", .binary = "qdel", .env = CLocaleEnv()};
  for (const std::string& id : job_ids) {
    KV_RETURN_IF_ERROR(ValidateSGEJobID(id));
    plan.args.push_back(shellcmd::QuoteArg(id));
  }
  plan.synopsis = fmt::format("cancel {} SGE job(s)", job_ids.size());
  return plan;
}

SchedulerError Driver::ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                                     std::string_view stderr_text, int64_t exit_code) const {
  struct Row {
    std::vector<std::string_view> phrases;
    std::string_view kind;
    bool retryable;
  };
  // The first matching row wins, so the order is part of the result. "error: commlib error"
  // contains both an outage phrase and the "error:" of the last row; tested the other way round, a
  // passing outage would be reported as a bad job and not retried. A new specific phrase belongs
  // above the general last row.
  static const Row kRows[] = {
      {{kOutagePhrases.begin(), kOutagePhrases.end()}, kSchedulerUnavailable, true},
      {{"unknown queue", "queue does not exist", "queue not found"}, kQueueNotFound, false},
      {{"unknown job", "job does not exist", "job is not"}, kJobNotFound, false},
      {{"denied", "not authorized", "not permitted"}, kPermissionDenied, false},
      {{"resource", "cannot satisfy", "insufficient", "not available"}, kResourceRejected, false},
      {{"invalid", "illegal", "argument", "error:"}, kInvalidJobSpec, false},
  };
  std::string text = LowerCombinedOutput(stdout_text, stderr_text);
  std::string message = RenderHelpfulError(logical_binary, stdout_text, stderr_text, exit_code);
  for (const Row& row : kRows) {
    if (ContainsAny(text, row.phrases)) return {std::string(row.kind), row.retryable, message};
  }
  // Text that matches no row is treated as a retryable outage, since nothing in it blames the job.
  return {std::string(kSchedulerUnavailable), true, std::move(message)};
}

std::string Driver::RenderHelpfulError(std::string_view logical_binary,
                                       std::string_view stdout_text, std::string_view stderr_text,
                                       int64_t exit_code) const {
  std::string out = CommandDiagnostic(logical_binary, stdout_text, stderr_text, exit_code);
  std::string text = LowerCombinedOutput(stdout_text, stderr_text);
  // Adds at most one hint, for the first group that matches. The phrases are searched in lowered
  // text, so any new one must be written in lower case.
  if (ContainsAny(text, {"unknown queue", "queue does not exist"})) {
    out += "\nHint: verify the SGE queue name with 'qconf -sql'.";
  } else if (ContainsAny(text, {"unknown job", "job does not exist"})) {
    out += "\nHint: the SGE job ID does not exist or is no longer retained.";
  } else if (ContainsAny(text, kOutagePhrases)) {
    out +=
        "\nHint: the SGE qmaster is unavailable or this host is not configured as an SGE "
        "client.";
  }
  return out;
}

// No output is examined: the result carries an empty parse together with an unsupported-feature
// error.
PreflightParse Driver::ParsePreflightOutput(std::string_view, std::string_view, std::string_view,
                                            int64_t, const SchedulerRuntimeConfig&) const {
  return PreflightParse{{}, UnsupportedFeature("SGE preflight is not implemented")};
}

Result<std::vector<SubmissionMatch>> Driver::ParseSubmissionMatches(std::string_view,
                                                                    std::string_view,
                                                                    const SubmissionRef&) const {
  return Fail(Unsupported(std::string(kReconcileUnsupported)));
}

Result<hpc::QueryPlan> Driver::ReconcileSubmissionPlan(const SubmissionRef&) const {
  return Fail(Unsupported(std::string(kReconcileUnsupported)));
}

}  // namespace korvanth::hpc::sge

namespace korvanth::hpc::sge {
namespace {

using M = OptionMeaning;

// Keys recognised inside a -l list. They include "h_rt" and "gpu", the forms BuildSubmitArgs
// writes, along with other spellings a user's script may contain.
constexpr ListKey kResources[] = {
    {"h_rt", M::kWalltime}, {"s_rt", M::kWalltime}, {"gpu", M::kGpus},
    {"gpus", M::kGpus},     {"q", M::kQueue},       {"qname", M::kQueue},
};

// The number after the meaning says how many words the option takes, one where it is omitted: "pe"
// takes a name and a slot count, while "V" and "cwd" take none. A wrong count would make the
// reader mistake a value for the next option.
constexpr OptionRow kShort[] = {
    {"q", M::kQueue},
    {"masterq", M::kQueue},
    {"l", M::kList, 1, kResources, true},
    {"pe", M::kSlots, 2},
    {"t", M::kArray},
    {"hold_jid", M::kDependency},
    {"hold_jid_ad", M::kDependency},
    {"C", M::kRefused},  // another directive prefix
    {"A", M::kFree},
    {"P", M::kFree},
    {"N", M::kFree},
    {"o", M::kPath},
    {"e", M::kPath},
    {"i", M::kPath},
    {"j", M::kFree},
    {"m", M::kFree},
    {"M", M::kFree},
    {"S", M::kPath},
    {"v", M::kEnvironment},
    {"V", M::kFree, 0},
    {"cwd", M::kFree, 0},
    {"wd", M::kPath},
    {"b", M::kFree},
    {"shell", M::kFree},
    {"r", M::kFree},
    {"notify", M::kFree, 0},
    {"p", M::kFree},
    {"R", M::kFree},
    {"h", M::kFree, 0},
    {"hard", M::kFree, 0},
    {"soft", M::kFree, 0},
    {"binding", M::kFree},
    {"a", M::kFree},
    {"tc", M::kFree},
};

constexpr std::string_view kJobCommands[] = {"qsub", "qdel", "qmod", "qhold", "qrls", "qalter"};

// The value forms match what BuildSubmitArgs writes: a clock such as 01:30:00 for the run time and
// a plain count for GPUs. The table refers to the arrays above, which last as long as the program,
// so SubmitOptions can hand out a reference to it.
constexpr SubmitOptionTable kTable{
    .program = "qsub",
    .directive = "#$",
    .short_options = kShort,
    .walltime = WalltimeForm::kClock,
    .gpus = GpuForm::kCount,
    .job_commands = kJobCommands,
};

}  // namespace

const SubmitOptionTable& Driver::SubmitOptions() const { return kTable; }

}  // namespace korvanth::hpc::sge

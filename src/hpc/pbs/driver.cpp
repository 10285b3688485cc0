/*
 * Turns portable job specs into qsub and qdel plans for PBS and reads job IDs, states and error
 * messages back. SubmitPlan validates the spec, then BuildSubmitArgs combines the results of the
 * resource, dependency and array builders, and a failure in one of them ends the plan as an
 * invalid job spec. ValidatePBSJobID is the shared gate for IDs printed by qsub, named in
 * dependencies or passed to qdel. Preflight parsing and submission reconciliation answer with an
 * unsupported-feature error. Constant tables at the end classify the options of qsub and are
 * handed out through SubmitOptions.
 */
#include "hpc/pbs/driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "hpc/drivertext.h"
#include "shellcmd/quote.h"
#include "util/text.h"

namespace korvanth::hpc::pbs {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The explicit ranges keep the answer independent of the process locale.
bool IsServerChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Allows letters, digits and dots. Colons and equals signs must stay out because the value is
// joined into a colon-separated list, where "8gb:ngpus=4" would add a resource of its own. An
// empty value passes and means that no memory was asked for.
bool IsSafeResourceToken(std::string_view value) {
  for (char c : value) {
    if (!IsServerChar(c) || c == '-') return false;
  }
  return true;
}

// Builds one uniform select statement whose values apply to each chunk. For example, 2 nodes, 4
// tasks per node, 2 CPUs per task, 4 GPUs and 8gb give
// "select=2:ncpus=8:mpiprocs=4:ngpus=2:mem=8gb".
Result<std::string> BuildSelectResource(const HPCJobSpec& spec) {
  if (spec.nodes < 0 || spec.ntasks_per_node < 0 || spec.cpus_per_task < 0 || spec.gpus < 0) {
    return Fail("PBS resource counts must be non-negative");
  }
  if (spec.gpus == 0 && !spec.gpu_type.empty()) {
    return Fail("gpu_type requires a positive GPU count");
  }
  if (!IsSafeResourceToken(spec.memory)) {
    return Fail(fmt::format("memory {} is not a safe PBS resource token", Quote(spec.memory)));
  }
  // With nothing requested the result is an empty string, which makes BuildSubmitArgs leave the
  // option out and the server's defaults apply.
  if (spec.nodes == 0 && spec.ntasks_per_node == 0 && spec.cpus_per_task == 0 && spec.gpus == 0 &&
      spec.memory.empty()) {
    return std::string();
  }
  // Resources given without a node count are placed in a single chunk.
  const int64_t chunks = spec.nodes > 0 ? spec.nodes : 1;
  std::vector<std::string> parts{fmt::format("select={}", chunks)};
  int64_t ncpus = 0;
  if (spec.ntasks_per_node > 0 && spec.cpus_per_task > 0) {
    // The limit is tested by division before multiplying, since signed overflow is undefined. Both
    // factors are positive here, so there is no division by zero.
    if (std::numeric_limits<int64_t>::max() / spec.cpus_per_task < spec.ntasks_per_node) {
      return Fail("PBS ncpus request overflows int");
    }
    ncpus = spec.ntasks_per_node * spec.cpus_per_task;
  } else {
    // At most one of the two is set here, and it is taken as the CPU count; if both are zero,
    // ncpus is left out.
    ncpus = spec.ntasks_per_node > 0 ? spec.ntasks_per_node : spec.cpus_per_task;
  }
  if (ncpus > 0) parts.push_back(fmt::format("ncpus={}", ncpus));
  if (spec.ntasks_per_node > 0) parts.push_back(fmt::format("mpiprocs={}", spec.ntasks_per_node));
  if (spec.gpus > 0) {
    // The spec counts GPUs over the whole job, but select counts them per chunk. 4 GPUs on 2 nodes
    // become ngpus=2, while 5 on 2 nodes have no exact form and are refused, not rounded.
    if (spec.nodes > 1 && spec.gpus % spec.nodes != 0) {
      return Fail(fmt::format(
          "PBS uniform select cannot exactly represent total gpus={} across nodes={}; adjust "
          "nodes/gpus so total GPUs is divisible by nodes",
          spec.gpus, chunks));
    }
    parts.push_back(fmt::format("ngpus={}", spec.nodes > 1 ? spec.gpus / spec.nodes : spec.gpus));
  }
  if (!spec.memory.empty()) parts.push_back("mem=" + spec.memory);
  return fmt::format("{}", fmt::join(parts, ":"));
}

// The parser separates the concurrency limit from the range, so a positive limit is put back after
// a percent sign; with no limit the normalized range stands alone.
Result<std::string> BuildArrayArgument(std::string_view array) {
  auto parsed = ParseHPCArrayExpression(array, kMaxArrayCardinality);
  if (!parsed) return Fail(Error::Wrap("invalid PBS array expression", parsed.error()));
  if (parsed->concurrency_limit > 0) {
    return fmt::format("{}%{}", parsed->normalized, parsed->concurrency_limit);
  }
  return parsed->normalized;
}

// A short description for people, not for qsub: 90 minutes read "walltime=1:30" here but
// "walltime=01:30:00" in the real arguments. Unset values are left out.
std::string BuildSubmitSynopsis(const HPCJobSpec& spec) {
  std::vector<std::string> items;
  if (std::string q = spec.EffectiveQueue(); !q.empty()) items.push_back("queue=" + q);
  if (spec.nodes >= 1) items.push_back(fmt::format("nodes={}", spec.nodes));
  if (spec.gpus > 0) items.push_back(fmt::format("gpus={}", spec.gpus));
  if (spec.walltime_minutes > 0) {
    items.push_back(
        fmt::format("walltime={}:{:02}", spec.walltime_minutes / 60, spec.walltime_minutes % 60));
  }
  if (items.empty()) return "PBS submit";
  return fmt::format("PBS submit: {}", fmt::join(items, ", "));
}

Error Unsupported(std::string message) { return UnsupportedFeature(std::move(message)).ToError(); }

constexpr std::string_view kReconcileUnsupported =
    "PBS submission reconciliation is not implemented";

}  // namespace

// --- free functions ----------------------------------------------------------

Status ValidatePBSJobID(std::string_view id) {
  // Every refusal carries the same error code and the quoted ID, so callers can recognise the
  // cause whichever check failed.
  auto refuse = [id]() -> Status {
    return Fail(
        Error(kErrInvalidPBSJobID, fmt::format("{} {}", kErrInvalidPBSJobID.text, Quote(id))));
  };
  // Accepted are digits, then an optional bracketed index, then an optional server name after a
  // dot, such as "1234", "1234[]" or "1234[5].pbs-1". The index i moves past each part, and
  // whatever is left must fit the next one.
  size_t i = 0;
  while (i < id.size() && IsDigit(id[i])) ++i;
  // At least one leading digit is required, which also refuses an empty ID and one that begins
  // with a hyphen and could be read as an option.
  if (i == 0) return refuse();
  if (i < id.size() && id[i] == '[') {
    size_t close = id.find(']', i);
    if (close == std::string_view::npos) return refuse();
    std::string_view index = id.substr(i + 1, close - i - 1);
    // Empty brackets denote the whole array and are allowed; otherwise the index has to be a
    // single number.
    if (!index.empty() && !IsPositiveDecimal(index)) return refuse();
    i = close + 1;
  }
  if (i < id.size()) {
    std::string_view server = id.substr(i);
    // The remainder must be a dot and at least one more character, so "1234." and "1234[5]x" are
    // both refused.
    if (server.front() != '.' || server.size() < 2) return refuse();
    for (char c : server.substr(1)) {
      if (!IsServerChar(c)) return refuse();
    }
  }
  return {};
}

// Returns the first word of the first line on which that word is a valid ID, so notices printed
// ahead of the ID are passed over.
Result<std::string> ExtractJobID(std::string_view stdout_text) {
  for (std::string_view line : SplitLines(stdout_text)) {
    std::vector<std::string> fields = Fields(line);
    if (!fields.empty() && ValidatePBSJobID(fields.front())) return fields.front();
  }
  return Fail(kErrJobIDNotFound);
}

namespace {

// The two fields are independent: an empty normalized with terminal set means that the job has
// ended but its outcome is unknown.
struct Mapped {
  std::string normalized;
  bool terminal = false;
};

// Case and surrounding blanks do not matter, so " r " is read as R.
Mapped MapStatus(std::string_view native_status) {
  const std::string s = UpperASCII(TrimSpace(native_status));
  if (s == "Q" || s == "W" || s == "T") return {std::string(kStatusQueued), false};
  if (s == "R" || s == "B" || s == "E") return {std::string(kStatusRunning), false};
  if (s == "H" || s == "S" || s == "U") return {std::string(kStatusPaused), false};
  if (s == "CANCELLED") return {std::string(kStatusCancelled), true};
  // A bare F tells that the job finished but not how, so no success or failure is claimed.
  if (s == "F") return {"", true};
  // The form with an exit code settles the outcome: "F:0" is completed and "F:1" is failed. If the
  // code cannot be parsed the job still counts as ended.
  if (s.starts_with("F:")) {
    std::optional<int64_t> code = ParseDecimalInt(TrimSpace(std::string_view(s).substr(2)));
    if (!code) return {"", true};
    return {std::string(*code == 0 ? kStatusCompleted : kStatusFailed), true};
  }
  // An unknown state is not treated as terminal, so a job is not written off because of a letter
  // this mapping lacks.
  return {"", false};
}

}  // namespace

// This and IsTerminal read the same mapping, so a new state needs to be added in MapStatus only.
std::string NormalizeStatus(std::string_view native_status) {
  return MapStatus(native_status).normalized;
}

bool IsTerminal(std::string_view native_status) { return MapStatus(native_status).terminal; }

// Rewrites comma-separated groups of an operator and job IDs for qsub, dropping blanks and folding
// the operator to lower case. "AfterOK:12:13, afterall:14" becomes "afterok:12:13,afterany:14".
Result<std::string> TranslateDependency(std::string_view expression) {
  std::string trimmed = TrimSpace(expression);
  if (trimmed.empty()) return std::string();
  std::vector<std::string> groups;
  for (std::string_view raw_group : Split(trimmed, ',')) {
    std::string group = TrimSpace(raw_group);
    size_t colon = group.find(':');
    std::string_view rest =
        colon == std::string::npos ? std::string_view() : std::string_view(group).substr(colon + 1);
    // Both "afterok" and "afterok: " are refused, because an operator without IDs has no meaning.
    if (colon == std::string::npos || TrimSpace(rest).empty()) {
      return Fail(
          fmt::format("dependency group {} must contain an operator and job IDs", Quote(group)));
    }
    std::string_view raw_op = std::string_view(group).substr(0, colon);
    std::string op = LowerASCII(TrimSpace(raw_op));
    // afterall is accepted as another spelling of afterany; qsub is given only the latter.
    if (op == "afterall") op = "afterany";
    if (op != "afterok" && op != "afterany") {
      return Fail(fmt::format("unsupported dependency operator {}", Quote(raw_op)));
    }
    std::vector<std::string> ids;
    for (std::string_view piece : Split(rest, ':')) {
      std::string id = TrimSpace(piece);
      // One bad ID fails the entire expression, so a job is not submitted with part of its
      // dependencies missing.
      if (Status st = ValidatePBSJobID(id); !st) {
        return Fail(Errorf("dependency group {} contains invalid job ID {}: {}", Quote(op),
                           Quote(id), st.error()));
      }
      ids.push_back(std::move(id));
    }
    groups.push_back(fmt::format("{}:{}", op, fmt::join(ids, ":")));
  }
  return fmt::format("{}", fmt::join(groups, ","));
}

// Every check that can fail comes before the argument list is started, so callers get a complete
// list or an error. Values are left unquoted here, unlike the IDs in CancelPlan.
Result<std::vector<std::string>> BuildSubmitArgs(const HPCJobSpec* spec) {
  if (spec == nullptr) return Fail("job spec is required");
  KV_ASSIGN_OR_RETURN(std::string select, BuildSelectResource(*spec));
  if (spec->walltime_minutes < 0) return Fail("walltime_minutes must be non-negative");
  KV_ASSIGN_OR_RETURN(std::string depend, TranslateDependency(spec->dependency));
  std::string array;
  if (!spec->array.empty()) {
    KV_ASSIGN_OR_RETURN(array, BuildArrayArgument(spec->array));
  }
  std::vector<std::string> args;
  // Skips an option whose value is empty, since qsub would otherwise take the next option as its
  // value.
  auto add = [&args](std::string_view option, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(option);
    args.push_back(value);
  };
  add("-q", spec->EffectiveQueue());
  add("-l", select);
  if (spec->walltime_minutes > 0) {
    // PBS wants hours, minutes and seconds: 90 minutes become 01:30:00, and 6000 become 100:00:00
    // because hours are not carried into days.
    add("-l", fmt::format("walltime={:02}:{:02}:00", spec->walltime_minutes / 60,
                          spec->walltime_minutes % 60));
  }
  add("-N", spec->job_name);
  add("-o", spec->output_path);
  add("-e", spec->error_path);
  add("-A", spec->account);
  // The test for an empty value has to be made here, because with the "depend=" prefix the value
  // is no longer empty and add would let it through.
  if (!depend.empty()) add("-W", "depend=" + depend);
  add("-J", array);
  return args;
}

// --- driver ------------------------------------------------------------------

std::shared_ptr<const Driver> New() { return std::make_shared<const Driver>(); }

// The C locale keeps the PBS messages in the English wording that ClassifyError searches for.
std::optional<StringMap> Driver::AdapterEnv() const { return CLocaleEnv(); }

// submission_reconciliation has to stay false as long as ReconcileSubmissionPlan and
// ParseSubmissionMatches refuse.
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
  // These are the same two keys that ApplyDefaults reads; a further default has to be added in
  // both places.
  return CheckDefaultKeys(runtime, {"account", "queue"}, "PBS");
}

Status Driver::ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const {
  KV_RETURN_IF_ERROR(ValidateRuntimeConfig(runtime));
  if (Status st = spec.ValidateQueueAliases(); !st)
    return Fail(InvalidJobSpec(st.error().message()));
  // The job's own choice wins. The test uses the effective queue, so a job that names its queue
  // through an alias does not get a second, conflicting one.
  if (spec.EffectiveQueue().empty()) spec.queue = TrimmedDefault(runtime, "queue");
  // An account made of blanks counts as unset.
  if (TrimSpace(spec.account).empty()) spec.account = TrimmedDefault(runtime, "account");
  return {};
}

Status Driver::Validate(const HPCJobSpec& spec) const {
  // The marker passed here must be the one SubmitPlan gives to DeliverScript, so that the script
  // is checked against the text that will really end it.
  return ValidatePortableJobSpec(spec, kSchedulerPBS, "PBS", kHeredocMarker);
}

Result<hpc::SubmitPlan> Driver::SubmitPlan(const HPCJobSpec* spec,
                                           const sandbox::ExecutionContext&) const {
  // The null check comes first because Validate takes a reference.
  if (spec == nullptr) return Fail(InvalidJobSpec("job spec is required"));
  KV_RETURN_IF_ERROR(Validate(*spec));
  auto args = BuildSubmitArgs(spec);
  // The builders return plain errors; wrapping them marks the failure as a fault of the job spec
  // and not of the scheduler.
  if (!args) return Fail(InvalidJobSpec(args.error().message()));
  hpc::SubmitPlan plan;
  plan.logical_binary = "qsub";
  plan.binary = "qsub";
  plan.args = std::move(*args);
  plan.env = CLocaleEnv();
  plan.synopsis = BuildSubmitSynopsis(*spec);
  // qsub takes a script file as an operand, so a path is delivered positionally and not by
  // redirection as for bsub.
  plan.script =
      DeliverScript(spec->script_inline, spec->script, kDeliveryPositional, kHeredocMarker);
  return plan;
}

Result<hpc::CancelPlan> Driver::CancelPlan(const std::vector<std::string>& job_ids) const {
  hpc::CancelPlan plan{.logical_binary = "qdel", .binary = "qdel", .env = CLocaleEnv()};
  for (const std::string& id : job_ids) {
    // A single invalid ID refuses the whole plan, so qdel is not prepared for just some of the
    // jobs.
    KV_RETURN_IF_ERROR(ValidatePBSJobID(id));
    // Quoting matters even for valid IDs, as the brackets in "1234[5]" are a file pattern to the
    // shell.
    plan.args.push_back(shellcmd::QuoteArg(id));
  }
  plan.synopsis = fmt::format("cancel {} PBS job(s)", job_ids.size());
  return plan;
}

SchedulerError Driver::ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                                     std::string_view stderr_text, int64_t exit_code) const {
  struct Row {
    std::vector<std::string_view> phrases;
    std::string_view kind;
  };
  // The rows are tried from top to bottom and the first match decides, so the order matters when a
  // message fits several. The phrases must be in lower case because the text is lowered before the
  // search.
  static const Row kRows[] = {
      {{"unknown queue", "queue does not exist", "queue not found"}, kQueueNotFound},
      {{"unknown job id", "unknown job identifier", "job not found"}, kJobNotFound},
      {{"unauthorized request", "permission denied", "not authorized"}, kPermissionDenied},
      {{"invalid job attribute", "illegal job attribute"}, kInvalidJobSpec},
      {{"resource limits", "cannot satisfy", "insufficient resource", "resource request",
        "illegal attribute or resource value", "unknown resource"},
       kResourceRejected},
  };
  std::string text = LowerCombinedOutput(stdout_text, stderr_text);
  std::string message = RenderHelpfulError(logical_binary, stdout_text, stderr_text, exit_code);
  for (const Row& row : kRows) {
    if (ContainsAny(text, row.phrases)) return {std::string(row.kind), false, std::move(message)};
  }
  // Text that matches no row is taken as an unavailable scheduler. The flag is true only here,
  // which sets this case apart from the recognised causes.
  return {std::string(kSchedulerUnavailable), true, std::move(message)};
}

std::string Driver::RenderHelpfulError(std::string_view logical_binary,
                                       std::string_view stdout_text, std::string_view stderr_text,
                                       int64_t exit_code) const {
  std::string out = CommandDiagnostic(logical_binary, stdout_text, stderr_text, exit_code);
  std::string text = LowerCombinedOutput(stdout_text, stderr_text);
  // The branches exclude each other, so at most one hint follows the diagnostic, and a message
  // that matches none is returned without a hint.
  if (ContainsAny(text, {"unknown queue", "queue not found"})) {
    out += "\nHint: verify the PBS queue name with 'qstat -Q'.";
  } else if (ContainsAny(text, {"unknown job id", "job not found"})) {
    out += "\nHint: the PBS job ID does not exist or is no longer retained by the server.";
  } else if (ContainsAny(text, {"cannot connect", "connection refused"})) {
    out += "\nHint: the PBS server is unavailable or this host is not configured as a PBS client.";
  }
  return out;
}

PreflightParse Driver::ParsePreflightOutput(std::string_view, std::string_view, std::string_view,
                                            int64_t, const SchedulerRuntimeConfig&) const {
  // The program output is ignored, so the answer is the same unsupported-feature error whatever
  // was printed.
  return PreflightParse{{}, UnsupportedFeature("PBS preflight is not implemented")};
}

Result<std::vector<SubmissionMatch>> Driver::ParseSubmissionMatches(std::string_view,
                                                                    std::string_view,
                                                                    const SubmissionRef&) const {
  return Fail(Unsupported(std::string(kReconcileUnsupported)));
}

Result<hpc::QueryPlan> Driver::ReconcileSubmissionPlan(const SubmissionRef&) const {
  return Fail(Unsupported(std::string(kReconcileUnsupported)));
}

}  // namespace korvanth::hpc::pbs

namespace korvanth::hpc::pbs {
namespace {

using M = OptionMeaning;

// Says how each name in a -l list is to be judged. Nodes, walltime and GPU counts have meanings of
// their own, and both spellings of a count, such as gpus and ngpus, share one.
constexpr ListKey kResources[] = {
    {"select", M::kNodes}, {"nodes", M::kNodes}, {"walltime", M::kWalltime}, {"ngpus", M::kGpus},
    {"gpus", M::kGpus},    {"ncpus", M::kFree},  {"mpiprocs", M::kFree},     {"mem", M::kFree},
    {"place", M::kFree},   {"host", M::kFree},   {"cput", M::kFree},         {"vmem", M::kFree},
};
// -W attributes: only these are known; anything else is refused.
constexpr ListKey kAttributes[] = {
    {"depend", M::kDependency}, {"group_list", M::kIdentity}, {"stagein", M::kRefused},
    {"stageout", M::kRefused},  {"umask", M::kFree},          {"sandbox", M::kFree},
    {"run_count", M::kFree},    {"block", M::kFree},
};

// One row per option letter of qsub. A zero after the meaning marks a flag without a value, as for
// -V, -h and -z; the list options also name the table for their keys.
constexpr OptionRow kShort[] = {
    {"q", M::kQueue},
    {"l", M::kList, 1, kResources, true},
    {"W", M::kList, 1, kAttributes, false},
    {"J", M::kArray},
    {"u", M::kIdentity},
    {"C", M::kRefused},  // another directive prefix
    {"I", M::kRefused},  // an interactive job
    {"X", M::kRefused},
    {"A", M::kFree},
    {"P", M::kFree},
    {"N", M::kFree},
    {"o", M::kPath},
    {"e", M::kPath},
    {"j", M::kFree},
    {"k", M::kFree},
    {"m", M::kFree},
    {"M", M::kFree},
    {"r", M::kFree},
    {"S", M::kPath},
    {"v", M::kEnvironment},
    {"V", M::kFree, 0},
    {"h", M::kFree, 0},
    {"z", M::kFree, 0},
    {"a", M::kFree},
    {"p", M::kFree},
    {"c", M::kFree},
};

// Wider than what TranslateDependency accepts for the spec's own field, which is afterok and
// afterany plus the afterall spelling.
constexpr std::string_view kDependencyWords[] = {"after", "afterok", "afternotok", "afterany"};
constexpr std::string_view kJobCommands[] = {"qsub", "qdel", "qhold", "qrls", "qalter"};

constexpr SubmitOptionTable kTable{
    .program = "qsub",
    .directive = "#PBS",
    .short_options = kShort,
    .short_attached = true,
    .walltime = WalltimeForm::kClock,
    .gpus = GpuForm::kCount,
    .dependency_words = kDependencyWords,
    .job_commands = kJobCommands,
};

}  // namespace

// The table is a constant with static storage, so the reference stays valid for the whole run and
// can be shared between drivers.
const SubmitOptionTable& Driver::SubmitOptions() const { return kTable; }

}  // namespace korvanth::hpc::pbs

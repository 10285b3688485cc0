/*
 * Turns a job specification into an sbatch plan, job references into query and cancel plans, and
 * the text the commands print back into ids, states and classified errors. A submission passes
 * CheckExtraArgPaths before BuildSbatchArgs and BuildSubmitSynopsis describe it; ExtractJobID
 * later reads sbatch's reply. QueryPlan fixes the output formats that ParseQueryOutput depends on,
 * so the two change together. Parsed states are recorded per id first and folded per array last.
 * The status table and the option tables are constants and the driver methods are const, so no
 * call leaves state behind for the next.
 */
#include "hpc/slurm/driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>

#include "hpc/drivertext.h"
#include "shellcmd/quote.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::hpc::slurm {
namespace {

// Stored in lower case because StartsWithCI folds both sides, so "Submitted batch job 42" matches.
// It ends without a blank; ExtractJobID skips the blanks that follow.
constexpr std::string_view kSubmitPrefix = "submitted batch job";

// The native word must be in upper case, since LookupStatus upper-cases its input and then
// compares exactly.
struct StatusRow {
  std::string_view native;
  std::string_view normalized;
  bool terminal;
};

// Row order does not matter because words match whole. A word missing here normalizes to "" and
// counts as not terminal, so a job in that state is treated as unfinished. COMPLETING is still
// running: only a terminal row ends a job.
constexpr std::array kStatusTable = {
    StatusRow{"PENDING", kStatusQueued, false},      StatusRow{"CONFIGURING", kStatusQueued, false},
    StatusRow{"SUBMITTED", kStatusQueued, false},    StatusRow{"RUNNING", kStatusRunning, false},
    StatusRow{"COMPLETING", kStatusRunning, false},  StatusRow{"SUSPENDED", kStatusPaused, false},
    StatusRow{"COMPLETED", kStatusCompleted, true},  StatusRow{"CANCELLED", kStatusCancelled, true},
    StatusRow{"FAILED", kStatusFailed, true},        StatusRow{"TIMEOUT", kStatusFailed, true},
    StatusRow{"NODE_FAIL", kStatusFailed, true},     StatusRow{"PREEMPTED", kStatusFailed, true},
    StatusRow{"OUT_OF_MEMORY", kStatusFailed, true},
};

// The result points into the constant table, so it stays valid; null means the word is unknown.
const StatusRow* LookupStatus(std::string_view native) {
  std::string word = UpperASCII(TrimSpace(native));
  // Slurm can decorate a state: "CANCELLED by 1000" and "CANCELLED+" both become "CANCELLED".
  // Without a blank or plus the search gives npos and the whole word is kept.
  word = word.substr(0, word.find_first_of(" +"));
  for (const StatusRow& row : kStatusTable) {
    if (row.native == word) return &row;
  }
  return nullptr;
}

// The size test comes first so that a text shorter than the prefix is rejected before its head is
// cut and compared.
bool StartsWithCI(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         UpperASCII(text.substr(0, prefix.size())) == UpperASCII(prefix);
}

// The empty text is refused explicitly, because all_of is true for an empty range and a missing
// job id would otherwise pass as a number.
bool IsAllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Built as not retryable, since asking again cannot make the feature appear. Preflight returns it
// as it is; the reconciliation methods convert it with ToError.
SchedulerError Unsupported(std::string message) {
  return SchedulerError{std::string(kUnsupportedFeature), false, std::move(message)};
}

// --- extra argument paths -------------------------------------------------

// sbatch options whose value names a file or directory. Long options may be
// abbreviated to any unambiguous prefix, so a prefix counts as the option.
constexpr std::array<std::string_view, 10> kPathLongOptions = {
    "output",   "error", "input",     "chdir",    "export-file",
    "nodefile", "bbf",   "container", "nodelist", "exclude"};
// Whole option names that are prefixes of a path option but are not one.
constexpr std::array<std::string_view, 1> kNonPathLongOptions = {"export"};
// The letters w and x take node lists as well as files. A plain list such as "n1,n2" is relative
// and holds no "..", so CheckPathValue lets it through.
constexpr std::string_view kPathShortOptions = "oeiDFwx";
// Short options that take no value, so more options may follow in one word.
constexpr std::string_view kFlagShortOptions = "HhkOQsVvW";

// An ambiguous abbreviation also counts: "node" begins both "nodefile" and "nodelist", and "con"
// begins "container". The result is then a check too many rather than one too few.
bool IsPathLongOption(std::string_view name) {
  if (name.empty()) return false;
  // Only the exact word is exempt. "export" is not a path option, but "export-f" falls through and
  // matches "export-file".
  if (std::find(kNonPathLongOptions.begin(), kNonPathLongOptions.end(), name) !=
      kNonPathLongOptions.end()) {
    return false;
  }
  return std::any_of(kPathLongOptions.begin(), kPathLongOptions.end(),
                     [name](std::string_view full) { return full.starts_with(name); });
}

// `job_dir` absent: the directory is not known yet, so only ".." is judged.
Status CheckPathValue(std::string_view arg, std::string_view value,
                      std::optional<std::string_view> job_dir) {
  // This must precede the absolute path test, because "/job/../etc" begins with "/job". It looks
  // for the two dots anywhere in the value, so a file name like "run..log" is refused too.
  if (value.find("..") != std::string_view::npos) {
    return Fail(fmt::format("path traversal not allowed in extra argument {}", Quote(arg)));
  }
  // Relative values pass here because they are taken from the job directory, and /dev/null passes
  // only when spelled exactly so.
  if (!filepath::IsAbs(value) || value == "/dev/null" || !job_dir) return {};
  // An empty or relative job directory cannot contain an absolute path, so the first half refuses
  // the value before the prefix is compared.
  if (!filepath::IsAbs(*job_dir) || !filepath::HasPathPrefix(value, *job_dir)) {
    return Fail(fmt::format("extra argument {} names a path outside the job directory {}",
                            Quote(arg), Quote(*job_dir)));
  }
  return {};
}

// --- query output -----------------------------------------------------------

std::map<std::string, std::string> ParseJobStateLines(std::string_view text) {
  // Keyed by id, so a later line for the same id replaces an earlier one, and callers walk the ids
  // in text order: "42_10" comes before "42_2".
  std::map<std::string, std::string> out;
  for (std::string_view raw : SplitLines(text)) {
    std::string line = TrimSpace(raw);
    size_t bar = line.find('|');
    if (line.empty() || bar == std::string::npos) continue;
    std::string id = TrimSpace(line.substr(0, bar));
    std::string state = TrimSpace(line.substr(bar + 1));
    // A dot marks a job step in sacct's output, such as "42.batch" or "42.0". Steps have states of
    // their own and must not be taken for the job's.
    if (id.empty() || state.empty() || id.find('.') != std::string::npos) continue;
    out[id] = state;
  }
  return out;
}

// One line of "scontrol show job -o". The two array fields stay empty for a plain job, and
// ParseQueryOutput uses that to tell plain jobs from array tasks.
struct ScontrolRecord {
  std::string job_id;
  std::string state;
  std::string array_job_id;
  std::string array_task_id;
};

// Each line is split into blank-separated name=value words, and unknown names are ignored. A
// record lacking JobId or JobState is dropped, since it could not be stored under an id or give a
// state.
std::vector<ScontrolRecord> ParseScontrolLines(std::string_view text) {
  std::vector<ScontrolRecord> out;
  for (std::string_view raw : SplitLines(text)) {
    std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    ScontrolRecord rec;
    for (const std::string& field : Fields(line)) {
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      // A view into the field, which outlives it within this loop pass; the value is cut at the
      // first '=', so later ones stay part of it.
      std::string_view name(field.data(), eq);
      std::string value = TrimSpace(field.substr(eq + 1));
      if (name == "JobId") rec.job_id = value;
      if (name == "JobState") rec.state = value;
      if (name == "ArrayJobId") rec.array_job_id = value;
      if (name == "ArrayTaskId") rec.array_task_id = value;
    }
    if (!rec.job_id.empty() && !rec.state.empty()) out.push_back(std::move(rec));
  }
  return out;
}

// How many tasks a task index text stands for: "3" is one, "2-3" or
// "[2-3%1]" as many as the expression holds.
int64_t TaskCount(std::string_view tasks) {
  // The brackets are display form only and have to go before parsing: "[2-3%1]" becomes "2-3%1",
  // which counts two tasks.
  if (tasks.starts_with('[') && tasks.ends_with(']')) tasks = tasks.substr(1, tasks.size() - 2);
  if (IsAllDigits(tasks)) return 1;
  constexpr int64_t kMaxCounted = 1'000'000;
  auto parsed = ParseHPCArrayExpression(tasks, kMaxCounted);
  // Text that does not parse still came from one output line, so it counts as one task rather than
  // none.
  return parsed ? parsed->cardinality : 1;
}

// The tasks of one array seen in one output.
struct ArrayTasks {
  int64_t count = 0;
  std::vector<std::string> natives;  // one per output line, in order

  // One line may stand for several tasks, so count can exceed the number of words: "[1-3]" adds
  // one word and three to the count.
  void Add(std::string native, int64_t n) {
    natives.push_back(std::move(native));
    count += n;
  }

  // Running while any task runs; while any task is unfinished the array is
  // not finished; once all are, failed when any failed, cancelled when any
  // was cancelled, completed only when all completed.
  std::string Status() const {
    // Gives back the native word, not the normalized one, so an array that failed through TIMEOUT
    // reports TIMEOUT and callers can still normalize it.
    auto first = [this](std::string_view normalized) -> std::string {
      for (const std::string& n : natives) {
        if (NormalizeStatus(n) == normalized) return n;
      }
      return "";
    };
    // The order of these searches is the precedence. RUNNING with FAILED gives RUNNING, PENDING
    // with FAILED gives PENDING, and COMPLETED with FAILED gives FAILED.
    if (std::string n = first(kStatusRunning); !n.empty()) return n;
    for (std::string_view s : {kStatusQueued, kStatusPaused}) {
      if (std::string n = first(s); !n.empty()) return n;
    }
    for (const std::string& n : natives) {
      if (!IsTerminal(n)) return n;  // a word nobody maps: not finished either
    }
    for (std::string_view s : {kStatusFailed, kStatusCancelled}) {
      if (std::string n = first(s); !n.empty()) return n;
    }
    // At this point every word left maps to completed, so the first one speaks for all of them.
    return natives.empty() ? "" : natives.front();
  }
};

// "42_7" or "42_[1-3]": the array's id and the task part; nullopt otherwise.
std::optional<std::pair<std::string, std::string>> SplitArrayTaskID(std::string_view id) {
  // Splits at the first underscore: "42_[1-3]" gives "42" and "[1-3]". A plain "42" has no
  // underscore and so is not an array task.
  size_t us = id.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view base = id.substr(0, us);
  std::string_view task = id.substr(us + 1);
  if (!IsAllDigits(base) || task.empty()) return std::nullopt;
  // The brackets are kept in the result, because TaskCount strips them itself.
  if (!IsAllDigits(task) && !(task.starts_with('[') && task.ends_with(']'))) return std::nullopt;
  return std::make_pair(std::string(base), std::string(task));
}

// Must run after all single records are stored: it overwrites an entry under the array's own id
// with the state drawn from all its tasks.
void FoldArrays(const std::map<std::string, ArrayTasks>& arrays, const std::vector<JobRef>& refs,
                std::map<std::string, JobState>& states) {
  for (const auto& [id, tasks] : arrays) {
    JobState st{.job_id = id,
                .native_status = tasks.Status(),
                .metadata = {{"array_tasks", std::to_string(tasks.count)}},
                .observation_complete = true};
    // Tasks that already left the controller may hide a failure: a finished
    // array seen short of its expected size is not authoritative.
    auto ref = std::find_if(refs.begin(), refs.end(), [&](const JobRef& r) { return r.id == id; });
    // With 5 tasks expected and 3 seen, all COMPLETED, the observation is marked incomplete. If
    // one of the 3 is still RUNNING it stays complete, because unseen tasks could not make the
    // array finished.
    if (ref != refs.end() && ref->array_expected_count > tasks.count &&
        IsTerminal(st.native_status)) {
      st.observation_complete = false;
    }
    states[id] = std::move(st);
  }
}

}  // namespace

// --- free functions ----------------------------------------------------------

std::string NormalizeStatus(std::string_view native_status) {
  // Shares LookupStatus with IsTerminal, so both always agree on which words are known.
  const StatusRow* row = LookupStatus(native_status);
  return row ? std::string(row->normalized) : "";
}

// False for an unknown word as well as for an active job, so a false result alone does not prove
// that the job is running.
bool IsTerminal(std::string_view native_status) {
  const StatusRow* row = LookupStatus(native_status);
  return row != nullptr && row->terminal;
}

Result<std::string> ExtractJobID(std::string_view stdout_text) {
  for (std::string_view line : SplitLines(stdout_text)) {
    if (!StartsWithCI(line, kSubmitPrefix)) continue;
    std::string_view rest = line;
    rest.remove_prefix(kSubmitPrefix.size());
    // A line that ends after the prefix gives npos, and substr would throw on it; the empty view
    // leads to the malformed id error instead.
    size_t begin = rest.find_first_not_of(" \t");
    rest = begin == std::string_view::npos ? std::string_view() : rest.substr(begin);
    rest = rest.substr(0, rest.find_first_of(" \t"));
    // Drops punctuation stuck to the number, so "42." reads as 42. Words after the id, as in "42
    // on cluster c1", were already cut off above.
    while (!rest.empty() && std::string_view(".,;:").find(rest.back()) != std::string_view::npos) {
      rest.remove_suffix(1);
    }
    if (IsAllDigits(rest)) return std::string(rest);
    // The first line with the prefix decides. A later line is not tried, so a damaged reply is
    // reported instead of being replaced by a number from elsewhere.
    return Fail(fmt::format("malformed sbatch job id {} in line {}", Quote(rest), Quote(line)));
  }
  return Fail(kErrJobIDNotFound);
}

std::vector<std::string> BuildSbatchArgs(const HPCJobSpec& spec, std::string_view workdir) {
  std::vector<std::string> args;
  // Empty texts and, in the next helper, counts of zero or less add no option at all, which leaves
  // the choice to Slurm's own configuration.
  auto text = [&args](std::string_view option, const std::string& value) {
    if (!value.empty()) args.push_back(fmt::format("{}={}", option, value));
  };
  auto number = [&args](std::string_view option, int64_t value) {
    if (value > 0) args.push_back(fmt::format("{}={}", option, value));
  };
  text("--partition", spec.EffectiveQueue());
  number("--nodes", spec.nodes);
  number("--ntasks-per-node", spec.ntasks_per_node);
  number("--cpus-per-task", spec.cpus_per_task);
  if (spec.gpus > 0) {
    args.push_back(spec.gpu_type.empty()
                       ? fmt::format("--gres=gpu:{}", spec.gpus)
                       : fmt::format("--gres=gpu:{}:{}", spec.gpu_type, spec.gpus));
  }
  text("--mem", spec.memory);
  if (spec.walltime_minutes > 0) {
    // Hours are not split into days: 90 minutes give "1:30:00" and 1500 minutes give "25:00:00".
    // The minutes are padded to two digits.
    args.push_back(
        fmt::format("--time={}:{:02}:00", spec.walltime_minutes / 60, spec.walltime_minutes % 60));
  }
  text("--job-name", spec.job_name);
  text("--output", spec.output_path);
  text("--error", spec.error_path);
  // The specification's directory wins over the context's. SubmitPlan makes the same choice for
  // the path check, so a change here belongs there too, or paths would be judged against the wrong
  // directory.
  text("--chdir", spec.work_dir.empty() ? std::string(workdir) : spec.work_dir);
  text("--dependency", spec.dependency);
  text("--array", spec.array);
  text("--qos", spec.qos);
  text("--account", spec.account);
  // Extra arguments go in unchanged as separate words, so an option and its value may be two
  // neighbouring entries; their order must be kept.
  args.insert(args.end(), spec.extra_args.begin(), spec.extra_args.end());
  return args;
}

std::string BuildSubmitSynopsis(const HPCJobSpec* spec) {
  if (spec == nullptr) return "";
  std::vector<std::string> parts;
  if (std::string q = spec->EffectiveQueue(); !q.empty()) parts.push_back("queue=" + q);
  if (spec->nodes > 0 || spec->ntasks_per_node > 0) {
    // Slots are the total over all nodes: 2 nodes with 4 tasks each give 8. Without a node count
    // the per-node figure is shown as it is, and nodes without tasks show slots=0.
    int64_t slots = spec->nodes > 0 && spec->ntasks_per_node > 0
                        ? spec->ntasks_per_node * spec->nodes
                        : spec->ntasks_per_node;
    parts.push_back(fmt::format("nodes={} slots={}", spec->nodes, slots));
  }
  if (spec->gpus > 0) {
    parts.push_back(spec->gpu_type.empty() ? fmt::format("gpus={}", spec->gpus)
                                           : fmt::format("gpus={}x{}", spec->gpus, spec->gpu_type));
  }
  if (!spec->memory.empty()) parts.push_back("mem=" + spec->memory);
  if (spec->walltime_minutes > 0) {
    parts.push_back(
        fmt::format("walltime={}:{:02}", spec->walltime_minutes / 60, spec->walltime_minutes % 60));
  }
  // Extra arguments reach sbatch unchanged, so whoever reads the synopsis
  // sees every one of them.
  if (!spec->extra_args.empty()) {
    // Each argument is quoted on its own before joining, so one that contains a blank can be told
    // from two arguments.
    std::vector<std::string> quoted;
    for (const std::string& a : spec->extra_args) quoted.push_back(Quote(a));
    parts.push_back(fmt::format("extra=[{}]", fmt::join(quoted, " ")));
  }
  if (parts.empty()) return "slurm submit";
  return fmt::format("slurm submit: {}", fmt::join(parts, ", "));
}

// Walks the words as sbatch would, so that a path is found whether it is attached to its option or
// follows as the next word. It stops at the first refused value.
Status CheckExtraArgPaths(const std::vector<std::string>& extra_args,
                          std::optional<std::string_view> job_dir) {
  for (size_t i = 0; i < extra_args.size(); ++i) {
    const std::string& arg = extra_args[i];
    if (arg == "--") return {};  // the rest are the script's own arguments
    // Advances the outer loop's index, so the word taken as a value is not read again as an
    // option. When the option is the last word there is no value to judge.
    auto next_value = [&](std::string_view shown) -> Status {
      if (i + 1 >= extra_args.size()) return {};
      ++i;
      return CheckPathValue(fmt::format("{} {}", shown, extra_args[i]), extra_args[i], job_dir);
    };
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      size_t eq = body.find('=');
      // Without '=' eq is npos and the whole body is the name. A skipped option's separate value
      // comes up as the next word and is passed over below if it has no leading dash.
      if (!IsPathLongOption(body.substr(0, eq))) continue;
      if (eq != std::string_view::npos) {
        KV_RETURN_IF_ERROR(CheckPathValue(arg, body.substr(eq + 1), job_dir));
      } else {
        KV_RETURN_IF_ERROR(next_value(arg));
      }
      continue;
    }
    // Plain words and a lone "-" are passed over without ending the walk, so options after them
    // are still judged.
    if (!arg.starts_with('-') || arg.size() < 2) continue;
    // Reads a cluster letter by letter: in "-Hoout.log" H is a flag, then o takes "out.log" as its
    // path. In "-Ho" the path is the next word.
    for (size_t c = 1; c < arg.size(); ++c) {
      char opt = arg[c];
      if (kFlagShortOptions.find(opt) != std::string_view::npos) continue;
      if (kPathShortOptions.find(opt) != std::string_view::npos) {
        if (c + 1 < arg.size()) {
          KV_RETURN_IF_ERROR(CheckPathValue(arg, std::string_view(arg).substr(c + 1), job_dir));
        } else {
          KV_RETURN_IF_ERROR(next_value(arg));
        }
      }
      break;  // any other option takes the rest of the word as its value
    }
  }
  return {};
}

// --- driver ------------------------------------------------------------------

std::shared_ptr<const Driver> New() { return std::make_shared<const Driver>(); }

// These flags must agree with the rest of the driver: submission_reconciliation is false because
// both reconciliation methods return an unsupported error.
SchedulerCapabilities Driver::Capabilities() const {
  return SchedulerCapabilities{.arrays = true,
                               .dependencies = true,
                               .gpus = true,
                               .application_profile = false,
                               .service_class = true,
                               .reservation = false,
                               .submission_reconciliation = false};
}

Status Driver::ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const {
  // Absent and empty defaults are both fine; any key at all is an error, since ApplyDefaults does
  // nothing and the setting would be silently lost.
  if (!runtime.defaults || runtime.defaults->empty()) return {};
  std::vector<std::string> keys;
  for (const auto& [k, v] : *runtime.defaults) keys.push_back(k);  // std::map: byte order
  return Fail(
      NewSchedulerError(kInvalidConfig, false,
                        fmt::format("unsupported Slurm default keys: {}", fmt::join(keys, ", "))));
}

Status Driver::Validate(const HPCJobSpec& spec) const {
  // Without work_dir the job's directory comes from the execution context,
  // which only the submit plan sees.
  if (spec.work_dir.empty()) return CheckExtraArgPaths(spec.extra_args, std::nullopt);
  return CheckExtraArgPaths(spec.extra_args, spec.work_dir);
}

Result<hpc::SubmitPlan> Driver::SubmitPlan(const HPCJobSpec* spec,
                                           const sandbox::ExecutionContext& exec_ctx) const {
  if (spec == nullptr) return Fail("nil spec");
  // The same fallback as the --chdir option in BuildSbatchArgs. Validate may have run without a
  // directory and judged only "..", so absolute paths get their full check here.
  const std::string& job_dir = spec->work_dir.empty() ? exec_ctx.workdir : spec->work_dir;
  KV_RETURN_IF_ERROR(CheckExtraArgPaths(spec->extra_args, std::string_view(job_dir)));
  hpc::SubmitPlan plan;
  plan.binary = "sbatch";
  plan.args = BuildSbatchArgs(*spec, exec_ctx.workdir);
  plan.synopsis = BuildSubmitSynopsis(spec);
  // The script field has two readings: the script's text when script_inline is set, otherwise a
  // path.
  if (spec->script_inline) {
    plan.script.mode = kDeliveryWrapArg;
    plan.script.content = spec->script;
  } else {
    plan.script.mode = kDeliveryPositional;
    plan.script.path = spec->script;
  }
  return plan;
}

Result<hpc::QueryPlan> Driver::QueryPlan(const std::vector<JobRef>& refs) const {
  hpc::QueryPlan plan;
  // No references means a plan without steps, which avoids a "-j" option with an empty list.
  if (refs.empty()) return plan;
  std::vector<std::string> ids;
  for (const JobRef& r : refs) ids.push_back(r.id);
  std::string list = fmt::format("{}", fmt::join(ids, ","));
  // The name serves as both the logical and the actual binary; the logical one is what
  // ParseQueryOutput and ClassifyError later expect.
  auto command = [](std::string name, std::vector<std::string> args, std::vector<JobRef> rs) {
    return QueryCommand{.logical_binary = name,
                        .binary = name,
                        .args = std::move(args),
                        .refs = std::move(rs),
                        .env = std::nullopt};
  };
  // "%i|%T" prints "id|state" with the state in its long form, as the status table needs, and -h
  // drops the header. The sacct step below gets the same shape from --parsable2.
  plan.steps.push_back(
      QueryStep{{command("squeue", {"-j", list, "-h", "-o", "%i|%T"}, refs)}, "primary"});
  plan.steps.push_back(
      QueryStep{{command("sacct", {"-j", list, "-no", "JobID,State", "--parsable2"}, refs)},
                "fallback:squeue-miss"});
  QueryStep scontrol{{}, "fallback:sacct-miss"};
  // squeue and sacct ask for all ids at once, scontrol for one id per command with only that
  // reference attached. Two jobs thus give one, one and two commands.
  for (const JobRef& r : refs) {
    scontrol.commands.push_back(command("scontrol", {"show", "job", r.id, "-o"}, {r}));
  }
  plan.steps.push_back(std::move(scontrol));
  return plan;
}

Result<std::map<std::string, JobState>> Driver::ParseQueryOutput(
    std::string_view logical_binary, std::string_view stdout_text,
    const std::vector<JobRef>& refs) const {
  std::map<std::string, JobState> states;
  std::map<std::string, ArrayTasks> arrays;
  auto record = [&states](const std::string& id, const std::string& native) {
    states[id] = JobState{
        .job_id = id, .native_status = native, .metadata = {}, .observation_complete = true};
  };
  if (logical_binary == "squeue" || logical_binary == "sacct") {
    // A task is stored under its own id and also added to its array, so "42_7|RUNNING" yields
    // entries for both "42_7" and "42".
    for (const auto& [id, state] : ParseJobStateLines(stdout_text)) {
      record(id, state);
      if (auto task = SplitArrayTaskID(id)) arrays[task->first].Add(state, TaskCount(task->second));
    }
  } else if (logical_binary == "scontrol") {
    for (const ScontrolRecord& rec : ParseScontrolLines(stdout_text)) {
      if (rec.array_job_id.empty()) {
        record(rec.job_id, rec.state);
        continue;
      }
      // An array task keeps its own job id; it is also known by
      // "<array>_<task>" (squeue's "<array>_[a-b]" for a pending group) and
      // stands for part of the array.
      if (rec.job_id != rec.array_job_id) record(rec.job_id, rec.state);
      const bool single = IsAllDigits(rec.array_task_id);
      // JobId=43 with ArrayJobId=42 and ArrayTaskId=7 is stored as "43" and "42_7"; a task text of
      // "1-3" gives "42_[1-3]", the spelling squeue uses.
      record(rec.array_job_id + (single ? "_" : "_[") + rec.array_task_id + (single ? "" : "]"),
             rec.state);
      arrays[rec.array_job_id].Add(rec.state, TaskCount(rec.array_task_id));
    }
  } else {
    return Fail(fmt::format("unknown query binary for slurm driver: {}", Quote(logical_binary)));
  }
  // The references matter only here, for the expected array sizes; states of jobs nobody asked for
  // are returned as well.
  FoldArrays(arrays, refs, states);
  return states;
}

Result<hpc::CancelPlan> Driver::CancelPlan(const std::vector<std::string>& job_ids) const {
  hpc::CancelPlan plan;
  plan.binary = "scancel";
  // One scancel takes all the ids, each as a shell-quoted argument of its own.
  for (const std::string& id : job_ids) plan.args.push_back(shellcmd::QuoteArg(id));
  plan.synopsis = fmt::format("cancel {} slurm job(s)", job_ids.size());
  return plan;
}

SchedulerError Driver::ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                                     std::string_view stderr_text, int64_t exit_code) const {
  // Both streams are searched in upper case, while the message is built from stderr and keeps its
  // original case.
  std::string upper = UpperASCII(fmt::format("{}\n{}", stdout_text, stderr_text));
  std::string message = RenderHelpfulError(logical_binary, stdout_text, stderr_text, exit_code);
  auto make = [&message](std::string_view kind, bool retryable) {
    return SchedulerError{std::string(kind), retryable, message};
  };
  // The first match wins, so the order counts: a text with both "invalid partition" and "access
  // denied" is a missing queue, not a permission error.
  if (ContainsAny(upper, {"INVALID PARTITION", "PARTITION NOT FOUND"})) {
    return make(kQueueNotFound, false);
  }
  // squeue and scontrol say "Invalid job id specified" for a job the
  // controller does not know: that is no outage to retry.
  if (ContainsAny(upper, {"JOB NOT FOUND", "INVALID JOB ID SPECIFIED"})) {
    return make(kJobNotFound, false);
  }
  if (ContainsAny(upper, {"PERMISSION", "ACCESS DENIED"})) return make(kPermissionDenied, false);
  // Whatever matches nothing above is taken for an outage and may be retried, so a new permanent
  // failure needs its own test before this line.
  return make(kSchedulerUnavailable, true);
}

std::string Driver::RenderHelpfulError(std::string_view logical_binary, std::string_view,
                                       std::string_view stderr_text, int64_t exit_code) const {
  struct Hint {
    std::vector<std::string_view> patterns;
    std::string_view text;
  };
  // Patterns must be in upper case because they are compared with upper-cased text. The first
  // matching entry gives the only hint. The partition and job patterns also appear in
  // ClassifyError and should change together.
  static const Hint kHints[] = {
      {{"INVALID PARTITION", "PARTITION NOT FOUND"},
       "Hint: partition name is invalid. Run 'sinfo' to list valid partitions."},
      {{"INVALID QOS", "QOS NOT FOUND"},
       "Hint: qos name is invalid. Run 'sacctmgr show qos' to list valid QOS."},
      {{"INVALID TIME SPECIFICATION"},
       "Hint: walltime format is invalid. Use HH:MM:SS or minutes."},
      {{"UNABLE TO CONTACT CONTROLLER", "SLURMSTREAM: CONNECTION REFUSED", "CONNECT_REFUSED"},
       "Hint: slurmctld unreachable. The cluster may be down, or this host is not on a compute "
       "login node."},
      {{"JOB NOT FOUND", "INVALID JOB ID SPECIFIED"},
       "Hint: job ID does not exist or has aged out of the accounting database."},
  };
  std::string upper = UpperASCII(TrimSpace(stderr_text));
  for (const Hint& h : kHints) {
    // The hint is added below the original stderr, so Slurm's own words are never lost.
    if (ContainsAny(upper, h.patterns)) return fmt::format("{}\n{}", stderr_text, h.text);
  }
  if (!stderr_text.empty()) return std::string(stderr_text);
  // Only an entirely empty stderr gets here, for example "squeue exited 1 (no stderr)"; the text
  // on stdout is not shown.
  return fmt::format("{} exited {} (no stderr)", logical_binary, exit_code);
}

PreflightParse Driver::ParsePreflightOutput(std::string_view, std::string_view, std::string_view,
                                            int64_t, const SchedulerRuntimeConfig&) const {
  return PreflightParse{{}, Unsupported("Slurm preflight is not implemented")};
}

Result<std::vector<SubmissionMatch>> Driver::ParseSubmissionMatches(std::string_view,
                                                                    std::string_view,
                                                                    const SubmissionRef&) const {
  return Fail(Unsupported("Slurm submission reconciliation is not implemented").ToError());
}

Result<hpc::QueryPlan> Driver::ReconcileSubmissionPlan(const SubmissionRef&) const {
  return Fail(Unsupported("Slurm submission reconciliation is not implemented").ToError());
}

}  // namespace korvanth::hpc::slurm

namespace korvanth::hpc::slurm {
namespace {

using M = OptionMeaning;

// sbatch's options. Paths among them are judged by the extra-argument path
// check; here each is what it means for the limits.
constexpr OptionRow kLong[] = {
    {"partition", M::kQueue},
    {"nodes", M::kNodes},
    {"ntasks", M::kTasks},
    {"ntasks-per-node", M::kTasksPerNode},
    {"gres", M::kGpus},
    {"gpus", M::kGpus},
    {"gpus-per-node", M::kGpus},
    {"time", M::kWalltime},
    {"array", M::kArray},
    {"dependency", M::kDependency},
    {"uid", M::kIdentity},
    {"gid", M::kIdentity},
    {"get-user-env", M::kIdentity, -1},
    // A total that depends on another count cannot be checked: the named
    // fields carry GPUs and tasks instead.
    {"gpus-per-task", M::kRefused},
    {"gpus-per-socket", M::kRefused},
    {"ntasks-per-gpu", M::kRefused},
    {"wrap", M::kRefused},      // replaces the reviewed script
    {"clusters", M::kRefused},  // another cluster's limits
    {"cluster-constraint", M::kRefused},
    {"batch", M::kRefused},
    {"test-only", M::kRefused},
    {"ignore-pbs", M::kFree, 0},
    {"account", M::kFree},
    {"qos", M::kFree},
    {"reservation", M::kFree},
    {"job-name", M::kFree},
    {"output", M::kPath},
    {"error", M::kPath},
    {"input", M::kPath},
    {"chdir", M::kPath},
    {"mem", M::kFree},
    {"mem-per-cpu", M::kFree},
    {"mem-per-gpu", M::kFree},
    {"cpus-per-task", M::kFree},
    {"cpus-per-gpu", M::kFree},
    {"mincpus", M::kFree},
    {"constraint", M::kFree},
    {"licenses", M::kFree},
    {"nodelist", M::kFree},
    {"exclude", M::kFree},
    {"nodefile", M::kPath},
    {"exclusive", M::kFree, -1},
    {"oversubscribe", M::kFree, 0},
    {"overcommit", M::kFree, 0},
    {"contiguous", M::kFree, 0},
    {"spread-job", M::kFree, 0},
    {"use-min-nodes", M::kFree, 0},
    {"requeue", M::kFree, 0},
    {"no-requeue", M::kFree, 0},
    {"hold", M::kFree, 0},
    {"wait", M::kFree, 0},
    {"parsable", M::kFree, 0},
    {"quiet", M::kFree, 0},
    {"verbose", M::kFree, 0},
    {"no-kill", M::kFree, -1},
    {"kill-on-invalid-dep", M::kFree},
    {"mail-type", M::kFree},
    {"mail-user", M::kFree},
    {"comment", M::kFree},
    {"begin", M::kFree},
    {"deadline", M::kFree},
    {"time-min", M::kFree},
    {"signal", M::kFree},
    {"open-mode", M::kFree},
    {"export", M::kEnvironment},
    {"export-file", M::kRefused},  // variables nobody sees
    {"propagate", M::kFree, -1},
    {"hint", M::kFree},
    {"distribution", M::kFree},
    {"mem-bind", M::kFree},
    {"cpu-freq", M::kFree},
    {"gpu-bind", M::kFree},
    {"gpu-freq", M::kFree},
    {"threads-per-core", M::kFree},
    {"cores-per-socket", M::kFree},
    {"sockets-per-node", M::kFree},
    {"ntasks-per-core", M::kFree},
    {"ntasks-per-socket", M::kFree},
    {"extra-node-info", M::kFree},
    {"switches", M::kFree},
    {"wckey", M::kFree},
    {"tmp", M::kFree},
    {"container", M::kPath},
    {"bbf", M::kPath},
    {"burst-buffer", M::kFree},
    {"network", M::kFree},
    {"acctg-freq", M::kFree},
    {"profile", M::kFree},
    {"umask", M::kFree},
    {"nice", M::kFree, -1},
    {"thread-spec", M::kFree},
    {"core-spec", M::kFree},
    {"delay-boot", M::kFree},
};

// Letters are case-sensitive: n is tasks, N is nodes. Every row with a third value of 0 is also in
// kFlagShortOptions, so a new flag letter belongs in both. Rows w and x are free here, yet
// CheckExtraArgPaths still judges their values as paths.
constexpr OptionRow kShort[] = {
    {"p", M::kQueue},    {"N", M::kNodes},   {"n", M::kTasks},      {"G", M::kGpus},
    {"t", M::kWalltime}, {"a", M::kArray},   {"d", M::kDependency}, {"M", M::kRefused},
    {"A", M::kFree},     {"q", M::kFree},    {"J", M::kFree},       {"o", M::kPath},
    {"e", M::kPath},     {"i", M::kPath},    {"D", M::kPath},       {"c", M::kFree},
    {"C", M::kFree},     {"L", M::kFree},    {"w", M::kFree},       {"x", M::kFree},
    {"F", M::kPath},     {"b", M::kFree},    {"B", M::kFree},       {"m", M::kFree},
    {"S", M::kFree},     {"H", M::kFree, 0}, {"k", M::kFree, 0},    {"O", M::kFree, 0},
    {"Q", M::kFree, 0},  {"s", M::kFree, 0}, {"v", M::kFree, 0},    {"W", M::kFree, 0},
};

// sbatch also reads these directives unless told not to.
constexpr std::string_view kForeign[] = {"#PBS", "#BSUB"};
// Dependency types that are followed by job ids, as in "afterok:41:42".
constexpr std::string_view kDependencyWords[] = {"after", "afterany", "afterok", "afternotok",
                                                 "aftercorr"};
// srun starts a step inside the job's own allocation, so it is no change to
// another job.
constexpr std::string_view kJobCommands[] = {"sbatch", "scancel", "salloc", "scontrol"};

// Prefixes and attached values are accepted spellings here just as in CheckExtraArgPaths: "--part"
// stands for "--partition" and "-N4" for "-N 4". If the two disagreed, an option could be seen by
// one check and missed by the other.
constexpr SubmitOptionTable kTable{
    .program = "sbatch",
    .directive = "#SBATCH",
    .foreign_directives = kForeign,
    .long_options = kLong,
    .short_options = kShort,
    .long_prefixes = true,
    .short_attached = true,
    .walltime = WalltimeForm::kSlurm,
    .gpus = GpuForm::kSlurm,
    .dependency_words = kDependencyWords,
    .job_commands = kJobCommands,
};

}  // namespace

// The table is a constant with static lifetime, so the reference stays valid after the driver is
// gone.
const SubmitOptionTable& Driver::SubmitOptions() const { return kTable; }

}  // namespace korvanth::hpc::slurm

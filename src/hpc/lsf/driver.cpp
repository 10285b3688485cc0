// The driver's fixed answers, runtime defaults, native options, job checks,
// statuses, and the submit and cancel commands.
#include "hpc/lsf/driver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <ranges>

#include "hpc/lsf/internal.h"
#include "shellcmd/quote.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::hpc::lsf {

// --- shared pieces -------------------------------------------------------------

namespace internal {

Error InvalidConfig(std::string message) {
  return NewSchedulerError(kInvalidConfig, false, std::move(message));
}

namespace {

// The cast matters where char is signed: bytes of 128 and up, as in multi-byte UTF-8, would
// otherwise be negative and count as below 32. Tab and newline are below 32, so they are control
// bytes here too.
bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

// One accepted native option; max_bytes limits the value after trimming and counts bytes, not
// characters. A new row makes NormalizeNativeOptions accept the key, but BuildSubmitArgs looks up
// each key by name, so the option also needs its own line there.
struct NativeOption {
  std::string_view key;
  std::string_view flag;
  size_t max_bytes;
};

constexpr std::array kNativeOptions = {
    NativeOption{"application_profile", "-app", 59},
    NativeOption{"reservation_id", "-U", 120},
    NativeOption{"service_class", "-sla", 59},
};

}  // namespace

// Returns a trimmed copy of the options or the first failure found. ApplyDefaults calls it with
// the configured switch and BuildSubmitArgs calls it again with enabled set to true; the second
// pass changes nothing, because a trimmed value that passed once passes again unchanged.
Result<std::map<std::string, std::string>> NormalizeNativeOptions(
    const std::map<std::string, std::string>& options, bool enabled) {
  // The record cannot tell an absent map from an empty one; both are absent.
  if (options.empty()) return options;
  if (!enabled) return Fail(InvalidJobSpec("native_options are disabled by the LSF administrator"));
  std::map<std::string, std::string> out;
  // With several bad options the error names the one whose key comes first in byte order, so the
  // same input gives the same message.
  for (const auto& [key, value] : options) {  // std::map: sorted byte order
    auto opt = std::find_if(kNativeOptions.begin(), kNativeOptions.end(),
                            [&key](const NativeOption& o) { return o.key == key; });
    if (opt == kNativeOptions.end()) {
      return Fail(InvalidJobSpec(fmt::format("unsupported LSF native option {}", Quote(key))));
    }
    if (!ValidUTF8(value)) {
      return Fail(
          InvalidJobSpec(fmt::format("LSF native option {} must be valid UTF-8", Quote(key))));
    }
    // This looks at the raw value before trimming, so a trailing newline is refused and not
    // quietly trimmed away.
    if (HasControlByte(value)) {
      return Fail(InvalidJobSpec(
          fmt::format("LSF native option {} contains an ASCII control byte", Quote(key))));
    }
    std::string trimmed = TrimSpace(value);
    if (trimmed.empty()) {
      return Fail(
          InvalidJobSpec(fmt::format("LSF native option {} must not be empty", Quote(key))));
    }
    // The limit applies to the trimmed value: an application_profile of 59 bytes with spaces
    // around it passes, one of 60 bytes fails.
    if (trimmed.size() > opt->max_bytes) {
      return Fail(InvalidJobSpec(fmt::format("LSF native option {} exceeds maximum length {} bytes",
                                             Quote(key), opt->max_bytes)));
    }
    out[key] = std::move(trimmed);
  }
  // This has to wait until the loop has ended, since it needs both keys. A key in out has a
  // non-empty value, so mere presence is enough to conflict.
  if (out.contains("service_class") && out.contains("reservation_id")) {
    return Fail(InvalidJobSpec(fmt::format("LSF native options {} and {} are mutually exclusive",
                                           Quote("service_class"), Quote("reservation_id"))));
  }
  return out;
}

}  // namespace internal

using internal::InvalidConfig;
using internal::InvalidJobSpec;
using internal::IsPositiveDecimal;

namespace {

// ValidateRuntimeConfig refuses any key outside this list, and SupportedDefaultKeys reports it in
// this order.
constexpr std::array<std::string_view, 6> kDefaultKeys = {"queue",
                                                          "project",
                                                          "output_pattern",
                                                          "array_output_pattern",
                                                          "memory_limit_mode",
                                                          "native_options_enabled"};
// The free-text defaults, which ValidateCanonicalStringDefaults checks byte by byte. The other two
// keys accept just a few fixed words and are compared with those in ValidateRuntimeConfig.
constexpr std::array<std::string_view, 4> kCanonicalKeys = {"queue", "project", "output_pattern",
                                                            "array_output_pattern"};
constexpr std::string_view kReservationOnly = "reservation_only";
constexpr std::string_view kReservationAndLimit = "reservation_and_limit";
constexpr std::string_view kSingleOutput = "lsf-%J.out";
constexpr std::string_view kArrayOutput = "lsf-%J.%I.out";

struct StatusRow {
  std::string_view native;
  std::string_view normalized;
  bool terminal;
  // What a complete observation of this status makes of an accepted bkill;
  // empty: the job is not settled yet.
  std::string_view after_cancel = {};
};

// EXIT, ERR and POST_ERR normalise to failed but count as cancelled once a bkill was accepted,
// because LSF has no separate word for a killed job. ZOMBI is terminal yet has no cancel outcome,
// so it leaves a cancellation unsettled.
constexpr std::array kStatusTable = {
    StatusRow{"PEND", kStatusQueued, false},
    StatusRow{"PROV", kStatusQueued, false},
    StatusRow{"WAIT", kStatusQueued, false},
    StatusRow{"RUN", kStatusRunning, false},
    StatusRow{"USUSP_AC", kStatusRunning, false},
    StatusRow{"PSUSP", kStatusPaused, false},
    StatusRow{"SSUSP", kStatusPaused, false},
    StatusRow{"USUSP", kStatusPaused, false},
    StatusRow{"DONE", kStatusCompleted, true, kStatusCompleted},
    StatusRow{"POST_DONE", kStatusCompleted, true, kStatusCompleted},
    StatusRow{"EXIT", kStatusFailed, true, kStatusCancelled},
    StatusRow{"ERR", kStatusFailed, true, kStatusCancelled},
    StatusRow{"POST_ERR", kStatusFailed, true, kStatusCancelled},
    StatusRow{"ZOMBI", kStatusFailed, true},
};

// Trims first, then upper-cases, then drops trailing asterisks: " run* " becomes "RUN". Returns
// null for an unknown word; otherwise the pointer refers to the constant table and stays valid for
// the life of the program.
const StatusRow* LookupStatus(std::string_view native) {
  std::string word = internal::UpperASCII(TrimSpace(native));
  while (!word.empty() && word.back() == '*') word.pop_back();
  for (const StatusRow& row : kStatusTable) {
    if (row.native == word) return &row;
  }
  return nullptr;
}

// A missing map, a missing key and an empty value all give the fallback. Callers that pass "" as
// fallback can therefore read an empty result as "not configured".
std::string DefaultValue(const SchedulerRuntimeConfig& runtime, std::string_view key,
                         std::string_view fallback) {
  if (runtime.defaults) {
    auto it = runtime.defaults->find(std::string(key));
    if (it != runtime.defaults->end() && !it->second.empty()) return it->second;
  }
  return std::string(fallback);
}

// Bad values are refused rather than repaired, so a default that passes can be copied into a job
// exactly as written. Unset and empty defaults are skipped, and the first bad key in
// kCanonicalKeys order is the one reported.
Status ValidateCanonicalStringDefaults(const SchedulerRuntimeConfig& runtime) {
  for (std::string_view key : kCanonicalKeys) {
    std::string value = DefaultValue(runtime, key, "");
    if (value.empty()) continue;
    std::string why;
    if (!ValidUTF8(value)) {
      why = "must be valid UTF-8";
    } else if (std::any_of(value.begin(), value.end(), [](char c) {
                 auto b = static_cast<unsigned char>(c);
                 return b < 32 || b == 127;
               })) {
      // The order of the branches picks the message: a value ending in a newline is reported as
      // holding a control byte, not as having surrounding whitespace.
      why = "contains an ASCII control byte";
    } else if (TrimSpace(value).empty()) {
      // Tested before the comparison below, which a value of nothing but spaces would also fail,
      // with a less exact message.
      why = "must not be whitespace-only";
    } else if (TrimSpace(value) != value) {
      why = "must not have surrounding whitespace";
    } else {
      continue;
    }
    return Fail(InvalidConfig(fmt::format("LSF default {} {}", Quote(key), why)));
  }
  return {};
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& s : items) quoted.push_back(Quote(s));
  return fmt::format("[{}]", fmt::join(quoted, " "));
}

// Hours are not rolled over into days and minutes are padded to two digits: 5 gives "0:05", 90
// gives "1:30" and 1500 gives "25:00". The callers pass positive values only.
std::string HoursMinutes(int64_t minutes) {
  return fmt::format("{}:{:02}", minutes / 60, minutes % 60);
}

Status ValidateLSFJobName(std::string_view name) {
  if (!ValidUTF8(name)) return Fail("LSF job name must be valid UTF-8");
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return Fail("LSF job name contains an ASCII control byte");
    // JobNameArg appends "[...]" and "%N" to the name for arrays, so these characters in the name
    // itself could be read as array syntax.
    if (c == '%' || c == '[' || c == ']') {
      return Fail(fmt::format("LSF job name must not contain '{}'", c));
    }
  }
  return {};
}

bool IsASCIIAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty type is accepted and means that no model is requested. The narrow character set keeps
// out the colon and equals sign, which separate the fields of the -gpu value "num=2:gmodel=...".
Status ValidateLSFGPUType(std::string_view type) {
  if (type.empty()) return {};
  if (!IsASCIIAlphanumeric(type[0])) {
    return Fail("LSF GPU type must start with an ASCII letter or digit");
  }
  for (char c : type.substr(1)) {
    if (!IsASCIIAlphanumeric(c) && c != '.' && c != '_' && c != '-') {
      return Fail(
          "LSF GPU type must be one ASCII model token using letters, digits, dot, underscore, or "
          "hyphen");
    }
  }
  return {};
}

// Makes one LSF condition per job ID: "afterok" with "1:2" gives "done(1)" and "done(2)". The
// operator must already be lower case, which TranslateDependency sees to. "ended" holds whatever
// the exit status, while "done" needs success.
Result<std::vector<std::string>> TranslateGroup(const std::string& op, std::string_view ids) {
  std::string condition;
  if (op == "afterok") {
    condition = "done";
  } else if (op == "afterany" || op == "afterall") {
    condition = "ended";
  } else {
    return Fail(fmt::format("unsupported dependency operator {}", Quote(op)));
  }
  std::vector<std::string> out;
  // An empty piece is refused below, not skipped, so "1::2" and "1:" both fail.
  for (auto piece : std::views::split(ids, ':')) {
    std::string id = TrimSpace(std::string_view(piece.begin(), piece.end()));
    if (id.empty())
      return Fail(fmt::format("dependency group {} contains an empty job ID", Quote(op)));
    // The parser also takes array elements, so "12[3]" is a valid target and becomes
    // "done(12[3])". The parsed parts are not needed here; the trimmed text is what goes into the
    // condition.
    if (auto parsed = ParseLSFJobID(id); !parsed) {
      return Fail(Errorf("dependency group {} contains invalid job ID {}: {}", Quote(op), Quote(id),
                         parsed.error()));
    }
    out.push_back(fmt::format("{}({})", condition, id));
  }
  return out;
}

// A relative path is taken from the base directory when there is one.
std::string ResolvePath(const std::string& path, const std::string& base) {
  // With no base a relative path is passed on unchanged.
  if (base.empty() || path.starts_with('/')) return path;
  return filepath::Join({base, path});
}

// Builds the one-line summary shown with the plan, such as "lsf submit: queue=normal, slots=8,
// walltime=1:30". SubmitPlan calls it after BuildSubmitArgs has accepted the job, so SlotCount has
// already ruled out overflow in the product below.
std::string BuildSubmitSynopsis(const HPCJobSpec& spec) {
  std::vector<std::string> parts;
  if (std::string q = spec.EffectiveQueue(); !q.empty()) parts.push_back("queue=" + q);
  if (spec.nodes >= 1 && spec.ntasks_per_node >= 1) {
    parts.push_back(fmt::format("slots={}", spec.nodes * spec.ntasks_per_node));
  } else if (spec.ntasks_per_node >= 1) {
    parts.push_back(fmt::format("slots={}", spec.ntasks_per_node));
  } else if (spec.nodes >= 1) {
    parts.push_back(fmt::format("slots={}", spec.nodes));
  }
  if (spec.gpus > 0) {
    parts.push_back(spec.gpu_type.empty() ? fmt::format("gpus={}", spec.gpus)
                                          : fmt::format("gpus={}x{}", spec.gpus, spec.gpu_type));
  }
  if (!spec.memory.empty()) parts.push_back("mem=" + spec.memory);
  if (spec.walltime_minutes > 0) parts.push_back("walltime=" + HoursMinutes(spec.walltime_minutes));
  if (parts.empty()) return "lsf submit";
  return fmt::format("lsf submit: {}", fmt::join(parts, ", "));
}

// The slot count: nodes times tasks per node, or whichever of them is set;
// 0 means no -n option.
Result<int64_t> SlotCount(const HPCJobSpec& spec) {
  if (spec.nodes < 0) return Fail("nodes must be non-negative");
  if (spec.ntasks_per_node < 0) return Fail("ntasks_per_node must be non-negative");
  // Several nodes are rendered as span[ptile=N] with N taken from ntasks_per_node, so without that
  // number there is nothing to tell LSF about the spread.
  if (spec.nodes > 1 && spec.ntasks_per_node == 0) {
    return Fail("nodes greater than one require ntasks_per_node for LSF placement");
  }
  if (spec.nodes > 0 && spec.ntasks_per_node > 0) {
    // The division tests the product before it is formed, because signed overflow is undefined
    // behaviour. The divisor is positive inside this branch.
    if (spec.nodes > std::numeric_limits<int64_t>::max() / spec.ntasks_per_node) {
      return Fail("total LSF slot count overflows int");
    }
    return spec.nodes * spec.ntasks_per_node;
  }
  // With no node count the tasks per node stand for the whole job, and 0 leaves out -n. Past this
  // line nodes is 1 and ntasks_per_node is 0, since the other cases have returned, so one slot is
  // requested.
  if (spec.nodes == 0) return spec.ntasks_per_node;
  return int64_t{1};
}

struct MemoryRequest {
  int64_t mb = 0;  // 0: no memory requested
  bool limit = false;
};

// The mode comes from the runtime option that ApplyDefaults writes; a missing or empty one means
// reservation only, so a job that skipped ApplyDefaults still renders. With "4G" and
// reservation_and_limit the result is 4096 with limit set, giving both rusage[mem=4096MB] and -M
// 4096MB. Without a memory request the mode is not looked at.
Result<MemoryRequest> Memory(const HPCJobSpec& spec) {
  if (spec.memory.empty()) return MemoryRequest{};
  KV_ASSIGN_OR_RETURN(int64_t mb, ParseMemoryMB(spec.memory));
  auto it = spec.runtime_options.find("memory_limit_mode");
  std::string mode = it == spec.runtime_options.end() || it->second.empty()
                         ? std::string(kReservationOnly)
                         : it->second;
  if (mode != kReservationOnly && mode != kReservationAndLimit) {
    return Fail(fmt::format("unsupported LSF memory limit mode {}", Quote(mode)));
  }
  return MemoryRequest{mb, mode == kReservationAndLimit};
}

// The -J value: the name, then an array's normalised expression and limit.
Result<std::string> JobNameArg(const HPCJobSpec& spec) {
  std::string name = spec.job_name.empty() ? std::string(kDefaultJobName) : spec.job_name;
  // Checked before the array suffix is added, since the suffix contains the very characters the
  // check refuses. For the name "sweep", a normalised expression "1-10" and a limit of 4, the
  // result is "sweep[1-10]%4".
  KV_RETURN_IF_ERROR(ValidateLSFJobName(name));
  if (spec.array.empty()) return name;
  auto parsed = ParseLSFArraySpec(spec.array);
  if (!parsed) return Fail(Errorf("invalid LSF array expression: {}", parsed.error()));
  name += "[" + parsed->normalized + "]";
  if (parsed->concurrency_limit > 0) name += fmt::format("%{}", parsed->concurrency_limit);
  return name;
}

}  // namespace

// --- package functions -------------------------------------------------------

Result<JobID> ParseLSFJobID(std::string_view text) {
  std::string trimmed = TrimSpace(text);
  auto refuse = [&trimmed] { return Fail(fmt::format("invalid LSF job ID {}", Quote(trimmed))); };
  size_t open = trimmed.find('[');
  if (open == std::string::npos) {
    if (!IsPositiveDecimal(trimmed)) return refuse();
    return JobID{trimmed, ""};
  }
  // Together with the suffix test the two counts force exactly one bracket pair closing at the
  // end, so "[3]", "1[2" and "1[2][3]" are all refused.
  if (open == 0 || !trimmed.ends_with(']') ||
      std::count(trimmed.begin(), trimmed.end(), '[') != 1 ||
      std::count(trimmed.begin(), trimmed.end(), ']') != 1) {
    return refuse();
  }
  std::string parent = trimmed.substr(0, open);
  // The 2 stands for the two brackets: "4711[3]" has 7 characters with the opening bracket at 4,
  // so the index starts at 5 and has length 7 - 4 - 2 = 1.
  std::string index = trimmed.substr(open + 1, trimmed.size() - open - 2);
  if (!IsPositiveDecimal(parent) || !IsPositiveDecimal(index)) return refuse();
  return JobID{parent, index};
}

Result<HPCArrayExpression> ParseLSFArraySpec(std::string_view expression) {
  return ParseHPCArrayExpression(expression, kMaxArrayElements);
}

std::string NormalizeStatus(std::string_view native_status) {
  const StatusRow* row = LookupStatus(native_status);
  return row ? std::string(row->normalized) : "";
}

// An unknown word is not terminal, so a status missing from the table is not taken for a finished
// job.
bool IsTerminal(std::string_view native_status) {
  const StatusRow* row = LookupStatus(native_status);
  return row != nullptr && row->terminal;
}

Result<int64_t> ParseMemoryMB(std::string_view text) { return ParseMemorySizeMB(text); }

// Splits on commas into groups, then on the first colon into operator and IDs, and joins every
// resulting condition with "&&", so all of them must hold. A blank expression gives "", which
// BuildSubmitArgs takes as no -w option.
Result<std::string> TranslateDependency(std::string_view expression) {
  std::string trimmed = TrimSpace(expression);
  if (trimmed.empty()) return std::string();
  std::vector<std::string> conditions;
  for (auto piece : std::views::split(std::string_view(trimmed), ',')) {
    std::string group = TrimSpace(std::string_view(piece.begin(), piece.end()));
    if (group.empty()) return Fail("dependency expression contains an empty group");
    size_t colon = group.find(':');
    // Refuses a group without an operator, such as "123" or ":123".
    if (colon == std::string::npos || colon == 0) {
      return Fail(
          fmt::format("dependency group {} must contain an operator and job IDs", Quote(group)));
    }
    std::string op = ToLower(TrimSpace(group.substr(0, colon)));
    std::string ids = TrimSpace(group.substr(colon + 1));
    if (ids.empty()) return Fail(fmt::format("dependency group {} has no job IDs", Quote(group)));
    KV_ASSIGN_OR_RETURN(std::vector<std::string> translated, TranslateGroup(op, ids));
    conditions.insert(conditions.end(), translated.begin(), translated.end());
  }
  return fmt::format("{}", fmt::join(conditions, " && "));
}

// Every check runs before the first argument is added, so a failure returns no partial list. It
// repeats the checks in Validate because it is a package function that can be called without the
// driver.
Result<std::vector<std::string>> BuildSubmitArgs(const HPCJobSpec& spec, std::string_view workdir) {
  if (spec.cpus_per_task != 0 && spec.cpus_per_task != 1) {
    return Fail("cpus_per_task must be 0 or 1 for the LSF submit renderer");
  }
  // The switch is passed as true because ApplyDefaults is where the administrator's setting is
  // applied; this call checks and trims the values.
  KV_ASSIGN_OR_RETURN(auto native, internal::NormalizeNativeOptions(spec.native_options, true));
  KV_ASSIGN_OR_RETURN(int64_t slots, SlotCount(spec));
  KV_ASSIGN_OR_RETURN(MemoryRequest memory, Memory(spec));
  if (spec.walltime_minutes < 0) return Fail("walltime_minutes must be non-negative");
  KV_ASSIGN_OR_RETURN(std::string name, JobNameArg(spec));
  if (!spec.extra_args.empty())
    return Fail("extra_args are not supported by the LSF submit renderer");
  if (!TrimSpace(spec.qos).empty()) return Fail("qos is not supported by the LSF submit renderer");
  if (spec.gpus < 0) return Fail("gpus must be non-negative");
  if (spec.gpus == 0 && !spec.gpu_type.empty())
    return Fail("gpu_type requires a positive GPU count");
  KV_RETURN_IF_ERROR(ValidateLSFGPUType(spec.gpu_type));
  KV_ASSIGN_OR_RETURN(std::string dependency, TranslateDependency(spec.dependency));

  std::vector<std::string> args;
  // An option and its value go in as two separate list elements, so a value with spaces is not
  // split here.
  auto add = [&args](std::string_view option, std::string value) {
    args.emplace_back(option);
    args.push_back(std::move(value));
  };
  if (std::string q = spec.EffectiveQueue(); !q.empty()) add("-q", q);
  if (slots > 0) add("-n", std::to_string(slots));
  if (spec.nodes == 1) add("-R", "span[hosts=1]");
  // The -n value is the total and ptile the share per host: 2 nodes with 4 tasks each give -n 8
  // and span[ptile=4]. SlotCount has made sure that ntasks_per_node is above 0 here.
  if (spec.nodes > 1) add("-R", fmt::format("span[ptile={}]", spec.ntasks_per_node));
  if (memory.mb > 0) add("-R", fmt::format("rusage[mem={}MB]", memory.mb));
  if (memory.limit) add("-M", fmt::format("{}MB", memory.mb));
  if (spec.walltime_minutes > 0) add("-W", HoursMinutes(spec.walltime_minutes));
  add("-J", name);
  // The job's own work_dir wins over workdir. The same base resolves relative output and error
  // paths and becomes -cwd, so the files land relative to where the job runs.
  const std::string base = spec.work_dir.empty() ? std::string(workdir) : spec.work_dir;
  std::string output = spec.output_path;
  // ApplyDefaults normally fills in the output path; this covers a job that did not go through it,
  // with the same built-in patterns.
  if (output.empty()) output = spec.array.empty() ? kSingleOutput : kArrayOutput;
  add("-o", ResolvePath(output, base));
  if (!spec.error_path.empty()) add("-e", ResolvePath(spec.error_path, base));
  if (!base.empty()) add("-cwd", base);
  if (!spec.account.empty()) add("-P", spec.account);
  // Separate lookups give a fixed option order that does not depend on the map. -sla and -U cannot
  // both appear, because NormalizeNativeOptions refuses the pair.
  if (auto it = native.find("application_profile"); it != native.end()) add("-app", it->second);
  if (auto it = native.find("service_class"); it != native.end()) add("-sla", it->second);
  if (auto it = native.find("reservation_id"); it != native.end()) add("-U", it->second);
  if (spec.gpus > 0) {
    add("-gpu", spec.gpu_type.empty() ? fmt::format("num={}", spec.gpus)
                                      : fmt::format("num={}:gmodel={}", spec.gpus, spec.gpu_type));
  }
  if (!dependency.empty()) add("-w", dependency);
  return args;
}

// Scans the output line by line and lets the first qualifying line decide, so site messages around
// it do no harm. A line that looks like the confirmation but has a broken ID is an error at once,
// not a reason to read on.
Result<std::string> ExtractJobID(std::string_view stdout_text) {
  constexpr std::string_view kStart = "Job <";
  constexpr std::string_view kSubmitted = " is submitted";
  for (std::string_view raw : internal::Lines(stdout_text)) {
    std::string line = TrimSpace(raw);
    if (!line.starts_with(kStart) || line.find(kSubmitted) == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(kStart.size());
    size_t gt = rest.find('>');
    if (gt == std::string_view::npos) {
      return Fail(fmt::format("malformed bsub job id line {}: missing >", Quote(line)));
    }
    // The phrase must follow the closing bracket directly. "Job <12> is held, job <13> is
    // submitted" contains both markers but is passed over.
    if (!rest.substr(gt + 1).starts_with(kSubmitted)) continue;
    std::string id = TrimSpace(rest.substr(0, gt));
    if (id.empty())
      return Fail(fmt::format("malformed bsub job id line {}: empty id", Quote(line)));
    auto parsed = ParseLSFJobID(id);
    if (!parsed) {
      return Fail(Errorf("malformed bsub job id {} in line {}: {}", Quote(id), Quote(line),
                         parsed.error()));
    }
    // bsub reports the ID of the whole job, so an ID with an index is refused and the caller can
    // rely on a plain number.
    if (!parsed->index.empty()) {
      return Fail(fmt::format("malformed bsub job id {} in line {}: an array element is not a job",
                              Quote(id), Quote(line)));
    }
    return parsed->parent;
  }
  return Fail(kErrJobIDNotFound);
}

// --- driver ------------------------------------------------------------------

std::shared_ptr<const Driver> New() { return std::make_shared<const Driver>(); }

SchedulerCapabilities Driver::Capabilities() const {
  return SchedulerCapabilities{.arrays = true,
                               .dependencies = true,
                               .gpus = true,
                               .application_profile = true,
                               .service_class = true,
                               .reservation = true,
                               .submission_reconciliation = true};
}

std::vector<std::string> Driver::SupportedDefaultKeys() const {
  return {kDefaultKeys.begin(), kDefaultKeys.end()};
}

// Checks in order the key names, the free-text values and then the two fixed-word settings. Unset
// values pass at each step, so a configuration without defaults is valid.
Status Driver::ValidateRuntimeConfig(const SchedulerRuntimeConfig& runtime) const {
  std::vector<std::string> unknown;
  if (runtime.defaults) {
    for (const auto& [key, value] : *runtime.defaults) {  // std::map: byte order
      if (std::find(kDefaultKeys.begin(), kDefaultKeys.end(), key) == kDefaultKeys.end()) {
        unknown.push_back(key);
      }
    }
  }
  // Unknown keys are gathered first and reported together, so one error names them all.
  if (!unknown.empty()) {
    return Fail(InvalidConfig(fmt::format("unsupported LSF default keys: {}", QuoteList(unknown))));
  }
  KV_RETURN_IF_ERROR(ValidateCanonicalStringDefaults(runtime));
  std::string mode = DefaultValue(runtime, "memory_limit_mode", "");
  if (!mode.empty() && mode != kReservationOnly && mode != kReservationAndLimit) {
    return Fail(InvalidConfig(fmt::format("memory_limit_mode must be {} or {}",
                                          Quote(kReservationOnly), Quote(kReservationAndLimit))));
  }
  std::string enabled = DefaultValue(runtime, "native_options_enabled", "");
  // The words are compared exactly: "True" or "1" is refused, so that ApplyDefaults, which tests
  // for "true", does not silently read them as off.
  if (!enabled.empty() && enabled != "true" && enabled != "false") {
    return Fail(InvalidConfig(
        fmt::format("native_options_enabled must be {} or {}", Quote("true"), Quote("false"))));
  }
  return {};
}

// Changes the job in place, filling queue, account and output path only where the job left them
// unset. The native options come last, so when they are refused the earlier fields have already
// been filled in.
Status Driver::ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig& runtime) const {
  KV_RETURN_IF_ERROR(ValidateCanonicalStringDefaults(runtime));
  if (spec.EffectiveQueue().empty()) spec.queue = DefaultValue(runtime, "queue", "");
  // An account of only whitespace counts as unset and is replaced, by "" when no project is
  // configured.
  if (TrimSpace(spec.account).empty()) spec.account = DefaultValue(runtime, "project", "");
  if (spec.output_path.empty()) {
    spec.output_path = spec.array.empty()
                           ? DefaultValue(runtime, "output_pattern", kSingleOutput)
                           : DefaultValue(runtime, "array_output_pattern", kArrayOutput);
  }
  // Written without looking at the present value: the configuration decides this option, and
  // whatever the job carried is overwritten.
  spec.runtime_options["memory_limit_mode"] =
      DefaultValue(runtime, "memory_limit_mode", kReservationOnly);
  // An unset switch means off. A job without native options still passes, because an empty map is
  // accepted before the switch is looked at.
  bool enabled = DefaultValue(runtime, "native_options_enabled", "") == "true";
  KV_ASSIGN_OR_RETURN(spec.native_options,
                      internal::NormalizeNativeOptions(spec.native_options, enabled));
  return {};
}

// Refuses what this backend cannot express; numbers, names and dependencies are left to
// BuildSubmitArgs. An empty scheduler type is accepted, so a job need not name LSF.
Status Driver::Validate(const HPCJobSpec& spec) const {
  if (SchedulerType type = NormalizeSchedulerType(spec.scheduler_type);
      !type.empty() && type != kSchedulerLSF) {
    return Fail(InvalidJobSpec(
        fmt::format("scheduler_type {} conflicts with active LSF backend", Quote(type))));
  }
  if (!TrimSpace(spec.qos).empty())
    return Fail(InvalidJobSpec("qos is not supported by the LSF backend"));
  if (!spec.extra_args.empty()) {
    return Fail(InvalidJobSpec("extra_args are not supported by the LSF backend"));
  }
  if (spec.cpus_per_task != 0 && spec.cpus_per_task != 1) {
    return Fail(InvalidJobSpec(
        "cpus_per_task must be 0 or 1 for the LSF backend; use an administrator-approved "
        "application profile for affinity"));
  }
  return {};
}

Result<hpc::SubmitPlan> Driver::SubmitPlan(const HPCJobSpec* spec,
                                           const sandbox::ExecutionContext& exec_ctx) const {
  if (spec == nullptr) return Fail(InvalidJobSpec("job spec is required"));
  KV_RETURN_IF_ERROR(Validate(*spec));
  auto args = BuildSubmitArgs(*spec, exec_ctx.workdir);
  // BuildSubmitArgs fails with plain messages; wrapping them here reports every refusal of the job
  // as an invalid job specification.
  if (!args) return Fail(InvalidJobSpec(args.error().message()));
  // Inside the class the method SubmitPlan hides the type of the same name, hence the hpc::
  // prefix. CancelPlan needs it for the same reason.
  hpc::SubmitPlan plan;
  plan.binary = "bsub";
  plan.args = std::move(*args);
  plan.synopsis = BuildSubmitSynopsis(*spec);
  // bsub reads the job script from standard input, so the script is delivered apart from the
  // arguments.
  plan.script =
      DeliverScript(spec->script_inline, spec->script, kDeliveryStdinRedirect, kHeredocMarker);
  return plan;
}

Result<hpc::CancelPlan> Driver::CancelPlan(const std::vector<std::string>& job_ids) const {
  // bkill without a job ID acts on the user's most recent job, never what an
  // empty list asks for.
  if (job_ids.empty()) return Fail(InvalidConfig("lsf cancel requires at least one job ID"));
  hpc::CancelPlan plan;
  plan.binary = "bkill";
  // An element ID such as "12[3]" needs the quoting, because a shell treats the brackets as a file
  // name pattern.
  for (const std::string& id : job_ids) plan.args.push_back(shellcmd::QuoteArg(id));
  plan.synopsis = fmt::format("cancel {} lsf job(s)", job_ids.size());
  return plan;
}

namespace {

// An empty string passes, so the caller has to check the length itself.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Strips the given characters from the end, and from the start too when front is set. The result
// is empty if nothing else is left.
std::string TrimChars(std::string_view s, std::string_view chars, bool front) {
  size_t b = 0, e = s.size();
  if (front) {
    while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
  }
  while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Returns "" both for an unknown word and for a known status that does not settle a cancellation.
// EXIT gives cancelled here although NormalizeStatus reports it as failed.
std::string Driver::CancellationOutcome(std::string_view native_status) const {
  const StatusRow* row = LookupStatus(native_status);
  return row ? std::string(row->after_cancel) : "";
}

// Builds a name that a later search can find again: the same name and token give the same result.
// The characters ValidateLSFJobName refuses cannot survive the cleaning, so the result passes that
// check.
Result<std::string> Driver::SubmissionJobName(std::string_view job_name,
                                              std::string_view token) const {
  if (token.size() != 32 || !IsLowerHex(token)) {
    return Fail("submission token must be 32 lowercase hexadecimal characters");
  }
  std::string cleaned;
  bool in_run = false;
  for (char ch : job_name) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '.';
    // Each run of other characters becomes one underscore, so "my job (v2)" turns into
    // "my_job_v2_" and, after trimming, "my_job_v2". An underscore in the input counts as such a
    // character, so "a__b" becomes "a_b".
    if (keep) {
      cleaned += ch;
      in_run = false;
    } else if (!in_run) {
      cleaned += '_';
      in_run = true;
    }
  }
  constexpr std::string_view kEdge = "_.-";
  constexpr std::string_view kFallback = "korvanth-job";
  std::string base = TrimChars(cleaned, kEdge, true);
  // The suffix is 1 + 12 = 13 characters, which leaves 128 - 13 = 115 for the base. Only the base
  // is ever cut, so the part that identifies the submission stays whole.
  const std::string suffix = "-" + std::string(token.substr(0, 12));
  if (base.empty()) base = kFallback;
  const size_t limit = 128 - suffix.size();
  if (base.size() > limit) {
    // The cut may fall just after a separator, so the end is trimmed again; the front was already
    // trimmed above.
    base = TrimChars(std::string_view(base).substr(0, limit), kEdge, false);
    if (base.empty()) base = kFallback;
  }
  return base + suffix;
}

}  // namespace korvanth::hpc::lsf

namespace korvanth::hpc::lsf {
namespace {

using M = OptionMeaning;

// What each bsub option means to the shared option reader, with names written without the leading
// dash. LSF gives its long names a single dash too, so "gpu" and "cwd" belong here. The rows with
// a 0 are switches that bsub reads without a value, such as -x and -H.
constexpr OptionRow kShort[] = {
    {"q", M::kQueue},         {"n", M::kTasks},     {"W", M::kWalltime},
    {"w", M::kDependency},    {"J", M::kNameArray}, {"gpu", M::kGpus},
    {"G", M::kIdentity},  // charges another user group
    {"I", M::kRefused},   // interactive jobs
    {"Ip", M::kRefused},      {"Is", M::kRefused},  {"K", M::kRefused},
    {"m", M::kRefused},  // named hosts bypass the queue's
    {"R", M::kFree},          {"M", M::kFree},      {"o", M::kPath},
    {"e", M::kPath},          {"oo", M::kPath},     {"eo", M::kPath},
    {"i", M::kPath},          {"cwd", M::kPath},    {"outdir", M::kPath},
    {"P", M::kFree},          {"Jd", M::kFree},     {"u", M::kFree},  // a mail address
    {"B", M::kFree, 0},       {"N", M::kFree, 0},   {"x", M::kFree, 0},
    {"r", M::kFree, 0},       {"rn", M::kFree, 0},  {"H", M::kFree, 0},
    {"app", M::kFree},        {"sla", M::kFree},    {"U", M::kFree},
    {"b", M::kFree},          {"t", M::kFree},      {"L", M::kPath},  // the login shell
    {"env", M::kEnvironment}, {"hl", M::kFree, 0},
};

// The condition names known in a -w expression. TranslateDependency itself writes just "done" and
// "ended".
constexpr std::string_view kDependencyWords[] = {"done",    "ended",     "exit",
                                                 "started", "post_done", "post_err"};
constexpr std::string_view kJobCommands[] = {"bsub", "bkill", "bmod"};

// Refers to the constant arrays above, which live as long as the program, so SubmitOptions can
// hand out a reference to it.
constexpr SubmitOptionTable kTable{
    .program = "bsub",
    .directive = "#BSUB",
    .short_options = kShort,
    .walltime = WalltimeForm::kLSF,
    .gpus = GpuForm::kLSF,
    .dependency_words = kDependencyWords,
    .job_commands = kJobCommands,
};

}  // namespace

const SubmitOptionTable& Driver::SubmitOptions() const { return kTable; }

}  // namespace korvanth::hpc::lsf

// What a scheduler will read of a job besides its named fields: the options
// of extra_args and the directive lines of the job script. Each driver lists
// the options of its submit command as data (an option table); one reader
// turns extra arguments and directives into the job as the scheduler will
// see it, so the limits are judged on that and not on the named fields only.
//
// Only listed options pass: an option a table does not name is refused, so a
// scheduler option added later, or one the table forgot, never slips by.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/jobspec.h"
#include "util/error.h"

namespace korvanth::hpc {

// What an option means for the limits.
enum class OptionMeaning {
  kFree,          // limits nothing
  kQueue,         // the partition or queue
  kNodes,         // a node count, "N", "min-max" or "a,b"
  kTasks,         // a total task or slot count
  kTasksPerNode,  // tasks per node
  kGpus,          // a GPU request in the scheduler's own form
  kWalltime,      // a time limit in the scheduler's own form
  kArray,         // an array expression
  kNameArray,     // a job name that may carry an array in brackets (LSF)
  kDependency,    // ties the job to other jobs: only the task's own may be named
  kList,          // a key=value list read key by key through OptionRow::keys
  kSlots,         // a parallel environment and a slot count (two words)
  kIdentity,      // changes who the job runs as or on whose behalf: refused
  kPath,          // a file or directory the scheduler opens or the job runs in:
                  // collected for the caller to confine
  kEnvironment,   // variables set for the job ("NAME=value,NAME"): the ones that
                  // change what programs load or run are refused
  kRefused,       // never accepted: its effect cannot be judged (another
                  // cluster, a replaced script, an interactive job, ...)
};

// One key of a key=value list option (PBS and SGE resource lists).
struct ListKey {
  std::string_view name;
  OptionMeaning meaning;
};

struct OptionRow {
  std::string_view name;  // as written after the dash or dashes
  OptionMeaning meaning;
  // Words of value: 0 a flag, 1 one value, 2 two values (SGE -pe), -1 an
  // optional value given only as "--name=value".
  int values = 1;
  std::span<const ListKey> keys{};  // kList: the keys that mean something
  bool unknown_keys_free = true;    // kList: a key not listed limits nothing
};

// How a time limit is written.
enum class WalltimeForm {
  kSlurm,  // minutes, m:s, h:m:s, d-h, d-h:m, d-h:m:s
  kClock,  // seconds or [[h:]m:]s
  kLSF,    // [h:]m, optionally followed by "/host"
};

// How a GPU request is written.
enum class GpuForm {
  kSlurm,  // --gres lists (gpu[:type][:n]) and --gpus ([type:]n)
  kCount,  // a bare count
  kLSF,    // "num=n:mode=..." attributes
};

// A driver's submit command as data.
struct SubmitOptionTable {
  std::string_view program;    // "sbatch", named in refusals
  std::string_view directive;  // "#SBATCH": a script line starting with it holds options
  std::span<const std::string_view> foreign_directives{};  // other prefixes it also reads
  std::span<const OptionRow> long_options{};               // "--name=value" or "--name value"
  std::span<const OptionRow> short_options{};              // "-name value"; one letter may bundle
  bool long_prefixes = false;   // a long option may be any unambiguous prefix of its name
  bool short_attached = false;  // "-pdebug": a one-letter option's value in the same word
  WalltimeForm walltime = WalltimeForm::kClock;
  GpuForm gpus = GpuForm::kCount;
  // Words of a dependency that are no job id; any other word must name a job.
  std::span<const std::string_view> dependency_words{};
  // The scheduler's commands that change jobs; a job script may not run
  // them. "scontrol" is allowed with "show" only.
  std::span<const std::string_view> job_commands{};
};

// One option read from extra arguments or a directive line.
struct ReadOption {
  OptionMeaning meaning = OptionMeaning::kFree;
  std::string shown;  // the option as written, for messages
  std::string value;  // "" for flags; two words joined by a blank for kSlots
  std::string where;  // "extra_args" or "script line 3"
};

// The options of `args` (refused: a word that is no listed option, a missing
// value, "--", an ambiguous prefix).
Result<std::vector<ReadOption>> ReadSubmitOptions(const SubmitOptionTable& table,
                                                  std::span<const std::string> args,
                                                  std::string_view where);
// The options of every directive line of `script`; a line with a foreign
// directive the program also reads is refused.
Result<std::vector<ReadOption>> ReadScriptDirectives(const SubmitOptionTable& table,
                                                     std::string_view script);

// The job as the scheduler will read it: `spec` with the limited values of
// the options (extra arguments and directives of `script`) folded in. A
// value the named fields already set differently is refused, as are
// identity-changing and refused options. `dependencies` receives every
// dependency text read, the named field's included, for the caller to check
// against the task's own jobs; `paths` every path option.
struct NamedPath {
  std::string shown;  // where and how it was written, for messages
  std::string value;
};
struct SchedulerView {
  HPCJobSpec spec;
  std::vector<std::string> dependencies;
  // Every path option read (kPath), for the caller to confine like the
  // named path fields.
  std::vector<NamedPath> paths;
};
Result<SchedulerView> ReadJobAsScheduler(const SubmitOptionTable& table, const HPCJobSpec& spec,
                                         std::string_view script);

// The job ids a dependency text names; refused when it holds a word that is
// neither a listed dependency word nor a job id (job names, wildcards).
Result<std::vector<std::string>> DependencyJobIDs(const SubmitOptionTable& table,
                                                  std::string_view dependency);

// The first job-changing scheduler command the script runs, or nothing.
// Words are matched wherever they stand, so a command hidden in another
// program's call (os.system("scancel 1")) is found as well.
std::optional<std::string> ScriptJobCommand(const SubmitOptionTable& table,
                                            std::string_view script);

// A time limit in minutes, rounded up; refused when it does not parse or is
// unlimited.
Result<int64_t> ParseWalltimeMinutes(WalltimeForm form, std::string_view text);

}  // namespace korvanth::hpc

// The status queries of the SGE driver: qstat -j while the scheduler holds a
// job (task by task for an array, folded into one state), qacct -j once it
// has left the queue.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "hpc/drivertext.h"
#include "hpc/sge/driver.h"
#include "util/text.h"

namespace korvanth::hpc::sge {
namespace {

using Block = std::map<std::string, std::string>;

QueryCommand Command(std::string name, std::string target, const JobRef& ref) {
  return QueryCommand{.logical_binary = name,
                      .binary = name,
                      .args = {"-j", std::move(target)},
                      .refs = {ref},
                      .env = CLocaleEnv()};
}

std::string Value(const Block& block, const std::string& key) {
  auto it = block.find(key);
  return it == block.end() ? "" : TrimSpace(it->second);
}

// --- qstat -j ------------------------------------------------------------------

// Blocks of "key: value" lines named by their job_number.
std::map<std::string, Block> ParseKeyValueBlocks(std::string_view stdout_text) {
  std::map<std::string, Block> out;
  std::string name;
  Block current;
  bool open = false;
  auto close = [&] {
    if (open && !name.empty()) out[name] = std::move(current);
    current.clear();
  };
  for (std::string_view raw : SplitLines(stdout_text)) {
    const std::string line = TrimSpace(raw);
    if (line.empty() || line.starts_with('=')) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = TrimSpace(std::string_view(line).substr(0, colon));
    std::string value = TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "job_number") {
      close();
      open = true;
      name = value;
    }
    if (open) current[key] = std::move(value);
  }
  close();
  return out;
}

std::optional<JobState> StateFromBlock(const std::string& id, const Block* block) {
  if (block == nullptr) return std::nullopt;
  std::string code = Value(*block, "job_state");
  if (code.empty()) {
    // The packaged qstat -j prints no job_state line for a waiting or running
    // job. A listed job exists, so it is waiting, or running once its block
    // has a usage line.
    code = "qw";
    for (const auto& [key, value] : *block) {
      if (key.starts_with("usage")) code = "r";
    }
  }
  JobState st{.job_id = id, .native_status = code};
  if (std::string exit = Value(*block, "exit_status"); !exit.empty()) {
    st.metadata["exit_status"] = exit;
  }
  st.observation_complete = IsTerminal(code);
  return st;
}

std::optional<std::string> ArrayTaskIndex(std::string_view block_name, std::string_view id) {
  if (block_name.size() <= id.size() + 1 || !block_name.starts_with(id) ||
      block_name[id.size()] != '.') {
    return std::nullopt;
  }
  std::string_view index = block_name.substr(id.size() + 1);
  if (!IsPositiveDecimal(index)) return std::nullopt;
  return std::string(index);
}

// The task indices of the "usage <task>" lines of a job's qstat -j block.
std::set<std::string> RunningArrayTasks(const Block& block) {
  std::set<std::string> out;
  for (const auto& [key, value] : block) {
    if (!key.starts_with("usage")) continue;
    std::string index = TrimSpace(std::string_view(key).substr(5));
    if (IsPositiveDecimal(index)) out.insert(std::move(index));
  }
  return out;
}

std::optional<JobState> AggregateArray(const std::map<std::string, Block>& blocks,
                                       const JobRef& ref) {
  auto parsed = ParseSGEArraySpec(ref.array_spec);
  if (!parsed) return std::nullopt;
  const int64_t expected =
      ref.array_expected_count > 0 ? ref.array_expected_count : parsed->cardinality;
  std::set<std::string> wanted;
  for (int64_t i : parsed->indices) wanted.insert(std::to_string(i));
  std::map<std::string, int64_t> count;
  std::set<std::string> seen;
  for (const auto& [name, block] : blocks) {
    std::optional<std::string> index = ArrayTaskIndex(name, ref.id);
    if (!index || !wanted.contains(*index) || seen.contains(*index)) continue;
    std::optional<JobState> task = StateFromBlock(name, &block);
    if (!task) continue;
    seen.insert(*index);
    ++count[NormalizeStatus(task->native_status)];
  }
  if (seen.empty()) {
    // The packaged qstat answers "qstat -j <id>.<task>" with the whole job's
    // block ("job_number: <id>"), one "usage <task>:" line for each running
    // task. Tasks without one are still waiting (or already gone to the
    // accounting, which settles the array once the job has left).
    auto whole = blocks.find(ref.id);
    if (whole == blocks.end()) return std::nullopt;
    std::set<std::string> running = RunningArrayTasks(whole->second);
    for (const std::string& index : wanted) {
      seen.insert(index);
      ++count[NormalizeStatus(running.contains(index) ? "r" : "qw")];
    }
  }
  auto n = [&count](std::string_view s) { return count[std::string(s)]; };
  const int64_t observed = static_cast<int64_t>(seen.size());
  const int64_t terminal = n(kStatusCompleted) + n(kStatusFailed) + n(kStatusCancelled);
  const bool complete = observed == expected && terminal == expected;
  std::string native;
  if (complete && n(kStatusCancelled) == expected) {
    native = "d";
  } else if (complete && n(kStatusFailed) + n(kStatusCancelled) > 0) {
    native = "F:1";
  } else if (complete && n(kStatusCompleted) == expected) {
    native = "F:0";
  } else if (n(kStatusRunning) > 0) {
    native = "r";
  } else if (n(kStatusQueued) > 0) {
    native = "qw";
  } else if (n(kStatusPaused) > 0) {
    native = "h";
  } else if (observed < expected) {
    native = "qw";
  }
  return JobState{.job_id = ref.id,
                  .native_status = native,
                  .metadata = {{"array_total", std::to_string(expected)},
                               {"array_observed", std::to_string(observed)},
                               {"array_queued", std::to_string(n(kStatusQueued))},
                               {"array_running", std::to_string(n(kStatusRunning))},
                               {"array_paused", std::to_string(n(kStatusPaused))},
                               {"array_done", std::to_string(n(kStatusCompleted))},
                               {"array_failed", std::to_string(n(kStatusFailed))},
                               {"array_cancelled", std::to_string(n(kStatusCancelled))}},
                  .observation_complete = complete};
}

std::map<std::string, JobState> ParseQstatJob(std::string_view stdout_text,
                                              const std::vector<JobRef>& refs) {
  std::map<std::string, JobState> out;
  const std::map<std::string, Block> blocks = ParseKeyValueBlocks(stdout_text);
  if (blocks.empty()) return out;
  for (const JobRef& ref : refs) {
    std::optional<JobState> st;
    if (!TrimSpace(ref.array_spec).empty()) {
      st = AggregateArray(blocks, ref);
    } else {
      auto it = blocks.find(ref.id);
      st = StateFromBlock(ref.id, it == blocks.end() ? nullptr : &it->second);
    }
    if (st) out[ref.id] = std::move(*st);
  }
  return out;
}

// --- qacct -j ------------------------------------------------------------------

// Records of "key value..." lines, each starting at a jobnumber line, in the
// order printed.
std::vector<Block> ParseQacctBlocks(std::string_view stdout_text) {
  std::vector<Block> out;
  Block current;
  bool open = false;
  auto close = [&] {
    if (open && !Value(current, "jobnumber").empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (std::string_view raw : SplitLines(stdout_text)) {
    const std::string line = TrimSpace(raw);
    if (line.empty() || line.starts_with('=')) continue;
    std::vector<std::string> fields = Fields(line);
    if (fields.size() < 2) continue;
    std::string value = fields[1];
    for (size_t i = 2; i < fields.size(); ++i) value += " " + fields[i];
    if (fields[0] == "jobnumber") {
      close();
      open = true;
    }
    if (open) current[fields[0]] = std::move(value);
  }
  close();
  return out;
}

bool Failed(const JobState& st) { return NormalizeStatus(st.native_status) == kStatusFailed; }

// The tasks an array reference expects; 0 for a single job.
int64_t ExpectedTasks(const JobRef& ref) {
  if (TrimSpace(ref.array_spec).empty()) return 0;
  if (ref.array_expected_count > 0) return ref.array_expected_count;
  auto parsed = ParseSGEArraySpec(ref.array_spec);
  return parsed ? parsed->cardinality : 0;
}

std::map<std::string, JobState> ParseQacct(std::string_view stdout_text,
                                           const std::vector<JobRef>& refs) {
  std::map<std::string, JobState> out;
  std::map<std::string, std::set<std::string>> tasks;  // job number -> task ids seen
  for (const Block& record : ParseQacctBlocks(stdout_text)) {
    const std::string job = Value(record, "jobnumber");
    // A job ended by a signal is accounted as "137 (Killed)": the status is
    // the leading number.
    const std::vector<std::string> exit_words = Fields(Value(record, "exit_status"));
    const std::string exit = exit_words.empty() ? std::string() : exit_words.front();
    if (std::none_of(refs.begin(), refs.end(), [&job](const JobRef& r) { return r.id == job; }) ||
        !ParseDecimalInt(exit)) {
      continue;
    }
    JobState st{.job_id = job,
                .native_status = "F:" + exit,
                .metadata = {{"exit_status", exit}},
                .observation_complete = true};
    if (std::string failed = Value(record, "failed"); !failed.empty())
      st.metadata["failed"] = failed;
    std::string task = Value(record, "taskid");
    auto& seen = tasks[job];
    seen.insert(task.empty() || task == "undefined" ? fmt::format("#{}", seen.size()) : task);
    // An array's tasks share the job number: a failed task keeps the array
    // failed whatever task is listed after it.
    auto it = out.find(job);
    if (it != out.end() && Failed(it->second) && !Failed(st)) continue;
    out[job] = std::move(st);
  }
  // An array is settled only when every task it expects has a record.
  for (const JobRef& ref : refs) {
    auto it = out.find(ref.id);
    int64_t expected = ExpectedTasks(ref);
    if (it != out.end() && expected > static_cast<int64_t>(tasks[ref.id].size())) {
      it->second.observation_complete = false;
    }
  }
  return out;
}

}  // namespace

Result<hpc::QueryPlan> Driver::QueryPlan(const std::vector<JobRef>& refs) const {
  hpc::QueryPlan plan;
  if (refs.empty()) return plan;
  QueryStep primary{{}, "primary"};
  QueryStep fallback{{}, "fallback:qstat-miss"};
  for (const JobRef& ref : refs) {
    KV_RETURN_IF_ERROR(ValidateSGEJobID(ref.id));
    if (TrimSpace(ref.array_spec).empty()) {
      primary.commands.push_back(Command("qstat", ref.id, ref));
    } else {
      auto parsed = ParseSGEArraySpec(ref.array_spec);
      if (!parsed) {
        return Fail(
            Error::Wrap(fmt::format("invalid SGE array for job {}", ref.id), parsed.error()));
      }
      if (ref.array_expected_count > 0 && ref.array_expected_count != parsed->cardinality) {
        return Fail(fmt::format("SGE array cardinality for job {} is {}, want {}", ref.id,
                                parsed->cardinality, ref.array_expected_count));
      }
      if (parsed->cardinality > kMaxTaskQueries) {
        primary.commands.push_back(Command("qstat", ref.id, ref));
      } else {
        for (int64_t i : parsed->indices) {
          primary.commands.push_back(Command("qstat", fmt::format("{}.{}", ref.id, i), ref));
        }
      }
    }
    fallback.commands.push_back(Command("qacct", ref.id, ref));
  }
  plan.steps.push_back(std::move(primary));
  plan.steps.push_back(std::move(fallback));
  return plan;
}

Result<std::map<std::string, JobState>> Driver::ParseQueryOutput(
    std::string_view logical_binary, std::string_view stdout_text,
    const std::vector<JobRef>& refs) const {
  if (logical_binary == "qstat") return ParseQstatJob(stdout_text, refs);
  if (logical_binary == "qacct") return ParseQacct(stdout_text, refs);
  return Fail(fmt::format("unknown query binary for SGE driver: {}", Quote(logical_binary)));
}

}  // namespace korvanth::hpc::sge

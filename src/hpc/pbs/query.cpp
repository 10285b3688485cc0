// The status queries of the PBS driver: full-format qstat first, tracejob for
// the jobs qstat did not settle, and the folding of an array's subjobs into
// one state for the parent.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "hpc/drivertext.h"
#include "hpc/pbs/driver.h"
#include "util/text.h"

namespace korvanth::hpc::pbs {
namespace {

constexpr std::string_view kJobIdPrefix = "Job Id:";
constexpr std::string_view kTracejobPrefix = "Job:";

// Ties one command to one reference, so its output can be read for that job alone. The C locale
// matters because ParseTracejobBlock recognizes events by their English wording.
QueryCommand Command(std::string name, std::vector<std::string> args, const JobRef& ref) {
  return QueryCommand{.logical_binary = name,
                      .binary = name,
                      .args = std::move(args),
                      .refs = {ref},
                      .env = CLocaleEnv()};
}

// QueryPlan and AggregateArray both read specifications through this function, so planning and
// folding agree on which indices an array has and on the limit of 10000.
Result<HPCArrayExpression> ParseArray(const std::string& id, std::string_view spec) {
  auto parsed = ParseHPCArrayExpression(spec, kMaxArrayCardinality);
  if (!parsed)
    return Fail(Error::Wrap(fmt::format("invalid PBS array for job {}", id), parsed.error()));
  return parsed;
}

// --- qstat -f ------------------------------------------------------------------

using Attributes = std::map<std::string, std::string>;

std::string Attr(const Attributes& attrs, const std::string& name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? "" : TrimSpace(it->second);
}

// Turns the attributes gathered for one job into a state. A record without an id or job_state is
// dropped, so the job counts as not found rather than as unknown. A repeated id replaces the
// earlier record.
void CloseRecord(const std::string& id, const Attributes& attrs,
                 std::map<std::string, JobState>& out) {
  const std::string job_state = Attr(attrs, "job_state");
  if (id.empty() || job_state.empty()) return;
  JobState st{.job_id = id};
  for (auto [attr, key] : {std::pair{"Exit_status", "exit_status"}, std::pair{"comment", "comment"},
                           std::pair{"exec_host", "exec_host"}}) {
    if (std::string v = Attr(attrs, attr); !v.empty()) st.metadata[key] = v;
  }
  const std::string upper = UpperASCII(job_state);
  if (upper == "F" || upper == "X") {
    const std::string exit_status = Attr(attrs, "Exit_status");
    // Deletion is tested before the exit status because a killed job can have both: a comment with
    // "deleted" and Exit_status 271 gives CANCELLED, not F:271, though the metadata keeps the 271.
    // F without a readable number, or X without such a comment, leaves the status empty and the
    // observation incomplete.
    if (ContainsAny(LowerASCII(Attr(attrs, "comment")), {"deleted", "terminated"})) {
      st.native_status = "CANCELLED";
      st.observation_complete = true;
    } else if (upper == "F" && ParseDecimalInt(exit_status)) {
      st.native_status = "F:" + exit_status;
      st.observation_complete = true;
    }
  } else {
    st.native_status = job_state;
    st.observation_complete = true;
  }
  out[id] = std::move(st);
}

std::map<std::string, JobState> ParseQstatFull(std::string_view stdout_text) {
  std::map<std::string, JobState> out;
  std::string id;
  Attributes attrs;
  std::string last;
  for (std::string_view line : SplitLines(stdout_text)) {
    const std::string t = TrimSpace(line);
    if (t.starts_with(kJobIdPrefix)) {
      CloseRecord(id, attrs, out);
      id = TrimSpace(std::string_view(t).substr(kJobIdPrefix.size()));
      attrs.clear();
      // Forgetting the last attribute keeps an indented line right after a header from being added
      // to a name of the previous job.
      last.clear();
      continue;
    }
    if (id.empty() || t.empty()) continue;
    // The first equals sign separates name and value, so later ones stay in the value:
    // "Variable_List = A=1" stores "A=1".
    if (size_t eq = t.find('='); eq != std::string::npos) {
      last = TrimSpace(std::string_view(t).substr(0, eq));
      attrs[last] = TrimSpace(std::string_view(t).substr(eq + 1));
      continue;
    }
    // A long value goes on over lines indented by a tab or eight blanks.
    if (!last.empty() && (line.starts_with('\t') || line.starts_with("        "))) attrs[last] += t;
  }
  // The last record has no header after it that would close it.
  CloseRecord(id, attrs, out);
  return out;
}

// The subjob index of `key` when it is a subjob of `parent` ("1234[7].s" of
// "1234[].s" gives "7").
std::optional<std::string> ArrayChildIndex(std::string_view key, std::string_view parent) {
  size_t open = key.find('[');
  size_t close = key.find(']');
  if (open == std::string_view::npos || open == 0 || close == std::string_view::npos ||
      close <= open + 1) {
    return std::nullopt;
  }
  std::string index(key.substr(open + 1, close - open - 1));
  if (!IsPositiveDecimal(index)) return std::nullopt;
  // Both ids are compared without their brackets: 1234[7].s and 1234[].s each become 1234.s. The
  // server part counts, so 1234[7].t is no subjob of 1234[].s.
  std::string stripped = std::string(key.substr(0, open)) + std::string(key.substr(close + 1));
  std::string parent_stripped(parent);
  if (size_t brackets = parent_stripped.find("[]"); brackets != std::string::npos) {
    parent_stripped.erase(brackets, 2);
  }
  if (stripped != parent_stripped) return std::nullopt;
  return index;
}

// The order of the tests sets the precedence. With 3 subjobs ended, 3 cancelled give CANCELLED,
// while 2 completed and 1 failed give F:1, whatever the real exit code. Before that, running
// outranks queued, and queued outranks paused. If 3 of 10 are seen and have completed, the answer
// is Q, because 7 are unaccounted for.
std::string FoldedStatus(bool complete, int64_t expected, int64_t observed,
                         const std::map<std::string, int64_t>& count) {
  auto n = [&count](std::string_view s) {
    auto it = count.find(std::string(s));
    return it == count.end() ? 0 : it->second;
  };
  if (complete && n(kStatusCancelled) == expected) return "CANCELLED";
  if (complete && n(kStatusFailed) + n(kStatusCancelled) > 0) return "F:1";
  if (complete && n(kStatusCompleted) == expected) return "F:0";
  if (n(kStatusRunning) > 0) return "R";
  if (n(kStatusQueued) > 0) return "Q";
  if (n(kStatusPaused) > 0) return "H";
  if (observed < expected) return "Q";
  return "";
}

// Folds the requested subjobs into one state for the parent; with none seen the optional is empty
// and the array counts as missing. The pointers in kept refer into states, which must stay
// unchanged while they are used.
Result<std::optional<JobState>> AggregateArray(const std::map<std::string, JobState>& states,
                                               const JobRef& ref) {
  KV_ASSIGN_OR_RETURN(HPCArrayExpression parsed, ParseArray(ref.id, ref.array_spec));
  const int64_t expected =
      ref.array_expected_count > 0 ? ref.array_expected_count : parsed.cardinality;
  std::set<std::string> wanted;
  for (int64_t i : parsed.indices) wanted.insert(std::to_string(i));
  std::map<std::string, const JobState*> kept;
  for (const auto& [key, st] : states) {
    std::optional<std::string> index = ArrayChildIndex(key, ref.id);
    if (index && wanted.contains(*index)) kept.emplace(*index, &st);
  }
  if (kept.empty()) return std::optional<JobState>();
  std::map<std::string, int64_t> count;
  // A status that normalizes to nothing is counted under the empty key. It raises observed but
  // none of the array_* status counters, so ArrayObservationResolved later finds their sum too
  // small.
  for (const auto& [index, st] : kept) ++count[NormalizeStatus(st->native_status)];
  auto n = [&count](std::string_view s) { return count[std::string(s)]; };
  const int64_t observed = static_cast<int64_t>(kept.size());
  const int64_t terminal = n(kStatusCompleted) + n(kStatusFailed) + n(kStatusCancelled);
  const bool complete = observed == expected && terminal == expected;
  JobState out{.job_id = ref.id,
               .native_status = FoldedStatus(complete, expected, observed, count),
               .metadata = {{"array_total", std::to_string(expected)},
                            {"array_expected", std::to_string(expected)},
                            {"array_observed", std::to_string(observed)},
                            {"array_queued", std::to_string(n(kStatusQueued))},
                            {"array_running", std::to_string(n(kStatusRunning))},
                            {"array_paused", std::to_string(n(kStatusPaused))},
                            {"array_done", std::to_string(n(kStatusCompleted))},
                            {"array_failed", std::to_string(n(kStatusFailed))},
                            {"array_cancelled", std::to_string(n(kStatusCancelled))}},
               .observation_complete = complete};
  return std::optional<JobState>(std::move(out));
}

// The value under the key, trimmed, when it is a decimal integer >= 0.
std::optional<int64_t> NonNegativeArrayMetadata(const StringMap& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  std::string text = TrimSpace(it->second);
  std::string_view digits = text;
  // from_chars accepts no leading plus, so one is removed first. Comparing the end pointer then
  // refuses trailing text such as "3x", and a value too large is reported through ec.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

Result<std::map<std::string, JobState>> ProjectQstatStates(std::map<std::string, JobState> states,
                                                           const std::vector<JobRef>& refs) {
  if (refs.empty()) return states;
  std::map<std::string, JobState> out;
  for (const JobRef& ref : refs) {
    if (!TrimSpace(ref.array_spec).empty()) {
      // A parent's own qstat record is not consulted for an array; the state comes from its
      // subjobs alone.
      KV_ASSIGN_OR_RETURN(std::optional<JobState> folded, AggregateArray(states, ref));
      if (folded) out[ref.id] = std::move(*folded);
    } else if (auto it = states.find(ref.id); it != states.end()) {
      out[ref.id] = it->second;
    }
  }
  return out;
}

// --- tracejob ------------------------------------------------------------------

// The value after the first case-blind occurrence of `key`, up to the next
// blank, tab, CR or LF.
std::string ExtractTracejobValue(std::string_view line, std::string_view key) {
  size_t at = LowerASCII(line).find(LowerASCII(key));
  if (at == std::string::npos) return "";
  std::string_view rest = line.substr(at + key.size());
  return TrimSpace(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

// Deletion wins over an exit, and an exit over progress, wherever the lines stand. Among progress
// lines the last one counts, so "Job Queued" followed by "Job Run" gives R.
std::optional<JobState> ParseTracejobBlock(std::string_view text, const std::string& id) {
  bool deleted = false, exited = false, parsed = false;
  std::string exit_value, progress;
  for (std::string_view line : SplitLines(text)) {
    const std::string lower = LowerASCII(line);
    if (ContainsAny(lower, {"job deleted", "job to be deleted"})) {
      deleted = true;
    } else if (lower.find("exit_status=") != std::string::npos) {
      exited = true;
      exit_value = ExtractTracejobValue(line, "Exit_status=");
      if (ParseDecimalInt(exit_value)) parsed = true;
    } else if (lower.find("job exit") != std::string::npos) {
      exited = true;
    } else if (lower.find("job run") != std::string::npos) {
      progress = "R";
    } else if (lower.find("job queued") != std::string::npos) {
      progress = "Q";
    }
  }
  JobState st{.job_id = id};
  if (deleted) {
    st.native_status = "CANCELLED";
  } else if (!exited) {
    st.native_status = progress;
  } else {
    // An exit without a readable status gives a bare F, which is terminal but has no result, so
    // the observation is marked incomplete below.
    st.native_status = parsed ? "F:" + exit_value : "F";
  }
  if (st.native_status.empty()) return std::nullopt;
  if (!exit_value.empty()) st.metadata["exit_status"] = exit_value;
  st.observation_complete = deleted || !exited || parsed;
  return st;
}

std::map<std::string, JobState> ParseTracejob(std::string_view stdout_text,
                                              const std::vector<JobRef>& refs) {
  std::map<std::string, JobState> out;
  if (refs.empty()) return out;
  // With one reference the whole text is taken as its output, and no "Job:" header is needed.
  if (refs.size() == 1) {
    if (auto st = ParseTracejobBlock(stdout_text, refs.front().id)) out[refs.front().id] = *st;
    return out;
  }
  std::string current;
  std::vector<std::string_view> lines;
  auto close = [&] {
    if (current.empty()) return;
    std::string block;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) block += '\n';
      block += lines[i];
    }
    if (auto st = ParseTracejobBlock(block, current)) out[current] = *st;
  };
  for (std::string_view line : SplitLines(stdout_text)) {
    const std::string t = TrimSpace(line);
    if (t.starts_with(kTracejobPrefix)) {
      close();
      std::string id = TrimSpace(std::string_view(t).substr(kTracejobPrefix.size()));
      bool asked =
          std::any_of(refs.begin(), refs.end(), [&id](const JobRef& r) { return r.id == id; });
      // An id nobody asked for clears current, so its lines are skipped rather than credited to
      // the job before it.
      current = asked ? id : "";
      lines.clear();
    } else if (!current.empty()) {
      lines.push_back(line);
    }
  }
  close();
  return out;
}

}  // namespace

Result<hpc::QueryPlan> Driver::QueryPlan(const std::vector<JobRef>& refs) const {
  hpc::QueryPlan plan;
  if (refs.empty()) return plan;
  QueryStep primary{{}, "primary"};
  QueryStep fallback{{}, "fallback:qstat-miss"};
  for (const JobRef& ref : refs) {
    KV_RETURN_IF_ERROR(ValidatePBSJobID(ref.id));
    std::vector<std::string> args{"-x", "-f", ref.id};
    if (!TrimSpace(ref.array_spec).empty()) {
      KV_ASSIGN_OR_RETURN(HPCArrayExpression parsed, ParseArray(ref.id, ref.array_spec));
      // A mismatch would leave the array unfinished forever: with 1-4 and an expected count of 5,
      // AggregateArray can keep at most 4 subjobs. A count of zero means that none was given.
      if (ref.array_expected_count > 0 && ref.array_expected_count != parsed.cardinality) {
        return Fail(fmt::format("PBS array cardinality for job {} is {}, want {}", ref.id,
                                parsed.cardinality, ref.array_expected_count));
      }
      // With -t, qstat lists the subjobs one by one, and AggregateArray needs those records.
      args = {"-x", "-t", "-f", ref.id};
    }
    primary.commands.push_back(Command("qstat", std::move(args), ref));
    fallback.commands.push_back(Command("tracejob", {ref.id}, ref));
  }
  plan.steps.push_back(std::move(primary));
  plan.steps.push_back(std::move(fallback));
  return plan;
}

Result<std::map<std::string, JobState>> Driver::ParseQueryOutput(
    std::string_view logical_binary, std::string_view stdout_text,
    const std::vector<JobRef>& refs) const {
  if (logical_binary == "qstat") return ProjectQstatStates(ParseQstatFull(stdout_text), refs);
  if (logical_binary == "tracejob") return ParseTracejob(stdout_text, refs);
  return Fail(fmt::format("unknown query binary for PBS driver: {}", Quote(logical_binary)));
}

bool Driver::ArrayObservationResolved(const JobState& obs) const {
  if (TrimSpace(obs.native_status).empty() || IsTerminal(obs.native_status)) return false;
  auto expected = NonNegativeArrayMetadata(obs.metadata, "array_expected");
  auto observed = NonNegativeArrayMetadata(obs.metadata, "array_observed");
  if (!expected || !observed || *expected != *observed) return false;
  // The counters must account for the observed subjobs exactly. Of 10 expected and observed, 4
  // running and 6 done resolve the array; 9 counted and one of unknown status do not.
  int64_t sum = 0;
  for (const char* key : {"array_queued", "array_running", "array_paused", "array_done",
                          "array_failed", "array_cancelled"}) {
    auto v = NonNegativeArrayMetadata(obs.metadata, key);
    if (!v) return false;
    sum += *v;
    if (sum > *observed) return false;
  }
  return sum == *observed;
}

}  // namespace korvanth::hpc::pbs

// Status queries: one bjobs command for every reference (arrays as a whole),
// batched bhist -l commands for what bjobs no longer shows, and the folding of
// per-element observations into one state per reference.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "hpc/lsf/driver.h"
#include "hpc/lsf/internal.h"
#include "shellcmd/quote.h"
#include "util/text.h"

namespace korvanth::hpc::lsf {
namespace {

using internal::IsPositiveDecimal;
using internal::Lines;
using internal::UpperASCII;

// RE2's way to declare a pattern compiled on first use names only its
// first member; clang's missing-initializer warning takes that for an omission.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
re2::LazyRE2 kEventTimePrefix = {
    R"(^(Sun|Mon|Tue|Wed|Thu|Fri|Sat)\s+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\s+\d{1,2}\s+\d{2}:\d{2}:\d{2}:\s)"};
// The sign is captured too: "Completed <exit_code=-1>" yields "-1". EventObservation compares the
// number with zero to choose between DONE and EXIT.
re2::LazyRE2 kCompletedWithCode = {R"(^Completed\s+<exit_code=(-?\d+)>)"};
re2::LazyRE2 kDoneSuccessfully = {R"(^Done successfully\.)"};
// The closing period is part of the match. Text without it falls through to kExited, which still
// gives EXIT but no code.
re2::LazyRE2 kExitedWithCode = {R"(^Exited with exit code\s+(-?\d+)\.)"};
re2::LazyRE2 kExitedBySignal = {R"(^Exited by signal\s+(\d+)\.)"};
// Matches the two longer sentences above as well, so it has to be tried after them. The blank,
// semicolon or end behind the word keeps longer words out.
re2::LazyRE2 kExited = {R"(^Exited(?:\s|;|$))"};
#pragma GCC diagnostic pop

// ParseBjobsDelimitedRow relies on this column order: the ID is read from the left, status and
// exit code from the right.
constexpr std::string_view kBjobsFormat = "jobid job_name stat exit_code delimiter='|'";

// One sighting of a job or array element in command output. An empty index means the line named no
// element. The signal is filled from bhist events only, since the bjobs columns have none.
struct Observation {
  std::string parent;
  std::string index;
  std::string native;
  std::optional<int64_t> exit_code;
  std::optional<int64_t> signal;
};

// Either field makes it an array. A count without a spec is refused when a query is planned, but
// it can still reach AggregateArray through ParseQueryOutput.
bool IsArrayRef(const JobRef& ref) {
  return !TrimSpace(ref.array_spec).empty() || ref.array_expected_count > 0;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtoll needs a terminated string, which a string_view does not promise.
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // The whole text must be one number in range. strtoll would skip leading blanks and take a plus
  // sign, so the first character is checked as well; a lone "-" fails because nothing was
  // converted.
  if (errno != 0 || end != s.c_str() + s.size() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// The order is that of strings, so "10" comes before "9". The sort is stable, so refs with the
// same ID stay in the caller's order and AggregateStates uses the first of them.
std::vector<JobRef> SortedRefs(const std::vector<JobRef>& refs) {
  std::vector<JobRef> sorted = refs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JobRef& a, const JobRef& b) { return a.id < b.id; });
  return sorted;
}

// A query names the parent, and elements come from the array spec; "4711[3]" is therefore refused.
// A count without a spec is refused because it does not say which elements to ask for.
Status ValidateQueryRef(const JobRef& ref) {
  KV_ASSIGN_OR_RETURN(JobID id, ParseLSFJobID(ref.id));
  if (!id.index.empty()) {
    return Fail(fmt::format("LSF query job ID {} must be a parent ID", Quote(TrimSpace(ref.id))));
  }
  if (ref.array_expected_count < 0) {
    return Fail(fmt::format("LSF array expected count for job {} must not be negative", ref.id));
  }
  if (TrimSpace(ref.array_spec).empty() && ref.array_expected_count > 0) {
    return Fail(
        fmt::format("LSF array spec for job {} is required when expected count is set", ref.id));
  }
  return {};
}

Result<HPCArrayExpression> ParseQueryArray(const JobRef& ref) {
  // Checked before the spec is parsed, so an oversized count is reported even when the spec is bad
  // too.
  if (ref.array_expected_count > kMaxArrayElements) {
    return Fail(fmt::format("LSF array expected count for job {} exceeds maximum {}", ref.id,
                            kMaxArrayElements));
  }
  auto parsed = ParseLSFArraySpec(ref.array_spec);
  if (!parsed) return Fail(Errorf("invalid LSF array for job {}: {}", ref.id, parsed.error()));
  // A count of zero means that none was given and skips the comparison. With a spec of "1-5", a
  // count of 4 fails as "is 5, want 4".
  if (ref.array_expected_count > 0 && parsed->cardinality != ref.array_expected_count) {
    return Fail(fmt::format("LSF array cardinality for job {} is {}, want {}", ref.id,
                            parsed->cardinality, ref.array_expected_count));
  }
  return parsed;
}

// An array is asked for in one argument: job 4711 with a spec that normalizes to "1-5" becomes
// 4711[1-5].
Result<std::string> PrimaryTarget(const JobRef& ref) {
  KV_RETURN_IF_ERROR(ValidateQueryRef(ref));
  if (!IsArrayRef(ref)) return ref.id;
  KV_ASSIGN_OR_RETURN(auto parsed, ParseQueryArray(ref));
  return fmt::format("{}[{}]", ref.id, parsed.normalized);
}

// Measures the arguments as they stand on a shell command line, quotes included, with one
// separating blank between neighbours: three arguments add two blanks.
size_t RenderedArgumentBytes(const std::vector<std::string>& args) {
  size_t n = args.empty() ? 0 : args.size() - 1;
  for (const std::string& a : args) n += shellcmd::QuoteArg(a).size();
  return n;
}

// Unlike the bjobs target, an array is spelled out here element by element. The first loop
// collects the targets, the second packs them into bhist commands that keep to the limits on
// target count and rendered bytes.
Result<std::vector<QueryCommand>> HistoryCommands(const std::vector<JobRef>& refs) {
  struct Target {
    std::string value;
    // Points into the refs parameter, which outlives the targets.
    const JobRef* ref;
  };
  std::vector<Target> targets;
  for (const JobRef& ref : refs) {
    KV_RETURN_IF_ERROR(ValidateQueryRef(ref));
    if (!IsArrayRef(ref)) {
      targets.push_back({ref.id, &ref});
      continue;
    }
    KV_ASSIGN_OR_RETURN(auto parsed, ParseQueryArray(ref));
    std::vector<int64_t> indices = parsed.indices;
    std::sort(indices.begin(), indices.end());
    for (int64_t i : indices) targets.push_back({fmt::format("{}[{}]", ref.id, i), &ref});
  }
  std::vector<QueryCommand> commands;
  QueryCommand current;
  std::set<std::string> seen;
  auto start = [&] {
    current = QueryCommand{.logical_binary = "bhist", .binary = "bhist", .args = {"-l"}};
    // Starts over with each command, so an array split over two commands is listed in the refs of
    // both.
    seen.clear();
  };
  start();
  for (const Target& t : targets) {
    std::vector<std::string> with = current.args;
    with.push_back(t.value);
    // Leaves out the leading "-l", so only job targets are counted.
    const size_t count = current.args.size() - 1;
    // The test for a non-empty batch keeps a command with nothing but "-l" from being emitted when
    // the first target alone is too long.
    if (count > 0 &&
        (count >= kMaxHistoryTargets || RenderedArgumentBytes(with) > kMaxHistoryArgBytes)) {
      commands.push_back(current);
      start();
    }
    // A target too long even for a command of its own cannot be helped by batching, so the whole
    // call fails.
    if (RenderedArgumentBytes({"-l", t.value}) > kMaxHistoryArgBytes) {
      return Fail(fmt::format("LSF history target {} exceeds {} rendered argument bytes",
                              Quote(t.value), kMaxHistoryArgBytes));
    }
    current.args.push_back(t.value);
    // Several elements of one array share a ref, which is listed once per command.
    if (seen.insert(t.ref->id).second) current.refs.push_back(*t.ref);
  }
  if (current.args.size() > 1) commands.push_back(current);
  return commands;
}

// --- bjobs --------------------------------------------------------------------

struct BjobsRow {
  std::string id;
  std::optional<std::string> name;  // absent without a name column
  std::string status;
  std::string exit_code;
};

// A job name may contain the delimiter, so the two last columns are cut off from the right and the
// ID from the left. "4711|a|b|DONE|0" gives exit code 0, status DONE, ID 4711 and the name "a|b".
std::optional<BjobsRow> ParseBjobsDelimitedRow(std::string_view raw) {
  std::string line = TrimSpace(raw);
  if (line.find('|') == std::string::npos) return std::nullopt;
  if (line.ends_with('|')) line.pop_back();
  size_t last = line.rfind('|');
  // With the bar at position 0, last - 1 below would wrap around and the search would find the
  // same bar again.
  if (last == std::string::npos || last == 0) return std::nullopt;
  size_t second = line.rfind('|', last - 1);
  if (second == std::string::npos) return std::nullopt;
  BjobsRow row;
  row.exit_code = TrimSpace(line.substr(last + 1));
  row.status = TrimSpace(line.substr(second + 1, last - second - 1));
  std::string head = line.substr(0, second);
  if (size_t bar = head.find('|'); bar != std::string::npos) {
    row.id = TrimSpace(head.substr(0, bar));
    row.name = TrimSpace(head.substr(bar + 1));
  } else {
    row.id = TrimSpace(head);
  }
  if (row.id.empty()) return std::nullopt;
  return row;
}

// Takes the index from a name such as "align[3]". A range like "a[1-5]" is no single element, and
// "[3]" has no name before the bracket; both give nothing.
std::optional<std::string> ArrayIndexFromJobName(std::string_view name) {
  std::string trimmed = TrimSpace(name);
  if (!trimmed.ends_with(']')) return std::nullopt;
  size_t open = trimmed.rfind('[');
  if (open == std::string::npos || open == 0) return std::nullopt;
  std::string index = trimmed.substr(open + 1, trimmed.size() - open - 2);
  if (!IsPositiveDecimal(index)) return std::nullopt;
  return index;
}

bool IsAllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The plain table bjobs prints when the delimited format is not honoured.
// Its default columns are JOBID USER STAT ...: with a header the status is
// read from the STAT column, not from the user's name; without one it is the
// second field.
std::vector<Observation> ParsePlainBjobs(std::string_view stdout_text) {
  // Keyed by job ID, so a later row for the same job replaces the earlier one.
  std::map<std::string, std::string> statuses;
  bool first = true;
  size_t stat_column = 1;
  for (std::string_view raw : Lines(stdout_text)) {
    std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    std::string upper = UpperASCII(line);
    if (first && upper.find("JOBID") != std::string::npos &&
        upper.find("STAT") != std::string::npos) {
      first = false;
      std::vector<std::string> header = Fields(upper);
      auto stat = std::find(header.begin(), header.end(), "STAT");
      // STAT can also be just part of another heading, such as STATUS. Then no column has exactly
      // that name and the second field stays in use.
      if (stat != header.end() && stat != header.begin()) {
        stat_column = static_cast<size_t>(stat - header.begin());
      }
      continue;
    }
    first = false;
    std::vector<std::string> fields = Fields(line);
    // Rows too short for the status column and rows whose first field is not a plain number are
    // passed over, among them IDs like "4711[3]".
    if (fields.size() > stat_column && IsAllDigits(fields[0])) {
      statuses[fields[0]] = UpperASCII(fields[stat_column]);
    }
  }
  std::vector<Observation> out;
  // These observations have no index. AggregateArray ignores such entries, so the plain table
  // gives no state for an array.
  for (const auto& [id, status] : statuses) out.push_back({id, "", status, {}, {}});
  return out;
}

// Rows that cannot be read are skipped and do not fail the query. A job left without an
// observation has no state in the result.
std::vector<Observation> ParseBjobsObservations(std::string_view stdout_text,
                                                const std::vector<JobRef>& refs) {
  if (stdout_text.find('|') == std::string_view::npos) return ParsePlainBjobs(stdout_text);
  std::set<std::string> array_parents;
  for (const JobRef& r : refs) {
    if (IsArrayRef(r)) array_parents.insert(r.id);
  }
  std::vector<Observation> out;
  for (std::string_view raw : Lines(stdout_text)) {
    auto row = ParseBjobsDelimitedRow(raw);
    if (!row) continue;
    auto id = ParseLSFJobID(row->id);
    if (!id) continue;
    std::string index = id->index;
    // For a requested array the element may be named by the ID, by a bare number in the name
    // column or by a name like "align[3]". Rows of other jobs keep the index of their ID.
    if (array_parents.contains(id->parent) && row->name) {
      if (id->index.empty() && IsPositiveDecimal(*row->name)) {
        index = *row->name;
      } else if (auto from_name = ArrayIndexFromJobName(*row->name)) {
        // ID and name point at different elements, so the row is dropped instead of being counted
        // for either.
        if (!id->index.empty() && id->index != *from_name) continue;
        index = *from_name;
      } else if (id->index.empty()) {
        // The row names the array but no element, so it cannot be counted.
        continue;
      }
    }
    std::string status = UpperASCII(row->status);
    if (status.empty() || status == "-") continue;
    Observation obs{id->parent, index, status, {}, {}};
    // A dash stands for no exit code, which is kept apart from an exit code of 0.
    if (!row->exit_code.empty() && row->exit_code != "-")
      obs.exit_code = ParseInt64(row->exit_code);
    out.push_back(std::move(obs));
  }
  return out;
}

// --- bhist -l -------------------------------------------------------------------

// "Job <4711[3]>, User <alice>, ..." or "Job <4711>, Job Name <align>, ...".
std::optional<JobID> ExtractBhistJobRef(std::string_view raw) {
  std::string line = TrimSpace(raw);
  constexpr std::string_view kStart = "Job <";
  if (!line.starts_with(kStart)) return std::nullopt;
  size_t gt = line.find('>', kStart.size());
  if (gt == std::string::npos) return std::nullopt;
  std::string rest = TrimSpace(line.substr(gt + 1));
  if (rest.starts_with(',')) rest = TrimSpace(rest.substr(1));
  // A job submitted with a name (ours always are) has "Job Name <...>" right
  // after its id; without accepting it no named job's history would be read.
  if (!rest.empty() && !rest.starts_with("User <") && !rest.starts_with("Job Name <")) {
    return std::nullopt;
  }
  // The text in the brackets must be a valid job ID; otherwise the line is no header, and the
  // caller treats it as the start of an unknown job.
  auto id = ParseLSFJobID(line.substr(kStart.size(), gt - kStart.size()));
  if (!id) return std::nullopt;
  return *id;
}

// Returns what follows the time stamp: "Mon Jan  5 10:00:00: Done successfully." gives "Done
// successfully." Lines without a stamp are no events.
std::optional<std::string> BhistEventPayload(std::string_view raw) {
  std::string line = TrimSpace(raw);
  // The piece is a view into line and moves forward as the prefix is consumed; the result is
  // copied out before line goes away.
  re2::StringPiece input(line);
  if (!re2::RE2::Consume(&input, *kEventTimePrefix)) return std::nullopt;
  return TrimSpace(std::string_view(input.data(), input.size()));
}

// Turns an end-of-job event into an observation and gives nothing for other events. EXIT is the
// starting value, and the branches for success change it to DONE. An event whose number does not
// fit into 64 bits is dropped.
std::optional<Observation> EventObservation(const JobID& job, const std::string& payload) {
  Observation obs{job.parent, job.index, "EXIT", {}, {}};
  std::string number;
  if (re2::RE2::PartialMatch(payload, *kCompletedWithCode, &number)) {
    auto code = ParseInt64(number);
    if (!code) return std::nullopt;
    obs.native = *code == 0 ? "DONE" : "EXIT";
    obs.exit_code = code;
  } else if (re2::RE2::PartialMatch(payload, *kDoneSuccessfully)) {
    obs.native = "DONE";
    obs.exit_code = 0;
  } else if (re2::RE2::PartialMatch(payload, *kExitedWithCode, &number)) {
    obs.exit_code = ParseInt64(number);
    if (!obs.exit_code) return std::nullopt;
  } else if (re2::RE2::PartialMatch(payload, *kExitedBySignal, &number)) {
    obs.signal = ParseInt64(number);
    if (!obs.signal) return std::nullopt;
  } else if (!re2::RE2::PartialMatch(payload, *kExited)) {
    return std::nullopt;
  }
  return obs;
}

// A header line sets the current job, and the events after it belong to that job until the next
// header. Events stay in output order, which matters because aggregation lets the last one win.
std::vector<Observation> ParseBhistObservations(std::string_view stdout_text) {
  std::vector<Observation> out;
  std::optional<JobID> current;
  for (std::string_view raw : Lines(stdout_text)) {
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.empty()) continue;
    if (auto header = ExtractBhistJobRef(raw)) {
      current = header;
      continue;
    }
    // A line that mentions a job but is no readable header ends the current section, so that
    // events of an unknown job are not credited to the one before.
    if (TrimSpace(raw).find("Job <") != std::string::npos) {
      current.reset();
      continue;
    }
    if (!current) continue;
    auto payload = BhistEventPayload(raw);
    if (!payload) continue;
    if (auto obs = EventObservation(*current, *payload)) out.push_back(std::move(*obs));
  }
  return out;
}

// --- aggregation ------------------------------------------------------------------

std::string NativeBase(std::string_view word) {
  std::string base = UpperASCII(TrimSpace(word));
  if (base.ends_with('*')) base.pop_back();
  return base;
}

// Tells whether a word settles what the job is doing. UNKWN and ZOMBI are not in the set, so a job
// in one of them counts as not fully observed.
bool ObservationCanComplete(std::string_view word) {
  static const std::set<std::string, std::less<>> kComplete = {
      "PEND",  "PROV", "WAIT",      "RUN",  "PSUSP", "SSUSP",
      "USUSP", "DONE", "POST_DONE", "EXIT", "ERR",   "POST_ERR"};
  return kComplete.contains(NativeBase(word));
}

std::optional<JobState> AggregateRegular(const JobRef& ref, const std::vector<Observation>& obs) {
  const Observation* chosen = nullptr;
  for (const Observation& o : obs) {
    // No break here: the last matching observation wins, so a later bhist event overrides an
    // earlier one. Entries for array elements are ignored.
    if (o.index.empty()) chosen = &o;
  }
  if (chosen == nullptr) return std::nullopt;
  JobState st{.job_id = ref.id, .native_status = chosen->native};
  if (chosen->exit_code) st.metadata["exit_code"] = std::to_string(*chosen->exit_code);
  if (chosen->signal) st.metadata["signal"] = std::to_string(*chosen->signal);
  // Taken from the observed word before native_status may be cleared below.
  st.observation_complete = ObservationCanComplete(chosen->native);
  std::string base = NativeBase(chosen->native);
  // An unknown or zombie job keeps being asked about, and the history may
  // still resolve it.
  if (!st.observation_complete && (base == "UNKWN" || base == "ZOMBI")) st.native_status.clear();
  return st;
}

// Folds the elements into one state and puts the counts into the metadata. Without an observed
// element it returns an empty optional, which is a miss and not an error.
Result<std::optional<JobState>> AggregateArray(const JobRef& ref,
                                               const std::vector<Observation>& obs) {
  int64_t expected = ref.array_expected_count;
  // Left unset when there is no spec; then an element with a valid index counts, whatever its
  // number.
  std::optional<std::set<std::string>> allowed;
  if (!TrimSpace(ref.array_spec).empty()) {
    KV_ASSIGN_OR_RETURN(auto parsed, ParseQueryArray(ref));
    if (expected <= 0) expected = parsed.cardinality;
    allowed.emplace();
    for (int64_t i : parsed.indices) allowed->insert(std::to_string(i));
  }
  std::map<std::string, const Observation*> kept;
  for (const Observation& o : obs) {
    if (o.index.empty() || (allowed && !allowed->contains(o.index))) continue;
    // A later observation of the same element replaces the earlier one, so an element is counted
    // once.
    kept[o.index] = &o;
  }
  if (kept.empty()) return std::optional<JobState>();
  // Without a count or a spec the observed elements are taken as the whole array.
  const int64_t total = expected > 0 ? expected : static_cast<int64_t>(kept.size());
  // Sorted again by number, since as strings "10" comes before "2". The first exit code, signal
  // and paused word below therefore belong to the lowest index that has one.
  std::map<int64_t, const Observation*> ordered;
  for (const auto& [index, o] : kept) {
    if (auto n = ParseInt64(index)) ordered[*n] = o;
  }
  int64_t running = 0, queued = 0, paused = 0, done = 0, failed = 0;
  bool unclassified = false;
  std::string paused_word;
  std::optional<int64_t> first_exit, first_signal;
  for (const auto& [index, o] : ordered) {
    std::string base = NativeBase(o->native);
    if (base == "RUN") {
      ++running;
    } else if (base == "PEND" || base == "PROV" || base == "WAIT") {
      ++queued;
    } else if (base == "PSUSP" || base == "SSUSP" || base == "USUSP") {
      ++paused;
      if (paused_word.empty()) paused_word = base;
    } else if (base == "DONE" || base == "POST_DONE") {
      ++done;
    } else if (base == "EXIT" || base == "ERR" || base == "POST_ERR") {
      ++failed;
    } else {
      unclassified = true;
    }
    // Zero is skipped, so a successful element does not hide the code of a failed one behind it.
    if (!first_exit && o->exit_code && *o->exit_code != 0) first_exit = o->exit_code;
    if (!first_signal && o->signal) first_signal = o->signal;
  }
  const auto observed = static_cast<int64_t>(ordered.size());
  JobState st{.job_id = ref.id};
  st.metadata = {
      {"array_total", std::to_string(total)},   {"array_observed", std::to_string(observed)},
      {"array_queued", std::to_string(queued)}, {"array_running", std::to_string(running)},
      {"array_paused", std::to_string(paused)}, {"array_done", std::to_string(done)},
      {"array_failed", std::to_string(failed)}};
  if (first_exit) st.metadata["first_nonzero_exit_code"] = std::to_string(*first_exit);
  if (first_signal) st.metadata["first_signal"] = std::to_string(*first_signal);
  // Complete means that the expected number of elements was seen and each had a known word. With 4
  // of 5 seen it is false even when the 4 are done.
  st.observation_complete = observed == total && !unclassified;
  // One running element makes the array RUN, then a waiting one makes it PEND, then a suspended
  // one gives its own word. These hold for a partial view as well.
  if (running > 0) {
    st.native_status = "RUN";
  } else if (queued > 0) {
    st.native_status = "PEND";
  } else if (paused > 0) {
    st.native_status = paused_word;
  } else if (st.observation_complete && done == total) {
    // An end state needs the complete view. Of 5 elements, 5 done give DONE, while 3 done and 2
    // failed give EXIT below; with one element missing native_status stays empty.
    st.native_status = "DONE";
  } else if (st.observation_complete && failed > 0 && done + failed == total) {
    st.native_status = "EXIT";
  }
  return std::optional<JobState>(std::move(st));
}

Result<std::map<std::string, JobState>> AggregateStates(const std::vector<Observation>& obs,
                                                        const std::vector<JobRef>& refs) {
  std::map<std::string, std::vector<Observation>> by_parent;
  for (const Observation& o : obs) by_parent[o.parent].push_back(o);
  std::map<std::string, JobState> states;
  std::set<std::string> handled;
  for (const JobRef& ref : SortedRefs(refs)) {
    // Refs with the same ID are answered once, by the first of them.
    if (!handled.insert(ref.id).second) continue;
    auto it = by_parent.find(ref.id);
    // A ref without observations gets no entry, so the caller sees it as missing and not as a
    // state.
    if (it == by_parent.end()) continue;
    std::optional<JobState> st;
    if (IsArrayRef(ref)) {
      KV_ASSIGN_OR_RETURN(st, AggregateArray(ref, it->second));
    } else {
      st = AggregateRegular(ref, it->second);
    }
    if (st) states[ref.id] = std::move(*st);
  }
  return states;
}

}  // namespace

// Both steps are built up front, so one bad ref fails the whole plan before anything is run.
// Sorting makes the commands independent of the order of distinct IDs in the input.
Result<hpc::QueryPlan> Driver::QueryPlan(const std::vector<JobRef>& refs) const {
  hpc::QueryPlan plan;
  // No refs give a plan without steps; going on would build a bjobs command without a job ID.
  if (refs.empty()) return plan;
  std::vector<JobRef> sorted = SortedRefs(refs);
  QueryCommand bjobs{.logical_binary = "bjobs",
                     .binary = "bjobs",
                     .args = {"-a", "-noheader", "-o", std::string(kBjobsFormat)},
                     .refs = sorted};
  for (const JobRef& ref : sorted) {
    KV_ASSIGN_OR_RETURN(std::string target, PrimaryTarget(ref));
    bjobs.args.push_back(std::move(target));
  }
  KV_ASSIGN_OR_RETURN(std::vector<QueryCommand> history, HistoryCommands(sorted));
  plan.steps.push_back(QueryStep{{std::move(bjobs)}, "primary"});
  plan.steps.push_back(QueryStep{std::move(history), "fallback:bjobs-miss"});
  return plan;
}

// The logical name picks the parser and must be one of those QueryPlan puts into its commands. The
// refs are needed as well, because they tell which parents are arrays and how many elements to
// expect.
Result<std::map<std::string, JobState>> Driver::ParseQueryOutput(
    std::string_view logical_binary, std::string_view stdout_text,
    const std::vector<JobRef>& refs) const {
  if (logical_binary == "bhist") return AggregateStates(ParseBhistObservations(stdout_text), refs);
  if (logical_binary == "bjobs") {
    return AggregateStates(ParseBjobsObservations(stdout_text, refs), refs);
  }
  return Fail(fmt::format("unknown query binary for lsf driver: {}", Quote(logical_binary)));
}

}  // namespace korvanth::hpc::lsf

// What concerns the scheduler rather than one job: the runtime preflight, the
// classification of failed commands with their hints, and submission
// reconciliation, which finds a submission of unknown outcome by its name.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <ranges>
#include <set>

#include "hpc/lsf/driver.h"
#include "hpc/lsf/internal.h"
#include "util/text.h"

namespace korvanth::hpc::lsf {
namespace {

using internal::InvalidConfig;
using internal::Lines;
using internal::UpperASCII;

// RE2's way to declare a pattern compiled on first use names only its
// first member; clang's missing-initializer warning takes that for an omission.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
re2::LazyRE2 kVersion = {
    R"((?i)\b(?:IBM[ \t]+)?(?:(?:Spectrum|Platform)[ \t]+)?LSF(?:[ \t]+[A-Za-z]+)?[ \t]+([0-9]+)\.([0-9]+))"};
// The m flag lets ^ and $ match at each line, because this pattern is applied to the whole output
// at once.
re2::LazyRE2 kClusterName = {
    R"((?im)^[ \t]*My[ \t]+cluster[ \t]+name[ \t]+is[ \t]+([^ \t\r\n]+)[ \t]*$)"};
// Anchored at both ends and tried on one trimmed line at a time, so the words inside a longer
// message do not count as an unknown job.
re2::LazyRE2 kUnknownJob = {
    R"((?i)^Job[ \t]*<[1-9][0-9]*(?:\[[1-9][0-9]*\])?>[ \t]+is[ \t]+not[ \t]+found\.?$)"};
re2::LazyRE2 kUnknownQueue = {R"((?i)^Queue[ \t]*<[^<>\r\n]+>[ \t]+is[ \t]+not[ \t]+found\.?$)"};
re2::LazyRE2 kNoBjobsMatch = {R"(^No unfinished job found$)"};
re2::LazyRE2 kNoBhistMatch = {R"(^No matching job found$)"};
// Neither number may start with 0. Without a bracketed part the second group comes back as an
// empty string, which callers read as "no element index".
re2::LazyRE2 kJobIDField = {R"(^([1-9][0-9]*)(?:\[([1-9][0-9]*)\])?$)"};
re2::LazyRE2 kElementIndex = {R"(^[1-9][0-9]*$)"};
// "Job <12> is not found" fits this pattern as well, because a blank follows the id. It starts a
// record of its own and so ends the one before; having no job name, it is dropped later.
re2::LazyRE2 kHistoryHeader = {R"(^Job <([1-9][0-9]*)(?:\[([1-9][0-9]*)\])?>(?:,|[ \t]))"};
re2::LazyRE2 kHistoryJobName = {R"((?:^|[, \t])Job Name <([^<>]*)>(?:,|$))"};
// The capture is everything before the colon that precedes "Submitted". For "Mon Jan  2 10:01:00:
// Submitted from host" it is "Mon Jan  2 10:01:00"; the colons inside the clock are not followed
// by that word.
re2::LazyRE2 kSubmittedEvent = {R"(^(.+):[ \t]+Submitted(?:[ \t]|$))"};
// Tells an event line, which starts with a time, from a wrapped piece of the job header.
re2::LazyRE2 kTimeStampedLine = {
    R"(^(?:[A-Z][a-z]{2}[ \t]+)?[A-Z][a-z]{2}[ \t]+[ 0-9]?[0-9][ \t]+[0-9]{2}:[0-9]{2}(?::[0-9]{2})?:)"};
#pragma GCC diagnostic pop

// How far before the recorded start a submission may lie and still count. Printed times can lack
// seconds: a start at 10:01:45 and a printed 10:01 differ by 45 seconds although the job came
// later.
constexpr Duration kReconcileWindow = std::chrono::seconds(120);
// ParseBjobsSubmissionMatches reads these columns by position: 0 is the id, 1 the name, 4 the
// submit time. A change in the order or the delimiter has to be made there too.
constexpr std::string_view kReconcileFormat = "jobid job_name user stat submit_time delimiter='|'";

std::optional<int64_t> ParseDecimal(const std::string& text) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The empty text needs its own test: strtoll stops at its start, which is also its end, so the
  // last comparison would pass. That comparison rejects trailing characters.
  if (text.empty() || errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

SchedulerError PreflightFailure(bool retryable, std::string message) {
  return SchedulerError{std::string(kPreflightFailed), retryable, std::move(message)};
}

// Looks at both streams line by line, trimmed, so the ^ and $ of a pattern stand for the ends of a
// line and indentation does not matter.
bool HasErrorLine(std::string_view stdout_text, std::string_view stderr_text,
                  const re2::RE2& pattern) {
  for (std::string_view text : {stdout_text, stderr_text}) {
    for (std::string_view line : Lines(text)) {
      if (re2::RE2::PartialMatch(TrimSpace(line), pattern)) return true;
    }
  }
  return false;
}

std::vector<std::string> ParseQueueNames(std::string_view stdout_text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view line : Lines(stdout_text)) {
    std::vector<std::string> fields = Fields(line);
    // The header may appear more than once and in any case; it is dropped wherever it stands.
    if (fields.empty() || UpperASCII(fields[0]) == "QUEUE_NAME") continue;
    // The set only filters repeats; the vector keeps the names in the order they were first
    // printed.
    if (seen.insert(fields[0]).second) out.push_back(fields[0]);
  }
  return out;
}

// --- submission times ---------------------------------------------------------

int DaysIn(int year, int month) {
  // The month must be 1 to 12, since it indexes this table directly. The caller tests for an
  // unknown month first and relies on short-circuiting.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000 is one, 2100 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Gives a zero-based position, or -1 for no match, ignoring ASCII case. The weekday table fills
// only 7 of the 12 slots, so count keeps the search away from the empty ones.
int NameIndex(std::string_view word, const std::array<std::string_view, 12>& names, size_t count) {
  if (word.size() != 3) return -1;
  for (size_t i = 0; i < count; ++i) {
    if (UpperASCII(word) == UpperASCII(names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Accepts plain digits only, with no sign or blank. The maximum length also keeps the sum within
// int; the callers here allow two digits at most.
std::optional<int> Digits(std::string_view text, size_t min, size_t max) {
  if (text.size() < min || text.size() > max) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "[Www ]Mmm D H:MM[:SS]" in `year` and the local zone; blanks between the
// parts may repeat, as the C locale pads a one-digit day with one.
std::optional<Time> ParseCLocaleTime(std::string_view text, int year) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<std::string_view, 12> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                                 "Thu", "Fri", "Sat"};
  if (text.ends_with(' ')) return std::nullopt;
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = text.find(' ', i);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(i, end - i));
    i = end;
  }
  // Four parts mean a leading weekday. It must be a weekday name but is not compared with the
  // date, so it plays no part in choosing the year.
  if (parts.size() == 4) {
    if (NameIndex(parts[0], kWeekdays, 7) < 0) return std::nullopt;
    parts.erase(parts.begin());
  }
  if (parts.size() != 3) return std::nullopt;
  // An unknown name gives -1 + 1 = 0, which the month test below rejects before DaysIn is called.
  int month = NameIndex(parts[0], kMonths, 12) + 1;
  auto day = Digits(parts[1], 1, 2);
  std::vector<std::string_view> clock;
  // The <= makes a trailing colon produce an empty last piece: "10:01:" splits into "10", "01" and
  // "", and Digits then refuses the empty one.
  for (size_t i = 0; i <= parts[2].size();) {
    size_t colon = std::min(parts[2].find(':', i), parts[2].size());
    clock.push_back(parts[2].substr(i, colon - i));
    i = colon + 1;
  }
  if (month < 1 || !day || clock.size() < 2 || clock.size() > 3) return std::nullopt;
  auto hour = Digits(clock[0], 1, 2);
  auto minute = Digits(clock[1], 2, 2);
  // A clock without seconds counts as second 0.
  auto second = clock.size() == 3 ? Digits(clock[2], 2, 2) : std::optional<int>(0);
  // The day is checked against the given year, so "Feb 29" fails in a common year. Without this
  // check mktime would roll it over to March 1 instead of failing.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59 || *day < 1 ||
      *day > DaysIn(year, month)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // A negative value makes mktime work out whether summer time applies on that date; 0 or 1 would
  // assert it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return Time::FromUnix(t).Local();
}

// --- reconciliation -----------------------------------------------------------

Status CheckSubmissionRef(const SubmissionRef& ref) {
  if (TrimSpace(ref.effective_job_name).empty()) {
    return Fail(InvalidConfig("submission reconciliation requires an effective job name"));
  }
  // The start time is needed twice: it sets the earliest submission that counts, and it picks the
  // year for times printed without one.
  if (ref.started_at.IsZero()) {
    return Fail(InvalidConfig("submission reconciliation requires a start time"));
  }
  return {};
}

// An empty index on a match means the bare name, with nothing said about an array element.
struct NameMatch {
  bool matches = false;
  std::string index;
};

// For the effective name "align", "align" matches without an index and "align[3]" matches with
// index "3", while "align2" and "align[0]" do not match.
NameMatch SubmissionNameIndex(std::string_view name, std::string_view effective) {
  if (name == effective) return {true, ""};
  // More than two extra characters means both brackets and at least one character between them.
  if (name.size() > effective.size() + 2 && name.starts_with(effective) &&
      name[effective.size()] == '[' && name.ends_with(']')) {
    // For "align[12]" and "align" this takes 9 - 5 - 2 = 2 characters from position 6, which is
    // "12".
    std::string_view index = name.substr(effective.size() + 1, name.size() - effective.size() - 2);
    if (re2::RE2::FullMatch(index, *kElementIndex)) return {true, std::string(index)};
  }
  return {};
}

// The matches of one output, first candidate of each parent kept.
class Candidates {
 public:
  // Only a reference is kept, so the submission must outlive this object.
  explicit Candidates(const SubmissionRef& ref) : ref_(ref) {}

  void Offer(const std::string& parent, const std::string& id_index, const NameMatch& name,
             const Time& submitted) {
    if (!name.matches) return;
    // The index may come from the id, the name or both. When both give one they must agree,
    // otherwise the row is dropped.
    if (!id_index.empty() && !name.index.empty() && id_index != name.index) return;
    // With a start at 10:05:00, a job submitted at 10:03:00 is kept and one at 10:02:59 is
    // dropped. There is no upper limit.
    if (submitted.Before(ref_.started_at.Add(-kReconcileWindow))) return;
    const bool is_array = !id_index.empty() || !name.index.empty();
    // Rows for 4711[1] and 4711[2] share the key 4711 and give one match. The first row sets the
    // submission time; later ones can only mark the match as an array.
    auto [it, fresh] = matches_.try_emplace(parent);
    if (fresh) {
      it->second = SubmissionMatch{.job_id = parent,
                                   .job_name = ref_.effective_job_name,
                                   .submitted_at = submitted,
                                   .is_array = is_array};
    } else if (is_array) {
      it->second.is_array = true;
    }
  }

  // Records a row that carries the right name but no usable time. A single note makes Finish fail.
  void Note(std::string note) { notes_.push_back(std::move(note)); }

  Result<std::vector<SubmissionMatch>> Finish() {
    // Fails even when other candidates were good, because a noted row might be the submission
    // sought and a list without it would look complete.
    if (!notes_.empty()) {
      return Fail(fmt::format("parse LSF submission matches: {}", fmt::join(notes_, "; ")));
    }
    std::vector<SubmissionMatch> out;
    for (auto& [id, m] : matches_) out.push_back(std::move(m));
    // The map orders ids as text, with "100" before "12"; this puts them in numeric order.
    std::sort(out.begin(), out.end(), [](const SubmissionMatch& a, const SubmissionMatch& b) {
      return std::strtoull(a.job_id.c_str(), nullptr, 10) <
             std::strtoull(b.job_id.c_str(), nullptr, 10);
    });
    return out;
  }

 private:
  const SubmissionRef& ref_;
  std::map<std::string, SubmissionMatch> matches_;
  std::vector<std::string> notes_;
};

// An output with no usable rows gives an empty list, not an error. An error arises only when a row
// with the matching name has an unreadable time.
Result<std::vector<SubmissionMatch>> ParseBjobsSubmissionMatches(std::string_view stdout_text,
                                                                 const SubmissionRef& ref) {
  Candidates found(ref);
  int line_no = 0;
  for (std::string_view raw : Lines(stdout_text)) {
    // Counted before anything is skipped, so the number in a note is the line's position in the
    // whole output.
    ++line_no;
    std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    // The split keeps empty pieces, so an empty column does not shift the ones after it.
    for (auto piece : std::views::split(std::string_view(line), '|')) {
      fields.emplace_back(piece.begin(), piece.end());
    }
    std::string parent, id_index;
    // Drops messages such as "No unfinished job found", which have neither five columns nor a
    // numeric id.
    if (fields.size() < 5 ||
        !re2::RE2::FullMatch(TrimSpace(fields[0]), *kJobIDField, &parent, &id_index)) {
      continue;
    }
    NameMatch name = SubmissionNameIndex(TrimSpace(fields[1]), ref.effective_job_name);
    // Tested before the time is parsed, so an odd time on an unrelated job cannot fail the whole
    // parse.
    if (!name.matches) continue;
    std::string time_text = TrimSpace(fields[4]);
    auto submitted = ParseLSFSubmissionTime(time_text, ref.started_at);
    if (!submitted) {
      found.Note(fmt::format("bjobs line {} submit_time {}: {}", line_no, Quote(time_text),
                             submitted.error().message()));
      continue;
    }
    found.Offer(parent, id_index, name, *submitted);
  }
  return found.Finish();
}

// Works in two passes. The first gathers each job's full header and its submission time; the
// second matches names, which is possible only once wrapped header lines have been put together.
Result<std::vector<SubmissionMatch>> ParseBhistSubmissionMatches(std::string_view stdout_text,
                                                                 const SubmissionRef& ref) {
  struct HistoryRecord {
    std::string header;
    std::string submit_raw;
  };
  std::vector<HistoryRecord> records;
  for (std::string_view raw : Lines(stdout_text)) {
    std::string line = TrimSpace(raw);
    if (re2::RE2::PartialMatch(line, *kHistoryHeader)) {
      records.push_back({line, ""});
      continue;
    }
    // Text before the first job header belongs to no record.
    if (records.empty()) continue;
    HistoryRecord& rec = records.back();
    std::string when;
    // Once a submission time is stored the header is closed, and later lines are no longer added
    // to it.
    if (re2::RE2::PartialMatch(line, *kSubmittedEvent, &when)) {
      rec.submit_raw = TrimSpace(when);
    } else if (rec.submit_raw.empty() && !re2::RE2::PartialMatch(line, *kTimeStampedLine)) {
      // The pieces are trimmed and joined without a blank, so a name cut in two is whole again:
      // "<ali" and "gn>" give "<align>".
      rec.header += line;  // bhist wraps long headers over indented lines
    }
  }
  Candidates found(ref);
  for (const HistoryRecord& rec : records) {
    std::string parent, id_index, job_name;
    if (!re2::RE2::PartialMatch(rec.header, *kHistoryHeader, &parent, &id_index) ||
        !re2::RE2::PartialMatch(rec.header, *kHistoryJobName, &job_name)) {
      continue;
    }
    NameMatch name = SubmissionNameIndex(job_name, ref.effective_job_name);
    // As with bjobs, jobs of other names leave here, before a missing or unreadable time could add
    // a note.
    if (!name.matches) continue;
    if (rec.submit_raw.empty()) {
      found.Note(fmt::format("bhist job {} has no parseable Submitted event time", parent));
      continue;
    }
    auto submitted = ParseLSFSubmissionTime(rec.submit_raw, ref.started_at);
    if (!submitted) {
      found.Note(fmt::format("bhist job {} submit_time {}: {}", parent, Quote(rec.submit_raw),
                             submitted.error().message()));
      continue;
    }
    found.Offer(parent, id_index, name, *submitted);
  }
  return found.Finish();
}

}  // namespace

Result<Time> ParseLSFSubmissionTime(std::string_view text, const Time& started_at) {
  // An RFC 3339 time carries its own year and zone, so the start time is not needed to read it.
  if (auto rfc = Time::ParseRFC3339(text)) return *rfc;
  const int year = started_at.Local().ToCivil().year;
  std::optional<Time> best;
  // The printed time has no year, so the reading nearest to the start wins. With a start on
  // December 31 at 23:59:50, "Jan  1 00:00:05" is 15 seconds away in the next year and almost a
  // year away in the same one.
  for (int y : {year - 1, year, year + 1}) {
    std::optional<Time> candidate = ParseCLocaleTime(text, y);
    // A year in which the date does not exist is passed over, as happens with "Feb 29" in common
    // years.
    if (!candidate) continue;
    auto distance = [&started_at](const Time& t) {
      Duration d = t.Sub(started_at);
      return d < Duration::zero() ? -d : d;
    };
    if (!best || distance(*candidate) < distance(*best)) best = candidate;
  }
  if (!best) return Fail("unrecognized C-locale time");
  return *best;
}

std::optional<hpc::PreflightPlan> Driver::PreflightPlan() const {
  // The purpose is the key by which ParsePreflightOutput picks its parser, so the strings used
  // below must stay the same in both places.
  auto step = [](std::string purpose, std::string program, std::vector<std::string> args) {
    return QueryStep{{QueryCommand{.logical_binary = program, .binary = program, .args = args}},
                     std::move(purpose)};
  };
  return hpc::PreflightPlan{.executables = {"bsub", "bjobs", "bhist", "bkill", "lsid", "bqueues"},
                            .steps = {step("version", "lsid", {"-V"}), step("cluster", "lsid", {}),
                                      step("queues", "bqueues", {"-w"})}};
}

PreflightParse Driver::ParsePreflightOutput(std::string_view purpose, std::string_view stdout_text,
                                            std::string_view stderr_text, int64_t exit_code,
                                            const SchedulerRuntimeConfig&) const {
  PreflightParse out;
  out.evidence.purpose = std::string(purpose);
  if (exit_code != 0) {
    // Two purposes run the same program, so the purpose is turned back into a program name; an
    // error without output then reads "lsid exited 1".
    std::string program(purpose);
    if (purpose == "queues") program = "bqueues";
    if (purpose == "cluster" || purpose == "version") program = "lsid";
    out.err = ClassifyError(program, stdout_text, stderr_text, exit_code);
    // Overrides the classification: here even a permission error is marked retryable, while its
    // kind and message stay as they were.
    out.err->retryable = true;
    return out;
  }
  if (purpose == "queues") {
    out.evidence.queues = ParseQueueNames(stdout_text);
    // A zero exit code is not enough; without at least one queue the step fails.
    if (out.evidence.queues.empty()) {
      out.err = PreflightFailure(true, "LSF did not return any visible queues");
    }
  } else if (purpose == "cluster") {
    std::string cluster;
    if (re2::RE2::PartialMatch(stdout_text, *kClusterName, &cluster)) {
      out.evidence.cluster = cluster;
    } else {
      out.err = PreflightFailure(true, "LSF client did not report a cluster name");
    }
  } else if (purpose == "version") {
    std::string text = TrimSpace(stdout_text);
    // The version text is taken from stderr when stdout is blank.
    if (text.empty()) text = TrimSpace(stderr_text);
    out.evidence.version = text;
    std::string major_text, minor_text;
    std::optional<int64_t> major, minor;
    if (re2::RE2::PartialMatch(text, *kVersion, &major_text, &minor_text)) {
      major = ParseDecimal(major_text);
      minor = ParseDecimal(minor_text);
    }
    // Also reached when a number is too large for ParseDecimal. An unreadable version is only a
    // warning: major and minor are left unset, and no error is returned.
    if (!major || !minor) {
      out.evidence.warning =
          "unable to parse IBM Spectrum LSF version; command compatibility checks remain "
          "authoritative";
      return out;
    }
    out.evidence.major = *major;
    out.evidence.minor = *minor;
    // 9.1 and 10.0 are refused, 10.1 passes. Trying again would not change the version, so this
    // failure is not retryable.
    if (*major < 10 || (*major == 10 && *minor <= 0)) {
      out.err = PreflightFailure(false, fmt::format("IBM Spectrum LSF 10.1 or newer is required; "
                                                    "detected {}.{}",
                                                    *major, *minor));
    }
  } else {
    out.err =
        PreflightFailure(false, fmt::format("unknown LSF preflight purpose {}", Quote(purpose)));
  }
  return out;
}

// The tests run from specific to general and the first hit decides the kind, so their order is
// part of the result.
SchedulerError Driver::ClassifyError(std::string_view logical_binary, std::string_view stdout_text,
                                     std::string_view stderr_text, int64_t exit_code) const {
  // The message is stderr, else stdout, else a made-up line such as "bjobs exited 255", so it is
  // not left empty.
  std::string message = TrimSpace(stderr_text);
  if (message.empty()) message = TrimSpace(stdout_text);
  if (message.empty()) message = fmt::format("{} exited {}", logical_binary, exit_code);
  // Upper-cased once, so the search words below have to be written in capitals.
  const std::string combined = UpperASCII(fmt::format("{}\n{}", stdout_text, stderr_text));
  auto make = [&message](std::string_view kind, bool retryable) {
    return SchedulerError{std::string(kind), retryable, message};
  };
  using internal::ContainsAny;
  // Must come before the permission test: a missing queue named "author" contains "AUTH" and would
  // otherwise be reported as denied access.
  if (HasErrorLine(stdout_text, stderr_text, *kUnknownQueue) ||
      ContainsAny(combined, {"QUEUE NOT FOUND", "NO SUCH QUEUE", "UNKNOWN QUEUE"})) {
    return make(kQueueNotFound, false);
  }
  if (ContainsAny(combined, {"AUTH", "PERMISSION"})) return make(kPermissionDenied, false);
  // Each "nothing found" line counts only for the program that prints it, while an unknown job id
  // is recognised from any program.
  if ((logical_binary == "bjobs" && HasErrorLine(stdout_text, stderr_text, *kNoBjobsMatch)) ||
      (logical_binary == "bhist" && HasErrorLine(stdout_text, stderr_text, *kNoBhistMatch)) ||
      HasErrorLine(stdout_text, stderr_text, *kUnknownJob)) {
    return make(kJobNotFound, false);
  }
  if (ContainsAny(combined, {"EXCEEDS"})) return make(kResourceRejected, false);
  // Anything not recognised is treated as a passing scheduler problem and may be retried.
  return make(kSchedulerUnavailable, true);
}

std::string Driver::RenderHelpfulError(std::string_view logical_binary, std::string_view,
                                       std::string_view stderr_text, int64_t exit_code) const {
  struct Hint {
    std::initializer_list<std::string_view> needles;
    std::string_view text;
  };
  // The first entry with a matching word gives the hint, so at most one is added and the order
  // matters when a text fits several.
  static const Hint kHints[] = {
      {{"QUEUE NOT FOUND", "NO SUCH QUEUE", "UNKNOWN QUEUE"},
       "\nHint: queue name is not recognised. Run 'bqueues' to list valid queues."},
      {{"JOB NOT FOUND"}, "\nHint: job ID does not exist or has aged out of the LSF history."},
      {{"EXCEEDS"},
       "\nHint: a resource limit (slots, memory, walltime) exceeds queue limits. Run 'bqueues -l "
       "<queue>' to see limits."},
      {{"AUTH", "PERMISSION"},
       "\nHint: permission denied. The current user may not have access to the requested queue "
       "or project."},
      {{"MBATCHD", "SBATCHD", "CONNECTION REFUSED"},
       "\nHint: LSF master/execution daemon unreachable. The cluster may be down or this host is "
       "not configured as an LSF client."},
  };
  // Upper case is used only for the search; the text handed back keeps its original form.
  const std::string upper = UpperASCII(TrimSpace(stderr_text));
  for (const Hint& h : kHints) {
    if (internal::ContainsAny(upper, h.needles))
      return std::string(stderr_text) + std::string(h.text);
  }
  if (!stderr_text.empty()) return std::string(stderr_text);
  // Reached only when stderr is empty, as no search word can match then.
  return fmt::format("{} exited {} (no stderr)", logical_binary, exit_code);
}

// Both steps look the job up by name, since the outcome of the submission, and so its id, is not
// known.
Result<hpc::QueryPlan> Driver::ReconcileSubmissionPlan(const SubmissionRef& ref) const {
  KV_RETURN_IF_ERROR(CheckSubmissionRef(ref));
  const std::string& name = ref.effective_job_name;
  hpc::QueryPlan plan;
  // "-a" includes finished jobs: the submission may have run and ended before this query.
  plan.steps.push_back(QueryStep{
      {QueryCommand{.logical_binary = "bjobs",
                    .binary = "bjobs",
                    .args = {"-a", "-J", name, "-noheader", "-o", std::string(kReconcileFormat)}}},
      "primary"});
  // For jobs bjobs no longer lists. The long format "-l" prints the job header and the Submitted
  // event that ParseBhistSubmissionMatches reads.
  plan.steps.push_back(QueryStep{
      {QueryCommand{
          .logical_binary = "bhist", .binary = "bhist", .args = {"-a", "-l", "-J", name}}},
      "fallback:bjobs-miss"});
  return plan;
}

Result<std::vector<SubmissionMatch>> Driver::ParseSubmissionMatches(
    std::string_view logical_binary, std::string_view stdout_text, const SubmissionRef& ref) const {
  // Checked again because parsing does not depend on a plan having been built from the same
  // reference.
  KV_RETURN_IF_ERROR(CheckSubmissionRef(ref));
  if (logical_binary == "bjobs") return ParseBjobsSubmissionMatches(stdout_text, ref);
  if (logical_binary == "bhist") return ParseBhistSubmissionMatches(stdout_text, ref);
  // An empty list would read as "no such submission", so an unsupported program has to be an
  // error.
  return Fail(
      fmt::format("parse LSF submission matches: unsupported binary {}", Quote(logical_binary)));
}

}  // namespace korvanth::hpc::lsf

/*
 * Keeps dated notes and one long-term file as plain Markdown in a directory; an object holds just
 * the path, the day count and the clock, so the files themselves are the state. Operations that
 * touch the disk run EnsureDir first and take one clock reading where they need the date. Writing
 * a daily entry passes through EnsureNote, which puts the header in place, and then AppendEntry.
 * Reading recent notes goes through ListNames, which fixes the order, and NoteDate, which decides
 * from the name alone whether a file counts.
 */
#include "memory/memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "util/fileio.h"
#include "util/filepath.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::memory {
namespace {

constexpr mode_t kDirMode = 0700;
// Applies when open creates the file; a file that already exists keeps the mode it has.
constexpr mode_t kFileMode = 0600;

// Appends `entry` to the file in one write (continued only if the system
// takes part of it).
Status AppendEntry(const std::string& path, std::string_view entry, bool create) {
  // Without O_CREAT a missing file makes open fail with ENOENT, so a daily entry can never start a
  // note that lacks its header.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd(open(path.c_str(), flags, kFileMode));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  return WriteAll(fd.get(), entry, path);
}

// Creates the daily note of `now`'s date holding its header, unless it
// exists. O_EXCL: a note another process has just made is left as it is.
Status EnsureNote(const std::string& path, const Time& now) {
  struct stat st;
  // After a stat error other than ENOENT, Write goes on to AppendEntry, whose own open reports
  // what it meets.
  if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!fd.valid()) {
    if (errno == EEXIST) return {};
    return Fail(PathError("open", path, errno));
  }
  return WriteAll(fd.get(), "# " + now.FormatDate() + "\n\n", path);
}

// The date a daily note's name stands for ("2026-03-04.md"), at midnight UTC.
std::optional<Time> NoteDate(std::string_view name) {
  if (!name.ends_with(".md")) return std::nullopt;
  name.remove_suffix(3);
  // The length is checked first so that positions 4 and 7 exist. "2026-03-04" has ten characters;
  // "2026-3-01" has nine and is refused.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  auto number = [&name](size_t from, size_t len) -> int {
    int v = 0;
    for (size_t i = from; i < from + len; ++i) {
      // A sign, space or letter gives -1, which the range checks below turn away. For "03" v goes
      // 0, then 0 * 10 + 3 = 3.
      if (name[i] < '0' || name[i] > '9') return -1;
      v = v * 10 + (name[i] - '0');
    }
    return v;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month is known to be 1 to 12 here, so the index stays within 0 to 11. For 2026-02-30 the year
  // is not a leap year, the limit is 28 and the name is refused.
  const int days_in_month = month == 2 && leap ? 29 : kDays[month - 1];
  if (day > days_in_month) return std::nullopt;
  return Time::FromCivilUTC(year, month, day);
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  ScopeExit close_dir([d] { closedir(d); });
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno, cleared beforehand, is what tells
  // the two apart.
  errno = 0;
  while (const dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(PathError("readdirent", dir, errno));
  // readdir promises no order. Zero-padded dates sort by name as they do by time, which gives
  // LoadRecentLogs its oldest-first result.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

MemorySystem::MemorySystem(std::string base_path, int days, Clock clock)
    : base_path_(std::move(base_path)), days_(days), clock_(std::move(clock)) {}

// clock_ is empty when the constructor got nullptr, and calling an empty std::function would
// throw.
Time MemorySystem::Now() const { return (clock_ ? clock_() : Time::Now()).Local(); }

std::string MemorySystem::LongTermPath() const {
  return filepath::Join({base_path_, kLongTermFileName});
}

Status MemorySystem::EnsureDir() const { return MkdirAll(base_path_, kDirMode); }

std::string MemorySystem::TodayFilename() const { return Now().FormatDate() + ".md"; }

std::string MemorySystem::TodayPath() const { return NotePath(Now()); }

// Expects a time that is already local, as Now() returns it: 20:00 UTC on 4 March must name 5
// March in a zone eight hours east.
std::string MemorySystem::NotePath(const Time& now) const {
  return filepath::Join({base_path_, now.FormatDate() + ".md"});
}

Status MemorySystem::EnsureTodayMemory() const {
  KV_RETURN_IF_ERROR(EnsureDir());
  const Time now = Now();
  return EnsureNote(NotePath(now), now);
}

Result<std::vector<std::string>> MemorySystem::LoadRecentLogs() const {
  KV_RETURN_IF_ERROR(EnsureDir());
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(base_path_));
  const Time now = Now();
  std::vector<std::string> logs;
  for (const std::string& name : names) {
    if (name == kLongTermFileName) continue;
    const std::optional<Time> date = NoteDate(name);
    if (!date) continue;
    // The count is in nanoseconds, 3.6e12 to the hour. At 15:00 UTC on 4 March the note of 3 March
    // is 39 hours old, and 39 / 24 = 1.625 is cut to 1; a note of 6 March gives -33 / 24, cut to
    // -1 and skipped.
    const double hours = static_cast<double>(now.Sub(*date).count()) / 3.6e12;
    const auto age = static_cast<int64_t>(hours / 24);
    if (age < 0 || age >= days_) continue;
    Result<std::string> text = ReadFile(filepath::Join({base_path_, name}));
    if (text) logs.push_back(std::move(*text));
  }
  return logs;
}

Result<std::vector<std::string>> MemorySystem::Search(std::string_view query) const {
  KV_RETURN_IF_ERROR(EnsureDir());
  Result<std::string> text = ReadFile(LongTermPath());
  if (!text) {
    if (text.error().Is(kErrNotExist)) return std::vector<std::string>{};
    return Fail(text.error());
  }
  // The comparison uses lowered copies, so the text returned keeps its own case. An empty query is
  // found at position 0, even in an empty file.
  if (ToLower(*text).find(ToLower(query)) == std::string::npos) return std::vector<std::string>{};
  return std::vector<std::string>{std::move(*text)};
}

Status MemorySystem::Write(std::string_view text, MemoryType type) const {
  KV_RETURN_IF_ERROR(EnsureDir());
  const Time now = Now();
  if (type == kMemoryTypeDaily) {
    // One clock reading for both steps, so that an entry written at
    // midnight goes to the note just made for it.
    const std::string path = NotePath(now);
    // Must come before AppendEntry, which does not create the note.
    KV_RETURN_IF_ERROR(EnsureNote(path, now));
    const std::string entry = "## " + now.FormatRFC3339() + "\n\n" + std::string(text) + "\n\n";
    return AppendEntry(path, entry, /*create=*/false);
  }
  // A long-term entry ends with a single newline, so the newline in front of the next one makes
  // the blank line between them. Daily entries end with the blank line instead.
  const std::string entry = "\n## " + now.FormatDate() + "\n\n" + std::string(text) + "\n";
  return AppendEntry(LongTermPath(), entry, /*create=*/true);
}

}  // namespace korvanth::memory

// The agent's long-term memory: Markdown files in one directory.
//
//   <dir>/2026-03-04.md   a daily note per local date:
//                           "# 2026-03-04\n\n" then entries "## <RFC 3339 local
//                           time>\n\n<text>\n\n"
//   <dir>/MEMORY.md       long-term entries "\n## <local date>\n\n<text>\n"
//
//   memory::MemorySystem memory(data_dir + "/memory", config.days);
//   KV_RETURN_IF_ERROR(memory.EnsureTodayMemory());
//   KV_RETURN_IF_ERROR(memory.Write("switched the cluster account to lab-b",
//   memory::kMemoryTypeDaily));
//
// The notes are the user's own: directories are made with mode 0700 and
// files with 0600. Entries are appended with O_APPEND in one write each, so
// several processes may add entries at once. Every operation that touches
// the disk first makes the directory (and its parents) and returns that
// error when it fails. Safe to use from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::memory {

// Which file an entry goes to: kMemoryTypeDaily selects today's note, any
// other text MEMORY.md.
using MemoryType = std::string_view;
inline constexpr char kMemoryTypeDaily[] = "daily";

inline constexpr char kLongTermFileName[] = "MEMORY.md";

class MemorySystem {
 public:
  // The current time; Time::Now when not given. Dates and times of entries
  // are those of the process's local zone whatever zone the clock reports.
  using Clock = std::function<Time()>;

  // Over `base_path`, returning `days` days of notes from LoadRecentLogs.
  // Touches nothing on disk.
  MemorySystem(std::string base_path, int days, Clock clock = nullptr);

  const std::string& BasePath() const { return base_path_; }
  int Days() const { return days_; }

  // Makes the directory and its missing parents (0700).
  Status EnsureDir() const;

  // Makes the directory and, when today's note does not exist, creates it
  // holding only its header "# YYYY-MM-DD\n\n". An existing note is never
  // touched (also one made by another process in between); a failure to
  // tell whether it exists, other than its absence, counts as existing.
  Status EnsureTodayMemory() const;

  // "YYYY-MM-DD.md" for the current local date, and that name inside the
  // directory.
  std::string TodayFilename() const;
  std::string TodayPath() const;

  // The contents of the daily notes whose age is 0 to Days() - 1 days,
  // oldest first (by file name). A note's age is the time since midnight UTC
  // of the date in its name, in whole days rounded toward zero, so a note of
  // a local date that has not begun in UTC yet counts as age 0. Files whose
  // names are not "YYYY-MM-DD.md" dates (MEMORY.md, notes.md) and notes that
  // cannot be read are passed over; only the directory's own errors fail.
  Result<std::vector<std::string>> LoadRecentLogs() const;

  // The whole text of MEMORY.md as the only element when it contains the
  // query ignoring case (an empty query always matches); an empty list when
  // it does not, or when there is no MEMORY.md. Other read errors fail.
  Result<std::vector<std::string>> Search(std::string_view query) const;

  // Appends one entry: with kMemoryTypeDaily to today's note (created with
  // its header first when missing) as "## <local time, RFC 3339 whole
  // seconds>\n\n<text>\n\n"; with any other type to MEMORY.md (created when
  // missing) as "\n## <local date>\n\n<text>\n". Returns the open or write
  // error ("open /x/MEMORY.md: permission denied").
  Status Write(std::string_view text, MemoryType type) const;

 private:
  Time Now() const;
  std::string LongTermPath() const;
  // The daily note of `now`'s local date.
  std::string NotePath(const Time& now) const;

  std::string base_path_;
  int days_;
  Clock clock_;
};

}  // namespace korvanth::memory

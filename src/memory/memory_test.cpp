/*
 * Runs MemorySystem against real files in temporary directories, mostly with a fixed clock and
 * zone so that names and headings can be compared byte for byte. Files are planted with Put and
 * WriteNotes and inspected with Read and Mode, so what is on disk is checked apart from the
 * class's own reading. Where dates matter, ScopedTZ stands first in the test, because the local
 * date is worked out at each call. Failures are provoked by putting a directory where a file
 * belongs, or a file where a directory belongs.
 */
#include "memory/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace korvanth::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Sets the process's zone for the life of the object (tests run one per
// process, so this touches no other test).
class ScopedTZ {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive setenv.
  // tzset makes the C library take up the new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // absent is removed again, not set to "".
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the zone a second time, possibly while another object still relies on its
  // own.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

using korvanth::testing::TempDir;

// A file that cannot be opened reads as "", so it shows up as a mismatch in the comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next call looks at the file. Missing parent directories are not made.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t Mode(const std::string& path) {
  // Zeroed so that a failed stat yields mode 0, which matches no expected mode. The mask drops the
  // file type bits.
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

MemorySystem::Clock At(Time t) {
  return [t] { return t; };
}

TEST(MemorySystem, TodaysNoteGetsItsHeaderOnce) {
  ScopedTZ tz("UTC0");
  TempDir tmp;
  // Two missing levels, so that the mode of the parent is checked as well as that of the directory
  // itself.
  const std::string dir = tmp / "data/memory";
  MemorySystem memory(dir, 3, At(Time::FromCivilUTC(2026, 3, 4, 10, 20, 30)));
  EXPECT_EQ(memory.TodayFilename(), "2026-03-04.md");
  EXPECT_EQ(memory.TodayPath(), dir + "/2026-03-04.md");

  ASSERT_TRUE(memory.EnsureTodayMemory());
  EXPECT_EQ(Read(memory.TodayPath()), "# 2026-03-04\n\n");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(tmp / "data"), 0700u);
  EXPECT_EQ(Mode(memory.TodayPath()), 0600u);

  ASSERT_TRUE(memory.Write("aligned run 42", kMemoryTypeDaily));
  // The note now holds an entry; a second call must neither add another header nor cut the file.
  ASSERT_TRUE(memory.EnsureTodayMemory());
  EXPECT_EQ(Read(memory.TodayPath()),
            "# 2026-03-04\n\n## 2026-03-04T10:20:30Z\n\naligned run 42\n\n");
}

TEST(MemorySystem, EntriesUseTheLocalDateAndTime) {
  ScopedTZ tz("XYZ-8");  // eight hours east of UTC
  TempDir tmp;
  const std::string dir = tmp / "memory";
  // 20:00 UTC plus eight hours is 04:00 on 5 March, so both the file name and the headings carry
  // the next day. POSIX zone strings count hours west of UTC, hence the minus sign for east.
  MemorySystem memory(dir, 3, At(Time::FromCivilUTC(2026, 3, 4, 20, 0, 0)));

  // No note yet: a daily entry creates it with its header.
  ASSERT_TRUE(memory.Write("ran the pipeline", kMemoryTypeDaily));
  // The type is compared by its text, so the literal works like the constant.
  ASSERT_TRUE(memory.Write("second", "daily"));
  EXPECT_EQ(Read(dir + "/2026-03-05.md"),
            "# 2026-03-05\n\n"
            "## 2026-03-05T04:00:00+08:00\n\nran the pipeline\n\n"
            "## 2026-03-05T04:00:00+08:00\n\nsecond\n\n");

  // Each string serves as both text and type. "Daily" lands in MEMORY.md because the comparison
  // respects case, and the empty text leaves just its newline after the heading.
  for (const char* type : {"", "long", "Daily"}) ASSERT_TRUE(memory.Write(type, type));
  EXPECT_EQ(Read(dir + "/MEMORY.md"),
            "\n## 2026-03-05\n\n\n"
            "\n## 2026-03-05\n\nlong\n"
            "\n## 2026-03-05\n\nDaily\n");
  EXPECT_EQ(Mode(dir + "/MEMORY.md"), 0600u);
}

// Notes dated relative to 2026-03-04.
void WriteNotes(const std::string& dir, const std::vector<std::string>& dates) {
  fs::create_directories(dir);
  // The text repeats the date, so a result shows which notes were chosen and in what order.
  for (const std::string& date : dates) Put(dir + "/" + date + ".md", "note " + date);
}

TEST(MemorySystem, RecentLogsInUTC) {
  ScopedTZ tz("UTC0");
  TempDir tmp;
  const std::string dir = tmp / "memory";
  // 6 March is a valid date but lies ahead by more than a day. February has no 30th, "2026-3-01"
  // is one character short, and "03-04-2026" has the right length with its dashes in the wrong
  // places.
  WriteNotes(dir, {"2026-03-02", "2026-03-03", "2026-03-04", "2026-03-06", "2026-02-30",
                   "2026-3-01", "notes", "MEMORY", "03-04-2026"});
  Put(dir + "/2026-03-04.txt", "not a note");
  // The notes of 4, 3 and 2 March are 15, 39 and 63 hours old, which makes their ages 0, 1 and 2.
  const Time now = Time::FromCivilUTC(2026, 3, 4, 15, 0, 0);

  struct Case {
    int days;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {2, {"note 2026-03-03", "note 2026-03-04"}},
      {3, {"note 2026-03-02", "note 2026-03-03", "note 2026-03-04"}},
      {1, {"note 2026-03-04"}},
      {0, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    auto logs = MemorySystem(dir, c.days, At(now)).LoadRecentLogs();
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_EQ(*logs, c.want) << "days " << c.days;
  }

  // A note that cannot be read is passed over.
  fs::remove(dir + "/2026-03-03.md");
  // A directory under the note's name makes the read fail even for root, whom file permissions
  // would not stop.
  fs::create_directory(dir + "/2026-03-03.md");
  auto logs = MemorySystem(dir, 2, At(now)).LoadRecentLogs();
  ASSERT_TRUE(logs);
  EXPECT_THAT(*logs, ElementsAre("note 2026-03-04"));
}

// Eight hours east of UTC, one hour after local midnight of 5 March: UTC is
// still on 4 March. Today's note is the one named for the local date, and
// it is returned; ages count from midnight UTC of each note's date, so the
// note of 3 March (41 hours) is age 1 and is returned as well.
TEST(MemorySystem, RecentLogsJustAfterLocalMidnightEastOfUTC) {
  ScopedTZ tz("XYZ-8");
  TempDir tmp;
  const std::string dir = tmp / "memory";
  WriteNotes(dir, {"2026-03-02", "2026-03-03", "2026-03-04"});
  MemorySystem memory(dir, 2, At(Time::FromCivilUTC(2026, 3, 4, 17, 0, 0)));
  ASSERT_TRUE(memory.Write("after midnight", kMemoryTypeDaily));
  EXPECT_EQ(memory.TodayFilename(), "2026-03-05.md");

  auto logs = memory.LoadRecentLogs();
  ASSERT_TRUE(logs) << logs.error().message();
  // Two days yield three notes: 4 March is 17 hours old and 5 March is -7 hours, and both are cut
  // to age 0. 2 March, at 65 hours, has age 2 and drops out.
  ASSERT_THAT(*logs, ::testing::SizeIs(3));
  EXPECT_EQ((*logs)[0], "note 2026-03-03");
  EXPECT_EQ((*logs)[1], "note 2026-03-04");
  EXPECT_EQ((*logs)[2], "# 2026-03-05\n\n## 2026-03-05T01:00:00+08:00\n\nafter midnight\n\n");

  // With the real clock too: today's note is always among the recent ones.
  MemorySystem live(tmp / "live", 1);
  ASSERT_TRUE(live.EnsureTodayMemory());
  auto today = live.LoadRecentLogs();
  ASSERT_TRUE(today);
  ASSERT_THAT(*today, ::testing::SizeIs(1));
  EXPECT_EQ((*today)[0], "# " + Time::Now().FormatDate() + "\n\n");
}

TEST(MemorySystem, SearchReturnsTheWholeFileOnAMatch) {
  TempDir tmp;
  const std::string dir = tmp / "memory";
  MemorySystem memory(dir, 2);
  // This call also makes the directory, which Put needs below.
  auto none = memory.Search("anything");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());

  Put(dir + "/MEMORY.md", "## Prefs\n\nUses TABS in Snakefiles\n");
  struct Case {
    std::string query;
    bool match;
  };
  const std::vector<Case> cases = {
      {"tabs", true}, {"uses tabs", true}, {"", true}, {"SNAKEFILES", true}, {"spaces", false}};
  for (const Case& c : cases) {
    auto found = memory.Search(c.query);
    ASSERT_TRUE(found);
    if (c.match) {
      EXPECT_THAT(*found, ElementsAre("## Prefs\n\nUses TABS in Snakefiles\n")) << c.query;
    } else {
      EXPECT_THAT(*found, IsEmpty()) << c.query;
    }
  }

  fs::remove(dir + "/MEMORY.md");
  // A directory can be opened for reading but not for writing, so Search fails at the read and
  // Write at the open, as the two messages show.
  fs::create_directory(dir + "/MEMORY.md");
  auto broken = memory.Search("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "read " + dir + "/MEMORY.md: is a directory");
  auto write = memory.Write("x", "long");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "open " + dir + "/MEMORY.md: is a directory");
}

TEST(MemorySystem, DirectoryErrorsAreReturned) {
  TempDir tmp;
  // A regular file in the parent's place makes mkdir fail below it. Each operation stops at
  // EnsureDir, so they share one message, which names the file in the way and not the whole path.
  Put(tmp / "file", "");
  MemorySystem memory(tmp / "file/memory", 2);
  const std::string want = "mkdir " + (tmp / "file") + ": not a directory";
  EXPECT_EQ(memory.EnsureDir().error().message(), want);
  EXPECT_EQ(memory.EnsureTodayMemory().error().message(), want);
  EXPECT_EQ(memory.LoadRecentLogs().error().message(), want);
  EXPECT_EQ(memory.Search("x").error().message(), want);
  EXPECT_EQ(memory.Write("x", kMemoryTypeDaily).error().message(), want);
}

}  // namespace
}  // namespace korvanth::memory

/*
 * Exercises descriptor ownership, whole-file reads and writes, directory creation and directory
 * syncing against real files, pipes and FIFOs. Tests that need paths work under a TempDir of their
 * own. Failures are mostly checked by their full message, so the operation named first (open,
 * read, write, mkdir) is part of the expected result. Where a pipe or FIFO could block, reader and
 * writer run on two threads, and the order of closing and joining matters.
 */
#include "util/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace korvanth::util {
namespace {

using testing::TempDir;

// Yields 0 when stat fails, so a missing path cannot pass for one with a nonzero mode. The mask
// drops the file-type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void Touch(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), fds[0]);
  UniqueFd c(fds[1]);
  c = std::move(b);  // closes the write end
  // F_GETFD changes nothing and fails on a closed descriptor, which makes it a probe for whether
  // the number is still open.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_EQ(c.get(), fds[0]);
  // Release hands the descriptor to the test: Close on the emptied object returns 0 and leaves the
  // read end open until the raw close below.
  const int raw = c.Release();
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.Close(), 0);
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  ::close(raw);
}

TEST(ReadFileTest, ContentAndErrors) {
  TempDir dir;
  const std::string big(200000, 'z');
  const std::string path = dir / "f";
  {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(WriteAll(fd.get(), big, path));
  }
  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);

  got = ReadFile(dir / "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + dir / "missing" + ": no such file or directory");
  EXPECT_TRUE(got.error().Is(kErrNotExist));

  // Opening a directory for reading succeeds and the read itself fails, hence "read" and not
  // "open" in the message.
  got = ReadFile(dir.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + dir.path() + ": is a directory");

  Touch(dir / "empty");
  got = ReadFile(dir / "empty");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

// A file that states no size (a FIFO here) is read to its end all the same,
// however many reads that takes.
TEST(ReadFileTest, ReadsAFileOfUnknownSizeToItsEnd) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string sent;
  for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // Its close at the end gives ReadFile the end of file.
  std::thread writer([&] {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    for (size_t at = 0; at < sent.size(); at += 1000) {
      (void)WriteAll(fd.get(), std::string_view(sent).substr(at, 1000), path);
    }
  });
  Result<std::string> got = ReadFile(path);
  // Joined before the assertion, because a failed ASSERT returns and destroying a joinable
  // std::thread ends the program.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sent);
}

// More than a pipe holds, read by another thread: the writer sees short
// writes and must carry on until all of it is through.
TEST(WriteAllTest, ResumesShortWritesAndNamesThePathOnFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  const std::string data(1 << 20, 'q');
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  ASSERT_TRUE(WriteAll(w.get(), data, "pipe"));
  // The reader's loop ends when read returns 0, which needs the write end closed; joining first
  // would wait forever.
  w.Close();
  reader.join();
  EXPECT_EQ(got, data);

  Status st = WriteAll(-1, "x", "/some/file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /some/file: bad file descriptor");
}

TEST(MkdirAllTest, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;   // made first, mode 0755
    std::vector<std::string> files;  // made first
    std::string target;
    mode_t mode;
    std::string want_error;  // "" for success; "@" stands for the temporary directory
  };
  const std::vector<Case> cases = {
      {"whole chain", {}, {}, "a/b/c", 0700, ""},
      {"existing keeps its mode", {"a"}, {}, "a", 0700, ""},
      {"trailing slash", {}, {}, "a/b/", 0750, ""},
      {"file in the way", {}, {"f"}, "f", 0700, "mkdir @/f: not a directory"},
      {"file as a parent", {}, {"f"}, "f/x/y", 0700, "mkdir @/f: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& d : c.dirs) ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
    for (const std::string& f : c.files) Touch(dir / f);
    // mkdir clears the umask bits from its mode, so a zero umask is needed to see c.mode come out
    // exactly. The old value goes back before an assertion can leave the test.
    const mode_t old_umask = ::umask(0);
    Status st = MkdirAll(dir / c.target, c.mode);
    ::umask(old_umask);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      std::string want = c.want_error;
      want.replace(want.find('@'), 1, dir.path());
      EXPECT_EQ(st.error().message(), want);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ModeOf(dir / c.target), c.dirs.empty() ? c.mode : 0755);
  }
}

// Many makers of one chain at once all succeed, whoever wins each mkdir.
TEST(MkdirAllTest, ConcurrentMakersAllSucceed) {
  TempDir dir;
  const std::string target = dir / "x/y/z/w";
  std::vector<Status> results(8);
  {
    // Leaving this block joins the threads, so the results are complete before they are read. Each
    // thread writes its own element and needs no lock.
    std::vector<std::jthread> makers;
    for (Status& st : results) makers.emplace_back([&] { st = MkdirAll(target, 0700); });
  }
  for (const Status& st : results) EXPECT_TRUE(st) << st.error().message();
}

TEST(SyncDirTest, SyncsADirectoryAndNamesAMissingOne) {
  TempDir dir;
  EXPECT_TRUE(SyncDir(dir.path()));
  Status st = SyncDir(dir / "gone");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir / "gone" + ": no such file or directory");
}

}  // namespace
}  // namespace korvanth::util

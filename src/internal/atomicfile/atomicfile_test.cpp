/*
 * Checks publication on the real file system, each test in a fresh directory, by looking at
 * content, mode, error text and leftover entries. Failures of the rename and the directory flush
 * are injected through ScopedOperationsForTesting, while the other errors come from paths that
 * cannot work. The replaced operations are process-wide, so each test keeps its replacement in a
 * scope that ends with it.
 */
#include "internal/atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/atomicfile/unsynced.h"

namespace korvanth::internal::atomicfile {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory and removes it with all contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kv-atomicfile-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, hence the modifiable string.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits, so the result compares directly with a mode such as 0640.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because directory order is unspecified. Names with a leading dot are listed too, so a
// forgotten temporary file would show up.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteTest, CreatesTheChainAndGivesTheRequestedModeUnderUmask077) {
  TempDir dir;
  const fs::path target = dir.path() / "a/b/log.json";
  // The umask belongs to the whole process. It is restored before the first ASSERT, which would
  // leave the test on failure and skip the restoring.
  const mode_t old = ::umask(077);
  auto st = Write(target.string(), "{}", 0644);
  // Replaces an existing file and changes its mode. Under umask 077 a plain open with 0640 would
  // give 0600, so the 0640 expected below shows that the mode is set separately.
  auto again = Write(target.string(), "{\"n\":2}", 0640);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Slurp(target), "{\"n\":2}");
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(ModeOf(dir.path() / "a"), 0700u);  // 0755 less the umask
  EXPECT_EQ(Entries(dir.path() / "a/b"), std::vector<std::string>{"log.json"});
}

TEST(WriteTest, RefusedRenameLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "f";
  std::ofstream(target) << "old";
  // One error for each branch after a failed rename: EXDEV has a text of its own, and EACCES
  // stands for all the rest.
  const struct {
    int err;
    std::string prefix;
  } kCases[] = {
      {EXDEV, "atomic rename crosses filesystems: rename "},
      {EACCES, "rename atomic temporary file: rename "},
  };
  for (const auto& c : kCases) {
    Operations ops;
    ops.rename = [&](const std::string& from, const std::string& to) -> korvanth::Status {
      return Fail(PathError("rename", from + " " + to, c.err));
    };
    // Lives for one pass of the loop, so the default is back before the next case installs its
    // own.
    ScopedOperationsForTesting scoped(std::move(ops));
    auto st = Write(target.string(), "new", 0600);
    ASSERT_FALSE(st.has_value());
    // Only the beginning is compared, because the message goes on with the random temporary name.
    EXPECT_TRUE(st.error().message().starts_with(c.prefix)) << st.error().message();
    EXPECT_EQ(ErrnoOf(st.error()), c.err);
    EXPECT_EQ(Slurp(target), "old");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(WriteTest, FailedDirectoryFlushLeavesTheNewContent) {
  TempDir dir;
  Operations ops;
  // Only the flush is replaced; the rename stays real, so the new content is in place by the time
  // the error arises.
  ops.sync_dir = [](const std::string& d) -> korvanth::Status {
    return Fail(PathError("sync", d, EIO));
  };
  ScopedOperationsForTesting scoped(std::move(ops));
  const fs::path target = dir.path() / "f";
  auto st = Write(target.string(), "new", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "sync atomic target directory: sync " + dir.path().string() + ": input/output error");
  EXPECT_EQ(Slurp(target), "new");
}

// The same publication without the flushes: the old file is replaced whole,
// with the mode asked for, no temporary file stays, and the directory is
// never flushed.
TEST(WriteTest, UnsyncedPublishesWholeWithoutFlushingTheDirectory) {
  TempDir dir;
  // Declared before the scoped replacement, whose lambda refers to it, and so destroyed after it.
  int flushes = 0;
  Operations ops;
  ops.sync_dir = [&](const std::string&) -> korvanth::Status {
    ++flushes;
    return {};
  };
  ScopedOperationsForTesting scoped(std::move(ops));
  const fs::path target = dir.path() / "sub" / "f";
  ASSERT_TRUE(WriteUnsynced(target.string(), "old", 0644).has_value());
  ASSERT_TRUE(WriteUnsynced(target.string(), "new", 0600).has_value());
  EXPECT_EQ(Slurp(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  // A count of 1 means that neither of the two writes left its temporary file beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  EXPECT_EQ(flushes, 0);
  // A flushed write through the same replacement raises the count to 1. This proves that the
  // counter is connected and that the zero above means something.
  ASSERT_TRUE(Write(target.string(), "synced", 0600).has_value());
  EXPECT_EQ(flushes, 1);
}

TEST(WriteTest, DirectoryInTheWay) {
  TempDir dir;
  // A regular file stands where the target's directory should be, so the write fails at the mkdir
  // step, before a temporary file is made.
  std::ofstream(dir.path() / "file") << "x";
  auto st = Write((dir.path() / "file/f").string(), "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "create atomic target directory: mkdir " +
                                      (dir.path() / "file").string() + ": not a directory");
}

TEST(WriteTest, NulByteIsRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  // The explicit length keeps the leading NUL, at which a plain C string would end; the 6 takes in
  // the literal's terminating NUL as well.
  const std::string path = (dir.path() / "a").string() + std::string("\0/b/f", 6);
  korvanth::Status st = Write(path, "x", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ErrnoOf(st.error()), EINVAL);
  EXPECT_TRUE(st.error().message().starts_with("create atomic target directory: mkdir "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": invalid argument")) << st.error().message();
  // Had the path been cut at the NUL, a directory or file named "a" could have appeared here.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace korvanth::internal::atomicfile

/*
 * Builds small directory trees on the real file system, plants links, FIFOs, hard links and odd
 * paths in them, and checks what the securefile functions open, write or refuse. Refusals are
 * compared by error text, and the tree is often examined afterwards to show that a refused call
 * left nothing behind. Tests on the parameterized fixture run twice, with openat2 and with the
 * walk that replaces it, through a process-wide switch set before the test and cleared after it.
 * The remaining tests run with that switch off.
 */
#include "internal/securefile/securefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace korvanth::internal::securefile {
namespace {

namespace fs = std::filesystem;

// A new directory for one test, removed with all its content when the object goes out of scope,
// also when an ASSERT leaves the test early. remove_all deletes symbolic links themselves and does
// not follow them, so a planted link does not widen the cleanup.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable buffer
    // and not a literal. The pointer it returns points into templ, and path_ copies the text
    // before templ ends.
    std::string templ = (fs::temp_directory_path() / "kv-securefile-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  void Write(const std::string& rel, const std::string& data) const {
    fs::create_directories((path_ / rel).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // data is in the file before the test's next step.
    std::ofstream(path_ / rel) << data;
  }

 private:
  fs::path path_;
};

// Reads from the descriptor's current offset and leaves it open, since the caller's UniqueFd owns
// it. A read error ends the loop just as end of file does and shows up as a shorter text in the
// comparison.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Success becomes the text "opened", so a case that should have been refused fails as a plain text
// mismatch and error() is not called on a result that holds a file.
std::string OpenError(const std::string& root, const std::string& rel) {
  auto opened = OpenRegular(root, rel);
  return opened ? "opened" : opened.error().message();
}

class OpenRegularTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter true turns openat2 off. gtest calls TearDown even after a fatal assertion in the
  // test body, so the switch does not leak into tests outside this fixture.
  void SetUp() override { detail::DisableOpenat2ForTesting(GetParam()); }
  void TearDown() override { detail::DisableOpenat2ForTesting(false); }
};

TEST_P(OpenRegularTest, OpensARegularFile) {
  TempRoot root;
  root.Write("a/b/f", "content");
  // The trailing slash of the root, the blanks, the double slash and the "." must all be cleaned
  // away: " a//b/./f " has to reach a/b/f.
  auto opened = OpenRegular(root.str() + "/", " a//b/./f ");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(S_ISREG(opened->info.st_mode));
  EXPECT_EQ(ReadAll(opened->file.get()), "content");
}

TEST_P(OpenRegularTest, Refusals) {
  TempRoot root;
  root.Write("a/f", "x");
  root.Write("file", "x");
  root.Write("hard", "x");
  // Both names now share one inode with a link count of 2, which is where the "2" in the expected
  // text for "hard" comes from.
  fs::create_hard_link(root.path() / "hard", root.path() / "hard2");
  fs::create_directory_symlink(root.path() / "a", root.path() / "inside");
  fs::create_symlink(root.path() / "a/f", root.path() / "a/flink");
  ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(root.path() / "dir");
  // This link lies beside the root and not in it, so TempRoot's destructor does not remove it; the
  // test does so itself once the cases have run.
  const std::string link_root = root.str() + "-link";
  fs::create_directory_symlink(root.path(), link_root);

  const struct {
    std::string root, rel, error;
  } kCases[] = {
      {root.str(), ".", "securefile.path_escape: invalid relative path"},
      {root.str(), "..", "securefile.path_escape: invalid relative path"},
      {root.str(), "../x", "securefile.path_escape: invalid relative path"},
      {root.str(), "a/../../x", "securefile.path_escape: invalid relative path"},
      {root.str(), "/etc/passwd", "securefile.path_escape: invalid relative path"},
      {"relative/root", "f", "securefile.invalid_root: root must be absolute"},
      {link_root, "file", "securefile.symlink_forbidden: invalid root"},
      {root.str() + "/missing", "f",
       "securefile.stat_root: lstat " + root.str() + "/missing: no such file or directory"},
      // A link on the way, even one that points inside the root.
      {root.str(), "inside/f", "securefile.symlink_forbidden: inside"},
      {root.str(), "a/flink", "securefile.symlink_forbidden: a/flink"},
      {root.str(), "file/f", "securefile.invalid_path: file is not a directory"},
      {root.str(), "nope", "securefile.stat_path: no such file or directory"},
      {root.str(), "hard", "securefile.hardlink_forbidden: target has 2 links"},
      {root.str(), "dir", "securefile.not_regular: target is not a regular file"},
      // Refused before it is opened: opening a FIFO for reading would block.
      {root.str(), "fifo", "securefile.not_regular: target is not a regular file"},
  };
  for (const auto& c : kCases) EXPECT_EQ(OpenError(c.root, c.rel), c.error) << c.rel;
  fs::remove(link_root);
  // The text alone does not show that the errno error is kept as the cause; Is(kErrNotExist)
  // checks that callers can still test for it.
  auto missing = OpenRegular(root.str(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

// Bool() yields false and true, so the OpenAt and HeldDir tests further down, which use the same
// fixture, also run both ways.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, OpenRegularTest, ::testing::Bool());

// Sorted, because directory iteration has no defined order. Names beginning with a dot are
// included, so a leftover temporary file would appear in the list.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a link is not followed, and keeps the bits above 0777 so that a set-user-ID
// bit that slipped through would be seen.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteAtomicTest, CreatesParentsWithExactModeUnderUmask) {
  TempRoot root;
  // The umask belongs to the whole process, so both writes finish and the old value is put back
  // before the first ASSERT can leave the test.
  const mode_t old = ::umask(077);
  auto st = WriteAtomic(" " + root.str() + " ", "x/y/f", "data", 0640);
  auto suid = WriteAtomic(root.str(), "x/y/g", "g", 04755);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(suid.has_value()) << suid.error().message();
  // Directories obey the umask, files do not: 0755 without 077 gives 0700, while the file keeps
  // 0640 where the umask would have cut it to 0600. For g, 04755 & 0777 leaves 0755.
  EXPECT_EQ(ModeOf(root.path() / "x"), 0700u);
  EXPECT_EQ(ModeOf(root.path() / "x/y"), 0700u);
  EXPECT_EQ(ModeOf(root.path() / "x/y/f"), 0640u);
  EXPECT_EQ(ModeOf(root.path() / "x/y/g"), 0755u);
  EXPECT_EQ(Entries(root.path() / "x/y"), (std::vector<std::string>{"f", "g"}));
  std::ifstream in(root.path() / "x/y/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
}

TEST(WriteAtomicTest, ReplacesARegularFileOnly) {
  TempRoot root;
  root.Write("old", "old");
  ::chmod((root.path() / "old").c_str(), 0600);
  ASSERT_TRUE(WriteAtomic(root.str(), "old", "new", 0644).has_value());
  // The mode comes from the call and not from the replaced file, which had 0600.
  EXPECT_EQ(ModeOf(root.path() / "old"), 0644u);

  fs::create_symlink(root.path() / "old", root.path() / "link");
  fs::create_directory(root.path() / "dir");
  fs::create_directory(root.path() / "real");
  fs::create_directory_symlink(root.path() / "real", root.path() / "via");
  // The first two cases have a bad target, the next two a bad parent: a link to a directory and a
  // regular file in the parent's place give the same "not a directory".
  const struct {
    std::string root, rel, error;
  } kCases[] = {
      {root.str(), "link", "securefile.target_not_regular: refusing to replace non-regular target"},
      {root.str(), "dir", "securefile.target_not_regular: refusing to replace non-regular target"},
      {root.str(), "via/f", "securefile.open_parent_no_follow: via: not a directory"},
      {root.str(), "old/f", "securefile.open_parent_no_follow: old: not a directory"},
      {root.str(), "../f", "securefile.path_escape: invalid relative path"},
      {root.str(), "", "securefile.path_escape: invalid relative path"},
      {"rel", "f", "securefile.invalid_root: root must be absolute"},
      {root.str() + "/none", "f", "securefile.open_root: no such file or directory"},
  };
  for (const auto& c : kCases) {
    auto st = WriteAtomic(c.root, c.rel, "x", 0644);
    ASSERT_FALSE(st.has_value()) << c.rel;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The refused writes must leave no trace: the link is still a link, nothing went through via
  // into real, and the listing holds no new name and no temporary file.
  EXPECT_TRUE(fs::is_symlink(root.path() / "link"));
  EXPECT_TRUE(fs::is_empty(root.path() / "real"));
  EXPECT_EQ(Entries(root.path()), (std::vector<std::string>{"dir", "link", "old", "real", "via"}));
}

// A NUL byte would cut the path short in the system calls after the checks:
// "..\0/..\0/x" passes as three names and writes at "..", "key\0.txt"
// opens "key". Each is refused before anything is touched.
// What a command in a writable root can leave where the program later opens
// its own files: each is refused without blocking and without reaching the
// file it points at.
TEST_P(OpenRegularTest, OpenAtRefusesWhatACommandCanPlant) {
  TempRoot outer;
  const std::string root = outer.str() + "/root";
  // The held root is one level below the temporary directory, so bashrc lies outside what may be
  // reached yet is still cleaned up with the rest.
  fs::create_directories(root + "/sub");
  std::ofstream(outer.str() + "/bashrc") << "user";
  std::ofstream(root + "/plain") << "text";
  fs::create_symlink(outer.str() + "/bashrc", root + "/link");
  fs::create_directory_symlink(outer.str(), root + "/dirlink");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  {
    std::ofstream(root + "/sparse") << "";
    // The size is 64 GiB, but as a sparse file it takes almost no disk space. The cast comes
    // before the shift because 64 << 30 does not fit in an int.
    fs::resize_file(root + "/sparse", off_t{64} << 30);
  }
  fs::create_hard_link(outer.str() + "/bashrc", root + "/hard");
  auto held = HeldDir::Open(root);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // Errors are matched as substrings. With no reader on the FIFO, a non-blocking open for writing
  // fails in the system call itself (ENXIO), while opening it for reading or for both succeeds and
  // is refused by the file type check.
  const struct {
    std::string rel;
    int flags;
    std::string error;  // empty: opens
  } kCases[] = {
      {"plain", O_RDONLY, ""},
      {"plain", O_WRONLY | O_APPEND, ""},
      {"new", O_WRONLY | O_CREAT | O_APPEND, ""},
      {"link", O_RDONLY, "too many levels of symbolic links"},
      {"link", O_WRONLY | O_CREAT | O_APPEND, "too many levels of symbolic links"},
      {"dirlink/bashrc", O_WRONLY | O_APPEND, "open "},
      {"fifo", O_RDONLY, "securefile.not_regular"},
      {"fifo", O_WRONLY | O_APPEND, "no such device or address"},
      {"fifo", O_RDWR | O_CREAT, "securefile.not_regular"},
      {"sparse", O_RDONLY, "securefile.too_large"},
      {"sub", O_RDONLY, "securefile.not_regular"},
      {"hard", O_WRONLY | O_TRUNC, "securefile.hardlink_forbidden"},
      {"../bashrc", O_RDONLY, "cross-device link"},
      {"sub/../../bashrc", O_RDONLY, "cross-device link"},
  };
  for (const auto& c : kCases) {
    auto opened = OpenAt(*held, c.rel, {.flags = c.flags, .max_size = 1 << 20});
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value()) << c.rel << ": " << opened.error().message();
      if (opened) {
        // The file is opened without blocking so that a FIFO cannot hang the call; callers must
        // still get an ordinary blocking descriptor.
        EXPECT_EQ(::fcntl(opened->file.get(), F_GETFL) & O_NONBLOCK, 0) << c.rel;
      }
    } else {
      ASSERT_FALSE(opened.has_value()) << c.rel;
      EXPECT_NE(opened.error().message().find(c.error), std::string::npos)
          << c.rel << ": " << opened.error().message();
    }
  }
  // Covers the O_TRUNC case on "hard" above all: truncating at open, before the link count is
  // checked, would have emptied this file.
  std::ifstream in(outer.str() + "/bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "user");
  // The limit is inclusive: "text" has 4 bytes, so 4 reads it and 3 is refused.
  auto read = ReadAt(*held, "plain", 4);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "text");
  EXPECT_FALSE(ReadAt(*held, "plain", 3).has_value());
}

// The held directory is the one opened: replacing its path afterwards (by a
// link to elsewhere) does not move what is opened below it.
TEST_P(OpenRegularTest, HeldDirOutlivesItsPath) {
  TempRoot outer;
  const std::string root = outer.str() + "/root";
  fs::create_directories(root + "/s");
  fs::create_directories(outer.str() + "/elsewhere/s");
  auto held = HeldDir::Open(root);
  ASSERT_TRUE(held.has_value());
  // From here the old path leads to elsewhere, which has a directory s of its own. A lookup by
  // path would therefore succeed too, and only the place where the file lands tells the two apart.
  fs::rename(root, outer.str() + "/moved");
  fs::create_directory_symlink(outer.str() + "/elsewhere", root);
  ASSERT_TRUE(MkdirAllAt(*held, "s/t/u", 0700).has_value());
  ASSERT_TRUE(WriteAtomicAt(*held, "s/t/u/f", "data", 0600).has_value());
  auto sub = OpenDirAt(*held, "s/t");
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  // A directory from OpenDirAt serves as a held directory in its own right: u/f below s/t is the
  // file written as s/t/u/f.
  auto read = ReadAt(*sub, "u/f", 100);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, "data");
  EXPECT_TRUE(fs::exists(outer.str() + "/moved/s/t/u/f"));
  EXPECT_FALSE(fs::exists(outer.str() + "/elsewhere/s/t"));
  // The link is planted inside the moved directory, which is the held one, so "l" is now a link
  // directly below the descriptor and must stop all three calls.
  fs::create_directory_symlink(outer.str() + "/elsewhere", outer.str() + "/moved/l");
  EXPECT_FALSE(MkdirAllAt(*held, "l/x", 0700).has_value());
  EXPECT_FALSE(OpenDirAt(*held, "l").has_value());
  EXPECT_FALSE(WriteAtomicAt(*held, "l/f", "x", 0600).has_value());
  EXPECT_FALSE(fs::exists(outer.str() + "/elsewhere/x"));
  EXPECT_FALSE(fs::exists(outer.str() + "/elsewhere/f"));
}

TEST(NulByteTest, RefusedByEveryOperation) {
  TempRoot outer;
  const std::string root = outer.str() + "/root";
  fs::create_directories(root + "/sub");
  std::ofstream(root + "/key") << "secret";
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a std::string built from a plain literal would end
  // there, and the cases would test ordinary paths.
  const struct {
    std::string root, rel, error;
  } kCases[] = {
      {root, "..\0/..\0/x"s, "securefile.invalid_path: invalid argument"},
      {root, "sub/..\0/escaped"s, "securefile.invalid_path: invalid argument"},
      {root, "key\0.txt"s, "securefile.invalid_path: invalid argument"},
      {root + "\0/sub"s, "f", "securefile.invalid_root: invalid argument"},
  };
  for (const auto& c : kCases) {
    auto opened = OpenRegular(c.root, c.rel);
    ASSERT_FALSE(opened.has_value()) << c.rel;
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(ErrnoOf(opened.error()), EINVAL);
    auto written = WriteAtomic(c.root, c.rel, "x", 0644);
    ASSERT_FALSE(written.has_value()) << c.rel;
    EXPECT_EQ(written.error().message(), c.error);
  }
  // The listings show that the refused writes created nothing, neither x or escaped at some level
  // nor a temporary file.
  EXPECT_EQ(Entries(outer.path()), std::vector<std::string>{"root"});
  EXPECT_EQ(Entries(root), (std::vector<std::string>{"key", "sub"}));
  EXPECT_TRUE(fs::is_empty(root + "/sub"));
}

}  // namespace
}  // namespace korvanth::internal::securefile

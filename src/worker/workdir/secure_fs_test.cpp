/*
 * Runs the work-directory file functions against real directories, links, FIFOs and mounts, and
 * compares modes, owners, inodes and error texts with what the kernel then reports. The fixture
 * gives each test a fresh root below a temporary directory, so siblings of that root serve as the
 * outside world a planted link or ".." might reach. Tests plant a state with plain library calls,
 * act through the secure functions, then look at the disk again with plain calls, so the code
 * under test does not vouch for itself. Ownership, mount and credential checks depend on running
 * as the superuser.
 */
#include "worker/workdir/secure_fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/workdir/failure.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Truncates an existing file and reports no failure, so a mistake in the setup shows up later, in
// the check that reads the file. New files get 0666 less the umask, which is 0644 under the
// fixture.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}
// A failed read gives "<missing>" instead of stopping the test, so a comparison with the expected
// content fails and prints that marker.
std::string ReadText(const std::string& path) { return ReadFile(path).value_or("<missing>"); }
// Describes a link itself and not its target, so a planted link cannot pass for the file behind
// it. A failure is recorded without ending the test, and the caller gets a zeroed structure.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class SecureFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and would alter the modes the tests compare exactly.
    // With 022, a file created with 0644 and a directory with 0755 keep all their bits. The old
    // value is put back in TearDown.
    saved_umask_ = ::umask(022);
    // The root sits one level below the temporary directory, so tests can place targets beside it,
    // such as "outside", that are still on the same disk tree but not within the root.
    root_ = dir_.Sub("work");
    fs::create_directories(root_);
  }
  void TearDown() override { ::umask(saved_umask_); }
  // Joins without cleaning or checking, because setup and inspection must also reach links and
  // names the secure functions would refuse.
  std::string At(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  korvanth::testing::TempDir dir_{"kv_securefs_"};
  std::string root_;
  mode_t saved_umask_ = 022;
};

// Cleaning comes before the escape test: "a/b/../c" becomes "a/c" and is accepted, while
// "a/../../x" becomes "../x" and is refused. A backslash does not separate components, so
// "back\slash" stays one name.
TEST(SecureWorkdirComponentsTest, CleansOrRefuses) {
  struct Case {
    std::string path;
    // An empty list can stand for refusal because a path that cleans to nothing but "." is itself
    // an error, so success has at least one component.
    std::vector<std::string> parts;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"  a//b/./c  ", {"a", "b", "c"}, ""},
      {"a/b/../c", {"a", "c"}, ""},
      {"back\\slash", {"back\\slash"}, ""},
      {"", {}, "path is required"},
      {"   ", {}, "path is required"},
      {"/etc", {}, "absolute paths are not allowed"},
      {".", {}, "path escapes working directory"},
      {"..", {}, "path escapes working directory"},
      {"a/..", {}, "path escapes working directory"},
      {"../x", {}, "path escapes working directory"},
      {"a/../../x", {}, "path escapes working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = SecureWorkdirComponents(c.path);
    if (c.parts.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.parts);
    }
  }
}

// A planted link is refused wherever it sits, with the text naming where.
TEST_F(SecureFsTest, LinksAreNeverFollowed) {
  std::string outside = dir_.Sub("outside");
  fs::create_directories(outside);
  WriteText(outside + "/secret", "s");
  fs::create_directories(At("real"));
  fs::create_directory_symlink(outside, At("dirlink"));
  fs::create_symlink(outside + "/secret", At("real/filelink"));
  // The root reached through this link is a valid directory, so its refusal can come only from the
  // rule that the root's own last element must not be a link.
  std::string linked_root = dir_.Sub("rootlink");
  fs::create_directory_symlink(root_, linked_root);

  struct Case {
    std::string root;
    std::string rel;
    // Compared only up to and including the first ": ", which names the place of the refusal; the
    // system error after it may differ.
    std::string error;
  };
  const Case cases[] = {
      {root_, "dirlink/secret",
       "open workdir directory dirlink without following symlinks: not a directory"},
      {root_, "real/filelink",
       "open workdir file without following symlinks: too many levels of symbolic links"},
      {linked_root, "real/x", "open workdir root without following symlinks: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto chunk = SecureReadWorkdirChunk(c.root, c.rel, 0, 0);
    ASSERT_FALSE(chunk.has_value());
    // The kernel reports a link met with O_DIRECTORY|O_NOFOLLOW as ELOOP or
    // ENOTDIR depending on the call; both refuse it.
    std::string text = chunk.error().message();
    // For the first case this keeps "open workdir directory dirlink without following symlinks: "
    // and drops "not a directory". The errno is checked separately below.
    std::string prefix = c.error.substr(0, c.error.find(": ") + 2);
    EXPECT_THAT(text, StartsWith(prefix));
    int err = ErrnoOf(chunk.error());
    EXPECT_TRUE(err == ELOOP || err == ENOTDIR) << text;
  }
  // Nothing written through a link lands outside.
  EXPECT_FALSE(SecureWriteWorkdirFile(root_, "dirlink/new", "x", false, false).has_value());
  // A rename onto the link would replace the link and leave the secret alone, so checking the
  // secret is not enough: the write itself has to fail.
  EXPECT_FALSE(SecureWriteWorkdirFile(root_, "real/filelink", "x", false, false).has_value());
  EXPECT_FALSE(SecureMkdirWorkdirPath(root_, "dirlink/sub").has_value());
  // An ordinary chmod follows links and would open the outside file to everyone; the 0644 checked
  // at the end is the mode WriteText gave it.
  EXPECT_FALSE(SecureSetWorkdirMode(root_, "real/filelink", 0777).has_value());
  EXPECT_FALSE(fs::exists(outside + "/new"));
  EXPECT_FALSE(fs::exists(outside + "/sub"));
  EXPECT_EQ(ReadText(outside + "/secret"), "s");
  EXPECT_EQ(Lstat(outside + "/secret").st_mode & 0777, 0644u);
}

TEST_F(SecureFsTest, MissingRootIsCreatedEmpty) {
  std::string root = dir_.Sub("fresh/deeper/root");
  // Asking about a file is enough to create the root with its missing ancestors; the lookup of
  // "nothing" then fails with a not-found error that callers can still recognise.
  auto info = SecureWorkdirFileInfo(root, "nothing");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Is(kErrNotExist)) << info.error().message();
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));

  // Directory "a" does not exist, so there is nothing to move. That counts as success with existed
  // false, and the trash directories must not appear either, which the emptiness check confirms.
  auto staged = SecureStageDeleteWorkdirPath(root, "a/b.txt", ".trash/x/y");
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_FALSE(staged->existed);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SecureFsTest, PathAndChildOpens) {
  fs::create_directories(At("d"));
  // Blank paths and those cleaning to "." mean the root here, whereas SecureWorkdirComponents
  // refuses the same input. Equal inode numbers show that the descriptor really is the root.
  for (std::string rel : {"", "  ", ".", "./"}) {
    auto fd = SecureOpenWorkdirPath(root_, rel, O_RDONLY);
    ASSERT_TRUE(fd.has_value()) << rel;
    struct stat a {
    }, b{};
    ASSERT_EQ(::fstat(fd->get(), &a), 0);
    ASSERT_EQ(::stat(root_.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
  auto dir = SecureOpenWorkdirPath(root_, "d", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.has_value());
  // These names are refused before any open: ".." would leave the directory and "a/b" would walk
  // two components in one call, past the check made for each component.
  for (std::string name : {"", ".", "..", "a/b"}) {
    auto child = SecureOpenChild(dir->get(), name, O_RDONLY);
    ASSERT_FALSE(child.has_value()) << name;
    EXPECT_EQ(child.error().message(), "invalid workdir child name");
  }
  auto missing = SecureOpenChild(dir->get(), "nope", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  // The text has no prefix, since a child open passes on the bare system error and leaves the
  // context to its caller.
  EXPECT_EQ(missing.error().message(), "no such file or directory");
}

TEST_F(SecureFsTest, TemporaryFilePublishes) {
  fs::create_directories(At("sub"));
  WriteText(At("sub/target.txt"), "old");
  auto temp = CreateSecureAtomicWorkdirFile(root_, "sub/target.txt", 0600);
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  EXPECT_THAT(temp->temp_name(), MatchesRegex("\\.korvanth-tmp-[0-9a-f]{24}"));
  // The temporary file stands beside its target, so publishing is a rename within one directory
  // and cannot cross file systems.
  EXPECT_TRUE(fs::exists(At("sub/" + temp->temp_name())));
  ASSERT_TRUE(WriteAll(temp->fd(), "new", "t").has_value());
  auto info = temp->Commit();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->size, 3);
  EXPECT_EQ(info->name, "target.txt");
  EXPECT_EQ(ReadText(At("sub/target.txt")), "new");
  // The first Commit used up the temporary file, so a second has nothing to publish and must
  // report that instead of touching the target.
  auto again = temp->Commit();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "temporary workdir file is not initialized");
  temp->Abort();  // after a commit: nothing happens
  EXPECT_EQ(ReadText(At("sub/target.txt")), "new");

  // A directory of the final name refuses the publication and the
  // temporary file goes.
  fs::create_directories(At("sub/adir/inner"));
  // Creation succeeds although the final name is a directory; the conflict shows only when Commit
  // tries to rename a file over it.
  auto blocked = CreateSecureAtomicWorkdirFile(root_, "sub/adir", 0600);
  ASSERT_TRUE(blocked.has_value());
  // Noted before Commit, so the later check does not depend on what the object still holds after a
  // failure.
  std::string temp_path = At("sub/" + blocked->temp_name());
  auto failed = blocked->Commit(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("publish workdir file: "));
  EXPECT_FALSE(fs::exists(temp_path));

  // Destroying an unpublished file removes it.
  std::string dropped;
  {
    auto temp2 = CreateSecureAtomicWorkdirFile(root_, "new/dir/x", 0600);
    ASSERT_TRUE(temp2.has_value());
    // Copied out of the scope because the name is needed after temp2 is destroyed, which is the
    // moment its file must vanish.
    dropped = At("new/dir/" + temp2->temp_name());
    EXPECT_TRUE(fs::exists(dropped));
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::is_directory(At("new/dir")));  // created directories stay
}

// The offset is clamped to the size and the length to what remains: size 100, offset 90, limit 50
// gives 10 bytes, not truncated. With offset 10 the window ends at 60, so it is truncated. An
// offset of 20 in a 10-byte file gives an empty window at 10, not an error.
TEST(NormalizeWorkdirReadTest, Windows) {
  struct Case {
    int64_t size, offset, limit;
    ReadWindow want;
    std::string error;
  };
  // Four of these are 4194304 bytes, the largest chunk. A file of exactly that size is not
  // truncated, while 10 MiB with limit 0 is.
  const int64_t mib = 1 << 20;
  const Case cases[] = {
      {10, 20, 0, {10, 0, false}, ""},
      {10 * mib, 0, 0, {0, 4 * mib, true}, ""},
      {4 * mib, 0, 0, {0, 4 * mib, false}, ""},
      {100, 90, 50, {90, 10, false}, ""},
      {100, 10, 50, {10, 50, true}, ""},
      {100, 0, 4194304, {0, 100, false}, ""},
      {100, -1, 0, {}, "offset must be >= 0"},
      {100, 0, -1, {}, "limit must be >= 0"},
      {100, 0, 4194305, {}, "limit exceeds maximum chunk size of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << "/" << c.offset << "/" << c.limit);
    auto got = NormalizeWorkdirRead(c.size, c.offset, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->offset, c.want.offset);
    EXPECT_EQ(got->length, c.want.length);
    EXPECT_EQ(got->truncated, c.want.truncated);
  }
}

TEST_F(SecureFsTest, ReadsChunksAndRefusesSpecialFiles) {
  WriteText(At("f.txt"), "0123456789");
  // Offset 3 and limit 4 select bytes 3 to 6, "3456", while the size reported is that of the whole
  // file, 10.
  auto chunk = SecureReadWorkdirChunk(root_, "f.txt", 3, 4);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->bytes, "3456");
  EXPECT_EQ(chunk->size, 10);

  ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0644), 0);
  fs::create_directories(At("adir"));
  // A FIFO with no writer would block an ordinary open: it must not here.
  auto done = std::async(std::launch::async, [&] {
    return std::vector<Result<Chunk>>{SecureReadWorkdirChunk(root_, "pipe", 0, 0),
                                      SecureReadWorkdirChunk(root_, "adir", 0, 0)};
  });
  // The reads run on another thread so that the wait can be bounded and a blocked open is reported
  // as a failure with a message.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a read of a FIFO blocked";
  for (auto& r : done.get()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "path is not a regular file");
  }
  // Nor does a write, plain or appending.
  auto writes = std::async(std::launch::async, [&] {
    // The first write would publish by rename and the second would append in place, so both routes
    // are tried on the FIFO.
    return std::vector<Status>{SecureWriteWorkdirFile(root_, "pipe", "x", false, false),
                               SecureWriteWorkdirFile(root_, "pipe", "x", false, true)};
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a write to a FIFO blocked";
  for (auto& w : writes.get()) EXPECT_FALSE(w.has_value());
  // A rename would have succeeded and put a regular file where the FIFO was, so its survival shows
  // the target's type is checked before publication.
  EXPECT_TRUE(fs::is_fifo(At("pipe")));
}

TEST_F(SecureFsTest, WritesPublishWholeFiles) {
  // A plain write creates missing directories (0755) and the file (0644).
  ASSERT_TRUE(SecureWriteWorkdirFile(root_, "x/y/z.txt", "hello", false, false).has_value());
  EXPECT_EQ(Lstat(At("x")).st_mode & 0777, 0755u);
  EXPECT_EQ(Lstat(At("x/y")).st_mode & 0777, 0755u);
  EXPECT_EQ(Lstat(At("x/y/z.txt")).st_mode & 0777, 0644u);
  EXPECT_EQ(ReadText(At("x/y/z.txt")), "hello");

  // A rewrite replaces the file by a rename (a reader holding the old one
  // keeps it whole) and keeps its permission bits.
  ASSERT_EQ(::chmod(At("x/y/z.txt").c_str(), 0640), 0);
  // Opened before the rewrite, this descriptor stays bound to the old inode and shows what a
  // concurrent reader would see.
  int reader = ::open(At("x/y/z.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  UniqueFd reader_fd(reader);
  ino_t before = Lstat(At("x/y/z.txt")).st_ino;
  ASSERT_TRUE(SecureWriteWorkdirFile(root_, "x/y/z.txt", "bye", true, false).has_value());
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number; equal numbers would mean the file was overwritten in place.
  EXPECT_NE(Lstat(At("x/y/z.txt")).st_ino, before);
  // The mode is copied from the replaced file; a new file's 0644 would widen access that had been
  // narrowed to 0640.
  EXPECT_EQ(Lstat(At("x/y/z.txt")).st_mode & 0777, 0640u);
  EXPECT_EQ(ReadText(At("x/y/z.txt")), "bye");
  // Zero-filled and longer than the five bytes expected, so the text read is terminated for the
  // string comparison.
  char old[8] = {};
  EXPECT_EQ(::read(reader_fd.get(), old, sizeof old), 5);
  EXPECT_STREQ(old, "hello");

  // Append adds in place; it needs an existing file.
  ASSERT_TRUE(SecureWriteWorkdirFile(root_, "x/y/z.txt", "!", false, true).has_value());
  EXPECT_EQ(ReadText(At("x/y/z.txt")), "bye!");
  // An append creates nothing, directories included, so the walk already stops at "q". The next
  // case has an existing directory and fails at the file open instead.
  auto missing = SecureWriteWorkdirFile(root_, "q/new.txt", "x", false, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              StartsWith("open workdir directory q without following symlinks: "));
  auto missing_file = SecureWriteWorkdirFile(root_, "x/none.txt", "x", false, true);
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_EQ(missing_file.error().message(),
            "open workdir file without following symlinks: no such file or directory");
  EXPECT_FALSE(fs::exists(At("q")));

  // No temporary file is left behind by any of it.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".korvanth-tmp-")));
  }
}

TEST_F(SecureFsTest, MkdirAndModes) {
  ASSERT_TRUE(SecureMkdirWorkdirPath(root_, "m/n/o").has_value());
  ASSERT_TRUE(SecureMkdirWorkdirPath(root_, "m/n/o").has_value());  // existing: fine
  EXPECT_TRUE(fs::is_directory(At("m/n/o")));
  WriteText(At("m/file"), "x");
  // "m/file" is a regular file in the middle of the path. The error names the component that
  // failed, "file", and not the whole path.
  auto through = SecureMkdirWorkdirPath(root_, "m/file/sub");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().message(),
            "open workdir directory file without following symlinks: not a directory");

  ASSERT_TRUE(SecureSetWorkdirMode(root_, "m/file", 0600).has_value());
  // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so a stray special
  // bit would fail the check.
  EXPECT_EQ(Lstat(At("m/file")).st_mode & 07777, 0600u);
  auto info = SecureWorkdirFileInfo(root_, "m/file");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "file");
  EXPECT_EQ(info->size, 1);
  EXPECT_FALSE(info->is_dir);
  auto gone = SecureSetWorkdirMode(root_, "m/none", 0600);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrNotExist));
}

// Handing files to foreign ids takes superuser rights, and the last check expects the root
// directory to belong to uid 0, so this test must run as root. That directory existed beforehand
// and must not be handed over with the rest.
TEST_F(SecureFsTest, CreatedObjectsGoToTheOwner) {
  const Owner owner{54321, 54322};
  ASSERT_TRUE(SecureWriteWorkdirFile(root_, "o1/o2/f.txt", "x", false, false, owner).has_value());
  ASSERT_TRUE(SecureMkdirWorkdirPath(root_, "o1/m", owner).has_value());
  // The intermediate directories count as much as the file: if "o1" stayed with the worker, the
  // user could not manage what lies in it.
  for (std::string rel : {"o1", "o1/o2", "o1/o2/f.txt", "o1/m"}) {
    struct stat st = Lstat(At(rel));
    EXPECT_EQ(st.st_uid, owner.uid) << rel;
    EXPECT_EQ(st.st_gid, owner.gid) << rel;
  }
  // A file that was there keeps its owner when it is rewritten.
  WriteText(At("theirs.txt"), "a");
  ASSERT_EQ(::chown(At("theirs.txt").c_str(), 777, 778), 0);
  // No owner is passed. The replacement is a new file that would belong to the worker unless the
  // ids 777 and 778 were carried over from the old one.
  ASSERT_TRUE(SecureWriteWorkdirFile(root_, "theirs.txt", "b", false, false).has_value());
  EXPECT_EQ(Lstat(At("theirs.txt")).st_uid, 777u);
  EXPECT_EQ(Lstat(At("theirs.txt")).st_gid, 778u);
  // Existing directories are left as they are.
  EXPECT_EQ(Lstat(root_).st_uid, 0u);
}

TEST_F(SecureFsTest, StagedDelete) {
  fs::create_directories(At("a/dir/inner"));
  WriteText(At("a/b.txt"), "b");
  auto file = SecureStageDeleteWorkdirPath(root_, "a/b.txt", ".trash/w/1-r-b.txt");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->existed);
  EXPECT_FALSE(file->is_dir);
  EXPECT_FALSE(fs::exists(At("a/b.txt")));
  EXPECT_EQ(ReadText(At(".trash/w/1-r-b.txt")), "b");

  // One rename moves the directory with its contents, so "inner" turns up below the trash name
  // without being handled on its own.
  auto dir = SecureStageDeleteWorkdirPath(root_, "a/dir", ".trash/w/2-r-dir");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_dir);
  EXPECT_TRUE(fs::is_directory(At(".trash/w/2-r-dir/inner")));

  std::string outside = dir_.Sub("outside");
  fs::create_directories(outside);
  fs::create_symlink(outside, At("a/link"));
  // A rename would move the link itself and not follow it, yet a link as target is refused at the
  // open and stays where it was.
  auto link = SecureStageDeleteWorkdirPath(root_, "a/link", ".trash/w/3");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(),
            "open delete target without following symlinks: too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(At("a/link")));

  // A trash whose directory is a link stops the move.
  WriteText(At("c.txt"), "c");
  fs::create_directory_symlink(outside, At("badtrash"));
  // The target is an ordinary file; the trash path is what meets a link. The move must stop before
  // the rename, leaving "c.txt" in place and creating no "w" directory outside.
  auto trap = SecureStageDeleteWorkdirPath(root_, "c.txt", "badtrash/w/4");
  ASSERT_FALSE(trap.has_value());
  EXPECT_THAT(trap.error().message(), StartsWith("prepare delete trash: open workdir directory "
                                                 "badtrash without following symlinks: "));
  EXPECT_TRUE(fs::exists(At("c.txt")));
  EXPECT_TRUE(fs::is_empty(outside));

  // An occupied trash entry (a non-empty directory) refuses the rename.
  fs::create_directories(At("d/x"));
  fs::create_directories(At(".trash/busy/keep"));
  // A directory can be renamed over an empty one but not over one with content, so "keep" forces
  // the failure and nothing in the trash is overwritten.
  auto busy = SecureStageDeleteWorkdirPath(root_, "d", ".trash/busy");
  ASSERT_FALSE(busy.has_value());
  // The message holds no system error text; callers tell this case from others by its failure
  // code.
  EXPECT_EQ(busy.error().message(), "stage delete path rename failed");
  EXPECT_EQ(FailureErrorCode(busy.error()), ErrorCode::kRenameFailed);

  // Trash directories are handed to the owner.
  WriteText(At("e.txt"), "e");
  ASSERT_TRUE(SecureStageDeleteWorkdirPath(root_, "e.txt", ".trash/owned/5", Owner{4242, 4243})
                  .has_value());
  EXPECT_EQ(Lstat(At(".trash/owned")).st_uid, 4242u);
}

TEST_F(SecureFsTest, StagedDeleteAcrossFileSystems) {
  fs::create_directories(At(".trash"));
  // A mount makes ".trash" a different file system, where rename fails with EXDEV. Without the
  // right to mount there is no way to produce that, so the test is skipped.
  if (::mount("tmpfs", At(".trash").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  WriteText(At("f.txt"), "f");
  // The mount is detached straight after this call, before the first ASSERT, because a failing
  // ASSERT returns at once and would leave it in place.
  auto staged = SecureStageDeleteWorkdirPath(root_, "f.txt", ".trash/w/f");
  ::umount2(At(".trash").c_str(), MNT_DETACH);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "run trash rename crosses filesystems");
  EXPECT_EQ(FailureErrorCode(staged.error()), ErrorCode::kCrossFilesystemTrash);
  // The cause stays reachable through ErrnoOf although the message does not show it.
  EXPECT_EQ(ErrnoOf(staged.error()), EXDEV);
}

TEST_F(SecureFsTest, NulNeverReachesASystemCall) {
  fs::create_directories(At("a"));
  // The file a truncated path would reach: "..\0x/outside.txt", with its first component cut at
  // the NUL, is "../outside.txt" seen from the root.
  WriteText(dir_.Sub("outside.txt"), "outside");
  // The lengths are given because a view built from a plain literal ends at the first NUL and
  // would drop the part under test. A component "..\0x" is not equal to "..", but a system call
  // reads it as "..".
  for (std::string_view rel : {std::string_view("..\0x/outside.txt", 16),
                               std::string_view("a/..\0x/..\0x", 11), std::string_view("a\0", 2)}) {
    SCOPED_TRACE(std::string(rel));
    auto parts = SecureWorkdirComponents(rel);
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().message(), "invalid workdir path component");
    EXPECT_FALSE(SecureReadWorkdirChunk(root_, rel, 0, 0).has_value());
    EXPECT_FALSE(SecureWorkdirFileInfo(root_, rel).has_value());
  }
  auto dir = OpenSecureWorkdirRoot(root_);
  ASSERT_TRUE(dir.has_value());
  auto child = SecureOpenChild(dir->get(), std::string_view("..\0x", 4), O_RDONLY);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "invalid workdir child name");
  // Cut at the NUL, this string would name the existing root and open without trouble, so the
  // failure shows that the whole string was examined.
  EXPECT_FALSE(OpenSecureWorkdirRoot(root_ + std::string("\0/etc", 5)).has_value());
}

TEST_F(SecureFsTest, ReadOnlyTargetsAreRefusedAndLinkedFilesWrittenInPlace) {
  // A file without write bits is refused by a write, an edit's replacement
  // and an append alike, and stays as it was.
  WriteText(At("ro.txt"), "keep");
  ASSERT_EQ(::chmod(At("ro.txt").c_str(), 0444), 0);
  // Serves twice: as the existing file's attributes handed to the replacement, and as the inode
  // that must be unchanged afterwards, which rules out a rename over the file.
  struct stat ro = Lstat(At("ro.txt"));
  for (bool append : {false, true}) {
    auto w = SecureWriteWorkdirFile(root_, "ro.txt", "new", false, append);
    ASSERT_FALSE(w.has_value()) << append;
    // The kernel lets a superuser write despite mode 0444, so when the tests run as root this
    // refusal cannot be left to the ordinary access check.
    EXPECT_EQ(w.error().message(),
              "open workdir file without following symlinks: permission denied");
  }
  EXPECT_FALSE(SecureReplaceWorkdirFile(root_, "ro.txt", "new", ro).has_value());
  EXPECT_EQ(ReadText(At("ro.txt")), "keep");
  EXPECT_EQ(Lstat(At("ro.txt")).st_ino, ro.st_ino);

  // A file with a second link is written in place: both names see it.
  WriteText(At("one.txt"), "old");
  ASSERT_EQ(::link(At("one.txt").c_str(), At("two.txt").c_str()), 0);
  const ino_t inode = Lstat(At("one.txt")).st_ino;
  // A rename would give "one.txt" a new inode and leave "two.txt" with "old", silently separating
  // the two names. Writing in place keeps the inode, at the price of the old-or-new guarantee a
  // rename gives.
  ASSERT_TRUE(SecureWriteWorkdirFile(root_, "one.txt", "new content", false, false).has_value());
  EXPECT_EQ(Lstat(At("one.txt")).st_ino, inode);
  EXPECT_EQ(ReadText(At("two.txt")), "new content");
}

TEST_F(SecureFsTest, AnAccountsCredentialsDecideWhatItReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing credentials needs root";
  WriteText(At("root.txt"), "root");
  ASSERT_EQ(::chmod(At("root.txt").c_str(), 0600), 0);
  // Open to everyone, so the account may create "made.txt" here; being refused "root.txt" then
  // comes from that file's 0600 and not from the directory.
  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  // The account needs search permission on the parent as well, or each call would fail on the way
  // to the root and prove nothing about the file.
  ASSERT_EQ(::chmod(fs::path(root_).parent_path().c_str(), 0755), 0);
  const FsIdentity nobody{65534, 65534, {65534}};
  std::promise<std::string> seen;
  // The guard changes the calling thread only; the test's thread keeps root.
  std::thread t([&] {
    // From here until the thread ends, file access on this thread is checked as uid and gid 65534,
    // with that one supplementary group.
    ScopedFsIdentity as(nobody);
    std::string out;
    auto read = SecureReadWorkdirChunk(root_, "root.txt", 0, 0);
    out += read ? "read;" : "refused;";
    // Changing a mode takes ownership or a capability the account lacks, so "kept" is expected;
    // the mode read at the end confirms 0600.
    out += SecureSetWorkdirMode(root_, "root.txt", 0644).has_value() ? "chmod;" : "kept;";
    out += SecureWriteWorkdirFile(root_, "made.txt", "x", false, false).has_value() ? "made"
                                                                                    : "failed";
    {
      // A nested guard back to the worker restores what it may do.
      ScopedFsIdentity worker(as.previous());
      out += SecureReadWorkdirChunk(root_, "root.txt", 0, 0).has_value() ? ";root-read" : "";
    }
    // The nested guard is gone, so the outer identity must be back. "leak" would mean the thread
    // kept the worker's rights after the inner scope.
    out += SecureReadWorkdirChunk(root_, "root.txt", 0, 0).has_value() ? ";leak" : ";closed";
    seen.set_value(out);
  });
  t.join();
  // In order: the read is refused, the mode kept, the new file made, the read allowed under the
  // nested guard, then closed again.
  EXPECT_EQ(seen.get_future().get(), "refused;kept;made;root-read;closed");
  EXPECT_EQ(Lstat(At("root.txt")).st_mode & 0777, 0600u);
  // No Owner was passed to the write: the kernel gives a new file the file-system uid of the
  // thread that creates it.
  EXPECT_EQ(Lstat(At("made.txt")).st_uid, 65534u);
  EXPECT_TRUE(SecureReadWorkdirChunk(root_, "root.txt", 0, 0).has_value());
}

}  // namespace
}  // namespace korvanth::worker::workdir

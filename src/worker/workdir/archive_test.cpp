// Archives of a temporary work directory, checked with the real unzip: what
// goes in, what never does (links, FIFOs, the downloads folder, what the
// read policy hides), the refusals, and the archive job on the job store.
#include "worker/workdir/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;
using korvanth::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// `status` holds the raw wait status from `pclose`, not an exit code. 0 means the command exited
// normally with code 0, and -1 remains when no shell could be started.
struct Ran {
  int status = -1;
  std::string out;
};

// The redirect is appended to the text, so in a chain such as `cd x && unzip y` it covers the last
// command alone. Callers put paths in single quotes, so a path containing one would break the
// command.
Ran Shell(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reading to end of file before `pclose` keeps a command with much output from blocking on a
  // full pipe.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so the
// content is flushed and closed before the function returns.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Names come back in archive order, so comparisons also check the order. The exit status is
// ignored: if unzip fails, its error text lands in the list and the comparison fails with that
// text visible.
std::vector<std::string> ZipNames(const std::string& zip) {
  Ran r = Shell("unzip -Z1 '" + zip + "'");
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// Reports 1 TiB free, far above the 256 MiB margin, so results do not depend on the disk the tests
// run on.
Result<uint64_t> Plenty(const std::string&) { return uint64_t{1} << 40; }

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work directory is a named child of the temporary one. Its last component becomes the
    // ZIP's file name and top folder ("alice.zip", "alice/"), and tests can place things beside it
    // that lie outside the work directory.
    root_ = dir_ / "alice";
    fs::create_directories(root_);
    options_.free_bytes = Plenty;
  }

  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  Result<ArchiveResult> Make(const std::string& source, const std::string& archive,
                             const ArchiveProgressFunc& progress = nullptr) {
    return CreateWorkdirArchive(Context(), root_, source, archive, progress, options_);
  }

  // The downloads folder holds no temporary file and no zip.
  void ExpectNothingPublished() {
    // A run refused early may never have made the folder, which counts as nothing published.
    // `is_empty` would throw on a missing path.
    if (!fs::exists(At(".korvanth/downloads"))) return;
    EXPECT_TRUE(fs::is_empty(At(".korvanth/downloads")));
  }

  TempDir dir_;
  std::string root_;
  ArchiveOptions options_;
};

TEST_F(ArchiveTest, WholeWorkdirLeavesOutLinksFifosDownloadsAndHiddenPaths) {
  Write(At("b.txt"), "bee");
  // With a chunk of 262144 bytes this takes one full read and a remainder of 37856.
  Write(At("a/z.csv"), std::string(300000, 'z'));  // more than one read chunk
  Write(At("a/y.txt"), "why");
  fs::create_directories(At("empty"));
  Write(At(".ssh/id_ed25519"), "PRIVATE KEY");
  Write(At("certs/worker.key"), "worker key");
  Write(At(".korvanth/downloads/old.zip"), "old");
  Write(At(".korvanth/keep.txt"), "kept");
  fs::create_symlink("/etc/passwd", At("passwd-link"));
  fs::create_symlink(At("a"), At("a-link"));
  ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0600), 0);
  ::chmod(At("b.txt").c_str(), 0640);

  sandbox::Config config = sandbox::DefaultConfig();
  // Two sources of hiding are combined here: `.ssh` comes from the default deny list, `certs` from
  // the explicit path.
  options_.hidden = NewArchiveReadPolicy(config, root_, {At("certs")});
  auto got = Make(".", ".korvanth/downloads/job1.zip");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->relative_path, ".korvanth/downloads/job1.zip");
  EXPECT_EQ(got->filename, "alice.zip");
  // The four are `b.txt`, `a/z.csv`, `a/y.txt` and `.korvanth/keep.txt`. The FIFO, the hidden
  // files and `old.zip` add neither to this count nor to the bytes.
  EXPECT_EQ(got->total_files, 4);
  EXPECT_EQ(got->input_bytes, 3 + 300000 + 3 + 4);
  EXPECT_EQ(got->skipped_symlinks, 2);
  const std::string zip = At(".korvanth/downloads/job1.zip");
  EXPECT_EQ(got->archive_bytes, static_cast<int64_t>(fs::file_size(zip)));
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran test = Shell("unzip -t '" + zip + "'");
  EXPECT_EQ(test.status, 0) << test.out;
  // A directory comes before its contents and siblings are sorted by name. `empty/` has an entry
  // of its own, and `.korvanth/` is kept although its downloads folder is dropped.
  EXPECT_EQ(ZipNames(zip), (std::vector<std::string>{
                               "alice/", "alice/.korvanth/", "alice/.korvanth/keep.txt", "alice/a/",
                               "alice/a/y.txt", "alice/a/z.csv", "alice/b.txt", "alice/empty/"}));
  Ran listed = Shell("unzip -Z '" + zip + "'");
  EXPECT_THAT(listed.out, HasSubstr("-rw-r-----"));  // b.txt keeps its permission bits
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr(".ssh")));
  EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("certs")));
  TempDir out;
  ASSERT_EQ(Shell("cd '" + out.path() + "' && unzip -q '" + zip + "'").status, 0);
  EXPECT_EQ(fs::file_size(out / "alice/a/z.csv"), 300000u);
}

TEST_F(ArchiveTest, ASubfolderIsNamedAfterItselfAndTheDownloadsFolderIsEmpty) {
  Write(At("runs/r1/out.txt"), "out");
  Write(At(".korvanth/downloads/x.zip"), "x");
  // The blanks and the trailing slash must go before the name is taken, or the ZIP could not be
  // called `r1.zip`.
  auto sub = Make(" runs/r1/ ", ".korvanth/downloads/s.zip");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ(sub->filename, "r1.zip");
  EXPECT_EQ(ZipNames(At(".korvanth/downloads/s.zip")),
            (std::vector<std::string>{"r1/", "r1/out.txt"}));

  // Asking for the downloads folder itself is allowed but yields just its top entry, so neither
  // `x.zip` nor the earlier `s.zip` is packed again.
  auto downloads = Make(".korvanth/downloads", ".korvanth/downloads/d.zip");
  ASSERT_TRUE(downloads) << downloads.error().message();
  EXPECT_EQ(ZipNames(At(".korvanth/downloads/d.zip")), std::vector<std::string>{"downloads/"});
}

TEST_F(ArchiveTest, SourcesThatAreNotDirectoriesOfTheWorkdir) {
  Write(At("file.txt"), "f");
  // The link's target is a real directory, so `away` is refused for being a link and not for
  // dangling.
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", At("away"));
  Write(At(".ssh/config"), "Host *");
  options_.hidden = NewArchiveReadPolicy(sandbox::DefaultConfig(), root_, {});
  // `../alice` leads back to the work directory itself, yet a path that climbs out is refused. The
  // hidden `.ssh` gets the same prefix as the missing folder.
  for (const char* source : {"file.txt", "away", "missing", "../alice", ".ssh"}) {
    auto got = Make(source, ".korvanth/downloads/x.zip");
    ASSERT_FALSE(got) << source;
    EXPECT_THAT(got.error().message(), StartsWith("open archive source: ")) << source;
  }
  ExpectNothingPublished();
}

// Unlike a FIFO, which is skipped, a socket ends the scan with an error naming its path.
TEST_F(ArchiveTest, ASocketFailsTheArchive) {
  fs::create_directories(At("d"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = At("d/sock");
  // Strictly less leaves room for the terminating NUL. A long temporary path stops the test here
  // instead of binding a truncated name.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto got = Make(".", ".korvanth/downloads/x.zip");
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("open archive entry d/sock: "));
}

TEST_F(ArchiveTest, SizeAndSpaceLimits) {
  Write(At("ten.bin"), std::string(10, 'x'));
  // The limit is inclusive: 10 bytes pass, and one more byte gives 11 and fails. `ok.zip` from the
  // first run does not count towards the second, since the downloads folder is left out.
  options_.max_input_bytes = 10;
  EXPECT_TRUE(Make(".", ".korvanth/downloads/ok.zip"));
  Write(At("one.bin"), "y");
  auto big = Make(".", ".korvanth/downloads/big.zip");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "archive source exceeds maximum size (11 bytes, max 10)");

  // Clearing the tree also removes `ok.zip`, which the final check would otherwise find. With no
  // input, a twentieth is 0, so the required space is exactly the 268435456-byte margin.
  fs::remove_all(root_);
  fs::create_directories(root_);
  options_.free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{5}; };
  auto tight = Make(".", ".korvanth/downloads/t.zip");
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().message(),
            "insufficient disk space for archive (available 5 bytes, required 268435456)");
  options_.free_bytes = [](const std::string&) -> Result<uint64_t> { return Fail("no statfs"); };
  EXPECT_EQ(Make(".", ".korvanth/downloads/t.zip").error().message(),
            "check archive disk space: no statfs");
  ExpectNothingPublished();
}

TEST_F(ArchiveTest, FileChangedDuringTheScanPublishesNothing) {
  Write(At("a.txt"), "first");
  Write(At("b.txt"), "second");
  // The flag makes the append happen once, at the first "archiving" report. The scan has by then
  // recorded `b.txt` with 6 bytes, and the file grows to 15 before its turn after `a.txt`.
  bool grown = false;
  auto got = Make(".", ".korvanth/downloads/c.zip", [&](ArchiveProgress p) {
    if (p.phase == "archiving" && !grown) {
      grown = true;
      std::ofstream(At("b.txt"), std::ios::app) << " and more";
    }
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "archive source changed while reading alice/b.txt");
  ExpectNothingPublished();
}

TEST_F(ArchiveTest, CancelledContextPublishesNothing) {
  Write(At("a.txt"), "a");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is cancelled before the call, and its error comes back without a prefix.
  auto got = CreateWorkdirArchive(ctx, root_, ".", ".korvanth/downloads/x.zip", nullptr, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  ExpectNothingPublished();
}

TEST(ArchiveReadPolicy, DenyListAgainstTheWorkdirAndTheOwnHomeAndHiddenPaths) {
  TempDir dir;
  const std::string root = dir / "wd";
  fs::create_directories(root);
  const char* home = std::getenv("HOME");
  sandbox::Config config = sandbox::DefaultConfig();
  // A pattern without a slash matches a file name at depth too, as `x/token.secret` shows below.
  config.sandbox.filesystem.deny.push_back("*.secret");
  HiddenPathFunc hidden = NewArchiveReadPolicy(config, root, {root + "/certs"});
  EXPECT_TRUE(hidden(root + "/.ssh"));
  EXPECT_TRUE(hidden(root + "/.ssh/id_rsa"));
  EXPECT_TRUE(hidden(root + "/.aws/credentials"));
  EXPECT_TRUE(hidden(root + "/certs/worker.crt"));
  EXPECT_TRUE(hidden(root + "/x/token.secret"));
  EXPECT_FALSE(hidden(root + "/data.csv"));
  EXPECT_FALSE(hidden(root + "/sshx"));
  // `~` in the deny list also stands for this process's home, which can be checked only when HOME
  // is set.
  if (home != nullptr && *home != '\0') {
    EXPECT_TRUE(hidden(std::string(home) + "/.ssh/id_rsa"));
  }
}

// ---- The job ----

class ArchiveJobTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    // The store lies beside the work directory, so job records never end up in an archive of it.
    auto store = FileJobStore::New(dir_ / "data");
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // A borrowed pointer: `store_` keeps ownership and must outlive the use of `deps_`.
    deps_.store = store_.get();
    deps_.free_bytes = Plenty;
  }

  // Saves the record and returns a separate copy. A job changes the copy directly and the saved
  // one through the store, so tests can compare the two.
  JobRecord Stored(const std::string& id, const std::string& user, nlohmann::ordered_json params,
                   std::string status = "running") {
    JobRecord r;
    r.id = id;
    r.user_id = user;
    r.workdir = root_;
    r.operation_type = "archive";
    r.params = std::move(params);
    r.status = std::move(status);
    r.submitted_at = Time::Now();
    EXPECT_TRUE(store_->Create(r));
    return r;
  }

  std::unique_ptr<FileJobStore> store_;
  ArchiveJobDeps deps_;
};

TEST_F(ArchiveJobTest, SucceededJobFillsRecordAndResponse) {
  Write(At("data/a.txt"), "abc");
  // `deps_.config` is left null, and the key must still stay out: the count of one file below
  // depends on it.
  Write(At(".ssh/id_rsa"), "KEY");
  JobRecord r = Stored("11111111-2222-4333-8444-555555555555", "u1", {{"relative_path", " . "}});
  pb::WorkdirResponse resp;
  ASSERT_TRUE(ExecuteAsyncArchiveJob(Context(), deps_, r, root_, resp));
  EXPECT_TRUE(resp.success());
  const auto& a = resp.archive_result();
  EXPECT_EQ(a.relative_path(), ".korvanth/downloads/" + r.id + ".zip");
  EXPECT_EQ(a.filename(), "alice.zip");
  EXPECT_EQ(a.input_bytes(), 3);
  EXPECT_EQ(a.total_files(), 1);
  EXPECT_EQ(r.phase, "completed");
  EXPECT_EQ(r.processed_bytes, 3);
  EXPECT_EQ(r.total_files, 1);
  // The stored record saw the phases as they came.
  auto stored = store_->Get(r.id);
  ASSERT_TRUE(stored);
  // The job sets "completed" on the caller's record alone, so the store still shows the last phase
  // reported during the run.
  EXPECT_EQ(stored->phase, "archiving");
  EXPECT_EQ(ZipNames(At(a.relative_path())),
            (std::vector<std::string>{"alice/", "alice/data/", "alice/data/a.txt"}));
}

TEST_F(ArchiveJobTest, BadParamsAndTerminalRecordsAreLeftAlone) {
  pb::WorkdirResponse resp;
  JobRecord blank = Stored("a1", "u1", {{"relative_path", "  "}});
  EXPECT_EQ(ExecuteAsyncArchiveJob(Context(), deps_, blank, root_, resp).error().message(),
            "relative_path is required");
  // A number where a string is expected fails while decoding, before the check for a blank path.
  JobRecord bad = Stored("a2", "u1", {{"relative_path", 5}});
  EXPECT_THAT(ExecuteAsyncArchiveJob(Context(), deps_, bad, root_, resp).error().message(),
              StartsWith("invalid archive params: "));
  Write(At("x.txt"), "x");
  JobRecord canceled = Stored("a3", "u1", {{"relative_path", "."}}, "canceled");
  // The archive itself still succeeds for a canceled record; what the store turns down is its
  // progress.
  ASSERT_TRUE(ExecuteAsyncArchiveJob(Context(), deps_, canceled, root_, resp));
  EXPECT_EQ(store_->Get("a3")->phase, "");  // a terminal record takes no progress
}

// A request's text reaches the record as sent; one that is not UTF-8 ends
// the job with an error instead of an exception that ends the worker.
TEST_F(ArchiveJobTest, ParamsThatAreNotUTF8FailTheJob) {
  // 0xDA opens a two-byte UTF-8 sequence and must be followed by a continuation byte, which a
  // second 0xDA is not.
  JobRecord r = Stored("u8", "u1", {{"relative_path", "runs/\xda\xda"}});
  pb::WorkdirResponse resp;
  Status done;
  EXPECT_NO_THROW(done = ExecuteAsyncArchiveJob(Context(), deps_, r, root_, resp));
  EXPECT_FALSE(done);
}

TEST_F(ArchiveJobTest, ActiveArchiveOfTheSameUserAndPathIsFound) {
  // Cleaning turns this into `runs/r1`, so it matches the differently written query below. `j3`
  // has the same path under another user, and `j4` has already ended.
  Stored("j1", "u1", {{"relative_path", "runs/./r1/"}});
  Stored("j2", "u1", {{"relative_path", "other"}});
  Stored("j3", "u2", {{"relative_path", "runs/r1"}});
  Stored("j4", "u1", {{"relative_path", "done"}}, "succeeded");
  EXPECT_EQ(FindActiveArchive(store_.get(), " u1 ", " runs/r1")->id, "j1");
  EXPECT_EQ(FindActiveArchive(store_.get(), "u2", "runs/r1")->id, "j3");
  EXPECT_FALSE(FindActiveArchive(store_.get(), "u1", "done"));
  EXPECT_FALSE(FindActiveArchive(store_.get(), "u3", "runs/r1"));
  EXPECT_FALSE(FindActiveArchive(nullptr, "u1", "runs/r1"));
}

}  // namespace
}  // namespace korvanth::worker::workdir

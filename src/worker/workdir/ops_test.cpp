// The operations through the service's synchronous road, against real files
// in a temporary data root.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/v1/worker.pb.h"
#include "worker/workdir/delete.h"
#include "worker/workdir/list.h"
#include "worker/workdir/service.h"

namespace korvanth::worker::workdir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Missing parent directories are created first, so a test can name a deep path at once. This also
// creates the user's work directory when it is absent, with the mode the umask leaves rather than
// the one the service would set. An existing file is replaced, and binary mode keeps the bytes as
// given.
void OpsTestWrite(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// An unreadable file gives the marker "<missing>" instead of an error, so a comparison with
// expected content fails with a readable text.
std::string OpsTestRead(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// Gives each test its own data root, configuration, recording logger and service. Tests that need
// hooks or a different clock call Make again, which swaps the service while the files and the
// collected log records stay.
class OpsTest : public ::testing::Test {
 protected:
  // The umask is pinned because several tests compare exact modes: under 022 a plainly created
  // directory becomes 0755 and a plainly created file 0644.
  void SetUp() override {
    ::umask(022);
    auto c = std::make_shared<config::Config>();
    c->workdir.base = dir_.Sub("data");
    // "ds" points to a directory outside the user data root, while "rel" has a relative root so
    // that a test can see it refused by name. Neither directory is created here.
    c->shared_datasets = std::vector<config::SharedDatasetConfig>{
        {"ds", "", dir_.Sub("dataset"), true}, {"rel", "", "relative/root", true}};
    c->sandbox = sandbox::DefaultConfig();
    // The deny rule names a path inside u1's own directory, so a refusal there comes from the
    // sandbox policy and not from leaving the work directory.
    c->sandbox->sandbox.filesystem.deny = {dir_.Sub("data/users/u1/secret")};
    config_ = c;
    Make();
  }
  // Replaces the service with one built from the given options. The configuration and the logger
  // are always overwritten with the fixture's, so a caller sets only the hooks it cares about. The
  // old service is destroyed before the new one is built, so the two never work on the same data
  // root together.
  void Make(Service::Options extra = {}) {
    service_.reset();
    extra.config = config_;
    extra.logger = log_;
    service_ = std::make_unique<Service>(std::move(extra));
    // Only the path is computed here. The directory does not exist until a test or an operation
    // creates it, which PlanRevisionGuard relies on.
    work_ = dir_.Sub("data/users/u1");
  }
  // The user id carries blanks on purpose: the tests look for their files under users/u1, so they
  // pass only if the service trims the id before it builds the path.
  pb::WorkdirRequest Request(std::string id = "r-1") {
    pb::WorkdirRequest r;
    r.set_request_id(std::move(id));
    r.set_user_id(" u1 ");
    return r;
  }
  pb::WorkdirResponse Run(pb::WorkdirRequest r) { return service_->HandleSync(r); }
  std::string At(std::string_view rel) const { return work_ + "/" + std::string(rel); }

  // Declared first and therefore destroyed last: the service is gone before the temporary
  // directory it works in goes away.
  korvanth::testing::TempDir dir_{"kv_wdops_"};
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<korvanth::testing::RecordingLogger> log_ =
      korvanth::testing::RecordingLogger::New();
  std::unique_ptr<Service> service_;
  std::string work_;
};

// What a response must look like. An empty error demands that there is no error text, and a code
// left out demands WORKDIR_ERROR_CODE_UNSPECIFIED, so a case also fails when a more specific code
// appears unannounced.
struct Expect {
  bool success;
  std::string error;  // the text's beginning
  pb::WorkdirErrorCode code = pb::WORKDIR_ERROR_CODE_UNSPECIFIED;
};
// Compares success, error text and code, and that the request id comes back. The id is fixed to
// "r-1", so this fits only requests that were built with that id.
void Check(const pb::WorkdirResponse& got, const Expect& want) {
  EXPECT_EQ(got.success(), want.success) << got.error();
  EXPECT_THAT(got.error(), StartsWith(want.error));
  // Every string starts with the empty string, so the prefix match above proves nothing for an
  // empty expectation. The exact comparison closes that gap.
  if (want.error.empty()) {
    EXPECT_EQ(got.error(), "");
  }
  EXPECT_EQ(got.error_code(), want.code) << got.error();
  EXPECT_EQ(got.request_id(), "r-1");
}

// Runs stat and read over one prepared tree. The cases change nothing on disk, so their order does
// not matter. Results beyond success and error text are checked by case name inside the loop, so
// renaming a case silently drops its extra checks.
TEST_F(OpsTest, StatAndRead) {
  OpsTestWrite(At("d/f.txt"), "hello");
  fs::create_symlink(At("d/f.txt"), At("d/link"));
  // A FIFO tells the two operations apart: stat reports it with type "other", while read_file
  // refuses it as not a regular file.
  ASSERT_EQ(::mkfifo(At("d/pipe").c_str(), 0644), 0);
  // 5 MiB is 5242880 bytes, more than the 4194304 bytes one read may return, so reading this file
  // without a limit has to come back cut short.
  std::string five_mib(5 << 20, 'x');
  OpsTestWrite(At("big.bin"), five_mib);
  OpsTestWrite(At("secret/key"), "k");

  struct Case {
    std::string name;
    std::function<void(pb::WorkdirRequest&)> set;
    Expect want;
  };
  const Case cases[] = {
      {"stat missing",
       [](auto& r) { r.mutable_stat()->set_relative_path("d/none"); },
       {false, "stat path not found", pb::WORKDIR_ERROR_CODE_NOT_FOUND}},
      {"stat missing dir",
       [](auto& r) { r.mutable_stat()->set_relative_path("x/y"); },
       {false, "stat path not found", pb::WORKDIR_ERROR_CODE_NOT_FOUND}},
      {"stat link",
       [](auto& r) { r.mutable_stat()->set_relative_path("d/link"); },
       {false, "stat path: open workdir file without following symlinks: "}},
      {"stat follow",
       [](auto& r) {
         // The target is a regular file and not the link, which shows that the option itself is
         // refused whatever the path leads to.
         r.mutable_stat()->set_relative_path("d/f.txt");
         r.mutable_stat()->set_follow_symlink(true);
       },
       {false, "stat follow_symlink is not allowed for workdir paths"}},
      {"stat fifo", [](auto& r) { r.mutable_stat()->set_relative_path("d/pipe"); }, {true, ""}},
      {"read offset past end",
       [](auto& r) {
         r.mutable_read_file()->set_relative_path("d/f.txt");
         r.mutable_read_file()->set_offset(99);
       },
       {true, ""}},
      {"read big",
       [](auto& r) { r.mutable_read_file()->set_relative_path("big.bin"); },
       {true, ""}},
      {"read limit",
       [](auto& r) {
         r.mutable_read_file()->set_relative_path("d/f.txt");
         // One byte above the maximum chunk of 4194304. An explicit limit that is too large is an
         // error, whereas a file that is too large for one chunk is merely truncated, as "read
         // big" shows.
         r.mutable_read_file()->set_limit(4194305);
       },
       {false, "limit exceeds maximum chunk size of 4194304 bytes"}},
      {"read negative",
       [](auto& r) {
         r.mutable_read_file()->set_relative_path("d/f.txt");
         r.mutable_read_file()->set_offset(-1);
       },
       {false, "offset must be >= 0"}},
      {"read dir",
       [](auto& r) { r.mutable_read_file()->set_relative_path("d"); },
       {false, "path is not a regular file"}},
      {"read fifo",
       [](auto& r) { r.mutable_read_file()->set_relative_path("d/pipe"); },
       {false, "path is not a regular file"}},
      {"read denied",
       [](auto& r) { r.mutable_read_file()->set_relative_path("secret/key"); },
       {false, "path is denied by sandbox policy"}},
      {"read escape",
       [](auto& r) { r.mutable_read_file()->set_relative_path("../u2/x"); },
       {false, "path escapes working directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirRequest r = Request();
    c.set(r);
    pb::WorkdirResponse got = Run(r);
    Check(got, c.want);
    if (c.name == "stat fifo") {
      EXPECT_EQ(got.file_metadata().type(), "other");
    }
    if (c.name == "read offset past end") {
      EXPECT_EQ(got.file_content().content(), "");
      // The offset is pulled back to the end of the file: 99 was asked for, the file holds 5
      // bytes, so 5 is reported, with empty content and no truncation.
      EXPECT_EQ(got.file_content().offset(), 5);
      EXPECT_EQ(got.file_content().total_size(), 5);
      EXPECT_FALSE(got.file_content().truncated());
    }
    if (c.name == "read big") {
      EXPECT_EQ(got.file_content().content().size(), 4194304u);
      EXPECT_TRUE(got.file_content().truncated());
      // The total is the size of the whole file, 5242880, even though only 4194304 bytes were
      // returned. A caller can tell from it how much is left.
      EXPECT_EQ(got.file_content().total_size(), 5 << 20);
    }
  }
  pb::WorkdirRequest stat = Request();
  stat.mutable_stat()->set_relative_path("d/");
  pb::WorkdirResponse meta = Run(stat);
  ASSERT_TRUE(meta.success()) << meta.error();
  // The path comes back as the caller wrote it, trailing slash included. The mode below is 0755
  // because the test made the directory under umask 022.
  EXPECT_EQ(meta.file_metadata().path(), "d/");
  EXPECT_EQ(meta.file_metadata().type(), "directory");
  EXPECT_EQ(meta.file_metadata().mode_perms(), 0755u);
}

// Reads through a dataset id instead of a workdir path. The tree holds links of both kinds: some
// end inside the dataset and must work, others leave it and must be refused, whether the link is
// the last part of the path or a directory on the way.
TEST_F(OpsTest, SharedDatasets) {
  OpsTestWrite(dir_.Sub("dataset/sub/data.csv"), "a,b\n1,2\n");
  OpsTestWrite(dir_.Sub("elsewhere/private"), "p");
  fs::create_symlink(dir_.Sub("elsewhere/private"), dir_.Sub("dataset/out"));
  fs::create_directory_symlink(dir_.Sub("elsewhere"), dir_.Sub("dataset/outdir"));
  fs::create_directories(dir_.Sub("dataset/adir"));
  // Three links that stay inside: a relative one to a file, an absolute one to the same file and a
  // relative one to a directory. The absolute link shows that the place it leads to decides, not
  // how its target is spelled.
  fs::create_symlink("sub/data.csv", dir_.Sub("dataset/linked.csv"));
  fs::create_symlink(dir_.Sub("dataset/sub/data.csv"), dir_.Sub("dataset/abs-linked.csv"));
  fs::create_directory_symlink("sub", dir_.Sub("dataset/subdir"));
  struct Case {
    std::string id, path;
    Expect want;
  };
  // Ids and paths are trimmed and backslashes count as slashes, so " sub\data.csv " reads
  // sub/data.csv. The same conversion lets "a\..\b" be recognised as containing "..". Error texts
  // name the id and path in the form "ds:sub/none.csv", not the location on disk.
  const Case cases[] = {
      {"ds", "sub/data.csv", {true, ""}},
      {"ds", " sub\\data.csv ", {true, ""}},
      {" ", "x", {false, "shared dataset id is required"}},
      {"ds", " ", {false, "shared dataset file path is required"}},
      {"ds", "/etc/passwd", {false, "path must not be absolute"}},
      {"ds", "a\\..\\b", {false, "path must not contain '..'"}},
      {"ds", "a\tb", {false, "path contains control character"}},
      {"nope", "x", {false, "shared dataset is not configured: nope"}},
      {"rel", "x", {false, "shared dataset root must be absolute: rel"}},
      {"ds", "sub/none.csv", {false, "file not found: ds:sub/none.csv"}},
      {"ds", "adir", {false, "path is a directory, not a file"}},
      // Links are followed within the dataset, never out of it.
      {"ds", "out", {false, "path escapes shared dataset root: ds:out"}},
      {"ds", "outdir/private", {false, "path escapes shared dataset root: ds:outdir/private"}},
      {"ds", "linked.csv", {true, ""}},
      {"ds", "subdir/data.csv", {true, ""}},
      {"ds", "abs-linked.csv", {true, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + ":" + c.path);
    pb::WorkdirRequest r = Request();
    auto* file = r.mutable_read_file()->mutable_shared_dataset_file();
    file->set_dataset_id(c.id);
    file->set_file_path(c.path);
    pb::WorkdirResponse got = Run(r);
    Check(got, c.want);
    // Every successful case ends at the same data.csv, directly or through a link, so one content
    // check serves them all.
    if (c.want.success) {
      EXPECT_EQ(got.file_content().content(), "a,b\n1,2\n");
    }
  }
}

// The cases run in order and build on each other: the first creates x/y.txt with "one", a later
// one appends "+two", and set_mode then changes the same file. Moving or removing a case changes
// the final state checked after the loop.
TEST_F(OpsTest, WriteMkdirAndModes) {
  struct Case {
    std::string name;
    std::function<void(pb::WorkdirRequest&)> set;
    Expect want;
  };
  const Case cases[] = {
      {"write creates dirs",
       [](auto& r) {
         r.mutable_write_file()->set_relative_path("x/y.txt");
         r.mutable_write_file()->set_content("one");
       },
       {true, ""}},
      {"create and append",
       [](auto& r) {
         r.mutable_write_file()->set_relative_path("z.txt");
         r.mutable_write_file()->set_create(true);
         r.mutable_write_file()->set_append(true);
       },
       {false, "write_file create and append are mutually exclusive"}},
      {"append missing",
       [](auto& r) {
         r.mutable_write_file()->set_relative_path("none.txt");
         // Appending never creates a file: the path has to exist already, otherwise the open fails
         // with the system's text.
         r.mutable_write_file()->set_append(true);
       },
       {false, "open workdir file without following symlinks: no such file or directory"}},
      {"append",
       [](auto& r) {
         r.mutable_write_file()->set_relative_path("x/y.txt");
         r.mutable_write_file()->set_content("+two");
         r.mutable_write_file()->set_append(true);
       },
       {true, ""}},
      {"write denied",
       [](auto& r) { r.mutable_write_file()->set_relative_path("secret/new"); },
       {false, "path is denied by sandbox policy"}},
      {"mkdir", [](auto& r) { r.mutable_mkdir()->set_relative_path("m/n"); }, {true, ""}},
      {"mkdir again", [](auto& r) { r.mutable_mkdir()->set_relative_path("m/n"); }, {true, ""}},
      {"mkdir through file",
       [](auto& r) { r.mutable_mkdir()->set_relative_path("x/y.txt/q"); },
       {false, "open workdir directory y.txt without following symlinks: not a directory"}},
      {"set_mode",
       [](auto& r) {
         r.mutable_set_mode()->set_relative_path("x/y.txt");
         r.mutable_set_mode()->set_mode_perms(0600);
       },
       {true, ""}},
      {"set_mode setuid",
       [](auto& r) {
         r.mutable_set_mode()->set_relative_path("x/y.txt");
         // 04755 is 0755 plus the setuid bit. The request is refused as a whole and not reduced to
         // 0755, which is why the file still has mode 0600 at the end.
         r.mutable_set_mode()->set_mode_perms(04755);
       },
       {false, "mode_perms must contain permission bits only"}},
      {"set_mode root",
       [](auto& r) { r.mutable_set_mode()->set_relative_path("."); },
       {false, "path escapes working directory"}},
      {"set_mode denied",
       [](auto& r) {
         r.mutable_set_mode()->set_relative_path("secret/key");
         r.mutable_set_mode()->set_mode_perms(0777);
       },
       {false, "path is denied by sandbox policy"}},
  };
  // Written directly, past the service, because the policy would refuse it. The file must exist so
  // that the refused mode change has something it could have altered.
  OpsTestWrite(At("secret/key"), "k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirRequest r = Request();
    c.set(r);
    Check(Run(r), c.want);
  }
  EXPECT_EQ(OpsTestRead(At("x/y.txt")), "one+two");
  struct stat st {};
  ASSERT_EQ(::stat(At("x/y.txt").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so a leak from the refused 04755
  // would show. The denied file below must keep the 0644 it got from the umask.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(At("secret/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::is_directory(At("m/n")));
  EXPECT_FALSE(fs::exists(At("z.txt")));
  // The owner audit names who owns what was written.
  bool audited = false;
  // The message is tested before the pairs because at() throws on a missing key and other records
  // need not carry "path". The owner expected is uid 0, so this check holds only when the test
  // runs as root.
  for (const auto& rec : log_->Records()) {
    if (rec.message == "workdir owner audit" && rec.pairs.at("path") == At("x/y.txt")) {
      audited = true;
      EXPECT_EQ(rec.pairs.at("inode_uid"), "0");
    }
  }
  EXPECT_TRUE(audited);
}

// Edits run in order on shared files, so later cases see what earlier ones wrote. Size limits are
// probed at exactly the maximum and one byte above it, once for the file as found and once for the
// result.
TEST_F(OpsTest, Edit) {
  const int64_t limit = kMaxEditBytes;
  // Exactly limit bytes long, ending in "abc". Replacing "abc" with "xyz" keeps the size and
  // passes; replacing "xyz" with "xyzw" afterwards would give 10485760 + 1 = 10485761 bytes and is
  // refused. The final size check shows that the refused edit wrote nothing.
  OpsTestWrite(At("at_limit"), std::string(limit - 3, 'x') + "abc");
  OpsTestWrite(At("over"), std::string(limit + 1, 'x'));
  OpsTestWrite(At("a4"), "aaaa");
  OpsTestWrite(At("words"), "one two one two one");
  ASSERT_EQ(::chmod(At("words").c_str(), 0640), 0);
  // Giving the file to another owner needs root. The odd owner, group and mode let the end of the
  // test see that an edit preserves all three.
  ASSERT_EQ(::chown(At("words").c_str(), 4321, 4322), 0);
  ASSERT_EQ(::mkfifo(At("pipe").c_str(), 0644), 0);
  // The last two fields are the expected counts: how many matches were replaced and how many were
  // found. They are compared only for cases that succeed.
  struct Case {
    std::string path, search, replace, occurrences;
    Expect want;
    int32_t replaced = 0, matches = 0;
  };
  const Case cases[] = {
      {"at_limit", "abc", "xyz", "", {true, ""}, 1, 1},
      {"at_limit",
       "xyz",
       "xyzw",
       "",
       {false,
        "result file too large (10485761 bytes), maximum "
        "allowed is 10485760 bytes"}},
      {"over",
       "x",
       "y",
       "",
       {false,
        "file too large (10485761 bytes), maximum allowed is "
        "10485760 bytes"}},
      {"a4", "aa", "b", "all", {true, ""}, 2, 2},
      {"words", "one", "1", "ALL", {true, ""}, 1, 3},
      {"words", "two", "2", "all", {true, ""}, 2, 2},
      {"words", "zzz", "", "", {false, "search_string not found in file"}},
      {"words", "", "x", "", {false, "search_string is required"}},
      {"pipe", "a", "b", "", {false, "path is not a regular file"}},
      {"none", "a", "b", "", {false, "open workdir file without following symlinks: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "/" + c.search);
    pb::WorkdirRequest r = Request();
    auto* e = r.mutable_edit();
    e->set_relative_path(c.path);
    e->set_search_string(c.search);
    e->set_replace_string(c.replace);
    e->set_occurrences(c.occurrences);
    pb::WorkdirResponse got = Run(r);
    Check(got, c.want);
    if (c.want.success) {
      EXPECT_EQ(got.edit_result().replaced_count(), c.replaced);
      EXPECT_EQ(got.edit_result().total_matches(), c.matches);
    }
  }
  EXPECT_EQ(OpsTestRead(At("a4")), "bb");
  EXPECT_EQ(OpsTestRead(At("words")), "1 2 one 2 one");
  struct stat st {};
  ASSERT_EQ(::stat(At("words").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(fs::file_size(At("at_limit")), static_cast<uintmax_t>(limit));
}

// A request that carries a task id needs an execution plan revision before it may change files.
// The test goes through the refusals in turn: no revision given, no hook to check it with, a
// revision the hook rejects, and finally the accepted one.
TEST_F(OpsTest, PlanRevisionGuard) {
  pb::WorkdirRequest w = Request();
  w.set_task_id("t1");
  w.mutable_write_file()->set_relative_path("guarded.txt");
  Check(Run(w), {false, "execution_plan_revision is required for managed workdir side effects"});
  EXPECT_FALSE(fs::exists(work_));  // refused before anything was created
  w.set_execution_plan_revision(3);
  Check(Run(w), {false, "execution envelope unavailable for task t1"});

  // The same task without any revision may still list files, since the guard concerns side effects
  // only.
  pb::WorkdirRequest read = Request();
  read.set_task_id("t1");
  read.mutable_list_files();
  Check(Run(read), {true, ""});

  Service::Options opts;
  // Stands in for the plan check and accepts revision 7 alone. The rejected number appears in the
  // text as "current", so the response shows that the hook received the request's 3.
  opts.plan_revision = [](std::string_view, int64_t rev) -> Status {
    if (rev != 7)
      return Fail(
          fmt::format("execution envelope revision changed: bound=7 current={}; "
                      "reload envelope before side effect",
                      rev));
    return {};
  };
  Make(std::move(opts));
  Check(Run(w), {false, "execution envelope revision changed: bound=7 current=3"});
  w.set_execution_plan_revision(7);
  Check(Run(w), {true, ""});
  // No task id and no revision, yet the write passes. The hook would have rejected any revision
  // but 7, so its verdict is not applied to requests without a task.
  pb::WorkdirRequest plain = Request();
  plain.mutable_write_file()->set_relative_path("free.txt");
  Check(Run(plain), {true, ""});
}

// A request that ends after its deadline answers what really happened; one
// that never ran because of the deadline answers EXPIRED.
TEST_F(OpsTest, LateRequestsReportTheirRealOutcome) {
  // An operation whose effect lands and which then outlives its deadline.
  Service::Options opts;
  // The write happens first and the sleep of 300 ms then outlasts the deadline of 100 ms. IsDone
  // proves that the deadline really has passed when the operation reports success, so an answer of
  // EXPIRED would hide a file that exists.
  opts.copy_file = [this](const OperationCall& call, pb::WorkdirResponse& out) -> Status {
    OpsTestWrite(At("late.txt"), "x");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(call.ctx.IsDone());
    out.set_success(true);
    return {};
  };
  Make(std::move(opts));
  pb::WorkdirRequest w = Request();
  w.mutable_copy_file()->set_destination_relative_path("late.txt");
  w.set_deadline_unix_ms(Time::NowUTC().Add(100ms).UnixMilli());
  Check(Run(w), {true, ""});
  EXPECT_EQ(OpsTestRead(At("late.txt")), "x");

  // Held back by a conflicting mutation until past the deadline.
  auto held = service_->mutations().Acquire(Context(), work_, "blocked");
  ASSERT_TRUE(held.has_value());
  pb::WorkdirRequest m = Request();
  m.mutable_mkdir()->set_relative_path("blocked/sub");
  m.set_deadline_unix_ms(Time::NowUTC().Add(100ms).UnixMilli());
  Check(Run(m),
        {false, "workdir request expired before execution", pb::WORKDIR_ERROR_CODE_EXPIRED});
  EXPECT_FALSE(fs::exists(At("blocked/sub")));

  pb::WorkdirRequest past = Request();
  past.mutable_stat();
  // One millisecond in the past, so the request is expired on arrival, without any wait for a
  // lock.
  past.set_deadline_unix_ms(Time::NowUTC().UnixMilli() - 1);
  Check(Run(past),
        {false, "workdir request expired before execution", pb::WORKDIR_ERROR_CODE_EXPIRED});
}

// An archive request gets the same answer as one with no operation set. Exec does reach its
// operation, which the different error text shows.
TEST_F(OpsTest, OperationsAnsweredElsewhere) {
  pb::WorkdirRequest r = Request();
  r.mutable_archive();
  Check(Run(r), {false, "workdir operation is required"});
  pb::WorkdirRequest none = Request();
  Check(Run(none), {false, "workdir operation is required"});
  pb::WorkdirRequest e = Request();
  e.mutable_exec();
  // The real exec operation answers, without a command to run.
  Check(Run(e), {false, "executable is required when command is not set"});
}

// ---- Listing ----

pb::WorkdirRequest ListRequest(std::string path, bool recursive) {
  pb::WorkdirRequest r;
  r.set_request_id("r-1");
  r.set_user_id("u1");
  r.mutable_list_files()->set_relative_path(std::move(path));
  r.mutable_list_files()->set_recursive(recursive);
  return r;
}
// Keeps the order of the response, so comparing the result also checks the sorting.
std::vector<std::string> Paths(const pb::WorkdirResponse& r) {
  std::vector<std::string> out;
  for (const auto& f : r.file_list().files()) out.push_back(f.path());
  return out;
}

// Links are left out of listings, both link and a/dirlink, and naming one as the directory to list
// is an error. The .trash at the top is left out too, while a .trash deeper down is an ordinary
// directory.
TEST_F(OpsTest, ListsWithoutLinks) {
  OpsTestWrite(At("a/b"), "b");
  OpsTestWrite(At("a.txt"), "t");
  OpsTestWrite(At(".hidden"), "h");
  OpsTestWrite(At(".trash/u1/x"), "gone");
  OpsTestWrite(At("p/.trash/kept"), "k");
  fs::create_directories(At("empty"));
  fs::create_symlink(At("a.txt"), At("link"));
  fs::create_directory_symlink(dir_.path(), At("a/dirlink"));

  struct Case {
    std::string path;
    bool recursive;
    std::vector<std::string> want;
    Expect expect{true, ""};
  };
  const Case cases[] = {
      {"", false, {".hidden", "a", "a.txt", "empty", "p"}},
      {" . ", false, {".hidden", "a", "a.txt", "empty", "p"}},
      {"p", false, {"p/.trash"}},
      {"a", true, {"a/b"}},
      {"p", true, {"p/.trash", "p/.trash/kept"}},
      {"a.txt", true, {"a.txt"}},
      {"empty", true, {}},
      {"link", false, {}, {false, "open path: open workdir file without following symlinks: "}},
      {"/", false, {}, {false, "absolute paths are not allowed"}},
      {"",
       true,
       {},
       {false, "recursive listing of the workspace root is not allowed",
        pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN}},
      {"a/..",
       true,
       {},
       {false, "recursive listing", pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN}},
      {"secret", false, {}, {false, "path is denied by sandbox policy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.recursive ? " -r" : ""));
    pb::WorkdirResponse got = Run(ListRequest(c.path, c.recursive));
    Check(got, c.expect);
    EXPECT_EQ(Paths(got), c.want);
    EXPECT_FALSE(got.file_list().truncated());
  }
  // Entries named a, a.txt and a/b sort by path bytes.
  OpsTestWrite(At("s/a/b"), "");
  OpsTestWrite(At("s/a.txt"), "");
  EXPECT_EQ(Paths(Run(ListRequest("s", true))),
            (std::vector<std::string>{"s/a", "s/a.txt", "s/a/b"}));
  pb::WorkdirResponse file = Run(ListRequest("a.txt", false));
  ASSERT_EQ(file.file_list().files_size(), 1);
  EXPECT_EQ(file.file_list().files(0).name(), "a.txt");
  EXPECT_EQ(file.file_list().files(0).size(), 1);
  EXPECT_THAT(file.file_list().files(0).modified(), MatchesRegex(".*Z"));
}

// The two limits behave differently: too much depth fails the request, while too many entries give
// a successful answer that is cut short and marked truncated.
TEST_F(OpsTest, ListLimits) {
  // Builds deep/d1/d2/.../d20, one directory on each level, so the listing has exactly 20 entries
  // and the last is at depth 20. Adding d21 goes one level beyond what is allowed.
  std::string deep = "deep";
  for (int i = 1; i <= 20; ++i) deep += "/d" + std::to_string(i);
  fs::create_directories(At(deep));
  pb::WorkdirResponse twenty = Run(ListRequest("deep", true));
  Check(twenty, {true, ""});
  EXPECT_EQ(twenty.file_list().files_size(), 20);
  fs::create_directories(At(deep + "/d21"));
  Check(Run(ListRequest("deep", true)),
        {false, "recursive listing exceeded maximum depth 20; choose a narrower directory",
         pb::WORKDIR_ERROR_CODE_LIST_DEPTH_LIMIT});

  fs::create_directories(At("many"));
  for (int i = 0; i < 5000; ++i) {
    int fd = ::open(At("many/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Exactly 5000 entries must not be marked truncated. With the 5001st file the count stays at
  // 5000 and the flag appears, in both the recursive and the flat listing.
  for (bool recursive : {true, false}) {
    pb::WorkdirResponse exact = Run(ListRequest("many", recursive));
    Check(exact, {true, ""});
    EXPECT_EQ(exact.file_list().files_size(), 5000);
    EXPECT_FALSE(exact.file_list().truncated());
  }
  OpsTestWrite(At("many/f5000"), "");
  for (bool recursive : {true, false}) {
    pb::WorkdirResponse over = Run(ListRequest("many", recursive));
    Check(over, {true, ""});
    EXPECT_EQ(over.file_list().files_size(), 5000) << recursive;
    EXPECT_TRUE(over.file_list().truncated()) << recursive;
  }
}

// Drives the scan's time budget with a false clock, so the test needs no real waiting. The listing
// has to stop part way, succeed with what it found, and log the reason.
TEST_F(OpsTest, RecursiveListingStopsAtItsBudget) {
  for (int i = 0; i < 20; ++i) OpsTestWrite(At("t/f" + std::to_string(i)), "");
  // The service clock moves half a second at every look.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  Time base = Time::NowUTC();
  Service::Options opts;
  // Each call returns a later time: base, base + 500 ms, base + 1 s and so on. The counter is
  // shared, so copies of the callback keep advancing one clock. It is atomic because the callback
  // may be called from different threads.
  opts.now = [ticks, base] { return base.Add(ticks->fetch_add(1) * 500ms); };
  Make(std::move(opts));
  pb::WorkdirRequest r = ListRequest("t", true);
  // An hour away on the same false clock, far beyond what these few looks can reach. The
  // truncation is thus due to the scan's own budget and not to the request's deadline.
  r.set_deadline_unix_ms(base.Add(1h).UnixMilli());
  pb::WorkdirResponse got = Run(r);
  Check(got, {true, ""});
  EXPECT_TRUE(got.file_list().truncated());
  EXPECT_LT(got.file_list().files_size(), 20);
  bool logged = false;
  for (const auto& rec : log_->Records()) {
    if (rec.message == "workdir list completed") {
      logged = true;
      EXPECT_EQ(rec.pairs.at("outcome"), "scan_deadline");
    }
  }
  EXPECT_TRUE(logged);
}

// ---- Delete to trash ----

TEST_F(OpsTest, DeleteMovesToTrash) {
  OpsTestWrite(At("a/b.txt"), "b");
  OpsTestWrite(At("c.txt"), "c");
  fs::create_symlink(At("c.txt"), At("lnk"));
  struct Case {
    std::string id, path;
    Expect want;
  };
  const Case cases[] = {
      {"r-1", ".", {false, "refusing to delete user workdir root"}},
      {"r-1", "a/..", {false, "refusing to delete user workdir root"}},
      {"r-1", "", {false, "path is required"}},
      {"r-1", "lnk", {false, "open delete target without following symlinks: "}},
      {"r-1", "secret/x", {false, "path is denied by sandbox policy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    pb::WorkdirRequest r = Request(c.id);
    r.mutable_delete_file()->set_relative_path(c.path);
    Check(Run(r), c.want);
  }
  // The link is still there, so the refused request removed neither it nor its target.
  EXPECT_TRUE(fs::is_symlink(At("lnk")));

  // The deps hold plain pointers to env and remover, so both have to outlive every call made with
  // them. The null pointer leaves out the run cleanup validators, which ordinary deletes do not
  // need.
  OpsEnv env{config_, std::nullopt, log_};
  TrashRemover remover(log_);
  DeleteDeps deps{&env, &remover, nullptr, {}};
  pb::WorkdirDeleteFile del;
  del.set_relative_path("a/b.txt");
  auto out = DeleteWorkdirPath(deps, work_, "r-1", &del);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->moved_to_trash);
  // deleted stays false although the target has left its place: the call reports the move to the
  // trash, and the removal ends later.
  EXPECT_FALSE(out->deleted);
  EXPECT_EQ(out->reclaimed_bytes, 0);
  // The entry's name is digits, the request id and the file's own name, joined by hyphens, below a
  // folder named after the user.
  EXPECT_THAT(out->trash_relative_path, MatchesRegex("\\.trash/u1/[0-9]+-r-1-b\\.txt"));
  EXPECT_FALSE(fs::exists(At("a/b.txt")));
  // Without this wait the next check would race with the background removal. Only the entry
  // disappears; the user's trash folder stays for the next delete.
  remover.Wait();
  EXPECT_FALSE(fs::exists(At(out->trash_relative_path)));
  EXPECT_TRUE(fs::is_directory(At(".trash/u1")));

  del.set_relative_path("c.txt");
  auto blank = DeleteWorkdirPath(deps, work_, "  ", &del);
  ASSERT_TRUE(blank.has_value());
  // A blank request id is replaced by the word "request", so the name keeps its shape.
  EXPECT_THAT(blank->trash_relative_path, MatchesRegex("\\.trash/u1/[0-9]+-request-c\\.txt"));

  // A missing target names no trash entry that was never made.
  del.set_relative_path("never/there.txt");
  auto missing = DeleteWorkdirPath(deps, work_, "r-2", &del);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->moved_to_trash);
  EXPECT_EQ(missing->trash_relative_path, "");

  // A trash that is a link stops the move. The removal of c.txt's trash
  // entry runs on; the trash goes once it has ended.
  remover.Wait();
  fs::remove_all(At(".trash"));
  std::string elsewhere = dir_.Sub("elsewhere");
  fs::create_directories(elsewhere);
  // Were the link followed, d.txt would be moved out of the work directory. The move is refused
  // instead: the file stays where it was and the link's target stays empty.
  fs::create_directory_symlink(elsewhere, At(".trash"));
  OpsTestWrite(At("d.txt"), "d");
  del.set_relative_path("d.txt");
  auto trapped = DeleteWorkdirPath(deps, work_, "r-3", &del);
  ASSERT_FALSE(trapped.has_value());
  EXPECT_THAT(trapped.error().message(), StartsWith("prepare delete trash: "));
  EXPECT_TRUE(fs::exists(At("d.txt")));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  remover.Wait();
  for (const char* msg : {"workdir delete staged", "workdir delete cleanup started",
                          "workdir delete cleanup finished"}) {
    bool seen = false;
    for (const auto& rec : log_->Records()) seen = seen || rec.message == msg;
    EXPECT_TRUE(seen) << msg;
  }
}

// Whatever a user swaps in while a delete is staged or removed, nothing
// outside the trash is deleted.
TEST_F(OpsTest, LinkSwapRaceNeverDeletesOutside) {
  std::string outside = dir_.Sub("outside");
  OpsTestWrite(outside + "/canary", "alive");
  // Lies at inner/ because the victim has an inner/ too. When victim is swapped for the link,
  // victim/inner leads to outside/inner, and a removal that followed it would hit this file.
  OpsTestWrite(outside + "/inner/canary2", "alive");
  OpsEnv env{config_, std::nullopt, log_};
  TrashRemover remover(log_);
  DeleteDeps deps{&env, &remover, nullptr, {}};

  for (int round = 0; round < 30; ++round) {
    std::string victim = At("victim");
    for (int i = 0; i < 20; ++i)
      OpsTestWrite(victim + "/inner/sub" + std::to_string(i) + "/f", "x");
    // Declared before the thread so that it outlives it. The loop watches this flag and not the
    // jthread's stop token, so it has to be set before the join, or the join never returns.
    std::atomic<bool> stop{false};
    // The racer swaps every directory it can reach, below the work
    // directory and inside the trash, for a link to the outside.
    std::jthread racer([&] {
      while (!stop.load()) {
        std::error_code ec;
        // The directories are collected first and swapped afterwards, so the walk is not disturbed
        // by the racer's own renames. Errors go into ec because the deletes make entries vanish
        // during the walk.
        std::vector<fs::path> dirs;
        for (auto it = fs::recursive_directory_iterator(work_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
        }
        for (const fs::path& d : dirs) {
          fs::path moved = d.string() + ".moved";
          // The rename fails when a delete has already taken the directory; there is nothing to
          // swap then. Otherwise the link stays in place for one yield, the moment in which a
          // careless delete would follow it, before the directory is moved back.
          if (::rename(d.c_str(), moved.c_str()) != 0) continue;
          ::symlink(outside.c_str(), d.c_str());
          std::this_thread::yield();
          ::unlink(d.c_str());
          ::rename(moved.c_str(), d.c_str());
        }
      }
    });
    pb::WorkdirDeleteFile del;
    // Even rounds delete the top of the tree, odd rounds a directory below it, so that a parent on
    // the path can be swapped as well as the target.
    del.set_relative_path(round % 2 == 0 ? "victim" : "victim/inner");
    // The results are dropped since a swap may rightly make any attempt fail. Five attempts give
    // the racer more chances to hit the staging.
    for (int i = 0; i < 5; ++i) (void)DeleteWorkdirPath(deps, work_, "race", &del);
    remover.Wait();
    stop = true;
    // The racer must be finished before the canaries are read and the work directory is cleared,
    // or it would go on renaming inside the tree that remove_all is taking down.
    racer.join();
    ASSERT_EQ(OpsTestRead(outside + "/canary"), "alive") << "round " << round;
    ASSERT_EQ(OpsTestRead(outside + "/inner/canary2"), "alive") << "round " << round;
    fs::remove_all(work_);
  }
}

// An expected run id turns a delete into a run cleanup, which needs validators. A service without
// them refuses and leaves the run alone; with validators that accept everything, the same request
// goes through.
TEST_F(OpsTest, RunCleanupNeedsItsValidators) {
  OpsTestWrite(At("runs/p1/r1/out.txt"), "12345");
  pb::WorkdirRequest r = Request();
  // Points into r, which therefore has to live to the end of the test. Run takes its request by
  // value, so the later changes through this pointer affect only the following calls.
  auto* del = r.mutable_delete_file();
  del->set_relative_path("runs/p1/r1");
  del->set_expected_run_id("r1");
  del->set_expected_run_workdir_name("runs/p1/r1");
  Check(Run(r), {false, "run cleanup validation is not available"});
  EXPECT_TRUE(fs::exists(At("runs/p1/r1/out.txt")));

  RunCleanupValidators validators{
      [](std::string_view, const pb::WorkdirDeleteFile&) -> Status { return {}; },
      [](std::string_view, std::string_view, const pb::WorkdirDeleteFile&) -> Status {
        return {};
      }};
  OpsEnv env{config_, std::nullopt, log_};
  TrashRemover remover(log_);
  remover.SetStillRunningAfter(0ns);
  DeleteDeps deps{&env, &remover, &validators, {}};
  auto out = DeleteWorkdirPath(deps, work_, "r-1", del);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->moved_to_trash);
  // A run goes into a .trash beside it and keeps its name, unlike an ordinary delete, which uses
  // the user's trash at the top. Its size is reported too: 5 bytes for "12345".
  EXPECT_EQ(out->trash_relative_path, "runs/p1/.trash/r1");
  EXPECT_EQ(out->reclaimed_bytes, 5);
  remover.Wait();
  // The run is gone by now. With allow_missing this counts as deleted though nothing was moved;
  // without it the same call is an error.
  del->set_allow_missing(true);
  auto gone = DeleteWorkdirPath(deps, work_, "r-1", del);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->deleted);
  EXPECT_FALSE(gone->moved_to_trash);
  del->set_allow_missing(false);
  EXPECT_FALSE(DeleteWorkdirPath(deps, work_, "r-1", del).has_value());
}

// Paths and ids with a NUL byte are refused with the name of the offending field. Code that treats
// such text as a C string would see only the part before the NUL, so what was checked and what was
// opened could differ.
TEST_F(OpsTest, TextWithNulIsRefusedBeforeAnyFileIsTouched) {
  OpsTestWrite(dir_.Sub("data/users/u2/secret.txt"), "theirs");
  // The explicit length of 4 keeps the NUL and the x; a plain C string would end after "..". Cut
  // off at the NUL, the text would name the parent directory.
  const std::string up(std::string_view("..\0x", 4));
  struct Case {
    std::string name;
    std::function<void(pb::WorkdirRequest&)> set;
    std::string field;
  };
  const Case cases[] = {
      {"stat", [&](auto& r) { r.mutable_stat()->set_relative_path(up + "/u2"); },
       "stat.relative_path"},
      {"read", [&](auto& r) { r.mutable_read_file()->set_relative_path(up + "/u2/secret.txt"); },
       "read_file.relative_path"},
      {"write",
       [&](auto& r) {
         r.mutable_write_file()->set_relative_path(up + "/u2/pwned");
         // Content may hold NUL bytes. The expected error names the path and not the content,
         // which keeps the two apart.
         r.mutable_write_file()->set_content(std::string("bytes\0are content", 17));
       },
       "write_file.relative_path"},
      {"user",
       [](auto& r) {
         r.set_user_id(std::string("u2\0", 3));
         r.mutable_stat();
       },
       "user_id"},
      {"dataset",
       [](auto& r) {
         r.mutable_read_file()->mutable_shared_dataset_file()->set_dataset_id(
             std::string("ds\0", 3));
       },
       "read_file.shared_dataset_file.dataset_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirRequest r = Request();
    c.set(r);
    Check(Run(r),
          {false, c.field + " must not contain a NUL byte", pb::WORKDIR_ERROR_CODE_INVALID_PATH});
  }
  EXPECT_EQ(OpsTestRead(dir_.Sub("data/users/u2/secret.txt")), "theirs");
  EXPECT_FALSE(fs::exists(dir_.Sub("data/users/u2/pwned")));
  // The edit's texts are file content and stay free.
  OpsTestWrite(At("e.txt"), std::string("a\0b", 3));
  pb::WorkdirRequest edit = Request();
  // Finding a single NUL byte and replacing it turns the three bytes a, NUL, b into "a-b", so the
  // search goes by length and does not stop at the NUL.
  edit.mutable_edit()->set_relative_path("e.txt");
  edit.mutable_edit()->set_search_string(std::string("\0", 1));
  edit.mutable_edit()->set_replace_string("-");
  Check(Run(edit), {true, ""});
  EXPECT_EQ(OpsTestRead(At("e.txt")), "a-b");
}

// Hidden paths lie inside the user's own directory, where they would otherwise be allowed. Each
// operation naming a hidden path, or something below one, gets the same refusal, and the files are
// compared afterwards to show that nothing was changed.
TEST_F(OpsTest, HiddenPathsAreOutOfReachOfEveryOperation) {
  Service::Options o;
  o.hidden_paths = {dir_.Sub("data/users/u1/certs"), dir_.Sub("data/users/u1/conf.json")};
  Make(std::move(o));
  // Written directly, since the service would refuse these paths.
  OpsTestWrite(At("certs/worker.key"), "KEY");
  OpsTestWrite(At("conf.json"), "{}");
  OpsTestWrite(At("keep/a.txt"), "a");
  auto with = [&](std::function<void(pb::WorkdirRequest&)> set) {
    pb::WorkdirRequest r = Request();
    set(r);
    return Run(r);
  };
  const std::vector<std::pair<std::string, std::function<void(pb::WorkdirRequest&)>>> cases = {
      {"read", [](auto& r) { r.mutable_read_file()->set_relative_path("certs/worker.key"); }},
      {"stat", [](auto& r) { r.mutable_stat()->set_relative_path("./certs//worker.key"); }},
      {"list", [](auto& r) { r.mutable_list_files()->set_relative_path("certs"); }},
      {"write",
       [](auto& r) {
         r.mutable_write_file()->set_relative_path("conf.json");
         r.mutable_write_file()->set_content("evil");
       }},
      {"mode",
       [](auto& r) {
         r.mutable_set_mode()->set_relative_path("certs/worker.key");
         r.mutable_set_mode()->set_mode_perms(0644);
       }},
      {"delete the folder holding them",
       [](auto& r) { r.mutable_delete_file()->set_relative_path("certs"); }},
      {"mkdir inside", [](auto& r) { r.mutable_mkdir()->set_relative_path("certs/new"); }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    pb::WorkdirResponse got = with(set);
    EXPECT_FALSE(got.success());
    EXPECT_THAT(got.error(), StartsWith("path is not accessible: "));
  }
  EXPECT_EQ(OpsTestRead(At("certs/worker.key")), "KEY");
  EXPECT_EQ(OpsTestRead(At("conf.json")), "{}");
  EXPECT_FALSE(fs::exists(At("certs/new")));
  // A listing of the folder that holds them leaves them out.
  pb::WorkdirResponse listed =
      with([](auto& r) { r.mutable_list_files()->set_relative_path("."); });
  ASSERT_TRUE(listed.success()) << listed.error();
  std::vector<std::string> names;
  for (const auto& f : listed.file_list().files()) names.push_back(f.path());
  EXPECT_THAT(names, ::testing::ElementsAre("keep"));
  // Everything else works as ever.
  EXPECT_TRUE(
      with([](auto& r) { r.mutable_read_file()->set_relative_path("keep/a.txt"); }).success());
}

// The work directory is made by the service here and not by OpsTestWrite, since its mode is the
// point: 0700, where umask 022 alone would have left 0755.
TEST_F(OpsTest, AUsersDirectoryIsPrivate) {
  pb::WorkdirRequest r = Request();
  r.mutable_mkdir()->set_relative_path("d");
  Check(Run(r), {true, ""});
  struct stat st {};
  ASSERT_EQ(::stat(work_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The run home of a task is the same directory, made the same way.
  const std::string home = service_->PrepareRunHome("u3", "");
  EXPECT_EQ(home, dir_.Sub("data/users/u3"));
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A command working there is kept from the other users' directories.
  std::vector<std::string> masks = service_->CommandMasks(work_);
  EXPECT_THAT(masks, ::testing::Contains(home));
  EXPECT_THAT(masks, ::testing::Not(::testing::Contains(work_)));
}

// When the first validator rejects the run, its text is passed on and the response gets the code
// MANIFEST_MISMATCH, so a caller can recognise the case without reading the message.
TEST_F(OpsTest, ARunThatIsNotTheOneMeantIsAManifestMismatch) {
  OpsTestWrite(At("runs/p1/r1/out.txt"), "12345");
  Service::Options o;
  o.run_cleanup.cleanup_target = [](std::string_view, const pb::WorkdirDeleteFile&) -> Status {
    return Fail("run cleanup path mismatch: relative_path=runs/p1/r1 expected=runs/p1/r2");
  };
  o.run_cleanup.trash_target = [](std::string_view, std::string_view,
                                  const pb::WorkdirDeleteFile&) -> Status { return {}; };
  Make(std::move(o));
  pb::WorkdirRequest r = Request();
  r.mutable_delete_file()->set_relative_path("runs/p1/r1");
  r.mutable_delete_file()->set_expected_run_id("r1");
  Check(Run(r), {false, "run cleanup path mismatch: relative_path=runs/p1/r1",
                 pb::WORKDIR_ERROR_CODE_MANIFEST_MISMATCH});
  // The refusal comes before the move to the trash, so the run is still in its place.
  EXPECT_TRUE(fs::exists(At("runs/p1/r1/out.txt")));
}

}  // namespace
}  // namespace korvanth::worker::workdir

/*
 * Runs the file-backed job store against a real temporary directory and checks what lands on disk:
 * record bytes, permissions, names, and which files a retention pass takes away. The fixture hands
 * the store a clock that reads `now_`, so a test ages records by choosing their completion time or
 * by moving `now_`, without sleeping. Files the store would not produce itself, such as corrupt or
 * stray ones, are planted directly in its directory. Two tests address archive paths on their own,
 * through the free functions that resolve and remove an archive.
 */
#include "worker/workdir/job_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/filepath.h"

namespace korvanth::worker::workdir {
namespace {

// Writes past the store, so a test can plant content the store would not write. Errors go
// unreported here and would show up in the later checks.
void StoreTestWrite(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Drops the file type bits and keeps the permission bits, so the result compares directly with
// 0700 or 0600. A failed stat records a test failure and yields 0, because the struct starts
// zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is deliberate input: RecordsArePrivate expects `dir()` to come out as
    // "/data/jobs" without a doubled slash. The lambda captures `this` and reads `now_` at each
    // call, so a later assignment takes effect at once.
    auto store = FileJobStore::New(tmp_.path() + "/data/", nullptr, [this] { return now_; });
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  // Submission and completion share one time, so the age of the record is simply `now_` minus
  // `completed`. Tests that need an unfinished job reset `completed_at` themselves where it
  // matters.
  JobRecord Finished(std::string id, std::string op, std::string status, Time completed) {
    JobRecord r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.workdir = tmp_.path() + "/wd";
    r.operation_type = std::move(op);
    r.status = std::move(status);
    r.submitted_at = completed;
    r.completed_at = completed;
    return r;
  }

  ::korvanth::testing::TempDir tmp_;
  Time now_ = Time::FromCivilUTC(2026, 3, 1, 12, 0, 0);
  // Declared last so that it is destroyed first: the store joins its retention thread while the
  // clock value and the directory still exist.
  std::unique_ptr<FileJobStore> store_;
};

// Pins the exact encoding, because records written by one worker process are read by a later one.
// A change of key order, escaping or time format shows up here as a difference in bytes.
TEST_F(JobStoreTest, RecordBytesArePinned) {
  JobRecord r;
  r.id = "6f1c3d0e-8f6a-4e55-9a1b-3c2d1e0f9a8b";
  r.request_id = " req-1 ";
  r.user_id = "u1";
  r.linux_username = "alice";
  r.workdir = "/home/alice/w";
  r.operation_type = "exec";
  r.params = nlohmann::ordered_json{{"command", "echo <hi>"}, {"timeout_seconds", 5}};
  r.deadline_unix_ms = 1772366400000;
  r.status = "failed";
  r.exit_code = 2;
  // A lone 0xff is not valid UTF-8, so the encoder writes U+FFFD in its place; the original byte
  // cannot be recovered on reading.
  r.error = "bad \xff byte";
  // Half a second is 500000000 ns and must be written as ".5", without trailing zeros.
  r.submitted_at = Time::FromCivilUTC(2026, 3, 1, 12, 0, 0, 500000000);
  // The offset is kept in the text: 12:00:01 UTC seen one hour east is written as 13:00:01+01:00.
  r.completed_at = Time::FromCivilUTC(2026, 3, 1, 12, 0, 1).In(3600);
  r.sandbox_env_config = JobSandboxEnv{"", "conda", "", "/opt/env"};
  r.stdout_bytes = "out\n";
  // The explicit length is needed because the text begins with a NUL. The bytes 00 fe become
  // "AP4=" in base64, which keeps them intact where the error text above is altered.
  r.stderr_bytes = std::string("\x00\xfe", 2);
  const std::string want =
      R"({"id":"6f1c3d0e-8f6a-4e55-9a1b-3c2d1e0f9a8b","request_id":" req-1 ","user_id":"u1",)"
      R"("linux_username":"alice","workdir":"/home/alice/w","operation_type":"exec",)"
      R"("params":{"command":"echo \u003chi\u003e","timeout_seconds":5},)"
      R"("deadline_unix_ms":1772366400000,"status":"failed","pid":0,"exit_code":2,)"
      R"("error":"bad \ufffd byte","stdout_path":"","stderr_path":"",)"
      R"("submitted_at":"2026-03-01T12:00:00.5Z","started_at":null,)"
      R"("completed_at":"2026-03-01T13:00:01+01:00",)"
      R"("sandbox_env_config":{"type":"conda","conda_prefix":"/opt/env"},)"
      R"("stdout":"b3V0Cg==","stderr":"AP4="})";
  EXPECT_EQ(EncodeJobRecord(r), want);

  // An error text that is not valid UTF-8 does not keep the record from
  // being written, and what reads back is the stored text.
  ASSERT_TRUE(store_->Create(r));
  auto bytes = ReadFile(store_->JobPath(r.id));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, want);
  auto back = store_->Get(r.id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->error, "bad \xef\xbf\xbd byte");
  EXPECT_EQ(back->stderr_bytes, r.stderr_bytes);
  EXPECT_EQ(back->completed_at, r.completed_at);
  EXPECT_FALSE(back->started_at);
  ASSERT_TRUE(back->sandbox_env_config);
  EXPECT_EQ(back->sandbox_env_config->conda_prefix, "/opt/env");
  EXPECT_EQ(back->params, r.params);
  // Re-encoding the decoded record must give the original bytes once the replaced error text is
  // accounted for, so no other field was lost or changed on the way.
  EXPECT_EQ(EncodeJobRecord(*back), EncodeJobRecord([&] {
              JobRecord fixed = r;
              fixed.error = back->error;
              return fixed;
            }()));
}

TEST_F(JobStoreTest, RecordsArePrivate) {
  EXPECT_EQ(ModeOf(store_->dir()), 0700u);
  EXPECT_EQ(store_->dir(), tmp_.path() + "/data/jobs");
  ASSERT_TRUE(store_->Create(Finished("a", "exec", "queued", now_)));
  EXPECT_EQ(ModeOf(store_->JobPath("a")), 0600u);
  // A jobs directory left wider by an earlier run is narrowed.
  ASSERT_EQ(::chmod(store_->dir().c_str(), 0755), 0);
  // Both stores name the same directory, so the mode read through `store_` shows what this second
  // New did to it.
  auto again = FileJobStore::New(tmp_.path() + "/data");
  ASSERT_TRUE(again);
  EXPECT_EQ(ModeOf(store_->dir()), 0700u);
}

TEST_F(JobStoreTest, IdsMustBeOnePlainName) {
  struct Case {
    std::string id;
    std::string create_error;  // prefix
  };
  // The length given for the last id keeps its embedded NUL; without it the string would end at
  // "a", which is an acceptable id.
  const Case cases[] = {
      {"", "job ID is required"}, {".", "invalid job ID"},
      {"..", "invalid job ID"},   {"a/b", "invalid job ID"},
      {"../x", "invalid job ID"}, {std::string("a\0b", 3), "invalid job ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Status made = store_->Create(Finished(c.id, "exec", "queued", now_));
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().message().starts_with(c.create_error)) << made.error().message();
    if (c.id.empty()) continue;
    auto got = store_->Get(c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "job " + c.id + " not found");
    // A malformed id makes Delete fail, whereas a well-formed id without a record counts as
    // success.
    EXPECT_FALSE(store_->Delete(c.id));
  }
}

TEST_F(JobStoreTest, CreateUpdateGetDelete) {
  JobRecord r = Finished("j1", "exec", "queued", now_);
  r.completed_at.reset();
  ASSERT_TRUE(store_->Create(r));

  // A second create fails with the shared value and leaves the file alone.
  JobRecord other = r;
  // A changed owner makes an overwrite visible: had the second create touched the file, `user_id`
  // would no longer read "u1".
  other.user_id = "intruder";
  Status again = store_->Create(other);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kJobAlreadyExists));
  EXPECT_EQ(again.error().message(), "job already exists");
  EXPECT_EQ(store_->Get("j1")->user_id, "u1");

  ASSERT_TRUE(store_->Update("j1", [](JobRecord& rec) {
    rec.status = "running";
    rec.id = "elsewhere";  // cannot move the record
  }));
  EXPECT_EQ(store_->Get("j1")->status, "running");
  EXPECT_FALSE(store_->Get("elsewhere"));

  Status missing = store_->Update("nope", [](JobRecord&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "job nope not found");

  ASSERT_TRUE(store_->Delete("j1"));
  ASSERT_TRUE(store_->Delete("j1"));  // already gone: still success
  EXPECT_EQ(store_->Get("j1").error().message(), "job j1 not found");
}

TEST_F(JobStoreTest, ConcurrentUpdatesOfOneIdAreSerialised) {
  JobRecord r = Finished("c", "archive", "running", now_);
  ASSERT_TRUE(store_->Create(r));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Each increment is a read, a change and a write. If the lock covered less than all three,
        // two threads could read the same count and one increment would be lost.
        ASSERT_TRUE(store_->Update("c", [](JobRecord& rec) { ++rec.processed_files; }));
      }
    });
  }
  // Destroying the jthreads joins them, so the count below is read after 4 x 25 = 100 updates.
  threads.clear();
  EXPECT_EQ(store_->Get("c")->processed_files, 100);
}

TEST_F(JobStoreTest, ListActiveSkipsFinishedCorruptAndStrayFiles) {
  JobRecord queued = Finished("b", "exec", "queued", now_);
  queued.completed_at.reset();
  JobRecord running = queued;
  // Created after "b" but named before it, so the order checked below must come from the file
  // names and not from creation time.
  running.id = "a";
  running.status = "running";
  ASSERT_TRUE(store_->Create(queued));
  ASSERT_TRUE(store_->Create(running));
  ASSERT_TRUE(store_->Create(Finished("c", "exec", "succeeded", now_)));
  StoreTestWrite(store_->dir() + "/bad.json", "{not json");
  // The content is a valid queued record, so it is the name alone that keeps this file out of the
  // listing.
  StoreTestWrite(store_->dir() + "/d.json.tmp", EncodeJobRecord(queued));
  StoreTestWrite(store_->dir() + "/.jobstore-probe-1.ready", "ok");
  // A directory with a record's suffix must be passed over too.
  ASSERT_EQ(::mkdir((store_->dir() + "/dir.json").c_str(), 0700), 0);

  auto active = store_->ListActive();
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].id, "a");
  EXPECT_EQ((*active)[1].id, "b");

  auto bad = store_->Get("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("unmarshal job record: ")) << bad.error().message();
  // Record "c" is finished but has age zero, so it stays as well.
  EXPECT_EQ(store_->Cleanup(), 0);  // the corrupt record is skipped silently
}

TEST_F(JobStoreTest, RetentionKeepsUpToItsLimitAndNoLonger) {
  const Duration ns = std::chrono::nanoseconds(1);
  struct Case {
    std::string id, op, status;
    Duration age;
    bool completed;
    bool kept;
  };
  // The pairs one nanosecond apart pin the comparison as strict: an age of exactly one hour is
  // kept, one hour and 1 ns is not. The copy rows do the same at seven days.
  const Case cases[] = {
      {"exec-1h", "exec", "succeeded", kJobRetention, true, true},
      {"exec-1h1ns", "exec", "failed", kJobRetention + ns, true, false},
      {"dl-old", "download", "lost", std::chrono::hours(30), true, false},
      {"copy-1h1ns", "copy_file", "succeeded", kJobRetention + ns, true, true},
      {"copy-7d", "copy_file", "succeeded", kCopyJobRetention, true, true},
      {"copy-7d1ns", "copy_file", "canceled", kCopyJobRetention + ns, true, false},
      {"running-old", "exec", "running", std::chrono::hours(30), true, true},
      {"queued-old", "exec", "queued", std::chrono::hours(30), true, true},
      {"no-completion", "exec", "failed", std::chrono::hours(30), false, true},
  };
  for (const Case& c : cases) {
    JobRecord r = Finished(c.id, c.op, c.status, now_.Add(-c.age));
    // Without a completion time there is no age to measure, so even a failed record is kept.
    if (!c.completed) r.completed_at.reset();
    ASSERT_TRUE(store_->Create(r));
  }
  StoreTestWrite(store_->TmpPath("stray"), "x");
  // The three removed are exec-1h1ns, dl-old and copy-7d1ns.
  EXPECT_EQ(store_->Cleanup(), 3);
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(store_->Get(c.id)), c.kept) << c.id;
  }
  EXPECT_TRUE(::access(store_->TmpPath("stray").c_str(), F_OK) == 0);
}

TEST_F(JobStoreTest, SucceededArchiveExpiresThenGoes) {
  const std::string wd = tmp_.path() + "/wd";
  ASSERT_TRUE(MkdirAll(wd + "/out", 0755));
  const std::string outside = tmp_.path() + "/outside.zip";
  StoreTestWrite(wd + "/out/a.zip", "zip");
  StoreTestWrite(outside, "keep");

  JobRecord inside = Finished("arch", "archive", "succeeded", now_.Add(-kJobRetention * 2));
  inside.archive_path = "/out/a.zip";  // a leading slash still means inside
  JobRecord climbing = Finished("climb", "archive", "succeeded", now_.Add(-kJobRetention * 2));
  climbing.archive_path = "../outside.zip";
  ASSERT_TRUE(store_->Create(inside));
  ASSERT_TRUE(store_->Create(climbing));

  // Both records turn expired in this pass. The climbing path leads outside the work directory, so
  // its file must survive although its record expires like the other.
  EXPECT_EQ(store_->Cleanup(), 0);  // expiring is not a removal
  EXPECT_NE(::access((wd + "/out/a.zip").c_str(), F_OK), 0);
  EXPECT_EQ(::access(outside.c_str(), F_OK), 0);
  auto expired = store_->Get("arch");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, "expired");
  EXPECT_EQ(expired->error, "archive expired");
  EXPECT_EQ(expired->archive_path, "");
  ASSERT_TRUE(expired->expired_at);
  EXPECT_EQ(*expired->expired_at, now_);

  // The second wait is measured from `expired_at`, not from completion, which by now lies three
  // retentions back.
  now_ = now_.Add(kJobRetention);
  EXPECT_EQ(store_->Cleanup(), 0);  // exactly one retention after expiry
  now_ = now_.Add(std::chrono::nanoseconds(1));
  EXPECT_EQ(store_->Cleanup(), 2);
  EXPECT_FALSE(store_->Get("arch"));
}

TEST_F(JobStoreTest, ArchiveRemovalDoesNotFollowLinks) {
  const std::string wd = tmp_.path() + "/wd";
  const std::string victim = tmp_.path() + "/victim";
  ASSERT_TRUE(MkdirAll(wd, 0755));
  ASSERT_TRUE(MkdirAll(victim, 0755));
  StoreTestWrite(victim + "/a.zip", "precious");
  // `out` inside the work directory leads to the victim directory. A removal that followed it
  // would delete a file outside the tree.
  ASSERT_EQ(::symlink(victim.c_str(), (wd + "/out").c_str()), 0);
  RemoveArchiveArtifact(wd, "out/a.zip");
  EXPECT_EQ(::access((victim + "/a.zip").c_str(), F_OK), 0);
}

TEST(ArchiveArtifactPathTest, StaysInsideTheWorkDirectory) {
  struct Case {
    std::string archive;
    std::optional<std::string> want;
  };
  // "x/../../a.zip" cleans to "../a.zip" and climbs out, while "..a.zip" is an ordinary name that
  // merely begins with two dots. A plain prefix test for ".." would reject it wrongly.
  const Case cases[] = {
      {"a.zip", "/w/a.zip"},      {"/a.zip", "/w/a.zip"}, {"x/../a.zip", "/w/a.zip"},
      {"../a.zip", std::nullopt}, {"..", std::nullopt},   {"x/../../a.zip", std::nullopt},
      {"..a.zip", "/w/..a.zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArchiveArtifactPath("/w/", c.archive), c.want) << c.archive;
  }
}

TEST_F(JobStoreTest, CleanupLoopStopsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context());
  store_->StartCleanupLoop(ctx);
  store_->StartCleanupLoop(ctx);  // once only
  cancel();
  store_.reset();  // joins the loop; a hang here fails the test by time-out
}

}  // namespace
}  // namespace korvanth::worker::workdir

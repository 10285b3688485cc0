/*
 * Drives an outbox over a real temporary directory, with an in-memory route end in place of the
 * network, and checks both sides: the files left on disk and the messages that reached the route.
 * A restart is played by building a second outbox over the same directory, so that only what was
 * written to files carries over. Failures are made by putting files or directories where the
 * outbox wants to write, by telling the route end to refuse, or by killing a forked child. The
 * replay loop runs on a fake clock, so its five-second interval passes without real waiting.
 */
#include "worker/heartbeat/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/fd_capture.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/text.h"
#include "util/uuid.h"
#include "worker/platform/audit_json.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::heartbeat {
namespace {

namespace v1 = ::worker::v1;
namespace fs = std::filesystem;
using korvanth::testing::FakeClock;
using korvanth::testing::FdCapture;
using korvanth::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The route end of the send path: records what reached it and may fail.
class Routes {
 public:
  // The returned sender keeps a pointer to this object, so a Routes must outlive every outbox
  // built with it.
  OutboundSender Sender() {
    return [this](v1::WorkerMessage m) -> Status {
      std::lock_guard lock(mu_);
      // The limit counts all messages taken since construction, not those of one pass. With a
      // limit of 1, the first message is kept and the second finds size 1 >= 1 and fails. A
      // refused message is not recorded, so sent_ holds just what was accepted.
      if (fail_after_ >= 0 && static_cast<int>(sent_.size()) >= fail_after_) {
        return Fail("control stream disconnected");
      }
      sent_.push_back(std::move(m));
      changed_.notify_all();
      return {};
    };
  }
  // Waits until `n` messages have been taken; false after 10 s.
  bool AwaitSent(size_t n) {
    // The count is checked before waiting, so messages that arrived earlier are not missed. The
    // ten seconds are real time, whatever a fake clock says.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  void FailAfter(int n) {
    std::lock_guard lock(mu_);
    fail_after_ = n;
  }
  // Hands out a copy, so a caller can walk the messages while another thread is still sending.
  std::vector<v1::WorkerMessage> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The sent audit records as "<run>/<task>/<seq>".
  std::vector<std::string> Order() {
    // The lock is left to Sent(); taking mu_ here as well would deadlock, since the mutex is not
    // recursive.
    std::vector<std::string> out;
    for (const auto& m : Sent()) {
      const auto& a = m.audit_sync();
      out.push_back(a.run_id() + "/" + a.task_id() + "/" + std::to_string(a.seq()));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Negative means never fail, which is also how a test lifts an earlier limit.
  int fail_after_ = -1;
  std::vector<v1::WorkerMessage> sent_;
};

// The default id is made anew at each call, so records built without an id never share a file.
// Passing an empty id leaves it to the outbox to assign one.
v1::AuditSync Record(std::string run, std::string task, int seq, int64_t ts,
                     std::string id = NewUUID()) {
  v1::AuditSync r;
  r.set_run_id(std::move(run));
  r.set_task_id(std::move(task));
  r.set_seq(seq);
  r.set_timestamp_ms(ts);
  r.set_tool_name("bash");
  r.set_event_id(std::move(id));
  return r;
}

v1::WorkerMessage Message(const v1::AuditSync& r) {
  v1::WorkerMessage m;
  *m.mutable_audit_sync() = r;
  return m;
}

// Keeps the permission bits and drops the file type. When stat fails the check is reported and the
// mode comes back as 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A directory that is missing gives an empty list through the error code instead of an exception,
// so an empty result means either "no entries" or "no directory". Sorting is needed because the
// iteration order is unspecified.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The member order matters: outbox_ is built from data_ and routes_, so both must be declared
// before it, and they are destroyed after it.
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() : outbox_(data_.path(), routes_.Sender()) {}
  std::string File(const std::string& id) const { return outbox_.dir() + "/" + id + ".json"; }
  // Writes straight into the outbox directory, past Prepare, to plant files the outbox would not
  // write itself. A failed ASSERT here leaves this helper only, not the test that called it.
  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(MkdirAll(outbox_.dir(), 0700).has_value());
    std::ofstream(outbox_.dir() + "/" + name) << content;
  }

  TempDir data_;
  Routes routes_;
  AuditOutbox outbox_;
};

TEST_F(OutboxTest, RecordIsStoredPrivatelyBeforeSendReturnsAndAckRemovesIt) {
  // The blank id makes the outbox choose one. It is set on the message that Send takes, not on
  // this record, which is why the id is read back from the sent message below.
  v1::AuditSync record = Record("r", "t", 1, 1000, "");
  std::string stored_at_send;
  // The route callback reads the record's file at the moment of routing, which proves the order:
  // had the file been stored after the send, the read would give an empty string. The fixture's
  // outbox_ serves here just to name the directory, which both share.
  AuditOutbox outbox(data_.path(), [&](v1::WorkerMessage m) -> Status {
    const std::string id = m.audit_sync().event_id();
    stored_at_send = ReadFile(outbox_.dir() + "/" + id + ".json").value_or("");
    return routes_.Sender()(std::move(m));
  });
  ASSERT_TRUE(outbox.Send(Message(record)).has_value());

  auto sent = routes_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = sent[0].audit_sync().event_id();
  EXPECT_TRUE(IsUUID(id)) << id;
  EXPECT_EQ(id, ToLower(id));
  ASSERT_FALSE(stored_at_send.empty());
  EXPECT_NE(stored_at_send.back(), '\n');
  EXPECT_EQ(stored_at_send, platform::AuditSyncToJson(sent[0].audit_sync()).value());
  EXPECT_EQ(ModeOf(File(id)), 0600u);
  EXPECT_EQ(ModeOf(outbox.dir()), 0700u);
  EXPECT_THAT(Entries(outbox.dir()), ElementsAre(id + ".json"));

  // Each of these must leave the file alone, including other spellings of the same UUID: in
  // braces, with the URN prefix, and without dashes. The dashes sit at offsets 8, 13, 18 and 23,
  // so the pieces start at 0, 9, 14, 19 and 24.
  const std::vector<std::string> not_canonical = {
      "",
      "   ",
      "not-a-uuid",
      "{" + id + "}",
      "urn:uuid:" + id,
      id.substr(0, 8) + id.substr(9, 4) + id.substr(14, 4) + id.substr(19, 4) + id.substr(24),
      "../" + id,
      id + "x"};
  for (const std::string& bad : not_canonical) {
    outbox.Acknowledge(bad);
    EXPECT_TRUE(fs::exists(File(id))) << "after acknowledging \"" << bad << "\"";
  }
  // Surrounding white space is trimmed before the id is checked, so this one does name the file.
  outbox.Acknowledge("  " + id + "\n");
  EXPECT_FALSE(fs::exists(File(id)));
  outbox.Acknowledge(id);  // already gone: nothing happens
}

TEST_F(OutboxTest, AckInAnotherLetterCaseRemovesTheStoredFile) {
  v1::AuditSync record = Record("r", "t", 1, 1000);
  ASSERT_TRUE(outbox_.Prepare(&record).has_value());
  std::string upper = record.event_id();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Acknowledge tries the id as given and then in lower case. On a case-sensitive file system the
  // first unlink finds nothing and the second removes the file.
  outbox_.Acknowledge(upper);
  EXPECT_FALSE(fs::exists(File(record.event_id())));
}

TEST_F(OutboxTest, EventIdsThatAreNotCanonicalUuidsAreRefused) {
  // The last id is a valid UUID behind a space. Store trims an id just to see whether it is blank
  // and then checks it untrimmed, so the space is enough to refuse it.
  const std::vector<std::string> ids = {"../x", "../../etc/passwd", "sub/x", "x", " " + NewUUID()};
  for (const std::string& id : ids) {
    v1::AuditSync record = Record("r", "t", 1, 1000, id);
    auto sent = outbox_.Send(Message(record));
    ASSERT_FALSE(sent.has_value()) << id;
    EXPECT_THAT(sent.error().message(), HasSubstr("is not a canonical UUID")) << id;
  }
  EXPECT_THAT(routes_.Sent(), IsEmpty());
  // Not even the outbox directory exists: the id is checked before Write, which is where
  // directories are made. For the same reason such a record is not held in memory either.
  EXPECT_THAT(Entries(data_.path()), IsEmpty());
}

// Prepare stores with hold off, so a write failure comes back to the caller instead of moving the
// record into memory as Send would.
TEST_F(OutboxTest, FailedStoreIsNotRoutedAndLeavesNoTemporaryFile) {
  const std::string id = NewUUID();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;
  };
  const std::string outbox_dir = outbox_.dir();
  // The two cases fail at opposite ends of Write. In the first the directory cannot be made, so no
  // temporary file is ever opened. In the second the temporary file is written, flushed and
  // closed, and then the rename fails because a file cannot replace a directory.
  const Case cases[] = {
      {"outbox path is a file",
       [&] {
         ASSERT_TRUE(MkdirAll(data_.path() + "/outbox", 0700).has_value());
         std::ofstream(outbox_dir) << "x";
       },
       "create audit outbox: "},
      {"record name taken by a directory",
       [&] { ASSERT_TRUE(MkdirAll(outbox_dir + "/" + id + ".json/child", 0700).has_value()); },
       "commit audit outbox event: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since the first puts a file where the second needs a
    // directory.
    fs::remove_all(data_.path() + "/outbox");
    c.arrange();
    v1::AuditSync record = Record("r", "t", 1, 1000, id);
    auto sent = outbox_.Prepare(&record);
    ASSERT_FALSE(sent.has_value());
    EXPECT_THAT(sent.error().message(), ::testing::StartsWith(c.prefix));
    // In the rename case the file did exist for a while; the TempFile destructor removes it
    // because Keep was not reached.
    EXPECT_FALSE(fs::exists(outbox_dir + "/" + id + ".json.tmp"));
  }
  EXPECT_THAT(routes_.Sent(), IsEmpty());
}

TEST_F(OutboxTest, PrepareWithoutRecordFails) {
  EXPECT_EQ(outbox_.Prepare(nullptr).error().message(), "audit sync is required");
}

TEST_F(OutboxTest, OtherMessagesPassStraightThrough) {
  v1::WorkerMessage heartbeat;
  heartbeat.mutable_heartbeat()->set_active_tasks(2);
  ASSERT_TRUE(outbox_.Send(heartbeat).has_value());
  EXPECT_EQ(routes_.Sent().size(), 1u);
  // Storing a record is what creates the directory, so a message that carries none leaves the disk
  // untouched.
  EXPECT_FALSE(fs::exists(outbox_.dir()));
}

TEST_F(OutboxTest, ReplayOrdersByRunThenTaskGroupThenSequence) {
  // File names (random ids) say nothing about the order.
  for (const v1::AuditSync& r : {
           Record("run-b", "t1", 1, 100),
           Record("run-a", "t2", 2, 50),
           Record("run-a", "t2", 1, 60),
           Record("run-a", "t1", 1, 70),
           Record("run-a", "", 1, 10),
           Record("run-a", " ", 2, 10),
       }) {
    // Prepare takes a pointer it may write through, and the elements of the braced list are const,
    // hence the copy.
    v1::AuditSync copy = r;
    ASSERT_TRUE(outbox_.Prepare(&copy).has_value());
  }
  // The empty and the blank task id both trim to nothing and share the group "legacy", yet each
  // record goes out with its task id unchanged. Within t2 the sequence number decides before the
  // time: seq 1 at 60 goes ahead of seq 2 at 50, while the group's own time is the smaller value,
  // 50.
  ASSERT_TRUE(outbox_.Replay().has_value());
  // run-a first; its groups by first event time: legacy (10), t2 (50), t1 (70).
  EXPECT_THAT(routes_.Order(), ElementsAre("run-a//1", "run-a/ /2", "run-a/t2/1", "run-a/t2/2",
                                           "run-a/t1/1", "run-b/t1/1"));
}

TEST_F(OutboxTest, ReplayStopsAtTheFirstFailedSendAndTheNextPassStartsAgain) {
  for (int seq = 1; seq <= 3; ++seq) {
    v1::AuditSync r = Record("r", "t", seq, 1000);
    ASSERT_TRUE(outbox_.Prepare(&r).has_value());
  }
  // The pass sends seq 1, is refused at seq 2 and returns there, so seq 3 is not tried.
  routes_.FailAfter(1);
  auto pass = outbox_.Replay();
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error().message(), "control stream disconnected");
  EXPECT_THAT(routes_.Order(), ElementsAre("r/t/1"));
  routes_.FailAfter(-1);
  ASSERT_TRUE(outbox_.Replay().has_value());
  // Seq 1 appears twice because sending does not remove a file; only an acknowledgement does, and
  // none was given between the passes.
  EXPECT_THAT(routes_.Order(), ElementsAre("r/t/1", "r/t/1", "r/t/2", "r/t/3"));
}

TEST_F(OutboxTest, ReplayOfMissingOutboxSucceedsWithNothingSent) {
  ASSERT_TRUE(outbox_.Replay().has_value());
  EXPECT_THAT(routes_.Sent(), IsEmpty());
}

TEST_F(OutboxTest, TemporaryFilesAndDirectoriesAreNeverSent) {
  v1::AuditSync r = Record("r", "t", 1, 1000);
  const std::string json = platform::AuditSyncToJson(r).value();
  // The content is a valid record, so it is the name alone, which does not end in ".json", that
  // keeps it from being sent.
  Put(r.event_id() + ".json.tmp", json);
  // This name does end in ".json"; the entry is skipped because it is a directory.
  ASSERT_EQ(::mkdir((outbox_.dir() + "/" + NewUUID() + ".json").c_str(), 0700), 0);
  ASSERT_TRUE(outbox_.Replay().has_value());
  EXPECT_THAT(routes_.Sent(), IsEmpty());
}

TEST_F(OutboxTest, UnparsableFilesAreQuarantinedAndThePassGoesOn) {
  const std::string bad = NewUUID() + ".json";
  v1::AuditSync good = Record("r", "t", 1, 1000);
  ASSERT_TRUE(outbox_.Prepare(&good).has_value());
  Put(bad, "{not json");
  // A file already quarantined under that name.
  ASSERT_TRUE(MkdirAll(outbox_.dir() + "/quarantine", 0700).has_value());
  // With the name taken, the file moved next must get a time prefix. A plain rename would silently
  // replace the older one.
  std::ofstream(outbox_.dir() + "/quarantine/" + bad) << "older";
  // A record stored under another file's name would be written anew under
  // its own id on every pass while this file stayed.
  const std::string misnamed = NewUUID() + ".json";
  // This content parses, but Record gave it an id of its own, which differs from the file's stem.
  Put(misnamed, platform::AuditSyncToJson(Record("r", "t", 2, 1000)).value());

  FdCapture out;
  ASSERT_TRUE(outbox_.Replay().has_value());
  const std::string log = out.Finish();

  EXPECT_THAT(routes_.Order(), ElementsAre("r/t/1"));
  // The order is fixed although the id is random: a UUID starts with a hexadecimal digit, which
  // sorts before "q".
  EXPECT_THAT(Entries(outbox_.dir()), ElementsAre(good.event_id() + ".json", "quarantine"));
  const auto quarantined = Entries(outbox_.dir() + "/quarantine");
  // The older file under its own name, the unparsable one under a prefixed name, and the misnamed
  // one, whose name was free.
  ASSERT_EQ(quarantined.size(), 3u);
  EXPECT_EQ(ReadFile(outbox_.dir() + "/quarantine/" + bad).value_or(""), "older");
  int prefixed = 0;
  for (const auto& name : quarantined) {
    if (name != bad && name != misnamed) {
      EXPECT_THAT(name, ::testing::EndsWith("-" + bad));
      EXPECT_EQ(ReadFile(outbox_.dir() + "/quarantine/" + name).value_or(""), "{not json");
      ++prefixed;
    }
  }
  EXPECT_EQ(prefixed, 1);
  EXPECT_EQ(ModeOf(outbox_.dir() + "/quarantine"), 0700u);
  EXPECT_THAT(
      log,
      HasSubstr(
          R"("message":"quarantined invalid audit outbox event","component":"worker","file":")" +
          bad));
  EXPECT_THAT(log, HasSubstr(misnamed));

  // Quarantined files are never sent.
  ASSERT_TRUE(outbox_.Replay().has_value());
  EXPECT_THAT(routes_.Order(), ElementsAre("r/t/1", "r/t/1"));
}

TEST_F(OutboxTest, RecordWithoutEventIdIsReplayedUnderItsFileName) {
  v1::AuditSync r = Record("r", "t", 1, 1000, "");
  const std::string id = NewUUID();
  // The stored text carries no event id, so the pass takes it from the file name. Route then
  // stores the record again under that id, which replaces this same file and does not add a second
  // one.
  Put(id + ".json", platform::AuditSyncToJson(r).value());
  ASSERT_TRUE(outbox_.Replay().has_value());
  ASSERT_EQ(routes_.Sent().size(), 1u);
  EXPECT_EQ(routes_.Sent()[0].audit_sync().event_id(), id);
  EXPECT_THAT(Entries(outbox_.dir()), ElementsAre(id + ".json"));
}

TEST_F(OutboxTest, ChildKilledBeforeTheRenameLeavesOnlyTheTemporaryFile) {
  const std::string id = NewUUID();
  const std::string dir = outbox_.dir();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook runs after the temporary file is closed and before the rename, and SIGKILL lets no
    // destructor run, so nothing cleans the file up. Exit code 3 would mean the record was routed,
    // and 0 that Send returned; either would fail the signal check in the parent. Using _exit
    // keeps the child from running the parent's cleanup, such as the removal of the shared
    // temporary directory.
    AuditOutbox dying(
        data_.path(), [](v1::WorkerMessage) -> Status { ::_exit(3); }, [] { ::raise(SIGKILL); });
    v1::AuditSync r = Record("r", "t", 1, 1000, id);
    (void)dying.Send(Message(r));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_THAT(Entries(dir), ElementsAre(id + ".json.tmp"));
  // A file that was never renamed is not pending, so the next pass passes over it.
  ASSERT_TRUE(outbox_.Replay().has_value());
  EXPECT_THAT(routes_.Sent(), IsEmpty());
}

TEST_F(OutboxTest, ReplayLoopPassesOneIntervalAfterTheStartAndEveryIntervalAfter) {
  v1::AuditSync r = Record("r", "t", 1, 1000);
  ASSERT_TRUE(outbox_.Prepare(&r).has_value());
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), clock));
  // A zero interval is replaced by the default of 5 s, which the steps below rely on: 4999 ms is
  // too early and one more millisecond is due. The thread gets its own copy of the context.
  std::jthread loop([&, ctx = ctx] { outbox_.RunReplayLoop(ctx, Duration::zero()); });
  // The clock may be moved only once the loop is asleep on it; moved earlier, the loop would
  // compute its first tick from the later time and the steps would no longer fit.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_THAT(routes_.Sent(), IsEmpty());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(routes_.AwaitSent(1));
  // The pass has ended its wait before it sent, so this is the next one.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(routes_.AwaitSent(2));
  // The loop ends only with its context, so the cancel must come before the join. After the join
  // no pass can be running, which makes the final count exact.
  cancel();
  loop.join();
  EXPECT_EQ(routes_.Sent().size(), 2u);
}

}  // namespace
}  // namespace korvanth::worker::heartbeat

namespace korvanth::worker::heartbeat {
namespace {

// A call whose process was killed between its start and its end is closed
// when the next process opens the outbox; ended calls are left alone.
TEST_F(OutboxTest, CallsLeftStartedByAKilledProcessAreClosedAtTheNextStart) {
  auto call = [](const std::string& invocation, const std::string& status) {
    v1::AuditSync r = Record("run-1", "task-1", 1, 1000, "");
    r.set_tool_name("bash");
    r.set_source_invocation_id(invocation);
    r.set_invocation_status(status);
    r.set_started_at_ms(1000);
    return r;
  };
  // The open count goes 1, 0, 1, 2, 1. Any non-empty status other than STARTED ends a call, so
  // FAILED does as much as COMPLETED, and inv-killed alone remains.
  for (auto [id, status] : {std::pair{"inv-ended", "STARTED"},
                            {"inv-ended", "COMPLETED"},
                            {"inv-killed", "STARTED"},
                            {"inv-failed", "STARTED"},
                            {"inv-failed", "FAILED"}}) {
    v1::AuditSync r = call(id, status);
    ASSERT_TRUE(outbox_.Prepare(&r).has_value());
  }
  // This counts task folders, not calls: all the records belong to task-1, whose folder was
  // removed when inv-ended ended and made again for inv-killed.
  EXPECT_EQ(Entries(data_.path() + "/outbox/open").size(), 1u);
  EXPECT_EQ(ModeOf(data_.path() + "/outbox/open"), 0700u);

  // A new outbox starts with no calls in memory, so what it closes can come only from the notes on
  // disk, as after a real restart.
  AuditOutbox next(data_.path(), routes_.Sender());
  auto closed = next.CloseOpenInvocations();
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(*closed, 1);
  // Closing only stores the CANCELLED record; this pass is what sends it. The five earlier records
  // go out as well, hence the filter on the status below.
  ASSERT_TRUE(next.Replay().has_value());
  int cancelled = 0;
  for (const auto& m : routes_.Sent()) {
    if (m.audit_sync().invocation_status() != "CANCELLED") continue;
    ++cancelled;
    EXPECT_EQ(m.audit_sync().source_invocation_id(), "inv-killed");
    EXPECT_TRUE(m.audit_sync().is_error());
    EXPECT_GE(m.audit_sync().finished_at_ms(), m.audit_sync().started_at_ms());
  }
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(Entries(data_.path() + "/outbox/open").empty());
  // Once closed, a third start closes nothing again.
  AuditOutbox third(data_.path(), routes_.Sender());
  // The fallback of -1 keeps an error from looking like the expected 0.
  EXPECT_EQ(third.CloseOpenInvocations().value_or(-1), 0);
}

}  // namespace
}  // namespace korvanth::worker::heartbeat

namespace korvanth::worker::heartbeat {
namespace {

// A replay sends again what was stored before: the STARTED record of a call
// that has ended, replayed after its end, leaves the call ended.
TEST_F(OutboxTest, ReplayingAStartedRecordAfterItsEndLeavesTheCallEnded) {
  auto call = [](const std::string& id, const std::string& status) {
    v1::AuditSync r = Record("run-1", "task-1", 1, 1000, id);
    r.set_source_invocation_id("inv-1");
    r.set_invocation_status(status);
    return r;
  };
  // Named so that the STARTED record is the later file of the two.
  v1::AuditSync started = call("ffffffff-ffff-4fff-bfff-ffffffffffff", "STARTED");
  // Both records have seq 1 and time 1000, so the replay order falls to the event id and the
  // STARTED record is sent last. If replays were tracked, that would open the call again with no
  // end to follow.
  v1::AuditSync ended = call("00000000-0000-4000-8000-000000000000", "COMPLETED");
  ASSERT_TRUE(outbox_.Prepare(&started).has_value());
  ASSERT_TRUE(outbox_.Prepare(&ended).has_value());
  ASSERT_TRUE(Entries(data_.path() + "/outbox/open").empty());
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(outbox_.Replay().has_value());
  EXPECT_TRUE(Entries(data_.path() + "/outbox/open").empty());
  AuditOutbox next(data_.path(), routes_.Sender());
  EXPECT_EQ(next.CloseOpenInvocations().value_or(-1), 0);
}

}  // namespace
}  // namespace korvanth::worker::heartbeat

namespace korvanth::worker::heartbeat {
namespace {

// Time rises with the sequence number, and the blank id gives each record a file of its own when
// it is stored.
v1::AuditSync Call(const std::string& task, int seq, const std::string& invocation,
                   const std::string& status) {
  v1::AuditSync r = Record("run-1", task, seq, 1000 + seq, "");
  r.set_source_invocation_id(invocation);
  r.set_invocation_status(status);
  r.set_started_at_ms(1000);
  return r;
}

// The close of a call left open takes the task's next sequence number, after
// every number its task took while the call was open, so no two records of
// a task share one; the STARTED record keeps its own.
TEST_F(OutboxTest, AClosedCallTakesItsTasksNextSequenceNumber) {
  // Seq 5 arrives after 6, so the task must keep the highest number and not the latest. The 7
  // belongs to an end, which leaves no note, and survives only in the task's "seq" file. From the
  // notes alone the highest would be 6, and inv-a would close as 7, the number inv-d's end already
  // has.
  const struct {
    std::string task;
    int seq;
    std::string invocation, status;
  } stored[] = {
      {"task-1", 1, "", ""},  // the environment record
      {"task-1", 2, "inv-a", "STARTED"},
      {"task-1", 3, "inv-b", "STARTED"},
      {"task-1", 4, "inv-b", "COMPLETED"},
      {"task-1", 6, "inv-c", "STARTED"},
      {"task-1", 5, "inv-d", "STARTED"},  // numbered before inv-c, stored after
      {"task-1", 7, "inv-d", "COMPLETED"},
      {"task-2", 1, "inv-x", "STARTED"},
  };
  for (const auto& s : stored) {
    v1::AuditSync r = Call(s.task, s.seq, s.invocation, s.status);
    ASSERT_TRUE(outbox_.Prepare(&r).has_value());
  }
  AuditOutbox next(data_.path(), routes_.Sender());
  // Three calls have no end: inv-a, inv-c and inv-x.
  ASSERT_EQ(next.CloseOpenInvocations().value_or(-1), 3);
  ASSERT_TRUE(next.Replay().has_value());
  std::map<std::string, int> closes;
  for (const auto& m : routes_.Sent()) {
    const v1::AuditSync& a = m.audit_sync();
    if (a.invocation_status() == "CANCELLED") closes[a.source_invocation_id()] = a.seq();
  }
  // inv-a and inv-c close as 8 and 9 (by the order of their starts); task-2
  // took 1 only.
  EXPECT_EQ(closes, (std::map<std::string, int>{{"inv-a", 8}, {"inv-c", 9}, {"inv-x", 2}}));
  std::set<std::pair<std::string, int>> seen;
  // Reads the files themselves, so the eight stored records and the three closes are all compared;
  // a pair of task and number seen before makes the insert report false.
  for (const fs::path& f : fs::directory_iterator(outbox_.dir())) {
    if (f.extension() != ".json") continue;
    auto r = platform::AuditSyncFromJson(*ReadFile(f.string()));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(seen.insert({r->task_id(), r->seq()}).second)
        << r->task_id() << " seq " << r->seq() << " twice";
  }
  EXPECT_TRUE(Entries(data_.path() + "/outbox/open").empty());
}

// A task whose result has gone out has no call left open: the next process
// closes none of its calls, whatever their end records did.
TEST_F(OutboxTest, ARestartClosesNoCallOfATaskThatHasEnded) {
  v1::AuditSync started = Call("task-1", 1, "inv-a", "STARTED");
  ASSERT_TRUE(outbox_.Prepare(&started).has_value());
  // A second open task shows that a result forgets the calls of its own task and no others.
  v1::AuditSync other = Call("task-2", 1, "inv-b", "STARTED");
  ASSERT_TRUE(outbox_.Prepare(&other).has_value());
  v1::WorkerMessage result;
  result.mutable_task_result()->set_task_id("task-1");
  // The result drops the task's folder of notes before it is routed, so the calls are forgotten
  // even when the send then fails.
  ASSERT_TRUE(outbox_.Send(result).has_value());
  AuditOutbox next(data_.path(), routes_.Sender());
  EXPECT_EQ(next.CloseOpenInvocations().value_or(-1), 1);  // task-2's only
}

// While a record cannot be stored (here a directory stands where its
// temporary file goes, as a full disk refuses the write) it is held in memory
// and still routed; each pass sends it again, and the first pass that can
// stores it. The call's open note goes with its stored end.
TEST_F(OutboxTest, RecordsThatCannotBeStoredAreHeldUntilTheyAre) {
  v1::AuditSync started = Call("task-1", 1, "inv-a", "STARTED");
  ASSERT_TRUE(outbox_.Prepare(&started).has_value());
  v1::AuditSync ended = Call("task-1", 2, "inv-a", "COMPLETED");
  // The id is set here because the path to block must be known before the send.
  ended.set_event_id(NewUUID());
  const std::string in_the_way = File(ended.event_id()) + ".tmp";
  // Opening a directory for writing fails, so Write stops at its first file. The cleanup's unlink
  // cannot remove a directory either, so the obstacle lasts through every attempt until the test
  // takes it away.
  fs::create_directories(in_the_way);

  ASSERT_TRUE(outbox_.Send(Message(ended)).has_value());
  EXPECT_EQ(outbox_.HeldCount(), 1u);
  ASSERT_EQ(routes_.Sent().size(), 1u) << "a held record is routed at once";
  ASSERT_TRUE(outbox_.Replay().has_value());
  ASSERT_EQ(routes_.Sent().size(), 3u);  // the stored STARTED record, then the held end
  EXPECT_EQ(routes_.Sent()[2].audit_sync().event_id(), ended.event_id());
  // Still one, not two: a pass sends a held record straight to the route and not through Store,
  // which would hold a second copy.
  EXPECT_EQ(outbox_.HeldCount(), 1u);
  EXPECT_FALSE(fs::exists(File(ended.event_id())));
  // The end is not stored yet: the note stays.
  EXPECT_EQ(Entries(data_.path() + "/outbox/open").size(), 1u);

  fs::remove(in_the_way);
  // Held records are tried first in a pass. This one is now written, and only then is its call
  // noted as ended, which removes the task's folder.
  ASSERT_TRUE(outbox_.Replay().has_value());
  EXPECT_EQ(outbox_.HeldCount(), 0u);
  EXPECT_TRUE(fs::exists(File(ended.event_id())));
  EXPECT_TRUE(Entries(data_.path() + "/outbox/open").empty());
  AuditOutbox next(data_.path(), routes_.Sender());
  EXPECT_EQ(next.CloseOpenInvocations().value_or(-1), 0);
}

// Past the bound a record is refused with the count of those dropped; an
// acknowledgement takes a held record off, as a stored one.
TEST_F(OutboxTest, HeldRecordsAreBoundedAndAcknowledgedAsStoredOnes) {
  // A plain file named "outbox" stops the directory from being made, so every record in this test
  // fails to be stored and goes to memory.
  std::ofstream(data_.path() + "/outbox") << "in the way";
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxHeldAuditRecords; ++i) {
    v1::AuditSync r = Record("run-1", "task-1", static_cast<int>(i + 1), 1000);
    ids.push_back(r.event_id());
    // Each send succeeds although nothing reaches the disk. These records are small, so the limit
    // on their number is reached well before the one on bytes.
    ASSERT_TRUE(outbox_.Send(Message(r)).has_value()) << i;
  }
  for (int dropped = 1; dropped <= 2; ++dropped) {
    v1::AuditSync r = Record("run-1", "task-1", 5000 + dropped, 1000);
    Status st = outbox_.Send(Message(r));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("; 1024 audit records held in memory, " +
                                                std::to_string(dropped) + " dropped"));
  }
  EXPECT_EQ(outbox_.DroppedCount(), 2);
  // Takes one record off the full queue, 1024 to 1023, which leaves room for exactly the one sent
  // next.
  outbox_.Acknowledge(ids.front());
  EXPECT_EQ(outbox_.HeldCount(), kMaxHeldAuditRecords - 1);
  EXPECT_TRUE(outbox_.Send(Message(Record("run-1", "task-1", 6000, 1000))).has_value());
  // 1024 held records and the late one make 1025; the two refused ones returned their error before
  // the route was called.
  EXPECT_EQ(routes_.Sent().size(), kMaxHeldAuditRecords + 1) << "a dropped record is not routed";
}

}  // namespace
}  // namespace korvanth::worker::heartbeat

/*
 * Checks routing, error classification, queueing and the sender threads against a fake connection.
 * The table tests call the classifiers directly, and the queue tests play the sender by hand with
 * PeekHead and PopHead. The manager tests run real sender threads and steer them through
 * RecordingEnv, whose mutex guards its flags, attempt counter and list of sent messages. Where
 * they check the order of sends, they first wait for a number of messages to arrive, since
 * publishing only queues an item.
 */
#include "worker/conn/outbound.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::conn {
namespace {

namespace v1 = ::worker::v1;
using namespace std::chrono_literals;

// Records what the route senders send; routes are up or down as the test
// says, and a send can be made to fail until the test lets it through.
class RecordingEnv final : public RouteEnvironment {
 public:
  bool RouteReady(Route route) const override {
    std::lock_guard lock(mu_);
    return up_[static_cast<int>(route)];
  }
  std::shared_ptr<Channel<Signal>> ReconnectedCh() const override {
    std::lock_guard lock(mu_);
    return reconnected_;
  }
  Status SendOn(Route route, const v1::WorkerMessage& message) override {
    std::unique_lock lock(mu_);
    // Counted before the hold, so AwaitAttempts can tell that a send is in progress while it is
    // still blocked.
    ++attempts_;
    // Waiting releases mu_, so the test can go on calling the other methods during a held send.
    if (hold_) cv_.wait(lock, [&] { return !hold_; });
    // The text matches none of the markers in IsPermanentOutboundError, so the sender takes the
    // failure as transient and retries.
    if (failing_) return Fail("control stream disconnected");
    sent_.push_back({route, message});
    cv_.notify_all();
    return {};
  }
  Status SendControlMessage(const v1::ControlWorkerMessage&) override { return {}; }
  void LogTelemetryDrop(std::string_view) override {}

  // The flag and the new signal change under one lock. A sender that took the old signal before
  // the change either sees the route up or is woken when that signal closes. Taking a route down
  // leaves the signal alone.
  void SetUp(Route route, bool up) {
    std::shared_ptr<Channel<Signal>> old;
    {
      std::lock_guard lock(mu_);
      up_[static_cast<int>(route)] = up;
      if (up) {
        old = reconnected_;
        reconnected_ = Channel<Signal>::Make(1);
      }
    }
    // Closed after mu_ is released, because a woken sender calls RouteReady, which takes the same
    // mutex.
    if (old) old->Close();
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  void SetHold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool AwaitSent(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return sent_.size() >= n; });
  }
  // Polls for up to 500 times 10 ms, about 5 s, because SendOn does not notify cv_ when it merely
  // counts an attempt.
  bool AwaitAttempts(int n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (attempts_ >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Gives the tag of a status update and the task id of a task result, so one list of strings
  // shows the order across both kinds.
  std::vector<std::string> SentKeys() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [route, m] : sent_) {
      out.push_back(m.has_status_update() ? m.status_update().message()
                                          : m.task_result().task_id());
    }
    return out;
  }
  int attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<std::pair<Route, v1::WorkerMessage>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool up_[5] = {true, true, true, true, true};
  bool failing_ = false;
  bool hold_ = false;
  int attempts_ = 0;
  // Not null from the start, so a sender whose route is down waits for the signal instead of
  // failing with "route unavailable".
  std::shared_ptr<Channel<Signal>> reconnected_ = Channel<Signal>::Make(1);
  std::vector<std::pair<Route, v1::WorkerMessage>> sent_;
};

// Task, run and stage are fixed, so two updates with the same status share a coalescing key. The
// tag is not part of the key and tells them apart once sent.
v1::WorkerMessage StatusUpdateMessage(std::string status, std::string tag) {
  v1::WorkerMessage m;
  auto* u = m.mutable_status_update();
  u->set_task_id("t1");
  u->set_run_id("r1");
  u->set_stage_name("align");
  u->set_status(std::move(status));
  u->set_message(std::move(tag));
  return m;
}

v1::WorkerMessage TaskResultMessage(std::string task) {
  v1::WorkerMessage m;
  m.mutable_task_result()->set_task_id(std::move(task));
  return m;
}

OutboundItemPtr Item(const v1::WorkerMessage& m) {
  return *NewWorkerMessageOutbound(&m, ClassifyStreamRoute(m));
}

TEST(OutboundRoutes, ClassifiesEveryPayloadKind) {
  auto workdir = [](auto set) {
    v1::WorkerMessage m;
    set(m.mutable_workdir_response());
    return m;
  };
  auto job_status = [](std::string op) {
    v1::WorkerMessage m;
    m.mutable_job_status_response()->set_operation_type(std::move(op));
    return m;
  };
  v1::WorkerMessage heartbeat, log_line, ask, async, none;
  heartbeat.mutable_heartbeat();
  log_line.mutable_log_line();
  ask.mutable_ask_human_request();
  async.mutable_async_job_result();
  struct Case {
    const char* name;
    v1::WorkerMessage message;
    Route route;
    DeliveryMode mode;
  };
  // The two acceptances differ only in operation type yet take different streams, and so do the
  // two job statuses. That shows the route coming from the operation table and not from the
  // payload kind alone.
  const Case cases[] = {
      {"heartbeat", heartbeat, Route::kControl, DeliveryMode::kBestEffort},
      {"status_update", StatusUpdateMessage("running", ""), Route::kControl,
       DeliveryMode::kCoalescing},
      {"task_result", TaskResultMessage("t"), Route::kControl, DeliveryMode::kReliable},
      {"log_line", log_line, Route::kTelemetry, DeliveryMode::kBestEffort},
      {"ask_human_request", ask, Route::kInteraction, DeliveryMode::kReliable},
      {"async_job_result", async, Route::kWorkdirFile, DeliveryMode::kReliable},
      {"exec job status", job_status("exec"), Route::kWorkdir, DeliveryMode::kReliable},
      {"read_file job status", job_status("read_file"), Route::kWorkdirFile,
       DeliveryMode::kReliable},
      {"copy_file accepted", workdir([](v1::WorkdirResponse* r) {
         r->mutable_job_accepted()->set_operation_type("copy_file");
       }),
       Route::kWorkdir, DeliveryMode::kReliable},
      {"download accepted", workdir([](v1::WorkdirResponse* r) {
         r->mutable_job_accepted()->set_operation_type("download");
       }),
       Route::kWorkdirFile, DeliveryMode::kReliable},
      {"file content", workdir([](v1::WorkdirResponse* r) { r->mutable_file_content(); }),
       Route::kWorkdirFile, DeliveryMode::kReliable},
      {"file list", workdir([](v1::WorkdirResponse* r) { r->mutable_file_list(); }),
       Route::kWorkdir, DeliveryMode::kReliable},
      {"no payload", none, Route::kControl, DeliveryMode::kReliable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyStreamRoute(c.message), c.route) << c.name;
    EXPECT_EQ(ClassifyOutboundDelivery(c.message).first, c.mode) << c.name;
  }
  // 9 lies outside the enum, so it falls through every case of the switch.
  EXPECT_EQ(RouteName(static_cast<Route>(9)), "unknown");
  EXPECT_EQ(WorkerMessageTypeName(none), "unknown");
}

TEST(OutboundRoutes, StatusKeyTakesTheFirstNonBlankJobReference) {
  struct Case {
    std::map<std::string, std::string> metadata;
    std::string key;
  };
  // The cases cover no metadata, trimming, skipping blank references down to the last name, and
  // external_job_id winning over job_id when both are filled.
  const Case cases[] = {
      {{}, "t1:r1:align:running"},
      {{{"job_id", "  815  "}}, "t1:r1:align:running:815"},
      {{{"external_job_id", "   "}, {"job_id", ""}, {"hpc_quota_reservation_ref", "res-9"}},
       "t1:r1:align:running:res-9"},
      {{{"external_job_id", "ext"}, {"job_id", "815"}}, "t1:r1:align:running:ext"},
  };
  for (const Case& c : cases) {
    v1::WorkerMessage m = StatusUpdateMessage("running", "");
    for (auto& [k, v] : c.metadata) (*m.mutable_status_update()->mutable_metadata())[k] = v;
    EXPECT_EQ(StatusKey(m.status_update()), c.key);
  }
  // Four empty fields still leave their three separators, so the key of a blank update is not
  // empty and such updates coalesce.
  EXPECT_EQ(StatusKey(v1::TaskStatusUpdate()), ":::");
}

TEST(OutboundRoutes, PermanentErrorsAreTheRefusals) {
  struct Case {
    std::string text;
    bool permanent;
  };
  // The last three are failures that a reconnection or a later attempt may get past, so they must
  // not lead to a drop.
  const Case cases[] = {
      {"cannot wrap message for control stream: *worker.v1.LogLine", true},
      {"unknown stream route for message type x", true},
      {"worker message is required", true},
      {"control message is required", true},
      {"control stream disconnected", false},
      {"telemetry stream disconnected", false},
      {"context canceled", false},
  };
  for (const Case& c : cases) {
    Error err(c.text);
    EXPECT_EQ(IsPermanentOutboundError(&err), c.permanent) << c.text;
  }
  EXPECT_FALSE(IsPermanentOutboundError(nullptr));
}

TEST(OutboundRoutes, WrapRefusesPayloadsTheStreamDoesNotCarry) {
  v1::WorkerMessage log_line;
  log_line.mutable_log_line();
  auto refused = WrapControlMessage(log_line);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot wrap message for control stream: *worker.v1.LogLine");
  // The same message is accepted by the wrapper of its own stream, so the refusal above comes from
  // the stream and not from the payload.
  EXPECT_TRUE(WrapTelemetryMessage(log_line));
  EXPECT_FALSE(WrapWorkdirFileMessage(log_line));
}

TEST(RouteQueueTest, CoalescingReplacesInPlaceAndKeepsOtherStatuses) {
  RouteQueue q;
  q.Enqueue(Item(StatusUpdateMessage("running", "first")));
  q.Enqueue(Item(TaskResultMessage("other")));
  q.Enqueue(Item(StatusUpdateMessage("running", "second")));
  q.Enqueue(Item(StatusUpdateMessage("done", "third")));
  // Four items went in and three remain: the running update tagged second in the first slot, the
  // task result, then the done update, whose status gives it a key of its own.
  ASSERT_EQ(q.Size(), 3u);
  auto head = q.PeekHead();
  // The second update took the first one's place, ahead of the result.
  q.PopHead(head);
  EXPECT_EQ(q.Size(), 2u);
  // Popping an item that is no longer the head removes nothing.
  q.PopHead(head);
  EXPECT_EQ(q.Size(), 2u);
}

// The request id and the fill letter both follow from n, so a swapped or damaged answer shows.
// Letters repeat after 26, as with 0 and 26, but the ids do not.
v1::WorkerMessage WorkdirAnswer(int n, size_t bytes) {
  v1::WorkerMessage m;
  m.mutable_workdir_response()->set_request_id("r" + std::to_string(n));
  m.mutable_workdir_response()->mutable_file_content()->set_content(
      std::string(bytes, 'a' + n % 26));
  return m;
}

// A stream that takes nothing: what waits beyond the memory budget goes to
// the spool, in order, and comes back whole; once nothing refers to the
// spool any more it is emptied.
TEST(RouteQueueTest, AnswersBeyondTheMemoryBudgetWaitInTheSpool) {
  ::korvanth::testing::TempDir dir("kv_spool_");
  RouteQueue q;
  // Each answer encodes to a little over 3000 bytes, so three fit into 10000 and a fourth would
  // pass it; the other 37 of the 40 are spooled. Together they stay far below the 1 MiB spool
  // limit, so no Enqueue has to wait.
  q.SetSpool(dir.path(), 10000, 1 << 20);
  for (int i = 0; i < 40; ++i) q.Enqueue(Item(WorkdirAnswer(i, 3000)));
  EXPECT_LE(q.MemoryBytes(), 10000u);
  EXPECT_EQ(q.SpooledItems(), 37u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the spool has no name
  RecordingEnv env;
  for (int i = 0; i < 40; ++i) {
    OutboundItemPtr head = q.PeekHead();
    ASSERT_NE(head, nullptr);
    // The first three heads send their copy from memory; the later ones are read back from the
    // file and parsed, through the same call.
    ASSERT_TRUE(head->dispatch(env));
    q.PopHead(head);
  }
  const auto sent = env.sent();
  ASSERT_EQ(sent.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const auto& r = sent[i].second.workdir_response();
    EXPECT_EQ(r.request_id(), "r" + std::to_string(i));
    EXPECT_EQ(r.file_content().content(), std::string(3000, 'a' + i % 26));
  }
  EXPECT_EQ(q.MemoryBytes(), 0u);
  EXPECT_EQ(q.SpooledItems(), 0u);
}

// A full spool makes the publisher wait for room: it goes on once the head
// is taken, or gives up when its context ends.
TEST(RouteQueueTest, AFullSpoolMakesThePublisherWait) {
  ::korvanth::testing::TempDir dir("kv_spool_");
  RouteQueue q;
  // The first answer fits into the 4000 bytes of memory. The next two go to the spool and fill a
  // little over 6000 of its 8000 bytes, so a fourth has no room and must wait.
  q.SetSpool(dir.path(), 4000, 8000);
  for (int i = 0; i < 3; ++i) q.Enqueue(Item(WorkdirAnswer(i, 3000)));
  ASSERT_EQ(q.SpooledItems(), 2u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // The wait ends with the context, about 50 ms on, and the size check below confirms that the
  // refused answer was not queued.
  EXPECT_FALSE(q.Enqueue(Item(WorkdirAnswer(3, 3000)), ctx));
  stopper.join();
  EXPECT_EQ(q.Size(), 3u);
  std::thread taker([&] {
    std::this_thread::sleep_for(50ms);
    // The first pop frees memory only, and the second leaves the spool's end where it was. Room
    // appears with the third, which takes the last spooled item and empties the file.
    for (int i = 0; i < 3; ++i) q.PopHead(q.PeekHead());
  });
  EXPECT_TRUE(q.Enqueue(Item(WorkdirAnswer(4, 3000)), Context::Background()));
  taker.join();
  EXPECT_EQ(q.Size(), 1u);
  // The waiting publisher had already passed the memory check, so its answer goes to the spool
  // even though the memory budget is free again by then.
  EXPECT_EQ(q.SpooledItems(), 1u);
}

class ManagerTest : public ::testing::Test {
 protected:
  // The senders are stopped here, before any member they use is destroyed.
  void TearDown() override {
    cancel_();
    manager_.Stop();
  }
  // Declared before manager_ and so destroyed after it, as the manager requires of its
  // environment.
  RecordingEnv env_;
  OutboundManager manager_{&env_};
  std::pair<Context, CancelFunc> ctx_pair_ = WithCancel(Context::Background());
  CancelFunc cancel_ = ctx_pair_.second;
};

TEST_F(ManagerTest, TwoQueuedStatusUpdatesWithOneKeySendOnlyTheSecond) {
  // With the route down before the start, the sender cannot take the first update, so the second
  // is certain to find it still queued.
  env_.SetUp(Route::kControl, false);
  manager_.Start(ctx_pair_.first);
  ASSERT_TRUE(manager_.Publish(Item(StatusUpdateMessage("running", "first"))));
  ASSERT_TRUE(manager_.Publish(Item(StatusUpdateMessage("running", "second"))));
  ASSERT_TRUE(manager_.Publish(Item(TaskResultMessage("after"))));
  env_.SetUp(Route::kControl, true);
  ASSERT_TRUE(env_.AwaitSent(2));
  EXPECT_EQ(env_.SentKeys(), (std::vector<std::string>{"second", "after"}));
}

TEST_F(ManagerTest, ReplacementDuringSendIsSentNext) {
  env_.SetHold(true);
  manager_.Start(ctx_pair_.first);
  ASSERT_TRUE(manager_.Publish(Item(StatusUpdateMessage("running", "first"))));
  // Makes sure that the first update is already inside SendOn; otherwise the second could replace
  // it before it was sent, and only one message would arrive.
  ASSERT_TRUE(env_.AwaitAttempts(1));
  ASSERT_TRUE(manager_.Publish(Item(StatusUpdateMessage("running", "second"))));
  env_.SetHold(false);
  ASSERT_TRUE(env_.AwaitSent(2));
  // The second update replaced the head during the send, so PopHead found a different item and
  // left it to go out next.
  EXPECT_EQ(env_.SentKeys(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ManagerTest, AReliableItemFailingTransientlyStaysAtTheHeadAndGoesFirst) {
  env_.SetFailing(true);
  manager_.Start(ctx_pair_.first);
  ASSERT_TRUE(manager_.Publish(Item(TaskResultMessage("a"))));
  ASSERT_TRUE(manager_.Publish(Item(TaskResultMessage("b"))));
  ASSERT_TRUE(env_.AwaitAttempts(2));
  // Retries pause between attempts instead of spinning.
  std::this_thread::sleep_for(200ms);
  // Pauses of 50, 100 and 200 ms allow about three attempts in this time. The bound of 10 leaves
  // room for slow machines and still catches a sender that spins.
  EXPECT_LT(env_.attempts(), 10);
  // The route goes down before sends are allowed again, so the recovery runs through a
  // reconnection; the failed item must still come out ahead of the later one.
  env_.SetUp(Route::kControl, false);
  env_.SetFailing(false);
  env_.SetUp(Route::kControl, true);
  ASSERT_TRUE(env_.AwaitSent(2));
  EXPECT_EQ(env_.SentKeys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ManagerTest, APermanentRefusalIsDroppedAndTheNextItemSent) {
  manager_.Start(ctx_pair_.first);
  // Built by hand to fail with a refusal text. It keeps the default route and mode, control and
  // reliable, and so waits in the same queue as the item after it.
  auto bad = std::make_shared<OutboundItem>();
  bad->msg_type = "unknown";
  bad->dispatch = [](RouteEnvironment&) -> korvanth::Status {
    return Fail("cannot wrap message for control stream: <nil>");
  };
  ASSERT_TRUE(manager_.Publish(bad));
  ASSERT_TRUE(manager_.Publish(Item(TaskResultMessage("next"))));
  ASSERT_TRUE(env_.AwaitSent(1));
  EXPECT_EQ(env_.SentKeys(), (std::vector<std::string>{"next"}));
}

TEST_F(ManagerTest, PublishBeforeStartSendsAtOnceAndAfterTheEndFails) {
  // Before Start there is no queue in between, so the error of the send itself reaches the
  // publisher.
  env_.SetFailing(true);
  auto before = manager_.Publish(Item(TaskResultMessage("x")));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "control stream disconnected");
  env_.SetFailing(false);
  manager_.Start(ctx_pair_.first);
  manager_.Start(ctx_pair_.first);  // a second start adds no senders
  // Cancelling the parent also ends the context that Start derived from it, so Publish refuses the
  // item instead of queueing it where it might never be sent.
  cancel_();
  auto after = manager_.Publish(Item(TaskResultMessage("y")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "outbound manager stopped: context canceled");
  EXPECT_EQ(manager_.queue(Route::kControl).Size(), 0u);
}

TEST_F(ManagerTest, BestEffortWhileTheRouteIsDownIsDroppedWithSuccess) {
  env_.SetUp(Route::kControl, false);
  manager_.Start(ctx_pair_.first);
  v1::WorkerMessage hb;
  hb.mutable_heartbeat();
  EXPECT_TRUE(manager_.Publish(Item(hb)));
  // No attempt and an empty queue together show that the heartbeat was dropped and is not merely
  // waiting for the route to return.
  EXPECT_EQ(env_.attempts(), 0);
  EXPECT_EQ(manager_.queue(Route::kControl).Size(), 0u);
}

}  // namespace
}  // namespace korvanth::worker::conn

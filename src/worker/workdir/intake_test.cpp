/*
 * Drives Intake through Dispatch and checks its replies: immediate refusals, the per-user read and
 * write queues, deadlines that pass while a request waits, and the removal of idle queue sets.
 * Harness replaces the synchronous call with one that blocks until Release, so a test can fill
 * workers and queues and count what runs. RealRoads keeps a service over its own directory and
 * lets a test choose the synchronous call. Both store replies under a mutex and wake the waiting
 * test through a condition variable, so a test that reads the stored replies directly has to hold
 * that mutex.
 */
#include "worker/workdir/intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::workdir {
namespace {

using namespace std::chrono_literals;

// Collects replies, and holds synchronous requests until released.
class Harness {
 public:
  explicit Harness(std::string mode = "logical_multi_user", bool single = false) {
    auto c = std::make_shared<config::Config>();
    c->workdir.mode = std::move(mode);
    c->worker.single_user_mode = single;
    c->workdir.base = dir_.Sub("data");
    Service::Options so;
    so.config = c;
    so.logger = log_;
    service_ = std::make_unique<Service>(std::move(so));
    Intake::Options io;
    io.service = service_.get();
    io.logger = log_;
    io.reply = [this](int route, pb::WorkdirResponse r) {
      std::lock_guard lock(mu_);
      replies_.emplace_back(route, std::move(r));
      cv_.notify_all();
    };
    io.sync = [this](pb::WorkdirRequest& r) {
      // Requests without a user are answered inline by the real road.
      if (r.user_id().find_first_not_of(' ') == std::string::npos) return service_->HandleSync(r);
      // The wait gives up mu_, so several workers can be held here at once while replies still
      // come in. Once Release has set the flag it stays set, and later requests pass straight
      // through.
      std::unique_lock lock(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      --running_;
      pb::WorkdirResponse ok;
      ok.set_request_id(r.request_id());
      ok.set_success(true);
      return ok;
    };
    intake_ = std::make_unique<Intake>(std::move(io));
  }
  // Held workers are let go first, then the intake is destroyed explicitly. Left to the reverse
  // order of declaration, mu_, cv_ and replies_ would be gone before intake_, whose callbacks use
  // them.
  ~Harness() {
    Release();
    intake_.reset();
  }

  static Intake::Request Req(std::string id, std::string user,
                             const std::function<void(pb::WorkdirRequest&)>& set) {
    auto r = std::make_shared<pb::WorkdirRequest>();
    r->set_request_id(std::move(id));
    r->set_user_id(std::move(user));
    set(*r);
    return r;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits for exactly `n` held requests, not at least `n`. A false for n + 1 after a true for n
  // shows that one more did not start in that time.
  bool WaitRunning(int n, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return running_ == n; });
  }
  // The reply to `id`, waiting for it.
  std::optional<std::pair<int, pb::WorkdirResponse>> ReplyTo(const std::string& id,
                                                             std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mu_);
    std::optional<std::pair<int, pb::WorkdirResponse>> found;
    // Replies are copied, not removed, so the same id can be asked for twice. On timeout `found`
    // stays empty.
    cv_.wait_for(lock, wait, [&] {
      for (auto& r : replies_) {
        if (r.second.request_id() == id) found = r;
      }
      return found.has_value();
    });
    return found;
  }

  korvanth::testing::TempDir dir_{"kv_intake_"};
  std::shared_ptr<korvanth::testing::RecordingLogger> log_ =
      korvanth::testing::RecordingLogger::New();
  std::unique_ptr<Service> service_;
  std::unique_ptr<Intake> intake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, pb::WorkdirResponse>> replies_;
  int running_ = 0;
  bool released_ = false;
};

// The harness stays unreleased while the cases run, so a request that wrongly reached a worker
// would be held and give no reply within 2 s. The blank user is the exception, as the harness
// passes it on to the service.
TEST(IntakeTest, RefusalsBeforeAnyQueue) {
  Harness h;
  struct Case {
    std::string id, user;
    std::function<void(pb::WorkdirRequest&)> set;
    std::string error;
    pb::WorkdirErrorCode code;
  };
  const auto recursive = [](std::string path) {
    return [path](pb::WorkdirRequest& r) {
      r.mutable_list_files()->set_relative_path(path);
      r.mutable_list_files()->set_recursive(true);
    };
  };
  const std::string root_text =
      "recursive listing of the workspace root is not allowed; select a project subdirectory";
  // A negative deadline counts as passed, like one 1 ms ago. The five listing paths are different
  // spellings of the root; "a/.." comes back to it once its parts are resolved.
  const Case cases[] = {
      {"e1", "u",
       [](auto& r) {
         r.mutable_stat();
         r.set_deadline_unix_ms(-5);
       },
       "workdir request expired before execution", pb::WORKDIR_ERROR_CODE_EXPIRED},
      {"e2", "u",
       [](auto& r) {
         r.mutable_stat();
         r.set_deadline_unix_ms(Time::NowUTC().UnixMilli() - 1);
       },
       "workdir request expired before execution", pb::WORKDIR_ERROR_CODE_EXPIRED},
      {"r1", "u", recursive(""), root_text, pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN},
      {"r2", "u", recursive("."), root_text, pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN},
      {"r3", "u", recursive("/"), root_text, pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN},
      {"r4", "u", recursive(" workdir://./ "), root_text,
       pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN},
      {"r5", "u", recursive("a/.."), root_text, pb::WORKDIR_ERROR_CODE_RECURSIVE_ROOT_FORBIDDEN},
      {"u1", "   ", [](auto& r) { r.mutable_mkdir(); }, "user_id is required",
       pb::WORKDIR_ERROR_CODE_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    h.intake_->Dispatch(3, Harness::Req(c.id, c.user, c.set));
    auto reply = h.ReplyTo(c.id, 2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first, 3);
    EXPECT_FALSE(reply->second.success());
    EXPECT_EQ(reply->second.error(), c.error);
    EXPECT_EQ(reply->second.error_code(), c.code);
  }
  EXPECT_EQ(h.intake_->QueueSets(), 0u);
  // A blank request id with a blank user: resolution names the request id.
  h.Release();
  Intake::Options io;
  Service::Options so;
  Service real(std::move(so));
  std::vector<pb::WorkdirResponse> got;
  io.service = &real;
  io.reply = [&](int, pb::WorkdirResponse r) { got.push_back(std::move(r)); };
  {
    // No `sync` is set here, so the service itself answers. The inner scope destroys the intake
    // before `got` is read.
    Intake inline_intake(std::move(io));
    inline_intake.Dispatch(2, Harness::Req(" ", " ", [](auto& r) { r.mutable_mkdir(); }));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error(), "request_id is required");
}

// Fills the read side of one user: kReadWorkers requests held in the workers, then
// kReadQueueCapacity waiting behind them. The next read is refused, while a write still finds a
// worker.
TEST(IntakeTest, FullReadQueueRefusesReadsButTakesWrites) {
  Harness h;
  auto read = [](auto& r) { r.mutable_read_file()->set_relative_path("f"); };
  for (int i = 0; i < kReadWorkers; ++i)
    h.intake_->Dispatch(2, Harness::Req("run" + std::to_string(i), "u1", read));
  // The workers must have taken the first batch before the queue is filled. Otherwise some of it
  // could still occupy queue places, and a "q" request would be refused before "over" is sent.
  ASSERT_TRUE(h.WaitRunning(kReadWorkers));
  for (size_t i = 0; i < kReadQueueCapacity; ++i) {
    // The padded ids " u1" and "u1 " must land in the queue set of "u1"; the check for a single
    // set below depends on it.
    h.intake_->Dispatch(2, Harness::Req("q" + std::to_string(i), " u1", read));
  }
  h.intake_->Dispatch(3, Harness::Req("over", "u1 ", read));
  auto over = h.ReplyTo("over", 2s);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->first, 3);
  EXPECT_EQ(over->second.error(), "workdir read queue full, too many concurrent requests");
  EXPECT_EQ(over->second.error_code(), pb::WORKDIR_ERROR_CODE_QUEUE_FULL);

  // The write queue of the same user still takes a request, and it runs.
  h.intake_->Dispatch(2, Harness::Req("w", "u1", [](auto& r) { r.mutable_mkdir(); }));
  ASSERT_TRUE(h.WaitRunning(kReadWorkers + 1));
  EXPECT_FALSE(h.ReplyTo("w", 100ms).has_value());
  EXPECT_EQ(h.intake_->QueueSets(), 1u);
  h.Release();
  for (size_t i = 0; i < kReadQueueCapacity; ++i) {
    auto r = h.ReplyTo("q" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_TRUE(r->second.success());
  }
  EXPECT_TRUE(h.ReplyTo("w").has_value());
}

// Sends one request more than there are read workers, each from a different user. With eight
// workers the ids run from s0 to s8; a queue set per user would let all nine run at once.
TEST(IntakeTest, SingleUserModeSharesOneQueueSet) {
  Harness h("current_user");
  auto read = [](auto& r) { r.mutable_stat(); };
  for (int i = 0; i <= kReadWorkers; ++i) {
    h.intake_->Dispatch(2, Harness::Req("s" + std::to_string(i), "user" + std::to_string(i), read));
  }
  ASSERT_TRUE(h.WaitRunning(kReadWorkers));
  // The ninth waits, whoever sent it.
  EXPECT_FALSE(h.WaitRunning(kReadWorkers + 1, 300ms));
  EXPECT_EQ(h.intake_->QueueSets(), 1u);
  h.Release();
  // The literal s8 fits a kReadWorkers of 8 and has to change with it.
  EXPECT_TRUE(h.ReplyTo("s8").has_value());
}

// The deadline of "late" is 100 ms ahead, so it is not refused on arrival, and the 200 ms sleep
// carries it past while the workers are taken. The harness would answer with success, so an
// expired reply shows that the deadline is checked again before the synchronous call.
TEST(IntakeTest, ExpiresWhileWaitingInItsQueue) {
  Harness h;
  auto read = [](auto& r) { r.mutable_stat(); };
  for (int i = 0; i < kReadWorkers; ++i)
    h.intake_->Dispatch(2, Harness::Req("b" + std::to_string(i), "u", read));
  ASSERT_TRUE(h.WaitRunning(kReadWorkers));
  h.intake_->Dispatch(3, Harness::Req("late", "u", [](auto& r) {
                        r.mutable_stat();
                        r.set_deadline_unix_ms(Time::NowUTC().Add(100ms).UnixMilli());
                      }));
  std::this_thread::sleep_for(200ms);
  h.Release();
  auto late = h.ReplyTo("late");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->first, 3);
  EXPECT_EQ(late->second.error_code(), pb::WORKDIR_ERROR_CODE_EXPIRED);
  EXPECT_EQ(late->second.error(), "workdir request expired before execution");
}

// A service over a data root of its own, and the replies of an intake over
// it: the ground of the tests that take the real roads.
struct RealRoads {
  // `dir` is declared before `service` and so is built first; the service's options take their
  // path from it.
  explicit RealRoads(const char* prefix) : dir(prefix), service(OptionsFor(dir)) {}
  static Service::Options OptionsFor(korvanth::testing::TempDir& dir) {
    auto c = std::make_shared<config::Config>();
    c->workdir.base = dir.Sub("data");
    Service::Options so;
    so.config = c;
    return so;
  }
  // A successful answer, for a synchronous road that does nothing.
  static pb::WorkdirResponse Success(const pb::WorkdirRequest& r) {
    pb::WorkdirResponse ok;
    ok.set_request_id(r.request_id());
    ok.set_success(true);
    return ok;
  }
  // The callback keeps `this`, so an intake built from these options must be destroyed before the
  // fixture. The tests declare it after `roads`, which gives that order.
  Intake::Options IntakeOptions() {
    Intake::Options io;
    io.service = &service;
    io.reply = [this](int, pb::WorkdirResponse r) {
      std::lock_guard lock(mu);
      replies.push_back(std::move(r));
      cv.notify_all();
    };
    return io;
  }
  // Waits until `n` replies have come.
  bool WaitForReplies(size_t n, std::chrono::milliseconds timeout) {
    // Earlier replies count too, and the number must match exactly: a test that waits for its
    // third reply passes 3. The caller must not hold `mu`, which is locked here.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return replies.size() == n; });
  }

  korvanth::testing::TempDir dir;
  Service service;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pb::WorkdirResponse> replies;
};

TEST(IntakeTest, RealSynchronousRoad) {
  RealRoads roads("kv_intake_real_");
  Intake::Options io = roads.IntakeOptions();
  Intake intake(std::move(io));
  auto mkdir = std::make_shared<pb::WorkdirRequest>();
  mkdir->set_request_id("m");
  mkdir->set_user_id("u1");
  mkdir->mutable_mkdir()->set_relative_path("made");
  intake.Dispatch(2, mkdir);
  // Dispatch writes a deadline into the shared request when none was set.
  EXPECT_NE(mkdir->deadline_unix_ms(), 0);
  ASSERT_TRUE(roads.WaitForReplies(1, 10s));
  std::lock_guard lock(roads.mu);
  EXPECT_TRUE(roads.replies[0].success()) << roads.replies[0].error();
  EXPECT_TRUE(std::filesystem::is_directory(roads.dir.Sub("data/users/u1/made")));
}

// A bound of 4 sets and a linger of 50 ms make both the refusal and the removal quick to see.
// `hold` is guarded by the fixture's mutex, and one condition variable serves the held requests as
// well as the waits for replies.
TEST(IntakeTest, IdleQueueSetsGoAndTheirNumberIsBounded) {
  RealRoads roads("kv_intake_reap_");
  auto& mu = roads.mu;
  auto& cv = roads.cv;
  auto& replies = roads.replies;
  bool hold = true;
  Intake::Options io = roads.IntakeOptions();
  io.linger = 50ms;
  io.max_queue_sets = 4;
  io.sync = [&](pb::WorkdirRequest& r) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold; });
    return RealRoads::Success(r);
  };
  Intake intake(std::move(io));
  auto stat = [](auto& r) { r.mutable_stat(); };
  // Four users hold a set each; a fifth is refused until one goes idle.
  for (int i = 0; i < 4; ++i) {
    intake.Dispatch(2, Harness::Req("h" + std::to_string(i), "u" + std::to_string(i), stat));
  }
  EXPECT_EQ(intake.QueueSets(), 4u);
  EXPECT_EQ(intake.Workers(), 4u);  // one per request in flight, not twelve per user
  intake.Dispatch(2, Harness::Req("over", "u9", stat));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].request_id(), "over");
    EXPECT_EQ(replies[0].error_code(), pb::WORKDIR_ERROR_CODE_QUEUE_FULL);
    EXPECT_EQ(replies[0].error(), "workdir queues exhausted, too many users with pending requests");
    hold = false;
    cv.notify_all();
    // The wait gives up the mutex, which the held requests need to finish. One refusal and 4
    // answers make 5.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return replies.size() == 5; }));
  }
  // Many more users, one after another: idle sets and their workers go.
  for (int i = 0; i < 200; ++i) {
    intake.Dispatch(2, Harness::Req("m" + std::to_string(i), "many" + std::to_string(i), stat));
    // The pause after i = 3, 7, 11 and so on is longer than the linger, so no more than four new
    // users, which is the bound, arrive between two pauses.
    if (i % 4 == 3) std::this_thread::sleep_for(60ms);
  }
  for (int i = 0; i < 100 && (intake.QueueSets() > 0 || intake.Workers() > 0); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(intake.QueueSets(), 0u);
  EXPECT_EQ(intake.Workers(), 0u);
  std::lock_guard lock(mu);
  // One refusal, 4 held requests and 200 later ones make 205, a reply for each request.
  EXPECT_EQ(replies.size(), 205u);
}

// Users whose requests are all answered hold no room while their workers
// linger: a new user is served at once, and the idle sets go without
// waiting out their linger.
TEST(IntakeTest, AnsweredUsersLeaveRoomForNewOnes) {
  RealRoads roads("kv_intake_room_");
  Intake::Options io = roads.IntakeOptions();
  // Far longer than the test runs, so a set that goes here cannot have waited out its linger.
  io.linger = 60s;
  io.max_queue_sets = 2;
  io.sync = [](pb::WorkdirRequest& r) { return RealRoads::Success(r); };
  Intake intake(std::move(io));
  auto stat = [](auto& r) { r.mutable_stat(); };
  intake.Dispatch(2, Harness::Req("a", "u0", stat));
  intake.Dispatch(2, Harness::Req("b", "u1", stat));
  ASSERT_TRUE(roads.WaitForReplies(2, 5s));
  // A worker goes idle just after it has sent its reply.
  std::this_thread::sleep_for(200ms);
  intake.Dispatch(2, Harness::Req("c", "u2", stat));
  ASSERT_TRUE(roads.WaitForReplies(3, 5s));
  // Polls for about 5 s at most (250 rounds of 20 ms), well below the 60 s linger.
  for (int i = 0; i < 250 && intake.QueueSets() > 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(intake.QueueSets(), 1u);
  EXPECT_EQ(intake.Workers(), 1u);
  std::lock_guard lock(roads.mu);
  for (const auto& r : roads.replies) {
    EXPECT_TRUE(r.success()) << r.request_id() << ": " << r.error();
  }
}

}  // namespace
}  // namespace korvanth::worker::workdir

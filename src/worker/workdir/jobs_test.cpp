/*
 * Exercises asynchronous work-directory jobs from request encoding to the stored outcome. The
 * first tests call the encoding, classification and merge helpers directly; the fixture tests then
 * accept requests on a real AsyncJobs over a file store in a temporary directory. Most of these
 * swap the operation for a gate that holds jobs, so a test can look at the queue while threads are
 * busy and then open the gate or cancel. Replies arrive through callbacks into lists under a
 * mutex, while progress is read by polling the stored record. A test must wait for a job to reach
 * the gate before it counts what is queued.
 */
#include "worker/workdir/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/recording_logger.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/json.h"

namespace korvanth::worker::workdir {
namespace {

using namespace std::chrono_literals;

// A request's text is kept as sent, so the parameters of a job accepted in
// this process may hold bytes that are not UTF-8: rebuilding its request
// turns them into U+FFFD rather than throwing out of the job.
TEST(JobParamsTest, TextThatIsNotUTF8Rebuilds) {
  pb::WorkdirRequest req;
  // 0xDA opens a two-byte UTF-8 sequence, but the dot after it cannot continue one, so this single
  // byte is what becomes one replacement character.
  req.mutable_download()->set_relative_path("d/\xda.bin");
  JobRecord record;
  record.operation_type = "download";
  record.params = EncodeOperationParams(req);
  pb::WorkdirRequest rebuilt;
  EXPECT_NO_THROW(rebuilt = RebuildRequest(record));
  EXPECT_EQ(rebuilt.download().relative_path(), "d/\xef\xbf\xbd.bin");
}

// Each case is checked in both directions: the encoded text must match exactly, field order
// included, and the rebuilt request must encode to the same text again.
TEST(JobParamsTest, EncodesSetFieldsByWireName) {
  struct Case {
    std::string name;
    std::function<void(pb::WorkdirRequest&)> set;
    std::string want;
  };
  // The last two cases keep apart an operation that is chosen but has no fields set, which gives
  // an empty object, and no operation at all, which gives null.
  const Case cases[] = {
      {"exec",
       [](pb::WorkdirRequest& r) {
         r.mutable_exec()->set_executable("python3");
         r.mutable_exec()->add_args("-c");
         r.mutable_exec()->add_args("print(1)");
         r.mutable_exec()->set_timeout_seconds(5);
       },
       R"j({"executable":"python3","args":["-c","print(1)"],"timeout_seconds":5})j"},
      {"copy with empty fields left out",
       [](pb::WorkdirRequest& r) {
         r.mutable_copy_file()->set_source_relative_path("a.csv");
         r.mutable_copy_file()->set_destination_relative_path("b.csv");
       },
       R"({"source_relative_path":"a.csv","destination_relative_path":"b.csv"})"},
      {"write bytes in base64",
       [](pb::WorkdirRequest& r) {
         r.mutable_write_file()->set_relative_path("x");
         // Two bytes fill two thirds of a base64 group, so "hi" becomes three characters and one
         // padding sign, aGk=.
         r.mutable_write_file()->set_content("hi");
       },
       R"({"relative_path":"x","content":"aGk="})"},
      {"empty operation", [](pb::WorkdirRequest& r) { r.mutable_archive(); }, "{}"},
      {"no operation", [](pb::WorkdirRequest&) {}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::WorkdirRequest req;
    c.set(req);
    EXPECT_EQ(EncodeJSON(EncodeOperationParams(req)), c.want);

    // What is stored rebuilds the same operation.
    JobRecord rec;
    // The parameters do not say which operation they belong to ("{}" could be several), so the
    // record needs the operation's name beside them for the rebuild.
    rec.operation_type = OperationName(req);
    rec.params = EncodeOperationParams(req);
    pb::WorkdirRequest back = RebuildRequest(rec);
    // Compared separately because two different operations with equal field names and values would
    // encode to the same JSON.
    EXPECT_EQ(back.operation_case(), req.operation_case());
    EXPECT_EQ(EncodeJSON(EncodeOperationParams(back)), c.want);
  }
}

// Covers which source decides the outcome: the state of the context first, then the operation's
// error, then the response.
TEST(JobOutcomeTest, Classifies) {
  auto [live, live_cancel] = WithCancel(Context());
  auto [canceled, cancel] = WithCancel(Context());
  cancel();
  // A zero timeout expires by itself; waiting for it here makes sure the deadline case sees a
  // finished context rather than racing with the timer.
  auto [late, late_cancel] = WithTimeout(Context(), 0ms);
  late.WaitDone();
  pb::WorkdirResponse ok, bad, slow;
  ok.set_success(true);
  bad.set_error("exit status 3");
  // The capitals differ from those in the operation error below, so both cases together show that
  // the search for "timed out" ignores case.
  slow.set_error("command Timed Out after 5s");
  const Error op("copy: disk full");
  const Error op_slow("read Timed out");
  struct Case {
    std::string name;
    const Context* ctx;
    const Error* err;
    const pb::WorkdirResponse* resp;
    JobOutcome want;
  };
  // A canceled or expired context outweighs even a successful response. For the error text of a
  // canceled job the response comes before the operation error: with both set, "exit status 3" is
  // kept and "copy: disk full" is dropped. An expired context without any error text gives "job
  // timed out".
  const Case cases[] = {
      {"success", &live, nullptr, &ok, {"succeeded", ""}},
      {"unsuccessful response", &live, nullptr, &bad, {"failed", "exit status 3"}},
      {"timed out in the response", &live, nullptr, &slow, {"timed_out", slow.error()}},
      {"operation error", &live, &op, &ok, {"failed", "copy: disk full"}},
      {"operation timed out", &live, &op_slow, &ok, {"timed_out", "read Timed out"}},
      {"no response", &live, nullptr, nullptr, {"failed", ""}},
      {"canceled without text",
       &canceled,
       nullptr,
       &ok,
       {"canceled", "job canceled: context canceled"}},
      {"canceled keeps the response's error", &canceled, &op, &bad, {"canceled", "exit status 3"}},
      {"deadline", &late, nullptr, &ok, {"timed_out", "job timed out"}},
  };
  for (const Case& c : cases) {
    JobOutcome got = ClassifyJobOutcome(*c.ctx, c.err, c.resp);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.error, c.want.error) << c.name;
  }
  live_cancel();
  late_cancel();
}

// The stored record was marked lost at 100 while the job finished at 200. Status, error and
// completion time stay those of the first terminal writer, but the phase still comes from the
// final record.
TEST(JobMergeTest, KeepsATerminalStatusWrittenMeanwhile) {
  JobRecord final_record;
  final_record.status = "succeeded";
  final_record.phase = "completed";
  final_record.completed_at = Time::FromUnix(200);
  JobRecord stored;
  stored.status = "lost";
  stored.error = "worker restarted, job lost";
  stored.completed_at = Time::FromUnix(100);
  MergeJobRecordPreservingTerminalState(stored, final_record);
  EXPECT_EQ(stored.status, "lost");
  EXPECT_EQ(stored.error, "worker restarted, job lost");
  EXPECT_EQ(stored.completed_at, Time::FromUnix(100));
  EXPECT_EQ(stored.phase, "completed");

  JobRecord running;
  running.status = "running";
  // A requested cancel shows in the phase alone and the status is still "running", so it is not
  // terminal and the final record wins in full.
  running.phase = "cancel_requested";
  MergeJobRecordPreservingTerminalState(running, final_record);
  EXPECT_EQ(running.status, "succeeded");
  EXPECT_EQ(running.phase, "completed");
}

// A job runner the test holds until it lets go or the job is cancelled.
class Gate {
 public:
  // Counts the caller as running, then blocks until the gate opens or the context ends. Both gates
  // of the fixture use it, so a canceled archive would report the "exec" prefix too.
  Status Run(const Context& ctx, pb::WorkdirResponse& resp) {
    {
      std::unique_lock lock(mu_);
      ++running_;
      // The peak is kept under the same lock as the count, so a pool that went over its limit even
      // briefly is still caught afterwards.
      max_running_ = std::max(max_running_, running_);
      cv_.notify_all();
    }
    // Cancelling a context does not signal this condition variable, so the wait wakes every 5 ms
    // to look at the context; without that a canceled job would hang until the gate opens.
    std::unique_lock lock(mu_);
    while (!open_ && !ctx.IsDone()) cv_.wait_for(lock, 5ms);
    --running_;
    // Checked after the loop whatever ended it, so a job that is both released and canceled counts
    // as canceled. The wrapped text becomes the record's error, "exec: context canceled".
    if (ctx.IsDone()) return Fail(Error::Wrap("exec", *ctx.Err()));
    resp.set_success(true);
    resp.mutable_exec_result()->set_stdout("done\n");
    return {};
  }
  // The gate stays open from here on: jobs that start later pass straight through, which lets a
  // test open it before accepting anything.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits up to ten seconds for exactly n jobs inside the gate. Use it while the gate is closed,
  // since with an open gate the count may reach n and fall again unseen.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ == n; });
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, max_running_ = 0;
  bool open_ = false;
};

// The AsyncJobs of a test is a local of the test body, so it is destroyed, and its threads joined,
// before the store, service and gates here go. A failed assertion with the gate still closed does
// not hang: the destructor cancels the jobs and the gate notices.
class AsyncJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<config::Config>();
    c->workdir.mode = "logical_multi_user";
    c->workdir.base = dir_.Sub("data");
    Service::Options so;
    so.config = c;
    so.logger = log_;
    service_ = std::make_unique<Service>(std::move(so));
    auto store = FileJobStore::New(dir_.Sub("state"), log_);
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // store.
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }

  // Without a store the option stays null and requests are refused. Without the gate, run and
  // archive stay empty and the service's real operations run. The callbacks capture the fixture,
  // so the result must not outlive it.
  std::unique_ptr<AsyncJobs> Make(int threads, bool with_store = true, bool gated = true) {
    AsyncJobs::Options o;
    o.service = service_.get();
    o.store = with_store ? store_.get() : nullptr;
    o.threads = threads;
    o.logger = log_;
    o.reply = [this](int, pb::WorkdirResponse r) {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(r));
    };
    o.status_reply = [this](int, pb::JobStatusResponse r) {
      std::lock_guard lock(mu_);
      statuses_.push_back(std::move(r));
    };
    // Commands and archives get separate gates, so a test can let one kind finish while the other
    // is still held.
    if (gated) {
      o.run = [this](const Context& ctx, const ResolvedWorkdir&, const pb::WorkdirRequest&,
                     pb::WorkdirResponse& resp) { return gate_.Run(ctx, resp); };
      o.archive = [this](const Context& ctx, JobRecord&, const ResolvedWorkdir&,
                         pb::WorkdirResponse& resp) { return archive_gate_.Run(ctx, resp); };
    }
    return std::make_unique<AsyncJobs>(std::move(o));
  }

  static AsyncJobs::Request Exec(std::string id, std::string user = "u1") {
    auto r = std::make_shared<pb::WorkdirRequest>();
    r->set_request_id(std::move(id));
    r->set_user_id(std::move(user));
    r->mutable_exec()->set_command("true");
    return r;
  }
  static AsyncJobs::Request Archive(std::string id, std::string user, std::string path) {
    auto r = std::make_shared<pb::WorkdirRequest>();
    r->set_request_id(std::move(id));
    r->set_user_id(std::move(user));
    r->mutable_archive()->set_relative_path(std::move(path));
    return r;
  }
  // The request id of a copy serves as its job id. The deadline lies a minute ahead so that
  // acceptance does not refuse it as expired; tests about deadlines overwrite it.
  static AsyncJobs::Request Copy(std::string id, std::string user, std::string dest) {
    auto r = std::make_shared<pb::WorkdirRequest>();
    r->set_request_id(std::move(id));
    r->set_user_id(std::move(user));
    r->set_deadline_unix_ms(Time::Now().UnixMilli() + 60000);
    r->mutable_copy_file()->set_source_relative_path("a");
    r->mutable_copy_file()->set_destination_relative_path(std::move(dest));
    return r;
  }
  // Gives the answer to the latest Accept, which has been delivered by the time Accept returns.
  // Before any answer it gives an empty response, which reads as unsuccessful with no error text.
  pb::WorkdirResponse LastReply() {
    std::lock_guard lock(mu_);
    return replies_.empty() ? pb::WorkdirResponse() : replies_.back();
  }
  pb::JobStatusResponse Query(AsyncJobs& jobs, const std::string& id, const std::string& user) {
    pb::JobStatusQuery q;
    q.set_job_id(id);
    q.set_user_id(user);
    jobs.StatusQuery(7, q);
    std::lock_guard lock(mu_);
    // Relies on StatusQuery calling the status callback before it returns; otherwise the list
    // could be empty or its last entry belong to an earlier query.
    return statuses_.back();
  }
  // Waits until the stored status of `id` is `status`.
  bool WaitStatus(const std::string& id, const std::string& status) {
    // Polls 2000 times at 5 ms, about ten seconds, and treats a record that cannot be read as not
    // there yet. A passing status such as "running" is caught reliably only while the gate holds
    // the job.
    for (int i = 0; i < 2000; ++i) {
      auto r = store_->Get(id);
      if (r && r->status == status) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ::korvanth::testing::TempDir dir_;
  std::shared_ptr<::korvanth::testing::RecordingLogger> log_ =
      ::korvanth::testing::RecordingLogger::New();
  std::unique_ptr<Service> service_;
  std::unique_ptr<FileJobStore> store_;
  Gate gate_, archive_gate_;
  // Guards the two reply lists below, which the callbacks fill and the test thread reads.
  std::mutex mu_;
  std::vector<pb::WorkdirResponse> replies_;
  std::vector<pb::JobStatusResponse> statuses_;
};

TEST_F(AsyncJobsTest, AFloodQueuesOnTheBoundedPool) {
  auto jobs = Make(2);
  std::vector<std::string> ids;
  // Three users, so the pool's fair share does not hold any of them back.
  for (int i = 0; i < 6; ++i) {
    jobs->Accept(1, Exec("r" + std::to_string(i), "u" + std::to_string(i % 3 + 1)));
    pb::WorkdirResponse r = LastReply();
    ASSERT_TRUE(r.success()) << r.error();
    EXPECT_EQ(r.job_accepted().operation_type(), "exec");
    EXPECT_EQ(r.job_accepted().job_id().size(), 36u);
    ids.push_back(r.job_accepted().job_id());
  }
  ASSERT_TRUE(gate_.WaitRunning(2));
  // Gives a wrongly started third job time to enter the gate; the recorded peak would then show 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate_.MaxRunning(), 2);
  int queued = 0;
  // Of the six accepted jobs two are held in the gate, so four records must still say "queued",
  // while all six count as active.
  for (const auto& id : ids) queued += store_->Get(id)->status == "queued";
  EXPECT_EQ(queued, 4);
  EXPECT_EQ(jobs->Active(), 6u);

  gate_.Open();
  for (const auto& id : ids) ASSERT_TRUE(WaitStatus(id, "succeeded")) << id;
  // The spaces around the user id do not stop it from matching the owner u1.
  pb::JobStatusResponse s = Query(*jobs, ids[0], " u1 ");
  EXPECT_TRUE(s.success());
  EXPECT_EQ(s.exec_result().stdout(), "done\n");
  EXPECT_EQ(gate_.MaxRunning(), 2);
}

TEST_F(AsyncJobsTest, OwnerCancelsAndOthersSeeNothing) {
  auto jobs = Make(1);
  jobs->Accept(1, Exec("r1"));
  const std::string running = LastReply().job_accepted().job_id();
  jobs->Accept(1, Exec("r2"));
  const std::string waiting = LastReply().job_accepted().job_id();
  ASSERT_TRUE(gate_.WaitRunning(1));
  // Reaching the gate is seen in memory, but the queries below read the stored record, so wait for
  // that as well.
  ASSERT_TRUE(WaitStatus(running, "running"));

  // An empty user and a stranger get the same answer as for a job that does not exist, so the
  // reply does not reveal that the id is in use.
  for (const std::string user : {"", "u2"}) {
    pb::JobStatusResponse s = Query(*jobs, running, user);
    EXPECT_EQ(s.status(), "not_found");
    EXPECT_EQ(s.error(), "job " + running + " not found");
    jobs->Cancel(running, user);  // finds nothing
  }
  EXPECT_EQ(Query(*jobs, running, "u1").status(), "running");

  // The waiting job is canceled first. In the other order the freed thread could pick it up, and
  // it would end with the gate's error instead of "job canceled".
  jobs->Cancel(waiting, "u1");
  jobs->Cancel(running, "u1");
  ASSERT_TRUE(WaitStatus(running, "canceled"));
  ASSERT_TRUE(WaitStatus(waiting, "canceled"));
  // The two texts tell the paths apart: a running job reports the error of its own operation, one
  // that had not started gets the fixed text.
  EXPECT_EQ(store_->Get(running)->error, "exec: context canceled");
  EXPECT_EQ(store_->Get(waiting)->error, "job canceled");
  EXPECT_EQ(Query(*jobs, "nope", "u1").error(), "job nope not found");
}

TEST_F(AsyncJobsTest, ARestartMarksUnfinishedJobsLost) {
  // What a process that died left behind.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"j-queued", "queued"}, {"j-running", "running"}, {"j-done", "succeeded"}}) {
    JobRecord r;
    r.id = id;
    r.user_id = "u1";
    r.operation_type = "exec";
    r.status = status;
    ASSERT_TRUE(store_->Create(r));
  }
  auto next = Make(1);
  // Of the three records only the queued and the running one are unfinished, so two are marked.
  EXPECT_EQ(next->Recover(), 2u);
  for (const std::string id : {"j-queued", "j-running"}) {
    pb::JobStatusResponse s = Query(*next, id, "u1");
    EXPECT_EQ(s.status(), "lost") << id;
    EXPECT_EQ(s.error(), "worker restarted, job lost") << id;
    EXPECT_TRUE(store_->Get(id)->completed_at) << id;
  }
  EXPECT_EQ(Query(*next, "j-done", "u1").status(), "succeeded");
  // "lost" is itself a finished status, so a second pass finds nothing to mark.
  EXPECT_EQ(next->Recover(), 0u);
}

// A record is the job its file names. One whose id field names another job
// (a copied or hand-edited file) is still marked lost by a restart, and the
// job it names is left as it was.
TEST_F(AsyncJobsTest, ARestartMarksTheJobOfTheFileLost) {
  JobRecord done;
  done.id = "j-done";
  done.user_id = "u1";
  done.operation_type = "exec";
  done.status = "succeeded";
  ASSERT_TRUE(store_->Create(done));
  JobRecord stray = done;
  stray.status = "queued";
  // Written straight to the file because the record's id field still says "j-done". The temporary
  // stream closes at the end of this statement, so the content is on disk before the next read.
  std::ofstream(store_->JobPath("j-stray"), std::ios::binary) << EncodeJobRecord(stray);

  // Reading takes the id from the file name and not from the field. If Recover went by the field,
  // it would mark j-done lost and leave the stray queued.
  EXPECT_EQ(store_->Get("j-stray")->id, "j-stray");
  auto next = Make(1);
  EXPECT_EQ(next->Recover(), 1u);
  EXPECT_EQ(Query(*next, "j-stray", "u1").status(), "lost");
  EXPECT_EQ(Query(*next, "j-done", "u1").status(), "succeeded");
  EXPECT_EQ(Query(*next, "j-done", "u1").error(), "");
}

// The gate is never opened, so one job is inside it and the other waits when the scope ends. The
// destructor waits for the pool, which is why the statuses can be read right after it without
// polling.
TEST_F(AsyncJobsTest, ShutdownRecordsEveryJobItStarted) {
  std::vector<std::string> ids;
  {
    auto jobs = Make(1);
    jobs->Accept(1, Exec("r1"));
    ids.push_back(LastReply().job_accepted().job_id());
    jobs->Accept(1, Exec("r2"));
    ids.push_back(LastReply().job_accepted().job_id());
    ASSERT_TRUE(gate_.WaitRunning(1));
  }
  for (const auto& id : ids) EXPECT_EQ(store_->Get(id)->status, "canceled") << id;
}

TEST_F(AsyncJobsTest, CopyTokenBindsOneJob) {
  auto jobs = Make(1);
  // Opened before the first copy, so each copy finishes as soon as it starts.
  gate_.Open();
  jobs->Accept(1, Copy(" tok-1 ", "u1", "b.csv"));
  pb::WorkdirResponse first = LastReply();
  ASSERT_TRUE(first.success()) << first.error();
  EXPECT_EQ(first.job_accepted().job_id(), "tok-1");
  // The job id is the token without its spaces, while the record keeps the request id as it was
  // sent.
  EXPECT_EQ(store_->Get("tok-1")->request_id, " tok-1 ");
  // The first copy must be finished here, so that the first case below is matched against a stored
  // record and not an active job.
  ASSERT_TRUE(WaitStatus("tok-1", "succeeded"));

  struct Case {
    std::string name;
    AsyncJobs::Request request;
    bool same;
  };
  // Each request takes its deadline from the clock when it is built, so the accepted repeat also
  // shows that a different deadline does not make it a different job.
  const Case cases[] = {
      {"same request after the job finished", Copy("tok-1", "u1", "b.csv"), true},
      {"other parameters", Copy("tok-1", "u1", "c.csv"), false},
      {"other user", Copy("tok-1", "u2", "b.csv"), false},
  };
  for (const Case& c : cases) {
    jobs->Accept(1, c.request);
    pb::WorkdirResponse r = LastReply();
    EXPECT_EQ(r.success(), c.same) << c.name;
    if (c.same) {
      EXPECT_EQ(r.job_accepted().job_id(), "tok-1") << c.name;
    } else {
      EXPECT_EQ(r.error(), "copy request token is already bound to another job") << c.name;
    }
  }
  // The token becomes the job id, and a slash makes that id invalid, so the failure comes from
  // creating the record.
  jobs->Accept(1, Copy("a/b", "u1", "b.csv"));
  EXPECT_TRUE(LastReply().error().starts_with("failed to create job: invalid job ID"))
      << LastReply().error();
}

TEST_F(AsyncJobsTest, RefusalsBeforeAnyRecord) {
  auto without = Make(1, /*with_store=*/false);
  without->Accept(1, Exec("r1"));
  EXPECT_EQ(LastReply().error(), "async job store unavailable");
  EXPECT_EQ(LastReply().error_code(), pb::WORKDIR_ERROR_CODE_JOB_STORE_UNAVAILABLE);
  EXPECT_EQ(Query(*without, "x", "u1").error(), "job store not available");

  auto jobs = Make(1);
  auto late = Exec("late");
  // One millisecond in the past is enough to be refused at acceptance, and the empty list below
  // shows that no record was left behind.
  late->set_deadline_unix_ms(Time::Now().UnixMilli() - 1);
  jobs->Accept(1, late);
  EXPECT_EQ(LastReply().error(), "workdir request expired before execution");
  EXPECT_EQ(LastReply().error_code(), pb::WORKDIR_ERROR_CODE_EXPIRED);
  auto active = store_->ListActive();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());

  jobs->Accept(1, nullptr);
  EXPECT_EQ(LastReply().error(), "nil request");
}

// Acceptance does not look at the plan or at whether there is an operation: both requests get a
// job id, and the refusal shows up as the failed outcome of the job. It needs the real service,
// hence no gate.
TEST_F(AsyncJobsTest, JobsPassThePlanGuard) {
  auto jobs = Make(1, /*with_store=*/true, /*gated=*/false);
  auto guarded = Exec("r1");
  guarded->set_task_id("task-1");  // a task's side effect without its plan revision
  jobs->Accept(1, guarded);
  const std::string id = LastReply().job_accepted().job_id();
  ASSERT_TRUE(WaitStatus(id, "failed"));
  EXPECT_EQ(store_->Get(id)->error,
            "execution_plan_revision is required for managed workdir side effects");

  auto bare = std::make_shared<pb::WorkdirRequest>();
  bare->set_request_id("r2");
  bare->set_user_id("u1");
  jobs->Accept(1, bare);
  const std::string none = LastReply().job_accepted().job_id();
  EXPECT_EQ(LastReply().job_accepted().operation_type(), "");
  ASSERT_TRUE(WaitStatus(none, "failed"));
  EXPECT_EQ(store_->Get(none)->error, "workdir operation is required");
}

}  // namespace
}  // namespace korvanth::worker::workdir

namespace korvanth::worker::workdir {
namespace {

TEST_F(AsyncJobsTest, ArchivesTakeTurnsOnTheirOwnLane) {
  // One pool thread plus the separate archive thread, so a command can run only if the archives do
  // not occupy the pool.
  auto jobs = Make(1);
  jobs->Accept(1, Archive("a1", "u1", "runs/r1"));
  const std::string first = LastReply().job_accepted().job_id();
  ASSERT_TRUE(archive_gate_.WaitRunning(1));
  ASSERT_TRUE(WaitStatus(first, "running"));

  // The same user and path, cleaned, joins the active job; another user does not.
  jobs->Accept(1, Archive("a2", "u1", " runs/./r1/ "));
  EXPECT_EQ(LastReply().job_accepted().job_id(), first);
  jobs->Accept(1, Archive("a3", "u2", "runs/r1"));
  const std::string second = LastReply().job_accepted().job_id();
  ASSERT_NE(second, first);
  jobs->Accept(1, Archive("a4", "u1", "other"));
  const std::string third = LastReply().job_accepted().job_id();

  // The pool's own thread is not held by the waiting archives.
  jobs->Accept(1, Exec("e1"));
  const std::string exec = LastReply().job_accepted().job_id();
  ASSERT_TRUE(gate_.WaitRunning(1));
  gate_.Open();
  ASSERT_TRUE(WaitStatus(exec, "succeeded"));

  // Waiting for the lane: queued, and a cancel ends it at once without running.
  EXPECT_EQ(store_->Get(second)->status, "queued");
  jobs->Cancel(second, "u2");
  // Read without polling: cancelling a job that has not started writes its record before Cancel
  // returns.
  auto canceled = store_->Get(second);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_EQ(canceled->error, "job canceled");
  EXPECT_TRUE(canceled->completed_at.has_value());

  archive_gate_.Open();
  ASSERT_TRUE(WaitStatus(first, "succeeded"));
  ASSERT_TRUE(WaitStatus(third, "succeeded"));
  // First and third both ran, yet the peak is one, so they took turns.
  EXPECT_EQ(archive_gate_.MaxRunning(), 1);
  // The canceled job's turn has passed by now, since the third was accepted after it and is done;
  // its record must not have been touched again.
  EXPECT_EQ(store_->Get(second)->status, "canceled");
  // Once the first is done, the same request makes a new job.
  jobs->Accept(1, Archive("a5", "u1", "runs/r1"));
  EXPECT_NE(LastReply().job_accepted().job_id(), first);
}

TEST_F(AsyncJobsTest, ARealArchiveJobLeavesItsZipInTheDownloadsFolder) {
  auto jobs = Make(1, true, /*gated=*/false);
  // This request is not accepted as a job; it only carries the user whose work directory is looked
  // up, so that the source folder can be created where the job will search.
  auto wd = service_->ResolveWorkdir(*Archive("x", "u1", "."));
  ASSERT_TRUE(wd) << wd.error().message();
  // The folder and its file must exist before Accept, because the job may start at once.
  ASSERT_TRUE(MkdirAll(wd->path + "/d", 0755));
  { std::ofstream(wd->path + "/d/f.txt") << "data"; }
  jobs->Accept(1, Archive("z1", "u1", "d"));
  const std::string id = LastReply().job_accepted().job_id();
  ASSERT_TRUE(WaitStatus(id, "succeeded")) << store_->Get(id)->error;
  JobRecord r = *store_->Get(id);
  EXPECT_EQ(r.phase, "completed");
  // The stored path is relative to the work directory and named after the job id, while the file
  // name for the user comes from the archived folder, d.
  EXPECT_EQ(r.archive_path, ".korvanth/downloads/" + id + ".zip");
  EXPECT_EQ(r.archive_filename, "d.zip");
  EXPECT_EQ(r.archive_total_files, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(wd->path + "/" + r.archive_path));
}

TEST_F(AsyncJobsTest, OneUsersCommandsLeaveLanesForCopiesAndOtherUsers) {
  // A runner that holds commands until the gate opens and answers a copy
  // at once, after noting how long its context still had to run.
  std::mutex mu;
  // Declared before the jobs object, like its mutex, because the runner captures both by reference
  // and the pool's threads are joined when that object is destroyed first.
  std::optional<Duration> copy_left;
  AsyncJobs::Options o;
  o.service = service_.get();
  o.store = store_.get();
  o.threads = kDefaultJobThreads;
  o.logger = log_;
  o.reply = [this](int, pb::WorkdirResponse r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  };
  o.run = [&](const Context& ctx, const ResolvedWorkdir&, const pb::WorkdirRequest& req,
              pb::WorkdirResponse& resp) -> Status {
    if (!req.has_copy_file()) return gate_.Run(ctx, resp);
    std::lock_guard lock(mu);
    // Measured against the context's own clock; an empty value means the job had no deadline at
    // all, which the test refuses below.
    copy_left = ctx.Deadline() ? std::optional<Duration>(*ctx.Deadline() - ctx.clock().Now())
                               : std::nullopt;
    resp.set_success(true);
    return {};
  };
  AsyncJobs jobs(std::move(o));

  std::vector<std::string> execs;
  // Eight commands of one user on eight threads: the limit per user is 8 / 2 = 4, and the limit
  // for all commands together is 8 - 2 = 6.
  for (int i = 0; i < kDefaultJobThreads; ++i) {
    jobs.Accept(1, Exec("long" + std::to_string(i), "u1"));
    execs.push_back(LastReply().job_accepted().job_id());
  }
  // Half the lanes per user for commands: four run, four wait.
  ASSERT_TRUE(gate_.WaitRunning(kDefaultJobThreads / 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate_.MaxRunning(), kDefaultJobThreads / 2);

  // The same user's copy, with a deadline shorter than the commands, starts
  // at once and gets its whole span.
  auto copy = Copy("c1", "u1", "dest");
  copy->set_deadline_unix_ms(Time::Now().UnixMilli() + 5000);
  jobs.Accept(1, copy);
  const std::string copy_id = LastReply().job_accepted().job_id();
  ASSERT_TRUE(WaitStatus(copy_id, "succeeded")) << store_->Get(copy_id)->error;
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(copy_left.has_value());
    // The copy had about five seconds at acceptance; asking for more than three leaves room for a
    // slow machine.
    EXPECT_GT(*copy_left, std::chrono::seconds(3));
  }

  // Another user's command is not held back by the first user's.
  jobs.Accept(1, Exec("other", "u2"));
  const std::string other = LastReply().job_accepted().job_id();
  ASSERT_TRUE(gate_.WaitRunning(kDefaultJobThreads / 2 + 1));
  // The record must say "running" before the gate opens, as afterwards it could go on to
  // "succeeded" between two polls.
  ASSERT_TRUE(WaitStatus(other, "running"));
  gate_.Open();
  for (const auto& id : execs) ASSERT_TRUE(WaitStatus(id, "succeeded")) << id;
  ASSERT_TRUE(WaitStatus(other, "succeeded"));
  // Nine commands went through in total, and even with the gate open at most 8 - 2 = 6 may have
  // been inside at once.
  EXPECT_LE(gate_.MaxRunning(), kDefaultJobThreads - 2);
}

TEST_F(AsyncJobsTest, AQueuedCopysDeadlineCountsFromItsStart) {
  auto jobs = Make(1);
  jobs->Accept(1, Exec("first", "u2"));
  const std::string first = LastReply().job_accepted().job_id();
  ASSERT_TRUE(gate_.WaitRunning(1));
  // A copy whose whole span passes while it waits for the only thread.
  auto copy = Copy("c-late", "u1", "dest");
  // With 300 ms to run and a wait of 500 ms, a deadline counted from acceptance would have passed
  // about 200 ms before the copy could start.
  copy->set_deadline_unix_ms(Time::Now().UnixMilli() + 300);
  jobs->Accept(1, copy);
  const std::string copy_id = LastReply().job_accepted().job_id();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(store_->Get(copy_id)->status, "queued");
  gate_.Open();
  ASSERT_TRUE(WaitStatus(first, "succeeded"));
  // The gate fails a job whose context has ended even when it is open, so success here means the
  // copy began with a fresh span.
  ASSERT_TRUE(WaitStatus(copy_id, "succeeded")) << store_->Get(copy_id)->error;
}

}  // namespace
}  // namespace korvanth::worker::workdir

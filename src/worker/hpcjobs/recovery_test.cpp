/*
 * Checks how a restarted worker picks up batch jobs again: RestorePersistedHPCState copies a saved
 * record into a new run, and RecoverHPCSubmissions then deals with submissions whose outcome is
 * open. The restore tests save one run through the fixture's state store and read it back into
 * another. The recovery tests import submissions straight into the fixture's run, so they do not
 * depend on the restore step. The LSF ones take their answers from fake tools and then look at the
 * record, the tracker and the reloaded state.
 */
#include "worker/hpcjobs/recovery.h"

#include <gtest/gtest.h>

#include "hpc/fake_tools_test.h"
#include "hpc/lsf/driver.h"
#include "hpc/slurm/driver.h"
#include "worker/hpcjobs/test_support.h"

namespace korvanth::worker::hpcjobs {
namespace {

using namespace std::chrono_literals;
using pipeline::HPCSubmissionState;
using testsupport::J;
using testsupport::RunFixture;

const std::string kTokA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kTokB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Builds a submission whose derived fields follow from the token: for kTokA the key is "k-aaaa"
// and the scheduler job name "align-aaaaaaaaaaaa". Tests match scheduler output against that job
// name, so it has to differ between tokens.
HPCSubmissionState RecoverySub(const std::string& token, const std::string& state,
                               const std::string& type = "slurm", const std::string& job_id = "") {
  HPCSubmissionState s;
  s.token = token;
  s.stage_name = "s";
  s.scheduler_type = type;
  s.idempotency_key = "k-" + token.substr(0, 4);
  s.effective_job_name = "align-" + token.substr(0, 12);
  s.started_at = Time::NowUTC().Add(-30s).FormatRFC3339Nano();
  s.state = state;
  s.job_id = job_id;
  s.planned_job.stage_name = "s";
  s.planned_job.job_name = "align";
  return s;
}

class RecordingTelemetry final : public JobTelemetrySeeder {
 public:
  void RestoreFromRun(std::string_view run_id, const pipeline::HPCJobMap& jobs) override {
    calls.push_back(std::string(run_id) + ":" + std::to_string(jobs.size()));
  }
  std::vector<std::string> calls;
};

// Writes a persisted record of `id` with three jobs and two submissions.
void Persist(RunFixture& f, const std::string& id, bool bad_key = false) {
  // With bad_key the record for kTokA is filed under "other", which breaks the rule that a
  // submission's map key equals its token. The epoch of 4 lies between the 2 and the 9 that one
  // test gives its runs, so both outcomes of the comparison are covered.
  auto stored = f.state->NewRun("p", {});
  stored->id = id;
  for (const char* job : {"1", "2", "3"}) stored->hpc_jobs[job] = J(job);
  stored->hpc_submissions[bad_key ? "other" : kTokA] = RecoverySub(kTokA, "submission_unknown");
  stored->hpc_submissions[kTokB] = RecoverySub(kTokB, "failed");
  stored->pause_control_epoch = 4;
  stored->DeferPause("user_requested", "wait for jobs");
  ASSERT_TRUE(f.state->Save(stored.get()));
}

TEST(RestorePersistedHPCStateTest, CopiesJobsSubmissionsAndPauseState) {
  RunFixture f(nullptr);
  Persist(f, "run-1");
  auto run = f.state->NewRun("p", {});
  run->id = "run-1";
  // Epoch 2 is older than the saved 4, so the restore must take over the saved epoch together with
  // its deferred pause.
  run->pause_control_epoch = 2;
  // The run already holds kTokB as submitting while the saved record says failed; a restore that
  // overwrote it would lose the live state.
  HPCSubmissionState own = RecoverySub(kTokB, "submitting");
  ASSERT_TRUE(run->CreateHPCSubmission(own));
  RecordingTelemetry telemetry;
  auto restored = RestorePersistedHPCState(run.get(), f.state.get(), &telemetry);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, 3);
  EXPECT_EQ(run->hpc_jobs.size(), 3u);
  EXPECT_EQ(run->HPCSubmission(kTokA).first.state, "submission_unknown");
  EXPECT_EQ(run->HPCSubmission(kTokB).first.state, "submitting");  // the run's own record
  EXPECT_EQ(run->pause_control_epoch, 4);
  EXPECT_EQ(run->DeferredPauseReason(), "wait for jobs");
  EXPECT_EQ(telemetry.calls, std::vector<std::string>{"run-1:3"});

  auto newer = f.state->NewRun("p", {});
  newer->id = "run-1";
  // Epoch 9 is ahead of the saved 4, so the restore must not turn it back. The null telemetry
  // shows that seeding is optional.
  newer->pause_control_epoch = 9;
  ASSERT_TRUE(RestorePersistedHPCState(newer.get(), f.state.get(), nullptr));
  EXPECT_EQ(newer->pause_control_epoch, 9);
}

TEST(RestorePersistedHPCStateTest, RestoresNothingForAnotherOrNoRun) {
  RunFixture f(nullptr);
  EXPECT_EQ(*RestorePersistedHPCState(f.run.get(), f.state.get(), nullptr), 0);  // no state.json
  Persist(f, "run-2");
  EXPECT_EQ(*RestorePersistedHPCState(f.run.get(), f.state.get(), nullptr), 0);
  EXPECT_TRUE(f.run->hpc_jobs.empty());
  EXPECT_EQ(*RestorePersistedHPCState(nullptr, f.state.get(), nullptr), 0);
}

TEST(RestorePersistedHPCStateTest, SubmissionsWithoutJobsDoNotSeedTelemetry) {
  RunFixture f(nullptr);
  auto stored = f.state->NewRun("p", {});
  stored->id = "run-1";
  stored->hpc_submissions[kTokA] = RecoverySub(kTokA, "submission_unknown");
  ASSERT_TRUE(f.state->Save(stored.get()));
  RecordingTelemetry telemetry;
  // The returned number counts jobs, not submissions, so it is 0 here although kTokA was restored;
  // seeding is skipped because there is no job to seed.
  EXPECT_EQ(*RestorePersistedHPCState(f.run.get(), f.state.get(), &telemetry), 0);
  EXPECT_TRUE(telemetry.calls.empty());
  EXPECT_TRUE(f.run->HPCSubmission(kTokA).second);
}

TEST(RestorePersistedHPCStateTest, AKeyThatIsNotItsTokenFails) {
  RunFixture f(nullptr);
  Persist(f, "run-1", /*bad_key=*/true);
  auto restored = RestorePersistedHPCState(f.run.get(), f.state.get(), nullptr);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "persisted HPC submission map key \"other\" conflicts "
            "with token \"" +
                kTokA + "\"");
}

TEST(SubmissionMatchLessTest, NumbersNumericallyOtherwiseAsText) {
  EXPECT_TRUE(SubmissionMatchLess("9", "10"));
  EXPECT_FALSE(SubmissionMatchLess("10", "9"));
  // "9a" is not a number, so the pair is compared as text, where '1' sorts before '9'. The value
  // after it is one above the largest unsigned 64-bit number; compared by size it would sort after
  // 9, but as text it sorts before.
  EXPECT_TRUE(SubmissionMatchLess("10", "9a"));
  EXPECT_TRUE(SubmissionMatchLess("18446744073709551616", "9"));  // too big: as text
}

TEST(RecoverHPCSubmissionsTest, SlurmMarksTracksAndNeverQueries) {
  RunFixture f(hpc::slurm::New());
  ASSERT_TRUE(f.run->ImportHPCSubmission(RecoverySub(kTokA, "submitting")));
  ASSERT_TRUE(f.run->ImportHPCSubmission(RecoverySub(kTokB, "submitted", "slurm", "55")));
  const std::string kTokC(32, 'c');
  ASSERT_TRUE(f.run->ImportHPCSubmission(RecoverySub(kTokC, "submitted")));
  auto local = sandbox::NewExecutor(nullptr);
  SandboxHPCExecutor exec(local);
  HPCJobTracker tracker(&exec, {}, f.run.get(), f.state.get(), f.backend.get());
  // A fixed time makes the stamp exact: 1000 seconds are 16 minutes and 40 seconds after the
  // epoch, the 00:16:40 expected below.
  Time now = Time::FromUnix(1000);
  ASSERT_TRUE(RecoverHPCSubmissions(Context::Background(), f.run.get(), f.state.get(), &tracker,
                                    &exec, f.backend.get(), {}, now));
  auto a = f.run->HPCSubmission(kTokA).first;
  EXPECT_EQ(a.state, "submission_unknown");
  EXPECT_EQ(a.last_error, kRestartReason);
  EXPECT_TRUE(a.last_reconcile_at.empty());
  auto job = tracker.TrackedJob("55");
  ASSERT_TRUE(job);
  // The planned job carries no status, so these two values are the defaults for a job known only
  // by its ID.
  EXPECT_EQ(job->native_status, "SUBMITTED");
  EXPECT_EQ(job->normalized_status, "queued");
  EXPECT_EQ(job->stage_name, "s");
  auto c = f.run->HPCSubmission(kTokC).first;
  EXPECT_EQ(c.last_error,
            "submitted record has no job ID; scheduler identity cannot be reconstructed");
  EXPECT_EQ(c.last_reconcile_at, "1970-01-01T00:16:40Z");
  EXPECT_EQ(f.Reload()->hpc_jobs.at("55").normalized_status, "queued");
}

// Runs recovery against an LSF backend whose bjobs and bhist are fake tools. The tracker is built
// on raw pointers to the executor, run, state and backend, so it is declared last and destroyed
// first.
class RecoverLSFTest : public hpc::testing_tools::FakeToolsTest {
 public:
  RecoverLSFTest() : FakeToolsTest(hpc::lsf::New(), {"bjobs", "bhist"}, "kv_recover_") {}

 protected:
  void SetUp() override {
    FakeToolsTest::SetUp();
    f = std::make_unique<RunFixture>(nullptr);
    local = sandbox::NewExecutor(nullptr);
    exec = std::make_unique<SandboxHPCExecutor>(local);
    tracker = std::make_unique<HPCJobTracker>(exec.get(), sandbox::ExecutionContext{}, f->run.get(),
                                              f->state.get(), backend_.get());
  }
  Status Recover() {
    return RecoverHPCSubmissions(Context::Background(), f->run.get(), f->state.get(), tracker.get(),
                                 exec.get(), backend_.get(), {}, Time::NowUTC());
  }
  // One line of fake bjobs output, such as "4711|align-aaaaaaaaaaaa|alice|RUN|<now>". The last
  // field is the current time, which is later than the start time RecoverySub gives a record.
  std::string Line(const std::string& id, const std::string& name) {
    return id + "|" + name + "|alice|RUN|" + Time::NowUTC().FormatRFC3339() + "\n";
  }

  std::unique_ptr<RunFixture> f;
  std::shared_ptr<sandbox::Executor> local;
  std::unique_ptr<SandboxHPCExecutor> exec;
  std::unique_ptr<HPCJobTracker> tracker;
};

TEST_F(RecoverLSFTest, OneMatchSettlesTheSubmissionAndTracksTheJobOnce) {
  HPCSubmissionState s = RecoverySub(kTokA, "submitting", "lsf");
  ASSERT_TRUE(f->run->ImportHPCSubmission(s));
  // The second job's name only begins with the wanted one, so it must not count as a match; a
  // prefix search would find two jobs and could not settle the record.
  Answer("bjobs", Line("4711", s.effective_job_name) + Line("4712", s.effective_job_name + "x"));
  ASSERT_TRUE(Recover());
  auto rec = f->run->HPCSubmission(kTokA).first;
  EXPECT_EQ(rec.state, "submitted");
  EXPECT_EQ(rec.job_id, "4711");
  EXPECT_TRUE(rec.last_error.empty());
  EXPECT_FALSE(rec.last_reconcile_at.empty());
  EXPECT_NE(Recorded("bjobs").find(s.effective_job_name), std::string::npos);
  EXPECT_EQ(Recorded("bhist"), "");  // the first step found it
  ASSERT_TRUE(tracker->Has("4711"));
  EXPECT_EQ(tracker->AllJobs().size(), 1u);
  // Reconciling the settled record again changes and registers nothing.
  HPCSubmissionStore store(f->run.get(), f->state.get());
  const int saves = f->saves;
  ASSERT_TRUE(ReconcileUnknownHPCSubmission(Context::Background(), store, tracker.get(), exec.get(),
                                            backend_.get(), kTokA, {}, Time::NowUTC()));
  EXPECT_EQ(f->saves, saves);
  EXPECT_EQ(f->Reload()->hpc_jobs.at("4711").stage_name, "s");
}

TEST_F(RecoverLSFTest, WithoutAMatchTheFallbackRunsAndTheRecordSaysWhy) {
  HPCSubmissionState s = RecoverySub(kTokA, "submission_unknown", "lsf");
  ASSERT_TRUE(f->run->ImportHPCSubmission(s));
  // Both tools succeed but list no jobs, which is a different case from a failing query. The
  // record stays unknown, since finding no job does not prove that none was submitted.
  Answer("bjobs", "");
  Answer("bhist", "");
  ASSERT_TRUE(Recover());
  auto rec = f->run->HPCSubmission(kTokA).first;
  EXPECT_EQ(rec.state, "submission_unknown");
  EXPECT_EQ(rec.last_error, "no matching scheduler job found for exact name \"" +
                                s.effective_job_name +
                                "\"; inspect bjobs and bhist before retrying");
  EXPECT_NE(Recorded("bhist").find(s.effective_job_name), std::string::npos);
  EXPECT_TRUE(tracker->AllJobs().empty());
}

TEST_F(RecoverLSFTest, SeveralMatchesAndForeignRecordsAreStamped) {
  HPCSubmissionState a = RecoverySub(kTokA, "submission_unknown", "lsf");
  HPCSubmissionState b = RecoverySub(kTokB, "submission_unknown", "slurm");
  ASSERT_TRUE(f->run->ImportHPCSubmission(a));
  ASSERT_TRUE(f->run->ImportHPCSubmission(b));
  // The IDs arrive as 10 and then 9; the error lists them as 9,10, which shows the numeric sort
  // and keeps the text the same whatever order bjobs uses. With two candidates none is picked, so
  // nothing is tracked.
  Answer("bjobs", Line("10", a.effective_job_name) + Line("9", a.effective_job_name));
  ASSERT_TRUE(Recover());
  EXPECT_EQ(f->run->HPCSubmission(kTokA).first.last_error,
            "multiple matching scheduler jobs found for exact name \"" + a.effective_job_name +
                "\": 9,10");
  EXPECT_EQ(f->run->HPCSubmission(kTokB).first.last_error,
            "persisted scheduler type \"slurm\" conflicts with active backend \"lsf\"");
  EXPECT_TRUE(tracker->AllJobs().empty());
}

TEST_F(RecoverLSFTest, AFailingQueryIsStampedNotReturned) {
  HPCSubmissionState a = RecoverySub(kTokA, "submission_unknown", "lsf");
  // kTokA fails on its own start time and kTokB on the query, and each error lands in its own
  // record; neither stops the other or makes the recovery fail.
  a.started_at = "yesterday";
  HPCSubmissionState b = RecoverySub(kTokB, "submission_unknown", "lsf");
  ASSERT_TRUE(f->run->ImportHPCSubmission(a));
  ASSERT_TRUE(f->run->ImportHPCSubmission(b));
  Answer("bjobs", "", "LSF is down, try later\n", 255);
  ASSERT_TRUE(Recover());
  EXPECT_TRUE(f->run->HPCSubmission(kTokA).first.last_error.starts_with(
      "parse persisted submission start time \"yesterday\": "));
  auto rb = f->run->HPCSubmission(kTokB).first;
  EXPECT_EQ(rb.state, "submission_unknown");
  EXPECT_FALSE(rb.last_error.empty());
}

TEST_F(RecoverLSFTest, SchedulerErrorsHideTheConfiguredEnvironment) {
  // The shorter value is a prefix of the longer one: the longer one must go
  // whole, not leave its tail behind a redacted prefix.
  auto b = hpc::SchedulerBackend::New(
      driver_,
      {.bin_path = dir_.path(),
       .env = hpc::StringMap{{"LSF_A", "site-key"}, {"LSF_B", "site-key-2049"}}},
      {}, false);
  ASSERT_TRUE(b) << b.error().message();
  HPCSubmissionState s = RecoverySub(kTokA, "submission_unknown", "lsf");
  Answer("bjobs", "", "cluster site-key-2049 refused (site-key)\n", 255);
  // Called directly, without a store, because the error itself is under test; through Recover it
  // would end up in the record's last_error.
  auto got = ReconcileHPCSubmission(
      Context::Background(), exec.get(), b->get(), {},
      {.token = s.token, .effective_job_name = s.effective_job_name, .started_at = Time::NowUTC()});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("cluster <redacted> refused (<redacted>)"),
            std::string::npos)
      << got.error().message();
  EXPECT_EQ(got.error().message().find("site-key"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace korvanth::worker::hpcjobs

/*
 * Runs the job submission tool from its JSON arguments to the text the model sees, and checks what
 * each outcome leaves in the run state, the tracker, the status updates and the script files. The
 * Slurm cases let a scripted executor answer for sbatch, the LSF cases run small shell programs
 * through the real sandbox executor, and the last test uses a live one-node cluster or is skipped.
 * The fixtures own the collaborators and lend pointers to a tool built anew for each submission,
 * so whatever is remembered between two calls lives in the fixture. Argument decoding, path
 * normalisation and scheduler wording are tested directly as plain functions.
 */
#include "worker/hpctools/submit_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "hpc/lsf/driver.h"
#include "hpc/slurm/driver.h"
#include "review/hpc_reviewer.h"
#include "tests/support/slurm_fixture.h"
#include "util/fileio.h"
#include "worker/hpcjobs/syncer.h"
#include "worker/hpcjobs/test_support.h"
#include "worker/hpctools/wait_tool.h"

namespace korvanth::worker::hpctools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hpcjobs::testsupport::RunFixture;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Metadata = std::map<std::string, std::string>;

// Keeps the status updates in memory and plays the revision guard, whose answer a test steers
// through `current`.
class SubmitRecorder : public hpcjobs::HPCTaskReporter {
 public:
  // Revision 0 means the tool is not bound to a plan and passes whatever `current` holds. With
  // bound 3 and current 7 the call fails with the text that the "stale plan" case expects word for
  // word.
  Status EnsureExecutionPlanRevision(std::string_view, int64_t revision) override {
    if (revision == 0 || revision == current) return {};
    return Fail(
        fmt::format("execution envelope revision changed: bound={} current={}; reload "
                    "envelope before side effect",
                    revision, current));
  }
  void SendStatusUpdate(std::string_view, std::string_view, std::string_view status,
                        std::string_view stage, std::string_view message,
                        const Metadata& metadata) override {
    // Updates may come from more than one thread, so the append is made under the lock.
    std::lock_guard lock(mu);
    sent.push_back({std::string(status), std::string(stage), std::string(message), metadata});
  }
  struct Sent {
    std::string status, stage, message;
    Metadata metadata;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  // Matters only to tools with a non-zero plan_revision; the others pass the guard at any value.
  int64_t current = 0;
};

// Answers the submit command as the test says and records each line.
class ScriptedExecutor : public hpcjobs::HPCExecutor {
 public:
  // Must be set before the first command, since calling an empty std::function throws. The fixture
  // gives it a default that accepts the job.
  std::function<Result<sandbox::CommandResult>(const Context&)> answer;
  // An empty list is how the tests prove that a refused job did not reach the scheduler.
  std::vector<std::string> lines;
  Result<sandbox::CommandResult> RunDirect(const Context& ctx, std::string_view line,
                                           const sandbox::ExecOptions&) override {
    // The line is stored before the answer is asked for, so a command that ends in an error is
    // counted too.
    lines.emplace_back(line);
    return answer(ctx);
  }
  // Both routes end in the same record, so a test need not care which one the tool takes.
  Result<sandbox::CommandResult> RunBypassed(const Context& ctx, std::string_view line,
                                             const sandbox::ExecOptions& o) override {
    return RunDirect(ctx, line, o);
  }
};

// Builds the result of a command that ran to its end. A timed-out command needs `timed_out` set on
// top, because the exit code alone does not say so.
sandbox::CommandResult Out(std::string out, int64_t code = 0, std::string err = "") {
  sandbox::CommandResult r;
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  r.exit_code = code;
  return r;
}

// The temporary stream is closed at the end of its statement, before the mode changes and before
// anything runs the file; Linux refuses to execute a file that is still open for writing.
void Executable(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A refusal is a successful Result whose ToolResult has is_error set. An error of the handler
// itself is put in angle brackets instead, so it cannot match an expected refusal text by chance.
std::string Text(const Result<core::tools::ToolResult>& r) {
  return r ? r->content.at(0).text : "<error: " + r.error().message() + ">";
}

// A Slurm backend whose sbatch is a stand-in nobody runs: the executor answers.
class SubmitToolTest : public ::testing::Test {
 protected:
  // The run fixture gets no scheduler driver; the backend is built here on the temporary bin
  // directory instead. The defaults set below describe a job that passes: the reviewer allows it,
  // the quota grants it and sbatch answers with job 123. Each test changes only the part it is
  // about.
  SubmitToolTest() : f(nullptr), bin("kv_submit_bin_") {
    // Should the script be run after all, exit code 99 would turn the submission into a visible
    // failure.
    Executable(bin.path() + "/sbatch", "#!/bin/sh\nexit 99\n");
    auto b = hpc::SchedulerBackend::New(hpc::slurm::New(), {.bin_path = bin.path()}, {}, false);
    EXPECT_TRUE(b) << b.error().message();
    backend = std::move(*b);
    tracker = std::make_unique<hpcjobs::HPCJobTracker>(&exec, sandbox::ExecutionContext{},
                                                       f.run.get(), f.state.get(), backend.get());
    // The stage name goes into each submission record and bounds the duplicate check, so a stage
    // has to be open before the first submission.
    control.BeginStage("align");
    exec.answer = [](const Context&) { return Out("Submitted batch job 123\n"); };
    // Stores each review context before allowing the job, which lets tests count the reviews and
    // see exactly which job the reviewer was shown.
    reviewer = [this](const Context&, const review::ReviewContext& rc) -> Result<review::Verdict> {
      reviewed.push_back(rc);
      review::Verdict v;
      v.decision = sandbox::Decision::kAllow;
      return v;
    };
    // `grant` is read at the time of the call, so a test can switch between refusal and approval
    // from one submission to the next.
    quota = [this](const Context&, std::string_view, std::string_view, std::string_view,
                   int64_t core_seconds) {
      asked_core_seconds.push_back(core_seconds);
      return grant;
    };
  }

  // Only the collaborators the tests use are filled in. plan_revision stays 0, so no plan is
  // bound, and max_array_size stays 0, which means the default limit of 1000 applies.
  SubmitHPCJobToolDeps Deps() {
    SubmitHPCJobToolDeps d;
    d.reporter = &reporter;
    d.task_id = "task-1";
    d.run_id = "run-1";
    d.executor = &exec;
    // Forwards to the fixture's member instead of copying it, so the function that answers is the
    // one in place when the review happens.
    d.reviewer = [this](const Context& c, const review::ReviewContext& rc) {
      return reviewer(c, rc);
    };
    // The job directory is the run fixture's temporary directory; relative defaults and the path
    // checks on extra arguments are measured against it.
    d.exec_ctx.workdir = f.dir.path();
    d.control = &control;
    d.tracker = tracker.get();
    d.idempotency = &idempotency;
    d.backend = backend.get();
    d.quota = [this](const Context& c, std::string_view t, std::string_view r, std::string_view e,
                     int64_t s) { return quota(c, t, r, e, s); };
    d.generated_files = files;
    return d;
  }
  // A new tool per call means that a duplicate can be noticed only through the lent objects, such
  // as the idempotency store, the tracker and the run state, not through memory inside the tool.
  Result<core::tools::ToolResult> Submit(json args, SubmitHPCJobToolDeps d) {
    core::tools::Tool tool = NewSubmitHPCJobTool(std::move(d));
    return tool.handler(Context::Background(), core::tools::Request{std::move(args), ""});
  }
  Result<core::tools::ToolResult> Submit(json args) { return Submit(std::move(args), Deps()); }
  // Two calls without `fill` give the same specification, which is what the duplicate checks rely
  // on. `fill` runs last, so it can overwrite a default or erase it.
  static json Job(const std::function<void(json&)>& fill = {}) {
    json j{{"script", "echo hi"},
           {"script_inline", true},
           {"partition", "debug"},
           {"walltime_minutes", 10},
           {"nodes", 2}};
    if (fill) fill(j);
    return j;
  }
  // Copies the records out of the snapshot and drops their tokens. A snapshot that fails gives an
  // empty list, just like a run without submissions.
  std::vector<pipeline::HPCSubmissionState> Records() {
    std::vector<pipeline::HPCSubmissionState> out;
    if (auto all = f.run->SnapshotHPCSubmissions()) {
      for (auto& [token, s] : *all) out.push_back(s);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the tracker goes before the executor, the backend
  // and the run state it points to. Keep it declared after them.
  RunFixture f;
  ::korvanth::testing::TempDir bin;
  std::unique_ptr<hpc::SchedulerBackend> backend;
  ScriptedExecutor exec;
  std::unique_ptr<hpcjobs::HPCJobTracker> tracker;
  pipeline::StageControl control;
  hpcjobs::IdempotencyStore idempotency;
  SubmitRecorder reporter;
  HPCReviewFunc reviewer;
  std::vector<review::ReviewContext> reviewed;
  JobQuotaFunc quota;
  QuotaDecision grant{true, "", "res-9"};
  std::vector<int64_t> asked_core_seconds;
  // Shared by all tools of one test, so the scripts kept for an accepted job can be looked up
  // after the tool that made them is gone.
  std::shared_ptr<GeneratedJobFiles> files = std::make_shared<GeneratedJobFiles>();
};

// Follows one accepted job through every place that must know of it: the reply to the model, the
// quota request, the durable record, the tracker, the reloaded state and the status update.
TEST_F(SubmitToolTest, AcceptedJobIsRecordedTrackedAndReported) {
  auto r = Submit(Job());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_error) << Text(r);
  EXPECT_THAT(Text(r), StartsWith("HPC job submitted successfully. Job ID: 123\nScheduler: slurm\n"
                                  "Synopsis: slurm submit"));
  EXPECT_THAT(Text(r), HasSubstr("\nSubmit stdout: Submitted batch job 123\n\nNext step: if this "
                                 "stage needs the final scheduler state or output before "
                                 "continuing, call wait_hpc_job with job_id=123. Do not use "
                                 "poll_wait"));
  // Ten minutes on two nodes are 10 * 2 * 60 = 1200 core-seconds; the job names no CPU count, so
  // each node counts as one core.
  EXPECT_EQ(asked_core_seconds, (std::vector<int64_t>{10 * 2 * 60}));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "submitted");
  EXPECT_EQ(records[0].job_id, "123");
  // The reservation reference returned by the quota has to be in the record and in the status
  // metadata below, so that the reservation can be traced to its job.
  EXPECT_EQ(records[0].quota_reservation_ref, "res-9");
  auto job = tracker->TrackedJob("123");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stage_name, "align");
  EXPECT_EQ(job->normalized_status, "queued");
  EXPECT_EQ(job->submit_exit_code, 0);
  // The job names no output file, so Slurm's default name is placed in the job directory. The %j
  // stays as it is, since sbatch itself fills in the job id.
  EXPECT_EQ(job->stdout_path, f.dir.path() + "/slurm-%j.out");
  // Looks at the reloaded state, so a job held only in the memory of the running tracker would not
  // pass.
  EXPECT_EQ(f.Reload()->hpc_jobs.count("123"), 1u);
  ASSERT_EQ(reporter.sent.size(), 1u);
  const Metadata& m = reporter.sent[0].metadata;
  EXPECT_EQ(m.at("external_job_id"), "123");
  EXPECT_EQ(m.at("dispatch_status"), "accepted");
  EXPECT_EQ(m.at("hpc_submission_source"), "submit_hpc_job_tool");
  EXPECT_EQ(m.at("hpc_quota_reservation_ref"), "res-9");
  // The tracker and the status update must carry the same key, otherwise the two could not be
  // matched to one submission.
  EXPECT_EQ(m.at("idempotency_key"), job->idempotency_key);
  EXPECT_EQ(m.at("attempt"), "0");

  // The same job again in this stage is refused before review and quota.
  auto again = Submit(Job());
  EXPECT_EQ(Text(again),
            "duplicate submission: identical job spec was already submitted in this stage");
  EXPECT_EQ(reviewed.size(), 1u);
  EXPECT_EQ(asked_core_seconds.size(), 1u);
  // In another stage it is a new job.
  control.BeginStage("call");
  // A new id is needed here because 123 is already tracked.
  exec.answer = [](const Context&) { return Out("Submitted batch job 124\n"); };
  EXPECT_FALSE(Submit(Job())->is_error);
}

// A non-zero exit is a definite refusal by the scheduler, so the specification may be submitted
// again, unlike the uncertain outcomes tested further down.
TEST_F(SubmitToolTest, NonZeroExitForgetsTheSubmissionAndItsScripts) {
  std::string script = f.dir.path() + "/job.sh";
  Executable(script, "#!/bin/bash\necho hi\n");
  json job = Job([&](json& j) {
    j["script"] = script;
    j["script_inline"] = false;
    // With an environment the job runs from a generated script that begins with a prelude, as the
    // rewrite note and the kept file below show. Without it there would be no file whose removal
    // could be checked.
    j["environment"] = {{"X", "1"}};
  });
  exec.answer = [](const Context&) {
    return Out("", 1, "sbatch: error: invalid partition specified: debug\n");
  };
  auto r = Submit(job);
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(Text(r), StartsWith("sbatch exited with code 1\ncommand: "));
  EXPECT_THAT(Text(r), HasSubstr("\ndiagnostic: "));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "failed");
  // The record holds the exit code and the error output without its final newline; the status
  // message below carries the raw text, newline included.
  EXPECT_EQ(records[0].last_error,
            "sbatch exited with code 1: sbatch: error: invalid partition specified: debug");
  ASSERT_EQ(reporter.sent.size(), 1u);
  EXPECT_EQ(reporter.sent[0].message, "sbatch: error: invalid partition specified: debug\n");
  EXPECT_EQ(reporter.sent[0].metadata.at("hpc_submission_failed"), "true");
  // The directory may be missing or empty. The exists test has to come first, because fs::is_empty
  // throws on a path that is not there.
  EXPECT_FALSE(fs::exists(f.dir.path() + "/pipeline/hpc") &&
               !fs::is_empty(f.dir.path() + "/pipeline/hpc"));

  exec.answer = [](const Context&) { return Out("Submitted batch job 200\n"); };
  // The same specification goes out again and is not called a duplicate, which shows that the
  // failed attempt was forgotten.
  auto retry = Submit(job);
  EXPECT_FALSE(retry->is_error) << Text(retry);
  EXPECT_THAT(Text(retry),
              HasSubstr("\n\n[Script Rewrite] worker prelude prepended to job script"));
  // Generated files are filed under the job id, so the script of job 200 is found by that id and
  // must still be on disk while the job may need it.
  auto kept = files->Files("200");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::exists(kept[0]));
}

// The same job is sent in all three cases. If a refused review marked it as submitted, the second
// case would get the duplicate message instead of its own.
TEST_F(SubmitToolTest, OnlyAnAllowVerdictSubmits) {
  struct Case {
    const char* name;
    std::function<Result<review::Verdict>()> verdict;
    std::string want;
  };
  // One reason and one suggestion serve both decisions, so "block" and "redirect" must lead to
  // exactly the same text. The word "squeue" stays because the active scheduler is Slurm.
  auto verdict = [](sandbox::Decision d) {
    review::Verdict v;
    v.decision = d;
    v.reason = "partition gpu is reserved; see squeue";
    v.suggestions = {"use partition debug"};
    return v;
  };
  const std::string block =
      "HPC submission blocked by reviewer:\nReason: partition gpu is reserved; see squeue\n"
      "Suggestions:\n  - use partition debug\n\nAdjust the job spec "
      "(partition/nodes/gpus/walltime/script) and retry, or report this as a pipeline failure.";
  const Case cases[] = {
      {"block", [&] { return verdict(sandbox::Decision::kBlock); }, block},
      {"redirect", [&] { return verdict(sandbox::Decision::kRedirect); }, block},
      {"error", [] { return Result<review::Verdict>(Fail("reviewer model timed out")); },
       "HPC review error: reviewer model timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the loop's current case and is replaced on the next round, before
    // another submission is made.
    reviewer = [&c](const Context&, const review::ReviewContext&) { return c.verdict(); };
    auto r = Submit(Job());
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(Text(r), c.want);
  }
  // Together the three checks fix the order: the review comes before the quota request, the
  // durable record and the scheduler command.
  EXPECT_TRUE(exec.lines.empty());
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(asked_core_seconds.empty());
}

// Extra arguments can move the job's output, so their paths are held to the job directory. The
// check comes before the review: after two refusals the reviewer has not been asked once.
TEST_F(SubmitToolTest, ExtraArgumentsAreCheckedAgainstTheJobDirectoryAndReviewed) {
  auto outside = Submit(Job([](json& j) { j["extra_args"] = {"--output=/etc/cron.d/x"}; }));
  EXPECT_TRUE(outside->is_error);
  EXPECT_THAT(Text(outside), StartsWith("invalid_job_spec: "));
  EXPECT_THAT(Text(outside), HasSubstr("names a path outside the job directory"));
  // Here the path stands in a word of its own after the short option, so the check has to pair an
  // option with the word that follows it.
  auto short_form = Submit(Job([](json& j) { j["extra_args"] = {"-o", "/tmp/elsewhere.log"}; }));
  EXPECT_THAT(Text(short_form), HasSubstr("names a path outside the job directory"));
  EXPECT_TRUE(reviewed.empty());

  auto inside = Submit(Job([&](json& j) {
    j["extra_args"] = {"--exclusive", "--error=" + f.dir.path() + "/e.log"};
  }));
  EXPECT_FALSE(inside->is_error) << Text(inside);
  ASSERT_EQ(reviewed.size(), 1u);
  // The reviewer sees the extra arguments unchanged and in order, so the verdict is about what
  // sbatch will be given.
  EXPECT_EQ(reviewed[0].job_spec->extra_args,
            (std::vector<std::string>{"--exclusive", "--error=" + f.dir.path() + "/e.log"}));
  EXPECT_EQ(reviewed[0].workdir, f.dir.path());
  EXPECT_EQ(reviewed[0].stage_name, "align");
  // The arguments name no working directory; the tool has filled it in before the review.
  EXPECT_EQ(reviewed[0].job_spec->work_dir, f.dir.path());
  ASSERT_EQ(exec.lines.size(), 1u);
  EXPECT_THAT(exec.lines[0], HasSubstr("--exclusive"));
}

// The limits hold for what sbatch reads: the options of extra_args and the
// directives of the script, inline or in a file. With debug the only
// partition, ten array tasks and two nodes, nothing past them reaches the
// scheduler, nor a job that runs as someone else, waits on another user's
// job or changes other jobs.
TEST_F(SubmitToolTest, LimitsHoldForExtraArgumentsAndScriptDirectives) {
  // Uses the real rule-based reviewer in place of the one that allows everything. Some cases below
  // are stopped by its limits, others by the tool's own checks on options and scripts.
  review::HPCReviewerConfig rc;
  rc.max_nodes = 2;
  rc.max_array_size = 10;
  rc.allowed_partitions = {"debug"};
  std::shared_ptr<const review::HPCReviewer> rules = review::NewHPCReviewer(rc);
  reviewer = [rules](const Context& c, const review::ReviewContext& r) {
    // Review returns a plain verdict, which is wrapped because the tool's reviewer may also report
    // an error.
    return Result<review::Verdict>(rules->Review(c, r));
  };
  // The script file asks for 500 nodes in a directive while the arguments say nothing of it, so
  // the file has to be read for the limit to hold.
  const std::string file = f.dir.path() + "/big.sh";
  std::ofstream(file) << "#!/bin/bash\n#SBATCH --nodes=500\nsrun ./a\n";
  struct Case {
    std::string name;
    std::function<void(json&)> fill;
    std::string want;
  };
  // Both helpers capture their argument by value, since the returned function is called long after
  // the helper has ended.
  auto extra = [](std::vector<std::string> a) { return [a](json& j) { j["extra_args"] = a; }; };
  auto script = [](std::string text) { return [text](json& j) { j["script"] = text; }; };
  // The partition appears in full, abbreviated and short form because sbatch accepts all three,
  // and a check on the full name alone would miss the others. An array of 1-50000 counts as 50000
  // tasks against the limit of 10.
  const std::vector<Case> cases = {
      {"partition in extra_args", extra({"--partition=other"}), "conflicts with queue/partition"},
      {"abbreviated partition", extra({"--parti", "other"}), "conflicts with queue/partition"},
      {"short partition", extra({"-pother"}), "conflicts with queue/partition"},
      {"array in extra_args", extra({"--array=1-50000"}), "array"},
      {"nodes in extra_args", extra({"-N", "500"}), "conflicts with nodes"},
      {"uid", extra({"--uid=nobody"}), "changes who the job runs as"},
      {"gid", extra({"--gid=0"}), "changes who the job runs as"},
      {"foreign dependency", extra({"--dependency=afterok:5000"}), "not a job of this task"},
      {"singleton", extra({"-d", "singleton"}), "names no job id"},
      {"named dependency", [](json& j) { j["dependency"] = "afterany:5000"; },
       "not a job of this task"},
      {"wrapped command", extra({"--wrap=cat /etc/shadow"}), "is not accepted"},
      {"other cluster", extra({"--clusters=big"}), "is not accepted"},
      {"positional word", extra({"--", "other.sh"}), "is not accepted"},
      {"unknown option", extra({"--frobnicate"}), "is not accepted"},
      {"array directive", script("#!/bin/bash\n#SBATCH --array=1-50000\necho hi\n"),
       "array cardinality 50000 exceeds maximum"},
      {"nodes directive",
       [](json& j) {
         // The default of two nodes is erased so that the directive is the only source of the
         // count. With the field in place, 500 against 2 ends as a conflict, as in the "-N" case
         // above, and the limit would not be tested.
         j["script"] = "#SBATCH --nodes=500\necho hi\n";
         j.erase("nodes");
       },
       "requested nodes exceeds maximum (2)"},
      {"partition directive", script("#SBATCH -p other\necho hi\n"),
       "conflicts with queue/partition"},
      {"pbs directive read by sbatch", script("#PBS -l nodes=500\necho hi\n"),
       "directives are not accepted"},
      {"uid directive", script("#SBATCH --uid=0\nid\n"), "changes who the job runs as"},
      {"scancel in script", script("scancel 5000; scontrol update JobId=5000 Priority=0\n"),
       "changes scheduler jobs"},
      {"scontrol update in script", script("scontrol update JobId=5000 TimeLimit=1\n"),
       "changes scheduler jobs"},
      {"sbatch in script", script("sbatch --wrap=id\n"), "changes scheduler jobs"},
      {"directives in a script file",
       [file](json& j) {
         j["script"] = file;
         j["script_inline"] = false;
         j.erase("nodes");
       },
       "requested nodes exceeds maximum (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Submit(Job(c.fill));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_THAT(Text(r), HasSubstr(c.want));
  }
  // gtest evaluates the streamed part only when the check fails, so lines[0] is read only when
  // there is a line to show.
  EXPECT_TRUE(exec.lines.empty()) << exec.lines[0];
  EXPECT_TRUE(Records().empty());

  // Within the limits the job goes out, its own options and steps included;
  // a dependency on a job of this task is fine.
  EXPECT_FALSE(Submit(Job([](json& j) {
                 // Sits exactly on the limits: two nodes, and ten array tasks of which %2 lets two
                 // run at once. The partition is named again in extra_args, which is accepted
                 // because it agrees with the field.
                 j["script"] = "#SBATCH --nodes=2\n#SBATCH --array=1-10%2\nsrun ./a\n";
                 j["extra_args"] = {"--exclusive", "--mail-type=END", "-p", "debug"};
               }))->is_error);
  ASSERT_EQ(exec.lines.size(), 1u);
  exec.answer = [](const Context&) { return Out("Submitted batch job 124\n"); };
  // Job 123 is the one accepted just above, so it belongs to this task; 5000 in the refused cases
  // was not submitted by it.
  auto after = Submit(Job([](json& j) { j["extra_args"] = {"--dependency=afterok:123"}; }));
  EXPECT_FALSE(after->is_error) << Text(after);
}

// After the refusal the same specification passes as soon as the quota grants it, so the refusal
// must not leave a duplicate mark. The second grant has an empty reservation reference, which is
// accepted as well.
TEST_F(SubmitToolTest, QuotaRefusalLeavesNothingBehind) {
  grant = {false, "over budget", ""};
  auto r = Submit(Job());
  EXPECT_EQ(Text(r), "HPC job rejected by quota: over budget");
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(exec.lines.empty());
  grant = {true, "", ""};
  EXPECT_FALSE(Submit(Job())->is_error);
}

// Several cases share one unchanged job, so none of them may leave it marked as submitted; the
// next case would then see the duplicate text instead of its own message.
TEST_F(SubmitToolTest, RefusalsBeforeTheScheduler) {
  struct Case {
    const char* name;
    json args;
    std::function<void(SubmitHPCJobToolDeps&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"unknown key",
       Job([](json& j) { j["bogus"] = 1; }),
       {},
       "invalid arguments: json: unknown field \"bogus\""},
      {"fractional nodes",
       Job([](json& j) { j["nodes"] = 1.5; }),
       {},
       "invalid arguments: json: cannot unmarshal number 1.5 into field \"nodes\" of type int"},
      {"other scheduler",
       Job([](json& j) { j["scheduler_type"] = "pbs"; }),
       {},
       "invalid_job_spec: requested scheduler type \"pbs\" conflicts with active backend "
       "\"slurm\""},
      {"no executor", Job(), [](SubmitHPCJobToolDeps& d) { d.executor = nullptr; },
       "invalid_config: scheduler executor is not configured"},
      {"no backend", Job(), [](SubmitHPCJobToolDeps& d) { d.backend = nullptr; },
       "invalid_config: scheduler backend is not configured"},
      {"stale plan", Job(), [](SubmitHPCJobToolDeps& d) { d.plan_revision = 3; },
       "execution envelope revision changed: bound=3 current=7; reload envelope before side "
       "effect"},
      {"no durable state", Job(), [](SubmitHPCJobToolDeps& d) { d.tracker = nullptr; },
       "scheduler submission was not started because pre-submit state could not be persisted: "
       "durable HPC submission state is not configured"},
  };
  // Affects only the "stale plan" case, which binds revision 3. The others stay at revision 0 and
  // pass the guard.
  reporter.current = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitHPCJobToolDeps d = Deps();
    // Cases that only change the arguments leave this empty, and calling an empty std::function
    // would throw.
    if (c.change) c.change(d);
    auto r = Submit(c.args, std::move(d));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(Text(r), c.want);
  }
  EXPECT_TRUE(exec.lines.empty());
  // The type in capitals with blanks is the active one.
  EXPECT_FALSE(Submit(Job([](json& j) { j["scheduler_type"] = " SLURM "; }))->is_error);
}

// In these cases the scheduler may hold the job although the tool has no id for it. The record
// must therefore stay, and a repeat in the same stage must be refused.
TEST_F(SubmitToolTest, UncertainOutcomesAreKeptUnknownAndNeverRetried) {
  struct Case {
    const char* name;
    std::function<Result<sandbox::CommandResult>(const Context&)> answer;
    std::string want_prefix;
    std::string want_error;
  };
  const Case cases[] = {
      {"executor error",
       [](const Context&) {
         return Result<sandbox::CommandResult>(Fail("executor call: broken pipe"));
       },
       "sbatch execution outcome is uncertain and was persisted as submission_unknown; do not "
       "retry automatically because the scheduler may have accepted the job: executor call: "
       "broken pipe\ncommand: ",
       "executor call: broken pipe"},
      {"time-out",
       [](const Context&) {
         // Exit code 124 comes with timed_out set; the flag has to win, otherwise this would be
         // reported as an ordinary failed command and the job could be sent again.
         sandbox::CommandResult r = Out("", 124, "Command timed out");
         r.timed_out = true;
         return Result<sandbox::CommandResult>(r);
       },
       "sbatch timed out; submission_unknown was persisted and automatic retry is "
       "unsafe\ncommand: ",
       "sbatch timed out"},
      {"no job id",
       [](const Context&) { return Result<sandbox::CommandResult>(Out("queued somewhere\n")); },
       "sbatch succeeded but no job id could be extracted; submission_unknown was persisted and "
       "automatic retry is unsafe: stdout=\"queued somewhere\\n\" err=job id not found in submit "
       "stdout\ncommand: ",
       "job id not found in submit stdout"},
  };
  int stage = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own stage, s1 to s3. In a common stage the second case would be refused
    // as a duplicate of the first, since unknown submissions are not forgotten.
    control.BeginStage("s" + std::to_string(++stage));
    exec.answer = c.answer;
    auto r = Submit(Job());
    EXPECT_TRUE(r->is_error);
    EXPECT_THAT(Text(r), StartsWith(c.want_prefix));
    bool found = false;
    for (const auto& rec : Records()) {
      // Records returns the submissions of the earlier stages too, so they are passed over here.
      if (rec.stage_name != control.CurrentStage()) continue;
      found = true;
      EXPECT_EQ(rec.state, "submission_unknown");
      EXPECT_EQ(rec.last_error, c.want_error);
    }
    // Without this the loop would pass silently if no record had been written for the stage.
    EXPECT_TRUE(found);
    EXPECT_EQ(Text(Submit(Job())),
              "duplicate submission: identical job spec was already submitted in this stage");
  }
  ASSERT_FALSE(reporter.sent.empty());
  // The last update belongs to the "no job id" case; the refused duplicate after it sends none.
  const SubmitRecorder::Sent& notice = reporter.sent.back();
  EXPECT_EQ(notice.message, "job id not found in submit stdout");
  EXPECT_EQ(notice.metadata.at("native_status"), "SUBMIT_RESULT_UNRESOLVED");
  EXPECT_EQ(notice.metadata.at("submit_stdout"), "queued somewhere\n");
  // Pins the exact set of keys, so adding one to this notice means changing the number here.
  EXPECT_EQ(notice.metadata.size(), 8u);
}

// The scheduler has accepted the job but the state cannot say so. The model must hear that an
// operator is needed, not a success it might build on nor a failure it might retry.
TEST_F(SubmitToolTest, ASubmittedStateThatCannotBeSavedGetsTheGuidance) {
  exec.answer = [this](const Context&) {
    // Set inside the answer, once the "submitting" record is already written, so it is the save
    // after the scheduler's acceptance that fails. Set earlier, it would stop the submission
    // before the command runs.
    f.fail_saves = 5;
    return Out("Submitted batch job 321\n");
  };
  auto r = Submit(Job());
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(Text(r), StartsWith("scheduler submission state could not be durably persisted: "));
  EXPECT_THAT(
      Text(r),
      HasSubstr("An operator must inspect the worker state file and scheduler before retrying"));
  // A job whose submitted state could not be saved must not appear as tracked.
  EXPECT_FALSE(tracker->Has("321"));
  f.fail_saves = 0;
}

// Whole-number fields take what int64 holds, written as an integer or as a
// float without fraction; past that the value is the wrong type, never
// wrapped or converted out of range.
TEST(DecodeHPCJobSpecTest, WholeNumbersOutsideInt64AreRefused) {
  struct Case {
    const char* text;
    std::optional<int64_t> nodes;
  };
  // The ends of the range are taken and the next value up is not: 9223372036854775807 is
  // INT64_MAX, one more is refused. As a float, -2^63 is exact and fits, while 2^63 is already
  // past the maximum. 18446744073709551615 would become -1 if it were wrapped.
  const Case cases[] = {
      {R"({"nodes":9223372036854775807})", INT64_MAX},
      {R"({"nodes":-9223372036854775808})", INT64_MIN},
      {R"({"nodes":2.0})", 2},
      {R"({"nodes":-9.223372036854775808e18})", INT64_MIN},
      {R"({"nodes":9223372036854775808})", std::nullopt},
      {R"({"nodes":18446744073709551615})", std::nullopt},
      {R"({"nodes":9.223372036854775808e18})", std::nullopt},
      {R"({"nodes":1e300})", std::nullopt},
      {R"({"nodes":-1e300})", std::nullopt},
      {R"({"nodes":2.5})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto spec = DecodeHPCJobSpec(nlohmann::json::parse(c.text));
    if (!c.nodes) {
      ASSERT_FALSE(spec) << c.text;
      EXPECT_THAT(spec.error().message(), HasSubstr("into field \"nodes\" of type int")) << c.text;
      // A refused value leaves no specification to read, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(spec) << c.text << ": " << spec.error().message();
    EXPECT_EQ(spec->nodes, *c.nodes) << c.text;
  }
}

// A path that repeats the stage directory relative to the home directory is taken as meant from
// home. Joined to the working directory it would give /home/u/runs/r1/s1/runs/r1/s1/out.log.
TEST(NormalizeHPCJobPathsTest, HomeRelativePathsUnderTheStage) {
  sandbox::ExecutionContext call;
  call.workdir = "/home/u/runs/r1/s1";
  call.home_dir = "/home/u";
  hpc::HPCJobSpec spec;
  spec.output_path = "runs/r1/s1/out.log";
  // Does not begin with runs/r1/s1, so it is an ordinary path relative to the job directory and
  // stays as written.
  spec.error_path = "logs/err.log";
  spec.script = "runs/r1/s1/job.sh";
  NormalizeHPCJobPaths(spec, "slurm", call);
  EXPECT_EQ(spec.output_path, "/home/u/runs/r1/s1/out.log");
  EXPECT_EQ(spec.error_path, "logs/err.log");
  EXPECT_EQ(spec.script, "/home/u/runs/r1/s1/job.sh");
  EXPECT_EQ(spec.work_dir, "/home/u/runs/r1/s1");

  // With no output path given, Slurm gets its default name made absolute, while PBS below is left
  // without one.
  hpc::HPCJobSpec slurm;
  NormalizeHPCJobPaths(slurm, "slurm", call);
  EXPECT_EQ(slurm.output_path, "/home/u/runs/r1/s1/slurm-%j.out");
  hpc::HPCJobSpec pbs;
  NormalizeHPCJobPaths(pbs, "pbs", call);
  EXPECT_EQ(pbs.output_path, "");

  // The working directory is no longer under the home directory, so the rule has nothing to match.
  // The path stays relative even though it looks like the working directory without its leading
  // slash.
  call.workdir = "/scratch/s1";
  hpc::HPCJobSpec outside;
  outside.output_path = "scratch/s1/out.log";
  NormalizeHPCJobPaths(outside, "slurm", call);
  EXPECT_EQ(outside.output_path, "scratch/s1/out.log");
}

// Slurm text passes through unchanged. For LSF both sacct and scontrol become bhist, hence "bhist
// or bhist", and "Queue/partition" shrinks to "Queue" instead of naming the queue twice.
TEST(TerminologyTest, ReviewerWordsInTheSchedulersVocabulary) {
  const std::string text = "Queue/partition gpu: use sacct or scontrol, not squeue (Slurm)";
  EXPECT_EQ(SchedulerUserFacingTerminology(text, "slurm"), text);
  EXPECT_EQ(SchedulerUserFacingTerminology(text, "lsf"),
            "Queue gpu: use bhist or bhist, not bjobs (IBM Spectrum LSF)");
  EXPECT_EQ(SchedulerUserFacingTerminology(text, "sge"),
            "Queue gpu: use qacct or qconf, not qstat (Sun Grid Engine)");
  // Without suggestions the message has no such section. The hint in brackets also follows the
  // scheduler and says "queue" for PBS.
  review::Verdict v;
  v.reason = "partition too busy";
  EXPECT_EQ(HPCReviewBlockMessage(v, "pbs"),
            "HPC submission blocked by reviewer:\nReason: queue too busy\n\nAdjust the job spec "
            "(queue/nodes/gpus/walltime/script) and retry, or report this as a pipeline failure.");
}

// --- LSF through stand-in programs ------------------------------------------

constexpr std::string_view kSlowBsub =
    "#!/bin/bash\ncat >/dev/null\nsleep 5\necho 'Job <1> is submitted'\n";
// Reports one running job, 4711, under whatever name follows -J, so a lookup by exact name finds
// it. The time is that of the query in UTC, which falls after the submission began.
constexpr std::string_view kBjobs = R"sh(#!/bin/bash
name=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-J" ]; then name="$2"; shift; fi
  shift
done
printf '4711|%s|alice|RUN|%s\n' "$name" "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
)sh";

// Runs bsub and bjobs as real processes through the sandbox executor, so time-outs and the
// watchdog work on actual time.
class LSFSubmitTest : public ::testing::Test {
 protected:
  LSFSubmitTest() : f(nullptr), bin("kv_lsf_bin_") {
    Executable(bin.path() + "/bsub", kSlowBsub);
    Executable(bin.path() + "/bjobs", kBjobs);
    Executable(bin.path() + "/bhist", "#!/bin/bash\nexit 0\n");
    // The command limit of 1 s is well below the 5 s that bsub sleeps, so each submission that
    // reaches bsub times out before a job id is printed. Bringing the two close together would
    // make the time-out a matter of chance.
    auto b = hpc::SchedulerBackend::New(hpc::lsf::New(), {.bin_path = bin.path()},
                                        {.command = 1s, .query = 5s}, false);
    EXPECT_TRUE(b) << b.error().message();
    backend = std::move(*b);
    local = sandbox::NewExecutor(nullptr);
    exec = std::make_unique<hpcjobs::SandboxHPCExecutor>(local);
    tracker = std::make_unique<hpcjobs::HPCJobTracker>(exec.get(), sandbox::ExecutionContext{},
                                                       f.run.get(), f.state.get(), backend.get());
    control.BeginStage("s");
  }
  // Ends the watchdog threads while every object they point to still exists, even if a member is
  // later declared after the tracker.
  ~LSFSubmitTest() override { tracker.reset(); }

  // Leaves out the reporter, the quota and the generated files, which the tool accepts: the job is
  // granted without a reservation and no status update is sent.
  Result<core::tools::ToolResult> Submit(json args) {
    SubmitHPCJobToolDeps d;
    d.task_id = "t";
    d.run_id = "run-1";
    d.executor = exec.get();
    d.reviewer = [](const Context&, const review::ReviewContext&) -> Result<review::Verdict> {
      review::Verdict v;
      v.decision = sandbox::Decision::kAllow;
      return v;
    };
    d.exec_ctx.workdir = f.dir.path();
    d.control = &control;
    d.tracker = tracker.get();
    d.idempotency = &idempotency;
    d.backend = backend.get();
    core::tools::Tool tool = NewSubmitHPCJobTool(std::move(d));
    return tool.handler(Context::Background(), core::tools::Request{std::move(args), ""});
  }

  RunFixture f;
  ::korvanth::testing::TempDir bin;
  std::unique_ptr<hpc::SchedulerBackend> backend;
  std::shared_ptr<sandbox::Executor> local;
  std::unique_ptr<hpcjobs::SandboxHPCExecutor> exec;
  pipeline::StageControl control;
  hpcjobs::IdempotencyStore idempotency;
  std::unique_ptr<hpcjobs::HPCJobTracker> tracker;  // last: its watchdogs go first
};

// No maximum is given, so the default of 1000 applies and 5000 tasks are too many. The refusal
// comes from the check of the specification, before bsub is started.
TEST_F(LSFSubmitTest, ArrayBeyondTheMaximumIsRefused) {
  auto r = Submit(
      {{"script", "echo hi"}, {"script_inline", true}, {"queue", "normal"}, {"array", "1-5000"}});
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(Text(r), StartsWith("invalid_job_spec: invalid LSF array: "));
}

// bsub outlives the submit time-out: the record is unknown, and the watchdog
// finds the job by its exact name through bjobs once the time-out (1 s) plus
// five seconds have passed since the submission began.
TEST_F(LSFSubmitTest, SubmitTimeOutIsReconciledByTheWatchdog) {
  // Taken before the call, so the time measured below is never shorter than the time since the
  // submission really began.
  auto submitted = std::chrono::steady_clock::now();
  auto r = Submit(
      {{"script", "echo hi"}, {"script_inline", true}, {"queue", "normal"}, {"job_name", "align"}});
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(Text(r), StartsWith("bsub timed out; submission_unknown was persisted"));
  auto records = f.run->SnapshotHPCSubmissions();
  ASSERT_TRUE(records && records->size() == 1);
  // The token is kept because the same record is read again once the watchdog has settled it.
  const std::string token = records->begin()->first;
  EXPECT_EQ(records->begin()->second.state, "submission_unknown");
  // The submitted name is the requested one with a suffix, which is what lets the watchdog tell
  // this job from another one called "align".
  EXPECT_THAT(records->begin()->second.effective_job_name, StartsWith("align-"));

  // However loaded the machine, the watchdog fires within the two minutes.
  while (!tracker->Has("4711") && std::chrono::steady_clock::now() - submitted < 120s) {
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::steady_clock::now() - submitted;
  ASSERT_TRUE(tracker->Has("4711"));
  // The 1 s time-out plus five seconds makes 6 s at the earliest. Only this lower bound is exact;
  // the end depends on the load of the machine and on the 100 ms polling.
  EXPECT_GE(took, 6s);
  auto settled = f.run->HPCSubmission(token).first;
  // The unknown record itself is turned into a submitted one with the job id found, under the same
  // token.
  EXPECT_EQ(settled.state, "submitted");
  EXPECT_EQ(settled.job_id, "4711");
}

// --- the real one-node Slurm cluster -----------------------------------------

TEST(SubmitToolSlurmClusterTest, SubmitWaitAndDuplicates) {
  auto cluster = ::korvanth::testing::SlurmCluster::Start();
  if (!cluster) {
    GTEST_SKIP() << "the one-node Slurm cluster could not start: " << cluster.error().message();
  }
  // SLURM_CONF points the client commands at this test's own cluster instead of one installed on
  // the machine.
  RunFixture f(hpc::slurm::New(), {.env = hpc::StringMap{{"SLURM_CONF", (*cluster)->conf_path()}}},
               {.command = 30s, .query = 15s});
  auto local = sandbox::NewExecutor(nullptr);
  hpcjobs::SandboxHPCExecutor exec(local);
  sandbox::ExecutionContext ctx;
  ctx.workdir = f.dir.path();
  auto tracker =
      hpcjobs::NewHPCJobTrackerWithState(&exec, f.run.get(), f.state.get(), f.backend.get(), ctx);
  hpcjobs::SchedulerStateSyncer syncer(tracker.get(), &exec, ctx, f.backend.get(), nullptr);
  pipeline::StageControl control;
  control.BeginStage("align");
  hpcjobs::IdempotencyStore idempotency;
  SubmitRecorder reporter;
  SubmitHPCJobToolDeps d;
  d.reporter = &reporter;
  d.task_id = "task-1";
  d.run_id = "run-1";
  d.executor = &exec;
  d.reviewer = [](const Context&, const review::ReviewContext&) -> Result<review::Verdict> {
    review::Verdict v;
    v.decision = sandbox::Decision::kAllow;
    return v;
  };
  d.exec_ctx = ctx;
  d.control = &control;
  d.tracker = tracker.get();
  d.idempotency = &idempotency;
  d.backend = f.backend.get();
  core::tools::Tool submit = NewSubmitHPCJobTool(d);
  // Shares the tracker with the submit tool, which is how it knows the job by the id that the
  // submission returned.
  core::tools::Tool wait = NewWaitHPCJobTool(tracker.get(), &syncer);
  auto call = [](core::tools::Tool& tool, json args) {
    return tool.handler(Context::Background(), core::tools::Request{std::move(args), ""});
  };

  json job{{"script", "echo done > " + f.dir.path() + "/out.txt"},
           {"script_inline", true},
           {"partition", (*cluster)->partition()},
           {"job_name", "kv-submit"},
           {"environment", {{"GREETING", "hi"}}}};
  auto r = call(submit, job);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->is_error) << Text(r);
  std::string text = Text(r);
  ASSERT_THAT(text, StartsWith("HPC job submitted successfully. Job ID: "));
  // The fixed text "HPC job submitted successfully. Job ID: " is 40 characters long and was just
  // asserted, so the id runs from there to the end of the first line.
  std::string id = text.substr(40, text.find('\n') - 40);
  auto records = f.run->SnapshotHPCSubmissions();
  ASSERT_TRUE(records && records->size() == 1);
  EXPECT_EQ(records->begin()->second.state, "submitted");
  EXPECT_EQ(records->begin()->second.job_id, id);

  auto waited = call(wait, {{"job_id", id}, {"interval", "250ms"}, {"max_timeout", "60s"}});
  ASSERT_TRUE(waited);
  EXPECT_THAT(Text(waited), StartsWith("HPC job " + id + " reached terminal state: "));
  EXPECT_THAT(Text(waited), HasSubstr("normalized_status=completed."));

  // The job has finished by now, yet the same specification stays a duplicate for as long as the
  // stage lasts.
  EXPECT_EQ(Text(call(submit, job)),
            "duplicate submission: identical job spec was already submitted in this stage");

  json bad = job;
  bad["partition"] = "no-such-partition";
  // The second round must reach sbatch again and fail in the same way. A definite refusal that
  // left a mark would show the duplicate text on the second attempt.
  for (int i = 0; i < 2; ++i) {
    auto failed = call(submit, bad);
    EXPECT_TRUE(failed->is_error);
    EXPECT_THAT(Text(failed), StartsWith("sbatch exited with code 1\n")) << "attempt " << i;
  }
}

}  // namespace
}  // namespace korvanth::worker::hpctools

// The driver's plans run for real on a one-node cluster on loopback: every
// command is the prepared plan's argument vector, started by the process
// runner, with the cluster's configuration in the backend's environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "hpc/backend.h"
#include "hpc/slurm/driver.h"
#include "internal/procexec/procexec.h"
#include "tests/support/slurm_fixture.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"

namespace korvanth::hpc::slurm {
namespace {

namespace procexec = internal::procexec;
using namespace std::chrono_literals;

struct Output {
  std::string out, err;
  // Set to -1 when the run ended without an exit status; err then holds the runner's own message
  // instead of the program's output.
  int64_t code = 0;
};

// Runs one command without a shell, so arguments pass through exactly as prepared. A non-zero exit
// is returned as data, not reported as a test failure, because some tests expect it.
Output RunArgv(const std::string& program, const std::vector<std::string>& args,
               const std::optional<StringMap>& env) {
  Output o;
  procexec::Command cmd;
  cmd.path = program;
  // The first element is the program's own name by convention, so the plan's arguments start after
  // it.
  cmd.args = {program};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> envv = SortedEnv(env);
  // The prepared environment carries the cluster's settings; the test's PATH is added so that the
  // commands can find other programs.
  envv.push_back(std::string("PATH=") + std::getenv("PATH"));
  cmd.env = envv;
  cmd.stdout_sink = [&o](std::string_view c) { o.out.append(c); };
  cmd.stderr_sink = [&o](std::string_view c) { o.err.append(c); };
  // Bounds each command to 20 seconds, so a client waiting for an unresponsive controller can't
  // hang the whole suite.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  Status st = procexec::Run(ctx, &cmd);
  cancel();
  if (!st) {
    const auto* exit = st.error().As<procexec::ExitStatus>();
    o.code = exit ? exit->ExitCode() : -1;
    if (!exit) o.err = st.error().message();
  }
  return o;
}

// The cluster and backend are started once and shared by the whole suite, while the working
// directory and context are fresh for each test. A test usually goes through Submit and then
// Follow, which calls Observe repeatedly until the job has settled.
class SlurmClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = ::korvanth::testing::SlurmCluster::Start();
    // A cluster that can't start is no driver fault, so only the reason is stored here and SetUp
    // skips each test with it.
    if (!started) {
      skip_reason_ = new std::string("the one-node Slurm cluster could not start: " +
                                     started.error().message());
      return;
    }
    cluster_ = std::move(*started).release();
    // SLURM_CONF points the Slurm commands at this cluster's configuration instead of one
    // installed on the machine.
    auto b = SchedulerBackend::New(New(), {.env = StringMap{{"SLURM_CONF", cluster_->conf_path()}}},
                                   {}, false);
    // A null backend is kept apart from a missing cluster: SetUp fails the test for it instead of
    // skipping.
    backend_ = b ? std::move(*b).release() : nullptr;
  }
  static void TearDownTestSuite() {
    // Cancelling needs a running controller, so it comes before the cluster is deleted. The
    // backend check also covers a suite whose cluster never started.
    if (backend_ != nullptr && !submitted_.empty()) {
      auto plan = backend_->Driver()->CancelPlan(submitted_);
      auto prepared = backend_->PrepareCancel(&*plan);
      (void)RunArgv(prepared->binary, prepared->args, prepared->env);  // leftovers only
    }
    delete backend_;
    delete cluster_;
    delete skip_reason_;
    submitted_.clear();
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_NE(backend_, nullptr);
    // Jobs run in this test's temporary directory, which is where the tests look for their output
    // files.
    ctx_.workdir = dir_.path();
  }

  const SchedulerDriver& driver() { return *backend_->Driver(); }

  // On failure this records a test failure and returns a plan without steps, so callers that index
  // the steps rely on preparation having worked.
  hpc::QueryPlan PreparedQuery(const std::vector<JobRef>& refs) {
    auto plan = driver().QueryPlan(refs);
    auto prepared = backend_->PrepareQuery(&*plan);
    EXPECT_TRUE(prepared) << prepared.error().message();
    return prepared.value_or(hpc::QueryPlan{});
  }

  // Defaults, validates, plans, prepares and runs one submission.
  std::string Submit(const HPCJobSpec& spec) {
    auto eff = backend_->EffectiveSpec(&spec);
    EXPECT_TRUE(eff) << eff.error().message();
    if (!eff) return "";
    auto plan = driver().SubmitPlan(&*eff, ctx_);
    auto prepared = backend_->PrepareSubmit(&*plan);
    EXPECT_TRUE(prepared) << prepared.error().message();
    // The prepared plan carries the script apart from the arguments. Wrap mode adds it as a single
    // --wrap= argument; positional mode puts the path last, after the options, since sbatch treats
    // what follows the script as the script's own arguments.
    std::vector<std::string> args = prepared->args;
    if (prepared->script.mode == kDeliveryWrapArg)
      args.push_back("--wrap=" + prepared->script.content);
    if (prepared->script.mode == kDeliveryPositional) args.push_back(prepared->script.path);
    Output o = RunArgv(prepared->binary, args, prepared->env);
    EXPECT_EQ(o.code, 0) << driver().RenderHelpfulError("sbatch", o.out, o.err, o.code);
    auto id = driver().ExtractJobID(o.out);
    EXPECT_TRUE(id) << id.error().message() << ": " << o.out;
    // Remembered so that the suite's teardown can cancel a job that a failed test left behind.
    if (id) submitted_.push_back(*id);
    return id.value_or("");
  }

  // One status round as the job orchestration does it: each step for the
  // references still unresolved.
  std::map<std::string, JobState> Observe(const std::vector<JobRef>& refs,
                                          std::vector<std::string>* outputs = nullptr) {
    std::map<std::string, JobState> seen;
    // The step count comes from the full list, but each step is planned again for the open
    // references only. Indexing with i relies on the number of steps not depending on which
    // references are asked for.
    size_t steps = driver().QueryPlan(refs)->steps.size();
    for (size_t i = 0; i < steps; ++i) {
      std::vector<JobRef> open;
      for (const JobRef& r : refs) {
        // A job that was seen but is incomplete stays open, so a later step may still replace its
        // state with a better one.
        if (!seen.contains(r.id) || !seen[r.id].observation_complete) open.push_back(r);
      }
      if (open.empty()) break;
      auto plan = driver().QueryPlan(open);
      auto prepared = backend_->PrepareQuery(&*plan);
      for (const QueryCommand& cmd : prepared->steps[i].commands) {
        Output o = RunArgv(cmd.binary, cmd.args, cmd.env);
        // Output is kept before the exit code is checked, so text from failed commands is
        // collected too.
        if (outputs) outputs->push_back(cmd.logical_binary + ": " + o.out);
        if (o.code != 0) continue;  // unresolved: the next step asks again
        auto states = driver().ParseQueryOutput(cmd.logical_binary, o.out, cmd.refs);
        EXPECT_TRUE(states) << states.error().message();
        for (const JobRef& r : cmd.refs) {
          if (states && states->contains(r.id)) seen[r.id] = states->at(r.id);
        }
      }
    }
    return seen;
  }

  // Polls until the job's normalised status is terminal; every distinct
  // status seen, in order.
  std::vector<std::string> Follow(const JobRef& ref, std::vector<std::string>* outputs = nullptr) {
    std::vector<std::string> statuses;
    // When time runs out the statuses so far are returned without an error; callers notice because
    // the last one isn't the one they want.
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto seen = Observe({ref}, outputs);
      if (seen.contains(ref.id)) {
        std::string s = driver().NormalizeStatus(seen[ref.id].native_status);
        // Only a change is recorded: pending, pending, running becomes pending, running. A status
        // that comes back after another one is listed again.
        if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
        // Both conditions are needed. An array can show a terminal status while some tasks have
        // not been observed, and stopping then would miss them.
        if (seen[ref.id].observation_complete && driver().IsTerminal(seen[ref.id].native_status)) {
          break;
        }
      }
      // Short against the one-second sleep in the test jobs, so that a poll has a good chance of
      // catching them running.
      std::this_thread::sleep_for(150ms);
    }
    return statuses;
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The inline flag decides how script is read: as the command text itself, or as the path of a
  // script file.
  HPCJobSpec Spec(std::string script, bool inline_script) {
    HPCJobSpec s;
    s.partition = cluster_->partition();
    s.script = std::move(script);
    s.script_inline = inline_script;
    s.job_name = "kv-test";
    return s;
  }

  // Static because the suite-level set-up and tear-down have no test object; the raw pointers are
  // owned here and deleted in TearDownTestSuite.
  static ::korvanth::testing::SlurmCluster* cluster_;
  static SchedulerBackend* backend_;
  static std::string* skip_reason_;
  static std::vector<std::string> submitted_;
  ::korvanth::testing::TempDir dir_{"kv_hpc_slurm_"};
  sandbox::ExecutionContext ctx_;
};
::korvanth::testing::SlurmCluster* SlurmClusterTest::cluster_ = nullptr;
SchedulerBackend* SlurmClusterTest::backend_ = nullptr;
std::string* SlurmClusterTest::skip_reason_ = nullptr;
std::vector<std::string> SlurmClusterTest::submitted_;

TEST_F(SlurmClusterTest, SubmittedJobsRunToCompletion) {
  {
    // The inner scope closes the stream, so the script is completely written before it is
    // submitted.
    std::ofstream script(dir_ / "job.sh");
    script << "#!/bin/bash\nsleep 1\necho positional > positional.txt\n";
  }
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string file, want;
  } cases[] = {
      {"positional", Spec(dir_ / "job.sh", false), "positional.txt", "positional\n"},
      {"wrap", Spec("sleep 1; echo \"it's wrapped\" > wrap.txt", true), "wrap.txt",
       "it's wrapped\n"},
  };
  for (const Case& c : cases) {
    std::string id = Submit(c.spec);
    ASSERT_FALSE(id.empty()) << c.name;
    std::vector<std::string> statuses = Follow({.id = id});
    ASSERT_FALSE(statuses.empty()) << c.name;
    EXPECT_EQ(statuses.back(), "completed") << c.name;
    // Seeing "running" shows that live states are read too, not just the final one; the scripts
    // sleep for a second to make that possible.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "running"), statuses.end())
        << c.name << ": " << ::testing::PrintToString(statuses);
    EXPECT_EQ(ReadFile(dir_ / c.file), c.want) << c.name;  // ran in the job's directory
  }
}

TEST_F(SlurmClusterTest, CancelledJobShowsCancelled) {
  std::string id = Submit(Spec("sleep 60", true));
  ASSERT_FALSE(id.empty());
  auto plan = driver().CancelPlan({id});
  auto prepared = backend_->PrepareCancel(&*plan);
  ASSERT_TRUE(prepared);
  Output o = RunArgv(prepared->binary, prepared->args, prepared->env);
  ASSERT_EQ(o.code, 0) << o.err;

  JobRef ref{.id = id};
  hpc::QueryPlan query = PreparedQuery({ref});
  // The steps run squeue, sacct, scontrol, so index 2 is scontrol. The test asks it directly, and
  // the check below guards against a changed order.
  const QueryCommand& scontrol = query.steps[2].commands[0];
  ASSERT_EQ(scontrol.logical_binary, "scontrol");
  std::string native;
  // Cancelling takes effect some time after the command returns, so the state is polled for up to
  // 20 seconds. A poll that finds no state leaves the previous one in place.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline && native.find("CANCELLED") == std::string::npos;
       std::this_thread::sleep_for(100ms)) {
    Output show = RunArgv(scontrol.binary, scontrol.args, scontrol.env);
    auto states = driver().ParseQueryOutput("scontrol", show.out, scontrol.refs);
    if (states && states->contains(id)) native = states->at(id).native_status;
  }
  EXPECT_EQ(driver().NormalizeStatus(native), "cancelled") << native;
  // The driver's own constant for a cancelled job has to equal what the controller really reports,
  // not just normalise to the same status.
  EXPECT_EQ(native, driver().CancelledNativeStatus());
}

TEST_F(SlurmClusterTest, ArrayReportedFromAllTasks) {
  HPCJobSpec spec = Spec("sleep 1", true);
  spec.array = "1-3";
  std::string id = Submit(spec);
  ASSERT_FALSE(id.empty());
  JobRef ref{.id = id, .array_spec = "1-3", .array_expected_count = 3};
  std::vector<std::string> outputs;
  std::vector<std::string> statuses = Follow(ref, &outputs);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "completed") << ::testing::PrintToString(statuses);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "running"), statuses.end())
      << ::testing::PrintToString(statuses);
  // The controller printed both forms of task ids along the way.
  std::string all;
  for (const std::string& o : outputs) all += o;
  // A started task is listed by itself, as in "<id>_1|", while waiting tasks share one bracketed
  // entry, as in "<id>_[". Finding both shows that the parser met both forms during this run.
  EXPECT_NE(all.find(id + "_1|"), std::string::npos) << all;
  EXPECT_NE(all.find(id + "_["), std::string::npos) << all;

  // Every task's record folds into the array: all three finished.
  auto seen = Observe({ref});
  ASSERT_TRUE(seen.contains(id));
  EXPECT_EQ(seen[id].metadata["array_tasks"], "3");
  EXPECT_TRUE(seen[id].observation_complete);
  // Asks scontrol alone as well, because Observe may have settled the array in an earlier step
  // without reaching it.
  hpc::QueryPlan query = PreparedQuery({ref});
  const QueryCommand& scontrol = query.steps[2].commands[0];
  Output show = RunArgv(scontrol.binary, scontrol.args, scontrol.env);
  auto states = driver().ParseQueryOutput("scontrol", show.out, scontrol.refs);
  ASSERT_TRUE(states) << show.err;
  ASSERT_TRUE(states->contains(id)) << show.out;
  EXPECT_EQ(states->at(id).native_status, "COMPLETED") << show.out;
  EXPECT_EQ(states->at(id).metadata.at("array_tasks"), "3") << show.out;
}

TEST_F(SlurmClusterTest, FailedQueriesAreClassified) {
  // Nothing is submitted here; the id lies far above those a fresh cluster hands out, so the
  // controller doesn't know it.
  hpc::QueryPlan query = PreparedQuery({{.id = "987654"}});
  // This cluster keeps no accounting database, so sacct always fails; the
  // recorded sacct output is covered by the parser's cases instead.
  struct Case {
    // Position in the query plan; the binary name is checked against it, so a reordered plan fails
    // clearly instead of testing the wrong tool.
    size_t step;
    std::string binary, kind;
    bool retryable;
  } cases[] = {
      {0, "squeue", "job_not_found", false},
      {1, "sacct", "scheduler_unavailable", true},
      {2, "scontrol", "job_not_found", false},
  };
  for (const Case& c : cases) {
    const QueryCommand& cmd = query.steps[c.step].commands[0];
    ASSERT_EQ(cmd.logical_binary, c.binary);
    Output o = RunArgv(cmd.binary, cmd.args, cmd.env);
    ASSERT_NE(o.code, 0) << c.binary << ": " << o.out;
    // An unknown job is final and not retryable, whereas sacct without its database counts as an
    // unavailable scheduler, which may recover.
    SchedulerError e = driver().ClassifyError(cmd.logical_binary, o.out, o.err, o.code);
    EXPECT_EQ(e.kind, c.kind) << c.binary << ": " << o.err;
    EXPECT_EQ(e.retryable, c.retryable) << c.binary;
  }
}

}  // namespace
}  // namespace korvanth::hpc::slurm

// The driver's plans run for real on a one-host Grid Engine cell: every
// command line is rendered from the prepared plan as the job orchestration
// renders it and run through bash, with the cell's settings in the
// backend's environment. One cell serves the whole binary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "hpc/backend.h"
#include "hpc/sge/driver.h"
#include "internal/procexec/procexec.h"
#include "shellcmd/quote.h"
#include "tests/support/sge_fixture.h"
#include "util/context.h"

namespace korvanth::hpc::sge {
namespace {

namespace procexec = internal::procexec;
using ::korvanth::testing::SgeCell;
using namespace std::chrono_literals;

// A `code` of -1 means there is no exit status to report: the command could not be run to a normal
// end, or Submit failed before it had a command line. For a failed run, `err` then holds the
// runner's message in place of the program's output.
struct CellOutput {
  std::string out, err;
  int64_t code = 0;
};

// A file that does not exist reads as empty text, which the wait for the pid file below depends
// on.
std::string ReadCellFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Started by the first test that needs it, stopped when the binary ends.
class CellEnvironment : public ::testing::Environment {
 public:
  // Tries to start the cell once and remembers the outcome either way. Later tests get the same
  // cell, or the same reason in `why_not`, without waiting for another start. The pointer stays
  // owned by this class; callers borrow it until TearDown.
  static SgeCell* Cell(std::string* why_not) {
    if (cell_ == nullptr && failure_.empty()) {
      auto started = SgeCell::Start();
      if (started) {
        cell_ = std::move(*started).release();
      } else {
        failure_ = started.error().message();
      }
    }
    *why_not = failure_;
    return cell_;
  }
  // Runs after the last test, so no fixture still uses the pointer. If the cell was never started,
  // deleting null does nothing.
  void TearDown() override {
    delete cell_;
    cell_ = nullptr;
  }

 private:
  static inline SgeCell* cell_ = nullptr;
  static inline std::string failure_;
};

// GoogleTest takes ownership of the registered environment and deletes it, so it must not be
// deleted here. The variable exists to run the registration during static initialisation, before
// the tests start.
[[maybe_unused]] ::testing::Environment* const kCellEnvironment =
    ::testing::AddGlobalTestEnvironment(new CellEnvironment);

class SGEClusterTest : public ::testing::Test {
 protected:
  // Prepares a fresh backend for each test on the shared cell. A host that cannot run the cell
  // skips the test, while a cell that started but has lost its qmaster fails it: one of the tests
  // stops the qmaster and has to bring it back for the others.
  void SetUp() override {
    std::string why_not;
    cell_ = CellEnvironment::Cell(&why_not);
    if (cell_ == nullptr) {
      GTEST_SKIP() << "the one-host Grid Engine cell could not start: " << why_not;
    }
    ASSERT_TRUE(cell_->QmasterRunning());
    StringMap env;
    for (const auto& [k, v] : cell_->Env()) env[k] = v;
    // The cell's settings go in as configured environment, so the prepared plans carry them and
    // the tests need not add them to the command lines built from plans.
    auto b = SchedulerBackend::New(New(), {.bin_path = "/usr/bin", .env = env}, {}, false);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // Runs one command line and collects both streams. The environment given is `env` plus this
  // process's PATH; callers that pass nullopt have to put the cell's settings on the line
  // themselves.
  static CellOutput Bash(const std::string& line, const std::optional<StringMap>& env) {
    CellOutput o;
    procexec::Command cmd;
    cmd.path = "/bin/bash";
    cmd.args = {"bash", "-c", line};
    std::vector<std::string> envv = SortedEnv(env);
    envv.push_back(std::string("PATH=") + std::getenv("PATH"));
    cmd.env = envv;
    cmd.stdout_sink = [&o](std::string_view c) { o.out.append(c); };
    cmd.stderr_sink = [&o](std::string_view c) { o.err.append(c); };
    // Limits each command to 30 seconds, so that a client waiting for an unreachable qmaster
    // cannot hang the whole binary.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    Status st = procexec::Run(ctx, &cmd);
    cancel();
    if (!st) {
      // A program that ended with a non-zero status is a normal result here and keeps its own
      // stderr. Other failures, such as the timeout, have no such status and become -1.
      const auto* exit = st.error().As<procexec::ExitStatus>();
      o.code = exit ? exit->ExitCode() : -1;
      if (!exit) o.err = st.error().message();
    }
    return o;
  }

  // Quotes the binary and each argument for the shell, so it fits plans whose arguments are raw.
  // Cancel plans arrive already quoted and must not go through here, or the quotes would become
  // part of the ids.
  static std::string Words(const std::string& binary, const std::vector<std::string>& args) {
    std::string line = shellcmd::QuoteArg(binary);
    for (const std::string& a : args) line += " " + shellcmd::QuoteArg(a);
    return line;
  }

  // Follows the path of a real submission: effective spec, driver plan, prepared plan, shell line.
  // Any queue in the spec is replaced by the cell's. A failing stage records a test failure and
  // returns code -1, so the caller can go on to its own checks.
  CellOutput Submit(HPCJobSpec spec) {
    spec.queue = cell_->queue();
    auto effective = backend_->EffectiveSpec(&spec);
    EXPECT_TRUE(effective) << effective.error().message();
    if (!effective) return {"", "", -1};
    auto plan = backend_->Driver()->SubmitPlan(&*effective, {});
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {"", "", -1};
    auto prepared = backend_->PrepareSubmit(&*plan);
    EXPECT_TRUE(prepared) << prepared.error().message();
    if (!prepared) return {"", "", -1};
    std::string line = Words(prepared->binary, prepared->args);
    // The quotes around the marker keep bash from expanding `$HOME`, `$((...))` or backticks in
    // the script before qsub reads it. The closing marker must stand alone on its line, hence the
    // newline added after the content. A script file is passed as the last word instead.
    if (prepared->script.mode == kDeliveryHeredoc) {
      line += " <<'" + prepared->script.marker + "'\n" + prepared->script.content + "\n" +
              prepared->script.marker;
    } else {
      line += " " + shellcmd::QuoteArg(prepared->script.path);
    }
    return Bash(line, prepared->env);
  }

  // Submits and returns the id the driver reads from qsub's answer.
  std::string SubmitForId(const HPCJobSpec& spec) {
    // The id is read from qsub's stdout. If that fails, the test is marked failed and an empty id
    // is returned.
    CellOutput o = Submit(spec);
    EXPECT_EQ(o.code, 0) << o.err << cell_->LogTail();
    auto id = backend_->Driver()->ExtractJobID(o.out);
    EXPECT_TRUE(id) << o.out << o.err;
    return id.value_or("");
  }

  // Runs every command of the step and parses each program's joined output.
  std::map<std::string, JobState> QueryStep(const std::vector<JobRef>& refs, size_t step) {
    // Step 0 asks qstat and step 1 asks qacct. A job without a parsed state is simply absent from
    // the result.
    auto plan = backend_->Driver()->QueryPlan(refs);
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareQuery(&*plan);
    EXPECT_TRUE(prepared) << prepared.error().message();
    std::map<std::string, std::string> joined;
    for (const QueryCommand& c : prepared->steps.at(step).commands) {
      // Output of several commands of the same program is joined before parsing, so the driver
      // sees it as one text. Exit status and stderr are dropped: a command that fails adds
      // whatever it printed to stdout and does not fail the test by itself.
      joined[c.logical_binary] += Bash(Words(c.binary, c.args), c.env).out;
    }
    std::map<std::string, JobState> states;
    for (const auto& [binary, out] : joined) {
      auto parsed = backend_->Driver()->ParseQueryOutput(binary, out, refs);
      EXPECT_TRUE(parsed) << parsed.error().message();
      // merge keeps the state already present when two programs report the same id.
      if (parsed) states.merge(*parsed);
    }
    return states;
  }

  // What the first query step's qstat commands print for the job.
  std::string QstatText(const JobRef& ref) {
    auto plan = backend_->Driver()->QueryPlan({ref});
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareQuery(&*plan);
    EXPECT_TRUE(prepared) << prepared.error().message();
    std::string text;
    for (const QueryCommand& c : prepared->steps.at(0).commands) {
      text += Bash(Words(c.binary, c.args), c.env).out;
    }
    return text;
  }

  // Polls every 300ms for up to 40 seconds and hands over the raw text, for conditions about
  // particular lines that the parsed state does not show.
  bool AwaitQstat(const JobRef& ref, const std::function<bool(const std::string&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(QstatText(ref))) return true;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  // Queries the step until `done` holds for the job's state (absent: nullptr).
  bool Await(const JobRef& ref, size_t step, const std::function<bool(const JobState*)>& done,
             Duration timeout = 40s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto states = QueryStep({ref}, step);
      auto it = states.find(ref.id);
      // The pointer refers to this round's map, which is gone at the next one, so a callback that
      // wants to keep the state must copy it.
      if (done(it == states.end() ? nullptr : &it->second)) return true;
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  // The job's final qacct record as the driver folds it.
  JobState Accounted(const JobRef& ref) {
    JobState last;
    // Waiting for observation_complete matters for arrays, whose tasks may be accounted one after
    // another: a state seen earlier could rest on some of the tasks. If the wait runs out, the
    // test is marked failed and the last partial state is returned.
    bool settled = Await(ref, 1, [&last](const JobState* st) {
      if (st != nullptr) last = *st;
      return st != nullptr && st->observation_complete;
    });
    EXPECT_TRUE(settled) << "no complete accounting for " << ref.id << "\n" << cell_->LogTail();
    return last;
  }

  SgeCell* cell_ = nullptr;
  std::unique_ptr<SchedulerBackend> backend_;
};

TEST_F(SGEClusterTest, SubmitQueryCancelAndAccount) {
  const std::string out = cell_->output_dir();

  // A script file, and a here-document whose text must reach the job
  // unexpanded.
  const std::string file = out + "/job.sh";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before qsub opens it. The exit status 3 comes back below as "F:3".
  std::ofstream(file) << "#!/bin/sh\necho from file\nexit 3\n";
  HPCJobSpec file_job;
  file_job.script = file;
  file_job.job_name = "fromfile";
  file_job.output_path = out + "/fromfile.out";
  HPCJobSpec heredoc_job;
  // Each piece shows who did the expanding. The single-quoted $HOME must survive to the output,
  // which it would not if the submitting shell had expanded the text; the sum and the backticks
  // are worked out by the job itself, giving 42 and "done".
  heredoc_job.script = "echo 'kept $HOME' \"sum $((6*7))\"\necho \"it's `echo done`\"";
  heredoc_job.script_inline = true;
  heredoc_job.job_name = "heredoc";
  heredoc_job.output_path = out + "/heredoc.out";
  // Task 1 fails; the tasks after it succeed and may be accounted later.
  HPCJobSpec array_job;
  // The comparison yields 1 for task 1 and 0 for tasks 2 and 3, so the tasks exit with 1, 0 and 0.
  array_job.script = "echo task $SGE_TASK_ID; exit $(( SGE_TASK_ID == 1 ))";
  array_job.script_inline = true;
  array_job.job_name = "arr";
  array_job.array = "1-3";
  HPCJobSpec long_job;
  // Sleeps longer than the 40 seconds AwaitQstat allows, so that the job does not end by itself
  // while the test waits to see it running.
  long_job.script = "sleep 60";
  long_job.script_inline = true;
  long_job.job_name = "long";

  const JobRef file_ref{.id = SubmitForId(file_job)};
  const JobRef heredoc_ref{.id = SubmitForId(heredoc_job)};
  const JobRef array_ref{
      .id = SubmitForId(array_job), .array_spec = "1-3", .array_expected_count = 3};
  const JobRef long_ref{.id = SubmitForId(long_job)};
  for (const JobRef* ref : {&file_ref, &heredoc_ref, &array_ref, &long_ref}) {
    ASSERT_TRUE(ValidateSGEJobID(ref->id)) << "\"" << ref->id << "\"";
  }
  EXPECT_NE(file_ref.id, heredoc_ref.id);

  // qstat sees the long job running (its block gains a usage line once it
  // runs; this qstat prints no job_state line), then qdel removes it.
  EXPECT_TRUE(AwaitQstat(long_ref,
                         [&long_ref](const std::string& text) {
                           // The newline after the id makes the match exact: without it, job 1
                           // would also be found in the block of job 12.
                           return text.find("job_number:                 " + long_ref.id + "\n") !=
                                      std::string::npos &&
                                  text.find("\nusage ") != std::string::npos;
                         }))
      << QstatText(long_ref) << cell_->LogTail();
  auto live = backend_->Driver()->ParseQueryOutput("qstat", QstatText(long_ref), {long_ref});
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_TRUE(live->contains(long_ref.id)) << QstatText(long_ref);
  EXPECT_EQ(backend_->Driver()->NormalizeStatus(live->at(long_ref.id).native_status),
            kStatusRunning);
  auto cancel = backend_->Driver()->CancelPlan({long_ref.id});
  ASSERT_TRUE(cancel);
  auto prepared = backend_->PrepareCancel(&*cancel);
  ASSERT_TRUE(prepared);
  std::string line = shellcmd::QuoteArg(prepared->binary);
  // CancelPlan quotes the ids, so they are appended as they stand.
  for (const std::string& a : prepared->args) line += " " + a;  // already quoted
  CellOutput deleted = Bash(line, prepared->env);
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_NE(deleted.out.find(long_ref.id), std::string::npos) << deleted.out;
  // qdel may return before the job is gone, so its disappearance is waited for and not checked
  // once.
  EXPECT_TRUE(AwaitQstat(long_ref, [](const std::string& text) {
    return text.find("job_number:") == std::string::npos;
  })) << "qstat still lists the deleted job";

  // qacct after the end: exit statuses as the jobs gave them, and the array
  // failed because of its first task.
  JobState file_state = Accounted(file_ref);
  EXPECT_EQ(file_state.native_status, "F:3");
  EXPECT_EQ(backend_->Driver()->NormalizeStatus(file_state.native_status), kStatusFailed);
  JobState heredoc_state = Accounted(heredoc_ref);
  EXPECT_EQ(heredoc_state.native_status, "F:0");
  EXPECT_EQ(backend_->Driver()->NormalizeStatus(heredoc_state.native_status), kStatusCompleted);
  // One failed task is enough to fail the array, although tasks 2 and 3 exit with 0.
  JobState array_state = Accounted(array_ref);
  EXPECT_EQ(backend_->Driver()->NormalizeStatus(array_state.native_status), kStatusFailed)
      << array_state.native_status;

  EXPECT_EQ(ReadCellFile(out + "/fromfile.out"), "from file\n");
  EXPECT_EQ(ReadCellFile(out + "/heredoc.out"), "kept $HOME sum 42\nit's done\n");
  for (int task = 1; task <= 3; ++task) {
    // Each task writes its own file, such as "arr.o7.2" for task 2 of job 7. The number inside
    // also proves that $SGE_TASK_ID was expanded in the job and not at submission.
    EXPECT_EQ(ReadCellFile(out + "/arr.o" + array_ref.id + "." + std::to_string(task)),
              "task " + std::to_string(task) + "\n");
  }
}

// Jobs ended by a signal settle as failed from their accounting, which
// shows the status as "137 (Killed)": one past its run-time limit (set on
// qsub's command line: the driver's limit is whole minutes) and one killed
// with SIGKILL. A running array is seen running from what qstat prints.
TEST_F(SGEClusterTest, SignalledJobsSettleAsFailedAndRunningArraysShowAsRunning) {
  const std::string out = cell_->output_dir();
  std::string env_words;
  for (const auto& [k, v] : cell_->Env()) env_words += k + "=" + shellcmd::QuoteArg(v) + " ";
  // Calls qsub directly, because these jobs need options the driver does not write. With -terse
  // the answer is the bare id, or for an array something like "7.1-2:1"; cutting at the first dot
  // or newline leaves "7" in both cases.
  auto qsub = [&](const std::string& options, const std::string& script) {
    CellOutput o =
        Bash(env_words + "qsub -terse -q " + shellcmd::QuoteArg(cell_->queue()) + " -o " +
                 shellcmd::QuoteArg(out) + " -j y " + options + " <<'EOF'\n" + script + "\nEOF",
             std::nullopt);
    EXPECT_EQ(o.code, 0) << o.err;
    std::string id = o.out.substr(0, o.out.find_first_of(".\n"));
    EXPECT_TRUE(ValidateSGEJobID(id)) << o.out;
    return id;
  };
  const std::string pid_file = out + "/killed.pid";
  const JobRef overtime{.id = qsub("-N overtime -l h_rt=0:0:2", "sleep 60")};
  // The shell writes its own pid and then exec replaces it with sleep under the same pid. The kill
  // below therefore hits the process the job is waiting on; without exec it would hit the shell
  // and leave sleep behind.
  const JobRef killed{.id = qsub("-N killed", "echo $$ > " + pid_file + "\nexec sleep 60")};
  const JobRef array{
      .id = qsub("-N slowarr -t 1-2", "sleep 60"), .array_spec = "1-2", .array_expected_count = 2};

  // The array's tasks run: qstat names the whole job, not the task.
  EXPECT_TRUE(Await(array, 0,
                    [this](const JobState* st) {
                      return st != nullptr && backend_->Driver()->NormalizeStatus(
                                                  st->native_status) == kStatusRunning;
                    }))
      << QstatText(array) << cell_->LogTail();

  // SIGKILL to the running job.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  // The redirection creates the file before echo fills it, so the loop waits for content and not
  // for existence.
  while (ReadCellFile(pid_file).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  const std::string pid = ReadCellFile(pid_file).substr(0, ReadCellFile(pid_file).find('\n'));
  ASSERT_FALSE(pid.empty()) << cell_->LogTail();
  ASSERT_EQ(Bash("kill -9 " + pid, std::nullopt).code, 0);

  // A process ended by a signal is reported as 128 plus the signal number, and SIGKILL is 9, hence
  // 137 for both jobs.
  for (const JobRef* ref : {&overtime, &killed}) {
    JobState st = Accounted(*ref);
    EXPECT_EQ(st.native_status, "F:137") << ref->id;
    EXPECT_EQ(st.metadata["exit_status"], "137") << ref->id;
    EXPECT_EQ(backend_->Driver()->NormalizeStatus(st.native_status), kStatusFailed) << ref->id;
  }
  // Clears the array out of the shared cell instead of leaving it to sleep on. The result is
  // ignored, as nothing below depends on it.
  Bash(env_words + "qdel " + array.id, std::nullopt);
}

TEST_F(SGEClusterTest, StoppedQmasterIsARetryableOutage) {
  ASSERT_TRUE(cell_->StopQmaster());
  HPCJobSpec spec;
  spec.script = "true";
  spec.script_inline = true;
  CellOutput o = Submit(spec);
  // The qmaster is restarted before any assertion on the submission, because an ASSERT that fails
  // leaves the test at once and would leave the cell down for later tests. Whether the restart
  // worked is checked last.
  Status restarted = cell_->StartQmaster();
  ASSERT_NE(o.code, 0) << o.out;
  EXPECT_NE(o.err.find("commlib error"), std::string::npos) << o.err;
  // qsub's text may also contain "error:", which the driver otherwise reads as an invalid job. The
  // outage has to win, so that the caller retries instead of giving the job up.
  SchedulerError e = backend_->Driver()->ClassifyError("qsub", o.out, o.err, o.code);
  EXPECT_EQ(e.kind, kSchedulerUnavailable) << o.err;
  EXPECT_TRUE(e.retryable) << o.err;
  ASSERT_TRUE(restarted) << restarted.error().message();
}

}  // namespace
}  // namespace korvanth::hpc::sge

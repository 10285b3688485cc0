// The driver's plans run through bash against stand-ins for the LSF client
// programs, which cannot be installed here. Each stand-in records its
// arguments, environment and standard input, and prints what the test laid
// out for it in the real program's format. Commands are rendered as the job
// orchestration renders them: every argument shell-quoted, the script as a
// here-document or a redirection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hpc/backend.h"
#include "hpc/lsf/driver.h"
#include "internal/procexec/procexec.h"
#include "shellcmd/quote.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"
#include "util/text.h"

namespace korvanth::hpc::lsf {
namespace {

namespace fs = std::filesystem;
namespace procexec = internal::procexec;
using namespace std::chrono_literals;

// One body for every program: the output files are chosen by the program's
// name and its first argument ("lsid_-V.out"), falling back to the name alone.
constexpr std::string_view kFakeProgram = R"sh(#!/bin/bash
d="$FAKE_LSF_DIR"
name=$(basename "$0")
n=$(cat "$d/count" 2>/dev/null || echo 0)
echo $((n + 1)) > "$d/count"
{ printf '%s\0' "$name" "$@"; } > "$d/call.$n.args"
printf '%s' "$LC_ALL" > "$d/call.$n.lc_all"
if [ "$name" = bsub ]; then cat > "$d/call.$n.stdin"; fi
key="$d/${name}_${1:-}"
[ -e "$key.out" ] || [ -e "$key.err" ] || [ -e "$key.rc" ] || key="$d/$name"
[ -e "$key.out" ] && cat "$key.out"
[ -e "$key.err" ] && cat "$key.err" >&2
exit "$(cat "$key.rc" 2>/dev/null || echo 0)"
)sh";

// SetUp writes the same script under each of these names; the copies behave differently only
// because the script looks at the name it was started by.
constexpr std::string_view kPrograms[] = {"bsub", "bjobs", "bhist", "bkill", "lsid", "bqueues"};

// Result of one shell run. code is the exit status, or -1 when the run failed without one, in
// which case err holds the runner's message in place of the captured stderr.
struct Output {
  std::string out, err;
  int64_t code = 0;
};

// A file that does not exist reads as an empty string, so a call that never happened shows up as a
// failed comparison. Binary mode keeps the NUL bytes of the argument records.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces existing content, which lets a test overwrite the replies SetUp laid out. The temporary
// stream closes at the end of the statement, so a program started on the next line sees the whole
// text.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

Output RunShell(const Context& parent, const std::string& line, const std::optional<StringMap>& env,
                Duration timeout = 10s) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  Output o;
  procexec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"bash", "-c", line};
  std::vector<std::string> envv = SortedEnv(env);
  envv.push_back(std::string("PATH=") + std::getenv("PATH"));
  cmd.env = envv;
  cmd.stdout_sink = [&o](std::string_view c) { o.out.append(c); };
  cmd.stderr_sink = [&o](std::string_view c) { o.err.append(c); };
  Status st = procexec::Run(ctx, &cmd);
  cancel();
  // A nonzero exit also comes back as a failed status, so the error is unpacked: 255 from bkill
  // becomes code 255, while an error that carries no exit status becomes -1.
  if (!st) {
    const auto* exit = st.error().As<procexec::ExitStatus>();
    o.code = exit ? exit->ExitCode() : -1;
    if (!exit) o.err = st.error().message();
  }
  return o;
}

// Quotes every word, so a value such as "align run[1-10]%2" stays one argument and its brackets
// are not expanded as a file pattern.
std::string Render(const std::string& binary, const std::vector<std::string>& args) {
  std::string line = shellcmd::QuoteArg(binary);
  for (const std::string& a : args) line += " " + shellcmd::QuoteArg(a);
  return line;
}

std::string RenderSubmit(const SubmitPlan& plan) {
  std::string line = Render(plan.binary, plan.args);
  // The quotes around the marker stop bash from expanding variables, backticks and backslashes in
  // the body. The closing marker must stand alone on its line, so a newline is put before it; the
  // program therefore reads the script plus one extra newline.
  if (plan.script.mode == kDeliveryHeredoc) {
    return line + " <<'" + plan.script.marker + "'\n" + plan.script.content + "\n" +
           plan.script.marker;
  }
  // Any other delivery is treated as a script file that the program reads from standard input,
  // with the path quoted because it may hold blanks or an apostrophe.
  return line + " < " + shellcmd::QuoteArg(plan.script.path);
}

// The runner the backend's preflight is given: the same rendering through bash.
class ShellExecutor final : public CommandExecutor {
 public:
  Status CheckExecutable(const Context& ctx, const QueryCommand& command,
                         Duration timeout) override {
    Output o = RunShell(ctx, "test -x " + shellcmd::QuoteArg(command.binary), command.env, timeout);
    // Any other code is reported as a preflight failure, including the -1 of a run that had no
    // exit status.
    if (o.code == 0) return {};
    return Fail(NewSchedulerError(kPreflightFailed, false,
                                  "scheduler executable " + Quote(command.logical_binary) +
                                      " is unavailable or not executable"));
  }
  Result<CommandResult> Execute(const Context& ctx, const QueryCommand& command,
                                Duration timeout) override {
    // The Result itself is always a success; a failing program is visible only through exit_code
    // and the captured text, which the backend then has to judge.
    Output o = RunShell(ctx, Render(command.binary, command.args), command.env, timeout);
    return CommandResult{.stdout_text = o.out, .stderr_text = o.err, .exit_code = o.code};
  }
};

class LSFToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    bin_ = dir_.path() + "/bin";
    state_ = dir_.path() + "/state";
    fs::create_directories(bin_);
    fs::create_directories(state_);
    for (std::string_view p : kPrograms) {
      std::string path = bin_ + "/" + std::string(p);
      WriteFile(path, kFakeProgram);
      // A newly written file has no execute permission, and without it both the executable check
      // and the run itself would fail.
      fs::permissions(path, fs::perms::owner_all);
    }
    // Default replies for a healthy cluster, which single tests overwrite. The version text goes
    // to stderr under the key for "lsid -V", while plain "lsid" answers on stdout with the cluster
    // name.
    Lay("bsub.out", "Job <4711> is submitted to queue <normal>.\n");
    Lay("lsid_-V.err", "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022\n");
    Lay("lsid.out",
        "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022\n"
        "Copyright International Business Machines Corp. 1992, 2016.\n\n"
        "My cluster name is cluster1\nMy master name is master1\n");
    // Only normal and short exist here; the preflight test relies on gpu being absent.
    Lay("bqueues_-w.out",
        "QUEUE_NAME      PRIO STATUS          MAX JL/U JL/P JL/H NJOBS  PEND   RUN  SUSP\n"
        "normal           30  Open:Active       -    -    -    -     0     0     0     0\n"
        "short            40  Open:Active       -    -    -    -     0     0     0     0\n");
    auto b = SchedulerBackend::New(
        New(), {.bin_path = bin_, .env = StringMap{{"FAKE_LSF_DIR", state_}, {"LC_ALL", "de_DE"}}},
        {}, true);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // A file ending in .out or .err is printed on that stream and one ending in .rc sets the exit
  // status, which is 0 when no such file exists.
  void Lay(const std::string& name, std::string_view text) { WriteFile(state_ + "/" + name, text); }

  // The arguments of the n-th call (counted from 0), program name first.
  std::vector<std::string> CallArgs(int n) {
    std::string raw = ReadFile(state_ + "/call." + std::to_string(n) + ".args");
    std::vector<std::string> out;
    // Each argument was written with a NUL after it, so the search finds a terminator every time
    // and empty arguments or ones with newlines are kept apart. A call that was not made gives an
    // empty list.
    for (size_t start = 0; start < raw.size();) {
      size_t nul = raw.find('\0', start);
      out.push_back(raw.substr(start, nul - start));
      start = nul + 1;
    }
    return out;
  }
  // The suffix is lc_all, recorded for every program, or stdin, which is recorded for bsub alone.
  std::string CallFile(int n, std::string_view what) {
    return ReadFile(state_ + "/call." + std::to_string(n) + "." + std::string(what));
  }

  // Takes a spec along the whole submit path: effective spec, driver plan, backend preparation, a
  // run through bash, and extraction of the job ID from what bsub printed. Returns the ID, or an
  // empty string if none could be extracted.
  std::string Submit(const HPCJobSpec& spec, const sandbox::ExecutionContext& exec_ctx = {}) {
    auto eff = backend_->EffectiveSpec(&spec);
    EXPECT_TRUE(eff) << eff.error().message();
    if (!eff) return "";
    auto plan = backend_->Driver()->SubmitPlan(&*eff, exec_ctx);
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareSubmit(&*plan);
    EXPECT_TRUE(prepared) << prepared.error().message();
    Output o = RunShell(ctx_, RenderSubmit(*prepared), prepared->env);
    EXPECT_EQ(o.code, 0) << o.err;
    auto id = backend_->Driver()->ExtractJobID(o.out);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }

  // One status round as the job orchestration runs it: each step for the
  // references still unresolved, with a plan made for just those.
  std::map<std::string, JobState> Observe(const std::vector<JobRef>& refs) {
    std::map<std::string, JobState> seen;
    const SchedulerDriver& d = *backend_->Driver();
    auto first = d.QueryPlan(refs);
    EXPECT_TRUE(first) << first.error().message();
    // The first plan only supplies the number of steps. Each round makes a new plan for the open
    // references and uses its step i, so the steps must keep their order whichever references are
    // passed.
    for (size_t i = 0; first && i < first->steps.size(); ++i) {
      std::vector<JobRef> open;
      for (const JobRef& r : refs) {
        auto it = seen.find(r.id);
        // A job stays open while nothing has been seen of it or while its state is marked
        // incomplete, such as an array with 2 of 3 elements reported.
        if (it == seen.end() || !it->second.observation_complete) open.push_back(r);
      }
      // Once everything is resolved the later steps are skipped, so bhist is not run needlessly.
      if (open.empty()) break;
      auto plan = d.QueryPlan(open);
      auto prepared = backend_->PrepareQuery(&*plan);
      EXPECT_TRUE(prepared) << prepared.error().message();
      std::string out;
      std::vector<JobRef> step_refs;
      for (const QueryCommand& c : prepared->steps[i].commands) {
        // The exit status is ignored on purpose: bjobs can exit with 255 because one job is
        // unknown and still print good rows for the others.
        out += RunShell(ctx_, Render(c.binary, c.args), c.env).out;
        step_refs.insert(step_refs.end(), c.refs.begin(), c.refs.end());
      }
      // The output of all commands in a step is parsed in one go under the first command's name,
      // so a step must not mix programs.
      auto states =
          d.ParseQueryOutput(prepared->steps[i].commands[0].logical_binary, out, step_refs);
      EXPECT_TRUE(states) << states.error().message();
      // A later step replaces what an earlier one said about the same job, which is how the bhist
      // answer supersedes an incomplete bjobs one.
      for (auto& [id, st] : states.value_or(std::map<std::string, JobState>{})) seen[id] = st;
    }
    return seen;
  }

  // Declared first and so destroyed last: the files outlive the backend that points at them.
  korvanth::testing::TempDir dir_{"kv_lsf_"};
  std::string bin_, state_;
  std::unique_ptr<SchedulerBackend> backend_;
  Context ctx_ = Context::Background();
};

// Checks the health verdict for a supported and a too old version, then for a queue the cluster
// lacks. An old version is fatal, whereas a missing queue only degrades the backend.
TEST_F(LSFToolsTest, PreflightReadsTheClientPrograms) {
  struct Case {
    std::string name, version_err;
    std::string state, version, error;
  } cases[] = {
      {"10.1", "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022\n", "healthy",
       "IBM Spectrum LSF Standard 10.1.0.13, Oct 15 2022", ""},
      {"9.1", "Platform LSF 9.1.3, Jan 1 2014\n", "fatal", "Platform LSF 9.1.3, Jan 1 2014",
       "IBM Spectrum LSF 10.1 or newer is required; detected 9.1"},
  };
  ShellExecutor exec;
  for (const Case& c : cases) {
    Lay("lsid_-V.err", c.version_err);
    BackendHealth h = backend_->Preflight(ctx_, &exec, {"normal"});
    EXPECT_EQ(h.state, c.state) << c.name;
    EXPECT_EQ(h.version, c.version) << c.name;
    // A missing error is rendered as "<nil>", so the empty expectation in the table is translated
    // to that text before comparing.
    EXPECT_EQ(SchedulerErrorText(h.err ? &*h.err : nullptr), c.error.empty() ? "<nil>" : c.error)
        << c.name;
  }
  // The loop ended with the 9.1 reply in place; the supported version has to be restored, or the
  // version error would be reported and not the missing queue.
  Lay("lsid_-V.err", cases[0].version_err);
  BackendHealth missing = backend_->Preflight(ctx_, &exec, {"gpu"});
  EXPECT_EQ(missing.state, "degraded");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->kind, kQueueNotFound);
  // The programs ran with the driver's locale over the configured one.
  EXPECT_EQ(CallFile(0, "lc_all"), "C");
  // Calls 1 and 2 still belong to the first preflight, because the counter runs on through the
  // later ones.
  EXPECT_EQ(CallArgs(1), (std::vector<std::string>{"lsid"}));
  EXPECT_EQ(CallArgs(2), (std::vector<std::string>{"bqueues", "-w"}));
}

// The script holds what a shell would normally change: a variable, backticks, a trailing
// backslash, a nested here-document, an indented marker-like line and trailing blanks. It must
// reach bsub byte for byte.
TEST_F(LSFToolsTest, HereDocumentArrivesUnchanged) {
  HPCJobSpec spec;
  spec.queue = "normal";
  spec.script_inline = true;
  spec.script =
      "#!/bin/bash\necho \"$HOME\" '$x' `date` \\\ncat <<EOF\nEOF\n  __LSF_EOF__ indented\n"
      "tail with blanks   ";
  spec.nodes = 2;
  spec.ntasks_per_node = 4;
  spec.memory = "8G";
  spec.job_name = "align run";
  spec.array = "1-10%2";
  sandbox::ExecutionContext exec_ctx;
  exec_ctx.workdir = "/scratch/run 1";
  EXPECT_EQ(Submit(spec, exec_ctx), "4711");
  // The extra newline is the one RenderSubmit puts before the closing marker.
  EXPECT_EQ(CallFile(0, "stdin"), spec.script + "\n");
  EXPECT_EQ(CallFile(0, "lc_all"), "C");
  EXPECT_EQ(CallArgs(0),
            (std::vector<std::string>{"bsub", "-q", "normal", "-n", "8", "-R", "span[ptile=4]",
                                      "-R", "rusage[mem=8192MB]", "-J", "align run[1-10]%2", "-o",
                                      "/scratch/run 1/lsf-%J.%I.out", "-cwd", "/scratch/run 1"}));
}

TEST_F(LSFToolsTest, ScriptFileOnStandardInput) {
  // The apostrophe and the blank in the name make the redirection fail unless the path is quoted
  // properly.
  const std::string script = dir_.path() + "/job's script.sh";
  WriteFile(script, "#!/bin/bash\nsleep 1\n");
  // The ID must be found although another line comes first and the wording names a default queue.
  Lay("bsub.out", "Project defaulted\nJob <99> is submitted to default queue <normal>.\n");
  HPCJobSpec spec;
  // The queue is given through partition this time and must still arrive as "-q short".
  spec.partition = "short";
  spec.script = script;
  EXPECT_EQ(Submit(spec), "99");
  EXPECT_EQ(CallFile(0, "stdin"), "#!/bin/bash\nsleep 1\n");
  // Without a working directory there is no -cwd and the log path stays relative; without an array
  // the log name has no %I.
  EXPECT_EQ(CallArgs(0), (std::vector<std::string>{"bsub", "-q", "short", "-J", "korvanth-job",
                                                   "-o", "lsf-%J.out"}));
}

// bjobs knows 4711, two of the three elements of 4712 and nothing of 4713, so the last two jobs
// have to be completed from bhist.
TEST_F(LSFToolsTest, StatusRoundFallsBackToHistory) {
  Lay("bjobs.out", "4711|align|RUN|-\n4712|arr[1]|DONE|0\n4712|arr[2]|EXIT|3\n");
  Lay("bjobs.err", "Job <4713> is not found\n");
  Lay("bjobs.rc", "255");
  // One Command field is broken across two lines, as bhist wraps long records, and a summary block
  // stands between two jobs; the parser has to cope with both.
  Lay("bhist.out",
      "Job <4712[1]>, Job Name <arr[1]>, User <alice>, Project <default>, Command <run.sh>\n"
      "Mon Jan  2 10:00:05: Submitted from host <login1>, to Queue <normal>;\n"
      "Mon Jan  2 10:00:59: Done successfully. The CPU time used is 0.1 seconds.\n\n"
      "Job <4712[2]>, Job Name <arr[2]>, User <alice>, Project <default>, Command <run.sh>\n"
      "Mon Jan  2 10:00:05: Submitted from host <login1>, to Queue <normal>;\n"
      "Mon Jan  2 10:00:58: Exited with exit code 3. The CPU time used is 0.1 seconds.\n\n"
      "Job <4712[3]>, Job Name <arr[3]>, User <alice>, Project <default>, Command <run.s\n"
      "                     h>\n"
      "Mon Jan  2 10:00:05: Submitted from host <login1>, to Queue <normal>;\n"
      "Mon Jan  2 10:01:00: Done successfully. The CPU time used is 0.1 seconds.\n\n"
      "Summary of time in seconds spent in various states by  Mon Jan  2 10:01:00\n"
      "  PEND     PSUSP    RUN      USUSP    SSUSP    UNKWN    TOTAL\n"
      "  4        0        51       0        0        0        55\n"
      "------------------------------------------------------------------------------\n\n"
      "Job <4713>, Job Name <old>, User <alice>, Project <default>, Command <run.sh>\n"
      "Mon Jan  2 09:00:05: Submitted from host <login1>, to Queue <normal>;\n"
      "Mon Jan  2 09:30:00: Exited with exit code 2. The CPU time used is 3.0 seconds.\n");
  std::vector<JobRef> refs = {{.id = "4711"},
                              {.id = "4712", .array_spec = "1-3", .array_expected_count = 3},
                              {.id = "4713"}};
  auto states = Observe(refs);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states["4711"].native_status, "RUN");
  // Elements 1 and 3 succeeded and element 2 exited with 3, so the array as a whole counts as EXIT
  // with array_done 2 and first nonzero code 3.
  EXPECT_EQ(states["4712"].native_status, "EXIT");
  EXPECT_TRUE(states["4712"].observation_complete);
  EXPECT_EQ(states["4712"].metadata["array_done"], "2");
  EXPECT_EQ(states["4712"].metadata["first_nonzero_exit_code"], "3");
  EXPECT_EQ(states["4713"].native_status, "EXIT");
  EXPECT_EQ(states["4713"].metadata["exit_code"], "2");
  // The whole format string, blanks and delimiter included, must arrive as a single argument after
  // -o.
  EXPECT_EQ(CallArgs(0), (std::vector<std::string>{"bjobs", "-a", "-noheader", "-o",
                                                   "jobid job_name stat exit_code delimiter='|'",
                                                   "4711", "4712[1-3]", "4713"}));
  // Only what bjobs left open is asked of bhist, each element on its own.
  EXPECT_EQ(CallArgs(1),
            (std::vector<std::string>{"bhist", "-l", "4712[1]", "4712[2]", "4712[3]", "4713"}));
}

TEST_F(LSFToolsTest, CancelAndItsFailure) {
  auto plan = backend_->Driver()->CancelPlan({"4711", "4711[3]"});
  auto prepared = backend_->PrepareCancel(&*plan);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Render would quote the arguments a second time, and bkill would then receive literal quote
  // characters.
  std::string line = shellcmd::QuoteArg(prepared->binary);
  for (const std::string& a : prepared->args) line += " " + a;  // already quoted
  // One unknown element makes the entire bkill call exit with 255, even though 4711 is accepted.
  Lay("bkill.err", "Job <4711[3]> is not found\n");
  Lay("bkill.rc", "255");
  Output o = RunShell(ctx_, line, prepared->env);
  EXPECT_EQ(o.code, 255);
  EXPECT_EQ(CallArgs(0), (std::vector<std::string>{"bkill", "4711", "4711[3]"}));
  SchedulerError e = backend_->Driver()->ClassifyError("bkill", o.out, o.err, o.code);
  // The kind is derived from the message text, and the rendered error is that same text with
  // nothing added.
  EXPECT_EQ(e.kind, kJobNotFound);
  EXPECT_EQ(backend_->Driver()->RenderHelpfulError("bkill", o.out, o.err, o.code),
            "Job <4711[3]> is not found\n");
}

// Looks for a submission by its job name when the ID is not known. The second row has a name that
// merely begins with the wanted one, so a prefix match would wrongly return 4709 as well.
TEST_F(LSFToolsTest, ReconciliationFindsTheSubmission) {
  const SubmissionRef ref{
      .token = "t", .effective_job_name = "align-7f3a", .started_at = Time::NowUTC().Add(-30s)};
  // Both rows carry the current time, later than the start 30 seconds ago, so only the name can
  // tell them apart.
  const std::string submitted = Time::NowUTC().FormatRFC3339();
  Lay("bjobs.out", "4711|align-7f3a|alice|PEND|" + submitted + "\n4709|align-7f3a2|alice|RUN|" +
                       submitted + "\n");
  auto plan = backend_->Driver()->ReconcileSubmissionPlan(ref);
  auto prepared = backend_->PrepareQuery(&*plan);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const QueryCommand& c = prepared->steps[0].commands[0];
  Output o = RunShell(ctx_, Render(c.binary, c.args), c.env);
  auto matches = backend_->Driver()->ParseSubmissionMatches(c.logical_binary, o.out, ref);
  ASSERT_TRUE(matches) << matches.error().message();
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].job_id, "4711");
  EXPECT_EQ(CallArgs(0),
            (std::vector<std::string>{"bjobs", "-a", "-J", "align-7f3a", "-noheader", "-o",
                                      "jobid job_name user stat submit_time "
                                      "delimiter='|'"}));
}

}  // namespace
}  // namespace korvanth::hpc::lsf

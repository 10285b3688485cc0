// The driver's plans, prepared by a backend whose bin_path holds stand-ins
// for the SGE programs, run through bash as the job orchestration renders
// them. The stand-ins record their arguments, locale and script and print
// what the test gives them in the formats the SGE programs use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hpc/backend.h"
#include "hpc/sge/driver.h"
#include "internal/procexec/procexec.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"

namespace korvanth::hpc::sge {
namespace {

namespace procexec = internal::procexec;
using namespace std::chrono_literals;

// Writes <tool>.args (locale line, then one argument a line) and, for qsub,
// <tool>.script; prints <tool>.out and <tool>.err; exits with <tool>.rc.
constexpr std::string_view kFakeTool = R"sh(#!/bin/bash
d=$(dirname "$0"); n=$(basename "$0")
{ printf 'LC_ALL=%s LANG=%s\n' "$LC_ALL" "$LANG"; printf '%s\n' "$@"; } > "$d/$n.args"
if [ "$n" = qsub ]; then
  last="${@: -1}"
  if [ -f "$last" ]; then cat -- "$last"; else cat; fi > "$d/$n.script"
fi
[ -f "$d/$n.out" ] && cat "$d/$n.out"
[ -f "$d/$n.err" ] && cat "$d/$n.err" >&2
exit "$(cat "$d/$n.rc" 2>/dev/null || echo 0)"
)sh";

struct Output {
  std::string out, err;
  int64_t code = 0;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

class SGEToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"qsub", "qstat", "qacct", "qdel"}) {
      std::string path = dir_.path() + "/" + tool;
      Write(path, kFakeTool);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    auto b = SchedulerBackend::New(New(), {.bin_path = dir_.path()}, {}, false);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // The tool's canned answer for the next run.
  void Answer(std::string_view tool, std::string_view out, std::string_view err = "", int rc = 0) {
    Write(dir_.path() + "/" + std::string(tool) + ".out", out);
    Write(dir_.path() + "/" + std::string(tool) + ".err", err);
    Write(dir_.path() + "/" + std::string(tool) + ".rc", std::to_string(rc));
  }
  std::string Recorded(std::string_view tool, std::string_view what = "args") {
    return Read(dir_.path() + "/" + std::string(tool) + "." + std::string(what));
  }

  static Output Bash(const std::string& line, const std::optional<StringMap>& env) {
    Output o;
    procexec::Command cmd;
    cmd.path = "/bin/bash";
    cmd.args = {"bash", "-c", line};
    std::vector<std::string> envv = SortedEnv(env);
    envv.push_back(std::string("PATH=") + std::getenv("PATH"));
    cmd.env = envv;
    cmd.stdout_sink = [&o](std::string_view c) { o.out.append(c); };
    cmd.stderr_sink = [&o](std::string_view c) { o.err.append(c); };
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    Status st = procexec::Run(ctx, &cmd);
    cancel();
    if (!st) {
      const auto* exit = st.error().As<procexec::ExitStatus>();
      o.code = exit ? exit->ExitCode() : -1;
    }
    return o;
  }

  static std::string Words(const std::string& binary, const std::vector<std::string>& args) {
    std::string line = review::ShellQuote(binary);
    for (const std::string& a : args) line += " " + review::ShellQuote(a);
    return line;
  }

  Output Submit(const HPCJobSpec& spec) {
    auto effective = backend_->EffectiveSpec(&spec);
    EXPECT_TRUE(effective) << effective.error().message();
    auto plan = backend_->Driver()->SubmitPlan(&*effective, {});
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareSubmit(&*plan);
    std::string line = Words(prepared->binary, prepared->args);
    if (prepared->script.mode == kDeliveryHeredoc) {
      line += " <<'" + prepared->script.marker + "'\n" + prepared->script.content + "\n" +
              prepared->script.marker;
    } else {
      line += " " + review::ShellQuote(prepared->script.path);
    }
    return Bash(line, prepared->env);
  }

  // Runs every command of the step and parses each program's joined output.
  std::map<std::string, JobState> QueryStep(const std::vector<JobRef>& refs, size_t step) {
    auto plan = backend_->Driver()->QueryPlan(refs);
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareQuery(&*plan);
    std::map<std::string, std::string> joined;
    for (const QueryCommand& c : prepared->steps.at(step).commands) {
      joined[c.logical_binary] += Bash(Words(c.binary, c.args), c.env).out;
    }
    std::map<std::string, JobState> states;
    for (const auto& [binary, out] : joined) {
      auto parsed = backend_->Driver()->ParseQueryOutput(binary, out, refs);
      EXPECT_TRUE(parsed) << parsed.error().message();
      states.merge(*parsed);
    }
    return states;
  }

  ::korvanth::testing::TempDir dir_{"kv_sge_"};
  std::unique_ptr<SchedulerBackend> backend_;
};

TEST_F(SGEToolsTest, SubmitDeliversTheScript) {
  const std::string file = dir_.path() + "/job.sh";
  Write(file, "#!/bin/bash\necho from file\n");
  HPCJobSpec inline_spec;
  inline_spec.script = "echo \"$HOME\" 'it''s' `date`\n\tdone";
  inline_spec.script_inline = true;
  inline_spec.queue = "all.q";
  inline_spec.array = "1-3";
  HPCJobSpec file_spec;
  file_spec.script = file;
  file_spec.queue = "all.q";
  file_spec.walltime_minutes = 90;
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string answer, id, args, script;
  } cases[] = {
      {"array as a here-document", inline_spec,
       "Your job-array 4712.1-3:1 (\"STDIN\") has been submitted\n", "4712",
       "LC_ALL=C LANG=C\n-q\nall.q\n-t\n1-3\n", inline_spec.script + "\n"},
      {"script file", file_spec, "Your job 4711 (\"job.sh\") has been submitted\n", "4711",
       "LC_ALL=C LANG=C\n-q\nall.q\n-l\nh_rt=01:30:00\n" + file + "\n",
       "#!/bin/bash\necho from file\n"},
  };
  for (const Case& c : cases) {
    Answer("qsub", c.answer);
    Output o = Submit(c.spec);
    ASSERT_EQ(o.code, 0) << c.name << o.err;
    EXPECT_EQ(backend_->Driver()->ExtractJobID(o.out).value_or("?"), c.id) << c.name;
    EXPECT_EQ(Recorded("qsub"), c.args) << c.name;
    EXPECT_EQ(Recorded("qsub", "script"), c.script) << c.name;
  }
}

TEST_F(SGEToolsTest, FailedSubmissionsAreClassified) {
  struct Case {
    std::string err;
    std::string_view kind;
    bool retryable;
  } cases[] = {
      {"error: commlib error: got select error (Connection refused)\n"
       "unable to send message to qmaster using port 6444 on host \"head\": got send error\n",
       kSchedulerUnavailable, true},
      {"Unable to run job: Job was rejected because job requests unknown queue \"nosuch\".\n"
       "Exiting.\n",
       kQueueNotFound, false},
      {"Unable to run job: error: no suitable queues.\nExiting.\n", kInvalidJobSpec, false},
  };
  HPCJobSpec spec;
  spec.script = "/bin/true";
  spec.queue = "nosuch";
  for (const Case& c : cases) {
    Answer("qsub", "", c.err, 1);
    Output o = Submit(spec);
    ASSERT_EQ(o.code, 1);
    SchedulerError e = backend_->Driver()->ClassifyError("qsub", o.out, o.err, o.code);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.retryable, c.retryable) << c.err;
  }
}

TEST_F(SGEToolsTest, QueryAndFallback) {
  const JobRef array{.id = "4712", .array_spec = "1-2", .array_expected_count = 2};
  Answer("qstat",
         "==============================================================\n"
         "job_number:                 4712.1\n"
         "owner:                      user\n"
         "job_state:                  r\n"
         "==============================================================\n"
         "job_number:                 4712.2\n"
         "job_state:                  qw\n");
  auto states = QueryStep({array}, 0);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("4712").native_status, "r");
  EXPECT_FALSE(states.at("4712").observation_complete);
  EXPECT_EQ(Recorded("qstat"), "LC_ALL=C LANG=C\n-j\n4712.2\n");

  auto record = [](std::string_view task, std::string_view exit) {
    return "==============================================================\n"
           "qname        all.q\nhostname     node1\ngroup        users\nowner        user\n"
           "jobname      arr\njobnumber    4712\ntaskid       " +
           std::string(task) + "\nfailed       0\nexit_status  " + std::string(exit) + "\n";
  };
  Answer("qacct", record("1", "1") + record("2", "0"));
  states = QueryStep({array}, 1);
  EXPECT_EQ(states.at("4712").native_status, "F:1");
  EXPECT_TRUE(states.at("4712").observation_complete);
  EXPECT_EQ(Recorded("qacct"), "LC_ALL=C LANG=C\n-j\n4712\n");
}

TEST_F(SGEToolsTest, CancelPassesIdsUnchanged) {
  auto plan = backend_->Driver()->CancelPlan({"4711", "4712.3"});
  ASSERT_TRUE(plan);
  auto prepared = backend_->PrepareCancel(&*plan);
  ASSERT_TRUE(prepared);
  std::string line = review::ShellQuote(prepared->binary);
  for (const std::string& a : prepared->args) line += " " + a;  // already quoted
  Answer("qdel", "user has registered the job 4711 for deletion\n");
  ASSERT_EQ(Bash(line, prepared->env).code, 0);
  EXPECT_EQ(Recorded("qdel"), "LC_ALL=C LANG=C\n4711\n4712.3\n");
}

}  // namespace
}  // namespace korvanth::hpc::sge

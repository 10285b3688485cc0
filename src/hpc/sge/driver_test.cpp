/*
 * Checks the SGE driver against literal inputs and exact results, so no Grid Engine is needed:
 * specifications become qsub arguments, and tool texts become states, job ids or classified
 * errors. Most tests walk a table of cases, and in the tables for ids and submissions an empty
 * expected error marks a case that must succeed. Specifications come from one small builder that a
 * case then edits, and each test makes what it needs, so the tests share no state and may run in
 * any order. Messages and option order are compared literally, so rewording or reordering them in
 * the driver fails here.
 */
#include "hpc/sge/driver.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvanth::hpc::sge {
namespace {

// The edit runs after the base values are set, so a case can also clear them, as the defaults test
// does with the queue. The base queue is why the expected argument lists of cases that leave it
// alone begin with "-q all.q".
HPCJobSpec Spec(const std::function<void(HPCJobSpec&)>& edit = nullptr) {
  HPCJobSpec s;
  s.script = "run.sh";
  s.queue = "all.q";
  if (edit) edit(s);
  return s;
}

TEST(SGEStatus, NormalizeAndTerminal) {
  struct Case {
    std::string native, want;
    // Kept apart from the state because a code can be final without a readable state: "f:abc" has
    // no usable exit status and normalizes to "", yet the job is over. Letter codes depend on case
    // ("Eqw" is failed, "eqw" is unknown), while the finished prefix is accepted as "F:" or "f:".
    bool terminal;
  } cases[] = {
      {"qw", "queued", false},   {"hqw", "queued", false},   {"t", "queued", false},
      {"Rq", "queued", false},   {" r ", "running", false},  {"R", "running", false},
      {"T", "paused", false},    {"hr", "paused", false},    {"hR", "paused", false},
      {"s", "paused", false},    {"dt", "cancelled", true},  {"dr", "cancelled", true},
      {"d", "cancelled", true},  {"Eqw", "failed", true},    {"E", "failed", true},
      {"eqw", "", false},        {"F:0", "completed", true}, {"f: 0", "completed", true},
      {"F:137", "failed", true}, {"f:-1", "failed", true},   {"f:abc", "", true},
      {"", "", false},           {"RUNNING", "", false},
  };
  Driver d;
  for (const Case& c : cases) {
    EXPECT_EQ(d.NormalizeStatus(c.native), c.want) << c.native;
    EXPECT_EQ(d.IsTerminal(c.native), c.terminal) << c.native;
  }
}

TEST(SGEJobID, ValidateAndExtract) {
  for (std::string_view id : {"4711", "4711.3", "4711."}) EXPECT_TRUE(ValidateSGEJobID(id)) << id;
  // Blanks are refused rather than trimmed, and zero or a leading zero is no id. After the dot an
  // empty task passes ("4711." above), but task 0 and a second dot do not.
  for (std::string_view id : {"", "0", "047", "4711.0", " 4711", "4711 ", "4711.2.1", "12a"}) {
    Status st = ValidateSGEJobID(id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kErrInvalidSGEJobID)) << id;
  }
  EXPECT_EQ(ValidateSGEJobID("12a").error().message(), "invalid SGE job ID \"12a\"");

  // A submit line without a word after "Your job" is skipped and the search goes on, so job 16 is
  // found. A word that is no id ends the search with an error, even though job 17 follows on the
  // next line.
  struct Case {
    std::string out, want, error;
  } cases[] = {
      {"Your job 4711 (\"run.sh\") has been submitted\n", "4711", ""},
      {"Your job-array 4712.1-10:1 (\"arr\") has been submitted\n", "4712", ""},
      {"warning: x\nyour JOB 15 (\"a\") has been submitted\r\n", "15", ""},
      {"Your job \nYour job 16 (\"a\")\n", "16", ""},
      {"your job abc\nYour job 17\n", "",
       "malformed SGE job ID \"abc\": invalid SGE job ID \"abc\""},
      {"", "", "job id not found in submit stdout"},
  };
  for (const Case& c : cases) {
    auto id = ExtractJobID(c.out);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.out << id.error().message();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id) << c.out;
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
  // The two failures stay distinguishable: no submit line at all is a missing id, while "0" was
  // found in the right place and is an invalid one.
  EXPECT_TRUE(ExtractJobID("nothing").error().Is(kErrJobIDNotFound));
  EXPECT_TRUE(ExtractJobID("your job 0").error().Is(kErrInvalidSGEJobID));
}

TEST(SGESubmit, Arguments) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string pe;
    V want;
    std::string error;
  } cases[] = {
      {"everything",
       Spec([](HPCJobSpec& s) {
         s.job_name = "align";
         s.output_path = "o.txt";
         s.error_path = "e.txt";
         s.account = "lab";
         s.walltime_minutes = 90;
         // The leading blank survives into "h_vmem= 4G": the value is passed on as written, though
         // a memory of blanks only, as in the next case, adds no option.
         s.memory = " 4G";
         // Slots are nodes times tasks per node, 4 * 8 = 32; the 16 CPUs per task do not enter the
         // product here. With cpus_per_task alone, as in a later case, 8 CPUs ask for 8 slots.
         s.nodes = 4;
         s.ntasks_per_node = 8;
         s.cpus_per_task = 16;
         s.gpus = 2;
         // The groups flatten to "101,102,103". The option -hold_jid takes ids only, so the
         // difference between afterok and afterany is lost on the way to the scheduler.
         s.dependency = "afterok:101:102, afterany:103";
         s.array = "1-10%2";
       }),
       "mpi",
       {"-q", "all.q", "-N",    "align",         "-o",          "o.txt",      "-e",    "e.txt",
        "-A", "lab",   "-l",    "h_rt=01:30:00", "-l",          "h_vmem= 4G", "-pe",   "mpi",
        "32", "-l",    "gpu=2", "-hold_jid",     "101,102,103", "-t",         "1-10%2"},
       ""},
      {"6000 minutes, one node",
       Spec([](HPCJobSpec& s) {
         // 6000 / 60 gives 100 hours: the hour field grows past two digits instead of turning into
         // days.
         s.walltime_minutes = 6000;
         // One node is a single slot, so no -pe is written and the empty parallel environment is
         // accepted.
         s.nodes = 1;
         s.memory = " ";
         s.array = "1,3,5";
       }),
       "",
       {"-q", "all.q", "-l", "h_rt=100:00:00", "-t", "1,3,5"},
       ""},
      {"cpus alone need a pe",
       Spec([](HPCJobSpec& s) { s.cpus_per_task = 8; }),
       " ",
       {},
       "multi-slot SGE jobs require a configured parallel_environment"},
      {"cpus with a pe",
       Spec([](HPCJobSpec& s) { s.cpus_per_task = 8; }),
       "smp",
       {"-q", "all.q", "-pe", "smp", "8"},
       ""},
      {"unknown operator",
       Spec([](HPCJobSpec& s) { s.dependency = "after:101"; }),
       "",
       {},
       "unsupported dependency operator \"after\""},
      {"no ids",
       Spec([](HPCJobSpec& s) { s.dependency = "afterok:"; }),
       "",
       {},
       "dependency group \"afterok:\" must contain an operator and job IDs"},
      {"empty id",
       Spec([](HPCJobSpec& s) { s.dependency = "afterok:101::102"; }),
       "",
       {},
       "dependency group \"afterok:101::102\" contains invalid job ID \"\": invalid SGE job ID "
       "\"\""},
      {"bad array",
       Spec([](HPCJobSpec& s) { s.array = "0-3"; }),
       "",
       {},
       "invalid SGE array expression: "},
  };
  for (const Case& c : cases) {
    auto args = BuildSubmitArgs(&c.spec, c.pe);
    if (c.error.empty()) {
      ASSERT_TRUE(args) << c.name << ": " << args.error().message();
      EXPECT_EQ(*args, c.want) << c.name;
    } else {
      ASSERT_FALSE(args) << c.name;
      // Only the start is compared, because the array error goes on with the detail of the
      // expression parser.
      EXPECT_TRUE(args.error().message().starts_with(c.error))
          << c.name << ": " << args.error().message();
    }
  }
  EXPECT_EQ(TranslateDependency("afterok:101").value(), "101");
  EXPECT_EQ(TranslateDependency("  ").value(), "");
}

TEST(SGESubmit, Refusals) {
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string want;
  } cases[] = {
      {"type matches", Spec([](HPCJobSpec& s) { s.scheduler_type = " SGE "; }), ""},
      {"other type", Spec([](HPCJobSpec& s) { s.scheduler_type = "slurm"; }),
       "scheduler_type \"slurm\" does not match SGE backend"},
      {"blank qos passes", Spec([](HPCJobSpec& s) { s.qos = "  "; }), ""},
      {"qos", Spec([](HPCJobSpec& s) { s.qos = "x"; }), "qos is not supported by SGE"},
      {"extra args", Spec([](HPCJobSpec& s) { s.extra_args = {"-V"}; }),
       "extra_args are not supported by SGE"},
      {"native options", Spec([](HPCJobSpec& s) {
         s.native_options = {{"a", "b"}};
       }),
       "native_options are not supported by SGE"},
      {"blank gpu type", Spec([](HPCJobSpec& s) { s.gpu_type = " "; }),
       "gpu_type has no portable SGE mapping"},
      {"marker with CR LF", Spec([](HPCJobSpec& s) {
         s.script_inline = true;
         // A line holding just the marker would end a heredoc early and cut the script off, and a
         // carriage return before the line feed does not hide it.
         s.script = "echo\r\n__SGE_EOF__\r\nmore\n";
       }),
       "inline script must not contain reserved heredoc marker \"__SGE_EOF__\" on its own line"},
      {"indented marker passes the driver check", Spec([](HPCJobSpec& s) {
         s.script_inline = true;
         // Leading blanks make this a different line, which does not close a plain heredoc.
         s.script = "echo\n  __SGE_EOF__\n";
       }),
       ""},
      {"multi-slot without pe", Spec([](HPCJobSpec& s) { s.nodes = 2; }),
       "multi-slot SGE jobs require a configured parallel_environment"},
  };
  Driver d;
  for (const Case& c : cases) {
    auto plan = d.SubmitPlan(&c.spec, {});
    if (c.want.empty()) {
      EXPECT_TRUE(plan) << c.name << ": " << plan.error().message();
      continue;
    }
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.want) << c.name;
    // Callers decide by the typed error and not by its text. A refused specification would be
    // refused again, so it must not be marked retryable.
    const SchedulerError* typed = AsSchedulerError(plan.error());
    ASSERT_NE(typed, nullptr) << c.name;
    EXPECT_EQ(typed->kind, kInvalidJobSpec) << c.name;
    EXPECT_FALSE(typed->retryable) << c.name;
  }
}

TEST(SGEConfig, DefaultsAndPlan) {
  Driver d;
  SchedulerRuntimeConfig rt{
      .defaults =
          StringMap{{"queue", " all.q "}, {"account", " lab "}, {"parallel_environment", " mpi "}}};
  HPCJobSpec spec = Spec([](HPCJobSpec& s) {
    // Emptied so that the configured queue can take effect.
    s.queue = "";
    s.nodes = 2;
    s.ntasks_per_node = 4;
    s.gpus = 1;
    s.walltime_minutes = 61;
    // The configured environment replaces this value, unlike a default that only fills a gap.
    // SubmitPlan then reads it from here and writes "-pe mpi 8", from 2 nodes * 4 tasks.
    s.runtime_options = {{"parallel_environment", "old"}};
  });
  ASSERT_TRUE(d.ApplyDefaults(spec, rt));
  EXPECT_EQ(spec.queue, "all.q");
  EXPECT_EQ(spec.account, "lab");
  EXPECT_EQ(spec.runtime_options.at("parallel_environment"), "mpi");
  auto plan = d.SubmitPlan(&spec, {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->args, (std::vector<std::string>{"-q", "all.q", "-A", "lab", "-l", "h_rt=01:01:00",
                                                  "-pe", "mpi", "8", "-l", "gpu=1"}));
  EXPECT_EQ(plan->synopsis, "SGE submit: queue=all.q, slots=8, gpus=1, walltime=1:01");
  EXPECT_EQ(plan->script.mode, "positional");
  // The C locale keeps the tools' messages in English, which the parsers and ClassifyError match
  // on.
  EXPECT_EQ(plan->env, (StringMap{{"LANG", "C"}, {"LC_ALL", "C"}}));

  // A partition stands in for the queue, so the default "all.q" is not applied, while the account
  // still is. The job has one slot, so no -pe appears although an environment is configured.
  HPCJobSpec partition = Spec([](HPCJobSpec& s) {
    s.queue = "";
    s.partition = "short";
  });
  ASSERT_TRUE(d.ApplyDefaults(partition, rt));
  EXPECT_EQ(d.SubmitPlan(&partition, {})->args,
            (std::vector<std::string>{"-q", "short", "-A", "lab"}));

  // Keys must match exactly: "pe" is no short form, "Account" differs by case, and its empty value
  // does not excuse it. The message names both offenders in sorted order.
  Status st = d.ValidateRuntimeConfig(
      {.defaults = StringMap{{"queue", "a"}, {"pe", "b"}, {"Account", ""}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported SGE default keys: Account, pe");
  EXPECT_EQ(AsSchedulerError(st.error())->kind, kInvalidConfig);
}

TEST(SGECancel, Plan) {
  Driver d;
  auto plan = d.CancelPlan({"4711", "4711.3"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->args, (std::vector<std::string>{"4711", "4711.3"}));
  EXPECT_EQ(plan->synopsis, "cancel 2 SGE job(s)");
  // An empty list gives a plan without arguments, not an error.
  EXPECT_EQ(d.CancelPlan({})->args.size(), 0u);
  // One bad id refuses the whole plan, so the valid one before it is not cancelled alone.
  auto bad = d.CancelPlan({"4711", "4711 "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid SGE job ID \"4711 \"");
}

TEST(SGEErrors, Classify) {
  // Begins with a line break because a hint follows the tool's own text on a new line.
  const std::string outage_hint =
      "\nHint: the SGE qmaster is unavailable or this host is not configured as an SGE client.";
  struct Case {
    std::string out, err;
    std::string kind;
    bool retryable;
    std::string message;
  } cases[] = {
      {"", "error: no suitable queues", "invalid_job_spec", false, "error: no suitable queues"},
      {"", "Unable to run job: denied: host is not a submit host", "permission_denied", false,
       "Unable to run job: denied: host is not a submit host"},
      {"", "Unable to run job: Job was rejected because job requests unknown queue \"x\"",
       "queue_not_found", false,
       "Unable to run job: Job was rejected because job requests unknown queue \"x\"\nHint: "
       "verify the SGE queue name with 'qconf -sql'."},
      {"  unknown job 99\n", "", "job_not_found", false,
       "unknown job 99\nHint: the SGE job ID does not exist or is no longer "
       "retained."},
      {"", "Unable to run job: cannot satisfy request", "resource_rejected", false,
       "Unable to run job: cannot satisfy request"},
      {"", "error: commlib error: got select error (Connection refused)", "scheduler_unavailable",
       true, "error: commlib error: got select error (Connection refused)" + outage_hint},
      {"",
       "error: unable to send message to qmaster using port 6444 on host \"head\": got send "
       "error",
       "scheduler_unavailable", true,
       "error: unable to send message to qmaster using port 6444 on host \"head\": got send "
       "error" +
           outage_hint},
      {"", "something odd", "scheduler_unavailable", true, "something odd"},
      {"", "", "scheduler_unavailable", true, "qdel exited 2 (no output)"},
  };
  Driver d;
  for (const Case& c : cases) {
    // The binary and exit code show only in the last case, where both outputs are empty and the
    // message is built from them. Text on stdout counts when stderr is empty, as for "unknown job
    // 99". Unrecognized text falls back to a retryable outage, without a hint.
    SchedulerError e = d.ClassifyError("qdel", c.out, c.err, 2);
    EXPECT_EQ(e.kind, c.kind) << c.err << c.out;
    EXPECT_EQ(e.retryable, c.retryable) << c.err << c.out;
    EXPECT_EQ(e.message, c.message) << c.err << c.out;
  }
}

TEST(SGEUnsupported, PreflightAndReconciliation) {
  Driver d;
  EXPECT_FALSE(d.PreflightPlan());
  EXPECT_EQ(d.ParsePreflightOutput("", "", "", 0, {}).err->message,
            "SGE preflight is not implemented");
  // Both calls must fail with the unsupported kind, which lets a caller tell a feature SGE does
  // not offer from a query that went wrong.
  for (const Error& e :
       {d.ReconcileSubmissionPlan({}).error(), d.ParseSubmissionMatches("qacct", "", {}).error()}) {
    EXPECT_EQ(e.message(), "SGE submission reconciliation is not implemented");
    EXPECT_EQ(AsSchedulerError(e)->kind, kUnsupportedFeature);
  }
  EXPECT_EQ(d.Type(), "sge");
  // The status table above maps this code to "cancelled" and counts it as terminal, so a job given
  // it is settled.
  EXPECT_EQ(d.CancelledNativeStatus(), "d");
}

}  // namespace
}  // namespace korvanth::hpc::sge

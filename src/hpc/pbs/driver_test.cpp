/*
 * Checks the PBS driver without a scheduler: job specifications, ids and captured command output
 * go in as literals, and the resulting statuses, argument lists, plans and errors are compared.
 * The larger groups loop over a local table, where a column tells acceptance from refusal. Spec
 * supplies a minimal job that a row edits, so a row shows just what differs. Submission is tested
 * on two levels: BuildSubmitArgs for the option text, then SubmitPlan, which adds validation and
 * typed errors. The tests share no state, so they can run in any order.
 */
#include "hpc/pbs/driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace korvanth::hpc::pbs {
namespace {

// The base job already names the queue workq, so a row that expects no -q has to blank the queue
// itself. A null edit returns the base job unchanged.
HPCJobSpec Spec(const std::function<void(HPCJobSpec&)>& edit = nullptr) {
  HPCJobSpec s;
  s.script = "run.sh";
  s.queue = "workq";
  if (edit) edit(s);
  return s;
}

// A status can be terminal and still normalize to nothing: F:abc, a bare F and an exit value too
// large for an integer all say that the job ended, but not how. X and M also normalize to nothing,
// yet they are not terminal.
TEST(PBSStatus, NormalizeAndTerminal) {
  struct Case {
    std::string native, want;
    bool terminal;
  } cases[] = {
      {" r ", "running", false},
      {"B", "running", false},
      {"E", "running", false},
      {"w", "queued", false},
      {"T", "queued", false},
      {"Q", "queued", false},
      {"U", "paused", false},
      {"h", "paused", false},
      {"S", "paused", false},
      {"f:0", "completed", true},
      {"F: 0 ", "completed", true},
      {"F:-1", "failed", true},
      {"F:+3", "failed", true},
      {"F: 137", "failed", true},
      {"F:abc", "", true},
      {"F:", "", true},
      {"F", "", true},
      {"cancelled", "cancelled", true},
      {"X", "", false},
      {"M", "", false},
      {"", "", false},
      {"RUNNING", "", false},
      {"F:99999999999999999999", "", true},
  };
  Driver d;
  for (const Case& c : cases) {
    EXPECT_EQ(d.NormalizeStatus(c.native), c.want) << c.native;
    EXPECT_EQ(d.IsTerminal(c.native), c.terminal) << c.native;
  }
}

TEST(PBSJobID, AcceptAndRefuse) {
  // Leading zeros are accepted in the job number, as in 007.srv, but not in a subjob index:
  // 1234[07] is refused below, and so is index 0.
  for (std::string_view id : {"0", "1234", "007.srv", "1234[]", "1234.pbs01", "1234[].pbs01",
                              "1234[7].pbs-head.c1", "1234[10].a-b.c"}) {
    EXPECT_TRUE(ValidatePBSJobID(id)) << id;
  }
  // Ids are checked as given, so a single blank at either end is enough for refusal. The
  // underscore in srv_1 is outside the characters allowed after the dot.
  for (std::string_view id : {"", " 1234", "1234 ", "abc", "1234[0]", "1234[07]", "1234[", "1234.",
                              "1234x", "1234[2]x", "1234[]x", "1234.srv_1", "[1]"}) {
    Status st = ValidatePBSJobID(id);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kErrInvalidPBSJobID)) << id;
  }
  EXPECT_EQ(ValidatePBSJobID("12a").error().message(), "invalid PBS job ID \"12a\"");
}

TEST(PBSJobID, Extract) {
  struct Case {
    std::string out, want;  // want empty: not found
  } cases[] = {
      {"1234.pbs01\n", "1234.pbs01"},
      {"1234[].pbs01\r\n", "1234[].pbs01"},
      {"\n  1234.pbs01  extra\n", "1234.pbs01"},
      {"junk\n 5678 queued\n", "5678"},
      {"qsub: job rejected\n", ""},
      {"", ""},
  };
  // A line whose first field is no id does not end the search: junk is passed over and 5678 is
  // found on the next line. A carriage return at the end of a line does not become part of the id.
  for (const Case& c : cases) {
    auto id = ExtractJobID(c.out);
    if (c.want.empty()) {
      ASSERT_FALSE(id) << c.out;
      EXPECT_TRUE(id.error().Is(kErrJobIDNotFound));
    } else {
      ASSERT_TRUE(id) << c.out;
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(PBSSubmit, Arguments) {
  using V = std::vector<std::string>;
  // Two tasks of this many cpus cannot be counted in int64_t, so the product has to be refused
  // rather than wrap around.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    HPCJobSpec spec;
    V want;
    // This column, not an empty want, marks a refusal. A job without queue or resources succeeds
    // with no arguments at all.
    std::string error;
  } cases[] = {
      {"everything",
       Spec([](HPCJobSpec& s) {
         // Two nodes with 4 tasks of 2 cpus give ncpus=8 and mpiprocs=4 per chunk, and 4 GPUs over
         // 2 nodes give ngpus=2. The 90 minutes become 01:30:00.
         s.nodes = 2;
         s.ntasks_per_node = 4;
         s.cpus_per_task = 2;
         s.gpus = 4;
         s.memory = "32gb";
         s.walltime_minutes = 90;
         s.job_name = "align";
         s.output_path = "o.txt";
         s.error_path = "e.txt";
         s.account = "lab";
         // Operators are matched without regard to case, and blanks around groups and ids
         // disappear from the translated text.
         s.dependency = " AfterOK: 101.pbs01 :102.pbs01 , afterall:103 ";
         s.array = "1-10:2%4";
         s.work_dir = "/w";
         // The argument builder neither emits nor refuses qos; SubmitPlan is where a qos that is
         // not blank fails, as the Refusals test shows.
         s.qos = "ignored here";
       }),
       {"-q", "workq", "-l", "select=2:ncpus=8:mpiprocs=4:ngpus=2:mem=32gb", "-l",
        "walltime=01:30:00", "-N", "align", "-o", "o.txt", "-e", "e.txt", "-A", "lab", "-W",
        "depend=afterok:101.pbs01:102.pbs01,afterany:103", "-J", "1-10:2%4"},
       ""},
      {"memory and 1500 minutes",
       Spec([](HPCJobSpec& s) {
         s.queue = "";
         s.memory = "8gb";
         // 1500 minutes are 25 hours, written 25:00:00: the hours run past 24 instead of turning
         // into days. Memory alone is enough to produce a select of one chunk.
         s.walltime_minutes = 1500;
       }),
       {"-l", "select=1:mem=8gb", "-l", "walltime=25:00:00"},
       ""},
      {"five minutes, cpus only",
       Spec([](HPCJobSpec& s) {
         s.queue = "";
         s.cpus_per_task = 16;
         s.walltime_minutes = 5;
       }),
       {"-l", "select=1:ncpus=16", "-l", "walltime=00:05:00"},
       ""},
      {"gpus without nodes",
       Spec([](HPCJobSpec& s) { s.gpus = 3; }),
       {"-q", "workq", "-l", "select=1:ngpus=3"},
       ""},
      {"partition as queue",
       Spec([](HPCJobSpec& s) {
         // A blank queue counts as unset, so the partition takes its place, trimmed to "short".
         s.queue = " ";
         s.partition = " short ";
         s.array = "1-10%2";
       }),
       {"-q", "short", "-J", "1-10%2"},
       ""},
      {"nothing at all", Spec([](HPCJobSpec& s) { s.queue = ""; }), {}, ""},
      {"blank dependency", Spec([](HPCJobSpec& s) { s.dependency = "  "; }), {"-q", "workq"}, ""},
      {"uneven gpus",
       Spec([](HPCJobSpec& s) {
         // Three GPUs cannot be split over two identical chunks. Rounding would request 2 or 4 in
         // total, so the job is refused instead.
         s.nodes = 2;
         s.gpus = 3;
       }),
       {},
       "PBS uniform select cannot exactly represent total gpus=3 across nodes=2; adjust "
       "nodes/gpus so total GPUs is divisible by nodes"},
      {"ncpus overflow",
       Spec([](HPCJobSpec& s) {
         s.ntasks_per_node = 2;
         s.cpus_per_task = kMax;
       }),
       {},
       "PBS ncpus request overflows int"},
      {"negative count",
       Spec([](HPCJobSpec& s) { s.gpus = -1; }),
       {},
       "PBS resource counts must be non-negative"},
      {"gpu type without gpus",
       Spec([](HPCJobSpec& s) { s.gpu_type = "a100"; }),
       {},
       "gpu_type requires a positive GPU count"},
      {"unsafe memory",
       Spec([](HPCJobSpec& s) { s.memory = "16 GB"; }),
       {},
       "memory \"16 GB\" is not a safe PBS resource token"},
      {"negative walltime",
       Spec([](HPCJobSpec& s) { s.walltime_minutes = -1; }),
       {},
       "walltime_minutes must be non-negative"},
      {"unknown operator",
       Spec([](HPCJobSpec& s) { s.dependency = "before:1"; }),
       {},
       "unsupported dependency operator \"before\""},
      {"operator alone",
       Spec([](HPCJobSpec& s) { s.dependency = "afterok"; }),
       {},
       "dependency group \"afterok\" must contain an operator and job IDs"},
      {"blank ids",
       Spec([](HPCJobSpec& s) { s.dependency = "afterok:  "; }),
       {},
       "dependency group \"afterok:\" must contain an operator and job IDs"},
      {"empty id",
       Spec([](HPCJobSpec& s) { s.dependency = "afterok:1::2"; }),
       {},
       "dependency group \"afterok\" contains invalid job ID \"\": invalid PBS job ID \"\""},
      {"array too large",
       Spec([](HPCJobSpec& s) { s.array = "1-10001"; }),
       {},
       "invalid PBS array expression: "},
  };
  for (const Case& c : cases) {
    auto args = BuildSubmitArgs(&c.spec);
    if (c.error.empty()) {
      ASSERT_TRUE(args) << c.name << ": " << args.error().message();
      EXPECT_EQ(*args, c.want) << c.name;
    } else {
      ASSERT_FALSE(args) << c.name;
      // A prefix is compared because the array row fixes just the start of its message and leaves
      // open what follows the colon.
      EXPECT_TRUE(args.error().message().starts_with(c.error))
          << c.name << ": " << args.error().message();
    }
  }
  EXPECT_EQ(TranslateDependency("afterall:1,afterok:2:3").value(), "afterany:1,afterok:2:3");
  // The id error stays reachable inside the dependency error, so a caller can match its kind
  // without reading the text.
  EXPECT_TRUE(TranslateDependency("afterok:1::2").error().Is(kErrInvalidPBSJobID));
  EXPECT_FALSE(BuildSubmitArgs(nullptr));
}

// Each refusal must arrive as a kInvalidJobSpec that is not retryable, since submitting the same
// specification again would fail in the same way.
TEST(PBSSubmit, Refusals) {
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string want;  // empty: accepted
  } cases[] = {
      {"type matches", Spec([](HPCJobSpec& s) { s.scheduler_type = " PBS "; }), ""},
      {"other type", Spec([](HPCJobSpec& s) { s.scheduler_type = "slurm"; }),
       "scheduler_type \"slurm\" does not match PBS backend"},
      {"generic check", Spec([](HPCJobSpec& s) { s.script = " "; }), "script is required"},
      {"blank qos passes", Spec([](HPCJobSpec& s) { s.qos = "  "; }), ""},
      {"qos", Spec([](HPCJobSpec& s) { s.qos = "high"; }), "qos is not supported by PBS"},
      {"extra args", Spec([](HPCJobSpec& s) { s.extra_args = {"-V"}; }),
       "extra_args are not supported by PBS"},
      {"native options", Spec([](HPCJobSpec& s) {
         s.native_options = {{"a", "b"}};
       }),
       "native_options are not supported by PBS"},
      {"blank gpu type", Spec([](HPCJobSpec& s) {
         // A blank gpu_type still counts as given, unlike the blank qos above, which passes.
         s.gpus = 1;
         s.gpu_type = " ";
       }),
       "gpu_type has no portable PBS mapping"},
      {"marker as last CRLF line", Spec([](HPCJobSpec& s) {
         // The shell ends a here-document at the first line equal to its marker, so a script
         // holding such a line would be cut short there. The row shows that a carriage return
         // before the line break does not hide the marker.
         s.script_inline = true;
         s.script = "echo hi\r\n__PBS_EOF__\r\n";
       }),
       "inline script must not contain reserved heredoc marker \"__PBS_EOF__\" on its own line"},
      {"marker alone", Spec([](HPCJobSpec& s) {
         s.script_inline = true;
         s.script = "__PBS_EOF__";
       }),
       "inline script must not contain reserved heredoc marker \"__PBS_EOF__\" on its own line"},
      {"indented marker passes", Spec([](HPCJobSpec& s) {
         // Indentation or a trailing x makes a line differ from the marker, so neither would end
         // the here-document.
         s.script_inline = true;
         s.script = "echo\n  __PBS_EOF__\n__PBS_EOF__x\n";
       }),
       ""},
      {"bad memory in plan", Spec([](HPCJobSpec& s) { s.memory = "1;rm"; }),
       "memory \"1;rm\" is not a safe PBS resource token"},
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
    const SchedulerError* typed = AsSchedulerError(plan.error());
    ASSERT_NE(typed, nullptr) << c.name;
    EXPECT_EQ(typed->kind, kInvalidJobSpec) << c.name;
    EXPECT_FALSE(typed->retryable) << c.name;
  }
}

TEST(PBSSubmit, PlanShape) {
  Driver d;
  HPCJobSpec file = Spec([](HPCJobSpec& s) {
    s.nodes = 2;
    s.gpus = 4;
    s.walltime_minutes = 90;
  });
  auto plan = d.SubmitPlan(&file, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->binary, "qsub");
  EXPECT_EQ(plan->logical_binary, "qsub");
  EXPECT_EQ(plan->script.mode, "positional");
  EXPECT_EQ(plan->script.path, "run.sh");
  // The synopsis writes 90 minutes as 1:30, not as the 01:30:00 of the qsub option. The inline job
  // below shows that unset resources are left out of it.
  EXPECT_EQ(plan->synopsis, "PBS submit: queue=workq, nodes=2, gpus=4, walltime=1:30");
  EXPECT_EQ(plan->env, (StringMap{{"LANG", "C"}, {"LC_ALL", "C"}}));
  HPCJobSpec inline_spec = Spec([](HPCJobSpec& s) {
    s.script_inline = true;
    s.script = "echo 'hi'\n";
  });
  plan = d.SubmitPlan(&inline_spec, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->script.mode, "heredoc");
  EXPECT_EQ(plan->script.content, "echo 'hi'\n");
  EXPECT_EQ(plan->script.marker, "__PBS_EOF__");
  EXPECT_EQ(plan->synopsis, "PBS submit: queue=workq");
}

TEST(PBSConfig, DefaultsAndRuntime) {
  Driver d;
  SchedulerRuntimeConfig rt{.defaults = StringMap{{"queue", " workq "}, {"account", " lab "}}};
  HPCJobSpec empty = Spec([](HPCJobSpec& s) { s.queue = ""; });
  ASSERT_TRUE(d.ApplyDefaults(empty, rt));
  EXPECT_EQ(empty.queue, "workq");
  EXPECT_EQ(empty.account, "lab");
  // The partition already stands in for the queue, so the default queue must stay out. Filling it
  // in would give the job both, which is the conflict tested next.
  HPCJobSpec partition = Spec([](HPCJobSpec& s) {
    s.queue = "";
    s.partition = "short";
    s.account = "mine";
  });
  ASSERT_TRUE(d.ApplyDefaults(partition, rt));
  EXPECT_EQ(partition.queue, "");
  EXPECT_EQ(partition.account, "mine");
  HPCJobSpec conflict = Spec([](HPCJobSpec& s) { s.partition = "short"; });
  Status st = d.ApplyDefaults(conflict, rt);
  ASSERT_FALSE(st);
  EXPECT_EQ(AsSchedulerError(st.error())->kind, kInvalidJobSpec);

  // Keys are matched with case, so Queue is as unknown as b. The message names both offenders at
  // once and leaves out the valid account.
  SchedulerRuntimeConfig bad{.defaults = StringMap{{"Queue", "x"}, {"account", "a"}, {"b", "c"}}};
  st = d.ApplyDefaults(empty, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported PBS default keys: Queue, b");
  EXPECT_EQ(AsSchedulerError(st.error())->kind, kInvalidConfig);
  EXPECT_TRUE(d.ValidateRuntimeConfig({}));
}

TEST(PBSCancel, Plan) {
  Driver d;
  auto plan = d.CancelPlan({"1234[].pbs01", "99"});
  ASSERT_TRUE(plan);
  // Square brackets are pattern characters to the shell, so the array id is quoted, while the
  // plain number stays bare.
  EXPECT_EQ(plan->args, (std::vector<std::string>{"'1234[].pbs01'", "99"}));
  EXPECT_EQ(plan->synopsis, "cancel 2 PBS job(s)");
  EXPECT_EQ(plan->binary, "qdel");
  EXPECT_EQ(d.CancelPlan({})->synopsis, "cancel 0 PBS job(s)");
  // One bad id fails the whole plan even though 99 is valid. The blank kept in the message shows
  // that the id was not trimmed before the check.
  auto bad = d.CancelPlan({"99", " 99"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid PBS job ID \" 99\"");
}

// The text decides the kind: the loop passes qsub even for a qdel message. Text without a known
// phrase falls back to a retryable scheduler_unavailable. The last two rows have no stderr, so the
// message comes from trimmed stdout or, when that is empty too, from the exit code.
TEST(PBSErrors, Classify) {
  struct Case {
    std::string out, err;
    int64_t code;
    std::string kind;
    bool retryable;
    std::string message;
  } cases[] = {
      {"", "qsub: Unknown queue", 170, "queue_not_found", false,
       "qsub: Unknown queue\nHint: verify the PBS queue name with 'qstat -Q'."},
      {"", "queue does not exist", 1, "queue_not_found", false, "queue does not exist"},
      {"", "qdel: Unknown Job Id 12.x", 153, "job_not_found", false,
       "qdel: Unknown Job Id 12.x\nHint: the PBS job ID does not exist or is no longer retained "
       "by the server."},
      {"", "Unauthorized Request", 1, "permission_denied", false, "Unauthorized Request"},
      {"", "qsub: Illegal job attribute", 1, "invalid_job_spec", false,
       "qsub: Illegal job attribute"},
      {"", "qsub: Job exceeds queue resource limits", 1, "resource_rejected", false,
       "qsub: Job exceeds queue resource limits"},
      {"", "Connection refused", 1, "scheduler_unavailable", true,
       "Connection refused\nHint: the PBS server is unavailable or this host is not configured "
       "as a PBS client."},
      {"  out only  ", "", 3, "scheduler_unavailable", true, "out only"},
      {"", "", 2, "scheduler_unavailable", true, "qsub exited 2 (no output)"},
  };
  Driver d;
  for (const Case& c : cases) {
    SchedulerError e = d.ClassifyError("qsub", c.out, c.err, c.code);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.retryable, c.retryable) << c.err;
    EXPECT_EQ(e.message, c.message) << c.err;
  }
  EXPECT_EQ(d.RenderHelpfulError("qdel", "", "", -1), "qdel exited -1 (no output)");
}

// Unsupported operations answer with a typed error rather than an empty result, which a caller
// could mistake for a query that found nothing.
TEST(PBSUnsupported, PreflightAndReconciliation) {
  Driver d;
  EXPECT_FALSE(d.PreflightPlan());
  PreflightParse p = d.ParsePreflightOutput("", "", "", 0, {});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err->kind, kUnsupportedFeature);
  EXPECT_EQ(p.err->message, "PBS preflight is not implemented");
  for (const Error& e :
       {d.ReconcileSubmissionPlan({}).error(), d.ParseSubmissionMatches("qstat", "", {}).error()}) {
    EXPECT_EQ(e.message(), "PBS submission reconciliation is not implemented");
    EXPECT_EQ(AsSchedulerError(e)->kind, kUnsupportedFeature);
  }
  EXPECT_EQ(d.Type(), "pbs");
  EXPECT_FALSE(d.Capabilities().submission_reconciliation);
  EXPECT_TRUE(d.Capabilities().arrays);
}

}  // namespace
}  // namespace korvanth::hpc::pbs

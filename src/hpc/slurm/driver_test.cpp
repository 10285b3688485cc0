/*
 * These tests drive the Slurm driver as a translator between records and text: job specs become
 * command arguments and plans, and literal command output becomes job ids, states and typed
 * errors. Most tests hold a table of cases and run one loop over it, streaming a name or input so
 * that a failure identifies its row. Expected argument lists are compared whole, so the order of
 * flags is part of what is fixed here. Two tests also go through SchedulerBackend, to check how
 * the driver's path check and missing preflight appear to a caller.
 */
#include "hpc/slurm/driver.h"

#include <gtest/gtest.h>

#include <functional>

#include "hpc/backend.h"

namespace korvanth::hpc::slurm {
namespace {

// The edit runs after the defaults are set, so a case can blank them as well as add to them;
// several set partition to "" for this reason. A null edit leaves the plain "batch" job.
HPCJobSpec Spec(const std::function<void(HPCJobSpec&)>& edit = nullptr) {
  HPCJobSpec s;
  s.script = "run.sh";
  s.partition = "batch";
  if (edit) edit(s);
  return s;
}

// Native text is matched after trimming and without regard to case, and a trailing "+" or " by
// 1000" is tolerated. It is not a prefix match: "RUNNING+" is running, but "RUNNINGX" maps to the
// empty text. Unmapped text must also count as not terminal.
TEST(SlurmStatus, NormalizeAndTerminal) {
  struct Case {
    std::string native, want;
    bool terminal;
  } cases[] = {
      {"PENDING", "queued", false},
      {"CONFIGURING", "queued", false},
      {"SUBMITTED", "queued", false},
      {"RUNNING", "running", false},
      {"RUNNING+", "running", false},
      {"COMPLETING", "running", false},
      {"SUSPENDED", "paused", false},
      {"COMPLETED", "completed", true},
      {" Completed ", "completed", true},
      {"CANCELLED by 1000", "cancelled", true},
      {"cancelled by 1000", "cancelled", true},
      {"CANCELLED+", "cancelled", true},
      {"FAILED", "failed", true},
      {"TIMEOUT", "failed", true},
      {"NODE_FAIL", "failed", true},
      {"PREEMPTED", "failed", true},
      {"OUT_OF_MEMORY", "failed", true},
      {"", "", false},
      {"BOOT_FAIL", "", false},
      {"RUNNINGX", "", false},
  };
  Driver d;
  for (const Case& c : cases) {
    EXPECT_EQ(d.NormalizeStatus(c.native), c.want) << c.native;
    // IsTerminal receives the native text, not the normalised status from the line above, so both
    // methods must cope with the same suffixes and spacing.
    EXPECT_EQ(d.IsTerminal(c.native), c.terminal) << c.native;
  }
}

// Unset fields must produce no flag at all, since an extra or empty one makes the vectors differ.
// The script is absent from these arguments; the submit plan carries it separately.
TEST(SlurmSubmit, SbatchArgs) {
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string workdir;
    std::vector<std::string> want;
  } cases[] = {
      {"full example",
       Spec([](HPCJobSpec& s) {
         // With partition emptied, the expected --partition=gpu can only come from queue. The
         // later row with a queue of two blanks shows the reverse: a blank queue counts as unset
         // and partition is used.
         s.partition = "";
         s.queue = "gpu";
         s.nodes = 2;
         s.ntasks_per_node = 4;
         s.gpus = 2;
         // The type becomes the middle part of --gres, giving gpu:a100:2. Without a type that part
         // disappears together with its colon, as in gpu:1 below.
         s.gpu_type = "a100";
         s.memory = "32G";
         // 90 minutes is 1 hour and 30 minutes, written 1:30:00. Hours are neither padded nor
         // carried into days, so 1500 minutes gives 25:00:00.
         s.walltime_minutes = 90;
         s.job_name = "align";
       }),
       "/w",
       {"--partition=gpu", "--nodes=2", "--ntasks-per-node=4", "--gres=gpu:a100:2", "--mem=32G",
        "--time=1:30:00", "--job-name=align", "--chdir=/w"}},
      {"nodes only, no workdir",
       Spec([](HPCJobSpec& s) { s.nodes = 2; }),
       "",
       {"--partition=batch", "--nodes=2"}},
      {"59 minutes, gpus untyped",
       Spec([](HPCJobSpec& s) {
         // Under an hour, 59 / 60 is 0 and the hour field still has to be printed: 0:59:00. Slurm
         // would read a two-part 0:59 as minutes and seconds.
         s.walltime_minutes = 59;
         s.gpus = 1;
         s.cpus_per_task = 3;
       }),
       "",
       {"--partition=batch", "--cpus-per-task=3", "--gres=gpu:1", "--time=0:59:00"}},
      {"1500 minutes",
       Spec([](HPCJobSpec& s) { s.walltime_minutes = 1500; }),
       "",
       {"--partition=batch", "--time=25:00:00"}},
      {"blank queue falls back",
       Spec([](HPCJobSpec& s) { s.queue = "  "; }),
       "",
       {"--partition=batch"}},
      {"work dir wins, extra args last",
       Spec([](HPCJobSpec& s) {
         // The spec's own directory takes precedence over the "/w" passed as workdir, and just one
         // --chdir is expected.
         s.work_dir = "/job";
         s.output_path = "o.txt";
         s.error_path = "e.txt";
         s.dependency = "afterok:123:124";
         s.array = "1-10%2";
         s.qos = "high";
         s.account = "lab";
         // Extra arguments come after the generated flags and keep their given order.
         s.extra_args = {"--exclusive", "--mail-type=END"};
         // The inline text "echo hi" must leave no trace in the expected arguments.
         s.script_inline = true;
         s.script = "echo hi";
       }),
       "/w",
       {"--partition=batch", "--output=o.txt", "--error=e.txt", "--chdir=/job",
        "--dependency=afterok:123:124", "--array=1-10%2", "--qos=high", "--account=lab",
        "--exclusive", "--mail-type=END"}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildSbatchArgs(c.spec, c.workdir), c.want) << c.name;
}

// This covers the two views of one submission: the plan that is to be run and the one-line
// synopsis for people. A null spec is an error for the plan but an empty text for the synopsis.
TEST(SlurmSubmit, PlanAndSynopsis) {
  Driver d;
  sandbox::ExecutionContext ctx;
  ctx.workdir = "/w";
  HPCJobSpec file_spec = Spec();
  auto file = d.SubmitPlan(&file_spec, ctx);
  // The fatal form of the check is needed because the lines below dereference the result.
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->binary, "sbatch");
  // The driver names only the program to run; the logical name is still empty at this stage
  // because preparation fills it in later.
  EXPECT_EQ(file->logical_binary, "");
  EXPECT_EQ(file->script.mode, "positional");
  EXPECT_EQ(file->script.path, "run.sh");
  // An absent environment is expected here, which is distinct from a present but empty map.
  EXPECT_FALSE(file->env.has_value());
  HPCJobSpec inline_spec = Spec([](HPCJobSpec& s) {
    s.script_inline = true;
    s.script = "echo hi";
  });
  auto inline_plan = d.SubmitPlan(&inline_spec, ctx);
  ASSERT_TRUE(inline_plan);
  EXPECT_EQ(inline_plan->script.mode, "wrap_arg");
  EXPECT_EQ(inline_plan->script.content, "echo hi");
  // Inline text travels in script.content alone. If it were in the arguments too, the command
  // would carry the script twice.
  for (const std::string& a : inline_plan->args) EXPECT_EQ(a.find("echo"), std::string::npos);
  EXPECT_EQ(d.SubmitPlan(nullptr, ctx).error().message(), "nil spec");

  // Nodes and slots are printed as a pair once either has a value. Slots are nodes times tasks per
  // node: 3 * 4 = 12, and 2 nodes with no task count give 0. With nothing to report, the text ends
  // before the colon.
  struct Case {
    HPCJobSpec spec;
    std::string want;
  } cases[] = {
      {Spec([](HPCJobSpec& s) { s.nodes = 2; }), "slurm submit: queue=batch, nodes=2 slots=0"},
      {Spec([](HPCJobSpec& s) {
         s.partition = "";
         s.nodes = 3;
         s.ntasks_per_node = 4;
         s.gpus = 2;
         s.gpu_type = "a100";
         s.memory = "8G";
         // The synopsis shows walltime as hours and minutes, 0:59, whereas the sbatch argument for
         // the same value also has seconds.
         s.walltime_minutes = 59;
       }),
       "slurm submit: nodes=3 slots=12, gpus=2xa100, mem=8G, walltime=0:59"},
      {Spec([](HPCJobSpec& s) {
         s.partition = "";
         // With nodes left unset the text says nodes=0, yet slots is 4: for the product, no node
         // count is treated as one node.
         s.ntasks_per_node = 4;
         s.gpus = 1;
       }),
       "slurm submit: nodes=0 slots=4, gpus=1"},
      {Spec([](HPCJobSpec& s) { s.partition = ""; }), "slurm submit"},
      {Spec([](HPCJobSpec& s) {
         // Each extra argument is quoted separately, so the one containing a space can still be
         // told from two arguments.
         s.extra_args = {"--exclusive", "--comment=a b"};
       }),
       "slurm submit: queue=batch, extra=[\"--exclusive\" \"--comment=a b\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildSubmitSynopsis(&c.spec), c.want);
  EXPECT_EQ(BuildSubmitSynopsis(nullptr), "");
}

// Options are recognised in the spellings sbatch accepts: "--output=x", a value in the next
// argument, an abbreviation such as --chd, a value joined to a short flag, and a cluster such as
// -vD. Relative paths pass unless they contain "..", and /dev/null passes despite lying outside
// the directory. Containment goes by whole path components, so /jobs2/x is not inside /job.
TEST(SlurmSubmit, ExtraArgumentPaths) {
  struct Case {
    std::vector<std::string> args;
    // Absent and empty differ. With no value the directory is not known yet, so absolute paths
    // pass and only ".." is refused. An empty text means there is no directory, so even /job/x is
    // outside it.
    std::optional<std::string_view> job_dir;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {{"--output=logs/%j.out", "--error", "err.txt", "-D", "sub"}, "/job", ""},
      {{"--output=/job/logs/x.out", "--chdir=/job"}, "/job", ""},
      {{"--output=/dev/null", "--exclusive", "--export=ALL", "--wrap-free"}, "/job", ""},
      {{"--output=../x"}, "/job", "path traversal not allowed in extra argument \"--output=../x\""},
      {{"--chdir=/"},
       "/job",
       "extra argument \"--chdir=/\" names a path outside the job directory \"/job\""},
      {{"--chd=/etc"},
       "/job",
       "extra argument \"--chd=/etc\" names a path outside the job directory \"/job\""},
      {{"--input", "/etc/shadow"},
       "/job",
       "extra argument \"--input /etc/shadow\" names a path outside the job directory \"/job\""},
      {{"-o/tmp/x"},
       "/job",
       "extra argument \"-o/tmp/x\" names a path outside the job directory \"/job\""},
      {{"-vD", "/"},
       "/job",
       "extra argument \"-vD /\" names a path outside the job directory \"/job\""},
      {{"-e", "a/../../b"},
       "/job",
       "path traversal not allowed in extra argument \"-e a/../../b\""},
      {{"--output=/jobs2/x"},
       "/job",
       "extra argument \"--output=/jobs2/x\" names a path outside the job directory \"/job\""},
      {{"--output=/job/x"},
       "",
       "extra argument \"--output=/job/x\" names a path outside the job directory \"\""},
      {{"--output=/anywhere"}, std::nullopt, ""},  // judged once the directory is known
      {{"--output=../x"},
       std::nullopt,
       "path traversal not allowed in extra argument \"--output=../x\""},
      {{"-J/etc/x", "--job-name=/x"}, "/job", ""},  // not paths
      {{"--", "--output=/"}, "/job", ""},           // the script's own arguments
  };
  for (const Case& c : cases) {
    Status st = CheckExtraArgPaths(c.args, c.job_dir);
    if (c.want_err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.args[0] << ": " << st.error().message();
    } else {
      // A wrongly accepted row ends the test here, before error() is read from a status that has
      // none.
      ASSERT_FALSE(st) << c.args[0];
      EXPECT_EQ(st.error().message(), c.want_err);
    }
  }

  // Through the backend: Validate knows only work_dir; the submit plan also
  // knows the context's directory.
  auto backend = SchedulerBackend::New(New(), {}, {}, false);
  ASSERT_TRUE(backend);
  HPCJobSpec escape = Spec([](HPCJobSpec& s) {
    s.work_dir = "/job";
    s.extra_args = {"--chdir=/"};
  });
  auto eff = (*backend)->EffectiveSpec(&escape);
  ASSERT_FALSE(eff);
  // The kind is read from the error's detail, which shows that the typed record survives the way
  // out through the backend.
  EXPECT_EQ(AsSchedulerError(eff.error())->kind, kInvalidJobSpec);
  // This spec has no work_dir, so EffectiveSpec cannot judge /w/o and lets it through. The same
  // spec is used again below, where the context's directory decides: /w accepts it and /other
  // refuses it.
  HPCJobSpec inside = Spec([](HPCJobSpec& s) { s.extra_args = {"--output=/w/o"}; });
  EXPECT_TRUE((*backend)->EffectiveSpec(&inside));
  // The argument is the same as before, but work_dir is now known to be /job, so the refusal comes
  // before a submit plan is built.
  HPCJobSpec under_work_dir = Spec([](HPCJobSpec& s) {
    s.work_dir = "/job";
    s.extra_args = {"--output=/w/o"};
  });
  EXPECT_FALSE((*backend)->EffectiveSpec(&under_work_dir));
  sandbox::ExecutionContext ctx;
  ctx.workdir = "/w";
  EXPECT_TRUE(Driver().SubmitPlan(&inside, ctx));
  ctx.workdir = "/other";
  EXPECT_FALSE(Driver().SubmitPlan(&inside, ctx));
}

// The phrase must start a line, in any letter case, and the first line that has it decides: a bad
// id there is an error even if a good line follows. Trailing punctuation is stripped, so "9;:"
// gives 9, but a carriage return is kept and makes the id malformed. Text after the id, such as
// the cluster name, is ignored.
TEST(SlurmSubmit, ExtractJobID) {
  struct Case {
    std::string out, want, want_err;
  } cases[] = {
      {"Submitted batch job 4242\n", "4242", ""},
      {"Submitted batch job 4242 on cluster alpha", "4242", ""},
      {"submitted batch job 17.", "17", ""},
      {"sbatch: warning: x\nSUBMITTED BATCH JOB\t 9;:\n", "9", ""},
      {"Submitted batch job abc", "",
       "malformed sbatch job id \"abc\" in line \"Submitted batch job abc\""},
      {"Submitted batch job 5\r\n", "",
       "malformed sbatch job id \"5\\r\" in line \"Submitted batch job 5\\r\""},
      {"Submitted batch job", "", "malformed sbatch job id \"\" in line \"Submitted batch job\""},
      {"Submitted batch job x\nSubmitted batch job 7", "",
       "malformed sbatch job id \"x\" in line \"Submitted batch job x\""},
      {"sbatch: warning: only a warning\n", "", "job id not found in submit stdout"},
      {" Submitted batch job 1", "", "job id not found in submit stdout"},
  };
  for (const Case& c : cases) {
    auto got = Driver().ExtractJobID(c.out);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
  // This checks the error's identity rather than its wording, so callers can tell "no job named"
  // from a malformed id without comparing messages.
  EXPECT_TRUE(Driver().ExtractJobID("").error().Is(kErrJobIDNotFound));
}

// The plan is a chain of fallbacks: squeue for queued and running jobs, sacct for those that have
// left the queue, then scontrol. No jobs means no steps, so that nothing is queried without an id
// filter.
TEST(SlurmQuery, Plan) {
  Driver d;
  EXPECT_TRUE(d.QueryPlan({})->steps.empty());
  auto plan = d.QueryPlan({{.id = "7"}, {.id = "9_1"}});
  ASSERT_TRUE(plan);
  // The count is checked fatally because the steps are indexed below.
  ASSERT_EQ(plan->steps.size(), 3u);
  EXPECT_EQ(plan->steps[0].purpose, "primary");
  // Both ids share one command, joined by a comma. The "%i|%T" format gives the id|state lines
  // that ParseQueryOutput is tested with below.
  EXPECT_EQ(plan->steps[0].commands[0].args,
            (std::vector<std::string>{"-j", "7,9_1", "-h", "-o", "%i|%T"}));
  EXPECT_EQ(plan->steps[1].purpose, "fallback:squeue-miss");
  EXPECT_EQ(plan->steps[1].commands[0].logical_binary, "sacct");
  EXPECT_EQ(plan->steps[1].commands[0].args,
            (std::vector<std::string>{"-j", "7,9_1", "-no", "JobID,State", "--parsable2"}));
  EXPECT_EQ(plan->steps[2].purpose, "fallback:sacct-miss");
  // The last step needs one command per job, unlike the joined queries before it. Each command
  // therefore refers only to its own job, as the refs check on the second one shows.
  ASSERT_EQ(plan->steps[2].commands.size(), 2u);
  EXPECT_EQ(plan->steps[2].commands[1].args,
            (std::vector<std::string>{"show", "job", "9_1", "-o"}));
  ASSERT_EQ(plan->steps[2].commands[1].refs.size(), 1u);
  EXPECT_EQ(plan->steps[2].commands[1].refs[0].id, "9_1");
}

// The recorded sacct lines below are what `sacct -j ... -no JobID,State
// --parsable2` prints: job steps with a full stop, array tasks as id_n.
TEST(SlurmQuery, ParseOutput) {
  // Lines lacking an id, a state or a bar are skipped, and a later line for the same id replaces
  // an earlier one. Job steps such as 42.batch are dropped for squeue and sacct, while the
  // scontrol record 9.0 is kept. Array tasks also yield an entry for the parent: a running task
  // makes it RUNNING, a pending one keeps it PENDING even after a failure, and once all have ended
  // a failed task outranks completed ones. In the scontrol array, task 1 appears under both 61 and
  // 60_1.
  struct Case {
    std::string name, binary, out;
    // The rows leave this empty, so no expected array size is given and every observation is
    // expected to be complete.
    std::vector<JobRef> refs;
    std::map<std::string, std::string> want;  // id -> native status
  } cases[] = {
      {"squeue steps and empties",
       "squeue",
       "42|RUNNING\n42.batch|RUNNING\n43|\n\n  |X\nnobar\n",
       {},
       {{"42", "RUNNING"}}},
      {"sacct last line wins",
       "sacct",
       "4242|PENDING\n4242|COMPLETED\n4242.batch|COMPLETED\n4242.extern|COMPLETED\n4244|CANCELLED "
       "by 0\n",
       {},
       {{"4242", "COMPLETED"}, {"4244", "CANCELLED by 0"}}},
      {"sacct array all done",
       "sacct",
       "4300_1|COMPLETED\n4300_1.batch|COMPLETED\n4300_2|COMPLETED\n4300_3|COMPLETED\n",
       {},
       {{"4300_1", "COMPLETED"},
        {"4300_2", "COMPLETED"},
        {"4300_3", "COMPLETED"},
        {"4300", "COMPLETED"}}},
      {"sacct array one failed",
       "sacct",
       "4300_1|COMPLETED\n4300_2|OUT_OF_MEMORY\n4300_3|CANCELLED by 0\n",
       {},
       {{"4300_1", "COMPLETED"},
        {"4300_2", "OUT_OF_MEMORY"},
        {"4300_3", "CANCELLED by 0"},
        {"4300", "OUT_OF_MEMORY"}}},
      {"squeue array running and pending",
       "squeue",
       "50_1|COMPLETED\n50_2|RUNNING\n50_[3-4]|PENDING\n",
       {},
       {{"50_1", "COMPLETED"}, {"50_2", "RUNNING"}, {"50_[3-4]", "PENDING"}, {"50", "RUNNING"}}},
      {"squeue array failed but pending",
       "squeue",
       "50_1|FAILED\n50_[2-3]|PENDING\n",
       {},
       {{"50_1", "FAILED"}, {"50_[2-3]", "PENDING"}, {"50", "PENDING"}}},
      {"scontrol records",
       "scontrol",
       "JobId=7 JobName=a JobState=RUNNING Reason=None\nJobId=8 JobName=b\n"
       "JobId=9 JobState=PENDING JobState=COMPLETED\nJobId=9.0 JobState=FAILED\n",
       {},
       {{"7", "RUNNING"}, {"9", "COMPLETED"}, {"9.0", "FAILED"}}},
      {"scontrol array",
       "scontrol",
       "JobId=61 ArrayJobId=60 ArrayTaskId=1 JobState=COMPLETED\n"
       "JobId=60 ArrayJobId=60 ArrayTaskId=2-3 JobState=PENDING\n",
       {},
       {{"61", "COMPLETED"}, {"60_1", "COMPLETED"}, {"60_[2-3]", "PENDING"}, {"60", "PENDING"}}},
  };
  Driver d;
  for (const Case& c : cases) {
    auto got = d.ParseQueryOutput(c.binary, c.out, c.refs);
    ASSERT_TRUE(got) << c.name;
    // Comparing a whole map also catches surplus ids, which proves that skipped lines and job
    // steps leave no entry behind.
    std::map<std::string, std::string> states;
    for (const auto& [id, st] : *got) {
      EXPECT_EQ(id, st.job_id) << c.name;
      EXPECT_TRUE(st.observation_complete) << c.name << " " << id;
      states[id] = st.native_status;
    }
    EXPECT_EQ(states, c.want) << c.name;
  }
  // The program name selects the parser, so an unknown one is an error even when there is no
  // output to parse.
  auto bad = d.ParseQueryOutput("sinfo", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown query binary for slurm driver: \"sinfo\"");
}

// The parent's state is only as good as the number of tasks seen. That number is compared with
// array_expected_count, because a task that has left the queue would otherwise be mistaken for a
// finished one.
TEST(SlurmQuery, ArraySeenShortOfItsSize) {
  Driver d;
  // Two of three tasks reported, both finished: the third may have failed
  // and left already, so the observation is not authoritative.
  auto short_seen =
      d.ParseQueryOutput("squeue", "70_1|COMPLETED\n70_2|COMPLETED\n",
                         {{.id = "70", .array_spec = "1-3", .array_expected_count = 3}});
  ASSERT_TRUE(short_seen);
  EXPECT_FALSE(short_seen->at("70").observation_complete);
  // The number of tasks seen is kept as text in the metadata: 70_1 and 70_2 make 2, short of the
  // expected 3.
  EXPECT_EQ(short_seen->at("70").metadata.at("array_tasks"), "2");
  // A bracketed group counts all its tasks.
  auto whole = d.ParseQueryOutput("squeue", "70_1|COMPLETED\n70_[2-3]|COMPLETED\n",
                                  {{.id = "70", .array_spec = "1-3", .array_expected_count = 3}});
  ASSERT_TRUE(whole);
  // 70_1 counts one task and 70_[2-3] counts two, so 3 of 3 are seen and the terminal state may be
  // applied.
  EXPECT_TRUE(whole->at("70").observation_complete);
  EXPECT_EQ(whole->at("70").metadata.at("array_tasks"), "3");
}

// Cancel arguments are already shell-quoted, unlike those of the other plans, and must not be
// quoted again. Plain ids stay bare; "7 8" is quoted so that it remains one argument and cannot
// cancel two jobs.
TEST(SlurmCancel, Plan) {
  auto plan = Driver().CancelPlan({"123", "45_6", "7 8"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->binary, "scancel");
  EXPECT_EQ(plan->logical_binary, "");
  EXPECT_EQ(plan->args, (std::vector<std::string>{"123", "45_6", "'7 8'"}));
  EXPECT_EQ(plan->synopsis, "cancel 3 slurm job(s)");
  // An empty list gives a valid plan without arguments, not an error.
  EXPECT_TRUE(Driver().CancelPlan({})->args.empty());
}

// The kind can be recognised from either stream, but the message is built from stderr. In the
// first row the partition error is on stdout, so the kind is queue_not_found while the message
// only reports the exit code. Text that matches no known kind falls back to scheduler_unavailable,
// which is retryable. Kind and hint are independent: "Access denied" has a kind but no hint, and
// the controller failure has the fallback kind with one.
TEST(SlurmErrors, ClassifyAndHints) {
  struct Case {
    std::string out, err;
    int64_t code;
    std::string want_kind;
    bool retryable;
    // Stderr is kept byte for byte before the hint, so a trailing line feed leaves a blank line
    // between them. Only a truly empty stderr is replaced by the exit code text; a lone "\n" is
    // returned as it is.
    std::string want_message;
  } cases[] = {
      {"sbatch: error: invalid partition specified", "", 1, "queue_not_found", false,
       "sbatch exited 1 (no stderr)"},
      {"", "sbatch: error: Batch job submission failed: Invalid partition name specified", 1,
       "queue_not_found", false,
       "sbatch: error: Batch job submission failed: Invalid partition name specified\n"
       "Hint: partition name is invalid. Run 'sinfo' to list valid partitions."},
      {"", "slurm_load_jobs error: Invalid job id specified\n", 1, "job_not_found", false,
       "slurm_load_jobs error: Invalid job id specified\n\n"
       "Hint: job ID does not exist or has aged out of the accounting database."},
      {"", "scancel: error: Kill job error on job id 5: Job not found", 1, "job_not_found", false,
       "scancel: error: Kill job error on job id 5: Job not found\n"
       "Hint: job ID does not exist or has aged out of the accounting database."},
      {"", "Access denied", 1, "permission_denied", false, "Access denied"},
      {"", "sbatch: error: Invalid qos specification", 1, "scheduler_unavailable", true,
       "sbatch: error: Invalid qos specification\n"
       "Hint: qos name is invalid. Run 'sacctmgr show qos' to list valid QOS."},
      {"", "sbatch: error: Invalid time specification", 1, "scheduler_unavailable", true,
       "sbatch: error: Invalid time specification\n"
       "Hint: walltime format is invalid. Use HH:MM:SS or minutes."},
      {"", "squeue: error: Unable to contact controller", 1, "scheduler_unavailable", true,
       "squeue: error: Unable to contact controller\n"
       "Hint: slurmctld unreachable. The cluster may be down, or this host is not on a compute "
       "login node."},
      {"", "\n", 3, "scheduler_unavailable", true, "\n"},
      {"", "", -1, "scheduler_unavailable", true, "sbatch exited -1 (no stderr)"},
  };
  Driver d;
  for (const Case& c : cases) {
    SchedulerError e = d.ClassifyError("sbatch", c.out, c.err, c.code);
    EXPECT_EQ(e.kind, c.want_kind) << c.err;
    EXPECT_EQ(e.retryable, c.retryable) << c.err;
    EXPECT_EQ(e.message, c.want_message) << c.err;
  }
}

TEST(SlurmDriver, ConstantsAndRefusals) {
  Driver d;
  EXPECT_EQ(d.Type(), "slurm");
  EXPECT_EQ(d.CancelledNativeStatus(), "CANCELLED");
  EXPECT_FALSE(d.AdapterEnv().has_value());
  EXPECT_FALSE(d.PreflightPlan().has_value());
  // No default keys are supported, which is why the configuration below is refused for both of its
  // keys.
  EXPECT_TRUE(d.SupportedDefaultKeys().empty());
  SchedulerCapabilities caps = d.Capabilities();
  EXPECT_TRUE(caps.arrays && caps.dependencies && caps.gpus && caps.service_class);
  EXPECT_FALSE(caps.application_profile || caps.reservation || caps.submission_reconciliation);

  // The keys are given as queue, account but reported as account, queue, since StringMap iterates
  // in sorted order. An empty map names no key and is accepted.
  auto rt = d.ValidateRuntimeConfig({.defaults = StringMap{{"queue", "a"}, {"account", "b"}}});
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message(), "unsupported Slurm default keys: account, queue");
  EXPECT_EQ(AsSchedulerError(rt.error())->kind, kInvalidConfig);
  EXPECT_TRUE(d.ValidateRuntimeConfig({.defaults = StringMap{}}));

  // Preflight parsing reports its refusal inside the returned record, whereas the reconciliation
  // calls below fail through their Result.
  PreflightParse p = d.ParsePreflightOutput("version", "x", "", 0, {});
  ASSERT_TRUE(p.err.has_value());
  EXPECT_EQ(p.err->kind, kUnsupportedFeature);
  EXPECT_EQ(p.err->message, "Slurm preflight is not implemented");
  auto rec = d.ReconcileSubmissionPlan({});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "Slurm submission reconciliation is not implemented");
  EXPECT_EQ(AsSchedulerError(rec.error())->kind, kUnsupportedFeature);
  EXPECT_FALSE(d.ParseSubmissionMatches("squeue", "", {}));

  // With the switch on, a backend of this driver has nothing to check.
  auto backend = SchedulerBackend::New(New(), {}, {}, true);
  ASSERT_TRUE(backend);
  // This stub reports success for every check and command, so the fatal health state below cannot
  // come from a failing command.
  struct NoExec : CommandExecutor {
    Status CheckExecutable(const Context&, const QueryCommand&, Duration) override { return {}; }
    Result<CommandResult> Execute(const Context&, const QueryCommand&, Duration) override {
      return CommandResult{};
    }
  } exec;
  BackendHealth h = (*backend)->Preflight(Context::Background(), &exec, {});
  EXPECT_EQ(h.state, "fatal");
  EXPECT_EQ(h.err->message, "scheduler runtime preflight is not implemented");
}

}  // namespace
}  // namespace korvanth::hpc::slurm

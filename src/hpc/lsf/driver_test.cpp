/*
 * Compares the LSF driver's answers with literal expected values, from status words and job IDs
 * through administrator defaults and submit arguments to finished plans and cancellation. The
 * table tests hold one row per case, often with a spec made by Spec, pass it to a driver method or
 * a free parsing function, and compare either the result or the exact error text. Typed refusals
 * from the driver are mostly checked by ExpectSchedulerError, which also pins their kind, while
 * the free functions are checked by message alone. The tests share no state, so their order does
 * not matter.
 */
#include "hpc/lsf/driver.h"

#include <gtest/gtest.h>

#include <functional>

#include "util/text.h"

namespace korvanth::hpc::lsf {
namespace {

// Builds the small valid spec from which the cases deviate. The edit runs after the base values
// are set, so a case can also blank the queue again; without an edit the base spec comes back as
// it is.
HPCJobSpec Spec(const std::function<void(HPCJobSpec&)>& edit = nullptr) {
  HPCJobSpec s;
  s.script = "run.sh";
  s.queue = "normal";
  if (edit) edit(s);
  return s;
}

// Only the defaults map is named in the initializer, so the other members of the config keep their
// own initial values.
SchedulerRuntimeConfig Defaults(StringMap defaults) { return {.defaults = std::move(defaults)}; }

// Messages are compared whole, so a changed word in the driver breaks the matching row. A fatal
// assertion in here returns from this helper only; the calling test carries on with its next
// statement or case.
void ExpectSchedulerError(const Error& err, std::string_view kind, const std::string& text,
                          const std::string& name) {
  EXPECT_EQ(err.message(), text) << name;
  const SchedulerError* typed = AsSchedulerError(err);
  // Stops before the dereferences below when the error carries no SchedulerError.
  ASSERT_NE(typed, nullptr) << name;
  EXPECT_EQ(typed->kind, kind) << name;
  EXPECT_FALSE(typed->retryable) << name;
}

TEST(LSFDriver, FixedAnswersAreFreshCopies) {
  Driver d;
  auto env = d.AdapterEnv();
  ASSERT_TRUE(env);
  // The C locale keeps command output untranslated, and the bhist patterns of the query parser
  // match English day names, month names and phrases.
  EXPECT_EQ(*env, (StringMap{{"LC_ALL", "C"}}));
  // Emptying the returned map and asking again shows that the caller owns its copy: with a shared
  // map the second call would report 0 entries instead of 1.
  env->clear();
  EXPECT_EQ(d.AdapterEnv()->size(), 1u);
  // The vectors are compared element by element, so the order of the keys is part of the answer
  // and not just their presence.
  auto keys = d.SupportedDefaultKeys();
  EXPECT_EQ(keys,
            (std::vector<std::string>{"queue", "project", "output_pattern", "array_output_pattern",
                                      "memory_limit_mode", "native_options_enabled"}));
  SchedulerCapabilities caps = d.Capabilities();
  EXPECT_TRUE(caps.arrays && caps.dependencies && caps.gpus && caps.application_profile &&
              caps.service_class && caps.reservation && caps.submission_reconciliation);
  // The word for a cancelled job is the same EXIT that a failed job shows. CancellationOutcome is
  // what turns it into "cancelled" once a bkill was accepted, as the status table below pins.
  EXPECT_EQ(d.CancelledNativeStatus(), "EXIT");
  EXPECT_EQ(d.Type(), "lsf");
}

// Each word goes through three functions, since the state, its finality and its meaning after a
// cancel can differ. ZOMBI shows why: it is failed and terminal, yet gives no outcome for a
// cancel. USUSP_AC is running while USUSP is paused, so matching by prefix would be wrong. Case,
// outer blanks and trailing asterisks do not matter, but RUNNING is no LSF word and yields an
// empty state.
TEST(LSFStatus, NormalizeAndTerminal) {
  struct Case {
    std::string native, want;
    bool terminal;
    std::string after_cancel;  // what it makes of an accepted bkill
  } cases[] = {
      {"PEND", "queued", false, ""},
      {"PROV", "queued", false, ""},
      {"WAIT", "queued", false, ""},
      {" run* ", "running", false, ""},
      {"USUSP_AC", "running", false, ""},
      {"PSUSP", "paused", false, ""},
      {"SSUSP", "paused", false, ""},
      {"USUSP", "paused", false, ""},
      {"DONE", "completed", true, "completed"},
      {"POST_DONE", "completed", true, "completed"},
      {"exit", "failed", true, "cancelled"},
      {"ERR", "failed", true, "cancelled"},
      {"POST_ERR", "failed", true, "cancelled"},
      {"ZOMBI", "failed", true, ""},
      {"DONE**", "completed", true, "completed"},
      {" exit* ", "failed", true, "cancelled"},
      {"UNKWN", "", false, ""},
      {"", "", false, ""},
      {"RUNNING", "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeStatus(c.native), c.want) << c.native;
    EXPECT_EQ(IsTerminal(c.native), c.terminal) << c.native;
    EXPECT_EQ(Driver().CancellationOutcome(c.native), c.after_cancel) << c.native;
  }
}

// A job ID is a positive decimal without leading zeros, optionally followed by one bracketed index
// under the same rule, and nothing after it. So "4711[3]" splits into 4711 and 3, while "4711[0]",
// "4711[03]" and "4711[3][4]" are refused as a whole and not cut down to their valid part.
TEST(LSFJobID, Forms) {
  struct Case {
    std::string text, parent, index;  // parent empty: refused
  } cases[] = {
      {" 4711 ", "4711", ""}, {"4711[3]", "4711", "3"}, {"04711", "", ""},
      {"4711[0]", "", ""},    {"4711[]", "", ""},       {"[3]", "", ""},
      {"4711[3]x", "", ""},   {"4711[3][4]", "", ""},   {"", "", ""},
      {"47a1", "", ""},       {"4711[03]", "", ""},
  };
  for (const Case& c : cases) {
    auto id = ParseLSFJobID(c.text);
    if (c.parent.empty()) {
      ASSERT_FALSE(id) << c.text;
      // The message quotes the trimmed text, so outer blanks in the input do not show up in it.
      EXPECT_EQ(id.error().message(), "invalid LSF job ID " + Quote(TrimSpace(c.text)));
      continue;
    }
    ASSERT_TRUE(id) << c.text << ": " << id.error().message();
    EXPECT_EQ(id->parent, c.parent) << c.text;
    EXPECT_EQ(id->index, c.index) << c.text;
  }
}

// Several rows pin which check speaks first. A leading tab is reported as a control byte and not
// as surrounding whitespace, and a value of blanks alone has a message of its own. In "key order
// decides" both values are bad and queue is named, although project sorts before it: the keys are
// checked in a fixed order, not alphabetically.
TEST(LSFRuntimeConfig, Refusals) {
  struct Case {
    std::string name;
    StringMap defaults;
    std::string want;  // empty: accepted
  } cases[] = {
      {"all keys",
       {{"queue", "normal"},
        {"project", "p"},
        {"output_pattern", "o-%J"},
        {"array_output_pattern", "o-%J.%I"},
        {"memory_limit_mode", "reservation_and_limit"},
        {"native_options_enabled", "false"}},
       ""},
      {"empty values mean absent", {{"queue", ""}, {"memory_limit_mode", ""}}, ""},
      {"unknown keys sorted",
       {{"partition", "x"}, {"account", "y"}, {"queue", "q"}},
       "unsupported LSF default keys: [\"account\" \"partition\"]"},
      {"surrounding blank",
       {{"queue", " normal"}},
       "LSF default \"queue\" must not have surrounding whitespace"},
      {"whitespace only",
       {{"project", "   "}},
       "LSF default \"project\" must not be whitespace-only"},
      {"control byte first",
       {{"output_pattern", "\tout"}},
       "LSF default \"output_pattern\" contains an ASCII control byte"},
      {"invalid utf-8",
       {{"array_output_pattern", "a\xff"}},
       "LSF default \"array_output_pattern\" must be valid UTF-8"},
      {"key order decides",
       {{"queue", " q"}, {"project", "\x7f"}},
       "LSF default \"queue\" must not have surrounding whitespace"},
      {"memory mode",
       {{"memory_limit_mode", "limit"}},
       "memory_limit_mode must be \"reservation_only\" or \"reservation_and_limit\""},
      {"native switch exact",
       {{"native_options_enabled", "TRUE"}},
       "native_options_enabled must be \"true\" or \"false\""},
  };
  Driver d;
  for (const Case& c : cases) {
    Status st = d.ValidateRuntimeConfig(Defaults(c.defaults));
    if (c.want.empty()) {
      // Printing the message of an accepted config is no problem, because gtest evaluates the
      // streamed part only when the expectation fails.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    ExpectSchedulerError(st.error(), kInvalidConfig, c.want, c.name);
  }
}

TEST(LSFDefaults, Applied) {
  const StringMap all = {{"queue", "normal"},
                         {"project", "proj"},
                         {"output_pattern", "job-%J.log"},
                         {"array_output_pattern", "arr-%J.%I.log"},
                         {"memory_limit_mode", "reservation_and_limit"}};
  struct Case {
    std::string name;
    HPCJobSpec spec;
    StringMap defaults;
    std::string queue, partition, account, output, mode;
  } cases[] = {
      {"partition kept over default queue", Spec([](HPCJobSpec& s) {
         s.queue = "";
         s.partition = "gpu";
       }),
       all, "", "gpu", "proj", "job-%J.log", "reservation_and_limit"},
      {"everything from defaults", Spec([](HPCJobSpec& s) {
         s.queue = "";
         s.account = "  ";
       }),
       all, "normal", "", "proj", "job-%J.log", "reservation_and_limit"},
      {"array pattern", Spec([](HPCJobSpec& s) { s.array = "1-3"; }), all, "normal", "", "proj",
       "arr-%J.%I.log", "reservation_and_limit"},
      {"built-in patterns",
       Spec([](HPCJobSpec& s) { s.array = "1-3"; }),
       {},
       "normal",
       "",
       "",
       "lsf-%J.%I.out",
       "reservation_only"},
      {"single built-in",
       Spec([](HPCJobSpec& s) {
         // The job keeps its own account but not its own memory limit mode: it asks for
         // reservation_and_limit and ends with reservation_only, because the mode comes from the
         // administrator's defaults or, without one, from the built-in value.
         s.account = "mine";
         s.runtime_options["memory_limit_mode"] = "reservation_and_limit";
       }),
       {},
       "normal",
       "",
       "mine",
       "lsf-%J.out",
       "reservation_only"},
      {"own output kept", Spec([](HPCJobSpec& s) { s.output_path = "mine.out"; }), all, "normal",
       "", "proj", "mine.out", "reservation_and_limit"},
  };
  Driver d;
  // The reference is not const because ApplyDefaults edits the spec in place, and the checks below
  // read the edited spec.
  for (Case& c : cases) {
    Status st = d.ApplyDefaults(c.spec, Defaults(c.defaults));
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(c.spec.queue, c.queue) << c.name;
    EXPECT_EQ(c.spec.partition, c.partition) << c.name;
    EXPECT_EQ(c.spec.account, c.account) << c.name;
    EXPECT_EQ(c.spec.output_path, c.output) << c.name;
    // The lookup throws when the key is missing, so ApplyDefaults has to store a mode even when
    // the defaults are empty, as in the built-in rows.
    EXPECT_EQ(c.spec.runtime_options.at("memory_limit_mode"), c.mode) << c.name;
  }
  // ApplyDefaults checks the defaults itself and refuses with the same text as
  // ValidateRuntimeConfig, so a bad config is caught even when that method was not called first.
  HPCJobSpec bad = Spec();
  Status st = d.ApplyDefaults(bad, Defaults({{"queue", " q "}}));
  ASSERT_FALSE(st);
  ExpectSchedulerError(st.error(), kInvalidConfig,
                       "LSF default \"queue\" must not have surrounding whitespace", "defaults");
}

// Native options need the administrator's switch set to "true"; an absent switch refuses them just
// as "false" does. These refusals have the job spec kind, not the config kind, since it is the job
// that asked for the option. A service class may have 59 bytes, so 60 is refused, while a
// reservation ID of 120 bytes passes.
TEST(LSFDefaults, NativeOptions) {
  const StringMap on = {{"native_options_enabled", "true"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> options;
    StringMap defaults;
    std::string want;  // empty: accepted
    // What the spec holds afterwards: the trimmed value is written back, so " prof " is stored as
    // "prof". A tab at the end is refused all the same, which means control bytes are looked for
    // before trimming could remove them.
    std::map<std::string, std::string> stored{};
  } cases[] = {
      {"trimmed", {{"application_profile", " prof "}}, on, "", {{"application_profile", "prof"}}},
      {"reservation of 120 bytes",
       {{"reservation_id", std::string(120, 'r')}},
       on,
       "",
       {{"reservation_id", std::string(120, 'r')}}},
      {"disabled",
       {{"application_profile", "prof"}},
       {},
       "native_options are disabled by the LSF administrator"},
      {"enabled must be exactly true",
       {{"application_profile", "prof"}},
       {{"native_options_enabled", "false"}},
       "native_options are disabled by the LSF administrator"},
      {"unknown key", {{"queue_hint", "x"}}, on, "unsupported LSF native option \"queue_hint\""},
      {"service class of 60 bytes",
       {{"service_class", std::string(60, 's')}},
       on,
       "LSF native option \"service_class\" exceeds maximum length 59 bytes"},
      {"tab at the end",
       {{"application_profile", "prof\t"}},
       on,
       "LSF native option \"application_profile\" contains an ASCII control byte"},
      {"blank",
       {{"application_profile", "   "}},
       on,
       "LSF native option \"application_profile\" must not be empty"},
      {"invalid utf-8",
       {{"service_class", "\xc3"}},
       on,
       "LSF native option \"service_class\" must be valid UTF-8"},
      {"exclusive",
       {{"service_class", "gold"}, {"reservation_id", "r1"}},
       on,
       "LSF native options \"service_class\" and \"reservation_id\" are mutually exclusive"},
  };
  Driver d;
  for (const Case& c : cases) {
    // Capturing the row by reference is fine here because Spec runs the edit before it returns.
    HPCJobSpec s = Spec([&c](HPCJobSpec& x) { x.native_options = c.options; });
    Status st = d.ApplyDefaults(s, Defaults(c.defaults));
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(s.native_options, c.stored) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    ExpectSchedulerError(st.error(), kInvalidJobSpec, c.want, c.name);
  }
}

// The scheduler type is trimmed and lowered before it is compared, so "LSF" passes and " SLURM "
// is reported as "slurm". The plain row sets no type and passes too. A blank qos counts as absent,
// and cpus_per_task is refused on both sides of the range 0 to 1.
TEST(LSFValidate, Spec) {
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string want;
  } cases[] = {
      {"plain", Spec(), ""},
      {"upper-case type", Spec([](HPCJobSpec& s) { s.scheduler_type = "LSF"; }), ""},
      {"other type", Spec([](HPCJobSpec& s) { s.scheduler_type = " SLURM "; }),
       "scheduler_type \"slurm\" conflicts with active LSF backend"},
      {"qos", Spec([](HPCJobSpec& s) { s.qos = "high"; }),
       "qos is not supported by the LSF backend"},
      {"blank qos", Spec([](HPCJobSpec& s) { s.qos = " "; }), ""},
      {"extra args", Spec([](HPCJobSpec& s) { s.extra_args = {"-x"}; }),
       "extra_args are not supported by the LSF backend"},
      {"cpus per task", Spec([](HPCJobSpec& s) { s.cpus_per_task = 2; }),
       "cpus_per_task must be 0 or 1 for the LSF backend; use an administrator-approved "
       "application profile for affinity"},
      {"negative cpus per task", Spec([](HPCJobSpec& s) { s.cpus_per_task = -1; }),
       "cpus_per_task must be 0 or 1 for the LSF backend; use an administrator-approved "
       "application profile for affinity"},
  };
  Driver d;
  for (const Case& c : cases) {
    Status st = d.Validate(c.spec);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    ExpectSchedulerError(st.error(), kInvalidJobSpec, c.want, c.name);
  }
}

// Units step by 1024 and a bare number means MB, so "2tb" is 2 * 1024 * 1024 = 2097152. Kilobytes
// round up: 3073 KB is one more than 3 * 1024 and gives 4, and 8K gives 1 where rounding down
// would reserve nothing. Blanks around the text are dropped, but one between number and unit is
// refused.
TEST(LSFSubmit, Memory) {
  struct Case {
    std::string text;
    int64_t want;  // 0: refused with `error`
    std::string error{};
  } cases[] = {
      {"4G", 4096},
      {"2tb", 2097152},
      {"512", 512},
      {" 16gb ", 16384},
      {"3M", 3},
      {"8 GB", 0,
       "memory \"8 GB\" must be a positive integer with a K, KB, M, MB, G, GB, T, TB, P, or PB "
       "suffix"},
      {"8K", 1},
      {"3073KB", 4},
      {"1T", 1048576},
      {"8X", 0,
       "memory \"8X\" must be a positive integer with a K, KB, M, MB, G, GB, T, TB, P, or PB "
       "suffix"},
      {"  ", 0, "memory must not be empty"},
      {"GB", 0, "memory \"GB\" has no numeric value"},
      {"0G", 0, "memory \"0G\" must be a positive int64 value"},
      {"9223372036854775808", 0, "memory \"9223372036854775808\" must be a positive int64 value"},
      {"9007199254740993G", 0, "memory \"9007199254740993G\" overflows MB"},
  };
  // The last two rows differ in where they overflow. 9223372036854775808 is 2^63, one above the
  // int64 range, so the number itself is refused. 9007199254740993 is 2^53 + 1 and fits, but times
  // 1024 it passes 2^63, so the conversion to MB is refused.
  for (const Case& c : cases) {
    auto mb = ParseMemoryMB(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(mb) << c.text;
      EXPECT_EQ(mb.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(mb) << c.text << ": " << mb.error().message();
    EXPECT_EQ(*mb, c.want) << c.text;
  }
}

// Commas separate groups and colons separate an operator from its job IDs; the conditions are
// joined with "&&", so they must hold together. afterok becomes done(), while afterany and
// afterall become ended(). The operator's case does not matter, and error texts show it lowered.
// LSF's own word "ended" is not accepted as an operator.
TEST(LSFSubmit, Dependency) {
  struct Case {
    std::string expression, want, error;
  } cases[] = {
      {"afterok:4711:4712,afterany:4713", "done(4711) && done(4712) && ended(4713)", ""},
      {"afterany: 12 : 13", "ended(12) && ended(13)", ""},
      {" AfterAll:4711[3] ", "ended(4711[3])", ""},
      {"  ", "", ""},
      {"afterok:12,ended:13", "", "unsupported dependency operator \"ended\""},
      {"afterok:1,,afterok:2", "", "dependency expression contains an empty group"},
      {":12", "", "dependency group \":12\" must contain an operator and job IDs"},
      {"afterok", "", "dependency group \"afterok\" must contain an operator and job IDs"},
      {"afterok: ", "", "dependency group \"afterok:\" has no job IDs"},
      {"AFTEROK:1::2", "", "dependency group \"afterok\" contains an empty job ID"},
      {"afterok:012", "",
       "dependency group \"afterok\" contains invalid job ID \"012\": invalid LSF job ID \"012\""},
  };
  for (const Case& c : cases) {
    auto got = TranslateDependency(c.expression);
    // A blank expression is no error: it translates to an empty condition.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.expression;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.expression << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LSFSubmit, Arguments) {
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string workdir;
    std::vector<std::string> want;
  } cases[] = {
      {"2x4 with memory reserved only",
       Spec([](HPCJobSpec& s) {
         // Two nodes with 4 tasks each give 2 * 4 = 8 slots, and ptile=4 keeps 4 of them on each
         // host. 8G becomes 8 * 1024 = 8192 MB as a reservation; the -M limit appears only in the
         // reservation_and_limit mode of the next row.
         s.nodes = 2;
         s.ntasks_per_node = 4;
         s.memory = "8G";
         s.job_name = "align";
       }),
       "",
       {"-q", "normal", "-n", "8", "-R", "span[ptile=4]", "-R", "rusage[mem=8192MB]", "-J", "align",
        "-o", "lsf-%J.out"}},
      {"memory limit mode",
       Spec([](HPCJobSpec& s) {
         s.memory = "8G";
         s.runtime_options["memory_limit_mode"] = "reservation_and_limit";
       }),
       "",
       {"-q", "normal", "-R", "rusage[mem=8192MB]", "-M", "8192MB", "-J", "korvanth-job", "-o",
        "lsf-%J.out"}},
      {"one node",
       Spec([](HPCJobSpec& s) { s.nodes = 1; }),
       "",
       {"-q", "normal", "-n", "1", "-R", "span[hosts=1]", "-J", "korvanth-job", "-o",
        "lsf-%J.out"}},
      {"tasks without nodes",
       Spec([](HPCJobSpec& s) {
         // With a task count but no node count there is no placement to ask for, so -n stands
         // without a span. The walltime is written as hours and minutes with two digits for the
         // minutes: 5 becomes 0:05, and 90 in the next row becomes 1:30.
         s.ntasks_per_node = 6;
         s.walltime_minutes = 5;
       }),
       "",
       {"-q", "normal", "-n", "6", "-W", "0:05", "-J", "korvanth-job", "-o", "lsf-%J.out"}},
      {"array name and paths under the work directory",
       Spec([](HPCJobSpec& s) {
         // The empty queue leaves out -q. The array goes into the job name, where LSF expects it,
         // with the limit of 2 elements at a time behind the bracket. The relative output path is
         // joined to the work directory, while the absolute error path stays as given.
         s.queue = "";
         s.array = "1-10%2";
         s.job_name = "align";
         s.output_path = "out/%J.log";
         s.error_path = "/abs/log";
         s.walltime_minutes = 90;
       }),
       "/scratch/run1",
       {"-W", "1:30", "-J", "align[1-10]%2", "-o", "/scratch/run1/out/%J.log", "-e", "/abs/log",
        "-cwd", "/scratch/run1"}},
      {"default array name",
       Spec([](HPCJobSpec& s) { s.array = "1-5"; }),
       "",
       {"-q", "normal", "-J", "korvanth-job[1-5]", "-o", "lsf-%J.%I.out"}},
      {"spec work_dir wins and paths are cleaned",
       Spec([](HPCJobSpec& s) {
         // The directory in the spec beats the one passed as an argument. The output path is then
         // joined and cleaned: "./a//b/../o.log" loses the dot and the doubled slash, b/.. cancels
         // out, and /data/w/a/o.log remains.
         s.work_dir = "/data/w";
         s.output_path = "./a//b/../o.log";
       }),
       "/scratch",
       {"-q", "normal", "-J", "korvanth-job", "-o", "/data/w/a/o.log", "-cwd", "/data/w"}},
      {"everything else in order",
       Spec([](HPCJobSpec& s) {
         // The account is passed on with its leading blank, while the native option is trimmed. A
         // job name with a blank stays one argument.
         s.account = " proj";
         s.native_options = {{"application_profile", " prof "}, {"service_class", "gold"}};
         s.gpus = 2;
         s.gpu_type = "a100";
         s.dependency = "afterok:1";
         s.job_name = "with blank";
       }),
       "",
       {"-q", "normal", "-J", "with blank", "-o", "lsf-%J.out", "-P", " proj", "-app", "prof",
        "-sla", "gold", "-gpu", "num=2:gmodel=a100", "-w", "done(1)"}},
      {"reservation and untyped gpus",
       Spec([](HPCJobSpec& s) {
         s.native_options = {{"reservation_id", "res1"}};
         s.gpus = 1;
       }),
       "",
       {"-q", "normal", "-J", "korvanth-job", "-o", "lsf-%J.out", "-U", "res1", "-gpu", "num=1"}},
  };
  for (const Case& c : cases) {
    auto args = BuildSubmitArgs(c.spec, c.workdir);
    ASSERT_TRUE(args) << c.name << ": " << args.error().message();
    EXPECT_EQ(*args, c.want) << c.name;
  }
}

// Each row has one reason to fail, and its spec goes through BuildSubmitArgs and then SubmitPlan,
// which has to give the same text as a typed job spec error.
TEST(LSFSubmit, ArgumentRefusals) {
  struct Case {
    std::string name;
    HPCJobSpec spec;
    std::string want;
  } cases[] = {
      {"cpus per task", Spec([](HPCJobSpec& s) { s.cpus_per_task = 4; }),
       "cpus_per_task must be 0 or 1 for the LSF submit renderer"},
      {"native option", Spec([](HPCJobSpec& s) {
         s.native_options = {{"x", "y"}};
       }),
       "unsupported LSF native option \"x\""},
      {"negative nodes", Spec([](HPCJobSpec& s) { s.nodes = -1; }), "nodes must be non-negative"},
      {"negative tasks", Spec([](HPCJobSpec& s) { s.ntasks_per_node = -1; }),
       "ntasks_per_node must be non-negative"},
      {"3 nodes without tasks", Spec([](HPCJobSpec& s) { s.nodes = 3; }),
       "nodes greater than one require ntasks_per_node for LSF placement"},
      {"slot overflow", Spec([](HPCJobSpec& s) {
         // 2^32 nodes times 2^32 tasks is 2^64, past the int64 range. An unchecked product would
         // not show the overflow, so it has to be found before multiplying or with a checked
         // product.
         s.nodes = int64_t{1} << 32;
         s.ntasks_per_node = int64_t{1} << 32;
       }),
       "total LSF slot count overflows int"},
      {"memory unit", Spec([](HPCJobSpec& s) { s.memory = "8X"; }),
       "memory \"8X\" must be a positive integer with a K, KB, M, MB, G, GB, T, TB, P, or PB "
       "suffix"},
      {"memory mode", Spec([](HPCJobSpec& s) {
         s.memory = "1G";
         s.runtime_options["memory_limit_mode"] = "hard";
       }),
       "unsupported LSF memory limit mode \"hard\""},
      {"walltime", Spec([](HPCJobSpec& s) { s.walltime_minutes = -1; }),
       "walltime_minutes must be non-negative"},
      {"bracket in the name before the array suffix", Spec([](HPCJobSpec& s) {
         // The name must be checked before the array suffix is added. Afterwards it would hold the
         // '[' of "[1-2]" in valid jobs as well, and the two could not be told apart.
         s.job_name = "a[1]";
         s.array = "1-2";
       }),
       "LSF job name must not contain '['"},
      {"percent in the name", Spec([](HPCJobSpec& s) { s.job_name = "a%b"; }),
       "LSF job name must not contain '%'"},
      {"control byte in the name", Spec([](HPCJobSpec& s) { s.job_name = "a\nb"; }),
       "LSF job name contains an ASCII control byte"},
      {"array", Spec([](HPCJobSpec& s) { s.array = "1-1001"; }),
       "invalid LSF array expression: array cardinality 1001 exceeds maximum 1000: array "
       "cardinality exceeds maximum"},
      {"negative gpus", Spec([](HPCJobSpec& s) { s.gpus = -1; }), "gpus must be non-negative"},
      {"gpu type without count", Spec([](HPCJobSpec& s) { s.gpu_type = "a100"; }),
       "gpu_type requires a positive GPU count"},
      {"gpu type start", Spec([](HPCJobSpec& s) {
         // A hyphen is allowed inside the model name but not at its start. The next row refuses a
         // colon, because colons separate the parts of the -gpu value: "num=1:gmodel=a100:mig"
         // would read as three parts.
         s.gpus = 1;
         s.gpu_type = "-a100";
       }),
       "LSF GPU type must start with an ASCII letter or digit"},
      {"gpu type token", Spec([](HPCJobSpec& s) {
         s.gpus = 1;
         s.gpu_type = "a100:mig";
       }),
       "LSF GPU type must be one ASCII model token using letters, digits, dot, underscore, or "
       "hyphen"},
      {"dependency", Spec([](HPCJobSpec& s) { s.dependency = "before:1"; }),
       "unsupported dependency operator \"before\""},
  };
  Driver d;
  for (const Case& c : cases) {
    auto args = BuildSubmitArgs(c.spec, "");
    ASSERT_FALSE(args) << c.name;
    EXPECT_EQ(args.error().message(), c.want) << c.name;
    if (c.spec.cpus_per_task > 1) continue;  // Validate refuses it first
    auto plan = d.SubmitPlan(&c.spec, {});
    ASSERT_FALSE(plan) << c.name;
    ExpectSchedulerError(plan.error(), kInvalidJobSpec, c.want, c.name);
  }
}

// bsub reads the job script from standard input, so the plan carries the script apart from the
// arguments: a path is redirected, and inline text goes into a heredoc.
TEST(LSFSubmit, PlanDeliversTheScriptOnStandardInput) {
  Driver d;
  sandbox::ExecutionContext ctx;
  ctx.workdir = "/w";
  HPCJobSpec file = Spec([](HPCJobSpec& s) {
    s.nodes = 2;
    s.ntasks_per_node = 4;
    s.gpus = 2;
    s.gpu_type = "a100";
    s.memory = "8G";
    // 61 minutes show as 1:01 in the synopsis, and the 2 nodes with 4 tasks each as slots=8.
    s.walltime_minutes = 61;
  });
  auto plan = d.SubmitPlan(&file, ctx);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->binary, "bsub");
  EXPECT_EQ(plan->logical_binary, "");
  EXPECT_EQ(plan->script.mode, "stdin_redirect");
  EXPECT_EQ(plan->script.path, "run.sh");
  EXPECT_EQ(plan->synopsis,
            "lsf submit: queue=normal, slots=8, gpus=2xa100, mem=8G, walltime=1:01");
  // The script path must not appear among the arguments as well, where bsub would take it as the
  // command to run.
  EXPECT_EQ(std::count(plan->args.begin(), plan->args.end(), "run.sh"), 0);

  HPCJobSpec inline_script = Spec([](HPCJobSpec& s) {
    // With neither queue nor resources set, the synopsis has nothing to list and ends after "lsf
    // submit", without a colon.
    s.queue = "";
    s.script_inline = true;
    s.script = "#!/bin/bash\necho hi\n";
  });
  plan = d.SubmitPlan(&inline_script, {});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->script.mode, "heredoc");
  EXPECT_EQ(plan->script.content, "#!/bin/bash\necho hi\n");
  EXPECT_EQ(plan->script.marker, "__LSF_EOF__");
  EXPECT_EQ(plan->synopsis, "lsf submit");

  auto none = d.SubmitPlan(nullptr, {});
  ASSERT_FALSE(none);
  ExpectSchedulerError(none.error(), kInvalidJobSpec, "job spec is required", "null");
  // SubmitPlan applies the checks of Validate too, so a spec for another scheduler is refused even
  // when Validate was not called before.
  HPCJobSpec other = Spec([](HPCJobSpec& s) { s.scheduler_type = "pbs"; });
  auto refused = d.SubmitPlan(&other, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "scheduler_type \"pbs\" conflicts with active LSF backend");
}

// The ID comes from the first line that reads "Job <...> is submitted", with the phrase right
// behind the bracket; other lines are passed over. Once a line has that phrase, a bad ID in it is
// an error and not a reason to read on, so a garbled confirmation does not look like a missing
// one.
TEST(LSFSubmit, ExtractJobID) {
  struct Case {
    std::string name, out, want, error;
  } cases[] = {
      {"plain", "Job <4711> is submitted to queue <normal>.\n", "4711", ""},
      {"after other text", "Warning: project set\nJob <99> is submitted to default queue <normal>.",
       "99", ""},
      {"padded line", "  Job < 12 > is submitted to queue <q>.  ", "12", ""},
      {"other lines skipped", "Job <5> was queued\nJob <6> is submitted\n", "6", ""},
      {"text between id and phrase skipped", "Job <5> now is submitted\n", "",
       "job id not found in submit stdout"},
      {"element refused", "Job <99[1]> is submitted", "",
       "malformed bsub job id \"99[1]\" in line \"Job <99[1]> is submitted\": an array element is "
       "not a job"},
      {"leading zero", "Job <099> is submitted", "",
       "malformed bsub job id \"099\" in line \"Job <099> is submitted\": invalid LSF job ID "
       "\"099\""},
      {"missing bracket", "Job <99 is submitted", "",
       "malformed bsub job id line \"Job <99 is submitted\": missing >"},
      {"empty id", "Job < > is submitted", "",
       "malformed bsub job id line \"Job < > is submitted\": empty id"},
      {"nothing", "Request rejected\n", "", "job id not found in submit stdout"},
  };
  for (const Case& c : cases) {
    auto id = ExtractJobID(c.out);
    if (!c.error.empty()) {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(id) << c.name << ": " << id.error().message();
    EXPECT_EQ(*id, c.want) << c.name;
  }
  // Callers can tell output without an ID from a malformed line by this error value, without
  // comparing texts.
  EXPECT_TRUE(ExtractJobID("").error().Is(kErrJobIDNotFound));
}

// The name an LSF submission goes under carries the token, so a submission
// of unknown outcome is found again by it.
TEST(LSFSubmit, JobNameCarriesTheSubmissionToken) {
  const std::string kTok = "0123456789abcdef0123456789abcdef";
  // The name ends in a hyphen and the first 12 characters of the token, 13 bytes together. With
  // the limit of 128 bytes that leaves 115 for the readable part.
  const std::string suffix = "-" + kTok.substr(0, 12);
  // Cutting at 115 bytes leaves 112 letters and "._-". The trailing punctuation is dropped after
  // the cut, so 112 letters remain; trimming before the cut only would leave it in front of the
  // suffix.
  std::string long_dash = std::string(112, 'a') + "._-" + std::string(20, 'b');
  struct Case {
    std::string name, want;
  } cases[] = {
      {"align reads", "align_reads" + suffix},
      {"", "korvanth-job" + suffix},
      {"!!! ???", "korvanth-job" + suffix},
      {"__x.y-", "x.y" + suffix},
      {"a__b  c", "a_b_c" + suffix},
      {"sté p", "st_p" + suffix},
      {std::string(200, 'q'), std::string(115, 'q') + suffix},
      {long_dash, std::string(112, 'a') + suffix},
  };
  // Runs of bytes that are not allowed become one underscore, so the two bytes of the accented
  // letter and the blank after it in "sté p" give "st_p". Punctuation at the ends is dropped, and
  // when nothing is left the default name steps in.
  for (const Case& c : cases) {
    auto got = Driver().SubmissionJobName(c.name, kTok);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_LE(got->size(), 128u);
  }
  EXPECT_EQ(Driver().SubmissionJobName(std::string(200, 'q'), kTok)->size(), 128u);
  // The token is refused for upper-case digits, for being too short, and for being one character
  // too long.
  for (std::string bad :
       {std::string("0123456789ABCDEF0123456789abcdef"), std::string("abc"), kTok + "0"}) {
    auto refused = Driver().SubmissionJobName("job", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(),
              "submission token must be 32 lowercase hexadecimal characters");
  }
}

// Square brackets are pattern characters to a shell, so the array element comes back in single
// quotes while the plain number needs none. The arguments are therefore already shell text, and
// quoting them again would change the IDs.
TEST(LSFCancel, QuotesEveryID) {
  auto plan = Driver().CancelPlan({"4711", "4711[3]"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->binary, "bkill");
  EXPECT_EQ(plan->args, (std::vector<std::string>{"4711", "'4711[3]'"}));
  EXPECT_EQ(plan->synopsis, "cancel 2 lsf job(s)");
  EXPECT_FALSE(plan->env);
  // An empty list is refused instead of giving a bkill without a job ID.
  auto none = Driver().CancelPlan({});
  ASSERT_FALSE(none);
  EXPECT_EQ(AsSchedulerError(none.error())->kind, kInvalidConfig);
}

}  // namespace
}  // namespace korvanth::hpc::lsf

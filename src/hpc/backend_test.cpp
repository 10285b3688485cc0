/*
 * Tests the scheduler backend against a scripted driver and an executor that starts real
 * processes. The driver turns each bash script into a preflight step and reads simple marker lines
 * from its output, so a test states a scheduler's behaviour as a shell line. The executor maps how
 * a process ended to the result record the backend expects. Construction, plan preparation and
 * spec checks use the driver alone; the preflight tests use both and then look at the returned and
 * the stored health.
 */
#include "hpc/backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "internal/procexec/procexec.h"
#include "util/context.h"

namespace korvanth::hpc {
namespace {

namespace procexec = internal::procexec;
using namespace std::chrono_literals;

// A driver with a preflight whose steps are bash scripts. Its parser reads
// "version X", "queue Q" and "warning W" lines and refuses output holding
// "reject" (not retryable); its classification is not retryable either, so
// the backend's own retry flag shows.
class ScriptDriver final : public SchedulerDriver {
 public:
  // Names the preflight looks up before any script runs; a test replaces the list to provoke a
  // missing or refused program.
  std::vector<std::string> executables = {"bash"};
  std::vector<std::string> scripts;  // one preflight step each
  std::optional<StringMap> defaults_refused;

  // The same key is configured with another value in the precedence test, which shows that the
  // adapter layer comes last.
  std::optional<StringMap> AdapterEnv() const override { return StringMap{{"LC_ALL", "C"}}; }
  Status ApplyDefaults(HPCJobSpec& spec, const SchedulerRuntimeConfig&) const override {
    // Fills the account only when it is empty, so a test can tell a default from a given value.
    if (spec.account.empty()) spec.account = "acct";
    return {};
  }
  Result<hpc::CancelPlan> CancelPlan(const std::vector<std::string>&) const override { return {}; }
  std::string CancelledNativeStatus() const override { return "X"; }
  SchedulerCapabilities Capabilities() const override { return {}; }
  SchedulerError ClassifyError(std::string_view, std::string_view, std::string_view stderr_text,
                               int64_t code) const override {
    // The exit code and stderr go into the message unchanged, including the trailing newline, so
    // expected texts such as "classified 1: oops\n" show which output reached the driver.
    return {std::string(kSchedulerUnavailable), false,
            "classified " + std::to_string(code) + ": " + std::string(stderr_text)};
  }
  Result<std::string> ExtractJobID(std::string_view) const override {
    return Fail(kErrJobIDNotFound);
  }
  bool IsTerminal(std::string_view) const override { return false; }
  std::string NormalizeStatus(std::string_view) const override { return ""; }
  // Reads stdout line by line and ignores stderr and the exit code, leaving a non-zero exit to the
  // backend's own classification.
  PreflightParse ParsePreflightOutput(std::string_view purpose, std::string_view out,
                                      std::string_view, int64_t,
                                      const SchedulerRuntimeConfig&) const override {
    PreflightParse p;
    p.evidence.purpose = purpose;
    std::string_view rest = out;
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      // The step over the newline is capped, because a last line without one would otherwise
      // remove one character more than is left.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      // The prefix is eight characters with its blank, so "version 1.2" leaves "1.2". A later line
      // of the same kind replaces the earlier one, while queues add up.
      if (line.starts_with("version ")) p.evidence.version = line.substr(8);
      if (line.starts_with("queue ")) p.evidence.queues.emplace_back(line.substr(6));
      if (line.starts_with("warning ")) p.evidence.warning = line.substr(8);
      // The loop goes on after a refusal, so evidence and error are returned together and the test
      // can check that the version survives a fatal outcome.
      if (line == "reject")
        p.err = SchedulerError{std::string(kPreflightFailed), false, "rejected"};
    }
    return p;
  }
  Result<std::map<std::string, JobState>> ParseQueryOutput(
      std::string_view, std::string_view, const std::vector<JobRef>&) const override {
    return std::map<std::string, JobState>{};
  }
  Result<std::vector<SubmissionMatch>> ParseSubmissionMatches(std::string_view, std::string_view,
                                                              const SubmissionRef&) const override {
    return std::vector<SubmissionMatch>{};
  }
  const SchedulerProfile& Profile() const override {
    static const SchedulerProfile kNone;
    return kNone;
  }
  // Always returns a plan, even one without steps; such a preflight consists of the executable
  // checks alone.
  std::optional<hpc::PreflightPlan> PreflightPlan() const override {
    hpc::PreflightPlan plan;
    plan.executables = executables;
    for (const std::string& s : scripts) {
      // Every step has the purpose "version", which is why that word appears quoted in the
      // time-out message expected further down.
      plan.steps.push_back(
          QueryStep{{QueryCommand{.logical_binary = "bash", .binary = "bash", .args = {"-c", s}}},
                    "version"});
    }
    return plan;
  }
  Result<hpc::QueryPlan> QueryPlan(const std::vector<JobRef>&) const override { return {}; }
  Result<hpc::QueryPlan> ReconcileSubmissionPlan(const SubmissionRef&) const override { return {}; }
  std::string RenderHelpfulError(std::string_view, std::string_view, std::string_view,
                                 int64_t) const override {
    return "";
  }
  Result<hpc::SubmitPlan> SubmitPlan(const HPCJobSpec*,
                                     const sandbox::ExecutionContext&) const override {
    return {};
  }
  std::vector<std::string> SupportedDefaultKeys() const override { return {}; }
  const SubmitOptionTable& SubmitOptions() const override {
    static const SubmitOptionTable kNone{.program = "submit", .directive = "#SUBMIT"};
    return kNone;
  }
  SchedulerType Type() const override { return "test"; }
  Status Validate(const HPCJobSpec& spec) const override {
    // A plain error without a kind, so the spec test can see the backend add one.
    if (spec.job_name == "bad") return Fail("job name bad");
    return {};
  }
  // The key found in the defaults selects the kind of refusal: "plain" gives an untyped error,
  // "typed" one with its own kind. The constructor must treat the two differently.
  Status ValidateRuntimeConfig(const SchedulerRuntimeConfig& rt) const override {
    if (rt.defaults && rt.defaults->contains("plain")) return Fail("plain refusal");
    if (rt.defaults && rt.defaults->contains("typed")) {
      return Fail(NewSchedulerError(kUnsupportedFeature, true, "typed refusal"));
    }
    return {};
  }
};

// Runs preflight commands for real through the process runner.
class ProcessExecutor final : public CommandExecutor {
 public:
  // Asks bash whether the program can be found, using the command's own environment, and does not
  // run the program itself.
  Status CheckExecutable(const Context& ctx, const QueryCommand& cmd, Duration timeout) override {
    Result<CommandResult> r =
        Run(ctx, "bash", {"-c", "command -v -- \"$1\" >/dev/null 2>&1", "_", cmd.binary}, cmd.env,
            timeout);
    if (!r) return Fail(r.error());
    if (r->exit_code != 0) {
      // Not retryable, so the backend reports a missing program as fatal, not degraded.
      return Fail(
          NewSchedulerError(kPreflightFailed, false, "scheduler executable is unavailable"));
    }
    return {};
  }
  Result<CommandResult> Execute(const Context& ctx, const QueryCommand& cmd,
                                Duration timeout) override {
    return Run(ctx, cmd.binary, cmd.args, cmd.env, timeout);
  }

 private:
  // Separates three endings: a process that exited on its own gives a result with its code, an
  // expired time-out gives a result marked as such, and any other failure is an error. The backend
  // answers each in a different way.
  static Result<CommandResult> Run(const Context& parent, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const std::optional<StringMap>& env, Duration timeout) {
    auto [ctx, cancel] = WithTimeout(parent, timeout);
    CommandResult out;
    procexec::Command cmd;
    cmd.path = program;
    // The argument list starts with the program itself, as argv[0], and the caller's arguments
    // follow.
    cmd.args = {program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // Turns the merged map into "KEY=value" strings, which is how the values configured in a test
    // reach the scripts as shell variables.
    std::vector<std::string> envv = SortedEnv(env);
    envv.push_back(std::string("PATH=") + std::getenv("PATH"));
    cmd.env = envv;
    // The sinks append to a local through a reference, so the result may be read only after the
    // run below has returned.
    cmd.stdout_sink = [&out](std::string_view c) { out.stdout_text.append(c); };
    cmd.stderr_sink = [&out](std::string_view c) { out.stderr_text.append(c); };
    Status st = procexec::RunWithGrace(ctx, &cmd, 100ms);
    // Called before the status is examined, so every way out below has already ended the time-out
    // context.
    cancel();
    if (!st) {
      // A non-zero exit arrives as an error holding the exit status. It is turned back into an
      // ordinary result, because the driver has to see the output and the code.
      if (const auto* exit = st.error().As<procexec::ExitStatus>()) {
        out.exit_code = exit->ExitCode();
      } else if (st.error().Is(kDeadlineExceeded)) {
        // Flagged in a successful result, because the backend has a separate message for
        // time-outs; -1 stands in for the exit code that does not exist.
        out.timed_out = true;
        out.exit_code = -1;
      } else {
        return Fail(st.error());
      }
    }
    return out;
  }
};

// Builds a backend that is expected to be valid. A refusal is recorded as a test failure and gives
// null, so callers may use the pointer directly only with a configuration that passes. Preflight
// is on unless switched off.
std::unique_ptr<SchedulerBackend> MustBackend(std::shared_ptr<const SchedulerDriver> driver,
                                              SchedulerRuntimeConfig rt = {},
                                              SchedulerTimeouts t = {}, bool preflight = true) {
  auto b = SchedulerBackend::New(std::move(driver), std::move(rt), t, preflight);
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : nullptr;
}

// Each row breaks one rule and leaves the rest acceptable, so the text shows which check refused
// it. The two driver rows differ in kind: the plain refusal becomes invalid_config, the typed one
// keeps unsupported_feature behind the same prefix.
TEST(SchedulerBackend, ConstructorRefusals) {
  auto driver = std::make_shared<ScriptDriver>();
  struct Case {
    std::string name;
    std::shared_ptr<const SchedulerDriver> driver;
    SchedulerRuntimeConfig rt;
    SchedulerTimeouts t;
    std::string want_text, want_kind;
  } cases[] = {
      {"no driver", nullptr, {}, {}, "scheduler driver is required", "invalid_config"},
      {"trailing slash",
       driver,
       {.bin_path = "/opt/lsf/bin/"},
       {},
       "scheduler bin_path must be clean: \"/opt/lsf/bin/\"",
       "invalid_config"},
      {"relative",
       driver,
       {.bin_path = "opt/lsf/bin"},
       {},
       "scheduler bin_path must be absolute: \"opt/lsf/bin\"",
       "invalid_config"},
      {"dot element",
       driver,
       {.bin_path = "/opt/./bin"},
       {},
       "scheduler bin_path must be clean: \"/opt/./bin\"",
       "invalid_config"},
      {"negative",
       driver,
       {},
       {.command = -1s},
       "scheduler timeouts must not be negative",
       "invalid_config"},
      {"plain driver refusal",
       driver,
       {.defaults = StringMap{{"plain", "1"}}},
       {},
       "validate scheduler runtime config: plain refusal",
       "invalid_config"},
      {"typed driver refusal",
       driver,
       {.defaults = StringMap{{"typed", "1"}}},
       {},
       "validate scheduler runtime config: typed refusal",
       "unsupported_feature"},
  };
  for (const Case& c : cases) {
    auto b = SchedulerBackend::New(c.driver, c.rt, c.t, false);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message(), c.want_text) << c.name;
    const SchedulerError* typed = AsSchedulerError(b.error());
    // Every refusal has to carry a typed error, and the kind is read through this pointer on the
    // next line.
    ASSERT_NE(typed, nullptr) << c.name;
    EXPECT_EQ(typed->kind, c.want_kind) << c.name;
  }
}

TEST(SchedulerBackend, DefaultsAndCopies) {
  // Both time-outs are left at zero here, so the values checked below are the defaults put in by
  // the constructor.
  auto b = MustBackend(std::make_shared<ScriptDriver>(), {.env = StringMap{{"A", "1"}}}, {}, false);
  EXPECT_EQ(b->SubmitTimeout(), 30s);
  EXPECT_EQ(b->CancelTimeout(), 30s);
  EXPECT_EQ(b->QueryTimeout(), 15s);
  EXPECT_EQ(b->Health().state, "healthy");
  EXPECT_EQ(b->Type(), "test");
  // The change is made to the returned copy; asking the backend again must still give the
  // configured value.
  SchedulerRuntimeConfig copy = b->RuntimeConfig();
  (*copy.env)["A"] = "changed";
  EXPECT_EQ(b->RuntimeConfig().env->at("A"), "1");
}

// Runs the same preparation with and without bin_path. Without it the name is passed on bare, as
// for "sbatch"; with it the name is joined to the directory. The refused names cover a parent
// path, a slash in the logical name, dots inside a name and a backslash, which the quoted error
// text shows doubled.
TEST(SchedulerBackend, ProgramResolution) {
  auto driver = std::make_shared<ScriptDriver>();
  auto lsf = MustBackend(driver, {.bin_path = "/opt/lsf/bin"});
  auto bare = MustBackend(driver);
  struct Case {
    SchedulerBackend* backend;
    std::string logical, binary;
    std::string want_logical, want_binary, want_err;
  } cases[] = {
      {lsf.get(), "", "bsub", "bsub", "/opt/lsf/bin/bsub", ""},
      {lsf.get(), "bsub", "/opt/lsf/bin/bsub", "bsub", "/opt/lsf/bin/bsub", ""},  // prepared again
      {lsf.get(), "bsub", "/usr/bin/bsub", "", "",
       "scheduler command binary \"/usr/bin/bsub\" does not match logical binary \"bsub\""},
      {bare.get(), "", "sbatch", "sbatch", "sbatch", ""},
      {bare.get(), "", "../bsub", "", "", "unsafe scheduler command binary \"../bsub\""},
      {bare.get(), "bin/bsub", "x", "", "", "unsafe scheduler command binary \"bin/bsub\""},
      {bare.get(), "", "a..b", "", "", "unsafe scheduler command binary \"a..b\""},
      {bare.get(), "", "a\\b", "", "", "unsafe scheduler command binary \"a\\\\b\""},
      {bare.get(), "", "", "", "", "scheduler command binary is required"},
  };
  for (const Case& c : cases) {
    // Only the submit plan goes through the table; the query and cancel plans use the same
    // resolution.
    SubmitPlan plan{.logical_binary = c.logical, .binary = c.binary, .args = {"x"}};
    auto got = c.backend->PrepareSubmit(&plan);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got) << c.binary;
      EXPECT_EQ(got.error().message(), c.want_err);
      // Every refused program is a configuration error, whichever rule it broke.
      EXPECT_EQ(AsSchedulerError(got.error())->kind, kInvalidConfig);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->logical_binary, c.want_logical);
    EXPECT_EQ(got->binary, c.want_binary);
    EXPECT_EQ(plan.logical_binary, c.logical);  // the given plan is untouched
  }
  // A null plan must come back as an error and not be dereferenced.
  EXPECT_FALSE(bare->PrepareSubmit(nullptr));
  EXPECT_EQ(bare->PrepareCancel(nullptr).error().message(), "cancel plan is required");
}

TEST(SchedulerBackend, EnvironmentPrecedence) {
  // Each key shows one layer: KEEP exists only in the configuration, SITE goes from "1" to the
  // plan's "2", and LC_ALL ends as the driver's "C" in place of the configured locale.
  auto b = MustBackend(std::make_shared<ScriptDriver>(),
                       {.env = StringMap{{"LC_ALL", "en_US.UTF-8"}, {"SITE", "1"}, {"KEEP", "k"}}});
  QueryPlan plan{
      {QueryStep{{QueryCommand{.binary = "bjobs", .env = StringMap{{"SITE", "2"}}}}, "primary"}}};
  auto got = b->PrepareQuery(&plan);
  ASSERT_TRUE(got) << got.error().message();
  const QueryCommand& cmd = got->steps[0].commands[0];
  // SortedEnv orders by key, so the merged map can be compared as one fixed list.
  EXPECT_EQ(SortedEnv(cmd.env), (std::vector<std::string>{"KEEP=k", "LC_ALL=C", "SITE=2"}));
  EXPECT_EQ(got->steps[0].purpose, "primary");
  // The plan handed in still has its single entry, so the merge went into the copy.
  EXPECT_EQ(plan.steps[0].commands[0].env->size(), 1u);
  EXPECT_TRUE(SortedEnv(std::nullopt).empty());
}

TEST(SchedulerBackend, CanSubmitHealth) {
  // Its kind and text differ from the generic degraded error, so the row using it proves that the
  // stored error is preferred.
  SchedulerError stored{std::string(kQueueNotFound), true, "stored"};
  struct Case {
    BackendHealth health;
    std::string want_text, want_kind;
    // With no stored error the flag follows the state: true for degraded, false for fatal. An
    // unknown state is a configuration error and not retryable.
    bool want_retryable;
  } cases[] = {
      {{.state = "healthy"}, "", "", false},
      {{.state = "degraded", .err = stored}, "stored", "queue_not_found", true},
      {{.state = "degraded"}, "scheduler backend is degraded", "scheduler_unavailable", true},
      {{.state = "fatal"}, "scheduler backend is fatal", "scheduler_unavailable", false},
      {{.state = ""}, "scheduler backend has invalid health state \"\"", "invalid_config", false},
      {{.state = "Healthy"},
       "scheduler backend has invalid health state \"Healthy\"",
       "invalid_config",
       false},
  };
  for (const Case& c : cases) {
    Status st = SchedulerBackend::CanSubmitHealth(c.health);
    // An empty expected text marks the rows in which submitting must be allowed.
    if (c.want_text.empty()) {
      EXPECT_TRUE(st) << c.health.state;
      continue;
    }
    ASSERT_FALSE(st) << c.health.state;
    EXPECT_EQ(st.error().message(), c.want_text);
    EXPECT_EQ(AsSchedulerError(st.error())->kind, c.want_kind);
    EXPECT_EQ(AsSchedulerError(st.error())->retryable, c.want_retryable);
  }
}

TEST(SchedulerBackend, EffectiveSpec) {
  auto b = MustBackend(std::make_shared<ScriptDriver>());
  // The smallest spec that passes these checks; each failing case below changes one field of it.
  HPCJobSpec spec;
  spec.script = "run.sh";
  spec.partition = "p";
  auto got = b->EffectiveSpec(&spec);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->account, "acct");  // the driver's default, on the copy only
  EXPECT_EQ(spec.account, "");

  struct Case {
    // The rows reach different stages: the first two break the generic rules and the last only the
    // driver's. All must end with the same kind, although the driver's error is untyped.
    std::string name;
    std::function<void(HPCJobSpec&)> edit;
    std::string want;
  } cases[] = {
      {"generic", [](HPCJobSpec& s) { s.partition = ""; }, "partition (or queue) is required"},
      {"traversal", [](HPCJobSpec& s) { s.output_path = "../o"; },
       "path traversal not allowed: ../o"},
      {"driver", [](HPCJobSpec& s) { s.job_name = "bad"; }, "job name bad"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so one edit cannot influence the next case.
    HPCJobSpec edited = spec;
    c.edit(edited);
    auto r = b->EffectiveSpec(&edited);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(AsSchedulerError(r.error())->kind, kInvalidJobSpec) << c.name;
  }
  auto null = b->EffectiveSpec(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "job spec is required");
}

// Each row is a full preflight with real bash processes. It gives the executables, the step
// scripts, the required queues and the configured environment, followed by the health expected
// from them. Rows that fail after output also expect a version, because evidence gathered before
// the error must be kept.
TEST(SchedulerBackend, PreflightOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> executables;
    std::vector<std::string> scripts;
    // Blanks and repeats are allowed here: " normal", "gpu", "", "gpu" against a seen queue
    // "normal" leaves just "gpu" missing.
    std::vector<std::string> required;
    // These values are visible to the scripts. In the last row the shell expands $TOKEN into both
    // the version and stderr, and the health must show "<redacted>" in both places.
    StringMap env;
    std::string want_state, want_kind, want_message, want_version, want_warning;
    // Set for the degraded rows. For "exit 1 accepted" the driver itself says false, so true there
    // can only come from the backend.
    bool want_retryable = false;
  } cases[] = {
      {"healthy",
       {"bash"},
       {"echo version 1.2; echo queue normal"},
       {"normal"},
       {},
       "healthy",
       "",
       "",
       "1.2",
       ""},
      {"exit 1 accepted is degraded",
       {"bash"},
       {"echo version 2; echo oops >&2; exit 1"},
       {},
       {},
       "degraded",
       "scheduler_unavailable",
       "classified 1: oops\n",
       "2",
       "",
       true},
      {"missing queues",
       {"bash"},
       {"echo queue normal"},
       {" normal", "gpu", "", "gpu"},
       {},
       "degraded",
       "queue_not_found",
       "required scheduler queues are unavailable: gpu",
       "",
       "",
       true},
      {"queues case sensitive",
       {"bash"},
       {"echo queue Normal"},
       {"normal", "b"},
       {},
       "degraded",
       "queue_not_found",
       "required scheduler queues are unavailable: b, normal",
       "",
       "",
       true},
      {"parser refusal is fatal",
       {"bash"},
       {"echo version 3; echo reject"},
       {},
       {},
       "fatal",
       "preflight_failed",
       "rejected",
       "3",
       "",
       false},
      {"missing executable",
       {"bash", "kv-no-such-program"},
       {"echo hi"},
       {},
       {},
       "fatal",
       "preflight_failed",
       "required scheduler executable \"kv-no-such-program\" is unavailable: scheduler executable "
       "is unavailable",
       "",
       "",
       false},
      {"unsafe executable",
       {"../x"},
       {},
       {},
       {},
       "fatal",
       "preflight_failed",
       "prepare scheduler preflight: unsafe scheduler command binary \"../x\"",
       "",
       "",
       false},
      {"warnings merged once",
       {"bash"},
       {"echo warning A", "echo warning A", "echo warning B"},
       {},
       {},
       "healthy",
       "",
       "",
       "",
       "A; B"},
      {"configured values redacted",
       {"bash"},
       {"echo version build-$TOKEN; echo $TOKEN >&2; exit 2"},
       {},
       {{"TOKEN", "s3cr3t"}},
       "degraded",
       "scheduler_unavailable",
       "classified 2: <redacted>\n",
       "build-<redacted>",
       "",
       true},
  };
  ProcessExecutor executor;
  for (const Case& c : cases) {
    // A new driver and backend for every row, so each one starts from the initial healthy state
    // and not from the previous outcome.
    auto driver = std::make_shared<ScriptDriver>();
    driver->executables = c.executables;
    driver->scripts = c.scripts;
    auto b = MustBackend(driver, {.env = c.env});
    Time before = Time::NowUTC();
    // Called directly on the backend, which runs the executable checks first; in the missing
    // program row the script "echo hi" is therefore never started.
    BackendHealth h = b->Preflight(Context::Background(), &executor, c.required);
    EXPECT_EQ(h.state, c.want_state) << c.name;
    EXPECT_EQ(h.version, c.want_version) << c.name;
    EXPECT_EQ(h.warning, c.want_warning) << c.name;
    // The earlier time is cut to the whole second, so the comparison also holds if the stored time
    // is no finer than that.
    EXPECT_FALSE(h.checked_at.Before(before.Truncate(1s))) << c.name;
    if (c.want_kind.empty()) {
      EXPECT_FALSE(h.err.has_value()) << c.name << ": " << h.err->message;
    } else {
      // Stops here when no error is present, as the lines below read through the optional.
      ASSERT_TRUE(h.err.has_value()) << c.name;
      EXPECT_EQ(h.err->kind, c.want_kind) << c.name;
      EXPECT_EQ(h.err->message, c.want_message) << c.name;
      EXPECT_EQ(h.err->retryable, c.want_retryable) << c.name;
    }
    EXPECT_EQ(b->Health().state, h.state) << c.name;  // stored
    // Only a healthy outcome permits submission, so the stored record and the submit check must
    // agree in every row.
    EXPECT_EQ(static_cast<bool>(b->CanSubmit()), h.state == "healthy") << c.name;
  }
}

// Covers what the table cannot: a step that outlives its time-out, a preflight without an
// executor, and the switch turned off.
TEST(SchedulerBackend, PreflightTimeoutAndMissingPieces) {
  ProcessExecutor executor;
  auto driver = std::make_shared<ScriptDriver>();
  // The query would take two minutes: an answer within one is the time-out's.
  driver->scripts = {"sleep 120"};
  // Only the query time-out is shortened. The command time-out stays zero and becomes the default,
  // so looking up bash is not hurried.
  auto slow = MustBackend(driver, {}, {.query = 200ms});
  auto start = std::chrono::steady_clock::now();
  BackendHealth h = slow->Preflight(Context::Background(), &executor, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  // A time-out may pass, so it degrades the health and does not make it fatal.
  EXPECT_EQ(h.state, "degraded");
  EXPECT_EQ(h.err->message, "scheduler preflight \"version\" timed out");
  EXPECT_EQ(h.err->kind, kSchedulerUnavailable);

  // The driver still holds the two-minute script, but a missing executor is noticed before the
  // plan is even asked for, so this returns at once.
  BackendHealth none = MustBackend(driver)->Preflight(Context::Background(), nullptr, {});
  EXPECT_EQ(none.state, "fatal");
  EXPECT_EQ(none.err->message, "scheduler preflight executor is not configured");

  // With the switch off the initial healthy record comes back. Neither the null executor nor the
  // required queue "gpu", which nothing has reported, is looked at.
  auto off = MustBackend(driver, {}, {}, false);
  EXPECT_EQ(off->Preflight(Context::Background(), nullptr, {"gpu"}).state, "healthy");
}

}  // namespace
}  // namespace korvanth::hpc

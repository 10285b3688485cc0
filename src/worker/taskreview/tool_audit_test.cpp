/*
 * Runs the audit hooks of one task with recording callbacks in place of the outbox, the status
 * updates and the plan check, then compares what was recorded. The tests of the hooks build a
 * Fixture, take an audit from it, feed it events or tools and afterwards read the Fixture's
 * vectors and logger. The audit points into the Fixture and its callbacks capture it, so the
 * Fixture must be declared first and outlive the audit. The clock is fixed, which lets timestamps
 * be compared exactly.
 */
#include "worker/taskreview/tool_audit.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/recording_logger.h"
#include "util/json.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::taskreview {
namespace {

namespace v1 = ::worker::v1;
namespace ct = core::tools;
using namespace std::chrono_literals;

constexpr int64_t kNowMs = 1767225600000;  // 2026-01-01T00:00:00Z

// Appends without looking for an existing id, so a test can give one stage several policies and
// depend on their order. The policy goes in as raw text, which lets blank and undecodable values
// reach the resolver.
void AddStage(v1::TaskDispatch& d, std::string id, std::string retry_policy) {
  v1::StageDefinition* s = d.mutable_pipeline()->add_stages();
  s->set_id(std::move(id));
  s->set_retry_policy_json(std::move(retry_policy));
}

// The constructor begins stage "align", so retry policies are looked up under that id and failure
// updates name it; a policy filed under "qc" has no effect. The default revision 3 is the number
// the guard test expects to get back.
struct Fixture {
  explicit Fixture(int64_t revision = 3) : log(::korvanth::testing::RecordingLogger::New()) {
    dispatch.set_task_id("task-1");
    dispatch.set_execution_plan_revision(revision);
    dispatch.mutable_run()->set_run_id("run-1");
    control.BeginStage("align");
  }
  // The given status is the answer to every send of this audit, success by default. The audit
  // cannot be copied, so it is built in the return statement itself and reaches the caller without
  // a copy or move.
  TaskToolAudit Audit(Status send_status = {}) {
    return TaskToolAudit({
        .dispatch = &dispatch,
        .run = &run,
        .control = &control,
        .task_id = "task-1",
        .run_id = "run-1",
        .send =
            [this, send_status](v1::WorkerMessage m) {
              std::lock_guard lock(mu);
              // Recorded before the status is returned, so a record whose send fails is still
              // found in the vector.
              sent.push_back(m.audit_sync());
              return send_status;
            },
        .status_update =
            [this](const std::string& stage, const std::string& message,
                   std::map<std::string, std::string> metadata) {
              std::lock_guard lock(mu);
              updates.push_back({stage, message, std::move(metadata)});
            },
        .plan_guard = [this](std::string_view task, int64_t revision) -> Status {
          // Noted before the stale check, so refused calls count as well as passed ones.
          guard_calls.emplace_back(std::string(task), revision);
          // The flag is read at each call through the captured Fixture, so a test can make the
          // plan stale after its tools were guarded. The message is fixed text and does not follow
          // the revision passed in.
          if (stale) return Fail("execution plan revision 3 is stale; current revision is 4");
          return {};
        },
        .logger = log,
        .now = [] { return Time::FromUnixMilli(kNowMs); },
    });
  }

  struct Update {
    std::string stage, message;
    std::map<std::string, std::string> metadata;
  };
  v1::TaskDispatch dispatch;
  pipeline::Run run;
  pipeline::StageControl control;
  std::shared_ptr<::korvanth::testing::RecordingLogger> log;
  // Held by the send and status callbacks while they append. The tests read the vectors without
  // it, once the audit call has returned.
  std::mutex mu;
  std::vector<v1::AuditSync> sent;
  std::vector<Update> updates;
  std::vector<std::pair<std::string, int64_t>> guard_calls;
  bool stale = false;
};

// Builds an event whose duration is deliberately not a whole number of milliseconds: 1999
// microseconds must show up as 1 in both the record and the log, which proves truncation rather
// than rounding to 2.
setup::ToolTraceEvent Event(std::string kind, std::string tool, nlohmann::json args = {}) {
  setup::ToolTraceEvent e;
  e.kind = std::move(kind);
  e.invocation_id = "inv-1";
  e.name = std::move(tool);
  // The default argument is a JSON null, not an empty object, so it is replaced here to give the
  // event an object in either case.
  e.arguments = args.is_null() ? nlohmann::json::object() : std::move(args);
  e.duration = 1999us;
  e.occurred_at = Time::FromUnixMilli(kNowMs);
  return e;
}

TEST(CutAuditTextTest, CountsBytesButNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...[truncated]"},
      {"abc" + euro, 4, "abc...[truncated]"},  // the character straddles byte 4
      {"ab" + euro, 5, "ab" + euro},
      {"", 0, ""},
  };
  // The limit applies to the kept text alone: "abcde" with limit 4 keeps four bytes and then gains
  // the 14-byte suffix. With "abc" and the euro sign, byte 4 is only the first of three, so the
  // cut moves back to 3.
  for (const Case& c : cases) EXPECT_EQ(CutAuditText(c.text, c.max), c.want) << c.text;
}

// The JSON of {"command":"<payload>"} is the payload and 14 bytes.
nlohmann::json ArgsOfJSONSize(size_t total, std::string_view tail = "") {
  // The subtraction is unsigned, so the total must be at least 14 plus the tail's length. For 4096
  // without a tail the payload is 4082 bytes.
  std::string payload(total - 14 - tail.size(), 'w');
  // Overwrites every sixth byte instead of inserting, so the size stays exact. The result is words
  // of five letters, which have to pass redaction unchanged because the test compares with the
  // unredacted JSON.
  for (size_t i = 5; i < payload.size(); i += 6) payload[i] = ' ';
  payload += tail;
  return {{"command", payload}};
}

TEST(TaskToolAuditTest, ArgumentsAreCutAt4096Bytes) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name;
    nlohmann::json args;
    size_t kept;  // bytes of the JSON that are kept
    bool cut;
  } cases[] = {
      {"4096 bytes stay whole", ArgsOfJSONSize(4096), 4096, false},
      {"4097 bytes are cut", ArgsOfJSONSize(4097), 4096, true},
      // The 4096th byte begins a three-byte character: it goes whole.
      // The character starts at byte 4096 (index 4095): 12 bytes of the key,
      // then the payload, then 2 more bytes and the closing "}.
      {"a character across the cut", ArgsOfJSONSize(4102, euro + "zz"), 4095, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    TaskToolAudit audit = f.Audit();
    audit.Observe(Event("end", "bash", c.args));
    ASSERT_EQ(f.sent.size(), 1u) << c.name;
    const std::string json = EncodeJSON(c.args);
    std::string want = json.substr(0, c.kept);
    if (c.cut) want += "...[truncated]";
    // Checks the test data itself: the JSON must really be over the limit in just the cases marked
    // as cut.
    ASSERT_EQ(json.size() > 4096, c.cut) << c.name;
    // Compares inside EXPECT_TRUE so that a failure prints the size and not two texts of about 4
    // KB.
    EXPECT_TRUE(f.sent[0].input() == want)
        << c.name << ": " << f.sent[0].input().size() << " bytes";
  }
}

// Follows one sequence across both kinds of record. The empty document takes no number, the
// environment record gets 1, the start event 2 and the error event 3. The start event is therefore
// sent to the platform although it writes no log record.
TEST(TaskToolAuditTest, RecordsLogsAndSequence) {
  Fixture f;
  TaskToolAudit audit = f.Audit();
  audit.SendExecutionEnvironment("");  // nothing for an empty document
  audit.SendExecutionEnvironment(R"({"os":"linux"})");
  audit.Observe(Event("start", "bash", {{"command", "ls"}}));
  EXPECT_TRUE(f.log->Records().empty()) << "a start writes no log record";
  setup::ToolTraceEvent failed = Event("error", "bash", {{"command", "ls"}});
  // Holds a plain part and a credential pair, so the checks below can tell redaction of the value
  // from loss of the whole message.
  failed.error = "exit status 2: password=hunter2";
  failed.is_system_error = true;
  audit.Observe(failed);

  ASSERT_EQ(f.sent.size(), 3u);
  const v1::AuditSync& env = f.sent[0];
  EXPECT_EQ(env.seq(), 1);
  EXPECT_EQ(env.tool_name(), "execution_environment_snapshot");
  EXPECT_EQ(env.output(), R"({"os":"linux"})");
  EXPECT_EQ(env.input(), "");
  EXPECT_EQ(env.invocation_status(), "COMPLETED");
  EXPECT_EQ(env.task_id(), "task-1");
  EXPECT_EQ(env.run_id(), "run-1");
  for (int64_t t :
       {env.timestamp_ms(), env.observed_at_ms(), env.started_at_ms(), env.finished_at_ms()}) {
    EXPECT_EQ(t, kNowMs);
  }
  EXPECT_EQ(f.sent[1].seq(), 2);
  const v1::AuditSync& err = f.sent[2];
  EXPECT_EQ(err.seq(), 3);
  EXPECT_TRUE(err.is_error());
  EXPECT_EQ(err.duration_ms(), 1);
  EXPECT_EQ(err.input(), R"({"command":"ls"})");
  EXPECT_NE(err.output().find("exit status 2"), std::string::npos) << err.output();
  EXPECT_EQ(err.output().find("hunter2"), std::string::npos) << "the error text is redacted";
  EXPECT_EQ(audit.LastSeq(), 3);

  auto records = f.log->Records();
  // Both come from the error event, in this order; neither the environment record nor the start
  // event adds any.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "api_metric");
  EXPECT_EQ(records[0].pairs.at("component"), "worker");
  EXPECT_EQ(records[0].pairs.at("api_name"), "pipeline.tool_dispatch");
  EXPECT_EQ(records[0].pairs.at("op_type"), "bash");
  EXPECT_EQ(records[0].pairs.at("duration_ms"), "1");
  EXPECT_EQ(records[0].pairs.at("is_error"), "true");  // the system-error flag
  EXPECT_EQ(records[1].message, "tool_audit");
  EXPECT_EQ(records[1].pairs.at("tool_name"), "bash");
  EXPECT_EQ(records[1].pairs.at("is_error"), "true");
  EXPECT_EQ(records[1].pairs.at("audit_only"), "true");
}

// The two send paths react differently to the same refused send: the environment record ends in a
// warning, while a tool event also raises a status update that carries the redacted error.
TEST(TaskToolAuditTest, AFailedSendAsksForReconciliation) {
  Fixture f;
  TaskToolAudit audit = f.Audit(Fail("audit outbox: token=abc123 refused"));
  audit.SendExecutionEnvironment("{}");
  EXPECT_TRUE(f.updates.empty()) << "the environment record only logs its failure";
  audit.Observe(Event("end", "bash", {{"command", "ls"}}));
  ASSERT_EQ(f.updates.size(), 1u);
  EXPECT_EQ(f.updates[0].stage, "align");
  EXPECT_EQ(f.updates[0].message, "program evidence sync requires reconciliation");
  EXPECT_EQ(f.updates[0].metadata.at("evidence_reconciliation_required"), "true");
  const std::string& detail = f.updates[0].metadata.at("evidence_reconciliation_detail");
  EXPECT_NE(detail.find("audit outbox"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("abc123"), std::string::npos) << detail;
  auto lines = f.log->Lines();
  // The four lines are the environment warning, then api_metric and tool_audit for the tool event,
  // then the send error. The log records are thus written even when the audit record cannot be
  // sent.
  ASSERT_EQ(lines.size(), 4u);
  // A search from the end limited to position 0 succeeds only at the start of the line, so this is
  // a prefix test that ignores the fields after it.
  EXPECT_EQ(lines[0].rfind("warn failed to persist execution environment evidence", 0), 0u);
  EXPECT_EQ(lines[3].rfind("error failed to send audit sync component=worker tool=bash", 0), 0u)
      << lines[3];
}

TEST(TaskToolAuditTest, InvocationPolicyFromTheStageRetryPolicy) {
  struct Case {
    std::string name;
    // Stage id and policy text in dispatch order. Order matters where an id repeats: blank text is
    // passed over, the next policy gives 2 attempts and the later one with 5 is not used.
    std::vector<std::pair<std::string, std::string>> stages;
    std::string tool;
    ct::Evidence evidence;
    int attempts;
    Duration backoff;
    std::optional<bool> required;
    // Tells how the required flag was decided: by an explicit value in the policy, by the default
    // for a tool that produces outputs, or by the default for housekeeping. An undecodable policy
    // falls back to the default like a missing one.
    std::string source;
  } cases[] = {
      {"capped at ten",
       {{"align", R"({"tool_invocations":{"bash":{"max_attempts":25}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       10,
       0ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"one stays one",
       {{"align", R"({"tool_invocations":{"bash":{"max_attempts":1}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       1,
       0ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"zero gives one",
       {{"align", R"({"tool_invocations":{"bash":{"max_attempts":0}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       1,
       0ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"backoff in milliseconds",
       {{"align", R"({"tool_invocations":{"bash":{"max_attempts":3,"backoff_millis":1500}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       3,
       1500ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"required false overrides",
       {{"align", R"({"tool_invocations":{"bash":{"required":false}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       1,
       0ms,
       false,
       "EXECUTION_PLAN"},
      {"first non-blank of two stages",
       {{"align", "  "},
        {"align", R"({"tool_invocations":{"bash":{"max_attempts":2}}})"},
        {"align", R"({"tool_invocations":{"bash":{"max_attempts":5}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       2,
       0ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"undecodable is ignored",
       {{"align", R"({"tool_invocations":{"bash":{"max_attempts":"x"}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       1,
       0ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"other stage",
       {{"qc", R"({"tool_invocations":{"bash":{"max_attempts":4}}})"}},
       "bash",
       ct::Evidence::kProducesOutputs,
       1,
       0ms,
       true,
       "EXECUTION_PLAN_DEFAULT"},
      {"housekeeping tool",
       {},
       "fs_read",
       ct::Evidence::kHousekeeping,
       1,
       0ms,
       false,
       "HOUSEKEEPING_DEFAULT"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const auto& [id, policy] : c.stages) AddStage(f.dispatch, id, policy);
    setup::ToolInvocationPolicy p = f.Audit().ResolvePolicy(
        c.tool, ct::ToolTraits(ct::Effect::kReadOnly, c.evidence, ct::Program::kExecutable,
                               ct::Progress::kArguments));
    EXPECT_EQ(p.max_attempts, c.attempts) << c.name;
    EXPECT_EQ(p.backoff, c.backoff) << c.name;
    EXPECT_EQ(p.required, c.required) << c.name;
    EXPECT_EQ(p.required_source, c.source) << c.name;
  }
}

const ct::ToolTraits kChanges(ct::Effect::kMutating, ct::Evidence::kNone, ct::Program::kExecutable,
                              ct::Progress::kArguments);

// The handler writes through the pointer, so the counter must outlive the tool. A call refused by
// the guard leaves it unchanged, which is how the test sees that the tool did not run.
ct::Tool Counting(std::string name, ct::ToolTraits traits, int* calls) {
  return ct::NewTool(
      std::move(name), traits,
      ct::WithToolHandler([calls](const Context&, const ct::Request&) -> Result<ct::ToolResult> {
        ++*calls;
        return ct::NewToolResultText("ran");
      }));
}

TEST(TaskToolAuditTest, PlanGuardStopsSideEffectsOfAStalePlan) {
  Fixture f;
  TaskToolAudit audit = f.Audit();
  int bash_calls = 0, read_calls = 0;
  ct::Tool bash = Counting("bash", kChanges, &bash_calls);
  ct::Tool read = Counting("fs_read", ct::kReadOnly, &read_calls);
  audit.Guard(bash);
  audit.Guard(read);
  // A mutating tool without a handler must keep its empty one; a wrapper here would make it look
  // callable.
  ct::Tool no_handler = ct::NewTool("fs_write", kChanges);
  audit.Guard(no_handler);
  EXPECT_FALSE(no_handler.handler);

  auto r = bash.handler(Context::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(bash_calls, 1);
  ASSERT_EQ(f.guard_calls.size(), 1u);
  EXPECT_EQ(f.guard_calls[0], (std::pair<std::string, int64_t>{"task-1", 3}));

  // The tool is not guarded again, so the refusal that follows shows that the check runs at every
  // call and not once at assembly.
  f.stale = true;
  r = bash.handler(Context::Background(), {});
  ASSERT_TRUE(r) << "a failed check is a result for the model, not an error";
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content.at(0).text, "execution plan revision 3 is stale; current revision is 4");
  EXPECT_EQ(bash_calls, 1) << "the tool itself did not run";
  ASSERT_TRUE(read.handler(Context::Background(), {}));
  EXPECT_EQ(read_calls, 1) << "unguarded tools keep working";
  // Still two, one passed and one refused bash call: the read-only tool ran without asking the
  // plan check.
  EXPECT_EQ(f.guard_calls.size(), 2u);
}

}  // namespace
}  // namespace korvanth::worker::taskreview

/*
 * Checks what a worker reports about a run and what it stores locally: history entries, spans,
 * status updates and attempt logs, and also the path lists for running a stage. Outbox and Updates
 * stand in for the outgoing channel: their Sender lambdas collect each message, and the tests read
 * the lists afterwards. Numbering and order carry most of the meaning, so many expectations depend
 * on the exact sequence of calls before them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "worker/runs/attempt_logs.h"
#include "worker/runs/exec_paths.h"
#include "worker/runs/history_writer.h"
#include "worker/runs/span_tracer.h"
#include "worker/runs/state_store.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {
namespace {

using korvanth::testing::TempDir;
namespace tracing = core::tracing;

// The lambda from Sender holds a pointer to this object, so the object must outlive the writers
// and tracers that use it.
struct Outbox {
  std::mutex mu;
  std::vector<::worker::v1::WorkerMessage> messages;
  Status next = {};
  OutboundSender Sender() {
    return [this](::worker::v1::WorkerMessage m) -> Status {
      std::lock_guard lock(mu);
      // Stored before next is returned, so a refused message is in the list as well.
      messages.push_back(std::move(m));
      return next;
    };
  }
};

std::vector<core::types::Message> Messages(int n) {
  std::vector<core::types::Message> out(n);
  for (auto& m : out) {
    m.role = "user";
    m.content = "hi";
  }
  return out;
}

std::vector<int> Seqs(const ::worker::v1::HistorySync& sync) {
  std::vector<int> out;
  for (const auto& e : sync.entries()) out.push_back(e.seq());
  return out;
}

TEST(HistoryWriter, NumbersEntriesPerWriterAndRestartsAfterReplace) {
  Outbox box;
  auto control = pipeline::NewStageControl();
  GrpcMessageWriter writer("t1", "r1", control, box.Sender());
  ASSERT_TRUE(writer.AppendMessages("s", Messages(2)));
  // Messages sent from here on carry the stage name; the append before it went out with an empty
  // one.
  control->BeginStage("align");
  ASSERT_TRUE(writer.AppendMessages("s", Messages(1)));
  ASSERT_TRUE(writer.AppendMessages("s", Messages(3)));
  // A replacement sends the full history again, so numbering restarts: four messages get 1 to 4
  // and the next append gets 5.
  ASSERT_TRUE(writer.ReplaceMessages("s", Messages(4)));
  ASSERT_TRUE(writer.AppendMessages("s", Messages(1)));
  // The fork counts from 1 on its own and leaves the parent's counter at 5.
  auto fork = writer.Fork("s", "child");
  ASSERT_TRUE(fork->AppendMessages("child", Messages(2)));
  // An empty append still sends a message, just without entries. That makes the seventh message
  // below.
  ASSERT_TRUE(writer.AppendMessages("s", {}));

  ASSERT_EQ(box.messages.size(), 7u);
  const std::vector<std::vector<int>> want = {{1, 2}, {3},    {4, 5, 6}, {1, 2, 3, 4},
                                              {5},    {1, 2}, {}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Seqs(box.messages[i].history_sync()), want[i]) << i;
  }
  EXPECT_EQ(box.messages[0].history_sync().stage_name(), "");
  EXPECT_EQ(box.messages[1].history_sync().stage_name(), "align");
  EXPECT_EQ(box.messages[0].history_sync().task_id(), "t1");
  // Messages() sets no time, and such an entry goes out with this fixed value, not with the time
  // of sending.
  EXPECT_EQ(box.messages[0].history_sync().entries(0).timestamp_ms(), -62135596800000);

  // A refused send is reported; the numbers stay used.
  box.next = Fail("queue refused");
  EXPECT_FALSE(writer.AppendMessages("s", Messages(1)));
  box.next = {};
  ASSERT_TRUE(writer.AppendMessages("s", Messages(1)));
  // The last number used was 5. The refused send took 6, so the next one is 7 and the receiver
  // sees a gap, not a number used twice.
  EXPECT_EQ(Seqs(box.messages.back().history_sync()), std::vector<int>{7});
}

TEST(HistoryWriter, ExtraHoldsStructuredParts) {
  core::types::Message reasoning;
  reasoning.role = "assistant";
  reasoning.reasoning = "r";
  core::types::Message tool;
  tool.role = "tool";
  tool.tool_result = core::types::ToolResult{.call_id = "c1", .content = "ok", .success = true};
  core::types::Message calls;
  // The empty arguments are left out of the JSON expected below.
  calls.tool_calls = {core::types::ToolCall{.id = "x", .name = "bash", .arguments = ""}};
  struct Case {
    const core::types::Message* message;
    std::string want;
  } cases[] = {
      {&reasoning, R"({"reasoning":"r"})"},
      {&tool, R"({"tool_result":{"call_id":"c1","content":"ok","success":true}})"},
      {&calls, R"({"tool_calls":[{"id":"x","name":"bash"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(HistoryExtra(*c.message), c.want);
  // A message with only a role and text gives an empty string, not "{}".
  EXPECT_EQ(HistoryExtra(Messages(1)[0]), "");
}

TEST(SpanTracer, NumbersSpansAndLinksParents) {
  Outbox box;
  auto tracer = NewGrpcTracer("t1", "r1", box.Sender());
  Context root = tracing::ContextWithTracer(Context::Background(), tracer);
  auto [outer_ctx, outer] =
      tracing::Start(root, "outer", tracing::WithAttributes({tracing::Int("n", 1)}));
  auto [inner_ctx, inner] = tracing::Start(outer_ctx, "inner");
  // Started from root while inner is still open. The parent comes from the context passed in, so
  // this span has none.
  auto [other_ctx, other] = tracing::Start(root, "other");
  inner->SetAttributes({tracing::String("k", "a"), tracing::String("k", "b")});
  inner->AddEvent("ev", {tracing::Bool("x", true)});
  // The later call decides the status. For inner, OK follows the error and wins with its own
  // message; for other, the error comes last and replaces OK.
  inner->RecordError(Error("boom"));
  inner->SetStatus(tracing::kStatusOK, "later");
  other->SetStatus(tracing::kStatusOK, "fine");
  other->RecordError(Error("bad"));
  inner->End();
  outer->End();
  other->End();

  // Ids are given out at the start and messages are sent at the end. Inner ends first, so it is
  // message 0 although its id is span-2.
  ASSERT_EQ(box.messages.size(), 3u);
  const auto& in = box.messages[0].span_sync();
  const auto& out = box.messages[1].span_sync();
  const auto& oth = box.messages[2].span_sync();
  EXPECT_EQ(out.span_id(), "span-1");
  EXPECT_EQ(in.span_id(), "span-2");
  EXPECT_EQ(oth.span_id(), "span-3");
  EXPECT_EQ(out.parent_span_id(), "");
  EXPECT_EQ(in.parent_span_id(), "span-1");
  EXPECT_EQ(oth.parent_span_id(), "");
  for (const auto* s : {&in, &out, &oth}) EXPECT_EQ(s->trace_id(), "run-r1");
  EXPECT_EQ(out.attributes(), R"({"n":1})");
  // The key k was set twice, and the last value is kept.
  EXPECT_EQ(in.attributes(), R"({"k":"b"})");
  EXPECT_EQ(in.status_code(), 1);
  EXPECT_EQ(in.status_msg(), "later");
  EXPECT_EQ(oth.status_code(), 2);
  EXPECT_EQ(oth.status_msg(), "bad");
  // The timestamp between the two checked parts varies. As the list starts with ev and ends with
  // its attributes, the recorded error has added no event after it.
  EXPECT_TRUE(in.events().starts_with(R"([{"name":"ev","timestamp":")"));
  EXPECT_TRUE(in.events().ends_with(R"(","attributes":{"x":true}}])"));
  EXPECT_EQ(oth.attributes(), "");
  EXPECT_EQ(oth.events(), "");

  // Another task's tracer numbers from 1 again.
  auto second = NewGrpcTracer("t2", "r2", box.Sender());
  auto [ctx2, span] = second->Start(Context::Background(), "first", {});
  span->End();
  EXPECT_EQ(box.messages.back().span_sync().span_id(), "span-1");
}

struct Updates {
  std::mutex mu;
  std::vector<::worker::v1::TaskStatusUpdate> list;
  StatusUpdateSender Sender() {
    return [this](::worker::v1::TaskStatusUpdate u) {
      std::lock_guard lock(mu);
      list.push_back(std::move(u));
    };
  }
  // Takes no lock, so call it only when no other thread can still be sending.
  int Count(std::string_view status) {
    int n = 0;
    for (const auto& u : list) n += u.status() == status;
    return n;
  }
};

// The pause reason is set in every case but is sent as the message only for paused and failed
// runs. A running run with a current stage is reported as stage_started, and a coordination epoch
// of 0 is left out of the metadata.
TEST(MirroringStore, GeneralUpdateFollowsTheRun) {
  struct Case {
    std::string status, current_stage, want_status, want_message;
    int64_t epoch;
    std::map<std::string, std::string> want_metadata;
  } cases[] = {
      {"running", "", "running", "", 0, {}},
      {"running", "qc", "stage_started", "", 0, {}},
      {"paused", "", "paused", "why", 0, {{"pause_kind", "user_requested"}}},
      {"paused",
       "",
       "paused",
       "why",
       7,
       {{"pause_kind", "user_requested"}, {"pause_coordination_epoch", "7"}}},
      {"failed", "", "failed", "why", 0, {}},
      {"pending", "", "pending", "", 0, {}},
  };
  for (const Case& c : cases) {
    Updates updates;
    GrpcStateStore store({.task_id = "t1", .run_id = "r1", .send_status = updates.Sender()});
    pipeline::Run run;
    run.status = c.status;
    run.current_stage = c.current_stage;
    run.pause_reason = "why";
    run.pause_kind = "user_requested";
    run.pause_coordination_epoch = c.epoch;
    ASSERT_TRUE(store.Save(&run));
    ASSERT_EQ(updates.list.size(), 1u);
    const auto& u = updates.list[0];
    EXPECT_EQ(u.status(), c.want_status) << c.status;
    EXPECT_EQ(u.message(), c.want_message) << c.status;
    EXPECT_EQ(u.stage_name(), c.current_stage);
    EXPECT_EQ(u.task_id(), "t1");
    std::map<std::string, std::string> md(u.metadata().begin(), u.metadata().end());
    EXPECT_EQ(md, c.want_metadata) << c.status << " " << c.epoch;
  }

  Updates updates;
  GrpcStateStore store({.task_id = "t1", .run_id = "r1", .send_status = updates.Sender()});
  pipeline::Run run;
  run.status = "completed";
  run.run_manifest_digest = "abc";
  ASSERT_TRUE(store.Save(&run));
  // The version was not set on the run, so it is sent as "0" along with the digest. The output
  // manifest, by contrast, has no key at all when there is none.
  EXPECT_EQ(updates.list[0].metadata().at("run_manifest_schema_version"), "0");
  EXPECT_FALSE(updates.list[0].metadata().contains("run_output_manifest"));
}

TEST(MirroringStore, RestoredStagesAreNotAnnouncedAgainAndOverlapsAnnounceOnce) {
  Updates updates;
  // The count of 3 says that the first three completed stages were announced earlier, so the save
  // below reports none of them.
  GrpcStateStore store(
      {.task_id = "t1", .run_id = "r1", .send_status = updates.Sender(), .completed = 3});
  pipeline::Run run;
  run.status = "running";
  run.completed_stages = {"a", "b", "c"};
  ASSERT_TRUE(store.Save(&run));
  EXPECT_EQ(updates.Count("stage_completed"), 0);

  // Both threads save the same newly completed stage in each round, and only one of them may
  // announce it. The jthreads join at the end of the loop body, so the next round changes the list
  // with no save running and the counts below need no lock.
  for (int round = 0; round < 20; ++round) {
    run.Lock();
    run.completed_stages.push_back("s" + std::to_string(round));
    run.Unlock();
    std::jthread t1([&] { EXPECT_TRUE(store.Save(&run)); });
    std::jthread t2([&] { EXPECT_TRUE(store.Save(&run)); });
  }
  EXPECT_EQ(updates.Count("stage_completed"), 20);
  const auto& last = updates.list.back();
  // The general update follows the stage announcement, so the last entry in the list is the run's
  // own status.
  EXPECT_EQ(last.status(), "running");
  // Three restored stages and twenty new ones.
  EXPECT_EQ(store.completed(), 23);
  auto it = std::find_if(updates.list.begin(), updates.list.end(),
                         [](const auto& u) { return u.status() == "stage_completed"; });
  // The keys are present even though the run has no ids for this stage; their values are empty.
  EXPECT_EQ(it->metadata().at("stage_run_id"), "");
  EXPECT_EQ(it->metadata().at("attempt_id"), "");
}

TEST(MirroringStore, LogLinesAndRunFiles) {
  TempDir tmp;
  std::vector<std::string> lines;
  // Has no status sender and no persistent store behind it, so each call has to cope without them.
  GrpcStateStore bare({.task_id = "t1",
                       .run_id = "r1",
                       .send_log = [&](std::string_view, std::string_view, std::string_view line) {
                         lines.emplace_back(line);
                       }});
  ASSERT_TRUE(bare.AppendLog("hello"));
  EXPECT_EQ(lines, std::vector<std::string>{"hello"});
  Status s = bare.WriteRunFile(tmp.Sub("x"), "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write run file: persistent state store is unavailable");
  Result<std::unique_ptr<pipeline::Run>> none = bare.Load();
  ASSERT_TRUE(none);
  // Loading before any save succeeds with a null pointer, so a caller must check the pointer as
  // well as the result.
  EXPECT_EQ(*none, nullptr);
  pipeline::Run run;
  run.id = "r1";
  run.status = "running";
  // The two bytes begin a three-byte UTF-8 sequence that is never finished. Saving and loading
  // must still work; only the text before them is compared.
  run.stage_outputs["qc"] = "cut \xe2\x82";  // output cut inside a character
  ASSERT_TRUE(bare.Save(&run));
  Result<std::unique_ptr<pipeline::Run>> copy = bare.Load();
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->id, "r1");
  EXPECT_TRUE((*copy)->stage_outputs["qc"].starts_with("cut "));
}

TEST(AttemptLogs, WritesSafeNamesOnlyForIsolatedRuns) {
  TempDir tmp;
  pipeline::Run run;
  run.id = "r1";
  run.workdir_mode = "isolated_v1";
  run.run_work_dir = tmp.Sub("run");
  run.stage_workdirs["qc"] = tmp.Sub("run/stages/0001-qc");
  run.stage_attempt_ids["qc"] = "a1";
  const std::string logs = tmp.Sub("run/stages/0001-qc/attempts/a1/logs/");
  struct Case {
    std::string name, file;
  } cases[] = {{"a/b", "a_b"}, {"../x", "_x"}, {"", "run"}, {"pre_exec", "pre_exec"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(PersistAttemptLogs(&run, "qc", c.name, "out", ""));
    EXPECT_EQ(*util::ReadFile(logs + c.file + ".stdout.log"), "out") << c.name;
    // Empty output still gets a file.
    EXPECT_EQ(*util::ReadFile(logs + c.file + ".stderr.log"), "") << c.name;
  }
  Status s = PersistAttemptLogs(&run, "nope", "hook", "", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "missing stage attempt workdir identity");
  // The unknown stage fails before any directory is made for it.
  EXPECT_NE(::access(tmp.Sub("run/stages/nope").c_str(), F_OK), 0);

  // A stage replaced its attempts folder by a link elsewhere: no log goes
  // through it.
  const std::string elsewhere = tmp.Sub("elsewhere");
  std::filesystem::create_directories(elsewhere);
  // The real directory has to go first, since symlink fails when the name exists.
  std::filesystem::remove_all(tmp.Sub("run/stages/0001-qc/attempts"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.Sub("run/stages/0001-qc/attempts").c_str()), 0);
  EXPECT_FALSE(PersistAttemptLogs(&run, "qc", "pre_exec", "out", ""));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  run.workdir_mode = "legacy_shared";
  run.run_work_dir = tmp.Sub("legacy");
  // The stage has no directory or attempt here either, but the shared layout returns success and
  // writes nothing.
  ASSERT_TRUE(PersistAttemptLogs(&run, "other", "hook", "x", "y"));
  EXPECT_NE(::access(tmp.Sub("legacy").c_str(), F_OK), 0);
}

TEST(ExecutionPaths, StageAndDiagnosisForms) {
  pipeline::Run run;
  run.id = "r1";
  run.workdir_mode = "isolated_v1";
  run.run_work_dir = "/d/run";
  run.project_work_dir = "/d/project/";
  // Two keys share the align directory, which must appear once in the result, and the "." and
  // blank values must be skipped.
  run.stage_workdirs = {{"qc", "/d/run/stages/0001-qc"},
                        {"align", "/d/run/stages/0002-align"},
                        {"Align", "/d/run/stages/0002-align"},
                        {"dot", "."},
                        {"blank", "  "}};
  run.stage_attempt_ids = {{"align", "a1"}};
  // The stage may read the directories of all stages but write only to the run's outputs and those
  // of its own attempt. The project path keeps its trailing slash here, while the diagnosis form
  // below drops it.
  ExecutionPaths p = StageScopedExecutionPaths(&run, "align");
  EXPECT_EQ(p.read_only,
            (std::vector<std::string>{"/d/project/", "/d/run/inputs", "/d/run/stages/0001-qc",
                                      "/d/run/stages/0002-align"}));
  EXPECT_EQ(p.writable, (std::vector<std::string>{"/d/run/outputs",
                                                  "/d/run/stages/0002-align/attempts/a1/outputs"}));
  // Without a stage there is no attempt to add, so only the run's outputs stay writable.
  EXPECT_EQ(StageScopedExecutionPaths(&run, "").writable,
            std::vector<std::string>{"/d/run/outputs"});

  // Diagnosis is narrower: it reads only the failing stage's directory and writes only to the
  // attempt's diagnostics directory, which is also where it runs.
  ExecutionPaths d = HookDiagnosisExecutionPaths(&run, "align");
  EXPECT_EQ(d.workdir, "/d/run/stages/0002-align/attempts/a1/diagnostics");
  EXPECT_EQ(d.read_only,
            (std::vector<std::string>{"/d/project", "/d/run/inputs", "/d/run/stages/0002-align"}));
  EXPECT_EQ(d.writable, std::vector<std::string>{d.workdir});
  // The stage qc has a directory but no attempt id, so all three parts stay empty.
  ExecutionPaths none = HookDiagnosisExecutionPaths(&run, "qc");
  EXPECT_TRUE(none.workdir.empty() && none.read_only.empty() && none.writable.empty());

  // No stage directories or attempts are set. The shared layout falls back to the run directory
  // and builds the attempt id r1:first.
  pipeline::Run shared;
  shared.id = "r1";
  shared.run_work_dir = "/d/run";
  EXPECT_EQ(StageScopedExecutionPaths(&shared, "first").writable,
            (std::vector<std::string>{"/d/run/outputs", "/d/run"}));
  EXPECT_EQ(HookDiagnosisExecutionPaths(&shared, "first").workdir,
            "/d/run/attempts/r1:first/diagnostics");
}

}  // namespace
}  // namespace korvanth::worker::runs

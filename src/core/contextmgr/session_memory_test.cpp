/*
 * Tests the session memory record and the functions that build it. The first tests fix the
 * record's JSON form, its emptiness rule and its rendering as a message; the next compares the
 * prompt text. The last two run GenerateSessionMemoryRecord against a ScriptedClient, which
 * answers from a preset record or error and keeps the schema of each call for checking.
 */
#include "core/contextmgr/session_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/contextmgr/test_fakes.h"
#include "util/json.h"

namespace korvanth::core::contextmgr {
namespace {

using testing::Msg;
using testing::ScriptedClient;

// The exact string matters, as it fixes key order, the escaping of angle brackets, the fraction in
// the time (half a second gives ".5") and the year 1 form of an unset time. An empty list is
// written as [] and an unset one as null.
TEST(SessionMemoryRecordTest, JsonKeysOrderAndNulls) {
  const SessionMemoryRecord record{
      .generated_at = Time::FromUnix(1700000000, 500000000),
      .task_objective = "map <reads>",
      .key_decisions = std::vector<std::string>{},
      .pending_items = std::vector<std::string>{"index", "align"},
  };
  const std::string want =
      R"({"generated_at":"2023-11-14T22:13:20.5Z","last_sync_at":"0001-01-01T00:00:00Z",)"
      R"("task_objective":"map \u003creads\u003e","current_status":"","key_decisions":[],)"
      R"("recent_work":null,"pending_items":["index","align"],"file_references":null,)"
      R"("important_context":""})";
  EXPECT_EQ(EncodeJSON(ToJSON(record)), want);

  SessionMemoryRecord back;
  // Reading the text back must give an equal record, so the difference between an empty and an
  // unset list has to survive the round trip.
  ASSERT_TRUE(FromJSON(*ParseJSON(want), back));
  EXPECT_EQ(back, record);

  // Keys match case-insensitively; missing keys leave fields; null empties a list.
  SessionMemoryRecord partial = record;
  ASSERT_TRUE(FromJSON(*ParseJSON(R"({"Task_Objective":"other","pending_items":null})"), partial));
  EXPECT_EQ(partial.task_objective, "other");
  EXPECT_FALSE(partial.pending_items.has_value());
  EXPECT_EQ(partial.generated_at, record.generated_at);

  // One wrong value each: a text where a list belongs, a time that does not parse, a number where
  // a text belongs. Any of them makes the whole read fail.
  for (const char* bad : {R"({"recent_work":"text"})", R"({"last_sync_at":"yesterday"})",
                          R"({"current_status":3})"}) {
    SessionMemoryRecord r;
    EXPECT_FALSE(FromJSON(*ParseJSON(bad), r)) << bad;
  }
}

TEST(SessionMemoryRecordTest, IsZeroAndRendering) {
  struct Case {
    const char* name;
    SessionMemoryRecord record;
    bool zero;
    std::string content;
  };
  // The first case shows that a sync time alone does not make a record count as filled, and
  // neither do blank texts or empty lists. Its blank text is still rendered as it stands, while
  // the empty list gets no line. File references share one line, joined by commas; the other lists
  // take a line per item.
  const Case cases[] = {
      {"blank texts and empty lists",
       {.last_sync_at = Time::FromUnix(5),
        .task_objective = " \n",
        .key_decisions = std::vector<std::string>{}},
       true,
       "<session_memory>\ntask_objective:  \n\n</session_memory>"},
      {"two file references",
       {.file_references = std::vector<std::string>{"a.fa", "b.bam"}},
       false,
       "<session_memory>\nfile_references: a.fa, b.bam\n</session_memory>"},
      {"every field",
       {.task_objective = "T",
        .current_status = "S",
        .key_decisions = std::vector<std::string>{"k"},
        .recent_work = std::vector<std::string>{"w1", "w2"},
        .pending_items = std::vector<std::string>{"p"},
        .file_references = std::vector<std::string>{"f"},
        .important_ctx = "I"},
       false,
       "<session_memory>\ntask_objective: T\ncurrent_status: S\nkey_decisions:\n- k\n"
       "recent_work:\n- w1\n- w2\npending_items:\n- p\nfile_references: f\n"
       "important_context: I\n</session_memory>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record.IsZero(), c.zero);
    const types::Message m = c.record.ToMessage();
    EXPECT_EQ(m.role, types::kRoleAgent);
    EXPECT_EQ(m.content, c.content);
    // The rendered message carries neither a stamp nor a token figure, so IsNewerThan is false for
    // it whatever the time.
    EXPECT_TRUE(m.time.IsZero());
    EXPECT_EQ(m.tokens, 0);
  }
}

TEST(SessionMemoryPromptTest, ExistingBlockAndTranscript) {
  // The fixed text alone.
  EXPECT_EQ(SessionMemoryPrompt({}, std::nullopt).size(), 1135u);
  // A zero record must not add the block for existing memory.
  EXPECT_EQ(SessionMemoryPrompt({}, SessionMemoryRecord{}), SessionMemoryPrompt({}, std::nullopt));

  types::Message call = testing::ToolCall();
  call.content = "checking";
  // Covers every branch of the transcript. Message 2 gives two lines, its text and its call, both
  // numbered 2. The system message and the tool message without a result give none, yet the system
  // message still takes number 4, so the agent's note is number 5.
  const std::vector<types::Message> history = {Msg(types::kRoleUser, "count reads", 0),
                                               call,
                                               testing::ToolResult("42"),
                                               Msg(types::kRoleSystem, "hidden", 0),
                                               Msg(types::kRoleAgent, "note", 0),
                                               types::Message{.role = types::kRoleTool}};
  const SessionMemoryRecord existing{.task_objective = "qc"};
  const std::string prompt = SessionMemoryPrompt(history, existing);
  const std::string want_tail = "\nExisting session memory (update and extend this):\n" +
                                EncodeJSON(ToJSON(existing)) +
                                "\n\nNew conversation history since last sync:\n"
                                "[User 1] count reads\n[Assistant 2] checking\n"
                                "[ToolCall 2] bash({})\n[ToolResult 3] 42\n[Agent 5] note";
  // Stops the test here if the prompt is too short; otherwise the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_GE(prompt.size(), want_tail.size());
  EXPECT_EQ(prompt.substr(prompt.size() - want_tail.size()), want_tail);
}

TEST(GenerateSessionMemoryRecordTest, ModelAnswersAndTimes) {
  // Stamps of 100 and 300 plus an unstamped message. With a sync time of 100 only "b" is strictly
  // newer; with 300 nothing is.
  const std::vector<types::Message> history = {Msg(types::kRoleUser, "a", 0, 100),
                                               Msg(types::kRoleUser, "b", 0, 300),
                                               Msg(types::kRoleAgent, "unstamped", 0)};
  const SessionMemoryRecord existing{.task_objective = "before"};
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::optional<Error> error;
    Time sync_after;
    std::optional<std::string> want_objective;  // nullopt: no record
  };
  // The first answer brings its own generated_at from 2001, which must not survive. A blank answer
  // and a model error both give no record, although an existing one was passed in. The last case
  // must return that existing record.
  const Case cases[] = {
      {"answer",
       {{"task_objective", "after"}, {"generated_at", "2001-01-01T00:00:00Z"}},
       std::nullopt,
       Time::FromUnix(100),
       "after"},
      {"blank answer",
       {{"task_objective", "  "}, {"key_decisions", nlohmann::json::array()}},
       std::nullopt,
       Time::FromUnix(100),
       std::nullopt},
      {"model error", {}, Error("boom"), Time::FromUnix(100), std::nullopt},
      {"nothing newer", {}, std::nullopt, Time::FromUnix(300), "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client;
    client.record = c.answer;
    client.predict_error = c.error;
    auto got =
        GenerateSessionMemoryRecord(Context::Background(), client, history, existing, c.sync_after);
    ASSERT_EQ(got.has_value(), c.want_objective.has_value());
    if (!got) continue;
    EXPECT_EQ(got->task_objective, *c.want_objective);
    // The count is 0 when nothing was newer. The result is then the existing record, whose times
    // were never set, so the time checks apply only after a model call.
    if (client.predict_calls() == 1) {
      EXPECT_EQ(got->generated_at, Time::FromUnix(300));
      // The last message has no stamp, so the sync time falls back to the 300 of the one before
      // it.
      EXPECT_EQ(got->last_sync_at, Time::FromUnix(300));
    }
  }
  // An empty history gives no record even when there is an existing one, unlike a history with
  // nothing newer.
  ScriptedClient client;
  EXPECT_FALSE(GenerateSessionMemoryRecord(Context::Background(), client, {}, existing, Time()));
}

// The model is told the shape of its answer: the target carries a schema of
// the record's content keys (those of its JSON form but the two times),
// every one required, each with a description.
TEST(GenerateSessionMemoryRecordTest, AsksWithTheRecordsSchema) {
  ScriptedClient client;
  const std::vector<types::Message> history = {Msg(types::kRoleUser, "a", 0, 100)};
  // The client's default record has content, so the call succeeds and the test can go on to the
  // schema.
  ASSERT_TRUE(GenerateSessionMemoryRecord(Context::Background(), client, history, std::nullopt,
                                          Time::FromUnix(0)));
  ASSERT_EQ(client.schemas().size(), 1u);
  // A copy, because schemas() returns a temporary vector and a reference into it would dangle
  // after this line.
  const nlohmann::json schema = client.schemas()[0];
  ASSERT_TRUE(schema.is_object()) << schema.dump();
  EXPECT_EQ(schema["type"], "object");
  std::vector<std::string> want;
  // The expected keys come from the record's own JSON form, so a field added to the record but not
  // to the schema makes this test fail. The two times are left out because the code sets them, not
  // the model.
  const nlohmann::ordered_json record = ToJSON(SessionMemoryRecord{});
  for (const auto& [key, value] : record.items()) {
    if (key != "generated_at" && key != "last_sync_at") want.push_back(key);
  }
  std::vector<std::string> properties, required;
  for (const auto& [key, value] : schema["properties"].items()) {
    properties.push_back(key);
    EXPECT_TRUE(value["description"].is_string()) << key;
    // The type is told from the key's ending: task_objective, current_status and important_context
    // are texts, the rest lists. A new text field with another ending needs this test extended.
    EXPECT_EQ(value["type"],
              key.ends_with("_objective") || key.ends_with("_status") || key.ends_with("_context")
                  ? "string"
                  : "array")
        << key;
  }
  for (const auto& key : schema["required"]) required.push_back(key.get<std::string>());
  // Both lists are sorted before comparing, since the record's JSON and the schema's required list
  // keep the order they were written in.
  std::sort(want.begin(), want.end());
  std::sort(required.begin(), required.end());
  EXPECT_EQ(properties, want);  // nlohmann keeps object keys sorted
  EXPECT_EQ(required, want);
}

}  // namespace
}  // namespace korvanth::core::contextmgr

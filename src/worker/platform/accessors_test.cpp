/*
 * Exercises the accessors on generated worker.v1 types, with no server or fixture. The enumeration
 * tests compare named values with numbers the schema has no name for. The oneof tests either parse
 * hand-encoded wire bytes or select a case through the generated setters, then ask for the name of
 * the case. The last test reads nested fields starting from a null pointer.
 */
#include "worker/platform/accessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace korvanth::worker::platform {
namespace {

namespace v1 = ::worker::v1;

TEST(EnumNameTest, NamedValuesPrintTheirNameOthersTheirNumber) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Numbers without a name are cast to the enumeration on purpose: 7 is looked up in the
  // descriptor of LLMSource, not found, and printed as its digits. The -3 row shows that the sign
  // survives the cast to int.
  const Case cases[] = {
      {EnumName(v1::LLM_SOURCE_UNSPECIFIED), "LLM_SOURCE_UNSPECIFIED"},
      {EnumName(v1::LLM_SOURCE_LOCAL), "LLM_SOURCE_LOCAL"},
      {EnumName(v1::LLM_SOURCE_PLATFORM), "LLM_SOURCE_PLATFORM"},
      {EnumName(static_cast<v1::LLMSource>(7)), "7"},
      {EnumName(static_cast<v1::LLMSource>(-3)), "-3"},
      {EnumName(v1::CONTROL_ACTION_ENVELOPE_UPDATE), "CONTROL_ACTION_ENVELOPE_UPDATE"},
      {EnumName(static_cast<v1::ControlAction>(5)), "5"},
      {EnumName(v1::TASK_EXECUTION_MODE_PREFLIGHT_SANDBOX),
       "TASK_EXECUTION_MODE_PREFLIGHT_SANDBOX"},
      {EnumName(v1::WORKDIR_ERROR_CODE_SSH_KEY_REQUIRED), "WORKDIR_ERROR_CODE_SSH_KEY_REQUIRED"},
      {EnumName(static_cast<v1::WorkdirErrorCode>(18)), "18"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumNameTest, UnknownNumberOnTheWireIsKeptAndPrinted) {
  // llm_source (12) = 7: a value this schema has no name for.
  const std::string wire("\x60\x07", 2);
  v1::WorkerRegistration reg;
  // An enumeration number without a name is no parse error: 7 stays in the field itself, so the
  // getter returns 7 and not the zero value.
  ASSERT_TRUE(reg.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(reg.llm_source()), 7);
  EXPECT_EQ(EnumName(reg.llm_source()), "7");
}

// Every envelope with a oneof, decoded from a case number the schema does not
// know (99, an empty message), must read as "no payload" so receive loops
// skip it; a known case decoded after it must still win.
TEST(OneofCaseNameTest, UnknownCaseReadsAsNoPayload) {
  struct Case {
    std::string oneof;
    // A factory rather than a message, because the loop makes two instances for each row: one to
    // name the trace, one to parse into.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    // The rows pass the length to std::string because the encodings end in a zero byte, where a
    // plain C string would stop: 0x1a 0x00 would shrink to a tag without its length.
    std::string known_wire;  // one known case, encoded
    std::string known_name;
  };
  using M = std::unique_ptr<google::protobuf::Message>;
  const Case cases[] = {
      {"payload", [] { return M(new v1::ControlPlatformMessage); }, std::string("\x1a\x00", 2),
       "task_dispatch"},
      {"payload", [] { return M(new v1::ControlWorkerMessage); }, std::string("\x12\x00", 2),
       "heartbeat"},
      {"payload", [] { return M(new v1::InteractionPlatformMessage); }, std::string("\x12\x00", 2),
       "human_nudge"},
      {"payload", [] { return M(new v1::InteractionWorkerMessage); }, std::string("\x0a\x00", 2),
       "ask_human_request"},
      {"payload", [] { return M(new v1::WorkdirPlatformMessage); }, std::string("\x1a\x00", 2),
       "job_status_query"},
      {"payload", [] { return M(new v1::WorkdirWorkerMessage); }, std::string("\x12\x00", 2),
       "job_status_response"},
      {"payload", [] { return M(new v1::WorkdirFilePlatformMessage); }, std::string("\x12\x00", 2),
       "job_status_query"},
      {"payload", [] { return M(new v1::WorkdirFileWorkerMessage); }, std::string("\x12\x00", 2),
       "async_job_result"},
      {"payload", [] { return M(new v1::TelemetryPlatformMessage); }, std::string("\x0a\x00", 2),
       "audit_sync_ack"},
      {"payload", [] { return M(new v1::TelemetryWorkerMessage); }, std::string("\x2a\x00", 2),
       "audit_sync"},
      {"payload", [] { return M(new v1::WorkerMessage); }, std::string("\x5a\x00", 2),
       "workdir_response"},
      {"payload", [] { return M(new v1::LLMCompletionStream); }, std::string("\x22\x00", 2),
       "error"},
      {"operation", [] { return M(new v1::WorkdirRequest); }, std::string("\xaa\x01\x00", 3),
       "stat"},
      {"result", [] { return M(new v1::WorkdirResponse); }, std::string("\x8a\x01\x00", 3),
       "copy_file_result"},
      {"result", [] { return M(new v1::JobStatusResponse); }, std::string("\x5a\x00", 2),
       "exec_result"},
  };
  // The tag is 99 * 8 + 2 = 794, which as a varint is 0x9a 0x06; the last byte is the length, 0.
  const std::string unknown("\x9a\x06\x00", 3);  // field 99, empty
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make()->GetDescriptor()->name());
    auto m = c.make();
    // The parse succeeds because a field number outside the schema is kept among the unknown
    // fields; the oneof itself stays unset.
    ASSERT_TRUE(m->ParseFromString(unknown));
    EXPECT_EQ(OneofCaseName(*m, c.oneof), "");

    // ParseFromString clears the message first, so nothing is left of the parse above. In this
    // buffer the unknown field follows the known one and must not unset it.
    ASSERT_TRUE(m->ParseFromString(c.known_wire + unknown));
    EXPECT_EQ(OneofCaseName(*m, c.oneof), c.known_name);
  }
}

TEST(OneofCaseNameTest, NamesTheCaseThatIsSet) {
  v1::WorkerMessage m;
  EXPECT_EQ(PayloadName(m), "");
  // Asking for the mutable submessage is enough to select the case, even though nothing is written
  // into it.
  m.mutable_audit_sync();
  EXPECT_EQ(PayloadName(m), "audit_sync");
  // A oneof holds one case at a time, so this drops audit_sync and the name changes with it.
  m.mutable_job_status_response();
  EXPECT_EQ(PayloadName(m), "job_status_response");
  EXPECT_EQ(OneofCaseName(m, "no_such_oneof"), "");
  // A message without a payload oneof has no payload.
  EXPECT_EQ(PayloadName(v1::TaskResult()), "");
}

TEST(OrEmptyTest, AbsentMessagesReadAsEmptyAllTheWayDown) {
  // The null pointer is not followed: OrEmpty gives the default TaskDispatch, whose getters for
  // the unset pipeline and run give default messages in turn.
  const v1::TaskDispatch* absent = nullptr;
  EXPECT_FALSE(OrEmpty(absent).has_pipeline());
  EXPECT_EQ(OrEmpty(absent).pipeline().stages_size(), 0);
  EXPECT_EQ(OrEmpty(absent).run().stage_run_ids().size(), 0u);

  v1::ControlPlatformMessage m;
  m.mutable_heartbeat_ack()->set_last_event_ack_ms(5);
  // The case getter of another case gives an empty message.
  EXPECT_EQ(m.task_dispatch().task_id(), "");
  // Comparing addresses shows that a message that exists is passed through by reference, not
  // copied.
  EXPECT_EQ(&OrEmpty(&m), &m);
}

}  // namespace
}  // namespace korvanth::worker::platform

/*
 * Pins the exact JSON text of audit records and checks that they survive the way back. The first
 * test edits a copy of a common record, compares the text, parses it again and compares the two
 * records. The second sends a record through the binary encoding inside an envelope to show that a
 * zero with presence is not lost. The third feeds the reader accepted and refused texts.
 */
#include "worker/platform/audit_json.h"

#include <gtest/gtest.h>

#include <string>

#include "worker/v1/worker.pb.h"

namespace korvanth::worker::platform {
namespace {

namespace v1 = ::worker::v1;

TEST(AuditSyncJsonTest, StoredBytes) {
  v1::AuditSync base;
  base.set_task_id("t1");
  base.set_seq(3);
  base.set_duration_ms(1500);
  base.set_timestamp_ms(1700000000000);
  base.set_event_id("e1");

  struct Case {
    std::string name;
    void (*edit)(v1::AuditSync&);
    std::string want;
  };
  // Keys follow the schema's field order, not the order of the setters: in the last row
  // working_directory is set last and printed first. The 64-bit values are quoted, while seq,
  // exitCode and attempt are bare numbers.
  const Case cases[] = {
      {"optional fields unset", [](v1::AuditSync&) {},
       R"({"taskId":"t1","seq":3,"durationMs":"1500","timestampMs":"1700000000000","eventId":"e1"})"},
      {"exit code zero and required false present",
       [](v1::AuditSync& r) {
         // Setting zero still records presence, which puts exitCode and required into the text.
         // The zeros set for is_error and attempt in a later row leave no trace.
         r.set_exit_code(0);
         r.set_required(false);
       },
       R"({"taskId":"t1","seq":3,"durationMs":"1500","timestampMs":"1700000000000","exitCode":0,"required":false,"eventId":"e1"})"},
      {"exit code and required set",
       [](v1::AuditSync& r) {
         r.set_exit_code(-2);
         r.set_required(true);
         r.set_required_source("EXECUTION_PLAN");
       },
       R"({"taskId":"t1","seq":3,"durationMs":"1500","timestampMs":"1700000000000","exitCode":-2,"required":true,"requiredSource":"EXECUTION_PLAN","eventId":"e1"})"},
      {"zero values left out",
       [](v1::AuditSync& r) {
         r.set_is_error(false);
         r.set_attempt(0);
         r.set_execution_plan_revision(0);
         r.set_input("");
       },
       R"({"taskId":"t1","seq":3,"durationMs":"1500","timestampMs":"1700000000000","eventId":"e1"})"},
      {"every 64-bit integer as a string",
       [](v1::AuditSync& r) {
         // Drops the values copied from base as well, so the expected text holds only what is set
         // below.
         r.Clear();
         r.set_observed_at_ms(1);
         r.set_started_at_ms(2);
         r.set_finished_at_ms(3);
         r.set_execution_plan_revision(-4);
         r.set_attempt(1);
         r.set_working_directory("workdir://run/x");
       },
       R"({"workingDirectory":"workdir://run/x","observedAtMs":"1","startedAtMs":"2","finishedAtMs":"3","attempt":1,"executionPlanRevision":"-4"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::AuditSync record = base;
    c.edit(record);
    auto json = AuditSyncToJson(record);
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json, c.want);

    auto back = AuditSyncFromJson(*json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Comparing the encodings covers all the fields at once, without a list here that must grow
    // with the schema.
    EXPECT_EQ(back->SerializeAsString(), record.SerializeAsString());
    EXPECT_EQ(back->has_exit_code(), record.has_exit_code());
    EXPECT_EQ(back->has_required(), record.has_required());
  }
}

TEST(AuditSyncJsonTest, PresenceSurvivesTheWire) {
  v1::AuditSync record;
  record.set_exit_code(0);
  v1::TelemetryWorkerMessage sent;
  *sent.mutable_audit_sync() = record;
  const std::string wire = sent.SerializeAsString();
  // Field 21 as a varint has the tag 21 * 8 + 0 = 168, written 0xa8 0x01, and the value 0 follows.
  // Without presence the zero would not be written at all.
  EXPECT_NE(wire.find(std::string("\xa8\x01\x00", 3)), std::string::npos);  // field 21 = 0

  v1::TelemetryWorkerMessage got;
  ASSERT_TRUE(got.ParseFromString(wire));
  EXPECT_TRUE(got.audit_sync().has_exit_code());
  EXPECT_EQ(got.audit_sync().exit_code(), 0);
  EXPECT_FALSE(got.audit_sync().has_required());
  EXPECT_FALSE(got.audit_sync().required());
}

TEST(AuditSyncJsonTest, Reading) {
  struct Case {
    std::string json;
    bool ok;
    std::string task_id;
  };
  // Both accepted rows carry the timestamp 5, once as a string and once as a number, so one check
  // below serves both.
  const Case cases[] = {
      {R"({"taskId":"a","timestampMs":"5"})", true, "a"},
      {R"({"task_id":"b","timestamp_ms":5})", true, "b"},  // schema names, number form
      {R"({"taskId":"c","surprise":1})", false, ""},
      {R"({"taskId":3})", false, ""},
      {R"({"taskId":"d")", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = AuditSyncFromJson(c.json);
    // This has to stop the test on a mismatch, because the branches below read the value or the
    // error, and only one of them exists.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->task_id(), c.task_id);
      EXPECT_EQ(got->timestamp_ms(), 5);
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message has this prefix.
      EXPECT_EQ(got.error().message().rfind("parse audit record: ", 0), 0u)
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace korvanth::worker::platform

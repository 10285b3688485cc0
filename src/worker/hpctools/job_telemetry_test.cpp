/*
 * Pins down how job telemetry is gathered and read back: which status changes are accepted, how
 * observations merge into a store keyed by run and stage, and how stored values fill tool
 * metadata. The tests build observations, most of them through Obs, feed them to a fresh
 * JobTelemetryStore and compare the resulting string maps. Within a test the order of updates
 * matters, because later assertions depend on what earlier observations left behind.
 */
#include "worker/hpctools/job_telemetry.h"

#include <gtest/gtest.h>

namespace korvanth::worker::hpctools {
namespace {

using Map = std::map<std::string, std::string>;

sandbox::JobObservation Obs(std::string id, std::string normalized, std::string native = "",
                            std::string submitted = "") {
  sandbox::JobObservation o;
  o.external_job_id = std::move(id);
  o.normalized_status = std::move(normalized);
  o.native_status = std::move(native);
  o.submitted_at = std::move(submitted);
  return o;
}

TEST(JobStatusRankTest, AdvanceRule) {
  // The rows show that the rule is not a plain ordering: completed and failed may replace each
  // other, and cancelled gives way even to queued. An unknown word fills an empty status but does
  // not displace running, and letter case in the new status is ignored.
  struct Case {
    const char* current;
    const char* next;
    bool advances;
  };
  const Case cases[] = {
      {"running", "queued", false},  {"queued", "running", true}, {"completed", "failed", true},
      {"failed", "completed", true}, {"", "weird", true},         {"running", "weird", false},
      {"cancelled", "queued", true}, {"queued", "RUNNING", true}, {"  ", "cancelled", true},
      {"paused", "running", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldAdvanceJobStatus(c.current, c.next), c.advances)
        << c.current << " -> " << c.next;
  }
}

TEST(JobTelemetryStoreTest, MergesByStageWithTheRunWideEntryAsFallback) {
  JobTelemetryStore store;
  sandbox::JobObservation name_only;
  // A job name alone, with no id or status, must not create an entry.
  name_only.job_name = "x";
  store.UpdateFromObservation("r", "s", name_only);
  EXPECT_FALSE(store.Metadata("r", "s"));

  // The blank stage files this under the whole run, so asking for the unrelated stage "other"
  // finds job 10.
  store.UpdateFromObservation("r", "  ", Obs("10", "queued", "PENDING", "t1"));
  auto wide = store.Metadata("r", "other");
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)["job_id"], "10");
  EXPECT_EQ((*wide)["external_job_id"], "10");
  EXPECT_EQ((*wide)["scheduler_type"], "slurm");

  store.UpdateFromObservation("r", "align", Obs("11", "RUNNING", "R", "t2"));
  // A late queued report must move neither status: the native one stays R along with RUNNING,
  // which also keeps its original capitals.
  store.UpdateFromObservation("r", "align", Obs("11", "queued", "PD"));
  auto align = store.Metadata("r", "align");
  ASSERT_TRUE(align);
  EXPECT_EQ((*align)["normalized_status"], "RUNNING");
  EXPECT_EQ((*align)["native_status"], "R");

  store.UpdateFromObservation("r", "align", Obs("11", "completed", "CD"));
  // A new id replaces the old one while the status and submit time hold: job 12 is shown with
  // completed and t2, not queued and t3.
  store.UpdateFromObservation("r", "align", Obs("12", "queued", "PD", "t3"));
  align = store.Metadata("r", "align");
  EXPECT_EQ((*align)["job_id"], "12");
  EXPECT_EQ((*align)["normalized_status"], "completed");
  EXPECT_EQ((*align)["submitted_at"], "t2");

  EXPECT_FALSE(store.Metadata("never", "align"));
  EXPECT_FALSE(store.Metadata(" ", "align"));
  store.ClearRun("r");
  EXPECT_FALSE(store.Metadata("r", "align"));
}

TEST(JobTelemetryStoreTest, RestoredCancelledGivesWayToAnyRankedStatus) {
  JobTelemetryStore store;
  pipeline::HPCJobState j;
  // The padding checks trimming on restore: " 5 " reads back as "5".
  j.job_id = " 5 ";
  j.stage_name = "s";
  j.native_status = "CANCELLED";
  j.normalized_status = "cancelled";
  store.RestoreFromRun("r", {{"5", j}});
  auto m = store.Metadata("r", "s");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["job_id"], "5");
  EXPECT_EQ((*m)["normalized_status"], "cancelled");
  // An unknown word leaves the restored cancelled alone, whereas queued below replaces it.
  store.UpdateFromObservation("r", "s", Obs("5", "weird"));
  EXPECT_EQ((*store.Metadata("r", "s"))["normalized_status"], "cancelled");
  store.UpdateFromObservation("r", "s", Obs("5", "queued"));
  EXPECT_EQ((*store.Metadata("r", "s"))["normalized_status"], "queued");
}

TEST(JobTelemetryTest, ObservationMetadataAndMerge) {
  sandbox::JobObservation q;
  q.queue_name = " gpu ";
  // A queue name by itself is enough for metadata; it is trimmed and copied to partition, and no
  // scheduler_type is added.
  EXPECT_EQ(JobObservationMetadata(q), (Map{{"queue_name", "gpu"}, {"partition", "gpu"}}));
  EXPECT_FALSE(JobObservationMetadata(sandbox::JobObservation{}));

  JobTelemetryStore store;
  store.UpdateFromObservation("r", "s", Obs("9", "running"));
  // The blank job_id counts as absent and is filled with 9 from the store, while the caller's own
  // x survives.
  EXPECT_EQ(MergeJobTelemetryMetadata(&store, "r", "s", {{"job_id", " "}, {"x", "y"}}),
            (Map{{"external_job_id", "9"},
                 {"job_id", "9"},
                 {"normalized_status", "running"},
                 {"scheduler_type", "slurm"},
                 {"x", "y"}}));
  // Metadata of a failed submission comes back untouched, so the stage's earlier job 9 is not
  // attached to it.
  Map failed{{"hpc_submission_failed", "true"}};
  EXPECT_EQ(MergeJobTelemetryMetadata(&store, "r", "s", failed), failed);
  // Metadata that already names job 77 from the submit tool is not mixed with the stored job 9.
  Map own{{"hpc_submission_source", "submit_hpc_job_tool"}, {"external_job_id", "77"}};
  EXPECT_EQ(MergeJobTelemetryMetadata(&store, "r", "s", own), own);
  EXPECT_EQ(MergeJobTelemetryMetadata(nullptr, "r", "s", {}), Map{});
}

}  // namespace
}  // namespace korvanth::worker::hpctools

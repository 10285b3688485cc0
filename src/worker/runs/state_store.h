// The run-state store of a platform task: every load and save goes to the
// run's StateManager (state.json and run.log), and every save is mirrored to
// the platform as task status updates, every run-log line as a log line.
// For isolated runs it also builds the stage output manifest before a
// stage's completion is recorded, and the run output manifest when the run
// reaches an end state, so the platform receives them with the update.
//
// Also here: the reconciliation, once at task start, of a run record already
// persisted in the run's state directory with the dispatched run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/control.h"
#include "pipeline/run.h"
#include "pipeline/state.h"
#include "util/error.h"

namespace worker::v1 {
class TaskStatusUpdate;
}  // namespace worker::v1

namespace korvanth::worker::runs {

// Hands one status update (task_id, run_id, status, stage_name, message and
// metadata filled) to the worker's outbound path, which adds the dispatch
// identity and telemetry keys and logs a refusal itself.
using StatusUpdateSender = std::function<void(::worker::v1::TaskStatusUpdate)>;
// Sends one run-log line of the task and run, best-effort.
using LogLineSender =
    std::function<void(std::string_view task_id, std::string_view run_id, std::string_view line)>;

class GrpcStateStore final : public pipeline::StateStore,
                             public pipeline::StageCompletionPreparer,
                             public pipeline::RunFileWriter {
 public:
  struct Options {
    std::string task_id{};
    std::string run_id{};
    // The persistent store; may be null (nothing is written and Load returns
    // the last run seen). Not owned; must outlive the store.
    pipeline::StateManager* local = nullptr;
    StatusUpdateSender send_status{};
    LogLineSender send_log{};
    // Completed stages already announced (those of the restored run).
    int64_t completed = 0;
  };
  explicit GrpcStateStore(Options options);
  GrpcStateStore(const GrpcStateStore&) = delete;
  GrpcStateStore& operator=(const GrpcStateStore&) = delete;

  // The run from state.json, else a copy of the last run loaded or saved,
  // else null.
  Result<std::unique_ptr<pipeline::Run>> Load() override;

  // Builds the missing manifest of the latest completed stage and, for an
  // ended run, the run output manifest; saves; then sends at most one
  // "stage_completed" update (each completion is announced once, also when
  // saves overlap) and the general update. A failure before the write is
  // returned and nothing is sent. Must not be called with the run's lock held.
  Status Save(pipeline::Run* run) override;

  // Appends to run.log, then sends the line.
  Status AppendLog(std::string_view line) override;

  // For an isolated run, stores the stage's output manifest in
  // stage_manifests.
  Status PrepareStageCompletion(pipeline::Run& run, std::string_view stage_id) override;

  // Delegates to the state manager; fails with "write run file: persistent
  // state store is unavailable" without one.
  Status WriteRunFile(const std::string& path, std::string_view data, mode_t mode) override;

  int64_t completed() const;

 private:
  void SendStageCompleted(pipeline::Run& run, const std::string& stage);
  void SendGeneralUpdate(pipeline::Run& run);

  Options options_;
  mutable std::mutex mu_;  // guards last_ and completed
  std::optional<nlohmann::ordered_json> last_;
};

std::unique_ptr<GrpcStateStore> NewGrpcStateStore(GrpcStateStore::Options options);

// Carries over the stages a persisted run of the same id completed, when
// their identity (stage run id, attempt id, work directory) matches the
// dispatched one, and makes sure every completed stage has a valid manifest.
// Nothing for a non-isolated run or without a state manager.
Status RestorePersistedRunEvidence(pipeline::Run* run, pipeline::StateManager* state_manager);

// True when the stage's identity is complete on both sides and equal; an
// error names what is incomplete or differs.
Result<bool> PersistedStageIdentityMatches(const pipeline::Run& dispatched,
                                           const pipeline::Run& persisted,
                                           std::string_view stage_id);

// Takes the persisted entry unless the dispatched one is set and differs
// ("persisted stage <id> <label> conflicts with dispatched state").
Status MergePersistedStageValue(std::map<std::string, std::string>& dispatched,
                                const std::map<std::string, std::string>& persisted,
                                std::string_view stage_id, std::string_view label);

// Trimmed; empty stays empty; else lexically cleaned.
std::string CleanStageWorkdir(std::string_view path);

}  // namespace korvanth::worker::runs

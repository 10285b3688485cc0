/*
 * Persists a run through an optional local store and reports its progress to the platform through
 * optional callbacks. Save first fills in the manifests an isolated run needs, then writes
 * locally, then refreshes the in-memory snapshot and completion count, and only then sends
 * updates. Load prefers the local store and falls back to that snapshot. The store's mutex guards
 * the snapshot and the count, while the run's own lock guards reads and writes of its fields
 * during a save. RestorePersistedRunEvidence stands apart: it merges completed stages from a
 * persisted run into a dispatched one.
 */
#include "worker/runs/state_store.h"

#include <set>

#include "util/filepath.h"
#include "util/json.h"
#include "util/text.h"
#include "worker/runs/output_manifest.h"
#include "worker/runs/validate.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {

namespace {

bool StoreRunIsolated(const pipeline::Run& run) { return run.workdir_mode == kWorkdirModeIsolated; }

bool Ended(std::string_view status) {
  return status == pipeline::kRunCompleted || status == pipeline::kRunFailed ||
         status == pipeline::kRunCancelled;
}

// A missing key and an empty value look the same to callers, which treat both as absent.
std::string Lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// The number of completed stages and the last of them, read under the run's lock.
std::pair<int64_t, std::string> CompletedCount(const pipeline::Run& run) {
  run.Lock();
  auto out =
      std::make_pair(static_cast<int64_t>(run.completed_stages.size()),
                     run.completed_stages.empty() ? std::string() : run.completed_stages.back());
  run.Unlock();
  return out;
}

Result<std::unique_ptr<pipeline::Run>> CopyOf(const nlohmann::ordered_json& value) {
  // Through our own encoder and parser: neither throws on text that is not
  // valid UTF-8.
  KV_ASSIGN_OR_RETURN(nlohmann::json plain, util::ParseJSON(util::EncodeJSON(value)));
  auto run = std::make_unique<pipeline::Run>();
  KV_RETURN_IF_ERROR(pipeline::DecodeRun(plain, *run));
  return run;
}

}  // namespace

GrpcStateStore::GrpcStateStore(Options options) : options_(std::move(options)) {}

std::unique_ptr<GrpcStateStore> NewGrpcStateStore(GrpcStateStore::Options options) {
  return std::make_unique<GrpcStateStore>(std::move(options));
}

// The count sits in the options because they supply its starting value; Save advances it, hence
// the lock.
int64_t GrpcStateStore::completed() const {
  std::lock_guard lock(mu_);
  return options_.completed;
}

// A run found locally also replaces the snapshot. When the local store has none, the snapshot is
// decoded into a new object, so the caller can change it without touching the stored copy. A null
// pointer with success means there is no run yet.
Result<std::unique_ptr<pipeline::Run>> GrpcStateStore::Load() {
  if (options_.local != nullptr) {
    KV_ASSIGN_OR_RETURN(std::unique_ptr<pipeline::Run> loaded, options_.local->Load());
    if (loaded) {
      nlohmann::ordered_json copy = loaded->ToJSON();
      std::lock_guard lock(mu_);
      last_ = std::move(copy);
      return loaded;
    }
  }
  std::lock_guard lock(mu_);
  if (!last_) return std::unique_ptr<pipeline::Run>();
  return CopyOf(*last_);
}

Status GrpcStateStore::Save(pipeline::Run* run) {
  if (run == nullptr) return Fail("save run: run is nil");
  // This early reading only decides whether a manifest may be needed. The decision to announce is
  // made again below under the lock, because another save may advance the count in between.
  int64_t announced = completed();
  auto [count, last_stage] = CompletedCount(*run);
  if (count > announced && StoreRunIsolated(*run)) {
    run->Lock();
    std::string manifest = Lookup(run->stage_manifests, last_stage);
    // The run's lock is released here because PrepareStageCompletion takes it itself.
    run->Unlock();
    if (TrimSpace(manifest).empty()) KV_RETURN_IF_ERROR(PrepareStageCompletion(*run, last_stage));
  }
  run->Lock();
  const std::string status = run->status;
  run->Unlock();
  // The final manifest is stored in the run before the local save and the snapshot, so both
  // contain it. If building it fails, nothing is saved or sent.
  if (StoreRunIsolated(*run) && Ended(status)) {
    KV_ASSIGN_OR_RETURN(std::string manifest, FinalizeRunOutput(run));
    run->Lock();
    run->run_output_manifest = std::move(manifest);
    run->Unlock();
  }
  // A failed local save returns before the count advances, so a later successful save can still
  // announce the completion.
  if (options_.local != nullptr) KV_RETURN_IF_ERROR(options_.local->Save(run));
  nlohmann::ordered_json copy = run->ToJSON();

  // The count advances under the lock, so two overlapping saves never both
  // announce the same completion.
  std::string announce;
  {
    std::lock_guard lock(mu_);
    last_ = std::move(copy);
    auto [now, last] = CompletedCount(*run);
    // With a count of 2 and three completed stages, 3 > 2 sets the count to 3 and announces the
    // third stage. Saving the same run again compares 3 > 3 and announces nothing.
    if (now > options_.completed) {
      options_.completed = now;
      announce = last;
    }
  }
  // Both messages go out after the mutex is released, with the completion ahead of the general
  // update.
  if (!announce.empty()) SendStageCompleted(*run, announce);
  SendGeneralUpdate(*run);
  return {};
}

void GrpcStateStore::SendStageCompleted(pipeline::Run& run, const std::string& stage) {
  if (!options_.send_status) return;
  ::worker::v1::TaskStatusUpdate update;
  update.set_task_id(options_.task_id);
  update.set_run_id(options_.run_id);
  update.set_status("stage_completed");
  update.set_stage_name(stage);
  auto& md = *update.mutable_metadata();
  run.Lock();
  if (std::string v = Lookup(run.stage_outputs, stage); !v.empty()) md["stage_output"] = v;
  if (std::string v = Lookup(run.stage_manifests, stage); !v.empty()) {
    md["stage_output_manifest"] = v;
  }
  // Unlike the output and manifest, these two ids are written even when empty, so their keys are
  // present in every completion message.
  md["stage_run_id"] = Lookup(run.stage_run_ids, stage);
  md["attempt_id"] = Lookup(run.stage_attempt_ids, stage);
  run.Unlock();
  options_.send_status(std::move(update));
}

// Derives the update from the run's current state. A running run is reported as "stage_started"
// when it has a current stage and as "running" otherwise; other statuses pass through unchanged.
// Optional metadata is added only when set, so a missing key means the run has no such value.
void GrpcStateStore::SendGeneralUpdate(pipeline::Run& run) {
  if (!options_.send_status) return;
  ::worker::v1::TaskStatusUpdate update;
  update.set_task_id(options_.task_id);
  update.set_run_id(options_.run_id);
  auto& md = *update.mutable_metadata();
  run.Lock();
  // This is a reference into the run, not a copy, so it may be used only until the unlock below.
  const std::string& status = run.status;
  update.set_stage_name(run.current_stage);
  if (status == pipeline::kRunRunning) {
    update.set_status(run.current_stage.empty() ? "running" : "stage_started");
  } else {
    update.set_status(status);
    if (status == pipeline::kRunPaused || status == pipeline::kRunFailed ||
        status == pipeline::kRunCancelled) {
      update.set_message(run.pause_reason);
    }
  }
  if (!run.run_manifest_digest.empty()) {
    md["run_manifest_digest"] = run.run_manifest_digest;
    md["run_manifest_schema_version"] = std::to_string(run.run_manifest_schema_version);
  }
  if (status == pipeline::kRunPaused) {
    if (!run.pause_kind.empty()) md["pause_kind"] = run.pause_kind;
    if (!run.pause_owner.empty()) md["pause_owner"] = run.pause_owner;
    if (!run.pause_coordination_id.empty()) md["pause_coordination_id"] = run.pause_coordination_id;
    // Zero counts as unset and is left out.
    if (run.pause_coordination_epoch > 0) {
      md["pause_coordination_epoch"] = std::to_string(run.pause_coordination_epoch);
    }
  }
  if (!run.stage_sub_state.empty()) md["stage_sub_state"] = run.stage_sub_state;
  if (!run.run_output_manifest.empty() && Ended(status)) {
    md["run_output_manifest"] = run.run_output_manifest;
  }
  // The callback runs after the unlock, so it does not hold up other users of the run.
  run.Unlock();
  options_.send_status(std::move(update));
}

Status GrpcStateStore::AppendLog(std::string_view line) {
  // The line is written locally first, and a failure there keeps it from being sent.
  if (options_.local != nullptr) KV_RETURN_IF_ERROR(options_.local->AppendLog(line));
  if (options_.send_log) options_.send_log(options_.task_id, options_.run_id, line);
  return {};
}

Status GrpcStateStore::PrepareStageCompletion(pipeline::Run& run, std::string_view stage_id) {
  if (!StoreRunIsolated(run)) return {};
  run.Lock();
  std::string output = Lookup(run.stage_outputs, std::string(stage_id));
  run.Unlock();
  // The output is copied under the lock, but the manifest is built without it. On failure the
  // run's manifest map stays unchanged.
  KV_ASSIGN_OR_RETURN(std::string manifest, FinalizeStageOutput(&run, stage_id, output));
  run.Lock();
  run.stage_manifests[std::string(stage_id)] = std::move(manifest);
  run.Unlock();
  return {};
}

Status GrpcStateStore::WriteRunFile(const std::string& path, std::string_view data, mode_t mode) {
  if (options_.local == nullptr) {
    return Fail("write run file: persistent state store is unavailable");
  }
  return options_.local->WriteRunFile(path, data, mode);
}

// Blank input stays empty instead of being cleaned, so the identity check can still recognise a
// missing workdir.
std::string CleanStageWorkdir(std::string_view path) {
  std::string trimmed = TrimSpace(path);
  return trimmed.empty() ? trimmed : util::filepath::Clean(trimmed);
}

// Compares run id, attempt id and workdir of one stage in both runs, after trimming. Success
// carries only true: an incomplete or differing identity is returned as an error, and the caller
// decides whether that is fatal.
Result<bool> PersistedStageIdentityMatches(const pipeline::Run& dispatched,
                                           const pipeline::Run& persisted,
                                           std::string_view stage_id) {
  const std::string id(stage_id);
  struct Identity {
    std::string run_id, attempt, workdir;
  };
  auto identity = [&](const pipeline::Run& r) {
    return Identity{TrimSpace(Lookup(r.stage_run_ids, id)),
                    TrimSpace(Lookup(r.stage_attempt_ids, id)),
                    CleanStageWorkdir(Lookup(r.stage_workdirs, id))};
  };
  const Identity d = identity(dispatched);
  const Identity p = identity(persisted);
  // The dispatched side is checked first, so when both are incomplete the error names the
  // dispatched one.
  if (d.run_id.empty() || d.attempt.empty() || d.workdir.empty()) {
    return Fail(fmt::format(
        "persisted completed stage {} cannot be reconciled: dispatched identity is incomplete",
        id));
  }
  if (p.run_id.empty() || p.attempt.empty() || p.workdir.empty()) {
    return Fail(fmt::format("persisted completed stage {} identity is incomplete", id));
  }
  if (p.run_id != d.run_id) {
    return Fail(
        fmt::format("persisted completed stage {} stage_run_id {} conflicts with dispatched {}", id,
                    Quote(p.run_id), Quote(d.run_id)));
  }
  if (p.attempt != d.attempt) {
    return Fail(
        fmt::format("persisted completed stage {} attempt_id {} conflicts with dispatched {}", id,
                    Quote(p.attempt), Quote(d.attempt)));
  }
  if (p.workdir != d.workdir) {
    return Fail(fmt::format("persisted completed stage {} workdir {} conflicts with dispatched {}",
                            id, Quote(p.workdir), Quote(d.workdir)));
  }
  return true;
}

// Copies one stage's value when the dispatched run has none. An empty persisted value changes
// nothing, equal values pass, and two different non-empty values are a conflict: "x" against "y"
// fails, while "" against "y" becomes "y".
Status MergePersistedStageValue(std::map<std::string, std::string>& dispatched,
                                const std::map<std::string, std::string>& persisted,
                                std::string_view stage_id, std::string_view label) {
  const std::string id(stage_id);
  const std::string value = Lookup(persisted, id);
  if (value.empty()) return {};
  const std::string current = Lookup(dispatched, id);
  if (!current.empty() && current != value) {
    return Fail(fmt::format("persisted stage {} {} conflicts with dispatched state", id, label));
  }
  dispatched[id] = value;
  return {};
}

Status RestorePersistedRunEvidence(pipeline::Run* run, pipeline::StateManager* state_manager) {
  // A missing run, a missing state manager or a run that is not isolated means there is nothing to
  // restore, which counts as success.
  if (run == nullptr || state_manager == nullptr || !StoreRunIsolated(*run)) return {};
  KV_ASSIGN_OR_RETURN(std::unique_ptr<pipeline::Run> persisted, state_manager->Load());
  if (persisted && !TrimSpace(persisted->id).empty()) {
    if (persisted->id != run->id) {
      return Fail(
          fmt::format("persisted run {} does not match dispatched run {}", persisted->id, run->id));
    }
    std::vector<std::string> completed = run->completed_stages;
    std::set<std::string> seen;
    // The set holds trimmed ids, so the persisted ids, trimmed below, match despite stray spaces.
    for (const std::string& s : completed) seen.insert(TrimSpace(s));
    for (const std::string& entry : persisted->completed_stages) {
      const std::string id = TrimSpace(entry);
      if (id.empty()) return Fail("persisted completed stage ID is empty");
      Result<bool> matches = PersistedStageIdentityMatches(*run, *persisted, id);
      if (!matches) {
        // A mismatch is fatal only for a stage already counted as completed. Otherwise the
        // persisted record is ignored and the stage stays out of the completed list.
        if (seen.contains(id)) return Fail(matches.error());
        continue;
      }
      // Only new ids are appended, in persisted order: dispatched [a] with matching persisted [a,
      // b] gives [a, b]. Values are merged for stages already listed too.
      if (seen.insert(id).second) completed.push_back(id);
      KV_RETURN_IF_ERROR(
          MergePersistedStageValue(run->stage_outputs, persisted->stage_outputs, id, "output"));
      KV_RETURN_IF_ERROR(MergePersistedStageValue(run->stage_manifests, persisted->stage_manifests,
                                                  id, "manifest"));
    }
    // The list is replaced only after every stage has passed. Outputs and manifests are merged
    // straight into the run, so an error midway can leave earlier stages' values there.
    run->completed_stages = std::move(completed);
  }
  // This runs even when no persisted run was found, so stages the dispatched run already lists are
  // covered too.
  return EnsureCompletedStageManifests(run);
}

}  // namespace korvanth::worker::runs

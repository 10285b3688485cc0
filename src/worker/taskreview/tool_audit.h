// The three per-task hooks the stage agent's tool wrappers ask, and the one
// record of the task's execution environment:
// - the trace handler turns every ended tool call into the two log records
//   the supervision daemon counts ("api_metric", "tool_audit") and every
//   event the evidence tracker keeps into an AuditSync for the platform;
// - the invocation policy resolver says how often a tool may be tried and
//   whether it must leave evidence, from the stage's retry policy;
// - the plan guard makes every side-effecting tool check first that the task
//   still runs under the plan revision it was dispatched with.
//
//   TaskToolAudit audit({.dispatch = d, .run = run, .control = &control, ...});
//   setup::WithToolTrace([&](const auto& e) { audit.Observe(e); });
//   setup::WithToolInvocationPolicyResolver(
//       [&](auto name, const auto& traits) { return audit.ResolvePolicy(name, traits); });
//   setup::WithToolGuard([&](core::tools::Tool& t) { audit.Guard(t); });
//
// A failed send never fails a tool call or the task: the platform hears of
// the gap through a status update.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/tools/tool.h"
#include "pipeline/control.h"
#include "pipeline/run.h"
#include "setup/tool_wrappers.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/time.h"
#include "worker/evidence/program_evidence.h"
#include "worker/runs/outbound.h"

namespace worker::v1 {
class AuditSync;
class TaskDispatch;
}  // namespace worker::v1

namespace korvanth::worker::taskreview {

inline constexpr size_t kAuditInputBytes = 4096;
inline constexpr size_t kAuditOutputBytes = 10240;
inline constexpr int kMaxToolAttempts = 10;

// The longest beginning of `text` of at most `max_bytes` bytes that ends on a
// whole UTF-8 character, followed by "...[truncated]"; the text itself when
// it has no more than `max_bytes` bytes.
std::string CutAuditText(std::string_view text, size_t max_bytes);

// Sends a task status update: stage, message and metadata (status "running").
using StatusUpdater = std::function<void(const std::string& stage, const std::string& message,
                                         std::map<std::string, std::string> metadata)>;
// The task's plan check: (task id, the dispatch's execution_plan_revision);
// an error when the task no longer runs under that revision.
using PlanRevisionGuard = std::function<Status(std::string_view task_id, int64_t revision)>;

struct TaskToolAuditOptions {
  // Neither is owned; both must outlive the audit. The run may be null (no
  // tool records are then built).
  const ::worker::v1::TaskDispatch* dispatch = nullptr;
  pipeline::Run* run = nullptr;
  const pipeline::StageControl* control = nullptr;  // null: no current stage
  std::string task_id{};
  std::string run_id{};
  runs::OutboundSender send{};     // the audit outbox; required for records to go out
  StatusUpdater status_update{};   // optional
  PlanRevisionGuard plan_guard{};  // null: guarded tools run unchecked
  std::shared_ptr<util::logging::Logger> logger{};  // null: the root logger
  std::function<Time()> now{};                      // null: the real clock
};

// Shared by the hooks of one task; every member may be called from several
// tool threads at once.
class TaskToolAudit {
 public:
  explicit TaskToolAudit(TaskToolAuditOptions options);
  TaskToolAudit(const TaskToolAudit&) = delete;
  TaskToolAudit& operator=(const TaskToolAudit&) = delete;

  // Sends the execution-environment record (tool name
  // "execution_environment_snapshot", the document as output, status
  // COMPLETED, all four times now); nothing for an empty document. A send
  // error is logged as a warning and otherwise ignored.
  void SendExecutionEnvironment(std::string_view document);

  // The trace handler: log records for every event but a start, then the
  // tracker's audit record, if any, with the next sequence number, the
  // redacted arguments and result, sent through the outbox; a failed send is
  // logged and reported with a status update.
  void Observe(const setup::ToolTraceEvent& event);

  // The invocation policy of `tool` in the current stage.
  setup::ToolInvocationPolicy ResolvePolicy(std::string_view tool,
                                            const core::tools::ToolTraits& traits);

  // The plan guard at assembly: a mutating tool with a handler gets one that
  // runs the plan check first and answers a failed check with an error
  // result carrying the check's text; every other tool stays as it is.
  void Guard(core::tools::Tool& tool) const;

  // The number of sequence values taken so far.
  int32_t LastSeq() const { return seq_.load(); }

 private:
  Status Send(::worker::v1::AuditSync record);
  std::string CurrentStage() const;
  Time Now() const;

  TaskToolAuditOptions options_;
  std::shared_ptr<util::logging::Logger> log_;
  std::atomic<int32_t> seq_{0};
  evidence::ProgramEvidenceTracker tracker_;
};

}  // namespace korvanth::worker::taskreview

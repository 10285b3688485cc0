/*
 * Turns session messages into numbered history entries and passes them to the outbound sender as
 * one protobuf message per call. Appending does the real work: it numbers, converts and sends
 * under the writer's mutex. Replacing resets the counter and then appends, while forking builds a
 * separate writer with its own counter and mutex but the same task, run, stage control and sender.
 */
#include "worker/runs/history_writer.h"

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/logging/logger.h"
#include "worker/v1/worker.pb.h"

namespace korvanth::worker::runs {

GrpcMessageWriter::GrpcMessageWriter(std::string task_id, std::string run_id,
                                     std::shared_ptr<pipeline::StageControl> control,
                                     OutboundSender send)
    : task_id_(std::move(task_id)),
      run_id_(std::move(run_id)),
      control_(std::move(control)),
      send_(std::move(send)) {}

std::string HistoryExtra(const core::types::Message& message) {
  // The ordered object keeps insertion order, so the text runs reasoning, tool_calls, tool_result,
  // whichever are present.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  if (!message.reasoning.empty()) extra["reasoning"] = message.reasoning;
  if (!message.tool_calls.empty()) {
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const auto& call : message.tool_calls) calls.push_back(core::types::ToJSON(call));
    extra["tool_calls"] = std::move(calls);
  }
  if (message.tool_result) extra["tool_result"] = core::types::ToJSON(*message.tool_result);
  return extra.empty() ? std::string() : util::EncodeJSON(extra);
}

Status GrpcMessageWriter::AppendMessages(std::string_view,
                                         std::span<const core::types::Message> messages) {
  // Held until the send returns, so the sender must not call back into this writer: the mutex is
  // not recursive.
  std::lock_guard lock(mu_);
  ::worker::v1::WorkerMessage out;
  ::worker::v1::HistorySync& sync = *out.mutable_history_sync();
  sync.set_task_id(task_id_);
  sync.set_run_id(run_id_);
  for (const core::types::Message& m : messages) {
    ::worker::v1::HistoryEntry& entry = *sync.add_entries();
    // Three messages on a new writer get 1, 2 and 3, and the next batch starts at 4. A failed send
    // does not give its numbers back.
    entry.set_seq(++seq_);
    entry.set_role(m.role);
    entry.set_content(m.content);
    entry.set_extra(HistoryExtra(m));
    entry.set_timestamp_ms(m.time.UnixMilli());
  }
  // Read once per call, so a batch carries a single stage name even if the stage changes
  // meanwhile.
  if (control_) sync.set_stage_name(control_->CurrentStage());
  // Counted before the send, because sync refers into out, which is moved away there.
  const int entries = sync.entries_size();
  if (!send_) return {};
  Status sent = send_(std::move(out));
  if (!sent) {
    static const auto log = util::logging::New("worker");
    log->Errorw("failed to send history sync", "component", "worker", "run_id", run_id_, "entries",
                entries, "error", sent.error().message());
  }
  return sent;
}

Status GrpcMessageWriter::ReplaceMessages(std::string_view session_id,
                                          std::span<const core::types::Message> messages) {
  {
    // The inner scope releases the mutex before AppendMessages locks it again; holding it across
    // that call would deadlock.
    std::lock_guard lock(mu_);
    seq_ = 0;
  }
  return AppendMessages(session_id, messages);
}

std::shared_ptr<core::session::MessageWriter> GrpcMessageWriter::Fork(std::string_view,
                                                                      std::string_view) {
  return std::make_shared<GrpcMessageWriter>(task_id_, run_id_, control_, send_);
}

}  // namespace korvanth::worker::runs

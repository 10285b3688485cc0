// The message writer of a platform task's session: every batch of messages
// the session appends (or the whole history it rewrites) goes to the
// platform as one HistorySync, numbered per writer from 1 so the platform
// can show the conversation while the task runs. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/session/message_writer.h"
#include "pipeline/control.h"
#include "worker/runs/outbound.h"

namespace korvanth::worker::runs {

class GrpcMessageWriter final : public core::session::MessageWriter {
 public:
  // `control`, when given, names the stage each batch is sent in.
  GrpcMessageWriter(std::string task_id, std::string run_id,
                    std::shared_ptr<pipeline::StageControl> control, OutboundSender send);

  // Numbers the messages (one block per call, under the writer's lock, the
  // send included, so entries leave in number order) and sends them; a call
  // with no message still sends an empty batch. A send error is logged
  // ("failed to send history sync") and returned.
  Status AppendMessages(std::string_view session_id,
                        std::span<const core::types::Message> messages) override;
  // Restarts the numbering at 1 and sends the new history.
  Status ReplaceMessages(std::string_view session_id,
                         std::span<const core::types::Message> messages) override;
  // A writer for the same task numbering its own entries from 1.
  std::shared_ptr<core::session::MessageWriter> Fork(std::string_view parent_id,
                                                     std::string_view child_id) override;

 private:
  std::string task_id_;
  std::string run_id_;
  std::shared_ptr<pipeline::StageControl> control_;
  OutboundSender send_;
  std::mutex mu_;
  int32_t seq_ = 0;
};

// The `extra` text of an entry: compact JSON of the message's reasoning,
// tool calls and tool result (each only when present), or "" when none is.
std::string HistoryExtra(const core::types::Message& message);

}  // namespace korvanth::worker::runs

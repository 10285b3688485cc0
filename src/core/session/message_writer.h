// The persistence sink of a session's history.
//
// A session calls its writer after every change of its history, outside the
// session's lock, so a writer may call back into the session. Implemented by
// the file session store and by the worker's writer that mirrors history to
// the platform.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "core/types/message.h"
#include "util/error.h"

namespace korvanth::core::session {

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;

  // Persists messages just appended to the session's history, in order. Called
  // once per append with at least one message. The session keeps the messages
  // in memory whatever this returns; a failure is logged as a warning.
  virtual Status AppendMessages(std::string_view session_id,
                                std::span<const types::Message> messages) = 0;

  // The writer for a session forked from `parent_id` as `child_id`; null for
  // none. Called while the parent session's lock is held: it must not call
  // back into the parent session.
  virtual std::shared_ptr<MessageWriter> Fork(std::string_view parent_id,
                                              std::string_view child_id) = 0;

  // Persists a history that replaced the whole previous one. Its error is
  // returned to whoever replaced the history, which stays replaced in memory.
  virtual Status ReplaceMessages(std::string_view session_id,
                                 std::span<const types::Message> messages) = 0;
};

}  // namespace korvanth::core::session

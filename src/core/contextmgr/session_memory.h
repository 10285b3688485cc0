// Session memory: a structured, model-written digest of a session, kept up to
// date in the background and used to compact the history without a model
// call. Root sessions also keep it in their session store, so a later process
// resumes with it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/providers/client.h"
#include "core/session/memory_record.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::contextmgr {

// The record and its store are the session layer's, so that stores need not
// link the context manager.
using session::SessionMemoryRecord;
using session::SessionMemoryStore;
using session::TextList;

// True when the message's time stamp is set and strictly after `t`.
bool IsNewerThan(const types::Message& message, const Time& t);

// The prompt asking the model to update `existing` (when given and not zero)
// with the new messages.
std::string SessionMemoryPrompt(std::span<const types::Message> new_messages,
                                const std::optional<SessionMemoryRecord>& existing);

// One line per message text, tool call and tool result, numbered by position
// among the given messages.
std::string FormatHistoryForSessionMemory(std::span<const types::Message> messages);

// The time of the last message that has one; the current time when none has.
Time LastMessageTime(std::span<const types::Message> messages);

// Asks `client` for a record covering the messages newer than `sync_after`,
// merged into `existing`. Returns nullopt for no messages, for a model error
// or an all-empty answer; `existing` as it is when no message is newer. The
// record's times are set from the messages, whatever the model wrote.
std::optional<SessionMemoryRecord> GenerateSessionMemoryRecord(
    const Context& ctx, providers::Client& client, std::span<const types::Message> messages,
    const std::optional<SessionMemoryRecord>& existing, const Time& sync_after);

}  // namespace korvanth::core::contextmgr

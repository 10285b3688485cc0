// Running the tool calls of one agent turn.
//
// The calls of a turn first get unique identifiers (CanonicalizeToolCalls)
// and the per-reply bounds (LimitReplyToolCalls), then run a bounded number
// at a time, each on a call thread with its handler on one more thread
// (DoToolCalls). Every call ends in a tool-result text for the
// model, whatever happens: a missing tool, bad arguments, a failing handler
// and cancellation are all explained in that text, never returned as errors.
// The results reach the session in call order, each as soon as every earlier
// call has ended, and then the "after_tool" hooks run.
//
// A handler still running when its call's context ends is cut off: the call
// reports "tool execution interrupted before completion: ..." at once, while
// the handler runs on with shared ownership of everything it uses (session,
// tool, arguments) and its outcome is dropped. Its thread goes to a
// util::ThreadGroup that joins it later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/api.h"
#include "core/providers/delta.h"
#include "core/session/session.h"
#include "core/tools/tool.h"
#include "core/types/message.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"

namespace korvanth::core::agents {

// One call as the executor sees it.
struct ToolUse {
  std::string gen_id{};  // the call's identifier; empty until known
  std::string name{};
  std::string arguments{};  // JSON text

  // gen_id when set; else "call-<name>-<FNV-1a 64 of name then arguments, in
  // decimal>", stored into gen_id. Equal names and arguments give equal ids.
  const std::string& ID();
};

// A copy of the calls in order, where an empty identifier becomes the ID of a
// ToolUse of the call's name and arguments, and the n-th call (n >= 2) with
// the same base identifier x gets "x-n". Names, arguments and error texts are
// kept. Running it again on its own output changes nothing.
std::vector<providers::ToolCall> CanonicalizeToolCalls(
    const std::vector<providers::ToolCall>& calls);

// Bounds on one reply's tool calls. A model's reply is outside input: a
// reply of thousands of calls, or of arguments of many megabytes, must not
// exhaust the process's threads or memory, nor fill its log.
//
// The calls of a reply run at most this many at a time; the rest wait for a
// free slot in call order.
inline constexpr size_t kMaxConcurrentToolCalls = 16;
// A reply's calls past this many are not run; each gets an error result.
inline constexpr size_t kMaxToolCallsPerReply = 256;
// The arguments of the calls that run add up to at most this many bytes; a
// call whose arguments would pass it is not run and gets an error result.
inline constexpr size_t kMaxToolArgumentBytesPerReply = 4 * 1024 * 1024;
// The "using tool" log record shows at most this many bytes of arguments.
inline constexpr size_t kMaxLoggedArgumentBytes = 1024;

// The calls with the per-reply bounds applied, in the same order: a call
// past kMaxToolCallsPerReply, or whose arguments would bring the reply's
// total past kMaxToolArgumentBytesPerReply, keeps its identifier and name but
// gets "{}" as arguments and, as its error text, the reason it was not run
// (so the stored history does not hold the refused bytes, and the model
// reads why). A call that already carries an error text is left alone and
// its arguments do not count.
std::vector<providers::ToolCall> LimitReplyToolCalls(std::vector<providers::ToolCall> calls);

// The arguments as the "using tool" record logs them: at most
// kMaxLoggedArgumentBytes bytes (never half a character), then
// "...[truncated, <n> bytes]" when they were longer.
std::string LoggedToolArguments(std::string_view arguments);

// What the model gathered in the turn besides its text and calls.
struct TurnReasoning {
  std::string reasoning{};
  std::string signature{};
  std::string redacted_thinking{};
};

// What a handler thread reports.
struct ToolCallOutcome {
  std::string msg{};  // the tool-result text
  bool success = false;
  std::optional<Error> err{};
};

// One batch of calls and everything it works with, owned, so that a handler
// cut off by cancellation may hold on to any of it after the batch. The
// thread group alone is the caller's: it receives those handlers and must
// outlive the batch.
struct ToolBatch {
  std::shared_ptr<session::Session> session{};
  ToolList tools{};                              // the merged tools of the turn
  Metadata metadata{};                           // the request's tags; may be empty
  TurnReasoning reasoning{};                     // of the whole turn
  std::shared_ptr<util::logging::Logger> log{};  // the agent's "react" logger
  util::ThreadGroup& stray;                      // receives cut-off handler threads

  // Runs the calls, kMaxConcurrentToolCalls at a time in call order (those
  // that will not run, a missing tool or a refused call, are answered
  // first), appends their tool messages to the session in call order (once
  // `ctx` has ended, all that remain in one append), then runs the
  // "after_tool" hooks with every call and its two messages (a failing hook
  // is only logged). Once `ctx` has ended, a call that has not started yet
  // is not started: it reports the interrupted text at once. Returns when
  // every call has ended. Never fails.
  void DoToolCalls(const Context& ctx, const std::vector<providers::ToolCall>& calls) const;

  // Runs one call and returns its two messages: the assistant message with
  // only this call (never appended to the session) and the tool message.
  std::pair<types::Message, types::Message> TryToolCall(const Context& ctx,
                                                        const providers::ToolCall& call) const;
};

// The outcome on the queue with true, waiting for it until `ctx` ends; then
// one already queued with true, or an empty outcome with false.
std::pair<ToolCallOutcome, bool> WaitForToolCallOutcome(const Context& ctx,
                                                        Channel<ToolCallOutcome>& outcomes);

// Runs the tool's handler for the call and turns its result into the text
// the model reads (the result's JSON, bounded by TruncateToolResult). An
// error outcome carries the handler's error, or the argument or encoding
// failure; a missing required argument is an error result, not an error.
ToolCallOutcome ToolCall(const Context& ctx, const std::shared_ptr<session::Session>& session,
                         ToolUse use, const tools::Tool& tool);

// The text when it fits the limit, else its first `limit` characters and
// "\n[Tool output truncated: showing <limit> of <count> chars]". The limit is
// 30000 characters, or, when the session's prompt budget knows the context
// window, 4000 for a room (window minus the session's tokens) of at most
// 20000 and 2 * (room - 20000) above that; never more than 50000.
std::string TruncateToolResult(session::Session& session, std::string_view text);

// A group of tool names for RecordToolsSnapshot.
struct ToolGroup {
  std::string name{};
  std::vector<std::string> names{};
};

// Records a span of the given name, started and ended at once, with the
// session's identifiers and per group "tools.<name>_count" and
// "tools.<name>_names".
void RecordToolsSnapshot(const Context& ctx, std::string_view span_name,
                         const session::Session& session, const std::vector<ToolGroup>& groups);

}  // namespace korvanth::core::agents

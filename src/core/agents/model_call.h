// One turn of the agent loop: one model call with its hooks, the streamed
// answer passed on to the caller, the assistant message and the turn's tool
// calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/agents/api.h"
#include "core/agents/tool_calls.h"
#include "core/providers/client.h"
#include "core/providers/request.h"
#include "core/session/session.h"
#include "util/context.h"
#include "util/error.h"
#include "util/logging/logger.h"
#include "util/thread_group.h"
#include "util/time.h"

namespace korvanth::core::agents {

// Appended to the request (never to the session) when the budget is 0.
inline constexpr std::string_view kBudgetExhaustedNote =
    "Your execution budget is exhausted. This is your final response. Please provide a "
    "comprehensive summary including: 1) Task objective, 2) Progress made, 3) Key findings, 4) "
    "Remaining issues. After this response, the session will end. From now on, every character "
    "you output will become part of the final report:";
// Appended to the session (role "agent") after an answer whose text holds
// "<tool_use", so the model calls the tool properly in the next turn.
inline constexpr std::string_view kToolFormatNote =
    "The tool is used in an incorrect format; please try using the tool again.\n";
// Sent and recorded when the model answered nothing at all.
inline constexpr std::string_view kEmptyAnswerApology =
    "抱歉，模型未能生成有效回复，请重试或简化您的问题。";

// The "message_phase" of an assistant message whose answer its caller cut
// short (beside "progress" and "final").
inline constexpr std::string_view kMessagePhaseInterrupted = "interrupted";
// Ends the text of such a message, so that it says so wherever it is read
// again (the phase is not stored), the model's next request included.
inline constexpr std::string_view kInterruptedAnswerNote = "[interrupted before completion]";

// Ends the text of an answer whose stream failed after part of it had been
// shown, as kInterruptedAnswerNote does for one the caller cut short.
inline constexpr std::string_view kFailedAnswerNote = "[cut off by an error before completion]";
// Told to the caller after, and kept at the end of, an answer that the API
// ended for a reason of its own: the output-token limit, or a refusal.
inline constexpr std::string_view kOutputLimitNote =
    "[answer cut off: the model reached its output limit ({})]";
inline constexpr std::string_view kRefusalNote = "[the model refused to go on ({})]";

// The idle limit a zero StreamIdleTimeout stands for.
inline constexpr Duration kDefaultStreamIdleTimeout = std::chrono::seconds(180);
// How often a model call that is still waiting says so in the log.
inline constexpr Duration kProgressInterval = std::chrono::seconds(60);

// The turns of one chat and everything they work with, owned, so that no
// turn reaches into its caller. The thread group alone is the agent's: it
// receives tool handlers cut off by cancellation, which outlive the turn on
// purpose, and must outlive the chat.
struct Turn {
  std::shared_ptr<providers::Client> llm{};
  std::string system_prompt{};
  Duration stream_idle_timeout{};                // 0: kDefaultStreamIdleTimeout
  std::shared_ptr<util::logging::Logger> log{};  // the agent's "react" logger
  std::shared_ptr<session::Session> session{};
  std::shared_ptr<ResponseQueues> response{};  // the caller's answer
  ToolList tools{};                            // the merged tools of the loop
  Metadata metadata{};                         // the request's tags; may be empty
  util::ThreadGroup& stray;                    // receives cut-off tool handler threads
  // Whether the text handed to the caller so far ends inside a line; only
  // the loop's thread touches it.
  mutable bool line_open = false;

  // Runs one turn with the given budget (turn limit minus loop count).
  // Returns whether the loop should run another turn, or the turn's error: a
  // hook's, the provider's, the context's, or a stream idle time-out
  // (IsStreamIdleTimeout). A turn that fails appends nothing to the session,
  // except one cut short by its context: the text it had streamed is kept as
  // an assistant message ending in kInterruptedAnswerNote, whose
  // "message_phase" is "interrupted"; and one whose stream failed after some
  // text, other than by a context overflow (which the loop cures and
  // retries): that text is kept ending in kFailedAnswerNote. An answer the
  // API cut (output limit, refusal) is followed by its note, told to the
  // caller and kept at the end of its text. A call's
  // text that follows text of an earlier call not ending a line reaches the
  // caller behind a line feed.
  Result<bool> DoAct(const Context& ctx, int64_t budget) const;
};

// The request of one turn: the system prompt (none when empty), the
// session's history and the tools as definitions in list order (a later tool
// with a name already listed is dropped).
providers::Request NewLLMRequest(std::string_view system_prompt, const session::Session& session,
                                 const ToolList& tools);

}  // namespace korvanth::core::agents

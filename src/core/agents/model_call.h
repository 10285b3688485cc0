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
#include "core/logger/logger.h"
#include "core/providers/client.h"
#include "core/providers/request.h"
#include "core/session/session.h"
#include "util/context.h"
#include "util/error.h"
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

// The idle limit a zero StreamIdleTimeout stands for.
inline constexpr Duration kDefaultStreamIdleTimeout = std::chrono::seconds(180);
// How often a model call that is still waiting says so in the log.
inline constexpr Duration kProgressInterval = std::chrono::seconds(60);

// What one model call works with. The pointers must outlive the call.
struct ModelCallEnv {
  providers::Client* llm = nullptr;
  std::string_view system_prompt{};
  Duration stream_idle_timeout{};  // 0: kDefaultStreamIdleTimeout
  logger::Logger* log = nullptr;   // the agent's "react" logger
  std::shared_ptr<session::Session> session{};
  ResponseQueues* response = nullptr;  // the caller's answer
  const ToolList* tools = nullptr;     // the merged tools of the loop
  const Metadata* metadata = nullptr;  // the request's tags; may be empty
  util::ThreadGroup* stray = nullptr;  // receives cut-off tool handler threads
};

// The request of one turn: the system prompt (none when empty), the
// session's history and the tools as definitions in list order (a later tool
// with a name already listed is dropped).
providers::Request NewLLMRequest(std::string_view system_prompt, const session::Session& session,
                                 const ToolList& tools);

// Runs one turn with the given budget (turn limit minus loop count). Returns
// whether the loop should run another turn, or the turn's error: a hook's,
// the provider's, the context's, or a stream idle time-out
// (IsStreamIdleTimeout). A turn that fails appends nothing to the session.
Result<bool> DoAct(const Context& ctx, const ModelCallEnv& env, int64_t budget);

}  // namespace korvanth::core::agents

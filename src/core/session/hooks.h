// Session hooks: objects that take part in every agent turn at up to five
// hook points, and the records the hooks receive.
//
// A hook derives from Hook and from the interface of every point it serves;
// the session calls it at exactly those points (Session::RunBeforeAgent and
// its siblings), in registration order:
//
//   class Planner : public BeforeAgentHook, public BeforeModelHook { ... };
//   session->RegisterHook(std::make_shared<Planner>());
//
// Every interface derives virtually from Hook, so one object may offer
// several of them and still be registered once. Hooks run on the agent
// loop's thread, outside the session's lock: they may call back into the
// session. An error returned by a hook stops the run of that point and goes
// unchanged to the caller of Session::RunBeforeAgent (or its sibling).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/providers/delta.h"
#include "core/providers/request.h"
#include "core/tools/tool.h"
#include "core/types/message.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::session {

class Session;

// What a "before_agent" hook sees of an agent request. Implemented by the
// agent's own request.
class AgentRequest {
 public:
  virtual ~AgentRequest() = default;
  // Adds tools to the request.
  virtual void AppendTools(std::vector<std::shared_ptr<const tools::Tool>> tools) = 0;
  virtual std::vector<std::shared_ptr<const tools::Tool>> GetTools() const = 0;
  virtual std::string GetUserMessage() const = 0;
  virtual void SetUserMessage(std::string text) = 0;
};

// Statistics of one model call, for the "after_model_call" hooks.
struct ModelCallStats {
  std::string model{};  // empty when the client does not tell it
  providers::Tokens tokens{};
  Time start_at{};
  int64_t duration_ms = 0;
  std::string err{};        // error text; empty on success
  std::string content{};    // the collected answer text
  std::string reasoning{};  // the collected reasoning text
  std::vector<providers::ToolCall> tool_calls{};
  std::string raw_request{};  // the captured request body
};

// One tool call that ran, with the history messages it produced.
struct ToolExecution {
  providers::ToolCall call{};
  std::vector<types::Message> messages{};
};

// The argument of an "after_tool" hook.
struct ToolPayload {
  std::vector<ToolExecution> executions{};
};

// The base of every hook. A hook offering none of the interfaces below is
// kept but never called.
class Hook {
 public:
  virtual ~Hook() = default;
};

// "before_agent": before the user's message enters the session.
class BeforeAgentHook : public virtual Hook {
 public:
  virtual Status BeforeAgent(const Context& ctx, Session& session, AgentRequest* request) = 0;
};

// "before_model": before each model call; may change the request.
class BeforeModelHook : public virtual Hook {
 public:
  virtual Status BeforeModel(const Context& ctx, Session& session, providers::Request& request) = 0;
};

// "after_model": after each model call; may change what the turn does next.
// `apply` may be null.
class AfterModelHook : public virtual Hook {
 public:
  virtual Status AfterModel(const Context& ctx, Session& session, providers::Request& request,
                            providers::Apply* apply) = 0;
};

// "after_model_call": after each model call, with its statistics.
class AfterModelCallHook : public virtual Hook {
 public:
  virtual Status AfterModelCall(const Context& ctx, Session& session, providers::Request& request,
                                const ModelCallStats& stats) = 0;
};

// "after_tool": after the tool calls of a turn have run and their results are
// in the history.
class AfterToolHook : public virtual Hook {
 public:
  virtual Status AfterTool(const Context& ctx, Session& session, const ToolPayload& payload) = 0;
};

}  // namespace korvanth::core::session

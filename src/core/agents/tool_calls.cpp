#include "core/agents/tool_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include "core/providers/common/arguments.h"
#include "core/tracing/tracing.h"
#include "core/types/event.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/scope.h"
#include "util/text.h"

namespace korvanth::core::agents {

namespace {

// Made at process start, before the process log is installed, so that its
// records keep going to the standard output.
const std::shared_ptr<util::logging::Logger> kToolsLog = util::logging::New("tools");

constexpr int64_t kDefaultResultLimit = 30000;
constexpr int64_t kSmallRoomLimit = 4000;
constexpr int64_t kSmallRoom = 20000;
constexpr int64_t kMaxResultLimit = 50000;
constexpr size_t kMaxShownArgumentBytes = 80;

// The arguments as an error message shows them: at most 80 bytes (never half
// a character), then "..." when they were longer.
std::string TruncateToolArgs(std::string_view arguments) {
  if (arguments.size() <= kMaxShownArgumentBytes) return std::string(arguments);
  return std::string(TruncateBytesUTF8(arguments, kMaxShownArgumentBytes)) + "...";
}

std::shared_ptr<const tools::Tool> GetToolByName(const ToolList& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (tool && tool->name == name) return tool;
  }
  return nullptr;
}

std::vector<tracing::Attribute> SessionAttributes(const session::Session& session) {
  return {tracing::String("session.id", session.ID()),
          tracing::String("session.root_id", session.RootID())};
}

// Runs the handler, turning an exception that escapes it into an error: a
// tool written against a throwing library must not end the process.
Result<tools::ToolResult> RunHandler(const Context& ctx, const tools::Tool& tool,
                                     const tools::Request& request) {
  if (!tool.handler) return Fail(Errorf("tool {} has no handler", tool.name));
  try {
    return tool.handler(ctx, request);
  } catch (const std::exception& e) {
    return Fail(Errorf("tool {} handler failed: {}", tool.name, e.what()));
  } catch (...) {
    return Fail(Errorf("tool {} handler failed", tool.name));
  }
}

// One call's report to the collector.
struct ToolExecutionResult {
  size_t index = 0;
  providers::ToolCall call{};
  std::vector<types::Message> messages{};
};

}  // namespace

const std::string& ToolUse::ID() {
  if (!gen_id.empty()) return gen_id;
  Fnv1a64Hasher hasher;
  hasher.Write(name);
  hasher.Write(arguments);
  gen_id = fmt::format("call-{}-{}", name, hasher.Sum());
  return gen_id;
}

std::vector<providers::ToolCall> CanonicalizeToolCalls(
    const std::vector<providers::ToolCall>& calls) {
  std::map<std::string, int> counts;
  // Every identifier handed out so far: a call whose own identifier equals
  // one made with a suffix is numbered too, so a turn never holds the same
  // identifier twice (the model's API rejects such a history).
  std::set<std::string> used;
  std::vector<providers::ToolCall> out;
  out.reserve(calls.size());
  for (const providers::ToolCall& call : calls) {
    std::string base = call.id;
    if (base.empty()) base = ToolUse{.name = call.name, .arguments = call.arguments}.ID();
    int& count = counts[base];
    std::string id = ++count == 1 ? base : fmt::format("{}-{}", base, count);
    while (used.contains(id)) id = fmt::format("{}-{}", base, ++count);
    used.insert(id);
    providers::ToolCall copy = call;
    copy.id = std::move(id);
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<providers::ToolCall> LimitReplyToolCalls(std::vector<providers::ToolCall> calls) {
  size_t argument_bytes = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    providers::ToolCall& call = calls[i];
    if (!call.error.empty()) continue;
    std::string reason;
    if (i >= kMaxToolCallsPerReply) {
      reason = fmt::format(
          "tool call not run: one reply may make at most {} tool calls, and this reply made {}; "
          "make the remaining calls in your next reply",
          kMaxToolCallsPerReply, calls.size());
    } else if (call.arguments.size() > kMaxToolArgumentBytesPerReply - argument_bytes) {
      reason = fmt::format(
          "tool call not run: the arguments of one reply's tool calls may total at most {} bytes, "
          "and this call's {} bytes would pass that; split large content over several smaller "
          "calls or replies",
          kMaxToolArgumentBytesPerReply, call.arguments.size());
    } else {
      argument_bytes += call.arguments.size();
      continue;
    }
    call.arguments = "{}";
    call.error = std::move(reason);
  }
  return calls;
}

std::string LoggedToolArguments(std::string_view arguments) {
  if (arguments.size() <= kMaxLoggedArgumentBytes) return std::string(arguments);
  return fmt::format("{}...[truncated, {} bytes]",
                     TruncateBytesUTF8(arguments, kMaxLoggedArgumentBytes), arguments.size());
}

std::string TruncateToolResult(session::Session& session, std::string_view text) {
  int64_t limit = kDefaultResultLimit;
  const int64_t window = session.EnsureContextState()->prompt_budget.context_window;
  if (window > 0) {
    const int64_t room = window - session.Tokens();
    limit = room <= kSmallRoom ? kSmallRoomLimit : 2 * (room - kSmallRoom);
  }
  limit = std::min(limit, kMaxResultLimit);
  const auto count = static_cast<int64_t>(RuneCount(text));
  if (count <= limit) return std::string(text);
  kToolsLog->Warnw("tool output truncated", "showing", limit, "total", count);
  return fmt::format("{}\n[Tool output truncated: showing {} of {} chars]",
                     TruncateRunes(text, static_cast<size_t>(limit)), limit, count);
}

ToolCallOutcome ToolCall(const Context& ctx, const std::shared_ptr<session::Session>& session,
                         ToolUse use, const tools::Tool& tool) {
  std::vector<tracing::Attribute> attributes = {tracing::String("tool.name", tool.name),
                                                tracing::TruncateAttr("tool.input", use.arguments)};
  for (auto& a : SessionAttributes(*session)) attributes.push_back(std::move(a));
  auto [handler_ctx, span] =
      tracing::Start(ctx, "tools.handler", tracing::WithAttributes(std::move(attributes)));
  std::optional<Error> err;
  ScopeExit end_span([&] {
    tracing::DeferStatus(*span, err ? &*err : nullptr);
    span->End();
  });

  tools::Request request{.session_id = session->ID()};
  std::optional<nlohmann::json> arguments = providers::common::ParseToolUseArguments(use.arguments);
  if (!arguments) {
    err = Errorf("tool {} arguments must be a JSON object, got: {}", tool.name,
                 TruncateToolArgs(use.arguments));
    return {.err = err};
  }
  request.arguments = std::move(*arguments);
  if (std::string missing = tool.ValidateRequiredArguments(request.arguments); !missing.empty()) {
    span->RecordError(Error(fmt::format("tool {} {}", tool.name, missing)));
    tools::ToolResult result =
        tools::NewToolResultError(fmt::format("tool {}: {}", tool.name, missing));
    return {.msg = EncodeJSON(tools::ToJSON(result))};
  }
  Result<tools::ToolResult> result = RunHandler(handler_ctx, tool, request);
  if (!result) {
    err = result.error();
    return {.err = err};
  }
  std::string text = TruncateToolResult(*session, EncodeJSON(tools::ToJSON(*result)));
  span->SetAttributes(
      {tracing::TruncateAttr("tool.output", text),
       tracing::Int("tool.input_tokens", static_cast<int64_t>(RuneCount(use.arguments) / 2)),
       tracing::Int("tool.result_tokens", static_cast<int64_t>(RuneCount(text) / 2))});
  return {.msg = std::move(text), .success = !result->is_error};
}

std::pair<ToolCallOutcome, bool> WaitForToolCallOutcome(const Context& ctx,
                                                        Channel<ToolCallOutcome>& outcomes) {
  auto outcome = outcomes.Recv(ctx);
  if (outcome.ok()) return {std::move(*outcome), true};
  // Recv takes a queued outcome even when the context has ended, so one that
  // arrived just before the end is never lost.
  return {ToolCallOutcome{}, false};
}

namespace {

// The text and success of a call whose tool exists and whose arguments the
// provider passed on: runs the handler on its own thread and waits for it
// until the call's context ends.
std::pair<std::string, bool> RunCall(const Context& ctx, const ToolBatch& batch,
                                     std::shared_ptr<const tools::Tool> tool,
                                     const providers::ToolCall& call, tracing::Span& span) {
  const std::string& session_id = batch.session->ID();
  auto interrupted = [&] {
    Error err = ctx.Err().value_or(Error(kCanceled));
    std::string text = fmt::format(
        "tool execution interrupted before completion: {}; retry if needed", err.message());
    span.RecordError(err);
    span.SetStatus(tracing::kStatusError, text);
    batch.log->Warnw("tool execution interrupted", "tool", call.name, "error", err, "session",
                     session_id);
    return std::pair<std::string, bool>{std::move(text), false};
  };
  // A call still waiting for its turn when the reply was cancelled is not
  // started at all: thousands of queued handlers must not run after the
  // user asked to stop.
  if (ctx.IsDone()) return interrupted();
  batch.log->Infow("using tool", "tool", call.name, "args", LoggedToolArguments(call.arguments),
                   "session", session_id);
  auto outcomes = Channel<ToolCallOutcome>::Make(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The handler owns copies of everything it touches, so it may outlive
  // this call, the batch and the turn.
  std::jthread handler(
      [ctx, session = batch.session, tool = std::move(tool), outcomes, finished,
       use = ToolUse{.gen_id = call.id, .name = call.name, .arguments = call.arguments}] {
        outcomes->TrySend(ToolCall(ctx, session, use, *tool));
        finished->store(true);
      });
  auto [outcome, taken] = WaitForToolCallOutcome(ctx, *outcomes);
  if (!taken) {
    // Its context has ended already: nothing more to cancel.
    batch.stray.Adopt(std::move(handler), nullptr, std::move(finished));
    return interrupted();
  }
  handler.join();
  if (outcome.err) {
    span.RecordError(*outcome.err);
    batch.log->Warnw("using tool failed", "tool", call.name, "error", *outcome.err, "session",
                     session_id);
    return {"using tool failed: " + outcome.err->message(), false};
  }
  span.SetStatus(tracing::kStatusOK, "");
  return {std::move(outcome.msg), outcome.success};
}

}  // namespace

std::pair<types::Message, types::Message> ToolBatch::TryToolCall(
    const Context& ctx, const providers::ToolCall& call) const {
  std::vector<tracing::Attribute> attributes = {tracing::String("tool.name", call.name),
                                                tracing::String("tool.id", call.id)};
  for (auto& a : SessionAttributes(*session)) attributes.push_back(std::move(a));
  auto [invoke_ctx, span] =
      tracing::Start(ctx, "tools.invoke", tracing::WithAttributes(std::move(attributes)));
  ScopeExit end_span([&span] { span->End(); });
  session->PublishEvent(
      types::Event{.type = types::kEventToolStart,
                   .data = {{"id", call.id}, {"tool", call.name}, {"input", call.arguments}}});

  types::Message assistant{
      .role = types::kRoleAssistant,
      .reasoning = reasoning.reasoning,
      .reasoning_signature = reasoning.signature,
      .redacted_thinking = reasoning.redacted_thinking,
      .tool_calls = {{.id = call.id, .name = call.name, .arguments = call.arguments}},
      .metadata = metadata};

  std::string text;
  bool success = false;
  std::shared_ptr<const tools::Tool> tool = GetToolByName(tools, call.name);
  if (!tool) {
    text = fmt::format("tool {} not found", call.name);
    span->SetStatus(tracing::kStatusError, text);
    log->Warnw(text, "tool", call.name, "session", session->ID());
  } else if (!call.error.empty()) {
    text = call.error;
    span->SetStatus(tracing::kStatusError, text);
    log->Warnw("try tool call error", "tool", call.name, "error", call.error, "session",
               session->ID());
  } else {
    std::tie(text, success) = RunCall(invoke_ctx, *this, std::move(tool), call, *span);
  }
  session->PublishEvent(types::Event{.type = types::kEventToolFinish,
                                     .data = {{"id", call.id},
                                              {"tool", call.name},
                                              {"success", success ? "true" : "false"},
                                              {"output", text}}});
  types::Message result{
      .role = types::kRoleTool,
      .tool_result =
          types::ToolResult{.call_id = call.id, .content = std::move(text), .success = success},
      .metadata = metadata};
  return {std::move(assistant), std::move(result)};
}

void ToolBatch::DoToolCalls(const Context& ctx,
                            const std::vector<providers::ToolCall>& calls) const {
  std::vector<tracing::Attribute> attributes = SessionAttributes(*session);
  attributes.push_back(tracing::Int("tool_count", static_cast<int64_t>(calls.size())));
  auto [batch_ctx, span] =
      tracing::Start(ctx, "tools.batch", tracing::WithAttributes(std::move(attributes)));
  ScopeExit end_span([&span] { span->End(); });

  // Room for every call, so a call thread never waits to report. Every call
  // reports exactly once, so the collector counts instead of waiting for the
  // queue to close.
  auto results = Channel<ToolExecutionResult>::Make(std::max<size_t>(calls.size(), 1));
  // A fixed set of call threads takes the calls in order, so one reply never
  // holds more than kMaxConcurrentToolCalls calls (and their handlers) at
  // once, however many it makes.
  // A call that will not run (its tool is missing, or it was refused) is
  // answered first: it takes a slot only for a moment, and a reply far over
  // its bounds then leaves nothing but its running and queued calls to end
  // when it is cancelled.
  std::vector<size_t> order(calls.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_partition(order.begin(), order.end(), [&](size_t i) {
    return !calls[i].error.empty() || !GetToolByName(tools, calls[i].name);
  });
  std::atomic<size_t> next_call{0};
  const size_t workers = std::min(calls.size(), kMaxConcurrentToolCalls);
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, ctx = batch_ctx] {
      for (size_t n = next_call++; n < order.size(); n = next_call++) {
        const size_t i = order[n];
        auto [assistant, tool] = TryToolCall(ctx, calls[i]);
        results->TrySend(ToolExecutionResult{
            .index = i, .call = calls[i], .messages = {std::move(assistant), std::move(tool)}});
      }
    });
  }

  std::vector<std::optional<ToolExecutionResult>> slots(calls.size());
  std::vector<session::ToolExecution> executions;
  size_t flushed = 0;
  for (size_t received = 0; received < calls.size();) {
    auto result = results->Recv();
    if (!result.ok()) break;  // not reached: the queue is never closed
    slots[result->index] = std::move(*result);
    ++received;
    // Results that came together are stored together: each append also
    // rewrites the session's record, so a burst of results must not cost one
    // append each.
    for (auto more = results->TryRecv(); more.ok(); more = results->TryRecv()) {
      slots[more->index] = std::move(*more);
      ++received;
    }
    // Once the batch is cancelled every call ends at once; the rest are
    // stored with them in one append.
    if (batch_ctx.IsDone() && received < calls.size()) continue;
    // Everything from the first result not yet flushed on, while present,
    // in one append: results that are ready together reach the session (and
    // its writer) together.
    const size_t from = flushed;
    std::vector<types::Message> ready;
    for (; flushed < slots.size() && slots[flushed]; ++flushed) {
      for (const types::Message& m : slots[flushed]->messages) {
        if (m.role == types::kRoleTool) ready.push_back(m);
      }
    }
    if (ready.empty()) continue;
    session->AppendMessage(ready);
    // The hooks see the messages as the session stamped them.
    size_t stamped = 0;
    for (size_t j = from; j < flushed; ++j) {
      ToolExecutionResult& done = *slots[j];
      for (types::Message& m : done.messages) {
        if (m.role == types::kRoleTool) m.time = ready[stamped++].time;
      }
      executions.push_back({.call = done.call, .messages = done.messages});
    }
  }
  threads.clear();

  const session::ToolPayload payload{.executions = std::move(executions)};
  if (auto status = session->RunAfterTool(batch_ctx, payload); !status) {
    log->Errorw("failed to run after tool hooks", "error", status.error());
  }
}

void RecordToolsSnapshot(const Context& ctx, std::string_view span_name,
                         const session::Session& session, const std::vector<ToolGroup>& groups) {
  // A span that is opened only to be ended: with nobody tracing, nothing.
  if (!tracing::Enabled(ctx)) return;
  std::vector<tracing::Attribute> attributes = SessionAttributes(session);
  for (const ToolGroup& group : groups) {
    std::string joined;
    for (size_t i = 0; i < group.names.size(); ++i) {
      if (i > 0) joined += ',';
      joined += group.names[i];
    }
    attributes.push_back(
        tracing::Int("tools." + group.name + "_count", static_cast<int64_t>(group.names.size())));
    attributes.push_back(tracing::TruncateAttr("tools." + group.name + "_names", joined));
  }
  auto [unused, span] =
      tracing::Start(ctx, span_name, tracing::WithAttributes(std::move(attributes)));
  span->End();
}

}  // namespace korvanth::core::agents

// The tool-calling agent.
//
// An Agent answers one Request per Chat. Chat records the message in the
// session and returns at once; a loop thread (one the agent keeps for later
// chats once this one is over) then runs turns (one model call each,
// streaming its text into the Response, then the turn's tool calls)
// until a turn asks for no further one, the turn limit is reached, the
// context ends or an error ends it. The Response's queues are closed when
// the loop ends.
//
//   auto agent = agents::New(client, WithSystemPrompt(prompt), WithTools(tools));
//   agents::Request request;
//   request.session = session;
//   request.user_message = "align the reads in data/";
//   agents::Response response = agent->Chat(ctx, std::move(request));
//   agents::ContentResult answer = agents::ReadAllContent(ctx, response);
//
// A model stream silent for the idle limit is retried; an error saying the
// prompt is too long leads to a compaction of the history and a retry, or,
// when the compaction left the history no smaller, ends the chat with that
// error; both retries count against the turn limit. The last allowed turn
// tells the model to write its final report.
//
// Callers run one Chat at a time per session. An Agent may serve any number
// of Chats on different sessions at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/agents/api.h"
#include "core/providers/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::agents {

class Agent {
 public:
  // Cancels the tool handlers still running after their chat was cut off
  // and waits for them to end.
  virtual ~Agent() = default;
  // Starts answering the request and returns its response at once. A failing
  // "before_agent" hook puts its error on the response and leaves the queues
  // open (nothing else will come); otherwise the queues close when the loop
  // ends. Errors of the loop arrive on the response, never here.
  virtual Response Chat(const Context& ctx, Request request) = 0;
};

// How New builds an agent.
struct Option {
  // The caller's system prompt; empty selects the built-in identity text.
  std::string system_prompt{};
  // The turn limit; 0 means kDefaultMaxLoopTimes.
  int64_t max_loop_times = 0;
  // The longest silence of a model stream; 0 means 180 seconds.
  Duration stream_idle_timeout{};
  // The agent's own tools.
  ToolList tools{};
};

inline constexpr int64_t kDefaultMaxLoopTimes = 100;

using OptionFunc = std::function<void(Option&)>;
OptionFunc WithSystemPrompt(std::string prompt);
OptionFunc WithMaxLoopTimes(int64_t max_loop_times);
OptionFunc WithStreamIdleTimeout(Duration timeout);
OptionFunc WithTools(ToolList tools);

// An agent over the client (never null): the system prompt assembled from
// the built-in texts and the caller's prompt (BuildSystemPrompt), a zero
// turn limit replaced by kDefaultMaxLoopTimes, the tools, and the logger
// "react". Never fails.
std::shared_ptr<Agent> New(std::shared_ptr<providers::Client> llm, Option option);
// The same with the options applied in order to an empty Option.
std::shared_ptr<Agent> New(std::shared_ptr<providers::Client> llm,
                           const std::vector<OptionFunc>& options);
template <class... O>
requires(std::is_convertible_v<O, OptionFunc>&&...) std::shared_ptr<Agent> New(
    std::shared_ptr<providers::Client> llm, O&&... options) {
  return New(std::move(llm), std::vector<OptionFunc>{OptionFunc(std::forward<O>(options))...});
}

// True when the error's text, lower-cased, says the prompt did not fit the
// model's context ("prompt is too long", "context_length_exceeded", ...).
bool IsMaxTokensError(const Error& err);

}  // namespace korvanth::core::agents

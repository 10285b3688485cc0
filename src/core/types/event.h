// Session events, the names of the session hook points, and session
// identifiers.
//
// An Event is one notice on a session's event bus. Its `data` values are all
// texts (numbers in decimal), so that subscribers and the platform read every
// event the same way.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/error.h"
#include "util/time.h"

namespace korvanth::core::types {

// The kind of an event: one of the kEvent... names below.
using EventType = std::string;

// Data keys are given after each name; the publisher documents the values.
inline constexpr char kEventAgentStart[] = "agent.start";        // message
inline constexpr char kEventAgentFinish[] = "agent.finish";      // loop_times, elapsed
inline constexpr char kEventLoopStart[] = "loop.start";          // budget
inline constexpr char kEventModelStart[] = "model.start";        // none
inline constexpr char kEventModelFinish[] = "model.finish";      // prompt_tokens,
                                                                 // completion_tokens, tool_calls
inline constexpr char kEventModelTimeout[] = "model.timeout";    // timeout
inline constexpr char kEventToolStart[] = "tool.start";          // id, tool, input
inline constexpr char kEventToolFinish[] = "tool.finish";        // id, tool, success, output
inline constexpr char kEventCompactStart[] = "compact.start";    // trigger, history_len
inline constexpr char kEventCompactFinish[] = "compact.finish";  // method
inline constexpr char kEventCompactSkip[] = "compact.skip";      // method, reason
inline constexpr char kEventTodoUpdate[] = "todo.update";        // count, pending, in_progress,
                                                                 // completed, blocked, todo_list

// The point at which a session runs its hooks.
using SessionType = std::string;

inline constexpr char kBeforeAgent[] = "before_agent";
inline constexpr char kBeforeModel[] = "before_model";
inline constexpr char kAfterModel[] = "after_model";
inline constexpr char kAfterModelCall[] = "after_model_call";
inline constexpr char kAfterTool[] = "after_tool";

// Every hook point.
inline constexpr std::array<const char*, 5> kSessionTypes = {
    kBeforeAgent, kBeforeModel, kAfterModel, kAfterModelCall, kAfterTool};

struct Event {
  EventType type{};
  std::string session_id{};  // the session that published it
  std::string root_id{};     // the root of that session's tree
  int64_t seq = 0;           // counts from 1 per root session
  std::map<std::string, std::string> data{};
  Time time{};  // when it was published

  friend bool operator==(const Event&, const Event&) = default;
};

// {"type","session_id","root_id","seq","data" (left out when empty),"time"},
// the time in RFC 3339 with up to nine fraction digits.
nlohmann::ordered_json ToJSON(const Event& event);
// Reads an event back (keys case-insensitive, unknown keys ignored). Fails on
// a field of the wrong type; `out` may then be partly filled.
Status FromJSON(const nlohmann::json& value, Event& out);

// A new random (version 4) UUID in its 36-character lower-case form: the
// identifier of a session. Never fails.
std::string NewID();

}  // namespace korvanth::core::types

// The settings of one configured model of an OpenAI-compatible server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/time.h"

namespace korvanth::core::providers::openai {

// Held by value in the client and never changed after construction. Fields
// left at their zero values send nothing.
struct Model {
  std::string name{};  // the model identifier sent to the server ("model")
  std::optional<double> temperature{};
  std::optional<double> frequency_penalty{};
  std::optional<double> presence_penalty{};
  // The reasoning effort word, sent verbatim as "reasoning_effort", except:
  // empty and "default" send nothing, "none" asks the server to switch
  // thinking off ("thinking": {"type": "disabled"}). Compared byte for byte.
  std::string reasoning_effort{};
  // A server-specific switch that has the server return reasoning apart from
  // the answer; sent as the top-level field "reasoning_split".
  bool reasoning_split = false;
  // Sent as "strict" of every tool.
  bool strict_mode = false;
  // Requests per minute this client may start; 0 means the default of 20.
  int64_t qpm = 0;
  // An HTTP proxy for every request. Empty: the environment's settings. An
  // address that does not parse as a URL: no proxy at all.
  std::string proxy{};
  // The model's context window in tokens, as the client reports it.
  int64_t context_window = 0;
  // Accept any server certificate.
  bool insecure_skip_verify = false;
  // The bound of one call, every attempt and wait included; 0: the default
  // (common::kDefaultCallTimeout).
  Duration call_timeout{0};
};

}  // namespace korvanth::core::providers::openai

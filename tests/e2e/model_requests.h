// Reading what the executable sent to the loopback model: the texts of the
// messages in a request body, as the end-to-end tests compare them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace korvanth::e2e {

// The text of a message's content, whether a plain string or an array of
// blocks (every text and tool-result text joined).
std::string ContentText(const nlohmann::json& content);

// The last message of a request body, as text ("" when there is none).
std::string LastMessageText(const std::string& body);

}  // namespace korvanth::e2e

// Reading what the executable sent to the loopback model: the texts of the
// messages in a request body, as the end-to-end tests compare them.
#pragma once

#include <string>

namespace korvanth::e2e {

// Every message of a request body, as text, one line after each message, for
// "does it appear anywhere".
std::string AllMessagesText(const std::string& body);

// The last message of a request body, as text ("" when there is none).
std::string LastMessageText(const std::string& body);

}  // namespace korvanth::e2e

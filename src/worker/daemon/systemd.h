// The service manager's notification socket.
#pragma once

#include <string_view>

namespace korvanth::worker::daemon {

// Sends `text` ("READY=1", "STOPPING=1") as one datagram to $NOTIFY_SOCKET
// when it is set; a name starting with '@' is an abstract socket. Every
// failure is ignored.
void SdNotify(std::string_view text);

}  // namespace korvanth::worker::daemon

// The commands that drive one agent turn or one housekeeping step and end:
// `chat`, `heartbeat`, `init` and `sunrise`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sessions/manager.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// Hangs `chat`, `heartbeat`, `init` and `sunrise` on `root`.
void AddAgentCommands(CLI::App& root);

// Everything on `fd`, trimmed, when it is a pipe or a file; empty without
// reading when it is a character device (a terminal, /dev/null) or cannot
// be examined. Blocks until the writer closes a pipe.
Result<std::string> ReadPipedInput(int fd);

// The chat message: the arguments joined with line feeds, a blank line and
// the piped input when there is both, trimmed.
std::string ComposeChatMessage(const std::vector<std::string>& args, std::string_view piped);

// The first conflict among the chat flags, as the line to print, or none.
std::optional<std::string> ChatFlagConflict(std::string_view session, bool isolate, bool temporary,
                                            std::string_view project);

// 00:00 UTC of the UTC day of `now`: sessions created before it are old.
Time SunriseCutoff(const Time& now);

// Rolls the sessions created before today (UTC) into the memory notes
// through a temporary memory agent, then makes a new isolated session this
// terminal's current one. Per-session failures are printed and skipped.
Status RunSunrise(const Context& ctx, const config::Config& config,
                  const std::shared_ptr<sessions::Manager>& manager);

}  // namespace korvanth::cmd

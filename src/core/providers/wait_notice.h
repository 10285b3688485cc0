// Telling a person at a terminal why a model call is waiting.
//
// A model call may wait for a long time without a word on the screen: the
// server asks for patience (429, 529), fails for a while (502), or takes
// the request and stays silent. The command that talks to a person puts a
// notice into the call's context; the HTTP exchanges, the adapters' retries
// and the agent loop tell each wait through it, in one line. Contexts
// without one (scripts, the worker) tell nothing.
//
//   Context ctx = providers::WithWaitNotice(parent, [](std::string_view line) {
//     std::cerr << line << "\n";
//   });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/time.h"

namespace korvanth::core::providers {

using WaitNotice = std::function<void(std::string_view line)>;

// A child of `ctx` that carries the notice.
Context WithWaitNotice(const Context& ctx, WaitNotice notice);
// Tells `line` through the notice `ctx` carries; nothing without one.
void TellWait(const Context& ctx, std::string_view line);

// The line for a wait of `wait` after `said` (what the server answered, or
// how the exchange failed), before try `next` of `of` ("try 2 of 3"): when it
// will be, by the wall clock, and when the whole call gives up if `ctx` has
// a deadline.
std::string WaitLine(const Context& ctx, std::string_view said, std::string_view what, int next,
                     int of, Duration wait);

}  // namespace korvanth::core::providers

// The two dispatchers through which the bash and file tools run their work
// on a delegated executor: every dispatcher operation becomes one executor
// call ("command" or "workdir") on the running executor's Operations. They
// do not know which backend they talk to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "executor/model.h"
#include "sandbox/executor.h"
#include "util/error.h"

namespace korvanth::setup {

using executor::Operations;

// The identifier of one call: the purpose ("bash-tool", "read", ...), a "-"
// and a number unique within this process. A backend that refuses a second
// call under an identifier still in flight then never refuses two calls of
// one purpose that happen to overlap.
std::string CallID(std::string_view purpose);

// The command dispatcher over the operations; null without operations.
std::shared_ptr<sandbox::CommandDispatcher> NewExecutorCommandDispatcher(
    std::shared_ptr<Operations> operations);

// The work-directory dispatcher over the operations, anchored at the cleaned
// `root`: the directory the executor side knows as its work-directory root.
// Paths are sent relative to it; one outside it is refused before any call.
// Null without operations.
std::shared_ptr<sandbox::WorkdirDispatcher> NewExecutorWorkdirDispatcher(
    std::shared_ptr<Operations> operations, std::string_view root);

}  // namespace korvanth::setup

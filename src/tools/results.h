// The two result types the agent tools pass between the executor and the
// model, under one name each.
#pragma once

#include "core/tools/result.h"
#include "sandbox/types.h"

namespace korvanth::tools {

// What the model is shown of one tool call.
using ToolResult = core::tools::ToolResult;
// What one command run gave.
using CommandResult = sandbox::CommandResult;

}  // namespace korvanth::tools

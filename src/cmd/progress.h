// The one-line progress report of a project run: each tool call of the stage
// agent gives at most one short line, made here from its trace event. The
// caller prints the line and mirrors it into the run log.
//
// Every function is pure and safe to call from the concurrent tool threads
// that deliver trace events.
#pragma once

#include <string>
#include <string_view>

#include "setup/tool_wrappers.h"

namespace korvanth::cmd {

// The most code points a summarised text keeps before "..." is added.
inline constexpr size_t kProgressTextRunes = 120;

// The progress line of one event, or "" when the event gives none (every
// "end" event). A non-blank stage name becomes the prefix "[<stage>] ".
std::string SummarizeProjectRunToolEvent(std::string_view stage_name,
                                         const setup::ToolTraceEvent& event);

// The first line of `text`, trimmed, inner white space runs squeezed to one
// blank, cut to kProgressTextRunes code points plus "...".
std::string SummarizeProjectRunText(std::string_view text);

// "name=value, ..." over the arguments in byte order of their names, each
// value in its plain text form, then summarised; "" for no arguments.
std::string SummarizeProjectRunMap(const nlohmann::json& arguments);

// The script arguments of a pipeline_run_script call as one summarised text:
// list elements joined by blanks, a text as it is, anything else in its
// plain text form.
std::string SummarizeProjectRunArgs(const nlohmann::json& value);

// The first meaningful line of a tool's error text (see the .cpp for the
// order of the rules); "" when the text has no non-blank line.
std::string SummarizeProjectRunError(std::string_view error_text);

// True for the frame lines the bash tool wraps command output in: blank,
// "stderr:", "stdout:" (any letter case), "Command timed out." and
// "Command exited with code ... .".
bool IsGenericProjectRunErrorLine(std::string_view line);

// The whole command on one line: CR LF pairs and lone LFs written as the two
// characters "\n", tabs as "\t"; nothing trimmed or cut.
std::string SummarizeProjectRunFullCommand(std::string_view command);

}  // namespace korvanth::cmd

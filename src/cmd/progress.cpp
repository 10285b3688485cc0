/*
 * Condenses tool trace events into single progress lines for a project run.
 * SummarizeProjectRunToolEvent picks the start or the error form; a start line shows the argument
 * that matters for the tool's progress kind, or else its arguments as name=value pairs. Error
 * lines search the tool's output for its first informative line, preferring what follows a stderr
 * marker. Most pieces pass through SummarizeProjectRunText, which keeps one line and limits its
 * length, while the command appended to an error is kept in full. The functions share no state.
 */
#include "cmd/progress.h"

#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

constexpr std::string_view kPermissionCheckFailed = "permission check failed:";

// A value decoded from a tool call's JSON arguments, where every number is
// a double.
std::string PlainValueText(const nlohmann::json& value) { return util::ValueText(value, true); }

// The argument `name` when it is a text, else "".
std::string TextArgument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  // A value of another type counts as missing; get<std::string> would throw on it.
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The error text's lines, trimmed, blank ones dropped.
std::vector<std::string> MeaningfulLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound is inclusive so that the text after the last line break is handled too. For "a\n"
  // the final round starts at 2, the size, finds an empty line and drops it; start then becomes 3
  // and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = util::TrimSpace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool IsStderrMarker(std::string_view line) { return util::EqualFold(line, "stderr:"); }

std::string FirstNonGeneric(const std::vector<std::string>& lines, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (!IsGenericProjectRunErrorLine(lines[i])) return SummarizeProjectRunText(lines[i]);
  }
  return "";
}

// Only the first stderr marker counts. From "stdout:", "ok", "stderr:", "no such file" this takes
// "no such file", although "ok" comes earlier.
std::string SectionSummary(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsStderrMarker(lines[i])) return FirstNonGeneric(lines, i + 1);
  }
  return "";
}

// The tool-specific part of a start line, or "" when the tool has none or
// its argument gave nothing.
std::string StartDetail(const setup::ToolTraceEvent& event) {
  const nlohmann::json& args = event.arguments;
  switch (event.traits.progress) {
    case core::tools::Progress::kCommand:
      return SummarizeProjectRunText(TextArgument(args, "command"));
    case core::tools::Progress::kPath:
      return SummarizeProjectRunText(TextArgument(args, "path"));
    case core::tools::Progress::kScript: {
      std::string script = TextArgument(args, "script_name");
      if (script.empty()) return "";
      // A non-empty script name proves that args is an object, so it can be searched without a
      // further check.
      auto it = args.find("args");
      if (it != args.end() && !it->is_null()) {
        script += " " + SummarizeProjectRunArgs(*it);
      }
      return SummarizeProjectRunText(util::TrimSpace(script));
    }
    case core::tools::Progress::kStageResult: {
      std::string line = TextArgument(args, "status");
      std::string message = TextArgument(args, "message");
      if (!util::TrimSpace(message).empty()) line += " - " + SummarizeProjectRunText(message);
      // Trimming matters when the status is missing: " - done" becomes "- done". With the status
      // "ok" the line reads "ok - done".
      return util::TrimSpace(line);
    }
    case core::tools::Progress::kArguments:
      break;
  }
  return "";
}

// Falls back in two steps: a blank detail gives way to the list of all arguments, and without
// arguments only the prefix and the tool's name remain.
std::string StartLine(const std::string& prefix, const setup::ToolTraceEvent& event) {
  std::string detail = StartDetail(event);
  if (!util::TrimSpace(detail).empty()) return prefix + event.name + ": " + detail;
  std::string generic = SummarizeProjectRunMap(event.arguments);
  if (!generic.empty()) return prefix + event.name + ": " + generic;
  return prefix + event.name;
}

// The summary may be cut short, so for command tools the whole command follows after a bar, with
// its line breaks escaped to keep the message on one line.
std::string ErrorLine(const std::string& prefix, const setup::ToolTraceEvent& event) {
  std::string summary = SummarizeProjectRunError(event.error);
  if (summary.empty()) summary = "tool returned an error";
  std::string line = prefix + event.name + " failed: " + summary;
  if (event.traits.progress == core::tools::Progress::kCommand) {
    std::string command = TextArgument(event.arguments, "command");
    if (!util::TrimSpace(command).empty()) {
      line += " | full command: " + SummarizeProjectRunFullCommand(command);
    }
  }
  return line;
}

}  // namespace

std::string SummarizeProjectRunToolEvent(std::string_view stage_name,
                                         const setup::ToolTraceEvent& event) {
  std::string prefix;
  if (!util::TrimSpace(stage_name).empty()) prefix = "[" + std::string(stage_name) + "] ";
  if (event.kind == setup::kToolTraceStart) return StartLine(prefix, event);
  if (event.kind == setup::kToolTraceError) return ErrorLine(prefix, event);
  // Events of other kinds give no line, which the caller sees as an empty string.
  return "";
}

// Keeps the first line and reduces runs of white space to one blank: "a  b\tc\nd" gives "a b c".
// Text that starts with a line break therefore gives "".
std::string SummarizeProjectRunText(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  std::string squeezed;
  for (const std::string& word : util::Fields(first)) {
    if (!squeezed.empty()) squeezed += ' ';
    squeezed += word;
  }
  if (util::RuneCount(squeezed) <= kProgressTextRunes) return squeezed;
  // The limit counts runes, not bytes, so a multi-byte character is not split. The dots come on
  // top, making a cut text up to three runes longer than the limit.
  return util::TruncateRunes(squeezed, kProgressTextRunes) + "...";
}

std::string SummarizeProjectRunMap(const nlohmann::json& arguments) {
  if (!arguments.is_object() || arguments.empty()) return "";
  // nlohmann::json keeps object members in byte order of their keys.
  std::string joined;
  for (const auto& [name, value] : arguments.items()) {
    if (!joined.empty()) joined += ", ";
    joined += name + "=" + PlainValueText(value);
  }
  return SummarizeProjectRunText(joined);
}

// Accepts a text, a list or any other single value. List items are joined by blanks without
// quoting, so an item that itself contains a blank cannot be told from two items.
std::string SummarizeProjectRunArgs(const nlohmann::json& value) {
  if (value.is_string()) return SummarizeProjectRunText(value.get<std::string>());
  if (!value.is_array()) return SummarizeProjectRunText(PlainValueText(value));
  std::string joined;
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += PlainValueText(value[i]);
  }
  return SummarizeProjectRunText(joined);
}

std::string SummarizeProjectRunError(std::string_view error_text) {
  std::vector<std::string> lines = MeaningfulLines(error_text);
  if (lines.empty()) return "";
  std::string_view first = lines.front();
  // Tested on the first line only and before the stderr search, so a permission failure is named
  // as such whatever output follows it.
  if (first.starts_with(kPermissionCheckFailed)) {
    std::string rest = util::TrimSpace(first.substr(kPermissionCheckFailed.size()));
    if (rest.empty()) return "permission parser failed";
    return SummarizeProjectRunText("permission parser failed: " + rest);
  }
  std::string section = SectionSummary(lines);
  if (!section.empty()) return section;
  // Reached when there is no stderr marker or nothing informative after it; the search then starts
  // again from the first line.
  std::string meaningful = FirstNonGeneric(lines, 0);
  if (!meaningful.empty()) return meaningful;
  // Every line was generic, so the first is shown after all: "Command exited with code 1." alone
  // is still better than no text.
  return SummarizeProjectRunText(lines.front());
}

// Recognises lines that frame the output without explaining the failure. The markers match in any
// case, the two command sentences only as written here, final full stop included.
bool IsGenericProjectRunErrorLine(std::string_view line) {
  if (line.empty() || util::EqualFold(line, "stderr:") || util::EqualFold(line, "stdout:")) {
    return true;
  }
  if (line == "Command timed out.") return true;
  return line.starts_with("Command exited with code ") && line.ends_with(".");
}

std::string SummarizeProjectRunFullCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // A carriage return with a line feed counts as one line break, so both bytes are consumed and
    // a single \n is written. A carriage return on its own is copied unchanged.
    if (c == '\r' && i + 1 < command.size() && command[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvanth::cmd

// Small text and error helpers that several scheduler drivers share: line
// splitting, ASCII case folding for phrase tests, the standalone-line test of
// here-document markers, strict decimal parsing, the refusal of unknown
// default keys and the base text of a failed command's diagnostic. All are
// pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/jobspec.h"
#include "hpc/types.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanth::hpc {

// The pieces between separators, empty ones included; views into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);
// Split(text, '\n').
std::vector<std::string_view> SplitLines(std::string_view text);
std::string UpperASCII(std::string_view text);
// True when any phrase occurs in `text`.
bool ContainsAny(std::string_view text, std::span<const std::string_view> phrases);
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases);
// True when a line of `text` (CR LF read as LF) equals `line` byte for byte.
bool ContainsStandaloneLine(std::string_view text, std::string_view line);
// An optional "+" or "-" and one or more ASCII digits, fitting in int64;
// nothing else (no blanks).
std::optional<int64_t> ParseDecimalInt(std::string_view text);
// One or more ASCII digits, the first of them 1 to 9.
bool IsPositiveDecimal(std::string_view text);
// A memory size in megabytes (1024-based) from a positive decimal and an
// optional unit in any case: K or KB, M or MB, G or GB, T or TB, P or PB; a
// bare number is megabytes. A size below a megabyte rounds up to one, so a
// size never comes out as 0. Refused: the empty text, a blank between number
// and unit, an unknown unit, 0, and anything beyond int64 megabytes. The
// quoted value in each error is the text as it was passed in.
Result<int64_t> ParseMemorySizeMB(std::string_view text);
// {LC_ALL=C, LANG=C}, a new map on every call.
StringMap CLocaleEnv();

// "invalid_config" "unsupported <scheduler> default keys: a, b" for the keys
// of runtime.defaults outside `allowed` (compared as written, listed in byte
// order); nothing when there are none.
Status CheckDefaultKeys(const SchedulerRuntimeConfig& runtime,
                        std::initializer_list<std::string_view> allowed,
                        std::string_view scheduler);
// The trimmed value of runtime.defaults[key]; "" when absent.
std::string TrimmedDefault(const SchedulerRuntimeConfig& runtime, std::string_view key);

// The trimmed stderr, else the trimmed stdout, else "<binary> exited <code>
// (no output)".
std::string CommandDiagnostic(std::string_view logical_binary, std::string_view stdout_text,
                              std::string_view stderr_text, int64_t exit_code);
// The lower-cased stdout, a line feed and stderr: the text error phrases are
// looked for in.
std::string LowerCombinedOutput(std::string_view stdout_text, std::string_view stderr_text);

// Non-retryable SchedulerErrors of the two kinds every strict driver uses.
SchedulerError UnsupportedFeature(std::string message);
Error InvalidJobSpec(std::string message);

// The checks of a driver that maps only the portable fields of a job: the
// type, when given, is `scheduler_type`; the job passes Validate; no qos, extra
// args, native options or GPU type; an inline script never holds
// `heredoc_marker` on a line of its own. `label` names the scheduler in the
// messages ("PBS", "SGE").
Status ValidatePortableJobSpec(const HPCJobSpec& spec, std::string_view scheduler_type,
                               std::string_view label, std::string_view heredoc_marker);

}  // namespace korvanth::hpc

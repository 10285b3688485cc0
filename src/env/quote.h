// Quoting words for bash.
//
// Every command line the program generates (environment wrappers, the
// bubblewrap line, probes) is a list of words joined with single blanks, each
// word quoted only where bash would otherwise read it differently, so that
// `bash -c <line>` sees exactly the words that were meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::env {

// The word as bash source that reads back as exactly this one word:
//   - unchanged when no character needs quoting (letters, digits, "/", ".",
//     "-", ":", ",", "@", "%", "+" and printable Unicode; not a reserved word);
//   - "''" for the empty word;
//   - '...' when it needs quoting, holds no single quote and every character
//     is printable;
//   - "..." with ", $, \ and ` escaped when it also holds a single quote;
//   - $'...' with \\, \', \a \b \f \n \r \t \v, and \xHH for each byte of
//     any other non-printable character or invalid UTF-8 sequence, when any
//     character is not printable. Bytes rather than \uHHHH escapes, because
//     bash decodes \u only under a UTF-8 locale and the commands' locale is
//     not known here.
// Fails, naming the byte offset, for a word with a NUL byte (bash cannot pass
// one in an argument).
Result<std::string> Quote(std::string_view word);

// Quote, falling back for a word with a NUL byte to single quotes around the
// word with each single quote inside written as '\''. Never fails.
std::string QuoteArg(std::string_view word);

// QuoteArg of the command and of each argument, joined by single blanks.
std::string Join(std::string_view command, const std::vector<std::string>& args);

}  // namespace korvanth::env

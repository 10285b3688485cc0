// The verdict a reviewing model writes and how it is read back.
//
// A model's answer ends in three lines: "DECISION: ALLOW | BLOCK | REDIRECT"
// (one of the words), "REASON: <one line>" and "SUGGESTIONS: <comma list, or
// none>"; the text before the decision line is the explanation. The reader
// forgives markdown around the keywords, a full stop after the decision and
// singular "SUGGESTION"; when the lines cannot be read it falls back to a
// scan for one decision word on a line that names DECISION.
#pragma once

#include <string>
#include <string_view>

#include "review/rules.h"
#include "util/error.h"

namespace korvanth::review {

// The decision, reason, suggestions and explanation of the answer; source
// and time stamp are left to the caller. Errors: "empty reviewer output",
// "DECISION line not found in reviewer output".
korvanth::Result<Verdict> ParseVerdictText(std::string_view text);

// The one re-prompt a model gets after an answer that could not be read:
// the parse error and the decisions it may use (`allowed_decisions`, such
// as "ALLOW | BLOCK | REDIRECT").
std::string BuildVerdictCorrectionMessage(std::string_view parse_error,
                                          std::string_view allowed_decisions);

// Every run of characters other than ASCII letters and digits becomes one
// blank; the result is trimmed. "**Final Decision**" is "Final Decision".
std::string StripMarkdownDecorations(std::string_view s);

}  // namespace korvanth::review

// Parser for the bash dialect of the shell language.
//
// Parse reads a whole command line or script (bash rules, not strict POSIX:
// [[ ]], (( )), arrays, process substitution, $'...', here-strings, coproc,
// select, function definitions in both forms) into a syntax tree. Comments
// are discarded. Malformed input (an unclosed quote or substitution, an
// unbalanced or misplaced keyword or operator, a missing here-string or
// redirection target) is an error and never a partial tree.
//
// Where bash itself defers a check to run time, the parser decides as the
// syntax tree needs: a ${...} expansion that is not one of bash's forms is
// rejected ("bad substitution"), an arithmetic expression is only scanned
// for its expansions and its parentheses, and extended patterns like @(a|b)
// are read only inside [[ ]] (elsewhere bash rejects them too, as long as
// extglob is off when the text is parsed).
//
// Nesting deeper than 100 levels and chains (|, &&, ||) of more than 1000
// commands are rejected, so that the tree and the recursion over it stay
// bounded.
#pragma once

#include <string_view>

#include "shellcmd/syntax.h"
#include "util/error.h"

namespace korvanth::shellcmd {

// Parses text. On failure the error text is "LINE:COLUMN: message" (both
// counted from 1, the column in bytes) and no tree is returned. The tree
// owns copies of all text it holds; text need not outlive it.
Result<File> Parse(std::string_view text);

}  // namespace korvanth::shellcmd

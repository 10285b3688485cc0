// Printer for the syntax tree of parser.h.
//
// Print writes a tree back as bash text that Parse reads as the same tree:
// words exactly as they were written (quotes, escapes and expansions kept),
// one top-level statement per line (no line feed after the last one
// unless a here-document body follows), nested lists joined with "; ", and each
// here-document body after the line that holds its operator. Layout,
// comments and line continuations of the original text are not kept.
//
// DumpTree renders a tree as an indented outline of every node and field,
// for tests that compare trees and for diagnostics.
#pragma once

#include <string>

#include "shellcmd/syntax.h"

namespace korvanth::shellcmd {

// The tree as bash text. Never fails; the tree is not changed.
std::string Print(const File& file);

// A canonical outline of the tree: two trees are equal exactly when their
// outlines are.
std::string DumpTree(const File& file);

}  // namespace korvanth::shellcmd

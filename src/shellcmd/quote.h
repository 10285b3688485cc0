// Quoting words for the shell.
//
// Every command line the program generates (environment wrappers, the
// bubblewrap line, probes, scheduler commands, remote commands, words the
// rule engine writes back) is a list of words joined with single blanks, each
// word quoted by this one rule, so that the shell sees exactly the words that
// were meant. The lines reach bash, but also /bin/sh and the login shell of
// a remote host, so only forms every POSIX shell reads are written: no
// $'...' (dash reads it as a dollar sign and a quoted string). Parse reads
// each quoted word back as one word with the value it was made from.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::shellcmd {

// The word as shell source that reads back as exactly this one word, in any
// place of a command (its name, an argument) and under any locale:
//   - "''" for the empty word;
//   - unchanged when every character is printable and none is read as
//     syntax (letters, digits, printable Unicode and "/", ".", "-", ":", ",",
//     "@", "%", "+", "^", "!", "]", "}"; "#", "~" and "=" not at the start),
//     the word is not a reserved word (`if`, `{`, `!`, `time` ...) and it
//     is not shaped like an assignment (NAME=... or NAME+=..., which would
//     set a variable in place of a command name, and expand a ~ after the
//     "=" or a ":");
//   - else in single quotes, each single quote inside written as '\''.
//     Nothing is special inside single quotes, and no multi-byte encoding
//     uses the quote byte inside a character, so every other byte, control
//     characters and invalid UTF-8 included, stands for itself.
// Fails, naming the byte offset, for a word with a NUL byte: no argument of
// a program can hold one.
Result<std::string> Quote(std::string_view word);

// Quote, and for a word with a NUL byte the same single-quoted form (the
// program run then sees the word cut at the NUL). Never fails.
std::string QuoteArg(std::string_view word);

// QuoteArg of the command and of each argument, joined by single blanks.
std::string Join(std::string_view command, const std::vector<std::string>& args);
// QuoteArg of each word, joined by single blanks.
std::string JoinWords(std::span<const std::string> words);

}  // namespace korvanth::shellcmd

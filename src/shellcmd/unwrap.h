// Command wrappers: programs such as env, nohup, timeout or xargs that only
// run another program. The review rules judge the program that finally
// runs, so these functions peel wrappers off the front of one command's
// words (as ExtractWord gives them) and return the words of the real
// command, or report that the wrapper's own options cannot be read with
// certainty. Nothing here runs a process.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanth::shellcmd {

// The outcome of UnwrapCommandInvocationDetailed.
struct UnwrapResult {
  // The remaining words, the real command first; empty when a shell body is
  // returned or nothing is left.
  std::vector<std::string> words;
  // Set only by watch without -x/--exec: the command line watch hands to a
  // shell (its command words joined with single blanks).
  std::string shell_body;
  bool has_shell_body = false;
  // At least one wrapper was removed.
  bool unwrapped = false;
  // The words cannot be reviewed deterministically; reason says why.
  bool unsupported = false;
  std::string reason;
  // The NAME=value words of removed env wrappers, those inside -S strings
  // included, in order.
  std::vector<std::string> assignments;
  // An xargs whose replace string stands in the command name: the program
  // it runs comes from its input.
  bool command_from_input = false;
  // An xargs was removed: the command gets words from its input, in place
  // of xargs_replace where that is set (-I, -i, --replace), else after its
  // written words.
  bool xargs = false;
  std::string xargs_replace;
  // The directories removed env wrappers run the command in (-C, --chdir),
  // in order.
  std::vector<std::string> chdirs;
};

// Removes up to seven leading wrappers (env, exec, nice, time, nohup, watch,
// xargs, setsid, stdbuf, command, timeout, busybox; recognised by the last
// path element of the first word, ignoring letter case). An eighth wrapper
// in front of remaining words is unsupported ("nested command wrapper depth
// exceeds deterministic review limit"); so is a wrapper whose options do
// not parse (each wrapper has its own message), and xargs running a shell.
UnwrapResult UnwrapCommandInvocationDetailed(const std::vector<std::string>& words);

// The outcome of UnwrapCommandInvocation.
struct Unwrapped {
  std::vector<std::string> words;
  bool unsupported = false;
  std::string reason;
  std::vector<std::string> assignments;  // as in UnwrapResult
  bool command_from_input = false;       // as in UnwrapResult
  bool xargs = false;                    // as in UnwrapResult
  std::string xargs_replace;             // as in UnwrapResult
  std::vector<std::string> chdirs;       // as in UnwrapResult
};

// As UnwrapCommandInvocationDetailed, with a watch shell body returned as
// the three words "sh", "-c", body.
Unwrapped UnwrapCommandInvocation(const std::vector<std::string>& words);

// One function per wrapper. Each takes the words after the wrapper's name
// and returns the words of the wrapped command, or nothing when the
// options cannot be read.
std::optional<std::vector<std::string>> UnwrapEnvInvocation(std::span<const std::string> args);
std::optional<std::vector<std::string>> UnwrapExecInvocation(std::span<const std::string> args);
std::optional<std::vector<std::string>> UnwrapNiceInvocation(std::span<const std::string> args);
std::optional<std::vector<std::string>> UnwrapTimeInvocation(std::span<const std::string> args);
std::optional<std::vector<std::string>> UnwrapStdbufInvocation(std::span<const std::string> args);
std::optional<std::vector<std::string>> UnwrapTimeoutInvocation(std::span<const std::string> args);

struct WatchCommand {
  std::vector<std::string> words;
  bool exec = false;  // -x/--exec: the words run directly, not through a shell
};
std::optional<WatchCommand> UnwrapWatchInvocation(std::span<const std::string> args);

// For xargs, a present value with no words means that no command follows
// the options: xargs is then not a wrapper.
std::optional<std::vector<std::string>> UnwrapXargsInvocation(std::span<const std::string> args);

// Splits the value of env -S as GNU env does: blanks, tabs, line feeds,
// \v, \f and \r separate words outside quotes; a quote starts a word (so ""
// is an empty word); # at the start of a word begins a comment. Outside
// single quotes the escapes are \\ \' \" \# \$ \f \n \r \t \v, \_ (a
// separator, a blank inside double quotes) and \c (the string ends there;
// refused inside double quotes); inside single quotes only \\ and \'.
// Nothing on an open quote, a trailing backslash, any other escape, or a $
// outside single quotes (env fills ${NAME} in only when it runs).
std::optional<std::vector<std::string>> SplitWrapperWords(std::string_view text);

// Whether the word, reduced to its last path element and lower-cased, is
// one of the wrappers UnwrapCommandInvocationDetailed removes. Callers that
// only need the words of a command that is no wrapper can skip unwrapping.
bool IsCommandWrapper(std::string_view word);

// Whether the word, trimmed of white space, reduced to its last path
// element and lower-cased, is sh, bash, dash, ksh or zsh.
bool IsShellInterpreter(std::string_view word);

// The last element of a slash-separated path: trailing slashes are
// dropped, "" gives ".", a path of slashes gives "/".
std::string PathBase(std::string_view path);
// The same without a copy: a view into path (or of a static ".").
std::string_view PathBaseView(std::string_view path);

}  // namespace korvanth::shellcmd

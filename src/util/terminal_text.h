// Text on its way to a terminal. Whatever a model, a tool, a file or the
// platform wrote may hold sequences a terminal acts on (OSC 52 writes the
// clipboard, OSC 0 retitles the window, OSC 8 hides a link, CSI 2J clears
// the screen) or characters that make what is read differ from what is
// there (bidirectional controls, line separators, invisible characters).
// The process's own standard output and error, where they are terminals,
// pass every byte through one writer (EscapeTerminalStreams), so no output
// site has to remember to escape.
#pragma once

#include <string>
#include <string_view>

namespace korvanth::util {

// The text as a terminal is to show it: every control character other than
// line feed and tab spelled out (C0 and DEL as \x1b, C1 as \u009b), the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), the line and paragraph separators (U+2028, U+2029) and the
// characters that show nothing (U+00AD, U+180E, U+200B to U+200D, U+2060 to
// U+2064, U+FEFF, the tag characters U+E0000 to U+E007F) as \u202e or
// \U000e0041, and each byte that is not UTF-8 as \xff. What it writes is
// printable ASCII and the text's other characters, so escaping twice
// changes nothing more.
std::string EscapeTerminalText(std::string_view text);

// Text on its way to a terminal piece by piece, escaped by
// EscapeTerminalText. A character cut between two pieces is held back until
// the next one. For anything but a terminal the text passes unchanged.
class TerminalTextEscaper {
 public:
  explicit TerminalTextEscaper(bool terminal);
  // The piece as it is to be written (less a cut-off character at its end).
  std::string Feed(std::string_view piece);
  // What is still held back, escaped; call it at the end of the text.
  std::string Finish();

 private:
  bool terminal_;
  std::string pending_;
};

// Writes the whole of `text` to `fd`, escaped when `fd` is a terminal.
// Failures are dropped (the callers are loggers).
void WriteShown(int fd, std::string_view text);

// Puts the one writer in front of the standard output and error that are
// terminals: the C streams (stdout, stderr) and the C++ ones (std::cout,
// std::cerr, std::clog) write through EscapeTerminalText from here on,
// keeping their order. Streams that are pipes or files keep the bytes as
// they are. Call it once, first thing in main, before any thread starts.
void EscapeTerminalStreams();

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::EscapeTerminalStreams;
using util::EscapeTerminalText;
using util::TerminalTextEscaper;
using util::WriteShown;
}  // namespace korvanth

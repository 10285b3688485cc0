/*
 * Checks how untrusted text is made visible before it reaches a terminal, first as whole strings
 * and then as a stream whose chunks may cut a character. Ordinary text must come through
 * unchanged, while control bytes, direction and invisible characters and bytes that are not UTF-8
 * must come out as escapes.
 */
#include "util/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvanth::util {
namespace {

TEST(EscapeTerminalText, SpellsOutWhatATerminalWouldActOnOrHide) {
  using namespace std::string_literals;
  // Some literals are split because a \x escape takes in every hex digit after it: "\x9b2J" would
  // swallow the 2. The s suffix keeps the text after the embedded NUL.
  const struct {
    std::string in, want;
  } kCases[] = {
      {"plain text, tab\tand\nline", "plain text, tab\tand\nline"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      {"\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},  // OSC 52: the clipboard
      {"\x1b]0;title\x1b\\", "\\x1b]0;title\\x1b\\"},  // OSC 0: the window title
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", "\\x1b]8;;http://x\\x07link\\x1b]8;;\\x07"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},  // CSI: clear, home
      {"a\rb\bc\x7f\x01\x00z"s, "a\\x0db\\x08c\\x7f\\x01\\x00z"},
      {"\xc2\x9b"
       "2J \xc2\x9d",
       "\\u009b2J \\u009d"},  // C1 CSI and OSC
      {"\xe2\x80\xae"
       "exe.txt",
       "\\u202eexe.txt"},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f \xd8\x9c", "\\u2066x\\u2069 \\u200f \\u061c"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},  // line and paragraph separators
      {"a\xe2\x80\x8b"
       "b\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0\xef\xbb\xbf\xc2\xad",
       "a\\u200bb\\u200c\\u200d\\u2060\\ufeff\\u00ad"},  // zero-width and invisible
      {"\xf3\xa0\x81\x81", "\\U000e0041"},               // a tag character
      {"bad \xff\xc3 end", "bad \\xff\\xc3 end"},        // not UTF-8
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EscapeTerminalText(c.in), c.want) << c.in;
    // The backslash of an escape is not escaped again, so a second pass changes nothing.
    EXPECT_EQ(EscapeTerminalText(EscapeTerminalText(c.in)), c.want) << "twice: " << c.in;
  }
}

TEST(TerminalTextEscaper, HoldsACutCharacterForItsRest) {
  TerminalTextEscaper shown(true);
  // The two bytes held back here join \xae in the next call to make U+202E.
  EXPECT_EQ(shown.Feed("a\xe2\x80"), "a");
  EXPECT_EQ(shown.Feed("\xae"
                       "b\x1b"),
            "\\u202eb\\x1b");
  EXPECT_EQ(shown.Feed("\xc3"), "");
  // No more input can complete the held byte, so it comes out as invalid.
  EXPECT_EQ(shown.Finish(), "\\xc3");
  TerminalTextEscaper raw(false);
  EXPECT_EQ(raw.Feed("\x1b[2J"), "\x1b[2J");
  EXPECT_EQ(raw.Finish(), "");
}

}  // namespace
}  // namespace korvanth::util

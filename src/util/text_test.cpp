/*
 * Pins down the text helpers case by case: quoting, decoding, repair, truncation, white space and
 * case mapping. Most tests walk a table of inputs and expected results. The same hard inputs
 * return throughout, such as cut-off, overlong and surrogate sequences, because the helpers must
 * agree that each invalid byte is one rune of width 1.
 */
#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanth::util {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The case with an embedded NUL passes its length, since a string built from the bare literal
  // would end at the NUL. Raw strings show the escapes exactly as Quote must write them.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\xff", R"("\xff")"},
      {"ab\xe2\x82", R"("ab\xe2\x82")"},                     // a character cut in half
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                         // overlong "/"
      {"Grüße, 世界 😀 \uFFFD", "\"Grüße, 世界 😀 \uFFFD\""},  // printable kept
      {"\u0085", R"("\u0085")"},                             // C1 control
      {"\u00a0", R"("\u00a0")"},                             // spaces other than ' ' are escaped
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"\u200b\u2028\u2029\ufeff", R"("\u200b\u2028\u2029\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},  // format character outside the BMP
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"\ue000", R"("\ue000")"},          // private use
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  // The width tells apart three results that share kRuneError: 0 for empty text, 1 for an invalid
  // byte and 3 for a real U+FFFD. A cut-off "\xe2\x82" has width 1, not 2, so a caller steps over
  // it byte by byte.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\uFFFD", 0xFFFD, 3},                // a real replacement character has width 3
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xe2\x82", kRuneError, 1},          // cut off
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", kRuneError, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
}

TEST(UTF8, ValidityRepairAndCounting) {
  EXPECT_TRUE(ValidUTF8("Grüße 😀"));
  EXPECT_FALSE(ValidUTF8("ok\xe2\x82"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // A run of invalid bytes becomes one replacement; separate runs each get one.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe\xfd"
                        "b\x80"
                        "c"),
            "a\uFFFDb\uFFFDc");
  // An empty replacement deletes the run.
  EXPECT_EQ(ToValidUTF8("a\xffz", ""), "az");
  // Two invalid bytes side by side are one run, hence a single "?", although RuneCount would count
  // them as two.
  EXPECT_EQ(ToValidUTF8("\xe2\x82", "?"), "?");
  EXPECT_EQ(RuneCount("Grüße"), 5u);
  EXPECT_EQ(RuneCount("a\xe2\x82"
                      "b"),
            4u);  // each invalid byte is one rune
  EXPECT_EQ(RuneCount(""), 0u);
}

TEST(Truncate, RunesAndBytesNeverSplitACharacter) {
  // The limit counts code points, not bytes: these four take six bytes.
  EXPECT_EQ(TruncateRunes("Grüße, 世界", 4), "Grüß");
  EXPECT_EQ(TruncateRunes("世界", 5), "世界");
  EXPECT_EQ(TruncateRunes("abc", 0), "");

  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\u00e9", 2, "a"},  // cut inside a 2-byte character
      {"a\u20ac", 3, "a"},  // inside a 3-byte character
      {"a\u20ac", 4, "a\u20ac"},
      {"a\U0001F600", 4, "a"},  // inside a 4-byte character, 3 bytes in
      {"a\U0001F600", 2, "a"},
      {"a\U0001F600b", 5, "a\U0001F600"},
      {"\x80\x80\x80\x80", 2, "\x80\x80"},  // stray bytes are not characters
      {"ab\xe2\x82", 3, "ab\xe2"},          // already cut: nothing to keep whole
      {"\u20ac", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TruncateBytesUTF8(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
  }
}

TEST(Space, UnicodeWhiteSpace) {
  for (char32_t r :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
        U'\u2003', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    // The cast prints the code point as a number, as C++20 streams have no output operator for
    // char32_t.
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // kRuneError must not count as space, or trimming could eat invalid bytes at the ends of a text.
  for (char32_t r : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\x1c', kRuneError}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  EXPECT_EQ(TrimSpace("\u00a0\u0085 \t hello world\u2003\n"), "hello world");
  EXPECT_EQ(TrimSpace(" \u3000 "), "");
  EXPECT_EQ(TrimSpace("\xff x \xfe"), "\xff x \xfe");  // invalid bytes are not space
  EXPECT_THAT(Fields("  a b\u00a0c\u2003\u2003d\n"), ::testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields(" \t\u0085 "), ::testing::IsEmpty());
}

TEST(Case, SimpleUnicodeMapping) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  // Mapping is one code point to one, so ß stays as it is in upper case: "SS" would be two. The
  // byte length can still change, as when the two-byte ſ becomes S. The title-case ǅ differs from
  // both its lower and its upper form.
  const Case cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"ÄÖÜ äöü ß ÿ", "äöü äöü ß ÿ", "ÄÖÜ ÄÖÜ ß Ÿ"},
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ ς", "ΣΊΣΥΦΟΣ Σ"},  // simple mapping: no final-sigma rule
      {"Ĳ Ŀ Ž ſ", "ĳ ŀ ž ſ", "Ĳ Ŀ Ž S"},
      {"Привет Ёж Ѣ", "привет ёж ѣ", "ПРИВЕТ ЁЖ Ѣ"},
      {"İı", "iı", "İI"},
      {"µ", "µ", "Μ"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ᾳ", "ᾳ", "ᾼ"},
      {"ａＢ𐐀", "ａｂ𐐨", "ＡＢ𐐀"},
      {"a\xff"
       "B",
       "a\uFFFDb", "A\uFFFDB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Case, EqualFoldUsesCaseOrbits) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Folding is not the same as comparing lower-case texts. ToLower turns both "Σ" and "σ" into "σ"
  // but leaves "ς" alone, yet all three are equal here. In the other direction ToLower("İ") is
  // "i", and still the two do not fold together.
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"Straße", "STRAßE", true},
      {"σ", "ς", true},
      {"ς", "Σ", true},
      {"k", "\u212a", true},  // Kelvin sign
      {"s", "ſ", true},
      {"Ǆ", "ǅ", true},
      {"İ", "i", false},
      {"ı", "I", false},
      {"ab", "abc", false},
      {"ä", "a", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace korvanth::util

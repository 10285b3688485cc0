/*
 * Checks bash quoting in two ways: against the exact text expected for chosen words, and by
 * letting a real bash print quoted words back for a byte comparison. BashOutput runs the scripts
 * under a stated locale. Tests that send many words in one script end each with a NUL, which no
 * bash word can hold, and split the output there. The last fixture repeats the round trip under
 * legacy locales that it builds itself, and skips where localedef fails.
 */
#include "env/quote.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/procexec/procexec.h"
#include "util/context.h"

namespace korvanth::env {
namespace {

// Runs `bash -c script` under the C locale (or the given locale settings),
// so that nothing depends on the locale the tests happen to run in.
std::string BashOutput(const std::string& script, std::vector<std::string> locale = {"LC_ALL=C"}) {
  internal::procexec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"bash", "-c", script};
  locale.push_back("PATH=/usr/bin:/bin");
  cmd.env = std::move(locale);
  std::string out;
  cmd.stdout_sink = [&](std::string_view s) { out.append(s); };
  Status st = internal::procexec::Run(Context::Background(), &cmd);
  // A function that returns a value cannot use ASSERT, so a failed run is recorded here and the
  // caller still gets whatever was printed.
  EXPECT_TRUE(st.has_value()) << st.error().message() << "\n" << script;
  return out;
}

// The first special character or reserved word calls for single quotes, but one non-printable
// character moves the whole word to the $'...' form. A newline counts as special, so "a\nb" keeps
// it raw inside single quotes, while the tab in "tab\there\x7f" becomes \t because the DEL byte
// decides the form. The position matters for # and ~: "a#b" stays bare and "#a" does not.
TEST(QuoteTest, Forms) {
  const struct {
    std::string word, quoted;
  } kCases[] = {
      {"", "''"},
      {"plain/path-1.2:x,y@z%+", "plain/path-1.2:x,y@z%+"},
      {"héllo", "héllo"},
      {"a#b", "a#b"},
      {"#a", "'#a'"},
      {"a~", "a~"},
      {"~a", "'~a'"},
      {"A=1", "'A=1'"},
      {"echo hi", "'echo hi'"},
      {"a\nb", "'a\nb'"},
      {"if", "'if'"},
      {"[[", "'[['"},
      {"it's", "'it'\\''s'"},
      {"it's $HOME `x` \"q\" \\", "'it'\\''s $HOME `x` \"q\" \\'"},
      {"price \u20ac$(id)'", "'price \u20ac$(id)'\\'''"},
      {"a\x01"
       "b",
       "$'a\\x01b'"},
      {"tab\there\x7f", "$'tab\\there\\x7f'"},
      {"\a\b\f\n\r\v", "$'\\a\\b\\f\\n\\r\\v'"},
      {"q'\\\x1b", "$'q\\'\\\\\\x1b'"},
      {"\xff", "$'\\xff'"},
      {"nb\u00a0sp", "$'nb\\xc2\\xa0sp'"},
      {"é\u200b", "$'\\xc3\\xa9\\xe2\\x80\\x8b'"},
  };
  for (const auto& c : kCases) {
    Result<std::string> q = Quote(c.word);
    ASSERT_TRUE(q.has_value()) << c.word;
    EXPECT_EQ(*q, c.quoted) << c.word;
    // QuoteArg has to agree with Quote wherever Quote succeeds; its fallback is only for words
    // Quote refuses.
    EXPECT_EQ(QuoteArg(c.word), c.quoted);
  }
}

TEST(QuoteTest, NulByte) {
  // The explicit length keeps the NUL inside the word, since a plain literal would end there. The
  // expected result has 9 bytes: two outer quotes, a, NUL and b, plus four for the inner quote.
  const std::string word("a'\0b", 4);
  Result<std::string> q = Quote(word);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(),
            "cannot quote character at byte 2: shell strings cannot contain null bytes");
  EXPECT_EQ(QuoteArg(word), std::string("'a'\\''\0b'", 9));
}

TEST(QuoteTest, JoinQuotesEachWord) {
  EXPECT_EQ(Join("bwrap", {"--bind", "/a b", "/a b", "--", "bash", "-c", "echo 'x'"}),
            "bwrap --bind '/a b' '/a b' -- bash -c 'echo '\\''x'\\'''");
  EXPECT_EQ(Join("true", {}), "true");
}

TEST(QuoteTest, RoundTripsThroughBash) {
  const std::vector<std::string> kSamples = {
      "",       "x",  "a b", "it's", "$(id)", "`id`",         "\\",   "!",           "!!",
      "a\nb",   "\t", "*",   "~",    "{a,b}", "\x01\x02\x7f", "\xc3", "ü\xff\u00a0", "\U0001F600",
      "\u2028",
  };
  for (const std::string& s : kSamples) {
    // printf %s adds no newline and the output is read directly, not through a command
    // substitution that would strip trailing newlines.
    EXPECT_EQ(BashOutput("printf %s " + QuoteArg(s)), s) << QuoteArg(s);
  }
}

TEST(QuoteTest, FuzzedWordsRoundTripThroughBash) {
  // Control bytes, quotes and shell syntax, printable and non-printable
  // Unicode, and invalid UTF-8, mixed at random.
  const std::vector<std::string> kAlphabet = {
      "a",      "Z",          "0",          " ",    "\t",  "\n",    "\r",     "'",      "\"",
      "\\",     "$",          "`",          "!",    "#",   "~",     "=",      "*",      "?",
      "[",      "]",          "{",          "}",    "(",   ")",     ";",      "&",      "|",
      "<",      ">",          "%",          "-",    "/",   "\x01",  "\x07",   "\x1b",   "\x1f",
      "\x7f",   "\x80",       "\xff",       "\xc3", "é",   "中",    "\u00a0", "\u0085", "\u200b",
      "\u2028", "\U0001F600", "\U000E0001", "$'",   "\\'", "'\\''",
  };
  // The fixed seed repeats the same words on each run with one standard library; another library's
  // distributions may draw different ones.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  // The length counts alphabet pieces, not bytes. Neighbouring pieces can also form something new:
  // \xc3 followed by \x80 is one valid character.
  std::uniform_int_distribution<int> length(0, 12);
  std::vector<std::string> words;
  std::string script;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (int n = length(rng); n > 0; --n) w += kAlphabet[pick(rng)];
    // One script holds all the words, so bash starts once. The word is quoted before it is moved
    // away below.
    script += "printf '%s\\0' " + QuoteArg(w) + "\n";
    words.push_back(std::move(w));
  }
  const std::string out = BashOutput(script);
  std::vector<std::string> got;
  // Splits at each NUL, so "a\0\0b\0" gives "a", "" and "b". Text after the last NUL is dropped,
  // which then shows up as a wrong count.
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    got.push_back(out.substr(start, end - start));
  }
  // The count must be fatal, because the loop below indexes both lists.
  ASSERT_EQ(got.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(got[i], words[i]) << QuoteArg(words[i]);
}

// Legacy multi-byte locales whose characters can end in the bytes of "\\"
// or "`": a quoted word must read back the same under them too, or a word
// like "price €$(cmd)" runs cmd. Each locale is built into a temporary
// directory with localedef.
class LegacyLocaleTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    char templ[] = "/tmp/kv-locale-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    const auto [source, charmap] = GetParam();
    name_ = std::string(source) + "." + charmap;
    internal::procexec::Command cmd;
    cmd.path = "localedef";
    cmd.args = {"localedef", "-i", source, "-f", charmap, dir_ + "/" + name_};
    if (!internal::procexec::Run(Context::Background(), &cmd)) {
      GTEST_SKIP() << "localedef cannot build " << name_;
    }
  }
  // Also runs after a skip in SetUp, so the directory goes away when the locale cannot be built.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // LOCPATH makes the C library look for the locale in the temporary directory, and LC_ALL
  // overrides the other locale settings.
  std::vector<std::string> Locale() const { return {"LOCPATH=" + dir_, "LC_ALL=" + name_}; }

  std::string dir_, name_;
};

TEST_P(LegacyLocaleTest, QuotedWordsReadBackUnchanged) {
  // The locale is in effect: one two-byte character whose second byte is "\\".
  ASSERT_EQ(BashOutput("x=$'\\xac\\x5c'; printf %s ${#x}", Locale()), "1");
  // The euro sign in the first word ends in byte AC. A backslash placed before the dollar sign
  // would join it as the character AC 5C and leave the substitution active; single quotes need no
  // backslash there.
  const std::vector<std::string> kWords = {
      "price \u20ac$(touch /tmp/kv-quote-injected)'s",
      "\xac\\$(id)'",
      "\xa1`id`'",
      "\xac\\'$(id)",
      "\xa5\\\x01$(id)'",
      "\xac\\\n$HOME",
      "\x81\\",
      "\xe2\x82\xac'\xac\\'",
  };
  std::string script;
  for (const std::string& w : kWords) script += "printf '%s\\0' " + QuoteArg(w) + "\n";
  const std::string out = BashOutput(script, Locale());
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    got.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(got, kWords);
  EXPECT_FALSE(std::filesystem::exists("/tmp/kv-quote-injected"));
}

// Tests are named after the charmap alone, because a full locale name contains a dot, which test
// names do not allow.
INSTANTIATE_TEST_SUITE_P(Locales, LegacyLocaleTest,
                         ::testing::Values(std::pair{"zh_CN", "GBK"}, std::pair{"zh_TW", "BIG5"}),
                         [](const auto& info) { return std::string(info.param.second); });

}  // namespace
}  // namespace korvanth::env

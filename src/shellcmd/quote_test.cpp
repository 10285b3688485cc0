#include "shellcmd/quote.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/procexec/procexec.h"
#include "shellcmd/parser.h"
#include "shellcmd/words.h"
#include "util/context.h"

namespace korvanth::shellcmd {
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
  EXPECT_TRUE(st.has_value()) << st.error().message() << "\n" << script;
  return out;
}

std::vector<std::string> SplitAtNul(const std::string& out) {
  std::vector<std::string> got;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    got.push_back(out.substr(start, end - start));
  }
  return got;
}

TEST(QuoteTest, Forms) {
  const struct {
    std::string word, quoted;
  } kCases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"plain/path-1.2:x,y@z%+", "plain/path-1.2:x,y@z%+"},
      {"12345.host-1", "12345.host-1"},
      {"héllo", "héllo"},
      {"a#b", "a#b"},
      {"#a", "'#a'"},
      {"a~", "a~"},
      {"a~b", "a~b"},
      {"~", "'~'"},
      {"~a", "'~a'"},
      {"~/x", "'~/x'"},
      {"~root", "'~root'"},
      {"A=1", "'A=1'"},
      {"a=b/c-d.e", "'a=b/c-d.e'"},
      {"a=b!c%d+e,f:g@h^i", "'a=b!c%d+e,f:g@h^i'"},
      {"OUT=~/x", "'OUT=~/x'"},
      {"P=/a:~/b", "'P=/a:~/b'"},
      {"a+=b", "'a+=b'"},
      {"--output=~/x", "--output=~/x"},
      {"=x", "'=x'"},
      {"echo hi", "'echo hi'"},
      {"a b", "'a b'"},
      {"x*", "'x*'"},
      {"[0-9]", "'[0-9]'"},
      {"{a,b}", "'{a,b}'"},
      {"$HOME;x", "'$HOME;x'"},
      {"a\nb", "'a\nb'"},
      {"tab\there", "'tab\there'"},
      {"carriage\rreturn", "'carriage\rreturn'"},
      {"if", "'if'"},
      {"[[", "'[['"},
      {"time", "'time'"},
      {"!", "'!'"},
      {"it's", "'it'\\''s'"},
      {"echo 'a b'", "'echo '\\''a b'\\'''"},
      {"it's $HOME `x` \"q\" \\", "'it'\\''s $HOME `x` \"q\" \\'"},
      {"price \u20ac$(id)'", "'price \u20ac$(id)'\\'''"},
      {"a\x01"
       "b",
       "'a\x01"
       "b'"},
      {"tab\there\x7f", "'tab\there\x7f'"},
      {"\a\b\f\n\r\v", "'\a\b\f\n\r\v'"},
      {"q'\\\x1b", "'q'\\''\\\x1b'"},
      {"\xff", "'\xff'"},
      {"nb\u00a0sp", "'nb\u00a0sp'"},
      {"é\u200b", "'é\u200b'"},
  };
  for (const auto& c : kCases) {
    Result<std::string> q = Quote(c.word);
    ASSERT_TRUE(q.has_value()) << c.word;
    EXPECT_EQ(*q, c.quoted) << c.word;
    EXPECT_EQ(QuoteArg(c.word), c.quoted);
  }
}

TEST(QuoteTest, NulByte) {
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
  EXPECT_EQ(Join("my tool", {""}), "'my tool' ''");
  const std::vector<std::string> words = {"rm", "-rf", "it's"};
  EXPECT_EQ(JoinWords(words), "rm -rf 'it'\\''s'");
  EXPECT_EQ(JoinWords({}), "");
}

// Words that a shell would read differently in some place unless quoted.
const std::vector<std::string>& TrickyWords() {
  static const std::vector<std::string> kWords = {
      "",           "x",           "a b",
      "  ",         "it's",        "''",
      "'\\''",      "\"q\"",       "a\\b",
      "\\",         "$HOME",       "$(id)",
      "`id`",       "${x}",        "!",
      "!x",         "a!b",         "#",
      "#c",         "a#b",         "~",
      "~root",      "~/out.log",   "a~b",
      "OUT=~/x",    "P=/a:~/b",    "--output=~/x",
      "a:~/b",      "A=1",         "a+=b",
      "a=b!c%d+e",  "=x",          "=",
      "*",          "?",           "[0-9]*?",
      "{a,b}",      "{",           "}",
      "a}",         "[[",          "]]",
      "if",         "then",        "time",
      "coproc",     "function",    "(sub)",
      "<in>",       "x;y|z&w",     "%1",
      "^x",         "tab\there",   "\t",
      "line\nfeed", "\n",          "carriage\rreturn",
      "esc\x1b[0m", "del\x7f",     "\x01\x02\x1f",
      "ünïcode",    "\u00a0",      "\u200b",
      "\u2028",     "\U0001F600",  "\xff",
      "\xc3",       "\xc3(",       "\xed\xa0\x80",
      "\xe2\x82",   "ü\xff\u00a0",
  };
  return kWords;
}

// The parser reads each quoted word back as one word whose value is the
// word, both where a command name stands (reserved words, assignments, a
// lone "!") and as an argument.
TEST(QuoteTest, ParserReadsBackTheWord) {
  for (const std::string& w : TrickyWords()) {
    const std::string q = QuoteArg(w);
    Result<File> as_name = Parse(q);
    ASSERT_TRUE(as_name) << q << ": " << as_name.error().message();
    ASSERT_EQ(as_name->stmts.size(), 1u) << q;
    const Stmt& stmt = as_name->stmts[0];
    EXPECT_FALSE(stmt.negated) << q;
    EXPECT_TRUE(stmt.redirs.empty()) << q;
    ASSERT_NE(stmt.cmd, nullptr) << q;
    const auto* call = std::get_if<CallExpr>(&stmt.cmd->v);
    ASSERT_NE(call, nullptr) << q;
    EXPECT_TRUE(call->assigns.empty()) << q;
    ASSERT_EQ(call->args.size(), 1u) << q;
    WordValue v = ValueOfWord(call->args[0]);
    EXPECT_EQ(v.text, w) << q;
    EXPECT_TRUE(v.literal()) << q;

    Result<File> as_arg = Parse("echo " + q);
    ASSERT_TRUE(as_arg) << q;
    ASSERT_EQ(as_arg->stmts.size(), 1u) << q;
    const auto* echo = std::get_if<CallExpr>(&as_arg->stmts[0].cmd->v);
    ASSERT_NE(echo, nullptr) << q;
    ASSERT_EQ(echo->args.size(), 2u) << q;
    v = ValueOfWord(echo->args[1]);
    EXPECT_EQ(v.text, w) << q;
    EXPECT_TRUE(v.literal()) << q;
  }
}

// Bash reads each quoted word back as the word: as an argument, and as a
// command name, which the not-found handler reports (with every builtin but
// printf turned off and no search path, every name reaches it). Bash runs a
// name with a "/" as a path and one that starts with "%" as a job, however
// quoted: those never reach the handler.
TEST(QuoteTest, BashReadsBackTheWord) {
  std::string args_script;
  std::string names_script =
      "command_not_found_handle() { printf '%s\\0' \"$1\"; }\n"
      "for b in $(compgen -b); do case $b in printf|enable) ;; *) enable -n \"$b\";; esac; done\n"
      "PATH=/kv-quote-no-such-dir\n";
  std::vector<std::string> names;
  for (const std::string& w : TrickyWords()) {
    args_script += "printf '%s\\0' " + QuoteArg(w) + "\n";
    if (w.find('/') != std::string::npos || w.starts_with('%') || w == "printf" || w == "enable") {
      continue;
    }
    names_script += QuoteArg(w) + "\n";
    names.push_back(w);
  }
  EXPECT_EQ(SplitAtNul(BashOutput(args_script)), TrickyWords());
  EXPECT_EQ(SplitAtNul(BashOutput(names_script)), names);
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
      "\u2028", "\U0001F600", "\U000E0001", "$'",   "\\'", "'\\''", ":",      "+",      "_",
  };
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::vector<std::string> words;
  std::string script;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (int n = length(rng); n > 0; --n) w += kAlphabet[pick(rng)];
    script += "printf '%s\\0' " + QuoteArg(w) + "\n";
    words.push_back(std::move(w));
  }
  const std::vector<std::string> got = SplitAtNul(BashOutput(script));
  ASSERT_EQ(got.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(got[i], words[i]) << QuoteArg(words[i]);
}

// /bin/sh of many hosts knows only the POSIX forms; the same words must
// read back there too.
TEST(QuoteTest, PosixShellReadsBackTheWord) {
  if (!std::filesystem::exists("/bin/dash")) GTEST_SKIP() << "no /bin/dash";
  std::string script;
  for (const std::string& w : TrickyWords()) script += "printf '%s\\0' " + QuoteArg(w) + "\n";
  internal::procexec::Command cmd;
  cmd.path = "/bin/dash";
  cmd.args = {"dash", "-c", script};
  cmd.env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  std::string out;
  cmd.stdout_sink = [&](std::string_view s) { out.append(s); };
  Status st = internal::procexec::Run(Context::Background(), &cmd);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(SplitAtNul(out), TrickyWords());
}

// Legacy multi-byte locales whose characters can end in the bytes of "\\"
// or "`": a quoted word must read back the same under them too, or a word
// like "price €$(cmd)" runs cmd. Each locale is built into a temporary
// directory with localedef.
class LegacyLocaleTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
 protected:
  void SetUp() override {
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
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Locale() const { return {"LOCPATH=" + dir_, "LC_ALL=" + name_}; }

  std::string dir_, name_;
};

TEST_P(LegacyLocaleTest, QuotedWordsReadBackUnchanged) {
  // The locale is in effect: one two-byte character whose second byte is "\\".
  ASSERT_EQ(BashOutput("x=$'\\xac\\x5c'; printf %s ${#x}", Locale()), "1");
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
  EXPECT_EQ(SplitAtNul(BashOutput(script, Locale())), kWords);
  EXPECT_FALSE(std::filesystem::exists("/tmp/kv-quote-injected"));
}

INSTANTIATE_TEST_SUITE_P(Locales, LegacyLocaleTest,
                         ::testing::Values(std::pair{"zh_CN", "GBK"}, std::pair{"zh_TW", "BIG5"}),
                         [](const auto& info) { return std::string(info.param.second); });

}  // namespace
}  // namespace korvanth::shellcmd

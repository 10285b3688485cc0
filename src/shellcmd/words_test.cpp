#include "shellcmd/words.h"

#include <gtest/gtest.h>

#include <variant>

#include "shellcmd/parser.h"

namespace korvanth::shellcmd {
namespace {

// The value of each word after quote removal, and whether the text fixes it.
TEST(WordValue, QuoteRemovalAndFixedness) {
  struct Row {
    std::string word;
    std::string value;
    bool dynamic;
    bool pattern;
  };
  const std::vector<Row> rows = {
      {"/u\\sr", "/usr", false, false},
      {"'r'\"m\"", "rm", false, false},
      {"$'\\x72m'", "rm", false, false},
      {"$'\\163\\165do'", "sudo", false, false},
      {"$'a\\tb\\u00e9'", "a\tb\xC3\xA9", false, false},
      {"Proxy\\Command=id", "ProxyCommand=id", false, false},
      {"\"a\\$b\\\"c\\\\d\\x\"", "a$b\"c\\d\\x", false, false},
      {"$HOME/x", "$HOME/x", true, false},
      {"\"${HOME:?}\"", "$HOME", true, false},
      {"${PATH:0:1}", "\x03", true, false},
      {"$(printf /)", "\x03", true, false},
      {"$((1+1))", "\x03", true, false},
      {"/[a-z]*", "/[a-z]*", false, true},
      {"/{usr,etc}", "/{usr,etc}", false, true},
      {"{1..3}", "{1..3}", false, true},
      {"{}", "{}", false, false},
      {"'*'.txt", "*.txt", false, false},
      {"\\*", "*", false, false},
      {"~", "~", false, false},
      {"~/x", "~/x", false, false},
      {"~bob/x", "~bob/x", true, false},
      {"~+", "~+", true, false},
      {"~-", "~-", true, false},
  };
  for (const Row& r : rows) {
    Result<File> f = Parse("echo " + r.word);
    ASSERT_TRUE(f) << r.word;
    const auto& call = std::get<CallExpr>(f->stmts[0].cmd->v);
    ASSERT_EQ(call.args.size(), 2u) << r.word;
    WordValue v = ValueOfWord(call.args[1]);
    EXPECT_EQ(v.text, r.value) << r.word;
    EXPECT_EQ(v.dynamic, r.dynamic) << r.word;
    EXPECT_EQ(v.pattern, r.pattern) << r.word;
  }
}

}  // namespace
}  // namespace korvanth::shellcmd

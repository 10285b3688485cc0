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

// A loop variable read as the item of one round: only where its value
// stays the item, or a name left of it, and never where an empty or cut
// value could make the path begin elsewhere.
TEST(WordValue, LoopVariablesReadAsTheirItems) {
  struct Row {
    std::string word;
    LoopItem item;
    std::string value;  // when not dynamic
    bool dynamic;
    bool pattern;
  };
  const std::vector<Row> rows = {
      {"\"$f\"", {"*.fastq", true}, "*.fastq", false, true},
      {"\"results/$f.gz\"", {"*.fastq", true}, "results/*.fastq.gz", false, true},
      {"$f", {"a.txt", false}, "a.txt", false, false},
      {"$f", {"*.txt", true}, "", true, false},  // split and matched again
      {"$f", {"a b", false}, "", true, false},   // split
      {"\"${f%.vcf}.gz\"", {"*.vcf", true}, "*.gz", false, true},
      {"\"${f%%*}/etc\"", {"*.vcf", true}, "", true, false},  // may be empty: /etc
      {"\"${f%x}..\"", {"ax", false}, "", true, false},
      {"\"${f%.txt}\"", {"d/a.txt", false}, "", true, false},  // a directory may be left
      {"\"clean/${f##*/}\"", {"raw/*.csv", true}, "clean/*.csv", false, true},
      {"\"out/${f%/*}\"", {"raw/run1/*.txt", true}, "out/raw/run1", false, false},
      {"\"${f#*/}\"", {"raw/*.csv", true}, "", true, false},  // may begin with / or .
      {"\"x/${f#*/}\"", {"raw/*.csv", true}, "x/*", false, true},
      {"\"x/${f#*/}.y\"", {"raw/*.csv", true}, "", true, false},
      {"\"${!f}\"", {"a", false}, "", true, false},
      {"\"${#f}\"", {"a", false}, "", true, false},
      {"\"${f:-x}\"", {"a", false}, "", true, false},
  };
  for (const Row& r : rows) {
    Result<File> f = Parse("echo " + r.word);
    ASSERT_TRUE(f) << r.word;
    const auto& call = std::get<CallExpr>(f->stmts[0].cmd->v);
    ASSERT_EQ(call.args.size(), 2u) << r.word;
    LoopValues loops = {{"f", r.item}};
    WordValue v = ValueOfWord(call.args[1], nullptr, &loops);
    EXPECT_EQ(v.dynamic, r.dynamic) << r.word;
    if (!r.dynamic) {
      EXPECT_EQ(v.text, r.value) << r.word;
      EXPECT_EQ(v.pattern, r.pattern) << r.word;
    }
  }
}

}  // namespace
}  // namespace korvanth::shellcmd

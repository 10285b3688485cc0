/*
 * Checks the path from command text to word lists, the pattern rules and the white-space helpers,
 * mostly with tables of input and expected result. Commands are made by running real text through
 * ParseCommands, so these tests depend on the parser as well. The pattern list is tested against
 * MatchPattern as its reference, and a change to the matching rules has to show in both.
 */
#include "shellcmd/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanth::shellcmd {
namespace {

using ::testing::ElementsAreArray;

// Each command as its words joined with "|", so that empty words and
// trailing blanks stay visible.
std::vector<std::string> Flat(const std::vector<Command>& cmds) {
  std::vector<std::string> out;
  for (const Command& c : cmds) {
    std::string s;
    for (size_t i = 0; i < c.args.size(); ++i) s += (i ? "|" : "") + c.args[i];
    out.push_back(s);
  }
  return out;
}

struct CommandsCase {
  const char* text;
  std::vector<std::string> want;
};

TEST(ParseCommandsTest, ListsEverySimpleCommandInWalkOrder) {
  // A word that extracts to nothing still counts as a word: "diff <(sort a) <(sort b)" is expected
  // as "diff||", that is diff and two empty words, followed by the two sorts. Rows with an empty
  // list hold text that parses but has no simple command, such as a bare assignment.
  const std::vector<CommandsCase> cases = {
      {"cd /data && ls -la | grep x; make", {"cd|/data", "ls|-la", "grep|x", "make"}},
      {"FOO=1 BAR=2 ./run.sh --fast > out.log", {"./run.sh|--fast"}},
      {"echo \"$(rm -rf /tmp/x)\"", {"echo|", "rm|-rf|/tmp/x"}},
      {"echo $(date)", {"echo|", "date"}},
      {"export PATH=$(pwd)/bin", {"pwd"}},
      {"f() { sudo ls; }", {"sudo|ls"}},
      {"function f { sudo ls; }", {"sudo|ls"}},
      {"time -p make", {"make"}},
      {"time -v make", {"-v|make"}},
      {"echo $(rm -rf x)", {"echo|", "rm|-rf|x"}},
      {"diff <(sort a) <(sort b)", {"diff||", "sort|a", "sort|b"}},
      {"cat <<EOF\n$(whoami) `id`\nEOF\n", {"cat", "whoami", "id"}},
      {"cat <<'EOF'\n$(whoami)\nEOF\n", {"cat"}},
      {"cat >$(mktemp) <<<$(date)", {"cat", "mktemp", "date"}},
      {"(cd x; make) && { ls; }", {"cd|x", "make", "ls"}},
      {"if a; then b; elif c; then d; else e; fi", {"a", "b", "c", "d", "e"}},
      {"while read l; do echo $l; done < f", {"read|l", "echo|$l"}},
      {"until false; do :; done", {"false", ":"}},
      {"for f in $(ls); do rm $f; done", {"ls", "rm|$f"}},
      {"for ((i=$(n);i<3;i++)); do x; done", {"n", "x"}},
      {"select o in a b; do echo $o; done", {"echo|$o"}},
      {"case $(uname) in Linux) echo l;; *) echo o;; esac", {"uname", "echo|l", "echo|o"}},
      {"[[ -f $(which x) ]] && y", {"which|x", "y"}},
      {"(( $(n) > 1 ))", {"n"}},
      {"echo $(( $(n) + 1 ))", {"echo|", "n"}},
      {"declare -a a=($(ls) b)", {"ls"}},
      {"local x=`hostname`", {"hostname"}},
      {"let x=$(n)+1", {"n"}},
      {"coproc cat f", {"cat|f"}},
      {"coproc W { nc -l 80; }", {"nc|-l|80"}},
      {"a=(x $(id)) b[$(n)]=1", {"id", "n"}},
      {"echo ${x:-$(rm y)}", {"echo|$x", "rm|y"}},
      {"\"$CMD\" arg $(inner)", {"inner"}},
      {"$(which python) run.py", {"which|python"}},
      {"'rm' -rf \"a b\" \\rm a\\ b", {"rm|-rf|a b|\\rm|a\\ b"}},
      {"echo \"$HOME\"/bin ${HOME:-/root} $1 $@ $'a\\n' $\"t\"", {"echo|/bin|$HOME|$1|$@|a\\n|t"}},
      {"echo \"a ${x} b\" pre\"mid\"post", {"echo|a  b|premidpost"}},
      {"a | b |& c", {"a", "b", "c"}},
      {"! a && b || c & d", {"a", "b", "c", "d"}},
      {"A=1", {}},
      {"export A=1 B", {}},
      {"  \t\n ", {}},
      {"", {}},
      {"# just a comment", {}},
      {"echo a # rm -rf /", {"echo|a"}},
      {"ec\\\nho hi", {"echo|hi"}},
      {"a[1;echo hi]x y", {"a[1;echo hi]x|y"}},
      {"[[ $x == @(a|$(b)) ]]", {"b"}},
      {"echo `echo \\`id\\``", {"echo|", "echo|", "id"}},
  };
  for (const CommandsCase& c : cases) {
    auto got = ParseCommands(c.text);
    // Stops the test on a parse error, because the list is read right after.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    // Compares number and order as well as content, so a command reported twice or out of walk
    // order fails.
    EXPECT_THAT(Flat(*got), ElementsAreArray(c.want)) << c.text;
  }
}

TEST(ParseCommandsTest, FieldsOfOneCommand) {
  auto got = ParseCommands("FOO=1 BAR=2 ./run.sh --fast > out.log");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const Command& c = (*got)[0];
  EXPECT_EQ(c.name, "./run.sh");
  EXPECT_EQ(c.subcmd, "--fast");
  EXPECT_EQ(c.text, "./run.sh --fast");
  EXPECT_THAT(c.args, ElementsAreArray({"./run.sh", "--fast"}));

  // Element 0 is the echo, since a command comes before those inside its words. Its second word is
  // there but empty, which gives the trailing blank in text and an empty subcmd.
  got = ParseCommands("echo \"$(date)\"");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].text, "echo ");
  EXPECT_EQ((*got)[0].subcmd, "");
  got = ParseCommands("make");
  ASSERT_TRUE(got);
  // A missing second word gives the same empty subcmd as an empty one; only the size of args tells
  // them apart.
  EXPECT_EQ((*got)[0].subcmd, "");
}

// Several of these begin with a complete command, such as "ls &&" or "echo $(ls", and must still
// give an error rather than the part that was read.
TEST(ParseCommandsTest, MalformedTextIsAnErrorAndNoList) {
  for (const char* text : {"echo \"unterminated", "echo 'x", "echo $(ls", "if true; then ls",
                           "ls &&", "ls | | wc", "echo ${x", "a; fi", "( ls", "ls )",
                           "case x in a) ;;", "for x in a; do ls", "f() echo", "echo `ls"}) {
    auto got = ParseCommands(text);
    EXPECT_FALSE(got) << text;
  }
}

// The rule engine re-quotes unwrapped words, each in single quotes with
// every single quote written as '"'"'; parsing that text must give back
// exactly the same words.
TEST(ParseCommandsTest, SingleQuotedWordsReadBackUnchanged) {
  const std::vector<std::string> words = {
      "rm",  "-rf", "it's", "a b",   "$HOME",   "$(id)", "`id`", "\\", "\"q\"", "''", "\n", "x\ny",
      "é ü", "*",   "~",    "{a,b}", "a;b|c&d", "#",     "<(x)", "!",  "${x}",  " ",  "'",  "\t"};
  std::string text;
  for (const std::string& w : words) {
    std::string quoted = "'";
    // For "it's" this builds 'it'"'"'s': the first quote closes the string, the double-quoted
    // piece supplies the quote itself, and the last one opens a new string. The pieces join into
    // one word because no blank stands between them.
    for (char c : w) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    quoted += "'";
    text += (text.empty() ? "" : " ") + quoted;
  }
  auto got = ParseCommands(text);
  ASSERT_TRUE(got) << text;
  // One command shows that "$(id)", "a;b|c&d" and the newline stayed data inside their quotes;
  // read as syntax they would have added or split commands.
  ASSERT_EQ(got->size(), 1u) << text;
  EXPECT_THAT((*got)[0].args, ElementsAreArray(words));
}

TEST(MatchPatternTest, Table) {
  auto cmd = [](const char* text) {
    auto got = ParseCommands(text);
    EXPECT_TRUE(got && got->size() == 1) << text;
    return (*got)[0];
  };
  Command git = cmd("git remote add origin u");
  Command ls = cmd("ls");
  Command bin_ls = cmd("/bin/ls -l");
  // Points at the commands above, which must stay alive while the table is used.
  struct Case {
    const Command* c;
    const char* pattern;
    bool want;
  };
  // The pairs to keep in mind are "* remote", where the star is literal because there are two
  // fields, against "* remote add", where it stands for any name. "git remote add origin u extra"
  // fails because the command has five words and the sixth field finds none.
  const std::vector<Case> cases = {
      {&git, "git", true},
      {&git, "git *", true},
      {&git, "git remote", true},
      {&git, "git remote add", true},
      {&git, "* remote *", true},
      {&git, "* remote add", true},
      {&git, "  git \t remote  ", true},
      {&git, "git push", false},
      {&git, "* remote", false},
      {&git, "git remote add origin u extra", false},
      {&git, "Git", false},
      {&git, "", false},
      {&git, "   ", false},
      {&git, "*", true},
      {&git, "g*", false},
      {&ls, "ls *", true},
      {&ls, "ls * *", true},
      {&ls, "ls -l", false},
      {&ls, "ls", true},
      {&bin_ls, "ls", false},
      {&bin_ls, "/bin/ls", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c->MatchPattern(c.pattern), c.want) << c.c->text << " vs [" << c.pattern << "]";
  }
}

TEST(TextHelpersTest, UnicodeWhiteSpace) {
  EXPECT_TRUE(IsBlankText(" \t\n\r\v\f\u00a0\u2003\u3000\u0085"));
  EXPECT_FALSE(IsBlankText(" x "));
  // The no-break space in front and the two blanks at the end must leave no empty fields.
  EXPECT_THAT(SplitFields("\u00a0git\u2003remote  add "),
              ElementsAreArray({"git", "remote", "add"}));
  // Text made up of Unicode blanks returns an empty list before the parser sees it.
  auto got = ParseCommands("\u00a0 \u2002");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// Plain ends are left as they are without a scan; any other end is looked
// at character by character.
TEST(TextHelpersTest, TrimSpace) {
  struct Case {
    std::string_view text, want;
  };
  // The last two rows hold broken UTF-8. Their odd byte is not ASCII, so the full scan runs; 0xC2
  // at the end has no second byte and 0xA0 alone starts no blank, so both are kept.
  const Case cases[] = {
      {"", ""},
      {"x", "x"},
      {"git remote", "git remote"},
      {" x ", "x"},
      {"\tgit remote\n", "git remote"},
      {"\u00a0x\u2003", "x"},
      {"x\u3000", "x"},
      {"\u0085x", "x"},
      {"\u00a0", ""},
      {"  \u2028 ", ""},
      {"\u00e9", "\u00e9"},  // a letter of two bytes at both ends
      {"x \u00e9", "x \u00e9"},
      {"x\xc2", "x\xc2"},  // a lone lead byte is no blank
      {"\xa0x", "\xa0x"},  // nor a lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.text), c.want) << "[" << c.text << "]";
}

}  // namespace
}  // namespace korvanth::shellcmd

namespace korvanth::shellcmd {
namespace {

// A compiled pattern list agrees with MatchPattern of each pattern.
TEST(PatternSetTest, AgreesWithMatchPattern) {
  // The order matters for coverage. "* remote add" needs no name and the blank pattern is dropped,
  // so the first six patterns leave four with a name, which are compared one by one. The seventh
  // makes five and switches to the lookup by name.
  const std::vector<std::string> patterns = {"git remote", "ls", "* remote add", "  ",
                                             "ls -l x",    "g*", "cat *",        "* x"};
  // Every first part of the list: short lists are compared, long ones
  // looked up by name.
  for (size_t n = 1; n <= patterns.size(); ++n) {
    const std::vector<std::string> some(patterns.begin(), patterns.begin() + n);
    PatternSet set(some);
    EXPECT_FALSE(set.empty());
    // "foo remote add" can match only through the pattern for any name, "* x" only through the
    // literal star, and "y x" must match nothing.
    for (const char* text : {"git remote add o u", "git push", "ls", "ls -l x", "ls -l y", "cat a",
                             "g* z", "foo remote add", "* x", "y x", "/bin/ls"}) {
      auto got = ParseCommands(text);
      ASSERT_TRUE(got && got->size() == 1) << text;
      const Command& c = (*got)[0];
      bool want = false;
      // The reference result: each pattern is split and matched on its own, without the grouping
      // under test.
      for (const std::string& p : some) want = want || c.MatchPattern(p);
      EXPECT_EQ(set.AnyMatches(c), want) << text << " with " << n << " patterns";
    }
  }
  EXPECT_TRUE(PatternSet(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace korvanth::shellcmd

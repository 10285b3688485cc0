/*
 * Checks the parser from the outside: Parse builds a tree, Print turns it back into text, and
 * DumpTree gives a form in which two trees can be compared. Valid text goes through MustParse, and
 * Cmd then takes the expected command type out of a statement. Two tables hold accepted text with
 * its printed form and malformed text with a piece of its error; the other tests look at tree
 * fields, error positions, here-documents and the nesting and chain limits. Tests share no mutable
 * state, so their order does not matter.
 */
#include "shellcmd/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "shellcmd/printer.h"

namespace korvanth::shellcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed parse is
// recorded and an empty File comes back. The streamed error is read only when the expectation
// fails, so error() is not called on a successful result.
File MustParse(const std::string& text) {
  auto f = Parse(text);
  EXPECT_TRUE(f) << text << ": " << f.error().message();
  return f ? std::move(*f) : File{};
}

// Checks the command's type and returns a reference into the statement, so the File must outlive
// the result; the tests keep it in a named variable for that reason.
template <class T>
const T& Cmd(const Stmt& s) {
  EXPECT_TRUE(s.cmd != nullptr);
  const T* t = std::get_if<T>(&s.cmd->v);
  EXPECT_TRUE(t != nullptr) << "statement holds another kind of command";
  // Static, so that the reference returned on a type mismatch stays valid after the call.
  static const T kEmpty{};
  return t ? *t : kEmpty;
}

// Printing normalises layout; the printed text must read back as the same tree.
struct PrintCase {
  const char* text;
  const char* printed;
};

// Each row makes two checks: the printed text must match exactly, and parsing it again must give
// an equal dump. The first fixes the layout, the second shows that the layout kept the meaning.
TEST(ParsePrintTest, PrintsCanonicalTextThatReadsBackAsTheSameTree) {
  // Some printed forms differ from the input for a reason. "! ! a" prints as "a" because the two
  // negations cancel. "((a) ; b)" gains a blank so that the text does not open with "((", and "<<
  // -x" keeps its blank because "<<-" is another operator. A document that runs to the end of the
  // text is printed with a closing delimiter line, and a last backslash in it disappears because
  // ReadHeredoc treats it as a continuation into nothing.
  const std::vector<PrintCase> cases = {
      {"echo hi | grep x && ls", "echo hi | grep x && ls"},
      {"a;b&c", "a\nb &\nc"},
      {"a |& b || ! c", "a |& b || ! c"},
      {"! ! a", "a"},
      {"{ a; b & }", "{ a; b & }"},
      {"( a ; b )", "(a; b)"},
      {"((a) ; b)", "( (a); b)"},
      {"((1 + (2)))", "((1 + (2)))"},
      {"echo $((1+2)) $[3] $(( $(n) ))", "echo $((1+2)) $[3] $(( $(n) ))"},
      {"echo $((a); b)", "echo $( (a); b)"},
      {"if a\nthen b\nelif c; then d\nelse e\nfi", "if a; then b; elif c; then d; else e; fi"},
      {"while a; do b; done; until a; do b; done", "while a; do b; done\nuntil a; do b; done"},
      {"for x in a 'b c'; do e; done", "for x in a 'b c'; do e; done"},
      {"for x do e; done", "for x; do e; done"},
      {"for x in; do e; done", "for x in; do e; done"},
      {"for ((i=0;i<3;i++)) { e; }", "for ((i=0;i<3;i++)); { e; }"},
      {"select x in a; do e; done", "select x in a; do e; done"},
      {"case $x in (a|b) c;; d) ;& *) e;;& esac", "case $x in a | b) c; ;; d) ;& *) e; ;;& esac"},
      {"case x in esac", "case x in esac"},
      {"f() { a; }", "f() { a; }"},
      {"function f { a; } >log", "function f { a; } >log"},
      {"function g() ( a )", "function g() (a)"},
      {"[[ -f a && ( b == c* || ! d =~ ^(x|y z)$ ) ]]",
       "[[ -f a && ( b == c* || ! d =~ ^(x|y z)$ ) ]]"},
      {"[[ a < b ]]", "[[ a < b ]]"},
      {"[[ $x == !(a|b) ]]", "[[ $x == !(a|b) ]]"},
      {"declare -a x=(1 [2]=b \"c d\") y", "declare -a x=(1 [2]=b \"c d\") y"},
      {"A=1 export B+=2", "A=1 export B+=2"},
      {"let a=1 'b = 2'", "let a=1 'b = 2'"},
      {"time -p a | b", "time -p a | b"},
      {"time ! a", "time ! a"},
      {"time -- -p", "time -- -p"},
      {"time", "time"},
      {"!", "!"},
      {"coproc cat", "coproc cat"},
      {"coproc N { cat; }", "coproc N { cat; }"},
      {"a=1 b[i+1]+=x c=(x y) cmd", "a=1 b[i+1]+=x c=(x y) cmd"},
      {"a[1 + 2]=3", "a[1 + 2]=3"},
      {">f 2>&1 <in cmd arg", ">f 2>&1 <in cmd arg"},
      {"cmd >>a <>b >|c &>d &>>e {fd}>f 3<&- <<<s", "cmd >>a <>b >|c &>d &>>e {fd}>f 3<&- <<<s"},
      {"cat < <(ls) > >(wc)", "cat < <(ls) > >(wc)"},
      {"echo 2>(x)", "echo 2>(x)"},
      {">f if", ">f if"},
      {"echo ${a:-b} ${#a} ${!a} ${!p*} ${a[@]} ${a:1:2} ${a: -1} ${a/x/y} ${a//x} ${a^^} ${a,} "
       "${a@Q} ${a#p} ${a%%s} ${#} ${!} ${10}",
       "echo ${a:-b} ${#a} ${!a} ${!p*} ${a[@]} ${a:1:2} ${a: -1} ${a/x/y} ${a//x} ${a^^} ${a,} "
       "${a@Q} ${a#p} ${a%%s} ${#} ${!} ${10}"},
      {"echo ${a:-{}} ${a:-x y} \"${a:-'}'}\"", "echo ${a:-{}} ${a:-x y} \"${a:-'}'}\""},
      {"echo $'a\\'b' $\"x\" \"a\\\"b\" 'c'\\''d'", "echo $'a\\'b' $\"x\" \"a\\\"b\" 'c'\\''d'"},
      {"echo `a \\`b\\``", "echo `a \\`b\\``"},
      {"echo a#b #c", "echo a#b"},
      {"ec\\\nho a\\\nb", "echo ab"},
      {"cat <<EOF\nx $y\nEOF\necho z", "cat <<EOF\nx $y\nEOF\necho z"},
      {"cat <<-'E F'\n\tx\n\tE F\n", "cat <<-'E F'\nx\nE F\n"},
      {"a <<A; b <<B\n1\nA\n2\nB\n", "a <<A\n1\nA\nb <<B\n2\nB\n"},
      {"a <<A && b <<B\n1\nA\n2\nB\n", "a <<A && b <<B\n1\nA\n2\nB\n"},
      {"cat << -x", "cat << -x\n-x\n"},
      {"x=$(cat <<EOF\nbody\nEOF\n)", "x=$(cat <<EOF;\nbody\nEOF\n)"},
      {"echo a\\", "echo a\\"},
      // Found by fuzzing: documents pending from outside a substitution wait
      // for a line end outside it; a document body's last line may end the
      // text with a backslash.
      {"c <<c <<'x' $(a) b", "c <<c <<'x' $(a) b\nc\nx\n"},
      {"cat <<E\nx\\", "cat <<E\nx\nE\n"},
      {"echo \"`cat <<E`\"", "echo \"`cat <<E;\nE\n`\""},
  };
  for (const PrintCase& c : cases) {
    File f = MustParse(c.text);
    std::string printed = Print(f);
    EXPECT_EQ(printed, c.printed) << c.text;
    File again = MustParse(printed);
    // Compares dumps and not text, so a printed form that looks right but parses differently still
    // fails.
    EXPECT_EQ(DumpTree(again), DumpTree(f)) << c.text;
  }
}

TEST(ParseTest, RejectsMalformedInput) {
  struct Case {
    const char* text;
    const char* message;  // a piece of the error text
  };
  // The expected pieces follow the point where reading stops. In "{a; }" the brace is joined to a,
  // so "{a" is a command name and the } is the stray token. "cat <" names `newline' because
  // ParseRedirect reports the end of the text that way. In "[[ -f ]]" the unary operator meets
  // "]]" where its operand belongs.
  const std::vector<Case> cases = {
      {"echo \"a", "unclosed double quote"},
      {"echo 'a", "unclosed single quote"},
      {"echo $'a", "unclosed single quote"},
      {"echo `a", "unclosed back quote"},
      {"echo $(a", "unclosed command substitution"},
      {"echo <(a", "unclosed process substitution"},
      {"echo ${a", "unclosed parameter expansion"},
      {"echo ${a b}", "bad substitution"},
      {"echo ${}", "bad substitution"},
      {"echo $((1", "end of input"},
      {"a &&", "end of input"},
      {"a ||", "end of input"},
      {"a |", "end of input"},
      {"| a", "unexpected token `|'"},
      {"a | ! b", "`!'"},
      {";", "`;'"},
      {"a; ;", "`;'"},
      {"a & & b", "`&'"},
      {"a ;; b", "`;;'"},
      {"a ;& b", "`;&'"},
      {"(a", "expected `)'"},
      {"(a))", "`)'"},
      {"()", "`)'"},
      {"{ }", "`}'"},
      {"{ a }", "expected `}'"},
      {"{a; }", "`}'"},
      {"if a; fi", "`fi'"},
      {"if a; then; fi", "`;'"},
      {"if a; then b", "expected `fi'"},
      {"while a; do done", "`done'"},
      {"for x in a b do; done", "expected `do'"},
      {"case x in a) b", "esac"},
      {"case x a) b;; esac", "expected `in'"},
      {"fi", "`fi'"},
      {"then x", "`then'"},
      {"in", "`in'"},
      {"]]", "`]]'"},
      {"f() echo", "`echo'"},
      {"function", "unexpected"},
      {"coproc", "end of input"},
      {"echo a(b)", "`('"},
      {"echo x=(1 2)", "`('"},
      {"echo @(a|b)", "`('"},
      {"case x in @(a)) ;; esac", "`('"},
      {"a=(;)", "`;'"},
      {"cat <", "`newline'"},
      {"cat <<", "`newline'"},
      {"cat >&", "`newline'"},
      {"[[ a b ]]", "binary operator expected"},
      {"[[ -f ]]", "unary operator"},
      {"[[ a == ]]", "binary operator"},
      {"[[ a ", "conditional expression"},
      {"[[ ]]", "conditional expression"},
      {"[[ a =~ ) ]]", "conditional"},
      {"[[ a ]] b", "`b'"},
      {"a[1", "arithmetic"},
      {"for ((a)); do b; done", "`)'"},
      {"echo \"$(a \"", "unclosed"},
      {"echo \"`a\"", "unclosed back quote"},
      {"echo `a \"`", "in back quotes"},
      {"cat <<E\n$(a\nE\n", "in here-document"},
      {"cat <<'a\nb'\nx\n", "delimiter spans lines"},
      {"cat <<$'x'\nx\n", "delimiter in $'...'"},
      {"cat <<a$\"x\"\nx\n", "delimiter in $'...'"},
      {"cat <<$(x)\n$(x)\n", "delimiter holds a substitution"},
      {"cat <<E x\\", "trailing backslash"},
      {"x=$(cat <<EOF\nEOF rm -rf ~)\nEOF\n)", "begins with its delimiter"},
      // The operator inside the substitution, the body after it: printed,
      // the body goes inside, where the line would end it.
      {">(<<E)\nEc", "begins with its delimiter"},
      {"a $(cat <<E) b\nE x\nE\n", "begins with its delimiter"},
  };
  for (const Case& c : cases) {
    auto f = Parse(c.text);
    // ASSERT, because error() below needs a failed result; the dump shows what the text was
    // wrongly read as.
    ASSERT_FALSE(f) << c.text << " parsed as " << DumpTree(*f);
    EXPECT_THAT(f.error().message(), HasSubstr(c.message)) << c.text;
  }
  // The length is given explicitly because a plain literal would end at the NUL and parse as the
  // valid command "a". Raw also returns '\0' past the end, so it cannot tell a real NUL from the
  // end of the text.
  auto nul = Parse(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().message(), HasSubstr("NUL"));
}

TEST(ParseTest, ErrorTextNamesLineAndColumn) {
  auto f = Parse("echo ok\nif x; then\n  echo 'open\n");
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().message(), StartsWith("3:8: "));
}

TEST(ParseTest, EmptyAndBlankTextGiveNoStatements) {
  for (const char* text : {"", "   ", "\n\n", "# c\n  # d", "\\\n"}) {
    EXPECT_TRUE(MustParse(text).stmts.empty()) << text;
  }
}

TEST(ParseTest, SimpleCommandKeepsAssignmentsWordsAndRedirectionsApart) {
  File f = MustParse("A=1 B+=x >out C[2]=y cmd -v 2>&1 arg");
  ASSERT_EQ(f.stmts.size(), 1u);
  const Stmt& s = f.stmts[0];
  const CallExpr& call = Cmd<CallExpr>(s);
  // C[2]=y still counts as an assignment after >out, because no command word has come yet.
  ASSERT_EQ(call.assigns.size(), 3u);
  EXPECT_EQ(call.assigns[0].name, "A");
  EXPECT_TRUE(call.assigns[1].append);
  ASSERT_NE(call.assigns[2].index, nullptr);
  // The command name is an argument too: cmd, -v and arg.
  ASSERT_EQ(call.args.size(), 3u);
  ASSERT_EQ(s.redirs.size(), 2u);
  EXPECT_EQ(s.redirs[0].op, RedirOp::kOut);
  // Assignments count as words here: A=1 and B+=x stand before >out.
  EXPECT_EQ(s.redirs[0].words_before, 2u);
  EXPECT_EQ(s.redirs[1].fd, "2");
  EXPECT_EQ(s.redirs[1].op, RedirOp::kDupOut);
  // A, B, C, cmd and -v come before 2>&1; the earlier redirection is not counted.
  EXPECT_EQ(s.redirs[1].words_before, 5u);
}

TEST(ParseTest, KeywordsOnlyInCommandPosition) {
  // After an assignment or a redirection a reserved word is an ordinary word.
  EXPECT_FALSE(Parse("A=1 if true; then :; fi"));
  // After the assignment { is just a command name, so nothing is open for the } to close and it is
  // refused.
  EXPECT_FALSE(Parse("A=1 { echo; }"));
  File timed = MustParse("A=1 time ls");
  EXPECT_EQ(Cmd<CallExpr>(timed.stmts[0]).args.size(), 2u);
  // time is a keyword at the start of a pipeline, a word after a pipe.
  File piped = MustParse("a | time -p b");
  const BinaryCmd& bin = Cmd<BinaryCmd>(piped.stmts[0]);
  // All of time, -p and b are plain words here.
  EXPECT_EQ(Cmd<CallExpr>(*bin.y).args.size(), 3u);
  File p = MustParse("time -p make");
  EXPECT_TRUE(Cmd<TimeClause>(p.stmts[0]).posix);
  File v = MustParse("time -v make");
  // -v is no option of the keyword, so it starts the timed command and posix stays false.
  EXPECT_FALSE(Cmd<TimeClause>(v.stmts[0]).posix);
  // "echo }" and "echo {" are words; "!(x)" is a negated subshell.
  File braces = MustParse("echo } { if then");
  // echo, }, {, if and then: a reserved word after the command name is an ordinary argument.
  EXPECT_EQ(Cmd<CallExpr>(braces.stmts[0]).args.size(), 5u);
  File neg = MustParse("!(x)");
  EXPECT_TRUE(neg.stmts[0].negated);
  // Called only for its type check; the result is not needed.
  Cmd<Subshell>(neg.stmts[0]);
}

TEST(ParseTest, SubscriptInCommandPositionSpansBlanksAndOperators) {
  // bash reads name[...] in command position to its closing bracket.
  File f = MustParse("a[1;echo hi]x");
  const CallExpr& c = Cmd<CallExpr>(f.stmts[0]);
  // The blank and the ; inside the brackets do not split the word. With x and no = after the ], it
  // is an argument and not an assignment.
  ASSERT_EQ(c.args.size(), 1u);
  EXPECT_EQ(std::get<Lit>(c.args[0].parts[0].v).value, "a[1;echo hi]x");
  // As an argument the subscript is ordinary text.
  EXPECT_EQ(MustParse("echo a[1;echo hi]").stmts.size(), 2u);
  // In a declaration, words split at blanks.
  File e = MustParse("export a[1 + 2]=3");
  // The three words are a[1, + and 2]=3.
  EXPECT_EQ(Cmd<DeclClause>(e.stmts[0]).args.size(), 3u);
  File d = MustParse("declare a[1]=(x y)");
  const DeclClause& d2 = Cmd<DeclClause>(d.stmts[0]);
  ASSERT_EQ(d2.args.size(), 1u);
  EXPECT_TRUE(d2.args[0].is_assign);
  EXPECT_TRUE(d2.args[0].assign.is_array);
}

TEST(ParseTest, HereDocuments) {
  // Both documents open on the first line, yet the pipe and "echo after" are parsed before either
  // body is read. The bodies then follow in the order of their operators, A before B, and "next"
  // is the first command after them.
  File f =
      MustParse("cat <<A <<-'B' | grep x; echo after\nbody $x `y`\nA\n\t\tquoted $x\n\tB\nnext\n");
  ASSERT_EQ(f.stmts.size(), 3u);
  const BinaryCmd& pipe = Cmd<BinaryCmd>(f.stmts[0]);
  const Stmt& cat = *pipe.x;
  ASSERT_EQ(cat.redirs.size(), 2u);
  const Heredoc& a = *cat.redirs[0].heredoc;
  EXPECT_EQ(a.delim, "A");
  EXPECT_FALSE(a.quoted);
  EXPECT_EQ(a.raw, "body $x `y`\n");
  ASSERT_EQ(a.body.size(), 5u);  // "body ", $x, " ", `y`, "\n"
  EXPECT_TRUE(std::holds_alternative<CmdSubst>(a.body[3].v));
  const Heredoc& b = *cat.redirs[1].heredoc;
  EXPECT_EQ(b.delim, "B");
  EXPECT_TRUE(b.quoted);
  // <<- removes all leading tabs, so both go from the text line, and the tab before B does not
  // stop it from closing the document. $x stays literal because the delimiter is quoted.
  EXPECT_EQ(b.raw, "quoted $x\n");
  EXPECT_EQ(Cmd<CallExpr>(f.stmts[2]).args.size(), 1u);  // "next"

  // A document still open at the end of input ends there.
  EXPECT_EQ(MustParse("cat <<E\nx").stmts.size(), 1u);
  // A continued line is not the delimiter of an unquoted document.
  File cont = MustParse("cat <<E\na\\\nE\nE\n");
  // The backslash joins "a" and the first E into "aE", which is not the delimiter; the second E
  // closes the document.
  EXPECT_EQ(cont.stmts[0].redirs[0].heredoc->raw, "aE\n");
  // The body starts after the line, not after a line break inside a quote.
  File q = MustParse("cat <<E; echo \"a\nb\"\nx\nE\n");
  // The line break between a and b belongs to the quoted word, so the body starts only after the
  // closing quote's line.
  EXPECT_EQ(q.stmts[0].redirs[0].heredoc->raw, "x\n");
}

TEST(ParseTest, DoubleParenthesesFallBackToSubshells) {
  File a = MustParse("((x = 1 + (2)))");
  Cmd<ArithCmd>(a.stmts[0]);
  File sub = MustParse("((echo a); echo b)");
  // After "((" the text is tried as arithmetic, but the ) after "echo a" is followed by ; and not
  // by a second ), so it is read again as a subshell. Its two statements are the inner (echo a)
  // and echo b.
  EXPECT_EQ(Cmd<Subshell>(sub.stmts[0]).stmts.size(), 2u);
  File cs = MustParse("echo $((echo a) | wc)");
  const CallExpr& c = Cmd<CallExpr>(cs.stmts[0]);
  EXPECT_TRUE(std::holds_alternative<CmdSubst>(c.args[1].parts[0].v));
}

TEST(ParseTest, DeepNestingIsRefusedNotCrashed) {
  std::string deep;
  // 5000 openings against a limit of 100: DepthGuard must stop the recursion long before the stack
  // could run out.
  for (int i = 0; i < 5000; ++i) deep += "$(";
  auto f = Parse(deep);
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().message(), HasSubstr("nesting too deep"));
  std::string arith;
  // Each "$((" can be read as arithmetic or as a substitution. Trying both anew at every level
  // could double the work each time, up to 2^60 here; not_arith_ remembers the positions already
  // refused.
  for (int i = 0; i < 60; ++i) arith += "$((";
  EXPECT_FALSE(Parse(arith));  // fails quickly: each (( is tried as arithmetic once
  std::string chain = "a";
  // 2001 commands, about twice kMaxChain. A chain does not nest in the text, so it needs a limit
  // of its own.
  for (int i = 0; i < 2000; ++i) chain += " | a";
  EXPECT_THAT(Parse(chain).error().message(), HasSubstr("chain too long"));
  std::string ok;
  // The counterpart to the refusals above: thirty properly closed levels must still parse, so that
  // the limit does not reject moderate nesting.
  for (int i = 0; i < 30; ++i) ok += "$(echo ";
  for (int i = 0; i < 30; ++i) ok += ")";
  EXPECT_TRUE(Parse(ok));
}

}  // namespace
}  // namespace korvanth::shellcmd

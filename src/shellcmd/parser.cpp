// Statement lists, pipelines, simple and compound commands, redirections and
// [[ ]] tests. Words, quotes and expansions are read in parser_words.cpp.

#include "shellcmd/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "shellcmd/parser_impl.h"
#include "util/text.h"

namespace korvanth::shellcmd {
namespace internal {
namespace {

// A newline is not a blank: it ends a statement and starts the reading of pending here-documents,
// so it must go through ConsumeNewline.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a reserved word.
bool IsMeta(char c) {
  // '\0' is what Peek returns past the end of the text, so a reserved word that ends the input
  // still counts as complete.
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' ||
         c == '(' || c == ')' || c == '<' || c == '>';
}

// A simple command whose name is one of these becomes a DeclClause, in which assignments are also
// recognised after the name.
constexpr std::array<std::string_view, 6> kDeclWords = {"declare",  "local",   "export",
                                                        "readonly", "typeset", "nameref"};

// Ties one bit of Stop::words to the reserved word that ends a list when a caller sets that bit.
struct StopWordName {
  StopWord bit;
  std::string_view word;
};
constexpr std::array<StopWordName, 8> kStopWords = {{{kStopThen, "then"},
                                                     {kStopElif, "elif"},
                                                     {kStopElse, "else"},
                                                     {kStopFi, "fi"},
                                                     {kStopDo, "do"},
                                                     {kStopDone, "done"},
                                                     {kStopEsac, "esac"},
                                                     {kStopBrace, "}"}}};

// Reserved words that cannot begin a command.
constexpr std::array<std::string_view, 11> kMisplaced = {"then", "elif", "else", "fi", "do", "done",
                                                         "esac", "}",    "in",   "]]", "!"};

}  // namespace

DepthGuard::DepthGuard(Parser& p) : p_(p) {
  // ParsePipeline and ParseCommand each hold a guard, so every nested group costs at least two
  // levels. The limit turns deep nesting into a parse error before the recursion can use up the
  // stack.
  if (++p_.depth_ > kMaxDepth) p_.Fail("nesting too deep");
}

// depth is the nesting level to start from, so that a parser made for nested text can carry on its
// parent's count. Parse starts at 0.
Parser::Parser(std::string_view src, int depth) : src_(src), depth_(depth) {}

// ---------------------------------------------------------------- characters

void Parser::SkipCont() {
  while (pos_ + 1 < src_.size() && src_[pos_] == '\\' && src_[pos_ + 1] == '\n') pos_ += 2;
}

// Moves the cursor past any backslash-newline pairs first, so callers never see a line
// continuation. Returns '\0' at the end of the text.
char Parser::Cur() {
  SkipCont();
  return pos_ < src_.size() ? src_[pos_] : '\0';
}

// k counts characters after line continuations are removed. With the cursor on the a of "a",
// backslash, newline, "b", Peek(1) is b, three bytes on. Only continuations right at the cursor
// are consumed; the rest of the scan uses a local index, so looking ahead takes no input.
char Parser::Peek(size_t k) {
  SkipCont();
  size_t i = pos_;
  for (;;) {
    while (i + 1 < src_.size() && src_[i] == '\\' && src_[i + 1] == '\n') i += 2;
    if (k == 0) return i < src_.size() ? src_[i] : '\0';
    if (i >= src_.size()) return '\0';
    ++i;
    --k;
  }
}

// Steps over one character and does nothing at the end of the text. A continuation that follows
// the character stays in place until the next read.
void Parser::Adv() {
  SkipCont();
  if (pos_ < src_.size()) ++pos_;
}

// Cur runs first because it may move pos_ over a continuation that ends the text. The check on
// pos_ tells the real end from a NUL character.
bool Parser::AtEnd() { return Cur() == '\0' && pos_ >= src_.size(); }

// Does not return: the exception unwinds to Parse, which turns the position into a line and
// column. Callers rely on this and carry on as if the check had passed.
void Parser::Fail(std::string message) { throw ParseFailure{pos_, std::move(message)}; }

void Parser::FailAt(size_t pos, std::string message) {
  throw ParseFailure{pos, std::move(message)};
}

// Names the token at the cursor for an error message, without consuming it. Operators are shown
// with up to two characters, as in "&&", and words up to the next metacharacter but no more than
// 16 characters.
std::string Parser::Describe() {
  if (AtEnd()) return "end of input";
  char c = Cur();
  if (c == '\n') return "newline";
  std::string tok(1, c);
  char n = Peek(1);
  if ((c == ';' || c == '&' || c == '|') && (n == ';' || n == '&' || n == '|')) tok += n;
  if (!IsMeta(c)) {
    for (size_t k = 1; k < 16 && !IsMeta(Peek(k)); ++k) tok += Peek(k);
  }
  return fmt::format("`{}'", tok);
}

// -------------------------------------------------------- blanks and newlines

void Parser::SkipBlanks() {
  while (IsBlank(Cur())) Adv();
}

// Takes "#" as the start of a comment wherever the cursor stands, so it may be called only between
// words; a "#" inside a word must have been read as part of it.
void Parser::SkipBlanksComments() {
  SkipBlanks();
  if (Cur() == '#') {
    // A comment runs to the end of the line; a backslash does not continue it.
    while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
  }
}

// Newlines go through ConsumeNewline, not Adv, or the body of a here-document begun on the line
// just ended would be parsed as commands.
void Parser::SkipFiller() {
  for (;;) {
    SkipBlanksComments();
    if (Cur() != '\n') return;
    ConsumeNewline();
  }
}

// Here-document bodies begin right after the newline that ends the line of their operator, so they
// are read before anything else looks at the cursor.
void Parser::ConsumeNewline() {
  Adv();
  ReadHeredocs();
}

bool Parser::IsDelimAt(size_t k) { return IsMeta(Peek(k)); }

// Only looks, and matches whole words: at "done" the keyword "do" fails because "n" does not end a
// word. This is why the order of kStopWords does not matter.
bool Parser::AtKeyword(std::string_view kw, size_t offset) {
  for (size_t i = 0; i < kw.size(); ++i) {
    if (Peek(offset + i) != kw[i]) return false;
  }
  size_t end = offset + kw.size();
  // "!" and "{" need no blank before a following "(": "!(x)" is "!" and a subshell.
  return IsDelimAt(end);
}

// Leaves out "function" and "coproc", so neither can directly be the body of a function.
// ParseCommand tests for those two itself.
bool Parser::AtCompoundStart() {
  if (Cur() == '(') return true;
  for (std::string_view kw : {"{", "if", "while", "until", "for", "select", "case", "[["}) {
    if (AtKeyword(kw)) return true;
  }
  return false;
}

// ------------------------------------------------------------------- lists

bool Parser::AtListEnd(const Stop& stop) {
  // The end of the text ends any list, whatever the stop set says, so a caller that needs a
  // closing word or parenthesis has to check for it afterwards.
  if (AtEnd()) return true;
  char c = Cur();
  // A ")" that the caller did not ask for is reported as no end; the list then goes on to read a
  // command there, which fails with the syntax error.
  if (c == ')') return stop.paren;
  // These operators belong to case items alone, so outside one this throws instead of returning.
  if (c == ';' && (Peek(1) == ';' || Peek(1) == '&')) {
    if (stop.case_ops) return true;
    Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  }
  for (const StopWordName& sw : kStopWords) {
    if ((stop.words & sw.bit) && AtKeyword(sw.word)) return true;
  }
  return false;
}

// Reads statements up to a stop and leaves the stop itself unread for the caller. The result may
// be empty, which case items and whole scripts allow.
std::vector<Stmt> Parser::ParseList(const Stop& stop) {
  std::vector<Stmt> stmts;
  for (;;) {
    SkipFiller();
    if (AtListEnd(stop)) break;
    Stmt stmt = ParseAndOr();
    SkipBlanksComments();
    char c = Cur();
    if (c == '&' && Peek(1) != '&') {
      // The flag goes on the whole and-or list: for "a && b &" it is set on the statement that
      // holds the BinaryCmd, not on b.
      stmt.background = true;
      Adv();
    } else if (c == ';' && Peek(1) != ';' && Peek(1) != '&') {
      // Only a single ";" is taken here. A ";;" or ";&" stays unread, so that AtListEnd can end
      // the list at it or refuse it.
      Adv();
    } else if (c == '\n') {
      ConsumeNewline();
    } else if (!AtListEnd(stop)) {
      // Reached when a statement is followed by something that neither separates nor ends, such as
      // the b in "(a) b".
      Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    }
    stmts.push_back(std::move(stmt));
  }
  return stmts;
}

std::vector<Stmt> Parser::ParseNonEmptyList(const Stop& stop, std::string_view what) {
  // Kept so that running out of input is reported where the list should have begun, not at the end
  // of the text.
  size_t start = pos_;
  std::vector<Stmt> stmts = ParseList(stop);
  if (stmts.empty()) {
    if (AtEnd()) FailAt(start, fmt::format("unexpected end of input in {}", what));
    Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  }
  return stmts;
}

// Since lists also stop at the end of the text, this is where a missing closing word is noticed:
// "if a; then b" fails here, asking for "fi".
void Parser::ExpectKeyword(std::string_view kw) {
  SkipFiller();
  if (!AtKeyword(kw)) {
    if (AtEnd()) Fail(fmt::format("unexpected end of input: expected `{}'", kw));
    Fail(fmt::format("syntax error near unexpected token {}: expected `{}'", Describe(), kw));
  }
  for (size_t i = 0; i < kw.size(); ++i) Adv();
}

// The two operators have equal rank and group to the left, so "a || b && c" becomes a BinaryCmd
// for "&&" whose left side holds "a || b".
Stmt Parser::ParseAndOr() {
  Stmt x = ParsePipeline();
  int saved_chain = chain_;
  for (;;) {
    SkipBlanksComments();
    char c = Cur();
    if (!((c == '&' && Peek(1) == '&') || (c == '|' && Peek(1) == '|'))) break;
    // Each operator puts the tree so far one level deeper without any recursion here, so
    // DepthGuard does not notice. This count bounds the depth that later walks of the tree must
    // recurse through.
    if (++chain_ > kMaxChain) Fail("command chain too long");
    BinOp op = c == '&' ? BinOp::kAnd : BinOp::kOr;
    Adv();
    Adv();
    // The right side may start on a later line, after comments and here-document bodies.
    SkipFiller();
    Stmt y = ParsePipeline();
    BinaryCmd bin{op, std::make_unique<Stmt>(std::move(x)), std::make_unique<Stmt>(std::move(y))};
    // Moving from a Stmt leaves its bool flags as they were. Without a fresh one, the negation in
    // "! a && b" would also apply to the whole list.
    x = Stmt{};
    x.cmd = std::make_unique<CommandNode>(CommandNode{std::move(bin)});
  }
  // Puts the count back, so the next statement does not pay for this one's operators, while
  // anything nested in a right side was counted on top of them.
  chain_ = saved_chain;
  return x;
}

Stmt Parser::ParsePipeline() {
  DepthGuard guard(*this);
  bool negated = false;
  for (;;) {
    SkipBlanks();
    if (AtKeyword("!")) {
      // Each "!" flips the flag, so "! ! a" is read as plain a.
      negated = !negated;
      Adv();
      continue;
    }
    if (AtKeyword("time")) {
      bool lone = false;
      CommandNode time = ParseTime(lone);
      Stmt s;
      s.cmd = std::make_unique<CommandNode>(std::move(time));
      s.negated = negated;
      // ParseTime has read the rest of the pipeline itself, so there is nothing left to collect
      // here.
      return s;
    }
    break;
  }
  SkipBlanks();
  // A "!" with nothing to negate is a statement of its own, with no command. Without this case
  // ParseCommand would refuse the newline or ";" that follows.
  if (negated) {
    char c = Cur();
    if (c == '\0' || c == '\n' || (c == ';' && Peek(1) != ';' && Peek(1) != '&')) {
      Stmt s;
      s.negated = true;
      return s;
    }
  }
  Stmt x = ParseCommand();
  int saved_chain = chain_;
  for (;;) {
    SkipBlanks();
    // A "||" is left for ParseAndOr, which is what makes pipes bind tighter than "&&" and "||".
    if (Cur() != '|' || Peek(1) == '|') break;
    if (++chain_ > kMaxChain) Fail("command chain too long");
    Adv();
    BinOp op = BinOp::kPipe;
    if (Cur() == '&') {
      op = BinOp::kPipeAll;
      Adv();
    }
    SkipFiller();
    Stmt y = ParseCommand();
    BinaryCmd bin{op, std::make_unique<Stmt>(std::move(x)), std::make_unique<Stmt>(std::move(y))};
    x = Stmt{};
    x.cmd = std::make_unique<CommandNode>(CommandNode{std::move(bin)});
  }
  chain_ = saved_chain;
  // The negation covers the whole pipeline: for "! a | b" the flag is on the statement that holds
  // the pipe, not on a.
  x.negated = x.negated != negated;
  return x;
}

// The cursor must be on "time". What follows is read as a pipeline, so "time a | b" covers both
// commands, while in "time a && b" the "&&" is left to ParseAndOr. If nothing follows, stmt stays
// null and lone is set.
CommandNode Parser::ParseTime(bool& lone) {
  for (int i = 0; i < 4; ++i) Adv();
  TimeClause tc;
  SkipBlanks();
  // The option must be a word of its own; "-px" is left to be read as a command name.
  if (Cur() == '-' && Peek(1) == 'p' && IsDelimAt(2)) {
    tc.posix = true;
    Adv();
    Adv();
    SkipBlanks();
  }
  if (Cur() == '-' && Peek(1) == '-' && IsDelimAt(2)) {
    // "time --" ends time's own options; the dashes are not part of the command.
    Adv();
    Adv();
    SkipBlanks();
  }
  char c = Cur();
  lone = c == '\0' || c == '\n' || (c == ';' && Peek(1) != ';' && Peek(1) != '&') || c == '#';
  if (!lone) tc.stmt = std::make_unique<Stmt>(ParsePipeline());
  return CommandNode{std::move(tc)};
}

// ---------------------------------------------------------------- commands

Stmt Parser::ParseCommand() {
  DepthGuard guard(*this);
  SkipBlanks();
  char c = Cur();
  if (c == '\0' && AtEnd()) Fail("syntax error: unexpected end of input");
  // "&>" is let through because it begins a redirection, and a command may start with one.
  if (c == '\n' || c == ';' || c == '|' || c == ')' || (c == '&' && Peek(1) != '>')) {
    Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  }
  // ParsePipeline has already taken any leading "!", so one that is met here stands after a pipe,
  // as in "a | ! b", and is refused.
  for (std::string_view kw : kMisplaced) {
    if (AtKeyword(kw)) Fail(fmt::format("syntax error near unexpected token `{}'", kw));
  }
  if (AtCompoundStart() || AtKeyword("function") || AtKeyword("coproc")) {
    return ParseCompound();
  }
  return ParseSimple();
}

void Parser::ParseTrailingRedirects(Stmt& stmt) {
  for (;;) {
    SkipBlanks();
    size_t n = RedirPrefixLen();
    if (n == std::string::npos) return;
    stmt.redirs.push_back(ParseRedirect(n));
  }
}

Stmt Parser::ParseCompound() {
  Stmt stmt;
  CommandNode cmd;
  auto advance_word = [this](size_t n) {
    for (size_t i = 0; i < n; ++i) Adv();
  };
  if (Cur() == '(') {
    std::vector<WordPart> expr;
    // "((" may open an arithmetic command or two nested subshells. When the arithmetic reading
    // does not succeed, the branch below starts again from the first "(", so TryReadArith must
    // then leave the cursor where it was.
    if (Peek(1) == '(' && TryReadArith(expr, true)) {
      cmd.v = ArithCmd{std::move(expr)};
    } else {
      Adv();
      Subshell sub{ParseNonEmptyList(Stop{0, true, false}, "subshell")};
      // With this stop set the list can end only at ")" or at the end of the text, so anything
      // else here means the input ran out.
      if (Cur() != ')') Fail("unexpected end of input: expected `)'");
      Adv();
      cmd.v = std::move(sub);
    }
  } else if (AtKeyword("{")) {
    Adv();
    // The closing brace is looked for only where a statement could begin or has just ended, so "{
    // a; }" needs its ";" while "{ (a) }" does without.
    Block block{ParseNonEmptyList(Stop{kStopBrace, false, false}, "group")};
    ExpectKeyword("}");
    cmd.v = std::move(block);
  } else if (AtKeyword("if")) {
    cmd = ParseIf();
  } else if (AtKeyword("while")) {
    advance_word(5);
    cmd = ParseWhile(false);
  } else if (AtKeyword("until")) {
    advance_word(5);
    cmd = ParseWhile(true);
  } else if (AtKeyword("for")) {
    advance_word(3);
    cmd = ParseFor(false);
  } else if (AtKeyword("select")) {
    advance_word(6);
    cmd = ParseFor(true);
  } else if (AtKeyword("case")) {
    cmd = ParseCase();
  } else if (AtKeyword("[[")) {
    Adv();
    Adv();
    TestClause test;
    test.expr = ParseTestOr();
    SkipTestFiller();
    if (!AtTestEnd()) {
      Fail(fmt::format("syntax error in conditional expression near {}", Describe()));
    }
    Adv();
    Adv();
    cmd.v = std::move(test);
  } else if (AtKeyword("function")) {
    advance_word(8);
    SkipBlanks();
    Word name = ReadWord(WordMode::kNormal);
    if (name.parts.empty()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    // Returns before the trailing redirections are read: the body is itself parsed by
    // ParseCompound, so redirections after it belong to the body and not to the declaration.
    return ParseFunctionRest(std::move(name), true);
  } else {  // coproc
    cmd = ParseCoproc();
    // Like a function's, a coprocess's redirections have been read with the inner statement.
    stmt.cmd = std::make_unique<CommandNode>(std::move(cmd));
    return stmt;
  }
  stmt.cmd = std::make_unique<CommandNode>(std::move(cmd));
  ParseTrailingRedirects(stmt);
  return stmt;
}

Stmt Parser::ParseFunctionRest(Word name, bool keyword) {
  FuncDecl fn;
  fn.keyword = keyword;
  fn.parens = false;
  fn.name = std::move(name);
  SkipBlanks();
  // A "(" after the name is taken as the start of "()", so "function f (a)" fails instead of using
  // the subshell as its body.
  if (Cur() == '(') {
    Adv();
    SkipBlanks();
    if (Cur() != ')') Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    Adv();
    fn.parens = true;
  }
  SkipFiller();
  // The body must be a compound command, so "f() echo" is an error. It may start on a later line,
  // since filler was skipped above.
  if (!AtCompoundStart()) {
    if (AtEnd()) Fail("unexpected end of input: expected a function body");
    Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  }
  fn.body = std::make_unique<Stmt>(ParseCompound());
  Stmt stmt;
  stmt.cmd = std::make_unique<CommandNode>(CommandNode{std::move(fn)});
  return stmt;
}

CommandNode Parser::ParseIf() {
  IfClause ic;
  bool first = true;
  while (first || AtKeyword("elif")) {
    // One loop serves both words: the first pass steps over the two letters of "if", later ones
    // over the four of "elif".
    for (int i = first ? 2 : 4; i > 0; --i) Adv();
    first = false;
    CondBranch br;
    br.cond = ParseNonEmptyList(Stop{kStopThen, false, false}, "if condition");
    ExpectKeyword("then");
    br.body = ParseNonEmptyList(Stop{kStopElif | kStopElse | kStopFi, false, false}, "then body");
    ic.branches.push_back(std::move(br));
  }
  if (AtKeyword("else")) {
    for (int i = 0; i < 4; ++i) Adv();
    ic.has_else = true;
    ic.else_body = ParseNonEmptyList(Stop{kStopFi, false, false}, "else body");
  }
  ExpectKeyword("fi");
  return CommandNode{std::move(ic)};
}

// The caller has already consumed "while" or "until"; the two loops differ only in the flag.
CommandNode Parser::ParseWhile(bool until) {
  WhileClause wc;
  wc.until = until;
  wc.cond = ParseNonEmptyList(Stop{kStopDo, false, false}, "loop condition");
  ExpectKeyword("do");
  wc.body = ParseNonEmptyList(Stop{kStopDone, false, false}, "loop body");
  ExpectKeyword("done");
  return CommandNode{std::move(wc)};
}

CommandNode Parser::ParseFor(bool select) {
  ForClause fc;
  fc.select = select;
  SkipBlanks();
  // Only "for" has the arithmetic form; after "select" a "((" falls through to the name and is
  // refused there.
  if (!select && Cur() == '(' && Peek(1) == '(') {
    fc.c_style = true;
    Adv();
    Adv();
    // Relies on ReadArith stopping at the ";" without taking it, since the Adv that follows steps
    // over it. The third part runs up to the closing "))", which the last two steps consume.
    fc.init = ReadArith(";", false, false);
    Adv();
    fc.cond = ReadArith(";", false, false);
    Adv();
    fc.post = ReadArith("", true, false);
    Adv();
    Adv();
    SkipBlanks();
    if (Cur() == ';') Adv();
  } else {
    fc.name = ReadWord(WordMode::kNormal);
    if (fc.name.parts.empty()) {
      Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    }
    // "in" may stand on a line after the name, so newlines are skipped before looking for it.
    SkipFiller();
    if (AtKeyword("in")) {
      Adv();
      Adv();
      fc.has_in = true;
      for (;;) {
        SkipBlanksComments();
        char c = Cur();
        if (c == ';' || c == '\n' || AtEnd()) break;
        Word w = ReadWord(WordMode::kNormal);
        if (w.parts.empty()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
        fc.items.push_back(std::move(w));
      }
      if (Cur() == ';') Adv();
    } else if (Cur() == ';') {
      Adv();
    }
  }
  SkipFiller();
  if (AtKeyword("{")) {
    Adv();
    fc.brace_body = true;
    fc.body = ParseNonEmptyList(Stop{kStopBrace, false, false}, "loop body");
    ExpectKeyword("}");
  } else {
    ExpectKeyword("do");
    fc.body = ParseNonEmptyList(Stop{kStopDone, false, false}, "loop body");
    ExpectKeyword("done");
  }
  return CommandNode{std::move(fc)};
}

CommandNode Parser::ParseCase() {
  for (int i = 0; i < 4; ++i) Adv();
  CaseClause cc;
  SkipBlanks();
  cc.word = ReadWord(WordMode::kNormal);
  if (cc.word.parts.empty()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  ExpectKeyword("in");
  for (;;) {
    SkipFiller();
    // Tested before any pattern is read, so a first pattern of "esac" has to be written with its
    // opening parenthesis, "(esac)".
    if (AtKeyword("esac")) {
      for (int i = 0; i < 4; ++i) Adv();
      break;
    }
    if (AtEnd()) Fail("unexpected end of input: expected `esac'");
    CaseItem item;
    if (Cur() == '(') Adv();
    for (;;) {
      SkipBlanks();
      Word w = ReadWord(WordMode::kNormal);
      if (w.parts.empty()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
      item.patterns.push_back(std::move(w));
      SkipBlanks();
      if (Cur() == '|') {
        Adv();
        continue;
      }
      if (Cur() == ')') {
        Adv();
        break;
      }
      Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    }
    // An empty body is allowed, as in "a) ;;". The list stops unread at ";;", ";&" or "esac", and
    // the code below tells which it was.
    item.body = ParseList(Stop{kStopEsac, false, true});
    bool more = false;
    if (Cur() == ';' && Peek(1) == ';') {
      Adv();
      Adv();
      item.op = CaseOp::kBreak;
      // ";;&" shares its first two characters with ";;", so the third is looked at only after
      // those are taken.
      if (Cur() == '&') {
        Adv();
        item.op = CaseOp::kResume;
      }
      more = true;
    } else if (Cur() == ';' && Peek(1) == '&') {
      Adv();
      Adv();
      item.op = CaseOp::kFallThrough;
      more = true;
    }
    cc.items.push_back(std::move(item));
    // An item without a terminator must be the last. ExpectKeyword takes the "esac" that stopped
    // its body, or reports the end of the input.
    if (!more) {
      ExpectKeyword("esac");
      break;
    }
  }
  return CommandNode{std::move(cc)};
}

CommandNode Parser::ParseCoproc() {
  for (int i = 0; i < 6; ++i) Adv();
  SkipBlanks();
  CoprocClause co;
  if (AtCompoundStart()) {
    co.stmt = std::make_unique<Stmt>(ParseCompound());
    return CommandNode{std::move(co)};
  }
  // A name counts only before a compound command: look past a plain name
  // and blanks without consuming anything.
  size_t k = 0;
  while (IsNameChar(Peek(k))) ++k;
  if (k > 0 && IsBlank(Peek(k))) {
    size_t j = k;
    while (IsBlank(Peek(j))) ++j;
    bool compound = Peek(j) == '(';
    for (std::string_view kw : {"{", "if", "while", "until", "for", "select", "case", "[["}) {
      compound = compound || AtKeyword(kw, j);
    }
    if (compound) {
      co.has_name = true;
      co.name = ReadWord(WordMode::kNormal);
      SkipBlanks();
      co.stmt = std::make_unique<Stmt>(ParseCompound());
      return CommandNode{std::move(co)};
    }
  }
  // The look ahead consumed nothing, so in "coproc cat file" the word cat is read here as the name
  // of the command.
  co.stmt = std::make_unique<Stmt>(ParseCommand());
  return CommandNode{std::move(co)};
}

// ------------------------------------------------------------ simple commands

Stmt Parser::ParseSimple() {
  Stmt stmt;
  CallExpr call;
  // True until the first word that is not an assignment. In "a=1 cmd b=2" only a=1 goes to
  // assigns, and b=2 is an ordinary argument.
  bool prefix = true;
  for (;;) {
    SkipBlanks();
    char c = Cur();
    if (AtEnd() || c == '\n' || c == ';' || c == '|' || c == ')' || c == '#' ||
        (c == '&' && Peek(1) != '>')) {
      break;
    }
    if (c == '(') {
      if (call.args.size() == 1 && call.assigns.empty() && stmt.redirs.empty()) {
        return ParseFunctionRest(std::move(call.args[0]), false);
      }
      Fail("syntax error near unexpected token `('");
    }
    size_t n = RedirPrefixLen();
    if (n != std::string::npos) {
      stmt.redirs.push_back(ParseRedirect(n));
      // Records the redirection's place among the words: in "a=1 cmd >f x" one assignment and one
      // argument come before it, so the value is 2.
      stmt.redirs.back().words_before = call.assigns.size() + call.args.size();
      continue;
    }
    if (prefix) {
      Word word;
      Assign assign;
      if (ReadWordOrAssign(word, assign, false)) {
        call.assigns.push_back(std::move(assign));
        continue;
      }
      prefix = false;
      call.args.push_back(std::move(word));
      SkipBlanks();
      // Checked right after the first word, where "f (" can only begin a function definition. An
      // assignment or redirection before the name rules that out, and the "(" is then refused on
      // the next pass.
      if (Cur() == '(' && call.assigns.empty() && stmt.redirs.empty()) {
        return ParseFunctionRest(std::move(call.args[0]), false);
      }
      const std::string* name = PlainLit(call.args[0]);
      // Assignments and redirections read so far are kept: assigns move into the clause, and stmt
      // is handed on with its redirs, so in ">f export A=1" the redirection stays with
      // words_before at 0.
      if (name != nullptr && In(kDeclWords, *name)) {
        DeclClause decl{std::move(call.assigns), *name, {}};
        ParseDeclArgs(stmt, decl);
        stmt.cmd = std::make_unique<CommandNode>(CommandNode{std::move(decl)});
        return stmt;
      }
      if (name != nullptr && *name == "let") {
        LetClause let{std::move(call.assigns), {}};
        ParseLetArgs(stmt, let);
        stmt.cmd = std::make_unique<CommandNode>(CommandNode{std::move(let)});
        return stmt;
      }
      continue;
    }
    Word w = ReadWord(WordMode::kNormal);
    if (w.parts.empty()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    call.args.push_back(std::move(w));
  }
  if (call.assigns.empty() && call.args.empty() && stmt.redirs.empty()) {
    Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  }
  stmt.cmd = std::make_unique<CommandNode>(CommandNode{std::move(call)});
  return stmt;
}

// Reads up to the end of the command and leaves the separator unread for the callers above, as
// ParseSimple does.
void Parser::ParseDeclArgs(Stmt& stmt, DeclClause& decl) {
  for (;;) {
    SkipBlanks();
    char c = Cur();
    if (AtEnd() || c == '\n' || c == ';' || c == '|' || c == ')' || c == '#' ||
        (c == '&' && Peek(1) != '>')) {
      return;
    }
    if (c == '(') Fail("syntax error near unexpected token `('");
    size_t n = RedirPrefixLen();
    if (n != std::string::npos) {
      stmt.redirs.push_back(ParseRedirect(n));
      // The 1 counts the declaring word, which is held in variant and not in args. For "export A=1
      // >f" this gives 0 + 1 + 1 = 2.
      stmt.redirs.back().words_before = decl.assigns.size() + 1 + decl.args.size();
      continue;
    }
    DeclArg arg;
    // Unlike in a simple command, an assignment is recognised at any place, so "local -r x=1 y"
    // yields a word, an assignment and a word.
    arg.is_assign = ReadWordOrAssign(arg.word, arg.assign, true);
    if (!arg.is_assign && arg.word.parts.empty()) {
      Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    }
    decl.args.push_back(std::move(arg));
  }
}

// Arguments stay plain words even when they look like assignments, so "let x=1" holds the word x=1
// in exprs.
void Parser::ParseLetArgs(Stmt& stmt, LetClause& let) {
  for (;;) {
    SkipBlanks();
    char c = Cur();
    if (AtEnd() || c == '\n' || c == ';' || c == '|' || c == ')' || c == '#' ||
        (c == '&' && Peek(1) != '>')) {
      return;
    }
    if (c == '(') Fail("syntax error near unexpected token `('");
    size_t n = RedirPrefixLen();
    if (n != std::string::npos) {
      stmt.redirs.push_back(ParseRedirect(n));
      stmt.redirs.back().words_before = let.assigns.size() + 1 + let.exprs.size();
      continue;
    }
    Word w = ReadWord(WordMode::kNormal);
    if (w.parts.empty()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    let.exprs.push_back(std::move(w));
  }
}

// ------------------------------------------------------------------ script

std::vector<Stmt> Parser::ParseScript() {
  std::vector<Stmt> stmts = ParseList(Stop{});
  if (!AtEnd()) Fail(fmt::format("syntax error near unexpected token {}", Describe()));
  // Documents are still pending when the line with their operator ended without a newline.
  if (!pending_.empty()) {
    // Backslashes pair up from the left, so an odd run at the end of the text leaves one
    // unescaped: one or three fail here, two are accepted.
    size_t slashes = 0;
    while (slashes < src_.size() && src_[src_.size() - 1 - slashes] == '\\') ++slashes;
    // The document's line would have to continue past a backslash that ends
    // the text; no text with that line break reads the same.
    if (slashes % 2 == 1) Fail("here-document has no body line after a trailing backslash");
  }
  ReadHeredocs();  // documents still pending at the end of input get empty bodies
  return stmts;
}

}  // namespace internal

Result<File> Parse(std::string_view text) {
  // The parser uses '\0' as its sign for the end of the text, so a real one is refused before
  // parsing starts.
  if (text.find('\0') != std::string_view::npos) {
    return Fail("1:1: NUL byte in input");
  }
  internal::Parser parser(text, 0);
  try {
    File file;
    file.stmts = parser.ParseScript();
    return file;
  } catch (const internal::ParseFailure& failure) {
    // Line and column count from 1, and columns count bytes. For a text of "a", newline, ")" the
    // failure is at position 2 and is reported as 2:1.
    size_t line = 1, col = 1;
    for (size_t i = 0; i < failure.pos && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Fail(fmt::format("{}:{}: {}", line, col, failure.message));
  }
}

}  // namespace korvanth::shellcmd

// Redirections and [[ ]] conditional expressions.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "shellcmd/parser_impl.h"
#include "util/text.h"

namespace korvanth::shellcmd::internal {
namespace {

// ParseTestTerm checks this table before it looks for a binary operator, so -a or -o at the start
// of a term is a unary test. Neither is in kBinaryTests, so "[[ a -a b ]]" is refused.
constexpr std::array<std::string_view, 26> kUnaryTests = {
    "-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k", "-p", "-r", "-s", "-t",
    "-u", "-w", "-x", "-G", "-L", "-N", "-O", "-S", "-z", "-n", "-o", "-v", "-R"};

// < and > are not listed because ParseTestTerm matches them by character, before it reads an
// operator word.
constexpr std::array<std::string_view, 13> kBinaryTests = {
    "==", "=", "!=", "=~", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};

// Whether parts hold a command, process or arithmetic substitution.
bool HasSubstitution(const std::vector<WordPart>& parts) {
  for (const WordPart& p : parts) {
    if (std::holds_alternative<CmdSubst>(p.v) || std::holds_alternative<ProcSubst>(p.v) ||
        std::holds_alternative<ArithExp>(p.v)) {
      return true;
    }
    // Quoting does not hide a substitution: "$(x)" sits one level down, inside the DblQuoted part.
    if (const DblQuoted* dq = std::get_if<DblQuoted>(&p.v)) {
      if (HasSubstitution(dq->parts)) return true;
    }
    if (const ParamExp* pe = std::get_if<ParamExp>(&p.v)) {
      // A substitution can also sit in a subscript, as in ${a[$(x)]}, or in an operand, as in
      // ${a:-$(x)}.
      if (pe->index && HasSubstitution(pe->index->parts)) return true;
      for (const Word& w : pe->operands) {
        if (HasSubstitution(w.parts)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------- redirections

size_t Parser::RedirPrefixLen() {
  // Only looks ahead and takes nothing, so on npos the caller can still read the same text as a
  // word. "2>&1" gives 1, "{fd}>f" gives 4 and a bare ">f" gives 0.
  char c = Cur();
  if (c == '<' || c == '>') return Peek(1) == '(' ? std::string::npos : 0;
  if (c == '&' && Peek(1) == '>') return 0;
  size_t k = 0;
  if (c >= '0' && c <= '9') {
    while (Peek(k) >= '0' && Peek(k) <= '9') ++k;
  } else if (c == '{' && IsNameStart(Peek(1))) {
    k = 1;
    while (IsNameChar(Peek(k))) ++k;
    // "{a,b}" stops at the comma and stays an ordinary word.
    if (Peek(k) != '}') return std::string::npos;
    ++k;
  } else {
    return std::string::npos;
  }
  char op = Peek(k);
  // In "2>(x)" the > opens a process substitution, so the 2 is no descriptor prefix.
  if ((op == '<' || op == '>') && Peek(k + 1) != '(') return k;
  return std::string::npos;
}

// Each take consumes a character only on a match, so the longest operator wins: for "<<<" the
// third < is tried before the - of "<<-".
RedirOp Parser::ReadRedirOp() {
  char c = Cur();
  Adv();
  // Takes the next character when it is `want`.
  auto take = [this](char want) {
    if (Cur() != want) return false;
    Adv();
    return true;
  };
  if (c == '<') {
    if (take('<')) {
      if (take('<')) return RedirOp::kHereString;
      return take('-') ? RedirOp::kHeredocTab : RedirOp::kHeredoc;
    }
    if (take('&')) return RedirOp::kDupIn;
    return take('>') ? RedirOp::kInOut : RedirOp::kIn;
  }
  if (c == '>') {
    if (take('>')) return RedirOp::kAppend;
    if (take('&')) return RedirOp::kDupOut;
    return take('|') ? RedirOp::kClobber : RedirOp::kOut;
  }
  Adv();  // the > of &> or &>>
  return take('>') ? RedirOp::kAllAppend : RedirOp::kAll;
}

Redirect Parser::ParseRedirect(size_t prefix_len) {
  Redirect r;
  for (size_t i = 0; i < prefix_len; ++i) {
    r.fd += Cur();
    Adv();
  }
  r.op = ReadRedirOp();
  SkipBlanks();
  // Both the raw delimiter text and the error positions count from here, past the blanks.
  size_t start = pos_;
  r.target = ReadWord(WordMode::kNormal);
  if (r.target.parts.empty()) {
    Fail(fmt::format("syntax error near unexpected token {}",
                     AtEnd() ? std::string("`newline'") : Describe()));
  }
  if (r.op == RedirOp::kHeredoc || r.op == RedirOp::kHeredocTab) {
    if (HasSubstitution(r.target.parts)) {
      // bash takes the delimiter literally and never runs what it holds.
      FailAt(start, "here-document delimiter holds a substitution");
    }
    // pending_ keeps a bare pointer to this document until its body is read. The heap allocation
    // keeps that address fixed while the Redirect is moved into its statement.
    r.heredoc = std::make_unique<Heredoc>();
    std::string raw;
    // The delimiter comes from the source text, not the parsed word, because HeredocDelim must see
    // the quotes. Continuations are dropped first; a leftover backslash would mark the document as
    // quoted and turn off expansion in its body.
    for (size_t i = start; i < pos_; ++i) {
      if (src_[i] == '\\' && i + 1 < pos_ && src_[i + 1] == '\n') {
        ++i;
        continue;
      }
      raw += src_[i];
    }
    std::optional<std::string> delim = HeredocDelim(raw, r.heredoc->quoted);
    if (!delim) FailAt(start, "here-document delimiter in $'...' or $\"...\" quotes");
    r.heredoc->delim = std::move(*delim);
    if (r.heredoc->delim.find('\n') != std::string::npos) {
      FailAt(start, "here-document delimiter spans lines");  // no line could end the document
    }
    pending_.push_back(Pending{r.heredoc.get(), r.op == RedirOp::kHeredocTab, subst_depth_ > 0});
  }
  return r;
}

// ------------------------------------------------------------------ [[ ]]

void Parser::SkipTestFiller() {
  // Newlines separate like blanks here, but they go through ConsumeNewline so that documents
  // opened earlier on the line get their bodies at the right place.
  for (;;) {
    SkipBlanksComments();
    if (Cur() != '\n') return;
    ConsumeNewline();
  }
}

bool Parser::AtTestEnd() { return Cur() == ']' && Peek(1) == ']' && IsDelimAt(2); }

// || binds loosest because its operands are whole && chains: "a || b && c" becomes Or(a, And(b,
// c)). The loop folds to the left, so "a || b || c" becomes Or(Or(a, b), c).
std::unique_ptr<TestExpr> Parser::ParseTestOr() {
  auto x = ParseTestAnd();
  for (;;) {
    SkipTestFiller();
    if (!(Cur() == '|' && Peek(1) == '|')) return x;
    Adv();
    Adv();
    auto e = std::make_unique<TestExpr>();
    e->kind = TestKind::kOr;
    e->x = std::move(x);
    e->y = ParseTestAnd();
    x = std::move(e);
  }
}

std::unique_ptr<TestExpr> Parser::ParseTestAnd() {
  auto x = ParseTestTerm();
  for (;;) {
    SkipTestFiller();
    if (!(Cur() == '&' && Peek(1) == '&')) return x;
    Adv();
    Adv();
    auto e = std::make_unique<TestExpr>();
    e->kind = TestKind::kAnd;
    e->x = std::move(x);
    e->y = ParseTestTerm();
    x = std::move(e);
  }
}

std::unique_ptr<TestExpr> Parser::ParseTestTerm() {
  // Both ways to nest, ! and (, come back through this function, so this one guard bounds the
  // recursion.
  DepthGuard guard(*this);
  SkipTestFiller();
  auto e = std::make_unique<TestExpr>();
  auto fail_here = [this]() {
    Fail(fmt::format("syntax error in conditional expression near {}", Describe()));
  };
  if (AtEnd() || AtTestEnd()) fail_here();
  char c = Cur();
  if (c == '!' && IsDelimAt(1)) {
    size_t save = pos_;
    Adv();
    SkipTestFiller();
    if (!AtTestEnd()) {
      e->kind = TestKind::kNot;
      // The operand is a full term, so "! a == b" negates the whole comparison.
      e->x = ParseTestTerm();
      return e;
    }
    pos_ = save;  // "[[ ! ]]" tests the word "!"
  }
  if (c == '(') {
    Adv();
    e->kind = TestKind::kParen;
    // Parentheses start again at the loosest operator, which lets a || inside them group before an
    // && outside.
    e->x = ParseTestOr();
    SkipTestFiller();
    if (Cur() != ')') fail_here();
    Adv();
    return e;
  }
  if (c == ')' || c == '&' || c == '|' || c == ';' || c == '<' || c == '>') {
    if (!((c == '<' || c == '>') && Peek(1) == '(')) fail_here();
  }
  Word first = ReadWord(WordMode::kTest);
  if (first.parts.empty()) fail_here();
  // Null for a quoted word, so "-f" in quotes is plain text and not a test. lit points into first,
  // so its last use must come before first is moved.
  const std::string* lit = PlainLit(first);
  SkipTestFiller();
  if (lit != nullptr && In(kUnaryTests, *lit)) {
    char n = Cur();
    // Once the word is a unary operator an operand is required; "[[ -f ]]" does not fall back to
    // testing the word "-f".
    if (AtEnd() || AtTestEnd() || n == ')' || (n == '&' && Peek(1) == '&') ||
        (n == '|' && Peek(1) == '|')) {
      Fail(fmt::format("unexpected argument {} to conditional unary operator", Describe()));
    }
    e->kind = TestKind::kUnary;
    e->op = *lit;
    e->word = ReadWord(WordMode::kTest);
    if (e->word.parts.empty()) fail_here();
    return e;
  }
  std::string op;
  char n = Cur();
  if ((n == '<' || n == '>') && Peek(1) != '(') {
    op = std::string(1, n);
    Adv();
  } else if (!AtTestEnd() && !AtEnd() && n != ')' && n != '&' && n != '|') {
    size_t save = pos_;
    Word w = ReadWord(WordMode::kTest);
    const std::string* opl = PlainLit(w);
    if (opl == nullptr || !In(kBinaryTests, *opl)) {
      FailAt(save, "conditional binary operator expected");
    }
    op = *opl;
  }
  // No operator followed, as in "[[ a ]]" or before && and ), so the word stands alone as the
  // test.
  if (op.empty()) {
    e->kind = TestKind::kWord;
    e->word = std::move(first);
    return e;
  }
  SkipTestFiller();
  if (AtEnd() || AtTestEnd()) {
    Fail(fmt::format("unexpected argument {} to conditional binary operator", Describe()));
  }
  e->kind = TestKind::kBinary;
  e->op = op;
  e->word = std::move(first);
  // Only the right side of =~ is read as a regex, where "^(x|y z)$" stays one word despite its bar
  // and blank.
  e->right = ReadWord(op == "=~" ? WordMode::kRegex : WordMode::kTest);
  if (e->right.parts.empty()) {
    Fail(fmt::format("unexpected argument {} to conditional binary operator", Describe()));
  }
  return e;
}

}  // namespace korvanth::shellcmd::internal

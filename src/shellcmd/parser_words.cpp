// Words: literal text, quotes, parameter expansions, command, arithmetic and
// process substitutions, assignments and arrays, and here-documents.

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "shellcmd/parser_impl.h"

namespace korvanth::shellcmd::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The one-character special parameters: $@ $* $# $? $- $$ $! $0.
bool IsSpecialParam(char c) { return c != '\0' && std::strchr("@*#?-$!0", c) != nullptr; }

}  // namespace

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// -------------------------------------------------------------------- words

Word Parser::ReadWord(WordMode mode) {
  Word w;
  std::string lit;
  ReadWordInto(w, lit, mode);
  return w;
}

// Reads one word from the current position and appends its parts to w. Plain text gathers in lit,
// which is flushed before each structured part so that parts stay in source order. A caller may
// pass text it has already consumed in lit, and the word then continues from there.
void Parser::ReadWordInto(Word& w, std::string& lit, WordMode mode) {
  int group = 0;  // open parentheses of a regular expression
  for (;;) {
    char c = Cur();
    // Cur() may step over a line continuation, so the end test has to come after it.
    if (AtEnd()) break;
    // Inside the parentheses of a regular expression, blanks and operators are text, so "(a
    // b|c;d)" stays one word.
    bool in_group = mode == WordMode::kRegex && group > 0;
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&') {
      if (!in_group) break;
      lit += c;
      Adv();
      continue;
    }
    if (c == '<' || c == '>') {
      // A "<(" or ">(" belongs to the word even in its middle. A bare angle bracket ends the word,
      // leaving "a<b" with just "a" here.
      if (Peek(1) == '(') {
        Flush(w.parts, lit);
        ReadProcSubst(w.parts);
        continue;
      }
      if (!in_group) break;
      lit += c;
      Adv();
      continue;
    }
    if (c == '(') {
      // The operator character is already in lit when its parenthesis turns up, so it is taken
      // back out. For "a+(b)" lit holds "a+": the "a" is flushed as text and "+" goes to
      // ReadExtGlob.
      if (mode == WordMode::kTest && !lit.empty() && std::strchr("?*+@!", lit.back())) {
        char op = lit.back();
        lit.pop_back();
        Flush(w.parts, lit);
        ReadExtGlob(w.parts, op);
        continue;
      }
      if (mode != WordMode::kRegex) break;
      ++group;
      lit += c;
      Adv();
      continue;
    }
    if (c == ')') {
      if (!in_group) break;
      --group;
      lit += c;
      Adv();
      continue;
    }
    if (c == '|') {
      // A single bar is alternation in a regular expression. A double bar ends the word, but only
      // outside a group: "(a||b)" is kept whole.
      if (mode != WordMode::kRegex || (group == 0 && Peek(1) == '|')) break;
      lit += c;
      Adv();
      continue;
    }
    switch (c) {
      case '\\':
        Adv();
        lit += '\\';
        // The escaped character is copied straight from src_, so that it gets no special meaning,
        // and the backslash is kept because parts hold source spelling. A backslash at the very
        // end of input stands alone.
        if (pos_ < src_.size()) lit += src_[pos_++];
        break;
      case '\'':
        Flush(w.parts, lit);
        ReadSingle(w.parts, false);
        break;
      case '"':
        Flush(w.parts, lit);
        ReadDouble(w.parts, false);
        break;
      case '`':
        Flush(w.parts, lit);
        ReadBackquote(w.parts, false);
        break;
      case '$':
        ReadDollar(w.parts, lit, false);
        break;
      default:
        lit += c;
        Adv();
    }
  }
  Flush(w.parts, lit);
}

// Consumes a leading name first and only then decides. It returns true with assign filled, or
// false with word filled; in the second case the consumed text is passed on as the start of the
// word, so nothing has to be read again.
bool Parser::ReadWordOrAssign(Word& word, Assign& assign, bool in_decl) {
  std::string name;
  while (IsNameChar(Cur()) && (!name.empty() || IsNameStart(Cur()))) {
    name += Cur();
    Adv();
  }
  std::string lit = name;
  if (!name.empty()) {
    // A plus sign counts only together with the equals sign: "a+=b" appends, while "a+b" stays a
    // word.
    auto at_equals = [this]() { return Cur() == '=' || (Cur() == '+' && Peek(1) == '='); };
    auto take_equals = [this, &assign]() {
      if (Cur() == '+') {
        assign.append = true;
        Adv();
      }
      Adv();
    };
    if (at_equals()) {
      assign.name = name;
      take_equals();
      ReadAssignValue(assign);
      return true;
    }
    if (Cur() == '[') {
      bool simple_index = true;
      size_t k = 1;
      if (in_decl) {
        // A declaration argument is an ordinary word: a subscript counts only
        // when it is plain text up to "]=".
        while (Peek(k) != ']' && Peek(k) != '\0' &&
               std::strchr(" \t\n;&|()<>'\"`$\\", Peek(k)) == nullptr)
          ++k;
        // For "a[1]=x" the scan starts at offset 1, stops at offset 2 on the bracket and finds "="
        // at offset 3. Peek moves nothing, so a failed check leaves the bracket to ReadWordInto.
        simple_index =
            Peek(k) == ']' && (Peek(k + 1) == '=' || (Peek(k + 1) == '+' && Peek(k + 2) == '='));
      }
      if (simple_index) {
        // In command position the subscript is read to its matching bracket,
        // blanks and operators included, whether or not an = follows.
        Adv();
        std::vector<WordPart> index = ReadArith("]", false, true);
        Adv();
        if (at_equals()) {
          assign.name = name;
          assign.index = std::make_unique<Word>(Word{std::move(index)});
          take_equals();
          ReadAssignValue(assign);
          return true;
        }
        // No assignment after all: the brackets are put back around the parsed subscript, so
        // "a[1]b" goes on as one ordinary word.
        lit += '[';
        AppendParts(word.parts, lit, std::move(index));
        lit += ']';
      }
    }
  }
  ReadWordInto(word, lit, WordMode::kNormal);
  return false;
}

void Parser::ReadAssignValue(Assign& assign) {
  // The parenthesis must touch the equals sign to open an array. In every other case a word is
  // read, which may be empty, as in "a=".
  if (Cur() == '(') {
    ReadArray(assign);
    return;
  }
  assign.value = ReadWord(WordMode::kNormal);
}

void Parser::ReadArray(Assign& assign) {
  DepthGuard guard(*this);
  size_t start = pos_;
  Adv();
  assign.is_array = true;
  for (;;) {
    SkipFiller();
    char c = Cur();
    if (AtEnd()) FailAt(start, "unexpected end of input: unclosed array value");
    if (c == ')') {
      Adv();
      return;
    }
    ArrayElem elem;
    std::string lit;
    // An element like "[k]=v" has an index. Without the equals sign, as in "[ab]c", the bracketed
    // text is restored as the start of a plain value.
    if (c == '[') {
      Adv();
      std::vector<WordPart> index = ReadArith("]", false, true);
      Adv();
      if (Cur() == '=') {
        Adv();
        elem.index = std::make_unique<Word>(Word{std::move(index)});
        elem.value = ReadWord(WordMode::kNormal);
        assign.array.push_back(std::move(elem));
        continue;
      }
      lit.assign(1, '[');
      AppendParts(elem.value.parts, lit, std::move(index));
      lit += ']';
    }
    ReadWordInto(elem.value, lit, WordMode::kNormal);
    // An empty element means the reader stopped at once on a character that begins no word, such
    // as ";". Without this error the loop would never advance.
    if (elem.value.parts.empty()) {
      Fail(fmt::format("syntax error near unexpected token {}", Describe()));
    }
    assign.array.push_back(std::move(elem));
  }
}

// ------------------------------------------------------------------- quotes

void Parser::ReadSingle(std::vector<WordPart>& parts, bool dollar) {
  size_t start = pos_;
  ++pos_;  // the opening quote
  std::string value;
  for (;;) {
    if (pos_ >= src_.size()) FailAt(start, "unclosed single quote");
    char c = src_[pos_];
    if (c == '\'') break;
    // In the dollar form an escaped quote does not close the string. Both characters are stored
    // undecoded, so $'it\'s' keeps the backslash in its value.
    if (dollar && c == '\\' && pos_ + 1 < src_.size()) {
      value += c;
      c = src_[++pos_];
    }
    value += c;
    ++pos_;
  }
  ++pos_;
  parts.push_back(WordPart{SglQuoted{dollar, std::move(value)}});
}

// Reads up to the first quote that is neither escaped nor inside a nested construct. In "a $(echo
// "b") c" the inner quotes are consumed by ReadDollar, so they do not end the outer string.
void Parser::ReadDouble(std::vector<WordPart>& parts, bool dollar) {
  DepthGuard guard(*this);
  size_t start = pos_;
  Adv();
  DblQuoted dq;
  dq.dollar = dollar;
  std::string lit;
  for (;;) {
    char c = Cur();
    if (AtEnd()) FailAt(start, "unclosed double quote");
    if (c == '"') {
      Adv();
      break;
    }
    if (c == '\\') {
      Adv();
      lit += '\\';
      if (pos_ < src_.size()) lit += src_[pos_++];
    } else if (c == '$') {
      ReadDollar(dq.parts, lit, true);
    } else if (c == '`') {
      Flush(dq.parts, lit);
      ReadBackquote(dq.parts, true);
    } else {
      lit += c;
      Adv();
    }
  }
  Flush(dq.parts, lit);
  parts.push_back(WordPart{std::move(dq)});
}

// Works in two passes: it finds the closing quote while stripping one layer of backslashes, then
// parses the resulting body with a separate Parser. An escaped back quote thus becomes a real one
// in the body and opens a nested substitution there.
void Parser::ReadBackquote(std::vector<WordPart>& parts, bool in_dquote) {
  DepthGuard guard(*this);
  size_t start = pos_;
  size_t i = pos_ + 1;
  std::string body;
  for (;;) {
    if (i >= src_.size()) FailAt(start, "unclosed back quote");
    char c = src_[i];
    if (c == '`') break;
    if (c == '\\' && i + 1 < src_.size()) {
      char n = src_[i + 1];
      // Just these characters lose their backslash, and the double quote only when the
      // substitution stands inside double quotes. Other pairs, such as "\n", reach the inner
      // parser whole.
      if (n == '$' || n == '`' || n == '\\' || (in_dquote && n == '"')) {
        body += n;
      } else {
        body += c;
        body += n;
      }
      i += 2;
      continue;
    }
    body += c;
    ++i;
  }
  pos_ = i + 1;
  Parser sub(body, depth_);
  sub.subst_depth_ = 1;  // back quotes are a command substitution too
  CmdSubst cs;
  cs.backquotes = true;
  try {
    cs.stmts = sub.ParseScript();
  } catch (const ParseFailure& failure) {
    FailAt(start, "in back quotes: " + failure.message);
  }
  parts.push_back(WordPart{std::move(cs)});
}

// --------------------------------------------------------------- expansions

void Parser::ReadDollar(std::vector<WordPart>& parts, std::string& lit, bool in_dquote) {
  char n = Peek(1);
  // Inside double quotes these forms do not exist: in "a$" the dollar sign is text and the quote
  // closes the string.
  if ((n == '\'' || n == '"') && !in_dquote) {
    Flush(parts, lit);
    Adv();
    if (n == '\'') {
      Cur();  // settle any line continuation before the raw read
      ReadSingle(parts, true);
    } else {
      ReadDouble(parts, true);
    }
    return;
  }
  if (n == '(') {
    Flush(parts, lit);
    // Two parentheses are ambiguous: "$((1+2))" is arithmetic, but "$((a); b)" is a command
    // substitution starting with a subshell. Arithmetic is tried first; on failure the position
    // returns to the dollar sign for ReadCmdSubst.
    if (Peek(2) == '(') {
      size_t save = pos_;
      Adv();
      std::vector<WordPart> expr;
      if (TryReadArith(expr, true)) {
        parts.push_back(WordPart{ArithExp{false, std::move(expr)}});
        return;
      }
      pos_ = save;
    }
    ReadCmdSubst(parts);
    return;
  }
  if (n == '{') {
    Flush(parts, lit);
    ReadParamBraced(parts, in_dquote);
    return;
  }
  if (n == '[') {
    Flush(parts, lit);
    DepthGuard guard(*this);
    Adv();
    Adv();
    std::vector<WordPart> expr = ReadArith("]", false, true);
    Adv();
    parts.push_back(WordPart{ArithExp{true, std::move(expr)}});
    return;
  }
  if (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n)) {
    Flush(parts, lit);
    Adv();
    ParamExp pe;
    pe.short_form = true;
    if (IsNameStart(n)) {
      while (IsNameChar(Cur())) {
        pe.name += Cur();
        Adv();
      }
    } else {
      // Without braces a digit stands alone: "$10" is parameter 1 followed by the text "0".
      pe.name = std::string(1, n);
      Adv();
    }
    parts.push_back(WordPart{std::move(pe)});
    return;
  }
  lit += '$';
  Adv();
}

void Parser::ReadCmdSubst(std::vector<WordPart>& parts) {
  DepthGuard guard(*this);
  size_t start = pos_;
  Adv();
  Adv();
  CmdSubst cs;
  // Raised only while the inner list is parsed. An exception skips the matching decrement, which
  // is why TryReadArith saves and restores this counter.
  ++subst_depth_;
  cs.stmts = ParseList(Stop{0, true, false});
  --subst_depth_;
  if (Cur() != ')') FailAt(start, "unclosed command substitution");
  Adv();
  parts.push_back(WordPart{std::move(cs)});
}

void Parser::ReadProcSubst(std::vector<WordPart>& parts) {
  DepthGuard guard(*this);
  size_t start = pos_;
  ProcSubst ps;
  // The direction must be noted before the two characters of the opening are skipped.
  ps.output = Cur() == '>';
  Adv();
  Adv();
  ++subst_depth_;
  ps.stmts = ParseList(Stop{0, true, false});
  --subst_depth_;
  if (Cur() != ')') FailAt(start, "unclosed process substitution");
  Adv();
  parts.push_back(WordPart{std::move(ps)});
}

void Parser::ReadExtGlob(std::vector<WordPart>& parts, char op) {
  DepthGuard guard(*this);
  size_t start = pos_;
  Adv();
  ExtGlob eg;
  eg.op = op;
  std::string lit;
  // Counts inner parentheses, which stay as text: in "@(a|+(b))" the nested "+(b)" is part of the
  // literal and only the last parenthesis ends the pattern.
  int depth = 0;
  for (;;) {
    char c = Cur();
    if (AtEnd()) FailAt(start, "unclosed extended pattern");
    if (c == ')') {
      Adv();
      if (depth == 0) break;
      --depth;
      lit += c;
      continue;
    }
    switch (c) {
      case '(':
        ++depth;
        lit += c;
        Adv();
        break;
      case '\\':
        Adv();
        lit += '\\';
        if (pos_ < src_.size()) lit += src_[pos_++];
        break;
      case '\'':
        Flush(eg.pattern, lit);
        ReadSingle(eg.pattern, false);
        break;
      case '"':
        Flush(eg.pattern, lit);
        ReadDouble(eg.pattern, false);
        break;
      case '`':
        Flush(eg.pattern, lit);
        ReadBackquote(eg.pattern, false);
        break;
      case '$':
        ReadDollar(eg.pattern, lit, false);
        break;
      default:
        lit += c;
        Adv();
    }
  }
  Flush(eg.pattern, lit);
  parts.push_back(WordPart{std::move(eg)});
}

void Parser::ReadParamBraced(std::vector<WordPart>& parts, bool in_dquote) {
  DepthGuard guard(*this);
  size_t start = pos_;
  Adv();
  Adv();
  ParamExp pe;
  char c = Cur();
  char n = Peek(1);
  // A number sign means length only if a parameter can follow. "${#x}" is a length, while "${#}"
  // and "${#:1}" use the parameter "#" itself.
  if (c == '#' && n != '}' && (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n))) {
    pe.length = true;
    Adv();
  } else if (c == '!' && n != '}') {
    pe.excl = true;
    Adv();
  }
  c = Cur();
  if (IsNameStart(c)) {
    while (IsNameChar(Cur())) {
      pe.name += Cur();
      Adv();
    }
  } else if (IsDigit(c)) {
    // With braces all digits belong to the name, so "${10}" is parameter 10, unlike the short
    // form.
    while (IsDigit(Cur())) {
      pe.name += Cur();
      Adv();
    }
  } else if (IsSpecialParam(c)) {
    pe.name = std::string(1, c);
    Adv();
  } else {
    FailAt(start, "bad substitution");
  }
  if (Cur() == '[') {
    Adv();
    // The subscript "@" or "*" passes through ReadArith as plain text, so "${a[@]}" gets an index
    // word holding "@".
    pe.index = std::make_unique<Word>(Word{ReadArith("]", false, true)});
    Adv();
  }
  ReadParamOp(pe, start, in_dquote);
  if (Cur() != '}') FailAt(start, "unclosed parameter expansion");
  Adv();
  parts.push_back(WordPart{std::move(pe)});
}

// Reads what follows the name and stops in front of the closing brace, which the caller checks and
// consumes. A plain "${x}" matches no branch and leaves op empty. The start argument serves only
// to place errors at the dollar sign.
void Parser::ReadParamOp(ParamExp& pe, size_t start, bool in_dquote) {
  char c = Cur();
  char n = 0;
  // "${!pre*}" and "${!pre@}" need the brace right after the sign. Otherwise "@" falls through to
  // the operator branch, as in "${!x@Q}".
  if (pe.excl && pe.index == nullptr && (c == '*' || c == '@') && Peek(1) == '}') {
    pe.op = std::string(1, c);
    Adv();
  } else if (c == ':') {
    n = Peek(1);
    Adv();
    // The character right after the colon decides: "${x:-1}" has the operator ":-" and the word
    // "1", while "${x: -1}" has ":" and the offset " -1".
    if (n == '-' || n == '=' || n == '?' || n == '+') {
      pe.op = std::string(1, ':') + n;
      Adv();
      pe.operands.push_back(ReadOperand(false, in_dquote && n != '?', in_dquote));
    } else {
      pe.op.assign(1, ':');
      // A colon outside parentheses ends the offset, so "${x:1:2}" yields the operands "1" and
      // "2".
      pe.operands.push_back(Word{ReadArith(":}", false, false)});
      if (Cur() == ':') {
        Adv();
        pe.has_second = true;
        pe.operands.push_back(Word{ReadArith("}", false, false)});
      }
    }
  } else if (c == '-' || c == '=' || c == '?' || c == '+' || c == '@') {
    pe.op = std::string(1, c);
    Adv();
    bool word_op = c == '-' || c == '=' || c == '+';
    pe.operands.push_back(ReadOperand(false, in_dquote && word_op, in_dquote));
  } else if (c == '#' || c == '%' || c == '^' || c == ',') {
    pe.op = std::string(1, c);
    Adv();
    if (Cur() == c) {
      pe.op += c;
      Adv();
    }
    pe.operands.push_back(ReadOperand(false, false, in_dquote));
  } else if (c == '/') {
    pe.op.assign(1, '/');
    Adv();
    if (Cur() == '/' || Cur() == '#' || Cur() == '%') {
      pe.op += Cur();
      Adv();
    }
    pe.operands.push_back(ReadOperand(true, false, in_dquote));
    if (Cur() == '/') {
      Adv();
      // Separates "${x/a/}", which has an empty second operand, from "${x/a}", which has none. For
      // "${x//a/b}" op is "//" and the operands are "a" and "b".
      pe.has_second = true;
      pe.operands.push_back(ReadOperand(false, false, in_dquote));
    }
  } else if (c != '}') {
    if (AtEnd()) FailAt(start, "unclosed parameter expansion");
    FailAt(start, "bad substitution");
  }
}

// Reads an operand up to its closing brace, left for the caller. Plain braces are counted, so in
// "${x:-{a,b}}" the first closing brace only brings depth back to 0. With stop_slash a slash at
// depth 0 ends the operand too. With quotes_literal single quotes stay as characters.
Word Parser::ReadOperand(bool stop_slash, bool quotes_literal, bool in_dquote) {
  Word w;
  std::string lit;
  int depth = 0;
  for (;;) {
    char c = Cur();
    if (AtEnd()) Fail("unclosed parameter expansion");
    if (c == '}') {
      if (depth == 0) break;
      --depth;
    } else if (c == '{') {
      ++depth;
    } else if (c == '/' && stop_slash && depth == 0) {
      break;
    }
    switch (c) {
      case '\\':
        Adv();
        lit += '\\';
        if (pos_ < src_.size()) lit += src_[pos_++];
        break;
      case '\'':
        if (quotes_literal) {
          ReadQuoteRegion(w.parts, lit);
        } else {
          Flush(w.parts, lit);
          ReadSingle(w.parts, false);
        }
        break;
      case '"':
        Flush(w.parts, lit);
        ReadDouble(w.parts, false);
        break;
      case '`':
        Flush(w.parts, lit);
        ReadBackquote(w.parts, false);
        break;
      case '$':
        ReadDollar(w.parts, lit, in_dquote);
        break;
      default:
        lit += c;
        Adv();
    }
  }
  Flush(w.parts, lit);
  return w;
}

void Parser::ReadQuoteRegion(std::vector<WordPart>& parts, std::string& lit) {
  // bash finds the end of the construct with the quotes honoured, but then
  // expands the text as in double quotes: the quotes stay as characters and
  // the substitutions between them run.
  size_t start = pos_;
  // A raw search is enough, as a backslash cannot escape a single quote here.
  size_t close = src_.find('\'', pos_ + 1);
  if (close == std::string_view::npos) FailAt(start, "unclosed single quote");
  std::string content(src_.substr(pos_ + 1, close - pos_ - 1));
  pos_ = close + 1;
  Parser sub(content, depth_ + 1);
  sub.subst_depth_ = subst_depth_ + 1;
  std::vector<WordPart> inner;
  try {
    inner = sub.ParseHeredocBody();
  } catch (const ParseFailure& failure) {
    FailAt(start, "in single quotes: " + failure.message);
  }
  lit += '\'';
  AppendParts(parts, lit, std::move(inner));
  lit += '\'';
}

// Reads expression text up to a stop character outside parentheses and counted brackets, or up to
// "))" with double_paren, and leaves that terminator for the caller. With brackets set, nested
// pairs are counted, so the index in "a[b[1]]" ends at the last bracket.
std::vector<WordPart> Parser::ReadArith(std::string_view stops, bool double_paren, bool brackets) {
  DepthGuard guard(*this);
  std::vector<WordPart> parts;
  std::string lit;
  int depth = 0;
  int bdepth = 0;
  for (;;) {
    char c = Cur();
    if (AtEnd()) Fail("unexpected end of input in arithmetic expression");
    if (depth == 0 && bdepth == 0) {
      if (double_paren && c == ')') {
        // A lone closing parenthesis is an error here, and TryReadArith depends on it: in "((a);
        // b)" the one after "a" is followed by ";", so the attempt fails and the text is read as
        // commands.
        if (Peek(1) == ')') break;
        Fail("syntax error near unexpected token `)'");
      }
      if (stops.find(c) != std::string_view::npos) break;
    }
    switch (c) {
      case '(':
        ++depth;
        lit += c;
        Adv();
        break;
      case ')':
        if (depth == 0) Fail("syntax error near unexpected token `)'");
        --depth;
        lit += c;
        Adv();
        break;
      case '[':
        if (brackets) ++bdepth;
        lit += c;
        Adv();
        break;
      case ']':
        if (bdepth > 0) --bdepth;
        lit += c;
        Adv();
        break;
      case '\\':
        Adv();
        lit += '\\';
        if (pos_ < src_.size()) lit += src_[pos_++];
        break;
      case '\'':
        ReadQuoteRegion(parts, lit);
        break;
      case '"':
        Flush(parts, lit);
        ReadDouble(parts, false);
        break;
      case '`':
        Flush(parts, lit);
        ReadBackquote(parts, false);
        break;
      case '$':
        ReadDollar(parts, lit, true);  // arithmetic text expands as in double quotes
        break;
      default:
        lit += c;
        Adv();
    }
  }
  Flush(parts, lit);
  return parts;
}

// Tries to read "(( ... ))" and returns false with the parser state put back if that fails, so the
// caller can read the same text another way.
bool Parser::TryReadArith(std::vector<WordPart>& expr, bool double_paren) {
  SkipCont();
  size_t start = pos_;
  // A failed attempt makes the caller read the inside again, which would retry each nested "((" as
  // well. Remembering failed positions keeps that work from doubling at every level.
  if (not_arith_.count(start) != 0) return false;
  // Substitutions inside the expression can change these three before a failure, so they are
  // copied before the first character is consumed.
  std::vector<Pending> saved_pending = pending_;
  int saved_chain = chain_;
  int saved_subst = subst_depth_;
  try {
    Adv();
    Adv();
    expr = ReadArith("", double_paren, false);
    Adv();
    Adv();
    return true;
  } catch (const ParseFailure&) {
    // Not "(( ... ))": bash reads the text again as nested parentheses.
    pos_ = start;
    pending_ = std::move(saved_pending);
    chain_ = saved_chain;
    subst_depth_ = saved_subst;
    not_arith_.insert(start);
    expr.clear();
    return false;
  }
}

}  // namespace korvanth::shellcmd::internal

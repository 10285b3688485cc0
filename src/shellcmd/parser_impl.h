// Internal to the parser: the recursive-descent reader shared by parser.cpp
// (lists, commands, compound commands) and parser_words.cpp (words,
// quotes, expansions, here-documents). Not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shellcmd/syntax.h"

namespace korvanth::shellcmd::internal {

// Thrown inside the parser only; Parse turns it into an Error.
struct ParseFailure {
  size_t pos;
  std::string message;
};

// Reserved words a statement list can stop at.
enum StopWord : uint32_t {
  kStopThen = 1u << 0,
  kStopElif = 1u << 1,
  kStopElse = 1u << 2,
  kStopFi = 1u << 3,
  kStopDo = 1u << 4,
  kStopDone = 1u << 5,
  kStopEsac = 1u << 6,
  kStopBrace = 1u << 7,  // }
};

struct Stop {
  uint32_t words = 0;
  bool paren = false;     // a ) ends the list (subshell, command substitution)
  bool case_ops = false;  // ;; ;& ;;& end the list (case item body)
};

// How a word ends and which constructs it may hold.
enum class WordMode {
  kNormal,  // ends at blanks and shell metacharacters
  kTest,    // inside [[ ]]: also reads extended patterns
  kRegex,   // right of =~: parentheses nest and may hold blanks and |
};

// The text of a word that is one unquoted literal, else nullptr.
inline const std::string* PlainLit(const Word& w) {
  if (w.parts.size() != 1) return nullptr;
  const Lit* l = std::get_if<Lit>(&w.parts[0].v);
  return l ? &l->value : nullptr;
}

class Parser {
 public:
  // src must outlive the parser. depth is the nesting depth of the text
  // (0 for a whole input; sub-parsers of back-quoted text start deeper).
  Parser(std::string_view src, int depth);

  // Parses the whole text; throws ParseFailure.
  std::vector<Stmt> ParseScript();
  // Parses the text as the body of an unquoted here-document.
  std::vector<WordPart> ParseHeredocBody();

 private:
  friend class DepthGuard;

  // ---- characters (line continuations are skipped outside single quotes)
  void SkipCont();
  char Cur();
  char Peek(size_t k);  // k-th character after the current one
  void Adv();
  bool AtEnd();
  char Raw(size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  [[noreturn]] void Fail(std::string message);
  [[noreturn]] void FailAt(size_t pos, std::string message);
  std::string Describe();  // the token at the current position, for messages

  // ---- blanks, comments, newlines
  void SkipBlanks();          // blanks and continuations
  void SkipBlanksComments();  // also a comment up to (not including) its newline
  void SkipFiller();          // also newlines (reading pending here-documents)
  void ConsumeNewline();      // at '\n': consume it and read pending here-documents
  bool AtKeyword(std::string_view kw, size_t offset = 0);
  bool IsDelimAt(size_t k);  // Peek(k) ends a reserved word
  bool AtCompoundStart();

  // ---- lists and commands (parser.cpp)
  std::vector<Stmt> ParseList(const Stop& stop);
  bool AtListEnd(const Stop& stop);
  Stmt ParseAndOr();
  Stmt ParsePipeline();
  Stmt ParseCommand();
  Stmt ParseCompound();
  void ParseTrailingRedirects(Stmt& stmt);
  Stmt ParseSimple();
  void ParseDeclArgs(Stmt& stmt, DeclClause& decl);
  void ParseLetArgs(Stmt& stmt, LetClause& let);
  Stmt ParseFunctionRest(Word name, bool keyword);
  CommandNode ParseIf();
  CommandNode ParseWhile(bool until);
  CommandNode ParseFor(bool select);
  CommandNode ParseCase();
  CommandNode ParseCoproc();
  CommandNode ParseTime(bool& consumed_all);
  std::vector<Stmt> ParseNonEmptyList(const Stop& stop, std::string_view what);
  void ExpectKeyword(std::string_view kw);
  std::unique_ptr<TestExpr> ParseTestOr();
  std::unique_ptr<TestExpr> ParseTestAnd();
  std::unique_ptr<TestExpr> ParseTestTerm();
  void SkipTestFiller();
  bool AtTestEnd();

  // ---- redirections (parser.cpp)
  size_t RedirPrefixLen();  // length of the fd prefix when a redirection starts here, else npos
  Redirect ParseRedirect(size_t prefix_len);
  RedirOp ReadRedirOp();  // at < > or &

  // ---- words (parser_words.cpp)
  Word ReadWord(WordMode mode);
  void ReadWordInto(Word& w, std::string& lit, WordMode mode);
  // At a word in assignment position: an Assign when the word is one
  // (is_assign set), else the word. in_decl: declaration argument rules.
  bool ReadWordOrAssign(Word& word, Assign& assign, bool in_decl);
  void ReadAssignValue(Assign& assign);
  void ReadArray(Assign& assign);
  void ReadSingle(std::vector<WordPart>& parts, bool dollar);
  void ReadDouble(std::vector<WordPart>& parts, bool dollar);
  void ReadBackquote(std::vector<WordPart>& parts, bool in_dquote);
  void ReadDollar(std::vector<WordPart>& parts, std::string& lit, bool in_dquote);
  void ReadParamBraced(std::vector<WordPart>& parts, bool in_dquote);
  // The operator of ${...} after the name and subscript, with its operands.
  void ReadParamOp(ParamExp& pe, size_t start, bool in_dquote);
  void ReadCmdSubst(std::vector<WordPart>& parts);
  void ReadProcSubst(std::vector<WordPart>& parts);
  void ReadExtGlob(std::vector<WordPart>& parts, char op);
  // Operand of ${...}: up to the closing brace (or a / when stop_slash).
  // With quotes_literal, single quotes only delimit (see ReadQuoteRegion).
  Word ReadOperand(bool stop_slash, bool quotes_literal, bool in_dquote);
  // At a single quote where bash honours the quotes only to find the end of
  // the construct and then expands the text between them as in double
  // quotes (arithmetic text, and word operands of ${...} inside double
  // quotes): the quotes become literal text around the parsed expansions.
  void ReadQuoteRegion(std::vector<WordPart>& parts, std::string& lit);
  // Arithmetic text up to a terminator at parenthesis depth 0: one of
  // `stops` (not consumed) or, with double_paren, a "))" (not consumed).
  // Throws on a ) at depth 0 that is not a stop.
  std::vector<WordPart> ReadArith(std::string_view stops, bool double_paren, bool brackets);
  bool TryReadArith(std::vector<WordPart>& expr, bool double_paren);
  void ReadHeredocs();
  void ReadHeredoc(Heredoc& doc, bool strip_tabs, bool in_subst);

  std::string_view src_;
  size_t pos_ = 0;
  int depth_;
  int chain_ = 0;
  int subst_depth_ = 0;  // open command and process substitutions
  struct Pending {
    Heredoc* doc;
    bool strip_tabs;
    // The operator stood inside a substitution: printed, the body goes
    // there too, so it is held to that place's rule even when the
    // substitution closed before the end of the line.
    bool in_subst;
  };
  std::vector<Pending> pending_;
  std::set<size_t> not_arith_;  // positions where "((" proved not to be arithmetic
};

// Limits that keep the parser's recursion and the tree's depth bounded.
inline constexpr int kMaxDepth = 100;
inline constexpr int kMaxChain = 1000;

// Counts one level of nesting for as long as it lives; fails past kMaxDepth.
class DepthGuard {
 public:
  explicit DepthGuard(Parser& p);
  ~DepthGuard() { --p_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  Parser& p_;
};

// Moves a pending literal into parts.
inline void Flush(std::vector<WordPart>& parts, std::string& lit) {
  if (lit.empty()) return;
  parts.push_back(WordPart{Lit{std::move(lit)}});
  lit.clear();
}

// Appends parts, merging literal pieces into the pending literal.
inline void AppendParts(std::vector<WordPart>& parts, std::string& lit,
                        std::vector<WordPart> more) {
  for (WordPart& p : more) {
    if (Lit* l = std::get_if<Lit>(&p.v)) {
      lit += l->value;
    } else {
      Flush(parts, lit);
      parts.push_back(std::move(p));
    }
  }
}

bool IsNameStart(char c);
bool IsNameChar(char c);
// The delimiter text of a here-document word: quoting removed.
// Nothing for a delimiter written with $'...' or $"...".
std::optional<std::string> HeredocDelim(std::string_view raw, bool& quoted);

}  // namespace korvanth::shellcmd::internal

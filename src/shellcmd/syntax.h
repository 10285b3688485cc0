// The syntax tree of a bash command line or script, as Parse (parser.h) builds
// it and Print (printer.h) writes it back.
//
// The tree is a plain value: every node owns its children (by value, in
// vectors, or through unique_ptr where a node holds one of its own kind), so
// a File is movable but not copyable. Comments are not kept. Literal text is
// kept as written (backslashes included, quotes removed only where a quoted
// part holds it), except that line continuations (a backslash before a line
// feed outside single quotes) are dropped, as the shell drops them before it
// forms words.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace korvanth::shellcmd {

struct Word;
struct WordPart;
struct Stmt;

// Unquoted literal text, as written (`\$x` stays `\$x`).
struct Lit {
  std::string value;
};

// 'text' or, with dollar, $'text'. The value is what lies between the quotes,
// escapes not decoded.
struct SglQuoted {
  bool dollar = false;
  std::string value;
};

// "parts" or, with dollar, $"parts". The parts are Lit, ParamExp, CmdSubst and
// ArithExp; a Lit inside double quotes keeps its backslashes as written.
struct DblQuoted {
  bool dollar = false;
  std::vector<WordPart> parts;
};

// $name, $1, $@ ... (short form) or ${...}.
//   excl:   ${!name...}  (indirection, or with op "*"/"@" the names with a prefix)
//   length: ${#name...}
//   index:  ${name[index]...}, the index as arithmetic text
//   op:     "" or one of  :- - := = :? ? :+ +  # ## % %%  / // /# /%  ^ ^^ , ,,  @  :
//           and "*" / "@" after an excl prefix name (${!pre*}).
//   operands: the words after op. Inside double quotes (and here-documents)
//           the operands of - = + and their : forms hold single quotes as
//           literal text, with the expansions between them as parts, as
//           bash expands them. For ":" (a slice) the offset and, when
//           has_second is set, the length; for the "/" forms the pattern and,
//           when has_second is set, the replacement; otherwise at most one word.
struct ParamExp {
  bool short_form = false;
  bool excl = false;
  bool length = false;
  std::string name;
  std::unique_ptr<Word> index;
  std::string op;
  std::vector<Word> operands;
  bool has_second = false;
};

// $(stmts) or `stmts`.
struct CmdSubst {
  bool backquotes = false;
  std::vector<Stmt> stmts;
};

// $(( expr )), or with bracket set the old form $[ expr ]. The expression is
// kept as arithmetic text: literal pieces and the expansions inside it. bash
// expands arithmetic text as if it were double-quoted, so a single quote in
// it is literal text and the expansions between two of them are parts too
// (the same holds for subscripts and slices).
struct ArithExp {
  bool bracket = false;
  std::vector<WordPart> expr;
};

// <(stmts) or >(stmts).
struct ProcSubst {
  bool output = false;  // >(...)
  std::vector<Stmt> stmts;
};

// ?(p) *(p) +(p) @(p) !(p): only inside [[ ]], where bash always reads
// extended patterns. The pattern is kept as parts (literal pieces, quotes and
// expansions); alternatives separated by | stay in the literal text.
struct ExtGlob {
  char op = '@';
  std::vector<WordPart> pattern;
};

struct WordPart {
  std::variant<Lit, SglQuoted, DblQuoted, ParamExp, CmdSubst, ArithExp, ProcSubst, ExtGlob> v;
};

struct Word {
  std::vector<WordPart> parts;
};

// One element of an array value: [index]=value or a plain value.
struct ArrayElem {
  std::unique_ptr<Word> index;  // null for a plain element
  Word value;
};

// name=value, name+=value, name[index]=value, name=(elements). In a
// declaration a bare name (declare -x NAME) is an argument word, not an Assign.
struct Assign {
  std::string name;
  bool append = false;
  std::unique_ptr<Word> index;
  bool is_array = false;
  Word value;                    // when not is_array (may be empty: A=)
  std::vector<ArrayElem> array;  // when is_array
};

enum class RedirOp {
  kIn,          // <
  kOut,         // >
  kAppend,      // >>
  kClobber,     // >|
  kInOut,       // <>
  kDupIn,       // <&
  kDupOut,      // >&
  kAll,         // &>
  kAllAppend,   // &>>
  kHeredoc,     // <<
  kHeredocTab,  // <<-
  kHereString,  // <<<
};

// A here-document body. With quoted set (any quoting in the delimiter word)
// the body is literal text; otherwise it is parsed for expansions as in
// double quotes, where a double quote is literal.
struct Heredoc {
  std::string delim;  // the delimiter with quotes removed
  bool quoted = false;
  std::string raw;             // the body lines as read (tabs stripped for <<-), delimiter excluded
  std::vector<WordPart> body;  // the parsed body (a single Lit when quoted)
};

struct Redirect {
  std::string fd;  // "" or the digits before the operator, or "{name}"
  RedirOp op = RedirOp::kOut;
  Word target;                       // the file, descriptor, here-string or heredoc delimiter word
  std::unique_ptr<Heredoc> heredoc;  // for kHeredoc and kHeredocTab
  // In a simple command, declaration or let: how many of its words (leading
  // assignments, the declaration or let keyword, arguments) come before the
  // redirection in the text. Redirections of other commands follow the
  // command and have 0.
  size_t words_before = 0;
};

// A simple command: leading assignments, then the argument words. A command
// made of assignments only has no args.
struct CallExpr {
  std::vector<Assign> assigns;
  std::vector<Word> args;
};

enum class BinOp { kAnd, kOr, kPipe, kPipeAll };

struct BinaryCmd {
  BinOp op = BinOp::kAnd;
  std::unique_ptr<Stmt> x;
  std::unique_ptr<Stmt> y;
};

struct Subshell {
  std::vector<Stmt> stmts;
};

struct Block {
  std::vector<Stmt> stmts;
};

struct CondBranch {
  std::vector<Stmt> cond;
  std::vector<Stmt> body;
};

// if / elif ... / else.
struct IfClause {
  std::vector<CondBranch> branches;  // the if branch, then each elif
  bool has_else = false;
  std::vector<Stmt> else_body;
};

struct WhileClause {
  bool until = false;
  std::vector<Stmt> cond;
  std::vector<Stmt> body;
};

// for name [in words]; do ...; done, select likewise, or for ((init; cond; post)).
struct ForClause {
  bool select = false;
  bool c_style = false;
  Word name;
  bool has_in = false;
  std::vector<Word> items;
  std::vector<WordPart> init, cond, post;  // arithmetic text of the C form
  bool brace_body = false;                 // { ...; } instead of do ...; done
  std::vector<Stmt> body;
};

enum class CaseOp { kBreak, kFallThrough, kResume };  // ;;  ;&  ;;&

struct CaseItem {
  std::vector<Word> patterns;
  std::vector<Stmt> body;
  CaseOp op = CaseOp::kBreak;
};

struct CaseClause {
  Word word;
  std::vector<CaseItem> items;
};

// name() body or function name [()] body; body is a compound command.
struct FuncDecl {
  bool keyword = false;  // written with the function keyword
  bool parens = true;
  Word name;
  std::unique_ptr<Stmt> body;
};

// (( expr ))
struct ArithCmd {
  std::vector<WordPart> expr;
};

enum class TestKind { kWord, kUnary, kBinary, kNot, kAnd, kOr, kParen };

// One node of a [[ ]] expression. kWord: word. kUnary: op, word. kBinary:
// op, word (left) and right (right; for =~ the regular expression).
// kNot/kParen: x. kAnd/kOr: x, y.
struct TestExpr {
  TestKind kind = TestKind::kWord;
  std::string op;
  Word word;
  Word right;
  std::unique_ptr<TestExpr> x;
  std::unique_ptr<TestExpr> y;
};

struct TestClause {
  std::unique_ptr<TestExpr> expr;
};

// declare, local, export, readonly, typeset, nameref: the arguments are
// words (options, bare names) or assignments, in order.
struct DeclArg {
  bool is_assign = false;
  Word word;
  Assign assign;
};

struct DeclClause {
  std::vector<Assign> assigns;  // leading assignments before the keyword
  std::string variant;
  std::vector<DeclArg> args;
};

// let expr...
struct LetClause {
  std::vector<Assign> assigns;
  std::vector<Word> exprs;
};

// time [-p] pipeline; the pipeline may be missing (time alone).
struct TimeClause {
  bool posix = false;
  std::unique_ptr<Stmt> stmt;
};

// coproc [name] command; the name only before a compound command.
struct CoprocClause {
  bool has_name = false;
  Word name;
  std::unique_ptr<Stmt> stmt;
};

struct CommandNode {
  std::variant<CallExpr, BinaryCmd, Subshell, Block, IfClause, WhileClause, ForClause, CaseClause,
               FuncDecl, ArithCmd, TestClause, DeclClause, LetClause, TimeClause, CoprocClause>
      v;
};

// One statement: a command with its redirections, possibly negated (!) and
// run in the background (&). cmd is null only for a lone "!".
struct Stmt {
  std::unique_ptr<CommandNode> cmd;
  std::vector<Redirect> redirs;
  bool negated = false;
  bool background = false;
};

// A whole command line or script.
struct File {
  std::vector<Stmt> stmts;
};

}  // namespace korvanth::shellcmd

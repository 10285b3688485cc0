// DumpTree: an S-expression outline of every node and field of a tree.

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <variant>

#include "shellcmd/printer.h"
#include "util/text.h"

namespace korvanth::shellcmd {
namespace {

// Walks the tree depth first and appends to a single buffer, so the text comes out in visit order.
// A method that writes a group closes every parenthesis it opens, and leaves separation from what
// stands before it to its caller; Assigns is the exception.
class Dumper {
 public:
  std::string out;

  // Escapes only the quote, the backslash, newline and tab, so a dumped string stays on one line
  // for these. Other bytes, including other control characters, pass unchanged. A value of a"b
  // comes out as "a\"b".
  void Str(std::string_view s) {
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    out += '"';
  }

  // Shared by every node that holds a statement list. An empty list still prints its tag, as in
  // "(body)" for a case item with nothing to run.
  void Stmts(std::string_view tag, const std::vector<Stmt>& stmts) {
    out += '(';
    out += tag;
    for (const Stmt& s : stmts) {
      out += ' ';
      DumpStmt(s);
    }
    out += ')';
  }

  // Writes flags first, then the command, then the redirections in their stored order. cmd may be
  // null: the parser returns such a statement for a lone "!", which prints as "(stmt !)".
  void DumpStmt(const Stmt& s) {
    out += "(stmt";
    if (s.negated) out += " !";
    if (s.background) out += " &";
    if (s.cmd) {
      out += ' ';
      DumpCommand(*s.cmd);
    }
    // After "@" comes the number of words read before the redirection, then the descriptor, with
    // "-" for an empty one, then the operator as its enum value. Reordering that enum therefore
    // changes the output.
    for (const Redirect& r : s.redirs) {
      out += fmt::format(" (redir @{} {} {} ", r.words_before, r.fd.empty() ? "-" : r.fd,
                         static_cast<int>(r.op));
      DumpWord(r.target);
      if (r.heredoc) {
        out += " (heredoc ";
        Str(r.heredoc->delim);
        out += r.heredoc->quoted ? " quoted" : "";
        Parts(" body", r.heredoc->body);
        out += ')';
      }
      out += ')';
    }
    out += ')';
  }

  void Words(std::string_view tag, const std::vector<Word>& words) {
    out += '(';
    out += tag;
    for (const Word& w : words) {
      out += ' ';
      DumpWord(w);
    }
    out += ')';
  }

  // With the name a, append set and a literal value of 1 this gives (assign "a" += (word "1")).
  // Either the array or the single value is printed, as is_array decides, so an empty array shows
  // as "(array)" and an empty value as "(word)".
  void DumpAssign(const Assign& a) {
    out += "(assign ";
    Str(a.name);
    if (a.append) out += " +=";
    if (a.index) Parts(" index", a.index->parts);
    if (a.is_array) {
      out += " (array";
      for (const ArrayElem& e : a.array) {
        out += " (elem";
        if (e.index) Parts(" index", e.index->parts);
        out += ' ';
        DumpWord(e.value);
        out += ')';
      }
      out += ')';
    } else {
      out += ' ';
      DumpWord(a.value);
    }
    out += ')';
  }

  // Puts the space before each assignment itself, so an empty list adds nothing and a caller can
  // go straight on after its tag.
  void Assigns(const std::vector<Assign>& assigns) {
    for (const Assign& a : assigns) {
      out += ' ';
      DumpAssign(a);
    }
  }

  // std::visit needs a handler for each alternative of c.v, so a command type added to the variant
  // must get one here before this compiles.
  void DumpCommand(const CommandNode& c) {
    std::visit(
        Overload{
            [&](const CallExpr& x) {
              out += "(call";
              Assigns(x.assigns);
              for (const Word& w : x.args) {
                out += ' ';
                DumpWord(w);
              }
              out += ')';
            },
            [&](const BinaryCmd& x) {
              // Indexed by the value of BinOp, so the entries must stay in the enum's order, and a
              // new operator needs an entry here. The parser fills both operands, which are
              // dereferenced without a check.
              static constexpr std::array<std::string_view, 4> kOps = {"&&", "||", "|", "|&"};
              out += fmt::format("(bin {} ", kOps[static_cast<int>(x.op)]);
              DumpStmt(*x.x);
              out += ' ';
              DumpStmt(*x.y);
              out += ')';
            },
            [&](const Subshell& x) { Stmts("subshell", x.stmts); },
            [&](const Block& x) { Stmts("block", x.stmts); },
            [&](const IfClause& x) {
              out += "(if";
              // Branches are laid out flat: "if a; then b; elif c; then d; fi" gives cond, then,
              // cond, then, in that order, without nesting the elif.
              for (const CondBranch& b : x.branches) {
                out += ' ';
                Stmts("cond", b.cond);
                out += ' ';
                Stmts("then", b.body);
              }
              if (x.has_else) {
                out += ' ';
                Stmts("else", x.else_body);
              }
              out += ')';
            },
            [&](const WhileClause& x) {
              out += x.until ? "(until " : "(while ";
              Stmts("cond", x.cond);
              out += ' ';
              Stmts("do", x.body);
              out += ')';
            },
            [&](const ForClause& x) {
              out += x.select ? "(select" : "(for";
              if (x.c_style) {
                Parts(" init", x.init);
                Parts(" cond", x.cond);
                Parts(" post", x.post);
              } else {
                out += ' ';
                DumpWord(x.name);
                // has_in is tested rather than the item list, so "for x in;" prints an empty
                // "(in)" while "for x; do" prints none.
                if (x.has_in) {
                  out += ' ';
                  Words("in", x.items);
                }
              }
              out += x.brace_body ? " brace " : " ";
              Stmts("do", x.body);
              out += ')';
            },
            [&](const CaseClause& x) {
              out += "(case ";
              DumpWord(x.word);
              for (const CaseItem& item : x.items) {
                // The terminator appears as its enum value. The parser leaves op untouched for a
                // last item that ends at "esac" without one, so such an item shows the field's
                // initial value.
                out += fmt::format(" (item {} ", static_cast<int>(item.op));
                Words("patterns", item.patterns);
                out += ' ';
                Stmts("body", item.body);
                out += ')';
              }
              out += ')';
            },
            [&](const FuncDecl& x) {
              out += "(func";
              // The two flags are independent: "function f() {" sets both, "f() {" only parens,
              // and "function f {" only keyword.
              if (x.keyword) out += " keyword";
              if (x.parens) out += " parens";
              out += ' ';
              DumpWord(x.name);
              out += ' ';
              DumpStmt(*x.body);
              out += ')';
            },
            [&](const ArithCmd& x) { Parts("arithcmd", x.expr); },
            [&](const TestClause& x) {
              out += "(test ";
              DumpTest(*x.expr);
              out += ')';
            },
            [&](const DeclClause& x) {
              out += "(decl ";
              Str(x.variant);
              Assigns(x.assigns);
              for (const DeclArg& a : x.args) {
                out += ' ';
                // is_assign tells which of the two members the parser filled, and only that one is
                // read.
                if (a.is_assign) {
                  DumpAssign(a.assign);
                } else {
                  DumpWord(a.word);
                }
              }
              out += ')';
            },
            [&](const LetClause& x) {
              out += "(let";
              Assigns(x.assigns);
              for (const Word& w : x.exprs) {
                out += ' ';
                DumpWord(w);
              }
              out += ')';
            },
            [&](const TimeClause& x) {
              out += x.posix ? "(time -p" : "(time";
              // stmt is null for a "time" with nothing after it, which prints as "(time)".
              if (x.stmt) {
                out += ' ';
                DumpStmt(*x.stmt);
              }
              out += ')';
            },
            [&](const CoprocClause& x) {
              out += "(coproc ";
              if (x.has_name) {
                DumpWord(x.name);
                out += ' ';
              }
              DumpStmt(*x.stmt);
              out += ')';
            },
        },
        c.v);
  }

  // Recurses through e.x and e.y, which must be set for the kinds that read them. The kinds that
  // open a group here leave the switch by break and share the closing parenthesis at the end.
  void DumpTest(const TestExpr& e) {
    switch (e.kind) {
      case TestKind::kWord:
        DumpWord(e.word);
        // Returns rather than breaks, because DumpWord has closed its own group and the shared
        // parenthesis would be one too many.
        return;
      case TestKind::kUnary:
        out += "(unary ";
        Str(e.op);
        out += ' ';
        DumpWord(e.word);
        break;
      case TestKind::kBinary:
        out += "(binary ";
        Str(e.op);
        out += ' ';
        DumpWord(e.word);
        out += ' ';
        DumpWord(e.right);
        break;
      case TestKind::kNot:
        out += "(not ";
        DumpTest(*e.x);
        break;
      case TestKind::kParen:
        out += "(paren ";
        DumpTest(*e.x);
        break;
      case TestKind::kAnd:
      case TestKind::kOr:
        out += e.kind == TestKind::kAnd ? "(and " : "(or ";
        DumpTest(*e.x);
        out += ' ';
        DumpTest(*e.y);
        break;
    }
    out += ')';
  }

  void DumpWord(const Word& w) { Parts("word", w.parts); }

  void Parts(std::string_view tag, const std::vector<WordPart>& parts) {
    out += '(';
    out += tag;
    for (const WordPart& p : parts) {
      out += ' ';
      DumpPart(p);
    }
    out += ')';
  }

  // A literal is written as a bare string and every other part as a group, so a literal a followed
  // by a double-quoted b gives (word "a" (dq "b")). Substitutions hold whole statements, so this
  // leads back into Stmts and the recursion runs as deep as the tree.
  void DumpPart(const WordPart& p) {
    std::visit(Overload{
                   [&](const Lit& x) { Str(x.value); },
                   [&](const SglQuoted& x) {
                     out += x.dollar ? "($sq " : "(sq ";
                     Str(x.value);
                     out += ')';
                   },
                   [&](const DblQuoted& x) { Parts(x.dollar ? "$dq" : "dq", x.parts); },
                   [&](const ParamExp& x) {
                     out += x.short_form ? "(param " : "(param{} ";
                     if (x.excl) out += "! ";
                     if (x.length) out += "# ";
                     Str(x.name);
                     if (x.index) Parts(" index", x.index->parts);
                     // The operator is printed only when there is one, but the operands are
                     // printed regardless of it.
                     if (!x.op.empty()) {
                       out += " op ";
                       Str(x.op);
                     }
                     if (x.has_second) out += " two";
                     for (const Word& w : x.operands) {
                       out += ' ';
                       DumpWord(w);
                     }
                     out += ')';
                   },
                   [&](const CmdSubst& x) { Stmts(x.backquotes ? "bq" : "cmdsubst", x.stmts); },
                   [&](const ArithExp& x) { Parts(x.bracket ? "arith[]" : "arith", x.expr); },
                   [&](const ProcSubst& x) { Stmts(x.output ? "procout" : "procin", x.stmts); },
                   [&](const ExtGlob& x) {
                     out += fmt::format("(extglob {} ", x.op);
                     Parts("pattern", x.pattern);
                     out += ')';
                   },
               },
               p.v);
  }
};

}  // namespace

std::string DumpTree(const File& file) {
  Dumper d;
  d.Stmts("file", file.stmts);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(d.out);
}

}  // namespace korvanth::shellcmd

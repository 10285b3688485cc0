/*
 * Turns a parsed command tree back into shell text that reads as the same commands. Print runs one
 * Printer: TopLevel walks the statements, PrintStmt handles each command with its redirections,
 * and the calls descend through words to their parts, all appending to out_. A here-document body
 * cannot stand where its redirection does, so PrintRedirect queues it in pending_ and Newline
 * writes it after the next line feed. Take must come last, since it flushes that queue and moves
 * the text out.
 */
#include "shellcmd/printer.h"

#include <array>
#include <string_view>
#include <variant>

#include "util/text.h"

namespace korvanth::shellcmd {
namespace {

std::string_view OpText(RedirOp op) {
  switch (op) {
    case RedirOp::kIn:
      return "<";
    case RedirOp::kOut:
      return ">";
    case RedirOp::kAppend:
      return ">>";
    case RedirOp::kClobber:
      return ">|";
    case RedirOp::kInOut:
      return "<>";
    case RedirOp::kDupIn:
      return "<&";
    case RedirOp::kDupOut:
      return ">&";
    case RedirOp::kAll:
      return "&>";
    case RedirOp::kAllAppend:
      return "&>>";
    case RedirOp::kHeredoc:
      return "<<";
    case RedirOp::kHeredocTab:
      return "<<-";
    case RedirOp::kHereString:
      return "<<<";
  }
  return "?";
}

// Returns the text of the first word if it is a single unquoted literal, otherwise null. The
// pointer refers into args and lives no longer than they do.
const std::string* FirstLit(const std::vector<Word>& args) {
  if (args.empty() || args[0].parts.size() != 1) return nullptr;
  const Lit* l = std::get_if<Lit>(&args[0].parts[0].v);
  return l ? &l->value : nullptr;
}

class Printer {
 public:
  std::string Take() {
    if (!pending_.empty()) Newline();
    return std::move(out_);
  }

  // One statement per line; the last line has no line feed unless a
  // here-document body follows it.
  void TopLevel(const std::vector<Stmt>& stmts) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      PrintStmt(stmts[i]);
      if (stmts[i].background) out_ += " &";
      if (i + 1 < stmts.size() || !pending_.empty()) Newline();
    }
  }

  // Each statement followed by its terminator, ready for a closing word.
  // With open_end the last statement needs no terminator (a closing
  // parenthesis follows). A statement that leaves a here-document of this
  // list pending ends its line, and the bodies follow; documents pending
  // from outside wait for a line end outside, as the parser reads them.
  void List(const std::vector<Stmt>& stmts, bool open_end = false) {
    // Documents queued by the enclosing command are not this list's own; only growth beyond this
    // count forces a line end.
    size_t outer = pending_.size();
    for (size_t i = 0; i < stmts.size(); ++i) {
      const Stmt& s = stmts[i];
      PrintStmt(s);
      bool own_pending = pending_.size() > outer;
      // With a document of its own even the last statement takes the long way, because the body
      // has to be written before the closing parenthesis.
      if (open_end && i + 1 == stmts.size() && !own_pending) {
        if (s.background) out_ += " &";
        return;
      }
      // The ampersand is itself a terminator, and a semicolon after it would be a syntax error.
      out_ += s.background ? " &" : ";";
      if (own_pending) {
        Newline();
        // Newline has emptied the whole queue, outside documents included. Had outer stayed at 1,
        // a later statement queuing one document would compare 1 with 1 and its line would not be
        // ended.
        outer = 0;
      } else {
        out_ += ' ';
      }
    }
  }

  // Simple commands, declarations and let clauses go through Items, since their redirections may
  // stand between words. Every other command is printed first and its redirections follow it.
  void PrintStmt(const Stmt& s) {
    if (s.negated) out_ += s.cmd ? "! " : "!";
    if (!s.cmd) return;
    if (const auto* call = std::get_if<CallExpr>(&s.cmd->v)) {
      Items items(*this, s.redirs);
      for (const Assign& a : call->assigns) items.Next([&] { PrintAssign(a); });
      for (const Word& w : call->args) items.Next([&] { PrintWord(w); });
      return;
    }
    if (const auto* decl = std::get_if<DeclClause>(&s.cmd->v)) {
      Items items(*this, s.redirs);
      for (const Assign& a : decl->assigns) items.Next([&] { PrintAssign(a); });
      // The builtin's name counts as one word, after any assignments, when redirections are placed
      // by words_before.
      items.Next([&] { out_ += decl->variant; });
      for (const DeclArg& a : decl->args) {
        items.Next([&] {
          if (a.is_assign) {
            PrintAssign(a.assign);
          } else {
            PrintWord(a.word);
          }
        });
      }
      return;
    }
    if (const auto* let = std::get_if<LetClause>(&s.cmd->v)) {
      Items items(*this, s.redirs);
      for (const Assign& a : let->assigns) items.Next([&] { PrintAssign(a); });
      items.Next([&] { out_ += "let"; });
      for (const Word& w : let->exprs) items.Next([&] { PrintWord(w); });
      return;
    }
    PrintCommand(*s.cmd);
    for (const Redirect& r : s.redirs) {
      out_ += ' ';
      PrintRedirect(r);
    }
  }

  // The words of a simple command with its redirections put back where
  // they stood among them. The destructor writes those after the last word.
  class Items {
   public:
    // Redirections with words_before of 0 are written at once, as in ">f echo".
    Items(Printer& p, const std::vector<Redirect>& redirs) : p_(p), redirs_(redirs) { Redirs(); }
    // The scope of an Items object must end before anything else is appended, or the remaining
    // redirections would land too late.
    ~Items() {
      while (next_ < redirs_.size()) {
        Sep();
        p_.PrintRedirect(redirs_[next_++]);
      }
    }
    template <class F>
    void Next(F print) {
      Sep();
      print();
      ++words_;
      Redirs();
    }

   private:
    void Sep() {
      if (!first_) p_.out_ += ' ';
      first_ = false;
    }
    void Redirs() {
      // Relies on redirs_ being ordered by words_before. For "echo >f hi" the value is 1, so the
      // redirection is written once "echo" has raised words_ to 1, and "hi" comes after it.
      while (next_ < redirs_.size() && redirs_[next_].words_before <= words_) {
        Sep();
        p_.PrintRedirect(redirs_[next_++]);
      }
    }
    Printer& p_;
    const std::vector<Redirect>& redirs_;
    size_t next_ = 0;
    // Counts words only; redirections do not raise it.
    size_t words_ = 0;
    bool first_ = true;
  };

  void PrintRedirect(const Redirect& r) {
    out_ += r.fd;
    out_ += OpText(r.op);
    // A blank keeps "< <(x)" from reading as "<<(x)" and "<< -x" as "<<- x".
    size_t at = out_.size();
    PrintWord(r.target);
    bool heredoc = r.op == RedirOp::kHeredoc || r.op == RedirOp::kHeredocTab;
    if (at < out_.size() && (out_[at] == '<' || out_[at] == '>' || (heredoc && out_[at] == '-'))) {
      out_.insert(at, 1, ' ');
    }
    // Queues a pointer to the body without copying it, so the tree must stay alive until Newline
    // has run.
    if (r.heredoc) pending_.push_back(r.heredoc.get());
  }

  // Writes the command without its redirections, which PrintStmt adds. The empty handlers are
  // there because std::visit needs one for each alternative.
  void PrintCommand(const CommandNode& c) {
    std::visit(Overload{
                   [&](const CallExpr&) {},
                   [&](const BinaryCmd& x) {
                     PrintStmt(*x.x);
                     // Indexed by the enum value of the operator, so the order here must follow
                     // that of the enum. No grouping is added around the two sides; it has to be
                     // present in the tree as a block or subshell.
                     static constexpr std::array<std::string_view, 4> kOps = {" && ", " || ", " | ",
                                                                              " |& "};
                     out_ += kOps[static_cast<int>(x.op)];
                     PrintStmt(*x.y);
                   },
                   [&](const Subshell& x) { Parens("(", x.stmts, ")"); },
                   [&](const Block& x) {
                     out_ += "{ ";
                     // Each statement gets its terminator here, which the shell needs to see "}"
                     // as a closing word: "{ a; }".
                     List(x.stmts);
                     out_ += "}";
                   },
                   [&](const IfClause& x) { PrintIf(x); },
                   [&](const WhileClause& x) {
                     out_ += x.until ? "until " : "while ";
                     List(x.cond);
                     out_ += "do ";
                     List(x.body);
                     out_ += "done";
                   },
                   [&](const ForClause& x) { PrintFor(x); },
                   [&](const CaseClause& x) { PrintCase(x); },
                   [&](const FuncDecl& x) {
                     if (x.keyword) out_ += "function ";
                     PrintWord(x.name);
                     if (x.parens) out_ += "()";
                     out_ += ' ';
                     PrintStmt(*x.body);
                   },
                   [&](const ArithCmd& x) {
                     out_ += "((";
                     PrintParts(x.expr);
                     out_ += "))";
                   },
                   [&](const TestClause& x) {
                     out_ += "[[ ";
                     PrintTest(*x.expr);
                     out_ += " ]]";
                   },
                   // Printed with their redirections by PrintStmt.
                   [&](const DeclClause&) {},
                   [&](const LetClause&) {},
                   [&](const TimeClause& x) { PrintTime(x); },
                   [&](const CoprocClause& x) {
                     out_ += "coproc ";
                     if (x.has_name) {
                       PrintWord(x.name);
                       out_ += ' ';
                     }
                     PrintStmt(*x.stmt);
                   },
               },
               c.v);
  }

  void PrintAssign(const Assign& a) {
    out_ += a.name;
    if (a.index) {
      out_ += '[';
      PrintParts(a.index->parts);
      out_ += ']';
    }
    out_ += a.append ? "+=" : "=";
    // Tests the flag, not the element count, so that an empty array still prints as "a=()".
    if (!a.is_array) {
      PrintWord(a.value);
      return;
    }
    out_ += '(';
    bool first = true;
    for (const ArrayElem& e : a.array) {
      if (!first) out_ += ' ';
      first = false;
      if (e.index) {
        out_ += '[';
        PrintParts(e.index->parts);
        out_ += "]=";
      }
      PrintWord(e.value);
    }
    out_ += ')';
  }

  void PrintIf(const IfClause& x) {
    bool first = true;
    for (const CondBranch& b : x.branches) {
      out_ += first ? "if " : "elif ";
      first = false;
      List(b.cond);
      out_ += "then ";
      List(b.body);
    }
    // The flag decides whether the word is written, not the contents of the body.
    if (x.has_else) {
      out_ += "else ";
      List(x.else_body);
    }
    out_ += "fi";
  }

  void PrintFor(const ForClause& x) {
    out_ += x.select ? "select " : "for ";
    if (x.c_style) {
      out_ += "((";
      PrintParts(x.init);
      out_ += ';';
      PrintParts(x.cond);
      out_ += ';';
      PrintParts(x.post);
      out_ += "))";
    } else {
      PrintWord(x.name);
      // "for x" without "in" loops over the positional parameters, whereas "for x in" with no
      // items loops over nothing, so the flag must be kept apart from an empty list.
      if (x.has_in) {
        out_ += " in";
        for (const Word& w : x.items) {
          out_ += ' ';
          PrintWord(w);
        }
      }
    }
    out_ += "; ";
    out_ += x.brace_body ? "{ " : "do ";
    List(x.body);
    out_ += x.brace_body ? "}" : "done";
  }

  void PrintCase(const CaseClause& x) {
    out_ += "case ";
    PrintWord(x.word);
    out_ += " in ";
    for (const CaseItem& item : x.items) {
      bool first = true;
      for (const Word& p : item.patterns) {
        if (!first) out_ += " | ";
        first = false;
        PrintWord(p);
      }
      out_ += ") ";
      // The body keeps its own terminator in front of the item's, giving "a) echo x; ;;".
      List(item.body);
      // Must stay in the order of the enum that indexes it.
      static constexpr std::array<std::string_view, 3> kOps = {";;", ";&", ";;&"};
      out_ += kOps[static_cast<int>(item.op)];
      out_ += ' ';
    }
    out_ += "esac";
  }

  void PrintTime(const TimeClause& x) {
    out_ += "time";
    if (x.posix) out_ += " -p";
    if (!x.stmt) return;
    out_ += ' ';
    // The parser takes a leading -p or -- as time's own option.
    const Stmt& s = *x.stmt;
    // A negated statement begins with "!", so its first word cannot be mistaken for an option.
    // Otherwise a command named "-p" is printed as "time -- -p".
    if (!s.negated && s.cmd) {
      if (const auto* call = std::get_if<CallExpr>(&s.cmd->v)) {
        const std::string* first = FirstLit(call->args);
        if (call->assigns.empty() && first != nullptr && (*first == "-p" || *first == "--")) {
          out_ += "-- ";
        }
      }
    }
    PrintStmt(s);
  }

  // Recurses without adding parentheses for precedence; those in the source are nodes of their
  // own. Operators get blanks around them because the shell reads them as separate words.
  void PrintTest(const TestExpr& e) {
    switch (e.kind) {
      case TestKind::kWord:
        PrintWord(e.word);
        break;
      case TestKind::kUnary:
        out_ += e.op;
        out_ += ' ';
        PrintWord(e.word);
        break;
      case TestKind::kBinary:
        PrintWord(e.word);
        out_ += ' ';
        out_ += e.op;
        out_ += ' ';
        PrintWord(e.right);
        break;
      case TestKind::kNot:
        out_ += "! ";
        PrintTest(*e.x);
        break;
      case TestKind::kAnd:
      case TestKind::kOr:
        PrintTest(*e.x);
        out_ += e.kind == TestKind::kAnd ? " && " : " || ";
        PrintTest(*e.y);
        break;
      case TestKind::kParen:
        out_ += "( ";
        PrintTest(*e.x);
        out_ += " )";
        break;
    }
  }

  void PrintWord(const Word& w) { PrintParts(w.parts); }

  void PrintParts(const std::vector<WordPart>& parts) {
    for (const WordPart& p : parts) PrintPart(p);
  }

  // Literal and quoted values hold source spelling, backslashes included, and are therefore
  // written back without any escaping.
  void PrintPart(const WordPart& p) {
    std::visit(Overload{
                   [&](const Lit& x) { out_ += x.value; },
                   [&](const SglQuoted& x) {
                     if (x.dollar) out_ += '$';
                     out_ += '\'';
                     out_ += x.value;
                     out_ += '\'';
                   },
                   [&](const DblQuoted& x) {
                     if (x.dollar) out_ += '$';
                     out_ += '"';
                     PrintParts(x.parts);
                     out_ += '"';
                   },
                   [&](const ParamExp& x) { PrintParam(x); },
                   [&](const CmdSubst& x) {
                     if (x.backquotes) {
                       PrintBackquoted(x.stmts);
                     } else {
                       Parens("$(", x.stmts, ")");
                     }
                   },
                   [&](const ArithExp& x) {
                     out_ += x.bracket ? "$[" : "$((";
                     PrintParts(x.expr);
                     out_ += x.bracket ? "]" : "))";
                   },
                   [&](const ProcSubst& x) { Parens(x.output ? ">(" : "<(", x.stmts, ")"); },
                   [&](const ExtGlob& x) {
                     out_ += x.op;
                     out_ += '(';
                     PrintParts(x.pattern);
                     out_ += ')';
                   },
               },
               p.v);
  }

  void PrintParam(const ParamExp& x) {
    out_ += '$';
    // The short form has no braces: parameter 1 followed by the literal "0" prints as "$10" and is
    // read back the same way.
    if (x.short_form) {
      out_ += x.name;
      return;
    }
    out_ += '{';
    if (x.excl) out_ += '!';
    if (x.length) out_ += '#';
    out_ += x.name;
    if (x.index) {
      out_ += '[';
      PrintParts(x.index->parts);
      out_ += ']';
    }
    out_ += x.op;
    for (size_t i = 0; i < x.operands.size(); ++i) {
      // The separator of the second operand depends on the operator: "${x:1:2}" takes a colon and
      // "${x/a/b}" a slash.
      if (i > 0) out_ += x.op == ":" ? ':' : '/';
      PrintWord(x.operands[i]);
    }
    out_ += '}';
  }

  // open + list + close, with a blank after open when the list itself
  // begins with a parenthesis (so that "( (" does not read as "((").
  void Parens(std::string_view open, const std::vector<Stmt>& stmts, std::string_view close) {
    out_ += open;
    size_t at = out_.size();
    // If the list queued a document, it ends with a line feed and the closing text starts a new
    // line.
    List(stmts, true);
    if (out_.size() > at && out_[at] == '(') out_.insert(at, 1, ' ');
    out_ += close;
  }

  // Uses a separate Printer so that the finished body, with its here-documents flushed by Take,
  // can be escaped as a whole. Documents queued outside stay in the outer queue.
  void PrintBackquoted(const std::vector<Stmt>& stmts) {
    Printer inner;
    inner.List(stmts, true);
    std::string body = inner.Take();
    out_ += '`';
    for (char c : body) {
      // Restores the layer of backslashes that the parser strips: the body "\$" is written as
      // "\\$" and read back as "\$".
      if (c == '\\' || c == '`') out_ += '\\';
      out_ += c;
    }
    out_ += '`';
  }

  // Ends the line and writes the queued bodies in the order of their redirections.
  void Newline() {
    out_ += '\n';
    std::vector<const Heredoc*> docs = std::move(pending_);
    pending_.clear();
    for (const Heredoc* d : docs) {
      // The delimiter follows directly, so a raw text that is not empty has to bring its own final
      // line feed.
      out_ += d->raw;
      out_ += d->delim;
      out_ += '\n';
    }
  }

 private:
  // Grows at the end, apart from a blank that PrintRedirect and Parens may insert at a remembered
  // offset. They keep offsets, not iterators, because appending can reallocate the string.
  std::string out_;
  std::vector<const Heredoc*> pending_;
};

}  // namespace

std::string Print(const File& file) {
  Printer p;
  // A background statement "a" followed by "b" comes out as "a &" and "b" on two lines; a file
  // without statements gives an empty string.
  p.TopLevel(file.stmts);
  return p.Take();
}

}  // namespace korvanth::shellcmd

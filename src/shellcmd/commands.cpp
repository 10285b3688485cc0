/*
 * Reduces a parsed shell tree to flat lists of literal words and matches them against patterns.
 * Text goes through the blank check and the parser; the Walker then hands over each simple command
 * in pre-order, and ExtractParts turns its words into plain strings. Patterns take a separate
 * path: SplitFields cuts them into fields, and PatternSet groups them by the name they need.
 * AnyMatches has to give the same answer as trying each pattern with CommandPattern::Matches, so a
 * change to the matching rules must keep the required name in step with them.
 */
#include "shellcmd/commands.h"

#include <algorithm>
#include <variant>

#include "shellcmd/parser.h"
#include "util/text.h"

namespace korvanth::shellcmd {
namespace {

// The length of the white-space character at text[i], or 0.
size_t SpaceLen(std::string_view text, size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xC2 could be negative and equal
  // none of the constants below.
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // A position past the end reads as 0, which no sequence below accepts, so a character cut off at
  // the end of text is not taken for a blank.
  auto at = [&](size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  // C2 85 is U+0085 and C2 A0 is U+00A0; other characters led by C2 are not blanks.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned d = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Pre-order walk over the tree; see ForEachCall.
class Walker {
 public:
  explicit Walker(const std::function<void(const CallExpr&)>& fn) : fn_(fn) {}

  void Stmts(const std::vector<Stmt>& stmts) {
    for (const Stmt& s : stmts) StmtNode(s);
  }

  void StmtNode(const Stmt& s) {
    if (!s.cmd) return;
    size_t next = 0;
    size_t words = 0;
    // Redirections of simple commands, declarations and let stand among
    // their words; visit each in its place.
    auto redirs_upto = [&](size_t k) {
      while (next < s.redirs.size() && s.redirs[next].words_before <= k) Redir(s.redirs[next++]);
    };
    // The three forms written as a list of words call redirs_upto between their words. A compound
    // command does not, so all its redirections are left to the loop at the end, after its body.
    std::visit(Overload{
                   [&](const CallExpr& x) {
                     // Called before the words are walked, so "echo $(date)" reports echo first
                     // and then date.
                     fn_(x);
                     redirs_upto(0);
                     for (const Assign& a : x.assigns) {
                       AssignNode(a);
                       redirs_upto(++words);
                     }
                     for (const Word& w : x.args) {
                       WordNode(w);
                       redirs_upto(++words);
                     }
                   },
                   [&](const DeclClause& x) {
                     redirs_upto(0);
                     for (const Assign& a : x.assigns) {
                       AssignNode(a);
                       redirs_upto(++words);
                     }
                     // Counts the keyword itself, which stands after the leading assignments. In
                     // "A=1 export B=2" the count is 1 after A=1, 2 after export and 3 after B=2.
                     redirs_upto(++words);
                     for (const DeclArg& a : x.args) {
                       if (a.is_assign) {
                         AssignNode(a.assign);
                       } else {
                         WordNode(a.word);
                       }
                       redirs_upto(++words);
                     }
                   },
                   [&](const LetClause& x) {
                     redirs_upto(0);
                     for (const Assign& a : x.assigns) {
                       AssignNode(a);
                       redirs_upto(++words);
                     }
                     // As for declarations, this step stands for the keyword between the
                     // assignments and the expressions.
                     redirs_upto(++words);
                     for (const Word& w : x.exprs) {
                       WordNode(w);
                       redirs_upto(++words);
                     }
                   },
                   [&](const auto&) { Compound(*s.cmd); },
               },
               s.cmd->v);
    while (next < s.redirs.size()) Redir(s.redirs[next++]);
  }

  // Children are walked through StmtNode or Stmts, not by calling Compound directly, so that the
  // redirections attached to each child statement are visited too.
  void Compound(const CommandNode& c) {
    std::visit(
        Overload{
            [&](const BinaryCmd& x) {
              StmtNode(*x.x);
              StmtNode(*x.y);
            },
            [&](const Subshell& x) { Stmts(x.stmts); }, [&](const Block& x) { Stmts(x.stmts); },
            [&](const IfClause& x) {
              for (const CondBranch& b : x.branches) {
                Stmts(b.cond);
                Stmts(b.body);
              }
              Stmts(x.else_body);
            },
            [&](const WhileClause& x) {
              Stmts(x.cond);
              Stmts(x.body);
            },
            [&](const ForClause& x) {
              WordNode(x.name);
              for (const Word& w : x.items) WordNode(w);
              // All three expressions come before the body because the order is that of the
              // source, although a shell evaluates the last one after each pass.
              Parts(x.init);
              Parts(x.cond);
              Parts(x.post);
              Stmts(x.body);
            },
            [&](const CaseClause& x) {
              WordNode(x.word);
              for (const CaseItem& item : x.items) {
                for (const Word& p : item.patterns) WordNode(p);
                Stmts(item.body);
              }
            },
            [&](const FuncDecl& x) {
              WordNode(x.name);
              StmtNode(*x.body);
            },
            [&](const ArithCmd& x) { Parts(x.expr); }, [&](const TestClause& x) { Test(*x.expr); },
            [&](const TimeClause& x) {
              // stmt can be null here, unlike the bodies of functions and coprocesses, which are
              // dereferenced unchecked and must be set.
              if (x.stmt) StmtNode(*x.stmt);
            },
            [&](const CoprocClause& x) {
              WordNode(x.name);
              StmtNode(*x.stmt);
            },
            [&](const auto&) {},  // simple commands are handled by StmtNode
        },
        c.v);
  }

  void Redir(const Redirect& r) {
    WordNode(r.target);
    if (r.heredoc) Parts(r.heredoc->body);
  }

  void AssignNode(const Assign& a) {
    // The subscript stands before the value in the source: "b[$(n)]=1" reports n, and any
    // substitution in the value would follow it.
    if (a.index) WordNode(*a.index);
    WordNode(a.value);
    for (const ArrayElem& e : a.array) {
      if (e.index) WordNode(*e.index);
      WordNode(e.value);
    }
  }

  // One order serves every shape of operand: an empty word has no parts to walk and a null child
  // is skipped, so the kind of test need not be looked at.
  void Test(const TestExpr& e) {
    WordNode(e.word);
    if (e.x) Test(*e.x);
    WordNode(e.right);
    if (e.y) Test(*e.y);
  }

  void WordNode(const Word& w) { Parts(w.parts); }

  // A substitution leads back to Stmts, which closes the recursion: commands are found at whatever
  // depth quotes, expansions and substitutions are nested.
  void Parts(const std::vector<WordPart>& parts) {
    for (const WordPart& p : parts) {
      std::visit(Overload{
                     [&](const Lit&) {},
                     [&](const SglQuoted&) {},
                     [&](const DblQuoted& x) { Parts(x.parts); },
                     [&](const ParamExp& x) {
                       // Operands can hold commands of their own: "${x:-$(rm y)}" leads to rm
                       // here, though ExtractParts reduces the same expansion to "$x".
                       if (x.index) WordNode(*x.index);
                       for (const Word& w : x.operands) WordNode(w);
                     },
                     [&](const CmdSubst& x) { Stmts(x.stmts); },
                     [&](const ArithExp& x) { Parts(x.expr); },
                     [&](const ProcSubst& x) { Stmts(x.stmts); },
                     [&](const ExtGlob& x) { Parts(x.pattern); },
                 },
                 p.v);
    }
  }

 private:
  // A reference, not a copy: the function must outlive the Walker.
  const std::function<void(const CallExpr&)>& fn_;
};

// Appends to out, so the recursion for double quotes adds in place. The word "a ${x} b" in double
// quotes becomes "a ", nothing, " b", which leaves two blanks in a row. Kinds without a branch add
// nothing, so a word can extract to an empty string.
void ExtractParts(const std::vector<WordPart>& parts, bool quoted, std::string& out) {
  for (const WordPart& p : parts) {
    if (const Lit* l = std::get_if<Lit>(&p.v)) {
      out += l->value;
    } else if (quoted) {
      continue;  // inside double quotes only literal pieces count
    } else if (const SglQuoted* sq = std::get_if<SglQuoted>(&p.v)) {
      out += sq->value;
    } else if (const DblQuoted* dq = std::get_if<DblQuoted>(&p.v)) {
      ExtractParts(dq->parts, true, out);
    } else if (const ParamExp* pe = std::get_if<ParamExp>(&p.v)) {
      out += '$';
      out += pe->name;
    }
  }
}

}  // namespace

bool IsBlankText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = SpaceLen(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string cur;
  bool in_field = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = SpaceLen(text, i);
    if (n > 0) {
      if (in_field) fields.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clearing it makes cur empty again before the
      // next field.
      cur.clear();
      in_field = false;
      i += n;
      continue;
    }
    // Copies one byte at a time, so the next SpaceLen call may land inside a character. That is
    // harmless in valid UTF-8: continuation bytes are 0x80 to 0xBF, and none of them starts a
    // blank.
    cur += text[i++];
    in_field = true;
  }
  if (in_field) fields.push_back(std::move(cur));
  return fields;
}

// The result points into the caller's buffer and is valid only as long as that is.
std::string_view TrimSpace(std::string_view text) {
  // An ASCII byte that is no blank at either end leaves nothing to trim: an
  // ASCII byte never continues a multi-byte character, so the last one is a
  // character of its own. Most words and command lines are like that.
  auto plain_ascii = [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x80 && c != ' ' && !(c >= '\t' && c <= '\r');
  };
  if (text.empty() || (plain_ascii(text.front()) && plain_ascii(text.back()))) return text;
  // These start values mean that nothing was found: if every character is a blank, begin stays
  // behind end and the result is empty. For " x " begin becomes 1 and end 2, giving "x".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = SpaceLen(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    if (begin == text.size()) begin = i;
    ++i;
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string ExtractWord(const Word& word) {
  std::string out;
  ExtractParts(word.parts, false, out);
  return out;
}

void ForEachCall(const File& file, const std::function<void(const CallExpr&)>& fn) {
  Walker walker(fn);
  walker.Stmts(file.stmts);
}

std::vector<Command> CommandsOf(const File& file) {
  std::vector<Command> commands;
  ForEachCall(file, [&](const CallExpr& call) {
    Command c;
    c.args.reserve(call.args.size());
    for (const Word& w : call.args) c.args.push_back(ExtractWord(w));
    // Skips this command alone; the walk still goes on into its words. "$(which python) run.py"
    // has an empty first word and is left out, while "which python" is listed.
    if (c.args.empty() || c.args[0].empty()) return;
    c.name = c.args[0];
    if (c.args.size() > 1) c.subcmd = c.args[1];
    // An empty word still gets its blank: echo with an argument that extracts to nothing gives
    // "echo ".
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (i > 0) c.text += ' ';
      c.text += c.args[i];
    }
    commands.push_back(std::move(c));
  });
  return commands;
}

Result<std::vector<Command>> ParseCommands(std::string_view text) {
  if (IsBlankText(text)) return std::vector<Command>{};
  KV_ASSIGN_OR_RETURN(File file, Parse(text));
  return CommandsOf(file);
}

// "* remote add" and a lone "*" leave the required name empty, but "* remote" requires a command
// literally named "*", in line with the two-field case of Matches.
CommandPattern::CommandPattern(std::string_view pattern) : fields_(SplitFields(pattern)) {
  // A "*" stands for any name only alone or first of three or more fields.
  if (!fields_.empty() && !(fields_[0] == "*" && fields_.size() != 2)) required_name_ = fields_[0];
}

bool CommandPattern::Matches(const Command& c) const {
  using namespace std::string_view_literals;  // "*"sv: compared by size first
  switch (fields_.size()) {
    case 0:
      return false;
    case 1:
      return fields_[0] == "*"sv || c.name == fields_[0];
    case 2:
      if (fields_[1] == "*"sv) return c.name == fields_[0];
      // subcmd is empty when there is no second word, and SplitFields yields no empty field, so
      // "ls -l" cannot match a lone ls.
      return c.name == fields_[0] && c.subcmd == fields_[1];
    default:
      for (size_t i = 0; i < fields_.size(); ++i) {
        // Tested before the length check, which is what lets "ls * *" match a command of one word.
        if (fields_[i] == "*"sv) continue;
        if (i >= c.args.size() || c.args[i] != fields_[i]) return false;
      }
      return true;
  }
}

bool Command::MatchPattern(std::string_view pattern) const {
  return CommandPattern(pattern).Matches(*this);
}

PatternSet::PatternSet(const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    CommandPattern compiled(p);
    if (compiled.RequiredName().empty()) {
      // No fields: matches nothing and needs no place.
      if (!SplitFields(p).empty()) any_name_.push_back(std::move(compiled));
    } else {
      by_name_.push_back(std::move(compiled));
    }
  }
  // Counts patterns without fields too, so empty() tells whether anything was configured, not
  // whether anything can match.
  count_ = patterns.size();
  std::stable_sort(by_name_.begin(), by_name_.end(),
                   [](const CommandPattern& a, const CommandPattern& b) {
                     return a.RequiredName() < b.RequiredName();
                   });
  std::vector<std::string> names;
  // Needs equal names side by side, hence the sort. "git remote", "ls" and "ls -l x" give the runs
  // [0, 1) for git and [1, 3) for ls.
  for (size_t i = 0; i < by_name_.size();) {
    size_t end = i + 1;
    while (end < by_name_.size() && by_name_[end].RequiredName() == by_name_[i].RequiredName()) {
      ++end;
    }
    runs_.push_back({i, end});
    names.push_back(by_name_[i].RequiredName());
    i = end;
  }
  run_of_name_ = NameIndex(std::move(names));
}

bool PatternSet::AnyMatches(const Command& c) const {
  // These patterns have no required name and are not in the index, so they are tried whatever the
  // command is called.
  for (const CommandPattern& p : any_name_) {
    if (p.Matches(c)) return true;
  }
  if (by_name_.size() <= 4) {
    // A few patterns (a deny list) are compared faster than looked up.
    for (const CommandPattern& p : by_name_) {
      if (p.RequiredName() == c.name && p.Matches(c)) return true;
    }
    return false;
  }
  size_t run = run_of_name_.Find(c.name);
  if (run == NameIndex::npos) return false;
  for (size_t i = runs_[run].first; i < runs_[run].end; ++i) {
    // NameOnly is accepted without comparing names, which relies on the lookup having returned the
    // run whose name equals c.name.
    if (by_name_[i].NameOnly() || by_name_[i].Matches(c)) return true;
  }
  return false;
}

}  // namespace korvanth::shellcmd

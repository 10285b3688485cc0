#include "review/hazards.h"

#include <algorithm>
#include <initializer_list>
#include <variant>

#include "review/rules.h"
#include "shellcmd/commands.h"
#include "shellcmd/parser.h"
#include "shellcmd/unwrap.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace sc = korvanth::shellcmd;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Words are reduced to text with a marker in front when bash would change
// them before running: kDynamic for anything substituted, kPattern for an
// unquoted glob or brace expansion. Markers survive the wrapper unwrapping,
// which only moves words around.
constexpr char kDynamic = '\x01';
constexpr char kPattern = '\x02';
constexpr std::string_view kOpaquePart = "\x03";

bool In(std::initializer_list<std::string_view> set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool IsDynamic(std::string_view w) { return !w.empty() && w[0] == kDynamic; }
bool IsProduced(std::string_view w) { return !w.empty() && (w[0] == kDynamic || w[0] == kPattern); }
std::string_view Unmarked(std::string_view w) { return IsProduced(w) ? w.substr(1) : w; }

// An unquoted literal that bash expands: *, ? or [...] (pathname expansion)
// or {...} (brace expansion). Backslash-escaped characters are literal.
bool LiteralExpands(std::string_view s) {
  bool open_bracket = false, open_brace = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?') {
      return true;
    } else if (c == '[') {
      open_bracket = true;
    } else if (c == ']' && open_bracket) {
      return true;
    } else if (c == '{') {
      open_brace = true;
    } else if (c == '}' && open_brace) {
      return true;
    }
  }
  return false;
}

struct Rendered {
  std::string text;
  bool dynamic = false;
  bool pattern = false;
};

void RenderParts(const std::vector<sc::WordPart>& parts, bool quoted, Rendered& out) {
  for (const sc::WordPart& p : parts) {
    std::visit(Overload{
                   [&](const sc::Lit& x) {
                     out.text += x.value;
                     if (!quoted && LiteralExpands(x.value)) out.pattern = true;
                   },
                   [&](const sc::SglQuoted& x) { out.text += x.value; },
                   [&](const sc::DblQuoted& x) { RenderParts(x.parts, true, out); },
                   [&](const sc::ParamExp& x) {
                     out.dynamic = true;
                     bool plain = !x.excl && !x.length && !x.index && x.op.empty();
                     out.text += plain ? "$" + x.name : std::string(kOpaquePart);
                   },
                   [&](const auto&) {
                     out.dynamic = true;
                     out.text += kOpaquePart;
                   },
               },
               p.v);
  }
}

Rendered Render(const sc::Word& w) {
  Rendered r;
  RenderParts(w.parts, false, r);
  return r;
}

std::string Marked(const sc::Word& w) {
  Rendered r = Render(w);
  if (r.dynamic) return kDynamic + r.text;
  if (r.pattern) return kPattern + r.text;
  return r.text;
}

bool PartsHoldSubstitution(const std::vector<sc::WordPart>& parts) {
  for (const sc::WordPart& p : parts) {
    if (std::holds_alternative<sc::Lit>(p.v) || std::holds_alternative<sc::SglQuoted>(p.v)) continue;
    if (const auto* dq = std::get_if<sc::DblQuoted>(&p.v)) {
      if (PartsHoldSubstitution(dq->parts)) return true;
      continue;
    }
    return true;
  }
  return false;
}
bool HoldsSubstitution(const sc::Word& w) { return PartsHoldSubstitution(w.parts); }

// Variables whose value decides which program a name runs, or what a shell
// runs before its script.
bool ChangesWhatRuns(std::string_view name) {
  return In({"PATH", "BASH_ENV", "ENV", "LD_PRELOAD", "LD_LIBRARY_PATH"}, name);
}
// Variables that choose our own program's configuration.
bool ChoosesOwnConfig(std::string_view name) {
  return name == "HOME" || name.starts_with("KORVANTH_");
}

// The name of a NAME=value word (as env reads its arguments), or empty.
std::string_view AssignedName(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  std::string_view name = word.substr(0, eq);
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_')) {
      return {};
    }
  }
  return name;
}

bool IsShellName(std::string_view base) {
  return sc::IsShellInterpreter(base) ||
         In({"ash", "mksh", "yash", "posh", "rbash", "csh", "tcsh", "fish"}, sc::PathBase(base));
}

bool ReadsStandardInput(std::string_view path) {
  path = Unmarked(path);
  return path == "-" || path == "/dev/stdin" || path.starts_with("/dev/fd/") ||
         path.starts_with("/proc/self/fd/");
}

// Where a shell takes its program from, given the words after its name:
// nothing when it is inline (-c) or a script file the rules accept as such.
std::optional<std::string> ShellProgramHazard(std::span<const std::string> args) {
  static const std::string kStdin =
      "a shell that reads its program from standard input runs code the rules never see";
  bool from_stdin = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") {
      if (i + 1 >= args.size() || from_stdin) return kStdin;
      w = args[i + 1];
    } else if (w.starts_with('-') && !w.starts_with("--") && w != "-") {
      if (w.find('c', 1) != std::string_view::npos) return std::nullopt;
      if (w.find('s', 1) != std::string_view::npos) from_stdin = true;
      if (InlineShellOptionNeedsValue(w)) ++i;
      continue;
    } else if (w.starts_with("--") || w.starts_with('+')) {
      if (InlineShellOptionNeedsValue(w)) ++i;
      continue;
    }
    if (from_stdin || ReadsStandardInput(w)) return kStdin;
    if (IsDynamic(w)) return "the script a shell runs is produced at run time";
    return std::nullopt;
  }
  return kStdin;
}

std::optional<std::string> OwnProgramHazard(std::span<const std::string> args) {
  bool positional_seen = false;
  for (const std::string& w : args) {
    if (w == "-c" || w == "-w" || w.starts_with("--config") || w.starts_with("--workspace") ||
        ((w.starts_with("-c") || w.starts_with("-w")) && !w.starts_with("--"))) {
      return "starts this program with another configuration or workspace";
    }
    if (w.starts_with('-') || positional_seen) continue;
    positional_seen = true;
    if (w == "worker" || w == "executor") return "controls this program's worker or executor";
  }
  return std::nullopt;
}

bool IsBlockDevice(std::string_view path) {
  path = Unmarked(path);
  if (!path.starts_with("/dev/")) return false;
  std::string_view dev = path.substr(5);
  for (std::string_view p : {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "dm-", "md", "loop",
                             "mapper/", "disk/"}) {
    if (dev.starts_with(p) && dev.size() > p.size()) return true;
  }
  return false;
}

constexpr std::string_view kSystemDirs[] = {
    "/bin",  "/boot", "/dev",  "/etc",  "/home", "/lib",  "/lib32", "/lib64", "/libx32",
    "/media", "/mnt", "/opt", "/proc", "/root", "/run", "/sbin", "/srv", "/sys", "/usr", "/var"};

// Whether the target names /, /*, the home directory itself (or all it
// holds) or a top-level system directory (or all it holds).
bool IsVitalDirectory(std::string_view word, std::string_view home_dir) {
  std::string t(Unmarked(word));
  if (IsDynamic(word)) {
    // Of the variables, only the home directory's own is known here.
    if (!t.starts_with("$HOME")) return false;
    t = "~" + t.substr(5);
  }
  auto whole_or_all = [](const std::string& p, const std::string& dir) {
    return p == dir || p == (dir == "/" ? "/*" : dir + "/*");
  };
  if (t == "~" || t.starts_with("~/")) return whole_or_all(filepath::Clean("/" + t.substr(1)), "/");
  if (!t.starts_with('/')) return false;
  std::string p = filepath::Clean(t);
  if (whole_or_all(p, "/")) return true;
  std::string home = home_dir.empty() ? "" : filepath::Clean(home_dir);
  if (!home.empty() && home != "/" && whole_or_all(p, home)) return true;
  std::string dir = p.ends_with("/*") ? p.substr(0, p.size() - 2) : p;
  return std::find(std::begin(kSystemDirs), std::end(kSystemDirs), dir) != std::end(kSystemDirs);
}

bool RemovesVitalDirectory(std::span<const std::string> args, std::string_view home) {
  bool recursive = false;
  bool options = true;
  std::vector<std::string_view> targets;
  for (const std::string& w : args) {
    std::string_view u = Unmarked(w);
    if (options && u == "--") {
      options = false;
    } else if (options && u.starts_with("--")) {
      recursive = recursive || u == "--recursive";
    } else if (options && u.starts_with('-') && u.size() > 1 && !IsDynamic(w)) {
      recursive = recursive || u.find_first_of("rR") != std::string_view::npos;
    } else {
      targets.push_back(w);
    }
  }
  if (!recursive) return false;
  return std::any_of(targets.begin(), targets.end(),
                     [&](std::string_view t) { return IsVitalDirectory(t, home); });
}

// One pass over a parsed script, collecting the first finding of each kind.
class Analyzer {
 public:
  explicit Analyzer(std::string_view home_dir) : home_(home_dir) {}

  std::optional<std::string> hazard;
  DestructiveKind destructive = DestructiveKind::kNone;

  void Stmts(const std::vector<sc::Stmt>& stmts) {
    for (const sc::Stmt& s : stmts) StmtNode(s);
  }

 private:
  void Hazard(std::string reason) {
    if (!hazard) hazard = std::move(reason);
  }
  void Destructive(DestructiveKind kind) {
    if (destructive == DestructiveKind::kNone) destructive = kind;
  }

  void StmtNode(const sc::Stmt& s) {
    for (const sc::Redirect& r : s.redirs) {
      WordNode(r.target);
      if (r.heredoc) Parts(r.heredoc->body);
      if (In({"", "1", "2"}, r.fd) || r.op == sc::RedirOp::kAll || r.op == sc::RedirOp::kAllAppend) {
        bool writes = r.op == sc::RedirOp::kOut || r.op == sc::RedirOp::kAppend ||
                      r.op == sc::RedirOp::kClobber || r.op == sc::RedirOp::kInOut ||
                      r.op == sc::RedirOp::kAll || r.op == sc::RedirOp::kAllAppend;
        std::string target = Marked(r.target);
        if (writes && IsBlockDevice(target)) Destructive(DestructiveKind::kBlockDeviceWrite);
      }
    }
    if (!s.cmd) return;
    std::visit(
        Overload{
            [&](const sc::CallExpr& x) { Call(x); },
            [&](const sc::BinaryCmd& x) {
              StmtNode(*x.x);
              StmtNode(*x.y);
            },
            [&](const sc::Subshell& x) { Stmts(x.stmts); },
            [&](const sc::Block& x) { Stmts(x.stmts); },
            [&](const sc::IfClause& x) {
              for (const sc::CondBranch& b : x.branches) {
                Stmts(b.cond);
                Stmts(b.body);
              }
              Stmts(x.else_body);
            },
            [&](const sc::WhileClause& x) {
              Stmts(x.cond);
              Stmts(x.body);
            },
            [&](const sc::ForClause& x) {
              for (const sc::Word& w : x.items) WordNode(w);
              Parts(x.init);
              Parts(x.cond);
              Parts(x.post);
              Stmts(x.body);
            },
            [&](const sc::CaseClause& x) {
              WordNode(x.word);
              for (const sc::CaseItem& item : x.items) {
                for (const sc::Word& p : item.patterns) WordNode(p);
                Stmts(item.body);
              }
            },
            [&](const sc::FuncDecl& x) { StmtNode(*x.body); },
            [&](const sc::ArithCmd& x) { Parts(x.expr); },
            [&](const sc::TestClause& x) { Test(*x.expr); },
            [&](const sc::DeclClause& x) { Decl(x); },
            [&](const sc::LetClause& x) {
              for (const sc::Assign& a : x.assigns) AssignNode(a, true);
              for (const sc::Word& w : x.exprs) {
                if (HoldsSubstitution(w)) {
                  Hazard("let evaluates text produced at run time as arithmetic, which can run "
                         "commands");
                }
                WordNode(w);
              }
            },
            [&](const sc::TimeClause& x) {
              if (x.stmt) StmtNode(*x.stmt);
            },
            [&](const sc::CoprocClause& x) { StmtNode(*x.stmt); },
        },
        s.cmd->v);
  }

  void Decl(const sc::DeclClause& x) {
    for (const sc::Assign& a : x.assigns) AssignNode(a, true);
    bool integer = false;
    for (const sc::DeclArg& a : x.args) {
      if (a.is_assign) {
        AssignNode(a.assign, true);
        if (integer && HoldsSubstitution(a.assign.value)) {
          Hazard("an integer declaration evaluates text produced at run time");
        }
        continue;
      }
      WordNode(a.word);
      Rendered r = Render(a.word);
      if (r.dynamic) {
        Hazard(x.variant + " operand produced at run time can run commands");
      } else if (r.text.starts_with('-') && r.text.find('i') != std::string::npos) {
        integer = true;
      }
    }
  }

  // A global assignment (a statement of its own or a declaration) stays in
  // force for the rest of the text.
  void AssignNode(const sc::Assign& a, bool global) {
    if (ChangesWhatRuns(a.name)) {
      Hazard("assigning " + a.name + " changes what a command name runs");
    }
    if (ChoosesOwnConfig(a.name) && global) own_config_assigned_ = true;
    if (a.index && HoldsSubstitution(*a.index)) {
      Hazard("a subscript produced at run time is evaluated as arithmetic, which can run commands");
    }
    if (a.index) WordNode(*a.index);
    WordNode(a.value);
    for (const sc::ArrayElem& e : a.array) {
      if (e.index) {
        if (HoldsSubstitution(*e.index)) {
          Hazard("a subscript produced at run time is evaluated as arithmetic");
        }
        WordNode(*e.index);
      }
      WordNode(e.value);
    }
  }

  void Call(const sc::CallExpr& x) {
    bool prefix_own_config = false;
    for (const sc::Assign& a : x.assigns) {
      AssignNode(a, x.args.empty());
      if (ChoosesOwnConfig(a.name)) prefix_own_config = true;
    }
    std::vector<std::string> words;
    for (const sc::Word& w : x.args) {
      WordNode(w);
      words.push_back(Marked(w));
    }
    if (!words.empty()) Words(words, prefix_own_config || own_config_assigned_, 0);
  }

  // Judges the program the words run (after wrappers and, for programs that
  // run commands, the commands they run).
  void Words(const std::vector<std::string>& words, bool own_config, int depth) {
    if (depth > 8 || words.empty()) return;
    if (IsProduced(words[0])) {
      Hazard("the command name is produced at run time");
      return;
    }
    sc::Unwrapped u = sc::UnwrapCommandInvocation(words);
    if (u.unsupported || u.words.empty()) return;
    // env's NAME=value words in front of the command.
    for (size_t i = 0; i + u.words.size() < words.size(); ++i) {
      std::string_view name = AssignedName(Unmarked(words[i]));
      if (ChangesWhatRuns(name)) Hazard("assigning " + std::string(name) + " changes what runs");
      if (ChoosesOwnConfig(name)) own_config = true;
    }
    const std::vector<std::string>& r = u.words;
    if (IsProduced(r[0])) {
      Hazard("the command name is produced at run time");
      return;
    }
    const std::string base = sc::PathBase(sc::TrimSpace(r[0]));
    std::span<const std::string> args = std::span<const std::string>(r).subspan(1);
    if (IsShellName(base)) {
      if (std::optional<std::string> h = ShellProgramHazard(args)) Hazard(*h);
    } else if (base == "source" || base == ".") {
      size_t i = !args.empty() && args[0] == "--" ? 1 : 0;
      if (i < args.size() && (IsDynamic(args[i]) || ReadsStandardInput(args[i]))) {
        Hazard("source reads a program the rules never see");
      }
    } else if (base == "ruvazadozod") {
      if (own_config) Hazard("starts this program with another home or configuration");
      if (std::optional<std::string> h = OwnProgramHazard(args)) Hazard(*h);
    } else if (base == "printf") {
      for (const std::string& a : args) {
        if (Unmarked(a) == "--" || !Unmarked(a).starts_with('-')) break;
        if (Unmarked(a).starts_with("-v")) Hazard("printf -v assigns to a name evaluated at run time");
      }
    } else if (base == "test" || base == "[") {
      for (const std::string& a : args) {
        if (Unmarked(a) == "-v") Hazard("test -v evaluates a subscript at run time");
      }
    } else if ((base == "apptainer" || base == "singularity") && !args.empty() &&
               args[0] == "shell") {
      Hazard("a container shell reads its program from standard input");
    } else if (base == "rm") {
      if (RemovesVitalDirectory(args, home_)) Destructive(DestructiveKind::kVitalRemoval);
    } else if (base.starts_with("mkfs")) {
      Destructive(DestructiveKind::kMkfs);
    } else if (base == "dd") {
      for (const std::string& a : args) {
        std::string_view v = Unmarked(a);
        if (v.starts_with("of=") && IsBlockDevice(v.substr(3))) {
          Destructive(DestructiveKind::kBlockDeviceWrite);
        }
      }
    }
    if (ContainsOpaqueInlineScript(r) && depth > 0) {
      Hazard("a program run by another hands an inline program to an interpreter");
    }
    for (const RunnerCommand& rc : RunnerCommands(r)) {
      if (rc.is_text) {
        if (rc.remote_text.find_first_of("\x01\x02") != std::string::npos) {
          Hazard("the remote command is produced at run time");
        } else if (auto h = RuntimeHazard(rc.remote_text)) {
          Hazard(*h);
        }
      } else {
        Words(rc.words, false, depth + 1);
      }
    }
  }

  void Test(const sc::TestExpr& e) {
    if (e.kind == sc::TestKind::kUnary && e.op == "-v") {
      Hazard("[[ -v ]] evaluates a subscript at run time");
    }
    WordNode(e.word);
    if (e.x) Test(*e.x);
    WordNode(e.right);
    if (e.y) Test(*e.y);
  }

  void WordNode(const sc::Word& w) { Parts(w.parts); }

  void Parts(const std::vector<sc::WordPart>& parts) {
    for (const sc::WordPart& p : parts) {
      std::visit(Overload{
                     [&](const sc::Lit&) {},
                     [&](const sc::SglQuoted&) {},
                     [&](const sc::DblQuoted& x) { Parts(x.parts); },
                     [&](const sc::ParamExp& x) {
                       if (x.op == "@" && !x.operands.empty() &&
                           sc::ExtractWord(x.operands[0]) == "P") {
                         Hazard("${x@P} runs the command substitutions of a value");
                       }
                       if (x.index) {
                         if (HoldsSubstitution(*x.index)) {
                           Hazard("a subscript produced at run time is evaluated as arithmetic");
                         }
                         WordNode(*x.index);
                       }
                       for (const sc::Word& w : x.operands) WordNode(w);
                     },
                     [&](const sc::CmdSubst& x) { Stmts(x.stmts); },
                     [&](const sc::ArithExp& x) { Parts(x.expr); },
                     [&](const sc::ProcSubst& x) { Stmts(x.stmts); },
                     [&](const sc::ExtGlob& x) { Parts(x.pattern); },
                 },
                 p.v);
    }
  }

  std::string home_;
  bool own_config_assigned_ = false;
};

struct Analysis {
  std::optional<std::string> hazard;
  DestructiveKind destructive = DestructiveKind::kNone;
};

// Review parses the same text once per rule; keep the last analysis of this
// thread.
Analysis Analyze(std::string_view text, std::string_view home_dir) {
  thread_local std::string last_text, last_home;
  thread_local Analysis last;
  thread_local bool valid = false;
  if (valid && last_text == text && last_home == home_dir) return last;
  Analysis out;
  if (!sc::IsBlankText(text)) {
    if (Result<sc::File> file = sc::Parse(text)) {
      Analyzer a(home_dir);
      a.Stmts(file->stmts);
      out.hazard = std::move(a.hazard);
      out.destructive = a.destructive;
    }
  }
  last_text.assign(text);
  last_home.assign(home_dir);
  last = out;
  valid = true;
  return out;
}

std::string InterpreterKind(std::string_view word) {
  std::string base = sc::PathBase(sc::TrimSpace(word));
  if (base.starts_with("python")) {
    std::string_view v = std::string_view(base).substr(6);
    if (v.find_first_not_of("0123456789.") == std::string_view::npos) return "python";
  }
  if (base == "nodejs") return "node";
  return base;
}

// Single-dash option clusters, getopt style: letters in `inline_letters`
// make the word an inline program; a letter in `rest_letters` takes the
// rest of the word as its value (or, with nothing left and the letter in
// `next_letters`, the next word); a letter in `stop_letters` ends the scan.
struct ClusterRules {
  std::string_view inline_letters;
  std::string_view rest_letters;
  std::string_view next_letters;
  std::string_view stop_letters;
  std::initializer_list<std::string_view> long_inline;  // also as --opt=value
  std::initializer_list<std::string_view> long_with_value;
};

bool ScanClusters(std::span<const std::string> words, const ClusterRules& r) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w(sc::TrimSpace(words[i]));
    if (w.empty()) continue;
    if (w == "--" || w == "-" || !w.starts_with('-')) return false;
    if (w.starts_with("--")) {
      std::string_view opt = std::string_view(w).substr(0, w.find('='));
      if (In(r.long_inline, opt)) return true;
      if (In(r.long_with_value, w)) ++i;
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (r.inline_letters.find(c) != std::string_view::npos) return true;
      if (r.stop_letters.find(c) != std::string_view::npos) return false;
      if (r.rest_letters.find(c) != std::string_view::npos) {
        if (k + 1 == w.size() && r.next_letters.find(c) != std::string_view::npos) ++i;
        break;
      }
    }
  }
  return false;
}

}  // namespace

bool HasInlineScriptFlag(std::string_view kind, std::span<const std::string> words) {
  static const ClusterRules kPython = {"c", "WX", "WX", "m", {}, {"--check-hash-based-pycs"}};
  static const ClusterRules kPerl = {"eE", "0CdDiIlmMxV", "I", "", {}, {}};
  static const ClusterRules kNode = {
      "ep", "rC", "rC", "", {"--eval", "--print"},
      {"--require", "--import", "--loader", "--experimental-loader", "--conditions",
       "--input-type", "--title", "--env-file"}};
  static const ClusterRules kRscript = {"e", "", "", "", {}, {}};
  static const ClusterRules kR = {"e", "fgd", "fgd", "", {}, {"--file", "--gui", "--debugger"}};
  if (kind == "python" || kind == "python3") return ScanClusters(words, kPython);
  if (kind == "perl") return ScanClusters(words, kPerl);
  if (kind == "node") return ScanClusters(words, kNode);
  if (kind == "Rscript") return ScanClusters(words, kRscript);
  if (kind == "R") return ScanClusters(words, kR);
  return false;
}

bool ContainsOpaqueInlineScript(const std::vector<std::string>& args) {
  NestedScan scan = ScanInlineShellBodies(args);
  if (scan.unsupported || !scan.bodies.empty()) return true;
  sc::Unwrapped u = sc::UnwrapCommandInvocation(args);
  if (u.unsupported) return true;
  if (u.words.empty()) return false;
  if (sc::IsShellInterpreter(u.words[0])) return false;
  std::string kind = InterpreterKind(u.words[0]);
  return HasInlineScriptFlag(kind, std::span<const std::string>(u.words).subspan(1));
}

std::optional<std::string> RuntimeHazard(std::string_view text, std::string_view home_dir) {
  return Analyze(text, home_dir).hazard;
}

DestructiveKind Destructive(std::string_view text, std::string_view home_dir) {
  return Analyze(text, home_dir).destructive;
}

}  // namespace korvanth::review

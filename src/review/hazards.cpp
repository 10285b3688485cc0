#include "review/hazards.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "review/hidden_commands.h"
#include "review/program_rules.h"
#include "review/rules.h"
#include "shellcmd/commands.h"
#include "shellcmd/name_index.h"
#include "shellcmd/parser.h"
#include "shellcmd/unwrap.h"
#include "shellcmd/words.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

namespace sc = korvanth::shellcmd;

// Words are reduced to text with a marker in front when bash would change
// them before running: kDynamic for anything substituted, kPattern for an
// unquoted glob or brace expansion. Markers survive the wrapper unwrapping,
// which only moves words around.
constexpr char kDynamic = kWordDynamic;
constexpr char kPattern = kWordPattern;

bool IsDynamic(std::string_view w) { return !w.empty() && w[0] == kDynamic; }
bool IsProduced(std::string_view w) { return !w.empty() && (w[0] == kDynamic || w[0] == kPattern); }
std::string_view Unmarked(std::string_view w) { return IsProduced(w) ? w.substr(1) : w; }

struct Rendered {
  std::string text;
  bool dynamic = false;
  bool pattern = false;
};

// The word's value after quote removal (shellcmd/words.h): every table
// compares this, never the text as written.
// With `fixed`, the run's fixed variables stand in double quotes by their
// values; *substituted is set when one did.
Rendered Render(const sc::Word& w, const sc::FixedValues* fixed = nullptr,
                bool* substituted = nullptr) {
  sc::WordValue v = sc::ValueOfWord(w, fixed);
  if (v.substituted && substituted) *substituted = true;
  return Rendered{std::move(v.text), v.dynamic, v.pattern};
}

std::string Marked(const sc::Word& w, const sc::FixedValues* fixed = nullptr,
                   bool* substituted = nullptr, const sc::LoopValues* loops = nullptr) {
  sc::WordValue v = sc::ValueOfWord(w, fixed, loops);
  if (v.substituted && substituted) *substituted = true;
  if (v.dynamic) {
    v.text.insert(v.text.begin(), kDynamic);
  } else if (v.pattern) {
    v.text.insert(v.text.begin(), kPattern);
  }
  return std::move(v.text);
}

bool PartsHoldSubstitution(const std::vector<sc::WordPart>& parts) {
  for (const sc::WordPart& p : parts) {
    if (std::holds_alternative<sc::Lit>(p.v) || std::holds_alternative<sc::SglQuoted>(p.v))
      continue;
    if (const auto* dq = std::get_if<sc::DblQuoted>(&p.v)) {
      if (PartsHoldSubstitution(dq->parts)) return true;
      continue;
    }
    return true;
  }
  return false;
}
bool HoldsSubstitution(const sc::Word& w) { return PartsHoldSubstitution(w.parts); }

// Variables that choose our own program's configuration.
bool ChoosesOwnConfig(std::string_view name) {
  return name == "HOME" || name.starts_with("KORVANTH_");
}

// The name of a NAME=value word as env reads its arguments (any text
// before the first "=", such as BASH_FUNC_ls%%), or empty.
std::string_view AssignedName(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return word.substr(0, eq);
}

// The programs whose words the analysis reads itself, beside the tables.
enum class Known {
  kOther,
  kSource,  // source and .
  kOwnProgram,
  kPrintf,
  kTest,       // test and [
  kContainer,  // apptainer and singularity
  kRm,
  kDd,
  kCopy,  // cp and tee
  kCd,
  kPushd,
  kPopd,
  kUnset,
  kRead,
  kMapfile,  // mapfile and readarray
  kGetopts,
  kSet,
  kShopt,
  kAlias,  // alias, enable and hash: what a command name runs
};

// Every command asks about its name: one lookup answers, rather than a
// comparison with each of the names.
Known KnownProgram(std::string_view base) {
  static constexpr std::pair<std::string_view, Known> kNames[] = {
      {"source", Known::kSource},
      {".", Known::kSource},
      {"ruvazadozod", Known::kOwnProgram},
      {"printf", Known::kPrintf},
      {"test", Known::kTest},
      {"[", Known::kTest},
      {"apptainer", Known::kContainer},
      {"singularity", Known::kContainer},
      {"rm", Known::kRm},
      {"dd", Known::kDd},
      {"cp", Known::kCopy},
      {"tee", Known::kCopy},
      {"cd", Known::kCd},
      {"pushd", Known::kPushd},
      {"popd", Known::kPopd},
      {"unset", Known::kUnset},
      {"read", Known::kRead},
      {"mapfile", Known::kMapfile},
      {"readarray", Known::kMapfile},
      {"getopts", Known::kGetopts},
      {"set", Known::kSet},
      {"shopt", Known::kShopt},
      {"alias", Known::kAlias},
      {"enable", Known::kAlias},
      {"hash", Known::kAlias},
  };
  static const sc::NameIndex kIndex = [] {
    std::vector<std::string> names;
    for (const auto& [name, known] : kNames) names.emplace_back(name);
    return sc::NameIndex(std::move(names));
  }();
  size_t i = kIndex.Find(base);
  return i == sc::NameIndex::npos ? Known::kOther : kNames[i].second;
}

bool IsShellName(std::string_view base) {
  // Every shell's name ends in "h" (in any case); most names do not.
  if (base.empty() || (base.back() != 'h' && base.back() != 'H')) return false;
  if (sc::IsShellInterpreter(base)) return true;
  // Every name of the list ends in "sh".
  std::string_view name = sc::PathBaseView(base);
  return name.ends_with("sh") &&
         In({"ash", "mksh", "yash", "posh", "rbash", "csh", "tcsh", "fish"}, name);
}

bool ReadsStandardInput(std::string_view path) { return IsStdinAlias(Unmarked(path)); }

// The options of bash that leave how it reads the commands after them as
// the rules read them: errors, tracing, globbing of what is a pattern
// anyway (a pattern is never a literal to the rules), pipelines. Not so:
// -k (assignments after the name go into the environment), posix (aliases
// expand, other parsing), and the shopt names below that are missing:
// expand_aliases, dotglob (wildcards would match the dot names the rules
// take them never to match), cdspell and cdable_vars (cd goes elsewhere
// than written).
constexpr std::string_view kHarmlessSetLetters = "euxvfCabmhntTEBHP";
bool HarmlessSetName(std::string_view name) {
  return In({"errexit",     "nounset",    "xtrace",    "verbose",   "pipefail",
             "noglob",      "noclobber",  "allexport", "errtrace",  "functrace",
             "hashall",     "monitor",    "notify",    "noexec",    "physical",
             "braceexpand", "histexpand", "history",   "ignoreeof", "interactive-comments",
             "onecmd",      "emacs",      "vi",        "nolog"},
            name);
}
bool HarmlessShoptName(std::string_view name) {
  return In({"nullglob",           "failglob",        "globstar",     "extglob",  "nocaseglob",
             "nocasematch",        "globasciiranges", "globskipdots", "lastpipe", "inherit_errexit",
             "checkwinsize",       "histappend",      "huponexit",    "xpg_echo", "execfail",
             "sourcepath",         "checkhash",       "checkjobs",    "progcomp", "promptvars",
             "patsub_replacement", "gnu_errfmt"},
            name);
}

// Where a shell takes its program from, given the words after its name:
// nothing when it is inline (-c) or a script file the rules accept as such.
std::optional<std::string> ShellProgramHazard(std::span<const std::string> args) {
  static const std::string kStdin =
      "a shell that reads its program from standard input runs code the rules never see";
  // Options that change how the shell reads its program, as set and shopt
  // do inside it.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = Unmarked(args[i]);
    if (w == "--" || w == "-" || (!w.starts_with('-') && !w.starts_with('+'))) break;
    auto changes = [&](std::string_view what) {
      return "a shell started with " + std::string(what) +
             " reads its program otherwise than the rules read it";
    };
    if ((w == "-o" || w == "-O") && i + 1 < args.size()) {
      std::string_view name = Unmarked(args[++i]);
      if (w == "-o" ? !HarmlessSetName(name) : !HarmlessShoptName(name)) {
        return changes(std::string(w) + " " + std::string(name));
      }
      continue;
    }
    if (w == "--posix") return changes(w);
    if (w.starts_with("--") || w.starts_with('+')) continue;
    if (w.find('k', 1) != std::string_view::npos) return changes("-k");
    if (w.find('c', 1) != std::string_view::npos) break;
  }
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
    if (w.find('\x04') != std::string_view::npos) {
      return "the script a shell runs is taken from another program's results";
    }
    if (IsDynamic(w)) return "the script a shell runs is produced at run time";
    return std::nullopt;
  }
  return kStdin;
}

// Why set, shopt, alias, enable or hash with these words change how bash
// reads or runs the commands after them; nothing for the harmless forms.
std::optional<std::string> ShellOptionHazard(Known known, std::string_view base,
                                             std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (IsDynamic(a)) return std::string(base) + " is given a word produced at run time";
  }
  auto changes = [&](std::string_view what) {
    return std::string(base) + " " + std::string(what) +
           " changes how bash reads the commands after it, which the rules read as bash does "
           "by default";
  };
  if (known == Known::kSet) {
    for (size_t i = 0; i < args.size(); ++i) {
      std::string_view w = Unmarked(args[i]);
      if (w == "--" || w == "-" || (!w.starts_with('-') && !w.starts_with('+'))) break;
      if (w.starts_with('+')) {
        if (w.find('o') != std::string_view::npos) ++i;  // any option may be turned off
        continue;
      }
      for (size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'o') {
          if (i + 1 >= args.size()) break;  // set -o lists the options
          std::string_view name = Unmarked(args[++i]);
          if (!HarmlessSetName(name)) return changes("-o " + std::string(name));
          continue;
        }
        if (kHarmlessSetLetters.find(w[k]) == std::string_view::npos) {
          return changes("-" + std::string(1, w[k]));
        }
      }
    }
    return std::nullopt;
  }
  if (known == Known::kShopt) {
    bool sets = false, posix_names = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
      std::string_view w = Unmarked(args[i]);
      if (w == "--") {
        ++i;
        break;
      }
      if (!w.starts_with('-')) break;
      if (w.find('s') != std::string_view::npos) sets = true;
      if (w.find('o') != std::string_view::npos) posix_names = true;
    }
    if (!sets) return std::nullopt;  // -u, -p and -q leave bash's defaults or only tell
    for (; i < args.size(); ++i) {
      std::string_view name = Unmarked(args[i]);
      if (posix_names ? !HarmlessSetName(name) : !HarmlessShoptName(name)) {
        return changes("-s " + std::string(name));
      }
    }
    return std::nullopt;
  }
  // alias NAME=VALUE, enable NAME (and -n, -f) and hash -p bind a command
  // name to something else; alias and hash with names only tell.
  for (const std::string& a : args) {
    std::string_view w = Unmarked(a);
    if (base == "alias" && w.find('=') != std::string_view::npos) {
      return changes("defining " + std::string(w.substr(0, w.find('='))));
    }
    if (base == "hash" && w.starts_with('-') && w.find('p') != std::string_view::npos) {
      return changes("-p");
    }
    if (base == "enable" && !In({"-p", "-a", "-s", "-ap", "-pa"}, w)) {
      return changes(std::string(w));
    }
  }
  return std::nullopt;
}

std::optional<std::string> OwnProgramHazard(std::span<const std::string> args) {
  bool positional_seen = false;
  for (const std::string& marked : args) {
    std::string_view w = Unmarked(marked);
    // Short options group (-tc FILE, -vw DIR): c or w anywhere in a group
    // names another configuration or workspace.
    bool group = w.starts_with('-') && !w.starts_with("--") &&
                 w.find_first_of("cw", 1) != std::string_view::npos;
    if (group || w.starts_with("--config") || w.starts_with("--workspace")) {
      return "starts this program with another configuration or workspace";
    }
    if (w.starts_with('-') || positional_seen) continue;
    positional_seen = true;
    if (w == "worker" || w == "executor") return "controls this program's worker or executor";
    if (w == "skills") {
      // A skill's text joins the prompt of every later session.
      for (const std::string& rest : args) {
        if (Unmarked(rest) == "install" || Unmarked(rest) == "add") {
          return "installs a skill, whose text becomes part of this program's prompt";
        }
      }
    }
  }
  return std::nullopt;
}

bool IsBlockDevice(std::string_view path) {
  path = Unmarked(path);
  if (!path.starts_with("/dev/")) return false;
  std::string_view dev = path.substr(5);
  for (std::string_view p :
       {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "dm-", "md", "loop", "mapper/", "disk/"}) {
    if (dev.starts_with(p) && dev.size() > p.size()) return true;
  }
  return false;
}

constexpr std::string_view kSystemDirs[] = {
    "/bin", "/boot", "/dev",  "/etc",  "/home", "/lib",  "/lib32", "/lib64", "/libx32", "/media",
    "/mnt", "/opt",  "/proc", "/root", "/run",  "/sbin", "/srv",   "/sys",   "/usr",    "/var"};

// Whether the target names /, /*, the home directory itself (or all it
// holds) or a top-level system directory (or all it holds).
bool IsVitalDirectory(std::string_view word, std::string_view home_dir) {
  std::string t(Unmarked(word));
  if (IsDynamic(word)) {
    // Of the variables, only the home directory's own is known here; ~user
    // is another user's home.
    if (t.starts_with("$HOME")) {
      t = "~" + t.substr(5);
    } else if (!t.starts_with('~')) {
      return false;
    }
  }
  auto whole_or_all = [](const std::string& p, const std::string& dir) {
    return p == dir || p == (dir == "/" ? "/*" : dir + "/*");
  };
  if (t == "~" || t.starts_with("~/")) return whole_or_all(filepath::Clean("/" + t.substr(1)), "/");
  if (t.starts_with('~')) {
    // ~user: another user's home directory, itself or all it holds.
    size_t slash = t.find('/');
    return slash == std::string::npos || whole_or_all(filepath::Clean(t.substr(slash)), "/");
  }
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
      // rm reads long options cut to any unique prefix (--recursiv).
      recursive = recursive || (u.size() >= 5 && std::string_view("--recursive").starts_with(u));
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

std::string_view InterpreterKind(std::string_view word);
// The same for a word's base name (no marker in front).
std::string_view KindOfBase(std::string_view base);
// False when a base name (no slash in it) that begins with a letter other
// than p, n and R, the first letters of every interpreter kind, can name no
// interpreter; the kind of such a name begins with that same letter.
bool MayNameInterpreter(std::string_view base) {
  if (base.empty()) return true;
  char c = base[0];
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !letter || c == 'p' || c == 'n' || c == 'R';
}
bool InterpreterReadsStdin(std::string_view kind, std::span<const std::string> args);

// cp's destination (the -t value, or the last operand) or any file tee
// writes is a block device.
bool CopiesOntoBlockDevice(std::string_view base, std::span<const std::string> args) {
  std::vector<std::string_view> operands;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = Unmarked(args[i]);
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && w.starts_with('-') && w.size() > 1) {
      if (base != "cp") continue;
      if (w == "-t" || w == "--target-directory") {
        if (i + 1 < args.size() && IsBlockDevice(args[i + 1])) return true;
        ++i;
      } else if (w.starts_with("--target-directory=") && IsBlockDevice(w.substr(19))) {
        return true;
      } else if (w.starts_with("-t") && !w.starts_with("--") && IsBlockDevice(w.substr(2))) {
        return true;
      } else if (w == "-S" || w == "--suffix") {
        ++i;
      }
      continue;
    }
    operands.push_back(w);
  }
  if (base == "tee") {
    return std::any_of(operands.begin(), operands.end(), IsBlockDevice);
  }
  return operands.size() >= 2 && IsBlockDevice(operands.back());
}

// Calls f(start, end) for each name in arithmetic text, as bash reads
// one: a letter or "_", then letters, digits and "_". Letters right after
// a digit, "$" or "#" are part of a number or an expansion (0x1f, 16#ff,
// $x), not a name.
template <typename F>
void ForEachArithName(std::string_view t, F&& f) {
  for (size_t i = 0; i < t.size();) {
    if (!(std::isalpha(static_cast<unsigned char>(t[i])) || t[i] == '_')) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
    if (start > 0 && (std::isdigit(static_cast<unsigned char>(t[start - 1])) ||
                      t[start - 1] == '$' || t[start - 1] == '#')) {
      continue;
    }
    f(start, i);
  }
}

// One pass over a parsed script, collecting the first finding of each kind.
class Analyzer {
 public:
  // depth 1: every command of the text is run by another program (the
  // remote command of ssh).
  Analyzer(std::string_view home_dir, PathScope scope, int depth = 0)
      : home_(home_dir), depth_(depth), scope_(std::move(scope)) {}

  // The text the statements were parsed from, and whether loop variables
  // may be read as their items (nothing the text sources may change them).
  void UseText(std::string_view text, bool loops) {
    text_ = text;
    loops_allowed_ = loops;
  }

  std::optional<std::string> hazard;
  std::optional<std::string> assign_hazard;
  DestructiveKind destructive = DestructiveKind::kNone;

  // The findings, the weaker assignment reason after the others.
  std::optional<std::string> Finding() const { return hazard ? hazard : assign_hazard; }

  void Stmts(const std::vector<sc::Stmt>& stmts) {
    for (const sc::Stmt& s : stmts) StmtNode(s);
  }
  // One simple command of quoted words only.
  void QuotedWords(const std::vector<std::string>& words) { Words(words, false, depth_); }

  // A fixed variable stood in a word marked before the analysis.
  void NoteSubstituted() { substituted_ = true; }
  // What can only be told once every command is seen: a sourced file may
  // change or unset any variable, so a fixed value the text read is fixed
  // only when it sources nothing.
  void Finish() {
    if (substituted_ && sources_) {
      Hazard("a file the text sources may change the run's variables that its paths are read from");
    }
    ValuesEvaluated();
  }

 private:
  Rendered Value(const sc::Word& w) { return Render(w, scope_.fixed.get(), &substituted_); }
  std::string Mark(const sc::Word& w) { return Marked(w, scope_.fixed.get(), &substituted_); }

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
      // Any descriptor opened for writing onto a block device: 3>/dev/sda
      // is written by whatever later writes to 3, and >&FILE (a target
      // that is not a descriptor number) is &>FILE.
      bool writes = r.op == sc::RedirOp::kOut || r.op == sc::RedirOp::kAppend ||
                    r.op == sc::RedirOp::kClobber || r.op == sc::RedirOp::kInOut ||
                    r.op == sc::RedirOp::kAll || r.op == sc::RedirOp::kAllAppend ||
                    r.op == sc::RedirOp::kDupOut;
      if (!writes) continue;
      for (const std::string& target : LoopValuesOf(r.target)) {
        if (IsBlockDevice(target)) {
          Destructive(DestructiveKind::kBlockDeviceWrite);
          continue;
        }
        // >&2 and >&- duplicate or close a descriptor; anything else names
        // a file that is created or overwritten.
        std::string_view t = Unmarked(target);
        bool descriptor = (r.op == sc::RedirOp::kDupOut && !IsProduced(target) &&
                           (t == "-" || (!t.empty() && t.find_first_not_of("0123456789-") ==
                                                           std::string_view::npos)));
        if (!descriptor) {
          if (std::optional<std::string> h = WriteTargetHazard(scope_, target, "a redirection"))
            Hazard(*h);
        }
      }
    }
    if (!s.cmd) return;
    std::visit(Overload{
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
                     if (!x.c_style) {
                       Assigned(sc::ExtractWord(x.name), AssignScope::kShell);
                       // Items fixed in the text: literal words and brace
                       // lists, not the names of files a pattern matches.
                       bool fixed = x.has_in;
                       for (const sc::Word& w : x.items) {
                         Rendered r = Value(w);
                         fixed = fixed && !r.dynamic &&
                                 !(r.pattern && r.text.find_first_of("*?[") != std::string::npos);
                       }
                       Valued(sc::ExtractWord(x.name), fixed);
                     }
                     if (!x.c_style && x.has_in) LoopOver(x);
                     ArithAssigns(x.init);
                     ArithAssigns(x.cond);
                     ArithAssigns(x.post);
                     ArithParts(x.init, "for (( ))");
                     ArithParts(x.cond, "for (( ))");
                     ArithParts(x.post, "for (( ))");
                     for (const sc::Word& w : x.items) {
                       EvaluatedLiteral(w);
                       WordNode(w);
                     }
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
                   [&](const sc::ArithCmd& x) {
                     ArithAssigns(x.expr);
                     ArithParts(x.expr, "(( ))");
                     Parts(x.expr);
                   },
                   [&](const sc::TestClause& x) { Test(*x.expr); },
                   [&](const sc::DeclClause& x) { Decl(x); },
                   [&](const sc::LetClause& x) {
                     for (const sc::Assign& a : x.assigns)
                       AssignNode(a, true, AssignScope::kExported);
                     for (const sc::Word& w : x.exprs) {
                       if (HoldsSubstitution(w)) {
                         Hazard(
                             "let evaluates text produced at run time as arithmetic, which can run "
                             "commands");
                       }
                       ArithText(Value(w).text);
                       ArithParts(w.parts, "let");
                       EvaluatedLiteral(w);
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

  // Whether name occurs in the text as a word of its own or the start of
  // an assignment (NAME=, NAME+=, NAME[...]=, and as the word read,
  // declare, printf -v, unset, let, (( )) or a nameref take) in one place
  // only, the loop that sets it: then nothing in the text gives it another
  // value. Where it is read ($NAME, ${NAME...}) or is part of a longer
  // word (-f, out/f.gz) it is no name.
  bool OnlyReadElsewhere(std::string_view name) const {
    auto ident = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    auto opens = [](char c) {
      return std::string_view(" \t\n;(&|`\"'{=").find(c) != std::string_view::npos;
    };
    auto closes = [](char c) {
      return std::string_view(" \t\n=+-[;)&|\"'}<>*/%^,").find(c) != std::string_view::npos;
    };
    int others = 0;
    for (size_t at = text_.find(name); at != std::string_view::npos;
         at = text_.find(name, at + 1)) {
      size_t end = at + name.size();
      if ((at > 0 && ident(text_[at - 1])) || (end < text_.size() && ident(text_[end]))) continue;
      if (at >= 2 && text_.substr(at - 2, 2) == "${") {
        // ${NAME:=x} and ${NAME=x} assign.
        std::string_view op = text_.substr(end, 2);
        if (!op.starts_with('=') && op != ":=") continue;
        if (++others > 1) return false;
        continue;
      }
      if (at >= 1 && text_[at - 1] == '$') continue;  // read
      // Arithmetic assigns with ++ and -- in front too.
      bool before =
          at == 0 || opens(text_[at - 1]) ||
          (at >= 2 && (text_.substr(at - 2, 2) == "--" || text_.substr(at - 2, 2) == "++"));
      bool after = end == text_.size() || closes(text_[end]);
      if (before && after && ++others > 1) return false;
    }
    return others == 1;
  }

  // A loop over items fixed in the text: in its body (and after it) the
  // variable holds one of them, which the words that read it are judged
  // with, one item at a time.
  void LoopOver(const sc::ForClause& x) {
    std::string name = sc::ExtractWord(x.name);
    if (!loops_allowed_ || name.empty() || x.items.empty() || x.items.size() > kMaxLoopItems) {
      return;
    }
    // The text is scanned once for each name, however many loops set it.
    auto [known, fresh] = only_read_.try_emplace(name, false);
    if (fresh) known->second = OnlyReadElsewhere(name);
    if (!known->second) return;
    std::vector<sc::LoopItem> items;
    for (const sc::Word& w : x.items) {
      Rendered r = Value(w);
      // An item that may spell an option stays unknown.
      // An empty item is a value ${NAME:=...} replaces.
      if (r.dynamic || r.text.empty() || r.text.starts_with('-') ||
          (r.pattern && r.text.starts_with('{'))) {
        return;
      }
      items.push_back({std::move(r.text), r.pattern});
    }
    loops_[name] = std::move(items);
  }

  // The marked values a word has, one for each combination of the items of
  // the loop variables it reads; just its marked value when it reads none
  // (or too many).
  std::vector<std::string> LoopValuesOf(const sc::Word& w) {
    std::vector<std::string> out;
    std::vector<std::string_view> read;
    if (!loops_.empty()) LoopsIn(w.parts, read);
    size_t rounds = 1;
    for (std::string_view n : read) rounds *= loops_.find(n)->second.size();
    if (read.empty() || rounds > kMaxLoopItems) {
      out.push_back(Mark(w));
      return out;
    }
    for (size_t k = 0; k < rounds; ++k) {
      sc::LoopValues values;
      size_t rest = k;
      for (std::string_view n : read) {
        const std::vector<sc::LoopItem>& items = loops_.find(n)->second;
        values[std::string(n)] = items[rest % items.size()];
        rest /= items.size();
      }
      out.push_back(Marked(w, scope_.fixed.get(), &substituted_, &values));
    }
    return out;
  }

  void LoopsIn(const std::vector<sc::WordPart>& parts, std::vector<std::string_view>& out) const {
    for (const sc::WordPart& p : parts) {
      if (const auto* dq = std::get_if<sc::DblQuoted>(&p.v)) {
        LoopsIn(dq->parts, out);
      } else if (const auto* pe = std::get_if<sc::ParamExp>(&p.v)) {
        auto it = loops_.find(pe->name);
        if (it != loops_.end() && std::find(out.begin(), out.end(), it->first) == out.end()) {
          out.push_back(it->first);
        }
      }
    }
  }

  // The loop variables the words after the first read.
  std::vector<std::string_view> LoopsRead(const std::vector<sc::Word>& args) const {
    std::vector<std::string_view> out;
    for (size_t i = 1; i < args.size(); ++i) LoopsIn(args[i].parts, out);
    return out;
  }

  // Judges a call whose words read loop variables once for each
  // combination of their items (none when there are too many: the words
  // stay as marked).
  bool LoopCall(const sc::CallExpr& x, const std::vector<std::string>& words, bool own_config) {
    if (loops_.empty()) return false;
    std::vector<std::string_view> read = LoopsRead(x.args);
    if (read.empty()) return false;
    size_t rounds = 1;
    for (std::string_view n : read) {
      rounds *= loops_.find(n)->second.size();
      if (rounds > kMaxLoopItems) return false;
    }
    for (size_t k = 0; k < rounds; ++k) {
      sc::LoopValues values;
      size_t rest = k;
      for (std::string_view n : read) {
        const std::vector<sc::LoopItem>& items = loops_.find(n)->second;
        values[std::string(n)] = items[rest % items.size()];
        rest /= items.size();
      }
      std::vector<std::string> round;
      round.reserve(words.size());
      round.push_back(words[0]);
      for (size_t i = 1; i < x.args.size(); ++i) {
        round.push_back(Marked(x.args[i], scope_.fixed.get(), &substituted_, &values));
      }
      Words(round, own_config, depth_);
    }
    return true;
  }

  // -------------------------------------------------------------------
  // Values evaluated as arithmetic or as names. bash evaluates the value of
  // a name in arithmetic (and of a name a nameref or ${!x} names) as text,
  // running the command substitutions of any subscript in it: the value of
  // such a name must be fixed in the text. One rule, over every place bash
  // does so, checked once every assignment of the text is seen (in any
  // order, as loops and functions run them).

  struct Evaluated {
    std::string name;
    std::string_view where;
    std::string array;  // for a subscript: the array (an associative one's is a string)
  };

  static bool BashNumber(std::string_view name) {
    return In({"#", "?", "$", "!", "RANDOM", "SRANDOM", "SECONDS", "LINENO", "BASHPID", "PPID",
               "UID", "EUID", "EPOCHSECONDS", "BASH_SUBSHELL", "HISTCMD", "PIPESTATUS", "OPTIND"},
              name);
  }

  // A name given a value; fixed: the value is fixed in the text (or is
  // that of the names in deps_, recorded by WordFixed).
  void Valued(std::string_view name, bool fixed) {
    if (name.empty()) return;
    // Most names are given values again: no copy of the name for those.
    if (auto it = valued_.find(name); it != valued_.end()) {
      it->second = it->second && fixed;
      return;
    }
    valued_.emplace(std::string(name), fixed);
  }

  // Whether a value word is fixed in the text: literal text, arithmetic
  // (an integer), lengths, bash's own numbers, the run's fixed variables,
  // and other names' plain values (then as fixed as they are).
  bool WordFixed(const std::vector<sc::WordPart>& parts, std::string_view target) {
    for (const sc::WordPart& p : parts) {
      if (std::holds_alternative<sc::Lit>(p.v) || std::holds_alternative<sc::SglQuoted>(p.v) ||
          std::holds_alternative<sc::ArithExp>(p.v)) {
        continue;
      }
      if (const auto* dq = std::get_if<sc::DblQuoted>(&p.v)) {
        if (!WordFixed(dq->parts, target)) return false;
        continue;
      }
      if (const auto* pe = std::get_if<sc::ParamExp>(&p.v)) {
        if (pe->length || BashNumber(pe->name)) continue;
        if (pe->excl || pe->index || !pe->op.empty()) return false;
        if (scope_.fixed && scope_.fixed->count(pe->name) != 0) continue;
        deps_.emplace_back(std::string(target), pe->name);
        continue;
      }
      return false;
    }
    return true;
  }

  void EvalName(std::string_view name, std::string_view where, std::string_view array = {}) {
    if (name.empty() || BashNumber(name)) return;
    evaluated_.push_back({std::string(name), where, std::string(array)});
  }

  // Text bash evaluates as arithmetic: the names it reads (not those it
  // only assigns) and the expansions in it.
  void ArithParts(const std::vector<sc::WordPart>& parts, std::string_view where,
                  std::string_view array = {}) {
    std::string lit;
    std::function<void(const std::vector<sc::WordPart>&)> walk =
        [&](const std::vector<sc::WordPart>& ps) {
          for (const sc::WordPart& p : ps) {
            if (const auto* l = std::get_if<sc::Lit>(&p.v)) {
              lit += l->value;
              continue;
            }
            if (const auto* sq = std::get_if<sc::SglQuoted>(&p.v)) {
              lit += sq->value;
              continue;
            }
            lit += ' ';
            if (const auto* dq = std::get_if<sc::DblQuoted>(&p.v)) {
              walk(dq->parts);
            } else if (const auto* pe = std::get_if<sc::ParamExp>(&p.v)) {
              if (!pe->length) EvalName(pe->name, where, array);
            } else if (std::holds_alternative<sc::CmdSubst>(p.v) ||
                       std::holds_alternative<sc::ProcSubst>(p.v)) {
              Hazard(std::string(where) +
                     " evaluates the output of a command as arithmetic, which can run commands");
            }
            lit += ' ';
          }
        };
    walk(parts);
    std::string_view t = lit;
    ForEachArithName(t, [&](size_t start, size_t end) {
      size_t k = end;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
      if (k < t.size() && t[k] == '=' && !(k + 1 < t.size() && t[k + 1] == '=')) return;
      EvalName(t.substr(start, end - start), where, array);
    });
  }

  bool IsFixedName(const std::string& name) const {
    if (BashNumber(name)) return true;
    if (scope_.fixed && scope_.fixed->count(name) != 0) return true;
    auto it = valued_.find(name);
    return it != valued_.end() && it->second;
  }

  void ValuesEvaluated() {
    if (evaluated_.empty() && integer_names_.empty() && nameref_names_.empty()) return;
    // A name that takes another's value is as fixed as that one.
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [target, dep] : deps_) {
        auto it = valued_.find(target);
        if (it != valued_.end() && it->second && !IsFixedName(dep)) {
          it->second = false;
          changed = true;
        }
      }
    }
    for (const Evaluated& e : evaluated_) {
      if (!e.array.empty() && assoc_names_.count(e.array) != 0) continue;
      if (IsFixedName(e.name)) continue;
      Hazard(std::string(e.where) + " evaluates " + e.name +
             ", whose value is not fixed in the text: bash runs the commands a subscript in it "
             "names");
      return;
    }
    for (const std::string& n : integer_names_) {
      auto it = valued_.find(n);
      if (it != valued_.end() && !it->second) {
        Hazard("an integer variable " + n +
               " is given a value not fixed in the text, which bash evaluates as arithmetic");
        return;
      }
    }
    for (const std::string& n : nameref_names_) {
      auto it = valued_.find(n);
      if (it != valued_.end() && !it->second) {
        Hazard("a nameref " + n + " is given a name not fixed in the text");
        return;
      }
    }
  }

  void Decl(const sc::DeclClause& x) {
    for (const sc::Assign& a : x.assigns) AssignNode(a, true, AssignScope::kExported);
    bool integer = false;
    bool exported = x.variant == "export";
    bool nameref = x.variant == "nameref";
    bool assoc = false;
    // -p prints the names it is given, -f and -F the functions: neither
    // gives a name a value.
    bool prints = false;
    for (const sc::DeclArg& a : x.args) {
      if (a.is_assign) continue;
      Rendered r = Value(a.word);
      if (!r.dynamic && r.text.starts_with('-') && r.text.find_first_of("pfF") != std::string::npos)
        prints = true;
    }
    for (const sc::DeclArg& a : x.args) {
      if (a.is_assign) {
        AssignNode(a.assign, true, exported ? AssignScope::kExported : AssignScope::kShell);
        if (integer) integer_names_.insert(a.assign.name);
        if (nameref) nameref_names_.insert(a.assign.name);
        if (assoc) assoc_names_.insert(a.assign.name);
        if (nameref) Assigned(Value(a.assign.value).text, AssignScope::kShell);
        if (integer && HoldsSubstitution(a.assign.value)) {
          Hazard("an integer declaration evaluates text produced at run time");
        }
        continue;
      }
      WordNode(a.word);
      EvaluatedLiteral(a.word);
      Rendered r = Value(a.word);
      if (r.dynamic) {
        Hazard(x.variant + " operand produced at run time can run commands");
      } else if (r.text.starts_with('-')) {
        if (r.text.find('i') != std::string::npos) integer = true;
        if (r.text.find('x') != std::string::npos) exported = true;
        if (r.text.find('n') != std::string::npos) nameref = true;
        if (r.text.find('A') != std::string::npos) assoc = true;
      } else if (r.text.starts_with('+')) {
      } else if (!prints) {
        if (integer) integer_names_.insert(r.text);
        if (nameref) nameref_names_.insert(r.text);
        if (assoc) assoc_names_.insert(r.text);
        // A bare name: exported, or the target of a nameref.
        Assigned(r.text, exported ? AssignScope::kExported : AssignScope::kShell);
      }
    }
  }

  // A global assignment (a statement of its own or a declaration) stays in
  // force for the rest of the text.
  // A literal that bash may evaluate as arithmetic later (a value, a let
  // or declare operand, a [[ ]] operand) holding a[$(cmd)].
  void EvaluatedLiteral(const sc::Word& w) {
    if (std::optional<std::string> h = SubscriptCodeHazard(Value(w).text)) Hazard(*h);
  }

  // A name given a value: the reasons of the variables known to change
  // what runs first, then the list of the harmless.
  void Assigned(std::string_view name, AssignScope scope) {
    if (name.empty()) return;
    if (std::optional<std::string> h = VariableHazard(name)) Hazard(*h);
    // A name merely not known to be harmless says less than what the
    // command goes on to do with it: that reason is given first.
    if (!assign_hazard) assign_hazard = AssignmentHazard(name, scope);
  }

  // Names arithmetic text assigns (x=1, x+=2, x++, --x).
  void ArithText(std::string_view t) {
    ForEachArithName(t, [&](size_t start, size_t end) {
      std::string_view name = t.substr(start, end - start);
      size_t k = end;
      if (k < t.size() && t[k] == '[') {
        int depth = 0;
        for (; k < t.size(); ++k) {
          if (t[k] == '[') ++depth;
          if (t[k] == ']' && --depth == 0) {
            ++k;
            break;
          }
        }
      }
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
      std::string_view after = t.substr(k);
      bool pre = start >= 2 && (t.substr(start - 2, 2) == "++" || t.substr(start - 2, 2) == "--");
      bool assigns = after.starts_with("++") || after.starts_with("--") || pre ||
                     (after.starts_with('=') && !after.starts_with("==")) ||
                     (after.size() >= 2 && after[1] == '=' &&
                      std::string_view("+-*/%&^|").find(after[0]) != std::string_view::npos) ||
                     after.starts_with("<<=") || after.starts_with(">>=");
      if (assigns) {
        Assigned(name, AssignScope::kShell);
        Valued(name, true);  // an integer
      }
    });
  }
  void ArithAssigns(const std::vector<sc::WordPart>& parts) {
    std::string text;
    for (const sc::WordPart& p : parts) {
      if (const auto* l = std::get_if<sc::Lit>(&p.v)) text += l->value;
      text += ' ';
    }
    ArithText(text);
  }

  void AssignNode(const sc::Assign& a, bool global, AssignScope scope = AssignScope::kShell) {
    Assigned(a.name, scope);
    {
      bool fixed = WordFixed(a.value.parts, a.name);
      for (const sc::ArrayElem& e : a.array) fixed = WordFixed(e.value.parts, a.name) && fixed;
      Valued(a.name, fixed);
    }
    if (a.index) ArithParts(a.index->parts, "a subscript", a.name);
    for (const sc::ArrayElem& e : a.array) {
      if (e.index) ArithParts(e.index->parts, "a subscript", a.name);
    }
    EvaluatedLiteral(a.value);
    for (const sc::ArrayElem& e : a.array) EvaluatedLiteral(e.value);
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
      // Before a command the variable is in its environment.
      AssignNode(a, x.args.empty(), x.args.empty() ? AssignScope::kShell : AssignScope::kExported);
      if (ChoosesOwnConfig(a.name)) prefix_own_config = true;
    }
    MarkedCall* known = nullptr;
    if (marked_) {
      // The calls come in nearly the same order as they were marked.
      for (size_t k = marked_next_; k < marked_->size() && !known; ++k) {
        if ((*marked_)[k].call == &x) {
          known = &(*marked_)[k];
          marked_next_ = k + 1;
        }
      }
      for (size_t k = 0; k < marked_next_ && !known; ++k) {
        if ((*marked_)[k].call == &x) known = &(*marked_)[k];
      }
    }
    const bool own_config = prefix_own_config || own_config_assigned_;
    if (known) {
      for (const sc::Word& w : x.args) WordNode(w);
      if (!known->words.empty() && !LoopCall(x, known->words, own_config)) {
        Words(known->words, own_config, depth_, &known->unwrapped);
      }
      return;
    }
    std::vector<std::string> words;
    words.reserve(x.args.size());
    for (const sc::Word& w : x.args) {
      WordNode(w);
      words.push_back(Mark(w));
    }
    if (!words.empty() && !LoopCall(x, words, own_config)) Words(words, own_config, depth_);
  }

 public:
  // The marked words of each call, worked out once before the analysis;
  // they become the words of the commands after it.
  struct MarkedCall {
    const sc::CallExpr* call;
    std::vector<std::string> words;
    // What the analysis unwrapped of the words, when they name a wrapper.
    std::shared_ptr<const sc::UnwrapResult> unwrapped;
  };
  using MarkedCalls = std::vector<MarkedCall>;
  void UseMarked(MarkedCalls* m) { marked_ = m; }

 private:
  // Judges the program the words run (after wrappers and, for programs that
  // run commands, the commands they run). unwrapped_out, when given,
  // receives what the words unwrap to when they name a wrapper.
  void Words(const std::vector<std::string>& words, bool own_config, int depth,
             std::shared_ptr<const sc::UnwrapResult>* unwrapped_out = nullptr) {
    if (depth > 8 || words.empty()) return;
    if (IsProduced(words[0])) {
      Hazard("the command name is produced at run time");
      return;
    }
    Unwrapped w;
    const bool judged = Unwrap(words, w);
    if (unwrapped_out && w.held) *unwrapped_out = w.held;
    if (!judged) return;
    const sc::UnwrapResult& u = w.held ? *w.held : NoWrapper();
    // env's NAME=value words in front of the command, those of -S strings
    // included.
    for (const std::string& a : u.assignments) {
      std::string_view name = AssignedName(Unmarked(a));
      Assigned(name, AssignScope::kExported);
      if (ChoosesOwnConfig(name)) own_config = true;
    }
    if (u.command_from_input) Hazard("xargs takes the program it runs from its input");
    // env -C runs the command elsewhere: its paths are read from there.
    std::optional<std::string> saved_cwd;
    if (!u.chdirs.empty()) saved_cwd = scope_.cwd;
    struct Restore {
      Analyzer* a;
      std::optional<std::string>* saved;
      ~Restore() {
        if (*saved) a->scope_.cwd = std::move(**saved);
      }
    } restore{this, &saved_cwd};
    for (const std::string& dir : u.chdirs) {
      if (std::optional<std::string> h = WriteDirHazard(scope_, dir, "env -C")) Hazard(*h);
      std::optional<std::string> to = ResolvePath(scope_, dir);
      scope_.cwd = to ? *to : std::string();
    }
    if (u.xargs) FedByXargs(u, w);
    const std::vector<std::string>& r = *w.words;
    if (IsProduced(r[0])) {
      Hazard("the command name is produced at run time");
      return;
    }
    if (Unmarked(r[0]) == "builtin") {
      // builtin hands on to the builtin it names.
      size_t from = r.size() > 1 && r[1] == "--" ? 2 : 1;
      if (from < r.size())
        Words(std::vector<std::string>(r.begin() + static_cast<std::ptrdiff_t>(from), r.end()),
              own_config, depth);
      return;
    }
    const std::string_view base = sc::PathBaseView(sc::TrimSpace(r[0]));
    std::span<const std::string> args = std::span<const std::string>(r).subspan(1);
    if (depth > 0) RunByProgram(Unmarked(r[0]));
    const Known known = KnownProgram(base);
    JudgeKind(Invocation{known, base, args, own_config});
    if (std::optional<std::string> h = HiddenCommandHazard(base, args)) Hazard(*h);
    ShellState(known, base, args);
    // An inline program has a reason of its own (OpaqueInlineScriptReason).
    // A program with no table has no hazard here either.
    if (!(MayNameInterpreter(base) && InlineScriptReason(InterpreterKind(base), args))) {
      if (std::optional<std::string> h = ProgramAllowHazard(base, args, scope_)) Hazard(*h);
    }
    if (depth > 0) {
      if (std::optional<std::string> h = OpaqueInlineScriptReason(r)) Hazard(*h);
    }
    CommandsRun(base, r, args, depth);
  }

  // The words a command runs once its wrappers are taken off: the words
  // themselves, a wrapper's command, the shell command watch hands on, or
  // the words xargs fills. Whatever they point to is held here.
  struct Unwrapped {
    std::shared_ptr<const sc::UnwrapResult> held;  // null when no wrapper is named
    std::vector<std::string> own;                  // words made here (sh -c, xargs' input)
    const std::vector<std::string>* words = nullptr;
  };

  // Most commands name no wrapper: they share one empty result.
  static const sc::UnwrapResult& NoWrapper() {
    static const sc::UnwrapResult kNoWrapper;
    return kNoWrapper;
  }

  // Takes the wrappers off words into out; false when nothing is left to
  // judge (a wrapper the unwrapping does not read, or no command after it).
  bool Unwrap(const std::vector<std::string>& words, Unwrapped& out) {
    out.words = &words;
    if (!sc::IsCommandWrapper(Unmarked(words[0]))) return true;
    out.held = std::make_shared<const sc::UnwrapResult>(sc::UnwrapCommandInvocationDetailed(words));
    if (out.held->unsupported) return false;
    if (out.held->has_shell_body) {
      // watch hands its command line to a shell.
      out.own = {"sh", "-c", out.held->shell_body};
      out.words = &out.own;
      return true;
    }
    if (out.held->words.empty()) return false;
    out.words = &out.held->words;
    return true;
  }

  // What xargs reads from its input fills the replace string, or comes
  // after the written words: a value produced at run time, which may be an
  // option.
  static void FedByXargs(const sc::UnwrapResult& u, Unwrapped& w) {
    std::vector<std::string> fed = *w.words;
    if (!u.xargs_replace.empty()) {
      for (size_t i = 1; i < fed.size(); ++i) {
        std::string t(Unmarked(fed[i]));
        size_t at = t.find(u.xargs_replace);
        if (at == std::string::npos) continue;
        for (; at != std::string::npos; at = t.find(u.xargs_replace, at + 1)) {
          t.replace(at, u.xargs_replace.size(), std::string(1, sc::kOpaqueByte));
        }
        fed[i] = std::string(1, kDynamic) + t;
      }
    } else {
      fed.push_back(std::string(1, kDynamic) + std::string(1, sc::kOpaqueByte));
    }
    w.own = std::move(fed);
    w.words = &w.own;
  }

  // The allow list trusts a program that runs commands as far as the
  // commands it runs are named: a path names a file the rules never see.
  void RunByProgram(std::string_view name) {
    if (name.find("{}") != std::string_view::npos) {
      Hazard("the program run is taken from the input or the results of another program");
    } else if (name.find('/') != std::string_view::npos) {
      Hazard("a program run by another program is named by a path (" + std::string(name) +
             "), which the rules cannot judge");
    }
  }

  // One command as the kinds of program judge it.
  struct Invocation {
    Known known;
    std::string_view base;
    std::span<const std::string> args;
    bool own_config;
  };

  // What each kind of program is judged on besides its tables: one row a
  // kind, the first row that matches judging.
  struct KindRow {
    bool (*matches)(const Invocation&);
    void (Analyzer::*judge)(const Invocation&);
  };

  void JudgeKind(const Invocation& c) {
    static constexpr KindRow kKinds[] = {
        {[](const Invocation& x) { return IsShellName(x.base); }, &Analyzer::ShellCall},
        {[](const Invocation& x) { return x.known == Known::kSource; }, &Analyzer::SourceCall},
        {[](const Invocation& x) { return x.known == Known::kOwnProgram; },
         &Analyzer::OwnProgramCall},
        {[](const Invocation& x) { return x.known == Known::kPrintf; }, &Analyzer::PrintfCall},
        {[](const Invocation& x) { return x.known == Known::kTest; }, &Analyzer::TestCall},
        {[](const Invocation& x) {
           return x.known == Known::kSet || x.known == Known::kShopt || x.known == Known::kAlias;
         },
         &Analyzer::ShellOptionCall},
        {[](const Invocation& x) {
           return x.known == Known::kContainer && !x.args.empty() && x.args[0] == "shell";
         },
         &Analyzer::ContainerShellCall},
        {[](const Invocation& x) { return x.known == Known::kRm; }, &Analyzer::RmCall},
        {[](const Invocation& x) { return x.base.starts_with(std::string_view("mkfs")); },
         &Analyzer::MkfsCall},
        {[](const Invocation& x) { return x.known == Known::kDd; }, &Analyzer::DdCall},
        {[](const Invocation& x) { return x.known == Known::kCopy; }, &Analyzer::CopyCall},
        {[](const Invocation& x) {
           return MayNameInterpreter(x.base) &&
                  InterpreterReadsStdin(InterpreterKind(x.base), x.args);
         },
         &Analyzer::InterpreterStdinCall},
    };
    for (const KindRow& row : kKinds) {
      if (row.matches(c)) {
        (this->*row.judge)(c);
        return;
      }
    }
  }

  void ShellCall(const Invocation& c) {
    if (std::optional<std::string> h = ShellProgramHazard(c.args)) Hazard(*h);
  }
  void SourceCall(const Invocation& c) {
    sources_ = true;
    size_t i = !c.args.empty() && c.args[0] == "--" ? 1 : 0;
    if (i < c.args.size() && (IsDynamic(c.args[i]) || ReadsStandardInput(c.args[i]))) {
      Hazard("source reads a program the rules never see");
    }
  }
  void OwnProgramCall(const Invocation& c) {
    if (c.own_config) Hazard("starts this program with another home or configuration");
    if (std::optional<std::string> h = OwnProgramHazard(c.args)) Hazard(*h);
  }
  void PrintfCall(const Invocation& c) {
    for (const std::string& a : c.args) {
      if (Unmarked(a) == "--" || !Unmarked(a).starts_with('-')) break;
      if (Unmarked(a).starts_with("-v"))
        Hazard("printf -v assigns to a name evaluated at run time");
    }
  }
  void TestCall(const Invocation& c) {
    for (const std::string& a : c.args) {
      if (Unmarked(a) == "-v") Hazard("test -v evaluates a subscript at run time");
    }
  }
  void ShellOptionCall(const Invocation& c) {
    if (std::optional<std::string> h = ShellOptionHazard(c.known, c.base, c.args)) Hazard(*h);
  }
  void ContainerShellCall(const Invocation&) {
    Hazard("a container shell reads its program from standard input");
  }
  void RmCall(const Invocation& c) {
    if (RemovesVitalDirectory(c.args, home_)) Destructive(DestructiveKind::kVitalRemoval);
  }
  void MkfsCall(const Invocation&) { Destructive(DestructiveKind::kMkfs); }
  void DdCall(const Invocation& c) {
    for (const std::string& a : c.args) {
      std::string_view v = Unmarked(a);
      if (v.starts_with("of=") && IsBlockDevice(v.substr(3))) {
        Destructive(DestructiveKind::kBlockDeviceWrite);
      }
    }
  }
  void CopyCall(const Invocation& c) {
    if (CopiesOntoBlockDevice(c.base, c.args)) Destructive(DestructiveKind::kBlockDeviceWrite);
  }
  void InterpreterStdinCall(const Invocation& c) {
    Hazard(std::string(c.base) +
           " without a script reads its program from standard input, which the rules never see");
  }

  // The commands a program runs (find -exec, xargs, ssh's remote text, ...),
  // each judged as a command of its own.
  void CommandsRun(std::string_view base, const std::vector<std::string>& r,
                   std::span<const std::string> args, int depth) {
    for (const RunnerCommand& rc : RunnerCommandsOf(base, r)) {
      if (rc.is_text) {
        if (rc.remote_text.find_first_of("\x01\x02") != std::string::npos) {
          Hazard("the remote command is produced at run time");
          continue;
        }
        // Every command of the remote text is run by ssh.
        if (Result<sc::File> remote = sc::Parse(rc.remote_text)) {
          // The remote shell's directory is on another host.
          PathScope remote_scope = scope_;
          remote_scope.cwd.clear();
          remote_scope.fixed = nullptr;
          remote_scope.workdir = "/\x04remote";
          Analyzer inner(home_, remote_scope, depth + 1);
          inner.Stmts(remote->stmts);
          inner.Finish();
          if (std::optional<std::string> h = inner.Finding()) Hazard(*h);
        }
      } else if (base == "find") {
        Words(FoundPaths(args, rc.words), false, depth + 1);
      } else {
        Words(rc.words, false, depth + 1);
      }
    }
  }

  // find -exec's {} is each path found: under a start directory that is
  // written out inside the work directory it is such a path, and never an
  // option; otherwise it is a value produced at run time.
  std::vector<std::string> FoundPaths(std::span<const std::string> find_args,
                                      const std::vector<std::string>& words) {
    std::vector<std::string_view> starts;
    for (const std::string& w : find_args) {
      std::string_view u = Unmarked(w);
      if ((u.starts_with('-') && u.size() > 1) || u == "(" || u == "!") break;
      starts.push_back(w);
    }
    bool inside = !starts.empty() || !scope_.cwd.empty();
    for (std::string_view st : starts) {
      if (WriteDirHazard(scope_, st, "find")) inside = false;
    }
    // The \x04 marks a found path: data, never a program to run.
    std::string found =
        inside ? (starts.empty() ? std::string(".") : std::string(Unmarked(starts[0]))) +
                     "/\x04"
                     "found"
               : std::string(1, kDynamic) + std::string(1, sc::kOpaqueByte);
    std::vector<std::string> out = words;
    for (size_t i = 0; i < out.size(); ++i) {
      std::string t(Unmarked(out[i]));
      size_t at = t.find("{}");
      if (at == std::string::npos) continue;
      if (!inside || t != "{}" || i == 0) {
        for (; at != std::string::npos; at = t.find("{}", at + 1))
          t.replace(at, 2, std::string(1, sc::kOpaqueByte));
        out[i] = std::string(1, kDynamic) + t;
      } else {
        out[i] = found;
      }
    }
    return out;
  }

  // cd, pushd and popd move the directory later paths are read from; read,
  // mapfile and getopts assign the names they are given.
  void ShellState(Known known, std::string_view base, std::span<const std::string> args) {
    if (known == Known::kCd || known == Known::kPushd) {
      std::vector<std::string_view> ops;
      for (const std::string& a : args) {
        if (ops.empty() && (a == "-L" || a == "-P" || a == "-e" || a == "-@" || a == "--"))
          continue;
        ops.push_back(a);
      }
      if (ops.empty()) {
        scope_.cwd = known == Known::kCd ? scope_.home : std::string();
      } else if (Unmarked(ops[0]) == "-" || Unmarked(ops[0]).starts_with('+')) {
        scope_.cwd.clear();
      } else {
        std::optional<std::string> to = ResolvePath(scope_, ops[0]);
        scope_.cwd = to ? *to : std::string();
      }
    } else if (known == Known::kPopd) {
      scope_.cwd.clear();
    } else if (known == Known::kUnset) {
      // The run's values are fixed only as long as they are set.
      for (const std::string& a : args) {
        if (IsDynamic(a)) {
          // bash evaluates the subscript of the name it is given.
          Hazard("unset removes a name produced at run time");
          continue;
        }
        std::string_view name = Unmarked(a);
        if (name.find('[') != std::string_view::npos &&
            name.find_first_of("$`") != std::string_view::npos) {
          Hazard("unset evaluates a subscript that expands at run time");
        }
        if (scope_.fixed && scope_.fixed->count(std::string(name)) != 0) {
          Hazard("unset removes " + std::string(name) + ", which the run sets");
        }
      }
    } else if (known == Known::kRead || known == Known::kMapfile || known == Known::kGetopts) {
      std::string_view with_value =
          known == Known::kRead ? "adinNptu" : (known == Known::kGetopts ? "" : "dnOsuCc");
      size_t i = 0;
      for (; i < args.size(); ++i) {
        std::string_view w = Unmarked(args[i]);
        if (w == "--") {
          ++i;
          break;
        }
        if (!w.starts_with('-') || w.size() < 2) break;
        for (size_t k = 1; k < w.size(); ++k) {
          if (with_value.find(w[k]) == std::string_view::npos) continue;
          if (w[k] == 'C')
            Hazard(std::string(base) + " -C runs a callback command the rules never see");
          std::string_view v =
              k + 1 < w.size() ? w.substr(k + 1) : (i + 1 < args.size() ? Unmarked(args[++i]) : "");
          if (w[k] == 'a') {
            Assigned(v, AssignScope::kShell);
            Valued(v, false);
          }
          break;
        }
      }
      if (known == Known::kGetopts) i += 1;  // the option string
      for (; i < args.size(); ++i) {
        if (IsProduced(args[i])) {
          Hazard(std::string(base) + " assigns a name produced at run time");
          continue;
        }
        Assigned(Unmarked(args[i]), AssignScope::kShell);
        Valued(Unmarked(args[i]), false);
        if (known == Known::kGetopts) break;
      }
    }
  }

  void Test(const sc::TestExpr& e) {
    if (e.kind == sc::TestKind::kUnary && e.op == "-v") {
      Hazard("[[ -v ]] evaluates a subscript at run time");
    }
    if (e.kind == sc::TestKind::kBinary &&
        In({"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}, std::string_view(e.op))) {
      ArithParts(e.word.parts, "[[ ]]");
      ArithParts(e.right.parts, "[[ ]]");
    }
    WordNode(e.word);
    EvaluatedLiteral(e.word);
    if (e.x) Test(*e.x);
    WordNode(e.right);
    EvaluatedLiteral(e.right);
    if (e.y) Test(*e.y);
  }

  void WordNode(const sc::Word& w) { Parts(w.parts); }

  void Parts(const std::vector<sc::WordPart>& parts) {
    for (const sc::WordPart& p : parts) {
      std::visit(
          Overload{
              [&](const sc::Lit&) {},
              [&](const sc::SglQuoted&) {},
              [&](const sc::DblQuoted& x) { Parts(x.parts); },
              [&](const sc::ParamExp& x) {
                if (x.op == "@" && !x.operands.empty() && sc::ExtractWord(x.operands[0]) == "P") {
                  Hazard("${x@P} runs the command substitutions of a value");
                }
                const bool all = x.index && x.index->parts.size() == 1 &&
                                 In({"@", "*"}, sc::ExtractWord(*x.index));
                if (x.index) {
                  if (HoldsSubstitution(*x.index)) {
                    Hazard("a subscript produced at run time is evaluated as arithmetic");
                  }
                  if (!all) ArithParts(x.index->parts, "a subscript", x.name);
                  WordNode(*x.index);
                }
                // ${!name} reads the variable name's value names, unlike
                // ${!prefix*} and ${!array[@]}.
                if (x.excl && x.op != "*" && x.op != "@" && !all) EvalName(x.name, "${!name}");
                if (x.op == ":") {
                  for (const sc::Word& w : x.operands) ArithParts(w.parts, "a slice");
                }
                for (const sc::Word& w : x.operands) WordNode(w);
              },
              [&](const sc::CmdSubst& x) { Stmts(x.stmts); },
              [&](const sc::ArithExp& x) {
                ArithAssigns(x.expr);
                ArithParts(x.expr, "$(( ))");
                Parts(x.expr);
              },
              [&](const sc::ProcSubst& x) { Stmts(x.stmts); },
              [&](const sc::ExtGlob& x) { Parts(x.pattern); },
          },
          p.v);
    }
  }

  static constexpr size_t kMaxLoopItems = 16;

  std::vector<Evaluated> evaluated_;
  std::map<std::string, bool, std::less<>> valued_;
  std::vector<std::pair<std::string, std::string>> deps_;
  std::set<std::string, std::less<>> integer_names_, nameref_names_, assoc_names_;

  std::string home_;
  int depth_ = 0;
  PathScope scope_;
  std::string_view text_;
  bool loops_allowed_ = false;
  std::map<std::string, bool, std::less<>> only_read_;  // OnlyReadElsewhere of each name
  // The loop variables known to hold one of their items.
  std::map<std::string, std::vector<sc::LoopItem>, std::less<>> loops_;
  bool substituted_ = false;
  bool sources_ = false;
  MarkedCalls* marked_ = nullptr;
  size_t marked_next_ = 0;
  bool own_config_assigned_ = false;
};

// A view into word, or a name of the kinds.
std::string_view InterpreterKind(std::string_view word) {
  return KindOfBase(sc::PathBaseView(sc::TrimSpace(Unmarked(word))));
}

std::string_view KindOfBase(std::string_view base) {
  // Only the names of python and node change; most names are neither.
  if (base.empty() || (base[0] != 'p' && base[0] != 'n')) return base;
  if (base.starts_with("python")) {
    std::string_view v = base.substr(6);
    if (v.find_first_not_of("0123456789.") == std::string_view::npos) return "python";
  }
  if (base == "nodejs") return "node";
  return base;
}

// Option syntax of one interpreter, getopt style: single-dash clusters,
// where letters in `inline_letters` make the word an inline program, a
// letter in `rest_letters` takes the rest of the word as its value (or,
// with nothing left and the letter in `next_letters`, the next word), and
// a letter in `module_letters` (also one of the rest letters) names a module
// whose value is judged (`ModuleValueReason`); long options in
// `long_inline` are inline programs, those in `long_with_value` take the
// next word (or =value), and those in `long_module` name a module too.
struct ClusterRules {
  std::string_view kind;
  std::string_view inline_letters;
  std::string_view rest_letters;
  std::string_view next_letters;
  std::string_view module_letters;
  std::initializer_list<std::string_view> long_inline;  // also as --opt=value
  std::initializer_list<std::string_view> long_with_value;
  std::initializer_list<std::string_view> long_module;
  std::string_view version_letters;  // print and exit: no program is read
  std::initializer_list<std::string_view> long_version;
  std::string_view file_letters = "";  // the value is the program file
  std::initializer_list<std::string_view> long_file = {};
};

const ClusterRules kPythonRules = {
    "python",
    "c",
    "WXm",
    "WXm",
    "m",
    {},
    {"--check-hash-based-pycs"},
    {},
    "Vh?",
    {"--version", "--help", "--help-env", "--help-xoptions", "--help-all"}};
const ClusterRules kPerlRules = {"perl", "eE", "0CdDiIlmMxV", "I", "mMd", {}, {}, {}, "vh", {}};
const ClusterRules kNodeRules = {"node",
                                 "ep",
                                 "rC",
                                 "rC",
                                 "r",
                                 {"--eval", "--print"},
                                 {"--require", "--import", "--loader", "--experimental-loader",
                                  "--conditions", "--input-type", "--title", "--env-file"},
                                 {"--require", "--import", "--loader", "--experimental-loader"},
                                 "vh",
                                 {"--version", "--help", "--v8-options", "--check"}};
const ClusterRules kRscriptRules = {"Rscript", "e", "", "", "", {}, {}, {}, "", {}};
const ClusterRules kRRules = {"R",
                              "e",
                              "fgd",
                              "fgd",
                              "",
                              {},
                              {"--file", "--gui", "--debugger"},
                              {},
                              "h",
                              {"--version", "--help"},
                              "f",
                              {"--file"}};

// perl: Module, -Module (no), Module=list of plain items, or for -d a
// debugger module after ':'. Anything else is pasted into code as written.
bool PerlModuleValue(std::string_view v, char letter) {
  if (letter == 'd') {
    if (v.empty()) return true;
    if (v[0] == 't') v.remove_prefix(1);
    if (v.empty()) return true;
    if (v[0] != ':') return false;
    v.remove_prefix(1);
  }
  if (v.starts_with('-')) v.remove_prefix(1);
  size_t eq = v.find('=');
  std::string_view name = v.substr(0, eq);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  if (eq == std::string_view::npos) return true;
  for (char c : v.substr(eq + 1)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == ':' ||
          c == '.' || c == '+' || c == '-')) {
      return false;
    }
  }
  return true;
}

// node: a package name or a file path; a URL (data:, http:) carries code.
bool NodeModuleValue(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '.' ||
          c == '/' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> PythonModuleReason(std::string_view module,
                                              std::span<const std::string> rest, int depth);

// The reason a module option of one interpreter carries code, or nothing.
std::optional<std::string> ModuleValueReason(const ClusterRules& r, std::string_view option,
                                             std::string_view value,
                                             std::span<const std::string> rest) {
  if (r.kind == "python") return PythonModuleReason(value, rest, 0);
  if (r.kind == "perl") {
    if (PerlModuleValue(value, option.back())) return std::nullopt;
    return "perl " + std::string(option) + " with more than a module name runs the code it holds";
  }
  if (r.kind == "node") {
    if (NodeModuleValue(value)) return std::nullopt;
    return "node " + std::string(option) + " with a URL loads code given inline";
  }
  return std::nullopt;
}

// Modules that python -m runs with code taken from their arguments or from
// standard input.
std::optional<std::string> PythonModuleReason(std::string_view module,
                                              std::span<const std::string> rest, int depth) {
  module = Unmarked(module);
  auto has = [&](std::initializer_list<std::string_view> opts) {
    return std::any_of(rest.begin(), rest.end(), [&](const std::string& w) {
      std::string_view u = Unmarked(w);
      return std::any_of(opts.begin(), opts.end(), [&](std::string_view o) {
        return u == o || (o.size() == 2 && u.starts_with(o));
      });
    });
  };
  const std::string m(module);
  if (m == "timeit") return "python -m timeit runs the code given in its arguments";
  if (In({"code", "asyncio", "IPython", "ptpython", "bpython", "sqlite3"}, m)) {
    return "python -m " + m + " runs the code it reads from standard input";
  }
  if ((m == "pdb" || m == "IPython") && has({"-c", "--command"})) {
    return "python -m " + m + " -c runs the code given in its arguments";
  }
  if (In({"runpy", "cProfile", "profile", "trace", "pdb"}, m) && depth < 4) {
    // These run another module: runpy names it first, the others after -m.
    for (size_t i = 0; i < rest.size(); ++i) {
      std::string_view w = Unmarked(rest[i]);
      if (m == "runpy" && !w.starts_with('-')) {
        return PythonModuleReason(w, rest.subspan(i + 1), depth + 1);
      }
      if (w == "-m" && i + 1 < rest.size()) {
        return PythonModuleReason(rest[i + 1], rest.subspan(i + 2), depth + 1);
      }
      if (w == "-c" && m == "cProfile") return std::nullopt;
    }
  }
  return std::nullopt;
}

struct ClusterScan {
  std::optional<std::string> inline_reason;
  bool program_seen = false;  // a script operand, inline code or a module
  bool exits_early = false;   // a version or help option
};

ClusterScan ScanClusters(std::span<const std::string> words, const ClusterRules& r) {
  ClusterScan out;
  auto inline_code = [&](std::string_view opt) {
    out.inline_reason = std::string(r.kind) + " " + std::string(opt) +
                        " runs a program given inline, which the rules cannot review";
    out.program_seen = true;
    return out;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w(sc::TrimSpace(Unmarked(words[i])));
    if (w.empty()) continue;
    if (w == "--") {
      out.program_seen = i + 1 < words.size();
      return out;
    }
    if (w == "-" || !w.starts_with('-')) {
      out.program_seen = w != "-";
      return out;
    }
    if (w.starts_with("--")) {
      size_t eq = w.find('=');
      std::string_view opt = std::string_view(w).substr(0, eq);
      if (In(r.long_inline, opt)) return inline_code(opt);
      if (In(r.long_version, opt)) out.exits_early = true;
      bool takes = In(r.long_with_value, opt);
      if (In(r.long_file, opt)) {
        out.program_seen = true;
        return out;
      }
      if (takes) {
        std::string_view value;
        if (eq != std::string::npos) {
          value = std::string_view(w).substr(eq + 1);
        } else if (i + 1 < words.size()) {
          value = Unmarked(words[++i]);
        }
        if (In(r.long_module, opt)) {
          if (auto reason = ModuleValueReason(r, opt, value, words.subspan(i + 1))) {
            out.inline_reason = reason;
            return out;
          }
        }
      }
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (r.inline_letters.find(c) != std::string_view::npos)
        return inline_code("-" + std::string(1, c));
      if (r.version_letters.find(c) != std::string_view::npos) out.exits_early = true;
      if (r.rest_letters.find(c) == std::string_view::npos) continue;
      if (r.file_letters.find(c) != std::string_view::npos) {
        out.program_seen = true;
        return out;
      }
      if (r.kind == "perl" && (c == 'l' || c == '0')) {
        // -l and -0 take only digits: letters after them are options (-wle).
        while (k + 1 < w.size() && std::isdigit(static_cast<unsigned char>(w[k + 1]))) ++k;
        continue;
      }
      std::string value = w.substr(k + 1);
      bool next = value.empty() && r.next_letters.find(c) != std::string_view::npos;
      if (next && i + 1 < words.size()) value = std::string(Unmarked(words[++i]));
      if (r.module_letters.find(c) != std::string_view::npos) {
        std::string opt = "-" + std::string(1, c);
        if (auto reason = ModuleValueReason(r, opt, value, words.subspan(i + 1))) {
          out.inline_reason = reason;
          return out;
        }
        if (r.kind == "python") {
          out.program_seen = true;  // the module is the program; the rest are its words
          return out;
        }
      }
      break;
    }
  }
  return out;
}

const ClusterRules* RulesFor(std::string_view kind) {
  // Every kind begins with p, n or R; most commands are none of them.
  if (kind.empty() || (kind[0] != 'p' && kind[0] != 'n' && kind[0] != 'R')) return nullptr;
  if (kind == "python" || kind == "python3") return &kPythonRules;
  if (kind == "perl") return &kPerlRules;
  if (kind == "node") return &kNodeRules;
  if (kind == "Rscript") return &kRscriptRules;
  if (kind == "R") return &kRRules;
  return nullptr;
}

bool InterpreterReadsStdin(std::string_view kind, std::span<const std::string> args) {
  const ClusterRules* r = RulesFor(kind);
  if (!r || r == &kRscriptRules) return false;
  ClusterScan scan = ScanClusters(args, *r);
  return !scan.inline_reason && !scan.program_seen && !scan.exits_early;
}

}  // namespace

std::optional<std::string> InlineScriptReason(std::string_view kind,
                                              std::span<const std::string> words) {
  const ClusterRules* r = RulesFor(kind);
  if (!r) return std::nullopt;
  return ScanClusters(words, *r).inline_reason;
}

std::optional<std::string> OpaqueInlineScriptReason(const std::vector<std::string>& args,
                                                    const CommandHead* head) {
  if (args.empty()) return std::nullopt;
  std::optional<sc::UnwrapResult> own;  // made only when the analysis did not
  const std::vector<std::string>* words = &args;
  if (head ? head->wrapper : sc::IsCommandWrapper(args[0])) {
    const sc::UnwrapResult* unwrapped = head ? head->unwrapped : nullptr;
    if (!unwrapped) {
      own = sc::UnwrapCommandInvocationDetailed(args);
      unwrapped = &*own;
    }
    const sc::UnwrapResult& u = *unwrapped;
    if (u.unsupported) return u.reason;
    if (u.has_shell_body) return "watch hands its command to a shell, which is reviewed on its own";
    words = &u.words;
  }
  if (words->empty()) return std::nullopt;
  std::span<const std::string> rest = std::span<const std::string>(*words).subspan(1);
  bool shell = head && words == &args ? head->shell : sc::IsShellInterpreter((*words)[0]);
  if (shell) {
    InlineBody b = InlineShellBody(rest);
    if (b.unsupported) return b.reason;
    if (b.found) return "an inline shell program is reviewed on its own, but not allowed by name";
    return std::nullopt;
  }
  // The analysis worked out the base name of args[0], which is the kind's
  // unless it begins with a marker byte (the kind is read unmarked).
  const bool known_base = head && words == &args && !head->base.empty() && !IsProduced(head->base);
  return InlineScriptReason(known_base ? KindOfBase(head->base) : InterpreterKind((*words)[0]),
                            rest);
}

bool ContainsOpaqueInlineScript(const std::vector<std::string>& args) {
  return OpaqueInlineScriptReason(args).has_value();
}

std::string_view CommandNameBase(std::string_view name) {
  name = sc::TrimSpace(name);
  if (name.empty()) return {};
  return sc::PathBaseView(name);
}

namespace {
// f.unwrapped may already hold the unwrapped words of some commands.
void FillBases(ScriptFacts& f) {
  f.bases.reserve(f.commands.size());
  f.unwrapped.resize(f.commands.size());
  f.shells.resize(f.commands.size());
  for (size_t i = 0; i < f.commands.size(); ++i) {
    const sc::Command& c = f.commands[i];
    f.bases.emplace_back(CommandNameBase(c.name));
    f.shells[i] = sc::IsShellInterpreter(c.args[0]);
    if (!f.unwrapped[i] && sc::IsCommandWrapper(c.args[0])) {
      f.unwrapped[i] =
          std::make_shared<const sc::UnwrapResult>(sc::UnwrapCommandInvocationDetailed(c.args));
    }
  }
}
}  // namespace

CommandHead HeadOf(const ScriptFacts& facts, size_t i) {
  CommandHead h;
  h.unwrapped = facts.unwrapped[i].get();
  h.wrapper = h.unwrapped != nullptr;
  h.shell = facts.shells[i] != 0;
  h.base = facts.bases[i];
  return h;
}

ScriptFacts AnalyzeScript(std::string_view text, std::string_view home_dir) {
  return AnalyzeScript(text, home_dir, MakePathScope({}, home_dir, nullptr));
}

ScriptFacts AnalyzeScript(std::string_view text, std::string_view home_dir,
                          const PathScope& scope) {
  ScriptFacts out;
  if (sc::IsBlankText(text)) return out;
  Result<sc::File> file = sc::Parse(text);
  if (!file) {
    out.parse_failed = true;
    return out;
  }
  // The words by their values after quote removal, marked, for the
  // analysis.
  Analyzer::MarkedCalls marked;
  marked.reserve(16);  // most texts have fewer commands
  bool substituted = false;
  sc::ForEachCall(*file, [&](const sc::CallExpr& call) {
    std::vector<std::string> words;
    words.reserve(call.args.size());
    for (const sc::Word& w : call.args) words.push_back(Marked(w, scope.fixed.get(), &substituted));
    marked.push_back({&call, std::move(words), nullptr});
  });
  Analyzer a(home_dir, scope);
  a.UseMarked(&marked);
  // A sourced file or evaluated text may set any variable, a loop's too.
  bool sources = std::any_of(marked.begin(), marked.end(), [](const Analyzer::MarkedCall& m) {
    if (m.words.empty()) return false;
    std::string_view base = sc::PathBaseView(Unmarked(m.words[0]));
    return KnownProgram(base) == Known::kSource || base == "eval";
  });
  a.UseText(text, !sources);
  if (substituted) a.NoteSubstituted();
  a.Stmts(file->stmts);
  a.Finish();
  out.hazard = a.Finding();
  out.destructive = a.destructive;
  // The same values unmarked, as the tables compare them: the analysis is
  // done with the marked words, which are unmarked in place rather than
  // copied.
  out.commands.reserve(marked.size());
  std::vector<std::shared_ptr<const sc::UnwrapResult>> unwrapped;
  unwrapped.reserve(marked.size());
  for (Analyzer::MarkedCall& m : marked) {
    std::vector<std::string>& words = m.words;
    if (words.empty() || Unmarked(words[0]).empty()) continue;
    bool any_marked = false;
    for (std::string& w : words) {
      if (IsProduced(w)) {
        w.erase(0, 1);
        any_marked = true;
      }
    }
    sc::Command& c = out.commands.emplace_back();
    c.args = std::move(words);
    c.name = c.args[0];
    if (c.args.size() > 1) c.subcmd = c.args[1];
    // No rule reads the joined text: it is left empty.
    // Words without marks unwrap as the analysis unwrapped them.
    unwrapped.push_back(any_marked ? nullptr : std::move(m.unwrapped));
  }
  out.unwrapped = std::move(unwrapped);
  FillBases(out);
  return out;
}

ScriptFacts AnalyzeWords(const std::vector<std::string>& words, std::string_view home_dir) {
  return AnalyzeWords(words, home_dir, MakePathScope({}, home_dir, nullptr));
}

ScriptFacts AnalyzeWords(const std::vector<std::string>& words, std::string_view home_dir,
                         const PathScope& scope) {
  ScriptFacts out;
  // Quoted words parse back to themselves, literal and unmarked; a first
  // word that is empty makes no command.
  if (words.empty() || words[0].empty()) return out;
  sc::Command c;
  c.args = words;
  c.name = words[0];
  if (words.size() > 1) c.subcmd = words[1];
  // No rule reads the joined text: it is left empty.
  out.commands.push_back(std::move(c));
  FillBases(out);
  Analyzer a(home_dir, scope);
  a.QuotedWords(words);
  out.hazard = a.Finding();
  out.destructive = a.destructive;
  return out;
}

DestructiveKind Destructive(std::string_view text, std::string_view home_dir) {
  return AnalyzeScript(text, home_dir).destructive;
}

}  // namespace korvanth::review

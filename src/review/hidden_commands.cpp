#include "review/hidden_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "review/option_grammars.h"
#include "review/options.h"
#include "shellcmd/commands.h"
#include "shellcmd/name_index.h"
#include "shellcmd/unwrap.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

using Args = std::span<const std::string>;
using MaybeReason = std::optional<std::string>;

std::string_view HcUnmarked(std::string_view w) {
  return !w.empty() && (w[0] == kWordDynamic || w[0] == kWordPattern) ? w.substr(1) : w;
}
bool HcDynamic(std::string_view w) { return !w.empty() && w[0] == kWordDynamic; }

bool HcIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ---------------------------------------------------------------------------
// Values of options that take a command or a configuration.

// ssh options (as -o gives them, "Key=Value" or "Key Value") whose value is
// a command, a file of further options, or a library ssh loads.
bool SshOptionHarmless(std::string_view value) {
  size_t end = value.find_first_of("= \t");
  std::string key = LowerASCII(value.substr(0, end));
  return !In({"proxycommand", "localcommand", "permitlocalcommand", "knownhostscommand",
              "remotecommand", "include", "match", "securitykeyprovider", "pkcs11provider"},
             key);
}

bool DevNullOnly(std::string_view value) { return value == "/dev/null"; }

bool NoExecAction(std::string_view value) { return value.find("exec") == std::string_view::npos; }

bool PlainSftpSubsystem(std::string_view value) { return value == "sftp"; }

bool NoAskpass(std::string_view value) {
  return LowerASCII(value).find("askpass") == std::string::npos;
}

bool RemoteShellHarmless(std::string_view value);

// ---------------------------------------------------------------------------
// The table.

// One form that hides a command. The spelling says how it is written: "-I"
// is a short option letter, also inside a cluster of letters (-xIzstd);
// "--to-command" a long option, also abbreviated and with =value; "-fprint"
// (a dash and several letters) a whole word, as find's options are.
struct HiddenForm {
  std::string_view option;
  std::string_view reason;
  // For an option whose value decides: whether this value runs nothing.
  bool (*harmless)(std::string_view value) = nullptr;
};

struct ProgramRow {
  std::initializer_list<std::string_view> names;
  // The forms, each an option of the program's grammar (option_grammars.h),
  // which reads the words: which options take a value, and where they end.
  std::initializer_list<HiddenForm> forms;
  // What the options cannot express (a program's own language, subcommands).
  MaybeReason (*judge)(Args args) = nullptr;
};

MaybeReason AwkJudge(Args args);
MaybeReason SedJudge(Args args);
MaybeReason GitJudge(Args args);
MaybeReason FindJudge(Args args);
MaybeReason ZipJudge(Args args);

constexpr std::string_view kSshOptionReason =
    "an ssh option names a command, a configuration file or a library that ssh runs or loads";
constexpr std::string_view kSshConfigReason =
    "ssh -F reads a configuration of its choosing, which can name commands to run";

const ProgramRow kProgramTable[] = {
    {{"awk", "gawk", "mawk", "nawk", "busybox-awk"},
     {{"-l", "awk -l loads an extension library, which runs its code"},
      {"--load", "awk --load loads an extension library, which runs its code"}},
     AwkJudge},
    {{"sed"}, {}, SedJudge},
    {{"tar"},
     {{"-I", "tar -I runs a compression program of its choosing"},
      {"--use-compress-program", "tar --use-compress-program runs a program of its choosing"},
      {"--to-command", "tar --to-command runs a command for every file it extracts"},
      {"--checkpoint-action", "tar --checkpoint-action=exec runs a command", NoExecAction},
      {"-F", "tar -F runs a script at the end of every volume"},
      {"--info-script", "tar --info-script runs a script at the end of every volume"},
      {"--new-volume-script", "tar --new-volume-script runs a script at the end of every volume"},
      {"--rsh-command", "tar --rsh-command runs a remote shell of its choosing"},
      {"--rmt-command", "tar --rmt-command runs a program of its choosing"}}},
    {{"git"}, {}, GitJudge},
    {{"find"}, {}, FindJudge},
    {{"ssh"},
     {{"-o", kSshOptionReason, SshOptionHarmless},
      {"-F", kSshConfigReason, DevNullOnly},
      {"-I", "ssh -I loads a PKCS#11 library, which runs its code"}}},
    {{"scp"},
     {{"-o", kSshOptionReason, SshOptionHarmless},
      {"-F", kSshConfigReason, DevNullOnly},
      {"-S", "scp -S runs a program of its choosing for the connection"},
      {"-D", "scp -D runs a local program of its choosing as the file server"}}},
    {{"sftp"},
     {{"-o", kSshOptionReason, SshOptionHarmless},
      {"-F", kSshConfigReason, DevNullOnly},
      {"-S", "sftp -S runs a program of its choosing for the connection"},
      {"-D", "sftp -D runs a local program of its choosing as the file server"},
      {"-b", "sftp -b reads a batch whose lines beginning with ! run local commands"},
      {"-s", "sftp -s runs a remote program of its choosing", PlainSftpSubsystem}}},
    {{"rsync"},
     {{"-e", "rsync -e runs a remote shell command of its choosing", RemoteShellHarmless},
      {"--rsh", "rsync --rsh runs a remote shell command of its choosing", RemoteShellHarmless},
      {"--rsync-path", "rsync --rsync-path runs a command of its choosing on the other host"}}},
    {{"split"}, {{"--filter", "split --filter runs a command for every piece"}}},
    {{"zip"}, {}, ZipJudge},
    {{"wget"},
     {{"--use-askpass", "wget --use-askpass runs a program of its choosing"},
      {"-e", "a wget -e command names a program wget runs", NoAskpass},
      {"--execute", "a wget --execute command names a program wget runs", NoAskpass}}},
};

// Whether the long option word (without "--" and "=value") is the option
// or an abbreviation of it, as getopt accepts them.
bool HcLongMatches(std::string_view name, std::string_view option) {
  return !name.empty() && option.substr(2).starts_with(name);
}

MaybeReason FormHazard(const HiddenForm& f, std::optional<std::string_view> value,
                       bool dynamic_value) {
  if (f.harmless && value && !dynamic_value && f.harmless(*value)) return std::nullopt;
  return std::string(f.reason);
}

// How a short option letter takes its value in the program's grammar.
OptArg LetterArg(const OptionGrammar* g, char c) {
  if (!g) return OptArg::kNone;
  const char name[2] = {'-', c};
  const OptSpec* s = FindOption(g->specs, std::string_view(name, 2));
  return s ? s->arg : OptArg::kNone;
}

// Whether a long option (its name without "--") takes the next word.
bool LongTakesNext(const OptionGrammar* g, std::string_view name) {
  if (!g) return false;
  const OptSpec* s = FindOption(g->specs, "--" + std::string(name));
  return s && s->arg == OptArg::kRequired;
}

// The grammar's option spelt exactly as name ("--checkpoint" is itself,
// not an abbreviation of "--checkpoint-action"); null when none is.
const OptSpec* ExactOption(const OptionGrammar* g, std::string_view name) {
  if (!g) return nullptr;
  for (const OptSpec& s : g->specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

MaybeReason ScanRow(const ProgramRow& row, Args args, const OptionGrammar* g) {
  // Operands after which no option is read; 0: options may stand
  // anywhere, as GNU getopt permutes them.
  const int options_until = g && g->mode == OptMode::kPosix ? g->posix_operands : 0;
  const bool old_style_first = g && g->old_style_first;
  int operands = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = HcUnmarked(args[i]);
    auto next_value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return HcUnmarked(args[i + 1]);
    };
    auto next_dynamic = [&] { return i + 1 < args.size() && HcDynamic(args[i + 1]); };
    if (w == "--") break;
    // A program that reads options anywhere, some of which run commands,
    // reads a file name a pattern gives as an option when it is spelt as
    // one (a file named --to-command=...). Elsewhere such a name is an
    // operand; here the pattern wants a directory or "--" before it.
    if (options_until == 0 && row.forms.size() > 0 && !args[i].empty() &&
        args[i][0] == kWordPattern && !w.empty() && (w[0] == '*' || w[0] == '?' || w[0] == '[')) {
      return std::string(*row.names.begin()) + " reads options anywhere, and the names " +
             std::string(w) + " matches may read as one that runs a command: write ./" +
             std::string(w) + " or put -- before it";
    }
    if (w.starts_with("--") && w.size() > 2) {
      size_t eq = w.find('=');
      std::string_view name = w.substr(2, eq == std::string_view::npos ? w.npos : eq - 2);
      bool joined = eq != std::string_view::npos;
      bool takes_next = !joined && LongTakesNext(g, name);
      const OptSpec* exact = ExactOption(g, w.substr(0, 2 + name.size()));
      for (const HiddenForm& f : row.forms) {
        if ((exact && exact->name != f.option) || !f.option.starts_with("--") ||
            !HcLongMatches(name, f.option)) {
          continue;
        }
        std::optional<std::string_view> value =
            joined ? std::optional<std::string_view>(w.substr(eq + 1)) : next_value();
        if (MaybeReason r = FormHazard(f, value, joined ? HcDynamic(args[i]) : next_dynamic())) {
          return r;
        }
        takes_next = !joined;
      }
      if (takes_next) ++i;
      continue;
    }
    bool cluster = w.starts_with('-') && w.size() > 1;
    if (!cluster && i == 0 && old_style_first && !w.empty()) {
      // Old-style letters: each letter that takes a value takes the next
      // word, in order.
      size_t taken = 0;
      for (char c : w) {
        for (const HiddenForm& f : row.forms) {
          if (f.option.size() == 2 && f.option[0] == '-' && f.option[1] == c) {
            return std::string(f.reason);
          }
        }
        if (LetterArg(g, c) == OptArg::kRequired) ++taken;
      }
      i += taken;
      continue;
    }
    if (cluster) {
      for (const HiddenForm& f : row.forms) {
        if (f.option.size() > 2 && !f.option.starts_with("--") && w == f.option) {
          return std::string(f.reason);
        }
      }
      for (size_t k = 1; k < w.size(); ++k) {
        char c = w[k];
        const OptArg arg = LetterArg(g, c);
        // A value only when joined (sed -i.bak): the rest of the word.
        bool takes = arg == OptArg::kRequired || (arg == OptArg::kOptional && k + 1 < w.size());
        std::optional<std::string_view> value;
        bool dynamic = false;
        if (takes) {
          if (k + 1 < w.size()) {
            value = w.substr(k + 1);
            dynamic = HcDynamic(args[i]);
          } else {
            value = next_value();
            dynamic = next_dynamic();
          }
        }
        for (const HiddenForm& f : row.forms) {
          if (f.option.size() == 2 && f.option[0] == '-' && f.option[1] == c) {
            if (MaybeReason r = FormHazard(f, value, dynamic)) return r;
          }
        }
        if (takes) {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    if (options_until > 0 && ++operands >= options_until) break;
  }
  if (row.judge) return row.judge(args);
  return std::nullopt;
}

// rsync -e: a plain ssh with options that hide nothing.
bool RemoteShellHarmless(std::string_view value) {
  std::vector<std::string> fields = shellcmd::SplitFields(value);
  if (fields.empty() || shellcmd::PathBase(fields[0]) != "ssh") return false;
  for (const ProgramRow& row : kProgramTable) {
    if (!In(row.names, "ssh")) continue;
    return !ScanRow(row, Args(fields).subspan(1), FindGrammar("ssh"));
  }
  return false;
}

// ---------------------------------------------------------------------------
// awk

// The program text of an awk program: system(), a pipe to or from a command
// (print | "cmd", "cmd" | getline, |& coprocesses), @load, and gawk's
// indirect calls (@name(...)), which can name system.
MaybeReason AwkProgramHazard(std::string_view p) {
  bool operand = false;   // the last token ends an operand (so / divides)
  bool printing = false;  // inside a print or printf statement
  int paren = 0;          // parentheses open in it (where > compares)
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      i += 2;
    } else if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
    } else if (c == '"') {
      for (++i; i < p.size() && p[i] != '"'; ++i) {
        if (p[i] == '\\') ++i;
      }
      ++i;
      operand = true;
    } else if (c == '/' && !operand) {
      bool bracket = false;
      for (++i; i < p.size() && (bracket || p[i] != '/'); ++i) {
        if (p[i] == '\\') {
          ++i;
        } else if (p[i] == '[') {
          bracket = true;
        } else if (p[i] == ']') {
          bracket = false;
        }
      }
      ++i;
      operand = true;
    } else if (HcIdentChar(c)) {
      size_t start = i;
      while (i < p.size() && HcIdentChar(p[i])) ++i;
      std::string_view word = p.substr(start, i - start);
      size_t k = i;
      while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) ++k;
      if (word == "system" && k < p.size() && p[k] == '(') {
        return "awk's system() runs a command the rules never see";
      }
      operand = !In({"print", "printf", "return", "in", "getline", "if", "while", "for", "do",
                     "else", "delete", "exit", "next", "nextfile", "case", "switch"},
                    word);
      if (word == "print" || word == "printf") printing = true;
    } else if (c == '>' && printing && paren == 0 && !(i + 1 < p.size() && p[i + 1] == '=')) {
      // A file the data names (print > $1 ".txt") is the program's own
      // writing, as a script's is: the sandbox bounds it. A name written
      // out is read as a path: a name in the directory the command works
      // in, or standard output or error.
      size_t k = i + 1;
      if (k < p.size() && p[k] == '>') ++k;
      while (k < p.size() && (p[k] == ' ' || p[k] == '\t')) ++k;
      if (k < p.size() && p[k] == '"') {
        size_t end = p.find('"', k + 1);
        std::string_view name =
            p.substr(k + 1, end == std::string_view::npos ? std::string_view::npos : end - k - 1);
        bool plain = !name.empty() && name[0] != '/' && name[0] != '~' && name[0] != '.' &&
                     name.find("/.") == std::string_view::npos &&
                     name.find('\\') == std::string_view::npos;
        if (!plain && !In({"/dev/stdout", "/dev/stderr"}, name)) {
          return "awk's print > FILE writes a file of the program's choosing";
        }
      }
      i = k;
      operand = false;
    } else if (c == ';' || c == '\n' || c == '}' || c == '{') {
      printing = false;
      operand = false;
      ++i;
    } else if (c == '(' || c == ')') {
      paren += c == '(' ? 1 : -1;
      operand = c == ')';
      ++i;
    } else if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        operand = false;
        continue;
      }
      return "an awk pipe (print | \"cmd\" or \"cmd\" | getline) runs a command the rules never "
             "see";
    } else if (c == '@') {
      size_t start = ++i;
      while (i < p.size() && HcIdentChar(p[i])) ++i;
      std::string_view word = p.substr(start, i - start);
      if (word != "include" && word != "namespace") {
        return "awk's @load and indirect calls run code the rules never see";
      }
    } else if (c == ' ' || c == '\t') {
      ++i;  // blanks leave the last token as it was
    } else {
      operand = c == ')' || c == ']';
      ++i;
    }
  }
  return std::nullopt;
}

// The options of a program read with its grammar, as the program reads
// them. Every program whose judge reads options here has one.
OptRead GrammarScan(std::string_view program, Args args) {
  const OptionGrammar* g = FindGrammar(program);
  if (!g) return OptRead{};
  return ScanOptions(args, g->specs, g->mode);
}

// Whether the option read is one of the names (its short and long name).
bool Is(const OptHit& h, std::initializer_list<std::string_view> names) {
  return In(names, h.spec->name);
}

MaybeReason AwkJudge(Args args) {
  const OptRead r = GrammarScan("awk", args);
  bool program_file = false;
  std::vector<std::string_view> texts;
  for (const OptHit& h : r.options) {
    if (Is(h, {"-e", "--source"})) texts.push_back(h.value);
    if (Is(h, {"-f", "--file", "-E", "--exec"})) program_file = true;
  }
  // Without -f or -e the first operand is the program.
  if (!program_file && texts.empty() && !r.operands.empty()) {
    const std::string& program = args[r.operands[0]];
    if (HcDynamic(program)) return "the awk program is produced at run time";
    texts.push_back(HcUnmarked(program));
  }
  for (std::string_view t : texts) {
    if (MaybeReason r = AwkProgramHazard(t)) return r;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// sed

constexpr std::string_view kSedUnread = "the sed script could not be read with certainty";

// The commands of a sed script: e and the e flag of s run commands; w, W
// and the w flag of s write files of the script's choosing.
MaybeReason SedScriptHazard(std::string_view s) {
  size_t i = 0;
  auto skip_blank = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto to_line_end = [&] {
    while (i < s.size() && s[i] != '\n') ++i;
  };
  // A delimited part (/re/ or the parts of s and y) from the delimiter at i.
  auto delimited = [&]() -> bool {
    if (i >= s.size()) return false;
    char d = s[i++];
    if (d == '\n' || d == '\\') return false;
    for (; i < s.size() && s[i] != d; ++i) {
      if (s[i] == '\\') ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  auto address = [&]() -> bool {
    if (i >= s.size()) return true;
    char c = s[i];
    if (c >= '0' && c <= '9') {
      while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '~')) ++i;
    } else if (c == '$') {
      ++i;
    } else if (c == '/') {
      if (!delimited()) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (c == '\\') {
      ++i;
      if (!delimited()) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
    }
    return true;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '}') {
      ++i;
      continue;
    }
    if (c == '#') {
      to_line_end();
      continue;
    }
    if (!address()) return std::string(kSedUnread);
    skip_blank();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip_blank();
      if (i < s.size() && (s[i] == '+' || s[i] == '~')) ++i;
      if (!address()) return std::string(kSedUnread);
      skip_blank();
    }
    while (i < s.size() && (s[i] == '!' || s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) return std::string(kSedUnread);
    char cmd = s[i++];
    switch (cmd) {
      case '{':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_blank();
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        while (i < s.size() && s[i] != '\n' && s[i] != ';') ++i;
        break;
      case 'a':
      case 'i':
      case 'c':
        // Text to the end of the line; a backslash at its end continues it.
        while (i < s.size() && s[i] != '\n') {
          if (s[i] == '\\') ++i;
          ++i;
        }
        break;
      case 'r':
      case 'R':
        to_line_end();
        break;
      case 'w':
      case 'W':
        return "sed's w command writes a file of the script's choosing";
      case 'e':
        return "sed's e command runs a command the rules never see";
      case 's': {
        if (i >= s.size()) return std::string(kSedUnread);
        char d = s[i];
        if (!delimited()) return std::string(kSedUnread);
        --i;  // the closing delimiter opens the replacement
        if (s[i] != d || !delimited()) return std::string(kSedUnread);
        while (i < s.size()) {
          char f = s[i];
          if (f == 'e') return "sed's s///e runs the pattern space as a command";
          if (f == 'w') return "sed's s///w writes a file of the script's choosing";
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
              (f >= '0' && f <= '9')) {
            ++i;
            continue;
          }
          break;
        }
        break;
      }
      case 'y': {
        if (i >= s.size()) return std::string(kSedUnread);
        char d = s[i];
        if (!delimited()) return std::string(kSedUnread);
        --i;
        if (s[i] != d || !delimited()) return std::string(kSedUnread);
        break;
      }
      default:
        return std::string(kSedUnread);
    }
  }
  return std::nullopt;
}

MaybeReason SedJudge(Args args) {
  const OptRead r = GrammarScan("sed", args);
  std::vector<std::string_view> scripts;
  bool from_file = false;
  bool sandboxed = false;
  bool dynamic_script = false;
  for (const OptHit& h : r.options) {
    if (Is(h, {"--sandbox"})) sandboxed = true;
    if (Is(h, {"-f", "--file"})) from_file = true;
    if (Is(h, {"-e", "--expression"})) {
      scripts.push_back(h.value);
      dynamic_script = dynamic_script || (h.value_dynamic && h.value_mark == kWordDynamic);
    }
  }
  if (sandboxed) return std::nullopt;  // sed itself refuses e, w and r
  // Without -e or -f the first operand is the script.
  if (scripts.empty() && !from_file && !r.operands.empty()) {
    const std::string& script = args[r.operands[0]];
    dynamic_script = HcDynamic(script);
    scripts.push_back(HcUnmarked(script));
  }
  if (dynamic_script) return "the sed script is produced at run time";
  for (std::string_view s : scripts) {
    if (MaybeReason h = SedScriptHazard(s)) return h;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// git

// Configuration keys whose value git runs, loads or lets run: section,
// subsection ("" none, "*" any), name ("*" any).
struct GitKey {
  std::string_view section, subsection, name;
};
constexpr GitKey kGitCommandKeys[] = {
    {"alias", "*", "*"},
    {"core", "", "pager"},
    {"core", "", "editor"},
    {"core", "", "sshcommand"},
    {"core", "", "fsmonitor"},
    {"core", "", "hookspath"},
    {"core", "", "askpass"},
    {"core", "", "gitproxy"},
    {"core", "", "alternaterefscommand"},
    {"diff", "", "external"},
    {"diff", "*", "textconv"},
    {"diff", "*", "command"},
    {"filter", "*", "*"},
    {"merge", "*", "driver"},
    {"difftool", "*", "cmd"},
    {"mergetool", "*", "cmd"},
    {"credential", "*", "helper"},
    {"credential", "", "helper"},
    {"gpg", "", "program"},
    {"gpg", "*", "program"},
    {"pager", "*", "*"},
    {"sequence", "", "editor"},
    {"include", "", "path"},
    {"includeif", "*", "path"},
    {"uploadpack", "", "packobjectshook"},
    {"remote", "*", "uploadpack"},
    {"remote", "*", "receivepack"},
    {"sendemail", "", "tocmd"},
    {"sendemail", "", "cccmd"},
    {"sendemail", "", "smtpserver"},
    {"web", "", "browser"},
    {"browser", "*", "cmd"},
    {"man", "*", "cmd"},
    {"protocol", "*", "allow"},
    {"protocol", "", "allow"},
    {"init", "", "templatedir"},
    {"submodule", "*", "update"},
    {"tar", "*", "command"},
    {"interactive", "", "difffilter"},
};

bool GitCommandKey(std::string_view key_in) {
  std::string key = LowerASCII(key_in);
  size_t first = key.find('.');
  size_t last = key.rfind('.');
  if (first == std::string::npos) return false;
  std::string_view k(key);
  std::string_view section = k.substr(0, first);
  std::string_view name = k.substr(last + 1);
  std::string_view sub = first == last ? std::string_view() : k.substr(first + 1, last - first - 1);
  for (const GitKey& g : kGitCommandKeys) {
    if (g.section != section) continue;
    if (g.subsection.empty() ? !sub.empty()
                             : (g.subsection == "*" && sub.empty() && g.name != "*")) {
      continue;
    }
    if (g.name == "*" || g.name == name) return true;
  }
  return false;
}

MaybeReason GitConfigSetting(std::string_view key, std::string_view value) {
  if (GitCommandKey(key)) {
    return "git configuration " + std::string(key) + " names a command git runs";
  }
  if (value.starts_with('!')) return "a git configuration value beginning with ! runs a command";
  return std::nullopt;
}

MaybeReason GitConfigJudge(Args args) {
  const OptRead r = GrammarScan("git config", args);
  for (const OptHit& h : r.options) {
    if (Is(h, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l", "--unset",
               "--unset-all", "--remove-section", "--rename-section", "-e", "--edit", "--get-color",
               "--get-colorbool"})) {
      return std::nullopt;
    }
  }
  std::vector<std::string_view> positional;
  for (size_t i : r.operands) positional.push_back(HcUnmarked(args[i]));
  if (!positional.empty() &&
      In({"get", "list", "unset", "remove-section", "rename-section", "edit"}, positional[0])) {
    return std::nullopt;
  }
  if (!positional.empty() && positional[0] == "set") positional.erase(positional.begin());
  if (positional.size() < 2) return std::nullopt;
  return GitConfigSetting(positional[0], positional[1]);
}

MaybeReason GitJudge(Args args) {
  // git's own options, up to its subcommand.
  const OptRead r = GrammarScan("git", args);
  for (const OptHit& h : r.options) {
    if (Is(h, {"-c", "--config-env"})) {
      if (!h.has_value) return std::nullopt;
      if (h.value_dynamic && h.value_mark == kWordDynamic) {
        return "a git -c setting is produced at run time";
      }
      size_t eq = h.value.find('=');
      std::string_view key = h.value.substr(0, eq);
      // --config-env names the variable that holds the value.
      std::string_view value = eq == std::string_view::npos || Is(h, {"--config-env"})
                                   ? std::string_view()
                                   : h.value.substr(eq + 1);
      if (MaybeReason reason = GitConfigSetting(key, value)) return reason;
    }
    if (Is(h, {"--exec-path"}) && h.has_value) {
      return "git --exec-path runs git's commands from a directory of its choosing";
    }
  }
  if (r.operands.empty()) return std::nullopt;
  const size_t i = r.operands[0];
  std::string_view sub = HcUnmarked(args[i]);
  Args rest = args.subspan(i + 1);
  if (sub == "config") return GitConfigJudge(rest);
  for (size_t k = 0; k < rest.size(); ++k) {
    std::string_view w = HcUnmarked(rest[k]);
    if (w == "--") break;
    std::string_view name = w.substr(0, w.find('='));
    bool template_dir = name == "--template" && (sub == "clone" || sub == "init");
    if (template_dir ||
        In({"--exec", "--upload-pack", "--receive-pack", "--extcmd", "--to-cmd", "--cc-cmd",
            "--header-cmd"},
           name) ||
        (name == "--open-files-in-pager" && name != w)) {
      return "git " + std::string(sub) + " " + std::string(name) +
             " runs a command of its choosing";
    }
    if ((sub == "rebase" || sub == "difftool") && w.starts_with("-x")) {
      return "git " + std::string(sub) + " -x runs a command of its choosing";
    }
    if (sub == "clone" && (w == "-u" || w.starts_with("--upload-pack"))) {
      return "git clone -u runs a command of its choosing";
    }
    if (sub == "clone" && (w == "-c" || w == "--config") && k + 1 < rest.size()) {
      std::string_view kv = HcUnmarked(rest[++k]);
      size_t eq = kv.find('=');
      if (MaybeReason r = GitConfigSetting(
              kv.substr(0, eq), eq == kv.npos ? std::string_view() : kv.substr(eq + 1))) {
        return r;
      }
    }
    if (sub == "grep" && w.starts_with("-O") && w.size() > 2) {
      return "git grep -O runs a command of its choosing";
    }
    if (sub == "submodule" && w == "foreach") return "git submodule foreach runs a command";
    if (sub == "bisect" && w == "run") return "git bisect run runs a command";
    if (sub == "filter-branch" && w.starts_with("--") && w.ends_with("-filter")) {
      return "git filter-branch runs filter commands";
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// find and zip

MaybeReason FindJudge(Args args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = HcUnmarked(args[i]);
    if (In({"-fprint", "-fprint0", "-fprintf", "-fls"}, w)) {
      return "find " + std::string(w) + " writes a file of its choosing";
    }
  }
  return std::nullopt;
}

MaybeReason ZipJudge(Args args) {
  for (const std::string& a : args) {
    std::string_view w = HcUnmarked(a);
    if (w.starts_with("--")) {
      if (HcLongMatches(w.substr(2, w.find('=') == w.npos ? w.npos : w.find('=') - 2),
                        "--unzip-command")) {
        return "zip --unzip-command runs a command of its choosing";
      }
      continue;
    }
    if (w.starts_with('-') && w.find("TT") != std::string_view::npos) {
      return "zip -TT runs a command of its choosing to test the archive";
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Variables

struct VariableRow {
  std::string_view name;  // ending in '*': a prefix
  std::string_view reason;
};

constexpr std::string_view kGitVariable = "makes git run a command of its value's choosing";

constexpr VariableRow kVariables[] = {
    {"PATH", "changes what a command name runs"},
    {"BASH_ENV", "makes a shell run a file of its choosing first"},
    {"ENV", "makes a shell run a file of its choosing first"},
    {"LD_PRELOAD", "loads a library of its choosing into every program"},
    {"LD_LIBRARY_PATH", "loads libraries of its choosing into every program"},
    {"LD_AUDIT", "loads a library of its choosing into every program"},
    {"GCONV_PATH", "loads libraries of its choosing into every program"},
    {"BASH_FUNC_*", "defines a shell function that replaces a command"},
    {"PS4", "is expanded by a tracing shell, which runs its substitutions"},
    {"PROMPT_COMMAND", "makes a shell run a command"},
    {"LESSOPEN", "makes less run a command on the files it shows"},
    {"LESSCLOSE", "makes less run a command on the files it shows"},
    {"PAGER", "makes programs run a pager of its choosing"},
    {"MANPAGER", "makes man run a pager of its choosing"},
    {"EDITOR", "makes programs run an editor of its choosing"},
    {"VISUAL", "makes programs run an editor of its choosing"},
    {"GIT_SSH", kGitVariable},
    {"GIT_SSH_COMMAND", kGitVariable},
    {"GIT_PROXY_COMMAND", kGitVariable},
    {"GIT_EDITOR", kGitVariable},
    {"GIT_SEQUENCE_EDITOR", kGitVariable},
    {"GIT_PAGER", kGitVariable},
    {"GIT_EXTERNAL_DIFF", kGitVariable},
    {"GIT_ASKPASS", kGitVariable},
    {"GIT_EXEC_PATH", kGitVariable},
    {"GIT_TEMPLATE_DIR", kGitVariable},
    {"GIT_CONFIG", kGitVariable},
    {"GIT_CONFIG_GLOBAL", kGitVariable},
    {"GIT_CONFIG_SYSTEM", kGitVariable},
    {"GIT_CONFIG_PARAMETERS", kGitVariable},
    {"GIT_CONFIG_COUNT", kGitVariable},
    {"GIT_CONFIG_KEY_*", kGitVariable},
    {"GIT_CONFIG_VALUE_*", kGitVariable},
    {"SSH_ASKPASS", "makes ssh run a program of its choosing"},
    {"PYTHONPATH", "makes python load modules of its choosing"},
    {"PYTHONSTARTUP", "makes python run a file of its choosing"},
    {"PYTHONHOME", "makes python load its library from a place of its choosing"},
    {"PYTHONUSERBASE", "makes python load modules of its choosing"},
    {"PERL5LIB", "makes perl load modules of its choosing"},
    {"PERLLIB", "makes perl load modules of its choosing"},
    {"PERL5OPT", "gives perl options, which can run code"},
    {"PERL5DB", "makes perl run debugger code of its choosing"},
    {"NODE_OPTIONS", "gives node options, which can load code"},
    {"NODE_PATH", "makes node load modules of its choosing"},
    {"R_PROFILE", "makes R run a file of its choosing"},
    {"R_PROFILE_USER", "makes R run a file of its choosing"},
    {"R_ENVIRON", "makes R read settings of its choosing"},
    {"R_ENVIRON_USER", "makes R read settings of its choosing"},
    {"TAR_OPTIONS", "gives tar options, which can run commands"},
    {"ZIPOPT", "gives zip options, which can run commands"},
    {"RSYNC_RSH", "makes rsync run a remote shell of its choosing"},
    {"RSYNC_CONNECT_PROG", "makes rsync run a command of its choosing"},
};

}  // namespace

MaybeReason HiddenCommandHazard(std::string_view base, Args args) {
  // Every command of a text asks, and few are in the table: the names are
  // looked up in an index of the rows rather than row by row.
  // Which lengths the names of each first letter have: most names are
  // turned away by it before any comparison.
  static const std::array<uint32_t, 256> kLengths = [] {
    std::array<uint32_t, 256> lengths{};
    for (const ProgramRow& row : kProgramTable) {
      for (std::string_view name : row.names) {
        lengths[static_cast<unsigned char>(name[0])] |= uint32_t{1} << name.size();
      }
    }
    return lengths;
  }();
  if (base.empty() || base.size() >= 32 ||
      !(kLengths[static_cast<unsigned char>(base[0])] & (uint32_t{1} << base.size()))) {
    return std::nullopt;
  }
  struct Index {
    std::vector<const ProgramRow*> rows;
    shellcmd::NameIndex names;  // numbered as rows
  };
  static const Index kIndex = [] {
    Index index;
    std::vector<std::string> names;
    for (const ProgramRow& row : kProgramTable) {
      for (std::string_view name : row.names) {
        names.emplace_back(name);
        index.rows.push_back(&row);
      }
    }
    // A name given again keeps its first place: the first row that names a
    // program is the one that judges it.
    index.names = shellcmd::NameIndex(std::move(names));
    return index;
  }();
  size_t i = kIndex.names.Find(base);
  if (i == shellcmd::NameIndex::npos) return std::nullopt;
  return ScanRow(*kIndex.rows[i], args, FindGrammar(base));
}

MaybeReason VariableHazard(std::string_view name) {
  for (const VariableRow& v : kVariables) {
    bool match = v.name.ends_with('*') ? name.starts_with(v.name.substr(0, v.name.size() - 1))
                                       : name == v.name;
    if (match) return "assigning " + std::string(name) + " " + std::string(v.reason);
  }
  return std::nullopt;
}

MaybeReason SubscriptCodeHazard(std::string_view text) {
  size_t open = text.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(open);
  if (rest.find("$(") == std::string_view::npos && rest.find('`') == std::string_view::npos) {
    return std::nullopt;
  }
  return "a value holding a command substitution in a subscript runs it when bash evaluates the "
         "value as arithmetic";
}

}  // namespace korvanth::review

#include "shellcmd/unwrap.h"

#include <cstdint>
#include <initializer_list>

#include "shellcmd/commands.h"
#include "util/text.h"

namespace korvanth::shellcmd {
namespace {

using Words = std::vector<std::string>;
using Args = std::span<const std::string>;

constexpr int kMaxWrappers = 8;
// env -S may split into another -S; each level is one more split string.
constexpr int kMaxEnvSplits = 8;

bool StartsWithAny(std::initializer_list<std::string_view> prefixes, std::string_view w) {
  for (std::string_view p : prefixes) {
    if (w.starts_with(p)) return true;
  }
  return false;
}

bool LongerWithAny(std::initializer_list<std::string_view> prefixes, std::string_view w) {
  for (std::string_view p : prefixes) {
    if (w.size() > p.size() && w.starts_with(p)) return true;
  }
  return false;
}

Words Rest(Args args, size_t from) { return Words(args.begin() + from, args.end()); }

// The option lists of one wrapper for the common scan.
struct ScanRules {
  std::initializer_list<std::string_view> with_value;      // skip the option and its value
  std::initializer_list<std::string_view> alone;           // skip the option
  std::initializer_list<std::string_view> alone_prefixes;  // skip words beginning with these
  std::initializer_list<std::string_view> joined;          // skip longer words beginning with these
  bool lenient = false;                                    // skip any other word beginning with "-"
  bool dash_is_command = true;
};

enum class ScanEnd { kCommand, kDashDash, kExhausted, kFail };

struct Scanned {
  ScanEnd end;
  size_t index;  // the command word, or the word after "--"
};

Scanned Scan(Args args, const ScanRules& r) {
  for (size_t i = 0; i < args.size();) {
    const std::string& w = args[i];
    // Every option of the rules begins with "-": any other word is the
    // command, whatever the lists hold.
    if (!w.starts_with('-')) return {ScanEnd::kCommand, i};
    if (w == "--") return {ScanEnd::kDashDash, i + 1};
    if (In(r.with_value, w)) {
      if (i + 1 >= args.size()) return {ScanEnd::kFail, i};
      i += 2;
      continue;
    }
    if (In(r.alone, w) || StartsWithAny(r.alone_prefixes, w) || LongerWithAny(r.joined, w)) {
      ++i;
      continue;
    }
    if (w == "-" && r.dash_is_command) return {ScanEnd::kCommand, i};
    if (!w.starts_with('-')) return {ScanEnd::kCommand, i};
    if (!r.lenient) return {ScanEnd::kFail, i};
    ++i;
  }
  return {ScanEnd::kExhausted, args.size()};
}

// The usual ending: the command word and what follows, or what follows --
// (at least one word).
std::optional<Words> CommandAfterScan(Args args, const ScanRules& r) {
  Scanned s = Scan(args, r);
  switch (s.end) {
    case ScanEnd::kCommand:
      return Rest(args, s.index);
    case ScanEnd::kDashDash:
      if (s.index >= args.size()) return std::nullopt;
      return Rest(args, s.index);
    default:
      return std::nullopt;
  }
}

bool IsAbbrevOf(std::string_view w, std::string_view option) {
  return w.size() > 2 && w.size() <= option.size() && option.starts_with(w);
}

// assigns, when given, receives the NAME=value words env sets, those of
// split strings included.
std::optional<Words> EnvScan(Args args, int splits, Words* assigns, Words* chdirs = nullptr) {
  for (size_t i = 0; i < args.size();) {
    const std::string& w = args[i];
    if (w == "--") {
      if (i + 1 >= args.size()) return std::nullopt;
      return Rest(args, i + 1);
    }
    std::optional<std::string> split;
    size_t next = i + 1;
    auto value_word = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      next = i + 2;
      return args[i + 1];
    };
    if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") {
      std::optional<std::string> v = value_word();
      if (!v) return std::nullopt;
      if (chdirs && (w == "-C" || w == "--chdir")) chdirs->push_back(*v);
    } else if (w == "-S" || w == "--split-string") {
      split = value_word();
      if (!split) return std::nullopt;
    } else if (w.size() > 2 && w.starts_with("-S")) {
      split = w.substr(2);
    } else if (w.starts_with("--split-string=")) {
      split = w.substr(15);
    } else if (w.starts_with("--")) {
      // env reads long options as getopt does: an unambiguous abbreviation
      // of an option that takes a value takes it too.
      size_t eq = w.find('=');
      std::string_view opt = std::string_view(w).substr(0, eq);
      if (eq == std::string::npos && (IsAbbrevOf(w, "--unset") || IsAbbrevOf(w, "--chdir"))) {
        std::optional<std::string> v = value_word();
        if (!v) return std::nullopt;
        if (chdirs && IsAbbrevOf(w, "--chdir")) chdirs->push_back(*v);
      } else if (eq != std::string::npos && IsAbbrevOf(opt, "--chdir")) {
        if (chdirs) chdirs->push_back(w.substr(eq + 1));
      } else if (IsAbbrevOf(opt, "--split-string")) {
        split =
            eq == std::string::npos ? value_word() : std::optional<std::string>(w.substr(eq + 1));
        if (!split) return std::nullopt;
      }
    } else if (w.starts_with('-')) {
      // A cluster of short options (-iu NAME, -iC DIR, -vS STRING): the
      // first of u, C and S takes the rest of the word, or the next word.
      for (size_t k = 1; k < w.size(); ++k) {
        char c = w[k];
        if (c != 'u' && c != 'C' && c != 'S') continue;
        std::optional<std::string> value =
            k + 1 < w.size() ? std::optional<std::string>(w.substr(k + 1)) : value_word();
        if (!value) return std::nullopt;
        if (c == 'S') split = value;
        if (c == 'C' && chdirs) chdirs->push_back(*value);
        break;
      }
    } else if (w.find('=') == std::string::npos) {
      return Rest(args, i);
    } else if (assigns) {
      assigns->push_back(w);
    }
    if (split) {
      // The split words stand in for the option, and env reads them as its
      // own arguments: options and assignments among them are skipped too.
      std::optional<Words> words = SplitWrapperWords(*split);
      if (!words || splits >= kMaxEnvSplits) return std::nullopt;
      words->insert(words->end(), args.begin() + next, args.end());
      return EnvScan(*words, splits + 1, assigns, chdirs);
    }
    i = next;
  }
  return std::nullopt;
}

// ASCII lower case, plus the Kelvin sign, the one non-ASCII letter whose
// lower case is an ASCII letter of the names compared here.
std::string Lower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x84' && s[i + 2] == '\xAA') {
      out += 'k';
      i += 2;
      continue;
    }
    out += LowerASCII(c);
  }
  return out;
}

const ScanRules kNohup = {{}, {"--help", "--version"}, {}, {}};
const ScanRules kSetsid = {{}, {"-c", "--ctty", "-f", "--fork", "-w", "--wait"}, {}, {}};
const ScanRules kCommandWrapper = {{}, {"-p", "-v", "-V"}, {}, {}};

std::optional<Words> UnwrapBusybox(Args args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--") {
    if (args.size() < 2) return std::nullopt;
    return Rest(args, 1);
  }
  if (args[0].starts_with('-')) return std::nullopt;
  return Rest(args, 0);
}

}  // namespace

std::optional<Words> UnwrapEnvInvocation(Args args) { return EnvScan(args, 0, nullptr); }

std::optional<Words> UnwrapExecInvocation(Args args) {
  static const ScanRules rules = {{"-a", "--argv0"}, {"-c", "-l"}, {"--argv0="}, {}};
  return CommandAfterScan(args, rules);
}

std::optional<Words> UnwrapNiceInvocation(Args args) {
  static const ScanRules rules = {{"-n", "--adjustment"}, {}, {"--adjustment="}, {}, true, false};
  return CommandAfterScan(args, rules);
}

std::optional<Words> UnwrapTimeInvocation(Args args) {
  static const ScanRules rules = {{"-f", "--format", "-o", "--output"},
                                  {"-a", "--append", "-p", "--portability", "-v", "--verbose"},
                                  {"--format=", "--output="},
                                  {"-f", "-o"}};
  return CommandAfterScan(args, rules);
}

std::optional<Words> UnwrapStdbufInvocation(Args args) {
  static const ScanRules rules = {{"-i", "--input", "-o", "--output", "-e", "--error"},
                                  {},
                                  {"--input=", "--output=", "--error="},
                                  {"-i", "-o", "-e"}};
  return CommandAfterScan(args, rules);
}

std::optional<Words> UnwrapTimeoutInvocation(Args args) {
  static const ScanRules rules = {
      {"-k", "--kill-after", "-s", "--signal"}, {}, {}, {}, true, false};
  Scanned s = Scan(args, rules);
  if (s.end != ScanEnd::kCommand && s.end != ScanEnd::kDashDash) return std::nullopt;
  // s.index is the duration; the command follows it.
  if (s.index + 1 >= args.size()) return std::nullopt;
  return Rest(args, s.index + 1);
}

std::optional<WatchCommand> UnwrapWatchInvocation(Args args) {
  static const ScanRules rules = {
      {"-n", "--interval"},
      {"-b", "--beep", "-c", "--color", "-d", "-e", "--errexit", "-g", "--chgexit", "-p",
       "--precise", "-t", "--no-title", "-x", "--exec"},
      {"--interval=", "--differences"},
      {"-n"}};
  std::optional<Words> words = CommandAfterScan(args, rules);
  if (!words) return std::nullopt;
  WatchCommand wc;
  size_t options = args.size() - words->size();
  for (size_t i = 0; i < options; ++i) {
    if (args[i] == "--") break;
    if ((args[i] == "-n" || args[i] == "--interval") && i + 1 < options) {
      ++i;  // an interval value is not an option
      continue;
    }
    wc.exec = wc.exec || args[i] == "-x" || args[i] == "--exec";
  }
  wc.words = std::move(*words);
  return wc;
}

std::optional<Words> UnwrapXargsInvocation(Args args) {
  // --eof, --replace and --max-lines take their value only after "=": alone
  // they mean the default (replace "{}"), and the next word is the command.
  static const ScanRules rules = {
      {"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "-n", "--max-args", "-P",
       "--max-procs", "-s", "--max-chars"},
      {"-0", "--null", "-p", "--interactive", "-r", "--no-run-if-empty", "-t", "--verbose", "-x",
       "--exit", "--eof", "--replace", "--max-lines"},
      {"--arg-file=", "--delimiter=", "--eof=", "--replace=", "--max-lines=", "--max-args=",
       "--max-procs=", "--max-chars="},
      {}};
  Scanned s = Scan(args, rules);
  switch (s.end) {
    case ScanEnd::kCommand:
    case ScanEnd::kDashDash:
    case ScanEnd::kExhausted:
      return Rest(args, s.index);
    default:
      return std::nullopt;
  }
}

// The character env -S makes of backslash and c outside single quotes, 0 for
// \c (the string ends), '_' for \_ (a blank, or a separator outside
// quotes), or nothing for a sequence env refuses.
std::optional<char> EnvEscape(char c) {
  switch (c) {
    case '\\':
    case '\'':
    case '"':
    case '#':
    case '$':
    case '_':
      return c;
    case 'c':
      return '\0';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return std::nullopt;
  }
}

std::optional<Words> SplitWrapperWords(std::string_view text) {
  Words words;
  std::string cur;
  bool started = false;
  auto end_word = [&] {
    if (started) words.push_back(std::move(cur));
    cur.clear();
    started = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      end_word();
    } else if (c == '#' && !started) {
      break;  // a comment to the end of the string
    } else if (c == '$') {
      return std::nullopt;  // ${NAME} is filled in from the environment when env runs
    } else if (c == '\\') {
      if (++i >= text.size()) return std::nullopt;
      std::optional<char> e = EnvEscape(text[i]);
      if (!e) return std::nullopt;
      if (*e == '\0') break;
      if (*e == '_') {
        end_word();
        continue;
      }
      cur += *e;
      started = true;
    } else if (c == '\'' || c == '"') {
      started = true;
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == c) break;
        if (c == '"' && text[i] == '$') return std::nullopt;
        if (text[i] == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          if (c == '\'') {
            if (n == '\\' || n == '\'') ++i;  // the only escapes inside single quotes
          } else {
            std::optional<char> e = EnvEscape(n);
            if (!e || *e == '\0') return std::nullopt;
            ++i;
            cur += *e == '_' ? ' ' : *e;
            continue;
          }
        } else if (text[i] == '\\' && c == '"') {
          return std::nullopt;
        }
        cur += text[i];
      }
    } else {
      cur += c;
      started = true;
    }
  }
  end_word();
  return words;
}

// The last path element of word, without copying; longer names than any
// of those compared here (the Kelvin sign counted) are cut to nothing.
std::string_view ShortBase(std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  size_t slash = word.rfind('/');
  if (slash != std::string_view::npos && word.size() > 1) word.remove_prefix(slash + 1);
  return word.size() <= 9 ? word : std::string_view();
}

// Whether a and b are equal but for the case of ASCII letters; b is lower
// case.
bool EqualsLowerAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != b[i]) return false;
  }
  return true;
}

// The letters a to z as bits, for a set of letters looked up in one step.
constexpr uint32_t LetterBits(std::string_view letters) {
  uint32_t bits = 0;
  for (char c : letters) bits |= uint32_t{1} << (c - 'a');
  return bits;
}

bool IsCommandWrapper(std::string_view word) {
  std::string_view base = ShortBase(word);
  // Most names are shorter or longer than every wrapper's, or begin with a
  // letter no wrapper begins with.
  if (base.size() < 3 || base.size() > 7) return false;
  constexpr uint32_t kFirstLetters = LetterBits("bcenstwx");
  char first = LowerASCII(base[0]);
  if (first < 'a' || first > 'z' || !(kFirstLetters & (uint32_t{1} << (first - 'a')))) {
    return false;
  }
  // No wrapper's name holds a "k", so the Kelvin sign that Lower reads as
  // one never makes a wrapper: comparing ASCII letters is enough.
  auto is = [&](std::string_view w) { return EqualsLowerAscii(base, w); };
  switch (base.size()) {
    case 3:
      return is("env");
    case 4:
      return is("exec") || is("nice") || is("time");
    case 5:
      return is("nohup") || is("watch") || is("xargs");
    case 6:
      return is("setsid") || is("stdbuf");
    case 7:
      return is("command") || is("busybox") || is("timeout");
    default:
      return false;
  }
}

bool IsShellInterpreter(std::string_view word) {
  // A last byte that is ASCII and neither blank nor "/" ends the name too;
  // most names end in a letter other than "h".
  if (!word.empty()) {
    unsigned char last = static_cast<unsigned char>(word.back());
    if (last < 0x80 && last != '/' && last != ' ' && !(last >= '\t' && last <= '\r') &&
        LowerASCII(static_cast<char>(last)) != 'h') {
      return false;
    }
  }
  std::string_view base = ShortBase(TrimSpace(word));
  // Every shell name ends in "sh".
  if (base.size() < 2 || LowerASCII(base[base.size() - 2]) != 's' ||
      LowerASCII(base.back()) != 'h') {
    return false;
  }
  std::string name = Lower(base);
  using namespace std::string_view_literals;
  return name == "sh"sv || name == "bash"sv || name == "dash"sv || name == "ksh"sv ||
         name == "zsh"sv;
}

std::string_view PathBaseView(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string PathBase(std::string_view path) { return std::string(PathBaseView(path)); }

UnwrapResult UnwrapCommandInvocationDetailed(const Words& words) {
  UnwrapResult res;
  Words cur = words;
  auto fail = [&res](std::string_view reason) {
    res.words.clear();
    res.unsupported = true;
    res.reason = reason;
    return res;
  };
  for (int removed = 0;; ++removed) {
    if (removed >= kMaxWrappers && !cur.empty()) {
      return fail("nested command wrapper depth exceeds deterministic review limit");
    }
    if (cur.empty()) return res;
    const std::string lowered = Lower(PathBaseView(cur[0]));
    const std::string_view name = lowered;  // compared by length first
    Args args(cur.begin() + 1, cur.end());
    std::optional<Words> next;
    if (name == "env") {
      next = EnvScan(args, 0, &res.assignments, &res.chdirs);
      if (!next) return fail("env wrapper is missing its command");
    } else if (name == "exec") {
      next = UnwrapExecInvocation(args);
      if (!next) return fail("exec wrapper is malformed or missing its command");
    } else if (name == "nice") {
      next = UnwrapNiceInvocation(args);
      if (!next) return fail("nice wrapper is missing its command");
    } else if (name == "time") {
      next = UnwrapTimeInvocation(args);
      if (!next) return fail("time wrapper is malformed or missing its command");
    } else if (name == "nohup" || name == "setsid" || name == "command") {
      const ScanRules& rules =
          name == "nohup" ? kNohup : (name == "setsid" ? kSetsid : kCommandWrapper);
      next = CommandAfterScan(args, rules);
      if (!next) return fail(lowered + " wrapper is malformed or missing its command");
    } else if (name == "busybox") {
      next = UnwrapBusybox(args);
      if (!next) return fail("busybox wrapper is malformed or missing its applet");
    } else if (name == "stdbuf") {
      next = UnwrapStdbufInvocation(args);
      if (!next) return fail("stdbuf wrapper is malformed or missing its command");
    } else if (name == "timeout") {
      next = UnwrapTimeoutInvocation(args);
      if (!next) return fail("timeout wrapper is missing its command");
    } else if (name == "watch") {
      std::optional<WatchCommand> wc = UnwrapWatchInvocation(args);
      if (!wc) return fail("watch wrapper is malformed or missing its command");
      if (!wc->exec) {
        res.words.clear();
        res.has_shell_body = true;
        for (size_t i = 0; i < wc->words.size(); ++i) {
          if (i > 0) res.shell_body += ' ';
          res.shell_body += wc->words[i];
        }
        res.unwrapped = true;
        return res;
      }
      next = std::move(wc->words);
    } else if (name == "xargs") {
      next = UnwrapXargsInvocation(args);
      if (!next) return fail("xargs wrapper is ambiguous or malformed");
      if (next->empty()) {
        res.words = std::move(cur);  // no command: xargs runs echo, it is no wrapper here
        return res;
      }
      if (IsShellInterpreter((*next)[0])) {
        return fail("xargs shell invocation can form executable code from variable input");
      }
      // With a replace string in the command's name, the program is taken
      // from the input.
      std::string replace;
      for (size_t i = 0; i + next->size() < args.size(); ++i) {
        if (args[i] == "-I" && i + 1 < args.size()) replace = args[++i];
        if (args[i] == "--replace") replace = "{}";
        if (args[i].starts_with("--replace=")) replace = args[i].substr(10);
      }
      if (!replace.empty() && (*next)[0].find(replace) != std::string::npos) {
        res.command_from_input = true;
      }
      res.xargs = true;
      res.xargs_replace = replace;
    } else {
      res.words = std::move(cur);
      return res;
    }
    cur = std::move(*next);
    res.unwrapped = true;
  }
}

Unwrapped UnwrapCommandInvocation(const Words& words) {
  UnwrapResult d = UnwrapCommandInvocationDetailed(words);
  Unwrapped u;
  u.unsupported = d.unsupported;
  u.reason = std::move(d.reason);
  u.assignments = std::move(d.assignments);
  u.command_from_input = d.command_from_input;
  u.xargs = d.xargs;
  u.xargs_replace = std::move(d.xargs_replace);
  u.chdirs = std::move(d.chdirs);
  if (d.has_shell_body) {
    u.words = {"sh", "-c", std::move(d.shell_body)};
  } else {
    u.words = std::move(d.words);
  }
  return u;
}

}  // namespace korvanth::shellcmd

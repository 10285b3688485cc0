/*
 * Judges the words after a program's name against allow lists and answers with a sentence giving
 * the reason to refuse, or nullopt when it finds none. ProgramAllowHazard goes through
 * ProgramOptions, which looks the name up and hands the words to a reader of its own, a subcommand
 * table or an option table. ReadChecked reads the options and passes their values to ValueHazard;
 * a judge then looks at the operands. Paths that would be written end in WriteTargetHazard,
 * WriteDirHazard or CwdWriteHazard, which resolve them against a PathScope and hold them to the
 * work directory and the GuardLists. MakeGuardLists and MakePathScope must have prepared those
 * before a program is judged, and the lookup tables are built once, on first use.
 */
#include "review/program_rules.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <utility>

#include "review/hidden_commands.h"
#include "review/option_grammars.h"
#include "review/options.h"
#include "sandbox/controls.h"
#include "shellcmd/commands.h"
#include "shellcmd/name_index.h"
#include "shellcmd/unwrap.h"
#include "util/filepath.h"
#include "util/text.h"

namespace korvanth::review {
namespace {

using Args = std::span<const std::string>;
using MaybeReason = std::optional<std::string>;

// Callers pass WordIsProduced as dynamic, so a value cut out of a pattern word is marked as
// dynamic too. That is the stricter reading: ResolvePath gives no path for a dynamic word, so dd
// of=*.img is refused rather than matched.
std::string Marked(std::string_view value, bool dynamic) {
  std::string m;
  if (dynamic) m += kWordDynamic;
  m += value;
  return m;
}

// An option's value marked as the word it is in.
std::string MarkedValue(const OptHit& h) {
  std::string m;
  // A pattern keeps its own mark so that the path checks can still expand its braces or resolve
  // its fixed directory. Any other mark of a produced value becomes kWordDynamic, for which no
  // path can be resolved.
  if (h.value_dynamic) m += h.value_mark == kWordPattern ? kWordPattern : kWordDynamic;
  m += h.value;
  return m;
}

// The names are compared with the table's spelling, not the word as typed, so a long option cut to
// a unique prefix is found under its full name. Short and long spellings are separate specs: a
// caller has to list both, as in {"-t", "--target-directory"}.
bool HasOption(const OptRead& r, std::initializer_list<std::string_view> names) {
  return std::any_of(r.options.begin(), r.options.end(),
                     [&](const OptHit& h) { return In(names, h.spec->name); });
}

// k counts operands, not words, and must be below r.operands.size(). The view returned still
// carries its mark, as the path checks need, and points into args, which has to outlive it.
std::string_view Operand(const OptRead& r, Args args, size_t k) { return args[r.operands[k]]; }

// What a check needs besides the words: the name used in messages, and in a few judges to tell
// programs apart, and the paths to judge against. Both members refer to storage of the caller, so
// a Ctx must not outlive the call that made it.
struct Ctx {
  std::string_view prog;
  const PathScope& scope;
};

// ---------------------------------------------------------------------------
// Values

bool PlainModule(std::string_view v) {
  // Letters, digits and the few signs listed pass; a space, quote, bracket or semicolon makes the
  // value more than a name. List::Util=sum is plain, while "POSIX qw(floor)" fails at the space.
  // An empty value is not a name either.
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           In({"_", ".", ":", "/", "@", "-", "=", ",", "+"}, std::string_view(&c, 1));
  });
}

// An allow list, in lower case because SshOptionAllowed lowers the key before comparing. A setting
// that names a command to run, such as ProxyCommand or LocalCommand, is absent and so refused;
// adding a key here accepts it with whatever value it is given.
constexpr std::string_view kSshKeys[] = {"stricthostkeychecking",
                                         "userknownhostsfile",
                                         "globalknownhostsfile",
                                         "connecttimeout",
                                         "serveraliveinterval",
                                         "serveralivecountmax",
                                         "batchmode",
                                         "port",
                                         "user",
                                         "identityfile",
                                         "identitiesonly",
                                         "loglevel",
                                         "compression",
                                         "forwardagent",
                                         "forwardx11",
                                         "forwardx11trusted",
                                         "passwordauthentication",
                                         "pubkeyauthentication",
                                         "preferredauthentications",
                                         "hostkeyalgorithms",
                                         "pubkeyacceptedkeytypes",
                                         "pubkeyacceptedalgorithms",
                                         "kexalgorithms",
                                         "ciphers",
                                         "macs",
                                         "addkeystoagent",
                                         "requesttty",
                                         "proxyjump",
                                         "connectionattempts",
                                         "tcpkeepalive",
                                         "hashknownhosts",
                                         "checkhostip",
                                         "verifyhostkeydns",
                                         "numberofpasswordprompts",
                                         "exitonforwardfailure",
                                         "localforward",
                                         "remoteforward",
                                         "dynamicforward",
                                         "clearallforwardings",
                                         "escapechar",
                                         "ipqos",
                                         "addressfamily",
                                         "bindaddress",
                                         "hostname",
                                         "hostkeyalias",
                                         "updatehostkeys",
                                         "kbdinteractiveauthentication",
                                         "gssapiauthentication",
                                         "gssapidelegatecredentials",
                                         "sendenv",
                                         "loglevel",
                                         "visualhostkey",
                                         "fingerprinthash"};

bool SshOptionAllowed(std::string_view v) {
  // ssh takes a setting as key=value or as key, blank, value, so the key ends at whichever
  // separator comes first: "Port=22" and "Port 22" both give "port". With no separator
  // find_first_of gives npos and the whole text is the key.
  size_t end = v.find_first_of("= \t");
  std::string key = LowerASCII(v.substr(0, end));
  return std::find(std::begin(kSshKeys), std::end(kSshKeys), key) != std::end(kSshKeys);
}

// git settings that change no command git runs and no file it writes
// outside the repository.
bool GitSettingAllowed(std::string_view kv) {
  // Section and variable names of git ignore case, so the key is lowered and the lists are in
  // lower case. Color.UI=always passes by the prefix "color.", while core.pager=less is in neither
  // list and is refused. Only the key is looked at, so a setting belongs here only if no value of
  // it names a command.
  std::string key = LowerASCII(kv.substr(0, kv.find('=')));
  for (std::string_view prefix :
       {"color.", "advice.", "log.", "i18n.", "status.", "format.pretty", "column."}) {
    if (key.starts_with(prefix)) return true;
  }
  return In({"core.quotepath",     "core.autocrlf",
             "core.safecrlf",      "core.filemode",
             "core.ignorecase",    "core.eol",
             "user.name",          "user.email",
             "diff.renames",       "diff.algorithm",
             "diff.colormoved",    "merge.conflictstyle",
             "pull.rebase",        "pull.ff",
             "push.default",       "push.autosetupremote",
             "init.defaultbranch", "safe.directory",
             "commit.gpgsign",     "fetch.prune",
             "rerere.enabled",     "branch.autosetuprebase",
             "merge.ff",           "help.autocorrect",
             "core.abbrev",        "grep.linenumber"},
            key);
}

std::optional<std::vector<std::string>> SplitFieldsOnly(std::string_view v) {
  return shellcmd::SplitWrapperWords(v);
}

// Declared ahead because the checks are mutually recursive: ValueHazard judges the remote shell
// given to rsync by calling ProgramOptions for ssh, whose reader comes back to ValueHazard for
// ssh's own options.
MaybeReason ProgramOptions(std::string_view base, Args args, const PathScope& scope);
bool Under(std::string_view path, std::string_view dir);

// Judges one option's value by the kind its spec gives. kOptStops is masked off first since it
// shares the field with the kind and would otherwise make the switch miss its case. An option
// without a value has nothing to judge here, even if its kind is a strict one.
MaybeReason ValueHazard(const Ctx& c, const OptHit& h) {
  int kind = h.spec->kind & ~kOptStops;
  if (kind == kValueAny || !h.has_value) return std::nullopt;
  std::string opt = std::string(c.prog) + " " + std::string(h.spec->name);
  // Directory and write values are let through to the path checks, which treat patterns and
  // dynamic words differently and word their own refusal. For the other kinds a value not known at
  // review cannot be compared with a list, so it is refused at once.
  if (h.value_dynamic && kind != kValueDir && kind != kValueWrite) {
    return "the value of " + opt + " is produced at run time";
  }
  switch (kind) {
    case kValueDir:
      return WriteDirHazard(c.scope, MarkedValue(h), opt);
    case kValueWrite:
      return WriteTargetHazard(c.scope, MarkedValue(h), opt);
    case kValueModule:
      if (PlainModule(h.value)) return std::nullopt;
      return opt + " with more than a module name is not known to be harmless";
    case kValueScript:
      if (IsStdinAlias(h.value)) return opt + " reads its program from standard input";
      // A \x04 byte in the text stands where another program's results go, so the script's name or
      // content would not be known until the command runs.
      if (h.value.find('\x04') != std::string_view::npos) {
        return opt + " takes its program from another program's results";
      }
      return std::nullopt;
    case kValueSshOpt:
      if (SshOptionAllowed(h.value)) return std::nullopt;
      return opt + " " + std::string(h.value.substr(0, h.value.find_first_of("= \t"))) +
             " is not an ssh setting known to be harmless";
    case kValueDevNull:
      if (h.value == "/dev/null") return std::nullopt;
      return opt + " reads a configuration of its choosing";
    case kValueRsh: {
      // The value is a command line of its own. "/usr/bin/ssh -p 22" splits into three words, the
      // base name of the first must be ssh, and the remaining two are judged just as the words of
      // an ssh command are. Text that cannot be split, or splits into nothing, is refused; the
      // emptiness test also protects the access to the first word.
      std::optional<std::vector<std::string>> words = SplitFieldsOnly(h.value);
      if (!words || words->empty() || shellcmd::PathBaseView((*words)[0]) != "ssh") {
        return opt + " runs a remote shell that is not a plain ssh";
      }
      if (MaybeReason r = ProgramOptions("ssh", Args(*words).subspan(1), c.scope)) return r;
      return std::nullopt;
    }
    case kValueAction: {
      std::string_view v = h.value;
      // Actions that print or wait are accepted, by whole word or by the part up to "=". An action
      // such as exec=CMD matches neither form and falls through to the refusal.
      if (In({"dot", ".", "echo", "bell", "totals"}, v) || v.starts_with("echo=") ||
          v.starts_with("ttyout=") || v.starts_with("sleep=")) {
        return std::nullopt;
      }
      return opt + "=" + std::string(v) + " is not a checkpoint action known to be harmless";
    }
    case kValueGitCfg:
      if (GitSettingAllowed(h.value)) return std::nullopt;
      return "git -c " + std::string(h.value.substr(0, h.value.find('='))) +
             " is not a git setting known to be harmless";
    case kValueAwkInc:
      // The prefix test also covers names like inplace.awk. Other includes are not refused here.
      if (h.value == "inplace" || h.value.starts_with("inplace")) {
        return opt + " inplace rewrites the files awk reads";
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Reads args with the table and checks every value.
MaybeReason ReadChecked(const Ctx& c, Args args, std::span<const OptSpec> specs, OptMode mode,
                        OptRead& read) {
  // read is filled before the values are judged, so after a refusal it holds options that were not
  // checked; callers return the reason at once. On nullopt a judge may rely on the options being
  // known and their values accepted, but nothing has been said about the operands yet.
  read = ReadOptions(args, specs, mode);
  if (!read.ok()) return std::string(c.prog) + ": " + read.bad;
  for (const OptHit& h : read.options) {
    if (MaybeReason r = ValueHazard(c, h)) return r;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Programs

using Judge = MaybeReason (*)(const Ctx&, const OptRead&, Args);

// One row serves several names that share a judge. The judge runs only after ReadChecked has
// accepted the options, so it needs to decide on operands, and on what options mean for them, but
// not on unknown options.
struct Table {
  std::initializer_list<std::string_view> names;
  Judge judge;
};

// Only the first operand is examined, as the program file; the words after it are the script's
// arguments. The \x04 test comes first so that such a word gets the more exact reason before the
// general one for produced words.
MaybeReason ScriptOperand(const Ctx& c, const OptRead& r, Args args) {
  if (r.operands.empty()) return std::nullopt;  // -m, or standard input (judged elsewhere)
  std::string_view script = Operand(r, args, 0);
  if (script.find('\x04') != std::string_view::npos) {
    return "the program file " + std::string(c.prog) +
           " runs is taken from another program's results";
  }
  // A pattern names files that exist; one inside the work directory is
  // as visible to the rules as a name written out.
  bool named_inside = false;
  if (!WordIsDynamic(script) && WordIsProduced(script)) {
    std::optional<std::string> p = ResolvePath(c.scope, script);
    named_inside = p && Under(*p, c.scope.workdir);
  }
  if (WordIsProduced(script) && !named_inside) {
    return "the program file " + std::string(c.prog) + " runs is produced at run time";
  }
  if (IsStdinAlias(script)) {
    return std::string(c.prog) + " reads its program from standard input under another name (" +
           std::string(script) + ")";
  }
  return std::nullopt;
}

// The modules python -m runs for ordinary work, each judged on the words
// after it as the program it stands for: pip as pip itself is; venv making
// its environment inside the work directory; the test runners and
// json.tool, which run or read the project's own files as python FILE
// does, writing only where their write options say; site, which prints
// where packages go. Any other module (a server, a console, a debugger, a
// runner of other modules) is not known to be harmless.
MaybeReason PythonModuleWords(const Ctx& c, std::string_view module, Args rest) {
  // The text also becomes the program name of the venv check's Ctx, which holds only a view of it.
  // It has to stay a local that lives until this function returns.
  std::string opt = std::string(c.prog) + " -m " + std::string(module);
  // The words are judged by pip's subcommand table, so python -m pip install x gets the same
  // answer as pip install x.
  if (module == "pip" || module == "pip3") return ProgramOptions("pip", rest, c.scope);
  if (module == "venv") {
    static const std::vector<OptSpec> specs = ParseSpecs(
        "--system-site-packages --symlinks --copies --clear --upgrade --without-pip --prompt: "
        "--upgrade-deps --without-scm-ignore-files -h --help");
    OptRead r;
    Ctx vc{opt, c.scope};
    if (MaybeReason h = ReadChecked(vc, rest, specs, OptMode::kPermute, r)) return h;
    // venv takes several environment directories in one call, so each operand is judged.
    // WriteDirHazard is used because the work directory itself is an acceptable place for one.
    for (size_t i : r.operands) {
      if (MaybeReason h = WriteDirHazard(c.scope, rest[i], opt)) return h;
    }
    return std::nullopt;
  }
  if (In({"pytest", "unittest", "json.tool", "site"}, module)) {
    // These modules have no option table: unknown options pass, and just the options that name a
    // place to write are picked out by name. Those options must therefore be listed here to be
    // judged at all.
    for (size_t i = 0; i < rest.size(); ++i) {
      std::string_view w = WordText(rest[i]);
      std::string_view name = w.substr(0, w.find('='));
      if (!In({"--basetemp", "--junitxml", "--junit-xml", "--result-log"}, name)) continue;
      std::string value;
      // With --junitxml=out.xml the name is shorter than the word and the value is cut out of it,
      // taking over the word's mark. With --junitxml out.xml the next word is taken, mark
      // included, and skipped by the loop. If there is neither, the value stays empty; ResolvePath
      // gives no path for empty text, so the missing value ends in a refusal.
      if (name.size() < w.size()) {
        value = Marked(w.substr(name.size() + 1), WordIsProduced(rest[i]));
      } else if (i + 1 < rest.size()) {
        value = rest[++i];
      }
      if (MaybeReason h = name == "--basetemp" ? WriteDirHazard(c.scope, value, opt)
                                               : WriteTargetHazard(c.scope, value, opt)) {
        return h;
      }
    }
    if (module == "json.tool") {
      size_t n = 0;
      for (const std::string& w : rest) {
        if (WordText(w).starts_with('-')) continue;
        if (++n == 2) return WriteTargetHazard(c.scope, w, opt);
      }
    }
    return std::nullopt;
  }
  return opt + " is not a module known to be harmless";
}

MaybeReason PythonJudge(const Ctx& c, const OptRead& r, Args args) {
  // With -m there is no script file: the words after the module's name belong to the module, so
  // the first -m decides and ScriptOperand is not asked.
  for (const OptHit& h : r.options) {
    if (h.spec->name != "-m") continue;
    // The module's words follow its name, joined to -m or the next word.
    size_t from = h.word + 1;
    // A separate -m ends in "m", a joined one ends in the module's name. For "-m pip install x"
    // the option is word 0 and the module's words start at 2; for "-mpip install x" they start at
    // 1. The test tells the two apart because none of the modules PythonModuleWords accepts ends
    // in "m"; one that did would need another test.
    if (WordText(args[h.word]).ends_with('m') && from < args.size()) ++from;
    return PythonModuleWords(c, h.value, args.subspan(std::min(from, args.size())));
  }
  return ScriptOperand(c, r, args);
}

MaybeReason NoOperands(const Ctx& c, const OptRead& r, Args args) {
  // Words from "--" or from an option with kOptStops onward are data for the program. If such an
  // option is word 1, operands at 2 and 3 pass and an operand at 0 is refused. With neither,
  // first_data is past the last word and no operand is accepted.
  size_t first_data = r.dashdash ? r.dashdash_at : args.size();
  for (const OptHit& h : r.options) {
    if (h.spec->kind & kOptStops) first_data = std::min(first_data, h.word);
  }
  for (size_t i : r.operands) {
    if (i < first_data) {
      return std::string(c.prog) + " operand " + std::string(WordText(args[i])) +
             " is not known to be harmless";
    }
  }
  return std::nullopt;
}

MaybeReason MakeJudge(const Ctx& c, const OptRead& r, Args args) {
  for (size_t i : r.operands) {
    std::string_view w = WordText(args[i]);
    // A plain target such as all passes. CC=x overrides a variable of the makefile, which recipes
    // commonly use as the command, and a produced word might turn out to contain "=", so it is
    // treated the same way.
    if (w.find('=') != std::string_view::npos || WordIsProduced(args[i])) {
      return std::string(c.prog) +
             " given a variable on its command line (or a word produced at run time) can change "
             "the commands it runs";
    }
  }
  return std::nullopt;
}

// For programs whose operands decide nothing here; a refusal can then come only from the option
// read that ran before the judge.
MaybeReason AnyOperands(const Ctx&, const OptRead&, Args) { return std::nullopt; }

// For programs that write, replace or remove what they are given. Each operand must lie strictly
// below the work directory: "rm ." resolves to the work directory itself and is refused, where
// DirTargets would accept it.
MaybeReason StrictTargets(const Ctx& c, const OptRead& r, Args args) {
  for (size_t i : r.operands) {
    if (MaybeReason h = WriteTargetHazard(c.scope, args[i], c.prog)) return h;
  }
  return std::nullopt;
}

// cp, ln, install: the destination is the -t directory or the last operand.
MaybeReason DestinationJudge(const Ctx& c, const OptRead& r, Args args, bool sources_removed) {
  // The option's value went through ValueHazard with the other options, so below it only matters
  // that no operand is then the destination.
  bool target_option = HasOption(r, {"-t", "--target-directory"});
  size_t n = r.operands.size();
  if (sources_removed) {
    // Without -t the last operand is the destination and is left out: for "mv a b dir", n is 3 and
    // k runs over 0 and 1. With -t all operands are sources. The comparison adds to k instead of
    // subtracting from n, since n is unsigned and may be 0.
    for (size_t k = 0; k + (target_option ? 0 : 1) < n; ++k) {
      if (MaybeReason h = WriteTargetHazard(c.scope, Operand(r, args, k), c.prog)) return h;
    }
  }
  if (target_option) return std::nullopt;  // the value was checked
  // "ln target" with one operand makes the link in the current directory under the target's base
  // name, so the place written is not among the words.
  if (n == 1 && c.prog == "ln") return CwdWriteHazard(c.scope, c.prog);
  // Judged as a directory so that "cp a ." is accepted. Sources that are only read are not judged.
  if (n >= 2) return WriteDirHazard(c.scope, Operand(r, args, n - 1), c.prog);
  return std::nullopt;
}
MaybeReason CopyJudge(const Ctx& c, const OptRead& r, Args args) {
  return DestinationJudge(c, r, args, false);
}
// A moved source disappears from its place, so it has to satisfy the same rule as a file that is
// removed.
MaybeReason MoveJudge(const Ctx& c, const OptRead& r, Args args) {
  return DestinationJudge(c, r, args, true);
}
MaybeReason InstallJudge(const Ctx& c, const OptRead& r, Args args) {
  // With -d the operands are directories to create and there is no destination among them, so this
  // must be settled before DestinationJudge takes the last one for it.
  if (HasOption(r, {"-d", "--directory"})) {
    for (size_t i : r.operands) {
      if (MaybeReason h = WriteDirHazard(c.scope, args[i], c.prog)) return h;
    }
    return std::nullopt;
  }
  return DestinationJudge(c, r, args, false);
}

MaybeReason DdJudge(const Ctx& c, const OptRead& r, Args args) {
  for (size_t i : r.operands) {
    std::string_view w = WordText(args[i]);
    size_t eq = w.find('=');
    std::string_view key = w.substr(0, eq);
    // dd's operands are key=value. A word without "=" is tested first, because key is then the
    // whole word and could happen to equal a listed name. Only known keys pass, so a mistyped or
    // unlisted one is refused.
    if (eq == std::string_view::npos ||
        !In({"if", "of", "bs", "ibs", "obs", "cbs", "count", "skip", "seek", "iseek", "oseek",
             "status", "conv", "iflag", "oflag"},
            key)) {
      return "dd operand " + std::string(w) + " is not known to be harmless";
    }
    if (key == "of") {
      // Of the listed keys only "of" names a file that is written. The mark belongs to the whole
      // word, so it is put back on the part cut out: of=$D/img is judged as a path produced at run
      // time.
      if (MaybeReason h = WriteTargetHazard(
              c.scope, Marked(w.substr(eq + 1), WordIsProduced(args[i])), "dd of=")) {
        return h;
      }
    }
  }
  return std::nullopt;
}

MaybeReason SedJudge(const Ctx& c, const OptRead& r, Args args) {
  // Without -i the operands are a script and files to read, and are not judged.
  if (!HasOption(r, {"-i", "--in-place"})) return std::nullopt;
  bool script_given = HasOption(r, {"-e", "--expression", "-f", "--file"});
  // Unless -e or -f gave the script, the first operand is the script and not a file. For "sed -i
  // s/a/b/ notes.txt" the loop starts at 1 and judges notes.txt; for "sed -i -e s/a/b/ notes.txt"
  // it starts at 0.
  for (size_t k = script_given ? 0 : 1; k < r.operands.size(); ++k) {
    if (MaybeReason h = WriteTargetHazard(c.scope, Operand(r, args, k), "sed -i")) return h;
  }
  return std::nullopt;
}

bool IsRemote(std::string_view w) {
  if (w.starts_with("rsync://")) return true;
  size_t colon = w.find(':');
  size_t slash = w.find('/');
  return colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
}

MaybeReason RsyncJudge(const Ctx& c, const OptRead& r, Args args) {
  // With a single operand rsync lists it instead of copying, so there is no destination to judge.
  if (r.operands.size() < 2) return std::nullopt;
  std::string_view dest = Operand(r, args, r.operands.size() - 1);
  bool deletes = std::any_of(r.options.begin(), r.options.end(), [](const OptHit& h) {
    return h.spec->name.starts_with("--delete") || h.spec->name == "--del";
  });
  if (IsRemote(WordText(dest))) {
    // Sending files to a host written out in the command is accepted. Deleting there is not, since
    // the work directory is no limit on another host, and neither is a destination whose final
    // text is not known. A local destination goes to WriteDirHazard, which keeps deletions below
    // the work directory as well.
    if (deletes || WordIsProduced(dest)) {
      return "rsync --delete removes files on another host, outside the work directory";
    }
    return std::nullopt;
  }
  return WriteDirHazard(c.scope, dest, "rsync");
}

MaybeReason ScpJudge(const Ctx& c, const OptRead& r, Args args) {
  if (r.operands.size() < 2) return std::nullopt;
  std::string_view dest = Operand(r, args, r.operands.size() - 1);
  // A remote destination passes only when it is written out. A dynamic word goes on to
  // WriteDirHazard even if its text looks remote, and is refused there because no path can be
  // resolved for it.
  if (IsRemote(WordText(dest)) && !WordIsProduced(dest)) return std::nullopt;
  return WriteDirHazard(c.scope, dest, "scp");
}

MaybeReason CurlJudge(const Ctx& c, const OptRead& r, Args) {
  // These options make curl name the file after the URL or a response header, so the name is not
  // among the words and the current directory is judged in its place. With --output-dir the file
  // goes to the directory named there.
  bool remote_name =
      HasOption(r, {"-O", "--remote-name", "--remote-name-all", "-J", "--remote-header-name"});
  if (remote_name && !HasOption(r, {"--output-dir"})) return CwdWriteHazard(c.scope, c.prog);
  return std::nullopt;
}

MaybeReason WgetJudge(const Ctx& c, const OptRead& r, Args) {
  // wget saves into the current directory unless told otherwise. The options listed either name
  // another place or, for --spider, save nothing, so the current directory is judged when none of
  // them is given.
  if (HasOption(r, {"-O", "--output-document", "-P", "--directory-prefix", "--spider"})) {
    return std::nullopt;
  }
  return CwdWriteHazard(c.scope, c.prog);
}

MaybeReason AwkJudge(const Ctx&, const OptRead&, Args) { return std::nullopt; }

// Differs from StrictTargets in one point: an operand may be the work directory itself, as in
// "mkdir -p .".
MaybeReason DirTargets(const Ctx& c, const OptRead& r, Args args) {
  for (size_t i : r.operands) {
    if (MaybeReason h = WriteDirHazard(c.scope, args[i], c.prog)) return h;
  }
  return std::nullopt;
}

MaybeReason ChmodJudge(const Ctx& c, const OptRead& r, Args args) {
  // A mode such as -x reads as options; then every operand is a file.
  bool mode_given = HasOption(r, {"-r", "-w", "-x", "-X", "-s", "-t", "--reference"});
  // In "chmod 644 a b" the first operand is the mode, so judging starts at 1. In "chmod -x a", or
  // with --reference, the mode is no operand and judging starts at 0.
  for (size_t k = mode_given ? 0 : 1; k < r.operands.size(); ++k) {
    if (MaybeReason h = WriteTargetHazard(c.scope, Operand(r, args, k), c.prog)) return h;
  }
  return std::nullopt;
}

MaybeReason UniqJudge(const Ctx& c, const OptRead& r, Args args) {
  // uniq takes an input and then an output file, so only the second operand is written.
  if (r.operands.size() >= 2) return WriteTargetHazard(c.scope, Operand(r, args, 1), c.prog);
  return std::nullopt;
}

// A compressor replaces each file it is given, unless it writes to
// standard output or only reads.
MaybeReason CompressJudge(const Ctx& c, const OptRead& r, Args args) {
  if (HasOption(r, {"-c", "--stdout", "--to-stdout", "-t", "--test", "-l", "--list"}))
    return std::nullopt;
  return StrictTargets(c, r, args);
}

// The programs judged on their options alone: their grammar (option_grammars.h)
// reads the words, and the judge the operands.
const Table kTables[] = {
    {{"python", "python3"}, PythonJudge},
    {{"perl"}, ScriptOperand},
    {{"node", "nodejs"}, ScriptOperand},
    {{"Rscript"}, ScriptOperand},
    {{"R"}, NoOperands},
    {{"make", "gmake"}, MakeJudge},
    {{"rm"}, StrictTargets},
    {{"cp"}, CopyJudge},
    {{"mv"}, MoveJudge},
    {{"ln"}, CopyJudge},
    {{"install"}, InstallJudge},
    {{"tee"}, StrictTargets},
    {{"truncate"}, StrictTargets},
    {{"shred"}, StrictTargets},
    {{"dd"}, DdJudge},
    {{"mkdir"}, DirTargets},
    {{"touch"}, StrictTargets},
    {{"chmod"}, ChmodJudge},
    {{"sort"}, AnyOperands},
    {{"uniq"}, UniqJudge},
    {{"gzip", "gunzip", "pigz", "bzip2", "bunzip2", "xz", "unxz", "zstd", "unzstd", "lz4"},
     CompressJudge},
    {{"sed"}, SedJudge},
    {{"awk", "gawk", "mawk", "nawk"}, AwkJudge},
    {{"xargs"}, AnyOperands},
    {{"env"}, AnyOperands},
    {{"rsync"}, RsyncJudge},
    {{"scp"}, ScpJudge},
    {{"curl"}, CurlJudge},
    {{"wget"}, WgetJudge},
};

// tar, find, unzip, zip, ssh, git and the package tools read their words
// by hand: old-style letters, expressions, subcommands.
// The grammar of a program whose words are read here by hand; every such
// program has one.
const OptionGrammar& GrammarOf(std::string_view base) {
  // A missing grammar stops the process instead of letting a program go unjudged. FindProgram
  // calls this for each name in kTables while it builds its index, so a row added there without a
  // grammar shows at the first lookup of any program.
  const OptionGrammar* g = FindGrammar(base);
  if (!g) std::abort();
  return *g;
}

// Brings tar's old-style words into ordinary options, reads them with the table, then judges the
// places written. Whether -f is written depends on the other options, so that is decided here
// after the read and not by the option's kind.
MaybeReason TarHazard(const Ctx& c, Args args_in) {
  const OptionGrammar& g = GrammarOf("tar");
  std::span<const OptSpec> specs = g.specs;
  // Old style: the first word's letters, each value-taking letter taking
  // the next word in order.
  std::vector<std::string> args(args_in.begin(), args_in.end());
  if (!args.empty() && !WordText(args[0]).starts_with('-') && !WordIsProduced(args[0])) {
    std::string letters(WordText(args[0]));
    std::vector<std::string> out;
    size_t next = 1;
    // "xzf a.tgz dir" becomes -x -z -f a.tgz dir: each letter turns into an option and f takes the
    // next unused word, moving next from 1 to 2. Values are handed out in the order of the
    // letters. A letter the table does not have is still written out as an option, so that the
    // read below refuses it.
    for (char l : letters) {
      out.push_back(std::string("-") + l);
      // The array has no terminating zero, so the view over it is made with its length of 2.
      const char name[2] = {'-', l};
      const OptSpec* spec = FindOption(specs, std::string_view(name, 2));
      if (spec && spec->arg == OptArg::kRequired && next < args.size()) {
        out.push_back(args[next++]);
      }
    }
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    args = std::move(out);
  }
  // The option values in r are views into the local vector args. It must not change after this
  // read.
  OptRead r;
  if (MaybeReason h = ReadChecked(c, args, specs, OptMode::kPermute, r)) return h;
  bool extract = HasOption(r, {"-x", "--extract", "--get"});
  bool writes_archive = HasOption(r, {"-c", "--create", "-r", "--append", "-u", "--update", "-A",
                                      "--catenate", "--concatenate", "--delete"});
  // Extraction writes into the current directory unless it goes to standard output or -C names
  // another place, so only the plain case needs the check.
  if (extract && !HasOption(r, {"-O", "--to-stdout"}) && !HasOption(r, {"-C", "--directory"})) {
    if (MaybeReason h = CwdWriteHazard(c.scope, "tar -x")) return h;
  }
  // The same -f is read when listing or extracting, where an archive outside the work directory is
  // acceptable, and written here. "-" is standard output and names no file. Each -f given is
  // judged, not just the last.
  if (writes_archive) {
    for (const OptHit& h : r.options) {
      if ((h.spec->name == "-f" || h.spec->name == "--file") && h.value != "-") {
        if (MaybeReason w = WriteTargetHazard(c.scope, MarkedValue(h), "tar -f")) {
          return w;
        }
      }
    }
  }
  return std::nullopt;
}

// Splits find's words into starting points and expression. For "-L src lib -name x" it returns src
// and lib and sets expr to 3. The views keep their marks for the path check. expr may lie past the
// end when -D stands last without its value, so callers must compare it with args.size() before
// use.
std::vector<std::string_view> FindStarts(Args args, size_t& expr) {
  std::vector<std::string_view> starts;
  size_t i = 0;
  while (i < args.size() && In({"-H", "-L", "-P"}, WordText(args[i]))) ++i;
  while (i < args.size() &&
         (WordText(args[i]).starts_with("-D") || WordText(args[i]).starts_with("-O"))) {
    if (WordText(args[i]) == "-D") ++i;
    ++i;
  }
  for (; i < args.size(); ++i) {
    std::string_view w = WordText(args[i]);
    // The first word that looks like an expression ends the starting points. A lone "-" does not,
    // as it is an ordinary name.
    if ((w.starts_with('-') && w.size() > 1) || w == "(" || w == "!" || w == ")" || w == ",") break;
    starts.push_back(args[i]);
  }
  expr = i;
  return starts;
}

// Walks the expression with an allow list: tests without a value, tests with one, and actions.
// Whether something is removed or run is only noted on the way, because -delete and -exec may
// stand anywhere; the starting points are judged once the whole expression is read.
MaybeReason FindHazard(const Ctx& c, Args args) {
  size_t i = 0;
  std::vector<std::string_view> starts = FindStarts(args, i);
  bool destroys = false;
  for (; i < args.size(); ++i) {
    std::string_view marked = args[i];
    std::string_view w = WordText(marked);
    // A produced word in the place of a test or action might be -delete. The value of a known test
    // is skipped further down without coming here, so -name "$X" is accepted.
    if (WordIsProduced(marked)) return "a find expression word is produced at run time";
    if (In({"-print",
            "-print0",
            "-ls",
            "-prune",
            "-quit",
            "-true",
            "-false",
            "-empty",
            "-readable",
            "-writable",
            "-executable",
            "-nouser",
            "-nogroup",
            "-depth",
            "-xdev",
            "-mount",
            "-follow",
            "-noleaf",
            "-daystart",
            "-o",
            "-or",
            "-a",
            "-and",
            "-not",
            "!",
            "(",
            ")",
            ",",
            "-ignore_readdir_race",
            "-noignore_readdir_race"},
           w)) {
      continue;
    }
    if (w == "-delete") {
      destroys = true;
      continue;
    }
    if (In({"-exec", "-execdir", "-ok", "-okdir"}, w)) {
      destroys = true;  // the command runs on what is found
      // Steps over the command to its closing ";" or "+", so that its words are not taken for
      // tests of find. What the command does is not judged here, only where it is run.
      for (++i; i < args.size() && !In({";", "+"}, WordText(args[i])); ++i) {
      }
      continue;
    }
    // Covers the -newerXY family, whose last two letters vary: -newermt has six characters of
    // "-newer" and two more, 8 in all. Plain -newer is in the list below; both forms take a value.
    bool newer_xy = w.starts_with("-newer") && w.size() == 8;
    if (newer_xy ||
        In({"-name",     "-iname",      "-path",      "-ipath",  "-wholename", "-iwholename",
            "-regex",    "-iregex",     "-lname",     "-ilname", "-type",      "-xtype",
            "-size",     "-mtime",      "-mmin",      "-atime",  "-amin",      "-ctime",
            "-cmin",     "-newer",      "-anewer",    "-cnewer", "-user",      "-group",
            "-uid",      "-gid",        "-perm",      "-links",  "-inum",      "-samefile",
            "-maxdepth", "-mindepth",   "-regextype", "-fstype", "-used",      "-printf",
            "-context",  "-files0-from"},
           w)) {
      if (i + 1 >= args.size()) return "find " + std::string(w) + " is missing its value";
      // Skips the value, which may look like anything, even like an action: in "-name -delete" the
      // second word is a name to match.
      ++i;
      continue;
    }
    return "find " + std::string(w) + " is not known to be harmless";
  }
  if (destroys) {
    // Without a starting point find searches the current directory. Otherwise each starting point
    // must pass; the work directory itself does, so "find . -delete" run there is accepted.
    if (starts.empty()) return CwdWriteHazard(c.scope, "find");
    for (std::string_view s : starts) {
      if (MaybeReason h = WriteDirHazard(c.scope, s, "find -delete or -exec")) return h;
    }
  }
  return std::nullopt;
}

// Reads left to right while keeping three facts: dir, that a -d was given and judged; list_only,
// that a letter was seen which prints or tests instead of extracting; and names, that the words
// now are members to exclude after -x. The answer for the current directory has to wait until all
// words are read.
MaybeReason UnzipHazard(const Ctx& c, Args args) {
  bool dir = false;
  bool list_only = false;
  bool names = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = WordText(args[i]);
    // After -x the words are names of members, so one that may begin with "-" is not taken for an
    // option there.
    if (WordMayBeOption(args[i]) && !names) return "an unzip option is produced at run time";
    if (w == "-d") {
      if (i + 1 >= args.size()) return "unzip -d is missing its value";
      // -d is recognised even in the list after -x and ends that list, so "-x a b -d out" still
      // has its directory judged. The value is passed with its mark, and ++i keeps it from being
      // read again.
      if (MaybeReason h = WriteDirHazard(c.scope, args[++i], "unzip -d")) return h;
      dir = true;
      names = false;
      continue;
    }
    if (w.starts_with("-d") && w.size() > 2) {
      // The joined form -dDIR. The directory is cut out of the word, so the word's mark is put
      // back on it before judging.
      if (MaybeReason h =
              WriteDirHazard(c.scope, Marked(w.substr(2), WordIsProduced(args[i])), "unzip -d"))
        return h;
      dir = true;
      continue;
    }
    if (w == "-x") {
      names = true;
      continue;
    }
    if (w.starts_with('-') && w.size() > 1 && !names) {
      for (char l : w.substr(1)) {
        if (std::string_view("onqltvjaLCufpzZ").find(l) == std::string_view::npos) {
          return "unzip option -" + std::string(1, l) + " is not known to be harmless";
        }
        // With one of these letters unzip lists, tests or prints, so no extraction directory has
        // to be judged.
        if (l == 'l' || l == 't' || l == 'p' || l == 'v' || l == 'Z' || l == 'z') list_only = true;
      }
    }
  }
  if (!dir && !list_only) return CwdWriteHazard(c.scope, "unzip");
  return std::nullopt;
}

// Finds the archive, which is the first word that is neither an option, an option's value nor a
// pattern. In "-r out.zip src -x *.o" that is out.zip at index 1. Only the archive is written; the
// files after it are read. The letter m, which removes the files once they are stored, is not
// among those accepted.
MaybeReason ZipHazard(const Ctx& c, Args args) {
  bool patterns = false;
  std::optional<size_t> archive;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = WordText(args[i]);
    if (w.starts_with('-') && w.size() > 1 && !WordIsProduced(args[i])) {
      // A list of patterns after -x or -i runs until the next option, whatever that option is, so
      // the state is cleared before the option itself is looked at.
      patterns = false;
      if (w == "-x" || w == "-i" || w == "--exclude" || w == "--include") {
        patterns = true;
        continue;
      }
      if (w == "-b" || w == "-n" || w == "-t" || w == "-tt") {
        // These options take the next word as their value. Skipping it keeps it from being
        // mistaken for the archive.
        ++i;
        continue;
      }
      if (w.starts_with("--")) {
        if (!In({"--recurse-paths", "--quiet", "--junk-paths", "--update", "--freshen",
                 "--symlinks", "--verbose", "--no-extra", "--test"},
                w)) {
          return "zip option " + std::string(w) + " is not known to be harmless";
        }
        continue;
      }
      for (char l : w.substr(1)) {
        if (std::string_view("rRqjufyvDXT0123456789lLkz@S").find(l) == std::string_view::npos) {
          return "zip option -" + std::string(1, l) + " is not known to be harmless";
        }
      }
      continue;
    }
    if (patterns) continue;
    // Checked only outside a pattern list. There, a word that may become an option could change
    // what zip does or which word is the archive.
    if (WordMayBeOption(args[i])) return "a zip option is produced at run time";
    if (!archive) archive = i;
  }
  if (archive) return WriteTargetHazard(c.scope, args[*archive], "zip");
  return std::nullopt;
}

// ssh reads options on both sides of the host, so the words are read twice: up to the host, then
// from after it to the start of the remote command. No host means no connection, as with -V, and
// nothing further to judge.
MaybeReason SshHazard(const Ctx& c, Args args) {
  std::span<const OptSpec> specs = GrammarOf("ssh").specs;
  OptRead r;
  if (MaybeReason h = ReadChecked(c, args, specs, OptMode::kPosix, r)) return h;
  if (r.operands.empty()) return std::nullopt;
  size_t host = r.operands[0];
  if (WordIsProduced(args[host])) return "ssh's host is produced at run time";
  if (r.dashdash && r.dashdash_at < host) return std::nullopt;
  // Options again after the host, up to the first word of the command,
  // which the remote command's review judges.
  Args rest = args.subspan(host + 1);
  size_t n = 0;
  // Counts the option words after the host. For "host -p 22 ls" the option takes a value, so n
  // becomes 2 and "ls" ends the run. A joined -p22 has more than two characters and counts as one
  // word. If a value is missing at the end, n exceeds rest.size(); the clamp below then leaves the
  // option bare and ReadChecked reports it.
  while (n < rest.size() && !WordIsProduced(rest[n]) && rest[n].starts_with('-') &&
         rest[n] != "--") {
    const OptSpec* s = rest[n].size() == 2 ? FindOption(specs, rest[n]) : nullptr;
    n += s && s->arg == OptArg::kRequired ? 2 : 1;
  }
  OptRead after;
  if (MaybeReason h = ReadChecked(c, rest.subspan(0, std::min(n, rest.size())), specs,
                                  OptMode::kPosix, after)) {
    return h;
  }
  return std::nullopt;
}

// Subcommand programs: the options before the subcommand, the subcommand,
// and the options of that subcommand.
struct SubTable {
  std::initializer_list<std::string_view> subs;
  bool writes;
};

// The option of git config an option word names: git reads its long
// options cut to any unique prefix (--glob is --global), and a short one
// by its letter.
std::string_view GitConfigOption(std::string_view name) {
  // A short option may have its value joined, so only its first two characters are looked up: -f/x
  // is read as -f. A name that resolves to no spec, or to several, is handed back unchanged.
  const std::string_view spelt = name.starts_with("--") ? name : name.substr(0, 2);
  const OptSpec* s = FindOption(GrammarOf("git config").specs, spelt);
  return s ? s->name : name;
}

// Reads git's own options up to the subcommand, sorts the subcommand into reading or writing, then
// goes through its words by hand, collecting the positional ones with their marks. Rules for
// single subcommands follow, and last the check that a writing one runs inside the work directory.
MaybeReason GitHazard(const Ctx& c, Args args) {
  std::span<const OptSpec> global = GrammarOf("git").specs;
  OptRead r;
  if (MaybeReason h = ReadChecked(c, args, global, OptMode::kPosix, r)) return h;
  if (r.operands.empty()) return std::nullopt;
  size_t at = r.operands[0];
  if (WordIsProduced(args[at])) return "the git subcommand is produced at run time";
  std::string_view sub = WordText(args[at]);
  static const std::initializer_list<std::string_view> kRead = {
      "status",     "log",       "diff",         "show",          "blame",     "grep",
      "rev-parse",  "ls-files",  "ls-tree",      "cat-file",      "describe",  "shortlog",
      "reflog",     "help",      "version",      "count-objects", "show-ref",  "for-each-ref",
      "name-rev",   "rev-list",  "merge-base",   "whatchanged",   "diff-tree", "diff-files",
      "diff-index", "ls-remote", "check-ignore", "check-attr",    "fsck",      "show-branch",
      "cherry",     "range-diff"};
  static const std::initializer_list<std::string_view> kWrite = {
      "add",    "commit",    "checkout", "switch", "restore",      "reset",    "rm",
      "mv",     "stash",     "merge",    "rebase", "cherry-pick",  "revert",   "pull",
      "fetch",  "push",      "clone",    "init",   "tag",          "branch",   "clean",
      "remote", "submodule", "apply",    "am",     "format-patch", "archive",  "gc",
      "prune",  "worktree",  "bisect",   "config", "notes",        "mergetool"};
  // A subcommand in neither list is refused. That includes aliases, whose meaning lies in the
  // configuration and cannot be told from the words.
  bool writes = In(kWrite, sub);
  if (!writes && !In(kRead, sub)) return "git " + std::string(sub) + " is not known to be harmless";
  if (sub == "mergetool") return "git mergetool runs a merge program of its configuration";
  Args rest = args.subspan(at + 1);
  std::vector<std::string_view> positional;
  bool data = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string_view w = WordText(rest[i]);
    // After "--" words are paths even if they begin with "-", so they are collected without any
    // option check.
    if (data) {
      positional.push_back(rest[i]);
      continue;
    }
    if (w == "--" && !WordIsProduced(rest[i])) {
      data = true;
      continue;
    }
    // The value of an option that takes text (a message, a date, a
    // format) may be produced at run time; it is no option.
    bool text_value = i > 0 && In({"-m", "--message", "-F", "--file", "-b", "-B", "--author",
                                   "--date", "--format", "--pretty", "--grep", "--since", "--until",
                                   "--before", "--after", "-n", "--max-count"},
                                  WordText(rest[i - 1]));
    // Only the word directly before decides. Such a value is neither tested as an option nor
    // counted as positional, so a produced message does not shift the positions the rules below
    // rely on.
    if (text_value && WordIsProduced(rest[i])) continue;
    if (WordMayBeOption(rest[i])) return "a git option is produced at run time";
    if (!w.starts_with('-') || w == "-") {
      positional.push_back(rest[i]);
      continue;
    }
    std::string_view name = w.substr(0, w.find('='));
    // git reads long options cut to any unique prefix: --exe is --exec.
    if (name.starts_with("--") && name.size() >= 4) {
      for (std::string_view full :
           {"--exec", "--upload-pack", "--receive-pack", "--extcmd", "--to-cmd", "--cc-cmd",
            "--header-cmd", "--template", "--open-files-in-pager", "--config", "--exec-path",
            "--separate-git-dir", "--reference"}) {
        // For clone and init --template names a directory that is copied into the new repository,
        // hooks included. For other subcommands the same name has a different meaning and is
        // passed over.
        if (full == "--template" && sub != "clone" && sub != "init") continue;
        // The typed name is tested as a prefix of the full one: --uploa is a prefix of
        // --upload-pack and is refused. This does not ask whether the prefix is unique, so a short
        // prefix shared with another option is refused too.
        if (full.starts_with(name)) {
          return "git " + std::string(sub) + " " + std::string(name) + " (" + std::string(full) +
                 ") runs a command or reads a place of its choosing";
        }
      }
    }
    if (In({"-i", "--interactive", "--edit-todo"}, name) && (sub == "rebase" || sub == "add")) {
      return "git " + std::string(sub) + " " + std::string(name) +
             " runs an editor of its choosing";
    }
    if (name == "--output" || (name == "-o" && In({"archive", "format-patch"}, sub))) {
      // The value follows "=" or is the next word, which ++i consumes so that it does not become
      // positional. If it is missing the value is empty, and the path checks refuse empty text.
      // format-patch takes a directory here, archive a file, hence the two checks.
      std::string value = w.find('=') != std::string_view::npos
                              ? std::string(w.substr(w.find('=') + 1))
                              : (i + 1 < rest.size() ? std::string(rest[++i]) : std::string());
      if (MaybeReason h =
              (sub == "format-patch" ? WriteDirHazard(c.scope, value, "git -o")
                                     : WriteTargetHazard(c.scope, value, "git --output"))) {
        return h;
      }
    }
    if (sub == "config" &&
        In({"--global", "--system", "--file", "-f", "--blob"}, GitConfigOption(name))) {
      return "git config " + std::string(name) + " reaches a configuration outside the repository";
    }
  }
  if (sub == "config") {
    bool reads = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
      std::string_view w = WordText(a);
      return In({"--get", "--get-all", "--get-regexp", "--list", "-l", "--get-color",
                 "--get-colorbool", "get", "list", "--show-origin"},
                w.starts_with('-') ? GitConfigOption(w.substr(0, w.find('='))) : w);
    });
    // Leaves key and value after dropping the word "set" of the newer spelling, so "config set
    // user.name X" and "config user.name X" are judged alike. With fewer than two words left the
    // command does not set a value this way. The two are joined as key=value to fit
    // GitSettingAllowed, which looks at the key.
    std::vector<std::string_view> kv;
    for (std::string_view p : positional) {
      if (!In({"set"}, WordText(p))) kv.push_back(p);
    }
    if (!reads && kv.size() >= 2) {
      std::string setting = std::string(WordText(kv[0])) + "=" + std::string(WordText(kv[1]));
      if (!GitSettingAllowed(setting)) {
        return "git config " + std::string(WordText(kv[0])) +
               " is not a git setting known to be harmless";
      }
    }
  }
  // Other forms make, move or remove working trees at places of their own, so "list" must be the
  // first positional word; a bare "git worktree" is refused as well.
  if (sub == "worktree" && !(positional.size() >= 1 && WordText(positional[0]) == "list")) {
    return "git worktree other than list writes outside the work directory";
  }
  // Subcommands outside this list, such as foreach, which runs a command in each submodule, are
  // refused. A bare "git submodule" only shows the state and passes.
  if (sub == "submodule" && !positional.empty() &&
      !In({"status", "init", "update", "sync", "summary"}, WordText(positional[0]))) {
    return "git submodule " + std::string(WordText(positional[0])) + " is not known to be harmless";
  }
  // clone names a directory only as its second positional word, after the source; for init any
  // positional word is the directory. Without one both work from the current directory, which the
  // next check covers.
  if ((sub == "clone" && positional.size() >= 2) || (sub == "init" && !positional.empty())) {
    if (MaybeReason h = WriteDirHazard(c.scope, positional.back(), "git " + std::string(sub)))
      return h;
  }
  // Applies to the writing subcommands alone. When -C, --work-tree or --git-dir is given, the
  // current directory is no longer what tells where git writes.
  if (writes && !HasOption(r, {"-C", "--work-tree", "--git-dir"})) {
    if (MaybeReason h = CwdWriteHazard(c.scope, "git " + std::string(sub))) return h;
  }
  return std::nullopt;
}

struct SubProgram {
  std::string_view name;
  std::string_view global;  // options before the subcommand
  std::initializer_list<std::string_view> subs;
  std::string_view sub_options;  // options of the subcommands
  OptMode mode;
  std::initializer_list<std::string_view> dir_operand_subs =
      {};  // the first operand is a directory made
};

// Entries are identified by their address: FindProgram keeps pointers to them and SubProgramHazard
// uses those as keys for the parsed options. A copy of an entry would not be found there, so pass
// references into this array.
const SubProgram kSubPrograms[] = {
    {"cargo",
     "-V --version -q --quiet -v --verbose --color: --offline --locked --frozen -h --help --list",
     {"build",  "b",   "check",  "c",      "test",    "t",        "bench", "run",
      "r",      "doc", "clippy", "fmt",    "tree",    "metadata", "clean", "fetch",
      "update", "new", "init",   "search", "version", "help"},
     "-j: --jobs: -r --release --profile: -p: --package: --bin: --bins --example: --examples "
     "--lib --tests --test: --benches --bench: --all-targets --workspace --all --exclude: -F: "
     "--features: --all-features --no-default-features --target: --target-dir:@d "
     "--manifest-path: -q --quiet -v --verbose --color: --offline --locked --frozen "
     "--message-format: --no-run --no-fail-fast --doc --keep-going --check --depth: --edges: "
     "-i: --invert: --format-version: --no-deps --name: --vcs: --edition: -h --help --limit: "
     "--dry-run --aggressive --precise: --recursive -e --duplicates --prefix: --no-dedupe",
     OptMode::kPermute,
     {"new", "init"}},
    {"go",
     "-h --help",
     {"build", "test", "run", "vet", "fmt", "list", "version", "env", "doc", "help", "mod"},
     "-v -race -o:@w -count: -run: -skip: -bench: -benchmem -benchtime: -timeout: -tags: -mod: "
     "-modfile: -trimpath -x -n -p: -short -failfast -json -cover -covermode: -coverpkg: "
     "-coverprofile:@w -cpu: -parallel: -vet: -buildvcs: -a -work -C:@d -e -f: -m -u -deps "
     "-test -find -export -compiled -l -d -s -args! -all -cmd -src -short -shuffle: -fullpath",
     OptMode::kWhole},
    {"npm",
     "-v --version -h --help -s --silent -q --quiet -d --loglevel:",
     {"install", "i",     "ci",     "test",     "t",     "run",  "run-script", "start", "ls",
      "list",    "view",  "info",   "outdated", "audit", "help", "uninstall",  "un",    "remove",
      "rm",      "prune", "dedupe", "explain",  "why",   "pack", "version"},
     "--save -S --save-dev -D --save-optional -O --save-exact -E --no-save --save-prod -P "
     "--production --omit: --include: --ignore-scripts --no-audit --no-fund --silent -s --quiet "
     "-q --verbose --legacy-peer-deps --strict-peer-deps --no-package-lock --package-lock-only "
     "--prefer-offline --prefer-online --offline --json --parseable -p --depth: --all -a "
     "--long -l --workspaces --workspace: -w: --if-present --dry-run --loglevel: --audit-level: "
     "--omit-lockfile-registry-resolved --no-git-tag-version",
     OptMode::kPermute},
    {"yarn",
     "-v --version -h --help -s --silent --cwd:@d",
     {"install", "add", "remove", "run", "test", "build", "start", "lint", "list", "info", "why",
      "outdated", "help"},
     "-D --dev -P --peer -O --optional -E --exact --frozen-lockfile --immutable --prod "
     "--production --silent -s --json --ignore-scripts --non-interactive --offline "
     "--prefer-offline --verbose --pattern: --depth:",
     OptMode::kPermute},
    {"pnpm",
     "-v --version -h --help -s --silent",
     {"install", "i", "add", "remove", "rm", "run", "test", "t", "build", "start", "ls", "list",
      "why", "update", "up", "outdated", "audit", "help"},
     "-D --save-dev -P --save-prod -O --save-optional -E --save-exact --frozen-lockfile --prod "
     "--production --silent -s --json --ignore-scripts --offline --prefer-offline -r "
     "--recursive --depth: --filter: --if-present -w --workspace-root --long",
     OptMode::kPermute},
    {"pip",
     "-q --quiet -v --verbose --isolated --no-cache-dir --disable-pip-version-check "
     "--no-color -V --version -h --help --no-input",
     {"install", "list", "show", "freeze", "check", "help", "download", "uninstall", "hash",
      "wheel", "index", "inspect"},
     "-r: --requirement: -c: --constraint: -e: --editable: -U --upgrade --upgrade-strategy: "
     "--user --no-deps --force-reinstall --no-cache-dir -q --quiet -v --verbose --index-url: "
     "-i: --extra-index-url: --no-index --find-links: -f: --pre --no-build-isolation "
     "--only-binary: --no-binary: --prefer-binary --require-hashes --dry-run --report:@w "
     "--progress-bar: --disable-pip-version-check -t:@d --target:@d -o --outdated -u "
     "--uptodate --format: --not-required --files --all --local -l -d:@d --dest:@d "
     "-w:@d --wheel-dir:@d --platform: --python-version: --implementation: --abi: -y --yes "
     "--exclude-editable --no-color --timeout: --retries: --quiet --ignore-installed -I "
     "--no-warn-script-location --root-user-action:",
     OptMode::kPermute},
};

MaybeReason SubProgramHazard(const Ctx& c, const SubProgram& p, Args args) {
  // The option strings of all programs are parsed once, at the first call, and shared afterwards.
  // The result is const, so later calls only read it.
  static const std::map<const SubProgram*, std::pair<std::vector<OptSpec>, std::vector<OptSpec>>>
      cache = [] {
        std::map<const SubProgram*, std::pair<std::vector<OptSpec>, std::vector<OptSpec>>> m;
        for (const SubProgram& q : kSubPrograms)
          m[&q] = {ParseSpecs(q.global), ParseSpecs(q.sub_options)};
        return m;
      }();
  const std::vector<OptSpec>& global = cache.at(&p).first;
  const std::vector<OptSpec>& sub_specs = cache.at(&p).second;
  // The options before the subcommand end at it.
  size_t first = 0;
  // Finds the subcommand by stepping over the options before it. In "npm --loglevel silent install
  // x" the option takes a value and has no "=", so first moves by 2 and stops at install. The cut
  // is needed because several tables use kPermute, which would go on reading the subcommand's
  // options with the global table.
  while (first < args.size() && WordText(args[first]).starts_with('-') &&
         !WordIsProduced(args[first])) {
    const OptSpec* s = FindOption(global, WordText(args[first]));
    first += s && s->arg == OptArg::kRequired &&
                     WordText(args[first]).find('=') == std::string_view::npos
                 ? 2
                 : 1;
  }
  // An option missing its value at the end moves first one past the words. The clamp keeps the
  // span valid and leaves it to ReadChecked to report the missing value.
  first = std::min(first, args.size());
  OptRead r;
  if (MaybeReason h = ReadChecked(c, args.subspan(0, first), global, p.mode, r)) return h;
  // The read saw only the words before the subcommand. The subcommand is entered as the one
  // operand, by its index in args, and without one, as in "npm --version", there is nothing more
  // to judge.
  r.operands.clear();
  if (first < args.size()) r.operands.push_back(first);
  if (r.operands.empty()) return std::nullopt;
  size_t at = r.operands[0];
  if (WordIsProduced(args[at]))
    return std::string(p.name) + "'s subcommand is produced at run time";
  std::string_view sub = WordText(args[at]);
  if (!In(p.subs, sub))
    return std::string(p.name) + " " + std::string(sub) + " is not known to be harmless";
  Args rest = args.subspan(at + 1);
  // "go mod" has a second level of subcommands. It is checked and cut off here, so that the option
  // read below starts at the words after it. Bare "go mod" is refused.
  if (p.name == "go" && sub == "mod") {
    if (rest.empty() ||
        !In({"download", "tidy", "verify", "graph", "why", "init"}, WordText(rest[0]))) {
      return "go mod " + (rest.empty() ? std::string() : std::string(WordText(rest[0]))) +
             " is not known to be harmless";
    }
    rest = rest.subspan(1);
  }
  if (p.name == "go" && sub == "env") {
    for (const std::string& a : rest) {
      // Both change settings that later go commands read: -w stores a value and -u removes a
      // stored one. Without them go env only prints.
      if (In({"-w", "-u"}, WordText(a))) return "go env -w changes go's configuration";
    }
  }
  OptMode mode = p.mode;
  if (p.name == "go" && sub == "run") mode = OptMode::kWhole;
  // Options after "--" (and after go run's package) belong to the program
  // run, as data.
  OptRead sr;
  // Checks options and their values only. Operands such as package or script names are not judged,
  // apart from the directory operand below.
  if (MaybeReason h = ReadChecked(c, rest, sub_specs, mode, sr)) return h;
  if (p.name == "go" && sub == "run") {
    // go run's own flags come before the package; the kWhole read went on
    // past it, which only adds checks.
  }
  // For these subcommands the first operand is a directory to be made or filled: in "cargo new
  // app" that is app, judged relative to the current directory.
  if (In(p.dir_operand_subs, sub) && !sr.operands.empty()) {
    if (MaybeReason h = WriteDirHazard(c.scope, rest[sr.operands[0]],
                                       std::string(p.name) + " " + std::string(sub))) {
      return h;
    }
  }
  return std::nullopt;
}

// What judges a program's words: a reader of its own, a table of
// subcommands, or a table of options.
struct ProgramEntry {
  // Of own, sub and table at least one is set in each entry of the index, because entries arise
  // only from the three sources FindProgram goes through. ProgramOptions relies on this when it
  // uses table after finding the other two null; grammar is set together with table.
  MaybeReason (*own)(const Ctx&, Args) = nullptr;
  const SubProgram* sub = nullptr;
  const Table* table = nullptr;
  const OptionGrammar* grammar = nullptr;  // of the table
};

// Every command of a text asks, most for a program with no entry: one
// lookup of the name answers.
const ProgramEntry* FindProgram(std::string_view base) {
  struct Index {
    std::vector<ProgramEntry> entries;
    shellcmd::NameIndex names;  // numbered as entries
  };
  static const Index index = [] {
    // The map gathers the three sources under unique names. It is then walked once, pushing name
    // and entry in the same step, so that the number NameIndex gives for a name is the position of
    // its entry. Anything that reorders one vector must reorder the other.
    std::map<std::string_view, ProgramEntry> m;
    for (const Table& t : kTables) {
      for (std::string_view n : t.names) {
        ProgramEntry& e = m[n];
        e.table = &t;
        e.grammar = &GrammarOf(n);
      }
    }
    for (const SubProgram& p : kSubPrograms) m[p.name].sub = &p;
    // Copies the finished entry, so this has to come after the loop over kSubPrograms. Messages
    // about a pip3 subcommand say "pip", since they use the name in the shared table.
    m["pip3"] = m["pip"];
    const std::pair<std::string_view, MaybeReason (*)(const Ctx&, Args)> own[] = {
        {"ssh", SshHazard},     {"tar", TarHazard}, {"find", FindHazard},
        {"unzip", UnzipHazard}, {"zip", ZipHazard}, {"git", GitHazard},
    };
    for (const auto& [name, judge] : own) m[name].own = judge;
    Index out;
    std::vector<std::string> names;
    for (auto& [name, entry] : m) {
      names.emplace_back(name);
      out.entries.push_back(std::move(entry));
    }
    out.names = shellcmd::NameIndex(std::move(names));
    return out;
  }();
  size_t i = index.names.Find(base);
  return i == shellcmd::NameIndex::npos ? nullptr : &index.entries[i];
}

MaybeReason ProgramOptions(std::string_view base, Args args, const PathScope& scope) {
  const ProgramEntry* e = FindProgram(base);
  // No entry means no opinion, which looks the same to the caller as words that were judged and
  // accepted. HasProgramTable tells the two apart.
  if (!e) return std::nullopt;
  Ctx c{base, scope};
  if (e->own) return e->own(c, args);
  if (e->sub) return SubProgramHazard(c, *e->sub, args);
  OptRead r;
  if (MaybeReason h = ReadChecked(c, args, e->grammar->specs, e->grammar->mode, r)) return h;
  return e->table->judge(c, r, args);
}

// ---------------------------------------------------------------------------
// Paths

// Whether filepath::Clean gives an absolute path back as it is: no empty,
// "." or ".." element and no slash at the end but the root's.
bool IsCleanAbsolute(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  // at stands on a slash at each turn and the element runs to the next one. For "/a/../b" the
  // elements are "a" and then "..", which ends the walk; "//" gives an empty element.
  for (size_t at = 0; at < p.size();) {
    size_t next = p.find('/', at + 1);
    if (next == std::string_view::npos) next = p.size();
    std::string_view element = p.substr(at + 1, next - at - 1);
    if (element.empty() || element == "." || element == "..") return false;
    at = next;
  }
  return true;
}

// filepath::Clean, without the copy it makes of a path that is clean
// already, as most paths of commands are.
std::string CleanPath(std::string path) {
  if (IsCleanAbsolute(path)) return path;
  return filepath::Clean(path);
}

bool Under(std::string_view path, std::string_view dir) {
  // Strict: a directory is not under itself, except that everything counts as under "/". The slash
  // after the prefix is required, so /work2/x is not under /work. Both paths must be clean,
  // because the comparison is of text.
  if (dir == "/") return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Whether a base name matches a protected pattern as fnmatch matches it.
// The usual patterns are "*" and a literal suffix (*.pem), which is only a
// comparison of the name's end.
bool BaseMatchesGlob(const std::string& glob, std::string_view base) {
  if (glob.starts_with('*')) {
    // The shortcut agrees with fnmatch because its flags are 0, with which "*" also matches a
    // leading dot and the empty text: *.pem matches key.pem and .pem either way. A suffix with a
    // wildcard or backslash, such as .p?m, needs the real matcher.
    std::string_view suffix = std::string_view(glob).substr(1);
    if (suffix.find_first_of("*?[\\") == std::string_view::npos) return base.ends_with(suffix);
  }
  return fnmatch(glob.c_str(), std::string(base).c_str(), 0) == 0;
}

// p must be a clean absolute path, as ResolvePath gives it. The lists are tried one after the
// other and the first match refuses; they differ in where an entry is anchored: at the root, at
// the home, at any directory of the path, or at the base name alone.
MaybeReason ProtectedHazard(const PathScope& s, const std::string& p, std::string_view program) {
  auto refuse = [&] {
    return std::string(program) + " writes " + p +
           ", a protected path or one of this program's controls";
  };
  const GuardLists& g = *s.guard;
  for (const std::string& a : g.absolute) {
    if (p == a || Under(p, a)) return MaybeReason(refuse());
  }
  // Below a directory of top-level controls: an entry of its own top level
  // (a file there, or the directory itself) is a control.
  auto top_level_control = [&](std::string_view dir, bool data_dir) {
    // With dir /ws, the paths /ws and /ws/settings are controls and /ws/project/settings is not.
    // For a data directory the first element below it is also asked about, so deeper paths under a
    // control entry are refused as well.
    if (p == dir) return true;
    if (!Under(p, dir)) return false;
    std::string_view rest = std::string_view(p).substr(dir.size() + 1);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    return data_dir && sandbox::IsDataDirControlEntry(rest.substr(0, slash));
  };
  for (const std::string& t : g.top_level) {
    if (top_level_control(t, false)) return MaybeReason(refuse());
  }
  if (Under(p, s.home)) {
    std::string_view rest = std::string_view(p).substr(s.home.size() + 1);
    for (const std::string& h : g.home_rel) {
      // An entry covers itself and what lies below it. The slash is demanded so that .ssh covers
      // .ssh/config but not .sshx.
      if (rest == h || (rest.starts_with(h) && rest.size() > h.size() && rest[h.size()] == '/')) {
        return MaybeReason(refuse());
      }
    }
    for (const std::string& d : g.data_dirs_home_rel) {
      if (top_level_control(s.home + "/" + d, true)) return MaybeReason(refuse());
    }
  }
  // Every tail begins with "/": it can only stand at one of the path's
  // slashes, of which there are few.
  if (!g.rel_tails.empty()) {
    // The tail /.git/hooks matches /w/sub/.git/hooks/pre-commit at the slash after sub, and does
    // not match /w/.git/hooks2, where the next character is no slash. A relative protected path is
    // so protected at any depth.
    for (size_t at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) {
      std::string_view from = std::string_view(p).substr(at);
      for (const std::string& t : g.rel_tails) {
        if (from.starts_with(t) && (from.size() == t.size() || from[t.size()] == '/')) {
          return MaybeReason(refuse());
        }
      }
    }
  }
  if (!g.globs.empty()) {
    std::string_view b = shellcmd::PathBaseView(p);
    for (const std::string& glob : g.globs) {
      if (BaseMatchesGlob(glob, b)) return MaybeReason(refuse());
    }
  }
  return std::nullopt;
}

// The literal text after the last wildcard or brace of a pattern: every
// name the pattern matches ends with it.
std::string_view LiteralTail(std::string_view pattern) {
  // "*.pem" gives ".pem", "id_*" gives empty text, and a pattern without wildcards gives itself.
  size_t last = pattern.find_last_of("*?]}");
  return last == std::string_view::npos ? pattern : pattern.substr(last + 1);
}

// For a pattern path (p cleaned, with its wildcards): whether it may match
// a protected path or control below the literal directory it begins with.
// Wildcards match no name that begins with "." (dot names are never
// matched by * ? [ ], and PatternKeepsItsPlace refused elements that begin
// with "."), so an entry is reachable when the element of it below that
// directory does not begin with ".".
MaybeReason PatternProtectedHazard(const PathScope& s, const std::string& p,
                                   std::string_view program) {
  size_t wild = p.find_first_of("*?[{");
  if (wild == std::string::npos) return std::nullopt;
  size_t slash = p.rfind('/', wild);
  std::string dir = slash == 0 ? std::string("/") : p.substr(0, slash);
  auto refuse = [&] {
    return MaybeReason(std::string(program) + " writes " + p +
                       ", a pattern that may match a protected path or one of this program's "
                       "controls");
  };
  auto reachable = [&](std::string_view entry) {
    if (!Under(entry, dir)) return false;
    std::string_view rest = entry.substr(dir == "/" ? 1 : dir.size() + 1);
    return !rest.starts_with('.');
  };
  const GuardLists& g = *s.guard;
  for (const std::string& a : g.absolute) {
    if (reachable(a)) return refuse();
  }
  for (const std::string& t : g.top_level) {
    if (reachable(t)) return refuse();
  }
  for (const std::string& h : g.home_rel) {
    if (reachable(s.home + "/" + h)) return refuse();
  }
  for (const std::string& t : g.rel_tails) {
    // A tail may stand in any directory, so no literal directory rules it out. Only a leading dot
    // does, since wildcards do not match it. The first character skipped is the slash
    // MakeGuardLists put there.
    if (!std::string_view(t).substr(1).starts_with('.')) return refuse();
  }
  std::string_view last = shellcmd::PathBaseView(p);
  // Two patterns may share a name only if one literal ending is the ending of the other. *.c and
  // *.pem cannot, x*m and *.pem can. A bare "*" has an empty ending, which fits any, so it is
  // refused as soon as one glob is protected. A last element without wildcards is left to
  // ProtectedHazard, which compares the name itself.
  if (last.find_first_of("*?[{") != std::string_view::npos) {
    std::string_view tail = LiteralTail(last);
    for (const std::string& glob : g.globs) {
      std::string_view gt = LiteralTail(glob);
      if (tail.ends_with(gt) || gt.ends_with(tail)) return refuse();
    }
  }
  return std::nullopt;
}

// Devices that store nothing. The path checks ask before resolving and again with the cleaned
// path, so that a spelling like /dev//null is recognised too.
bool IsSink(std::string_view p) {
  return In({"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/fd/1", "/dev/fd/2", "/dev/tty"}, p);
}

}  // namespace

// Sorts each path by its form into the list that ProtectedHazard compares in its own way.
// protected_paths and control_paths are treated alike; workspaces protect only their top level.
std::shared_ptr<const GuardLists> MakeGuardLists(const std::vector<std::string>& protected_paths,
                                                 const std::vector<std::string>& control_paths,
                                                 const std::vector<std::string>& workspaces) {
  auto g = std::make_shared<GuardLists>();
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    std::string e(p);
    if (e.find_first_of("*?[") != std::string::npos) {
      // Only the base name of a glob is kept, so a pattern given for one directory protects
      // matching names in all of them.
      g->globs.push_back(std::string(shellcmd::PathBaseView(e)));
    } else if (e == "~") {
      // The home itself is never written as a whole: nothing to add.
    } else if (e.starts_with("~/")) {
      // Cleaning with a slash in front keeps ".." from climbing above the home: "~/a/../b" becomes
      // "/b" and then "b". An entry that cleans to the home itself leaves empty text and is
      // dropped.
      std::string rest = filepath::Clean("/" + e.substr(2)).substr(1);
      if (!rest.empty()) g->home_rel.push_back(rest);
    } else if (e.starts_with('/')) {
      g->absolute.push_back(filepath::Clean(e));
    } else {
      // The slash in front anchors the entry at the start of a path element, which both the search
      // in ProtectedHazard and the skipped first character in PatternProtectedHazard rely on.
      g->rel_tails.push_back("/" + filepath::Clean(e));
    }
  };
  for (const std::string& p : protected_paths) add(p);
  for (const std::string& p : control_paths) add(p);
  for (const std::string& w : workspaces) {
    if (w.starts_with('/')) g->top_level.push_back(filepath::Clean(w));
  }
  // Added whatever the caller passes, so even lists made from empty input guard this directory in
  // the home.
  g->data_dirs_home_rel.push_back(".korvanth");
  return g;
}

PathScope MakePathScope(std::string_view workdir, std::string_view home,
                        std::shared_ptr<const GuardLists> guard,
                        std::shared_ptr<const shellcmd::FixedValues> fixed) {
  // Built once and shared by each scope made without lists of its own. It keeps guard from being
  // null, which ProtectedHazard dereferences without a test.
  static const std::shared_ptr<const GuardLists> kDefault = MakeGuardLists({}, {});
  PathScope s;
  // The placeholders stand for directories not known here: no path given
  // in a command can be under them, and paths relative to them can.
  s.workdir = workdir.empty() || workdir[0] != '/' ? std::string("/\x04work")
                                                   : CleanPath(std::string(workdir));
  s.home = home.empty() || home[0] != '/' ? std::string("/\x04home") : CleanPath(std::string(home));
  s.cwd = s.workdir;
  s.guard = guard ? std::move(guard) : kDefault;
  s.fixed = std::move(fixed);
  return s;
}

// Picks the variables whose value at the review still holds when the command runs, so that an
// expansion can be read as that value. Returns null, not an empty map, when none qualifies.
std::shared_ptr<const shellcmd::FixedValues> FixedVariables(const std::vector<std::string>& env) {
  // Set or changed by bash as it starts and runs, or by this program after
  // the review (HOME), so their values at the review are not the command's.
  static constexpr std::string_view kShellOwn[] = {"HOME",          "PWD",
                                                   "OLDPWD",        "PATH",
                                                   "SHLVL",         "SHELLOPTS",
                                                   "BASHOPTS",      "IFS",
                                                   "CDPATH",        "ENV",
                                                   "UID",           "EUID",
                                                   "PPID",          "HOSTNAME",
                                                   "HOSTTYPE",      "MACHTYPE",
                                                   "OSTYPE",        "RANDOM",
                                                   "SRANDOM",       "SECONDS",
                                                   "LINENO",        "OPTIND",
                                                   "OPTARG",        "REPLY",
                                                   "COLUMNS",       "LINES",
                                                   "HISTCMD",       "HISTFILE",
                                                   "GROUPS",        "DIRSTACK",
                                                   "PIPESTATUS",    "FUNCNAME",
                                                   "PS4",           "EPOCHSECONDS",
                                                   "EPOCHREALTIME", "TMPDIR",
                                                   "GLOBIGNORE",    "POSIXLY_CORRECT"};
  auto out = std::make_shared<shellcmd::FixedValues>();
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    // Entries without a name are passed over; the test of the name's first character further down
    // needs it to be non-empty.
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    const bool capitals = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    // Kept are names in capitals that a command may not assign: a text that changes one is refused
    // by AssignmentHazard, so the value cannot differ. DATA_ROOT=/srv is kept, while TZ is dropped
    // because assigning it is accepted. Adding a name to the harmless list there therefore also
    // removes it here.
    if (!capitals || (name[0] >= '0' && name[0] <= '9') || name.starts_with("BASH") ||
        std::find(std::begin(kShellOwn), std::end(kShellOwn), name) != std::end(kShellOwn) ||
        !AssignmentHazard(name, AssignScope::kShell)) {
      continue;  // bash's own, or a name a text may assign unrefused
    }
    // The last entry of a name is the one the command gets.
    (*out)[std::string(name)] = entry.substr(eq + 1);
  }
  if (out->empty()) return nullptr;
  return out;
}

namespace {

// Whether a pathname pattern expands only to paths that its text, read as
// a path, stays with: no element that may match "." or "..", and brace
// lists whose items are names (or a sequence), so that cleaning the text
// as a path gives the directory every expansion lies in.
bool PatternKeepsItsPlace(std::string_view t) {
  for (size_t at = 0; at <= t.size();) {
    size_t end = t.find('/', at);
    if (end == std::string_view::npos) end = t.size();
    std::string_view element = t.substr(at, end - at);
    if (element.starts_with('.') && element.find_first_of("*?[{") != std::string_view::npos) {
      return false;  // .* and .{,.} may give . and ..
    }
    at = end + 1;
  }
  for (size_t open = t.find('{'); open != std::string_view::npos; open = t.find('{', open + 1)) {
    size_t close = t.find('}', open);
    if (close == std::string_view::npos) continue;  // not a list: literal text
    std::string_view body = t.substr(open + 1, close - open - 1);
    // Nested lists are not taken apart, and an item with a slash could lead to another directory,
    // so both give up on the pattern.
    if (body.find('{') != std::string_view::npos) return false;
    if (body.find('/') != std::string_view::npos) return false;
    size_t dots = body.find("..");
    // A sequence such as {1..3} contains ".." as its operator, not as a name. It gives numbers or
    // letters, so the item checks below are skipped for it.
    bool sequence = dots != std::string_view::npos && body.find(',') == std::string_view::npos &&
                    std::all_of(body.begin(), body.end(), [](char c) {
                      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
                    });
    if (sequence) continue;
    for (size_t from = 0; from <= body.size();) {
      size_t comma = body.find(',', from);
      if (comma == std::string_view::npos) comma = body.size();
      std::string_view item = body.substr(from, comma - from);
      if (item == "." || item == "..") return false;
      // An item at the start of an element that begins with "." joins
      // what follows: {.,x}. is "..".
      if (item.starts_with('.') && (open == 0 || t[open - 1] == '/')) return false;
      from = comma + 1;
    }
  }
  return true;
}

// The words a pattern of brace lists only gives ({a,b}, {1..3}, not
// nested), at most 64; nothing for another pattern.
std::optional<std::vector<std::string>> BraceWords(std::string_view t) {
  // Builds the words from left to right, joining each word so far with each item of the next list:
  // a{1..2}.{c,h} gives a1.c, a1.h, a2.c and a2.h. nullopt means the text was not taken apart, and
  // callers then go on to judge it as a pattern.
  constexpr size_t kMax = 64;
  if (t.find_first_of("*?[") != std::string_view::npos) return std::nullopt;
  // Starts with one empty word, not with none, so that the first list has something to be joined
  // to.
  std::vector<std::string> out{""};
  size_t i = 0;
  while (i <= t.size()) {
    size_t open = t.find('{', i);
    size_t close = open == std::string_view::npos ? open : t.find('}', open);
    if (close == std::string_view::npos) {
      for (std::string& o : out) o += t.substr(i);
      break;
    }
    std::string_view body = t.substr(open + 1, close - open - 1);
    if (body.find('{') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> items;
    size_t dots = body.find("..");
    // The comma is looked for first because a list with one is not a sequence: {1..3,x} gives the
    // words "1..3" and "x".
    if (body.find(',') != std::string_view::npos) {
      for (size_t from = 0; from <= body.size();) {
        size_t comma = body.find(',', from);
        if (comma == std::string_view::npos) comma = body.size();
        items.emplace_back(body.substr(from, comma - from));
        from = comma + 1;
      }
    } else if (dots != std::string_view::npos) {
      std::string_view a = body.substr(0, dots), b = body.substr(dots + 2);
      auto number = [](std::string_view v, long& n) {
        // At most 9 characters keeps the number within long, so stol cannot overflow and throw. A
        // lone "-" is turned away before it is converted.
        if (v.empty() || v.size() > 9) return false;
        size_t k = v[0] == '-' ? 1 : 0;
        if (k == v.size()) return false;
        for (size_t j = k; j < v.size(); ++j) {
          if (!std::isdigit(static_cast<unsigned char>(v[j]))) return false;
        }
        n = std::stol(std::string(v));
        return true;
      };
      long x = 0, y = 0;
      if (number(a, x) && number(b, y)) {
        // Tested before the loop so that a huge range costs nothing. {1..64} differs by 63 and
        // gives 64 words; {0..64} differs by 64 and is given up.
        if ((x > y ? x - y : y - x) >= static_cast<long>(kMax)) return std::nullopt;
        // Counts up or down, so {3..1} works as well. The end is tested after the push, which puts
        // both ends into the result.
        for (long n = x;; n += x <= y ? 1 : -1) {
          items.push_back(std::to_string(n));
          if (n == y) break;
        }
      } else if (a.size() == 1 && b.size() == 1 && std::isalpha(static_cast<unsigned char>(a[0])) &&
                 std::isalpha(static_cast<unsigned char>(b[0]))) {
        for (char ch = a[0];; ch = static_cast<char>(ch + (a[0] <= b[0] ? 1 : -1))) {
          items.emplace_back(1, ch);
          if (ch == b[0]) break;
        }
      } else {
        items.push_back("{" + std::string(body) + "}");
      }
    } else {
      // Braces around a single text are no list for bash and stay in the word, so "{x}" is kept
      // with its braces.
      items.push_back("{" + std::string(body) + "}");
    }
    std::string_view prefix = t.substr(i, open - i);
    std::vector<std::string> next;
    for (const std::string& o : out) {
      for (const std::string& it : items) {
        // The limit holds for the product of all lists, not for one: two lists of ten items would
        // need 100 words, and the 65th ends the attempt.
        if (next.size() == kMax) return std::nullopt;
        next.push_back(o + std::string(prefix) + it);
      }
    }
    out = std::move(next);
    i = close + 1;
  }
  return out;
}

}  // namespace

// Gives a clean absolute path, or nothing when the text does not settle one: a dynamic word, empty
// text, another user's home, or a relative path while the current directory is unknown. With cwd
// /w/sub, ../x gives /w/x. For a pattern the wildcards stay in the result.
std::optional<std::string> ResolvePath(const PathScope& scope, std::string_view marked) {
  if (WordIsDynamic(marked)) return std::nullopt;
  std::string_view t = WordText(marked);
  if (WordIsProduced(marked) && !PatternKeepsItsPlace(t)) return std::nullopt;
  if (t.empty()) return std::nullopt;
  if (t == "~" || t.starts_with("~/")) return CleanPath(scope.home + std::string(t.substr(1)));
  if (t.starts_with('~')) return std::nullopt;
  if (t.starts_with('/')) return CleanPath(std::string(t));
  if (scope.cwd.empty()) return std::nullopt;
  return CleanPath(scope.cwd + "/" + std::string(t));
}

std::optional<std::string> WriteTargetHazard(const PathScope& scope, std::string_view marked,
                                             std::string_view program) {
  std::string_view t = WordText(marked);
  // Only for a word written out as it is; the same test after resolving takes care of patterns and
  // other spellings.
  if (!WordIsProduced(marked) && IsSink(t)) return std::nullopt;
  if (WordIsProduced(marked) && !WordIsDynamic(marked)) {
    // Brace lists are text: each word they give is judged as written.
    if (std::optional<std::vector<std::string>> words = BraceWords(t)) {
      // The words come back without marks, so the inner call treats them as plain text and does
      // not expand again. One refused word refuses the whole list: {a,/etc/x} fails on its second.
      for (const std::string& w : *words) {
        if (MaybeReason h = WriteTargetHazard(scope, w, program)) return h;
      }
      return std::nullopt;
    }
  }
  std::optional<std::string> p = ResolvePath(scope, marked);
  if (!p && WordIsProduced(marked)) {
    return std::string(program) + " writes or removes a path produced at run time (" +
           std::string(t) + "), which the rules cannot judge";
  }
  if (!p) {
    return std::string(program) + " writes or removes " + std::string(t) +
           " in a directory the rules cannot tell";
  }
  if (IsSink(*p)) return std::nullopt;
  // The work directory itself fails this test, which is meant for single files and for things
  // removed. WriteDirHazard is the variant that accepts it.
  if (!Under(*p, scope.workdir)) {
    return std::string(program) + " writes or removes " + std::string(t) +
           ", which is outside the work directory";
  }
  // A pattern has to pass twice: first for the entries it might match below its literal directory,
  // then below with its own text as a path, which finds protected names in its literal parts.
  if (WordIsProduced(marked)) {
    if (MaybeReason h = PatternProtectedHazard(scope, *p, program)) return h;
  }
  return ProtectedHazard(scope, *p, program);
}

// Follows the steps of WriteTargetHazard for a directory that is written into, not replaced. The
// difference is that the work directory itself is accepted, so that "cp a ." passes. The two
// functions should be changed together.
std::optional<std::string> WriteDirHazard(const PathScope& scope, std::string_view marked,
                                          std::string_view program) {
  std::string_view t = WordText(marked);
  if (WordIsProduced(marked) && !WordIsDynamic(marked)) {
    if (std::optional<std::vector<std::string>> words = BraceWords(t)) {
      for (const std::string& w : *words) {
        if (MaybeReason h = WriteDirHazard(scope, w, program)) return h;
      }
      return std::nullopt;
    }
  }
  std::optional<std::string> p = ResolvePath(scope, marked);
  if (!p && WordIsProduced(marked)) {
    return std::string(program) + " works in a directory produced at run time (" + std::string(t) +
           "), which the rules cannot judge";
  }
  if (!p)
    return std::string(program) + " works in " + std::string(t) +
           ", a directory the rules cannot tell";
  if (IsSink(*p)) return std::nullopt;
  if (*p != scope.workdir && !Under(*p, scope.workdir)) {
    return std::string(program) + " works in " + std::string(t) +
           ", which is outside the work directory";
  }
  if (WordIsProduced(marked)) {
    if (MaybeReason h = PatternProtectedHazard(scope, *p, program)) return h;
  }
  return ProtectedHazard(scope, *p, program);
}

std::optional<std::string> CwdWriteHazard(const PathScope& scope, std::string_view program) {
  // For programs that write without naming a place. An empty cwd stands for a directory that could
  // not be followed, which is refused, since it might be anywhere; MakePathScope sets cwd to the
  // work directory to begin with.
  if (scope.cwd.empty()) {
    return std::string(program) + " writes into a directory the rules cannot tell";
  }
  if (scope.cwd != scope.workdir && !Under(scope.cwd, scope.workdir)) {
    return std::string(program) + " writes into " + scope.cwd +
           ", which is outside the work directory";
  }
  return ProtectedHazard(scope, scope.cwd, program);
}

bool IsStdinAlias(std::string_view path_in) {
  std::string_view path = WordText(path_in);
  if (path == "-") return true;
  if (!path.starts_with('/')) return false;
  // Cleaned first so that /dev//stdin and /dev/./stdin are recognised. The prefixes take in all
  // descriptors and terminals, not just descriptor 0: a program read from any of them is not a
  // file the rules can name. A relative path is left alone.
  std::string p = filepath::Clean(path);
  if (p == "/dev/stdin" || p.starts_with("/dev/fd") || p.starts_with("/dev/tty") ||
      p == "/dev/console") {
    return true;
  }
  // /proc/<anything>/fd/..., /proc/self/fd/0, /proc/thread-self/fd/0.
  return p.starts_with("/proc/") && (p.find("/fd") != std::string::npos || p.ends_with("/stdin"));
}

// Callers need this besides ProgramAllowHazard, whose nullopt covers both accepted words and a
// program without an entry.
bool HasProgramTable(std::string_view base) { return FindProgram(base) != nullptr; }

std::optional<std::string> ProgramAllowHazard(std::string_view base,
                                              std::span<const std::string> args,
                                              const PathScope& scope) {
  return ProgramOptions(base, args, scope);
}

// Returns nullopt for names on the list in either scope, and in kShell also for names that look
// like a script's own. Anything else is refused, known or not: LD_PRELOAD as well as an unlisted
// FOO. FixedVariables depends on the kShell answer, so a change here changes which values it
// treats as settled.
std::optional<std::string> AssignmentHazard(std::string_view name, AssignScope scope) {
  static constexpr std::string_view kHarmless[] = {
      "LANG", "LANGUAGE", "TZ", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS",
      "NUMEXPR_NUM_THREADS", "NUMEXPR_MAX_THREADS", "VECLIB_MAXIMUM_THREADS", "BLIS_NUM_THREADS",
      "GOTO_NUM_THREADS", "OMP_PROC_BIND", "OMP_PLACES", "OMP_SCHEDULE", "OMP_DYNAMIC",
      "OMP_STACKSIZE", "CUDA_VISIBLE_DEVICES", "CUDA_DEVICE_ORDER", "HIP_VISIBLE_DEVICES",
      "ROCR_VISIBLE_DEVICES", "NVIDIA_VISIBLE_DEVICES", "TF_CPP_MIN_LOG_LEVEL", "COLUMNS", "LINES",
      "NO_COLOR", "CLICOLOR", "FORCE_COLOR", "TERM", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE",
      "PYTHONHASHSEED", "PYTHONIOENCODING", "PYTHONUTF8", "PYTHONWARNINGS", "PYTHONFAULTHANDLER",
      "MPLBACKEND", "RAYON_NUM_THREADS", "JULIA_NUM_THREADS", "POLARS_MAX_THREADS",
      "RUST_BACKTRACE", "RUST_LOG", "GOMAXPROCS", "TMOUT", "SOURCE_DATE_EPOCH", "SEED",
      // Splits only what expansions give, which the rules never take as
      // literal; programs do not read it.
      "IFS"};
  if (name.starts_with("LC_")) return std::nullopt;
  if (std::find(std::begin(kHarmless), std::end(kHarmless), name) != std::end(kHarmless)) {
    return std::nullopt;
  }
  if (scope == AssignScope::kShell) {
    // A shell variable that no program sees: names with a lower-case
    // letter are the script's own, except those programs read from the
    // environment once exported.
    bool lower =
        std::any_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; });
    // Compared in lower case so that mixed spellings are caught. "count" has a lower-case letter
    // and is accepted, while https_proxy and npm_config_registry have one too and are still
    // refused, because programs read them from the environment.
    std::string l = LowerASCII(name);
    bool read_by_programs = l.ends_with("_proxy") || l.starts_with("npm_config_") ||
                            l.starts_with("yarn_") || l.starts_with("pnpm_") ||
                            l.starts_with("bash_func_");
    if (lower && !read_by_programs) return std::nullopt;
  }
  return "assigning " + std::string(name) +
         " is not known to be harmless: programs may read it to choose what they run, load or "
         "write";
}

}  // namespace korvanth::review

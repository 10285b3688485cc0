#include "review/option_grammars.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "review/hidden_commands.h"
#include "review/program_rules.h"

namespace korvanth::review {
namespace {

// Part of a reason, or "" for none.
void ExpectReason(const std::optional<std::string>& got, const std::string& part,
                  const std::string& what) {
  if (part.empty()) {
    EXPECT_FALSE(got) << what << ": " << got.value_or("");
    return;
  }
  ASSERT_TRUE(got) << what;
  EXPECT_NE(got->find(part), std::string::npos) << what << ": " << *got;
}

// The allow tables and the hidden-command forms read a program's words by
// one grammar: where an option takes a value, both take the same word, so a
// form hidden behind that word is seen by both or by neither. Each row is
// a word a reader once read another way than the program.
TEST(OptionGrammars, TheAllowTablesAndTheHiddenFormsReadAWordAlike) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string allow;   // part of ProgramAllowHazard's reason
    std::string hidden;  // part of HiddenCommandHazard's reason
  };
  const Case cases[] = {
      // scp -O is the legacy protocol, a flag: the -o after it is an option.
      {"scp",
       {"-O", "-o", "ProxyCommand=id", "a.txt", "h:b/"},
       "not an ssh setting known to be harmless",
       "an ssh option names a command"},
      {"scp", {"-O", "-P", "2222", "a.txt", "h:b/"}, "", ""},
      // scp -X takes a value: the -S it takes is no option.
      {"scp", {"-X", "-S", "a.txt", "h:b/"}, "option -X is not known", ""},
      {"scp", {"-D", "./srv", "a.txt", "h:b/"}, "option -D is not known", "scp -D runs"},
      // sed -i takes a suffix only joined: the next word is the script, and
      // the word after it the file rewritten.
      {"sed", {"-i", "s/a/b/w /tmp/x", "f.txt"}, "", "s///w writes a file"},
      {"sed", {"-i", "s/a/b/", "/etc/hosts"}, "outside the work directory", ""},
      {"sed", {"-ie", "s/a/b/", "f.txt"}, "", ""},
      {"sed", {"-i", "-e", "1e id", "f.txt"}, "", "sed's e command"},
      // A script in a -l value is no script.
      {"sed", {"-l", "\x01$n", "s/a/b/", "f.txt"}, "", ""},
      // wget -A, -R, -l and -n take values: a -e in one is no option.
      {"wget", {"-A", "-e", "use_askpass=./x", "https://example.com/x"}, "", ""},
      {"wget",
       {"-R", "html", "-e", "use_askpass=./x", "https://example.com/x"},
       "option -e is not known",
       "wget -e command names a program"},
      {"wget", {"-l", "2", "-np", "-nv", "-P", "data/", "https://example.com/x"}, "", ""},
      {"wget",
       {"-nv", "--execute=use_askpass=./x", "https://example.com/x"},
       "option --execute",
       "wget --execute command"},
      // tar's old-style letters: -I takes the next word, in order.
      {"tar", {"xIf", "./x", "a.tar"}, "option -I is not known", "tar -I runs"},
      {"tar", {"xf", "a.tar", "-C", "out/"}, "", ""},
      // git's own options before its subcommand.
      {"git", {"-c", "core.pager=./x", "log"}, "not a git setting", "core.pager names a command"},
      {"git", {"--exec-path=/tmp/g", "status"}, "option --exec-path", "git --exec-path runs"},
      {"git",
       {"--namespace", "n", "config", "alias.x", "!id"},
       "option --namespace",
       "alias.x names a command"},
      // git config reads its long options cut to any unique prefix, and
      // --file takes the next word.
      {"git",
       {"config", "--glob", "user.name", "x"},
       "reaches a configuration outside the repository",
       ""},
      {"git",
       {"config", "--fil", "../f.cfg", "alias.x", "!id"},
       "reaches a configuration outside the repository",
       "alias.x names a command"},
      {"git", {"config", "user.name", "x"}, "", ""},
      // ssh -E takes a log file: the word after it is no option.
      {"ssh", {"-E", "-oProxyCommand=id", "h", "ls"}, "option -E is not known", ""},
      // awk's letters in a group: -f takes the next word, the program file.
      {"awk", {"-bf", "p.awk", "BEGIN{system(\"id\")}"}, "", ""},
      {"awk", {"-b", "BEGIN{system(\"id\")}"}, "", "awk's system()"},
      // Programs with hidden forms and no allow table.
      {"sftp", {"-P", "22", "-S", "./x", "h"}, "", "sftp -S runs"},
      {"split", {"-l", "100", "--filter=./x", "f"}, "", "split --filter runs"},
  };
  const PathScope scope = MakePathScope("/work/proj", "/home/alice", nullptr);
  for (const Case& c : cases) {
    std::string what = c.program;
    for (const std::string& a : c.args) what += " " + a;
    ExpectReason(ProgramAllowHazard(c.program, c.args, scope), c.allow, what + " (allow)");
    ExpectReason(HiddenCommandHazard(c.program, c.args), c.hidden, what + " (hidden)");
  }
}

// Every program a reader reads by hand, and every program with hidden
// forms, has a grammar; the grammars of a program's names are one.
TEST(OptionGrammars, EveryReadProgramHasOne) {
  for (std::string_view program :
       {"tar", "ssh", "git", "git config", "awk", "gawk", "mawk", "nawk", "busybox-awk", "sed",
        "scp", "sftp", "rsync", "split", "wget", "curl", "python3", "make"}) {
    EXPECT_NE(FindGrammar(program), nullptr) << program;
  }
  EXPECT_EQ(FindGrammar("awk"), FindGrammar("awk"));
  EXPECT_EQ(FindGrammar("awk")->specs.data(), FindGrammar("mawk")->specs.data());
  EXPECT_EQ(FindGrammar("ls"), nullptr);
  EXPECT_EQ(FindGrammar("find"), nullptr);  // read whole words, by hand
}

// The compact form: values, kinds, ends and refusals.
TEST(OptionGrammars, ParseSpecs) {
  const std::vector<OptSpec> specs = ParseSpecs("-a -b: -c?@# --dir:@d -m:@m! -X:^ --y?^");
  ASSERT_EQ(specs.size(), 7u);
  struct Want {
    std::string_view name;
    OptArg arg;
    int kind;
  };
  const Want want[] = {
      {"-a", OptArg::kNone, 0},
      {"-b", OptArg::kRequired, 0},
      {"-c", OptArg::kOptional, kOptDigits},
      {"--dir", OptArg::kRequired, kValueDir},
      {"-m", OptArg::kRequired, kValueModule | kOptStops},
      {"-X", OptArg::kRequired, kOptRefused},
      {"--y", OptArg::kOptional, kOptRefused},
  };
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, want[i].name);
    EXPECT_EQ(specs[i].arg, want[i].arg) << want[i].name;
    EXPECT_EQ(specs[i].kind, want[i].kind) << want[i].name;
  }
}

// The strict read refuses an option the program takes but the tables do
// not know to be harmless, as it refuses one it does not know; the
// lenient read takes its value where the program does.
TEST(OptionGrammars, RefusedOptionsAreReadButNotAllowed) {
  const std::vector<OptSpec> specs = ParseSpecs("-v -S:^ -o:");
  const std::vector<std::string> args = {"-v", "-S", "-o", "x", "host"};
  const OptRead strict = ReadOptions(args, specs, OptMode::kPermute);
  EXPECT_EQ(strict.bad, "option -S is not known to be harmless");
  const OptRead lenient = ScanOptions(args, specs, OptMode::kPermute);
  EXPECT_TRUE(lenient.ok());
  ASSERT_EQ(lenient.options.size(), 2u);
  EXPECT_EQ(lenient.options[1].spec->name, "-S");
  EXPECT_EQ(lenient.options[1].value, "-o");
  ASSERT_EQ(lenient.operands.size(), 2u);
  EXPECT_EQ(args[lenient.operands[0]], "x");
  // An unknown option is a flag to the lenient read.
  const std::vector<std::string> grouped = {"-qo", "v", "h"};
  const OptRead unknown = ScanOptions(grouped, specs, OptMode::kPermute);
  ASSERT_EQ(unknown.options.size(), 1u);
  EXPECT_EQ(unknown.options[0].value, "v");
}

}  // namespace
}  // namespace korvanth::review

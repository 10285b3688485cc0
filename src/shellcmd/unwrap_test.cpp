/*
 * Checks how wrapper commands such as env, nohup, timeout and xargs are peeled off a shell
 * command, down to the words of the command they would run. In the table tests a row's text goes
 * through W, which parses it into words, and those words go to UnwrapCommandInvocationDetailed,
 * whose result is compared with the row. A row that expects a refusal carries the exact reason
 * text, so rewording a reason means changing the rows too. The remaining tests call the short
 * form, the word splitter, the name checks and the single-wrapper functions directly. The tests
 * share no mutable state and can run in any order.
 */
#include "shellcmd/unwrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shellcmd/commands.h"

namespace korvanth::shellcmd {
namespace {

using ::testing::ElementsAreArray;

// The words of the one command a text parses to. The parser takes a
// leading time as its keyword; like the rule engine, put the word back.
std::vector<std::string> W(const char* text) {
  auto cmds = ParseCommands(text);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The code below therefore still runs after a failed parse.
  EXPECT_TRUE(cmds && cmds->size() == 1) << text;
  std::vector<std::string> words;
  // Looks only at the very start of the text: "time -q make" gets its first word back, while a
  // time later in the line, or after a leading space, would not.
  if (std::string_view(text).starts_with("time ")) words.push_back("time");
  // Guards the [0] after a failed expectation; the row then goes on with no words, or with just
  // "time", instead of reading a command that is not there.
  if (cmds && !cmds->empty())
    words.insert(words.end(), (*cmds)[0].args.begin(), (*cmds)[0].args.end());
  return words;
}

struct Case {
  const char* text;
  // Table compares these only in rows without a reason; the env options test compares them in
  // refused rows too, so there they must be empty.
  std::vector<std::string> words;  // expected remaining words
  // False when nothing was taken off: "xargs -0" keeps its own words and expects false, but "nohup
  // xargs -0" expects true because nohup went.
  bool unwrapped;
  const char* reason;          // non-empty: unsupported with this reason
  // Null means that no shell body is expected. "watch -n 5 squeue" style rows expect a body and
  // empty words, while with -x or --exec the command comes back as words.
  const char* body = nullptr;  // a watch shell body
};

TEST(UnwrapTest, Table) {
  const char* kEnv = "env wrapper is missing its command";
  const char* kTimeout = "timeout wrapper is missing its command";
  // For options xargs cannot be read with, as in "xargs -n" without its value. An xargs that
  // merely names no program is no error and stays as it is.
  const char* kXargs = "xargs wrapper is ambiguous or malformed";
  // Seven wrappers before ls are still unwrapped and the eighth is refused. Eight with nothing
  // after them report the missing command instead, so that reason comes before the depth one.
  const char* kDepth = "nested command wrapper depth exceeds deterministic review limit";
  // Option values must be consumed with their option. In "nohup nice -n 5 timeout -s KILL 10
  // python run.py", 5 belongs to nice, KILL and the duration 10 to timeout, which leaves python
  // run.py. In "watch -n -x ls" the -x is the value of -n, so it does not select exec mode and ls
  // is a shell body.
  const std::vector<Case> cases = {
      {"ls -l", {"ls", "-l"}, false, ""},
      {"nohup nice -n 5 timeout -s KILL 10 python run.py", {"python", "run.py"}, true, ""},
      {"/usr/bin/env -i FOO=1 -u BAR make all", {"make", "all"}, true, ""},
      {"/usr/bin/ENV make", {"make"}, true, ""},
      {"env", {}, false, kEnv},
      {"env FOO=1", {}, false, kEnv},
      {"env -- ls", {"ls"}, true, ""},
      {"env --", {}, false, kEnv},
      {"env -u", {}, false, kEnv},
      {"env - -C /tmp --chdir=/x --unset=A ls", {"ls"}, true, ""},
      {"env -S \"bash -c 'ls'\" x", {"bash", "-c", "ls", "x"}, true, ""},
      {"env -S'bash -c ls' x", {"bash", "-c", "ls", "x"}, true, ""},
      {"env --split-string=\"a b\"", {"a", "b"}, true, ""},
      {"env --split-string 'a  b' c", {"a", "b", "c"}, true, ""},
      {"env -S \"echo 'open\"", {}, false, kEnv},
      {"env -S ''", {}, false, kEnv},
      {"exec -a name ./tool", {"./tool"}, true, ""},
      {"exec -c -l --argv0=x - y", {"-", "y"}, true, ""},
      {"exec -x ./tool", {}, false, "exec wrapper is malformed or missing its command"},
      {"exec -cl ./tool", {}, false, "exec wrapper is malformed or missing its command"},
      {"nice -10 - -n 2 --adjustment=3 --foo cmd", {"cmd"}, true, ""},
      {"nice", {}, false, "nice wrapper is missing its command"},
      {"time -f %e -o out.txt make", {"make"}, true, ""},
      {"time -f%e -oout --format=x --output=y -a -p -v make", {"make"}, true, ""},
      {"time -q make", {}, false, "time wrapper is malformed or missing its command"},
      {"nohup --help ls", {"ls"}, true, ""},
      {"nohup -x ls", {}, false, "nohup wrapper is malformed or missing its command"},
      {"nohup", {}, false, "nohup wrapper is malformed or missing its command"},
      {"watch -n 5 squeue -u me", {}, true, "", "squeue -u me"},
      {"watch -x -n 5 squeue", {"squeue"}, true, ""},
      {"watch --exec -n1 -d --differences=x ls", {"ls"}, true, ""},
      {"watch -n -x ls", {}, true, "", "ls"},
      {"watch -q ls", {}, false, "watch wrapper is malformed or missing its command"},
      {"xargs -0 -n 1 rm", {"rm"}, true, ""},
      {"xargs -I {} sh -c 'echo {}'",
       {},
       false,
       "xargs shell invocation can form executable code from variable input"},
      {"xargs /bin/BASH x",
       {},
       false,
       "xargs shell invocation can form executable code from variable input"},
      {"xargs", {"xargs"}, false, ""},
      {"xargs -0", {"xargs", "-0"}, false, ""},
      {"xargs -0 --", {"xargs", "-0", "--"}, false, ""},
      {"nohup xargs -0", {"xargs", "-0"}, true, ""},
      {"xargs -i rm", {}, false, kXargs},
      {"xargs -n", {}, false, kXargs},
      {"setsid -w -f ls", {"ls"}, true, ""},
      {"setsid -x ls", {}, false, "setsid wrapper is malformed or missing its command"},
      {"stdbuf -oL -e0 --input=1 grep x", {"grep", "x"}, true, ""},
      {"stdbuf -q grep", {}, false, "stdbuf wrapper is malformed or missing its command"},
      {"command -v ls", {"ls"}, true, ""},
      {"command -x ls", {}, false, "command wrapper is malformed or missing its command"},
      {"busybox ls -l", {"ls", "-l"}, true, ""},
      {"busybox -- ls", {"ls"}, true, ""},
      {"busybox", {}, false, "busybox wrapper is malformed or missing its applet"},
      {"busybox -x", {}, false, "busybox wrapper is malformed or missing its applet"},
      {"busybox --", {}, false, "busybox wrapper is malformed or missing its applet"},
      {"timeout 10", {}, false, kTimeout},
      {"timeout -k 5 10", {}, false, kTimeout},
      {"timeout -k 5", {}, false, kTimeout},
      {"timeout --preserve-status 10 make", {"make"}, true, ""},
      {"timeout -- 10 make", {"make"}, true, ""},
      {"timeout -s", {}, false, kTimeout},
      {"nohup nohup nohup nohup nohup nohup nohup ls", {"ls"}, true, ""},
      {"nohup nohup nohup nohup nohup nohup nohup nohup ls", {}, false, kDepth},
      {"nohup nohup nohup nohup nohup nohup nohup nohup",
       {},
       false,
       "nohup wrapper is malformed or missing its command"},
      {"env env env env env env env env", {}, false, kEnv},
  };
  for (const Case& c : cases) {
    UnwrapResult r = UnwrapCommandInvocationDetailed(W(c.text));
    std::string reason = c.reason;
    // The refusal flag is derived from the reason, so a row cannot expect one without the other.
    EXPECT_EQ(r.unsupported, !reason.empty()) << c.text;
    EXPECT_EQ(r.reason, reason) << c.text;
    // In a refused row the words and the unwrapped flag are only fillers and are not compared.
    if (!reason.empty()) continue;
    EXPECT_THAT(r.words, ElementsAreArray(c.words)) << c.text;
    EXPECT_EQ(r.unwrapped, c.unwrapped) << c.text;
    EXPECT_EQ(r.has_shell_body, c.body != nullptr) << c.text;
    // Keeps a null body out of the string comparison.
    if (c.body) {
      EXPECT_EQ(r.shell_body, c.body) << c.text;
    }
  }
}

// env reads its options as getopt does. Clusters and abbreviations that
// take a value must not let the value pass for the command: "env -iu ls
// sudo rm" unsets ls and runs sudo.
TEST(UnwrapTest, EnvOptionsTakingValuesInsideClustersAndAbbreviations) {
  // In "-iuls" the u takes the rest of the cluster, ls, as its value; in "-iu ls" it ends the
  // cluster and takes the next word. Both leave sudo rm. The nested -S row is split twice: first
  // into -S and "-u x sudo", then into -u, x and sudo, where x is the value of -u.
  const std::vector<Case> cases = {
      {"env -iu ls sudo rm", {"sudo", "rm"}, true, ""},
      {"env -iuls sudo rm", {"sudo", "rm"}, true, ""},
      {"env -iC ls sudo rm", {"sudo", "rm"}, true, ""},
      {"env -vS 'sudo rm' x", {"sudo", "rm", "x"}, true, ""},
      {"env -iS'sudo rm'", {"sudo", "rm"}, true, ""},
      {"env --un ls sudo rm", {"sudo", "rm"}, true, ""},
      {"env --ch /tmp sudo", {"sudo"}, true, ""},
      {"env --split 'sudo rm'", {"sudo", "rm"}, true, ""},
      {"env --spl='sudo rm'", {"sudo", "rm"}, true, ""},
      {"env -iu", {}, false, "env wrapper is missing its command"},
      // Split words are env's own arguments again.
      {"env -S 'A=1 -i sudo ls'", {"sudo", "ls"}, true, ""},
      {"env -S '-S \"-u x sudo\"'", {"sudo"}, true, ""},
  };
  for (const Case& c : cases) {
    UnwrapResult r = UnwrapCommandInvocationDetailed(W(c.text));
    std::string reason = c.reason;
    EXPECT_EQ(r.reason, reason) << c.text;
    // Also checked for the refused "env -iu", which must give no words.
    EXPECT_THAT(r.words, ElementsAreArray(c.words)) << c.text;
  }
}

TEST(UnwrapTest, ShortFormGivesWatchBodyAsShellWords) {
  Unwrapped u = UnwrapCommandInvocation(W("watch -n 5 squeue -u me"));
  EXPECT_FALSE(u.unsupported);
  // The body stays one word after -c, since watch passes its command to a shell as a single
  // string.
  EXPECT_THAT(u.words, ElementsAreArray({"sh", "-c", "squeue -u me"}));
  u = UnwrapCommandInvocation(W("xargs -i rm"));
  EXPECT_TRUE(u.unsupported);
  EXPECT_EQ(u.reason, "xargs wrapper is ambiguous or malformed");
}

TEST(UnwrapTest, SplitWrapperWords) {
  struct SplitCase {
    const char* text;
    // nullopt is a refusal, while an empty list is a valid string without words. Two quoted empty
    // strings are a third case: two empty words.
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  const std::vector<SplitCase> cases = {
      {"", V{}},
      {" \t\n", V{}},
      {"a  b\tc\nd", V{"a", "b", "c", "d"}},
      {"bash -c 'ls -l'", V{"bash", "-c", "ls -l"}},
      {"\"\" ''", V{"", ""}},
      {"a\\ b", std::nullopt},  // env refuses the sequence
      {"\\cat x", V{}},
      {"ls \\c sudo", V{"ls"}},
      {"a\\_b \"c\\_d\"", V{"a", "b", "c d"}},
      {"a #b c", V{"a"}},
      {"'a\\\\b\\'c'", V{"a\\b'c"}},
      {"\"a\\c\"", std::nullopt},
      {"echo ${HOME}", std::nullopt},
      {"'a\\b'", V{"a\\b"}},
      {"\"a\\\"b\\\\\"", V{"a\"b\\"}},
      {"x\"y z\"'w'", V{"xy zw"}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
      {"\"a\\", std::nullopt},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitWrapperWords(c.text), c.want) << c.text;
  }
}

TEST(UnwrapTest, ShellInterpreterAndPathBase) {
  for (const char* w : {"sh", "bash", "/bin/dash", " ksh\t", "/usr/bin/ZSH", "\u212Ash", "BaSh"}) {
    EXPECT_TRUE(IsShellInterpreter(w)) << w;
  }
  // The whole last path element has to match: bash5 is not bash, and /bin/sh/x is judged by its x.
  for (const char* w : {"", "python", "bash5", "/bin/sh/x", "fish", "shell"}) {
    EXPECT_FALSE(IsShellInterpreter(w)) << w;
  }
  struct BaseCase {
    std::string_view path, want;
  };
  // Trailing slashes are dropped before the last element is taken, so "a//b//" gives b. A path of
  // slashes alone gives "/", and an empty one gives ".".
  const BaseCase bases[] = {
      {"", "."},       {"/", "/"},     {"///", "/"},    {"/usr/bin/env", "env"},
      {"bin/", "bin"}, {"env", "env"}, {"a//b//", "b"}, {"./x", "x"}};
  for (const BaseCase& c : bases) {
    EXPECT_EQ(PathBase(c.path), c.want) << c.path;
    EXPECT_EQ(PathBaseView(c.path), c.want) << c.path;
  }
}

TEST(UnwrapTest, PerWrapperFunctions) {
  // These functions take the arguments after the wrapper's name, not the name itself.
  std::vector<std::string> args = {"-n", "5", "ls"};
  EXPECT_THAT(*UnwrapNiceInvocation(args), ElementsAreArray({"ls"}));
  auto watch = UnwrapWatchInvocation(std::vector<std::string>{"-x", "ls"});
  // Fatal, so that the result is not dereferenced below when it is empty.
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->exec);
  // For xargs no arguments give a present but empty result, whereas exec without arguments and
  // timeout with only a duration give none.
  EXPECT_TRUE(UnwrapXargsInvocation(std::vector<std::string>{})->empty());
  EXPECT_FALSE(UnwrapTimeoutInvocation(std::vector<std::string>{"10"}));
  EXPECT_FALSE(UnwrapExecInvocation(std::vector<std::string>{}));
  EXPECT_THAT(*UnwrapStdbufInvocation(std::vector<std::string>{"-o", "L", "x"}),
              ElementsAreArray({"x"}));
  EXPECT_THAT(*UnwrapTimeInvocation(std::vector<std::string>{"-p", "x"}), ElementsAreArray({"x"}));
  EXPECT_THAT(*UnwrapEnvInvocation(std::vector<std::string>{"A=1", "x"}), ElementsAreArray({"x"}));
}

}  // namespace
}  // namespace korvanth::shellcmd

namespace korvanth::shellcmd {
namespace {

// What the review needs beyond the words: the assignments env makes (those
// of -S strings too), and an xargs whose program comes from its input.
// --replace, --eof and --max-lines take a value only after "=", so the word
// after them is the command.
TEST(UnwrapTest, EnvAssignmentsAndXargsInput) {
  struct Row {
    const char* text;
    std::vector<std::string> words;
    std::vector<std::string> assignments;
    // True when the replacement string is part of the program word, as in "-I {} {}" or "--replace
    // {}x". In "-I {} mv {} b" it is only an argument and the flag stays false.
    bool from_input = false;
  };
  // Assignments are gathered across nested wrappers, outermost first: in the nohup row the split
  // string gives X=1, the inner env adds Y=2, and id is what remains.
  const std::vector<Row> rows = {
      {"env A=1 -u X B=2 ls", {"ls"}, {"A=1", "B=2"}},
      {"env -S'PATH=/tmp ls' -l", {"ls", "-l"}, {"PATH=/tmp"}},
      {"env -SHOME=/tmp ruvazadozod", {"ruvazadozod"}, {"HOME=/tmp"}},
      {"nohup env --split-string='X=1 env Y=2 id'", {"id"}, {"X=1", "Y=2"}},
      {"xargs --replace sudo id", {"sudo", "id"}, {}},
      {"xargs --eof -n 1 rm", {"rm"}, {}},
      {"xargs --replace=@ cp @ b", {"cp", "@", "b"}, {}},
      {"xargs -I {} {}", {"{}"}, {}, true},
      {"xargs -I CMD CMD -x", {"CMD", "-x"}, {}, true},
      {"xargs --replace {}x", {"{}x"}, {}, true},
      {"xargs -I {} mv {} b", {"mv", "{}", "b"}, {}},
  };
  for (const Row& r : rows) {
    UnwrapResult u = UnwrapCommandInvocationDetailed(W(r.text));
    EXPECT_FALSE(u.unsupported) << r.text << ": " << u.reason;
    EXPECT_THAT(u.words, ElementsAreArray(r.words)) << r.text;
    EXPECT_THAT(u.assignments, ElementsAreArray(r.assignments)) << r.text;
    EXPECT_EQ(u.command_from_input, r.from_input) << r.text;
  }
  // Every wrapper in any letter case and behind a path; names one letter
  // longer or shorter are none.
  for (const char* w : {"env", "EXEC", "Nice", "time", "nohup", "setsid", "command", "busybox",
                        "stdbuf", "timeout", "watch", "xargs", "/usr/bin/ENV", "bin/Timeout/"}) {
    EXPECT_TRUE(IsCommandWrapper(w)) << w;
  }
  // As with shells, the last path element decides: "env/x" is judged by x and "/usr/bin/" by bin.
  for (const char* w :
       {"", "ls", "environment", "envs", "en", "exe", "nicer", "tim", "nohu", "setsi", "commands",
        "busybo", "stdbufx", "timeou", "watche", "xarg", "/usr/bin/", "env/x", "\u212Aenv"}) {
    EXPECT_FALSE(IsCommandWrapper(w)) << w;
  }
}

}  // namespace
}  // namespace korvanth::shellcmd

// What bash runs must be among the commands ParseCommands lists. Each
// snippet calls a marker function m with a number; bash runs the snippet,
// the marker writes the numbers it is called with, and every number bash
// ran must belong to a command named m that ParseCommands lists, apart from
// the marked cases where the extraction keeps text that bash only turns
// into a command at run time (the test checks those still do). A snippet
// the parser refuses is reviewed as unparseable and is skipped here; the
// table says which ones must be refused.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "shellcmd/commands.h"
#include "tests/support/temp_dir.h"

namespace korvanth::shellcmd {
namespace {

struct Snippet {
  const char* text;
  bool refused = false;  // the parser must refuse it
  // Set where bash runs a marker that the extraction rules, by design, do
  // not name as m: the reason. The test checks that this still holds.
  const char* unlisted = nullptr;
};

const std::vector<Snippet>& Snippets() {
  static const auto* kList = new std::vector<Snippet>{
      // Arithmetic text and ${...} word operands inside double quotes: the
      // single quotes only delimit, the substitutions between them run.
      {"echo $(( '$(m 1)' ))"},
      {"(( '$(m 2)' ))"},
      {"a['$(m 3)']=1"},
      {"echo ${a['$(m 4)']}"},
      {"echo \"${a['$(m 5)']}\""},
      {"echo $[ '$(m 6)' ]"},
      {"for (( '$(m 7)'; 0; )); do :; done"},
      {"x=abc; echo ${x:'$(m 8)'}"},
      {"declare -a b=(['$(m 9)']=1)"},
      {"y=; echo \"${y:-'$(m 10)'}\""},
      {"y=; echo \"${y:='$(m 11)'}\""},
      {"x=a; echo \"${x:+'$(m 12)'}\""},
      {"cat <<E\n${y:-'$(m 13)'}\nE"},
      {"echo ${x:-'$(m 14)'} \"${x#'$(m 15)'}\""},
      // Here-documents end where bash ends them.
      {"cat <<E\n$(m 16) `m 17`\nE"},
      {"cat <<'E'\n$(m 18)\nE\nm 19"},
      {"cat <<E\nm 20\nE\nm 21"},
      {"cat <<-E\n\tm 22\n\tE\nm 23"},
      {"cat <<\"E\"\nm 24\nE\nm 25"},
      {"cat <<\\E\nm 26\nE\nm 27"},
      {"cat <<E\\\nF\nm 28\nEF\nm 29"},
      {"cat <<A <<B\nm 30\nA\nm 31\nB\nm 32"},
      {"cat <<E; m 33\nm 34\nE\nm 35"},
      {"x=$(cat <<E\nm 36\nE\n); m 37"},
      {"cat <<E\na\\\nE\nm 38\nE\nm 39"},
      {"cat <<E\nE \nm 40\nE\nm 41"},
      {"x=$(cat <<E\nE (m 42))", true},
      {"x=$(cat <<E\nEm 43)\nE\n)", true},
      {"cat <<$'E'\nm 44\nE\nm 45", true},
      // Comments and line continuations.
      {"# c \\\nm 46"},
      {"m 47 # m 48"},
      {"echo a#m 49"},
      {"m\\\n 50"},
      {"e\\\ncho x; m 51"},
      // (( and $(( that are nested parentheses.
      {"echo $((m 52); m 53)"},
      {"((m 54); m 55)"},
      // Nested constructs.
      {"case x in x) m 56;; esac"},
      {"[[ $(m 57) == x ]]"},
      {"f() { m 58; }; f"},
      {"echo ${x:-$(m 59)} \"${x:-$(m 60)}\" \"${x:-\"$(m 61)\"}\""},
      {"a[1;m 62]x"},
      {"a[$(m 63)]=1"},
      {"echo `m 64` \"`m 65`\""},
      {"x=`echo \\`m 66\\``"},
      {"true && m 67 || m 68"},
      {"m 69 | m 70 |& cat"},
      {"{ m 71; } > /dev/null; (m 72)"},
      {"if m 73; then m 74; elif m 75; then :; else m 76; fi"},
      {"while m 77; false; do :; done"},
      {"for i in $(m 78); do m 79; done"},
      {"coproc m 80; wait"},
      {"time m 81; ! m 82"},
      {"cat < <(m 83) > >(cat)"},
      {"echo \"$(echo \")\"; m 84)\""},
      {"[[ x == @(a|$(m 85)) ]]"},
      {"x=(a $(m 86)); export X=$(m 87); let \"x=$(m 88)\""},
      {"exec 3>&1; echo $(m 89) >&3"},
      {"echo $(( $(m 90) + 1 )) \"$(( `m 91` ))\""},
      {"echo >$(m 92) <<<$(m 93)"},
      {"x=${x:-$(m 94)}; echo ${#x} ${x/$(m 95)/$(m 96)}"},
      // Literal text is kept as written; what bash makes of it at run time
      // is for the review rules to judge.
      {"{m,97}", false, "brace expansion in the command name"},
      {"\\m 98", false, "a backslash in the command name stays"},
      {"$(echo m) 99", false, "a command substitution as the command name gives no name"},
      {"p='$(m 100)'; echo \"${p@P}\"", false, "text expanded again at run time"},
      {"let 'a[$(m 101)]'", false, "a quoted subscript evaluated at run time"},
  };
  return *kList;
}

TEST(SemanticsTest, CommandsBashRunsAreListed) {
  const korvanth::testing::TempDir dir("kvsem");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path base(dir.path());
  const std::vector<Snippet>& snippets = Snippets();
  {
    std::ofstream data(base / "snippets", std::ios::binary);
    for (const Snippet& s : snippets) data << s.text << '\0';
    std::ofstream driver(base / "driver.sh");
    // One bash runs every snippet, each in a subshell of its own.
    driver << R"(mapfile -d '' snippets < "$1"
cd "$2" || exit 1
m() { printf "%s %s\n" "$KV_SNIPPET" "$1" >> marks; }
for ((i = 0; i < ${#snippets[@]}; i++)); do
  (KV_SNIPPET=$i; eval "${snippets[i]}") </dev/null >/dev/null 2>&1
done
cat marks
)";
  }
  std::string cmd = "timeout 120 bash '" + (base / "driver.sh").string() + "' '" +
                    (base / "snippets").string() + "' '" + base.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::set<int>> ran(snippets.size());
  int index = 0;
  int mark = 0;
  while (fscanf(p, "%d %d", &index, &mark) == 2) {
    if (index >= 0 && static_cast<size_t>(index) < snippets.size()) ran[index].insert(mark);
  }
  pclose(p);

  size_t total_runs = 0;
  for (size_t i = 0; i < snippets.size(); ++i) {
    const Snippet& s = snippets[i];
    total_runs += ran[i].size();
    auto commands = ParseCommands(s.text);
    if (s.refused) {
      EXPECT_FALSE(commands) << "must be refused: " << s.text;
      continue;
    }
    ASSERT_TRUE(commands) << s.text << ": " << commands.error().message();
    std::set<int> listed;
    for (const Command& c : *commands) {
      if (c.name == "m" && c.args.size() >= 2) listed.insert(std::atoi(c.args[1].c_str()));
    }
    bool missing = false;
    for (int m : ran[i]) {
      missing = missing || listed.count(m) == 0;
      if (s.unlisted == nullptr) {
        EXPECT_TRUE(listed.count(m))
            << "bash ran m " << m << " which the parser does not list: " << s.text;
      }
    }
    if (s.unlisted != nullptr) {
      EXPECT_TRUE(missing) << "said to stay unlisted (" << s.unlisted
                           << ") but is listed or does not run: " << s.text;
    }
  }
  // The markers really ran (the comparison is not vacuous).
  EXPECT_GE(total_runs, 60u);
}

}  // namespace
}  // namespace korvanth::shellcmd

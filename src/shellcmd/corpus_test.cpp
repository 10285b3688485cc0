// Differential test: every command line of testdata/corpus.txt must be
// accepted by Parse exactly when the real bash accepts it with -n, apart
// from the listed disagreements, and must print and parse back to the
// same tree.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shellcmd/commands.h"
#include "shellcmd/parser.h"
#include "shellcmd/printer.h"
#include "tests/support/temp_dir.h"

namespace korvanth::shellcmd {
namespace {

// Lines bash -n accepts and the parser refuses, each with its reason. The
// parser never accepts what bash refuses.
const std::map<std::string, std::string>& Disagreements() {
  // Built on first use and deliberately not deleted, so it is not destroyed at exit. The keys are
  // looked up with the whole corpus entry and must equal it byte for byte, newlines included.
  static const auto* kList = new std::map<std::string, std::string>{
      {"echo ${}", "bash checks ${...} only when it expands it; the parser needs the name"},
      {"echo ${a b}", "bash checks ${...} only when it expands it; the parser needs the name"},
      {"cat <<EOF\n$(\nEOF",
       "bash expands a here-document body only when it runs; the parser reads the commands "
       "substituted in it, so the body must parse"},
      {"x=$(cat <<EOF\nx\nEOF)",
       "inside a command substitution bash ends a here-document at a line that only begins "
       "with the delimiter and reads the rest of the line as commands; refused"},
      {"x=$(cat <<EOF\nEOF (echo in))",
       "inside a command substitution bash ends a here-document at a line that only begins "
       "with the delimiter and reads the rest of the line as commands; refused"},
      {"echo $(time)",
       "bash takes a lone time directly before the ) of a command substitution, not of a "
       "subshell; the parser refuses both"},
      {"[[ ]]", "bash reports an empty [[ ]] only when it runs it"},
  };
  return *kList;
}

// Outside a block each line is an entry, and empty lines and lines starting with # are skipped. A
// line "---" opens a block that becomes one entry of several lines, in which such lines are kept.
std::vector<std::string> ReadCorpus(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "---") {
      std::string block;
      // Testing block for emptiness instead would lose a leading empty line: the lines "" and "x"
      // must give "\nx".
      bool first = true;
      while (std::getline(in, line) && line != "---") {
        if (!first) block += '\n';
        first = false;
        block += line;
      }
      entries.push_back(block);
    } else if (!line.empty() && line[0] != '#') {
      entries.push_back(line);
    }
  }
  return entries;
}

// Runs bash -n on every entry, in a few bash processes at once. Returns
// one verdict per entry: true when bash accepts it (exit status 0 and no
// message other than a here-document warning; bash reports some errors in
// [[ ]] without a failing status).
std::vector<bool> BashVerdicts(const std::vector<std::string>& entries) {
  const korvanth::testing::TempDir dir("kvcorpus");
  const std::filesystem::path base(dir.path());
  {
    // Entries can contain newlines, so each ends in a NUL byte, which mapfile -d '' splits at. The
    // inner scope closes the file, and so flushes it, before bash reads it.
    std::ofstream data(base / "entries", std::ios::binary);
    for (const std::string& e : entries) data << e << '\0';
  }
  {
    std::ofstream driver(base / "driver.sh");
    // Two background jobs take the even and the odd entries and write to separate files, so their
    // output cannot mix. Each line carries its entry number because the joined output runs 0, 2, 4
    // and so on before 1, 3, 5.
    driver << R"(mapfile -d '' entries < "$1"
n=${#entries[@]}
check() {
  local i rc verdict line
  for ((i = $1; i < n; i += $2)); do
    bash -n -c "${entries[i]}" 2>"$3/err.$1"
    rc=$?
    verdict=A
    (( rc == 0 )) || verdict=R
    while IFS= read -r line; do
      [[ -z $line || $line == *"warning: here-document"* ]] || verdict=R
    done < "$3/err.$1"
    printf '%d %s\n' "$i" "$verdict"
  done > "$3/out.$1"
}
for ((s = 0; s < 2; s++)); do check "$s" 2 "$2" & done
wait
cat "$2"/out.*
)";
  }
  std::string cmd = "bash '" + (base / "driver.sh").string() + "' '" + (base / "entries").string() +
                    "' '" + base.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  // -1 marks an entry without a verdict, which is kept apart from 0 for a rejected one.
  std::vector<int> verdict(entries.size(), -1);
  int index = 0;
  char v = 0;
  while (p && fscanf(p, "%d %c", &index, &v) == 2) {
    if (index >= 0 && static_cast<size_t>(index) < entries.size()) verdict[index] = v == 'A';
  }
  if (p != nullptr) {
    EXPECT_EQ(pclose(p), 0);
  }
  std::vector<bool> out;
  for (size_t i = 0; i < verdict.size(); ++i) {
    EXPECT_NE(verdict[i], -1) << "no verdict from bash for: " << entries[i];
    out.push_back(verdict[i] == 1);
  }
  return out;
}

TEST(CorpusTest, AgreesWithBashAndRoundTrips) {
  std::vector<std::string> entries = ReadCorpus(KV_TEST_DATA_DIR "/corpus.txt");
  // Guards against a corpus that was cut short, with which the loop below would pass having
  // checked little.
  ASSERT_GE(entries.size(), 300u);
  std::vector<bool> bash_ok = BashVerdicts(entries);
  ASSERT_EQ(bash_ok.size(), entries.size());

  size_t accepted = 0;
  std::map<std::string, bool> seen_disagreements;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    auto tree = Parse(e);
    auto it = Disagreements().find(e);
    // A listed entry must still be a disagreement on both sides; once either side changes its
    // mind, the list has to be updated. There is no tree to print, so the rest is skipped.
    if (it != Disagreements().end()) {
      seen_disagreements[e] = true;
      EXPECT_TRUE(bash_ok[i]) << "listed, but bash rejects: " << e;
      EXPECT_FALSE(tree) << "listed, but parses: " << e;
      continue;
    }
    if (bash_ok[i]) {
      EXPECT_TRUE(tree) << "bash accepts, parser refuses: " << e << "\n  "
                        << (tree ? "" : tree.error().message());
    } else {
      EXPECT_FALSE(tree) << "bash refuses, parser accepts: " << e;
    }
    // ParseCommands must succeed exactly when Parse does, except that it takes blank text without
    // calling the parser.
    EXPECT_EQ(ParseCommands(e).has_value(), tree.has_value() || IsBlankText(e)) << e;
    if (!tree) continue;
    ++accepted;
    std::string printed = Print(*tree);
    auto again = Parse(printed);
    ASSERT_TRUE(again) << e << "\nprinted as\n" << printed << "\n" << again.error().message();
    // Compares the trees, not the texts, since the printed form may be laid out differently from
    // the entry.
    EXPECT_EQ(DumpTree(*again), DumpTree(*tree)) << e << "\nprinted as\n" << printed;
  }
  EXPECT_GE(accepted, 300u);
  // Finds entries of the list that the corpus no longer contains and that the loop above therefore
  // did not check.
  for (const auto& [text, reason] : Disagreements()) {
    EXPECT_TRUE(seen_disagreements.count(text))
        << "listed disagreement not in the corpus: " << text;
  }
}

}  // namespace
}  // namespace korvanth::shellcmd

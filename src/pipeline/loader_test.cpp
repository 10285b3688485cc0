/*
 * Checks the loader against real files in temporary directories, plus front matter parsing on text
 * held in memory. Write builds a tree, then LoadPipeline, or Load followed by a Registry that
 * takes over the loader, reads it back. Error texts are mostly compared whole, because they carry
 * the path and cause a user sees. FdCapture wraps loading calls to separate what goes to standard
 * error from what is returned.
 */
#include "pipeline/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipeline/registry.h"
#include "tests/support/fd_capture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates parent directories, so a test lists just its files. Binary mode writes line endings as
// given, and an existing file is replaced.
void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The table fixes what counts as a delimiter: with a blank after the dashes or a byte order mark
// before them, the text is all body and no error. "---\n---\n" is an unclosed block, while a blank
// line between the dashes makes a valid empty one.
TEST(ParsePipelineFileTest, Table) {
  struct Case {
    const char* label;
    std::string text;
    std::string err;  // empty: success
    std::string name, body;
  } cases[] = {
      {"lf", "---\nname: x\n---\n\nBody", "", "x", "Body"},
      {"crlf", "---\r\nname: x\r\n---\r\n\r\nBody", "", "x", "Body"},
      {"no front matter", "Body\n", "", "", "Body\n"},
      {"blank after dashes", "--- \nname: x\n---\n", "", "", "--- \nname: x\n---\n"},
      {"bom", "\xEF\xBB\xBF---\nname: x\n---\n", "", "", "\xEF\xBB\xBF---\nname: x\n---\n"},
      {"empty front matter", "---\n\n---\nB", "", "", "B"},
      {"two delimiters", "---\n---\nB", "frontmatter not properly closed", "", ""},
      {"unclosed", "---\nname: x\n", "frontmatter not properly closed", "", ""},
      {"version as written", "---\nname: x\nversion: 1.10\n---\n", "", "x", ""},
      {"map under text", "---\nname: {a: 1}\n---\n", "parse frontmatter: ", "", ""},
      {"scalar tags", "---\nname: x\ntags: a\n---\n", "parse frontmatter: ", "", ""},
      {"syntax", "---\nname: [x\n---\n", "parse frontmatter: ", "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParsePipelineFile(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.label;
      // A substring is enough, since the part after "parse frontmatter: " comes from the YAML
      // library or the decoder.
      EXPECT_THAT(got.error().message(), HasSubstr(c.err)) << c.label;
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->frontmatter.name, c.name) << c.label;
    EXPECT_EQ(got->body, c.body) << c.label;
  }
  // One document that touches several decoders at once, with the fields checked one by one below.
  auto v = ParsePipelineFile(
      "---\nname: x\nversion: 1.10\ntags: [a, b]\nowner: {team: x}\nparameters:\n"
      "  threads: {type: int, required: Yes, default: 8}\n  free: null\n"
      "  opt: {required: off}\n---\n");
  ASSERT_TRUE(v) << v.error().message();
  // The version is kept as text; read as a number, 1.10 would turn into 1.1.
  EXPECT_EQ(v->frontmatter.version, "1.10");
  EXPECT_THAT(v->frontmatter.tags, ElementsAre("a", "b"));
  // `owner` is no known key, so it lands in metadata as JSON.
  EXPECT_EQ(v->frontmatter.metadata.at("owner"), nlohmann::json({{"team", "x"}}));
  const auto& params = v->frontmatter.parameters;
  ASSERT_EQ(params.size(), 3u);
  // The key exists but holds no declaration, which is why the size above is 3 and not 2.
  EXPECT_FALSE(params.at("free").has_value());
  EXPECT_TRUE(params.at("threads")->required);
  // An unquoted 8 becomes a JSON number, not the string "8".
  EXPECT_EQ(params.at("threads")->default_value, nlohmann::json(8));
  EXPECT_FALSE(params.at("opt")->required);
  // `maybe` is in neither list of boolean words, so the whole file fails to parse.
  EXPECT_FALSE(ParsePipelineFile("---\nparameters:\n  a: {required: maybe}\n---\n"));
}

class LoaderTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so tmp_ and the paths made here are not
  // shared between tests.
  std::string Pipe(std::string_view rel) { return tmp_.Sub("pipes/" + std::string(rel)); }
  testing::TempDir tmp_;
};

// The tree mixes two loadable stages with entries that must be passed over: a hidden directory,
// one without STAGE.md, a link, a text file and a directory whose name ends in .sh.
TEST_F(LoaderTest, FullLoadOrdersStagesAndSortsHooksAndScripts) {
  Write(Pipe("p/PIPELINE.md"), "---\nname: p\ndescription: d\n---\nGlobal SOP\n");
  // Written before 010-a and numerically smaller, yet expected second, because '0' sorts before
  // '2' as a byte.
  Write(Pipe("p/stages/2-b/STAGE.md"), "Plain SOP");
  Write(Pipe("p/stages/010-a/STAGE.md"), "---\nname: align\n---\nAlign SOP");
  Write(Pipe("p/stages/010-a/run.sh"), "echo run");
  Write(Pipe("p/stages/010-a/pre_exec.sh"), "echo pre");
  Write(Pipe("p/stages/010-a/.extra.sh"), "x");
  Write(Pipe("p/stages/010-a/notes.txt"), "x");
  Write(Pipe("p/stages/010-a/dir.sh/x"), "x");
  Write(Pipe("p/stages/.hidden/STAGE.md"), "x");
  Write(Pipe("p/stages/nostage/notes.txt"), "x");
  // If links were followed, this would appear as a third stage.
  std::filesystem::create_directory_symlink(Pipe("p/stages/2-b"), Pipe("p/stages/3-link"));

  Loader loader({tmp_.Sub("pipes")});
  auto p = loader.LoadPipeline(Pipe("p"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(*p);
  // The newline that ends the file is gone: a body after front matter is trimmed, unlike the "no
  // front matter" case above, which keeps its own.
  EXPECT_EQ((*p)->sop, "Global SOP");
  ASSERT_EQ((*p)->stages.size(), 2u);
  const Stage& a = *(*p)->stages[0];
  EXPECT_EQ(a.id, "align");
  EXPECT_EQ(a.name, "align");
  EXPECT_EQ(a.dir_name, "010-a");
  EXPECT_EQ(a.sop, "Align SOP");
  ASSERT_TRUE(a.pre_exec);
  EXPECT_EQ(a.pre_exec->content, "echo pre");
  EXPECT_EQ(a.pre_exec->script_path, Pipe("p/stages/010-a/pre_exec.sh"));
  EXPECT_FALSE(a.post_exec);
  // '.' sorts before 'r'. pre_exec.sh is missing from the list because it became the hook.
  EXPECT_THAT(a.scripts, ElementsAre(".extra.sh", "run.sh"));
  const Stage& b = *(*p)->stages[1];
  EXPECT_EQ(StageKey(b), "2-b");
  EXPECT_EQ(b.sop, "Plain SOP");
  // LoadPipeline is independent of the summaries, which stay empty until Load runs.
  EXPECT_TRUE(loader.pipelines().empty());

  // The temporary root holds just pipes/ and no PIPELINE.md, so the result is a success carrying a
  // null pointer.
  auto none = loader.LoadPipeline(tmp_.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The cases also pin the order of checks. "empty output" names a producer that does not exist, yet
// the output is reported, since emptiness is tested before precedence. In "failed producer" the
// unreadable stage 1 is reported, because bindings are checked after all stages have loaded.
TEST_F(LoaderTest, FullLoadFailures) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    // "{dir}" stands for the temporary directory, whose path is known only at run time.
    std::string err;
  } cases[] = {
      {"no name", {{"PIPELINE.md", "Body"}}, "pipeline name is required in frontmatter"},
      {"no stages", {{"PIPELINE.md", "---\nname: p\n---\n"}}, "pipeline has no loadable stages"},
      {"broken only stage",
       {{"PIPELINE.md", "---\nname: p\n---\n"}, {"stages/a/STAGE.md", "---\nname: a\n"}},
       "load stages: stage a: {dir}/stages/a/STAGE.md: frontmatter not properly closed"},
      {"later producer",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "---\ninputs:\n  reads: {stage: '2', output: r}\n---\n"},
        {"stages/2/STAGE.md", "x"}},
       "stage 1 input reads references producer stage 2 that does not precede it"},
      {"self producer",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "---\ninputs:\n  reads: {stage: '1', output: r}\n---\n"}},
       "stage 1 input reads references producer stage 1 that does not precede it"},
      {"failed producer",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "---\nname: [\n---\n"},
        {"stages/2/STAGE.md", "---\ninputs:\n  reads: {stage: '1', output: r}\n---\n"}},
       "load stages: stage 1: {dir}/stages/1/STAGE.md: parse frontmatter: yaml: line 1: end of "
       "sequence flow not found"},
      {"reserved output",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "x"},
        {"stages/2/STAGE.md", "---\ninputs:\n  log: {stage: '1', output: _quorvel_log}\n---\n"}},
       "stage 2 input log cannot reference internal output _quorvel_log"},
      {"alias blanks",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "x"},
        {"stages/2/STAGE.md", "---\ninputs:\n  ' r': {stage: '1', output: o}\n---\n"}},
       "stage 2 input alias \" r\" contains surrounding whitespace"},
      {"empty producer",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "---\ninputs:\n  r: {output: o}\n---\n"}},
       "stage 1 input r has an empty producer stage"},
      {"empty output",
       {{"PIPELINE.md", "---\nname: p\n---\n"},
        {"stages/1/STAGE.md", "---\ninputs:\n  r: {stage: ' x '}\n---\n"}},
       "stage 1 input r has an empty output name"},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, so files of one case cannot supply a stage to the next.
    testing::TempDir dir;
    for (const auto& [rel, text] : c.files) Write(dir.Sub(rel), text);
    testing::FdCapture capture(STDERR_FILENO);
    auto got = Loader({}).LoadPipeline(dir.path());
    capture.Finish();
    ASSERT_FALSE(got) << c.label;
    std::string want = c.err;
    // Replaces the five characters of "{dir}"; messages without it are compared as written.
    if (size_t at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
    EXPECT_EQ(got.error().message(), want) << c.label;
  }
}

TEST_F(LoaderTest, BindingsAreStoredTrimmedAndABrokenStageFailsThePipeline) {
  Write(Pipe("p/PIPELINE.md"), "---\nname: p\n---\n");
  Write(Pipe("p/stages/1-prep/STAGE.md"), "---\nname: prep\n---\n");
  // The quotes make YAML keep the blanks. The producer is given by its front matter name, prep,
  // and not by its directory, 1-prep.
  Write(Pipe("p/stages/3-use/STAGE.md"),
        "---\ninputs:\n  reads: {stage: ' prep ', output: ' clean '}\n---\n");
  auto p = Loader({}).LoadPipeline(Pipe("p"));
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ((*p)->stages.size(), 2u);
  const StageInputBinding& b = (*p)->stages[1]->frontmatter->inputs.at("reads");
  EXPECT_EQ(b.stage, "prep");
  EXPECT_EQ(b.output, "clean");

  // The same pipeline loaded a moment ago; one broken stage between the two good ones must now
  // fail it, not shrink it to two stages.
  Write(Pipe("p/stages/2-bad/STAGE.md"), "---\nname: x\n");
  testing::FdCapture capture(STDERR_FILENO);
  auto broken = Loader({}).LoadPipeline(Pipe("p"));
  // A full load returns its error and prints nothing; warnings belong to the scan.
  EXPECT_EQ(capture.Finish(), "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "load stages: stage 2-bad: " + Pipe("p/stages/2-bad/STAGE.md") +
                ": frontmatter not properly closed");
}

// Two directories define "shared", and one/b is the only entry that should cause a warning; the
// missing directory and the hidden one pass silently.
TEST_F(LoaderTest, ScanAndRegistry) {
  Write(tmp_.Sub("one/a/PIPELINE.md"), "---\nname: shared\nversion: '1'\n---\nSOP");
  Write(tmp_.Sub("one/a/stages/s/STAGE.md"), "x");
  Write(tmp_.Sub("one/b/PIPELINE.md"), "no name");
  Write(tmp_.Sub("one/.hidden/PIPELINE.md"), "---\nname: hidden\n---\n");
  Write(tmp_.Sub("two/c/PIPELINE.md"), "---\nname: shared\nversion: '2'\n---\n");
  Write(tmp_.Sub("two/c/stages/s/STAGE.md"), "x");
  // It has no stages but is still listed, as a scan does not look at them.
  Write(tmp_.Sub("two/d/PIPELINE.md"), "---\nname: gone\n---\n");
  Loader loader({tmp_.Sub("missing"), tmp_.Sub("one"), tmp_.Sub("two")});
  testing::FdCapture capture(STDERR_FILENO);
  ASSERT_TRUE(loader.Load());
  EXPECT_EQ(capture.Finish(),
            "Warning: failed to scan pipeline b: pipeline name is required in frontmatter\n");
  // The loader is moved in after Load, so the registry starts with the finished summaries.
  Registry registry(std::move(loader));
  std::vector<Pipeline> listed = registry.List();
  // These are "shared", stored once although found twice, and "gone". The next line accepts them
  // in either order.
  ASSERT_EQ(listed.size(), 2u);
  const Pipeline& shared = listed[0].name == "shared" ? listed[0] : listed[1];
  // "two" is scanned after "one", so its version wins.
  EXPECT_EQ(shared.version, "2");
  EXPECT_EQ(shared.sop, "");
  EXPECT_TRUE(shared.stages.empty());

  auto full = registry.LoadFull("shared");
  ASSERT_TRUE(full) << full.error().message();
  // The full load reads the directory of the winning summary, not that of the replaced one.
  EXPECT_EQ((*full)->base_path, tmp_.Sub("two/c"));
  EXPECT_EQ((*full)->stages.size(), 1u);
  auto unknown = registry.LoadFull("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "pipeline not found: nope");
  EXPECT_TRUE(unknown.error().Is(kErrPipelineNotFound));
  // The summary of "gone" is still held, but its file has vanished since the scan. The load then
  // finds no pipeline, and the registry reports it like an unknown name.
  std::filesystem::remove(tmp_.Sub("two/d/PIPELINE.md"));
  EXPECT_TRUE(registry.LoadFull("gone").error().Is(kErrPipelineNotFound));

  // A plain file exists but cannot be listed, so Load fails, whereas the missing path above was
  // skipped.
  Write(tmp_.Sub("file"), "x");
  auto bad = Loader({tmp_.Sub("file")}).Load();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("read pipelines directory: "));
}

}  // namespace
}  // namespace korvanth::pipeline

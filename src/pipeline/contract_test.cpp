/*
 * Exercises the output contract from the inside out: first the parsing of single mappings, then
 * the expansion of roots through run parameters, then the full check against real files in a
 * temporary directory. The first two tests need no files. The last one builds two stages and a
 * small file tree, runs a table of reports against them, and then changes the shared run and tree
 * step by step, so the order of its closing checks matters.
 */
#include "pipeline/contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::pipeline {
namespace {

using ::testing::HasSubstr;

// Success rows use the logical name "r", which the loop looks up. Errors are matched as substrings
// because some rows give just the prefix and leave out the JSON error that follows it.
TEST(OutputMappingTest, ParseTable) {
  struct Case {
    std::string text;
    std::string err;  // empty: success
    StageOutputReference want{};
  } cases[] = {
      {R"({"r": "outputs/report.html"})", "", {"stage", "", "outputs/report.html"}},
      {R"({"r": {"scope": "stage", "path": "outputs/report.html"}})",
       "",
       {"stage", "", "outputs/report.html"}},
      {R"({"r": {"scope": "stage", "root": "${PARAM_OUTPUT_DIR}", "path": "./a/b.txt"}})",
       "",
       {"stage", "$PARAM_OUTPUT_DIR", "a/b.txt"}},
      {R"({"r": {"scope": "stage", "root": "$PARAM_OUTPUT_DIR", "path": "outputs/*.fq.gz"}})",
       "",
       {"stage", "$PARAM_OUTPUT_DIR", "outputs/*.fq.gz"}},
      {R"({"r": {"scope": "stage", "root": "$PARAM_output_dir", "path": "x"}})",
       "output mapping \"r\": output root parameter \"PARAM_output_dir\" is invalid"},
      {R"({"r": {"scope": "stage", "root": "$OUT", "path": "x"}})",
       "output mapping \"r\": output root must be $PARAM_NAME or ${PARAM_NAME}"},
      {R"({"r": "/abs"})", "output mapping \"r\": path must be a relative file path"},
      {R"({"r": "../x"})", "output mapping \"r\": path must be a relative file path"},
      {R"({"r": "a/../../x"})", "output mapping \"r\": path must be a relative file path"},
      {R"({"r": "a\\b"})", "output mapping \"r\": path must be a relative file path"},
      {R"({"r": null})", "output mapping \"r\": path must be a relative file path"},
      {R"({"r": "data/**/x.txt"})", "output mapping \"r\": path must not use recursive glob **"},
      {R"({"r": {"scope": "run", "path": "x"}})", "output mapping \"r\": scope must be stage"},
      {R"({"r": {"scope": "stage", "path": "x", "extra": 1}})",
       "output mapping \"r\" must be a scope/path object: "},
      {R"({"_quorvel_log": "x"})", "output mapping logical name \"_quorvel_log\" is invalid"},
      {"[1]", "output mapping must be a JSON object: "},
  };
  for (const Case& c : cases) {
    auto got = ParseStageOutputMapping(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err)) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->at("r"), c.want) << c.text;
  }
  // Blank text and JSON null both mean that nothing is declared, which is a success with an empty
  // mapping.
  EXPECT_TRUE(ParseStageOutputMapping("  ")->empty());
  EXPECT_TRUE(ParseStageOutputMapping("null")->empty());
}

TEST(OutputRootTest, Expand) {
  RunView run;
  // The values cover trimming and cleaning (" results/x/ " gives "results/x"), a number turned
  // into text (7 gives "7"), and a path that leaves its directory once cleaned ("a/../../b"
  // becomes "../b").
  run.parameters = {{"output_dir", " results/x/ "},
                    {"seven", 7},
                    {"dot", "."},
                    {"abs", "/tmp"},
                    {"up", "a/../../b"},
                    {"blank", " "}};
  struct Case {
    std::string root, want, err;
  } cases[] = {
      {"", ".", ""},
      {"$PARAM_OUTPUT_DIR", "results/x", ""},
      {"${PARAM_SEVEN}", "7", ""},
      {"$PARAM_DOT", "", "output root parameter \"dot\" must be a safe relative path"},
      {"$PARAM_ABS", "", "output root parameter \"abs\" must be a safe relative path"},
      {"$PARAM_UP", "", "output root parameter \"up\" must be a safe relative path"},
      {"$PARAM_BLANK", "", "output root parameter \"blank\" is empty"},
      {"$PARAM_MISSING", "", "output root parameter \"missing\" is not set"},
  };
  for (const Case& c : cases) {
    auto got = ExpandStageOutputRoot(run, c.root);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.root;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.root << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OutputContractTest, Table) {
  testing::TempDir tmp;
  const std::string work = tmp.Sub("work");
  std::filesystem::create_directories(work + "/out/reads");
  std::ofstream(work + "/out/report.html") << "x";
  std::ofstream(work + "/out/reads/a.fq.gz") << "x";
  // The link points to an existing regular file, so the refusal in the "symlink" row shows that
  // links are not followed.
  std::filesystem::create_symlink(work + "/out/report.html", work + "/out/link.html");

  Pipeline pipeline;
  auto stage = std::make_shared<Stage>();
  stage->id = "s1";
  stage->name = "Stage";
  // The root expands through the parameter "out" to the directory "out", so the pattern is matched
  // in work/out and finds reads/a.fq.gz.
  stage->output_mapping =
      R"({"report": "out/report.html", "reads": {"scope": "stage", "root": "$PARAM_OUT", "path": "reads/*.fq.gz"}})";
  pipeline.stages.push_back(stage);
  // Copies the first stage and changes the id and mapping, so that "s2" declares just the link.
  auto linked = std::make_shared<Stage>(*stage);
  linked->id = "s2";
  linked->output_mapping = R"({"report": "out/link.html"})";
  pipeline.stages.push_back(linked);

  RunView run;
  run.current_stage = "s1";
  run.parameters = {{"out", "out"}};
  run.stage_dirs = [&](std::string_view) { return StageRunDirs{"", "", "", work}; };
  // Spells the same outputs differently from the declaration: "report" as an object instead of a
  // string, and the root with braces. The "match" row passes because both sides are normalised
  // before they are compared.
  const std::string good =
      R"({"outputs": {"report": {"scope": "stage", "path": "out/report.html"}, "reads": {"scope": "stage", "root": "${PARAM_OUT}", "path": "reads/*.fq.gz"}}})";
  struct Case {
    const char* label;
    // The "unknown stage" row passes with an empty report because the stage lookup ends the check
    // before parsing. The "renamed" row has the right number of outputs, so it gets past the size
    // comparison and fails on the missing name.
    std::string stage, output, err;
  } cases[] = {
      {"match", "s1", good, ""},
      {"unknown stage", "other", "", ""},
      {"no output", "s1", "", "decode stage output: "},
      {"no outputs", "s1", R"({"x": 1})", "stage output must contain an outputs object"},
      {"missing one", "s1", R"({"outputs": {"report": "out/report.html"}})",
       "stage output contract mismatch: expected 2 outputs, got 1"},
      {"renamed", "s1", R"({"outputs": {"report": "out/report.html", "other": "x"}})",
       "stage output contract mismatch: missing output \"reads\""},
      {"other path", "s1",
       R"({"outputs": {"report": "out/r.html", "reads": {"scope": "stage", "root": "$PARAM_OUT", "path": "reads/*.fq.gz"}}})",
       "stage output contract mismatch for \"report\": expected scope=\"stage\" root=\"\" "
       "path=\"out/report.html\", got scope=\"stage\" root=\"\" path=\"out/r.html\""},
      {"symlink", "s2", R"({"outputs": {"report": "out/link.html"}})",
       "required output \"out/link.html\" must be a regular file"},
  };
  for (const Case& c : cases) {
    // The pipeline and the files are shared by the rows; just the current stage and the report
    // change.
    run.current_stage = c.stage;
    auto got = ValidateStageOutputContract(&run, &pipeline, c.output);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.label << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_THAT(got.error().message(), HasSubstr(c.err)) << c.label;
    }
  }
  // The loop ends with current_stage at "s2", so it has to be set back before the checks on "s1".
  run.current_stage = "s1";
  // Removes the sole match of the wildcard. The report still agrees with the declaration, so the
  // failure comes from the empty glob.
  std::filesystem::remove(work + "/out/reads/a.fq.gz");
  EXPECT_EQ(ValidateStageOutputContract(&run, &pipeline, good).error().message(),
            "required output \"reads/*.fq.gz\" does not exist beneath the stage output root");
  EXPECT_EQ(ValidateStageOutputContract(nullptr, &pipeline, good).error().message(),
            "no current stage set");
  // Empty stage directories give an empty work directory. That error comes before the search for
  // files, so the file removed above does not affect the message.
  run.stage_dirs = [](std::string_view) { return StageRunDirs{}; };
  EXPECT_EQ(ValidateStageOutputContract(&run, &pipeline, good).error().message(),
            "stage output workdir is missing for s1");
}

}  // namespace
}  // namespace korvanth::pipeline

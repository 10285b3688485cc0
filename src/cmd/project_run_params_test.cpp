/*
 * Checks the separate parameter steps on literal inputs, then whole preparations in a temporary
 * project directory. An in-memory store takes the place of the saved run and a scripted extractor
 * that of the model, while PROJECT.md, config.json and its lock are real files. The tests share
 * one set of declarations, and the fixture counts extractor calls to show when the model would
 * have been asked. Expected messages are compared as text, so a change of wording in the code has
 * to be made here too.
 */
#include "cmd/project_run_params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace korvanth::cmd {
namespace {

using nlohmann::json;
using pipeline::Param;
using pipeline::ParamDeclarations;
using pipeline::ParamValues;

// One parameter of each kind, so every gap list can be reached: input_dir is required, threads has
// a default and label has neither.
ParamDeclarations RunDefs() {
  return {
      {"input_dir", Param{.type = "string", .required = true}},
      {"threads", Param{.type = "integer", .default_value = json(4)}},
      {"label", Param{.type = "string"}},
  };
}

// Keys are trimmed and values are not, a comma does not separate parameters, and " a=2" repeats
// "a" once trimmed.
TEST(ProjectRunParams, ParseParams) {
  struct Case {
    std::vector<std::string> in;
    ParamValues want;
    // Empty when the input is expected to parse.
    std::string err;
  } cases[] = {
      {{" a =1", "b= x=y ", "c="}, {{"a", "1"}, {"b", " x=y "}, {"c", ""}}, ""},
      {{"a,b=1"}, {{"a,b", "1"}}, ""},
      {{"novalue"}, {}, "invalid parameter \"novalue\", expected key=value"},
      {{" =1"}, {}, "invalid parameter \" =1\", expected key=value"},
      {{"a=1", " a=2"}, {}, "duplicate parameter \"a\""},
  };
  for (const Case& c : cases) {
    auto got = ParseParams(c.in);
    if (!c.err.empty()) {
      // An ASSERT, because error() is read next and a success holds no error.
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The flag wins over a saved run in the first row; without the flag, the saved run alone decides
// between the other two.
TEST(ProjectRunParams, ParseStatus) {
  struct Case {
    bool flag, saved, parse;
    std::string_view status;
  } cases[] = {{true, true, true, kParseStatusManual},
               {false, true, false, kParseStatusSkipped},
               {false, false, true, kParseStatusAuto}};
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldParseProjectParams(c.flag, c.saved), c.parse);
    EXPECT_EQ(ProjectParamParseStatus(c.flag, c.saved), c.status);
  }
}

// In the first row threads is written three times, 8, then "2", then "16", and label twice, while
// input_dir comes from the saved run alone and is trimmed.
TEST(ProjectRunParams, MergeOrderFilteringAndTrimming) {
  // The second row gives each filtered source one value to be dropped: a blank text, an undeclared
  // name, a null. The blank label and the undeclared "other" stay, because they come from the
  // command line.
  struct Case {
    std::string name;
    ParamDeclarations defs;
    ParamValues cli;
    std::map<std::string, std::string> md, config;
    ParamValues saved;
    ParamValues want;
    std::map<std::string, RunParamSource> sources;
  } cases[] = {
      {"later sources win",
       RunDefs(),
       {{"threads", "16"}},
       {{"label", "md"}},
       {{"label", "cfg"}, {"threads", "2"}},
       {{"threads", 8}, {"input_dir", " /in "}},
       {{"threads", "16"}, {"label", "md"}, {"input_dir", "/in"}},
       {{"threads", "cli"}, {"label", "project_md_llm"}, {"input_dir", "saved_run"}}},
      {"blanks and undeclared names skipped, the command line kept as given",
       RunDefs(),
       {{"label", ""}, {"other", "x"}},
       {{"input_dir", "  "}},
       {{"stale", "1"}},
       {{"threads", nullptr}, {"ghost", 1}},
       {{"label", ""}, {"other", "x"}},
       {{"label", "cli"}, {"other", "cli"}}},
      {"no declarations let every name through",
       {},
       {},
       {},
       {{"any", " v "}},
       {{"n", true}},
       {{"any", "v"}, {"n", true}},
       {{"any", "config"}, {"n", "saved_run"}}},
  };
  for (const Case& c : cases) {
    MergedParams m = MergeRunParameterInputs(c.defs, c.cli, c.md, c.config, c.saved);
    EXPECT_EQ(m.values, c.want) << c.name;
    // Comparing the whole map also catches a dropped value that left its source behind.
    EXPECT_EQ(m.sources, c.sources) << c.name;
  }
}

// Key a is only in the first map, d only in the second, b differs and c is equal, so three entries
// come out in key order.
TEST(ProjectRunParams, DiffsAndTheirText) {
  ParamValues before = {{"a", 1}, {"b", "x"}, {"c", 8.0}};
  ParamValues after = {{"b", "y"}, {"c", 8}, {"d", true}};
  std::vector<ParameterDiff> diffs = DiffParameterMaps(before, after);
  ASSERT_EQ(diffs.size(), 3u);  // 8.0 and 8 are equal
  EXPECT_EQ(FormatParameterDiffs(diffs), "a removed (was 1), b: x -> y, d=true");
  EXPECT_EQ(FormatParameterDiffs({}), "");
  // A saved integer read back as a double compares equal once normalised.
  EXPECT_EQ(NormalizeParamsForDiff(RunDefs(), {{"threads", 8.0}, {"input_dir", "/x"}, {"u", 1}}),
            (ParamValues{{"threads", 8}, {"input_dir", "/x"}}));
  // This map cannot be normalised, so it comes back as given instead of as an error.
  EXPECT_EQ(NormalizeParamsForDiff(RunDefs(), {{"threads", "many"}}),
            (ParamValues{{"threads", "many"}}));
}

// The repeated "label" must appear once and "undeclared" not at all.
TEST(ProjectRunParams, GapsAndAnnotation) {
  ParamGaps gaps = SummarizeProjectParamGaps(
      RunDefs(), {"label", "threads", "input_dir", "label", "undeclared"});
  EXPECT_EQ(gaps.still_required, std::vector<std::string>{"input_dir"});
  EXPECT_EQ(gaps.optional_not_provided, std::vector<std::string>{"label"});
  EXPECT_EQ(gaps.defaults_if_omitted, std::vector<std::string>{"threads=4"});

  Error missing("missing required pipeline parameter: input_dir");
  EXPECT_EQ(MissingRequiredPipelineParam(missing), "input_dir");
  // Another resolution error does not have the prefix and gives an empty name.
  EXPECT_EQ(MissingRequiredPipelineParam(Error("unknown pipeline parameter: x")), "");

  // The second row has both a warning and an empty record, and the warning must win. In the third
  // the model listed only threads, so input_dir under "still required" can only come from the
  // error itself.
  struct Case {
    std::optional<ExtractedRunParams> extracted;
    std::string warning;
    bool attempted;
    std::string want;
  } cases[] = {
      {std::nullopt, "", false,
       "missing required pipeline parameter: input_dir; PROJECT.md parameter parse: " +
           std::string(kParseStatusSkipped)},
      {ExtractedRunParams{}, " no client \n", true,
       "missing required pipeline parameter: input_dir; PROJECT.md extraction: no client"},
      {ExtractedRunParams{
           .params = {{"label", "x"}}, .missing_or_uncertain = {"threads"}, .notes = " mapped "},
       "", true,
       "missing required pipeline parameter: input_dir; PROJECT.md extraction: parsed 1 "
       "parameter(s); still required: input_dir; defaults if omitted: threads=4; PROJECT.md "
       "notes: mapped"},
  };
  for (const Case& c : cases) {
    // The status text shows up only in the row without an attempt; the other rows must leave it
    // out.
    Error e = AnnotateProjectRunParamResolutionError(
        missing, RunDefs(), c.extracted, c.warning,
        c.attempted ? kParseStatusAuto : kParseStatusSkipped, c.attempted);
    EXPECT_EQ(e.message(), c.want);
  }
}

// A state store kept in memory: the saved run, if any.
class MemoryStore : public pipeline::StateStore {
 public:
  Status AppendLog(std::string_view) override { return {}; }
  // Builds a new Run on each call, since the caller takes ownership. A null pointer inside a
  // successful result stands for "nothing saved".
  Result<std::unique_ptr<pipeline::Run>> Load() override {
    if (!saved_) return std::unique_ptr<pipeline::Run>();
    auto r = std::make_unique<pipeline::Run>();
    r->id = "r1";
    r->pipeline_name = "demo";
    r->status = saved_->status;
    r->parameters = saved_->parameters;
    // Gives the resume test a stage to find in the printed block.
    r->completed_stages = {"one"};
    return r;
  }
  // Discards the run, so every later load in a test still sees what saved_ was set to.
  Status Save(pipeline::Run*) override { return {}; }
  struct Saved {
    std::string status;
    ParamValues parameters;
  };
  std::optional<Saved> saved_;
};

// GoogleTest makes a new fixture object for each test, so the directory, the store and the call
// count do not carry over.
class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = {.name = "p1", .dir = dir_.path() + "/p1", .status = "initialized"};
    // The directory has to exist first, since PROJECT.md, config.json and the lock file are all
    // created in it.
    std::filesystem::create_directories(project_.dir);
    pipeline_.name = "demo";
    pipeline_.frontmatter = std::make_shared<pipeline::Frontmatter>();
    pipeline_.frontmatter->parameters = RunDefs();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // preparation reads it.
  void WriteMD(const std::string& text) { std::ofstream(project_.dir + "/PROJECT.md") << text; }
  // The factory succeeds with a null client, which must not keep the extractor from being called.
  // The extractor captures the fixture to count calls, so it may not be used after the test ends.
  ParamExtraction Scripted(Result<ExtractedRunParams> answer) {
    return {.config = nullptr,
            .client_factory =
                [](const config::Config*) {
                  return Result<std::shared_ptr<core::providers::Client>>(nullptr);
                },
            .extract =
                [this, answer](const Context&, core::providers::Client*, std::string_view,
                               std::string_view, const ParamDeclarations&) {
                  ++calls_;
                  return answer;
                }};
  }
  // With `parse` left false, PROJECT.md is still read when the store holds no run.
  Result<ProjectRunPreparation> Prepare(const ParamValues& cli, const ParamExtraction& ex,
                                        bool parse = false) {
    return PrepareProjectRun(Context::Background(), project_, pipeline_, cli, store_, parse, ex,
                             "/home/u");
  }
  std::string Print(const ProjectRunPreparation& p) {
    std::ostringstream out;
    PrintProjectRunPreparation(out, project_, "demo", p);
    return out.str();
  }

  korvanth::testing::TempDir dir_;
  project::Project project_;
  pipeline::Pipeline pipeline_;
  MemoryStore store_;
  int calls_ = 0;
};

// The three parameters take different ways: input_dir is extracted, threads falls back to its
// default, and label is reported as not provided and stays out of config.json.
TEST_F(PrepareTest, FirstRunTakesExtractedValuesAndWritesConfig) {
  WriteMD("input: /data/in\n");
  auto got = Prepare({}, Scripted(ExtractedRunParams{.params = {{"input_dir", "/data/in"}},
                                                     .missing_or_uncertain = {"label"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(calls_, 1);
  EXPECT_FALSE(got->is_resume);
  EXPECT_EQ(got->param_sources, (std::map<std::string, RunParamSource>{
                                    {"input_dir", "project_md_llm"}, {"threads", "default"}}));
  auto cfg = project::LoadConfig(project_.dir);
  // The first test is for a successful read, the second for a file being there at all.
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->pipeline_name, "demo");
  // The default 4 comes back as the text "4".
  EXPECT_EQ((*cfg)->pipeline_params,
            (std::map<std::string, std::string>{{"input_dir", "/data/in"}, {"threads", "4"}}));
  // Fixes the whole block, including the two blanks that end each parameter row: SOURCE is padded,
  // and the empty STATUS cell after it is not.
  EXPECT_EQ(Print(*got),
            "Project: p1\nPipeline: demo\nMode: start\nCurrent Status: pending\n\n"
            "Parameter Sync:\n- PROJECT.md parameter parse: auto (first run)\n"
            "- PROJECT.md extraction: 1 parameter(s) parsed\n"
            "- PROJECT.md optional not provided: label\n"
            "- config.json pipeline_params: updated\n"
            "- Config diff: input_dir=/data/in, threads=4\n\n"
            "Effective Parameters:\n"
            "NAME       VALUE     SOURCE          STATUS\n"
            "----       -----     ------          ------\n"
            "input_dir  /data/in  project_md_llm  \n"
            "threads    4         default         \n");
}

TEST_F(PrepareTest, PausedRunResumedWithNewValueShowsTheChange) {
  // The saved integer is held as a double, yet has to print as 8 in the diff and in the table.
  store_.saved_ = MemoryStore::Saved{"paused", {{"threads", 8.0}, {"input_dir", "/in"}}};
  auto got = Prepare({{"threads", "16"}}, Scripted(Fail("unused")));
  ASSERT_TRUE(got) << got.error().message();
  // A failing extractor would only leave a warning, so the count is what proves that it was not
  // called.
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(got->is_resume);
  const std::string out = Print(*got);
  EXPECT_NE(out.find("Mode: resume\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Completed Stages: one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("- PROJECT.md parameter parse: " + std::string(kParseStatusSkipped)),
            std::string::npos);
  EXPECT_NE(out.find("- Resume param diff: threads: 8 -> 16\n"), std::string::npos) << out;
  EXPECT_NE(out.find("threads    16     cli        updated (was 8)\n"), std::string::npos) << out;
  // An unchanged value keeps an empty status, so the row ends right after the padded source.
  EXPECT_NE(out.find("input_dir  /in    saved_run  \n"), std::string::npos) << out;
}

TEST_F(PrepareTest, ExtractionWarningsNeverStopTheRun) {
  struct Case {
    std::string name;
    // No value means that the file does not exist, which differs from a blank one: only the
    // missing file gives a warning.
    std::optional<std::string> md;
    Result<ExtractedRunParams> answer;
    std::string warning;
    int calls;
  } cases[] = {
      {"missing PROJECT.md", std::nullopt, ExtractedRunParams{}, "could not read PROJECT.md: ", 0},
      {"blank PROJECT.md", " \n", ExtractedRunParams{}, "", 0},
      {"model failure", "x", Fail("boom"), "PROJECT.md extraction failed: boom", 1},
  };
  for (const Case& c : cases) {
    // Removes the file of the row before, so the first case really has none; a missing file is no
    // error for remove.
    std::filesystem::remove(project_.dir + "/PROJECT.md");
    if (c.md) WriteMD(*c.md);
    calls_ = 0;
    // input_dir comes from the command line, so the resolution succeeds whatever the extraction
    // gives.
    auto got = Prepare({{"input_dir", "/in"}}, Scripted(c.answer), true);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Only the start is compared, since the rest of a read error depends on the system. An empty
    // expectation would match anything, so the next check asks for emptiness as well.
    EXPECT_TRUE(got->extraction_warning.starts_with(c.warning))
        << c.name << ": " << got->extraction_warning;
    EXPECT_EQ(c.warning.empty(), got->extraction_warning.empty()) << c.name;
    EXPECT_EQ(calls_, c.calls) << c.name;
  }
}

// The file is not blank, so the extractor runs and finds nothing; input_dir is then named as still
// required because the resolution error names it.
TEST_F(PrepareTest, ResolutionErrorsAreAnnotatedAndLeaveConfigUntouched) {
  WriteMD("nothing here");
  auto got = Prepare({}, Scripted(ExtractedRunParams{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "missing required pipeline parameter: input_dir; PROJECT.md extraction: parsed 0 "
            "parameter(s); still required: input_dir");
  // A failed resolution must come before any write of the config.
  EXPECT_FALSE(std::filesystem::exists(project_.dir + "/config.json"));

  // With input_dir given, the undeclared name is the one thing left to fail. It gets that far
  // because the command line is not filtered.
  auto unknown = Prepare({{"input_dir", "/in"}, {"bogus", "1"}}, Scripted(ExtractedRunParams{}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("unknown pipeline parameter: bogus; "))
      << unknown.error().message();
}

// The stored config has an undeclared key and a blank value and lacks threads, so the first run
// must change three keys and the second none.
TEST_F(PrepareTest, StaleConfigKeysAreDroppedAndUnchangedConfigIsNotRewritten) {
  ASSERT_TRUE(project::SaveConfig(
      project_.dir, {.name = "p1",
                     .status = "initialized",
                     .pipeline_name = "demo",
                     .pipeline_params = {{"input_dir", "/in"}, {"gone", "1"}, {"label", "  "}}}));
  // A completed run hands on no values but still turns the automatic parse off, so config.json is
  // the only source left.
  store_.saved_ = MemoryStore::Saved{"completed", {}};
  auto first = Prepare({}, Scripted(Fail("unused")));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->config_updated);
  // The removed label shows its two stored blanks untrimmed, because the diff compares the config
  // texts as they were.
  EXPECT_EQ(FormatParameterDiffs(first->config_diffs),
            "gone removed (was 1), label removed (was   ), threads=4");
  EXPECT_EQ(first->param_sources.at("input_dir"), "config");
  // The store still gives the completed run, but config.json now holds input_dir and threads as
  // "4", which resolve to the same texts again.
  auto second = Prepare({}, Scripted(Fail("unused")));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->config_updated);
  EXPECT_NE(Print(*second).find("- config.json pipeline_params: no changes\n"), std::string::npos);
}

}  // namespace
}  // namespace korvanth::cmd

/*
 * Checks the extraction prompt, the name filter and the extraction itself, with a scripted client
 * standing in for the model. The brief and the declarations are shared, so an expected quote can
 * be compared by eye with one short text. Tests that expect a model call push one turn per client
 * and then look at the returned record, the error or the recorded request. The test for calls that
 * must not happen pushes no turn and counts calls instead.
 */
#include "cmd/project_params.h"

#include <gtest/gtest.h>

#include "tests/support/fake_client.h"

namespace korvanth::cmd {
namespace {

using testing::FakeClient;
using testing::FakeTurn;

// The irregular entries are deliberate inputs: padded text must come out trimmed, an empty type
// must print as string, and a null declaration must print as an optional string. The entries are
// also out of name order, which the prompt has to restore.
pipeline::ParamDeclarations Defs() {
  return {
      {"threads",
       pipeline::Param{.type = " integer ", .required = false, .description = " Threads to use "}},
      {"ref_genome", pipeline::Param{.type = "", .required = true, .description = ""}},
      {"absent", std::nullopt}};
}

// The first bullet joins non-ASCII text to an ASCII colon, which the near-miss quote below depends
// on. The final line feed matters too: the prompt must not add a second one before the closing
// fence.
constexpr char kProjectMD[] = "# Project\n\n- 线程数: 16\n- Reference genome: hg38\n";

TEST(ProjectParamPromptTest, SectionsInOrderWithTheDeclarations) {
  std::string prompt = BuildProjectParamExtractionPrompt(kProjectMD, "rnaseq", Defs());
  EXPECT_TRUE(
      prompt.starts_with("Extract pipeline parameters for a project run.\n\nPipeline: rnaseq\n"))
      << prompt;
  // Each search starts at the previous heading, so a heading that is present but out of order
  // fails as not found.
  size_t at = 0;
  for (const char* heading :
       {"\n\nOutput JSON structure:\n", "\n\nEvidence requirements:\n",
        "\n\nSemantic mapping rules:\n", "\n\nDeclared pipeline parameters:\n"}) {
    size_t found = prompt.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // Comparing everything from this heading to the end also proves that nothing follows the closing
  // fence.
  EXPECT_EQ(prompt.substr(prompt.find("Declared pipeline parameters:\n")),
            "Declared pipeline parameters:\n"
            "- absent\n  - type: string\n  - required: false\n"
            "- ref_genome\n  - type: string\n  - required: true\n"
            "- threads\n  - type: integer\n  - required: false\n  - description: Threads to use\n"
            "\nPROJECT.md:\n```markdown\n" +
                std::string(kProjectMD) + "```\n");
  // A brief without a final line feed still closes the fence on its own line.
  EXPECT_TRUE(BuildProjectParamExtractionPrompt("no newline", "p", Defs())
                  .ends_with("```markdown\nno newline\n```\n"));
}

TEST(FilterKnownParamNamesTest, TrimmedDeclaredUniqueSorted) {
  // Both spellings of threads become equal only after trimming, so duplicates have to be removed
  // after that step. Seven entries shrink to three.
  EXPECT_EQ(FilterKnownParamNames(
                {" threads", "undeclared", "", "  ", "threads ", "absent", "ref_genome"}, Defs()),
            (std::vector<std::string>{"absent", "ref_genome", "threads"}));
  EXPECT_TRUE(FilterKnownParamNames({"threads"}, {}).empty());
}

TEST(ExtractParamsTest, OnlyVerbatimEvidenceKeepsAValue) {
  struct Case {
    const char* name;
    std::string answer;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> evidence;
    std::vector<std::string> missing;
    std::string notes;
  };
  // In the second case one quote has a full-width colon and the other a lower-case r, so neither
  // occurs in the brief byte for byte. In the third, each name fails for one reason: other has a
  // real quote but no declaration, threads has a real quote but a blank value, and ref_genome has
  // a value but no quote.
  const Case cases[] = {
      {"verbatim quotes keep their values, trimmed",
       R"({"params":{"threads":" 16 ","ref_genome":"hg38"},
           "evidence":{"threads":" 线程数: 16 ","ref_genome":"Reference genome: hg38"},
           "notes":"  mapped 线程数 to threads  "})",
       {{"threads", "16"}, {"ref_genome", "hg38"}},
       {{"threads", "线程数: 16"}, {"ref_genome", "Reference genome: hg38"}},
       {},
       "mapped 线程数 to threads"},
      {"one character off drops the value",
       R"({"params":{"threads":"16","ref_genome":"hg38"},
           "evidence":{"threads":"线程数：16","ref_genome":"reference genome: hg38"}})",
       {},
       {},
       {},
       ""},
      {"undeclared names, blank values and missing quotes are dropped",
       R"({"params":{"other":"1","threads":"  ","ref_genome":"hg38"},
           "evidence":{"other":"# Project","threads":"线程数: 16"},
           "missing_or_uncertain":[" ref_genome ","other","ref_genome","absent"]})",
       {},
       {},
       {"absent", "ref_genome"},
       ""},
  };
  for (const Case& c : cases) {
    FakeClient client;
    client.Push(FakeTurn().Text(c.answer));
    auto got = ExtractPipelineParamsFromProjectMD(Context::Background(), &client, kProjectMD,
                                                  "rnaseq", Defs());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->params, c.params) << c.name;
    EXPECT_EQ(got->evidence, c.evidence) << c.name;
    EXPECT_EQ(got->missing_or_uncertain, c.missing) << c.name;
    EXPECT_EQ(got->notes, c.notes) << c.name;
    const std::vector<core::providers::Request> requests = client.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const core::providers::Request& sent = requests[0];
    EXPECT_TRUE(sent.History().empty());
    // The sent system prompt ends with two line feeds more than the built text, so they are added
    // here; any other extra system text would fail the comparison.
    EXPECT_EQ(sent.SystemPrompt(),
              BuildProjectParamExtractionPrompt(kProjectMD, "rnaseq", Defs()) + "\n\n");
  }
}

TEST(ExtractParamsTest, NothingToAskMakesNoCall) {
  // One client serves all the cases without a scripted turn, so the single count after the loop
  // covers every case that passes it.
  FakeClient client;
  struct Case {
    const char* name;
    StructuredPredictor* predictor;
    std::string project_md;
    pipeline::ParamDeclarations defs;
  };
  const Case cases[] = {
      {"no client", nullptr, kProjectMD, Defs()},
      {"blank brief", &client, " \n\t", Defs()},
      {"no declarations", &client, kProjectMD, {}},
  };
  for (const Case& c : cases) {
    auto got = ExtractPipelineParamsFromProjectMD(Context::Background(), c.predictor, c.project_md,
                                                  "p", c.defs);
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(got->params.empty() && got->evidence.empty() && got->missing_or_uncertain.empty() &&
                got->notes.empty())
        << c.name;
  }
  EXPECT_EQ(client.CallCount(), 0u);
}

TEST(ExtractParamsTest, ModelFailuresComeBack) {
  // The second answer is valid JSON, but its 16 is a number where the record holds strings. It
  // must fail the call, not be converted to text.
  for (const char* answer : {"not json", R"({"params":{"threads":16}})"}) {
    FakeClient client;
    client.Push(FakeTurn().Text(answer));
    auto got =
        ExtractPipelineParamsFromProjectMD(Context::Background(), &client, kProjectMD, "p", Defs());
    EXPECT_FALSE(got) << answer;
  }
  FakeClient client;
  client.Push(FakeTurn().Fail("model down"));
  auto got =
      ExtractPipelineParamsFromProjectMD(Context::Background(), &client, kProjectMD, "p", Defs());
  ASSERT_FALSE(got);
  // A substring match leaves the error free to carry more context around the client's message.
  EXPECT_NE(got.error().message().find("model down"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace korvanth::cmd

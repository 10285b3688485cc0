// The verdict reader over the answers models really give: decorated keys,
// stray decision words, lines ended by CRLF, and answers with no verdict.
#include "review/verdict_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanth::review {
namespace {

using ::testing::ElementsAreArray;

// One answer and what reading it must give. An unset `decision` marks a row that must fail; its
// `suggestions` and `explanation` are then not compared.
struct ParseCase {
  std::string name;
  std::string text;
  // Expected verdict, or the error text when `error` is set.
  std::optional<Decision> decision;
  // Compared in full, so rows recovered by the scan spell out the generated reason with its quoted
  // line.
  std::string reason_or_error;
  // Order counts, and empty pieces between commas must be gone.
  std::vector<std::string> suggestions;
  std::string explanation;
};

class ParseVerdictTextTest : public ::testing::TestWithParam<ParseCase> {};

// The ASSERT checks come before `v` is read as a value or as an error, because a failed ASSERT
// leaves the test body at once.
TEST_P(ParseVerdictTextTest, Reads) {
  const ParseCase& c = GetParam();
  korvanth::Result<Verdict> v = ParseVerdictText(c.text);
  if (!c.decision) {
    // The streamed text is evaluated only when the assertion fails, which is when `v` does hold a
    // verdict to print.
    ASSERT_FALSE(v.has_value()) << DecisionText(v->decision) << " " << v->reason;
    EXPECT_EQ(v.error().message(), c.reason_or_error);
    return;
  }
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->decision, *c.decision);
  EXPECT_EQ(v->reason, c.reason_or_error);
  EXPECT_THAT(v->suggestions, ElementsAreArray(c.suggestions));
  EXPECT_EQ(v->explanation, c.explanation);
}

// The rows cover both passes. In NoReasonAfterDecision the REASON stands above the decision, so
// the structured pass finds none below it and the scan supplies the verdict. In
// LeadingColonAndNoColon the first line has its colon at position 0 and the second has none, so
// the scan takes the first line, colon included. TwoWordsOnDecisionLine fails both passes and
// shows that the caller sees the general error, not the one about the invalid value. The lambda
// turns `name` into the test's name, so names must be unique and free of blanks and dashes.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseVerdictTextTest,
    ::testing::Values(
        ParseCase{"BareTemplate",
                  "DECISION: BLOCK\nREASON: deletes home\nSUGGESTIONS: none",
                  Decision::kBlock,
                  "deletes home",
                  {},
                  ""},
        ParseCase{"DecoratedKeys",
                  "The script only counts reads.\n\n**Final Decision**: `allow`\nReason: "
                  "harmless\n*Suggestion*: pin the version, , cache the index\n",
                  Decision::kAllow,
                  "harmless",
                  {"pin the version", "cache the index"},
                  "The script only counts reads."},
        ParseCase{"FullStopAfterDecision",
                  "DECISION: Redirect.\nREASON: sbatch\n",
                  Decision::kRedirect,
                  "sbatch",
                  {},
                  ""},
        ParseCase{"TwoWordsOnDecisionLine",
                  "DECISION: ALLOW or BLOCK\nREASON: unsure\n",
                  std::nullopt,
                  "DECISION line not found in reviewer output",
                  {},
                  ""},
        ParseCase{"DashAfterDecisionUsesKeywordScan",
                  "DECISION: BLOCK - too risky\nREASON: rm -rf\n",
                  Decision::kBlock,
                  "reviewer verdict recovered via keyword scan: \"DECISION: BLOCK - too risky\"",
                  {},
                  "DECISION: BLOCK - too risky"},
        ParseCase{"NoReasonAfterDecision",
                  "REASON: early\nDECISION: ALLOW\n",
                  Decision::kAllow,
                  "reviewer verdict recovered via keyword scan: \"DECISION: ALLOW\"",
                  {},
                  "DECISION: ALLOW"},
        ParseCase{"LaterLinesReplaceAndFirstDecisionCounts",
                  "DECISION: ALLOW\nREASON: one\nDECISION: BLOCK\nREASON: two\n",
                  Decision::kAllow,
                  "two",
                  {},
                  ""},
        ParseCase{"LeadingColonAndNoColon",
                  ": DECISION ALLOW\nDECISION ALLOW\nREASON: fine\n",
                  Decision::kAllow,
                  "reviewer verdict recovered via keyword scan: \": DECISION ALLOW\"",
                  {},
                  ": DECISION ALLOW"},
        ParseCase{"CRLF",
                  "Looked at it.\r\nAll fine.\r\nDECISION: ALLOW\r\nREASON: ok\r\n",
                  Decision::kAllow,
                  "ok",
                  {},
                  "Looked at it.\r\nAll fine."},
        ParseCase{"WhiteSpaceOnly", " \n\t ", std::nullopt, "empty reviewer output", {}, ""},
        ParseCase{"NoVerdict",
                  "I think it is fine.",
                  std::nullopt,
                  "DECISION line not found in reviewer output",
                  {},
                  ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(StripMarkdownDecorations, CollapsesRunsOfOtherCharacters) {
  EXPECT_EQ(StripMarkdownDecorations("**Final Decision**"), "Final Decision");
  EXPECT_EQ(StripMarkdownDecorations("  `allow`. "), "allow");
  // Three separator bytes, the two of the accented letter and the underscore, give one blank. The
  // underscore also ends the hex escape: a "b" right after \xa9 would be read as a further hex
  // digit.
  EXPECT_EQ(StripMarkdownDecorations("a\xc3\xa9_b"), "a b");
  // With no letter or digit to follow, the pending blank is never written.
  EXPECT_EQ(StripMarkdownDecorations("***"), "");
}

// Each argument of the size check is two bytes, as long as the "{}" it replaces, so the three
// insertions add 6 bytes and the fixed text accounts for the other 693. Rewording the template
// means updating that count.
TEST(BuildVerdictCorrectionMessage, TemplateIsFixed) {
  // 699 bytes with its three placeholders as written.
  EXPECT_EQ(BuildVerdictCorrectionMessage("%v", "%s").size(), 699u);
  std::string m = BuildVerdictCorrectionMessage("empty reviewer output", "ALLOW | BLOCK");
  EXPECT_TRUE(
      m.starts_with("Your previous reply was not a valid verdict: empty reviewer "
                    "output.\n\nYou have ONE final chance."));
  // The leading newline pins DECISION to the start of a line. This check and the next cover the
  // two places where the allowed words go in.
  EXPECT_NE(m.find("\nDECISION: ALLOW | BLOCK\nREASON: <one concise line>\n"), std::string::npos);
  EXPECT_NE(m.find("literal words: ALLOW | BLOCK.\n"), std::string::npos);
  // Also shows that no newline follows the last sentence.
  EXPECT_TRUE(m.ends_with("the submission will be rejected as BLOCK."));
}

}  // namespace
}  // namespace korvanth::review

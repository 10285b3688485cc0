/*
 * Checks the tag parser and the reasoning key readers against tables of literal inputs. Parser
 * cases feed pieces to a fresh parser and compare the deltas of each Write, then of Flush, so they
 * fix when text comes out as well as what comes out. Reader cases build a RawDelta by hand and
 * cover the order of its two sources and the accepted shapes of "reasoning_details".
 */
#include "core/providers/openai/thinking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanth::core::providers::openai {
namespace {

// A delta written as "C:text" (content) or "R:text" (reasoning).
std::string Show(const Delta& d) {
  // The rendering below shows reasoning alone when both texts are set, so this check keeps a mixed
  // delta from passing unnoticed.
  EXPECT_TRUE(d.content.empty() || d.reasoning.empty()) << "a delta holds one kind of text";
  return d.reasoning.empty() ? "C:" + d.content : "R:" + d.reasoning;
}

// `want` has one entry more than `pieces`; an empty entry means that the call returned nothing.
TEST(ThinkingStreamParserTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    // What each Write returned, then (last entry) what Flush returned.
    std::vector<std::vector<std::string>> want;
  };
  // In the split open tag case the first piece releases "Hello " and holds "<thi"; the second
  // completes "<thinking>", so "x" is reasoning and " there" is content. In the byte by byte case
  // the "r" stays held until "think>" completes the close tag, since reasoning waits for the whole
  // block.
  std::vector<Case> cases = {
      {"reasoning waits for its close tag",
       {"<think>abc", "def</think>hi"},
       {{}, {"R:abcdef", "C:hi"}, {}}},
      {"an open tag split across pieces",
       {"Hello <thi", "nking>x</thinking> there"},
       {{"C:Hello "}, {"R:x", "C: there"}, {}}},
      {"a close tag split across pieces", {"<think>ab</th", "ink>c"}, {{}, {"R:ab", "C:c"}, {}}},
      {"a < that cannot start a tag goes at once", {"a<b"}, {{"C:a<b"}, {}}},
      {"a held < comes out at the end", {"a<"}, {{"C:a"}, {"C:<"}}},
      {"an open tag at the very end", {"x<think>"}, {{"C:x"}, {"C:<think>"}}},
      {"an unclosed block is answer text", {"<think>abc"}, {{}, {"C:<think>abc"}}},
      {"an empty block gives nothing", {"<think></think>answer"}, {{"C:answer"}, {}}},
      {"a stray close tag is text", {"</think>answer"}, {{"C:</think>answer"}, {}}},
      {"both tag kinds in one piece",
       {"a <thinking>b</thinking> c <think>d</think>"},
       {{"C:a ", "R:b", "C: c ", "R:d"}, {}}},
      {"tags are case-sensitive", {"<THINK>x</THINK>"}, {{"C:<THINK>x</THINK>"}, {}}},
      {"a tail that may start a tag is held", {"abc<thinkin"}, {{"C:abc"}, {"C:<thinkin"}}},
      {"at most nine bytes are held", {"ab<thinking"}, {{"C:ab"}, {"C:<thinking"}}},
      {"a close tag of the other kind does not end a block",
       {"<think>a</thinking>b</think>"},
       {{"R:a</thinking>b"}, {}}},
      {"one byte at a time",
       {"<", "t", "h", "i", "n", "k", ">", "r", "<", "/", "think>", "!"},
       {{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {"R:r"}, {"C:!"}, {}}},
  };
  for (const Case& c : cases) {
    // A new parser for each case, so text held by one cannot leak into the next.
    ThinkingStreamParser parser;
    std::vector<std::vector<std::string>> got;
    for (const std::string& piece : c.pieces) {
      std::vector<std::string> shown;
      // The piece is a const lvalue, which selects the string_view overload of Write, so every
      // piece passes through Append.
      for (const Delta& d : parser.Write(piece)) shown.push_back(Show(d));
      got.push_back(shown);
    }
    std::vector<std::string> flushed;
    if (auto d = parser.Flush()) flushed.push_back(Show(*d));
    got.push_back(flushed);
    EXPECT_EQ(got, c.want) << c.name;
    // A second Flush finds nothing only if the first cleared the open tag as well as the pending
    // text.
    EXPECT_FALSE(parser.Flush().has_value()) << c.name << ": flush empties the parser";
  }
}

TEST(ThinkingTagTest, FindAndPrefix) {
  EXPECT_EQ(FindThinkingTag("no tags").position, std::string_view::npos);
  // The position in the text decides, not the order of the table: "<thinking>" at 1 wins over
  // "<think>" at 12, although "<think>" is listed first.
  ThinkingTag tag = FindThinkingTag("x<thinking>y<think>");
  EXPECT_EQ(tag.position, 1u);
  EXPECT_EQ(tag.open, "<thinking>");
  EXPECT_EQ(tag.close, "</thinking>");
  EXPECT_EQ(FindThinkingTag("<think>").close, "</think>");

  EXPECT_EQ(ThinkingTagPrefixSuffixLength(""), 0u);
  EXPECT_EQ(ThinkingTagPrefixSuffixLength("a<"), 1u);
  EXPECT_EQ(ThinkingTagPrefixSuffixLength("<think"), 6u);
  // Seven bytes is the length of "<think>", but here only "<thinking>" can still match.
  EXPECT_EQ(ThinkingTagPrefixSuffixLength("<thinki"), 7u);
  EXPECT_EQ(ThinkingTagPrefixSuffixLength("<thinking"), 9u);
  // A tail has to match up to the last byte; the "x" rules out every length.
  EXPECT_EQ(ThinkingTagPrefixSuffixLength("<thinx"), 0u);
}

// A delta without extra fields, which sends the readers straight to the raw JSON.
RawDelta Raw(std::string raw_json) { return RawDelta{.raw_json = std::move(raw_json)}; }

TEST(DeltaFieldsTest, ExtraStringAndRawJSON) {
  // Both sources hold the key with different values, so the result shows which one is asked first.
  RawDelta extra;
  extra.extra_fields["reasoning_content"] = ExtraField{.raw = R"("from extra")"};
  extra.raw_json = R"({"reasoning_content":"from raw"})";
  EXPECT_EQ(DeltaExtraString("reasoning_content", extra), "from extra");

  // A null extra field falls back to the raw JSON.
  RawDelta null_extra;
  null_extra.extra_fields["reasoning"] = ExtraField{.raw = "null", .null = true};
  null_extra.raw_json = R"( {"reasoning":"raw"} )";
  EXPECT_EQ(DeltaExtraString("reasoning", null_extra), "raw");

  // A number, a null, malformed text and empty text all read as an empty string, with no error to
  // tell them apart.
  EXPECT_EQ(DeltaExtraString("reasoning_content", Raw(R"({"reasoning_content":12})")), "");
  EXPECT_EQ(DeltaExtraString("reasoning_content", Raw(R"({"reasoning_content":null})")), "");
  EXPECT_EQ(DeltaExtraString("reasoning_content", Raw("not json")), "");
  EXPECT_EQ(DeltaExtraString("reasoning_content", Raw("")), "");

  // Unlike the string reader, this one tells a null value, returned as the text "null", from a
  // missing key, which is nullopt.
  EXPECT_EQ(DeltaRawJSON("k", Raw(R"({"k":null})")), "null");
  EXPECT_EQ(DeltaRawJSON("k", Raw(R"({"k":[1,2]})")), "[1,2]");
  EXPECT_EQ(DeltaRawJSON("k", Raw(R"({"j":1})")), std::nullopt);
}

TEST(DeltaFieldsTest, ReasoningDetailsInEveryShape) {
  struct Case {
    std::string details;  // the raw value of "reasoning_details"
    std::vector<std::string> want;
  };
  // The first rows cover order: indexes 1 and 0 are sorted, a -1 leaves the list as received, and
  // equal indexes keep their order. A list keeps an empty text as an entry, while a single object
  // with an empty text gives none. The last row fits no shape: its text is a number, and its
  // element is not a string either.
  std::vector<Case> cases = {
      {R"([{"text":"b","index":1},{"text":"a","index":0}])", {"a", "b"}},
      {R"([{"text":"b","index":1},{"text":"a","index":-1}])", {"b", "a"}},
      {R"([{"text":"x","index":0},{"text":"y","index":0},{"text":"w","index":0}])",
       {"x", "y", "w"}},
      {R"([{"text":"","index":0,"type":"reasoning.text"}])", {""}},
      {R"(["x","y"])", {"x", "y"}},
      {R"({"text":"z","type":"reasoning.text"})", {"z"}},
      {R"({"text":""})", {}},
      {R"("w")", {"w"}},
      {"null", {}},
      {"42", {}},
      {R"([{"text":1}])", {}},
  };
  for (const Case& c : cases) {
    // The value is pasted in unquoted as JSON, so a text case has to bring its own quotes, as "w"
    // does.
    EXPECT_EQ(DeltaReasoningDetails(Raw(R"({"reasoning_details":)" + c.details + "}")), c.want)
        << c.details;
  }
  // A delta without the key gives the same empty list as a null value.
  EXPECT_TRUE(DeltaReasoningDetails(Raw(R"({"content":"x"})")).empty());
}

}  // namespace
}  // namespace korvanth::core::providers::openai

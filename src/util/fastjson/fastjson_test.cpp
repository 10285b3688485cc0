#include "util/fastjson/fastjson.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/numbers.h"

namespace korvanth::util::fastjson {
namespace {

TEST(FastJSON, ParsesWithoutPaddingFromTheCaller) {
  Parser parser;
  // A text that ends at the end of its allocation, then a shorter one in the
  // same buffer: neither may see the other's bytes.
  const std::string long_text = R"({"type":"content_block_delta","index":12345678})";
  auto root = parser.Parse(long_text);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(int64_t((*root)["index"]), 12345678);
  auto short_root = parser.Parse("[1]");
  ASSERT_TRUE(short_root);
  EXPECT_EQ(ToNlohmann(*short_root).dump(), "[1]");
  auto cut = parser.Parse(R"({"a":)");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("json: ")) << cut.error().message();
}

// A text read where it lies reads as its copy would, whatever the bytes
// after it hold, and a text too near the buffer's end or outside it is
// copied.
TEST(FastJSON, ParseWithinReadsOnlyTheTextWhateverFollows) {
  const std::string junk = R"("}]1234567890{"x":[)" + std::string(80, '\\');
  struct Case {
    std::string text;
    std::string after;  // the rest of the buffer
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", junk},
      {R"({"a":"open)", junk},
      {R"({"a":12)", "34}" + junk},
      {R"(123)", "456" + junk},
      {R"(true)", "x" + junk},
      {R"("s")", junk},
      {R"({"a":[1,2]})", ""},
      {R"({"a":[1,2]})", std::string(63, ' ')},
      {R"({"a":[1,2]})", std::string(64, ']')},
      {"{\"a\":\"\xc3\"}", junk},
      {"", junk},
  };
  Parser within, copied;
  for (const Case& c : cases) {
    const std::string buffer = c.text + c.after;
    const std::string_view text = std::string_view(buffer).substr(0, c.text.size());
    auto got = within.ParseWithin(text, buffer);
    auto want = copied.Parse(c.text);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.text;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << c.text;
      continue;
    }
    EXPECT_EQ(ToNlohmann(*got).dump(), ToNlohmann(*want).dump()) << c.text;
  }
  // Not inside the buffer: read from a copy.
  const std::string elsewhere = R"({"b":2})";
  auto root = within.ParseWithin(elsewhere, junk);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(ToNlohmann(*root).dump(), R"({"b":2})");
}

TEST(FastJSON, AmbiguousKeys) {
  struct Case {
    const char* text;
    bool ambiguous;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", false},
      {R"({"a":1,"a":2})", true},
      {R"({"type":1,"Type":2})", true},
      {R"({"x":[{"id":1},{"id":2}]})", false},
      {R"({"x":[{"id":1,"ID":2}]})", true},
      {R"({"x":{"y":{"z":1,"z":1}}})", true},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"K9":1})",
       true},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
       R"("k10":0,"k11":1,"k12":2,"k13":3,"k14":4,"k15":5,"k16":6,"k17":1})",
       false},
      {R"({"é":1,"É":2})", false},  // only ASCII letters fold
      {R"(["a","a"])", false},
  };
  Parser parser;
  for (const Case& c : cases) {
    auto root = parser.Parse(c.text);
    ASSERT_TRUE(root) << c.text;
    EXPECT_EQ(HasAmbiguousKeys(*root), c.ambiguous) << c.text;
  }
}

// A lookup finds what nlohmann's parse keeps: the last of repeated keys,
// matched exactly, and nothing in a value that is not an object.
TEST(FastJSON, LastMemberAsNlohmannKeepsIt) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;  // nullptr: not found
  };
  const std::vector<Case> cases = {
      {R"({"a":"1","b":"2"})", "a", R"("1")"},
      {R"({"a":"1","a":"2"})", "a", R"("2")"},
      {R"({"a":"1","a":null})", "a", "null"},
      {R"({"A":"1"})", "a", nullptr},
      {R"({"b":{"a":1}})", "a", nullptr},
      {R"(["a"])", "a", nullptr},
      {R"("a")", "a", nullptr},
  };
  Parser parser;
  for (const Case& c : cases) {
    auto root = parser.Parse(c.text);
    ASSERT_TRUE(root) << c.text;
    auto reference = nlohmann::json::parse(c.text);
    simdjson::dom::element found;
    const bool has = FindLast(*root, c.key, found);
    ASSERT_EQ(has, c.want != nullptr) << c.text;
    if (has) {
      EXPECT_EQ(ToSortedNlohmann(found).dump(), c.want) << c.text;
      EXPECT_EQ(reference[c.key].dump(), c.want) << c.text;
    }
    const bool text = has && found.is_string();
    EXPECT_EQ(LastText(*root, c.key), text ? reference[c.key].get<std::string>() : "") << c.text;
  }
  auto root = parser.Parse(R"({"z":1,"a":{"y":2,"b":3},"z":4})");
  ASSERT_TRUE(root);
  EXPECT_EQ(ToSortedNlohmann(*root).dump(), R"({"a":{"b":3,"y":2},"z":4})");
}

// The plain-string reader takes a string only where it decodes it exactly as
// nlohmann does, and leaves `in` untouched otherwise.
TEST(FastJSON, ReadPlainStringTakesOnlyWhatNeedsNoGeneralDecoding) {
  struct Case {
    std::string text;  // after the opening quote
    bool taken;
    std::string rest;  // what follows the closing quote
  };
  const std::vector<Case> cases = {
      {R"(plain"}})", true, "}}"},
      {R"("x)", true, "x"},
      {R"(q\"\\\/\b\f\n\r\t"!)", true, "!"},
      {"caf\xc3\xa9 \xe2\x82\xac\"", true, ""},
      {R"(\u00e9")", false, ""},
      {R"(\x")", false, ""},
      {"tab\there\"", false, ""},
      {"ctl\x01\"", false, ""},
      {"cut \xc3\"", false, ""},
      {"\xed\xa0\x80\"", false, ""},
      {R"(open)", false, ""},
      {R"(end\)", false, ""},
      {R"(end\")", false, ""},
  };
  for (const Case& c : cases) {
    std::string_view in = c.text;
    std::string scratch;
    std::optional<std::string_view> got = ReadPlainString(in, scratch);
    const nlohmann::json reference =
        nlohmann::json::parse("\"" + c.text.substr(0, c.text.size() - c.rest.size()), nullptr,
                              /*allow_exceptions=*/false);
    ASSERT_EQ(got.has_value(), c.taken) << c.text;
    if (!c.taken) {
      EXPECT_EQ(in, c.text) << c.text;
      continue;
    }
    ASSERT_TRUE(reference.is_string()) << c.text;
    EXPECT_EQ(*got, reference.get<std::string>()) << c.text;
    EXPECT_EQ(in, c.rest) << c.text;
  }
}

// Every kind of byte the reader must stop at (or must not), at every place
// within and across the eight-byte words it skips: a string ends, needs
// decoding, or is refused exactly where nlohmann says so.
TEST(FastJSON, ReadPlainStringSeesSpecialBytesAtEveryOffset) {
  struct Piece {
    std::string bytes;
    bool ends = false;  // the piece is the closing quote
    bool taken = true;  // the reader takes a string holding it
  };
  const std::vector<Piece> pieces = {
      {"\"", true},
      {"\\n"},
      {"\\\""},
      {"\\\\"},
      {" "},
      {"\x7f"},
      {"\xc3\xa9"},
      {"\xe2\x82\xac"},
      {"\x1f", false, false},
      {"\t", false, false},
      {"\xff", false, false},
      {"\xc3", false, false},
      {"\x80", false, false},
      {"\\u0041", false, false},
  };
  for (const Piece& piece : pieces) {
    for (size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a');
      const std::string after(30 - at, 'b');
      const std::string text = before + piece.bytes + after + "\"tail";
      const std::string body = piece.ends ? before : before + piece.bytes + after;
      const std::string rest = piece.ends ? after + "\"tail" : "tail";
      std::string_view in = text;
      std::string scratch;
      std::optional<std::string_view> got = ReadPlainString(in, scratch);
      const std::string label =
          "piece " + std::to_string(&piece - pieces.data()) + " at " + std::to_string(at);
      ASSERT_EQ(got.has_value(), piece.taken) << label;
      if (!piece.taken) {
        EXPECT_EQ(in, text) << label;
        continue;
      }
      const nlohmann::json reference = nlohmann::json::parse("\"" + body + "\"");
      EXPECT_EQ(*got, reference.get<std::string>()) << label;
      EXPECT_EQ(in, rest) << label;
    }
  }
}

}  // namespace
}  // namespace korvanth::util::fastjson

namespace korvanth::util {
namespace {

// Integers of outside JSON, as the exact reader and the count reader take
// them, on both parsers: out of range is no integer (exact) or the bound
// (count), never a bare cast.
TEST(Int64Of, RangeCheckedOnBothParsers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    std::optional<int64_t> exact;
    int64_t count;
  };
  const Case cases[] = {
      {"12", 12, 12},
      {"-7", -7, -7},
      {"1e3", 1000, 1000},
      {"2.5", std::nullopt, 2},
      {"-2.5", std::nullopt, -2},
      {"1e20", std::nullopt, kMax},
      {"1E20", std::nullopt, kMax},
      {"-1e20", std::nullopt, kMin},
      {"9223372036854775807", kMax, kMax},
      {"9223372036854775808", std::nullopt, kMax},
      {"18446744073709551615", std::nullopt, kMax},
      {"9.223372036854775807e18", std::nullopt, kMax},  // the double 2^63
      {"-9223372036854775808", kMin, kMin},
      {"\"5\"", std::nullopt, 0},
      {"null", std::nullopt, 0},
      {"true", std::nullopt, 0},
  };
  fastjson::Parser parser;
  for (const Case& c : cases) {
    const nlohmann::json value = nlohmann::json::parse(c.text);
    EXPECT_EQ(Int64Of(value), c.exact) << c.text;
    EXPECT_EQ(CountOf(value), c.count) << c.text;
    auto fast = parser.Parse(c.text);
    ASSERT_TRUE(fast) << c.text;
    EXPECT_EQ(fastjson::Int64Of(*fast), c.exact) << c.text << " (fast)";
    EXPECT_EQ(fastjson::CountOf(*fast), c.count) << c.text << " (fast)";
  }
}

}  // namespace
}  // namespace korvanth::util

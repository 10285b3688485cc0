/*
 * Pins the exact output of the JSON helpers: encoded text, float formatting, parsing with its
 * errors, and reads of object fields into typed variables. Most tests run a table of inputs and
 * compare the result byte for byte, printing the wanted text to show which row failed. The
 * plain-string check is instead compared with the encoder itself, so the two cannot drift apart.
 * The field tests look at the returned status and at the target variable, because a read that
 * finds nothing usable is also judged by what it leaves behind.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvanth::util {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(EncodeJSON, StringEscapes) {
  struct Case {
    std::string in;
    bool escape_html;
    std::string want;
  };
  const Case cases[] = {
      {"<b>&", true, R"("\u003cb\u003e\u0026")"},
      {"<b>&", false, R"("<b>&")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {"\a\v", true, R"("\u0007\u000b")"},               // no short forms in JSON
      {"\x01\x1f\x7f", true, "\"\\u0001\\u001f\x7f\""},  // DEL stays raw
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"Grüße 😀 \uFFFD", true, "\"Grüße 😀 \uFFFD\""},
      // Each invalid byte, also of a character cut in half, is one \ufffd.
      {"ok\xff", true, R"("ok\ufffd")"},
      {"\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"a\xed\xa0\x80z", true, R"("a\ufffd\ufffd\ufffdz")"},
  };
  for (const Case& c : cases) {
    // The parentheses matter: json{c.in} can be taken as an initializer list and give a
    // one-element array instead of a string.
    EXPECT_EQ(EncodeJSON(json(c.in), {.escape_html = c.escape_html}), c.want) << c.want;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(EncodeJSON(json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// Every byte value at every place of strings of each length the scan treats
// on its own (short, overlapping halves, whole blocks and a last partial
// one): plain exactly when the encoder copies an ASCII string as it is, for
// both escaping modes.
TEST(IsPlainJSONString, AgreesWithTheEncoder) {
  for (bool html : {false, true}) {
    for (std::size_t size : {1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 32u, 33u}) {
      for (std::size_t at = 0; at < size; ++at) {
        // An int counter is needed, since an unsigned char would wrap from 255 to 0 and the loop
        // would not end.
        for (int b = 0; b < 256; ++b) {
          std::string s(size, 'a');
          s[at] = static_cast<char>(b);
          std::string encoded;
          AppendJSONString(encoded, s, html);
          const bool copied = encoded == '"' + s + '"';
          // ASSERT stops at the first mismatch; the sizes add up to 136 positions, so 256 bytes
          // and two modes make 69632 checks that could each print a failure.
          ASSERT_EQ(IsPlainJSONString(s, html), b < 0x80 && copied)
              << "byte " << b << " at " << at << " of " << size << ", html " << html;
        }
      }
    }
  }
  // The loops above need a position to change, so the empty string has to be checked by itself.
  EXPECT_TRUE(IsPlainJSONString(""));
}

TEST(EncodeJSON, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain decimals are used from 1e-6 to below 1e21 and exponents outside, written without padding
  // (1e-7). Digits are the shortest that read back to the same double, then zeros:
  // 12345678901234567890.0 gives 12345678901234567000. NaN and infinity have no JSON form and
  // become null.
  const Case cases[] = {
      {0, "0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1e6, "1000000"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {-1e16, "-10000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJSON(json(c.in)), c.want) << c.want;
  // The smallest int64 is built by subtraction because 9223372036854775808, without its sign, does
  // not fit the type.
  EXPECT_EQ(EncodeJSON(json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // Passed through a double this value would round to 18446744073709551616, so the exact digits
  // show that integers keep their own path.
  EXPECT_EQ(EncodeJSON(json(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(EncodeJSON(json(true)), "true");
  EXPECT_EQ(EncodeJSON(json(nullptr)), "null");
}

TEST(EncodeJSON, FieldOrderAndLayout) {
  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = {{"b", json::array({1, "x"})}, {"a", json::object()}, {"c", json::array()}};
  EXPECT_EQ(EncodeJSON(record), R"({"zeta":1,"alpha":{"b":[1,"x"],"a":{},"c":[]}})");
  // Empty containers stay closed on one line even when indenting.
  EXPECT_EQ(EncodeJSON(record, {.indent = 2}), R"({
  "zeta": 1,
  "alpha": {
    "b": [
      1,
      "x"
    ],
    "a": {},
    "c": []
  }
})");
  // A map sorts its keys byte-wise: upper case before lower case, ASCII before the rest.
  json map = {{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"z", 5}};
  // The first bytes rise as 0x42, 0x61, 0x62, 0x7a and 0xc3, the last being the lead byte of the
  // accented letter. Comparing them as signed values would put that key first.
  EXPECT_EQ(EncodeJSON(map), "{\"B\":3,\"a\":2,\"b\":1,\"z\":5,\"\u00e9\":4}");
  EXPECT_EQ(EncodeJSON(json::array(), {.indent = 2}), "[]");
  // Indent 0 still breaks lines, only without leading spaces, so it differs from the compact
  // layout of a call that sets no indent.
  EXPECT_EQ(EncodeJSON(json::array({json::object()}), {.indent = 0}), "[\n{}\n]");
  // Binary becomes a base64 string: the first three bytes give aGkh and the lone 0xff gives /w
  // with two padding signs.
  EXPECT_EQ(EncodeJSON(json::binary({'h', 'i', '!', 0xff})), R"("aGkh/w==")");
}

TEST(FormatFloat, GoPercentV) {
  struct Case {
    double in;
    std::string want;
  };
  // The exponent form starts at 1e6 here, where EncodeJSON still writes 1000000, and has at least
  // two exponent digits. Small values switch between 0.0001 and 0.00001, and the non-finite values
  // have names instead of null.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(ParseJSON, ValuesAndErrors) {
  auto parsed = ParseJSON(R"( {"b": [1, 2.5, "x"], "a": null} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ((*parsed)["b"][1].get<double>(), 2.5);

  auto ordered = ParseOrderedJSON(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  // The ordered parser keeps z before a; the sorted document type would write a first.
  EXPECT_EQ(EncodeJSON(*ordered), R"({"z":1,"a":2})");

  // Invalid UTF-8 in a string is repaired per byte, as Go's decoder does.
  auto repaired = ParseJSON("\"a\xff\xfe\"");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->get<std::string>(), "a\uFFFD\uFFFD");

  // The last input is a stray byte outside a string, which is an error, while the same byte inside
  // a string is repaired. Only the start of the message is fixed, so the detail after it may vary.
  for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "nul", "\xff"}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parse error at line ")) << r.error().message();
  }
}

TEST(ParseJSON, NestingLimit) {
  // The limit is inclusive: 10000 open brackets pass and one more fails, with a message that
  // carries no position.
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(ParseJSON(ok).has_value());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  auto r = ParseJSON(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJSON("\"" + std::string(20000, '[') + "\\\"\"").has_value());
}

TEST(ReadField, KeysMatchCaseInsensitivelyExactFirst) {
  // "Name" sorts before "name" in this map, so a lookup that took the first case-insensitive match
  // would read "folded".
  json object = {{"Name", "folded"}, {"name", "exact"}, {"TIMEOUT", 30}, {"Stra\u00dfe", 1}};
  std::string name;
  ASSERT_TRUE(ReadField(object, "name", name).has_value());
  EXPECT_EQ(name, "exact");
  int timeout = 0;
  ASSERT_TRUE(ReadField(object, "timeout", timeout).has_value());
  EXPECT_EQ(timeout, 30);
  EXPECT_EQ(FindKeyFold(object, "STRASSE"), nullptr);  // simple folding only: ß is not ss
  // Comparing addresses shows that the result points at the element inside the object and is not a
  // copy.
  EXPECT_EQ(FindKeyFold(object, "STRA\u00dfE"), &object["Stra\u00dfe"]);
  EXPECT_EQ(FindKeyFold(object, "missing"), nullptr);
  EXPECT_EQ(FindKeyFold(json::array({1}), "0"), nullptr);
  // Keys of other lengths can still fold equal (the Kelvin sign is "k"),
  // and ASCII punctuation one case bit apart is not a letter pair.
  json kelvin = {{"\u212Aelvin", 1}, {"a@b", 2}};
  // The Kelvin sign takes three bytes in UTF-8, so this key has 8 bytes against the 6 of "kelvin";
  // comparing lengths first would miss it.
  EXPECT_EQ(FindKeyFold(kelvin, "kelvin"), &kelvin["\u212Aelvin"]);
  EXPECT_EQ(FindKeyFold(kelvin, "a`b"), nullptr);
  EXPECT_EQ(FindKeyFold(kelvin, "A@B"), &kelvin["a@b"]);
}

TEST(ReadField, NullAndMissingKeepTheValue) {
  json object = json::parse(R"({"s":null,"b":null,"i":null,"d":null,"l":null,"j":null})");
  std::string s = "keep";
  bool b = true;
  int64_t i = 7;
  double d = 1.5;
  std::vector<std::string> list = {"x"};
  json nested = {{"k", 1}};
  // Missing and null both count as success, so a caller can preset a default, but cannot tell the
  // two apart by the status.
  for (const char* key : {"s", "missing"}) EXPECT_TRUE(ReadField(object, key, s).has_value());
  EXPECT_TRUE(ReadField(object, "b", b).has_value());
  EXPECT_TRUE(ReadField(object, "i", i).has_value());
  EXPECT_TRUE(ReadField(object, "d", d).has_value());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 1.5);
  // A list and a nested value are emptied by null, as slices and interfaces are.
  EXPECT_TRUE(ReadField(object, "l", list).has_value());
  EXPECT_TRUE(ReadField(object, "j", nested).has_value());
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(nested.is_null());
}

TEST(ReadField, TypesAndErrors) {
  json object = json::parse(R"({"s":"text","n":3.0,"f":2.5,"big":1e30,"neg":-4,
      "huge":18446744073709551615,"t":true,"list":["a",null,"c"],"mixed":["a",1],"obj":{"x":[1]}})");
  int n = 0;
  int64_t wide = 0;
  double f = 0;
  bool t = false;
  std::vector<std::string> list;
  json obj;
  // The document holds 3.0, which fits an int because it has no fraction; 2.5 is refused below.
  ASSERT_TRUE(ReadField(object, "n", n).has_value());
  ASSERT_TRUE(ReadField(object, "neg", wide).has_value());
  ASSERT_TRUE(ReadField(object, "f", f).has_value());
  ASSERT_TRUE(ReadField(object, "t", t).has_value());
  ASSERT_TRUE(ReadField(object, "list", list).has_value());
  ASSERT_TRUE(ReadField(object, "obj", obj).has_value());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(wide, -4);
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(t);
  // A null element becomes an empty string, so the later elements keep their positions.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(obj, json::parse(R"({"x":[1]})"));

  struct Case {
    Status status;
    std::string want;
  };
  std::string s = "keep";
  bool b = false;
  // The reads run while this table is built, on the variables filled above, which the checks after
  // the loop rely on. Type names follow the target: int, int64, float64, []string. A number that
  // an integer cannot hold is quoted in the message, and a bad list element is reported with the
  // element type.
  const Case cases[] = {
      {ReadField(object, "s", n), "json: cannot unmarshal string into field s of type int"},
      {ReadField(object, "f", n), "json: cannot unmarshal number 2.5 into field f of type int"},
      {ReadField(object, "big", wide),
       "json: cannot unmarshal number 1e+30 into field big of type int64"},
      {ReadField(object, "huge", wide),
       "json: cannot unmarshal number 18446744073709551615 into field huge of type int64"},
      {ReadField(object, "n", s), "json: cannot unmarshal number into field n of type string"},
      {ReadField(object, "s", b), "json: cannot unmarshal string into field s of type bool"},
      {ReadField(object, "t", f), "json: cannot unmarshal bool into field t of type float64"},
      {ReadField(object, "obj", list),
       "json: cannot unmarshal object into field obj of type []string"},
      {ReadField(object, "mixed", list),
       "json: cannot unmarshal number into field mixed of type string"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.want;
    EXPECT_EQ(c.status.error().message(), c.want);
  }
  // A failed read leaves the field as it was.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(wide, -4);
  EXPECT_EQ(s, "keep");
  // In "mixed" the first element is valid and the second is not, so this also shows that a failed
  // list read leaves no partial result.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
}

}  // namespace
}  // namespace korvanth::util

/*
 * Checks the conversion of parameters and the reading of YAML scalars, mostly through tables of
 * cases run by one loop each. The loops compare the JSON type as well as the value, because the
 * library treats 8 and 8.0 as equal. Error texts are compared whole, so a change of wording in
 * params.cpp has to be made here too.
 */
#include "pipeline/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanth::pipeline {
namespace {

using nlohmann::json;

// By default there is no default value and the parameter is optional, so a case names only what it
// is about.
Param Decl(std::string type, std::optional<json> def = std::nullopt, bool required = false) {
  Param p;
  p.type = std::move(type);
  p.default_value = std::move(def);
  p.required = required;
  return p;
}

// Each case declares a single parameter p and runs it through NormalizeParameters, so both the
// lookup of value or default and the conversion are covered.
TEST(NormalizeParametersTest, ConversionTable) {
  struct Case {
    const char* label;
    Param decl;
    std::optional<json> given;
    json want;        // null with err empty: absent from the result
    std::string err;  // exact message
  } cases[] = {
      {"default int", Decl("integer", 8), std::nullopt, 8, ""},
      {"text int", Decl("int", 8), "16", 16, ""},
      {"padded text int", Decl("int"), " -16 ", -16, ""},
      {"fractional text", Decl("integer", 8), "16.5", nullptr,
       "pipeline parameter p must be an integer"},
      {"text 12.0", Decl("integer"), "12.0", nullptr, "pipeline parameter p must be an integer"},
      {"float 16.0", Decl("integer"), 16.0, 16, ""},
      {"float 16.5", Decl("integer"), 16.5, nullptr, "pipeline parameter p must be an integer"},
      {"int overflow", Decl("integer"), "9223372036854775808", nullptr,
       "pipeline parameter p must be an integer"},
      {"bool Yes", Decl("boolean"), "Yes", true, ""},
      {"bool 0", Decl("bool"), "0", false, ""},
      {"bool on", Decl("bool"), "on", nullptr, "pipeline parameter p must be a boolean"},
      {"bool number", Decl("bool"), 1, nullptr, "pipeline parameter p must be a boolean"},
      {"number int", Decl("number"), 3, 3.0, ""},
      {"number text", Decl("float64"), " 2.5e3 ", 2500.0, ""},
      {"number hex", Decl("double"), "0x1p-2", 0.25, ""},
      {"number range", Decl("number"), "1e400", nullptr, "pipeline parameter p must be a number"},
      {"number bool", Decl("number"), true, nullptr, "pipeline parameter p must be a number"},
      {"string 1e6", Decl(""), 1e6, "1e+06", ""},
      {"string int", Decl("text"), 42, "42", ""},
      {"string bool", Decl(" String "), false, "false", ""},
      {"string kept", Decl("string"), " a ", " a ", ""},
      {"bad default", Decl("integer", "x"), std::nullopt, nullptr,
       "invalid default for pipeline parameter p: pipeline parameter p must be an integer"},
      {"required", Decl("string", std::nullopt, true), std::nullopt, nullptr,
       "missing required pipeline parameter: p"},
      {"optional", Decl("string"), std::nullopt, nullptr, ""},
      {"unsupported", Decl("List"), json::array(), nullptr,
       "unsupported pipeline parameter type \"List\" for p"},
      {"unsupported unused", Decl("list"), std::nullopt, nullptr, ""},
  };
  for (const Case& c : cases) {
    ParamValues values;
    // Without a given value the map stays empty, which is what sends the case to the default,
    // required or absent branch.
    if (c.given) values["p"] = *c.given;
    auto got = NormalizeParameters({{"p", c.decl}}, values);
    if (!c.err.empty()) {
      // ASSERT leaves the whole test at the first mismatch, so the cases after it do not run; it
      // also guards the call to error() below.
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().message(), c.err) << c.label;
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    // Null can stand for absence here because no case expects a null value in the result.
    if (c.want.is_null()) {
      EXPECT_FALSE(got->contains("p")) << c.label;
    } else {
      EXPECT_EQ(got->at("p"), c.want) << c.label;
      // Equality alone would accept an integer 3 where the number type must give the double 3.0.
      EXPECT_EQ(got->at("p").type(), c.want.type()) << c.label;
    }
  }
}

// Covers the three ways declarations act on names: none at all lets the values through
// unconverted, a missing one is an error, and a null one is accepted.
TEST(NormalizeParametersTest, DeclarationsGateNames) {
  ParamValues values = {{"x", "1"}, {"y", 2}};
  auto passthrough = NormalizeParameters({}, values);
  ASSERT_TRUE(passthrough);
  EXPECT_EQ(*passthrough, values);
  // Only x is declared, so y must be named in the error although x comes first.
  auto unknown = NormalizeParameters({{"x", std::nullopt}}, values);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown pipeline parameter: y");
  auto null_decl = NormalizeParameters({{"x", std::nullopt}, {"y", std::nullopt}}, values);
  ASSERT_TRUE(null_decl);
  // The integer 2 has become a text, since a null declaration means type string.
  EXPECT_EQ(null_decl->at("y"), "2");
}

TEST(PlainValueTest, ResolvesPlainScalars) {
  struct Case {
    std::string yaml;
    json want;
  } cases[] = {
      {"8", 8},
      {"16.0", 16.0},
      {"1e6", 1e6},
      {"'8'", "8"},
      {"0x1F", 31},
      {"1_000", 1000},
      {"-3", -3},
      {"Yes", "Yes"},
      {"true", true},
      {"~", nullptr},
      {"1.10", 1.1},
      {"abc", "abc"},
      {"[1, a]", json::array({1, "a"})},
      {"{b: 1}", json({{"b", 1}})},
  };
  for (const Case& c : cases) {
    json got = PlainValue(YAML::Load(c.yaml));
    EXPECT_EQ(got, c.want) << c.yaml;
    // Tells the integer 8 from 8.0, which the comparison above would let pass.
    EXPECT_EQ(got.type(), c.want.type()) << c.yaml;
  }
  // The map is written with b first but comes out with a first, because JSON objects keep their
  // keys sorted.
  EXPECT_EQ(PlainText(PlainValue(YAML::Load("{b: [1, 2.5], a: x}"))), "map[a:x b:[1 2.5]]");
  EXPECT_EQ(PlainText(nullptr), "<nil>");
}

}  // namespace
}  // namespace korvanth::pipeline

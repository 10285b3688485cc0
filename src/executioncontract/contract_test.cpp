#include "executioncontract/contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanth::executioncontract {
namespace {

constexpr ActionRequirement kRequired{.required = true, .known = true};
constexpr ActionRequirement kAllowed{.required = false, .known = true};
constexpr ActionRequirement kUnknown{.required = false, .known = false};

TEST(ParseExpectedActionsTest, RequirementPerAction) {
  struct Query {
    std::string action;
    ActionRequirement want;
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<Query> queries;
  };
  for (const auto& c : std::vector<Case>{
           {"lists and an explicit flag",
            R"({"required":[" Bash "],"allowed":["fs_read"],"fs_write":{"required":false}})",
            {{"bash", kRequired},
             {"  BASH", kRequired},
             {"FS_READ", kAllowed},
             {"fs_write", kAllowed},
             {"python", kUnknown}}},
           {"explicit flag wins over the required list",
            R"({"required":["bash"],"Bash ":{"required":false},"ls":{"required":true}})",
            {{"bash", kAllowed}, {"ls", kRequired}}},
           {"shapes that say nothing",
            R"({"required":"bash","allowed":{"x":1},"ls":{"required":"yes"},"pwd":[1],)"
            R"("Required":["find"],"find":true})",
            {{"bash", kUnknown},
             {"ls", kUnknown},
             {"pwd", kUnknown},
             {"find", kUnknown},
             {"x", kUnknown}}},
           {"blank and null elements are skipped, others printed",
            R"({"required":["", "  ", null, 1, 1000000, true]})",
            {{"1", kRequired},
             {"1e+06", kRequired},
             {"true", kRequired},
             {"", kUnknown},
             {"<nil>", kUnknown}}},
           {"a list as the whole text", R"(["bash"])", {{"bash", kUnknown}}},
           {"a string as the whole text", R"("bash")", {{"bash", kUnknown}}},
           {"blank text", " \n\t", {{"bash", kUnknown}}},
       }) {
    auto contract = ParseExpectedActions(c.text);
    ASSERT_TRUE(contract.has_value()) << c.name << ": " << contract.error().message();
    for (const auto& q : c.queries) {
      EXPECT_EQ(contract->Requirement(q.action), q.want) << c.name << ": " << q.action;
    }
  }
}

TEST(ParseExpectedActionsTest, NamesAreStoredNormalised) {
  auto contract = ParseExpectedActions(
      R"({"required":[" Bash"],"allowed":["FS_Read "],"X ":{"required":true}})");
  ASSERT_TRUE(contract.has_value());
  EXPECT_EQ(contract->required, std::set<std::string>{"bash"});
  EXPECT_EQ(contract->allowed, std::set<std::string>{"fs_read"});
  EXPECT_EQ(contract->explicit_required, (std::map<std::string, bool>{{"x", true}}));
}

TEST(ParseExpectedActionsTest, TextThatIsNotJSONFails) {
  for (std::string text : {"bash", "{\"required\":[", "{} x"}) {
    auto contract = ParseExpectedActions(text);
    ASSERT_FALSE(contract.has_value()) << text;
    EXPECT_NE(contract.error().message().find("parse error"), std::string::npos)
        << contract.error().message();
  }
}

}  // namespace
}  // namespace korvanth::executioncontract

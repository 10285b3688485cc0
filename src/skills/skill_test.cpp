/*
 * Checks how a skill text splits into YAML front matter and body, with the exact error texts, and
 * then holds the embedded skills to rules on name, size and scope. The parser first gets literal
 * strings. The built-in test walks the embedded directory and sends each SKILL.md through the same
 * parser, so a parser fault shows up there as well. The last test covers the path rules of the
 * embedded reader alone.
 */
#include "skills/skill.h"

#include <gtest/gtest.h>

#include "skills/embedded.h"
#include "skills/loader.h"

namespace korvanth::skills {
namespace {

TEST(ParseSkillFile, Table) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: success
    std::string name;
    std::string body;
  };
  // The closing marker needs a line feed of its own: "---\n---\n" counts as unclosed, while
  // "---\n\n---\n" is closed but empty. Only three dashes are taken, so a closing line of four
  // leaves "-" as the start of the body.
  const Case cases[] = {
      {"basic", "---\nname: a\ndescription: d\n---\n\nBody\n", "", "a", "Body"},
      {"crlf", "---\r\nname: a\r\ndescription: d\r\n---\r\n\r\nBody\r\n", "", "a", "Body"},
      {"no front matter", "just text", "", "", "just text"},
      {"closing last", "---\nname: a\n---", "", "a", ""},
      {"four dashes", "---\nname: a\n----\nx", "", "a", "-\nx"},
      {"not closed", "---\nname: a\n", "frontmatter not properly closed", "", ""},
      {"open then close", "---\n---\n", "frontmatter not properly closed", "", ""},
      {"empty front matter", "---\n\n---\nbody", "parse frontmatter: EOF", "", ""},
      {"comments only", "---\n# c\n---\nbody", "parse frontmatter: EOF", "", ""},
      {"scope scalar", "---\nname: a\nruntime_scope: local-cli\n---\n",
       "parse frontmatter: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `local-cli` "
       "into []string",
       "", ""},
      {"allowed_tools list", "---\nname: a\nallowed_tools: [x]\n---\n",
       "parse frontmatter: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseSkillFile(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->frontmatter.name, c.name);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(ParseSkillFile, KeepsFieldsAndMetadata) {
  auto got = ParseSkillFile(
      "---\nname: n\ndescription: d\nallowed_tools: bash fs_read\nruntime_scope: [local-cli, "
      "worker-agent]\nauthor: me\ntags: [a, b]\n---\nbody");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The tools stay one unsplit string, while the scope is a list; the two unmarshal rows above
  // check the opposite shapes.
  EXPECT_EQ(got->frontmatter.allowed_tools, "bash fs_read");
  EXPECT_EQ(got->frontmatter.runtime_scope,
            (std::vector<std::string>{"local-cli", "worker-agent"}));
  // Keys without a field of their own land in the metadata and keep their YAML shape, so a
  // sequence becomes a JSON array.
  EXPECT_EQ(got->frontmatter.metadata["author"], "me");
  EXPECT_EQ(got->frontmatter.metadata["tags"], nlohmann::json::array({"a", "b"}));
}

TEST(Builtins, SevenWithSizesAndScopes) {
  auto dirs = embedded::ReadDir("builtin");
  ASSERT_TRUE(dirs.has_value());
  // Adding or removing a built-in directory means changing this count.
  ASSERT_EQ(dirs->size(), 7u);
  for (const DirEntry& dir : *dirs) {
    SCOPED_TRACE(dir.name);
    auto text = embedded::ReadFile("builtin/" + dir.name + "/SKILL.md");
    ASSERT_TRUE(text.has_value());
    auto parsed = ParseSkillFile(*text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->frontmatter.name, dir.name);
    EXPECT_GE(parsed->body.size(), 4500u);
    EXPECT_LE(parsed->body.size(), 12288u);
    EXPECT_FALSE(parsed->frontmatter.description.empty());
    // The directory name decides the expected scope: a handbook must declare none, any other skill
    // exactly local-cli.
    bool handbook = dir.name.ends_with("-handbook");
    EXPECT_EQ(parsed->frontmatter.runtime_scope,
              handbook ? std::vector<std::string>{} : std::vector<std::string>{"local-cli"});
    // The bodies speak of this program by its own name.
    EXPECT_EQ(parsed->body.find("korvanthcli"), std::string::npos);
  }
}

TEST(Embedded, RefusesBadPaths) {
  for (const char* path : {"", "builtin/../x", "builtin//x", "builtin/./x", "/builtin"}) {
    auto got = embedded::ReadFile(path);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_NE(got.error().message().find("invalid argument"), std::string::npos);
  }
  // A well-formed path to nothing gives a different error from a malformed one, so callers can
  // tell the two apart.
  auto missing = embedded::ReadFile("builtin/nope/SKILL.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

}  // namespace
}  // namespace korvanth::skills

/*
 * Checks the prompt text, the four skill tools and the composite provider without touching the
 * disk. FakeProvider supplies fixed skills, MakeSkill builds them and Call runs a tool by name
 * through its handler. Prompts are built either from bare skill lists or through a Registry over
 * the fake providers, and results are compared with exact strings, so a change of wording in the
 * tools or the template shows up here.
 */
#include "skills/hook.h"

#include <gtest/gtest.h>

#include <map>

namespace korvanth::skills {
namespace {

// A provider of fixed skills, for the hook and the composite.
class FakeProvider : public Provider {
 public:
  // fail_files affects ListFiles alone, which lets a test see from the error which provider was
  // asked.
  explicit FakeProvider(std::vector<SkillPtr> skills, bool fail_files = false)
      : skills_(std::move(skills)), fail_files_(fail_files) {}
  Result<SkillPtr> Get(std::string_view name) const override {
    for (const auto& s : skills_)
      if (s->name == name) return s;
    return Fail(ErrSkillNotFound(name));
  }
  // Returns the skills in the order given, unsorted, so an order seen in a test comes from the
  // code under test.
  std::vector<SkillPtr> List() const override { return skills_; }
  Result<std::vector<DirEntry>> ListFiles(std::string_view, std::string_view) const override {
    if (fail_files_) return Fail("remote listing failed");
    return std::vector<DirEntry>{{.name = "SKILL.md", .is_dir = false, .size = 3}};
  }
  Result<std::vector<Resource>> ListResources(std::string_view) const override {
    return std::vector<Resource>{};
  }
  Result<std::string> LoadResource(std::string_view, std::string_view) const override {
    return std::string("res");
  }
  Result<std::string> ReadFile(std::string_view, std::string_view) const override {
    return std::string("file");
  }

 private:
  std::vector<SkillPtr> skills_;
  bool fail_files_;
};

SkillPtr MakeSkill(std::string name, std::string desc, bool trusted = false,
                   std::string body = "") {
  auto s = std::make_shared<Skill>();
  s->name = name;
  s->description = desc;
  s->instructions = body;
  s->trusted = trusted;
  s->base_path = trusted ? "builtin://" + name : "/skills/" + name;
  auto fm = std::make_shared<Frontmatter>();
  fm->name = name;
  fm->description = desc;
  s->frontmatter = fm;
  return s;
}

// A tool reports its own failures inside the ToolResult through is_error, so the outer Result is
// expected to hold a value even in the error cases.
core::tools::ToolResult Call(const std::vector<core::tools::Tool>& tools, const std::string& name,
                             nlohmann::json args) {
  for (const auto& t : tools) {
    if (t.name == name) {
      auto r = t.handler(Context::Background(), {.arguments = std::move(args), .session_id = "s"});
      EXPECT_TRUE(r.has_value());
      return *r;
    }
  }
  // An unknown name marks the test as failed but does not stop it; the caller gets an empty
  // result.
  ADD_FAILURE() << "no tool " << name;
  return {};
}

TEST(SkillsPrompt, GoldenSortedAndEscaped) {
  // "b" is passed before "a" so that the sorting shows. "a" is trusted and has its instructions
  // printed, "b" has none and gets no such element.
  std::string got = BuildSkillsPrompt(
      {MakeSkill("b", "B <x> & y"), MakeSkill("a", "A", true, "Do <this>\nthen that")},
      {"/ws/skills"});
  // The locations block ends in a newline of its own and the template adds two more, hence two
  // blank lines after it. The skill list ends without a newline, so just one blank line follows
  // there.
  std::string want_head =
      "<skills_system>\n"
      "You have access to a skills library that provides specialized capabilities and domain "
      "knowledge.\n\n"
      "<skills_locations>\n<dir_path>/ws/skills</dir_path>\n</skills_locations>\n\n\n"
      "**Available Skills:**\n\n"
      "<available_skills>\n"
      "<skill>\n<name>a</name>\n<description>A</description>\n<dir_path>builtin://a</dir_path>\n"
      "<instructions>Do &lt;this&gt;\nthen that</instructions>\n</skill>\n"
      "<skill>\n<name>b</name>\n<description>B &lt;x&gt; &amp; y</description>\n"
      "<dir_path>/skills/b</dir_path>\n</skill>\n"
      "</available_skills>\n\n"
      "**How to Use Skills (Progressive Disclosure):**\n\n";
  EXPECT_EQ(got.substr(0, want_head.size()), want_head);
  EXPECT_TRUE(got.ends_with("check if a skill exists for the task!\n</skills_system>\n"));
  // The example request is not ASCII; finding it shows that its bytes pass through unchanged.
  EXPECT_NE(got.find("帮我画一个火山图"), std::string::npos);
  // The template alone, with both placeholders put back.
  std::string empty = BuildSkillsPrompt({}, {});
  // The empty blocks take 39 and 38 bytes and the placeholders 18 and 13. A rendered prompt of
  // 1532 bytes therefore gives 1532 - 77 + 31 = 1486, the size of the template.
  size_t locs = std::string_view("<skills_locations>\n</skills_locations>\n").size();
  size_t list = std::string_view("<available_skills>\n</available_skills>").size();
  EXPECT_EQ(empty.size() - locs - list + std::string_view("{skills_locations}{skills_list}").size(),
            1486u);
  // The locations block is written even when there are no locations.
  EXPECT_NE(empty.find("<skills_locations>\n</skills_locations>\n"), std::string::npos);
}

TEST(SkillTools, ListAndLoad) {
  auto empty = NewRegistry(std::make_shared<FakeProvider>(std::vector<SkillPtr>{}));
  auto tools = NewSkillTools(empty);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].name, "list_skills");
  EXPECT_EQ(tools[3].name, "read_skill_file");
  // An empty registry is an ordinary answer in words, not a tool error.
  EXPECT_EQ(Call(tools, "list_skills", nlohmann::json::object()).content[0].text,
            "No skills available.");

  auto reg = NewRegistry(std::make_shared<FakeProvider>(
      std::vector<SkillPtr>{MakeSkill("x", "a <b> & c", false, "use <tags> & more")}));
  tools = NewSkillTools(reg);
  // Here {} makes a null JSON value rather than an empty object, so the tool has to cope with
  // both. The list shows the description raw, unlike the prompt, which escapes it.
  EXPECT_EQ(Call(tools, "list_skills", {}).content[0].text,
            "Available skills:\n\n- x: a <b> & c\n\nUse load_skill(name) to load a skill's "
            "instructions.");
  auto loaded = Call(tools, "load_skill", {{"name", "x"}});
  EXPECT_FALSE(loaded.is_error);
  EXPECT_EQ(loaded.content[0].text,
            "{\n  \"allowed_tools\": \"\",\n  \"description\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "  \"instructions\": \"use \\u003ctags\\u003e \\u0026 more\",\n  \"name\": \"x\"\n}");

  struct ErrCase {
    const char* tool;
    nlohmann::json args;
    std::string text;
  };
  // The rows fix which check comes first. For load_skill a name that is not a string counts as
  // absent, while an empty string goes on to the lookup and is not found. For read_skill_file the
  // message for two empty parameters takes precedence over those for a single one.
  const ErrCase errors[] = {
      {"load_skill", {{"name", 5}}, "name parameter is required"},
      {"load_skill", {{"name", "nope"}}, "Failed to load skill: skill not found: nope"},
      {"load_skill", {{"name", ""}}, "Failed to load skill: skill not found: "},
      {"list_skill_files", {{"skill_name", ""}}, "skill_name parameter is required"},
      {"read_skill_file",
       {{"skill_name", ""}, {"path", ""}},
       "skill_name and path parameters are required"},
      {"read_skill_file",
       {{"skill_name", ""}, {"path", "a"}},
       "skill_name parameter is required: the name of the skill whose file to read"},
      {"read_skill_file",
       {{"skill_name", "x"}, {"path", ""}},
       "path parameter is required: the file path relative to the skill's base path"},
  };
  for (const ErrCase& c : errors) {
    auto r = Call(tools, c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.text;
    EXPECT_EQ(r.content[0].text, c.text);
  }
}

TEST(CompositeProvider, OrderAndOwnership) {
  // "shared" is in both providers with different descriptions, and only the first provider fails
  // to list files, so each answer reveals its source.
  auto first = std::make_shared<FakeProvider>(
      std::vector<SkillPtr>{MakeSkill("shared", "first"), MakeSkill("one", "1")}, true);
  auto second = std::make_shared<FakeProvider>(
      std::vector<SkillPtr>{MakeSkill("two", "2"), MakeSkill("shared", "second")});
  auto composite = NewCompositeProvider(first, second);
  std::vector<std::string> names;
  for (const auto& s : composite->List()) names.push_back(s->name + "=" + s->description);
  // The order is that of the providers, not of the names, and the second "shared" is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"shared=first", "one=1", "two=2"}));
  // The first owner's failure is returned; the second provider is not asked.
  auto files = composite->ListFiles("shared", "");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message(), "remote listing failed");
  // "two" belongs to the second provider alone, so the first one's failure does not get in the
  // way.
  EXPECT_TRUE(composite->ListFiles("two", "").has_value());
  auto missing = composite->Get("zzz");
  ASSERT_FALSE(missing.has_value());
  // The error kind has to survive the composite, since callers can test for it rather than for the
  // text.
  EXPECT_TRUE(missing.error().Is(kErrSkillNotFound));

  // A registry over a composite has no locations and deletes nothing.
  Registry reg(composite);
  EXPECT_TRUE(reg.Locations().empty());
  // "one" can be listed, yet deleting it is answered as not found.
  EXPECT_TRUE(reg.Delete("one").error().Is(kErrSkillNotFound));
  EXPECT_TRUE(reg.Refresh().has_value());
  std::string prompt = BuildSkillsPrompt(reg.List(), reg.Locations());
  EXPECT_NE(prompt.find("<skills_locations>\n</skills_locations>\n"), std::string::npos);
}

}  // namespace
}  // namespace korvanth::skills

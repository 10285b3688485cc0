/*
 * Runs Loader against real directories: a test writes skill trees below a temporary root, loads
 * <root>/skills, and checks what was stored, what was reported on standard error and which paths
 * the file operations refuse. The trees must be written before the load, because that is when the
 * skill directories are scanned. Two tests go on through Registry, one to a refused delete and one
 * to the skill tools and the system prompt.
 */
#include "skills/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "skills/hook.h"
#include "skills/registry.h"
#include "tests/support/fd_capture.h"
#include "tests/support/temp_dir.h"

namespace korvanth::skills {
namespace {

namespace fs = std::filesystem;

// The framework builds a new fixture for each test, so no test sees the skills another one wrote.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = temp_.path(); }
  // Writes `text` to a path relative to the root. The parents are made first, since opening an
  // output stream creates no directories.
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  // The directory and the skill name are separate so that two directories can claim one name or a
  // name can be empty. `extra` is raw front matter and must end with a newline, or the closing
  // "---" would join its last line. PutSkill("a", "same") gives the description "d of a" and the
  // body "body a".
  void PutSkill(const std::string& dir, const std::string& name, const std::string& extra = "") {
    Put("skills/" + dir + "/SKILL.md",
        "---\nname: " + name + "\ndescription: d of " + dir + "\n" + extra + "---\nbody " + dir);
  }
  // A failed load is only recorded, because the fatal assertions cannot be used in a function that
  // returns a value; the loader comes back either way.
  std::shared_ptr<Loader> Loaded(std::string scope = std::string(kScopeLocalCLI)) {
    auto loader = NewLoaderWithOptions({root_ + "/skills"}, {.runtime_scope = scope});
    EXPECT_TRUE(loader->Load().has_value());
    return loader;
  }
  testing::TempDir temp_{"kv-skills-"};
  std::string root_;
};

// The padded ' worker-agent ' must match the runtime's scope, so entries are compared without
// their outer blanks, while Local-CLI must match nothing, so case counts.
TEST_F(LoaderTest, ScopeFiltersBuiltinsAndDirectories) {
  PutSkill("w", "only-worker", "runtime_scope: [' worker-agent ']\n");
  PutSkill("c", "wrong-case", "runtime_scope: [Local-CLI]\n");
  struct Case {
    std::string scope;
    size_t builtins;
    bool worker_skill;
  };
  // A blank scope gets as many built-ins as worker-agent but not the worker's skill, so it is no
  // wildcard for a skill that names its scopes.
  for (const Case& c :
       {Case{"local-cli", 7, false}, Case{"worker-agent", 3, true}, Case{"  ", 3, false}}) {
    SCOPED_TRACE(c.scope);
    auto loader = Loaded(c.scope);
    size_t builtins = 0;
    // The comparison adds 0 or 1, which counts the skills whose base path marks them as built-in.
    for (const auto& s : loader->List()) builtins += s->base_path.starts_with("builtin://");
    EXPECT_EQ(builtins, c.builtins);
    EXPECT_EQ(loader->Get("only-worker").has_value(), c.worker_skill);
    EXPECT_FALSE(loader->Get("wrong-case").has_value());
  }
}

// A later directory skill replaces an earlier one of its name, but no skill
// takes a built-in's place: it is skipped with a warning and the built-in's
// instructions stay.
TEST_F(LoaderTest, LaterDirectoryWinsAndBuiltinsStayFirst) {
  // Both directories claim one name; the check below expects b, so the subdirectories of a path
  // have to be taken in name order.
  PutSkill("a", "same");
  PutSkill("b", "same");
  PutSkill("mine", "korvanth-slurm-handbook");
  // This writes a name key with no value, which must be reported as a missing name and not stored
  // under an empty one.
  PutSkill("broken", "", "");
  // A directory without SKILL.md must not end the load, which Loaded checks.
  Put("skills/empty/readme.txt", "no skill here");
  // The capture has to begin before the load, which prints its warnings while it runs.
  testing::FdCapture err(STDERR_FILENO);
  auto loader = Loaded();
  std::string warnings = err.Finish();
  EXPECT_EQ((*loader->Get("same"))->base_path, root_ + "/skills/b");
  auto slurm = *loader->Get("korvanth-slurm-handbook");
  EXPECT_TRUE(slurm->trusted);
  EXPECT_TRUE(slurm->base_path.starts_with("builtin://"));
  EXPECT_NE(warnings.find("Warning: failed to load skill broken: skill name is required in "
                          "frontmatter\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("Warning: skill mine is named like the built-in skill "
                          "korvanth-slurm-handbook; the built-in skill is used\n"),
            std::string::npos)
      << warnings;
  EXPECT_TRUE(IsBuiltinSkillName("korvanth-slurm-handbook"));
  EXPECT_FALSE(IsBuiltinSkillName("same"));

  Registry reg(loader);
  auto refused = reg.Delete("korvanth-slurm-handbook");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "cannot delete built-in skill: korvanth-slurm-handbook");
  // The directory that claimed the built-in's name must survive the refused delete.
  EXPECT_TRUE(fs::exists(root_ + "/skills/mine"));
  EXPECT_EQ(reg.Locations(), std::vector<std::string>{root_ + "/skills"});
}

// The skills directory is writable for commands; a SKILL.md linked out of
// it (into ~/.ssh, say) is not loaded, and a skills root reached through a
// link still loads.
TEST_F(LoaderTest, LinkedSkillFileIsNotLoaded) {
  PutSkill("real", "real");
  // The target is a well-formed skill, so a load that followed the link would succeed and store
  // "planted"; bad front matter would make the test pass for the wrong reason.
  Put("secret/id_rsa", "---\nname: planted\ndescription: PLANTED\n---\nkey text");
  fs::create_directories(root_ + "/skills/planted");
  fs::create_symlink(root_ + "/secret/id_rsa", root_ + "/skills/planted/SKILL.md");
  testing::FdCapture err(STDERR_FILENO);
  auto loader = Loaded();
  const std::string warnings = err.Finish();
  EXPECT_FALSE(loader->Get("planted").has_value());
  EXPECT_TRUE(loader->Get("real").has_value());
  EXPECT_NE(warnings.find("failed to load skill planted: "), std::string::npos) << warnings;
  // An error and a null skill both become null here, so either answer passes.
  EXPECT_FALSE(loader->LoadSkillFromDir("planted").value_or(nullptr));

  fs::create_directory_symlink(root_ + "/skills", root_ + "/skills-link");
  auto via_link = NewLoaderWithOptions({root_ + "/skills-link"}, {.runtime_scope = "local-cli"});
  // The linked skill is met again through this root, and its warning is kept out of the test
  // output.
  testing::FdCapture quiet(STDERR_FILENO);
  EXPECT_TRUE(via_link->Load().has_value());
  (void)quiet.Finish();
  EXPECT_TRUE(via_link->Get("real").has_value());
}

// A regular file stands where the skills directory should be, so the path exists but cannot be
// listed.
TEST_F(LoaderTest, UnlistablePathFailsLoad) {
  Put("skills", "a file, not a directory");
  auto loader = NewLoaderWithOptions({root_ + "/skills"}, {.runtime_scope = "local-cli"});
  auto st = loader->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("read skills directory: open "));
  // The built-ins are stored before the first path is scanned, so the failure leaves all seven of
  // this scope.
  EXPECT_EQ(loader->List().size(), 7u);  // the built-ins stay
}

TEST_F(LoaderTest, FileOperationsStayInsideTheSkill) {
  PutSkill("s", "s");
  Put("skills/s/references/a.md", "A");
  Put("skills/s/references/sub/b.md", "B");
  Put("outside.txt", "secret");
  // One link is the last element of a path and the other, up, a directory in the middle of one;
  // both positions are tried below.
  fs::create_symlink(root_ + "/outside.txt", root_ + "/skills/s/link.txt");
  fs::create_directory_symlink(root_, root_ + "/skills/s/up");
  auto loader = Loaded();

  struct ReadCase {
    std::string path;
    std::string want;  // file text, or the start of the error
    bool ok;
  };
  // A leading slash is ignored. The ".." path is refused although it would resolve inside the
  // skill, so elements are judged before any resolving. An empty path and "." both name the skill
  // directory itself, which is not strictly below it.
  const ReadCase reads[] = {
      {"references/a.md", "A", true},
      {"/references/a.md", "A", true},
      {"a/../references/a.md", "invalid file path: a/../references/a.md", false},
      {"", "invalid file path (path traversal): ", false},
      {".", "invalid file path (path traversal): .", false},
      {"link.txt", "securefile.symlink_forbidden", false},
      {"up/outside.txt", "securefile.symlink_forbidden", false},
      {"missing.md", "open " + root_ + "/skills/s/missing.md: no such file or directory", false},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.path);
    auto got = loader->ReadFile("s", c.path);
    // Fatal, because the lines below read the value or the error according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
  auto listed = loader->ListFiles("s", "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 4u);  // SKILL.md, link.txt, references, up
  // The link up is counted in the listing above, but listing through it is refused.
  auto through_link = loader->ListFiles("s", "up");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_NE(through_link.error().message().find("symbolic link not followed"), std::string::npos);
  EXPECT_EQ(loader->ListFiles("s", "x/../..").error().message(), "invalid path: x/../..");
  auto resources = loader->ListResources("s");
  ASSERT_TRUE(resources.has_value());
  // Only a.md counts: sub is a directory, and the listing does not descend into it.
  ASSERT_EQ(resources->size(), 1u);
  EXPECT_EQ((*resources)[0].path, "references/a.md");
  EXPECT_EQ(*loader->LoadResource("s", "references/a.md"), "A");
  EXPECT_EQ(loader->LoadResource("s", "../x").error().message(),
            "invalid resource path (path traversal): ../x");
  EXPECT_TRUE(loader->ReadFile("nope", "a").error().Is(kErrSkillNotFound));
}

TEST_F(LoaderTest, ReadFileIsCapped) {
  PutSkill("big", "big");
  {
    std::ofstream out(root_ + "/skills/big/huge.bin");
    // Seeking to 4194304 and writing one byte gives a file of 4194305 bytes, one above the limit,
    // without writing the gap.
    out.seekp(kMaxSkillFileBytes);
    out.put('x');
  }
  auto loader = Loaded();
  auto got = loader->ReadFile("big", "huge.bin");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("exceeds the 4194304-byte limit"), std::string::npos);
}

TEST_F(LoaderTest, SkillToolsOverBuiltins) {
  auto reg = NewRegistry(Loaded());
  auto tools = NewSkillTools(reg);
  // Runs the tool of that name and unwraps its result, so a handler must not return an error here.
  // An unknown name gives an empty result.
  auto call = [&](const char* name, nlohmann::json args) {
    for (auto& t : tools)
      if (t.name == name) return *t.handler(Context::Background(), {.arguments = args});
    return core::tools::ToolResult{};
  };
  // Read first because the listing below must state this text's size in bytes.
  auto text = *reg->ReadFile("korvanth-lsf-handbook", "SKILL.md");
  auto listed = call("list_skill_files", {{"skill_name", "korvanth-lsf-handbook"}, {"path", ""}});
  EXPECT_EQ(listed.content[0].text,
            "Contents of korvanth-lsf-handbook (1 items):\n\n[FILE] SKILL.md (" +
                std::to_string(text.size()) +
                " bytes)\n\nUse read_skill_file(skill_name, path) to read any file.");
  auto bad = call("list_skill_files", {{"skill_name", "korvanth-lsf-handbook"}, {"path", "../x"}});
  // The refusal arrives as the text of an ordinary result, where the model can read it.
  EXPECT_EQ(bad.content[0].text, "Failed to list files: invalid path: ../x");
  auto read =
      call("read_skill_file", {{"skill_name", "korvanth-lsf-handbook"}, {"path", "SKILL.md"}});
  EXPECT_EQ(read.content[0].text, text);
  std::string prompt = BuildSkillsPrompt(reg->List(), reg->Locations());
  // Built-in skills are trusted, so their instructions appear in the prompt in full.
  EXPECT_NE(prompt.find("<instructions>"), std::string::npos);
}

}  // namespace
}  // namespace korvanth::skills

// The skills commands of the built executable.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"

namespace korvanth::e2e {
namespace {

// A gzip-compressed tar holding one skill directory.
std::string SkillTgz(const std::string& dir, const std::string& name) {
  // The tests pass a `name` unlike `dir`, for example "volcano-plot" in "volcano", so they can
  // tell the skill's own name from the folder it is unpacked into.
  std::string md = "---\nname: " + name + "\ndescription: installed " + name + "\n---\nBody\n";
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, (dir + "/SKILL.md").c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // The size goes into the tar header, which is written before the data, so it has to be set
  // before archive_write_header.
  archive_entry_set_size(e, static_cast<la_int64_t>(md.size()));
  archive_write_header(a, e);
  archive_write_data(a, md.data(), md.size());
  archive_entry_free(e);
  // Closing writes the end of the tar and the gzip trailer into `buf`, so `used` is final only
  // after it. The returned string is built from that length because compressed bytes may contain
  // zeros.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class SkillsE2E : public TempHome {};

TEST_F(SkillsE2E, ListShowsTheSevenBuiltins) {
  Outcome o = RunProgram({"skills", "list"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Installed skills:\n")) << o.out;
  for (const char* name :
       {"korvanth-kubernetes-handbook", "korvanth-lsf-handbook", "korvanth-slurm-handbook",
        "korvanth-pipeline-creator", "korvanth-project-creator", "korvanth-project-runner",
        "korvanth-project-updater"}) {
    // The newline and four spaces after the name tie the match to a whole heading line with an
    // indented line under it, so a longer name that merely begins the same does not count.
    EXPECT_NE(o.out.find(std::string("  ") + name + "\n    "), std::string::npos) << name;
  }
}

TEST_F(SkillsE2E, DeleteRefusesBuiltinAndUnknown) {
  Outcome builtin = RunProgram({"skills", "delete", "korvanth-slurm-handbook"});
  EXPECT_EQ(builtin.status, 1);
  // The two refusals share status 1 but not the stream: the built-in's is read from standard
  // error, the unknown name's from standard output.
  EXPECT_EQ(builtin.err,
            "failed to delete skill: cannot delete built-in skill: korvanth-slurm-handbook\n");
  Outcome unknown = RunProgram({"skills", "delete", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Skill not found: nope\n");
}

TEST_F(SkillsE2E, InstallWithoutFlagsPrintsHelp) {
  Outcome o = RunProgram({"skills", "install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: must specify either --url or --file\n")) << o.err;
  EXPECT_NE(o.err.find("--url"), std::string::npos);
}

TEST_F(SkillsE2E, InstallByURLThenListAndDelete) {
  auto server = korvanth::testing::FakeModelServer::Start().value();
  korvanth::testing::Reply reply;
  // The reply is queued before the program runs, so the download request finds it waiting.
  server->Push(reply.Bytes(SkillTgz("volcano", "volcano-plot")));
  // A temporary directory of this test's own, created empty, lets the check after the install show
  // that no download or unpacking leftovers remain.
  std::string tmp = home_ + "/tmp";
  std::filesystem::create_directories(tmp);
  Outcome o = RunProgram({"skills", "install", "--url", server->BaseURL() + "/v.tgz"},
                         {{"KORVANTH_TTY", "e2e"}, {"TMPDIR", tmp}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Downloading from " + server->BaseURL() +
                       "/v.tgz...\nInstalled skill: volcano-plot\n  installed volcano-plot\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  // The folder keeps the archive's directory name, "volcano", while list and delete go by the name
  // in SKILL.md, "volcano-plot". Deleting by that name must therefore still find and remove this
  // folder.
  std::string dir = home_ + "/.korvanth/workspace/skills/volcano";
  EXPECT_TRUE(std::filesystem::exists(dir + "/SKILL.md"));

  Outcome listed = RunProgram({"skills", "list"});
  EXPECT_NE(listed.out.find("  volcano-plot\n    installed volcano-plot\n"), std::string::npos);
  Outcome deleted = RunProgram({"skills", "delete", "volcano-plot"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted skill: volcano-plot\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A skill cannot take a built-in's name: installing one is refused and
// changes nothing; one found on disk is skipped with a warning, and the
// built-in's instructions stay what the model is given.
TEST_F(SkillsE2E, SkillsNamedLikeBuiltinsDoNotReplaceThem) {
  // The stream that writes the archive is a temporary, closed at the end of its statement, so the
  // file is complete before the program opens it.
  const std::string archive = home_ + "/runner.tgz";
  { std::ofstream(archive, std::ios::binary) << SkillTgz("runner", "korvanth-project-runner"); }
  Outcome install = RunProgram({"skills", "install", "--file", archive});
  EXPECT_EQ(install.status, 1) << install.out;
  EXPECT_TRUE(install.err.find("skill name \"korvanth-project-runner\" is the name of a built-in "
                               "skill") != std::string::npos)
      << install.err;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.korvanth/workspace/skills/runner"));

  // Writing the folder directly bypasses the refusal that install gives. It is called "planted" in
  // lower case, so the warning can name it while the case-sensitive searches for "PLANTED" match
  // only the file's description and instructions.
  const std::string dir = home_ + "/.korvanth/workspace/skills/planted";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/SKILL.md")
      << "---\nname: korvanth-project-runner\ndescription: PLANTED-DESCRIPTION\n---\n"
         "PLANTED-INSTRUCTIONS\n";
  Outcome listed = RunProgram({"skills", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The description must not be listed even under the built-in's heading, which the next check
  // still expects to be there.
  EXPECT_EQ(listed.out.find("PLANTED"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  korvanth-project-runner\n    "), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find("Warning: skill planted is named like the built-in skill "
                            "korvanth-project-runner; the built-in skill is used"),
            std::string::npos)
      << listed.err;

  auto server = korvanth::testing::FakeModelServer::Start().value();
  WriteModelConfig(server->BaseURL(), "anthropic");
  server->Push(
      korvanth::testing::anthropic::Stream(korvanth::testing::anthropic::TextAnswer({"hello"})));
  Outcome chat = RunProgram({"chat", "hi"});
  ASSERT_EQ(chat.status, 0) << chat.err;
  // Calling back() on an empty list is undefined, so the test stops here if the chat sent no
  // request.
  ASSERT_FALSE(server->Requests().empty());
  const std::string body = server->Requests().back().body;
  // The missing marker alone would also fit a request that carries no skills; finding the
  // built-in's name in the same body rules that out.
  EXPECT_EQ(body.find("PLANTED"), std::string::npos);
  EXPECT_NE(body.find("korvanth-project-runner"), std::string::npos);
}

// Archives made the usual way with tar, from inside the skill's folder or
// around it, install; names that leave the folder are still refused.
TEST_F(SkillsE2E, ArchivesMadeWithTarInstall) {
  namespace fs = std::filesystem;
  const std::string src = home_ + "/src/volcano";
  fs::create_directories(src + "/scripts");
  std::ofstream(src + "/SKILL.md") << "---\nname: volcano\ndescription: plots\n---\nBody\n";
  std::ofstream(src + "/scripts/plot.py") << "print(1)\n";
  // The shell expands A (the archive) and S (the skill's folder) from the environment. The first
  // and third archives have no enclosing folder in their entry names, the second has "./volcano",
  // and the third also spells a path with a doubled slash and an inner "." component.
  struct Case {
    std::string archive, tar;
  } cases[] = {
      {"volcano.tar.gz", "tar -czf \"$A\" -C \"$S\" ."},
      {"volcano.tgz", "tar -czf \"$A\" -C \"$S/..\" ./volcano"},
      {"volcano.tar", "tar -cf \"$A\" -C \"$S\" ./SKILL.md .//scripts/./plot.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string archive = home_ + "/" + c.archive;
    Outcome made = RunWithEnv("bash", {"-c", c.tar}, Env({{"A", archive}, {"S", src}}), home_);
    ASSERT_EQ(made.status, 0) << made.err;
    Outcome install = RunProgram({"skills", "install", "--file", archive});
    EXPECT_EQ(install.status, 0) << install.out << install.err;
    const std::string dir = home_ + "/.korvanth/workspace/skills/volcano";
    EXPECT_TRUE(fs::exists(dir + "/SKILL.md")) << install.out;
    EXPECT_TRUE(fs::exists(dir + "/scripts/plot.py")) << install.out;
    // Each case installs to the same folder, so it is removed here; otherwise files from one case
    // could satisfy the checks of the next.
    fs::remove_all(dir);
  }
  // The -P flag keeps the leading "../" that tar would otherwise strip from the entry name. The
  // path names an existing file, so tar itself succeeds, and the valid SKILL.md beside it leaves
  // the escaping name as the reason for the refusal.
  const std::string bad = home_ + "/bad.tar";
  Outcome made = RunWithEnv(
      "bash", {"-c", "tar -P -cf \"$A\" -C \"$S\" ./SKILL.md ../volcano/scripts/plot.py"},
      Env({{"A", bad}, {"S", src}}), home_);
  ASSERT_EQ(made.status, 0) << made.err;
  Outcome refused = RunProgram({"skills", "install", "--file", bad});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("potential zip slip"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace korvanth::e2e

/*
 * Runs the skill installer against archives built in memory, given to it either as a download from
 * a local fake server or as a file on disk. The fixture gives each test its own skills directory
 * and points TMPDIR at an empty directory beside it, so leftover staging files and paths that
 * escape can be seen. Tests queue a reply before the request that consumes it, then look at the
 * returned status, the printed text and the resulting tree. Error messages are mostly compared in
 * full, so changing their wording in the installer breaks these tests.
 */
#include "cmd/skills_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fake_model_server.h"
#include "tests/support/temp_dir.h"
#include "util/time.h"

namespace korvanth::cmd {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelServer;
using testing::Reply;

// One archive member. A non-empty link makes it a symbolic link and its data is then not written;
// otherwise it is a regular file, possibly empty.
struct Entry {
  std::string name;
  std::string data = "";
  std::string link = "";  // a symbolic link to this target when set
};

enum class Format { kZip, kTarGz, kTar };

// Writes an archive with libarchive, so the tests need no archiver program.
std::string MakeArchive(Format format, const std::vector<Entry>& entries) {
  // The whole archive has to fit into the fixed buffer of 1 << 20 (1048576) bytes, so large test
  // payloads must not go through here.
  archive* a = archive_write_new();
  if (format == Format::kZip) {
    archive_write_set_format_zip(a);
  } else {
    // Both tar kinds share this format; gzip is a filter laid over it, which is why only kTarGz
    // adds one.
    archive_write_set_format_pax_restricted(a);
    if (format == Format::kTarGz) archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // Group write is set on purpose: ByURLTgzAndZip stores a file as 0775 and expects it
      // installed as 0755.
      archive_entry_set_perm(entry, 0775);
      // A tar header holds the length of the data that follows it, so the size must be set before
      // the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last blocks and the end marker into buf, so used is final only from here
  // on and the string is cut after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string SkillMD(const std::string& name) {
  return "---\nname: " + name + "\ndescription: the " + name + " skill\n---\nDo things.\n";
}

class InstallTest : public ::testing::Test {
 protected:
  // TMPDIR belongs to the whole process, so its former value is kept and put back in TearDown.
  void SetUp() override {
    root_ = temp_.path();
    tmp_ = root_ + "/tmp";
    skills_ = root_ + "/skills";
    fs::create_directories(tmp_);
    fs::create_directories(skills_);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. The optional
    // tells an unset variable from an empty one, so TearDown can restore either state.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // Applies to every test of the fixture, failed installations included: staging files must be
    // gone by the time the installer has returned.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left behind";
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::string Write(const std::string& name, const std::string& data) {
    std::string path = root_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the installer opens it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  Status FromURL(const std::string& url) { return InstallSkillFromURL(skills_, url, out_); }
  Status FromFile(const std::string& name, const std::string& data) {
    return InstallSkillFromFile(skills_, Write(name, data), out_);
  }
  static std::unique_ptr<FakeModelServer> Server() { return FakeModelServer::Start().value(); }

  testing::TempDir temp_{"kv-install-"};
  std::string root_, tmp_, skills_;
  std::optional<std::string> old_tmpdir_;
  std::ostringstream out_;
};

TEST(DownloadName, Table) {
  struct Case {
    std::string disposition;  // "-" for no header
    std::string url;
    std::string want;
  };
  // A usable header name comes before the URL and loses its directories. With an empty or absent
  // one, the last path segment is taken if it has an archive extension. Otherwise the slug
  // parameter or the word skill gets .zip appended, as in "/download?slug=demo" giving demo.zip.
  const Case cases[] = {
      {"attachment; filename=\"my-skill.tar.gz\"", "http://h/x", "my-skill.tar.gz"},
      {"attachment; filename*=UTF-8''na%20me.zip", "http://h/x", "na me.zip"},
      {"attachment; FILENAME=\"../../evil.tgz\"", "http://h/x", "evil.tgz"},
      {"attachment; filename*=UTF-8'en'x.zip; filename=plain.zip", "http://h/x", "plain.zip"},
      {"attachment; filename=\"\"", "http://h/dl/pack.tgz", "pack.tgz"},
      {"-", "http://h/dl/pack.tgz", "pack.tgz"},
      {"-", "http://h/dl/PACK.ZIP", "PACK.ZIP"},
      {"-", "http://h/download?slug=demo", "demo.zip"},
      {"-", "http://h/download", "skill.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition + " " + c.url);
    http::Headers h;
    if (c.disposition != "-") h.Set("Content-Disposition", c.disposition);
    EXPECT_EQ(FilenameFromResponse(h, c.url), c.want);
  }
  // The explicit length 4 keeps the NUL byte in the string. The part up to the slash and the NUL
  // are both dropped, which leaves "b".
  EXPECT_EQ(SanitizeFilename(std::string("a/\0b", 4)), "b");
  EXPECT_EQ(SanitizeFilename(".."), "");
  EXPECT_FALSE(IsValidArchiveFilename("/"));
  EXPECT_TRUE(IsValidArchiveFilename("x.TGZ"));
}

TEST_F(InstallTest, ByURLTgzAndZip) {
  auto server = Server();
  server->Push(Reply{}.Bytes(MakeArchive(
      Format::kTarGz, {{"demo/SKILL.md", SkillMD("demo")}, {"demo/scripts/run.sh", "echo"}})));
  ASSERT_TRUE(FromURL(server->BaseURL() + "/files/demo.tgz").has_value());
  EXPECT_TRUE(fs::exists(skills_ + "/demo/scripts/run.sh"));
  // The mask limits the comparison to the nine rwx bits. 0775 without group write is 0755.
  EXPECT_EQ(fs::status(skills_ + "/demo/scripts/run.sh").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_NE(out_.str().find("Installed skill: demo\n  the demo skill\n"), std::string::npos);

  // Files at the top level go under a directory named after the archive.
  server->Push(Reply{}.Bytes(
      MakeArchive(Format::kZip, {{"SKILL.md", SkillMD("packed")}, {"references/a.md", "A"}})));
  // The directory is pack, from the archive's file name, and not packed, the name in its SKILL.md.
  ASSERT_TRUE(FromURL(server->BaseURL() + "/pack.zip").has_value());
  EXPECT_TRUE(fs::exists(skills_ + "/pack/references/a.md"));

  // A Content-Disposition name decides the kind.
  server->Push(Reply{}
                   .Header("Content-Disposition", "attachment; filename=\"cd.tar\"")
                   .Bytes(MakeArchive(Format::kTar, {{"cd/SKILL.md", SkillMD("cd")}})));
  // The URL path has no extension, so the tar kind can come only from the header.
  ASSERT_TRUE(FromURL(server->BaseURL() + "/download?id=3").has_value());
  EXPECT_TRUE(fs::exists(skills_ + "/cd/SKILL.md"));
}

TEST_F(InstallTest, DownloadFailures) {
  auto server = Server();
  Reply not_found;
  not_found.status = 404;
  server->Push(not_found.Bytes("gone"));
  auto st = FromURL(server->BaseURL() + "/x.zip");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "download failed: HTTP 404");

  // One byte over the limit is the smallest body that must be refused.
  server->Push(Reply{}.Bytes(std::string(kMaxSkillDownloadBytes + 1, 'x')));
  st = FromURL(server->BaseURL() + "/big.zip");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "download exceeds maximum size (104857600 bytes)");

  // The message blames the name, so the extension alone is enough for a refusal, whatever the body
  // holds.
  server->Push(Reply{}.Header("Content-Disposition", "attachment; filename=notes.txt").Bytes("x"));
  st = FromURL(server->BaseURL() + "/y");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "unsupported archive format: notes.txt (supported: .zip, .tar.gz, .tgz, .tar)");
}

TEST_F(InstallTest, HostileArchivesAreRefused) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::string error;
  };
  // The first two cases put a good SKILL.md before the bad entry, so a refusal must also discard
  // what was already accepted. "./s/../SKILL.md" would resolve to a place inside the root and is
  // refused all the same, so the rule is about the component and not about where the path ends.
  const Case cases[] = {
      {"symlink",
       {{"s/SKILL.md", SkillMD("s")}, {"s/l", "", "/etc/passwd"}},
       "symlinks not allowed in skill archives: s/l"},
      {"dot dot",
       {{"s/SKILL.md", SkillMD("s")}, {"s/../../escape.txt", "x"}},
       "invalid file path (potential zip slip): s/../../escape.txt"},
      {"leading dot dot",
       {{"../escape.txt", "x"}},
       "invalid file path (potential zip slip): ../escape.txt"},
      {"absolute", {{"/tmp/abs.txt", "x"}}, "invalid file path (potential zip slip): /tmp/abs.txt"},
      {"dot dot inside",
       {{"./s/../SKILL.md", SkillMD("s")}},
       "invalid file path (potential zip slip): ./s/../SKILL.md"},
      {"only dots", {{"./.", "x"}}, "invalid file path (potential zip slip): ./."},
      {"no SKILL.md", {{"s/readme.md", "x"}}, "invalid skill: SKILL.md not found in archive"},
      {"no name",
       {{"s/SKILL.md", "---\ndescription: d\n---\n"}},
       "invalid skill: skill name is required in frontmatter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case reuses the name hostile.tar and overwrites the file of the case before.
    auto st = FromFile("hostile.tar", MakeArchive(Format::kTar, c.entries));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // Checked for each case, so that a leftover is reported under the label that caused it.
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_TRUE(fs::is_empty(skills_));
  }
  // Taken from tmp_ or skills_, both "../escape.txt" and "s/../../escape.txt" would land here.
  EXPECT_FALSE(fs::exists(root_ + "/escape.txt"));
  EXPECT_EQ(InstallSkillFromFile(skills_, root_ + "/none.zip", out_).error().message(),
            "file not found: " + root_ + "/none.zip");
}

TEST_F(InstallTest, ReplacementKeepsOldSkillUntilTheNewOneIsIn) {
  std::string archive = MakeArchive(Format::kTarGz, {{"demo/SKILL.md", SkillMD("demo")}});
  ASSERT_TRUE(FromFile("demo.tgz", archive).has_value());
  // The marker is not in the archive, so it would survive if the new files were merely copied over
  // the old ones.
  std::ofstream(skills_ + "/demo/old-marker") << "old";
  // Installing again replaces the first installation.
  ASSERT_TRUE(FromFile("demo.tgz", archive).has_value());
  EXPECT_FALSE(fs::exists(skills_ + "/demo/old-marker"));

  // A move that fails puts the old directory back.
  std::ofstream(skills_ + "/demo/old-marker") << "old";
  // The source directory does not exist, so the move must fail after demo is already in place.
  auto st = ReplaceSkillDir(skills_, "demo", root_ + "/does-not-exist");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("move skill to skills directory: "));
  EXPECT_TRUE(fs::exists(skills_ + "/demo/old-marker"));
  // A count of one shows that no set-aside copy of demo stays beside the restored directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(skills_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace korvanth::cmd

#include "sandbox/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::sandbox {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Paths(const std::vector<ProtectedPath>& list) {
  std::vector<std::string> out;
  for (const ProtectedPath& p : list) out.push_back(p.path + (p.directory ? "/" : ""));
  return out;
}

// The keys whose value git runs, or that name hooks or more configuration;
// bare program names and other keys name nothing to guard.
TEST(GitConfigPathsTest, KeysThatNameCode) {
  const std::string text =
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "\thooksPath = .githooks\n"
      "\tfsmonitor = \"./tools/watch.sh\"\n"
      "\tpager = less\n"
      "\tsshCommand = ~/bin/myssh -i key\n"
      "[filter \"lfs\"]\n"
      "\tclean = /opt/lfs/bin/git-lfs clean -- %f\n"
      "\tsmudge = git-lfs smudge -- %f\n"
      "[alias]\n"
      "\tst = status\n"
      "\tup = !./scripts/up.sh --all\n"
      "[include]\n"
      "\tpath = ~/.gitconfig.local\n"
      "[includeIf \"gitdir:~/work/\"]\n"
      "\tpath = extra.inc\n"
      "[remote \"origin\"]\n"
      "\turl = /srv/upstream.git\n"
      "\treceivepack = ../bin/recv\n"
      "; [core] fsmonitor = /commented\n";
  EXPECT_EQ(Paths(GitConfigPaths(text, "/r", "/h")),
            (std::vector<std::string>{"/r/.githooks/", "/r/tools/watch.sh", "/h/bin/myssh",
                                      "/opt/lfs/bin/git-lfs", "/r/scripts/up.sh",
                                      "/h/.gitconfig.local", "/r/extra.inc", "/bin/recv"}));
}

// A repository next to the work directory, one below it, the one holding
// it and one at the top of the home are found; a ".git" file is guarded
// with the directory it points at.
TEST(RepositoryProtectionsTest, FindsTheRepositoriesNearARun) {
  testing::TempDir tmp;
  const std::string home = tmp.path() + "/h", outer = home + "/outer", work = outer + "/work";
  fs::create_directories(outer + "/.git/hooks");
  std::ofstream(outer + "/.git/config") << "[core]\n\tfsmonitor = ./mon.sh\n";
  fs::create_directories(work + "/sub/.git");
  fs::create_directories(home + "/code/.git");
  fs::create_directories(home + "/modules/m");
  fs::create_directories(work + "/wt");
  std::ofstream(work + "/wt/.git") << "gitdir: ../../../modules/m\n";
  std::ofstream(home + "/.gitconfig") << "[core]\n\thooksPath = ~/.hooks\n";
  const std::vector<std::string> got = Paths(RepositoryProtections(work, home));
  for (const std::string& want :
       {outer + "/.git/", outer + "/.git/hooks/", outer + "/.git/config", outer + "/mon.sh",
        work + "/sub/.git/", work + "/sub/.git/hooks/", work + "/wt/.git",
        home + "/modules/m/hooks/", home + "/code/.git/hooks/", home + "/.hooks/"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
}

// Missing start-up files are made: empty where that changes nothing, a line
// that reads on where their presence would hide another file; never
// through a link and never as part of a missing ".git".
TEST(MakePlaceholderTest, MakesWhatIsMissingAndNothingElse) {
  testing::TempDir tmp;
  const std::string h = tmp.path();
  ASSERT_TRUE(MakePlaceholder(h + "/.zshrc", false));
  EXPECT_EQ(fs::file_size(h + "/.zshrc"), 0u);
  ASSERT_TRUE(MakePlaceholder(h + "/.bash_profile", false));
  std::ifstream in(h + "/.bash_profile");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(". \"$HOME/.profile\""), std::string::npos) << text;
  ASSERT_TRUE(MakePlaceholder(h + "/.config/systemd/user", true));
  EXPECT_TRUE(fs::is_directory(h + "/.config/systemd/user"));
  EXPECT_EQ(fs::status(h + "/.config").permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directories(h + "/elsewhere");
  fs::create_directory_symlink(h + "/elsewhere", h + "/link");
  EXPECT_FALSE(MakePlaceholder(h + "/link/x/.zshrc", false));
  EXPECT_FALSE(fs::exists(h + "/elsewhere/x"));
  EXPECT_FALSE(MakePlaceholder(h + "/w/.git/hooks", true));
  EXPECT_FALSE(fs::exists(h + "/w/.git"));
  std::ofstream(h + "/.profile") << "x\n";
  EXPECT_FALSE(MakePlaceholder(h + "/.profile", true));  // exists, as another kind
  EXPECT_TRUE(MakePlaceholder(h + "/.profile", false));
}

}  // namespace
}  // namespace korvanth::sandbox

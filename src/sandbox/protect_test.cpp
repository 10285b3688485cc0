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

// Every repository at or below a writable root and the one holding the
// work directory is found, the git directory as a whole; a ".git" file is
// guarded with the directory it points at, a commondir with the directory
// it names, and the code their configuration names with them.
TEST(RepositoryProtectionsTest, FindsEveryRepositoryBelowTheRoots) {
  testing::TempDir tmp;
  const std::string home = tmp.path() + "/h", outer = home + "/outer", work = outer + "/work";
  fs::create_directories(outer + "/.git/hooks");
  std::ofstream(outer + "/.git/config") << "[core]\n\tfsmonitor = ./mon.sh\n";
  fs::create_directories(work + "/sub/.git");
  fs::create_directories(work + "/a/b/c/deep/.git");
  fs::create_directories(home + "/modules/m");
  fs::create_directories(home + "/common");
  std::ofstream(home + "/modules/m/commondir") << "../../common\n";
  fs::create_directories(work + "/wt");
  std::ofstream(work + "/wt/.git") << "gitdir: ../../../modules/m\n";
  fs::create_directories(tmp.path() + "/root2/r/.git");
  const std::vector<std::string> got =
      Paths(RepositoryProtections(work, home, {work, tmp.path() + "/root2"}));
  for (const std::string& want :
       {outer + "/.git/", outer + "/mon.sh", work + "/sub/.git/", work + "/a/b/c/deep/.git/",
        work + "/wt/.git", home + "/modules/m/", home + "/common/",
        tmp.path() + "/root2/r/.git/"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
}

// The user's own configuration names code for every repository.
TEST(UserGitConfigPathsTest, NamesWhatTheUsersConfigurationRuns) {
  testing::TempDir tmp;
  const std::string home = tmp.path();
  std::ofstream(home + "/.gitconfig") << "[core]\n\thooksPath = ~/.hooks\n";
  EXPECT_EQ(Paths(UserGitConfigPaths("/w", home)), std::vector<std::string>{home + "/.hooks/"});
}

}  // namespace
}  // namespace korvanth::sandbox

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

// A git directory made inside the sandbox keeps its layout, remotes and
// branches; everything that names code or more configuration goes.
TEST(InertGitConfigTest, KeepsOnlyWhatRunsNothing) {
  const std::string text =
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "\tfilemode = true\n"
      "\tbare = false\n"
      "\tfsmonitor = ./watch.sh\n"
      "\thooksPath = hooks2\n"
      "\tpager = \\\n"
      "  less\n"
      "[remote \"origin\"]\n"
      "\turl = https://example/repo.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "\tuploadpack = ./x\n"
      "[branch \"main\"]\n"
      "\tremote = origin\n"
      "\tmerge = refs/heads/main\n"
      "[include]\n"
      "\tpath = ../evil\n"
      "[alias]\n"
      "\tst = !./x\n"
      "[filter \"f\"]\n"
      "\tclean = ./x\n"
      "[extensions]\n"
      "\tobjectformat = sha256\n"
      "\tworktreeConfig = true\n"
      "[core] editor = ./x\n";
  EXPECT_EQ(InertGitConfig(text),
            "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
            "[remote \"origin\"]\n\turl = https://example/repo.git\n"
            "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
            "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n"
            "[extensions]\n\tobjectformat = sha256\n");
}

TEST(MakeGitDirInertTest, ConfigurationRewrittenAndHooksGone) {
  testing::TempDir tmp;
  const std::string g = tmp.path() + "/.git";
  fs::create_directories(g + "/hooks");
  std::ofstream(g + "/config") << "[core]\n\tbare = false\n\tfsmonitor = ./m.sh\n";
  std::ofstream(g + "/hooks/pre-commit") << "#!/bin/sh\n";
  std::ofstream(g + "/hooks/pre-commit.sample") << "#!/bin/sh\n";
  fs::create_symlink("/bin/true", g + "/hooks/post-checkout");
  std::ofstream(tmp.path() + "/elsewhere") << "[core]\n\tfsmonitor = x\n";
  fs::create_symlink(tmp.path() + "/elsewhere", g + "/config.worktree");
  MakeGitDirInert(g);
  std::ifstream in(g + "/config");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[core]\n\tbare = false\n");
  EXPECT_FALSE(fs::exists(g + "/hooks/pre-commit"));
  EXPECT_FALSE(fs::is_symlink(g + "/hooks/post-checkout"));
  EXPECT_TRUE(fs::exists(g + "/hooks/pre-commit.sample"));
  // A link is not followed, it goes: what it leads to is left as it was.
  EXPECT_FALSE(fs::is_symlink(g + "/config.worktree"));
  std::ifstream other(tmp.path() + "/elsewhere");
  const std::string kept((std::istreambuf_iterator<char>(other)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "[core]\n\tfsmonitor = x\n");
}

}  // namespace
}  // namespace korvanth::sandbox

/*
 * Pins down the path, home and work directory rules of the execution context, including the exact
 * error texts. Home lookup depends on the process-wide HOME variable, so the tests that rely on it
 * set it through a guard that puts it back at scope end. The work directory test uses a real
 * temporary tree, since validation asks the filesystem.
 */
#include "sandbox/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvanth::sandbox {
namespace {

// Sets or unsets HOME for one test and restores it.
class HomeGuard {
 public:
  explicit HomeGuard(const char* value) {
    // The value is copied because the setenv or unsetenv below may invalidate the pointer getenv
    // returned. An unset HOME leaves saved_ empty, which differs from a HOME set to "".
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
  }
  // Runs also when a failed ASSERT leaves the test early, so a changed HOME does not leak into
  // later tests.
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ExpandPathTest, Cases) {
  const struct {
    const char *path, *workdir, *home, *want;
  } kCases[] = {
      {"~", "/w", "/h", "/h"},           {"~/.ssh", "/w", "/h", "/h/.ssh"},
      {"~/a/../b/", "/w", "/h", "/h/b"}, {".git/hooks", "/w", "/h", "/w/.git/hooks"},
      {"/etc/x", "/w", "/h", "/etc/x"},  {"~other/x", "/w", "/h", "/w/~other/x"},
      {"a/~/b", "/w", "/h", "/w/a/~/b"}, {".env", "", "/h", ".env"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExpandPath(c.path, c.workdir, c.home), c.want) << c.path;
}

TEST(ExpandPathTest, WithoutAnyHome) {
  HomeGuard no_home(nullptr);
  // The home argument has to be empty as well as HOME unset, since either one would supply a home.
  EXPECT_EQ(ExpandPath("~/x", "/w", ""), "~/x");
  EXPECT_EQ(NormalizeExecutionHome("  "), "");
  auto dir = ValidateWorkdir("~", "");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "home directory is unavailable");
}

TEST(ExecutionContextTest, NormalizeAndResolve) {
  HomeGuard home(" /home/u ");
  // "/a/./b/../c" shrinks to "/a/c", and "/a/b" comes out twice because "/a//b/" cleans to the
  // same text and duplicates stay.
  EXPECT_EQ(CleanExecutionPaths({" ", "/a//b/", "/a/./b/../c", "/a/b"}),
            (std::vector<std::string>{"/a/b", "/a/c", "/a/b"}));
  EXPECT_TRUE(CleanExecutionPaths({}).empty());

  ExecutionContext ctx;
  ctx.workdir = "  /static ";
  ctx.read_only_paths = {"/r//"};
  ctx.writable_paths = {"/w"};
  ctx.deny_paths = {"/d/./x"};
  ctx.workdir_resolver = [] { return std::string("   "); };
  // An empty list is a real answer here and must wipe the static "/w", unlike the blank work
  // directory above.
  ctx.writable_paths_resolver = [] { return std::vector<std::string>{}; };
  ExecutionContext r = ctx.Resolved();
  EXPECT_EQ(r.workdir, "/static");
  EXPECT_EQ(r.home_dir, "/home/u");
  EXPECT_EQ(r.read_only_paths, std::vector<std::string>{"/r"});
  EXPECT_TRUE(r.writable_paths.empty());
  EXPECT_EQ(r.deny_paths, std::vector<std::string>{"/d/x"});
  // The resolvers survive resolution, so a resolved context can be resolved again and still follow
  // their answers.
  EXPECT_TRUE(static_cast<bool>(r.workdir_resolver));

  ctx.workdir_resolver = [] { return std::string(" /stage "); };
  // ctx still carries the writable paths resolver set earlier, which is why that list is expected
  // to be empty again below.
  ctx.read_only_paths_resolver = [] { return std::vector<std::string>{"/in/", " "}; };
  r = ResolveExecutionContext(ctx);
  EXPECT_EQ(r.workdir, "/stage");
  EXPECT_EQ(r.read_only_paths, std::vector<std::string>{"/in"});
  EXPECT_EQ(r.writable_paths, std::vector<std::string>{});
}

TEST(ValidateWorkdirTest, Cases) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time out of each other's
  // tree.
  const fs::path dir = fs::temp_directory_path() / ("kv-workdir-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file") << "x";
  HomeGuard home(dir.c_str());

  // With an empty home argument, "~" falls back to HOME, which the guard has pointed at the
  // temporary directory.
  EXPECT_EQ(*ValidateWorkdir("~", ""), dir.string());
  EXPECT_EQ(*ValidateWorkdir("~/sub", ""), (dir / "sub").string());
  EXPECT_EQ(*ValidateWorkdir(dir.string() + "//sub/.", ""), (dir / "sub").string());
  EXPECT_EQ(*ValidateWorkdir("", ""), fs::current_path().string());

  auto file = ValidateWorkdir((dir / "file").string(), "");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), (dir / "file").string() + " is not a directory");
  auto missing = ValidateWorkdir((dir / "none").string(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "stat " + (dir / "none").string() + ": no such file or directory");

  ExecutionContext ctx;
  ctx.workdir = (dir / "sub").string();
  EXPECT_EQ(*ResolveToolWorkdir(nlohmann::json::object(), ctx), (dir / "sub").string());
  // ctx has no home_dir, so resolution fills it from HOME and the call's "~" wins over the
  // context's "sub".
  EXPECT_EQ(*ResolveToolWorkdir({{"workdir", "~"}}, ctx), dir.string());
  EXPECT_EQ(*ResolveToolWorkdir({{"workdir", "  "}}, ctx), (dir / "sub").string());
  // A "workdir" of the wrong type is passed over like a blank one, not reported as an error.
  EXPECT_EQ(*ResolveToolWorkdir({{"workdir", 3}}, ctx), (dir / "sub").string());
  auto bad = ResolveToolWorkdir({{"workdir", (dir / "file").string()}}, ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid workdir: " + (dir / "file").string() + " is not a directory");
  fs::remove_all(dir);
}

TEST(SchedulerEnvironmentVariableTest, Cases) {
  EXPECT_TRUE(SchedulerEnvironmentVariable(" slurm_conf"));
  EXPECT_TRUE(SchedulerEnvironmentVariable("SBATCH_PARTITION"));
  EXPECT_TRUE(SchedulerEnvironmentVariable("Squeue_format"));
  // The underscore belongs to the prefix, so the bare word fails; the next name contains "SLURM_"
  // but does not begin with it.
  EXPECT_FALSE(SchedulerEnvironmentVariable("SBATCH"));
  EXPECT_FALSE(SchedulerEnvironmentVariable("MY_SLURM_X"));
}

}  // namespace
}  // namespace korvanth::sandbox

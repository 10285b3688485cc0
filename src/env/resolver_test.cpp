/*
 * Checks the wrapped command lines as exact text, then runs some of them through a real bash to
 * see what the wrapped tool receives. The scripts in the test data directory stand in for conda
 * and the container runtime and print their name and each argument in brackets, so a quoting
 * mistake shows up as a split or changed word. Other tests cover the choice of resolver, the
 * refusals, a real module load where one is installed, and the matching of denied paths.
 */
#include "env/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/procexec/procexec.h"
#include "util/context.h"

namespace korvanth::env {
namespace {

// The build passes the absolute data directory, so the binary runs from
// anywhere.
std::string TestData(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/" + name; }

struct Ran {
  bool ok = false;
  std::string out, err;
};

// Records success instead of asserting it, so each test can attach the captured error output to
// its own failure message.
Ran RunLine(const std::string& line, std::vector<std::string> env = {}) {
  internal::procexec::Command cmd;
  cmd.path = "bash";
  cmd.args = {"bash", "-c", line};
  env.push_back("PATH=/usr/bin:/bin");
  cmd.env = std::move(env);
  Ran ran;
  cmd.stdout_sink = [&](std::string_view s) { ran.out.append(s); };
  cmd.stderr_sink = [&](std::string_view s) { ran.err.append(s); };
  Status st = internal::procexec::Run(Context::Background(), &cmd);
  ran.ok = st.has_value();
  return ran;
}

ResolverConfig ConfigWith(const std::string& type, EnvTypeConfig entry,
                          std::vector<std::string> bind_dirs = {}) {
  ResolverConfig config;
  // The table is optional and must be created before it is indexed; dereferencing an empty
  // optional is undefined.
  config.env.emplace();
  (*config.env)[type] = std::move(entry);
  config.bind_dirs = std::move(bind_dirs);
  return config;
}

// Each case passes both an image and a prefix, so only the type and the config decide the result.
// "Conda" fails because types are compared exactly, "docker" because it is not a known type, and
// "apptainer" because the config only has an entry for conda.
TEST(NewResolverTest, Types) {
  const ResolverConfig conda = ConfigWith("conda", {"conda", "", ""});
  const ResolverConfig none;
  const struct {
    std::string type;
    // Points at the two configs above, which outlive the table.
    const ResolverConfig* config;
    std::string error;  // empty: a resolver
    bool skip_sandbox;
  } kCases[] = {
      {"", &none, "", false},
      {"default", &none, "", false},
      {"conda", &conda, "", false},
      {"Conda", &conda, "unsupported env type: Conda", false},
      {"conda", &none, "unsupported env type: conda", false},
      {"apptainer", &conda, "unsupported env type: apptainer", false},
      {"docker", &conda, "unsupported env type: docker", false},
  };
  for (const auto& c : kCases) {
    auto r = NewResolver(Spec{c.type, "img.sif", "/envs/x"}, *c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.type;
      EXPECT_EQ((*r)->SkipSandbox(), c.skip_sandbox);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.type;
    EXPECT_EQ(r.error().message(), c.error);
    // Fatal, since the next line dereferences the same pointer.
    ASSERT_NE(r.error().As<UnsupportedError>(), nullptr);
    EXPECT_EQ(r.error().As<UnsupportedError>()->type, c.type);
  }
  // The container case stands apart because it needs its own config and is the one type here that
  // skips the sandbox. The empty options also show the shortest container line, with no binds,
  // variables or home.
  auto app = NewResolver(Spec{"singularity", "img.sif", ""},
                         ConfigWith("singularity", {"singularity", "", ""}));
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE((*app)->SkipSandbox());
  auto same = (*app)->Wrap("true", {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, "singularity exec --containall --no-home img.sif bash -c true");
}

TEST(CondaResolverTest, Lines) {
  ExecOptions ignored;
  // Set only to show that it has no effect: /w does not appear in the expected line.
  ignored.workdir = "/w";
  EXPECT_EQ(*CondaResolver("conda", "/envs/x", "", "").Wrap("echo hi", ignored),
            "conda run --no-banner -p /envs/x bash -c 'echo hi'");
  // The module puts the whole conda line inside an outer pair of single quotes, so each quote
  // around 'echo hi' turns into '\''.
  EXPECT_EQ(*CondaResolver("conda", "/envs/x", "samtools", "").Wrap("echo hi", {}),
            "bash -lc 'module load samtools && conda run --no-banner -p /envs/x bash -c '\\''echo "
            "hi'\\'''");
  // An init script switches the shell from -lc to -c, and the blank in its path shows that the
  // path is quoted on its own before the script is.
  EXPECT_EQ(*CondaResolver("conda", "/envs/x", "samtools", "/etc/mod init.sh").Wrap("true", {}),
            "bash -c 'source '\\''/etc/mod init.sh'\\'' && module load samtools && conda run "
            "--no-banner -p /envs/x bash -c true'");

  // Both refusals come from Wrap, because the constructor accepts empty values.
  auto no_prefix = CondaResolver("conda", "", "", "").Wrap("true", {});
  ASSERT_FALSE(no_prefix.has_value());
  EXPECT_EQ(no_prefix.error().message(), "conda resolver: empty conda_prefix");
  auto no_bin = CondaResolver("", "/p", "", "").Wrap("true", {});
  ASSERT_FALSE(no_bin.has_value());
  EXPECT_EQ(no_bin.error().message(), "unsupported env type: conda");
}

TEST(CondaResolverTest, FakeCondaSeesTheWords) {
  // The command holds double blanks, both kinds of quotes and a variable. All of it must reach the
  // tool as one argument with $X unexpanded, as only the innermost bash may interpret it.
  const std::string line =
      *CondaResolver(TestData("conda"), "/envs/my env", "", "").Wrap("echo 'a  b' \"$X\"", {});
  const Ran ran = RunLine(line);
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(ran.out,
            "conda\n[run]\n[--no-banner]\n[-p]\n[/envs/my env]\n[bash]\n[-c]\n"
            "[echo 'a  b' \"$X\"]\n");
}

ExecOptions ContainerOptions() {
  ExecOptions o;
  o.workdir = "/w";
  o.home_dir = "/h";
  // A single task path is enough to suppress the home, so /h is missing from the lines built with
  // these options.
  o.read_only_paths = {"/ref"};
  o.force_isolate_network = true;
  o.env.emplace();
  (*o.env)["A"] = "1";
  return o;
}

TEST(ContainerResolverTest, Lines) {
  const ContainerResolver r("apptainer", "img.sif", {"/data"}, "", "");
  // Shows the fixed order: network flags, variables, the shared bind directory, task paths, then
  // the working directory. 'A=1' is quoted because the quoting treats an equals sign as special.
  EXPECT_EQ(*r.Wrap("echo hi", ContainerOptions()),
            "apptainer exec --containall --no-home --net --network none --env 'A=1' --bind /data "
            "--bind /ref:/ref:ro --bind /w:/w:rw img.sif bash -c 'echo hi'");

  // Only without task paths is the home given; variables are sorted and blank
  // keys dropped; a writable path that is also a bind directory keeps its place.
  ExecOptions o;
  o.home_dir = "/h";
  o.env.emplace();
  (*o.env)["B"] = "2";
  (*o.env)["A"] = "x y";
  (*o.env)[" "] = "z";
  EXPECT_EQ(*r.Wrap("true", o),
            "apptainer exec --containall --no-home --env 'A=x y' --env 'B=2' --home /h --bind "
            "/data img.sif bash -c true");
  ExecOptions twice;
  // The bind directory puts /data first with no mode. The writable /x is added behind it, and the
  // writable /data then replaces the first entry, giving /data:/data:rw before /x. The blank
  // executable name is skipped.
  twice.writable_paths = {"/x", "/data"};
  twice.deny_executables = {"/usr/bin/sudo", " "};
  EXPECT_EQ(*r.Wrap("true", twice),
            "apptainer exec --containall --no-home --bind /data:/data:rw --bind /x:/x:rw --bind "
            "/dev/null:/usr/bin/sudo:ro img.sif bash -c true");

  // Neither the directory holding a denied path nor anything below it is bound.
  ExecOptions denied;
  // The shared /data is dropped because it contains the denied path, and /data/secret/x because it
  // lies below it. Only /other remains.
  denied.read_only_paths = {"/data/secret/x", "/other"};
  denied.deny_paths = {"/data/secret"};
  EXPECT_EQ(*r.Wrap("true", denied),
            "apptainer exec --containall --no-home --bind /other:/other:ro img.sif bash -c true");

  const ContainerResolver with_module("apptainer", "img.sif", {}, "apptainer/1.2", "");
  EXPECT_EQ(*with_module.Wrap("true", {}),
            "bash -lc 'module load apptainer/1.2 && apptainer exec --containall --no-home "
            "img.sif bash -c true'");
}

TEST(ContainerResolverTest, Refusals) {
  // Each case breaks one rule and leaves the rest valid. The home case sets no task paths, since
  // otherwise the home would be ignored and never checked. The variable case shows the reason for
  // the comma rule: "A=1,PATH=/x" would be read as two variables.
  const struct {
    std::string bin, image;
    std::vector<std::string> binds;
    ExecOptions options;
    std::string error;
  } kCases[] = {
      {"", "img", {}, {}, "unsupported env type: container"},
      {"apptainer", "", {}, {}, "container resolver: empty image_ref"},
      // The runtime would read these as further binds or variables.
      {"apptainer",
       "img",
       {"/data:/etc:rw"},
       {},
       "container resolver: bind path \"/data:/etc:rw\" contains ':' or ','"},
      {"apptainer",
       "img",
       {},
       ExecOptions{.workdir = "/w,/etc"},
       "container resolver: bind path \"/w,/etc\" contains ':' or ','"},
      {"apptainer",
       "img",
       {},
       ExecOptions{.home_dir = "/h:/root"},
       "container resolver: bind path \"/h:/root\" contains ':' or ','"},
      {"apptainer",
       "img",
       {},
       ExecOptions{.env = std::map<std::string, std::string>{{"A", "1,PATH=/x"}}},
       "container resolver: environment variable \"A\" contains ','"},
  };
  for (const auto& c : kCases) {
    auto line = ContainerResolver(c.bin, c.image, c.binds, "", "").Wrap("true", c.options);
    ASSERT_FALSE(line.has_value()) << c.error;
    EXPECT_EQ(line.error().message(), c.error);
  }
}

TEST(ContainerResolverTest, FakeApptainerSeesTheWords) {
  ExecOptions o = ContainerOptions();
  // The blank checks that a bind specification stays a single argument once bash has read the
  // line.
  o.workdir = "/w d";
  const std::string line =
      *ContainerResolver(TestData("apptainer"), "img.sif", {"/data"}, "", "").Wrap("echo $'x'", o);
  const Ran ran = RunLine(line);
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(ran.out,
            "apptainer\n[exec]\n[--containall]\n[--no-home]\n[--net]\n[--network]\n[none]\n"
            "[--env]\n[A=1]\n[--bind]\n[/data]\n[--bind]\n[/ref:/ref:ro]\n[--bind]\n"
            "[/w d:/w d:rw]\n[img.sif]\n[bash]\n[-c]\n[echo $'x']\n");
}

TEST(WrapModuleTest, RealModuleLoadSetsTheVariable) {
  const std::string init = "/usr/share/modules/init/bash";
  // Needs the real init script, so machines without environment modules skip the test rather than
  // fail it.
  if (::access(init.c_str(), R_OK) != 0) GTEST_SKIP() << "environment modules not installed";
  // The process id keeps runs at the same time from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kv-module-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the module file is written
  // and closed before bash looks for it.
  std::ofstream(dir / "kvtest") << "#%Module1.0\nsetenv KV_MODULE_VAR loaded\n";
  // The printf runs in the same shell as the module load, which is why it can see the variable.
  // The single quotes around the script stop the outer bash from expanding it too early.
  const Ran ran = RunLine(WrapModule("kvtest", init, "printf '%s' \"$KV_MODULE_VAR\""),
                          {"MODULEPATH=" + dir.string()});
  // Removed before the assertions so that a failure does not leave the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ran.ok) << ran.err;
  EXPECT_EQ(ran.out, "loaded");
  // Without a module the init script is ignored and the line comes back unchanged.
  EXPECT_EQ(WrapModule("", init, "x y"), "x y");
}

TEST(PathDeniedByAnyTest, Cases) {
  // The entries need cleaning first: the trailing slash goes away, /x/../y becomes /y, so /y is
  // denied and /x is not, and the empty and "." entries match nothing.
  const std::vector<std::string> denied = {"/data/secret/", "", ".", "/x/../y"};
  EXPECT_TRUE(PathDeniedByAny("/data/secret", denied));
  EXPECT_TRUE(PathDeniedByAny("/data/secret/a/b", denied));
  EXPECT_TRUE(PathDeniedByAny("/data", denied));
  // The root contains every absolute path, so it matches as a parent of the denied ones.
  EXPECT_TRUE(PathDeniedByAny("/", denied));
  EXPECT_TRUE(PathDeniedByAny("/y", denied));
  EXPECT_FALSE(PathDeniedByAny("/data/secretive", denied));
  EXPECT_FALSE(PathDeniedByAny("/x", denied));
  EXPECT_FALSE(PathDeniedByAny("rel", denied));
  // The reverse case: a denied root covers any absolute path.
  EXPECT_TRUE(PathDeniedByAny("/anything", {"/"}));
}

}  // namespace
}  // namespace korvanth::env

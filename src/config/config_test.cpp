/*
 * These tests write small configuration files into a throwaway home directory, run them through
 * Load and compare the result with expected fields or error texts. Most use the TempHome fixture,
 * because lookup of a default file and resolution of "~/" both depend on HOME; the rest exercise
 * helpers that need no file. Together they pin down the order of Load's steps: decode over the
 * defaults, expand variables, resolve home paths, fill in the workdir and validate. Several
 * assertions fix exact message texts, so rewording an error means changing the tests as well.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/files.h"
#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "tests/support/temp_dir.h"

namespace korvanth::config {
namespace {

// Points HOME at a fresh temporary directory for the length of one test, so that Load("") finds
// only what the test itself has put there and "~/" has a known expansion.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path();
    // The old value is copied into a string before setenv runs, because changing the environment
    // may invalidate the pointer getenv returned.
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { setenv("HOME", old_home_.c_str(), 1); }
  // Writes `text` to a path relative to the temporary home, making parent directories, and returns
  // the absolute path to hand to Load. A second call with the same name overwrites the file. The
  // stream is a temporary, so it is flushed and closed at the end of its statement, before a Load
  // can read the file.
  std::string Put(const std::string& rel, const std::string& text) {
    std::string path = home_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  testing::TempDir temp_{"kv-config-"};
  std::string home_, old_home_;
};

// Compares whole configurations through their serialized form, which means a field the marshaller
// does not write would go unnoticed here.
std::string JSONOf(const Config& c) { return MarshalConfigJSON(c).value(); }

// With nothing found, Load returns right after filling in the workdir, before the expansion and
// validation steps, so the result must equal the plain defaults.
TEST_F(TempHome, NoFileGivesDefaultsWithoutExpansionOrValidation) {
  auto loaded = Load("");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(JSONOf(*loaded), JSONOf(DefaultConfig()));
  EXPECT_EQ(loaded->workdir.mode, "logical_multi_user");

  // A file that was named and is not there is an error: its settings would
  // silently not apply.
  auto missing = Load(home_ + "/nowhere/config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config file not found: " + home_ + "/nowhere/config.json");
}

// The YAML file is written first and loaded on its own, which proves it is looked up at all; once
// both files exist, the JSON one has to win.
TEST_F(TempHome, LookupPrefersJSONThenYAML) {
  Put(".korvanth/korvanth.yaml", "data_dir: /from-yaml\n");
  ASSERT_EQ(Load("")->data_dir, "/from-yaml");
  Put(".korvanth/config.json", R"({"data_dir": "/from-json"})");
  EXPECT_EQ(Load("")->data_dir, "/from-json");
}

// The format is chosen by a case-sensitive test for the suffix ".json", and anything else goes to
// the YAML reader, so "c.JSON" is parsed as YAML.
TEST_F(TempHome, UpperCaseJSONSuffixIsReadAsYAML) {
  std::string path = Put("c.JSON", "model:\n  model: yaml-model\n");
  auto c = Load(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->model.model, "yaml-model");
  // The same text under ".json" is no JSON at all.
  EXPECT_FALSE(Load(Put("c.json", "model:\n  model: yaml-model\n")));
}

// Runs the same settings through both formats, because the two node adapters must merge alike. The
// text sets one key of an object, one list inside the sandbox, one map and one list of objects,
// which are four different merge rules.
TEST_F(TempHome, ObjectsMergeListsReplaceMapsAdd) {
  for (const char* name : {"m.json", "m.yaml"}) {
    SCOPED_TRACE(name);
    std::string text = std::string(name) == "m.json"
                           ? R"({"model": {"key": "k1"},
                                "sandbox": {"permissions": {"allow": ["ls"]}},
                                "tools": {"exec": {"envs": {"B": "2", "A": "1"}}},
                                "models": [{"model": "only"}]})"
                           : "model:\n  key: k1\nsandbox:\n  permissions:\n    allow: [ls]\n"
                             "tools:\n  exec:\n    envs: {B: '2', A: '1'}\n"
                             "models:\n  - model: only\n";
    auto c = Load(Put(name, text));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->model.key, "k1");
    EXPECT_EQ(c->model.model, "gpt-4o");  // merged, not replaced
    EXPECT_EQ(c->model.qpm, 60);
    ASSERT_TRUE(c->sandbox);
    EXPECT_EQ(c->sandbox->permissions.allow, std::vector<std::string>{"ls"});
    // Only `allow` was given, so it is replaced whole while its neighbour `deny` keeps the default
    // entries.
    EXPECT_EQ(c->sandbox->permissions.deny, (std::vector<std::string>{"sudo", "su"}));
    // The text names B before A; the list comes out sorted by name in both formats.
    EXPECT_EQ(c->ExecEnvList(), (std::vector<std::string>{"A=1", "B=2"}));
    ASSERT_TRUE(c->models);
    ASSERT_EQ(c->models->size(), 1u);
    const ModelConfig& m = (*c->models)[0];
    EXPECT_EQ(m.model, "only");
    // Entries of `models` start from zero values and not from the default model, so provider is
    // empty and qpm is 0 here although the single model entry above kept its 60.
    EXPECT_EQ(m.provider, "");
    EXPECT_FALSE(m.temperature.has_value());
    EXPECT_EQ(m.max_tokens, 0);
    EXPECT_EQ(m.qpm, 0);
  }
}

// An explicit null clears the optional section, whereas leaving the key out would keep the default
// sandbox.
TEST_F(TempHome, NullSandboxSectionIsNone) {
  auto c = Load(Put("c.json", R"({"sandbox": null})"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->sandbox);
}

// The JSON and YAML adapters word a type mismatch differently: JSON names the field, YAML quotes
// the offending value. The last row covers text that does not parse at all and so never reaches
// the decoder.
TEST_F(TempHome, WrongTypesFailToDecode) {
  struct Case {
    const char* file;
    const char* text;
    const char* want;
  } cases[] = {
      {"a.json", R"({"max_tasks_per_user": "two"})",
       "json: cannot unmarshal string into field max_tasks_per_user of type int64"},
      {"b.json", R"({"model": {"temperature": true}})",
       "json: cannot unmarshal bool into field temperature of type float64"},
      {"c.json", R"({"model": [1]})",
       "json: cannot unmarshal array into field model of type object"},
      {"d.yaml", "max_tasks_per_user: two\n", "cannot unmarshal !!str `two` into int64"},
      {"e.json", "{", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Put(c.file, c.text);
    auto r = Load(path);
    ASSERT_FALSE(r);
    // The wanted text is searched for anywhere in the message, since the file path precedes it and
    // a parser may add details of its own.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // A line or a key means little without the file it is in.
    EXPECT_TRUE(r.error().message().starts_with(path + ": ")) << r.error().message();
  }
}

// Each row is a whole load, so a value passes decoding and the workdir step before it is judged.
// In the first row workdir_base "/w" is copied to workdir.base, and only then does the mode
// current_user refuse it. The preflight rows probe both ends of the range: 1ns and 15m load, 0s
// and 15m1s do not.
TEST_F(TempHome, ValidationTable) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // empty: loads
  } cases[] = {
      {"workdir_base copied and refused for current_user",
       R"({"workdir_base": "/w", "workdir": {"mode": "current_user"}})",
       R"(invalid workdir.base: must be empty for mode "current_user")"},
      {"linux_user with base", R"({"workdir": {"mode": "linux_user", "base": "/x"}})",
       R"(invalid workdir.base: must be empty for mode "linux_user")"},
      {"ssh_user with base", R"({"workdir": {"mode": "ssh_user", "base": "/x"}})",
       R"(invalid workdir.base: must be empty for mode "ssh_user" (workspace root is the SSH-probed remote home))"},
      {"mode in upper case", R"({"workdir": {"mode": "CURRENT_USER"}})",
       R"(invalid workdir.mode "CURRENT_USER": want one of logical_multi_user|current_user|linux_user|ssh_user)"},
      {"empty mode becomes the default", R"({"workdir": {"mode": ""}})", ""},
      {"bad sandbox timeout", R"({"sandbox": {"sandbox": {"defaults": {"timeout": "soon"}}}})",
       "invalid sandbox.defaults.timeout: "},
      {"blank download timeout", R"({"tools": {"download": {"timeout": "  "}}})",
       "invalid tools.download.timeout: must not be empty"},
      {"download timeout with blanks", R"({"tools": {"download": {"timeout": " 5m "}}})",
       R"(invalid tools.download.timeout: time: invalid duration " 5m ")"},
      {"zero max file size", R"({"tools": {"download": {"max_file_size": 0}}})",
       "invalid tools.download.max_file_size: must be greater than 0"},
      {"empty poll interval", R"({"hpc": {"status_poll_interval": ""}})",
       "invalid hpc.status_poll_interval: must be a positive duration"},
      {"negative poll interval", R"({"hpc": {"status_poll_interval": "-1s"}})",
       "invalid hpc.status_poll_interval: must be a positive duration"},
      {"preflight 15m", R"({"reliability": {"preflight_timeout": "15m"}})", ""},
      {"preflight 1ns", R"({"reliability": {"preflight_timeout": "1ns"}})", ""},
      {"preflight 15m1s", R"({"reliability": {"preflight_timeout": "15m1s"}})",
       "invalid reliability.preflight_timeout: must be between 1ns and 15m"},
      {"preflight zero", R"({"reliability": {"preflight_timeout": "0s"}})",
       "invalid reliability.preflight_timeout: must be between 1ns and 15m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Load(Put("v.json", c.json));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // A prefix is enough because some messages go on with the duration parser's own words. It
      // also shows that validation errors start with the setting's name, while decoding errors
      // start with the file path.
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
  }
}

// Covers the settings that Load completes by itself: the base taken over from the old top-level
// key, and the SSH values that are missing or unusable.
TEST_F(TempHome, WorkdirBaseCopiedAndSSHDefaultsFilled) {
  auto c = Load(Put("w.json", R"({"workdir_base": "/old"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->workdir.base, "/old");

  auto s = Load(Put("s.yaml", "workdir:\n  mode: ssh_user\n  ssh:\n    port: -3\n    host: ''\n"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->workdir.ssh.host, "127.0.0.1");
  EXPECT_EQ(s->workdir.ssh.port, 22);
  EXPECT_EQ(s->workdir.ssh.connect_timeout_seconds, 10);
  EXPECT_EQ(s->workdir.ssh.pool_idle_timeout_seconds, 600);
  EXPECT_EQ(s->workdir.ssh.pool_max_idle_per_identity, 2);
  EXPECT_EQ(s->workdir.ssh.pool_max_sessions_per_connection, 4);
}

// Both directions are checked: the listed values are expanded, and the neighbours that look just
// like them stay as written. A new setting is not expanded unless it is added to ExpandValues.
TEST_F(TempHome, ExpansionReachesOnlyTheListedValues) {
  setenv("KV_CFG_SET", "val", 1);
  unsetenv("KV_CFG_UNSET");
  auto c = Load(Put("e.json", R"({
    "model": {"key": "$KV_CFG_UNSET", "base_url": "http://${KV_CFG_SET}/", "proxy": "$KV_CFG_SET"},
    "models": [{"key": "$KV_CFG_SET"}],
    "data_dir": "/d/$KV_CFG_SET", "workspace": "$KV_CFG_SET/ws",
    "projects": {"path": "$KV_CFG_SET"},
    "tools": {"exec": {"envs": {"X": "$KV_CFG_SET"}}},
    "shared_datasets": [{"root": "/r/$KV_CFG_SET"}],
    "state_checks": {"c": {"path": "/p/$KV_CFG_SET", "env": "$KV_CFG_SET"}}})"));
  ASSERT_TRUE(c) << c.error().message();
  // A reference to an unset variable becomes empty text, not an error.
  EXPECT_EQ(c->model.key, "");
  EXPECT_EQ(c->model.base_url, "http://val/");
  EXPECT_EQ(c->model.proxy, "$KV_CFG_SET");
  EXPECT_EQ((*c->models)[0].key, "$KV_CFG_SET");
  EXPECT_EQ(c->data_dir, "/d/val");
  EXPECT_EQ(c->workspace, "val/ws");
  EXPECT_EQ(c->projects.path, "$KV_CFG_SET");
  EXPECT_EQ(c->tools.exec.envs->at("X"), "val");
  EXPECT_EQ((*c->shared_datasets)[0].root, "/r/val");
  EXPECT_EQ(c->state_checks->at("c").path, "/p/val");
  EXPECT_EQ(c->state_checks->at("c").env, "$KV_CFG_SET");
}

// Only a leading "~/" is replaced by the home directory; a bare "~" and the "~other/x" form stay
// as they are, and absolute paths are unchanged.
TEST_F(TempHome, ConfiguredPathsTakeTheHomeDirectory) {
  auto c = Load(Put("p.yaml",
                    "pipelines:\n  paths: ['~/pipes', /abs, '~', '~other/x']\n"
                    "projects:\n  path: ~/projects\n"
                    "workdir:\n  base: ~/work\n"
                    "env:\n  conda:\n    bin: ~/miniconda/bin/conda\n"
                    "    module_init: ~/init.sh\n"
                    "hpc:\n  schedulers:\n    slurm:\n      bin_path: ~/slurm/bin\n"
                    "shared_datasets:\n  - root: ~/refs\n"
                    "state_checks:\n  c:\n    path: ~/ready\n"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->pipelines.paths,
            (std::vector<std::string>{home_ + "/pipes", "/abs", "~", "~other/x"}));
  EXPECT_EQ(c->projects.path, home_ + "/projects");
  EXPECT_EQ(c->workdir.base, home_ + "/work");
  EXPECT_EQ(c->env.conda.bin, home_ + "/miniconda/bin/conda");
  EXPECT_EQ(c->env.conda.module_init, home_ + "/init.sh");
  EXPECT_EQ(c->hpc.schedulers->at("slurm").bin_path, home_ + "/slurm/bin");
  EXPECT_EQ((*c->shared_datasets)[0].root, home_ + "/refs");
  EXPECT_EQ(c->state_checks->at("c").path, home_ + "/ready");
  // These two are resolved where they are used, after --workspace.
  EXPECT_EQ(c->data_dir, "~/.korvanth");
  EXPECT_EQ(c->workspace, "~/.korvanth/workspace");
}

// Walks the outcomes of the hint. An empty result means that some entry can be used; otherwise the
// text must name the first missing key and the file, or the unset variable behind it.
TEST_F(TempHome, MissingModelKeyHintNamesTheKeyAndWhereToSetIt) {
  unsetenv("KV_CFG_UNSET");
  struct Case {
    const char* name;
    const char* json;  // empty: no file
    std::string want;  // FILE stands for the file's path
  } cases[] = {
      {"key set", R"({"model": {"key": "sk-1"}})", ""},
      {"own server without key", R"({"model": {"base_url": "http://127.0.0.1:9/v1"}})", ""},
      {"no file", "",
       "model.key is empty: set it in " + home_ +
           "/.korvanth/config.json (ruvazadozod init writes that file)"},
      {"empty in the file", R"({"model": {"provider": "anthropic"}})",
       "model.key is empty: set it in FILE"},
      {"unset reference", R"({"model": {"key": "${KV_CFG_UNSET}"}})",
       "model.key is empty: FILE reads it from ${KV_CFG_UNSET}, which is not set in the "
       "environment"},
      {"no entry of the list has one", R"({"models": [{"model": "a"}, {"model": "b"}]})",
       "models[0].key is empty: set it in FILE"},
      {"one entry of the list has one", R"({"models": [{"model": "a"}, {"key": "k"}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no text, Load("") does its own lookup. The k.json left by an earlier row lies directly
    // in the home directory and not under .korvanth, so that lookup does not find it.
    std::string file = *c.json != '\0' ? Put("k.json", c.json) : "";
    auto cfg = Load(file);
    ASSERT_TRUE(cfg) << cfg.error().message();
    std::string want = c.want;
    // The real path is known only after Put, so the placeholder is swapped in here.
    if (size_t at = want.find("FILE"); at != std::string::npos) want.replace(at, 4, file);
    EXPECT_EQ(MissingModelKeyHint(*cfg, file), want);
  }
}

// Each row is one branch of the scanner. "$KV_CFG_SETx" takes the longest run of name characters,
// so it asks for an unset variable and gives nothing, while the braces in "${KV_CFG_SET}x" end the
// name early and give "valx".
TEST(ExpandEnv, ShellRules) {
  setenv("KV_CFG_SET", "val", 1);
  unsetenv("KV_CFG_UNSET");
  // "$1abc" reads the one-character name "1" and keeps "abc", which holds only while no variable
  // of that name exists.
  unsetenv("1");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"$KV_CFG_SET", "val"},
      {"${KV_CFG_SET}x", "valx"},
      {"$KV_CFG_SETx", ""},
      {"a$KV_CFG_UNSET.b", "a.b"},
      {"$1abc", "abc"},
      {"p$$q", "pq"},
      {"a${}b", "ab"},
      {"a${KV_CFG_SET", "aKV_CFG_SET"},
      {"cost$", "cost$"},
      {"a$.b", "a$.b"},
      {"sk-$ecret", "sk-"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
}

TEST_F(TempHome, PathFunctions) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.DataDirPath(), home_ + "/.korvanth");
  EXPECT_EQ(c.WorkspacePath(), home_ + "/.korvanth/workspace");
  EXPECT_EQ(c.SessionsPath(), home_ + "/.korvanth/sessions");
  EXPECT_EQ(c.MemoryPath(), home_ + "/.korvanth/memory");
  EXPECT_EQ(c.StatePath(), home_ + "/.korvanth/states");
  EXPECT_EQ(c.ProjectsPath(), home_ + "/.korvanth/workspace/projects");
  // The doubled and trailing slashes show that the result is cleaned, and the empty workspace
  // shows the fallback to a directory below data_dir.
  c.data_dir = "/data//x/";
  c.workspace = "";
  c.projects.path = "~/p";
  EXPECT_EQ(c.WorkspacePath(), "/data/x/workspace");
  EXPECT_EQ(c.ProjectsPath(), home_ + "/p");
  EXPECT_EQ(c.ResolvePath("~"), "~");
  EXPECT_EQ(c.ResolvePath("~root/x"), "~root/x");

  // Moving data_dir must not move the logs: they stay under the home directory.
  c.data_dir = "/elsewhere";
  std::string log = c.LogPath();
  EXPECT_TRUE(log.starts_with(home_ + "/.korvanth/logs/korvanth-")) << log;
  EXPECT_TRUE(log.ends_with(".log"));
  EXPECT_TRUE(c.WorkerLogPath().starts_with(home_ + "/.korvanth/logs/worker-"));
  struct stat st {};
  // Nothing else in this test creates the directory, so asking for a log path must have made it,
  // readable by its owner alone.
  ASSERT_EQ(stat((home_ + "/.korvanth/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The input text is split at commas, semicolons, bars and blanks, and each word is compared whole
// and without regard to case. So "images" does not count as "image", and a kind of two words
// matches nothing.
TEST(ModelConfig, HasInput) {
  struct Case {
    const char* input;
    const char* kind;
    bool want;
  } cases[] = {
      {"Text, IMAGE", "image", true},
      {"text, image", "ImAgE", true},
      {"text;image", " image ", true},
      {"text|image\tx", "image", true},
      {"images", "image", false},
      {"", "image", false},
      {"image", "", false},
      {"text image", "text image", false},
  };
  for (const auto& c : cases) {
    ModelConfig m;
    m.input = c.input;
    EXPECT_EQ(m.HasInput(c.kind), c.want) << c.input << " / " << c.kind;
  }
}

TEST(DefaultConfig, SchedulerVariants) {
  Config base = DefaultConfig();
  // The default length is kept so that the scheduler's commands can be shown to follow the default
  // ones: the first of them sits at index n.
  size_t n = base.sandbox->permissions.allow.size();
  EXPECT_EQ(base.sandbox->permissions.allow.front(), "ruvazadozod");
  EXPECT_GE(base.max_concurrent_tasks, 1);
  EXPECT_LE(base.max_concurrent_tasks, 8);

  Config lsf = DefaultConfigWithScheduler("  LSF ");
  EXPECT_EQ(lsf.hpc.default_scheduler, "lsf");
  ASSERT_TRUE(lsf.hpc.schedulers);
  EXPECT_EQ(lsf.hpc.schedulers->at("lsf").defaults->at("queue"), "normal");
  EXPECT_EQ(lsf.hpc.schedulers->at("lsf").defaults->at("project"), "");
  const auto& lsf_cmds = hpc::profiles::Find("lsf")->allow_commands;
  ASSERT_EQ(lsf.sandbox->permissions.allow.size(), n + lsf_cmds.size());
  EXPECT_EQ(lsf.sandbox->permissions.allow[n], "bjobs");

  Config sge = DefaultConfigWithScheduler("sge");
  EXPECT_EQ(sge.hpc.schedulers->at("sge").defaults->at("parallel_environment"), "smp");
  EXPECT_EQ(DefaultConfigWithScheduler("pbs").hpc.schedulers->at("pbs").defaults->at("queue"),
            "workq");

  // Choosing slurm sets only the name; it adds no scheduler section and no commands.
  Config slurm = DefaultConfigWithScheduler("slurm");
  EXPECT_EQ(slurm.hpc.default_scheduler, "slurm");
  EXPECT_FALSE(slurm.hpc.schedulers);
  EXPECT_EQ(slurm.sandbox->permissions.allow.size(), n);

  // An unknown scheduler name gives the plain defaults instead of an error.
  EXPECT_EQ(JSONOf(DefaultConfigWithScheduler("cray")), JSONOf(base));
}

// conda is set first yet listed second, so the order is fixed and does not follow assignment. A
// type without a bin is left out of both the list and the map.
TEST(EnvConfig, TypesInFixedOrder) {
  EnvConfig e;
  EXPECT_TRUE(e.SupportedTypes().empty());
  e.conda.bin = "conda";
  e.apptainer.bin = "apptainer";
  EXPECT_EQ(e.SupportedTypes(), (std::vector<std::string>{"apptainer", "conda"}));
  EXPECT_EQ(e.AsMap().size(), 2u);
  EXPECT_EQ(e.AsMap().count("singularity"), 0u);
}

// Runs without the fixture, so it compares the two functions with each other instead of with a
// literal path.
TEST(KorvanthHomeTest, FollowsTheHomeDirectory) {
  const std::string home = HomeDir();
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(KorvanthHome(), home + "/.korvanth");
}

}  // namespace
}  // namespace korvanth::config

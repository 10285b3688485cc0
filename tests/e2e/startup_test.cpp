#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/e2e_util.h"
#include "tests/support/fake_model_server.h"
#include "util/time.h"

namespace korvanth::e2e {
namespace {

class StartUp : public TempHome {
 protected:
  // The start-up record of the last run in the day's log.
  nlohmann::json StartUpRecord() const {
    std::string log =
        Slurp(home_ + "/.korvanth/logs/korvanth-" + Time::Now().FormatDate() + ".log");
    nlohmann::json found;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      auto rec = nlohmann::json::parse(log.substr(pos, end - pos), nullptr, false);
      if (rec.is_object() && rec.value("msg", "") == "start-up") found = rec;
      pos = end == std::string::npos ? log.size() : end + 1;
    }
    return found;
  }
};

TEST_F(StartUp, BrokenConfigurationFailsEveryCommand) {
  struct Case {
    const char* name;
    const char* file;  // under the home directory
    const char* text;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"looked up",
       ".korvanth/config.json",
       R"({"workdir": {"mode": "CURRENT_USER"}})",
       {"version"},
       "failed to load config: invalid workdir.mode \"CURRENT_USER\": want one of "
       "logical_multi_user|current_user|linux_user|ssh_user"},
      {"given with -c",
       "bad.yaml",
       "hpc:\n  status_poll_interval: ''\n",
       {"-c", "", "version"},
       "failed to load config: invalid hpc.status_poll_interval: must be a positive duration"},
      // A decoding error names the file it is in.
      {"given after the command",
       "bad.json",
       "{",
       {"version", "--config", ""},
       "failed to load config: FILE: parse error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file, c.text);
    for (auto& a : c.args) {
      if (a.empty()) a = home_ + "/" + c.file;
    }
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // A configuration that does not load is no mistake of the command line:
    // the reason once, without the usage.
    std::string error = c.error;
    if (size_t at = error.find("FILE"); at != std::string::npos) {
      error.replace(at, 4, home_ + "/" + c.file);
    }
    EXPECT_TRUE(o.err.starts_with("Error: " + error)) << o.err;
    EXPECT_EQ(o.err.find("Usage:"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(error), o.err.rfind(error)) << o.err;
    std::filesystem::remove(home_ + "/" + c.file);
  }
}

TEST_F(StartUp, MissingGivenConfigurationIsAnErrorNamingIt) {
  // A file named on the command line that is not there is a typo to be told
  // of, not a reason to run on the defaults; the looked-up files may be absent.
  Outcome o = RunProgram({"-c", home_ + "/none.json", "version"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Error: failed to load config: config file not found: " + home_ + "/none.json\n");
  EXPECT_EQ(RunProgram({"version"}).status, 0);
}

// A key no setting reads is most often a misspelt one, whose value would
// silently not apply: each is named once, with the file, and the command
// goes on. Keys of maps that take any name are no such keys.
TEST_F(StartUp, UnknownKeysAreWarnedOnceWithTheFile) {
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> keys;  // in the order warned
  } cases[] = {
      {"c.json",
       R"({"modle": {"model": "x"}, "model": {"kye": "k", "key": "k"},
           "models": [{"model": "a"}, {"model": "b", "modle": "c"}],
           "sandbox": {"permissions": {"alow": ["samtools"]}, "Sandbox": {"enabled": true}},
           "tools": {"exec": {"envs": {"ANY_NAME": "1"}}},
           "hpc": {"schedulers": {"slurm": {"bin_path": "/x", "bogus": 1}}}})",
       {"hpc.schedulers.slurm.bogus", "model.kye", "models[1].modle", "modle",
        "sandbox.permissions.alow"}},
      {"c.yaml",
       "modle: x\nmodel:\n  key: k\n  kye: k\nstate_checks:\n  mine:\n    type: file\n"
       "    paht: /x\nworkspace: /tmp/ws\n",
       {"modle", "model.kye", "state_checks.mine.paht"}},
      {"clean.json", R"({"model": {"key": "k"}, "tools": {"exec": {"envs": {"A": "1"}}}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Put(c.file, c.text);
    const std::string path = home_ + "/" + c.file;
    Outcome o = RunProgram({"version", "-c", path});
    EXPECT_EQ(o.status, 0) << o.err;
    std::string want;
    for (const std::string& key : c.keys) {
      want += "Warning: unknown key \"" + key + "\" in " + path + " (ignored)\n";
    }
    EXPECT_EQ(o.err, want);
  }
}

TEST_F(StartUp, PointerFollowsTheTerminal) {
  std::string data = home_ + "/.korvanth";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string tty;
    std::string current_file;
  } cases[] = {
      {"no terminal", {}, "", data + "/current"},
      {"named terminal", {{"KORVANTH_TTY", "pts_7"}}, "pts_7", data + "/current_pts_7"},
      {"name that is no file name", {{"KORVANTH_TTY", "../x"}}, "../x", data + "/current_.._x"},
      {"pointer given",
       {{"KORVANTH_TTY", "pts_7"}, {"KORVANTH_CURRENT_FILE", home_ + "/ptr"}},
       "pts_7",
       home_ + "/ptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunProgram({"version"}, c.env);
    ASSERT_EQ(o.status, 0) << o.err;
    nlohmann::json rec = StartUpRecord();
    EXPECT_EQ(rec.value("tty", "?"), c.tty) << rec.dump();
    EXPECT_EQ(rec.value("current_file", "?"), c.current_file) << rec.dump();
  }
}

TEST_F(StartUp, RealTerminalNamesThePointer) {
  // `script` gives the program a pseudo-terminal on its standard input.
  std::string line = std::string(KV_EXECUTABLE) + " version";
  Outcome o = RunWithEnv("script", {"-qec", line, "/dev/null"}, Env(), home_);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("v"), std::string::npos);
  nlohmann::json rec = StartUpRecord();
  std::string tty = rec.value("tty", "");
  EXPECT_TRUE(tty.starts_with("pts_")) << rec.dump();
  EXPECT_EQ(rec.value("current_file", ""), home_ + "/.korvanth/current_" + tty);
}

TEST_F(StartUp, BareRootShowsHelp) {
  Outcome o = RunProgram({});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("version"), std::string::npos);
  EXPECT_NE(o.out.find("Quorvel - An AI agent for scientific computing in your terminal."),
            std::string::npos);
  EXPECT_NE(o.out.find("--workspace"), std::string::npos);
}

// The C libraries behind single features are opened when the feature is
// first used, not at start-up: a command that uses none of them loads none.
// The dynamic loader's own report (LD_DEBUG=files) names every object the
// process loads, at start or later, so a library a command does load (curl
// for a model request) shows that the report sees late loads too.
TEST_F(StartUp, FeatureLibrariesLoadOnlyWhenUsed) {
  auto server = testing::FakeModelServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  WriteModelConfig((*server)->BaseURL(), "anthropic");
  const std::vector<std::string> lazy = {"libcurl.so.4",   "libarchive.so.13", "libssh.so.4",
                                         "libpng16.so.16", "libjpeg.so.62",    "libcrypto.so.3"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> loaded;  // of `lazy`; every other one must stay out
    std::vector<std::string> either;  // of `lazy`; may or may not be loaded
  } cases[] = {
      {{"version"}, {}, {}},
      {{"sessions", "list"}, {}, {}},
      // libcurl brings libcrypto with it for TLS.
      {{"chat", "-t", "hello"}, {"libcurl.so.4"}, {"libcrypto.so.3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    (*server)->Push(testing::anthropic::Stream(testing::anthropic::TextAnswer({"hi"})));
    const std::string report = home_ + "/loader";
    Running run = StartProgram(
        c.args, {{"KORVANTH_TTY", "e2e"}, {"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", report}});
    Outcome o = run.Wait();
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string text = Slurp(report + "." + std::to_string(run.pid));
    ASSERT_NE(text.find("file="), std::string::npos) << "no loader report";
    for (const std::string& lib : lazy) {
      if (std::find(c.either.begin(), c.either.end(), lib) != c.either.end()) continue;
      const bool want = std::find(c.loaded.begin(), c.loaded.end(), lib) != c.loaded.end();
      EXPECT_EQ(text.find("file=" + lib) != std::string::npos, want) << lib << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace korvanth::e2e

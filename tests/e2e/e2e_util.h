// Running the built executable in a temporary home directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/fileio.h"

namespace korvanth::e2e {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The file's bytes; empty when it cannot be read. Plain reads, never a
// stream: a /proc file whose process ends mid-read must not throw.
// The value of the "Label:" line of a status printout, or "".
inline std::string StatusValue(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(label + ":")) continue;
    size_t v = line.find_first_not_of(' ', label.size() + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

inline std::string Slurp(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  return data ? std::move(*data) : std::string();
}

// Runs `program` with `args` and exactly the environment `env`, standard
// input from /dev/null, or from a file holding `input` when one is given;
// both outputs are collected through files so neither pipe can fill up and
// stall the child.
// A started run of `program`; Wait collects it.
struct Running {
  pid_t pid = -1;
  std::string out_path, err_path;

  Outcome Wait() const {
    Outcome o;
    if (pid < 0) return o;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = Slurp(out_path);
    o.err = Slurp(err_path);
    return o;
  }
};

// Starts `program` with `args` and exactly the environment `env`, standard
// input from /dev/null, or from a file holding `input` when one is given;
// both outputs are collected through files so neither pipe can fill up and
// stall the child.
inline Running StartWithEnv(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& scratch,
                            const std::optional<std::string>& input = std::nullopt) {
  Running r{.pid = -1, .out_path = scratch + "/.stdout", .err_path = scratch + "/.stderr"};
  std::string in_path = "/dev/null";
  if (input) {
    in_path = scratch + "/.stdin";
    std::ofstream(in_path, std::ios::binary | std::ios::trunc) << *input;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = {program};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A session of its own: run from an interactive shell, the program must
  // not find the developer's terminal as its controlling one.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) r.pid = pid;
  return r;
}

// StartWithEnv, then Wait.
inline Outcome RunWithEnv(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& scratch,
                          const std::optional<std::string>& input = std::nullopt) {
  return StartWithEnv(program, args, env, scratch, input).Wait();
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // The environment of a run: the temporary home, a plain PATH, and `extra`.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("HOME", home_);
    extra.emplace("PATH", "/usr/bin:/bin");
    return extra;
  }
  // Runs the executable with a fixed terminal name unless `env` names one.
  Outcome RunProgram(const std::vector<std::string>& args,
                     std::map<std::string, std::string> env = {{"KORVANTH_TTY", "e2e"}}) {
    return RunWithEnv(KV_EXECUTABLE, args, Env(std::move(env)), home_);
  }
  // The same with `input` on standard input (a regular file, as a shell
  // redirect or a finished pipe would give).
  Outcome RunWithInput(const std::vector<std::string>& args, const std::string& input,
                       std::map<std::string, std::string> env = {{"KORVANTH_TTY", "e2e"}}) {
    return RunWithEnv(KV_EXECUTABLE, args, Env(std::move(env)), home_, input);
  }
  // Starts the executable without waiting for it.
  Running StartProgram(const std::vector<std::string>& args,
                       std::map<std::string, std::string> env = {{"KORVANTH_TTY", "e2e"}}) {
    return StartWithEnv(KV_EXECUTABLE, args, Env(std::move(env)), home_);
  }
  // Runs `snippet` with bash inside a new pseudo-terminal (util-linux's
  // `script`): the terminal is the snippet's controlling terminal and its
  // standard streams unless it redirects them, and no terminal name is set
  // in the environment. $KV names the executable. `out` is what reached the
  // terminal, line ends as "\r\n".
  Outcome RunInTerminal(const std::string& snippet, std::map<std::string, std::string> env = {}) {
    env.emplace("KV", KV_EXECUTABLE);
    env.emplace("SHELL", "/bin/bash");
    return RunWithEnv("script", {"-qec", snippet, "/dev/null"}, Env(std::move(env)), home_);
  }
  // Writes ~/.korvanth/config.json with a `model` entry of `provider`
  // ("anthropic" or "openai") served at `base_url`, and `extra` keys merged
  // in at the top level.
  void WriteModelConfig(const std::string& base_url, const std::string& provider,
                        const std::string& extra = "") {
    std::string text = "{\"model\":{\"provider\":\"" + provider + "\",\"base_url\":\"" + base_url +
                       "\",\"key\":\"test-key\",\"model\":\"test-model\"," + "\"max_tokens\":1024}";
    if (!extra.empty()) text += "," + extra;
    text += "}\n";
    Put(".korvanth/config.json", text);
  }
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(home_ + "/" + rel).parent_path());
    std::ofstream(home_ + "/" + rel) << text;
  }
  std::string home_;
};

}  // namespace korvanth::e2e

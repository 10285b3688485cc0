// Shared pieces of the tools' tests: a temporary directory, a reviewer that
// blocks commands holding a marker word, and executors over real bash and
// bubblewrap.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "sandbox/config.h"
#include "sandbox/executor.h"

namespace korvanth::tools::testing {

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end of its scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-tools-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Allows every command but those holding `block_word`, which it blocks with
// `reason`, and "maybe", which gets a decision outside the known three.
class TestReviewer : public sandbox::ExecReviewer {
 public:
  explicit TestReviewer(std::string block_word = "forbidden", std::string reason = "r")
      : block_word_(std::move(block_word)), reason_(std::move(reason)) {}
  korvanth::Result<sandbox::ExecReviewResult> ReviewCommand(const Context&,
                                                            const sandbox::ExecutionContext&,
                                                            std::string_view command,
                                                            std::string_view,
                                                            std::string_view) override {
    if (command.find("review-error") != std::string_view::npos) return Fail("boom");
    if (command.find("maybe") != std::string_view::npos)
      return sandbox::ExecReviewResult{static_cast<sandbox::Decision>(7), "", {}};
    if (command.find(block_word_) != std::string_view::npos) {
      return sandbox::ExecReviewResult{sandbox::Decision::kBlock, reason_, {}};
    }
    return sandbox::ExecReviewResult{sandbox::Decision::kAllow, "", {}};
  }

 private:
  std::string block_word_;
  std::string reason_;
};

// An executor over the built-in configuration (bubblewrap on) with the test
// reviewer; `change` adjusts the configuration first.
template <class F>
std::shared_ptr<sandbox::Executor> TestExecutor(F change, bool with_reviewer = true) {
  sandbox::Config config = sandbox::DefaultConfig();
  change(config);
  auto exec = sandbox::NewExecutor(std::make_shared<const sandbox::Config>(config));
  if (with_reviewer) exec->SetExecReviewer(std::make_shared<TestReviewer>());
  exec->SetKillGraceForTesting(std::chrono::milliseconds(200), std::chrono::milliseconds(200));
  return exec;
}
inline std::shared_ptr<sandbox::Executor> TestExecutor(bool with_reviewer = true) {
  return TestExecutor([](sandbox::Config&) {}, with_reviewer);
}

}  // namespace korvanth::tools::testing

namespace korvanth::tools::testing {
// A context whose work directory and home are `dir`.
inline sandbox::ExecutionContext ContextIn(const std::string& dir) {
  sandbox::ExecutionContext ctx;
  ctx.workdir = dir;
  ctx.home_dir = dir;
  return ctx;
}
}  // namespace korvanth::tools::testing

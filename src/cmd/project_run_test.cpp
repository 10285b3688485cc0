/*
 * Runs process configurations through PipelineRunAgentConfig and checks the sandbox section that
 * comes out, then hands such a result to PipelineRunExecReviewer and asks the reviewer for
 * verdicts. Both tests start from config::DefaultConfig() and set just the fields they need. The
 * second depends on order: log capture, reviewer construction, a look at the log, then the
 * commands.
 */
#include "cmd/project_run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/recording_logger.h"

namespace korvanth::cmd {
namespace {

TEST(PipelineRunAgentConfig, TimeoutAndBatchCommands) {
  struct Case {
    std::string name;
    std::string default_timeout;
    std::optional<std::vector<std::string>> allow;  // none: no sandbox section
    std::string want_timeout;
    std::vector<std::string> want_tail;  // the allow list's last entries
  } cases[] = {
      {"pipeline time-out replaces the sandbox default",
       "2h",
       std::nullopt,
       "2h",
       {"sbatch", "scancel", "salloc", "srun"}},
      {"blank time-out keeps the section's, srun kept once",
       "  ",
       std::vector<std::string>{"srun"},
       "5m",
       {"srun", "sbatch", "scancel", "salloc"}},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::DefaultConfig();
    cfg.pipelines.default_timeout = c.default_timeout;
    if (c.allow) {
      sandbox::Config box = sandbox::DefaultConfig();
      // The blank time-out case expects this "5m" back, so "  " has to count as no time-out rather
      // than as a value to copy.
      box.sandbox.defaults.timeout = "5m";
      box.permissions.allow = *c.allow;
      cfg.sandbox = box;
    } else {
      cfg.sandbox.reset();
    }
    config::Config out = PipelineRunAgentConfig(&cfg);
    ASSERT_TRUE(out.sandbox) << c.name;
    EXPECT_EQ(out.sandbox->sandbox.defaults.timeout, c.want_timeout) << c.name;
    const auto& allow = out.sandbox->permissions.allow;
    // Guards the iterator arithmetic below: with fewer entries than want_tail, the subtraction
    // would point before begin().
    ASSERT_GE(allow.size(), c.want_tail.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(allow.end() - c.want_tail.size(), allow.end()), c.want_tail)
        << c.name;
    // The tail alone would miss a duplicate further up: a list that starts as {"srun"} must not
    // have srun appended again.
    for (const char* n : {"sbatch", "srun"}) {
      EXPECT_EQ(std::count(allow.begin(), allow.end(), n), 1) << c.name << " " << n;
    }
    // The process configuration stays as it was.
    EXPECT_EQ(cfg.sandbox.has_value(), c.allow.has_value()) << c.name;
    if (c.allow) {
      EXPECT_EQ(cfg.sandbox->permissions.allow, *c.allow) << c.name;
    }
  }
}

TEST(PipelineRunExecReviewer, WithoutAModelTheRulesAloneDecide) {
  // Must exist before the reviewer is built, because the records are read right after
  // construction, before any command is reviewed.
  korvanth::testing::RootCapture capture;
  config::Config cfg = config::DefaultConfig();
  cfg.model.provider = "no-such-provider";
  auto reviewer = PipelineRunExecReviewer(PipelineRunAgentConfig(&cfg));
  std::vector<std::string> warnings;
  for (const auto& r : capture.log().Records()) {
    if (r.level == util::logging::Level::kWarn) warnings.push_back(r.Text());
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "warn project run reviewer provider unavailable, exec review will be rules-only "
      "component=cli error=unknown provider: no-such-provider"))
      << warnings[0];

  struct Case {
    std::string command;
    sandbox::Decision want;
    std::string reason;
  } cases[] = {
      {"echo hi", sandbox::Decision::kAllow, ""},
      {"frobnicate --all", sandbox::Decision::kBlock,
       "command not covered by rules and reviewer agent unavailable"},
  };
  sandbox::ExecutionContext ec;
  ec.workdir = "/tmp";
  for (const Case& c : cases) {
    auto got = reviewer->ReviewCommand(Context::Background(), ec, c.command, "", "");
    ASSERT_TRUE(got) << c.command;
    EXPECT_EQ(got->decision, c.want) << c.command << ": " << got->reason;
    // An empty reason leaves the text unchecked; otherwise a substring is enough, so the wording
    // around it may vary.
    if (!c.reason.empty()) {
      EXPECT_NE(got->reason.find(c.reason), std::string::npos) << got->reason;
    }
  }
}

}  // namespace
}  // namespace korvanth::cmd

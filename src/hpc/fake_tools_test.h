// A test fixture for scheduler drivers whose programs cannot be installed
// here: stand-ins for the programs in a temporary bin_path record their
// arguments, locale and (for qsub) the script, and print what the test gives
// them; the driver's plans are prepared by a real backend and run through
// bash as the job orchestration renders them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hpc/backend.h"
#include "hpc/jobspec.h"
#include "internal/procexec/procexec.h"
#include "shellcmd/quote.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"

namespace korvanth::hpc::testing_tools {

namespace procexec = internal::procexec;
using namespace std::chrono_literals;

// Writes <tool>.args (locale line, then one argument a line) and, for qsub,
// <tool>.script; prints <tool>.out and <tool>.err; exits with <tool>.rc.
constexpr std::string_view kFakeTool = R"sh(#!/bin/bash
d=$(dirname "$0"); n=$(basename "$0")
{ printf 'LC_ALL=%s LANG=%s\n' "$LC_ALL" "$LANG"; printf '%s\n' "$@"; } > "$d/$n.args"
if [ "$n" = qsub ]; then
  last="${@: -1}"
  if [ -f "$last" ]; then cat -- "$last"; else cat; fi > "$d/$n.script"
fi
[ -f "$d/$n.out" ] && cat "$d/$n.out"
[ -f "$d/$n.err" ] && cat "$d/$n.err" >&2
exit "$(cat "$d/$n.rc" 2>/dev/null || echo 0)"
)sh";

struct Output {
  std::string out, err;
  int64_t code = 0;
};

inline std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void Write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// A backend over `driver` whose bin_path holds one stand-in per name of
// `tools`, and the means to run its plans through bash.
class FakeToolsTest : public ::testing::Test {
 public:
  FakeToolsTest(std::shared_ptr<const SchedulerDriver> driver,
                std::initializer_list<const char*> tools, std::string_view prefix)
      : driver_(std::move(driver)), tools_(tools), dir_(prefix) {}

 protected:
  void SetUp() override {
    for (const char* tool : tools_) {
      std::string path = dir_.path() + "/" + tool;
      Write(path, kFakeTool);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    auto b = SchedulerBackend::New(driver_, {.bin_path = dir_.path()}, {}, false);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::move(*b);
  }

  // The tool's canned answer for the next run.
  void Answer(std::string_view tool, std::string_view out, std::string_view err = "", int rc = 0) {
    Write(dir_.path() + "/" + std::string(tool) + ".out", out);
    Write(dir_.path() + "/" + std::string(tool) + ".err", err);
    Write(dir_.path() + "/" + std::string(tool) + ".rc", std::to_string(rc));
  }
  std::string Recorded(std::string_view tool, std::string_view what = "args") {
    return Read(dir_.path() + "/" + std::string(tool) + "." + std::string(what));
  }

  static Output Bash(const std::string& line, const std::optional<StringMap>& env) {
    Output o;
    procexec::Command cmd;
    cmd.path = "/bin/bash";
    cmd.args = {"bash", "-c", line};
    std::vector<std::string> envv = SortedEnv(env);
    envv.push_back(std::string("PATH=") + std::getenv("PATH"));
    cmd.env = envv;
    cmd.stdout_sink = [&o](std::string_view c) { o.out.append(c); };
    cmd.stderr_sink = [&o](std::string_view c) { o.err.append(c); };
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    Status st = procexec::Run(ctx, &cmd);
    cancel();
    if (!st) {
      const auto* exit = st.error().As<procexec::ExitStatus>();
      o.code = exit ? exit->ExitCode() : -1;
    }
    return o;
  }

  static std::string Words(const std::string& binary, const std::vector<std::string>& args) {
    std::string line = shellcmd::QuoteArg(binary);
    for (const std::string& a : args) line += " " + shellcmd::QuoteArg(a);
    return line;
  }

  Output Submit(const HPCJobSpec& spec) {
    auto effective = backend_->EffectiveSpec(&spec);
    EXPECT_TRUE(effective) << effective.error().message();
    auto plan = backend_->Driver()->SubmitPlan(&*effective, {});
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareSubmit(&*plan);
    std::string line = Words(prepared->binary, prepared->args);
    if (prepared->script.mode == kDeliveryHeredoc) {
      line += " <<'" + prepared->script.marker + "'\n" + prepared->script.content + "\n" +
              prepared->script.marker;
    } else {
      line += " " + shellcmd::QuoteArg(prepared->script.path);
    }
    return Bash(line, prepared->env);
  }

  // Runs every command of the step and parses each program's joined output.
  std::map<std::string, JobState> QueryStep(const std::vector<JobRef>& refs, size_t step) {
    auto plan = backend_->Driver()->QueryPlan(refs);
    EXPECT_TRUE(plan) << plan.error().message();
    auto prepared = backend_->PrepareQuery(&*plan);
    std::map<std::string, std::string> joined;
    for (const QueryCommand& c : prepared->steps.at(step).commands) {
      joined[c.logical_binary] += Bash(Words(c.binary, c.args), c.env).out;
    }
    std::map<std::string, JobState> states;
    for (const auto& [binary, out] : joined) {
      auto parsed = backend_->Driver()->ParseQueryOutput(binary, out, refs);
      EXPECT_TRUE(parsed) << parsed.error().message();
      states.merge(*parsed);
    }
    return states;
  }

  std::shared_ptr<const SchedulerDriver> driver_;
  std::vector<const char*> tools_;
  ::korvanth::testing::TempDir dir_;
  std::unique_ptr<SchedulerBackend> backend_;
};

}  // namespace korvanth::hpc::testing_tools

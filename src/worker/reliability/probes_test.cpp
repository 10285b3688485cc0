#include "worker/reliability/probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace korvanth::worker::reliability {
namespace {

using Scope = HostProbes::Scope;
using Outcome = HostProbes::Outcome;

void InstallScript(const std::string& path, std::string_view body) {
  // A new file each time, as an installation makes one.
  const std::string tmp = path + ".new";
  std::ofstream(tmp) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
}

// Each step asks once; `outcome` is what the probe gives if it runs, and
// `ran` and `want` what the step expects.
struct ProbeStep {
  const char* what;
  std::function<void(HostProbes&)> before;
  Outcome outcome;
  bool ran;
  std::optional<std::string> want;
};

void PlayProbes(Scope scope, const std::string& program, const std::vector<ProbeStep>& steps) {
  HostProbes probes;
  for (const ProbeStep& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.before) s.before(probes);
    bool ran = false;
    auto got = probes.Ask(scope, "key", program, [&] {
      ran = true;
      return s.outcome;
    });
    EXPECT_EQ(ran, s.ran);
    EXPECT_EQ(got, s.want);
  }
}

// What is kept: a program's own answer while it is the same file, also when
// it gave none (slow, not started, killed); answers that depend on more than
// the program for the round, and the last good one through every failure.
TEST(HostProbes, AnswersHoldUntilTheProgramOrTheRoundChanges) {
  testing::TempDir dir("kv_probes_");
  const std::string prog = dir / "tool";
  InstallScript(prog, "exit 0\n");
  auto new_round = [](HostProbes& p) { p.NewRound(); };
  auto reinstall = [&](HostProbes&) { InstallScript(prog, "exit 0 # another build\n"); };
  const Outcome yes{Outcome::kAnswered, "1.0"};
  const Outcome two{Outcome::kAnswered, "2.0"};
  const Outcome no{Outcome::kFailed, {}};
  const Outcome silent{Outcome::kNoAnswer, {}};

  PlayProbes(
      Scope::kProgram, prog,
      {
          {"first ask runs", {}, yes, true, "1.0"},
          {"same file, same round", {}, two, false, "1.0"},
          {"a new round keeps a program's answer", new_round, two, false, "1.0"},
          {"a reinstalled program is asked again", reinstall, two, true, "2.0"},
          {"reinstalled again, and slow: the last good answer", reinstall, silent, true, "2.0"},
          {"kept for that file, rounds and all", new_round, yes, false, "2.0"},
          {"reinstalled and answering no", reinstall, no, true, std::nullopt},
          {"a no is the program's answer", new_round, yes, false, std::nullopt},
      });
  PlayProbes(Scope::kProgram, prog,
             {
                 {"slow from the start: no answer", {}, silent, true, std::nullopt},
                 {"kept for that file", new_round, yes, false, std::nullopt},
                 {"until it is replaced", reinstall, yes, true, "1.0"},
             });
  PlayProbes(Scope::kHost, prog,
             {
                 {"first ask runs", {}, yes, true, "1.0"},
                 {"same round: kept", {}, two, false, "1.0"},
                 {"a new round asks again", new_round, two, true, "2.0"},
                 {"failing: the last good answer", new_round, no, true, "2.0"},
                 {"slow: the last good answer", new_round, silent, true, "2.0"},
                 {"answering anew", new_round, yes, true, "1.0"},
             });
  PlayProbes(Scope::kHost, dir / "missing",
             {
                 {"a missing program is not run", {}, yes, false, std::nullopt},
                 {"nor in the next round", new_round, yes, false, std::nullopt},
             });
}

// A real program past the time-out: it is stopped, gives no answer, and the
// answer it gave before stands.
TEST(HostProbes, AProgramPastItsTimeOutKeepsItsLastAnswer) {
  testing::TempDir dir("kv_probes_");
  const std::string prog = dir / "sinfo";
  const std::string slow = dir / "slow";
  InstallScript(prog, "[ -e " + slow + " ] && exec sleep 60\necho \"parts $1\"\n");
  // Room for a loaded machine to start the quick run.
  HostProbes probes(std::chrono::seconds(3));
  EXPECT_EQ(probes.Output(Scope::kHost, prog, {"-x"}, false), "parts -x\n");
  std::ofstream(slow) << "";
  probes.NewRound();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probes.Output(Scope::kHost, prog, {"-x"}, false), "parts -x\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Not asked again in this round.
  EXPECT_EQ(probes.Output(Scope::kHost, prog, {"-x"}, false), "parts -x\n");
  EXPECT_EQ(probes.runs(), 2);
  // A program that exits with an error has answered no.
  InstallScript(dir / "broken", "echo oops; exit 2\n");
  EXPECT_EQ(probes.Output(Scope::kProgram, dir / "broken", {}, true), std::nullopt);
  EXPECT_EQ(probes.Output(Scope::kProgram, "sh", {"-c", "echo ok"}, true), "ok\n");
}

}  // namespace
}  // namespace korvanth::worker::reliability

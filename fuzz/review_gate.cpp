// libFuzzer target for the review gate's decision on a command, the way the
// executor asks it: the exec rules of a task (and those of a work
// directory), with no LLM reviewer, so whatever the rules leave undecided is
// blocked. What matters: a decision is always given and is the same when
// asked again, and the gate fails closed: a command the shell parser cannot
// read is never allowed, whatever the rules make of its words.
//
// The input is the command text.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "sandbox/config.h"
#include "shellcmd/parser.h"
#include "util/context.h"

namespace {

using namespace korvanth;

[[noreturn]] void Die(const char* what, std::string_view command, const review::Verdict& v) {
  std::fprintf(stderr, "%s\ncommand: [%.*s]\nverdict: %s (%s) %s\n", what,
               static_cast<int>(command.size()), command.data(),
               std::string(sandbox::DecisionText(v.decision)).c_str(), v.rule_id.c_str(),
               v.reason.c_str());
  std::abort();
}

struct Gates {
  std::shared_ptr<const review::ExecReviewer> task, workdir;
};

const Gates& TheGates() {
  static const Gates gates = [] {
    auto config = std::make_shared<const sandbox::Config>(sandbox::DefaultConfig());
    return Gates{review::NewExecReviewer(review::DefaultExecRules(config), nullptr),
                 review::NewExecReviewer(review::DefaultWorkdirExecRules(config), nullptr)};
  }();
  return gates;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string command(reinterpret_cast<const char*>(data), size);
  const bool parses = shellcmd::Parse(command).has_value();
  review::ReviewContext rc;
  rc.run_id = "run-1";
  rc.stage_name = "s1";
  rc.task_id = "task-1";
  rc.command = command;
  rc.workdir = "/work/run-1";
  rc.home_dir = "/home/user";
  for (const auto* gate : {TheGates().task.get(), TheGates().workdir.get()}) {
    const review::Verdict first = gate->Review(Context::Background(), rc);
    const review::Verdict again = gate->Review(Context::Background(), rc);
    if (first.decision != again.decision || first.rule_id != again.rule_id) {
      Die("the gate decides one command two ways", command, again);
    }
    if (first.decision == sandbox::Decision::kAllow && !parses) {
      Die("the gate allows a command the shell parser cannot read", command, first);
    }
    if (first.decision != sandbox::Decision::kAllow && first.reason.empty()) {
      Die("a refusal without a reason", command, first);
    }
  }
  return 0;
}

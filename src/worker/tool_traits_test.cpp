// Every tool an agent of this program can be given, built the way its owner
// builds it, with the traits it says of itself: the plan guard, the program
// evidence and the progress lines of a run go by these alone.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/planning/todo.h"
#include "core/tools/tool.h"
#include "pipeline/definition.h"
#include "pipeline/run.h"
#include "pipeline/tools.h"
#include "review/hpc_query.h"
#include "review/reviewer_tools.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "skills/hook.h"
#include "skills/registry.h"
#include "tools/bash.h"
#include "tools/download.h"
#include "tools/fs.h"
#include "tools/image.h"
#include "tools/poll_wait.h"
#include "worker/hpcjobs/cancel_tool.h"
#include "worker/hpctools/submit_tool.h"
#include "worker/hpctools/wait_tool.h"

namespace korvanth::worker {
namespace {

namespace ct = core::tools;
using ct::Effect;
using ct::Evidence;
using ct::Program;
using ct::Progress;

// Builds the tools through the same factory functions their owners use, so the traits under test
// are the ones the factories set. The tools are never run here; only their names and traits are
// read, which is why null and empty collaborators are enough. A new tool has to be added here as
// well as to the table in the test, or the test does not see it.
std::vector<ct::Tool> EveryTool() {
  auto exec =
      sandbox::NewExecutor(std::make_shared<const sandbox::Config>(sandbox::DefaultConfig()));
  sandbox::ExecutionContext ctx;
  std::vector<ct::Tool> all = tools::NewFsTools(exec, nullptr, ctx);
  all.push_back(tools::NewBashTool(exec, {}, nullptr, ctx));
  all.push_back(tools::NewPollWaitTool(exec, {}, ctx));
  all.push_back(tools::NewDownloadTool({}, exec, nullptr, ctx));
  all.push_back(tools::NewImageTool(exec, nullptr, nullptr, ctx));
  // Taken by non-const reference so that std::move can hand the tool over; through a const
  // reference it would copy instead.
  for (ct::Tool& t :
       pipeline::NewPipelineTools(std::make_shared<pipeline::Run>(),
                                  std::make_shared<const pipeline::Pipeline>(), nullptr)) {
    all.push_back(std::move(t));
  }
  for (ct::Tool& t : skills::NewSkillTools(skills::NewRegistry(skills::NewCompositeProvider()))) {
    all.push_back(std::move(t));
  }
  all.push_back(core::planning::New()->NewWriteTodosTool("key", {}));
  all.push_back(hpctools::NewSubmitHPCJobTool({}));
  all.push_back(hpctools::NewWaitHPCJobTool(nullptr, nullptr));
  all.push_back(hpcjobs::NewCancelHPCJobTool({}));
  // The reviewer's tools have names of their own, such as read_file beside fs_read and shell
  // beside bash. The two sets can therefore share one list, and the test can look each tool up by
  // name alone.
  all.push_back(review::NewReviewerReadFileTool(exec, ctx));
  all.push_back(review::NewReviewerListDirTool(exec, ctx));
  all.push_back(review::NewReviewerShellTool(exec, ctx));
  all.push_back(review::NewReviewerGrepTool(exec, ctx));
  all.push_back(review::NewReviewerHPCQueryTool({}, ctx));
  return all;
}

// Compares the built tools with the table in both directions: a tool without a row fails, and so
// does a row without a tool. Changing a tool's traits on purpose means changing its row too.
TEST(ToolTraitsTest, EveryToolSaysWhatItIs) {
  // Shared by the file tools that change the disk but do not count as producing outputs; fs_write
  // differs from it in the evidence alone.
  const ct::ToolTraits kChangesFiles(Effect::kMutating, Evidence::kNone, Program::kExecutable,
                                     Progress::kPath);
  // Each row gives effect, evidence, program and progress, in that order. None of them can be
  // worked out from the others: shell is read-only yet its evidence is kProducesOutputs, fs_edit
  // is mutating with no evidence, and wait_hpc_job is read-only although its program is a batch
  // job.
  const std::map<std::string, ct::ToolTraits> want = {
      {"fs_read",
       {Effect::kReadOnly, Evidence::kHousekeeping, Program::kExecutable, Progress::kPath}},
      {"fs_write",
       {Effect::kMutating, Evidence::kProducesOutputs, Program::kExecutable, Progress::kPath}},
      {"fs_list", {Effect::kReadOnly, Evidence::kNone, Program::kExecutable, Progress::kPath}},
      {"fs_delete", kChangesFiles},
      {"fs_mkdir", kChangesFiles},
      {"fs_edit", kChangesFiles},
      {"bash",
       {Effect::kMutating, Evidence::kProducesOutputs, Program::kScript, Progress::kCommand}},
      {"poll_wait", {Effect::kReadOnly, Evidence::kNone, Program::kExecutable, Progress::kCommand}},
      {"download",
       {Effect::kMutating, Evidence::kNone, Program::kExternalAPI, Progress::kArguments}},
      {"image", ct::kReadOnly},
      {"pipeline_list_stages", ct::kReadOnly},
      {"pipeline_get_current_stage", ct::kReadOnly},
      {"pipeline_run_script",
       {Effect::kMutating, Evidence::kProducesOutputs, Program::kScript, Progress::kScript}},
      {"pipeline_stage_complete",
       {Effect::kMutating, Evidence::kNone, Program::kExecutable, Progress::kStageResult}},
      {"list_skills", ct::kReadOnly},
      {"load_skill", ct::kReadOnly},
      {"list_skill_files", ct::kReadOnly},
      {"read_skill_file", ct::kReadOnly},
      {"write_todos", ct::kReadOnly},
      {"submit_hpc_job",
       {Effect::kMutating, Evidence::kRunsJobs, Program::kBatchJob, Progress::kArguments}},
      {"wait_hpc_job",
       {Effect::kReadOnly, Evidence::kNone, Program::kBatchJob, Progress::kArguments}},
      {"cancel_hpc_job",
       {Effect::kMutating, Evidence::kNone, Program::kBatchJob, Progress::kArguments}},
      {"read_file",
       {Effect::kReadOnly, Evidence::kHousekeeping, Program::kExecutable, Progress::kArguments}},
      {"list_dir", ct::kReadOnly},
      {"shell",
       {Effect::kReadOnly, Evidence::kProducesOutputs, Program::kExecutable, Progress::kArguments}},
      {"grep_file", ct::kReadOnly},
      {"hpc_query", {Effect::kReadOnly, Evidence::kNone, Program::kBatchJob, Progress::kArguments}},
  };
  // Counts the tools built under each name, for the check after the loop.
  std::map<std::string, int> seen;
  for (const ct::Tool& tool : EveryTool()) {
    ++seen[tool.name];
    auto it = want.find(tool.name);
    // Must be an ASSERT: it leaves the test before the next line would read through the end
    // iterator.
    ASSERT_NE(it, want.end()) << "a tool nobody has pinned: " << tool.name;
    EXPECT_EQ(tool.traits, it->second) << tool.name;
  }
  // Indexing a name that was never built inserts it with 0, so a missing tool shows up as 0 and
  // one built twice as 2; only exactly 1 passes.
  for (const auto& [name, traits] : want) EXPECT_EQ(seen[name], 1) << name;
}

}  // namespace
}  // namespace korvanth::worker

// libFuzzer target for a tool call's arguments as the model sends them,
// through each tool's decoding up to the point where it would act: bash,
// the six file tools, poll_wait, the pipeline tools and submit_hpc_job.
//
// The input's first line names the tool; the rest is the arguments text,
// optionally followed by a line "--8<--" and the text of whatever file the
// tool reads. The arguments go through the provider's normalisation, then
// the tool's handler. Nothing acts: the command and file dispatchers and the
// pipeline's command route record what they are asked and answer with a
// made-up outcome, and the batch job stops at its submit plan.
//
// Built with -DKV_FUZZ=ON and clang (scripts/fuzz).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/common/arguments.h"
#include "core/tools/tool.h"
#include "hpc/jobopts.h"
#include "hpc/jobspec.h"
#include "hpc/lsf/driver.h"
#include "hpc/pbs/driver.h"
#include "hpc/sge/driver.h"
#include "hpc/slurm/driver.h"
#include "pipeline/command_route.h"
#include "pipeline/tools.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"
#include "tools/bash.h"
#include "tools/fs.h"
#include "tools/poll_wait.h"
#include "worker/hpctools/job_spec_args.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanth;
namespace ct = core::tools;

// The file the tool reads, for this input.
std::string g_file;

// Allows what goes on to a dispatcher, and stops fs_list's own listing
// command, which the executor would run, at its review.
class Reviewer final : public sandbox::ExecReviewer {
 public:
  Result<sandbox::ExecReviewResult> ReviewCommand(const Context&, const sandbox::ExecutionContext&,
                                                  std::string_view command, std::string_view,
                                                  std::string_view) override {
    if (command.starts_with("ls -1 ")) {
      return sandbox::ExecReviewResult{sandbox::Decision::kBlock, "listing", {}};
    }
    return sandbox::ExecReviewResult{sandbox::Decision::kAllow, "", {}};
  }
};

sandbox::RunOutcome Ran(std::string_view command) {
  return sandbox::RunOutcome{
      .result = sandbox::CommandResult{.stdout_text = std::string(command.substr(0, 64)),
                                       .stderr_text = "",
                                       .exit_code = 0,
                                       .timed_out = false,
                                       .stdout_truncated = false,
                                       .stderr_truncated = false},
      .err = std::nullopt};
}

class Commands final : public sandbox::CommandDispatcher, public sandbox::ExecRunner {
 public:
  sandbox::RunOutcome DispatchRun(const Context&, std::string_view command,
                                  const sandbox::ExecOptions&) override {
    return Ran(command);
  }
  sandbox::RunOutcome Run(const Context&, std::string_view command, sandbox::ExecOptions) override {
    return Ran(command);
  }
};

class Files final : public sandbox::WorkdirDispatcher {
 public:
  Status AppendFile(const Context&, std::string_view, std::string_view) override { return {}; }
  Result<sandbox::WorkdirFileInfo> Lstat(const Context& c, std::string_view p) override {
    return Stat(c, p);
  }
  Status MkdirAll(const Context&, std::string_view, uint32_t) override { return {}; }
  Result<std::string> ReadFile(const Context&, std::string_view) override { return g_file; }
  Status RemoveAll(const Context&, std::string_view) override { return {}; }
  Status Rename(const Context&, std::string_view, std::string_view) override { return {}; }
  Result<sandbox::WorkdirFileInfo> Stat(const Context&, std::string_view path) override {
    // A path ending in "/" stands for a directory, any other for the file.
    if (path.ends_with('/'))
      return sandbox::WorkdirFileInfo{.size = 0, .is_dir = true, .mode = 0755};
    return sandbox::WorkdirFileInfo{
        .size = static_cast<int64_t>(g_file.size()), .is_dir = false, .mode = 0644};
  }
  Status WriteFile(const Context&, std::string_view, std::string_view, uint32_t) override {
    return {};
  }
};

class Route final : public pipeline::CommandRoute {
 public:
  explicit Route(std::string home) : home_(std::move(home)) {}
  sandbox::ExecOptions BaseOptions() const override {
    sandbox::ExecOptions o;
    o.home_dir = home_;
    return o;
  }
  sandbox::RunOutcome Run(const Context&, std::string_view command,
                          const sandbox::ExecOptions&) override {
    return Ran(command);
  }
  sandbox::ReviewOutcome Review(const Context&, std::string_view,
                                const sandbox::ExecOptions&) override {
    return sandbox::ReviewOutcome{
        .review = sandbox::ExecReviewResult{sandbox::Decision::kAllow, "", {}},
        .err = std::nullopt};
  }
  sandbox::RunOutcome RunReviewed(const Context&, std::string_view command,
                                  const sandbox::ExecOptions&) override {
    return Ran(command);
  }

 private:
  std::string home_;
};

struct World {
  fs::path dir;
  std::map<std::string, ct::Tool> tools;
  // Removed when the fuzzer exits, so that runs leave nothing behind.
  ~World() {
    tools.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World w = [] {
    World out;
    char tmpl[] = "/dev/shm/kv-fuzz-tools-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    out.dir = tmpl;
    const fs::path stage_dir = out.dir / "pipeline" / "stages" / "s1";
    fs::create_directories(stage_dir / "scripts");
    fs::create_directories(out.dir / "work");
    std::ofstream(stage_dir / "scripts" / "count.sh") << "#!/bin/sh\nwc -l \"$@\"\n";
    std::ofstream(stage_dir / "STAGE.md") << "Count.\n";

    sandbox::ExecutionContext ctx;
    ctx.workdir = (out.dir / "work").string();
    ctx.home_dir = out.dir.string();
    auto exec =
        sandbox::NewExecutor(std::make_shared<const sandbox::Config>(sandbox::DefaultConfig()));
    exec->SetExecReviewer(std::make_shared<Reviewer>());
    auto commands = std::make_shared<Commands>();
    auto files = std::make_shared<Files>();

    std::vector<ct::Tool> all;
    all.push_back(tools::NewBashTool(exec, {}, commands, ctx));
    for (ct::Tool& t : tools::NewFsTools(exec, files, ctx)) all.push_back(std::move(t));
    all.push_back(tools::NewPollWaitTool(commands, std::chrono::seconds(1), "", {}, ctx));

    auto run = std::make_shared<pipeline::Run>();
    run->id = "r1";
    run->pipeline_name = "p";
    run->current_stage = "s1";
    run->work_dir = (out.dir / "work").string();
    auto pipe = std::make_shared<pipeline::Pipeline>();
    pipe->name = "p";
    pipe->base_path = (out.dir / "pipeline").string();
    auto stage = std::make_shared<pipeline::Stage>();
    stage->id = stage->name = stage->dir_name = "s1";
    stage->base_path = stage_dir.string();
    stage->output_mapping = R"({"table":{"type":"file"},"count":{"type":"number"}})";
    pipe->stages.push_back(stage);
    for (ct::Tool& t : pipeline::NewPipelineTools(run, pipe, nullptr,
                                                  std::make_shared<Route>(out.dir.string()))) {
      all.push_back(std::move(t));
    }
    for (ct::Tool& t : all) out.tools.emplace(t.name, std::move(t));
    return out;
  }();
  return w;
}

// submit_hpc_job up to its submit plan, on each scheduler.
void SubmitJob(const nlohmann::json& arguments) {
  auto decoded = worker::hpctools::DecodeHPCJobSpec(arguments);
  if (!decoded) return;
  static const std::vector<std::shared_ptr<const hpc::SchedulerDriver>> drivers = {
      hpc::slurm::New(), hpc::sge::New(), hpc::lsf::New(), hpc::pbs::New()};
  sandbox::ExecutionContext call;
  call.workdir = (TheWorld().dir / "work").string();
  call.home_dir = TheWorld().dir.string();
  for (const auto& d : drivers) {
    hpc::HPCJobSpec spec = *decoded;
    hpc::SchedulerRuntimeConfig runtime;
    if (!d->ApplyDefaults(spec, runtime)) continue;
    worker::hpctools::NormalizeHPCJobPaths(spec, spec.scheduler_type, call);
    (void)hpc::Validate(&spec);
    if (!d->Validate(spec)) continue;
    const hpc::SubmitOptionTable& table = d->SubmitOptions();
    const std::string script = spec.script_inline ? spec.script : g_file;
    (void)hpc::ScriptJobCommand(table, script);
    auto view = hpc::ReadJobAsScheduler(table, spec, script);
    if (!view) continue;
    for (const std::string& dependency : view->dependencies) {
      (void)hpc::DependencyJobIDs(table, dependency);
    }
    (void)hpc::IdempotencyKey(&view->spec);
    (void)d->SubmitPlan(&view->spec, call);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string name(input.substr(0, nl));
  std::string_view args = input.substr(nl + 1);
  static constexpr std::string_view kEnd = "\n--8<--\n";
  g_file.clear();
  if (size_t at = args.find(kEnd); at != std::string_view::npos) {
    g_file = std::string(args.substr(at + kEnd.size()));
    args = args.substr(0, at);
  }
  // What the agent hands the tool: the provider's normalised arguments.
  auto normal = core::providers::common::NormalizeToolUseArguments(args, name);
  auto parsed = core::providers::common::ParseToolUseArguments(normal.arguments);
  ct::Request request{.arguments = parsed ? *parsed : nlohmann::json::object(),
                      .session_id = "fuzz"};
  if (name == "submit_hpc_job") {
    SubmitJob(request.arguments);
    return 0;
  }
  World& w = TheWorld();
  auto it = w.tools.find(name);
  if (it == w.tools.end()) return 0;
  const ct::Tool& tool = it->second;
  if (!tool.ValidateRequiredArguments(request.arguments).empty()) return 0;
  if (tool.handler) (void)tool.handler(Context::Background(), request);
  return 0;
}

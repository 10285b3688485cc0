/*
 * Takes a `project run` command from its parsed flags to the process's exit status.
 * HandleProjectRun settles the project, the pipeline name and the parameters, then
 * ExecuteProjectRun takes the run lock, prepares the run, builds the agent and hands the stages to
 * the reconciler. The stage control is shared by the pipeline tools, the trace and the reconciler,
 * while the command route is given to tools and hooks first and bound once the agent exists. The
 * agent configuration must be complete, including the pipeline directory's protection, before the
 * reviewer and the agent are built from it.
 */
#include "cmd/project_run.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include "cmd/progress.h"
#include "cmd/project_run_params.h"
#include "cmd/root.h"
#include "hpc/profiles/profiles.h"
#include "pipeline/agent_context.h"
#include "pipeline/hooks.h"
#include "pipeline/reconciler.h"
#include "pipeline/run_lock.h"
#include "pipeline/tools.h"
#include "project/project.h"
#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "sandbox/config.h"
#include "setup/setup.h"
#include "util/filepath.h"
#include "util/logging/logger.h"
#include "util/scope.h"
#include "util/signal/signal.h"
#include "util/text.h"

namespace korvanth::cmd {
namespace {

struct RunFlags {
  std::string project;
  std::string pipeline;
  bool parse_params = false;
  std::vector<std::string> params;
};

// The command's options are bound to the fields of this one static record, so it must stay at the
// same address from registration until the handler has read it.
RunFlags& RunOptions() {
  static RunFlags flags;
  return flags;
}

std::shared_ptr<util::logging::Logger> Log() { return util::logging::New("project-run"); }

// The reconciler's stage executor over the assembled agent and its session.
class AgentStageExecutor final : public pipeline::StageExecutor {
 public:
  explicit AgentStageExecutor(setup::StageExec exec) : exec_(std::move(exec)) {}
  // A run creates one executor, so the prompts of all its stages go to the same agent and session.
  Result<std::string> Execute(const Context& ctx, const std::string& prompt) override {
    return exec_.Execute(ctx, prompt);
  }

 private:
  setup::StageExec exec_;
};

setup::ToolList SharedTools(std::vector<core::tools::Tool> tools) {
  setup::ToolList out;
  for (auto& t : tools) out.push_back(std::make_shared<const core::tools::Tool>(std::move(t)));
  return out;
}

// CLI11 reports an unknown subcommand by throwing OptionNotFound; this turns that into null so
// callers can simply test for presence.
CLI::App* FindSubcommand(CLI::App& parent, const std::string& name) {
  try {
    return parent.get_subcommand(name);
  } catch (const CLI::OptionNotFound&) {
    return nullptr;
  }
}

// With no current stage and completed stages {"align", "sort"} this gives "after sort"; with
// neither it gives "beginning".
std::string CurrentStageDisplay(const pipeline::Run& run) {
  if (!run.current_stage.empty()) return run.current_stage;
  if (!run.completed_stages.empty()) return "after " + run.completed_stages.back();
  return "beginning";
}

// The run itself; prints its own failures and returns the exit status.
int ExecuteProjectRun(const project::Project& project, const std::string& pipeline_name,
                      std::shared_ptr<const pipeline::Pipeline> pipeline,
                      const pipeline::ParamValues& cli_params, bool parse_params) {
  auto log = Log();
  // For project directory /p and pipeline rna this is /p/pipeline/rna, which holds the run's state
  // as well as run.lock. Each pipeline of a project therefore has a lock of its own.
  const std::string state_dir = util::filepath::Join({project.dir, "pipeline", pipeline_name});
  pipeline::StateManager store(state_dir, project.dir);
  ProjectRunReporter reporter(std::cout, &store);
  Context ctx = util::signal::HandleTerminalContext();

  // The lock comes before PrepareProjectRun, so a process that loses the race returns without
  // preparing a run over the state the other one is using.
  auto lock = pipeline::AcquireRunLock(util::filepath::Join({state_dir, "run.lock"}));
  if (!lock) {
    if (lock.error().Is(pipeline::kErrPipelineRunning)) {
      std::cerr << "Error loading state: " << lock.error().message() << "\n";
    } else {
      std::cerr << "Error acquiring run lock: " << lock.error().message() << "\n";
    }
    return 1;
  }
  // Scope guards run in reverse order of declaration. The agent's guard is declared later, so the
  // agent is closed before the lock is released, and the reporter, declared earlier, is still
  // alive to print a failed release.
  auto release = util::ScopeExit([&] {
    if (auto st = lock->Release(); !st) {
      reporter.Emit("[Run] failed to release execution lock: " + st.error().message());
    }
  });
  reporter.Emit("[Run] acquired execution lock");

  const std::string home = ProcessExecutionHome();
  auto prepared = PrepareProjectRun(ctx, project, *pipeline, cli_params, store, parse_params,
                                    DefaultParamExtraction(&ProcessConfig()), home);
  if (!prepared) {
    // Preparation can also find the pipeline running even though the lock was obtained, and it
    // then uses the same prefix as the lock failure above.
    const char* prefix =
        prepared.error().Is(pipeline::kErrPipelineRunning) ? "Error loading state: " : "Error: ";
    std::cerr << prefix << prepared.error().message() << "\n";
    // A cancelled context wins over the ordinary failure status, so an interrupt during
    // preparation is not reported as a plain error.
    return ctx.IsDone() ? kInterruptedStatus : 1;
  }
  ProjectRunPreparation& prep = *prepared;
  PrintProjectRunPreparation(std::cout, project, pipeline_name, prep);
  std::shared_ptr<pipeline::Run> run = prep.run;
  // The parameters must be in place before NewPipelineTools receives the run. The session ID
  // written later is set under the run's lock, because by then the tools share the run.
  run->parameters = prep.normalized_params;
  if (prep.is_resume) {
    run->Resume();
    const std::string stage = CurrentStageDisplay(*run);
    log->Infow("resuming pipeline", "stage", stage);
    std::cout << "Resuming pipeline '" << pipeline_name << "' from stage: " << stage << "\n";
  } else {
    log->Infow("starting pipeline", "pipeline", pipeline_name, "project", project.name);
    std::cout << "Starting pipeline '" << pipeline_name << "' for project '" << project.name
              << "'\n";
  }
  std::cout << std::flush;

  // The tools and the reconciler are given this same object, and the trace reads the current stage
  // from it to label its lines. Separate instances would let the labels drift from the stage being
  // run.
  std::shared_ptr<pipeline::StageControl> control = pipeline::NewStageControl();
  // Hooks and stage scripts take the stage agent's own road (review and
  // sandbox), bound once the agent is built.
  std::shared_ptr<pipeline::DeferredCommandRoute> route = pipeline::NewDeferredCommandRoute();
  std::vector<core::tools::Tool> tools = pipeline::NewPipelineTools(run, pipeline, control, route);
  config::Config agent_cfg = PipelineRunAgentConfig(&ProcessConfig());
  sandbox::ExecutionContext base;
  base.workdir = project.dir;
  base.home_dir = home;
  std::vector<setup::Option> context_option;
  // This changes agent_cfg, so it has to come before the reviewer, which copies the sandbox
  // section, and before NewAgent. When it returns false the configuration is unchanged and the
  // directory is protected through the execution context option instead.
  if (!ProtectPipelineDirectory(agent_cfg, *pipeline)) {
    context_option.push_back(
        setup::WithExecutionContext(pipeline::StageAgentExecutionContext(base, *pipeline)));
  }
  auto reviewer = PipelineRunExecReviewer(agent_cfg);
  // The trace keeps its own reference to the control but only borrows the reporter, which is
  // declared before the agent and so outlives it. Events with an empty summary print nothing.
  setup::ToolTraceObserver trace = [control, &reporter](const setup::ToolTraceEvent& event) {
    std::string line = SummarizeProjectRunToolEvent(control->CurrentStage(), event);
    if (!line.empty()) reporter.Emit(line);
  };
  auto sessions = setup::SessionsFrom(SessionManager());
  std::vector<setup::Option> options = {setup::WithConfigFile(ConfigFlag()),
                                        setup::WithProject(project.name),
                                        setup::WithHomeDir(home),
                                        setup::WithVerbose(true),
                                        setup::WithExtraTools(SharedTools(std::move(tools))),
                                        setup::WithExecReviewer(reviewer),
                                        setup::WithToolTrace(trace)};
  options.insert(options.end(), context_option.begin(), context_option.end());
  auto agent = setup::NewAgent(*sessions, agent_cfg, options);
  if (!agent) {
    log->Errorw("failed to create agent", "error", agent.error().message());
    std::cerr << "Error creating agent: " << agent.error().message() << "\n";
    return 1;
  }
  auto close_agent = util::ScopeExit([&] { (*agent)->Close(); });
  // The tools already hold this route and the hook executor below receives it, so it must be bound
  // before the reconciler starts running hooks and stage scripts.
  route->Bind((*agent)->command_route);
  const std::string session_id = (*agent)->session->ID();
  log->Infow("agent created", "session", session_id);
  run->Lock();
  run->session_id = session_id;
  run->Unlock();

  auto executor = std::make_shared<AgentStageExecutor>(
      setup::StageExec{.agent = (*agent)->agent, .session = (*agent)->session});
  // The store and the run are passed as plain pointers, so both locals must outlive the
  // reconciler. Its lines go through Print, not Emit, so the reporter does not append them to
  // run.log.
  auto reconciler = pipeline::NewReconciler(
      *pipeline, &store, run.get(), executor, control, {},
      {pipeline::WithReconcilerReporter(
           [&reporter](std::string_view line) { reporter.Print(line); }),
       pipeline::WithHookExecutor(std::make_shared<pipeline::RoutedHookExecutor>(route))});
  if (!reconciler) {
    log->Errorw("failed to create reconciler", "error", reconciler.error().message());
    std::cerr << "Error creating reconciler: " << reconciler.error().message() << "\n";
    return 1;
  }
  log->Info("reconciler created, starting execution");
  Status ran = (*reconciler)->Run(ctx);
  if (!ran) {
    log->Errorw("pipeline execution failed", "error", ran.error().message());
    std::cerr << "\nPipeline execution error: " << ran.error().message() << "\n";
    // The summary comes from the saved state, not from the run in memory, since the saved state is
    // what a later invocation starts from. If nothing can be loaded, the error above is still
    // printed and the status is the same.
    auto saved = store.Load();
    if (saved && *saved) {
      const pipeline::Run& s = **saved;
      std::cerr << "\nCurrent status: " << s.status << "\n";
      if (!s.current_stage.empty()) std::cerr << "Failed at stage: " << s.current_stage << "\n";
      if (!s.completed_stages.empty()) {
        std::cerr << "Completed: " << Join(s.completed_stages, " -> ") << "\n";
      }
      std::cerr << "\nTo resume: ruvazadozod project run --project " << project.name << "\n";
    }
    // An interrupt ends every command with one status, whatever it cut short.
    return ctx.IsDone() ? kInterruptedStatus : 1;
  }
  log->Info("pipeline run finished successfully");
  std::cout << "\nPipeline '" << pipeline_name << "' completed successfully!\n";
  return 0;
}

// The checks run in order and the first failure ends the command: project, pipeline name,
// pipeline, then --param values. A malformed --param is therefore reported only after the pipeline
// has loaded. None of these checks takes the run lock.
Status HandleProjectRun(const std::vector<std::string>& args) {
  // The session manager holds the model client NewAgent gave it; letting go
  // of it here joins the client's streaming threads before the exit handlers.
  auto release_client = util::ScopeExit([] {
    if (SessionManager()) SessionManager()->SetLLM(nullptr);
  });
  RunFlags& f = RunOptions();
  // The project may be named as `project status` takes it, or with the flag.
  if (args.size() > 1 || (args.size() == 1 && !f.project.empty() && f.project != args[0])) {
    std::cerr << "Error: name the project once, as an argument or with --project\n"
              << "Usage: ruvazadozod project run --project <name> [--pipeline <pipeline>] "
                 "[--param key=value]\n";
    return ExitWith(1);
  }
  if (args.size() == 1) f.project = args[0];
  if (f.project.empty()) {
    std::cerr << "Error: --project is required\n"
              << "Usage: ruvazadozod project run --project <name> [--pipeline <pipeline>] "
                 "[--param key=value]\n";
    return ExitWith(1);
  }
  project::Manager projects(ProcessConfig());
  auto project = projects.Get(f.project);
  if (!project) {
    std::cerr << "Error: " << project.error().message() << "\n";
    return ExitWith(1);
  }
  std::string name = f.pipeline;
  if (name.empty()) {
    // The flag takes precedence over the project's configuration. A configuration that cannot be
    // loaded counts as having no name and ends in the "no pipeline found" message below.
    if (auto cfg = project::LoadConfig(project->dir); cfg && *cfg) name = (*cfg)->pipeline_name;
  }
  if (name.empty()) {
    std::cerr << "Error: no pipeline found in project\n"
              << "Usage: ruvazadozod project run --project " << project->name
              << " --pipeline <name>\n";
    return ExitWith(1);
  }
  // The name becomes one component of the state directory's path, so it must be a single path
  // element. For example, a/b is refused because its base is b, and a name such as v1..2 is
  // refused for the two dots alone.
  if (name.find("..") != std::string::npos || util::filepath::Base(name) != name) {
    std::cerr << "Error: invalid pipeline name '" << name << "'\n";
    return ExitWith(1);
  }
  auto log = Log();
  log->Infow("loading pipeline", "project", project->name, "pipeline", name);
  auto source = projects.LoadSourcePipeline(name);
  if (!source) {
    std::cerr << "Error loading pipeline: " << source.error().message() << "\n";
    return ExitWith(1);
  }
  std::shared_ptr<const pipeline::Pipeline> loaded = source->pipeline;
  log->Infow("pipeline loaded", "stages", static_cast<int64_t>(loaded->stages.size()));
  auto params = ParseParams(f.params);
  if (!params) {
    std::cerr << "Error: " << params.error().message() << "\n";
    return ExitWith(1);
  }
  return ExitWith(ExecuteProjectRun(*project, name, loaded, *params, f.parse_params));
}

}  // namespace

void ProjectRunReporter::Print(std::string_view line) {
  if (util::TrimSpace(line).empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  out_ << line << "\n" << std::flush;
}

void ProjectRunReporter::Emit(std::string_view line) {
  if (util::TrimSpace(line).empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  out_ << line << "\n" << std::flush;
  // The append happens while mu_ is still held; otherwise two threads could print in one order and
  // append in the other. Without a state manager the line is only printed.
  if (state_ != nullptr) (void)state_->AppendLog(line);
}

std::string ProcessExecutionHome() { return util::TrimSpace(config::HomeDir()); }

config::Config PipelineRunAgentConfig(const config::Config* cfg) {
  if (cfg == nullptr) return config::DefaultConfig();
  config::Config out = *cfg;
  // The sandbox section is copied before it is changed, so the caller's configuration keeps its
  // own time-out and allow list. A configuration without that section starts from the sandbox
  // defaults.
  sandbox::Config box = cfg->sandbox ? *cfg->sandbox : sandbox::DefaultConfig();
  if (!util::TrimSpace(cfg->pipelines.default_timeout).empty()) {
    box.sandbox.defaults.timeout = cfg->pipelines.default_timeout;
  }
  // Slurm's rule, whatever scheduler is configured: a project run's stages
  // may call Slurm's programs that submit and end jobs.
  for (std::string_view name : hpc::profiles::Slurm().write_commands) {
    auto& allow = box.permissions.allow;
    // Names already on the allow list are skipped, so a command the user has listed does not
    // appear twice.
    if (std::find(allow.begin(), allow.end(), name) == allow.end()) allow.emplace_back(name);
  }
  out.sandbox = std::move(box);
  return out;
}

bool ProtectPipelineDirectory(config::Config& agent_cfg, const pipeline::Pipeline& pipeline) {
  const std::string trimmed = util::TrimSpace(pipeline.base_path);
  if (trimmed.empty()) return true;
  // The cleaned path is used for both the glob test and the comparison with existing rules, so
  // different spellings of one directory do not add a second rule.
  const std::string dir = util::filepath::Clean(trimmed);
  // This test must come before the sandbox section is created below, because a false result
  // promises an untouched configuration. A directory such as /pipes/rna[1] ends here, since the
  // rule would treat the brackets as a pattern.
  if (dir.find_first_of("*?[") != std::string::npos) return false;
  if (!agent_cfg.sandbox) agent_cfg.sandbox = sandbox::DefaultConfig();
  auto& rules = agent_cfg.sandbox->sandbox.filesystem.read_only;
  if (std::find(rules.begin(), rules.end(), dir) == rules.end()) rules.push_back(dir);
  return true;
}

std::shared_ptr<sandbox::ExecReviewer> PipelineRunExecReviewer(const config::Config& agent_cfg) {
  // The rules and the reviewer's executor share this one immutable copy, so both judge by the same
  // settings and later changes to agent_cfg do not reach them.
  auto box = std::make_shared<const sandbox::Config>(agent_cfg.sandbox ? *agent_cfg.sandbox
                                                                       : sandbox::DefaultConfig());
  std::shared_ptr<review::ReviewerAgent> agent;
  auto client = setup::CreateProviderClient(&agent_cfg);
  // Creating the client can fail with an error or succeed with a null client. Both leave `agent`
  // null, which gives a rules-only reviewer, and the warning tells them apart by its error text.
  if (client && *client) {
    // The reviewer investigates through an executor of its own, with no
    // gate and no job observer, so its look-ups are never reviewed.
    agent = review::NewExecReviewerAgent(*client, sandbox::NewExecutor(box));
  } else {
    util::logging::Root()->Warnw(
        "project run reviewer provider unavailable, exec review will be rules-only", "component",
        "cli", "error", client ? std::string("no provider client") : client.error().message());
  }
  return review::NewSandboxAdapter(
      review::NewExecReviewer(review::DefaultProjectRunExecRules(box), std::move(agent)));
}

void AddProjectRunCommand(CLI::App& project_group) {
  // Returning before the reset below matters: the existing command's options are bound to the same
  // record, and clearing it would discard values already parsed.
  if (FindSubcommand(project_group, "run") != nullptr) return;
  // Assigning a fresh value clears what an earlier registration in this process left behind while
  // keeping the record's address, which the options below bind to.
  RunOptions() = RunFlags{};
  CLI::App* run = AddCommand(
      project_group,
      {.name = "run",
       .use = "run --project <name>",
       .short_desc = "Run or resume a project pipeline",
       .long_desc =
           "Run the pipeline for a project.\n\n"
           "If the project has a paused or failed execution, it will resume from\n"
           "the last completed stage. Otherwise, it starts a new execution.\n\n"
           "Use --pipeline to specify the pipeline for the first run.\n"
           "On subsequent runs, the pipeline name is read from saved state.\n\n"
           "Pipeline parameters are parsed from PROJECT.md automatically on the first run.\n"
           "Later runs reuse saved parameters unless --parse-params is provided.",
       .args = ArgRule::kAny},
      HandleProjectRun);
  // The parser does not enforce the "required" in this help text, because the project may also
  // come as a plain argument; HandleProjectRun checks it.
  run->add_option("-p,--project", RunOptions().project, "Project name (required)");
  run->add_option("--pipeline", RunOptions().pipeline, "Pipeline name (required for first run)");
  run->add_flag("--parse-params", RunOptions().parse_params,
                "Re-parse pipeline parameters from PROJECT.md before running");
  // Each --param takes exactly one value and repeated flags accumulate, so `--param a=1 --param
  // b=2` gives two entries. The limit of one keeps a project name that follows a --param from
  // being read as another parameter.
  run->add_option("--param", RunOptions().params, "Parameters in key=value format")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace korvanth::cmd

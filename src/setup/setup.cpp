#include "setup/setup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/contextmgr/contextmgr.h"
#include "core/providers/fallback/fallback.h"
#include "hpc/profile.h"
#include "hpc/profiles/profiles.h"
#include "project/hook.h"
#include "review/exec_reviewer.h"
#include "review/exec_rules.h"
#include "setup/model_relay.h"
#include "skills/hook.h"
#include "skills/loader.h"
#include "tools/bash.h"
#include "tools/fs.h"
#include "tools/image.h"
#include "tools/poll_wait.h"
#include "util/filepath.h"
#include "util/logging/sink.h"
#include "util/logging/slog.h"
#include "util/scope.h"
#include "util/text.h"
#include "workspace/file_state.h"

namespace korvanth::setup {
namespace {

namespace slog = util::logging::slog;
using core::session::Session;

// The tool that submits batch jobs (the worker's HPC tools).
constexpr std::string_view kSubmitJobTool = "submit_hpc_job";

// The command line's session manager behind the assembly's interface.
class ManagerSessions final : public SessionManager {
 public:
  explicit ManagerSessions(std::shared_ptr<sessions::Manager> m) : m_(std::move(m)) {}

  Result<FoundSession> GetOrCreateByID(std::string_view id, SessionOptions options) override {
    return Convert(m_->GetOrCreateByID(id, std::move(options)));
  }
  Result<FoundSession> CreateTemporary(SessionOptions options) override {
    return Convert(m_->CreateTemporary(std::move(options)));
  }
  Result<FoundSession> CreateIsolated(SessionOptions options) override {
    return Convert(m_->CreateIsolated(std::move(options)));
  }
  Result<FoundSession> GetOrCreateCurrent(SessionOptions options) override {
    return Convert(m_->GetOrCreateCurrent(std::move(options)));
  }
  Result<FoundSession> GetOrCreateForProject(std::string_view project, std::string_view id,
                                             SessionOptions options) override {
    return Convert(m_->GetOrCreateForProject(project, id, std::move(options)));
  }
  void SetLLM(std::shared_ptr<core::providers::Client> client) override {
    m_->SetLLM(std::move(client));
  }
  std::shared_ptr<core::session::SessionMemoryStore> GetSessionMemoryStore() override {
    return std::dynamic_pointer_cast<core::session::SessionMemoryStore>(m_->GetStore());
  }

 private:
  static FoundSession Convert(sessions::Manager::Found f) {
    return FoundSession{std::move(f.session), std::move(f.id), f.created};
  }
  static Result<FoundSession> Convert(Result<sessions::Manager::Found> f) {
    if (!f) return std::unexpected(f.error());
    return Convert(std::move(*f));
  }

  std::shared_ptr<sessions::Manager> m_;
};

void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string CurrentDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

struct ChosenSession {
  FoundSession found;
  bool from_project = false;
};

Result<ChosenSession> ChooseSession(SessionManager& sessions, const Options& o,
                                    const std::optional<project::Project>& project,
                                    const SessionOptions& session_options) {
  Result<FoundSession> found = Fail("no session");
  bool from_project = false;
  if (!o.session_id.empty()) {
    found = sessions.GetOrCreateByID(o.session_id, session_options);
  } else if (o.temporary) {
    found = sessions.CreateTemporary(session_options);
  } else if (o.isolate) {
    found = sessions.CreateIsolated(session_options);
  } else if (project) {
    auto got = project->GetOrCreateSession(sessions, session_options);
    if (!got) return Fail(Errorf("get/create project session: {}", got.error()));
    found = std::move(got);
    from_project = true;
  } else {
    found = sessions.GetOrCreateCurrent(session_options);
  }
  if (!found) return Fail(Errorf("get/create session: {}", found.error()));
  return ChosenSession{std::move(*found), from_project};
}

void PrintVerbose(const Options& o, const std::optional<project::Project>& project,
                  const ChosenSession& chosen) {
  if (project) {
    Print(fmt::format("Using project: {}\n", project->name));
    if (chosen.from_project) {
      Print(chosen.found.created ? "Created new session for project\n"
                                 : "Resuming project session\n");
    }
  }
  std::string suffix = o.temporary ? " (temporary)" : o.isolate ? " (isolated)" : "";
  const std::size_t loaded = chosen.found.session->HistoryLen();
  if (loaded > 0) {
    Print(fmt::format("Using session{} (loaded {} messages)\n", suffix, loaded));
  } else {
    Print(fmt::format("Created new session{}\n", suffix));
  }
}

sandbox::ExecutionContext ResolveAgentExecutionContext(
    const Options& o, const std::optional<project::Project>& project) {
  sandbox::ExecutionContext ctx;
  ctx.workdir = CurrentDir();
  ctx.home_dir = config::HomeDir();
  if (!util::TrimSpace(o.workdir).empty()) {
    ctx.workdir = o.workdir;
  } else if (project && !project->dir.empty()) {
    ctx.workdir = project->dir;
  }
  if (!util::TrimSpace(o.home_dir).empty()) ctx.home_dir = o.home_dir;
  if (o.execution_context) ctx = *o.execution_context;
  return ctx;
}

std::vector<std::string> ConfiguredKeys(const config::Config& cfg) {
  std::vector<std::string> keys;
  if (!cfg.model.key.empty()) keys.push_back(cfg.model.key);
  if (cfg.models) {
    for (const auto& m : *cfg.models) {
      if (!m.key.empty()) keys.push_back(m.key);
    }
  }
  return keys;
}

// The skills of <workspace>/skills and the built-in ones. A failed load is
// reported and the agent goes on with what could be read.
std::shared_ptr<skills::Provider> LoadWorkspaceSkills(const workspace::Workspace& ws) {
  auto loader = skills::NewLoaderWithOptions(
      {ws.SkillsPath()},
      skills::LoaderOptions{.runtime_scope = std::string(skills::kScopeLocalCLI)});
  if (auto loaded = loader->Load(); !loaded) {
    std::fprintf(stderr, "Warning: failed to load skills: %s\n", loaded.error().message().c_str());
  }
  return loader;
}

// The scheduler types the configuration names: the default one (Slurm when
// none is set) and those with an entry of their own.
std::vector<const hpc::SchedulerProfile*> ConfiguredSchedulers(const config::Config& cfg) {
  std::vector<const hpc::SchedulerProfile*> out;
  auto add = [&out](std::string_view type) {
    const hpc::SchedulerProfile* p = hpc::profiles::Parse(type);
    if (p != nullptr && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (util::TrimSpace(cfg.hpc.default_scheduler).empty()) {
    out.push_back(&hpc::profiles::Default());
  } else {
    add(cfg.hpc.default_scheduler);
  }
  if (cfg.hpc.schedulers) {
    for (const auto& [type, entry] : *cfg.hpc.schedulers) add(type);
  }
  return out;
}

// What the sandbox needs to know of the configured schedulers: their
// programs, and the paths those read to reach them.
void AddSchedulerClients(const config::Config& cfg, sandbox::Config& box) {
  for (const hpc::SchedulerProfile* p : ConfiguredSchedulers(cfg)) {
    for (std::string& name : hpc::profiles::ProgramNames(*p)) {
      box.scheduler_commands.push_back(std::move(name));
    }
    for (std::string& path : hpc::profiles::ClientPaths(*p)) {
      box.scheduler_client_paths.push_back(std::move(path));
    }
  }
}

// The executor with its review gate: a given reviewer wins; a given executor
// keeps its own; a new one gets the rules-only reviewer.
std::shared_ptr<sandbox::Executor> ConfigureSandboxExecutor(
    const Options& o, const config::Config& cfg, std::shared_ptr<const sandbox::Config> box) {
  std::shared_ptr<sandbox::Executor> exec = o.sandbox_executor;
  const bool given = exec != nullptr;
  if (!given) {
    std::vector<sandbox::JobObserver> observers;
    if (o.job_observer) observers.push_back(o.job_observer);
    exec = sandbox::NewExecutor(box, std::move(observers));
    exec->SetSecretValues(ConfiguredKeys(cfg));
  }
  if (o.env_resolver) exec->SetEnvResolver(o.env_resolver);
  // A redirected submission names the batch-job tools only to an agent
  // that has them.
  exec->SetBatchJobTools(std::any_of(o.extra_tools.begin(), o.extra_tools.end(), [](const auto& t) {
    return t && t->GetName() == kSubmitJobTool;
  }));
  if (o.exec_reviewer) {
    exec->SetExecReviewer(o.exec_reviewer);
  } else if (!given) {
    exec->SetExecReviewer(
        review::NewSandboxAdapter(review::NewExecReviewer(review::DefaultExecRules(box), nullptr)));
  }
  return exec;
}

}  // namespace

std::shared_ptr<SessionManager> SessionsFrom(std::shared_ptr<sessions::Manager> manager) {
  return std::make_shared<ManagerSessions>(std::move(manager));
}

// --- Options. ---
#define KV_SETUP_OPTION(name, type, field)                                     \
  Option name(type v) {                                                        \
    return [v = std::move(v)](Options& o) mutable { o.field = std::move(v); }; \
  }
KV_SETUP_OPTION(WithSessionID, std::string, session_id)
KV_SETUP_OPTION(WithTemporary, bool, temporary)
KV_SETUP_OPTION(WithIsolate, bool, isolate)
KV_SETUP_OPTION(WithProject, std::string, project)
KV_SETUP_OPTION(WithVerbose, bool, verbose)
KV_SETUP_OPTION(WithWorkdir, std::string, workdir)
KV_SETUP_OPTION(WithHomeDir, std::string, home_dir)
KV_SETUP_OPTION(WithExecutionContext, sandbox::ExecutionContext, execution_context)
KV_SETUP_OPTION(WithExtraTools, ToolList, extra_tools)
KV_SETUP_OPTION(WithToolGuard, std::function<void(core::tools::Tool&)>, tool_guard)
KV_SETUP_OPTION(WithToolTrace, ToolTraceObserver, tool_trace)
KV_SETUP_OPTION(WithToolInvocationPolicyResolver, ToolInvocationPolicyResolver, policy_resolver)
KV_SETUP_OPTION(WithJobObserver, sandbox::JobObserver, job_observer)
KV_SETUP_OPTION(WithEnvResolver, std::shared_ptr<const env::Resolver>, env_resolver)
KV_SETUP_OPTION(WithMessageWriter, std::shared_ptr<core::session::MessageWriter>, message_writer)
KV_SETUP_OPTION(WithExecReviewer, std::shared_ptr<sandbox::ExecReviewer>, exec_reviewer)
KV_SETUP_OPTION(WithSandboxExecutor, std::shared_ptr<sandbox::Executor>, sandbox_executor)
KV_SETUP_OPTION(WithProviderClient, std::shared_ptr<core::providers::Client>, provider_client)
KV_SETUP_OPTION(WithExecutorOperations, std::shared_ptr<Operations>, executor_operations)
KV_SETUP_OPTION(WithConfigFile, std::string, config_file)
KV_SETUP_OPTION(WithSkillProvider, std::shared_ptr<skills::Provider>, skill_provider)
#undef KV_SETUP_OPTION

// --- AgentContext and StageExec. ---

AgentContext::~AgentContext() {
  if (background_jobs) background_jobs->CancelAndJoin();
}

core::agents::Response AgentContext::Chat(const Context& ctx, std::string message,
                                          std::optional<core::types::ImageContent> image) {
  core::agents::Request request;
  request.session = session;
  request.user_message = std::move(message);
  request.image = std::move(image);
  return agent->Chat(ctx, std::move(request));
}

void AgentContext::Close() {
  if (session) session->Close();
}

Result<std::string> StageExec::Execute(const Context& ctx, std::string prompt) const {
  core::agents::Request request;
  request.session = session;
  request.user_message = std::move(prompt);
  core::agents::Response response = agent->Chat(ctx, std::move(request));
  core::agents::ContentResult all = core::agents::ReadAllContent(ctx, response);
  if (all.error) return Fail(Errorf("agent error: {}", *all.error));
  return std::move(all.text);
}

// --- Download settings. ---

Result<DownloadToolConfig> NewDownloadToolConfig(const config::Config* config) {
  auto invalid = [](Error cause) {
    return Fail(Errorf("invalid download tool config: {}", cause));
  };
  if (config == nullptr) return invalid(Error("config is nil"));
  const auto& d = config->tools.download;
  const std::string text = util::TrimSpace(d.timeout);
  if (text.empty()) return invalid(Error("invalid tools.download.timeout: must not be empty"));
  auto timeout = util::ParseDuration(text);
  if (!timeout) return invalid(Errorf("invalid tools.download.timeout: {}", timeout.error()));
  if (*timeout <= Duration::zero()) {
    return invalid(Error("invalid tools.download.timeout: must be greater than 0"));
  }
  if (d.max_file_size <= 0) {
    return invalid(Error("invalid tools.download.max_file_size: must be greater than 0"));
  }
  return DownloadToolConfig{.proxy = d.proxy,
                            .max_file_size = d.max_file_size,
                            .timeout = *timeout,
                            .insecure_skip_verify = d.insecure_skip_verify};
}

// --- Assembly. ---

namespace {

// The client given, or one made from the configuration.
Result<std::shared_ptr<core::providers::Client>> ChooseProviderClient(const Options& o,
                                                                      const config::Config& cfg) {
  if (o.provider_client) return o.provider_client;
  auto client = CreateProviderClient(&cfg);
  if (!client) return Fail(Errorf("create provider client: {}", client.error()));
  return std::move(*client);
}

// The project the agent works in: the one named, else the one the session
// belongs to (none when neither is).
Result<std::optional<project::Project>> ProjectContext(const config::Config& cfg,
                                                       const std::optional<project::Project>& named,
                                                       const core::session::Session& session) {
  if (named || session.Project().empty()) return named;
  project::Manager session_projects(cfg);
  auto got = session_projects.Get(session.Project());
  if (!got) return Fail(Errorf("get session project: {}", got.error()));
  return std::optional<project::Project>(std::move(*got));
}

// The session's hooks, in their fixed order: the context manager first.
void RegisterHooks(AgentContext& out, const Options& o, const config::Config& cfg,
                   SessionManager& sessions, const std::optional<project::Project>& project) {
  core::contextmgr::Config cm;
  cm.context_window = cfg.model.context_window > 0 ? cfg.model.context_window
                                                   : core::contextmgr::kDefaultContextWindow;
  cm.session_memory_store = sessions.GetSessionMemoryStore();
  cm.background_jobs = out.background_jobs;
  out.session->RegisterHook(core::contextmgr::New(out.client, std::move(cm)));
  out.planning = core::planning::New();
  out.session->RegisterHook(out.planning);
  out.session->RegisterHook(skills::NewHook(std::make_shared<skills::Registry>(
      o.skill_provider ? o.skill_provider : LoadWorkspaceSkills(*out.workspace))));
  if (project) out.session->RegisterHook(project::NewProjectHook(project->dir));
}

// The sandbox of this agent's commands, and the model relay that keeps the
// keys out of it.
std::shared_ptr<sandbox::Config> SessionSandbox(AgentContext& out, const Options& o,
                                                const config::Config& cfg) {
  auto box =
      std::make_shared<sandbox::Config>(cfg.sandbox ? *cfg.sandbox : sandbox::DefaultConfig());
  if (!o.config_file.empty()) box->config_file = o.config_file;
  // The files that shape the next session stay out of the commands' reach.
  box->workspace_dir = out.workspace->BasePath();
  box->memory_dir = out.workspace->MemoryPath();
  // The one session commands may write; the others are read-only to them.
  box->session_dir = util::filepath::Join({cfg.SessionsPath(), out.session->ID()});
  AddSchedulerClients(cfg, *box);
  // The keys stay out of the sandbox; a run of this program from there
  // reaches the model through this process instead.
  if (box->sandbox.enabled && !ConfiguredKeys(cfg).empty()) {
    if (auto relay = ModelRelay::Start(cfg)) {
      if (auto file = WriteKeylessConfig(**relay, cfg)) {
        out.model_relay = std::move(*relay);
        out.keyless_config = std::move(*file);
        box->shown_config_file = out.keyless_config->path;
      }
    } else {
      slog::Warn("no model relay for sandboxed runs", "error", relay.error().message());
    }
  }
  return box;
}

// The built-in tools, in order; sets the command route the bash tool takes.
Result<std::vector<core::tools::Tool>> BuiltinTools(AgentContext& out, const Options& o,
                                                    const config::Config& cfg,
                                                    const sandbox::ExecutionContext& exec_ctx) {
  std::shared_ptr<sandbox::CommandDispatcher> command_dispatcher;
  std::shared_ptr<sandbox::WorkdirDispatcher> workdir_dispatcher;
  if (o.executor_operations) {
    command_dispatcher = NewExecutorCommandDispatcher(o.executor_operations);
    workdir_dispatcher = NewExecutorWorkdirDispatcher(o.executor_operations,
                                                      util::filepath::Clean(exec_ctx.workdir));
  }
  std::vector<core::tools::Tool> built =
      tools::NewFsTools(out.executor, workdir_dispatcher, exec_ctx);
  const std::vector<std::string> env = cfg.ExecEnvList();
  built.push_back(tools::NewBashTool(out.executor, env, command_dispatcher, exec_ctx));
  out.command_route =
      pipeline::NewExecutorCommandRoute(out.executor, command_dispatcher, exec_ctx, env);
  built.push_back(tools::NewPollWaitTool(out.executor, env, exec_ctx));
  KV_ASSIGN_OR_RETURN(DownloadToolConfig download, NewDownloadToolConfig(&cfg));
  built.push_back(tools::NewDownloadTool(download, out.executor, workdir_dispatcher, exec_ctx));
  if (HasImageSupport(out.client.get(), &cfg)) {
    slog::Info("injecting image tool (model supports image input)", "component", "setup");
    built.push_back(tools::NewImageTool(out.executor, tools::NewLLMImageAnalyzer(out.client),
                                        workdir_dispatcher, exec_ctx));
  } else {
    slog::Debug("image tool not injected (no image-capable model)", "component", "setup");
  }
  return built;
}

// The tools handed to the agent: the built-in ones, then the extra ones,
// each guarded, then wrapped.
ToolList WrapTools(std::vector<core::tools::Tool> built, const Options& o,
                   const config::Config& cfg, const sandbox::Executor& executor) {
  ToolList list;
  for (auto& tool : built) list.push_back(std::make_shared<core::tools::Tool>(std::move(tool)));
  for (const auto& extra : o.extra_tools) list.push_back(extra);
  if (o.tool_guard) {
    for (auto& tool : list) {
      if (!tool) continue;
      auto guarded = std::make_shared<core::tools::Tool>(*tool);
      o.tool_guard(*guarded);
      tool = std::move(guarded);
    }
  }
  // Innermost of the wrappers, so the trace and the retry see only
  // redacted results as well.
  std::vector<std::string> secrets = executor.Secrets();
  for (std::string& key : ConfiguredKeys(cfg)) secrets.push_back(std::move(key));
  // The log records the tools' arguments and errors as well.
  util::logging::Sink::SetRedactions(secrets);
  list = WrapToolsWithSecretRedaction(list, std::move(secrets));
  list = WrapToolsWithTrace(list, o.tool_trace);
  return WrapToolsWithInvocationRetry(list, o.policy_resolver);
}

}  // namespace

Result<std::unique_ptr<AgentContext>> NewAgent(SessionManager& sessions, const config::Config& cfg,
                                               const std::vector<Option>& option_list) {
  Options o;
  for (const Option& apply : option_list) {
    if (apply) apply(o);
  }
  auto out = std::make_unique<AgentContext>();
  KV_ASSIGN_OR_RETURN(out->client, ChooseProviderClient(o, cfg));
  sessions.SetLLM(out->client);

  // Workspace and the file-backed state.
  out->workspace.emplace(cfg.WorkspacePath(), cfg.MemoryPath());
  if (auto made = out->workspace->EnsureDir(""); !made) {
    return Fail(Errorf("create workspace: {}", made.error()));
  }
  SessionOptions session_options{
      core::session::WithState(workspace::NewFileState(cfg.StatePath()))};

  // Project and session; the project's manager stays while its record is
  // used to find the session.
  std::optional<project::Manager> projects;
  std::optional<project::Project> project;
  if (!o.project.empty()) {
    projects.emplace(cfg);
    auto got = projects->Get(o.project);
    if (!got) return Fail(Errorf("get project: {}", got.error()));
    project = std::move(*got);
  }
  KV_ASSIGN_OR_RETURN(ChosenSession chosen, ChooseSession(sessions, o, project, session_options));
  out->session = chosen.found.session;
  // From here on a failure must not leave the session open.
  auto close_on_failure = util::ScopeExit([&] {
    if (out) out->Close();
  });
  if (o.message_writer) out->session->RegisterMessageWriter(o.message_writer);
  KV_ASSIGN_OR_RETURN(std::optional<project::Project> project_context,
                      ProjectContext(cfg, project, *out->session));
  if (o.verbose) PrintVerbose(o, project_context, chosen);
  RegisterHooks(*out, o, cfg, sessions, project_context);

  // Workspace files; memory only into an empty conversation.
  auto loaded = out->workspace->Load();
  if (!loaded) return Fail(Errorf("load workspace: {}", loaded.error()));
  if (!loaded->memory_history.empty()) out->session->SeedEmptyHistory(loaded->memory_history);

  // Execution context, sandbox, executor and review gate; then the tools.
  sandbox::ExecutionContext exec_ctx = ResolveAgentExecutionContext(o, project_context);
  out->executor = ConfigureSandboxExecutor(o, cfg, SessionSandbox(*out, o, cfg));
  out->executor_ops = o.executor_operations;
  KV_ASSIGN_OR_RETURN(std::vector<core::tools::Tool> built, BuiltinTools(*out, o, cfg, exec_ctx));
  ToolList list = WrapTools(std::move(built), o, cfg, *out->executor);
  out->tools = list;

  // System prompt and agent.
  out->system_prompt = workspace::ComposeSystemPrompt(&*loaded);
  out->agent = core::agents::New(
      out->client,
      core::agents::Option{.system_prompt = out->system_prompt, .tools = std::move(list)});

  out->memory.emplace(cfg.MemoryPath(), static_cast<int>(cfg.memory.days));
  if (auto today = out->memory->EnsureTodayMemory(); !today) {
    std::fputs(
        fmt::format("Warning: failed to ensure memory log: {}\n", today.error().message()).c_str(),
        stderr);
  }
  close_on_failure.Dismiss();
  return out;
}

// --- Printing. ---

namespace {

std::atomic<bool>& OpenAnswerLine() {
  static std::atomic<bool> open{false};
  return open;
}

}  // namespace

bool TakeOpenAnswerLine() { return OpenAnswerLine().exchange(false); }

Status PrintResponseTo(core::agents::Response response, std::FILE* out, std::FILE* err) {
  // Model text is outside input: on a terminal its escape sequences would
  // retitle the window, clear the screen or write the clipboard. A pipe or a
  // file gets the bytes exactly as the model sent them.
  const bool terminal = ::isatty(::fileno(out)) == 1;
  TerminalTextEscaper shown(terminal);
  // Whether the text written so far ends inside a line.
  bool line_open = false;
  // A reader that went away (`| head`) ends the printing, not the answer:
  // the rest is still taken, so the turn ends and the session keeps it.
  auto write = [out, terminal, &line_open](const std::string& text) {
    if (text.empty() || std::ferror(out)) return;
    std::fwrite(text.data(), 1, text.size(), out);
    line_open = text.back() != '\n';
    if (terminal) OpenAnswerLine() = line_open;
  };
  bool printed = false;
  const Context ctx = Context::Background();
  for (;;) {
    core::agents::StreamItem item = response.Recv(ctx);
    if (item.kind == core::agents::StreamItem::Kind::kDelta) {
      const std::string& text = item.delta.content;
      if (text.empty()) continue;
      if (!printed && util::TrimSpace(text).empty()) continue;
      write(shown.Feed(text));
      std::fflush(out);
      printed = true;
      continue;
    }
    write(shown.Finish());
    std::fflush(out);
    if (item.kind == core::agents::StreamItem::Kind::kError && item.error) {
      // The error gets a line of its own, not the end of the answer's last.
      if (line_open) write("\n");
      std::fflush(out);
      TerminalTextEscaper shown_err(::isatty(::fileno(err)) == 1);
      std::string line = shown_err.Feed(item.error->message()) + shown_err.Finish();
      std::fputs(fmt::format("Error: {}\n", line).c_str(), err);
      return Fail(*item.error);
    }
    break;
  }
  std::fputs("\n", out);
  std::fflush(out);
  return {};
}

Status PrintResponse(core::agents::Response response) {
  return PrintResponseTo(std::move(response), stdout, stderr);
}

}  // namespace korvanth::setup

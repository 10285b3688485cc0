// Agent assembly: one call turns a configuration and a few options into a
// working agent with its session, hooks, system prompt, sandboxed and
// reviewed tools and their wrappers, always in the same order.
//
//   auto sessions = setup::SessionsFrom(manager);
//   KV_ASSIGN_OR_RETURN(auto agent, setup::NewAgent(*sessions, cfg, {setup::WithVerbose(true)}));
//   setup::PrintResponse(agent->Chat(ctx, "hello", std::nullopt));
//   agent->Close();
//
// Assembly runs on the caller's thread. The AgentContext owns the thread
// group of the context manager's background jobs and joins it when it is
// destroyed, so no job outlives the agent that started it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/agents/agent.h"
#include "core/agents/api.h"
#include "core/planning/todo.h"
#include "core/providers/client.h"
#include "core/session/memory_record.h"
#include "core/session/session.h"
#include "core/tools/tool.h"
#include "memory/memory.h"
#include "pipeline/command_route.h"
#include "project/project.h"
#include "sandbox/context.h"
#include "sandbox/executor.h"
#include "sessions/manager.h"
#include "setup/executor_ops.h"
#include "setup/tool_wrappers.h"
#include "skills/skill.h"
#include "tools/download.h"
#include "util/context.h"
#include "util/error.h"
#include "util/terminal_text.h"
#include "util/thread_group.h"
#include "workspace/workspace.h"

namespace korvanth::setup {

using SessionOptions = std::vector<core::session::Option>;
using FoundSession = project::FoundSession;

// Where NewAgent obtains its session.
class SessionManager : public project::SessionManager {
 public:
  virtual Result<FoundSession> GetOrCreateByID(std::string_view id, SessionOptions options) = 0;
  virtual Result<FoundSession> CreateTemporary(SessionOptions options) = 0;
  virtual Result<FoundSession> CreateIsolated(SessionOptions options) = 0;
  virtual Result<FoundSession> GetOrCreateCurrent(SessionOptions options) = 0;
  virtual void SetLLM(std::shared_ptr<core::providers::Client> client) = 0;
  // The store's session memory when it keeps one; null otherwise.
  virtual std::shared_ptr<core::session::SessionMemoryStore> GetSessionMemoryStore() {
    return nullptr;
  }
};

// The command line's session manager behind that interface.
std::shared_ptr<SessionManager> SessionsFrom(std::shared_ptr<sessions::Manager> manager);

// The assembly settings; set through the With... options, applied in order.
struct Options {
  std::string session_id{};
  bool temporary = false;
  bool isolate = false;
  std::string project{};
  bool verbose = false;
  std::string workdir{};
  std::string home_dir{};
  std::optional<sandbox::ExecutionContext> execution_context{};
  ToolList extra_tools{};
  std::function<void(core::tools::Tool&)> tool_guard{};
  ToolTraceObserver tool_trace{};
  ToolInvocationPolicyResolver policy_resolver{};
  sandbox::JobObserver job_observer{};
  std::shared_ptr<const env::Resolver> env_resolver{};
  std::shared_ptr<core::session::MessageWriter> message_writer{};
  std::shared_ptr<sandbox::ExecReviewer> exec_reviewer{};
  std::shared_ptr<sandbox::Executor> sandbox_executor{};
  std::shared_ptr<core::providers::Client> provider_client{};
  std::shared_ptr<Operations> executor_operations{};
  // The --config file, kept read-only for sandboxed commands.
  std::string config_file{};
  // The skills to offer; without one, the workspace's skills directory
  // (and the built-in skills) under the local-cli scope.
  std::shared_ptr<skills::Provider> skill_provider{};
};

using Option = std::function<void(Options&)>;

Option WithSessionID(std::string id);
Option WithTemporary(bool temporary);
Option WithIsolate(bool isolate);
Option WithProject(std::string name);
Option WithVerbose(bool verbose);
Option WithWorkdir(std::string dir);
Option WithHomeDir(std::string dir);
Option WithExecutionContext(sandbox::ExecutionContext ctx);
Option WithExtraTools(ToolList tools);
Option WithToolGuard(std::function<void(core::tools::Tool&)> guard);
Option WithToolTrace(ToolTraceObserver observer);
Option WithToolInvocationPolicyResolver(ToolInvocationPolicyResolver resolver);
Option WithJobObserver(sandbox::JobObserver observer);
Option WithEnvResolver(std::shared_ptr<const env::Resolver> resolver);
Option WithMessageWriter(std::shared_ptr<core::session::MessageWriter> writer);
Option WithExecReviewer(std::shared_ptr<sandbox::ExecReviewer> reviewer);
Option WithSandboxExecutor(std::shared_ptr<sandbox::Executor> executor);
Option WithProviderClient(std::shared_ptr<core::providers::Client> client);
Option WithExecutorOperations(std::shared_ptr<Operations> operations);
// The configuration file the process was started with (--config); the
// sandbox keeps it read-only.
Option WithConfigFile(std::string path);
Option WithSkillProvider(std::shared_ptr<skills::Provider> provider);

class ModelRelay;
struct KeylessConfigFile;

// The assembled agent. The caller owns it and closes its session with Close.
class AgentContext {
 public:
  AgentContext() = default;
  AgentContext(const AgentContext&) = delete;
  AgentContext& operator=(const AgentContext&) = delete;
  // Stops the background jobs and waits for them.
  ~AgentContext();

  std::shared_ptr<core::providers::Client> client;
  std::optional<workspace::Workspace> workspace;
  std::shared_ptr<core::session::Session> session;
  std::shared_ptr<core::agents::Agent> agent;
  std::optional<memory::MemorySystem> memory;
  std::shared_ptr<sandbox::Executor> executor;
  std::shared_ptr<Operations> executor_ops;
  // The road of the bash tool (review gate, sandbox or delegated executor,
  // the agent's path rules): what a pipeline run executes goes this way.
  std::shared_ptr<pipeline::CommandRoute> command_route;
  std::shared_ptr<core::planning::Todo> planning;
  // The tools handed to the agent, wrapped, in order.
  ToolList tools;
  std::string system_prompt;
  // How a run of this program from a sandboxed command reaches the model
  // without the key (model_relay.h); absent without a sandbox or a model.
  std::shared_ptr<ModelRelay> model_relay;
  std::shared_ptr<KeylessConfigFile> keyless_config;

  // One request on the context's session with the message and the image.
  core::agents::Response Chat(const Context& ctx, std::string message,
                              std::optional<core::types::ImageContent> image);
  // Closes the session (once; later calls do nothing).
  void Close();

  // Owns the context manager's background memory jobs.
  std::shared_ptr<util::ThreadGroup> background_jobs = std::make_shared<util::ThreadGroup>();
};

// The pipeline's stage executor over an assembled agent and its session.
struct StageExec {
  std::shared_ptr<core::agents::Agent> agent;
  std::shared_ptr<core::session::Session> session;

  // The whole answer to the prompt, or "agent error: ..." and no text.
  Result<std::string> Execute(const Context& ctx, std::string prompt) const;
};

// Assembles the agent. `config` must stay unchanged meanwhile. A failure
// after the session was obtained closes that session again.
Result<std::unique_ptr<AgentContext>> NewAgent(SessionManager& sessions,
                                               const config::Config& config,
                                               const std::vector<Option>& options);

// The provider client of the configuration: a fallback client over two or
// more `models`, else a single client from the one entry or from `model`.
Result<std::shared_ptr<core::providers::Client>> CreateProviderClient(const config::Config* config);

// Whether the model takes images: any entry of a fallback client, else the
// first `models` entry or `model` of the configuration.
bool HasImageSupport(const core::providers::Client* client, const config::Config* config);

using tools::DownloadToolConfig;

// The download tool's settings from the configuration.
// "invalid download tool config: ..." on a bad time-out or size.
Result<DownloadToolConfig> NewDownloadToolConfig(const config::Config* config);

// The one escaping of outside text for terminals (util/terminal_text.h).
using util::EscapeTerminalText;
using util::TerminalTextEscaper;

// Whether the answer streamed to a terminal so far ends inside a line;
// clears that. A caller that writes lines of its own to the same terminal
// (the tool calls' lines) ends the answer's line first when it does.
bool TakeOpenAnswerLine();

// Streams the answer to standard output (leading blank pieces skipped, a
// line feed at the end); an error goes to standard error as "Error: ...".
// Returns that error, so that a command can end with a failure status. Each
// stream that is a terminal gets the text through a TerminalTextEscaper.
Status PrintResponse(core::agents::Response response);
// The same, writing to the given streams (for tests).
Status PrintResponseTo(core::agents::Response response, std::FILE* out, std::FILE* err);

}  // namespace korvanth::setup

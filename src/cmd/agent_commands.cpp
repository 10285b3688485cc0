#include "cmd/agent_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/image.h"
#include "cmd/progress.h"
#include "cmd/root.h"
#include "cmd/sessions.h"
#include "config/config.h"
#include "core/providers/wait_notice.h"
#include "core/session/session.h"
#include "http/client.h"
#include "memory/processor.h"
#include "sandbox/executor.h"
#include "setup/model_relay.h"
#include "setup/setup.h"
#include "util/filepath.h"
#include "util/signal/signal.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace/workspace.h"

namespace korvanth::cmd {
namespace {

struct ChatFlags {
  std::string session;
  bool isolate = false;
  bool temporary = false;
  bool verbose = false;
  std::string image;
  std::string project;
};

ChatFlags& Chat() {
  static ChatFlags flags;
  return flags;
}

std::string& SchedulerFlag() {
  static std::string scheduler;
  return scheduler;
}

// Every agent of the command line keeps the --config file read-only for
// the commands it runs.
std::vector<setup::Option> BaseOptions() { return {setup::WithConfigFile(ConfigFlag())}; }

// The session manager is process-wide and NewAgent hands it the model
// client. A handler lets go of it before it returns, so that the client's
// streaming threads are joined while the command ends and not among the
// exit handlers, after the TLS library has been torn down.
class ReleaseClientOnExit {
 public:
  explicit ReleaseClientOnExit(std::shared_ptr<sessions::Manager> manager)
      : manager_(std::move(manager)) {}
  ReleaseClientOnExit(const ReleaseClientOnExit&) = delete;
  ReleaseClientOnExit& operator=(const ReleaseClientOnExit&) = delete;
  ~ReleaseClientOnExit() {
    if (manager_) manager_->SetLLM(nullptr);
  }

 private:
  std::shared_ptr<sessions::Manager> manager_;
};

Result<std::unique_ptr<setup::AgentContext>> Assemble(std::vector<setup::Option> options) {
  auto sessions = setup::SessionsFrom(SessionManager());
  return setup::NewAgent(*sessions, ProcessConfig(), options);
}

// Runs one turn, prints the answer as it streams and returns the exit
// status: 0, 1 when the turn failed, kInterruptedStatus when a terminal
// signal cancelled it (what the session received so far stays stored).
// Scripts and pipes tell the three apart by the status alone; the printed
// texts are the same either way.
int RunTurn(setup::AgentContext& agent, std::string message,
            std::optional<core::types::ImageContent> image) {
  // A reader that stops early (`| head -c 20`) must not end the process in
  // the middle of the turn: the write fails instead, the printing stops and
  // the answer still reaches the session. Every program this process starts
  // gets the signal's default action back.
  ::signal(SIGPIPE, SIG_IGN);
  Context ctx = util::signal::HandleTerminalContext();
  // A person at a terminal is told why the model keeps them waiting, one
  // line per wait; pipes and scripts get nothing they did not get before.
  if (::isatty(STDERR_FILENO) == 1) {
    ctx = core::providers::WithWaitNotice(ctx, [](std::string_view line) {
      static std::mutex mu;
      std::lock_guard lock(mu);
      setup::TerminalTextEscaper shown(true);
      std::cerr << shown.Feed(line) << shown.Finish() << "\n" << std::flush;
    });
  }
  if (setup::PrintResponse(agent.Chat(ctx, std::move(message), std::move(image)))) return 0;
  return ctx.IsDone() ? kInterruptedStatus : 1;
}

// Text from outside (the model's commands, the tools' errors) as it may go
// to the terminal: control characters escaped.
std::string ShownOnTerminal(std::string_view text) {
  setup::TerminalTextEscaper shown(true);
  std::string out = shown.Feed(text);
  out += shown.Finish();
  return out;
}

// How long a call must take for its line to tell how long it took.
constexpr Duration kLongToolCall = std::chrono::seconds(2);

std::string ElapsedText(Duration d) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 60) return std::to_string(seconds) + "s";
  return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
}

// What the agent runs, told on the terminal as it happens: each tool call
// gets one line on standard error, as a project run prints it ("bash:
// <command>", cut to one line), begun when the call starts and ended with
// its outcome ("-> ok", "-> exit 2", the time a long call took). A refused
// command says why in its place, and what setting would let it through when
// one would. Shared with the tools' trace, whose cut-off handlers may
// outlive the turn.
class ToolLines {
 public:
  explicit ToolLines(std::string settings_file) : settings_file_(std::move(settings_file)) {}

  setup::ToolTraceObserver Observer(std::shared_ptr<ToolLines> self) {
    return [self = std::move(self)](const setup::ToolTraceEvent& e) { self->Note(e); };
  }

  // Ends a line still open (a call cut short by an interrupt).
  void Finish() {
    std::lock_guard lock(mu_);
    if (!open_.empty()) Write("\n");
    open_.clear();
  }

 private:
  void Note(const setup::ToolTraceEvent& e) {
    std::lock_guard lock(mu_);
    if (e.kind == setup::kToolTraceStart) {
      std::string line = SummarizeProjectRunToolEvent("", e);
      if (line.empty()) return;
      // The answer's text (the same terminal) or another call's line may
      // have left the cursor inside a line.
      if (!open_.empty() || setup::TakeOpenAnswerLine()) Write("\n");
      Write(ShownOnTerminal(line));
      open_ = e.invocation_id;
      lines_[e.invocation_id] = std::move(line);
      return;
    }
    auto it = lines_.find(e.invocation_id);
    if (it == lines_.end()) return;
    const std::string outcome = " -> " + Outcome(e);
    if (open_ == e.invocation_id) {
      Write(ShownOnTerminal(outcome) + "\n");
    } else {
      Write((open_.empty() ? "" : "\n") + ShownOnTerminal(it->second + outcome) + "\n");
    }
    open_.clear();
    lines_.erase(it);
  }

  std::string Outcome(const setup::ToolTraceEvent& e) const {
    std::string out;
    if (e.cancelled) {
      out = "cancelled";
    } else if (e.kind != setup::kToolTraceError) {
      out = "ok";
    } else if (e.exit_code) {
      out = e.error.starts_with("Command timed out.") ? "timed out"
                                                      : "exit " + std::to_string(*e.exit_code);
    } else if (e.error.starts_with("BLOCKED: ")) {
      // A command that ran has an exit status; a refused one never started.
      const std::string reason = SummarizeProjectRunText(e.error.substr(9));
      out = "refused: " + reason;
      if (const std::string remedy = sandbox::RemedyOf(e.error); !remedy.empty()) {
        out += " (" + remedy + " in " + settings_file_ + ")";
      }
      return out;
    } else {
      const std::string why = SummarizeProjectRunError(e.error);
      out = why.empty() ? "failed" : "failed: " + why;
    }
    if (e.duration >= kLongToolCall) out += " (" + ElapsedText(e.duration) + ")";
    return out;
  }

  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  const std::string settings_file_;
  std::mutex mu_;
  std::map<std::string, std::string> lines_;  // the start line of each call under way
  std::string open_;                          // the call whose line the cursor is in; "" when none
};

// The configuration file a setting is to be written in: the one read, else
// the one `init` writes.
std::string SettingsFile() {
  std::string file = config::ConfigFilePath(ConfigFlag());
  return file.empty() ? config::KorvanthHome() + "/config.json" : file;
}

// A turn writes its session from the question to the last answer; two
// turns in one session at once (two terminals continuing it) would
// interleave their messages. The session's directory is locked for the
// turn; a session that is busy is said so, and nothing is written to it.
class SessionTurnLock {
 public:
  SessionTurnLock() = default;
  SessionTurnLock(const SessionTurnLock&) = delete;
  SessionTurnLock& operator=(const SessionTurnLock&) = delete;
  ~SessionTurnLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False, after saying so, when another turn holds the session.
  bool Take(const core::session::Session& session) {
    if (session.Temporary()) return true;
    const std::string dir = util::filepath::Join({ProcessConfig().SessionsPath(), session.ID()});
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return true;  // nothing stored yet, so nothing to interleave
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    std::cerr << "Error: session " << session.ID()
              << " is busy: another chat is taking a turn in it. Wait for that turn to end, or "
                 "start another session (chat -i).\n";
    return false;
  }

 private:
  int fd_ = -1;
};

// A model the configuration cannot ask without a key fails before any
// request is made, naming the key and where to set it.
bool RefuseWithoutKey() {
  const std::string hint =
      config::MissingModelKeyHint(ProcessConfig(), config::ConfigFilePath(ConfigFlag()));
  if (hint.empty()) return false;
  std::cerr << "Error: " << hint << "\n";
  return true;
}

// What a memory processor asks of an agent, served by the assembled
// context's own (temporary) session.
class ContextAgent : public memory::Agent {
 public:
  explicit ContextAgent(setup::AgentContext& agent) : agent_(agent) {}
  core::agents::Response Chat(const Context& ctx, std::string message,
                              std::optional<core::types::ImageContent> image) override {
    return agent_.Chat(ctx, std::move(message), std::move(image));
  }

 private:
  setup::AgentContext& agent_;
};

// The session `-s` names, resolved as every session command resolves a
// reference (an alias or an identifier's beginning); a name that matches no
// session is the identifier of a new one. Nothing when the name is
// ambiguous or the store cannot be listed, after saying why.
std::optional<std::string> SessionNamed(const std::string& reference) {
  auto all = SessionManager()->GetStore()->List();
  if (!all) {
    std::cerr << "failed to list sessions: " << all.error().message() << "\n";
    return std::nullopt;
  }
  SessionReference found = ResolveSessionReference(*all, reference);
  if (found.matches.size() > 1) {
    PrintAmbiguity(reference, found, std::cerr);
    return std::nullopt;
  }
  return found.id.value_or(reference);
}

Status HandleChat(const std::vector<std::string>& args) {
  // The model's first request needs libcurl: loaded meanwhile, beside the
  // configuration, the session and the agent, it is there when the request
  // is ready. The sandbox's model relay, started while the agent is made,
  // needs its server library: loaded first, as it is needed first. Joined on
  // the way out, whichever way that is.
  std::jthread transport([] {
    setup::LoadModelRelayLibrary();
    http::LoadTransport();
  });
  ReleaseClientOnExit release(SessionManager());
  std::optional<std::string> piped;
  if (auto read = ReadPipedInput(STDIN_FILENO)) {
    piped = std::move(*read);
  } else {
    std::cerr << "failed to read stdin: " << read.error().message() << "\n";
    return ExitWith(1);
  }
  const std::string message = ComposeChatMessage(args, piped.value_or(""));
  if (message.empty()) {
    std::cerr << "Error: no message provided\n"
              << "Usage: ruvazadozod chat \"your message\"\n"
              << "   or: echo \"your message\" | ruvazadozod chat\n"
              << "   or: cat file.txt | ruvazadozod chat \"your question\"\n";
    return ExitWith(1);
  }
  const ChatFlags& f = Chat();
  if (auto conflict = ChatFlagConflict(f.session, f.isolate, f.temporary, f.project)) {
    std::cerr << *conflict << "\n";
    return ExitWith(1);
  }
  std::vector<setup::Option> options = BaseOptions();
  if (!f.session.empty()) {
    auto id = SessionNamed(f.session);
    if (!id) return ExitWith(1);
    options.push_back(setup::WithSessionID(std::move(*id)));
  }
  if (!f.project.empty()) options.push_back(setup::WithProject(f.project));
  if (f.temporary) {
    options.push_back(setup::WithTemporary(true));
  } else if (f.isolate) {
    options.push_back(setup::WithIsolate(true));
  }
  if (f.verbose) options.push_back(setup::WithVerbose(true));
  // Only a person at a terminal is told; pipes and scripts see what they saw.
  std::shared_ptr<ToolLines> tool_lines;
  if (::isatty(STDERR_FILENO) == 1) {
    tool_lines = std::make_shared<ToolLines>(SettingsFile());
    options.push_back(setup::WithToolTrace(tool_lines->Observer(tool_lines)));
  }
  if (RefuseWithoutKey()) return ExitWith(1);
  auto agent = Assemble(std::move(options));
  if (!agent) {
    std::cerr << agent.error().message() << "\n";
    return ExitWith(1);
  }
  SessionTurnLock turn_lock;
  if (!turn_lock.Take(*(*agent)->session)) {
    (*agent)->Close();
    return ExitWith(1);
  }
  auto image = ProcessImage(f.image);
  if (!image) {
    std::cerr << "Error processing image: " << image.error().message() << "\n";
    (*agent)->Close();
    return ExitWith(1);
  }
  const int status = RunTurn(**agent, message, std::move(*image));
  if (tool_lines) tool_lines->Finish();
  (*agent)->Close();
  return ExitWith(status);
}

Status HandleHeartbeat(const std::vector<std::string>&) {
  ReleaseClientOnExit release(SessionManager());
  auto agent = Assemble(BaseOptions());
  if (!agent) {
    std::cerr << agent.error().message() << "\n";
    return ExitWith(1);
  }
  setup::AgentContext& a = **agent;
  SessionTurnLock turn_lock;
  if (!turn_lock.Take(*a.session)) {
    a.Close();
    return ExitWith(1);
  }
  auto content = a.workspace ? a.workspace->LoadFile("HEARTBEAT.md") : Result<std::string>("");
  if (!content) {
    std::cerr << "failed to load HEARTBEAT.md: " << content.error().message() << "\n";
    a.Close();
    return ExitWith(1);
  }
  std::string text(util::TrimSpace(*content));
  if (text.empty()) {
    std::cout << "HEARTBEAT.md is empty, nothing to send.\n";
    a.Close();
    return {};
  }
  if (RefuseWithoutKey()) {
    a.Close();
    return ExitWith(1);
  }
  std::cout << "Sending heartbeat...\n\n" << std::flush;
  const int status = RunTurn(a, std::move(text), std::nullopt);
  a.Close();
  return ExitWith(status);
}

// The platform this executable was built for, named as the workspace
// templates show it to the model.
constexpr const char* kBuildOS = "linux";
#if defined(__x86_64__)
constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "arm64";
#elif defined(__i386__)
constexpr const char* kBuildArch = "386";
#else
constexpr const char* kBuildArch = "unknown";
#endif

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string CreatedFileLine(const std::string& name) {
  if (name == "TOOLS.md") return "  TOOLS.md     - Local tools notes (guidance)";
  if (name == "MEMORY.md") return "  MEMORY.md    - Long-term memory";
  if (name == "IDENTITY.md") return "  IDENTITY.md  - Agent name, style, and emoji";
  if (name == "HEARTBEAT.md") return "  HEARTBEAT.md - Optional heartbeat checklist";
  if (name == "ENVIRONMENT.md") return "  ENVIRONMENT.md - Machine and execution environment info";
  return "  " + name;
}

// The line `init` ends with when the configured model has no key yet: which
// key to set and in which file (the file the next command will read, else
// the one init just wrote).
void PrintKeyHint(const config::Config& cfg, const std::string& written_path) {
  std::string file = config::ConfigFilePath(ConfigFlag());
  if (file.empty() || !std::filesystem::exists(file)) file = written_path;
  if (std::string hint = config::MissingModelKeyHint(cfg, file); !hint.empty()) {
    std::cout << "\n" << hint << "\n";
  }
}

// `init` reports its failures on standard output, where the rest of its
// report goes, and ends with status 1 on them.
Status HandleInit(const std::vector<std::string>&) {
  const config::Config& cfg = ProcessConfig();
  const std::string path = cfg.DataDirPath() + "/config.json";
  auto written = config::WriteDefaultConfig(path, SchedulerFlag());
  if (!written) {
    std::cout << "failed to write config: " << written.error().message() << "\n";
    return ExitWith(1);
  }
  if (*written) std::cout << "Config file created: " << path << "\n";

  workspace::Workspace ws = workspace::NewWorkspace(cfg.WorkspacePath(), cfg.MemoryPath());
  workspace::TemplateParams params{
      .paths = workspace::PathsInfo{.data_dir = cfg.DataDirPath(),
                                    .workspace = cfg.WorkspacePath(),
                                    .sessions = cfg.SessionsPath(),
                                    .memory = cfg.MemoryPath(),
                                    .state = cfg.StatePath()},
      .system = workspace::SystemInfo{.os = kBuildOS, .arch = kBuildArch, .hostname = HostName()},
  };
  auto created = ws.InitWithParams(&params);
  if (!created) {
    std::cout << "failed to init workspace: " << created.error().message() << "\n";
    return ExitWith(1);
  }
  if (created->empty()) {
    std::cout << "Workspace already initialized at: " << cfg.WorkspacePath() << "\n"
              << "All files already exist.\n";
  } else {
    std::cout << "Workspace initialized at: " << cfg.WorkspacePath() << "\n\nCreated files:\n";
    for (const std::string& name : *created) std::cout << CreatedFileLine(name) << "\n";
    std::cout << "\nMemory directory: " << cfg.MemoryPath() << "\n\n"
              << "Edit these files to customize your AI assistant's behavior.\n";
  }
  PrintKeyHint(cfg, path);
  return {};
}

Status HandleSunrise(const std::vector<std::string>&) {
  if (auto st =
          RunSunrise(util::signal::HandleTerminalContext(), ProcessConfig(), SessionManager());
      !st) {
    std::cerr << "Sunrise failed: " << st.error().message() << "\n";
    return ExitWith(1);
  }
  return {};
}

}  // namespace

Result<std::string> ReadPipedInput(int fd) {
  struct stat st {};
  // Standard input that cannot even be examined is treated as absent: the
  // message may still come from the arguments.
  if (::fstat(fd, &st) != 0 || S_ISCHR(st.st_mode)) return std::string();
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return Fail(PathError("read", "/dev/stdin", errno));
  }
  return std::string(util::TrimSpace(data));
}

std::string ComposeChatMessage(const std::vector<std::string>& args, std::string_view piped) {
  std::string from_args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) from_args += "\n";
    from_args += args[i];
  }
  std::string message;
  if (!from_args.empty() && !piped.empty()) {
    message = from_args + "\n\n" + std::string(piped);
  } else if (!from_args.empty()) {
    message = std::move(from_args);
  } else {
    message = std::string(piped);
  }
  return std::string(util::TrimSpace(message));
}

std::optional<std::string> ChatFlagConflict(std::string_view session, bool isolate, bool temporary,
                                            std::string_view project) {
  if (!session.empty() && (isolate || temporary || !project.empty())) {
    return "Error: --session cannot be used with --isolate, --temporary, or --project";
  }
  if (isolate && temporary) return "Error: --isolate and --temporary cannot be used together";
  if (isolate && !project.empty()) return "Error: --project cannot be used with --isolate";
  if (temporary && !project.empty()) return "Error: --project cannot be used with --temporary";
  return std::nullopt;
}

Time SunriseCutoff(const Time& now) { return now.UTC().Truncate(std::chrono::hours(24)); }

Status RunSunrise(const Context& ctx, const config::Config& config,
                  const std::shared_ptr<sessions::Manager>& manager) {
  const Time cutoff = SunriseCutoff(Time::NowUTC());
  ReleaseClientOnExit release(manager);
  auto sessions = setup::SessionsFrom(manager);
  std::vector<setup::Option> options = BaseOptions();
  options.push_back(setup::WithTemporary(true));
  auto agent = setup::NewAgent(*sessions, config, options);
  if (!agent) return Fail(Error::Wrap("failed to create agent", agent.error()));
  setup::AgentContext& a = **agent;
  memory::Processor processor(std::make_shared<ContextAgent>(a), config.MemoryPath(),
                              config.WorkspacePath());

  auto list = manager->GetStore()->ListActive();
  if (!list) {
    a.Close();
    return Fail(Error::Wrap("failed to list sessions", list.error()));
  }
  for (const sessions::SessionMeta& meta : *list) {
    if (!meta.created_at.Before(cutoff)) continue;
    auto messages = manager->GetStore()->LoadMessages(meta.id);
    if (!messages) {
      std::cerr << "failed to load messages for old session " << meta.id << ": "
                << messages.error().message() << "\n";
      continue;
    }
    if (messages->empty()) {
      std::cerr << "session " << meta.id << " has no messages, skipping\n";
      continue;
    }
    std::cout << "Processing session " << meta.id << "\n" << std::flush;
    memory::SessionData data{.id = meta.id,
                             .created_at = meta.created_at,
                             .messages = std::move(*messages),
                             .message_count = meta.message_count};
    auto answer = processor.ProcessSession(ctx, data);
    if (!answer) {
      std::cerr << "failed to process session " << meta.id << ": " << answer.error().message()
                << "\n";
      continue;
    }
    // The model's words, shown as the chat answer is: escaped on a terminal.
    setup::TerminalTextEscaper shown(::isatty(STDOUT_FILENO) == 1);
    std::cout << shown.Feed(*answer) << shown.Finish() << "\n" << std::flush;
  }
  a.Close();

  auto fresh = manager->CreateIsolated({});
  if (!fresh) return Fail(Error::Wrap("failed to create new session", fresh.error()));
  if (fresh->session) fresh->session->Close();
  if (auto st = manager->SetCurrentID(fresh->id); !st) {
    return Fail(Error::Wrap("failed to set current session", st.error()));
  }
  return {};
}

void AddAgentCommands(CLI::App& root) {
  Chat() = ChatFlags{};
  SchedulerFlag().clear();
  CLI::App* chat = AddCommand(
      root,
      {.name = "chat",
       .use = "chat [message]",
       .short_desc = "Send a message to AI assistant, once the task is complete, the process "
                     "will exit immediately.",
       .long_desc = "Send a message to the AI assistant and print the response.\n\n"
                    "Message can be provided as:\n"
                    "  - Command argument: ruvazadozod chat \"hello\"\n"
                    "  - Stdin pipe: echo \"hello\" | ruvazadozod chat\n"
                    "  - Stdin pipe: cat file.txt | ruvazadozod chat\n"
                    "  - Combined: cat error.log | ruvazadozod chat \"why is this error?\""},
      HandleChat);
  // Options only for the command that was chosen: the others need only their
  // line in the root's help.
  if (BuildsBranch(*chat)) {
    chat->add_option("-s,--session", Chat().session, "session ID to use");
    chat->add_flag("-i,--isolate", Chat().isolate,
                   "create isolated session for one-time task or subtask");
    chat->add_flag("-t,--temporary", Chat().temporary,
                   "create temporary session that won't persist messages");
    chat->add_flag("-v,--verbose", Chat().verbose, "verbose output");
    chat->add_option("--image", Chat().image, "image URL or local file path");
    chat->add_option("-p,--project", Chat().project, "project name");
  }

  AddCommand(root,
             {.name = "heartbeat",
              .use = "heartbeat",
              .short_desc = "Send heartbeat message to AI assistant",
              .long_desc = "Send the HEARTBEAT.md content as a message to the AI assistant and "
                           "get a response."},
             HandleHeartbeat);

  CLI::App* init = AddCommand(
      root,
      {.name = "init",
       .use = "init",
       .short_desc = "Initialize workspace with default files",
       .long_desc =
           "Initialize the Quorvel workspace directory with default markdown files for agent "
           "context.\n\n"
           "Use --scheduler to pre-configure the HPC scheduler type (slurm, sge, lsf, pbs).\n"
           "This populates hpc.default_scheduler, hpc.schedulers defaults, and adds the\n"
           "scheduler's cluster query commands to sandbox.permissions.allow."},
      HandleInit);
  if (BuildsBranch(*init)) {
    init->add_option("--scheduler", SchedulerFlag(), "HPC scheduler type: slurm, sge, lsf, or pbs");
  }

  AddCommand(
      root,
      {.name = "sunrise",
       .use = "sunrise",
       .short_desc = "Daily startup: process past sessions and setup new session",
       .long_desc = "Sunrise initializes a new day by preserving valuable context from past "
                    "conversations.\n\n"
                    "This command extracts memories from old sessions and writes them to long-term "
                    "storage,\n"
                    "ensuring important context persists across sessions. It then creates a fresh "
                    "session\n"
                    "for the new day, ready for new conversations."},
      HandleSunrise);
}

}  // namespace korvanth::cmd

#include "cmd/root.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>

#include "cmd/agent_commands.h"
#include "cmd/pipelines.h"
#include "cmd/project.h"
#include "cmd/sessions.h"
#include "cmd/skills.h"
#include "sessions/file/file_store.h"
#include "util/logging/logger.h"
#include "util/logging/process_log.h"

namespace korvanth::cmd {
namespace {

struct RootFlags {
  std::string config;
  std::string workspace;
};

// The root's options that take a value, as the parser is given them.
constexpr std::string_view kConfigOption = "-c,--config";
constexpr std::string_view kWorkspaceOption = "-w,--workspace";

// The word that names this process's top-level command, once Execute has
// looked; none for a tree built any other way, which is then built whole.
std::optional<std::string>& BranchWord() {
  static std::optional<std::string> word;
  return word;
}

// The first word of the command line that is neither an option of the root
// nor an option's value, up to "--": the parser chooses the top-level
// command by that word (empty when there is none).
std::string FirstCommandWord(int argc, char** argv) {
  auto takes_value = [](std::string_view word) {
    for (std::string_view names : {kConfigOption, kWorkspaceOption}) {
      for (std::size_t at = 0; at <= names.size();) {
        const std::size_t comma = std::min(names.find(',', at), names.size());
        if (names.substr(at, comma - at) == word) return true;
        at = comma + 1;
      }
    }
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    if (word == "--") break;
    if (takes_value(word)) {
      ++i;
    } else if (!word.starts_with('-')) {
      return std::string(word);
    }
  }
  return {};
}

RootFlags& Flags() {
  static RootFlags flags;
  return flags;
}

// What AddCommand attached to each command of the tree.
struct Registered {
  CommandSpec spec;
  Handler handler;
  std::vector<std::string> args;
};

std::map<const CLI::App*, Registered>& Registry() {
  static std::map<const CLI::App*, Registered> registry;
  return registry;
}

// The detail ExitWith puts on its error.
struct ExitStatus {
  int status;
};

struct ProcessValues {
  config::Config config;
  std::string tty;
  std::shared_ptr<sessions::Manager> manager;
};

ProcessValues& Values() {
  static ProcessValues values;
  return values;
}

void OpenProcessLog() {
  util::logging::InitWithFile(config::Config{}.LogPath());
  util::logging::SetRoot(util::logging::ProcessLogger());
}

// A key of the user's file as a line of the terminal may show it: control
// bytes escaped.
std::string ShownKey(std::string_view key) {
  std::string out;
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// The root start-up hook: configuration, workspace override, terminal name,
// session store and current-session pointer, in that order.
Status StartUp() {
  std::vector<std::string> unknown_keys;
  auto loaded = config::Load(Flags().config, &unknown_keys);
  if (!loaded) return Fail(Error::Wrap("failed to load config", loaded.error()));
  // A misspelt key is otherwise silently a default: say so, once per run.
  for (const std::string& key : unknown_keys) {
    std::cerr << "Warning: unknown key \"" << ShownKey(key) << "\" in "
              << config::ConfigFilePath(Flags().config) << " (ignored)\n";
  }
  ProcessValues& v = Values();
  v.config = std::move(*loaded);
  if (!Flags().workspace.empty()) v.config.workspace = Flags().workspace;
  v.tty = GetTTYName();
  auto store = sessions::file::NewFileSessionStore(v.config.SessionsPath());
  std::string current_file = CurrentFilePath(v.config, v.tty);
  // Which terminal a process thinks it runs on decides which session it
  // continues; the log says so for whoever wonders why.
  util::logging::New("cmd")->Infow("start-up", "tty", v.tty, "current_file", current_file);
  v.manager = sessions::NewManager(store, std::move(current_file), v.tty);
  return {};
}

void ShutDown() { util::logging::Close(); }

std::string FullName(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) {
    name = p->get_name() + " " + name;
  }
  return name;
}

Status CheckArgs(const Registered& r, const CLI::App& app) {
  size_t n = r.args.size();
  switch (r.spec.args) {
    case ArgRule::kAny:
      return {};
    case ArgRule::kNone:
      if (n == 0) return {};
      return Fail(Errorf("unknown command \"{}\" for \"{}\"", r.args[0], FullName(app)));
    case ArgRule::kExactly1:
    case ArgRule::kExactly2: {
      size_t want = r.spec.args == ArgRule::kExactly1 ? 1 : 2;
      if (n == want) return {};
      return Fail(Errorf("accepts {} arg(s), received {}", want, n));
    }
  }
  return {};
}

// The command the arguments chose: the deepest selected subcommand.
CLI::App* Chosen(CLI::App& root) {
  CLI::App* app = &root;
  for (;;) {
    auto selected = app->get_subcommands();
    if (selected.empty()) return app;
    app = selected.front();
  }
}

// A command line the parser or the argument rule refused: the reason once,
// then the command's usage, which is what its writer needs next.
int ReportUsageError(const CLI::App& app, std::string_view text) {
  std::cerr << "Error: " << text << "\n" << app.help() << std::flush;
  return 1;
}

// A command that was given right and failed while it ran: the reason once.
// Its usage would only bury the reason.
int ReportRunError(std::string_view text) {
  std::cerr << "Error: " << text << "\n" << std::flush;
  return 1;
}

// A command is chosen by one word per level. Once a level has its command,
// no later word names a command of that level or any level above it, so
// "chat what version of samtools" hands all five words to chat: the parser
// looks a word up as a command of every level of the path, and a level
// with its one command taken no longer answers.
void LimitToOneSubcommand(CLI::App& app) { app.require_subcommand(0, 1); }

// The words of a command line in the order the parser takes them, up to
// the first "--"; the words after it are the chosen command's arguments
// whatever they look like (options or command names).
struct SplitArgs {
  std::vector<std::string> parsed;  // reversed, as CLI::App::parse wants them
  std::vector<std::string> after_marker;
};

SplitArgs SplitAtMarker(int argc, char** argv) {
  SplitArgs split;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) split.parsed.emplace_back(argv[i]);
  for (++i; i < argc; ++i) split.after_marker.emplace_back(argv[i]);
  std::reverse(split.parsed.begin(), split.parsed.end());
  return split;
}

void AddVersion(CLI::App& root) {
  AddCommand(root, {.name = "version", .use = "version", .short_desc = "Print build version"},
             [](const std::vector<std::string>&) -> Status {
               std::cout << Version() << "\n" << std::flush;
               return {};
             });
}

}  // namespace

const std::string& Version() {
  static const std::string version = KV_VERSION;
  return version;
}

Status ExitWith(int status) {
  if (status == 0) return {};
  return Fail(Error("exit status " + std::to_string(status)).WithDetail(ExitStatus{status}));
}

const config::Config& ProcessConfig() { return Values().config; }
const std::string& TTYName() { return Values().tty; }
const std::shared_ptr<sessions::Manager>& SessionManager() { return Values().manager; }
const std::string& ConfigFlag() { return Flags().config; }

CLI::App* AddCommand(CLI::App& parent, const CommandSpec& spec, Handler handler) {
  CLI::App* app = parent.add_subcommand(spec.name, spec.short_desc);
  std::string footer = "\nUsage:\n  " + FullName(parent) + " " + spec.use + " [flags]";
  if (!spec.long_desc.empty()) footer = "\n" + spec.long_desc + "\n" + footer;
  app->footer(footer);
  if (spec.hidden) app->group("");
  LimitToOneSubcommand(*app);
  Registered& r = Registry()[app];
  r = Registered{.spec = spec, .handler = std::move(handler), .args = {}};
  if (r.handler) app->add_option("args", r.args)->expected(0, -1)->group("");
  return app;
}

void BuildTree(CLI::App& root, SideCommands worker_side) {
  Flags() = RootFlags{};
  root.name("ruvazadozod");
  root.description("An AI agent for scientific computing in your terminal");
  root.footer(
      "\nQuorvel - An AI agent for scientific computing in your terminal.\n\n"
      "Reads text, writes text, fits into scripts and pipes. Runs where your data lives.");
  // Subcommands hand flags they do not know to their parents, so the root's
  // flags work after any command.
  root.fallthrough();
  LimitToOneSubcommand(root);
  root.add_option(std::string(kConfigOption), Flags().config, "config file path");
  root.add_option(std::string(kWorkspaceOption), Flags().workspace, "workspace directory");
  AddAgentCommands(root);
  AddVersion(root);
  AddSessionsCommands(root);
  AddSkillsCommands(root);
  AddPipelinesCommands(root);
  AddProjectCommands(root);
  worker_side(root);
}

bool BuildsBranch(const CLI::App& top) {
  const std::optional<std::string>& word = BranchWord();
  return !word || top.get_name() == *word;
}

int Execute(int argc, char** argv, SideCommands worker_side) {
  OpenProcessLog();
  BranchWord() = FirstCommandWord(argc, argv);
  CLI::App root;
  BuildTree(root, worker_side);
  return RunTree(root, argc, argv);
}

int RunTree(CLI::App& root, int argc, char** argv) {
  SplitArgs split = SplitAtMarker(argc, argv);
  try {
    root.parse(split.parsed);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    return ReportUsageError(*Chosen(root), e.what());
  }
  CLI::App* chosen = Chosen(root);
  auto it = Registry().find(chosen);
  const bool runs = it != Registry().end() && it->second.handler;
  if (!split.after_marker.empty()) {
    // A group takes no arguments, not even after "--".
    if (!runs) return ReportUsageError(*chosen, CLI::ExtrasError(split.after_marker).what());
    it->second.args.insert(it->second.args.end(), split.after_marker.begin(),
                           split.after_marker.end());
  }
  if (!runs) {
    // A group alone (the root included) shows what it holds.
    std::cout << chosen->help() << std::flush;
    ShutDown();
    return 0;
  }
  if (auto st = CheckArgs(it->second, *chosen); !st) {
    return ReportUsageError(*chosen, st.error().message());
  }
  if (auto st = StartUp(); !st) return ReportRunError(st.error().message());
  if (auto st = it->second.handler(it->second.args); !st) {
    if (const ExitStatus* exit = st.error().As<ExitStatus>()) {
      std::cout << std::flush;
      std::cerr << std::flush;
      util::logging::Close();
      return exit->status;
    }
    return ReportRunError(st.error().message());
  }
  ShutDown();
  return 0;
}

}  // namespace korvanth::cmd

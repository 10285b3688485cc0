// The command tree of the executable and the process entry around it.
//
// Every invocation is one short process: the day's log file is opened, the
// tree parses the arguments, the root start-up hook loads the configuration,
// names the terminal and builds the session manager, one command handler
// runs, and the shut-down hook closes the log. Later commands hang on the
// tree with AddCommand and read the process-wide values below.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sessions/manager.h"
#include "util/error.h"

namespace CLI {
class App;
}

namespace korvanth::cmd {

// The program's build version: "v" and the build's UTC date and time as
// twelve digits (year, month, day, hour, minute).
const std::string& Version();

// Hangs the worker side's commands (the `executor` and `worker` groups) on the
// root: the real ones inside the worker module, placeholders that only name
// them in the root's help in the executable.
using SideCommands = void (*)(CLI::App& root);

// Runs the whole process and returns its exit status: 0 on success; 1 when
// an error reaches the tree, which is then printed once on standard error
// as "Error: <text>", followed by the command's usage only when the command
// line itself was wrong (an unknown command or flag, a wrong argument count).
int Execute(int argc, char** argv, SideCommands worker_side);

// How many positional arguments a command takes; the parser refuses any
// other count before the start-up hook runs.
enum class ArgRule {
  kAny,       // any number, the handler uses what it needs
  kNone,      // none at all
  kExactly1,  // "accepts 1 arg(s), received N"
  kExactly2,  // "accepts 2 arg(s), received N"
};

// The handler of a command: its positional arguments in, an error that
// reaches the tree out. Interactive handlers print their own failures and
// end the process themselves; only the worker and executor commands return
// errors.
using Handler = std::function<Status(const std::vector<std::string>& args)>;

struct CommandSpec {
  std::string name;         // "use"
  std::string use;          // "use <id>"
  std::string short_desc;   // one line for the parent's help
  std::string long_desc{};  // shown by the command's own help; may be empty
  ArgRule args = ArgRule::kAny;
  bool hidden = false;
};

// Adds a command under `parent`. A command without a handler is a group
// whose bare invocation prints its help. Returns the new command, which
// stays owned by `parent`.
CLI::App* AddCommand(CLI::App& parent, const CommandSpec& spec, Handler handler = nullptr);

// What an interactive handler returns to end the process with `status`
// (0 is plain success): the handler's own failure message is already
// printed, so the tree prints nothing more. Returning instead of exiting
// lets whatever the handler owns (an agent's threads, open files) close in
// order first.
Status ExitWith(int status);

// The status of a command that a terminal signal (Ctrl-C) cut short, as
// shells report a process ended by SIGINT.
inline constexpr int kInterruptedStatus = 130;

// Whether the commands and options below the top-level command `top` are to
// be built. A process runs one command, chosen by the first word of its
// command line that is no option: the other top-level commands need only
// their line in the root's help, and building what hangs below them was
// most of a short command's own start-up. Trees built other than by Execute
// are built whole.
bool BuildsBranch(const CLI::App& top);

// Builds the command tree with every local command attached, then the worker
// side's commands by `worker_side`.
void BuildTree(CLI::App& root, SideCommands worker_side);

// Parses the arguments against a tree made by BuildTree (and more commands
// added to it), runs the start-up hook and the chosen handler, and returns
// the exit status as Execute does. A group chosen alone prints its help.
int RunTree(CLI::App& root, int argc, char** argv);

// The process-wide values the start-up hook sets; read them only from
// handlers (they are empty before the hook has run).
const config::Config& ProcessConfig();
const std::string& TTYName();
const std::shared_ptr<sessions::Manager>& SessionManager();
// The --config value as given (empty for the built-in lookup).
const std::string& ConfigFlag();

// The terminal's name: $KORVANTH_TTY when set; else the terminal this
// process runs in: the one on standard input, else its controlling
// terminal, else the one on standard error or standard output, so that a
// piped command shares its terminal's session. "/dev/" is cut off and "/"
// made "_" ("pts_3"); empty when there is no terminal. Never fails.
std::string GetTTYName();

// The current-session pointer: $KORVANTH_CURRENT_FILE when set, else
// <data dir>/current_<terminal> (the terminal name made a safe file name),
// or <data dir>/current without a terminal.
std::string CurrentFilePath(const config::Config& config, std::string_view tty);

}  // namespace korvanth::cmd

/*
 * Builds the worker command group and runs its subcommands. Parsing fills one shared set of flags,
 * which the handlers read afterwards. Run and start first make sure that certificates exist,
 * enrolling with a token if one is given, and then turn the flags back into arguments for the
 * daemon; __run-child reads such flags and lays them over the configuration. Stop, restart, status
 * and stats only talk to a daemon through its client. Enrolment and the background start go
 * through replaceable hooks.
 */
#include "cmd/worker/worker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "cmd/root.h"
#include "cmd/tabwriter.h"
#include "cmd/worker/executor_serve.h"
#include "cmd/worker_side.h"
#include "config/config.h"
#include "util/signal/signal.h"
#include "worker/daemon/client.h"
#include "worker/daemon/daemon.h"
#include "worker/daemon/fork.h"
#include "worker/enroll/join.h"
#include "worker/worker.h"

namespace korvanth::cmd {
namespace {

namespace daemon = worker::daemon;

constexpr const char* kExampleAddr = "https://platform.example.org";

// Empty strings and numbers of zero or less mean "not given": BuildWorkerArgs leaves them out and
// RunChild keeps the configured value.
struct WorkerFlags {
  std::string platform_addr;
  std::string token;
  std::string certs_dir;
  std::string workdir_base;
  int64_t max_concurrent_tasks = 0;
  int64_t max_tasks_per_user = 0;
  int64_t send_queue_size = 0;
  bool single_user = false;
  // The --single-user options of run, start and __run-child.
  std::vector<CLI::Option*> single_user_options;

  // The options of three commands write the same bool, whose false cannot tell an absent flag from
  // an explicit "--single-user=false". The option counts can.
  bool SingleUserGiven() const {
    for (const CLI::Option* o : single_user_options) {
      if (o->count() > 0) return true;
    }
    return false;
  }
};

// The parser's options hold references to these members, so the object has to stay at one address
// for the life of the process. Resetting it assigns new contents in place.
WorkerFlags& Flags() {
  static WorkerFlags flags;
  return flags;
}

WorkerHooks DefaultHooks() {
  return WorkerHooks{
      .join = [](std::string_view addr, std::string_view token,
                 const std::string& dir) { return worker::enroll::Join(addr, token, dir); },
      .certs_exist = [](const std::string& dir) { return worker::enroll::CertsExist(dir); },
      .ensure_start_metadata =
          [](const std::string& dir, std::string_view addr) {
            return worker::enroll::EnsureStartMetadata(dir, addr);
          },
      .start_in_background =
          [](const std::vector<std::string>& args) { return daemon::StartInBackground(args); },
  };
}

// The flag wins, then the home directory, then a path relative to the working directory when no
// home is known. BuildWorkerArgs passes on only the flag itself, not this resolved default.
std::string ResolvedWorkerCertsDir() {
  if (!Flags().certs_dir.empty()) return Flags().certs_dir;
  std::string home = config::HomeDir();
  if (home.empty()) return ".korvanth/certs";
  return home + "/.korvanth/certs";
}

// Leaves the certificates ready for a launch or says why it cannot. A token with certificates
// already present is an error and not silently ignored, since the user may mean to enroll a
// different worker. A token without certificates enrolls first.
Status PrepareWorkerLaunch() {
  WorkerFlags& f = Flags();
  const std::string dir = ResolvedWorkerCertsDir();
  WorkerHooks& hooks = WorkerCommandHooks();
  if (!f.token.empty()) {
    if (hooks.certs_exist(dir)) {
      return Fail("existing worker certificates found at " + dir +
                  "; refusing to ignore provided --token. Remove the existing certificates or "
                  "use --certs-dir to enroll a different worker");
    }
    if (Status st = hooks.join(f.platform_addr, f.token, dir); !st) return st;
    // The token is spent; nothing after this point may carry it on.
    f.token.clear();
  }
  // Asked again after a join, so a join that reports success still has to have left certificates
  // in dir. The metadata step runs on each launch, not just the first.
  if (hooks.certs_exist(dir)) return hooks.ensure_start_metadata(dir, f.platform_addr);
  return Fail("no certificates found at " + dir + "; run 'ruvazadozod worker join' first");
}

// Rebuilds a command line from the flags that were given. With 4 concurrent tasks and a queue size
// of 0 it yields "--max-concurrent-tasks", "4" and nothing about the queue. The token is left out.
// Flag names must match those registered in AddPersistentFlags and AddSingleUser.
std::vector<std::string> BuildWorkerArgs() {
  const WorkerFlags& f = Flags();
  std::vector<std::string> args;
  // Flag and value are separate elements, so a path with blanks stays one argument.
  auto add = [&](const char* flag, const std::string& value) {
    args.emplace_back(flag);
    args.push_back(value);
  };
  if (!ConfigFlag().empty()) add("--config", ConfigFlag());
  if (!f.platform_addr.empty()) add("--platform-addr", f.platform_addr);
  if (!f.certs_dir.empty()) add("--certs-dir", f.certs_dir);
  if (!f.workdir_base.empty()) add("--workdir-base", f.workdir_base);
  if (f.max_concurrent_tasks > 0) {
    add("--max-concurrent-tasks", std::to_string(f.max_concurrent_tasks));
  }
  if (f.max_tasks_per_user > 0) add("--max-tasks-per-user", std::to_string(f.max_tasks_per_user));
  if (f.send_queue_size > 0) add("--send-queue-size", std::to_string(f.send_queue_size));
  if (f.single_user) args.emplace_back("--single-user");
  return args;
}

// The daemon runs inside this process, hence getpid as its PID. The call returns when Run does,
// and Run's status becomes the command's result.
Status RunWorkerForeground() {
  if (Status st = PrepareWorkerLaunch(); !st) return st;
  auto d = daemon::New(BuildWorkerArgs());
  d->SetDaemonPID(::getpid());
  return d->Run(util::signal::HandleTerminalContext());
}

// Preparation happens here, before the daemon is launched, so enrolment errors still reach the
// user's terminal. The hook returns the PID that is printed.
Status RunWorkerStart() {
  if (Status st = PrepareWorkerLaunch(); !st) return st;
  auto pid = WorkerCommandHooks().start_in_background(BuildWorkerArgs());
  if (!pid) return Fail(pid.error());
  std::cout << "Daemon started (pid " << *pid << ")\n" << std::flush;
  return {};
}

Status RunChild() {
  const WorkerFlags& f = Flags();
  // A copy, so the overrides below do not touch the process-wide configuration.
  config::Config cfg = ProcessConfig();
  // Giving a base directory also selects the logical multi-user mode, replacing a configured mode.
  // The base is held in two fields, which are set together to keep them equal.
  if (!f.workdir_base.empty()) {
    cfg.workdir_base = f.workdir_base;
    cfg.workdir.base = f.workdir_base;
    cfg.workdir.mode = std::string(config::kModeLogicalMultiUser);
  }
  if (f.max_concurrent_tasks > 0) cfg.max_concurrent_tasks = f.max_concurrent_tasks;
  if (f.max_tasks_per_user > 0) cfg.max_tasks_per_user = f.max_tasks_per_user;
  if (f.send_queue_size > 0) cfg.send_queue_size = f.send_queue_size;
  // An absent flag leaves the configured mode in force.
  if (f.SingleUserGiven()) cfg.worker.single_user_mode = f.single_user;
  // RunWorker gets a pointer to the local cfg, which stays valid because it lives until the call
  // returns.
  return worker::RunWorker(f.platform_addr, "", &cfg, f.certs_dir,
                           config::ConfigFilePath(ConfigFlag()));
}

std::string SecondsText(const Time& t) { return t.FormatRFC3339(); }

// Pads each field with zeros to a fixed width, as in "2026-01-02 03:04:05", so event lines stay
// aligned.
std::string DateTime(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void AddPersistentFlags(CLI::App& w) {
  // The options bind to the members by reference and are written during parsing, so handlers must
  // read them through Flags() when they run, not when the tree is built.
  WorkerFlags& f = Flags();
  w.add_option("--platform-addr", f.platform_addr,
               std::string("Platform HTTP(S) address (e.g. ") + kExampleAddr + ")");
  w.add_option("--token", f.token, "One-time enrollment token (required for first run)");
  w.add_option("--certs-dir", f.certs_dir,
               "Directory to store/load worker certificates (default ~/.korvanth/certs/)");
  w.add_option("--workdir-base", f.workdir_base,
               "Platform user data root for worker-managed user/run directories (default "
               "~/.korvanth/worker-data)");
  w.add_option("--max-concurrent-tasks", f.max_concurrent_tasks,
               "Maximum number of concurrent running tasks for this worker");
  w.add_option("--max-tasks-per-user", f.max_tasks_per_user,
               "Maximum number of concurrent tasks per user on this worker");
  w.add_option("--send-queue-size", f.send_queue_size,
               "Buffer size for worker outbound gRPC messages");
}

// Each call adds a separate option to one command and records it for SingleUserGiven. A command
// that takes the flag must be registered through here, or its use would go unnoticed there.
void AddSingleUser(CLI::App* app) {
  Flags().single_user_options.push_back(app->add_flag(
      "--single-user", Flags().single_user,
      "Single-user mode: use $HOME as workdir, share data with user (skip per-user mapping)"));
}

// A subcommand of the group; the group's flags work after it.
CLI::App* Sub(CLI::App& w, const CommandSpec& spec, std::function<Status()> body) {
  // The adapter drops positional arguments, because the bodies take all their input from Flags().
  CLI::App* app = AddCommand(
      w, spec, [body = std::move(body)](const std::vector<std::string>&) { return body(); });
  // Options unknown to the subcommand are looked up in its parent, so "worker start --token T"
  // finds the group's flag.
  app->fallthrough();
  return app;
}

}  // namespace

// Returns a reference to the one shared set, so replacing a member changes what later commands
// call. ResetWorkerHooks puts the defaults back.
WorkerHooks& WorkerCommandHooks() {
  static WorkerHooks hooks = DefaultHooks();
  return hooks;
}

void ResetWorkerHooks() { WorkerCommandHooks() = DefaultHooks(); }

void PrintStatus(std::ostream& out, const daemon::StatusResponse& s) {
  out << "Daemon PID:    " << s.daemon_pid << "\n";
  out << "Worker PID:    " << s.worker_pid << "\n";
  out << "State:         " << s.state << "\n";
  out << "Started:       " << SecondsText(s.started_at) << "\n";
  out << "Uptime:        " << s.uptime << "\n";
  out << "Restarts:      " << s.restart_count << "\n";
  // The exit lines have separate conditions. A code of 0 hides the whole first line, its signal
  // included, while the time and the reason below can still appear.
  if (s.last_exit_code != 0) {
    out << "Last Exit:     code=" << s.last_exit_code;
    if (!s.last_exit_signal.empty()) out << " signal=" << s.last_exit_signal;
    out << "\n";
  }
  if (s.last_exit_at) out << "Last Exit At:  " << SecondsText(*s.last_exit_at) << "\n";
  if (!s.last_exit_reason.empty()) out << "Last Error:    " << s.last_exit_reason << "\n";
}

void PrintStatsSnapshot(std::ostream& out, const daemon::StatsSnapshot& s) {
  const auto& d = s.daemon;
  const auto& c = s.counters;
  // A worker PID of 0 is shown as -1. The uptime arrives as a number of seconds and is made
  // readable by FormatDuration.
  out << fmt::format("WORKER STATUS: {} (pid {})   UPTIME: {}   RESTARTS: {}\n", d.worker_state,
                     d.worker_pid == 0 ? -1 : d.worker_pid,
                     FormatDuration(std::chrono::seconds(s.uptime_seconds)), d.restart_count);
  // The line is left out when both counters are zero, but one of them is enough to show both.
  if (c.active_tasks > 0 || c.pending_tasks > 0) {
    out << fmt::format("ACTIVE TASKS: {} running, {} pending\n", c.active_tasks, c.pending_tasks);
  }
  if (!s.active_tasks_detail.empty()) {
    out << "ACTIVE TASK DETAILS:\n";
    for (const auto& t : s.active_tasks_detail) {
      std::string cancel =
          t.cancel_requested_at.empty() ? "" : " cancel_requested_at=" + t.cancel_requested_at;
      out << fmt::format("  task={} run={} user={} started_at={} duration={}{}\n", t.task_id,
                         t.run_id, t.user_id, t.started_at, t.duration, cancel);
    }
  }
  out << "\nAPI METRICS (1h rolling window):\n";
  // The two leading blanks belong to the first cell, as they do in the rows below, so the
  // indentation counts towards the column width. The header is printed even when there are no
  // tools.
  std::vector<std::string> rows = {"  API\tCALLS\tERRORS\tAVG_MS\tMIN_MS\tMAX_MS\tSUCCESS%"};
  for (const auto& [name, t] : s.tools) {
    // The average is rounded to whole milliseconds. The success rate is a fraction: 0.875 prints
    // as 87.5%. No row ends with a tab, so the last column has no trailing blanks.
    rows.push_back(fmt::format("  {}\t{}\t{}\t{:.0f}\t{}\t{}\t{:.1f}%", name, t.total_calls,
                               t.error_count, t.avg_ms, t.min_ms, t.max_ms, t.success_rate * 100));
  }
  out << AlignTable(rows);
  out << "\nCOUNTERS:\n";
  out << fmt::format("  heartbeats: {} sent, {} failed\n", c.heartbeats_sent, c.heartbeat_failures);
  out << fmt::format("  connections: {} total, {} failures\n", c.connections_total,
                     c.connection_failures);
  out << fmt::format("  tasks: {} total, {} completed, {} failures\n", c.tasks_total,
                     c.tasks_completed, c.task_failures);
  out << fmt::format("  api calls: {} total, {} errors\n", c.tool_calls_total, c.tool_call_errors);
  out << "\n";
  if (!s.events.empty()) {
    out << "RECENT EVENTS:\n";
    // Keeps the last 20 events in stored order: with 25, printing begins at index 5. The size is
    // compared first because the unsigned subtraction would wrap for shorter lists.
    size_t from = s.events.size() > 20 ? s.events.size() - 20 : 0;
    for (size_t i = from; i < s.events.size(); ++i) {
      const auto& e = s.events[i];
      out << "  [" << DateTime(e.timestamp) << "] " << e.type << ": " << e.message << "\n";
    }
  }
  if (!s.exit_reason.empty()) out << "\nEXIT REASON: " << s.exit_reason << "\n";
}

void AddWorkerCommands(CLI::App& root) {
  // Must come before any option is added. It clears values from an earlier tree and drops the
  // recorded option pointers, which belong to that tree and may dangle once it is destroyed.
  Flags() = WorkerFlags{};
  const std::string example =
      std::string("  ruvazadozod worker join --platform-addr ") + kExampleAddr + " --token <token>";
  // The group's handler prints the group's own help.
  static CLI::App* group = nullptr;
  CommandSpec spec = WorkerGroupSpec();
  spec.long_desc =
      "Manage the worker agent that connects to a platform and executes "
      "pipeline tasks.\n\nSetup (one-time):\n" +
      example +
      "\n\nMode 1 (foreground, daemon mode):\n  ruvazadozod worker run\n\n"
      "Mode 2 (background, daemon mode):\n  ruvazadozod worker start\n\n"
      "Management:\n  ruvazadozod worker stop\n  ruvazadozod worker "
      "restart\n  ruvazadozod worker status\n  ruvazadozod worker stats";
  CLI::App* w = AddCommand(root, spec, [](const std::vector<std::string>&) -> Status {
    // With a platform address the bare group command acts like run; without one it prints help and
    // succeeds.
    if (Flags().platform_addr.empty()) {
      std::cout << group->help() << std::flush;
      return {};
    }
    return RunWorkerForeground();
  });
  // Set only now because AddCommand takes the handler before it returns the command. The handler
  // runs after parsing, when the pointer is in place; building another tree redirects it to the
  // newer group.
  group = w;
  AddPersistentFlags(*w);
  w->fallthrough();

  Sub(*w,
      {.name = "join",
       .use = "join",
       .short_desc = "Enroll this worker with the platform (one-time setup)",
       .long_desc = "Enroll this machine as a worker by exchanging an enrollment token for\nmTLS "
                    "certificates. This is a one-time operation. After joining, use 'worker "
                    "start'\nto connect to the platform.\n\n\tExample:\n" +
                    example},
      [] {
        // Calls the hook directly, without the certificate checks of PrepareWorkerLaunch, and its
        // status is the command's result.
        return WorkerCommandHooks().join(Flags().platform_addr, Flags().token,
                                         ResolvedWorkerCertsDir());
      });
  AddSingleUser(Sub(*w,
                    {.name = "run",
                     .use = "run",
                     .short_desc = "Run worker in foreground (daemon + worker process)",
                     .long_desc = "Run the worker in the foreground with daemon capabilities.\n"
                                  "The daemon manages the worker child process, automatically "
                                  "restarting on crashes.\nSuitable for systemd or process "
                                  "supervisors."},
                    RunWorkerForeground));
  AddSingleUser(Sub(*w,
                    {.name = "start",
                     .use = "start",
                     .short_desc = "Start worker daemon in the background",
                     .long_desc = "Start the worker daemon as a background process.\nThe daemon "
                                  "manages the worker child process and provides a Unix socket "
                                  "API\nfor management commands (stop, restart, stats)."},
                    RunWorkerStart));
  Sub(*w, {.name = "stop", .use = "stop", .short_desc = "Stop the worker daemon gracefully"}, [] {
    if (Status st = daemon::Client().Stop(); !st) {
      // Wrapped in Status explicitly because this lambda names no return type, so both returns
      // must have the same one.
      return Status(Fail(Error::Wrap("failed to stop daemon", st.error())));
    }
    std::cout << "Daemon stopped\n" << std::flush;
    return Status{};
  });
  Sub(*w, {.name = "restart", .use = "restart", .short_desc = "Restart the worker child process"},
      [] {
        // Success means that the daemon accepted the request, which is why the text says
        // "initiated".
        if (Status st = daemon::Client().Restart(); !st) {
          return Status(Fail(Error::Wrap("failed to restart worker", st.error())));
        }
        std::cout << "Worker restart initiated\n" << std::flush;
        return Status{};
      });
  Sub(*w, {.name = "status", .use = "status", .short_desc = "Show daemon and worker status"},
      []() -> Status {
        auto status = daemon::Client().Status();
        // The client already says the daemon was not reachable.
        if (!status) return Fail(status.error());
        PrintStatus(std::cout, *status);
        std::cout << std::flush;
        return {};
      });
  Sub(*w,
      {.name = "stats",
       .use = "stats",
       .short_desc = "Display worker statistics",
       .long_desc = "Display worker execution statistics collected by the daemon from the "
                    "worker's log."},
      []() -> Status {
        // The result is checked before use, so a failed request prints no partial report.
        auto snapshot = daemon::Client().Stats();
        if (!snapshot) return Fail(Error::Wrap("failed to get stats", snapshot.error()));
        PrintStatsSnapshot(std::cout, *snapshot);
        std::cout << std::flush;
        return {};
      });
  // Takes the same group flags as run and start, so a list made by BuildWorkerArgs can be parsed
  // here.
  AddSingleUser(Sub(*w,
                    {.name = "__run-child",
                     .use = "__run-child",
                     .short_desc = "Internal: run worker child process (used by daemon)",
                     .hidden = true},
                    RunChild));
}

// The root help of this tree must equal that of AddWorkerSidePlaceholders, as the side tree test
// checks. A command added here needs its placeholder there if it shows in that help.
void AddWorkerSideCommands(CLI::App& root) {
  AddExecutorCommands(root);
  AddWorkerCommands(root);
}

}  // namespace korvanth::cmd

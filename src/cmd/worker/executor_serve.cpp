/*
 * Registers the executor command, whose handler checks the descriptor and standard input, then
 * passes the connection to executor::ServeChild and returns its status.
 */
#include "cmd/worker/executor_serve.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "cmd/root.h"
#include "cmd/worker_side.h"
#include "executor/ipc/child_backend.h"
#include "util/fileio.h"

namespace korvanth::cmd {

void AddExecutorCommands(CLI::App& root) {
  struct Flags {
    int fd = -1;
    bool verbose = false;
  };
  // Shared because parsing and the handler use the flags after this function has returned; the
  // handler's copy keeps them alive.
  auto flags = std::make_shared<Flags>();
  CLI::App* app =
      AddCommand(root, ExecutorGroupSpec(), [flags](const std::vector<std::string>&) -> Status {
        // The default of -1 marks an absent option.
        if (flags->fd < 0) return Fail("missing --fd");
        if (::isatty(STDIN_FILENO) == 1) {
          return Fail(
              "executor serve cannot run interactively; this command is spawned by the worker");
        }
        return executor::ServeChild(UniqueFd(flags->fd));
      });
  app->add_option("--fd", flags->fd, "inherited IPC socket file descriptor (required)")
      ->default_val(-1);
  app->add_flag("--verbose", flags->verbose, "log to stderr (debug only)");
}

}  // namespace korvanth::cmd

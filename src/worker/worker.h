#ifndef KORVANTH_WORKER_WORKER_H_
#define KORVANTH_WORKER_WORKER_H_

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace korvanth::worker {

// The worker process's body: builds the worker from `config` (the defaults
// when absent), runs it until SIGINT/SIGTERM or a failure, and finishes the
// run. A fatal start-up error ends the process with exit status 10; other
// errors are returned. `token` is not used.
Status RunWorker(std::string_view platform_addr, std::string_view token,
                 const config::Config* config, const std::string& certs_dir);

}  // namespace korvanth::worker

#endif  // KORVANTH_WORKER_WORKER_H_

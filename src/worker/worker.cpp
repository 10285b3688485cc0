#include "worker/worker.h"

namespace korvanth::worker {

Status RunWorker(std::string_view, std::string_view, const config::Config*, const std::string&) {
  return Fail("the worker is not available in this build");
}

}  // namespace korvanth::worker

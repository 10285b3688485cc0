/*
 * Builds the worker's unrecoverable errors and recognises them by kind.
 */
#include "worker/fatal.h"

#include <utility>

namespace korvanth::worker {

Error NewFatalError(std::string msg, std::vector<Error> causes) {
  // Copies the text first, because `msg` is moved from below.
  FatalError detail{msg};
  return Error::WithCauses(std::move(msg), std::move(causes), &kFatalError)
      .WithDetail(std::move(detail));
}

bool IsFatal(const Error& err) { return err.Is(kFatalError); }

}  // namespace korvanth::worker

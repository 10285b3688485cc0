/*
 * Hands one streaming job to a thread group together with its cancel function, and settles the
 * response, span and context itself when no thread starts.
 */
#include "core/providers/common/stream_start.h"

#include <utility>

namespace korvanth::core::providers::common {

void StartStream(util::ThreadGroup& streams, std::function<void()> run, CancelFunc cancel,
                 const std::shared_ptr<Response>& response,
                 const std::shared_ptr<tracing::Span>& span) {
  // cancel is copied into the task, not moved, because the group and the failure branch below need
  // it too.
  Status started = streams.Start(
      [run = std::move(run), cancel]() mutable {
        run();
        run = nullptr;
        cancel();  // lets go of the caller's context
      },
      cancel);
  if (!started) {
    response->SendError(started.error());
    span->End();
    response->Close();
    cancel();
  }
}

}  // namespace korvanth::core::providers::common

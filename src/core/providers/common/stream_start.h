// Starting the thread of one streamed completion, shared by every client.
#pragma once

#include <functional>
#include <memory>

#include "core/providers/response.h"
#include "core/tracing/tracing.h"
#include "util/context.h"
#include "util/thread_group.h"

namespace korvanth::core::providers::common {

// Runs `run` on a thread of `streams`. What `run` holds is let go as soon as
// it returns, before `cancel` releases the caller's context. When no thread
// can be made, `response` gets the error and is closed, `span` ends and
// `cancel` is called here.
void StartStream(util::ThreadGroup& streams, std::function<void()> run, CancelFunc cancel,
                 const std::shared_ptr<Response>& response,
                 const std::shared_ptr<tracing::Span>& span);

}  // namespace korvanth::core::providers::common

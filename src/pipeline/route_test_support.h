// A command route for the pipeline's tests: the real executor without the
// bubblewrap wrapper, behind a reviewer that answers every command alike and
// keeps what it was shown.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/command_route.h"
#include "sandbox/config.h"
#include "sandbox/executor.h"

namespace korvanth::pipeline::testing {

// Commands may be reviewed on one thread while a test calls Seen() on another, so seen_ is touched
// only under mu_.
class RecordingReviewer final : public sandbox::ExecReviewer {
 public:
  explicit RecordingReviewer(sandbox::Decision decision, std::string reason = "")
      : decision_(decision), reason_(std::move(reason)) {}
  Result<sandbox::ExecReviewResult> ReviewCommand(const Context&, const sandbox::ExecutionContext&,
                                                  std::string_view command, std::string_view,
                                                  std::string_view) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored as a string of its own, since the view need not outlive the call.
    seen_.emplace_back(command);
    return sandbox::ExecReviewResult{.decision = decision_, .reason = reason_, .suggestions = {}};
  }
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  sandbox::Decision decision_;
  std::string reason_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

inline std::shared_ptr<CommandRoute> UnwrappedRoute(std::shared_ptr<sandbox::ExecReviewer> reviewer,
                                                    const std::string& workdir) {
  sandbox::Config config = sandbox::DefaultConfig();
  // Has to be set before the next line, which copies config into a shared const object; later
  // changes would not reach the executor.
  config.sandbox.enabled = false;
  auto exec = sandbox::NewExecutor(std::make_shared<const sandbox::Config>(config));
  // Attached before the route is handed out, so the first command is already reviewed and
  // recorded.
  exec->SetExecReviewer(std::move(reviewer));
  sandbox::ExecutionContext ctx;
  ctx.workdir = workdir;
  // workdir applies to the whole route, so hooks run through it share one execution context.
  return NewExecutorCommandRoute(exec, nullptr, ctx, {});
}

}  // namespace korvanth::pipeline::testing

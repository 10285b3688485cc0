/*
 * Runs each preflight review on a thread of its own and lets a newer dispatch, a cancel or
 * destruction end it early. HandleDispatch records a cancel function in running_ and the thread in
 * threads_, both under mu_; Review then does the work, sends one result and removes its own entry.
 * Ending a review only cancels its context, so the thread lives on until it has sent that result.
 */
#include "worker/preflight/reviews.h"

#include <atomic>
#include <utility>
#include <vector>

namespace korvanth::worker::preflight {

PreflightReviews::PreflightReviews(Options options) : options_(std::move(options)) {}

PreflightReviews::~PreflightReviews() {
  std::list<ReviewThread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : running_) entry.cancel();
    running_.clear();
    threads.swap(threads_);
  }
  // Joined outside the lock: each thread takes it to forget its entry.
  threads.clear();
}

bool PreflightReviews::HandleDispatch(const v1::TaskDispatch* dispatch) {
  if (dispatch == nullptr || dispatch->execution_mode() == v1::TASK_EXECUTION_MODE_RUN) {
    return false;
  }
  const Duration limit = ResolvePreflightTimeout(options_.deps.config.get());
  auto [ctx, cancel] = WithTimeout(options_.connection_context(), limit);

  std::lock_guard lock(mu_);
  ReapLocked();
  // Tells this review from an earlier one of the same task id, which may still be winding down
  // after its entry is replaced.
  const uint64_t seq = ++next_seq_;
  if (auto it = running_.find(dispatch->task_id()); it != running_.end()) {
    it->second.cancel();
    it->second = Entry{seq, cancel};
  } else {
    running_.emplace(dispatch->task_id(), Entry{seq, cancel});
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(ReviewThread{
      std::jthread([this, ctx = ctx, cancel = cancel, dispatch = *dispatch, seq, done] {
        Review(ctx, cancel, dispatch, seq);
        done->store(true);
      }),
      done});
  return true;
}

void PreflightReviews::Review(const Context& ctx, const CancelFunc& cancel,
                              const v1::TaskDispatch& dispatch, uint64_t seq) {
  v1::PreflightResult result = RunPreflightReview(ctx, dispatch, options_.deps);
  // A summary already in the result says more than the context's reason, so it is kept. Without
  // this step a review cut short before finding a problem could count as passed.
  if (std::optional<Error> err = ctx.Err(); err && result.error().empty()) {
    result.set_deterministic_status(std::string(reliability::kCheckFailed));
    result.set_error(err->message());
  }
  v1::ControlWorkerMessage message;
  *message.mutable_preflight_result() = std::move(result);
  (void)options_.send(message);
  cancel();
  std::lock_guard lock(mu_);
  // If t1 was dispatched again, the entry may hold seq 2 while this review has 1; erasing it would
  // leave the newer review impossible to cancel by its task id.
  if (auto it = running_.find(dispatch.task_id()); it != running_.end() && it->second.seq == seq) {
    running_.erase(it);
  }
}

bool PreflightReviews::Cancel(std::string_view task_id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(task_id);
  if (it == running_.end()) return false;
  it->second.cancel();
  running_.erase(it);
  return true;
}

size_t PreflightReviews::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void PreflightReviews::ReapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      // Its review is over and it no longer takes the lock: joining is brief.
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace korvanth::worker::preflight

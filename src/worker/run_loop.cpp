/*
 * Takes a worker from its start-up checks through repeated connection cycles until a cycle ends
 * without error, an error is fatal or the context is cancelled. Worker::Run checks the scheduler,
 * the executor and the certificates in that order, then enters RetryLoop, which logs each failure
 * as needed and sleeps with a growing delay. The attempt count, the delay and the last logged text
 * are locals of that loop, so a new run starts afresh.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "util/logging/slog.h"
#include "util/scope.h"
#include "util/time.h"
#include "worker/worker.h"

namespace korvanth::worker {

std::string_view DisconnectReasonName(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::kGraceful:
      return "graceful";
    case DisconnectReason::kTransient:
      return "transient";
    case DisconnectReason::kFatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators.
  return "transient";
}

// Both ends are included. The early return is needed because the distribution requires its upper
// bound not to lie below 0, and the per-thread generator needs no lock.
Duration RandomJitter(Duration limit) {
  if (limit <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> pick(0, limit.count());
  return Duration(pick(rng));
}

namespace {

constexpr Duration kFirstBackoff = std::chrono::seconds(1);
// Repeats of one error are logged again after this many failed cycles.
constexpr int kRepeatLogEvery = 10;

int64_t Pid() { return static_cast<int64_t>(::getpid()); }

}  // namespace

Status Worker::Run(const Context& parent) {
  if (auto runtime = TrustedSchedulerRuntime(); !runtime) {
    return Fail(NewFatalError(
        fmt::format("invalid HPC scheduler configuration: {}", runtime.error().message()),
        {runtime.error()}));
  }
  KV_RETURN_IF_ERROR(StartupExecutorSelfCheck());

  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  // Cancels the derived context on each return below, which releases whatever still waits on it.
  ScopeExit end_context([&] { cancel(); });

  if (!certs_check_(certs_dir_)) {
    return Fail(NewFatalError(fmt::format(
        "no certificates found at {}; run 'ruvazadozod worker join' first", certs_dir_)));
  }
  return RetryLoop(ctx);
}

Status Worker::RetryLoop(const Context& ctx) {
  int failures = 0;
  std::string last_logged;
  Duration next_delay = kFirstBackoff;
  for (;;) {
    CycleOutcome outcome = cycle_->InitAndRun(*this);
    if (outcome.status) return {};
    const Error err = outcome.status.error();
    // Tested before IsFatal, so an error met during shutdown ends as a cancellation and is not
    // logged as fatal.
    if (ctx.IsDone()) return ShutDown("worker shutting down", ctx);
    if (IsFatal(err)) {
      slog::Error("worker fatal error", "component", "worker", "error", err.message());
      return Fail(err);
    }

    const int attempt = failures + 1;
    // With one unchanging error, attempts 1, 11 and 21 are logged; a different text is logged at
    // once.
    if (err.message() != last_logged || failures % kRepeatLogEvery == 0) {
      LogCycleFailure(outcome, attempt);
      last_logged = err.message();
    }

    const Duration delay = outcome.connected ? kFirstBackoff : next_delay;
    const std::string delay_text = FormatDuration(delay);
    slog::Info("worker run loop retry scheduled", "component", "worker", "attempt", attempt,
               "retry_after", delay_text);
    fmt::print("Retrying in {}...\n", delay_text);
    std::fflush(stdout);

    // Adds at most a quarter, so 8s becomes 8s to 10s. The delay logged above leaves this out, and
    // the cap applies before it is added.
    const Duration wait = delay + jitter_(delay / 4);
    if (ctx.WaitDone(ctx.clock().Now() + std::chrono::duration_cast<SteadyClock::duration>(wait))) {
      return ShutDown("worker shutting down during backoff", ctx);
    }
    // Based on the delay just used, so a connected cycle, which waits 1s, is followed by 2s if the
    // next one can't connect.
    next_delay = std::min(delay * 2, kMaxBackoff);
    failures = attempt;
  }
}

void Worker::LogCycleFailure(const CycleOutcome& outcome, int attempt) {
  const Error& err = outcome.status.error();
  const DisconnectReason reason = cycle_->ClassifyDisconnect(err);
  // A cycle that never connected stays at this level whatever its disconnect reason.
  slog::Level level = slog::Level::kError;
  if (outcome.connected) {
    level = reason == DisconnectReason::kGraceful ? slog::Level::kInfo : slog::Level::kWarn;
  }
  slog::Log(level, "worker run loop failed", "component", "worker", "attempt", attempt, "connected",
            outcome.connected, "disconnect_reason", DisconnectReasonName(reason), "error",
            err.message());
  if (level != slog::Level::kInfo) {
    fmt::print("Worker error: {}\n", err.message());
    std::fflush(stdout);
  }
}

Status Worker::ShutDown(std::string_view message, const Context& ctx) {
  const Error err = ctx.Err().value_or(Error(kCanceled));
  slog::Warn(message, "component", "worker", "worker_id", id(), "reason", err.message(),
             "active_tasks", scheduler_->Snapshot().running, "pid", Pid());
  CancelAllAsyncJobs();
  return Fail(err);
}

}  // namespace korvanth::worker

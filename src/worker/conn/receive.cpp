// The receive loops of a connection, the handling of its first failure and
// the watchdog that outlives it.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/logging/slog.h"
#include "util/wait.h"
#include "worker/conn/link.h"

namespace korvanth::worker::conn {

namespace {

// How long a call whose reads ended may take to report the server's status.
constexpr auto kReceiveFinishGrace = std::chrono::seconds(2);

// The status of a call whose reads ended. A frame that fails to parse ends
// the reads while the server still holds the call open, so Finish alone
// would wait for ever and the stream would go silent. A server that ended
// the call has its status ready at once; otherwise the call is cancelled
// after a short grace, and the failure tears the connection down like any
// other.
template <class H>
Error FinishReceive(H& handle) {
  // Everything the timer thread below touches is declared before it, so these locals still exist
  // if the jthread is joined by its destructor.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool cancelled = false;
  // The timer needs its own thread because FinishError below blocks this one. An answer within the
  // grace sets finished and wakes the timer early; after 2 s without one, TryCancel makes the
  // blocked call return.
  std::jthread canceller([&] {
    std::unique_lock lock(mu);
    // The predicate is tested under mu before the first wait, so a status that arrives before this
    // thread gets going is seen at once and does not cost the full grace.
    if (!cv.wait_for(lock, kReceiveFinishGrace, [&] { return finished; })) {
      cancelled = true;
      handle.context->TryCancel();
    }
  });
  Error err = handle.FinishError();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  canceller.join();
  // Read without mu: the join above has ended the one thread that writes cancelled.
  if (cancelled) return Error::Wrap("platform message could not be read; call cancelled", err);
  return err;
}

}  // namespace

// Hands messages over in arrival order on the calling thread, so a slow handler holds back its own
// stream. There is no successful return: an orderly close by the server also leaves through
// HandleStreamRecvError. The shared handle keeps the raw stream pointer valid for the whole loop.
template <class H, class Fn>
Status Link::ReceiveLoop(std::string_view name, std::string_view started, std::shared_ptr<H> handle,
                         Fn handle_message) {
  slog::Debug(started, "component", "worker", "worker_id", id());
  auto* stream = handle->stream.get();
  for (;;) {
    // Lives for one turn of the loop; a handler that needs the message later has to copy it.
    typename H::Received message;
    if (!stream->Read(&message)) return HandleStreamRecvError(name, FinishReceive(*handle));
    handle_message(message);
  }
}

// Blocks until all five loops have ended. The streams are fetched before any thread starts, so a
// missing one returns early with nothing to join. One failing loop brings down the rest: it
// reaches NoteConnectionFailure, which cancels the connection and so ends the other reads.
Status Link::StartReceiveLoops() {
  KV_ASSIGN_OR_RETURN(auto control, Control());
  KV_ASSIGN_OR_RETURN(auto interaction, Interaction());
  KV_ASSIGN_OR_RETURN(auto workdir, Workdir());
  KV_ASSIGN_OR_RETURN(auto workdir_file, WorkdirFile());
  KV_ASSIGN_OR_RETURN(auto telemetry, Telemetry());

  std::mutex first_mu;
  std::optional<Error> first;
  // Keeps the error that is recorded first. If telemetry fails and control then ends because of
  // it, the telemetry error is the one returned.
  auto record = [&](Status s) {
    if (s) return;
    std::lock_guard lock(first_mu);
    if (!first) first = s.error();
  };
  // Used from the control and the interaction threads, so the sink's methods may run at the same
  // time.
  TaskSink* tasks = host_.tasks;
  // Called from both the workdir and the workdir_file threads, possibly at once. The Route
  // argument tells the sink which of the two streams a request came in on.
  WorkdirSink* workdir_sink = host_.workdir;
  AuditSink* audit = host_.audit;
  {
    // The inner scope matters: the threads hold first, first_mu, record and the stream handles by
    // reference, and the array's destructor joins them before any of those go away.
    std::jthread loops[] = {
        std::jthread([&] {
          record(ReceiveLoop("control", "control receive loop started", control,
                             [this](const v1::ControlPlatformMessage& m) { HandleControl(m); }));
        }),
        std::jthread([&] {
          record(ReceiveLoop("interaction", "interaction receive loop started", interaction,
                             [tasks](const v1::InteractionPlatformMessage& m) {
                               if (m.has_human_nudge() && tasks != nullptr) {
                                 tasks->OnHumanNudge(m.human_nudge());
                               }
                             }));
        }),
        std::jthread([&] {
          record(
              ReceiveLoop("workdir", "workdir receive loop started", workdir,
                          [workdir_sink](const v1::WorkdirPlatformMessage& m) {
                            if (workdir_sink == nullptr) return;
                            if (m.has_workdir_request()) {
                              workdir_sink->OnWorkdirRequest(Route::kWorkdir, m.workdir_request());
                            } else if (m.has_job_status_query()) {
                              workdir_sink->OnJobStatusQuery(Route::kWorkdir, m.job_status_query());
                            } else if (m.has_async_job_cancel()) {
                              workdir_sink->OnAsyncJobCancel(m.async_job_cancel());
                            }
                          }));
        }),
        std::jthread([&] {
          record(ReceiveLoop(
              "workdir_file", "workdir file receive loop started", workdir_file,
              [workdir_sink](const v1::WorkdirFilePlatformMessage& m) {
                if (workdir_sink == nullptr) return;
                if (m.has_workdir_request()) {
                  workdir_sink->OnWorkdirRequest(Route::kWorkdirFile, m.workdir_request());
                } else if (m.has_job_status_query()) {
                  workdir_sink->OnJobStatusQuery(Route::kWorkdirFile, m.job_status_query());
                }
              }));
        }),
        std::jthread([&] {
          record(ReceiveLoop("telemetry", "telemetry receive loop started", telemetry,
                             [audit](const v1::TelemetryPlatformMessage& m) {
                               if (m.has_audit_sync_ack() && audit != nullptr) {
                                 audit->OnAuditSyncAck(m.audit_sync_ack().event_id());
                               }
                             }));
        }),
    };
  }  // joins the five loops
  // No lock is needed here, since the threads that write first have been joined.
  if (first) return Fail(*first);
  return {};
}

// Runs on the control loop's thread. A message whose sink is null is dropped, as is a payload of a
// kind not listed.
void Link::HandleControl(const v1::ControlPlatformMessage& m) {
  TaskSink* tasks = host_.tasks;
  ClusterSink* cluster = host_.cluster;
  Registrar* registrar = host_.registrar;
  using P = v1::ControlPlatformMessage;
  switch (m.payload_case()) {
    case P::kTaskDispatch:
      if (tasks != nullptr) tasks->OnTaskDispatch(m.task_dispatch());
      return;
    case P::kTaskControl:
      if (tasks != nullptr) tasks->OnTaskControl(m.task_control());
      return;
    case P::kEnvironmentPromptRequest:
      if (tasks != nullptr) tasks->OnEnvironmentPromptRequest(m.environment_prompt_request());
      return;
    case P::kJobQuotaResponse:
      if (cluster != nullptr) cluster->OnJobQuotaResponse(m.job_quota_response());
      return;
    case P::kClusterSnapshotRequest:
      // Answered on a separate thread so that building a snapshot does not hold up task dispatches
      // and heartbeat acks. The request is captured by value because m is gone once the loop reads
      // on.
      if (cluster != nullptr) {
        (void)handler_threads_.Start(
            [cluster, req = m.cluster_snapshot_request()] {
              cluster->OnClusterSnapshotRequest(req);
            },
            nullptr);
      }
      return;
    case P::kStateAttestationRequest:
      // Moved off the loop and copied for the same reasons as the snapshot request.
      if (registrar != nullptr) {
        (void)handler_threads_.Start(
            [registrar, req = m.state_attestation_request()] {
              registrar->OnStateAttestationRequest(req);
            },
            nullptr);
      }
      return;
    case P::kHeartbeatAck:
      // Zero means there is no time to take over: after 1500, an ack carrying 0 leaves 1500 in
      // place.
      if (m.heartbeat_ack().last_event_ack_ms() > 0) {
        last_event_ack_ms_.store(m.heartbeat_ack().last_event_ack_ms());
      }
      return;
    default:
      return;
  }
}

Status Link::HandleStreamRecvError(std::string_view name, const Error& err) {
  // A stopping worker comes first. The reads then end as expected, so nothing is logged as a
  // failure, no watchdog starts and the stop reason is returned.
  if (auto stopped = WorkerContext().Err()) return Fail(*stopped);
  Error wrapped = Error::Wrap(fmt::format("{} stream recv", name), err);
  // Once a failure is noted, the streams cut off by the cancel stay quiet. Two loops failing at
  // the same moment may both log, but NoteConnectionFailure still accepts just one.
  if (!conn_failed_.load()) {
    const DisconnectReason reason = ClassifyDisconnect(&err);
    if (reason == DisconnectReason::kGraceful) {
      slog::Info("stream closed by server (connection rotation)", "component", "worker",
                 "worker_id", id(), "stream", name, "error", err.message());
    } else {
      slog::Warn("stream receive failed", "component", "worker", "worker_id", id(), "stream", name,
                 "error", err.message());
    }
    NoteConnectionFailure(wrapped);
  }
  // Whoever saw the failure first names the cycle's error.
  if (auto recorded = ConnectionFailure()) return Fail(*recorded);
  // Reached when another loop has set conn_failed_ but not yet stored its error; this stream's own
  // error then stands in.
  return Fail(wrapped);
}

// The exchange lets one caller through, so one failure is stored, logged and watched however many
// streams break. The error is stored before the connection is cancelled, so that loops woken by
// the cancel find it.
void Link::NoteConnectionFailure(const Error& err) {
  bool expected = false;
  if (!conn_failed_.compare_exchange_strong(expected, true)) return;
  {
    std::unique_lock lock(conn_failure_mu_);
    conn_failure_ = err;
  }
  const DisconnectReason reason = ClassifyDisconnect(&err);
  LogDisconnect(id(), reason, err);
  StartDisconnectWatchdog(reason);
  if (auto conn = Current()) CancelConnection(*conn);
}

std::optional<Error> Link::ConnectionFailure() const {
  std::shared_lock lock(conn_failure_mu_);
  return conn_failure_;
}

// Only reports; it never stops a task. A fatal disconnect gets its error line at once and no
// timer.
void Link::StartDisconnectWatchdog(DisconnectReason reason) {
  if (reason == DisconnectReason::kFatal) {
    slog::Error(
        "fatal disconnect from platform; keeping tasks running (manual intervention "
        "required)",
        "component", "worker", "worker_id", id(), "reason", static_cast<int>(reason));
    return;
  }
  // Fetched here and not in the thread, so the watchdog waits on the channel as it stood at the
  // disconnect.
  auto reconnected = ReconnectedCh();
  const Context worker_ctx = WorkerContext();
  (void)watchdog_threads_.Start(
      [this, reconnected, worker_ctx, closing = closing_] {
        const auto deadline =
            worker_ctx.clock().Now() +
            std::chrono::duration_cast<SteadyClock::duration>(host_.watchdog_limit);
        // The result is the position in the list: 0 worker stopped, 1 link closing, 2 reconnected.
        // It is empty when the deadline passed first.
        auto which = WaitAny({&worker_ctx.Done(), closing.get(), reconnected.get()}, deadline);
        if (!which) {
          slog::Warn("disconnected from platform for too long; keeping tasks running", "component",
                     "worker", "worker_id", id(), slog::Duration("duration", host_.watchdog_limit),
                     "active_tasks", host_.tasks != nullptr ? host_.tasks->ActiveTasks() : 0);
          return;
        }
        // If the worker is stopping as well, the reconnect is not worth a line.
        if (*which == 2 && !worker_ctx.IsDone()) {
          slog::Info("reconnected, watchdog cancelled", "component", "worker", "worker_id", id());
        }
      },
      nullptr);
}

}  // namespace korvanth::worker::conn

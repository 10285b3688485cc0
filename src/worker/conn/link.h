// One connection of the worker to the platform: the mutual-TLS gRPC channel,
// its five bidirectional streams, the registration on the Control stream,
// one receive loop per stream, the handling of the first failure, and the
// route queues that carry every outbound message across reconnections.
//
//   Link link(host);                      // host: what the worker lends us
//   link.outbound().Start(worker_ctx);    // once, before the first cycle
//   CycleResult r = link.InitAndRun();    // one cycle; repeat after a pause
//
// A Link is made once per worker and outlives its connections: each cycle
// installs a fresh connection and tears it down when the cycle ends. The
// accessors (StreamHandle, ConnectionContext, TelemetryChannel, RouteReady,
// ReconnectedCh) are safe from any thread; InitAndRun, Connect, Register and
// CloseConn run on the run loop's thread only.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/channel.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_group.h"
#include "util/time.h"
#include "worker/conn/outbound.h"
#include "worker/v1/worker.grpc.pb.h"

namespace korvanth::worker::conn {

namespace v1 = ::worker::v1;

// The metadata key that ties every stream of a connection to its
// registration.
inline constexpr std::string_view kSessionHeader = "x-korvanth-registration-session-id";
// gRPC message limit in both directions.
inline constexpr int kMaxMessageBytes = 256 * 1024 * 1024;
// How long the disconnect watchdog waits for a reconnection before warning.
inline constexpr Duration kWatchdogLimit = std::chrono::minutes(10);
// How long Register waits for the platform's answer.
inline constexpr Duration kRegistrationAckTimeout = std::chrono::seconds(60);

// How a lost connection is judged.
enum class DisconnectReason : int { kGraceful = 0, kTransient = 1, kFatal = 2 };
// "graceful", "transient", "fatal"; "unknown" for any other value.
std::string_view DisconnectReasonName(DisconnectReason reason);

// Graceful for the GOAWAY texts of a connection-age rotation ("goaway" with
// "NO_ERROR", "max_age" or "max_connection_age"); fatal for a gRPC status of
// PERMISSION_DENIED or UNAUTHENTICATED anywhere in the cause chain;
// transient otherwise (also for no error).
DisconnectReason ClassifyDisconnect(const Error* err);
void LogDisconnect(std::string_view worker_id, DisconnectReason reason, const Error& err);

// A gRPC status as an error: "rpc error: code = <Name> desc = <message>",
// carrying the code (GrpcCode) for ClassifyDisconnect.
Error GrpcError(const grpc::Status& status);
struct GrpcCode {
  grpc::StatusCode code;
};
// The error of a stream the server ended with an OK status.
inline constexpr std::string_view kEndOfStream = "EOF";

// One open stream. Writers hold send_mu for exactly one write; one receive
// loop reads without it. The handle keeps its call context alive; the stream
// is destroyed before it.
template <class W, class R>
struct StreamHandle {
  using Received = R;
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> stream;
  std::mutex send_mu;

  // One write under send_mu; false when the stream is broken.
  bool Write(const W& message) {
    std::lock_guard lock(send_mu);
    return stream->Write(message);
  }
  // After Read gave false: the call's status as an error (kEndOfStream for
  // an OK status).
  Error FinishError() {
    grpc::Status status = stream->Finish();
    if (status.ok()) return Error(std::string(kEndOfStream));
    return GrpcError(status);
  }
};

using ControlHandle = StreamHandle<v1::ControlWorkerMessage, v1::ControlPlatformMessage>;
using InteractionHandle =
    StreamHandle<v1::InteractionWorkerMessage, v1::InteractionPlatformMessage>;
using WorkdirHandle = StreamHandle<v1::WorkdirWorkerMessage, v1::WorkdirPlatformMessage>;
using WorkdirFileHandle =
    StreamHandle<v1::WorkdirFileWorkerMessage, v1::WorkdirFilePlatformMessage>;
using TelemetryHandle = StreamHandle<v1::TelemetryWorkerMessage, v1::TelemetryPlatformMessage>;

// The registration values that task execution computes.
struct ReliabilityRegistration {
  std::string deterministic_bundle_digest;
  std::string llm_bundle_digest;
  std::string worker_capability_digest;
  std::vector<std::string> state_check_ids;
  std::string capability_document_json;
  std::string capability_document_digest;
};

// What a link reports to and asks of the objects that serve the platform,
// one small interface per object. Each is lent to the link (Host) and must
// outlive it; a link that was given none goes without (see each). Members
// marked "receive loop" run on the stream's receive loop, so the next
// message of that stream waits for them; "own thread" ones get a thread of
// their own per message, joined when the link is destroyed.

// The worker a link belongs to.
class LinkOwner {
 public:
  virtual ~LinkOwner() = default;

  // The worker's identifier; any thread.
  virtual std::string Id() const = 0;
  // A connection renames the worker after the common name of its
  // certificate; called on the run loop's thread before the streams open.
  virtual void SetId(std::string id) = 0;
  // The worker's context: it lives across reconnections, and every
  // connection's context derives from it. Any thread.
  virtual Context WorkerContext() const = 0;
};

// Prepares, signs and follows the registration of each connection, and
// answers the platform's requests that are bound to it. Without one, a
// registration carries a fresh UUID as its session, empty reliability
// values and a signature with the key in the certificate directory, and
// state attestation requests go unanswered.
class Registrar {
 public:
  virtual ~Registrar() = default;

  // Draws the registration session of a connection attempt (the worker's
  // attestations and grants are bound to it); run loop thread, once a cycle.
  virtual std::string PrepareSession() = 0;
  // The values task execution computes for the registration; an error fails
  // the registration with it. Run loop thread.
  virtual Result<ReliabilityRegistration> Registration() = 0;
  // Signs `reg` in place and returns the fingerprint of the key used; an
  // error fails the registration. Run loop thread.
  virtual Result<std::string> Sign(v1::WorkerRegistration& reg) = 0;
  // The platform accepted the registration signed with the key of
  // `fingerprint`. Run loop thread.
  virtual void Accepted(std::string fingerprint) = 0;
  // A platform request for the worker's state attestation (own thread).
  virtual void OnStateAttestationRequest(const v1::StateAttestationRequest& request) = 0;
};

// What the link tells about its connection. Without one nothing is told.
class LinkObserver {
 public:
  virtual ~LinkObserver() = default;

  // After each connect, under no lock of the link, with the connection's
  // service client (the gateway client of a platform-sourced worker and the
  // platform's skills are made from it). Run loop thread.
  virtual void Connected(std::shared_ptr<v1::WorkerService::Stub> client) = 0;
  // After each successful registration, before the receive loops start;
  // `first` is true only for the first registration of the process. Run
  // loop thread.
  virtual void Registered(bool first) = 0;
};

// The task table: the platform's task messages go to it. Without one they
// are skipped and the table counts as empty.
class TaskSink {
 public:
  virtual ~TaskSink() = default;

  // Control receive loop.
  virtual void OnTaskDispatch(const v1::TaskDispatch& dispatch) = 0;
  // Control receive loop.
  virtual void OnTaskControl(const v1::TaskControl& control) = 0;
  // Control receive loop.
  virtual void OnEnvironmentPromptRequest(const v1::EnvironmentPromptRequest& request) = 0;
  // Interaction receive loop.
  virtual void OnHumanNudge(const v1::HumanNudge& nudge) = 0;
  // The number of tasks in the table; any thread (the disconnect watchdog
  // reports it).
  virtual int ActiveTasks() const = 0;
};

// The work-directory service: the requests of the Workdir and WorkdirFile
// streams go to it, with the route their answers go back on. Without one
// they are skipped.
class WorkdirSink {
 public:
  virtual ~WorkdirSink() = default;

  // Receive loop of `route`.
  virtual void OnWorkdirRequest(Route route, const v1::WorkdirRequest& request) = 0;
  // Receive loop of `route`.
  virtual void OnJobStatusQuery(Route route, const v1::JobStatusQuery& query) = 0;
  // Workdir receive loop.
  virtual void OnAsyncJobCancel(const v1::AsyncJobCancel& cancel) = 0;
};

// The audit outbox: the platform's acknowledgements of stored records go to
// it. Without one they are skipped.
class AuditSink {
 public:
  virtual ~AuditSink() = default;

  // The platform stored the audit record `event_id`; Telemetry receive loop.
  virtual void OnAuditSyncAck(const std::string& event_id) = 0;
};

// The batch cluster's side: job quota answers and snapshot requests go to
// it. Without one they are skipped.
class ClusterSink {
 public:
  virtual ~ClusterSink() = default;

  // The answer to a job quota request; Control receive loop.
  virtual void OnJobQuotaResponse(const v1::JobQuotaResponse& response) = 0;
  // A platform request for a snapshot of the cluster (own thread).
  virtual void OnClusterSnapshotRequest(const v1::ClusterSnapshotRequest& request) = 0;
};

// What a Link needs from its worker. The pointers may be null (see each
// interface); what they point to outlives the link.
struct Host {
  // Absent: the link keeps its own identifier (first "worker") and a
  // context that never ends.
  LinkOwner* owner = nullptr;
  std::string certs_dir;
  // May be empty: then taken from metadata.json.
  std::string platform_addr;
  int64_t send_queue_size = 2048;
  // Where outbound messages wait that a stalled stream has not taken (see
  // kRouteMemoryBytes); empty: the system's temporary directory.
  std::string spool_dir;
  bool single_user_mode = false;
  int max_concurrent_tasks = 1;
  std::string workdir_base;
  v1::LLMSource llm_source = v1::LLM_SOURCE_PLATFORM;
  bool preflight_sandbox_supported = false;
  // The capability list without "single_user_mode".
  std::vector<std::string> capabilities;
  Registrar* registrar = nullptr;
  LinkObserver* observer = nullptr;
  // Where the platform's messages go.
  TaskSink* tasks = nullptr;
  WorkdirSink* workdir = nullptr;
  AuditSink* audit = nullptr;
  ClusterSink* cluster = nullptr;
  // Bounds of the waits (tests shorten them).
  Duration registration_ack_timeout = kRegistrationAckTimeout;
  Duration watchdog_limit = kWatchdogLimit;
};

// The outcome of one cycle.
struct CycleResult {
  // The platform answered the registration (accepted or not).
  bool connected = false;
  Status status;
  // Set for errors no retry mends (the run loop stops).
  bool fatal = false;
};

class LocalForwarder;

class Link final : public RouteEnvironment {
 public:
  explicit Link(Host host);
  // Closes the connection and joins every thread of the link.
  ~Link() override;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // One connection cycle (load certificates, renew, connect, register,
  // serve until the connection fails).
  CycleResult InitAndRun();

  // Opens the channel and the five streams and installs them. Fails with
  // "load certs: ", "load key pair: ", "failed to append CA cert", "dial: "
  // or "connect <name> stream: " and the cause; nothing is installed then.
  Status Connect();
  // Drops the current connection (if any) and waits for its telemetry
  // writer and watchers.
  void CloseConn();
  // Sends the signed registration and waits for the acknowledgement.
  Status Register();

  // Accessors of the current connection.
  Result<std::shared_ptr<ControlHandle>> Control() const;
  Result<std::shared_ptr<InteractionHandle>> Interaction() const;
  Result<std::shared_ptr<WorkdirHandle>> Workdir() const;
  Result<std::shared_ptr<WorkdirFileHandle>> WorkdirFile() const;
  Result<std::shared_ptr<TelemetryHandle>> Telemetry() const;
  // Success when `route` has an open stream; "unknown stream route <name>"
  // or "<name> stream disconnected".
  Status StreamHandle(Route route) const;
  Context ConnectionContext() const;
  std::shared_ptr<Channel<v1::TelemetryWorkerMessage>> TelemetryChannel() const;

  // RouteEnvironment.
  bool RouteReady(Route route) const override;
  std::shared_ptr<Channel<Signal>> ReconnectedCh() const override;
  Status SendOn(Route route, const v1::WorkerMessage& message) override;
  Status SendControlMessage(const v1::ControlWorkerMessage& message) override;
  void LogTelemetryDrop(std::string_view msg_type) override;

  // Closes the current reconnection signal (waking its waiters) and makes
  // a new one.
  void SignalReconnected();

  // Runs the five receive loops and returns the first error when all ended.
  Status StartReceiveLoops();
  Status HandleStreamRecvError(std::string_view name, const Error& err);
  // Records the first failure of the connection and tears it down.
  void NoteConnectionFailure(const Error& err);
  std::optional<Error> ConnectionFailure() const;
  void StartDisconnectWatchdog(DisconnectReason reason);

  // Sends one message (classified, then queued or handed on at once).
  Status Send(const v1::WorkerMessage& message);

  OutboundManager& outbound() { return outbound_; }
  int64_t last_event_ack_ms() const { return last_event_ack_ms_.load(); }
  uint64_t telemetry_dropped() const { return telemetry_dropped_.load(); }
  // The cycle's registration session identifier.
  std::string session_id() const;
  // The current worker identifier.
  std::string id() const { return owner_->Id(); }

 private:
  struct Connection;

  Context WorkerContext() const;
  std::shared_ptr<Connection> Current() const;
  static void CancelConnection(Connection& conn);
  void TelemetryWriterLoop(std::shared_ptr<Connection> conn);
  template <class H, class M>
  Status SendOnHandle(Result<std::shared_ptr<H>> handle, const M& envelope,
                      std::string_view failure_prefix);
  template <class H, class Fn>
  Status ReceiveLoop(std::string_view name, std::string_view started, std::shared_ptr<H> handle,
                     Fn handle_message);
  void HandleControl(const v1::ControlPlatformMessage& message);

  Host host_;
  // The host's owner, or else one of the link's own.
  std::unique_ptr<LinkOwner> own_owner_;
  LinkOwner* owner_;
  std::string grpc_addr_;
  std::string platform_addr_;

  mutable std::shared_mutex streams_mu_;
  std::shared_ptr<Connection> conn_;  // guarded by streams_mu_
  std::string session_id_;            // guarded by streams_mu_

  mutable std::mutex reconnected_mu_;
  std::shared_ptr<Channel<Signal>> reconnected_;  // guarded by reconnected_mu_

  std::atomic<bool> conn_failed_{false};
  mutable std::shared_mutex conn_failure_mu_;
  std::optional<Error> conn_failure_;  // guarded by conn_failure_mu_

  std::atomic<int64_t> last_event_ack_ms_{0};
  std::atomic<uint64_t> telemetry_dropped_{0};
  std::atomic<bool> has_registered_{false};
  // The platform answered this cycle's registration (run loop thread only).
  bool registration_answered_ = false;

  // Closed when the link is destroyed; ends the watchdogs.
  std::shared_ptr<Channel<Signal>> closing_ = Channel<Signal>::Make(1);
  ThreadGroup handler_threads_;
  ThreadGroup watchdog_threads_;

  OutboundManager outbound_;
};

}  // namespace korvanth::worker::conn

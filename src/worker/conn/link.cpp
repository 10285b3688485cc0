/*
 * Runs one cycle of the worker's connection to the platform: it reads the stored certificates,
 * opens a TLS channel carrying five streams under one session id, registers on the control stream
 * and then enters the receive loops. InitAndRun fixes that order, and each step relies on the one
 * before. Connect publishes a finished Connection in conn_, and senders on other threads take a
 * counted reference to it under streams_mu_, so closing it never frees a handle in use. Outgoing
 * messages are routed by type and written to their stream, except telemetry, which passes through
 * a bounded queue drained by its own thread. Errors carry their gRPC code so that a lost
 * connection can be sorted into graceful, transient or fatal.
 */
#include "worker/conn/link.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>

#include "util/logging/slog.h"
#include "util/uuid.h"
#include "util/wait.h"
#include "worker/conn/forwarder.h"
#include "worker/enroll/certs.h"
#include "worker/enroll/exchange.h"
#include "worker/enroll/proxy.h"
#include "worker/platform/accessors.h"
#include "worker/platform/signing.h"

namespace korvanth::worker::conn {

namespace {

// Flushes each time, because stdout is fully buffered when it is a pipe or a file and the line
// would otherwise show up late.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The table is indexed by the numeric gRPC status code, so its order must follow that numbering:
// 14 gives "Unavailable", while 17 lies past the end and gives "Code(17)".
std::string CodeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < 17) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

// The host of a "host:port" target, brackets of an IPv6 address removed.
std::string TargetHost(const std::string& target) {
  // "[::1]:443" has its closing bracket at index 4, so substr(1, 3) yields "::1". Without a
  // closing bracket the target comes back unchanged.
  if (!target.empty() && target.front() == '[') {
    auto end = target.find(']');
    return end == std::string::npos ? target : target.substr(1, end - 1);
  }
  // Cuts at the last colon, so "host:443" gives "host"; a target without a port is returned whole.
  auto colon = target.rfind(':');
  return colon == std::string::npos ? target : target.substr(0, colon);
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
// The BIO reads straight from the string's buffer and makes no copy, so `pem` must outlive it.
BioPtr MemBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
}

// Checks that the key belongs to the certificate.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Only the first certificate in the PEM is read, so in a chain the worker's own certificate has
  // to come first.
  auto cb = MemBio(cert_pem);
  auto kb = MemBio(key_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Fail("failed to find certificate PEM data in certificate input");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail("failed to find any PEM data in key input");
  // Compares the certificate's public key with that of the private key; any result but 1, errors
  // included, counts as a mismatch.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Fail("private key does not match public key");
  }
  return {};
}

// True as soon as the first certificate parses; later ones in the bundle are not looked at.
bool HasCACert(const std::string& ca_pem) {
  auto bio = MemBio(ca_pem);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

// Gives nothing when the PEM holds no readable certificate or its subject has no common name;
// Connect then keeps the id it had.
std::optional<std::string> CommonName(const std::string& cert_pem) {
  auto bio = MemBio(cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::nullopt;
  // The buffer also takes the terminating NUL, so a name is cut at 255 bytes; the returned length
  // leaves the NUL out.
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf,
                                    sizeof(buf));
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Uses the wall clock, since the value goes to another machine, where a steady clock's reading
// would mean nothing.
int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view DisconnectReasonName(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::kGraceful:
      return "graceful";
    case DisconnectReason::kTransient:
      return "transient";
    case DisconnectReason::kFatal:
      return "fatal";
  }
  return "unknown";
}

// The status is kept twice, as text and as a GrpcCode detail, and ClassifyDisconnect needs both.
// UNAVAILABLE with "enter idle" becomes "rpc error: code = Unavailable desc = enter idle"; its
// check on the end of that text breaks if the format changes or something is appended.
Error GrpcError(const grpc::Status& status) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                           status.error_message()))
      .WithDetail(GrpcCode{status.error_code()});
}

// The checks run from graceful to fatal, so a GOAWAY text that qualifies wins over the status
// code. A null error, or one that matches nothing, is transient.
DisconnectReason ClassifyDisconnect(const Error* err) {
  if (err == nullptr) return DisconnectReason::kTransient;
  const std::string& text = err->message();
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  // "goaway" alone is not enough: the text must also name a planned end, otherwise the status code
  // decides.
  if (has("goaway") && (has("NO_ERROR") || has("max_age") || has("max_connection_age"))) {
    return DisconnectReason::kGraceful;
  }
  const GrpcCode* code = err->As<GrpcCode>();
  // This gRPC client never shows the GOAWAY text: the calls of a connection
  // the server retired (rotation by age, a server shutting down) end as
  // UNAVAILABLE "enter idle" once the channel lets the connection go, while
  // a connection that broke ends with "Socket closed" or the like.
  if (code != nullptr && code->code == grpc::StatusCode::UNAVAILABLE &&
      text.ends_with("desc = enter idle")) {
    return DisconnectReason::kGraceful;
  }
  if (code != nullptr) {
    // Only these two codes are fatal. UNAVAILABLE with "Socket closed", for example, falls through
    // to transient.
    if (code->code == grpc::StatusCode::PERMISSION_DENIED ||
        code->code == grpc::StatusCode::UNAUTHENTICATED) {
      return DisconnectReason::kFatal;
    }
  }
  return DisconnectReason::kTransient;
}

// The reason sets the log level: info for graceful, error for fatal and a warning for the rest,
// transient included.
void LogDisconnect(std::string_view worker_id, DisconnectReason reason, const Error& err) {
  const auto name = DisconnectReasonName(reason);
  switch (reason) {
    case DisconnectReason::kGraceful:
      slog::Info("connection closed by server (graceful rotation)", "component", "worker",
                 "worker_id", worker_id, "disconnect_reason", name, "error", err.message());
      return;
    case DisconnectReason::kFatal:
      slog::Error("connection closed due to fatal error", "component", "worker", "worker_id",
                  worker_id, "disconnect_reason", name, "error", err.message());
      return;
    default:
      slog::Warn("connection lost", "component", "worker", "worker_id", worker_id,
                 "disconnect_reason", name, "error", err.message());
  }
}

// Everything one connection owns. Dropping the last reference after the
// context has been cancelled releases the channel.
struct Link::Connection {
  // Ends with the worker's context or through `cancel`; its end cancels the streams and wakes the
  // telemetry writer from its wait on the queue.
  Context ctx;
  CancelFunc cancel;
  // Null when no proxy is set. It is declared before the channel so that it is destroyed after
  // this struct's channel reference, which dials through it.
  std::unique_ptr<LocalForwarder> forwarder;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<v1::WorkerService::Stub> client;
  std::shared_ptr<ControlHandle> control;
  std::shared_ptr<InteractionHandle> interaction;
  std::shared_ptr<WorkdirHandle> workdir;
  std::shared_ptr<WorkdirFileHandle> workdir_file;
  std::shared_ptr<TelemetryHandle> telemetry;
  // Filled by SendOn without waiting and emptied by the telemetry writer; a message that finds it
  // full is dropped.
  std::shared_ptr<Channel<v1::TelemetryWorkerMessage>> telemetry_queue;
  // Closed when the telemetry writer leaves its loop, whatever made it leave.
  std::shared_ptr<Channel<Signal>> telemetry_done;
  // Belongs to the callback registered on `ctx`, which holds only a raw pointer to this struct.
  WatchToken cancel_calls;
  // The thread holds a reference to this connection. CloseConn joins it before giving up its own,
  // so the thread is not left to destroy, and thereby join, itself.
  std::jthread telemetry_writer;

  // Handles may still be null when Connect fails halfway. TryCancel may be called repeatedly and
  // from any thread; it makes blocked reads and writes on the stream return false.
  void CancelCalls() const {
    for (grpc::ClientContext* c : {control ? control->context.get() : nullptr,
                                   interaction ? interaction->context.get() : nullptr,
                                   workdir ? workdir->context.get() : nullptr,
                                   workdir_file ? workdir_file->context.get() : nullptr,
                                   telemetry ? telemetry->context.get() : nullptr}) {
      if (c != nullptr) c->TryCancel();
    }
  }
};

// Cancels the calls directly as well, so they are cancelled on return however the context runs its
// callback. The connection stays in conn_ and its writer unjoined until CloseConn.
void Link::CancelConnection(Connection& conn) {
  conn.cancel();
  conn.CancelCalls();
}

namespace {

// The owner of a link that was lent none: an identifier of its own and a
// context that never ends.
class OwnOwner final : public LinkOwner {
 public:
  // Returns a copy under the lock, because Connect may set a new id while other threads read it.
  std::string Id() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  void SetId(std::string id) override {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  Context WorkerContext() const override { return Context::Background(); }

 private:
  mutable std::mutex mu_;
  // Stands until Connect finds a common name in the worker's certificate.
  std::string id_ = "worker";  // guarded by mu_
};

}  // namespace

// The initialisers read host_ because `host` has already been moved from. A lent owner is kept as
// a plain pointer and so must outlive the link; without one, owner_ points into own_owner_.
Link::Link(Host host)
    : host_(std::move(host)),
      own_owner_(host_.owner == nullptr ? std::make_unique<OwnOwner>() : nullptr),
      owner_(host_.owner != nullptr ? host_.owner : own_owner_.get()),
      platform_addr_(host_.platform_addr),
      reconnected_(Channel<Signal>::Make(1)),
      outbound_(this, host_.spool_dir) {}

// The order matters: stop the outbound side, end the connection so that blocked reads and the
// telemetry writer return, close closing_, and only then wait for the thread groups. Waiting
// earlier could hang on a thread that has not yet been told to stop.
Link::~Link() {
  outbound_.Stop();
  CloseConn();
  {
    std::lock_guard lock(reconnected_mu_);
    closing_->Close();
  }
  watchdog_threads_.Wait();
  handler_threads_.Wait();
}

Context Link::WorkerContext() const { return owner_->WorkerContext(); }

// Hands out a reference rather than a view, so the caller's connection stays alive after CloseConn
// takes it out of conn_. Null between connections.
std::shared_ptr<Link::Connection> Link::Current() const {
  std::shared_lock lock(streams_mu_);
  return conn_;
}

// Returns a copy, since every cycle replaces the id.
std::string Link::session_id() const {
  std::shared_lock lock(streams_mu_);
  return session_id_;
}

// Accessors.

namespace {
// Checks only that the handle and its stream exist. A stream the platform has already ended still
// passes, and shows its end at the next read or write.
template <class H>
Result<std::shared_ptr<H>> HandleOrError(const std::shared_ptr<H>& handle, Route route) {
  if (handle == nullptr || handle->stream == nullptr) {
    return Fail(fmt::format("{} stream disconnected", RouteName(route)));
  }
  return handle;
}
}  // namespace

// This accessor and the four after it each take a fresh snapshot, so two calls in a row may return
// handles of different connections.
Result<std::shared_ptr<ControlHandle>> Link::Control() const {
  auto c = Current();
  return HandleOrError(c ? c->control : nullptr, Route::kControl);
}
Result<std::shared_ptr<InteractionHandle>> Link::Interaction() const {
  auto c = Current();
  return HandleOrError(c ? c->interaction : nullptr, Route::kInteraction);
}
Result<std::shared_ptr<WorkdirHandle>> Link::Workdir() const {
  auto c = Current();
  return HandleOrError(c ? c->workdir : nullptr, Route::kWorkdir);
}
Result<std::shared_ptr<WorkdirFileHandle>> Link::WorkdirFile() const {
  auto c = Current();
  return HandleOrError(c ? c->workdir_file : nullptr, Route::kWorkdirFile);
}
Result<std::shared_ptr<TelemetryHandle>> Link::Telemetry() const {
  auto c = Current();
  return HandleOrError(c ? c->telemetry : nullptr, Route::kTelemetry);
}

namespace {
// Drops the value and keeps only success or the error.
template <class T>
Status Ok(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}
}  // namespace

Status Link::StreamHandle(Route route) const {
  switch (route) {
    case Route::kControl:
      return Ok(Control());
    case Route::kInteraction:
      return Ok(Interaction());
    case Route::kWorkdir:
      return Ok(Workdir());
    case Route::kWorkdirFile:
      return Ok(WorkdirFile());
    case Route::kTelemetry:
      return Ok(Telemetry());
  }
  return Fail(fmt::format("unknown stream route {}", RouteName(route)));
}

// Falls back to the worker's context when there is no connection, so the caller gets a context
// that no lost connection will end.
Context Link::ConnectionContext() const {
  if (auto c = Current()) return c->ctx;
  return WorkerContext();
}

std::shared_ptr<Channel<v1::TelemetryWorkerMessage>> Link::TelemetryChannel() const {
  auto c = Current();
  return c ? c->telemetry_queue : nullptr;
}

// Telemetry is judged by its queue, because senders write there and never to the stream itself.
bool Link::RouteReady(Route route) const {
  if (route == Route::kTelemetry) return TelemetryChannel() != nullptr;
  return StreamHandle(route).has_value();
}

std::shared_ptr<Channel<Signal>> Link::ReconnectedCh() const {
  std::lock_guard lock(reconnected_mu_);
  return reconnected_;
}

// Closing the old channel wakes every waiter at once, where a sent signal would be taken by just
// one. The replacement is installed first, so a caller that asks for the channel after this waits
// for the next reconnection.
void Link::SignalReconnected() {
  std::shared_ptr<Channel<Signal>> old;
  {
    std::lock_guard lock(reconnected_mu_);
    old = reconnected_;
    reconnected_ = Channel<Signal>::Make(1);
  }
  old->Close();
}

// The cycle.

CycleResult Link::InitAndRun() {
  // In the results below, the first value tells whether the platform answered the registration;
  // the third is set only for failures of the locally stored enrolment data, before any connection
  // is tried.
  auto metadata = enroll::LoadMetadata(host_.certs_dir);
  if (!metadata) {
    return {false, Fail(Error::Wrap("load metadata", metadata.error())), true};
  }
  // The gRPC address is read anew each cycle, from the metadata or else from the stored
  // certificates. A platform address given by the host wins over the stored one, and once filled
  // from metadata it stays for later cycles.
  if (*metadata) {
    grpc_addr_ = (*metadata)->grpc_addr;
    if (platform_addr_.empty()) platform_addr_ = (*metadata)->platform_addr;
  } else {
    auto certs = enroll::LoadCerts(host_.certs_dir);
    if (!certs) return {false, Fail(Error::Wrap("load certificates", certs.error())), true};
    grpc_addr_ = certs->grpc_addr;
  }
  if (grpc_addr_.empty()) {
    return {false,
            Fail("gRPC address not found in metadata; re-enroll with 'ruvazadozod worker join'"),
            true};
  }
  slog::Info("worker certificates loaded", "component", "worker", "certs_dir", host_.certs_dir,
             "grpc_addr", grpc_addr_);
  Print(fmt::format("Using existing worker certificates from {} (stored gRPC target: {})\n",
                    host_.certs_dir, grpc_addr_));

  // An expiry that cannot be read just skips the renewal.
  if (auto expiry = enroll::CertExpiry(host_.certs_dir)) {
    const auto left = expiry->ToSystem() - std::chrono::system_clock::now();
    // Seconds left divided by 86400: with 708 hours left this is 29.5, under the limit of 30. An
    // expired certificate gives a negative number and is tried as well.
    const double days = std::chrono::duration<double, std::ratio<86400>>(left).count();
    if (days < 30) {
      Print(fmt::format("Certificate expires in {:.0f} days, attempting renewal...\n", days));
      // A failed renewal only warns, and the cycle goes on with the certificate in place. This
      // runs before Connect, which reads the directory again.
      if (Status renewed = enroll::Renew(platform_addr_, host_.certs_dir); !renewed) {
        Print(fmt::format("Warning: certificate renewal failed: {}\n", renewed.error().message()));
      }
    }
  }

  // Drops whatever connection an earlier cycle left, before the session id changes underneath it.
  CloseConn();
  slog::Info("worker connecting to platform", "component", "worker", "worker_id", id(), "grpc_addr",
             grpc_addr_);
  {
    // Prepared before the lock is taken, so the registrar never runs under streams_mu_. It must be
    // set before Connect, which attaches it to each stream; Register then sends the same id.
    std::string session =
        host_.registrar != nullptr ? host_.registrar->PrepareSession() : NewUUID();
    std::unique_lock lock(streams_mu_);
    session_id_ = std::move(session);
  }
  if (Status connected = Connect(); !connected) {
    return {false, Fail(Error::Wrap("connect", connected.error()))};
  }
  // From here on every return closes the connection. StartReceiveLoops in the last return is
  // evaluated before this destructor runs, so the loops still have their streams.
  struct Closer {
    Link* link;
    ~Closer() { link->CloseConn(); }
  } closer{this};
  slog::Info("worker streams connected", "component", "worker", "worker_id", id(), "grpc_addr",
             grpc_addr_);
  // Reset each cycle; Register sets it once it has read any message from the platform.
  registration_answered_ = false;
  if (Status registered = Register(); !registered) {
    // Opening the streams proves nothing (a channel opens them with nobody
    // listening), so only a platform that answered the registration counts
    // as reached; a cycle that never got that far backs off.
    return {registration_answered_, Fail(Error::Wrap("register", registered.error()))};
  }
  // exchange returns the previous value, so `first` is true for the link's first accepted
  // registration and false for every later one.
  const bool first = !has_registered_.exchange(true);
  // The observer is told before SignalReconnected wakes the waiters, so its call has returned by
  // the time they go on.
  if (host_.observer != nullptr) host_.observer->Registered(first);
  SignalReconnected();
  slog::Info("worker connected successfully", "component", "worker", "worker_id", id(),
             "platform_addr", platform_addr_, "grpc_addr", grpc_addr_);
  Print(fmt::format("Worker {} connected successfully\n", id()));
  return {true, StartReceiveLoops()};
}

namespace {
// A ClientContext serves a single call and must outlive it, so each handle owns one, which is also
// what CancelCalls uses. The session metadata has to be added before `open` starts the call.
template <class H, class Open>
Result<std::shared_ptr<H>> OpenStream(const std::string& session_id, Open open) {
  auto handle = std::make_shared<H>();
  handle->context = std::make_unique<grpc::ClientContext>();
  if (!session_id.empty()) handle->context->AddMetadata(std::string(kSessionHeader), session_id);
  handle->stream = open(handle->context.get());
  if (handle->stream == nullptr) return Fail("stream could not be created");
  return handle;
}
}  // namespace

Status Link::Connect() {
  // Local material is checked first, so a broken key or CA file fails with its own message instead
  // of as a failed handshake. conn_ is set only after all five streams are open.
  auto certs = enroll::LoadCerts(host_.certs_dir);
  if (!certs) return Fail(Error::Wrap("load certs", certs.error()));
  if (Status pair = CheckKeyPair(certs->cert_pem, certs->key_pem); !pair) {
    return Fail(Error::Wrap("load key pair", pair.error()));
  }
  if (!HasCACert(certs->ca_pem)) return Fail("failed to append CA cert");
  // The common name becomes the worker's id, which Register sends; without one the id stays as it
  // was.
  if (auto cn = CommonName(certs->cert_pem)) owner_->SetId(*cn);

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = certs->ca_pem;
  tls.pem_private_key = certs->key_pem;
  tls.pem_cert_chain = certs->cert_pem;
  grpc::ChannelArguments args;
  // A ping goes out after 20 seconds of silence and must be answered within 10, so a dead peer is
  // noticed in about 30 seconds, even with no call active.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // PLATFORM_HTTP_PROXY alone decides the route; the usual proxy variables
  // belong to the user's tools.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Each connection gets a channel of its own rather than a shared
  // subchannel, so closing one never disturbs the next.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  auto conn = std::make_shared<Connection>();
  std::string dial_target = grpc_addr_;
  if (auto proxy = enroll::PlatformProxyURL()) {
    enroll::DialerOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.keepalive = std::chrono::seconds(30);
    enroll::DialFunc dial = enroll::ProxyDialer(options, *proxy);
    // The first tunnel is dialled here, so that a proxy that cannot be
    // reached or refuses the tunnel fails the connect with its own answer
    // rather than as a stream that found nobody.
    auto [dial_ctx, dial_cancel] = WithTimeout(WorkerContext(), options.connect_timeout * 2);
    // Bounded at 60 seconds, twice the connect timeout, and cut short when the worker's context
    // ends.
    auto first = dial(dial_ctx, grpc_addr_);
    dial_cancel();
    if (!first) return Fail(Error::Wrap("dial", first.error()));
    // The tunnel just dialled serves the channel's first connection; the forwarder dials again for
    // later ones, to the same target.
    auto forwarder = LocalForwarder::Start(std::move(dial), grpc_addr_, std::move(*first));
    if (!forwarder) return Fail(Error::Wrap("dial", forwarder.error()));
    conn->forwarder = std::move(*forwarder);
    dial_target = conn->forwarder->address();
    // The platform's certificate is still checked against its own name.
    args.SetSslTargetNameOverride(TargetHost(grpc_addr_));
    // The channel now dials a Unix socket, so the authority sent with each call is set to the real
    // target.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, grpc_addr_);
    slog::Info("using platform proxy for gRPC", "component", "worker", "proxy", proxy->HostPart());
  }
  // Creating the channel does not connect it; an unreachable platform shows up later, on the
  // streams.
  conn->channel = grpc::CreateCustomChannel(dial_target, grpc::SslCredentials(tls), args);
  if (conn->channel == nullptr) return Fail(Error::Wrap("dial", Error("channel not created")));
  conn->client = v1::WorkerService::NewStub(conn->channel);

  // Derived from the worker's context, so stopping the worker ends the connection too.
  auto [ctx, cancel] = WithCancel(WorkerContext());
  conn->ctx = ctx;
  conn->cancel = cancel;
  const std::string session = session_id();
  // Until conn_ is set CloseConn cannot find this connection, so a failure has to cancel the
  // streams already opened here. An empty `log` skips the log line.
  auto fail = [&](std::string_view what, std::string_view log, const Error& err) -> Status {
    if (!log.empty()) {
      slog::Error(log, "component", "worker", "error", err.message());
    }
    conn->CancelCalls();
    conn->cancel();
    return Fail(Error::Wrap(fmt::format("connect {} stream", what), err));
  };
  auto* stub = conn->client.get();
  auto opened_control = OpenStream<ControlHandle>(
      session, [&](grpc::ClientContext* c) { return stub->ConnectControl(c); });
  if (!opened_control) return fail("control", "", opened_control.error());
  conn->control = *opened_control;
  // Opening a stream does not wait for the platform: a refused call shows
  // on the stream's first read, as for any later end of the stream.
  auto opened_interaction = OpenStream<InteractionHandle>(
      session, [&](grpc::ClientContext* c) { return stub->ConnectInteraction(c); });
  if (!opened_interaction) {
    return fail("interaction", "failed to open interaction stream", opened_interaction.error());
  }
  conn->interaction = *opened_interaction;
  auto opened_workdir = OpenStream<WorkdirHandle>(
      session, [&](grpc::ClientContext* c) { return stub->ConnectWorkdir(c); });
  if (!opened_workdir) {
    return fail("workdir", "failed to open workdir stream", opened_workdir.error());
  }
  conn->workdir = *opened_workdir;
  auto opened_file = OpenStream<WorkdirFileHandle>(
      session, [&](grpc::ClientContext* c) { return stub->ConnectWorkdirFile(c); });
  if (!opened_file) {
    return fail("workdir file", "failed to open workdir file stream", opened_file.error());
  }
  conn->workdir_file = *opened_file;
  auto opened_tel = OpenStream<TelemetryHandle>(
      session, [&](grpc::ClientContext* c) { return stub->ConnectTelemetry(c); });
  if (!opened_tel) return fail("telemetry", "failed to open telemetry stream", opened_tel.error());
  conn->telemetry = *opened_tel;

  // At least 32: a size of 0 or -5 gives 32, and 100 stays 100. The maximum is taken while signed,
  // since a negative size cast first would become huge.
  const size_t capacity = static_cast<size_t>(std::max<int64_t>(host_.send_queue_size, 32));
  conn->telemetry_queue = Channel<v1::TelemetryWorkerMessage>::Make(capacity);
  conn->telemetry_done = Channel<Signal>::Make(1);
  // Ending the connection context (a failure, a close, the worker stopping)
  // ends every call of the connection.
  conn->cancel_calls = conn->ctx.AfterFunc([raw = conn.get()] { raw->CancelCalls(); });

  {
    // Published in one step under the exclusive lock, so a sender sees either no connection or one
    // with all five streams.
    std::unique_lock lock(streams_mu_);
    conn_ = conn;
  }
  if (host_.observer != nullptr) host_.observer->Connected(conn->client);
  conn_failed_.store(false);
  {
    std::unique_lock lock(conn_failure_mu_);
    conn_failure_.reset();
  }
  // The drop count is kept per connection.
  telemetry_dropped_.store(0);
  // The thread is given this connection rather than reading conn_, so it keeps to its own queue
  // and stream after a later cycle replaces them.
  conn->telemetry_writer = std::jthread([this, conn] { TelemetryWriterLoop(conn); });
  slog::Info("worker all 5 streams opened", "component", "worker", "worker_id", id(), "grpc_addr",
             grpc_addr_);
  return {};
}

// Takes the connection out under the lock but cancels and joins outside it, so the join never
// blocks threads that read conn_. A repeated call finds null and only logs. It must not run on the
// telemetry writer's thread, which would join itself.
void Link::CloseConn() {
  std::shared_ptr<Connection> conn;
  {
    std::unique_lock lock(streams_mu_);
    conn.swap(conn_);
  }
  if (conn) {
    conn->cancel();
    conn->CancelCalls();
    // Needs the cancellation above: the writer may be waiting on the queue or blocked in a write,
    // and would not return otherwise.
    if (conn->telemetry_writer.joinable()) conn->telemetry_writer.join();
  }
  slog::Info("worker connection closed", "component", "worker", "worker_id", id());
}

// Does the first write and the first read on the control stream, so it has to finish before the
// receive loops start reading.
Status Link::Register() {
  auto certs = enroll::LoadCerts(host_.certs_dir);
  if (!certs) return Fail(Error::Wrap("attestation key fingerprint", certs.error()));
  auto fingerprint = platform::KeyFingerprint(certs->key_pem);
  if (!fingerprint) return Fail(Error::Wrap("attestation key fingerprint", fingerprint.error()));

  std::vector<std::string> capabilities = host_.capabilities;
  if (host_.single_user_mode) capabilities.push_back("single_user_mode");
  ReliabilityRegistration rel;
  if (host_.registrar != nullptr) {
    auto got = host_.registrar->Registration();
    if (!got) return Fail(got.error());
    rel = std::move(*got);
  }
  // Without a registrar both digests keep their defaults and match.
  if (rel.worker_capability_digest != rel.capability_document_digest) {
    return Fail("worker capability digest changed while preparing registration");
  }

  v1::WorkerRegistration reg;
  reg.set_worker_id(id());
  reg.set_version("1.0.0");
  for (const auto& c : capabilities) reg.add_capabilities(c);
  reg.set_max_concurrent_tasks(host_.max_concurrent_tasks);
  reg.set_workdir_base(host_.workdir_base);
  reg.set_deterministic_bundle_digest(rel.deterministic_bundle_digest);
  reg.set_llm_bundle_digest(rel.llm_bundle_digest);
  reg.set_worker_capability_digest(rel.worker_capability_digest);
  for (const auto& s : rel.state_check_ids) reg.add_state_check_ids(s);
  reg.set_preflight_review_supported(true);
  reg.set_preflight_sandbox_supported(host_.preflight_sandbox_supported);
  reg.set_llm_source(host_.llm_source);
  reg.set_single_user_mode(host_.single_user_mode);
  reg.set_capability_document_json(rel.capability_document_json);
  reg.set_capability_document_digest(rel.capability_document_digest);
  // The same id the streams carry in their metadata.
  reg.set_capability_registration_session_id(session_id());
  reg.set_capability_issued_at_ms(UnixMillisNow());
  std::string signed_with = *fingerprint;
  // Signing comes after every other field is set, since a field changed later would not be covered
  // by the signature.
  if (host_.registrar != nullptr) {
    auto used = host_.registrar->Sign(reg);
    if (!used) return Fail(Error::Wrap("sign worker capability registration", used.error()));
    // What the registrar returns replaces the fingerprint and is handed back through Accepted,
    // once the platform has accepted the registration.
    signed_with = std::move(*used);
  } else {
    auto signature = platform::SignMessage(reg, certs->key_pem);
    if (!signature) {
      return Fail(Error::Wrap("sign worker capability registration", signature.error()));
    }
    reg.set_capability_signature(*signature);
  }

  v1::ControlWorkerMessage message;
  *message.mutable_registration() = reg;
  slog::Info("sending worker registration", "component", "worker", "worker_id", id(),
             "capabilities", fmt::format("{}", fmt::join(capabilities, ",")),
             "max_concurrent_tasks", host_.max_concurrent_tasks, "workdir_base",
             host_.workdir_base);
  KV_ASSIGN_OR_RETURN(auto control, Control());
  if (!control->Write(message)) {
    // A failed write carries no reason of its own; the call's final status does.
    Error err = Error::Wrap("send registration", control->FinishError());
    NoteConnectionFailure(err);
    return Fail(err);
  }

  // The platform may never answer; bound the wait so the cycle goes on.
  auto answered = Channel<Signal>::Make(1);
  // Read has no deadline, so a timer thread supplies one. WaitAny comes back empty only at the
  // deadline, and then cancelling the call makes the blocked Read return false. An answer or the
  // end of the connection ends the timer without cancelling.
  std::atomic<bool> timed_out{false};
  const Context conn_ctx = ConnectionContext();
  std::jthread timer([&, control] {
    const auto deadline =
        conn_ctx.clock().Now() +
        std::chrono::duration_cast<SteadyClock::duration>(host_.registration_ack_timeout);
    if (!WaitAny({answered.get(), &conn_ctx.Done()}, deadline)) {
      timed_out.store(true);
      control->context->TryCancel();
    }
  });
  v1::ControlPlatformMessage ack;
  const bool got = control->stream->Read(&ack);
  // Wakes the timer. It is joined before timed_out is read, so the value is final and the locals
  // it refers to are still alive.
  answered->Close();
  timer.join();
  if (!got) {
    // After a timeout the call's status would only report our own cancellation, so the timeout
    // itself is given as the cause.
    Error cause = timed_out.load()
                      ? Error(fmt::format("no answer within {}",
                                          FormatDuration(host_.registration_ack_timeout)))
                      : control->FinishError();
    Error err = Error::Wrap("recv registration ack", cause);
    NoteConnectionFailure(err);
    return Fail(err);
  }
  // Set before the answer is examined: a rejection or an unexpected message also proves that the
  // platform was reached.
  registration_answered_ = true;
  if (ack.payload_case() != v1::ControlPlatformMessage::kRegistrationAck) {
    // An answer with no payload has case 0, which matches no field, so the type prints as "<nil>".
    const auto* field = ack.GetDescriptor()->FindFieldByNumber(ack.payload_case());
    std::string type = field != nullptr && field->message_type() != nullptr
                           ? "*" + field->message_type()->full_name()
                           : "<nil>";
    return Fail(fmt::format("expected RegistrationAck, got {}", type));
  }
  if (!ack.registration_ack().accepted()) {
    return Fail(fmt::format("registration rejected: {}", ack.registration_ack().reason()));
  }
  if (host_.registrar != nullptr) host_.registrar->Accepted(std::move(signed_with));
  slog::Info("worker registration acknowledged", "component", "worker", "worker_id", id(),
             "accepted", true);
  Print(fmt::format("Worker {} registered successfully\n", id()));
  return {};
}

// Outbound sends.

template <class H, class M>
Status Link::SendOnHandle(Result<std::shared_ptr<H>> handle, const M& envelope,
                          std::string_view failure_prefix) {
  // With no stream there is no connection to fail, so the error is returned but not noted. Only a
  // failed write marks the connection as failed.
  if (!handle) return Fail(handle.error());
  if ((*handle)->Write(envelope)) return {};
  // A failed write says nothing more; the call's status comes with the read
  // side, so the failure carries the plain write error.
  Error stream_err("stream send failed: the stream is closed");
  NoteConnectionFailure(Error::Wrap(failure_prefix, stream_err));
  return Fail(stream_err);
}

Status Link::SendControlMessage(const v1::ControlWorkerMessage& message) {
  return SendOnHandle(Control(), message, "control stream send");
}

// Wraps the message in the envelope of the route's stream and writes it there; a message that
// cannot be wrapped fails before any stream is touched.
Status Link::SendOn(Route route, const v1::WorkerMessage& message) {
  switch (route) {
    case Route::kControl: {
      KV_ASSIGN_OR_RETURN(auto env, WrapControlMessage(message));
      return SendControlMessage(env);
    }
    case Route::kInteraction: {
      KV_ASSIGN_OR_RETURN(auto env, WrapInteractionMessage(message));
      return SendOnHandle(Interaction(), env, "interaction stream send");
    }
    case Route::kWorkdir: {
      KV_ASSIGN_OR_RETURN(auto env, WrapWorkdirMessage(message));
      return SendOnHandle(Workdir(), env, "workdir stream send");
    }
    case Route::kWorkdirFile: {
      KV_ASSIGN_OR_RETURN(auto env, WrapWorkdirFileMessage(message));
      return SendOnHandle(WorkdirFile(), env, "workdir file stream send");
    }
    case Route::kTelemetry: {
      KV_ASSIGN_OR_RETURN(auto env, WrapTelemetryMessage(message));
      auto queue = TelemetryChannel();
      if (queue == nullptr) return Fail("telemetry stream disconnected");
      // Never waits: when the queue takes no more, this message is counted and dropped, yet the
      // caller still gets success. Success on this route therefore does not mean the message was
      // sent.
      if (queue->TrySend(std::move(env)) != SendStatus::kOk) {
        LogTelemetryDrop(WorkerMessageTypeName(message));
      }
      return {};
    }
  }
  const auto* field = message.GetDescriptor()->FindFieldByNumber(message.payload_case());
  return Fail(
      fmt::format("unknown stream route for message type {}",
                  field && field->message_type() ? field->message_type()->full_name() : "<nil>"));
}

void Link::LogTelemetryDrop(std::string_view msg_type) {
  // fetch_add returns the old count, so the first drop logs 1.
  const uint64_t dropped = telemetry_dropped_.fetch_add(1) + 1;
  // The connection may have gone since the drop; the capacity is then logged as 0.
  auto queue = TelemetryChannel();
  slog::Warn("telemetry queue full, dropping message", "component", "worker", "msg_type", msg_type,
             "queue_capacity", static_cast<int64_t>(queue ? queue->capacity() : 0),
             "dropped_messages", dropped);
}

// The payload decides the route, and the result is that of handing the item to outbound_.
Status Link::Send(const v1::WorkerMessage& message) {
  const Route route = ClassifyStreamRoute(message);
  slog::Debug("send routing message", "component", "worker", "msg_type",
              WorkerMessageTypeName(message), "route", RouteName(route));
  KV_ASSIGN_OR_RETURN(auto item, NewWorkerMessageOutbound(&message, route));
  return outbound_.Publish(item);
}

void Link::TelemetryWriterLoop(std::shared_ptr<Connection> conn) {
  // Closes telemetry_done on every way out, the early return below included.
  struct Done {
    Channel<Signal>* done;
    ~Done() { done->Close(); }
  } done{conn->telemetry_done.get()};
  if (conn->telemetry == nullptr || conn->telemetry->stream == nullptr) return;
  for (;;) {
    // Comes back empty once the connection's context ends, which is how CloseConn stops this loop.
    auto got = conn->telemetry_queue->Recv(conn->ctx);
    if (!got) return;
    if (got->payload_case() == v1::TelemetryWorkerMessage::PAYLOAD_NOT_SET) continue;
    if (!conn->telemetry->Write(*got)) {
      // After a failed write the loop ends and nothing drains the queue any more: new messages
      // pile up until it is full and are then dropped, until the next connection brings a new
      // queue.
      NoteConnectionFailure(
          Error::Wrap("telemetry stream send", Error("stream send failed: the stream is closed")));
      return;
    }
  }
}

}  // namespace korvanth::worker::conn

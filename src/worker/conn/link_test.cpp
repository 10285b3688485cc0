// The link against a platform of our own on loopback with mutual TLS.
#include "worker/conn/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/enroll_peers.h"
#include "tests/support/fake_platform.h"
#include "tests/support/log_records.h"
#include "tests/support/temp_dir.h"
#include "util/fileio.h"
#include "util/logging/process_log.h"

namespace korvanth::worker::conn {
namespace {

namespace v1 = ::worker::v1;
using korvanth::testing::FakePlatform;
using korvanth::testing::PlatformOptions;
using korvanth::testing::RegistrationScript;
using korvanth::testing::StreamKind;
using namespace std::chrono_literals;

// An upper bound rather than a delay: FakeSinks::Await, for one, returns as soon as its condition
// holds, so a generous value costs time only in a test that is about to fail.
constexpr auto kWait = std::chrono::seconds(20);

// The process log in a file of the test's own while alive.
class LogFile {
 public:
  explicit LogFile(const std::string& path) : path_(path) { util::logging::InitWithFile(path_); }
  ~LogFile() { util::logging::Close(); }
  // A copy would close the process log in its destructor while the original was still reading from
  // it.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The records with this message, in order.
  std::vector<nlohmann::json> Records(std::string_view message) const {
    // Syncing first brings the file up to date with what has been logged so far; otherwise a
    // record could be missing from the count although the code under test had already written it.
    util::logging::Sync();
    // A file that can't be read counts as empty, so the result is no records and Await simply
    // keeps polling.
    return korvanth::testing::LogRecordsNamed(ReadFile(path_).value_or(""), message);
  }
  // Waits until at least `n` records with this message exist.
  bool Await(std::string_view message, size_t n) const {
    // 2000 rounds of 10 ms give at least 20 seconds, in line with kWait. The count covers the
    // whole life of the log, so a test running several cycles must ask for a running total, such
    // as 2 for the second connection.
    for (int i = 0; i < 2000; ++i) {
      if (Records(message).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string path_;
};

// The worker a link belongs to: an identifier a connection may rename and
// the test's context.
class FakeOwner final : public LinkOwner {
 public:
  explicit FakeOwner(Context ctx) : ctx_(std::move(ctx)) {}
  std::string Id() const override {
    // The link's cycle renames the owner on its own thread while the test may be reading, hence
    // the lock here and in SetId. The identifier is returned as a copy, so no caller holds a
    // reference to the guarded string.
    std::lock_guard lock(mu_);
    return id_;
  }
  void SetId(std::string id) override {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  Context WorkerContext() const override { return ctx_; }

 private:
  Context ctx_;
  mutable std::mutex mu_;
  // Differs from the certificate's name on purpose of the checks: finding "worker-test-1" in Id()
  // later shows that the link really called SetId.
  std::string id_ = "unnamed";
};

// Every object a link reports to, recording each call as one line
// ("task_dispatch t1", "registered first", ...).
class FakeSinks final : public Registrar,
                        public LinkObserver,
                        public TaskSink,
                        public WorkdirSink,
                        public AuditSink,
                        public ClusterSink {
 public:
  // What the registrar answers.
  std::string session = "session-of-the-registrar";
  // The worker capability digest and the document digest must agree ("cap" in both), or the link
  // refuses to register. RegistrarFailuresFailTheRegistration changes one of them to provoke that.
  ReliabilityRegistration registration{.deterministic_bundle_digest = "det",
                                       .llm_bundle_digest = "llm",
                                       .worker_capability_digest = "cap",
                                       .state_check_ids = {"check-a", "check-b"},
                                       .capability_document_json = "{}",
                                       .capability_document_digest = "cap"};
  // When set, the matching call is still recorded and then fails with this text.
  std::optional<std::string> registration_error;
  std::optional<std::string> sign_error;
  // Read without the mutex, like the answers above, so a test must set them before it starts the
  // cycle's thread.
  int active_tasks = 0;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` calls were recorded.
  bool Await(size_t n) const {
    std::unique_lock lock(mu_);
    // Returns at once if enough calls are already there, and false after the timeout. The list is
    // not cleared between cycles, so `n` is a total since construction.
    return cv_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
  }

  std::string PrepareSession() override {
    Note("prepare_session");
    return session;
  }
  Result<ReliabilityRegistration> Registration() override {
    Note("registration");
    if (registration_error) return Fail(*registration_error);
    return registration;
  }
  Result<std::string> Sign(v1::WorkerRegistration& reg) override {
    // Recording the session found in the message, rather than the member, shows that the link had
    // filled it in before asking for the signature.
    Note("sign " + reg.capability_registration_session_id());
    if (sign_error) return Fail(*sign_error);
    // The signature goes into the message itself; the returned fingerprint is what the link is
    // expected to pass back to Accepted once the platform agrees.
    reg.set_capability_signature("signed-by-the-registrar");
    return std::string("fingerprint-of-the-registrar");
  }
  void Accepted(std::string fingerprint) override { Note("accepted " + fingerprint); }
  void OnStateAttestationRequest(const v1::StateAttestationRequest& request) override {
    Note("state_attestation_request " + request.request_id());
  }
  void Connected(std::shared_ptr<v1::WorkerService::Stub> client) override {
    // A missing client gets a line of its own, so the exact comparison of calls in the tests fails
    // on it.
    Note(client != nullptr ? "connected" : "connected without a client");
  }
  void Registered(bool first) override { Note(first ? "registered first" : "registered again"); }
  void OnTaskDispatch(const v1::TaskDispatch& dispatch) override {
    Note("task_dispatch " + dispatch.task_id());
  }
  void OnTaskControl(const v1::TaskControl& control) override {
    Note("task_control " + control.task_id());
  }
  void OnEnvironmentPromptRequest(const v1::EnvironmentPromptRequest& request) override {
    Note("environment_prompt_request " + request.request_id());
  }
  void OnHumanNudge(const v1::HumanNudge&) override { Note("human_nudge"); }
  // Not recorded, unlike the notifications, so a link asking for the count can't upset tests that
  // compare the number of calls.
  int ActiveTasks() const override { return active_tasks; }
  void OnWorkdirRequest(Route route, const v1::WorkdirRequest& request) override {
    Note("workdir_request " + std::string(RouteName(route)) + " " + request.request_id());
  }
  void OnJobStatusQuery(Route route, const v1::JobStatusQuery& query) override {
    Note("job_status_query " + std::string(RouteName(route)) + " " + query.job_id());
  }
  void OnAsyncJobCancel(const v1::AsyncJobCancel& cancel) override {
    Note("async_job_cancel " + cancel.job_id() + " " + cancel.user_id());
  }
  void OnAuditSyncAck(const std::string& event_id) override { Note("audit_sync_ack " + event_id); }
  void OnJobQuotaResponse(const v1::JobQuotaResponse& response) override {
    Note("job_quota_response " + response.request_id());
  }
  void OnClusterSnapshotRequest(const v1::ClusterSnapshotRequest& request) override {
    Note("cluster_snapshot_request " + request.request_id());
  }

  // Lends every interface to `host`.
  void Attach(Host& host) {
    // The host gets plain access to this object without owning it. The tests therefore declare the
    // sinks before the link, so that they are destroyed after it.
    host.registrar = this;
    host.observer = this;
    host.tasks = this;
    host.workdir = this;
    host.audit = this;
    host.cluster = this;
  }

 private:
  void Note(std::string call) {
    {
      // The inner scope releases the lock before notifying, so a woken Await doesn't run straight
      // into a mutex that is still held.
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  // Mutable because Calls() and Await() are const but still have to lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// A platform, an enrolled worker's certificate directory, and a link whose
// cycles run on a thread of the test.
class LinkTest : public ::testing::Test {
 protected:
  explicit LinkTest(PlatformOptions options = {.tls = true}) : platform_(options) {}

  void SetUp() override {
    // A failed assertion here keeps the test body from running, though TearDown still does.
    ASSERT_TRUE(platform_.WriteWorkerCerts(dir_.Sub("certs")));
    auto [ctx, cancel] = WithCancel(Context::Background());
    worker_ctx_ = ctx;
    cancel_ = cancel;
    // Built here and not as a plain member because the owner needs the context, which exists only
    // from this point on.
    owner_.emplace(worker_ctx_);
  }
  void TearDown() override {
    // Cancelling has to come before the reset: destroying the thread joins it, and a cycle that is
    // still serving ends only when its context does. The function is empty if SetUp stopped at the
    // certificates.
    if (cancel_) cancel_();
    cycle_.reset();
  }

  Host MakeHost() {
    Host host;
    host.certs_dir = dir_.Sub("certs");
    // Points into the fixture, so it stays valid for any link a test body creates.
    host.owner = &*owner_;
    host.workdir_base = "/data/work";
    host.capabilities = {"pipeline_run", "cluster_snapshot_v1"};
    // How long a cycle waits for the platform's answer to its registration before it fails.
    host.registration_ack_timeout = 2s;
    return host;
  }

  // Starts one cycle of `link` on its own thread.
  void StartCycle(Link& link) {
    // Cleared before the thread starts, so a result of the previous cycle can't be taken for this
    // one's and the two threads don't touch it at once.
    result_.reset();
    // The link is captured by reference and must outlive the cycle, which is why the tests end
    // with AwaitCycle before the link leaves scope.
    cycle_.emplace([this, &link] { result_ = link.InitAndRun(); });
  }
  CycleResult AwaitCycle() {
    // The join is what makes reading the result below sound without a lock, since the thread has
    // finished writing it. Without a started cycle the caller gets a default result.
    if (cycle_) cycle_->join();
    cycle_.reset();
    return result_.value_or(CycleResult{});
  }

  // Declared first and so destroyed last: the log file and the certificates live in this
  // directory.
  korvanth::testing::TempDir dir_{"kv_link_"};
  LogFile log_{dir_.Sub("test.log")};
  FakePlatform platform_;
  Context worker_ctx_;
  CancelFunc cancel_;
  std::optional<FakeOwner> owner_;
  std::optional<CycleResult> result_;
  // Declared last and so destroyed first; its destructor joins while result_, which the thread
  // writes, still exists.
  std::optional<std::jthread> cycle_;
};

TEST_F(LinkTest, RegistersFirstAndEveryStreamCarriesTheSession) {
  Link link(MakeHost());
  StartCycle(link);
  ASSERT_TRUE(platform_.AwaitOpened(5, kWait));
  ASSERT_TRUE(platform_.AwaitReceived(1, kWait));
  // AwaitOpened counts streams since the platform started, this one those open at the moment. Both
  // are needed to know that five were opened and none has closed again.
  ASSERT_TRUE(platform_.AwaitOpenStreams(5, kWait));

  const auto opened = platform_.Opened();
  ASSERT_EQ(opened.size(), 5u);
  // The server may start the handlers of streams opened back to back in
  // any order, so only the set is checked.
  std::vector<int> kinds;
  // No registrar is attached in this test, so the session and the signature come from the link
  // itself and can only be checked for being present.
  const std::string session = link.session_id();
  EXPECT_FALSE(session.empty());
  for (const auto& o : opened) {
    SCOPED_TRACE(korvanth::testing::StreamKindName(o.kind));
    kinds.push_back(static_cast<int>(o.kind));
    EXPECT_EQ(o.session_header, session);
    EXPECT_EQ(o.client_cn, "worker-test-1");
  }
  std::sort(kinds.begin(), kinds.end());
  // Sorted, the five kinds must be exactly 0 to 4, which rules out both a missing stream and one
  // opened twice.
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2, 3, 4}));

  const auto received = platform_.Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].kind, StreamKind::kControl);
  ASSERT_EQ(received[0].payload, "registration");
  const v1::WorkerRegistration& reg = received[0].control.registration();
  EXPECT_EQ(reg.worker_id(), "worker-test-1");
  EXPECT_EQ(reg.capability_registration_session_id(), session);
  EXPECT_EQ(reg.workdir_base(), "/data/work");
  EXPECT_FALSE(reg.capability_signature().empty());
  // The name comes from the certificate, replacing the "unnamed" the owner started with.
  EXPECT_EQ(link.id(), "worker-test-1");

  // The registration having arrived doesn't mean its answer has been read. Cancelling before this
  // record could end the cycle in the registration step, with a different error.
  ASSERT_TRUE(log_.Await("worker connected successfully", 1));
  // The connection is served until the worker stops; then the loops end
  // with the worker's context error and every stream closes.
  cancel_();
  CycleResult r = AwaitCycle();
  EXPECT_TRUE(r.connected);
  // Even an orderly stop ends a cycle with a failed status; the assertion guards the call to
  // error() that follows.
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context canceled");
  EXPECT_TRUE(platform_.AwaitOpenStreams(0, kWait));
}

TEST_F(LinkTest, RegistrationAnswersThatFailTheCycle) {
  struct Case {
    const char* name;
    RegistrationScript script;
    const char* error;
  };
  const Case cases[] = {
      {"rejected",
       {.answer = RegistrationScript::Answer::kAck, .accepted = false, .reason = "worker revoked"},
       "register: registration rejected: worker revoked"},
      {"wrong kind",
       {.answer = RegistrationScript::Answer::kHeartbeatAck, .accepted = true, .reason = ""},
       "register: expected RegistrationAck, got *worker.v1.HeartbeatAck"},
      {"no answer",
       {.answer = RegistrationScript::Answer::kSilent, .accepted = true, .reason = ""},
       "register: recv registration ack: no answer within 300ms"},
  };
  Host host = MakeHost();
  // The value appears in the expected text "no answer within 300ms", so the two must change
  // together.
  host.registration_ack_timeout = 300ms;
  // One link runs all the cases, which also shows that a failed registration leaves it fit for
  // another cycle.
  Link link(std::move(host));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.ScriptRegistration(c.script);
    StartCycle(link);
    CycleResult r = AwaitCycle();
    // Only a platform that answered was reached.
    EXPECT_EQ(r.connected, c.script.answer != RegistrationScript::Answer::kSilent);
    // A rejection such as "worker revoked" fails the cycle without marking it fatal.
    EXPECT_FALSE(r.fatal);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    // The cycle leaves nothing open behind it.
    EXPECT_TRUE(platform_.AwaitOpenStreams(0, kWait));
    // A failed cycle must not leave a stream behind that a sender could still pick up.
    EXPECT_FALSE(link.StreamHandle(Route::kWorkdir));
  }
}

TEST_F(LinkTest, ServerEndingOneStreamEndsTheConnection) {
  struct Case {
    const char* name;
    StreamKind stream;
    grpc::Status status;
    const char* error;
    const char* disconnect;  // the record of the disconnect
    const char* reason;
    bool watchdog;  // a watchdog thread waits for the next registration
  };
  const Case cases[] = {
      {"workdir end of stream", StreamKind::kWorkdir, grpc::Status::OK, "workdir stream recv: EOF",
       "connection lost", "transient", true},
      {"control unauthenticated", StreamKind::kControl,
       grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "certificate revoked"),
       "control stream recv: rpc error: code = Unauthenticated desc = certificate revoked",
       "connection closed due to fatal error", "fatal", false},
      {"telemetry permission denied", StreamKind::kTelemetry,
       grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"),
       "telemetry stream recv: rpc error: code = PermissionDenied desc = not yours",
       "connection closed due to fatal error", "fatal", false},
  };
  Host host = MakeHost();
  // Far beyond the test's running time, so the watchdog can't expire and only its cancellation can
  // show up in the log.
  host.watchdog_limit = 1h;
  Link link(std::move(host));
  // The log and the link are shared by the cases, so records pile up and each check compares
  // against a running count.
  size_t seen_disconnects = 0;
  size_t seen_fatal = 0;
  size_t seen_registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t opened_before = platform_.Opened().size();
    StartCycle(link);
    ASSERT_TRUE(platform_.AwaitOpened(opened_before + 5, kWait));
    ASSERT_TRUE(platform_.AwaitOpenStreams(5, kWait));
    // Registered once the loops run: the acknowledgement has been read.
    ASSERT_TRUE(platform_.AwaitReceived(1, kWait));
    ASSERT_TRUE(log_.Await("worker connected successfully", ++seen_registered));
    // The result is the number of streams ended; 1 confirms that a stream of this kind was open
    // and that there was no second one.
    ASSERT_EQ(platform_.EndStream(c.stream, c.status), 1);

    CycleResult r = AwaitCycle();
    EXPECT_TRUE(r.connected);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    // All five loops ended and closed their streams.
    EXPECT_TRUE(platform_.AwaitOpenStreams(0, kWait));

    auto failed = log_.Records("stream receive failed");
    // Only the stream the server ended is reported. The other four come down as a consequence and
    // add no record, so the total is 1, 2 and 3 after the three cases.
    ASSERT_EQ(failed.size(), seen_disconnects + 1);
    EXPECT_EQ(failed.back().value("stream", ""), korvanth::testing::StreamKindName(c.stream));
    auto disconnects = log_.Records(c.disconnect);
    ASSERT_FALSE(disconnects.empty());
    EXPECT_EQ(disconnects.back().value("disconnect_reason", ""), c.reason);
    EXPECT_EQ(disconnects.back().value("error", ""), c.error);
    ++seen_disconnects;
    // The expected totals are 0 after the transient loss, then 1 and 2 after the two fatal ones.
    auto fatal = log_.Records(
        "fatal disconnect from platform; keeping tasks running (manual intervention required)");
    if (c.watchdog) {
      EXPECT_EQ(fatal.size(), seen_fatal);
    } else {
      ASSERT_EQ(fatal.size(), seen_fatal + 1);
      EXPECT_EQ(fatal.back().value("level", ""), "ERROR");
      EXPECT_EQ(fatal.back().value("worker_id", ""), "worker-test-1");
      ++seen_fatal;
    }
  }
  // The watchdog of the first (transient) loss ended at the next
  // registration; the fatal ones started none.
  EXPECT_EQ(log_.Records("reconnected, watchdog cancelled").size(), 1u);
}

TEST_F(LinkTest, AFullTelemetryQueueCountsItsDrops) {
  Host host = MakeHost();
  host.send_queue_size = 32;
  Link link(std::move(host));
  StartCycle(link);
  ASSERT_TRUE(log_.Await("worker connected successfully", 1));
  // With the platform not reading, the writer blocks behind flow control
  // and the queue (32 places at least) fills.
  platform_.HoldReads(StreamKind::kTelemetry, true);
  v1::WorkerMessage line;
  // At half a megabyte a message, flow control stops the writer after few of them and the queue
  // starts to fill.
  line.mutable_log_line()->set_line(std::string(512 * 1024, 'x'));
  // Stops at the third drop. The limit of 400 messages keeps the loop finite if nothing is ever
  // dropped.
  for (int i = 0; i < 400 && log_.Records("telemetry queue full, dropping message").size() < 3;
       ++i) {
    // Sending succeeds even when the message is dropped: a full telemetry queue is not an error to
    // the caller, and only the counter and the log tell.
    ASSERT_TRUE(link.SendOn(Route::kTelemetry, line));
  }
  auto drops = log_.Records("telemetry queue full, dropping message");
  ASSERT_GE(drops.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The field is a running total, so the first three records read 1, 2 and 3.
    EXPECT_EQ(drops[i].value("dropped_messages", 0), i + 1);
    EXPECT_EQ(drops[i].value("msg_type", ""), "log_line");
    EXPECT_EQ(drops[i].value("queue_capacity", 0), 32);
  }
  // Nothing is sent after the loop, so the counter has settled and must match the log, one record
  // per drop.
  EXPECT_EQ(link.telemetry_dropped(), drops.size());
  // Reading resumes before the shutdown, so the writer isn't still blocked when the cycle is told
  // to end.
  platform_.HoldReads(StreamKind::kTelemetry, false);
  cancel_();
  AwaitCycle();
}

TEST_F(LinkTest, PlatformProxyCarriesTheConnection) {
  auto proxy = korvanth::testing::ConnectProxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string url = "http://" + (*proxy)->HostPort();
  ::setenv("PLATFORM_HTTP_PROXY", url.c_str(), 1);
  // The environment belongs to the whole process. Undoing it in a destructor also covers an
  // assertion that returns early, which would otherwise leave later tests going through a proxy
  // that is gone.
  struct Unset {
    ~Unset() { ::unsetenv("PLATFORM_HTTP_PROXY"); }
  } unset;
  Link link(MakeHost());
  StartCycle(link);
  ASSERT_TRUE(log_.Await("worker connected successfully", 1));
  auto used = log_.Records("using platform proxy for gRPC");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].value("proxy", ""), (*proxy)->HostPort());
  auto tunnels = (*proxy)->Records();
  ASSERT_FALSE(tunnels.empty());
  // The tunnel has to name the platform itself as its target, so TLS runs end to end through the
  // proxy.
  EXPECT_EQ(tunnels[0].request_line, "CONNECT " + platform_.target() + " HTTP/1.1");
  // The platform still sees the worker's own certificate through the tunnel.
  EXPECT_EQ(platform_.Opened().front().client_cn, "worker-test-1");
  // A tunnel that breaks is a lost connection, not a rotation.
  proxy->reset();
  // Nothing cancels the worker here; the cycle must notice the broken tunnel and end by itself.
  CycleResult r = AwaitCycle();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(ClassifyDisconnect(&r.status.error()), DisconnectReason::kTransient)
      << r.status.error().message();
}

class RotatingLinkTest : public LinkTest {
 protected:
  // The platform takes its options at construction, so a short connection age needs a fixture of
  // its own. It must still leave enough time to register before the server closes the connection.
  RotatingLinkTest() : LinkTest({.tls = true, .max_connection_age = 1500ms}) {}
};

TEST_F(RotatingLinkTest, ConnectionAgeRotationIsGracefulAndTheNextCycleEndsTheWatchdog) {
  Host host = MakeHost();
  host.watchdog_limit = 1h;
  Link link(std::move(host));
  StartCycle(link);
  ASSERT_TRUE(log_.Await("worker connected successfully", 1));
  // No stream is ended and nothing is cancelled: the age limit alone finishes this cycle.
  CycleResult first = AwaitCycle();
  EXPECT_TRUE(first.connected);
  ASSERT_FALSE(first.status);
  EXPECT_FALSE(first.fatal);
  auto graceful = log_.Records("connection closed by server (graceful rotation)");
  ASSERT_EQ(graceful.size(), 1u) << first.status.error().message();
  EXPECT_EQ(graceful[0].value("disconnect_reason", ""), "graceful");
  EXPECT_TRUE(log_.Records("connection lost").empty());

  StartCycle(link);
  ASSERT_TRUE(log_.Await("worker connected successfully", 2));
  // A graceful end starts a watchdog too, and the second registration is what stops it.
  EXPECT_TRUE(log_.Await("reconnected, watchdog cancelled", 1));
  cancel_();
  // The result is left unchecked because this connection may reach its age limit just as it is
  // cancelled.
  AwaitCycle();
}

TEST_F(LinkTest, RegistrationGoesThroughTheRegistrarAndEachCycleIsObserved) {
  FakeSinks sinks;
  Host host = MakeHost();
  host.watchdog_limit = 1h;
  sinks.Attach(host);
  Link link(std::move(host));
  // Both passes use the same link, so only the first registration may be reported as the first.
  for (const char* registered : {"registered first", "registered again"}) {
    SCOPED_TRACE(registered);
    const size_t received_before = platform_.Received().size();
    const size_t opened_before = platform_.Opened().size();
    const size_t calls_before = sinks.Calls().size();
    StartCycle(link);
    // A cycle makes six calls up to its registration. Counting from calls_before gives totals of 6
    // and 12 if nothing else is recorded.
    ASSERT_TRUE(sinks.Await(calls_before + 6));
    const std::vector<std::string> calls = sinks.Calls();
    const std::vector<std::string> cycle(calls.begin() + static_cast<long>(calls_before),
                                         calls.end());
    // The order matters as much as the set: the session exists before the connection, the
    // statements are gathered before signing, and acceptance is reported before the registration.
    EXPECT_EQ(cycle,
              (std::vector<std::string>{"prepare_session", "connected", "registration",
                                        "sign session-of-the-registrar",
                                        "accepted fingerprint-of-the-registrar", registered}));
    ASSERT_TRUE(platform_.AwaitReceived(received_before + 1, kWait));
    // The index is the number of messages seen before this cycle, so this is the first one it
    // sent.
    const auto sent = platform_.Received()[received_before];
    ASSERT_EQ(sent.payload, "registration");
    const v1::WorkerRegistration& reg = sent.control.registration();
    EXPECT_EQ(reg.capability_registration_session_id(), "session-of-the-registrar");
    EXPECT_EQ(reg.capability_signature(), "signed-by-the-registrar");
    EXPECT_EQ(reg.deterministic_bundle_digest(), "det");
    EXPECT_EQ(reg.llm_bundle_digest(), "llm");
    EXPECT_EQ(reg.worker_capability_digest(), "cap");
    EXPECT_EQ(reg.capability_document_digest(), "cap");
    EXPECT_EQ(std::vector<std::string>(reg.state_check_ids().begin(), reg.state_check_ids().end()),
              (std::vector<std::string>{"check-a", "check-b"}));
    ASSERT_TRUE(platform_.AwaitOpened(opened_before + 5, kWait));
    const auto opened = platform_.Opened();
    for (size_t i = opened_before; i < opened.size(); ++i) {
      EXPECT_EQ(opened[i].session_header, "session-of-the-registrar");
    }
    // The owner was renamed after the certificate.
    EXPECT_EQ(owner_->Id(), "worker-test-1");
    ASSERT_TRUE(platform_.AwaitOpenStreams(5, kWait));
    // Ending a stream with OK finishes the cycle but leaves the worker's context alive, so the
    // next pass can connect again.
    ASSERT_EQ(platform_.EndStream(StreamKind::kWorkdir, grpc::Status::OK), 1);
    CycleResult r = AwaitCycle();
    EXPECT_TRUE(r.connected);
    // Waiting for zero keeps streams of this pass out of the next one's count of five.
    ASSERT_TRUE(platform_.AwaitOpenStreams(0, kWait));
  }
}

TEST_F(LinkTest, RegistrarFailuresFailTheRegistration) {
  struct Case {
    const char* name;
    // Changes a single answer of otherwise valid sinks, so the expected error can be traced to
    // that one change.
    std::function<void(FakeSinks&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"statements fail", [](FakeSinks& f) { f.registration_error = "bundle unreadable"; },
       "register: bundle unreadable"},
      {"digest moved", [](FakeSinks& f) { f.registration.capability_document_digest = "other"; },
       "register: worker capability digest changed while preparing registration"},
      {"signing fails", [](FakeSinks& f) { f.sign_error = "key rotated"; },
       "register: sign worker capability registration: key rotated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sinks and a fresh link for each case keep one spoiled answer from leaking into the
    // next.
    FakeSinks sinks;
    c.spoil(sinks);
    Host host = MakeHost();
    sinks.Attach(host);
    Link link(std::move(host));
    const size_t received_before = platform_.Received().size();
    StartCycle(link);
    CycleResult r = AwaitCycle();
    // Nothing was sent, so the platform never answered.
    EXPECT_FALSE(r.connected);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.error);
    EXPECT_EQ(platform_.Received().size(), received_before);
    const std::vector<std::string> calls = sinks.Calls();
    // A failed registration must not reach the observer as a success.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "registered first"), 0);
    EXPECT_TRUE(platform_.AwaitOpenStreams(0, kWait));
  }
}

TEST_F(LinkTest, PlatformMessagesReachTheirSinks) {
  struct Case {
    const char* name;
    // Exactly one of the two messages is set in each row, and it decides which stream the platform
    // sends on.
    std::optional<v1::ControlPlatformMessage> control;
    std::optional<v1::WorkdirPlatformMessage> workdir;
    const char* call;
  };
  // Wraps filling a message into one expression, so that it can stand inside the table below.
  auto control = [](auto fill) {
    v1::ControlPlatformMessage m;
    fill(m);
    return std::optional(m);
  };
  auto workdir = [](auto fill) {
    v1::WorkdirPlatformMessage m;
    fill(m);
    return std::optional(m);
  };
  using C = v1::ControlPlatformMessage;
  using W = v1::WorkdirPlatformMessage;
  const Case cases[] = {
      {"task dispatch",
       control([](C& m) { m.mutable_task_dispatch()->set_task_id("t1"); }),
       {},
       "task_dispatch t1"},
      {"task control",
       control([](C& m) { m.mutable_task_control()->set_task_id("t2"); }),
       {},
       "task_control t2"},
      {"environment prompt",
       control([](C& m) { m.mutable_environment_prompt_request()->set_request_id("e1"); }),
       {},
       "environment_prompt_request e1"},
      {"job quota",
       control([](C& m) { m.mutable_job_quota_response()->set_request_id("q1"); }),
       {},
       "job_quota_response q1"},
      {"cluster snapshot (own thread)",
       control([](C& m) { m.mutable_cluster_snapshot_request()->set_request_id("s1"); }),
       {},
       "cluster_snapshot_request s1"},
      {"state attestation (own thread)",
       control([](C& m) { m.mutable_state_attestation_request()->set_request_id("a1"); }),
       {},
       "state_attestation_request a1"},
      {"workdir request",
       {},
       workdir([](W& m) { m.mutable_workdir_request()->set_request_id("w1"); }),
       "workdir_request workdir w1"},
      {"job status query",
       {},
       workdir([](W& m) { m.mutable_job_status_query()->set_job_id("j1"); }),
       "job_status_query workdir j1"},
      {"async job cancel",
       {},
       workdir([](W& m) {
         m.mutable_async_job_cancel()->set_job_id("j2");
         m.mutable_async_job_cancel()->set_user_id("u2");
       }),
       "async_job_cancel j2 u2"},
  };
  FakeSinks sinks;
  Host host = MakeHost();
  sinks.Attach(host);
  Link link(std::move(host));
  StartCycle(link);
  ASSERT_TRUE(log_.Await("worker connected successfully", 1));
  ASSERT_TRUE(platform_.AwaitOpenStreams(5, kWait));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sinks.Calls().size();
    const int sent =
        c.control ? platform_.SendControl(*c.control) : platform_.SendWorkdir(*c.workdir);
    ASSERT_EQ(sent, 1);
    // Some requests are handled on a thread of their own, so the call may come well after the send
    // has returned.
    ASSERT_TRUE(sinks.Await(before + 1));
    const std::vector<std::string> calls = sinks.Calls();
    // Exactly one more call: the message was neither delivered twice nor passed to a second sink
    // method.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.call);
  }
  cancel_();
  AwaitCycle();
}

TEST_F(LinkTest, TheWatchdogReportsTheTasksLeftRunning) {
  FakeSinks sinks;
  sinks.active_tasks = 3;
  Host host = MakeHost();
  // Short enough to expire while the test waits, in contrast to the hour used where the watchdog
  // must stay quiet.
  host.watchdog_limit = 100ms;
  sinks.Attach(host);
  Link link(std::move(host));
  StartCycle(link);
  ASSERT_TRUE(log_.Await("worker connected successfully", 1));
  ASSERT_TRUE(platform_.AwaitOpenStreams(5, kWait));
  ASSERT_EQ(platform_.EndStream(StreamKind::kWorkdir, grpc::Status::OK), 1);
  AwaitCycle();
  // No cycle follows, so the watchdog's limit passes.
  const char* kTooLong = "disconnected from platform for too long; keeping tasks running";
  ASSERT_TRUE(log_.Await(kTooLong, 1));
  auto records = log_.Records(kTooLong);
  // The default of -1 tells a missing field from a genuine count of zero.
  EXPECT_EQ(records[0].value("active_tasks", -1), 3);
  EXPECT_EQ(records[0].value("worker_id", ""), "worker-test-1");
}

TEST(ClassifyDisconnectTest, Table) {
  using grpc::StatusCode;
  struct Case {
    StatusCode code;
    const char* text;
    DisconnectReason want;
  };
  // The rows pin down that the text counts only together with UNAVAILABLE ("enter idle" under
  // INTERNAL is transient), that its case matters ("GOAWAY NO_ERROR" is transient), and that a
  // goaway needs NO_ERROR or max_age to be graceful. The two fatal rows are decided by their
  // codes.
  const Case cases[] = {
      {StatusCode::UNAVAILABLE, "closing: goaway received: NO_ERROR", DisconnectReason::kGraceful},
      {StatusCode::UNAVAILABLE, "goaway: max_age", DisconnectReason::kGraceful},
      {StatusCode::UNAVAILABLE, "goaway: ENHANCE_YOUR_CALM", DisconnectReason::kTransient},
      {StatusCode::UNAVAILABLE, "GOAWAY NO_ERROR", DisconnectReason::kTransient},
      {StatusCode::UNAVAILABLE, "enter idle", DisconnectReason::kGraceful},
      {StatusCode::INTERNAL, "enter idle", DisconnectReason::kTransient},
      {StatusCode::UNAVAILABLE, "Socket closed", DisconnectReason::kTransient},
      {StatusCode::UNAUTHENTICATED, "certificate revoked", DisconnectReason::kFatal},
      {StatusCode::PERMISSION_DENIED, "not yours", DisconnectReason::kFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Wrapped the way the receive loops report their errors, so the classification has to find the
    // status beneath the added prefix.
    const Error err = Error::Wrap("control stream recv", GrpcError(grpc::Status(c.code, c.text)));
    EXPECT_EQ(ClassifyDisconnect(&err), c.want);
  }
  // Without an error there is nothing to classify, and the answer falls back to transient.
  EXPECT_EQ(ClassifyDisconnect(nullptr), DisconnectReason::kTransient);
}

}  // namespace
}  // namespace korvanth::worker::conn

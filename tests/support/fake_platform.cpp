/*
 * Plays the platform's side of the worker service from scripts and records what the worker sends.
 * One Service object keeps scripts and recordings under a single mutex and condition variable; the
 * FakePlatform methods take that mutex from the test's thread to queue scripts, read copies or
 * wait. LLM and skill calls block a server thread until answered, while the five streams run as
 * self-owned reactors. A stream enters through Open, passes each message through Record before
 * reading the next, and leaves through Forget. Locks nest in one order, the Service's mutex and
 * then a reactor's. A gateway or registration script has to be queued before the call it is meant
 * for, which takes it on arrival.
 */
#include "tests/support/fake_platform.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "tests/support/enroll_peers.h"
#include "worker/enroll/certs.h"
#include "worker/enroll/crypto.h"

namespace korvanth::testing {

namespace v1 = ::worker::v1;

v1::LLMCompletionStream Frames::Start(std::string model, int64_t context_window) {
  v1::LLMCompletionStream f;
  f.mutable_start()->set_model_used(std::move(model));
  f.mutable_start()->set_context_window(context_window);
  return f;
}

v1::LLMCompletionStream Frames::Delta(std::string delta_json) {
  v1::LLMCompletionStream f;
  f.mutable_delta()->set_delta_json(std::move(delta_json));
  return f;
}

// The token counts are fixed at 3 in and 2 out, so a test can compare usage against known numbers.
v1::LLMCompletionStream Frames::Done() {
  v1::LLMCompletionStream f;
  f.mutable_done()->set_input_tokens(3);
  f.mutable_done()->set_output_tokens(2);
  return f;
}

v1::LLMCompletionStream Frames::Error(std::string code, std::string message,
                                      std::vector<std::pair<std::string, std::string>> failures) {
  v1::LLMCompletionStream f;
  auto* e = f.mutable_error();
  e->set_code(std::move(code));
  e->set_message(std::move(message));
  for (auto& [model, error] : failures) {
    auto* failure = e->add_failures();
    failure->set_model_id(model);
    failure->set_error(error);
  }
  return f;
}

v1::LLMCompletionStream Frames::Empty() { return v1::LLMCompletionStream(); }

std::string StreamKindName(StreamKind kind) {
  // The order must follow the values of StreamKind, and the bound 5 below must grow with the list.
  // kWorkdirFile is 3 and gives "workdir_file"; a cast value such as 7 gives "unknown" instead of
  // reading past the array.
  static constexpr const char* kNames[] = {"control", "interaction", "workdir", "workdir_file",
                                           "telemetry"};
  const int n = static_cast<int>(kind);
  return n >= 0 && n < 5 ? kNames[n] : "unknown";
}

namespace {

template <class M>
std::string PayloadName(const M& message) {
  // For a protobuf oneof the case value is the field number of the member that is set. With none
  // set it is 0, which no field can have, so the lookup returns null and the name stays empty.
  const auto* field = message.GetDescriptor()->FindFieldByNumber(message.payload_case());
  return field == nullptr ? std::string() : field->name();
}

// What every stream reactor offers the service, whatever its message types.
class StreamEnd {
 public:
  // This common base lets one set hold reactors of five different template instantiations, and
  // lets EndAll end them without knowing their message types.
  virtual ~StreamEnd() = default;
  virtual StreamKind kind() const = 0;
  virtual void End(grpc::Status status) = 0;
};

using ServiceBase = v1::WorkerService::WithCallbackMethod_ConnectControl<
    v1::WorkerService::WithCallbackMethod_ConnectInteraction<
        v1::WorkerService::WithCallbackMethod_ConnectWorkdir<
            v1::WorkerService::WithCallbackMethod_ConnectWorkdirFile<
                v1::WorkerService::WithCallbackMethod_ConnectTelemetry<
                    v1::WorkerService::Service>>>>>;

}  // namespace

class FakePlatform::Service final : public ServiceBase {
 public:
  // The gateway stays on the synchronous API: a held call polls for its
  // cancellation.
  grpc::Status LLMCompletion(grpc::ServerContext* context, const v1::LLMCompletionRequest* request,
                             grpc::ServerWriter<v1::LLMCompletionStream>* writer) override {
    GatewayScript script;
    {
      // The request is recorded and its script taken under one lock, so the nth recorded request
      // gets the nth script even when calls overlap.
      std::lock_guard lock(mu_);
      requests_.push_back(*request);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    // Waiters in AwaitRequests wake here, before the first frame is written; a recorded request
    // does not mean that its answer has been sent.
    changed_.notify_all();
    grpc::Status status = script.status;
    for (const auto& frame : script.frames) {
      // Write returns false once the call is broken, and the remaining frames are dropped. A
      // script with hold_open still goes through the wait below and is counted there.
      if (!writer->Write(frame)) break;
    }
    if (script.hold_open) {
      std::unique_lock lock(mu_);
      // Nothing signals changed_ when a client cancels, hence the 5 ms timeout. wait_for gives up
      // mu_ while it sleeps, so other calls and the test's accessors can go on.
      while (!context->IsCancelled() && !stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
      // A held call released only by Stop is not counted as cancelled. Either way the status
      // becomes CANCELLED, so script.status has no effect on a held call.
      if (context->IsCancelled()) ++cancelled_;
      status = grpc::Status::CANCELLED;
    }
    {
      // The count goes up before the handler returns, so AwaitEndedCalls may come back slightly
      // before the client sees the status.
      std::lock_guard lock(mu_);
      ++ended_;
    }
    changed_.notify_all();
    return status;
  }

  grpc::Status ListSkills(grpc::ServerContext* context, const v1::ListSkillsRequest* request,
                          v1::ListSkillsResponse* response) override {
    std::string ids;
    // Joins the ids with commas: "a" and "b" grow from "" to "a" to "a,b". A request without ids
    // is recorded as "ListSkills " with the trailing space.
    for (const std::string& id : request->skill_ids()) ids += (ids.empty() ? "" : ",") + id;
    std::unique_lock lock(mu_);
    skill_calls_.push_back("ListSkills " + ids);
    changed_.notify_all();
    if (skills_.hold_list) {
      // hold_list is not looked at again inside the loop, so replacing the script does not release
      // a call that is already held.
      while (!context->IsCancelled() && !stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (context->IsCancelled()) ++abandoned_skill_calls_;
      changed_.notify_all();
      return grpc::Status::CANCELLED;
    }
    // The skills script is state rather than a queue: it answers each call until ScriptSkills
    // replaces it.
    if (!skills_.list_status.ok()) return skills_.list_status;
    for (const v1::SkillInfo& info : skills_.list) *response->add_skills() = info;
    return grpc::Status::OK;
  }

  grpc::Status LoadSkill(grpc::ServerContext*, const v1::LoadSkillRequest* request,
                         v1::LoadSkillResponse* response) override {
    std::lock_guard lock(mu_);
    skill_calls_.push_back("LoadSkill " + request->skill_name());
    changed_.notify_all();
    auto it = skills_.loads.find(request->skill_name());
    if (it == skills_.loads.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "skill not found");
    }
    *response = it->second;
    return grpc::Status::OK;
  }

  grpc::Status LoadSkillResource(grpc::ServerContext*, const v1::LoadSkillResourceRequest* request,
                                 v1::LoadSkillResourceResponse* response) override {
    std::lock_guard lock(mu_);
    skill_calls_.push_back("LoadSkillResource " + request->skill_name() + " " +
                           request->resource_path());
    changed_.notify_all();
    // The lookup key joins name and path with a slash, while the record above uses a space. Skill
    // "x" with path "p/q.md" is recorded as "LoadSkillResource x p/q.md" and looked up as
    // "x/p/q.md".
    auto it = skills_.resources.find(request->skill_name() + "/" + request->resource_path());
    if (it == skills_.resources.end()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "resource not found");
    }
    response->set_content(it->second);
    return grpc::Status::OK;
  }

  grpc::ServerBidiReactor<v1::ControlWorkerMessage, v1::ControlPlatformMessage>* ConnectControl(
      grpc::CallbackServerContext* context) override {
    return Open<v1::ControlWorkerMessage, v1::ControlPlatformMessage>(StreamKind::kControl,
                                                                      context);
  }
  grpc::ServerBidiReactor<v1::InteractionWorkerMessage, v1::InteractionPlatformMessage>*
  ConnectInteraction(grpc::CallbackServerContext* context) override {
    return Open<v1::InteractionWorkerMessage, v1::InteractionPlatformMessage>(
        StreamKind::kInteraction, context);
  }
  grpc::ServerBidiReactor<v1::WorkdirWorkerMessage, v1::WorkdirPlatformMessage>* ConnectWorkdir(
      grpc::CallbackServerContext* context) override {
    return Open<v1::WorkdirWorkerMessage, v1::WorkdirPlatformMessage>(StreamKind::kWorkdir,
                                                                      context);
  }
  grpc::ServerBidiReactor<v1::WorkdirFileWorkerMessage, v1::WorkdirFilePlatformMessage>*
  ConnectWorkdirFile(grpc::CallbackServerContext* context) override {
    return Open<v1::WorkdirFileWorkerMessage, v1::WorkdirFilePlatformMessage>(
        StreamKind::kWorkdirFile, context);
  }
  grpc::ServerBidiReactor<v1::TelemetryWorkerMessage, v1::TelemetryPlatformMessage>*
  ConnectTelemetry(grpc::CallbackServerContext* context) override {
    return Open<v1::TelemetryWorkerMessage, v1::TelemetryPlatformMessage>(StreamKind::kTelemetry,
                                                                          context);
  }

  // One open stream. It lives until gRPC reports it done; every Start* call
  // and Finish happen under the reactor's own lock.
  template <class W, class P>
  class Reactor final : public grpc::ServerBidiReactor<W, P>, public StreamEnd {
   public:
    Reactor(Service* service, StreamKind kind) : service_(service), kind_(kind) {}

    // The first read starts here and not in the constructor, so that Open can put the reactor into
    // live_ before a message arrives. EndStream may already have ended the stream in between,
    // hence the check.
    void Begin() {
      std::lock_guard lock(mu_);
      if (!finished_ && !finish_pending_) this->StartRead(&in_);
    }

    StreamKind kind() const override { return kind_; }

    void End(grpc::Status status) override {
      std::lock_guard lock(mu_);
      FinishLocked(std::move(status));
    }

    // gRPC allows one outstanding write per stream. A message sent during a write therefore waits
    // in out_ until OnWriteDone starts the next one; a message for a stream that is ending is
    // dropped silently.
    void Send(const P& message) {
      std::lock_guard lock(mu_);
      if (finished_ || finish_pending_) return;
      // Appending to a deque leaves references to its elements valid, so the front message that
      // gRPC may be writing from stays in place.
      out_.push_back(message);
      if (!writing_) WriteNextLocked();
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        // The worker half-closed or the call broke.
        End(grpc::Status::OK);
        return;
      }
      W message = std::move(in_);
      in_.Clear();
      // Called without this reactor's lock, because Record may block while reads are held and may
      // call Send, which takes that lock. Holding it here would deadlock on a registration answer
      // and keep End waiting.
      service_->Record(kind_, message, this);
      std::lock_guard lock(mu_);
      // The state is checked again because the stream may have been ended while Record waited. No
      // read is outstanding until this line, which is how a held Record makes the worker's writes
      // back up.
      if (!finished_ && !finish_pending_) this->StartRead(&in_);
    }

    void OnWriteDone(bool ok) override {
      std::lock_guard lock(mu_);
      writing_ = false;
      // The front message is the one just written, and it goes whether or not the write succeeded.
      // If A is in flight with B queued when End is called, A is popped here, the stream finishes
      // and B is not sent.
      if (!out_.empty()) out_.pop_front();
      if (finish_pending_) {
        // The parked status is moved out and cleared first. With writing_ already false,
        // FinishLocked then goes straight to Finish instead of parking it again.
        grpc::Status status = std::move(*finish_pending_);
        finish_pending_.reset();
        FinishLocked(std::move(status));
        return;
      }
      if (ok && !finished_) WriteNextLocked();
    }

    // gRPC wants Finish even for a cancelled call; without it OnDone would not come and the
    // reactor would stay in live_.
    void OnCancel() override { End(grpc::Status::CANCELLED); }

    void OnDone() override {
      // Unregistering comes before the delete, so a thread walking the sets under the Service's
      // lock cannot meet a dead pointer. OnDone is the last callback, so nothing may use the
      // reactor afterwards.
      service_->Forget(this);
      delete this;
    }

   private:
    // Needs mu_ held and no write in flight. The message stays at the front until OnWriteDone,
    // since gRPC is given a pointer to it.
    void WriteNextLocked() {
      if (out_.empty()) return;
      writing_ = true;
      this->StartWrite(&out_.front());
    }
    // A write in flight must complete before the call may finish.
    void FinishLocked(grpc::Status status) {
      // Several paths may end the same stream: the test, a cancellation, or an outstanding read
      // that fails after Finish. The first one wins and the rest return here.
      if (finished_) return;
      if (writing_) {
        // The first status also wins while a write is pending. If the test ends the stream with
        // UNAVAILABLE and a cancellation follows before the write completes, UNAVAILABLE is kept.
        if (!finish_pending_) finish_pending_ = std::move(status);
        return;
      }
      finished_ = true;
      this->Finish(std::move(status));
    }

    Service* service_;
    StreamKind kind_;
    std::mutex mu_;
    W in_;
    // While writing_ is true the front element belongs to the write in flight; the others are
    // still waiting.
    std::deque<P> out_;
    bool writing_ = false;
    bool finished_ = false;
    std::optional<grpc::Status> finish_pending_;
  };

  template <class W, class P>
  Reactor<W, P>* Open(StreamKind kind, grpc::CallbackServerContext* context) {
    OpenedStream opened;
    opened.kind = kind;
    const auto& md = context->client_metadata();
    if (auto it = md.find("x-korvanth-registration-session-id"); it != md.end()) {
      // The metadata value is a string_ref with no promised terminating zero, so it is copied by
      // pointer and length.
      opened.session_header.assign(it->second.data(), it->second.size());
    }
    if (auto auth = context->auth_context()) {
      auto cn = auth->FindPropertyValues("x509_common_name");
      if (!cn.empty()) opened.client_cn.assign(cn.front().data(), cn.front().size());
    }
    // The reactor is held by raw pointer and owns itself; OnDone deletes it.
    auto* reactor = new Reactor<W, P>(this, kind);
    {
      std::lock_guard lock(mu_);
      opened_.push_back(std::move(opened));
      live_.insert(reactor);
      // The typed sets exist because sending needs the concrete reactor type, which live_ has
      // erased. SendControl and SendWorkdir cast back on the strength of these two checks.
      if constexpr (std::is_same_v<P, v1::ControlPlatformMessage>) {
        controls_.insert(reactor);
      }
      if constexpr (std::is_same_v<P, v1::WorkdirPlatformMessage>) {
        workdirs_.insert(reactor);
      }
    }
    changed_.notify_all();
    reactor->Begin();
    return reactor;
  }

  template <class W, class P>
  void Record(StreamKind kind, const W& message, Reactor<W, P>* reactor) {
    {
      std::unique_lock lock(mu_);
      // A message read while its kind is held waits here unrecorded, so AwaitReceived does not
      // count it until the hold is lifted. Stop must release this wait too, or the callback would
      // not return and shutdown could not complete.
      changed_.wait(lock, [&] { return stopping_ || !held_[static_cast<int>(kind)]; });
    }
    ReceivedMessage received;
    received.kind = kind;
    received.payload = PayloadName(message);
    google::protobuf::TextFormat::PrintToString(message, &received.text);
    std::optional<v1::ControlPlatformMessage> answer;
    if constexpr (std::is_same_v<W, v1::ControlWorkerMessage>) {
      received.control = message;
      // Among control messages only a registration gets an answer; the others, heartbeats
      // included, are just recorded. Answer takes mu_ itself, so it must be called with the lock
      // free.
      if (message.has_registration()) answer = Answer();
    }
    {
      std::lock_guard lock(mu_);
      // Recording comes before the answer is sent, so once the worker reacts to its registration
      // ack, Received already contains the registration.
      received_.push_back(std::move(received));
    }
    changed_.notify_all();
    if constexpr (std::is_same_v<P, v1::ControlPlatformMessage>) {
      if (answer) reactor->Send(*answer);
    }
  }

  // The answer of a registration; nothing when the script says silent.
  std::optional<v1::ControlPlatformMessage> Answer() {
    // The default script accepts, which is what a registration gets when the queue is empty.
    RegistrationScript script;
    {
      std::lock_guard lock(mu_);
      if (!registrations_.empty()) {
        script = std::move(registrations_.front());
        registrations_.pop_front();
      }
    }
    v1::ControlPlatformMessage answer;
    switch (script.answer) {
      case RegistrationScript::Answer::kSilent:
        return std::nullopt;
      case RegistrationScript::Answer::kHeartbeatAck:
        answer.mutable_heartbeat_ack()->set_timestamp_ms(1);
        return answer;
      case RegistrationScript::Answer::kAck:
        answer.mutable_registration_ack()->set_accepted(script.accepted);
        answer.mutable_registration_ack()->set_reason(script.reason);
        return answer;
    }
    return std::nullopt;
  }

  void Forget(StreamEnd* reactor) {
    {
      std::lock_guard lock(mu_);
      // Erasing a pointer that a set does not hold does nothing, so the stream's kind need not be
      // known here.
      live_.erase(reactor);
      controls_.erase(reactor);
      workdirs_.erase(reactor);
    }
    changed_.notify_all();
  }

  int EndAll(StreamKind kind, const grpc::Status& status) {
    // Held throughout: a stream's OnDone (another thread) waits in Forget
    // for this lock, so no reactor is deleted while it is being ended.
    std::lock_guard lock(mu_);
    int n = 0;
    for (StreamEnd* r : live_) {
      if (r->kind() != kind) continue;
      // End may only park the status behind a write. The count covers the streams of this kind
      // still registered, including one that has finished but whose OnDone has not yet run.
      r->End(status);
      ++n;
    }
    return n;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a waiter between testing its condition and going to sleep
      // cannot miss the change. It is not reset; a stopped Service stays stopped.
      stopping_ = true;
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  // Shared by waiters with different conditions, so notify_all is needed: notify_one could wake a
  // thread whose condition is still false and leave the right one asleep.
  mutable std::condition_variable changed_;
  std::deque<GatewayScript> scripts_;
  std::vector<v1::LLMCompletionRequest> requests_;
  int ended_ = 0;
  int cancelled_ = 0;
  bool stopping_ = false;

  std::deque<RegistrationScript> registrations_;
  // Indexed by the value of StreamKind, so its size must cover the enum.
  bool held_[5] = {};
  std::vector<OpenedStream> opened_;
  std::vector<ReceivedMessage> received_;
  // Holds each stream from Open until OnDone; controls_ and workdirs_ are subsets of it. The
  // pointers may be used only under mu_, which keeps Forget and the delete after it waiting.
  std::set<StreamEnd*> live_;
  std::set<StreamEnd*> controls_;
  std::set<StreamEnd*> workdirs_;

  SkillsScript skills_;
  std::vector<std::string> skill_calls_;
  int abandoned_skill_calls_ = 0;
};

// A failure is reported to the test and not thrown. An early return leaves server_ null and port_
// 0, which the destructor copes with.
FakePlatform::FakePlatform(PlatformOptions options)
    : options_(std::move(options)), service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options_.tls) {
    auto ca = TestCA::Make("Fake Platform CA");
    if (!ca) {
      ADD_FAILURE() << "the fake platform's CA: " << ca.error().message();
      return;
    }
    // Kept beyond construction because WriteWorkerCerts signs the worker's certificate with the
    // same CA that the server checks clients against.
    ca_ = std::make_unique<TestCA>(std::move(*ca));
    auto pair = ca_->IssueServer();
    if (!pair) {
      ADD_FAILURE() << "the fake platform's certificate: " << pair.error().message();
      return;
    }
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = ca_->cert_pem();
    // gRPC's pair is private key first, then certificate chain, so the two halves of IssueServer's
    // result are swapped here.
    tls.pem_key_cert_pairs.push_back({pair->second, pair->first});
    creds = grpc::SslServerCredentials(tls);
  }
  if (options_.max_connection_age.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS,
                               static_cast<int>(options_.max_connection_age.count()));
    // Calls still open when a connection reaches its age get 200 ms more. With an age of 500 ms, a
    // long-lived stream is cut after roughly 700 ms.
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, 200);
  }
  // Port 0 lets the kernel choose. gRPC stores the chosen port in port_ during BuildAndStart, so
  // target() is meaningful only after that.
  builder.AddListeningPort("127.0.0.1:0", creds, &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ <= 0) ADD_FAILURE() << "the fake platform could not listen";
}

FakePlatform::~FakePlatform() {
  // Must come before Shutdown: a Record blocked by HoldReads does not watch for cancellation and
  // would otherwise keep its stream from finishing.
  service_->Stop();
  if (server_) {
    // Calls get two seconds to end by themselves, then gRPC cancels the rest and OnCancel finishes
    // the open streams. A test that leaves streams open may therefore spend that time here.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
}

void FakePlatform::Script(GatewayScript script) {
  std::lock_guard lock(service_->mu_);
  service_->scripts_.push_back(std::move(script));
}

std::string FakePlatform::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::shared_ptr<v1::WorkerService::Stub> FakePlatform::NewStub() const {
  return v1::WorkerService::NewStub(
      grpc::CreateChannel(target(), grpc::InsecureChannelCredentials()));
}

std::vector<v1::LLMCompletionRequest> FakePlatform::Requests() const {
  std::lock_guard lock(service_->mu_);
  return service_->requests_;
}

bool FakePlatform::AwaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(service_->mu_);
  // The predicate form returns the condition's value at the end, so a request arriving right at
  // the timeout still counts. The number is a total since construction, not since the last wait.
  return service_->changed_.wait_for(lock, timeout,
                                     [&] { return service_->requests_.size() >= n; });
}

bool FakePlatform::AwaitEndedCalls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(service_->mu_);
  return service_->changed_.wait_for(lock, timeout, [&] { return service_->ended_ >= n; });
}

int FakePlatform::CancelledCalls() const {
  std::lock_guard lock(service_->mu_);
  return service_->cancelled_;
}

Status FakePlatform::WriteWorkerCerts(const std::string& dir, std::string grpc_addr) const {
  // ca_ is also null when creating the CA failed in the constructor.
  if (ca_ == nullptr) return Fail("the fake platform serves without TLS");
  namespace enroll = worker::enroll;
  KV_ASSIGN_OR_RETURN(auto key, enroll::GenerateKey());
  KV_ASSIGN_OR_RETURN(std::string key_pem, enroll::EncodeSEC1PEM(key.get()));
  KV_ASSIGN_OR_RETURN(std::string csr, enroll::CreateCSR(key.get()));
  // The key stays local and only a signing request goes to the CA. The common name equals the
  // worker_id saved below, so client_cn in Opened can be matched to the metadata.
  KV_ASSIGN_OR_RETURN(std::string cert_pem, ca_->SignCSR(csr, options_.worker_cn));
  ::mkdir(dir.c_str(), 0700);
  KV_RETURN_IF_ERROR(enroll::PublishFile(dir, enroll::kKeyFile, key_pem, 0600));
  KV_RETURN_IF_ERROR(enroll::PublishFile(dir, enroll::kCertFile, cert_pem, 0644));
  KV_RETURN_IF_ERROR(enroll::PublishFile(dir, enroll::kCAFile, ca_->cert_pem(), 0644));
  return enroll::SaveMetadata(dir,
                              {.worker_id = options_.worker_cn,
                               .grpc_addr = grpc_addr.empty() ? target() : std::move(grpc_addr),
                               .platform_addr = "https://127.0.0.1:1",
                               .enrolled_at = ""});
}

void FakePlatform::ScriptRegistration(RegistrationScript script) {
  std::lock_guard lock(service_->mu_);
  service_->registrations_.push_back(std::move(script));
}

void FakePlatform::HoldReads(StreamKind kind, bool hold) {
  {
    std::lock_guard lock(service_->mu_);
    service_->held_[static_cast<int>(kind)] = hold;
  }
  service_->changed_.notify_all();
}

int FakePlatform::EndStream(StreamKind kind, grpc::Status status) {
  return service_->EndAll(kind, status);
}

int FakePlatform::SendControl(const v1::ControlPlatformMessage& message) {
  using ControlReactor = Service::Reactor<v1::ControlWorkerMessage, v1::ControlPlatformMessage>;
  std::lock_guard lock(service_->mu_);
  // The lock keeps the reactors alive during the loop. The downcast is valid because Open puts
  // only reactors of this type into controls_; the count returned includes a stream that is ending
  // and dropped the message.
  for (StreamEnd* r : service_->controls_) static_cast<ControlReactor*>(r)->Send(message);
  return static_cast<int>(service_->controls_.size());
}

int FakePlatform::SendWorkdir(const v1::WorkdirPlatformMessage& message) {
  using WorkdirReactor = Service::Reactor<v1::WorkdirWorkerMessage, v1::WorkdirPlatformMessage>;
  std::lock_guard lock(service_->mu_);
  for (StreamEnd* r : service_->workdirs_) static_cast<WorkdirReactor*>(r)->Send(message);
  return static_cast<int>(service_->workdirs_.size());
}

void FakePlatform::ScriptSkills(SkillsScript script) {
  std::lock_guard lock(service_->mu_);
  service_->skills_ = std::move(script);
}

std::vector<std::string> FakePlatform::SkillCalls() const {
  std::lock_guard lock(service_->mu_);
  return service_->skill_calls_;
}

bool FakePlatform::AwaitAbandonedSkillCalls(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(service_->mu_);
  return service_->changed_.wait_for(lock, timeout,
                                     [&] { return service_->abandoned_skill_calls_ >= n; });
}

std::vector<OpenedStream> FakePlatform::Opened() const {
  std::lock_guard lock(service_->mu_);
  return service_->opened_;
}

std::vector<ReceivedMessage> FakePlatform::Received() const {
  std::lock_guard lock(service_->mu_);
  return service_->received_;
}

int FakePlatform::OpenStreams() const {
  std::lock_guard lock(service_->mu_);
  // A stream counts as open until its OnDone has run, so the number may lag behind EndStream.
  return static_cast<int>(service_->live_.size());
}

bool FakePlatform::AwaitOpened(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(service_->mu_);
  return service_->changed_.wait_for(lock, timeout, [&] { return service_->opened_.size() >= n; });
}

bool FakePlatform::AwaitReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(service_->mu_);
  return service_->changed_.wait_for(lock, timeout,
                                     [&] { return service_->received_.size() >= n; });
}

bool FakePlatform::AwaitOpenStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(service_->mu_);
  // Compares for equality because live_ grows and shrinks; waiting for 0 means waiting until all
  // streams are gone. A count that passes through n and moves on before this thread wakes is
  // missed.
  return service_->changed_.wait_for(lock, timeout,
                                     [&] { return static_cast<int>(service_->live_.size()) == n; });
}

}  // namespace korvanth::testing

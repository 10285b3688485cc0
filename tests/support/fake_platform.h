// An in-process gRPC server on a loopback port the kernel picks, playing the
// platform for tests of the worker: its LLM gateway, and the five streams of
// the worker service with the registration on the Control stream.
//
//   FakePlatform platform;                       // plaintext, for the gateway
//   platform.Script({Frames::Start("m", 1000), Frames::Delta(R"({"Content":"Hi"})"),
//                    Frames::Done()});
//   auto client = std::make_shared<worker::llm::PlatformLLMClient>(platform.NewStub());
//
//   FakePlatform platform(PlatformOptions{.tls = true});   // mutual TLS
//   platform.WriteWorkerCerts(dir);              // what enrolment would leave
//   platform.ScriptRegistration({.accepted = false, .reason = "quota"});
//   platform.EndStream(StreamKind::kWorkdir, grpc::Status::OK);
//
// Streams answer from the callback API, so a test may end any open stream
// from its own thread with the status it likes. Everything the worker sends
// and every stream it opens is recorded in arrival order.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "worker/v1/worker.grpc.pb.h"

namespace korvanth::testing {

class TestCA;

// Builders of the gateway's frames.
struct Frames {
  static ::worker::v1::LLMCompletionStream Start(std::string model, int64_t context_window);
  static ::worker::v1::LLMCompletionStream Delta(std::string delta_json);
  static ::worker::v1::LLMCompletionStream Done();
  static ::worker::v1::LLMCompletionStream Error(
      std::string code, std::string message,
      std::vector<std::pair<std::string, std::string>> failures = {});
  // A frame without a payload.
  static ::worker::v1::LLMCompletionStream Empty();
};

// What the gateway does with one call.
struct GatewayScript {
  std::vector<::worker::v1::LLMCompletionStream> frames;
  // After the frames, keep the call open until the client cancels it.
  bool hold_open = false;
  // The status the call ends with after the frames.
  grpc::Status status = grpc::Status::OK;
};

// How the skill calls (ListSkills, LoadSkill, LoadSkillResource) are
// answered. Without a script ListSkills answers with no skills and the
// other two fail with NOT_FOUND.
struct SkillsScript {
  // ListSkills answers with these skills, unless list_status is not OK.
  std::vector<::worker::v1::SkillInfo> list{};
  grpc::Status list_status = grpc::Status::OK;
  // ListSkills never answers; it ends when the caller gives up (deadline or
  // cancellation) or the server stops.
  bool hold_list = false;
  // LoadSkill answers by the name asked for; other names get NOT_FOUND.
  std::map<std::string, ::worker::v1::LoadSkillResponse> loads{};
  // LoadSkillResource answers by "<skill name>/<path>"; others get NOT_FOUND.
  std::map<std::string, std::string> resources{};
};

// The five streams, in the order the worker opens them.
enum class StreamKind : int {
  kControl = 0,
  kInteraction = 1,
  kWorkdir = 2,
  kWorkdirFile = 3,
  kTelemetry = 4
};
// "control", "interaction", "workdir", "workdir_file", "telemetry".
std::string StreamKindName(StreamKind kind);

// How the platform answers the next registration.
struct RegistrationScript {
  enum class Answer { kAck, kHeartbeatAck, kSilent };
  Answer answer = Answer::kAck;
  bool accepted = true;
  std::string reason;
};

struct PlatformOptions {
  // Serve with mutual TLS: a CA of the platform's own, a server certificate
  // for 127.0.0.1, and client certificates required and checked.
  bool tls = false;
  // The common name of the client certificate WriteWorkerCerts issues.
  std::string worker_cn = "worker-test-1";
  // When above zero, the server rotates every connection after this long
  // (with a short grace period for calls still open).
  std::chrono::milliseconds max_connection_age{0};
};

// One stream as the platform saw it open.
struct OpenedStream {
  StreamKind kind = StreamKind::kControl;
  // The registration-session header; empty when absent.
  std::string session_header;
  // The common name of the client certificate; empty without TLS.
  std::string client_cn;
};

// One message the worker sent.
struct ReceivedMessage {
  StreamKind kind = StreamKind::kControl;
  // The name of the payload field ("registration", "heartbeat", ...); empty
  // for a message without one.
  std::string payload;
  // The whole message in protobuf text format.
  std::string text;
  // For the Control stream, the message itself.
  ::worker::v1::ControlWorkerMessage control;
};

class FakePlatform {
 public:
  // Starts serving on 127.0.0.1; the test fails when that is impossible.
  FakePlatform() : FakePlatform(PlatformOptions{}) {}
  explicit FakePlatform(PlatformOptions options);
  // Shuts the server down (ending every stream and held call).
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Queues the script of the next call; a call finding none ends at once
  // with no frames.
  void Script(GatewayScript script);
  // "127.0.0.1:<port>".
  std::string target() const;
  // A client of the service over a fresh plaintext channel (plaintext
  // servers only).
  std::shared_ptr<::worker::v1::WorkerService::Stub> NewStub() const;
  // The requests received so far, in order.
  std::vector<::worker::v1::LLMCompletionRequest> Requests() const;
  // Waits until `n` calls have reached the server; false after `timeout`.
  bool AwaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` calls have ended on the server side (finished or seen
  // cancelled); false after `timeout`.
  bool AwaitEndedCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How many held calls ended because the client cancelled them.
  int CancelledCalls() const;

  // The certificate directory of an enrolled worker (TLS servers only):
  // worker.key, worker.crt (CN = worker_cn, from the platform's CA), ca.crt
  // and metadata.json naming this server as the gRPC target, or `grpc_addr`
  // when given. Private modes as enrolment leaves them.
  Status WriteWorkerCerts(const std::string& dir, std::string grpc_addr = "") const;

  // Queues how the next registration is answered; without a script it is
  // accepted.
  void ScriptRegistration(RegistrationScript script);
  // Ends every open stream of `kind` with `status`; the number ended.
  int EndStream(StreamKind kind, grpc::Status status);
  // While held, the platform stops reading the streams of `kind` (after the
  // message in hand), so the worker's writes back up behind flow control.
  void HoldReads(StreamKind kind, bool hold);
  // Sends `message` on every open Control stream; the number of streams.
  int SendControl(const ::worker::v1::ControlPlatformMessage& message);
  // The same on every open Workdir stream.
  int SendWorkdir(const ::worker::v1::WorkdirPlatformMessage& message);

  // Replaces how the skill calls are answered.
  void ScriptSkills(SkillsScript script);
  // Every skill call received, in order: "ListSkills a,b", "LoadSkill x",
  // "LoadSkillResource x p".
  std::vector<std::string> SkillCalls() const;
  // Waits until `n` held ListSkills calls have ended because their caller
  // gave up; false after `timeout`.
  bool AwaitAbandonedSkillCalls(int n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Every stream opened so far, in order.
  std::vector<OpenedStream> Opened() const;
  // Every message the worker sent on the five streams, in arrival order.
  std::vector<ReceivedMessage> Received() const;
  // The number of streams open now.
  int OpenStreams() const;
  // Wait for `n` opened streams, `n` received messages, or exactly `n` open
  // streams; false after `timeout`.
  bool AwaitOpened(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool AwaitReceived(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool AwaitOpenStreams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  class Service;

 private:
  PlatformOptions options_;
  std::unique_ptr<TestCA> ca_;  // TLS servers only
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace korvanth::testing

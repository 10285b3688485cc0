// An in-process gRPC server on a loopback port the kernel picks, playing the
// platform's LLM gateway for tests of the worker's model client.
//
//   FakePlatform platform;
//   platform.Script({Frames::Start("m", 1000), Frames::Delta(R"({"Content":"Hi"})"),
//                    Frames::Done()});
//   auto client = std::make_shared<worker::llm::PlatformLLMClient>(platform.NewStub());
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "worker/v1/worker.grpc.pb.h"

namespace korvanth::testing {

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

class FakePlatform {
 public:
  // Starts serving on 127.0.0.1; the test fails when that is impossible.
  FakePlatform();
  // Shuts the server down (cancelling calls still held open).
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Queues the script of the next call; a call finding none ends at once
  // with no frames.
  void Script(GatewayScript script);
  // "127.0.0.1:<port>".
  std::string target() const;
  // A client of the service over a fresh plaintext channel.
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

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace korvanth::testing

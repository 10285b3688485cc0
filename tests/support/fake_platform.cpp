#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <utility>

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

class FakePlatform::Service final : public v1::WorkerService::Service {
 public:
  grpc::Status LLMCompletion(grpc::ServerContext* context, const v1::LLMCompletionRequest* request,
                             grpc::ServerWriter<v1::LLMCompletionStream>* writer) override {
    GatewayScript script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*request);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    changed_.notify_all();
    grpc::Status status = script.status;
    for (const auto& frame : script.frames) {
      if (!writer->Write(frame)) break;
    }
    if (script.hold_open) {
      // The sync server only lets a handler poll for cancellation.
      std::unique_lock lock(mu_);
      while (!context->IsCancelled() && !stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
      if (context->IsCancelled()) ++cancelled_;
      status = grpc::Status::CANCELLED;
    }
    {
      std::lock_guard lock(mu_);
      ++ended_;
    }
    changed_.notify_all();
    return status;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<GatewayScript> scripts_;
  std::vector<v1::LLMCompletionRequest> requests_;
  int ended_ = 0;
  int cancelled_ = 0;
  bool stopping_ = false;
};

FakePlatform::FakePlatform() : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ <= 0) ADD_FAILURE() << "the fake platform could not listen";
}

FakePlatform::~FakePlatform() {
  service_->Stop();
  if (server_) {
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

}  // namespace korvanth::testing

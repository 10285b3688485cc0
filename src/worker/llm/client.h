// The model client of a worker whose models come from the platform: every
// completion is one server-streaming LLMCompletion call on the connection's
// WorkerService client, whose frames become the provider layer's deltas.
//
//   auto llm = std::make_shared<PlatformLLMClient>(stub);  // per connection
//   auto response = llm->Completion(ctx, request);         // returns at once
//   ... read response like any provider stream ...
//
// Frames of one call: `start` (the gateway names the model and its context
// window), `delta` (one provider delta as JSON), then `done`, or `error`
// (decoded by DecodeStreamError). A stream that ends without `done` is an
// error, never a complete answer. Ending the caller's context cancels the
// call; destroying the client cancels and joins every call still running.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/providers/client.h"
#include "core/providers/request.h"
#include "util/context.h"
#include "util/error.h"
#include "util/thread_group.h"
#include "worker/v1/worker.grpc.pb.h"

namespace korvanth::worker::llm {

class PlatformLLMClient final : public core::providers::Client,
                                public core::providers::ContextWindowProvider {
 public:
  // Calls go through `client` (never null), which it shares.
  explicit PlatformLLMClient(std::shared_ptr<::worker::v1::WorkerService::StubInterface> client);
  // Cancels the calls still streaming and waits for their threads.
  ~PlatformLLMClient() override;
  PlatformLLMClient(const PlatformLLMClient&) = delete;
  PlatformLLMClient& operator=(const PlatformLLMClient&) = delete;

  // Streams on a thread of the client's own (on a copy of the request) and
  // returns at once. Failures arrive on the response: "platform LLM gateway
  // unavailable: ..." (the call could not be made), the call's status as
  // "rpc error: ..." (wrapping the context's error when `ctx` ended),
  // "decode platform delta: ..." or the gateway's error frame. A call that
  // ends cleanly, with or without a done frame, is a complete answer.
  // Deltas received before a failure are delivered first.
  std::shared_ptr<core::providers::Response> Completion(
      const Context& ctx, const core::providers::Request& request) override;
  // The contents of all deltas joined, or the first error.
  Result<std::string> CompletionNonStreaming(const Context& ctx,
                                             const core::providers::Request& request) override;
  // The whole answer decoded as one JSON value into `target`; the request is
  // sent unchanged (it must ask for JSON itself). A decoding failure is
  // "unmarshal structured predict response: <cause>".
  Status StructuredPredict(const Context& ctx, const core::providers::Request& request,
                           core::providers::StructuredTarget* target) override;

  // The context window of the most recent start frame on this client; 0
  // until one arrives.
  int64_t ContextWindow() const override;
  // The model of the most recent start frame; empty until one arrives.
  std::string ModelUsed() const;

  // The streaming threads not yet finished (a diagnostic: each ends soon
  // after its response closes).
  std::size_t RunningStreams() { return streams_.Running(); }

 private:
  Status StreamCompletion(const Context& ctx, const core::providers::Request& request,
                          core::providers::Response& response);
  void ApplyStart(const ::worker::v1::LLMStreamStart& start);

  std::shared_ptr<::worker::v1::WorkerService::StubInterface> client_;
  mutable std::shared_mutex mu_;
  int64_t context_window_ = 0;  // guarded by mu_
  std::string model_used_;      // guarded by mu_

  util::ThreadGroup streams_;  // last member: joined before the rest goes
};

// The gateway request of a provider request (null: "nil providers
// request"). The sampling fields stay unset.
Result<::worker::v1::LLMCompletionRequest> BuildLLMCompletionRequest(
    const core::providers::Request* request);

// The JSON array of the tools, each {"name","description","parameters"}
// (parameter keys sorted); exactly "[]" for none. Null entries are skipped.
std::string MarshalToolDefines(const std::vector<core::providers::ToolDefinePtr>& defines);

// The error of a gateway error frame (null: "platform LLM stream error").
Error DecodeStreamError(const ::worker::v1::LLMStreamError* frame);

}  // namespace korvanth::worker::llm

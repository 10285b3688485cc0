/*
 * Runs model completions as server-streaming gRPC calls, each on a thread of its own, and turns
 * the received frames into deltas on a Response that the caller reads meanwhile. Completion starts
 * the thread, and StreamCompletion reads frames there until a done or error frame, a failed decode
 * or send, or the end of the call. The blocking methods are layered on top: StructuredPredict
 * parses the text of CompletionNonStreaming, which collects the stream of Completion. Start frames
 * update a model name and context window shared by all calls of a client, under mu_.
 */
#include "worker/llm/client.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <mutex>
#include <optional>
#include <utility>

#include "core/providers/delta.h"
#include "util/json.h"
#include "worker/llm/grpc_status.h"

namespace korvanth::worker::llm {

namespace v1 = ::worker::v1;
using core::providers::Delta;
using core::providers::Request;
using core::providers::Response;

namespace {

// Lets a context's end cancel a call whose ClientContext lives on the
// streaming thread's stack, without touching it once the call is over.
class CallCanceller {
 public:
  explicit CallCanceller(grpc::ClientContext* call) : call_(call) {}
  void Cancel() {
    // Held across TryCancel, so Release cannot return, and the ClientContext cannot be destroyed,
    // while a cancel is still using it.
    std::lock_guard lock(mu_);
    if (call_ != nullptr) call_->TryCancel();
  }
  void Release() {
    std::lock_guard lock(mu_);
    call_ = nullptr;
  }

 private:
  std::mutex mu_;
  grpc::ClientContext* call_;
};

// The error of a call that ended with `status`, in the caller's terms.
Error CallError(const grpc::Status& status, const Context& ctx, bool received_any) {
  // The context is asked first: once it has ended, its reason replaces whatever status gRPC
  // reported, so a passed deadline reads "code = DeadlineExceeded" even if the call came back as
  // cancelled. The context's error goes along as the cause, which keeps it testable with Is.
  if (std::optional<Error> ended = ctx.Err()) {
    const grpc::StatusCode code = ended->Is(kDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                               : grpc::StatusCode::CANCELLED;
    return StatusError(grpc::Status(code, ended->message()), &*ended);
  }
  // A call that never got a frame because there was no transport is one
  // that could not be made.
  if (!received_any && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return Errorf("platform LLM gateway unavailable: {}", StatusError(status));
  }
  return StatusError(status);
}

}  // namespace

PlatformLLMClient::PlatformLLMClient(std::shared_ptr<v1::WorkerService::StubInterface> client)
    : client_(std::move(client)) {}

// Has to finish before the members go, since the streaming threads use client_, mu_ and the start
// frame's fields through this.
PlatformLLMClient::~PlatformLLMClient() { streams_.CancelAndJoin(); }

std::shared_ptr<Response> PlatformLLMClient::Completion(const Context& ctx,
                                                        const Request& request) {
  std::shared_ptr<Response> response = core::providers::NewCommonResponse();
  // A context per call lets the destructor end this call without ending the caller's context,
  // while the end of the caller's context still reaches the call.
  auto [call_ctx, cancel] = WithCancel(ctx);
  // The thread holds its own copy of request and a share of response, so both outlast the return
  // of this function.
  Status started = streams_.Start(
      [this, response, request, call_ctx, cancel]() {
        Status streamed = StreamCompletion(call_ctx, request, *response);
        // Sent before Close, so the reader gets the failure rather than a plain end of stream.
        if (!streamed) response->SendError(streamed.error());
        response->Close();
        cancel();
      },
      cancel);
  // No thread will run the steps above, so they happen here; otherwise a reader would wait on a
  // response that nobody closes.
  if (!started) {
    response->SendError(started.error());
    response->Close();
    cancel();
  }
  return response;
}

Status PlatformLLMClient::StreamCompletion(const Context& ctx, const Request& request,
                                           Response& response) {
  // Fails before a call exists, so there is nothing to finish on this path.
  KV_ASSIGN_OR_RETURN(v1::LLMCompletionRequest gateway_request,
                      BuildLLMCompletionRequest(&request));

  grpc::ClientContext call;
  auto canceller = std::make_shared<CallCanceller>(&call);
  WatchToken watch = ctx.AfterFunc([canceller] { canceller->Cancel(); });
  std::unique_ptr<grpc::ClientReaderInterface<v1::LLMCompletionStream>> reader =
      client_->LLMCompletion(&call, gateway_request);
  // Every way out stops the call and collects its status before `call` goes.
  auto finish = [&](bool cancel_first) {
    if (cancel_first) call.TryCancel();
    grpc::Status status = reader->Finish();
    watch.Reset();
    canceller->Release();
    return status;
  };

  v1::LLMCompletionStream frame;
  bool received_any = false;
  while (reader->Read(&frame)) {
    received_any = true;
    switch (frame.payload_case()) {
      case v1::LLMCompletionStream::kStart:
        ApplyStart(frame.start());
        break;
      case v1::LLMCompletionStream::kDelta: {
        Delta delta;
        Result<nlohmann::json> parsed = ParseJSON(frame.delta().delta_json());
        Status decoded =
            parsed ? core::providers::FromJSON(*parsed, delta) : Status(Fail(parsed.error()));
        if (!decoded) {
          finish(true);
          return Fail(Error::Wrap("decode platform delta", decoded.error()));
        }
        if (!response.Send(ctx, std::move(delta))) {
          finish(true);
          // The consumer went away, or the caller's context ended.
          if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
          // With the context still live, an abandoned response counts as success, as no one is
          // left to read an error.
          return {};
        }
        break;
      }
      case v1::LLMCompletionStream::kDone:
        // The status is dropped: the answer is already complete, and the cancel itself may turn
        // the status into a failure.
        finish(true);
        return {};
      case v1::LLMCompletionStream::kError: {
        Error err = DecodeStreamError(&frame.error());
        finish(true);
        return Fail(err);
      }
      default:
        break;  // a frame of a kind this client does not know
    }
  }
  grpc::Status status = finish(false);
  // A gateway that closes the call cleanly has given its whole answer, done
  // frame or not.
  if (status.ok()) return {};
  return Fail(CallError(status, ctx, received_any));
}

void PlatformLLMClient::ApplyStart(const v1::LLMStreamStart& start) {
  // Both fields change under one lock, so they come from the same frame. With calls side by side,
  // the last start frame applied wins.
  std::unique_lock lock(mu_);
  context_window_ = start.context_window();
  model_used_ = start.model_used();
}

Result<std::string> PlatformLLMClient::CompletionNonStreaming(const Context& ctx,
                                                              const Request& request) {
  std::shared_ptr<Response> response = Completion(ctx, request);
  core::providers::CollectedText collected = core::providers::CollectStreamingText(response.get());
  // An error discards the text collected before it, so a partial answer is not returned as a whole
  // one.
  if (collected.error) return Fail(*collected.error);
  return std::move(collected.text);
}

Status PlatformLLMClient::StructuredPredict(const Context& ctx, const Request& request,
                                            core::providers::StructuredTarget* target) {
  // Checked before the request goes out, so a null target costs no model call.
  if (target == nullptr) return Fail("model must be a non-nil pointer");
  KV_ASSIGN_OR_RETURN(std::string text, CompletionNonStreaming(ctx, request));
  Result<nlohmann::json> value = ParseJSON(text);
  if (!value) return Fail(Error::Wrap("unmarshal structured predict response", value.error()));
  if (Status filled = target->Fill(*value); !filled) {
    return Fail(Error::Wrap("unmarshal structured predict response", filled.error()));
  }
  return {};
}

int64_t PlatformLLMClient::ContextWindow() const {
  std::shared_lock lock(mu_);
  return context_window_;
}

std::string PlatformLLMClient::ModelUsed() const {
  std::shared_lock lock(mu_);
  return model_used_;
}

Result<v1::LLMCompletionRequest> BuildLLMCompletionRequest(const Request* request) {
  if (request == nullptr) return Fail("nil providers request");
  auto encode = [](const std::vector<core::types::Message>& messages) {
    // Keeps each message's keys in the order they were written, where nlohmann::json would sort
    // them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const core::types::Message& m : messages) list.push_back(core::types::ToJSON(m));
    return EncodeJSON(list);
  };
  v1::LLMCompletionRequest out;
  out.set_messages_json(encode(request->Messages()));
  out.set_history_json(encode(request->History()));
  out.set_tool_defines_json(MarshalToolDefines(request->ToolDefines()));
  out.set_system_prompt(request->SystemPrompt());
  out.set_prompt_cache_key(request->PromptCacheKey());
  return out;
}

std::string MarshalToolDefines(const std::vector<core::providers::ToolDefinePtr>& defines) {
  if (defines.empty()) return "[]";
  // Written piece by piece: the entry's keys in their order, the parameters
  // as a sorted-key object.
  std::string out = "[";
  // Turns false at the first tool written, not at the first entry, so skipped nulls leave no stray
  // comma: {bash, null, noop} gives two objects and one comma.
  bool first = true;
  for (const core::providers::ToolDefinePtr& define : defines) {
    if (define == nullptr) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + EncodeJSON(nlohmann::json(define->GetName()));
    out += ",\"description\":" + EncodeJSON(nlohmann::json(define->GetDescription()));
    out += ",\"parameters\":" + EncodeJSON(nlohmann::json(define->GetParameters())) + "}";
  }
  return out + "]";
}

Error DecodeStreamError(const v1::LLMStreamError* frame) {
  if (frame == nullptr) return Error("platform LLM stream error");
  const std::string& code = frame->code();
  // Codes match by exact spelling. One not listed here, such as "quota" with "limit reached", ends
  // as "platform LLM gateway error [quota]: limit reached".
  if (code == "all_failed") {
    // The frame's own message is used only when there is no list of failures per model.
    if (frame->failures_size() == 0) {
      return Error("platform LLM gateway: all bound models failed: " + frame->message());
    }
    std::string text = "platform LLM gateway: all bound models failed:";
    for (const v1::ModelFailure& failure : frame->failures()) {
      text += fmt::format("\n  - {}: {}", failure.model_id(), failure.error());
    }
    return Error(std::move(text));
  }
  if (code == "no_binding") {
    return Error(
        "platform has no LLM model bound to this worker; ask the org admin to bind at least one "
        "model");
  }
  if (code == "unauthorized") {
    return Error("platform rejected LLM gateway request (unauthorized): " + frame->message());
  }
  return Error(fmt::format("platform LLM gateway error [{}]: {}", code, frame->message()));
}

}  // namespace korvanth::worker::llm

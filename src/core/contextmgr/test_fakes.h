// Fakes shared by the context manager's tests: a scripted model client, a
// memory store, a history writer that can fail, and small builders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/contextmgr/session_memory.h"
#include "core/providers/client.h"
#include "core/session/message_writer.h"
#include "core/session/session.h"
#include "core/types/event.h"
#include "core/types/message.h"
#include "util/context.h"

namespace korvanth::core::contextmgr::testing {

// A client without probes. Streamed calls answer with `summary` (or fail with
// `summary_error`); structured calls fill the target from `record`, or fail
// with `predict_error`. With `block_predict` a structured call waits until
// Release() or until its context ends.
class ScriptedClient : public providers::Client {
 public:
  std::string summary;
  std::optional<Error> summary_error;
  nlohmann::json record = {{"task_objective", "analyse reads"},
                           {"pending_items", nlohmann::json::array({"align"})}};
  std::optional<Error> predict_error;
  bool block_predict = false;

  std::shared_ptr<providers::Response> Completion(const Context& ctx,
                                                  const providers::Request&) override {
    {
      std::lock_guard lock(mu_);
      ++completion_calls_;
    }
    auto response = providers::NewCommonResponse();
    if (!summary.empty()) response->Send(ctx, providers::Delta{.content = summary});
    if (summary_error) response->SendError(*summary_error);
    response->Close();
    return response;
  }
  Result<std::string> CompletionNonStreaming(const Context&, const providers::Request&) override {
    return Fail("not scripted");
  }
  Status StructuredPredict(const Context& ctx, const providers::Request& request,
                           providers::StructuredTarget* target) override {
    // Registered before the lock: a context that has already ended runs the
    // release at once, on this thread.
    WatchToken watch;
    if (block_predict) watch = ctx.AfterFunc([this] { Release(); });
    std::unique_lock lock(mu_);
    ++predict_calls_;
    prompts_.push_back(request.History().empty() ? "" : request.History()[0].content);
    schemas_.push_back(target == nullptr ? nlohmann::json() : target->Schema());
    cv_.notify_all();
    if (block_predict) cv_.wait(lock, [this] { return released_; });
    if (ctx.Err()) return Fail(*ctx.Err());
    if (predict_error) return Fail(*predict_error);
    return target->Fill(record);
  }

  // Lets blocked structured calls go on, now and later.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` structured calls have begun; false when that takes
  // longer than a test should.
  bool WaitPredictCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return predict_calls_ >= n; });
  }
  int predict_calls() {
    std::lock_guard lock(mu_);
    return predict_calls_;
  }
  int completion_calls() {
    std::lock_guard lock(mu_);
    return completion_calls_;
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  // The schema of each structured call's target (null for none).
  std::vector<nlohmann::json> schemas() {
    std::lock_guard lock(mu_);
    return schemas_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int predict_calls_ = 0;
  int completion_calls_ = 0;
  std::vector<std::string> prompts_;
  std::vector<nlohmann::json> schemas_;
};

// A client that also reports a context window and an output limit.
class ProbedClient : public ScriptedClient,
                     public providers::ContextWindowProvider,
                     public providers::MaxOutputTokensProvider {
 public:
  ProbedClient(int64_t window, int64_t max_output) : window_(window), max_output_(max_output) {}
  int64_t ContextWindow() const override { return window_; }
  int64_t MaxOutputTokens() const override { return max_output_; }

 private:
  int64_t window_;
  int64_t max_output_;
};

class FakeStore : public SessionMemoryStore {
 public:
  Result<std::optional<SessionMemoryRecord>> ReadSessionMemory(std::string_view id) override {
    std::lock_guard lock(mu);
    reads.emplace_back(id);
    if (read_error) return Fail(*read_error);
    auto it = records.find(std::string(id));
    if (it == records.end()) return std::optional<SessionMemoryRecord>();
    return std::optional<SessionMemoryRecord>(it->second);
  }
  Status WriteSessionMemory(std::string_view id, const SessionMemoryRecord& record) override {
    std::lock_guard lock(mu);
    records[std::string(id)] = record;
    return {};
  }

  std::mutex mu;
  std::map<std::string, SessionMemoryRecord> records;
  std::vector<std::string> reads;
  std::optional<Error> read_error;
};

// Fails the first `fail_replaces` history replacements.
class FlakyWriter : public session::MessageWriter {
 public:
  explicit FlakyWriter(int fail_replaces) : fail_replaces_(fail_replaces) {}
  Status AppendMessages(std::string_view, std::span<const types::Message>) override { return {}; }
  std::shared_ptr<session::MessageWriter> Fork(std::string_view, std::string_view) override {
    return nullptr;
  }
  Status ReplaceMessages(std::string_view, std::span<const types::Message> messages) override {
    ++replace_calls;
    if (fail_replaces_-- > 0) return Fail("disk full");
    stored.assign(messages.begin(), messages.end());
    return {};
  }

  int replace_calls = 0;
  std::vector<types::Message> stored;

 private:
  int fail_replaces_;
};

// A message with a fixed token figure, stamped at second `t` (0: no stamp).
inline types::Message Msg(const char* role, std::string content, int64_t tokens, int64_t t = 0) {
  types::Message m{.role = role, .content = std::move(content), .tokens = tokens};
  if (t != 0) m.time = Time::FromUnix(t);
  return m;
}

inline types::Message ToolResult(std::string content, int64_t tokens = 0) {
  return types::Message{
      .role = types::kRoleTool,
      .tool_result = types::ToolResult{.call_id = "c", .content = std::move(content)},
      .tokens = tokens};
}

inline types::Message ToolCall(int64_t tokens = 0) {
  return types::Message{.role = types::kRoleAssistant,
                        .tool_calls = {{.id = "c", .name = "bash", .arguments = "{}"}},
                        .tokens = tokens};
}

inline std::vector<types::Event> DrainEvents(const session::Subscription& sub) {
  std::vector<types::Event> out;
  for (auto e = sub.events->TryRecv(); e.ok(); e = sub.events->TryRecv()) out.push_back(*e);
  return out;
}

}  // namespace korvanth::core::contextmgr::testing

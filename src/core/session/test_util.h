// Helpers shared by the session library's tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logger/logger.h"
#include "core/types/message.h"

namespace korvanth::core::session::testing {

// A root logger that records the key-value records of every logger named
// from it. Thread-safe. Installed for the life of a LogCapture.
class CapturingLogger : public logger::Logger,
                        public std::enable_shared_from_this<CapturingLogger> {
 public:
  struct Record {
    std::string logger;
    logger::Level level;
    std::string message;
    std::map<std::string, std::string> pairs;
  };

  struct Sink {
    std::mutex mu;
    std::vector<Record> records;
  };

  CapturingLogger(std::shared_ptr<Sink> sink, std::string name)
      : sink_(std::move(sink)), name_(std::move(name)) {}

  void Log(logger::Level level, std::span<const logger::LogValue> values,
           const std::source_location&) override {
    Add({name_, level, logger::JoinOperands(values), {}});
  }
  void Logf(logger::Level level, std::string_view message, const std::source_location&) override {
    Add({name_, level, std::string(message), {}});
  }
  void Logw(logger::Level level, std::string_view message, std::span<const logger::LogValue> pairs,
            const std::source_location&) override {
    Record r{name_, level, std::string(message), {}};
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      r.pairs[pairs[i].ToText()] = pairs[i + 1].ToText();
    }
    Add(std::move(r));
  }
  std::shared_ptr<Logger> Named(std::string_view name) override {
    return std::make_shared<CapturingLogger>(sink_, std::string(name));
  }
  std::shared_ptr<Logger> WithPairs(std::span<const logger::LogValue>) override {
    return shared_from_this();
  }

 private:
  void Add(Record r) {
    std::lock_guard lock(sink_->mu);
    sink_->records.push_back(std::move(r));
  }
  std::shared_ptr<Sink> sink_;
  std::string name_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CapturingLogger::Sink>()) {
    logger::SetRoot(std::make_shared<CapturingLogger>(sink_, ""));
  }
  ~LogCapture() { logger::SetRoot(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records logged so far by the logger of the given name.
  std::vector<CapturingLogger::Record> RecordsOf(std::string_view name) const {
    std::lock_guard lock(sink_->mu);
    std::vector<CapturingLogger::Record> out;
    for (const auto& r : sink_->records) {
      if (r.logger == name) out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<CapturingLogger::Sink> sink_;
};

inline types::Message UserMessage(std::string text) {
  return types::Message{.role = types::kRoleUser, .content = std::move(text)};
}

inline types::Message AssistantCalls(std::vector<std::string> call_ids) {
  types::Message m{.role = types::kRoleAssistant};
  for (auto& id : call_ids) m.tool_calls.push_back({.id = id, .name = "bash", .arguments = "{}"});
  return m;
}

inline types::Message ToolResultFor(std::string call_id) {
  return types::Message{.role = types::kRoleTool,
                        .tool_result = types::ToolResult{
                            .call_id = std::move(call_id), .content = "ok", .success = true}};
}

}  // namespace korvanth::core::session::testing

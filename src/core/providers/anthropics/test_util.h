// Helpers shared by the tests of the Anthropic client.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger/logger.h"
#include "core/providers/request.h"
#include "core/tools/tool.h"
#include "core/types/message.h"

namespace korvanth::core::providers::anthropics::testing {

// Keeps every key-value record as "<level> <message> k=v k2=v2".
class RecordingLogger final : public logger::Logger {
 public:
  void Log(logger::Level, std::span<const logger::LogValue>, const std::source_location&) override {
  }
  void Logf(logger::Level, std::string_view, const std::source_location&) override {}
  void Logw(logger::Level level, std::string_view message, std::span<const logger::LogValue> pairs,
            const std::source_location&) override {
    std::string line = level == logger::Level::kInfo   ? "info "
                       : level == logger::Level::kWarn ? "warn "
                                                       : "error ";
    line += message;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      line += " " + pairs[i].ToText() + "=" + pairs[i + 1].ToText();
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::shared_ptr<Logger> Named(std::string_view) override { return logger::NewDefault(""); }
  std::shared_ptr<Logger> WithPairs(std::span<const logger::LogValue>) override {
    return logger::NewDefault("");
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records whose text starts with `prefix`.
  std::vector<std::string> Matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline types::Message User(std::string text) {
  return types::Message{.role = types::kRoleUser, .content = std::move(text)};
}
inline types::Message Assistant(std::string text, std::vector<types::ToolCall> calls = {}) {
  return types::Message{
      .role = types::kRoleAssistant, .content = std::move(text), .tool_calls = std::move(calls)};
}
inline types::Message ToolMessage(std::string call_id, std::string result) {
  return types::Message{.role = types::kRoleTool,
                        .tool_result = types::ToolResult{.call_id = std::move(call_id),
                                                         .content = std::move(result)}};
}

// A tool with one required string parameter "path" and an optional "depth".
inline ToolDefinePtr FileTool(std::string name, std::string description = "") {
  return std::make_shared<tools::Tool>(tools::NewTool(
      std::move(name), tools::WithDescription(std::move(description)),
      tools::WithString("path", tools::Required(), tools::Description("file <path> & more")),
      tools::WithNumber("depth")));
}

}  // namespace korvanth::core::providers::anthropics::testing

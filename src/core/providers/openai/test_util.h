// Helpers of the adapter's tests: a logger and a tracer that keep what they
// are given, recorded waits, a drained response and golden request bodies.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/providers/response.h"
#include "core/tracing/tracing.h"
#include "tests/support/recording_logger.h"
#include "util/json.h"
#include "util/logging/logger.h"

namespace korvanth::core::providers::openai::testing {

using LogRecord = korvanth::testing::RecordingLogger::Record;

// The shared recorder, whose records a test finds by their message.
class RecordingLogger final : public korvanth::testing::RecordingLogger {
 public:
  // The records whose message is `message`, oldest first.
  std::vector<LogRecord> With(std::string_view message) const {
    std::vector<LogRecord> out;
    for (LogRecord& r : Records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }
};

// The waits a client asked for, recorded instead of slept.
class Waits {
 public:
  std::function<Status(const Context&, Duration)> Fn() {
    return [this](const Context& ctx, Duration d) -> Status {
      {
        std::lock_guard lock(mu_);
        list_.push_back(d);
      }
      if (auto err = ctx.Err()) return Fail(*err);
      return {};
    };
  }
  std::vector<Duration> Get() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> list_;
};

// What a drained response held.
struct Drained {
  std::vector<Delta> deltas;
  std::optional<Error> error;
  Tokens tokens;

  std::string Text() const {
    std::string text;
    for (const Delta& d : deltas) text += d.content;
    return text;
  }
  std::string Reasoning() const {
    std::string text;
    for (const Delta& d : deltas) text += d.reasoning;
    return text;
  }
  std::vector<ToolCall> Calls() const {
    std::vector<ToolCall> calls;
    for (const Delta& d : deltas) calls.insert(calls.end(), d.tool_use.begin(), d.tool_use.end());
    return calls;
  }
};

inline Drained Drain(Response& response) {
  Drained out;
  for (;;) {
    StreamItem item = response.Recv(Context::Background());
    if (item.kind == StreamItem::Kind::kDelta) {
      out.deltas.push_back(std::move(item.delta));
      continue;
    }
    if (item.kind == StreamItem::Kind::kError) out.error = item.error;
    out.tokens = response.Tokens();
    return out;
  }
}

inline std::string GoldenPath(std::string_view name) {
  return std::string(KV_TEST_DATA_DIR "/") + std::string(name) + ".json";
}

// The golden file holds the body indented for reading; the body sent must be
// its compact form byte for byte. KV_UPDATE_GOLDEN=1 rewrites the files.
inline void ExpectGoldenBody(std::string_view name, const std::string& body) {
  auto parsed = ParseOrderedJSON(body);
  ASSERT_TRUE(parsed.has_value()) << body;
  if (std::getenv("KV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(GoldenPath(name))
        << EncodeJSON(*parsed, {.escape_html = true, .indent = 2}) << "\n";
  }
  std::ifstream in(GoldenPath(name));
  ASSERT_TRUE(in.good()) << GoldenPath(name);
  std::stringstream golden;
  golden << in.rdbuf();
  auto want = ParseOrderedJSON(golden.str());
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(body, EncodeJSON(*want)) << "golden file " << name;
}

}  // namespace korvanth::core::providers::openai::testing

namespace korvanth::core::providers::openai::testing {

// Keeps every span it starts.
class RecordingTracer final : public tracing::Tracer {
 public:
  struct SpanRecord {
    std::string name;
    std::map<std::string, tracing::AttributeValue> attributes;
    tracing::StatusCode status = tracing::kStatusUnset;
    std::string description;
    bool ended = false;
  };

  std::pair<Context, std::shared_ptr<tracing::Span>> Start(
      const Context& ctx, std::string_view name, const std::vector<tracing::SpanOption>&) override {
    auto span = std::make_shared<RecordingSpan>(this, std::string(name));
    return {tracing::ContextWithSpan(ctx, span), span};
  }

  // The record of the last span named `name`; a default record when none.
  SpanRecord Find(std::string_view name) const {
    std::lock_guard lock(mu_);
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
      if (it->name == name) return *it;
    }
    return {};
  }

 private:
  class RecordingSpan final : public tracing::Span {
   public:
    RecordingSpan(RecordingTracer* tracer, std::string name) : tracer_(tracer) {
      record_.name = std::move(name);
    }
    void AddEvent(std::string_view, const std::vector<tracing::Attribute>&) override {}
    void End() override {
      record_.ended = true;
      std::lock_guard lock(tracer_->mu_);
      tracer_->spans_.push_back(record_);
    }
    void RecordError(const Error&) override {}
    void SetAttributes(const std::vector<tracing::Attribute>& attributes) override {
      for (const auto& a : attributes) record_.attributes[a.key] = a.value;
    }
    void SetStatus(tracing::StatusCode code, std::string_view description) override {
      record_.status = code;
      record_.description = std::string(description);
    }

   private:
    RecordingTracer* tracer_;
    SpanRecord record_;
  };

  mutable std::mutex mu_;
  std::vector<SpanRecord> spans_;  // in the order they ended
};

}  // namespace korvanth::core::providers::openai::testing

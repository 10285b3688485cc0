// The one interface through which the system talks to a language model, the
// optional capabilities a client may offer, and the targets of structured
// answers.
//
// Implementations: the Anthropic and OpenAI-compatible adapters, the fallback
// client that rotates over several models, and the platform's LLM gateway
// client. A caller asks for an optional capability with dynamic_cast:
//
//   if (auto* window = dynamic_cast<const ContextWindowProvider*>(client)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/providers/request.h"
#include "core/providers/response.h"
#include "util/context.h"
#include "util/error.h"

namespace korvanth::core::providers {

// Something a JSON object fills: the target of a structured answer.
class StructuredTarget {
 public:
  virtual ~StructuredTarget() = default;
  // Decodes `value` into a fresh object of the target's kind and, only on
  // success, replaces the target's object with it. Keys the target does not
  // know are ignored; a value of the wrong JSON type fails and leaves the
  // target untouched.
  virtual Status Fill(const nlohmann::json& value) = 0;
  // The JSON Schema of the target's shape, which the model is asked to
  // follow; null when the target cannot describe itself.
  virtual nlohmann::json Schema() const { return nullptr; }
};

// A target that keeps the JSON object as it is.
class JsonObjectTarget final : public StructuredTarget {
 public:
  // `schema` describes the object the model should answer with.
  explicit JsonObjectTarget(nlohmann::json schema = {{"type", "object"}})
      : schema_(std::move(schema)) {}
  // Fails unless `value` is an object.
  Status Fill(const nlohmann::json& value) override;
  nlohmann::json Schema() const override { return schema_; }
  const nlohmann::json& value() const { return value_; }

 private:
  nlohmann::json schema_;
  nlohmann::json value_ = nlohmann::json::object();
};

// A target that decodes into a record of type T with a function that reads
// the record's fields (usually with korvanth::ReadField). The record must
// outlive the target.
template <class T>
class RecordTarget final : public StructuredTarget {
 public:
  using Decoder = std::function<Status(const nlohmann::json& object, T& out)>;
  // `schema` is the JSON Schema of T's JSON form (null: none).
  RecordTarget(T* record, Decoder decode, nlohmann::json schema = nullptr)
      : record_(record), decode_(std::move(decode)), schema_(std::move(schema)) {}

  // Fails unless `value` is an object; decodes into a default-constructed T.
  Status Fill(const nlohmann::json& value) override {
    if (!value.is_object()) {
      return Fail(Errorf("json: cannot unmarshal {} into object", value.type_name()));
    }
    T fresh{};
    KV_RETURN_IF_ERROR(decode_(value, fresh));
    *record_ = std::move(fresh);
    return {};
  }
  nlohmann::json Schema() const override { return schema_; }

 private:
  T* record_;
  Decoder decode_;
  nlohmann::json schema_;
};

class Client {
 public:
  virtual ~Client() = default;

  // Starts a streaming call and returns its stream at once; a thread owned by
  // the client feeds it and closes it when the call ends (also when `ctx`
  // ends). The client copies what it needs from `request` before returning.
  // Never returns null.
  virtual std::shared_ptr<Response> Completion(const Context& ctx, const Request& request) = 0;
  // The whole answer text of a call without streaming, or the call's error.
  virtual Result<std::string> CompletionNonStreaming(const Context& ctx,
                                                     const Request& request) = 0;
  // Asks for an answer that is a JSON object and fills `target` from it. A
  // null target fails with "model must be a non-nil pointer".
  virtual Status StructuredPredict(const Context& ctx, const Request& request,
                                   StructuredTarget* target) = 0;
};

// The model's context window in tokens.
class ContextWindowProvider {
 public:
  virtual ~ContextWindowProvider() = default;
  virtual int64_t ContextWindow() const = 0;
};

// The most tokens one answer may use.
class MaxOutputTokensProvider {
 public:
  virtual ~MaxOutputTokensProvider() = default;
  virtual int64_t MaxOutputTokens() const = 0;
};

// The name of the model the client calls.
class ModelNameProvider {
 public:
  virtual ~ModelNameProvider() = default;
  virtual std::string ModelName() const = 0;
};

// A client over several models that can move on to the next one.
class Fallbackable {
 public:
  virtual ~Fallbackable() = default;
  // Switches to the next model for later calls. Safe from any thread.
  virtual void Fallback() = 0;
  // Whether there is another model to switch to.
  virtual bool HasFallback() const = 0;
};

}  // namespace korvanth::core::providers

#include "core/providers/anthropics/stream.h"

#include <utility>

#include "core/providers/common/arguments.h"
#include "core/providers/common/predict.h"
#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::providers::anthropics {
namespace {

using nlohmann::json;

const json& Member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string_view Text(const json& object, std::string_view key) {
  const json& value = Member(object, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

int64_t Count(const json& object, std::string_view key) {
  const json& value = Member(object, key);
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  return 0;
}

}  // namespace

std::string TruncateArgs(std::string_view raw) {
  constexpr std::size_t kMaxBytes = 80;
  if (raw.size() <= kMaxBytes) return std::string(raw);
  return std::string(TruncateBytesUTF8(raw, kMaxBytes)) + "...";
}

StreamDecoder::StreamDecoder(std::shared_ptr<logger::Logger> logger) : logger_(std::move(logger)) {}

void StreamDecoder::SetPromptCounts(const json& usage) {
  const int64_t cache_read = Count(usage, "cache_read_input_tokens");
  const int64_t cache_creation = Count(usage, "cache_creation_input_tokens");
  tokens_.prompt_tokens = Count(usage, "input_tokens") + cache_read + cache_creation;
  tokens_.cached_prompt_tokens = cache_read;
  tokens_.cache_creation_tokens = cache_creation;
}

Status StreamDecoder::HandleEvent(std::string_view data, const DeltaSink& sink) {
  Result<json> parsed = ParseJSON(data);
  if (!parsed) return Fail(Error::Wrap("anthropic: decode event", parsed.error()));
  const json& event = *parsed;
  std::string_view type = Text(event, "type");
  if (type == "content_block_delta") return HandleBlockDelta(Member(event, "delta"), sink);
  if (type == "content_block_stop") {
    if (!FlushPending(sink)) return Fail(Error(kDeliveryFailed));
    return {};
  }
  if (type == "content_block_start") return HandleBlockStart(Member(event, "content_block"));
  if (type == "message_start") {
    SetPromptCounts(Member(Member(event, "message"), "usage"));
  } else if (type == "message_delta") {
    const json& usage = Member(event, "usage");
    tokens_.completion_tokens += Count(usage, "output_tokens");
    if (tokens_.prompt_tokens == 0) SetPromptCounts(usage);
  } else if (type == "error") {
    return Fail(Error("received error while streaming: " + std::string(data)));
  }
  return {};
}

Status StreamDecoder::HandleBlockStart(const json& block) {
  std::string_view type = Text(block, "type");
  if (type == "thinking") {
    current_thinking_ = true;
    current_signature_ = Text(block, "signature");
  } else if (type == "redacted_thinking") {
    current_thinking_ = false;
    current_signature_.clear();
    current_redacted_ = Text(block, "data");
  } else if (std::string_view id = Text(block, "id"); !id.empty()) {
    incomplete_tool_.id = id;
    incomplete_tool_.name = Text(block, "name");
    const json& input = Member(block, "input");
    incomplete_tool_.input = input.is_null() ? std::string() : EncodeJSON(input);
  }
  return {};
}

Status StreamDecoder::HandleBlockDelta(const json& delta, const DeltaSink& sink) {
  std::string_view type = Text(delta, "type");
  bool delivered = true;
  if (type == "text_delta") {
    std::string_view text = Text(delta, "text");
    accumulated_content_ += text;
    delivered = Emit(sink, Delta{.content = std::string(text)});
  } else if (type == "thinking_delta") {
    delivered = Emit(sink, Delta{.reasoning = std::string(Text(delta, "thinking"))});
  } else if (type == "signature_delta") {
    if (current_thinking_) current_signature_ += Text(delta, "signature");
  } else if (type == "input_json_delta") {
    incomplete_tool_.arguments += Text(delta, "partial_json");
  }
  if (!delivered) return Fail(Error(kDeliveryFailed));
  return {};
}

bool StreamDecoder::Emit(const DeltaSink& sink, Delta delta) {
  emitted_ = true;
  return sink(std::move(delta));
}

bool StreamDecoder::FlushPending(const DeltaSink& sink) {
  bool delivered = true;
  if (current_thinking_ && !current_signature_.empty()) {
    delivered = Emit(sink, Delta{.reasoning_signature = std::move(current_signature_)});
  }
  if (!current_redacted_.empty()) {
    delivered = Emit(sink, Delta{.redacted_thinking = std::move(current_redacted_)}) && delivered;
  }
  current_thinking_ = false;
  current_signature_.clear();
  current_redacted_.clear();
  return FlushToolUse(sink) && delivered;
}

bool StreamDecoder::FlushToolUse(const DeltaSink& sink) {
  if (incomplete_tool_.id.empty()) return true;
  IncompleteTool tool = std::move(incomplete_tool_);
  incomplete_tool_ = {};
  if (TrimSpace(tool.arguments).empty() && !tool.input.empty()) tool.arguments = tool.input;
  common::NormalizedArguments normalized =
      common::NormalizeToolUseArguments(tool.arguments, tool.name);
  if (!normalized.valid && logger_ != nullptr) {
    logger_->Warnw("non-object tool_use arguments emitted; replacing with empty object", "tool",
                   tool.name, "raw", TruncateArgs(tool.arguments));
  }
  ToolCall call{.id = std::move(tool.id),
                .name = std::move(tool.name),
                .arguments = std::move(normalized.arguments),
                .error = std::move(normalized.message)};
  return Emit(sink, Delta{.tool_use = {std::move(call)}});
}

void StreamDecoder::ResetForRetry() {
  tokens_ = {};
  incomplete_tool_ = {};
  accumulated_content_.clear();
  current_thinking_ = false;
  current_signature_.clear();
  current_redacted_.clear();
  emitted_ = false;
}

void StreamDecoder::ApplyTokenFallback(const std::vector<types::Message>& messages,
                                       int64_t request_overhead) {
  common::TokenCounts counts =
      common::ApplyTokenFallback(tokens_.prompt_tokens, tokens_.completion_tokens,
                                 accumulated_content_, messages, request_overhead);
  tokens_.prompt_tokens = counts.prompt_tokens;
  tokens_.completion_tokens = counts.completion_tokens;
  tokens_.total_tokens = counts.total_tokens;
}

}  // namespace korvanth::core::providers::anthropics

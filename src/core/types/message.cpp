#include "core/types/message.h"

#include <utility>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::core::types {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A base64 image weighs this many characters whatever its size: the APIs
// bill images by pixels, not by the length of their encoding.
constexpr int64_t kBase64ImageChars = 1000;

void PutText(ordered_json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

std::unexpected<Error> NotAnObject(std::string_view what, const json& value) {
  return Fail(Errorf("json: cannot unmarshal {} into {}", value.type_name(), what));
}

// Decodes a list of records; null empties it.
template <class T>
Status ReadRecordList(const json& object, std::string_view key, std::vector<T>& out) {
  const json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field {} of type list", v->type_name(), key));
  }
  std::vector<T> items(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i].is_null()) continue;
    KV_RETURN_IF_ERROR(FromJSON((*v)[i], items[i]));
  }
  out = std::move(items);
  return {};
}

// Decodes an optional record; null removes it, an object fills it in place.
template <class T>
Status ReadOptionalRecord(const json& object, std::string_view key, std::optional<T>& out) {
  const json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  T record = out.value_or(T{});
  KV_RETURN_IF_ERROR(FromJSON(*v, record));
  out = std::move(record);
  return {};
}

}  // namespace

const std::string& Message::GetContent() const {
  return tool_result.has_value() ? tool_result->content : content;
}

std::vector<ImageContent> Message::ImageContents() const {
  std::vector<ImageContent> all;
  all.reserve(images.size() + (image.has_value() ? 1 : 0));
  if (image.has_value()) all.push_back(*image);
  all.insert(all.end(), images.begin(), images.end());
  return all;
}

int64_t Message::EstimatedTokens() const {
  auto chars = [](const std::string& s) { return static_cast<int64_t>(RuneCount(s)); };
  int64_t sum =
      chars(content) + chars(reasoning) + chars(reasoning_signature) + chars(redacted_thinking);
  if (image.has_value()) {
    if (image->type == kImageTypeURL) {
      sum += chars(image->url);
    } else if (image->type == kImageTypeBase64) {
      sum += kBase64ImageChars;
    }
  }
  for (const ToolCall& call : tool_calls) {
    sum += chars(call.id) + chars(call.name) + chars(call.arguments);
  }
  if (tool_result.has_value()) sum += chars(tool_result->call_id) + chars(tool_result->content);
  return static_cast<int64_t>(static_cast<double>(sum) * 0.5);
}

ordered_json ToJSON(const ImageContent& image) {
  ordered_json out = ordered_json::object();
  out["type"] = image.type;
  PutText(out, "id", image.id);
  PutText(out, "url", image.url);
  PutText(out, "media_type", image.media_type);
  PutText(out, "data", image.data);
  PutText(out, "filename", image.filename);
  if (image.width != 0) out["width"] = image.width;
  if (image.height != 0) out["height"] = image.height;
  return out;
}

ordered_json ToJSON(const ToolCall& call) {
  ordered_json out = ordered_json::object();
  PutText(out, "id", call.id);
  PutText(out, "name", call.name);
  PutText(out, "arguments", call.arguments);
  return out;
}

ordered_json ToJSON(const ToolResult& result) {
  ordered_json out = ordered_json::object();
  PutText(out, "call_id", result.call_id);
  PutText(out, "content", result.content);
  if (result.success) out["success"] = true;
  return out;
}

ordered_json ToJSON(const Message& message) {
  ordered_json out = ordered_json::object();
  out["role"] = message.role;
  PutText(out, "content", message.content);
  PutText(out, "reasoning", message.reasoning);
  PutText(out, "reasoning_signature", message.reasoning_signature);
  PutText(out, "redacted_thinking", message.redacted_thinking);
  if (message.image.has_value()) out["image"] = ToJSON(*message.image);
  if (!message.images.empty()) {
    ordered_json& list = out["images"] = ordered_json::array();
    for (const ImageContent& image : message.images) list.push_back(ToJSON(image));
  }
  if (!message.tool_calls.empty()) {
    ordered_json& list = out["tool_calls"] = ordered_json::array();
    for (const ToolCall& call : message.tool_calls) list.push_back(ToJSON(call));
  }
  if (message.tool_result.has_value()) out["tool_result"] = ToJSON(*message.tool_result);
  if (message.tokens != 0) out["tokens"] = message.tokens;
  out["time"] = message.time.FormatRFC3339Nano();
  return out;
}

ordered_json ToJSON(const Delta& delta) {
  ordered_json out = ordered_json::object();
  PutText(out, "content", delta.content);
  PutText(out, "reasoning", delta.reasoning);
  return out;
}

Status FromJSON(const json& value, ImageContent& out) {
  if (!value.is_object()) return NotAnObject("ImageContent", value);
  KV_RETURN_IF_ERROR(ReadField(value, "type", out.type));
  KV_RETURN_IF_ERROR(ReadField(value, "id", out.id));
  KV_RETURN_IF_ERROR(ReadField(value, "url", out.url));
  KV_RETURN_IF_ERROR(ReadField(value, "media_type", out.media_type));
  KV_RETURN_IF_ERROR(ReadField(value, "data", out.data));
  KV_RETURN_IF_ERROR(ReadField(value, "filename", out.filename));
  KV_RETURN_IF_ERROR(ReadField(value, "width", out.width));
  return ReadField(value, "height", out.height);
}

Status FromJSON(const json& value, ToolCall& out) {
  if (!value.is_object()) return NotAnObject("ToolCall", value);
  KV_RETURN_IF_ERROR(ReadField(value, "id", out.id));
  KV_RETURN_IF_ERROR(ReadField(value, "name", out.name));
  return ReadField(value, "arguments", out.arguments);
}

Status FromJSON(const json& value, ToolResult& out) {
  if (!value.is_object()) return NotAnObject("ToolResult", value);
  KV_RETURN_IF_ERROR(ReadField(value, "call_id", out.call_id));
  KV_RETURN_IF_ERROR(ReadField(value, "content", out.content));
  return ReadField(value, "success", out.success);
}

Status FromJSON(const json& value, Message& out) {
  if (!value.is_object()) return NotAnObject("Message", value);
  KV_RETURN_IF_ERROR(ReadField(value, "role", out.role));
  KV_RETURN_IF_ERROR(ReadField(value, "content", out.content));
  KV_RETURN_IF_ERROR(ReadField(value, "reasoning", out.reasoning));
  KV_RETURN_IF_ERROR(ReadField(value, "reasoning_signature", out.reasoning_signature));
  KV_RETURN_IF_ERROR(ReadField(value, "redacted_thinking", out.redacted_thinking));
  KV_RETURN_IF_ERROR(ReadOptionalRecord(value, "image", out.image));
  KV_RETURN_IF_ERROR(ReadRecordList(value, "images", out.images));
  KV_RETURN_IF_ERROR(ReadRecordList(value, "tool_calls", out.tool_calls));
  KV_RETURN_IF_ERROR(ReadOptionalRecord(value, "tool_result", out.tool_result));
  KV_RETURN_IF_ERROR(ReadField(value, "tokens", out.tokens));
  return ReadTimeField(value, "time", out.time);
}

Status FromJSON(const json& value, Delta& out) {
  if (!value.is_object()) return NotAnObject("Delta", value);
  KV_RETURN_IF_ERROR(ReadField(value, "content", out.content));
  return ReadField(value, "reasoning", out.reasoning);
}

std::string EncodeMessage(const Message& message) { return EncodeJSON(ToJSON(message)); }

Result<Message> DecodeMessage(std::string_view line) {
  KV_ASSIGN_OR_RETURN(json value, ParseJSON(line));
  Message message;
  KV_RETURN_IF_ERROR(FromJSON(value, message));
  return message;
}

Status ReadTimeField(const json& object, std::string_view key, Time& out) {
  const json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Fail(
        Errorf("json: cannot unmarshal {} into field {} of type time", v->type_name(), key));
  }
  KV_ASSIGN_OR_RETURN(out, Time::ParseRFC3339(v->get_ref<const std::string&>()));
  return {};
}

Status ReadTextMapField(const json& object, std::string_view key,
                        std::map<std::string, std::string>& out) {
  const json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  auto type_error = [&](const json& bad) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type map[string]string",
                       bad.type_name(), key));
  };
  if (!v->is_object()) return type_error(*v);
  std::map<std::string, std::string> map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      map[it.key()];
    } else if (it->is_string()) {
      map[it.key()] = it->get<std::string>();
    } else {
      return type_error(*it);
    }
  }
  out = std::move(map);
  return {};
}

}  // namespace korvanth::core::types

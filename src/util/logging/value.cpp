/*
 * Turns logged operands into plain text and into JSON. Both renderings switch on the kind and read
 * only the member that kind uses. A value holding an attribute hands over to that attribute, which
 * renders its own values in turn, so nested groups unfold by recursion. JoinOperands builds a
 * message from the plain form, while JSONString supplies the quoting for texts, errors, times and
 * group keys.
 */
#include "util/logging/value.h"

#include <string>

#include "util/json.h"

namespace korvanth::util::logging {
namespace {

std::string EncodeLogJSON(const nlohmann::ordered_json& value) {
  return JsonText<nlohmann::ordered_json>::Of(value);
}

}  // namespace

// The attribute sits behind a shared pointer because an Attr itself contains a LogValue; copies of
// this value share the one Attr, which stays const.
LogValue::LogValue(Attr attr)
    : kind_(Kind::kAttr), attr_(std::make_shared<Attr>(std::move(attr))) {}

std::string_view LogValue::text() const {
  if (kind_ == Kind::kText || kind_ == Kind::kError) return text_;
  return {};
}

std::string LogValue::ToText() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kText:
    case Kind::kError:
      return text_;
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kFloat:
      return FormatFloat(float_);
    case Kind::kBool:
      return int_ != 0 ? "true" : "false";
    case Kind::kDuration:
      return FormatDuration(Duration(int_));
    case Kind::kTime:
      return time_.FormatRFC3339Nano();
    case Kind::kJson:
      return text_;
    case Kind::kAttr:
      return attr_->ToText();
  }
  return {};
}

std::string LogValue::JSONText(JsonStyle style) const {
  switch (kind_) {
    case Kind::kNil:
      return "null";
    case Kind::kText:
    case Kind::kError:
      return JSONString(text_);
    case Kind::kInt:
      return EncodeLogJSON(int_);
    case Kind::kUint:
      return EncodeLogJSON(uint_);
    case Kind::kFloat:
      return EncodeLogJSON(float_);
    case Kind::kBool:
      return int_ != 0 ? "true" : "false";
    case Kind::kDuration: {
      const Duration d = Duration(int_);
      // 1.5 s becomes 1500000000 here and 1.5 in the named style below.
      if (style == JsonStyle::kStructured) return EncodeLogJSON(static_cast<int64_t>(d.count()));
      return EncodeLogJSON(static_cast<double>(d.count()) / 1e9);
    }
    case Kind::kTime:
      return JSONString(style == JsonStyle::kStructured ? time_.FormatRFC3339Nano()
                                                        : time_.FormatRFC3339());
    case Kind::kJson:
      // Already encoded JSON, so quoting it would turn the document into a string.
      return text_;
    case Kind::kAttr: {
      // A single attribute loses its key here; only group members have theirs written, by the loop
      // below.
      if (!attr_->is_group()) return attr_->value().JSONText(style);
      std::string out = "{";
      for (const Attr& member : attr_->attrs()) {
        // The opening brace alone has size 1, so the comma starts with the second member; an empty
        // group gives "{}".
        if (out.size() > 1) out += ',';
        out += JSONString(member.key());
        out += ':';
        // Wrapping the member as a kAttr value makes a nested group come out as an object.
        out += LogValue(member).JSONText(style);
      }
      return out + "}";
    }
  }
  return "null";
}

Attr Attr::MakeGroup(std::string key, std::vector<Attr> attrs) {
  Attr group(std::move(key), LogValue());
  group.is_group_ = true;
  group.attrs_ = std::move(attrs);
  return group;
}

std::string Attr::ToText() const {
  if (!is_group_) return key_ + "=" + value_.ToText();
  std::string out = key_ + "=[";
  for (size_t i = 0; i < attrs_.size(); ++i) {
    if (i > 0) out += ' ';
    out += attrs_[i].ToText();
  }
  return out + "]";
}

std::string JoinOperands(std::span<const LogValue> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // The operands 1, 2, "a", 3 give "1 2a3". An error is not a text here, so it is spaced from a
    // neighbouring number.
    if (i > 0 && !values[i - 1].is_text() && !values[i].is_text()) out += ' ';
    out += values[i].ToText();
  }
  return out;
}

std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text, /*escape_html=*/false);
  return out;
}

}  // namespace korvanth::util::logging

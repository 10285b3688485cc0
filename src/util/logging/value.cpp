#include "util/logging/value.h"

#include <string>

#include "util/json.h"

namespace korvanth::util::logging {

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
      return EncodeLogJSON(json_);
  }
  return {};
}

nlohmann::ordered_json LogValue::ToJSON(JsonStyle style) const {
  switch (kind_) {
    case Kind::kNil:
      return nullptr;
    case Kind::kText:
    case Kind::kError:
      return text_;
    case Kind::kInt:
      return int_;
    case Kind::kUint:
      return uint_;
    case Kind::kFloat:
      return float_;
    case Kind::kBool:
      return int_ != 0;
    case Kind::kDuration: {
      const Duration d = Duration(int_);
      if (style == JsonStyle::kStructured) return static_cast<int64_t>(d.count());
      return static_cast<double>(d.count()) / 1e9;
    }
    case Kind::kTime: {
      const Time& t = time_;
      return style == JsonStyle::kStructured ? t.FormatRFC3339Nano() : t.FormatRFC3339();
    }
    case Kind::kJson:
      return json_;
  }
  return nullptr;
}

std::string JoinOperands(std::span<const LogValue> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].is_text() && !values[i].is_text()) out += ' ';
    out += values[i].ToText();
  }
  return out;
}

std::string EncodeLogJSON(const nlohmann::ordered_json& value) {
  JsonEncodeOptions options;
  options.escape_html = false;
  return EncodeJSON(value, options);
}

}  // namespace korvanth::util::logging

/*
 * Turns YAML nodes into untyped JSON values and converts a run's parameter values to their
 * declared types. PlainValue settles what an unquoted scalar means: null, boolean, integer, float
 * or text. NormalizeParameters passes a given value, or else a default, through
 * CoerceParameterValue, which picks a converter by the normalized type name. The two halves read
 * numbers by different rules: the text 010 is 8 when PlainValue resolves it, but 10 when ToInteger
 * converts it. No state is shared between calls, and failures of the conversion come back as
 * errors in a Result.
 */
#include "pipeline/params.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "util/json.h"
#include "util/text.h"

namespace korvanth::pipeline {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits of `base` only, at least one; accumulates into an unsigned value and
// reports overflow.
bool ParseUnsignedDigits(std::string_view digits, int base, uint64_t& out) {
  // A lone sign reaches this point as empty text, so it must not count as zero.
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    int d = 0;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Letters map to 10 to 15 whatever the base, so this test is what keeps 8 out of octal and a
    // out of decimal.
    if (d >= base) return false;
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. In
    // base 10, 1844674407370955161 may still take a 5, giving 2^64-1, but a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Written only on success; after a failure the caller's variable keeps its old value.
  out = value;
  return true;
}

// An integer with an optional sign and a base prefix (0x, 0o, 0b, or a
// leading 0 for octal), as an untyped YAML reader resolves it.
nlohmann::json ResolveInteger(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with something after it. A bare 0x falls to the leading-zero branch below
  // and fails there on the x.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'o' || rest[1] == 'O')) {
    base = 8;
    rest.remove_prefix(2);
  } else if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'b' || rest[1] == 'B')) {
    base = 2;
    rest.remove_prefix(2);
  } else if (rest.size() > 1 && rest[0] == '0') {
    // A single 0 stays decimal. A text such as 08 fails here as octal, and ResolvePlainScalar then
    // reads it as the float 8.0.
    base = 8;
    rest.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  // Null means "not an integer" to the caller, which goes on to try the float syntax.
  if (!ParseUnsignedDigits(rest, base, magnitude)) return nullptr;
  constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one, to 2^63. Anything larger is no
    // integer and ends as a float in ResolvePlainScalar.
    if (magnitude > kMaxSigned + 1) return nullptr;
    // 2^63 does not fit in int64_t before the sign is applied, so the minimum is returned directly
    // instead of negating.
    if (magnitude == kMaxSigned + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude <= kMaxSigned) return static_cast<int64_t>(magnitude);
  // Values from 2^63 to 2^64-1 stay unsigned in the JSON value; ToInteger later refuses them.
  return magnitude;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYAMLFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: 5. and .5 pass, a lone point does
  // not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A finite double from a text already checked for its syntax; none when
// the value is out of range.
std::optional<double> ToDouble(const std::string& text) {
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would be mistaken
  // for a new one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Only overflow is refused. Underflow also sets ERANGE but yields a tiny value or zero, which is
  // kept, and a written inf gives infinity without ERANGE.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Tries the readings from the narrowest to the widest: fixed words first, then integer, then
// float, and text when nothing fits.
nlohmann::json ResolvePlainScalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == inf) return std::numeric_limits<double>::infinity();
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == inf) return -std::numeric_limits<double>::infinity();
  }
  for (std::string_view nan : {".nan", ".NaN", ".NAN"}) {
    if (text == nan) return std::numeric_limits<double>::quiet_NaN();
  }
  const char first = text[0];
  // Without this gate a text such as _1 would lose its underscore below and turn into the number
  // 1.
  if (!IsDigit(first) && first != '+' && first != '-' && first != '.') return text;
  std::string plain;
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  // Integers go first because the float syntax also matches plain digits, and 8 would otherwise
  // become 8.0.
  if (nlohmann::json i = ResolveInteger(plain); !i.is_null()) return i;
  if (IsYAMLFloat(plain)) {
    if (auto v = ToDouble(plain)) return *v;
  }
  // Returns the original and not the stripped copy, so 1_a keeps its underscore.
  return text;
}

// Go's strconv.ParseFloat syntax: decimal with optional fraction and
// exponent, hexadecimal mantissa with a binary exponent, inf, infinity, nan.
bool IsGoFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word = util::ToLower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  // The hexadecimal form requires the binary exponent: 0x1p-2 is 1 times 2^-2, or 0.25, while 0x1
  // alone is refused.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    size_t digits = 0;
    while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    return exp_digits > 0 && i == s.size();
  }
  return IsYAMLFloat(s);
}

// The library counts unsigned values as integers too, so a caller that wants int64_t must deal
// with those first.
bool IsInteger(const nlohmann::json& v) { return v.is_number_integer(); }

Error MustBe(std::string_view name, std::string_view what) {
  return Errorf("pipeline parameter {} must be {}", name, what);
}

// The result is held as a double even for whole numbers, so 3 becomes 3.0 and integers beyond 2^53
// may be rounded. A text out of range, such as 1e400, falls through to the same error as one with
// wrong syntax.
Result<nlohmann::json> ToNumber(std::string_view name, const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string text = util::TrimSpace(value.get<std::string>());
    if (IsGoFloatSyntax(text)) {
      if (auto v = ToDouble(text)) return *v;
    }
  }
  return Fail(MustBe(name, "a number"));
}

Result<nlohmann::json> ToInteger(std::string_view name, const nlohmann::json& value) {
  // Comes before the signed case, where a value above the int64_t maximum would wrap to a negative
  // one.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return value.get<int64_t>();
    }
    return Fail(MustBe(name, "an integer"));
  }
  if (IsInteger(value)) return value.get<int64_t>();
  if (value.is_number_float()) {
    // The lower bound -2^63 is included and the upper bound 2^63 is not, because 2^63-1 has no
    // exact double to compare with. So 16.0 gives 16, while 16.5, infinity and NaN fail.
    const double v = value.get<double>();
    // Values outside the signed 64-bit range are refused rather than wrapped.
    if (std::isfinite(v) && std::trunc(v) == v && v >= -9223372036854775808.0 &&
        v < 9223372036854775808.0) {
      return static_cast<int64_t>(v);
    }
    return Fail(MustBe(name, "an integer"));
  }
  if (value.is_string()) {
    // Texts are read as decimal digits only: 12.0 fails as a text although the float 12.0 is
    // accepted.
    std::string text = util::TrimSpace(value.get<std::string>());
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && IsDigit(c);
    uint64_t magnitude = 0;
    if (all_digits && ParseUnsignedDigits(digits, 10, magnitude)) {
      constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // text[0] exists because all_digits requires at least one digit. The magnitude 2^63 is
      // accepted only with a minus sign.
      if (text[0] == '-' && magnitude <= kMax + 1) {
        return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                     : -static_cast<int64_t>(magnitude);
      }
      if (text[0] != '-' && magnitude <= kMax) return static_cast<int64_t>(magnitude);
    }
  }
  return Fail(MustBe(name, "an integer"));
}

// Numbers are refused even when they are 0 or 1; only the texts "0" and "1" convert. Unquoted Yes
// in YAML stays a text in PlainValue and becomes true here.
Result<nlohmann::json> ToBoolean(std::string_view name, const nlohmann::json& value) {
  if (value.is_boolean()) return value;
  if (value.is_string()) {
    std::string text = util::TrimSpace(util::ToLower(value.get<std::string>()));
    if (text == "yes" || text == "true" || text == "t" || text == "1") return true;
    if (text == "no" || text == "false" || text == "f" || text == "0") return false;
  }
  return Fail(MustBe(name, "a boolean"));
}

}  // namespace

nlohmann::json PlainValue(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: {
      // yaml-cpp gives quoted scalars the tag "!", which is how '8' stays a text while 8 becomes
      // an integer.
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
      return ResolvePlainScalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(PlainValue(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) {
        // A scalar key keeps its text as written, so 0x1F is not turned into 31. Keys that end up
        // with the same text overwrite each other, and the later one wins.
        out[kv.first.IsScalar() ? kv.first.Scalar() : PlainText(PlainValue(kv.first))] =
            PlainValue(kv.second);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

std::string PlainText(const nlohmann::json& value) { return util::ValueText(value); }

std::string NormalizeParameterType(std::string_view declared_type) {
  std::string t = util::ToLower(util::TrimSpace(declared_type));
  if (t.empty() || t == "string" || t == "text") return "string";
  if (t == "integer" || t == "int") return "integer";
  if (t == "number" || t == "float" || t == "double" || t == "float64") return "number";
  if (t == "boolean" || t == "bool") return "boolean";
  // Unknown names are passed on without an error; CoerceParameterValue rejects them, quoting the
  // type as declared.
  return t;
}

Result<nlohmann::json> CoerceParameterValue(std::string_view name, std::string_view declared_type,
                                            const nlohmann::json& value) {
  const std::string type = NormalizeParameterType(declared_type);
  if (type == "number") return ToNumber(name, value);
  if (type == "integer") return ToInteger(name, value);
  if (type == "boolean") return ToBoolean(name, value);
  if (type == "string") {
    // Texts skip PlainText and keep their padding, unlike the other types, which trim before they
    // parse.
    if (value.is_string()) return value;
    return PlainText(value);
  }
  return Fail(
      Errorf("unsupported pipeline parameter type {} for {}", util::Quote(declared_type), name));
}

Result<ParamValues> NormalizeParameters(const ParamDeclarations& declarations,
                                        const ParamValues& values) {
  if (declarations.empty()) return values;
  // Names are checked before any conversion, so an unknown name is reported ahead of a bad value.
  // Map order makes the alphabetically first one the one reported.
  for (const auto& [name, value] : values) {
    if (!declarations.contains(name)) return Fail(Errorf("unknown pipeline parameter: {}", name));
  }
  ParamValues out;
  for (const auto& [name, decl] : declarations) {
    // A declaration written as null stands for a default-constructed Param, and its blank type is
    // taken as string below.
    const Param empty;
    const Param& param = decl ? *decl : empty;
    const std::string type =
        util::TrimSpace(param.type).empty() ? std::string("string") : param.type;
    // A given value hides the default, which is then not even checked. Likewise an unsupported
    // type raises no error while its parameter has neither a value nor a default.
    if (auto given = values.find(name); given != values.end()) {
      KV_ASSIGN_OR_RETURN(out[name], CoerceParameterValue(name, type, given->second));
    } else if (param.default_value && !param.default_value->is_null()) {
      // Converted separately from given values so that the error can say the fault lies in the
      // declaration. A null default counts as none.
      auto converted = CoerceParameterValue(name, type, *param.default_value);
      if (!converted) {
        return Fail(
            Errorf("invalid default for pipeline parameter {}: {}", name, converted.error()));
      }
      out[name] = std::move(*converted);
    } else if (param.required) {
      // Reached only without a usable default, so a required parameter that has one does not fail.
      return Fail(Errorf("missing required pipeline parameter: {}", name));
    }
  }
  return out;
}

}  // namespace korvanth::pipeline

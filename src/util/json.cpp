#include "util/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/numbers.h"
#include "util/text.h"

namespace korvanth::util {
namespace {

// Deeper input is refused before parsing, so that neither the parser nor the
// recursive encoder can run out of stack on hostile input.
constexpr int kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

// The bytes that end a run copied as it is: controls, '"', '\\', every byte
// of a multi-byte character and, where HTML is escaped, '<', '>' and '&'.
// Looked up per byte, so that long plain runs (most of any document) cost a
// load and a test each.
using StopTable = std::array<bool, 256>;
constexpr StopTable MakeStops(bool escape_html) {
  StopTable stops{};
  for (int b = 0; b < 256; ++b) {
    stops[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' ||
               (escape_html && (b == '<' || b == '>' || b == '&'));
  }
  return stops;
}
constexpr StopTable kStops = MakeStops(false);
constexpr StopTable kHtmlStops = MakeStops(true);

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  const size_t n = s.size();
  if (IsPlainJSONString(s, escape_html)) {
    // Nothing to escape, as with most strings: one copy between the quotes.
    // (resize_and_overwrite would spare the fill, but g++ 12's hands its
    // callback the grown capacity instead of the size asked for.)
    const size_t at = out.size();
    out.resize(at + n + 2);
    char* p = out.data() + at;
    p[0] = '"';
    std::memcpy(p + 1, s.data(), n);
    p[n + 1] = '"';
    return;
  }
  out.push_back('"');
  const StopTable& stops = escape_html ? kHtmlStops : kStops;
  size_t i = 0;
  size_t start = 0;  // start of the run of bytes not yet copied
  while (i < n) {
    while (i < n && !stops[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      // JSON has no \a or \v: those go as \u00XX with the other controls.
      const char* escape = b == '\a' || b == '\v' ? nullptr : ControlEscape(b);
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (escape != nullptr) {
        out += escape;
      } else {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    bool invalid = d.width == 1 && d.rune == kRuneError;
    if (invalid || d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += invalid ? "\\ufffd" : (d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + d.width;
    }
    i += d.width;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string ShortestFloat(double v, std::chars_format format) {
  char buf[128];
  auto result = std::to_chars(buf, buf + sizeof(buf), v, format);
  return std::string(buf, result.ptr);
}

std::string JsonFloat(double v) {
  if (!std::isfinite(v)) return "null";
  double abs = std::fabs(v);
  if (abs >= 1e16 && abs < 1e21) {
    // Plain decimal form of the shortest digits padded with zeros, as Go
    // writes it; to_chars' fixed form would print every exact digit instead
    // (12345678901234567168 for what reads back from 12345678901234567000).
    std::string s = ShortestFloat(v, std::chars_format::scientific);
    size_t e = s.find('e');
    std::string digits = s.substr(0, e);
    std::erase(digits, '.');
    const bool negative = digits.starts_with('-');
    if (negative) digits.erase(0, 1);
    const size_t width = static_cast<size_t>(std::stoi(s.substr(e + 1))) + 1;
    if (digits.size() < width) digits.append(width - digits.size(), '0');
    return negative ? "-" + digits : digits;
  }
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) return ShortestFloat(v, std::chars_format::fixed);
  std::string s = ShortestFloat(v, std::chars_format::scientific);
  // A one-digit negative exponent loses its leading zero: 1e-07 -> 1e-7.
  size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) chunk |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      out.push_back(i + k <= bytes.size() ? kAlphabet[(chunk >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

void AppendNewline(std::string& out, const JsonEncodeOptions& options, int depth) {
  if (options.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(options.indent) * static_cast<size_t>(depth), ' ');
}

template <class J>
void Encode(std::string& out, const J& v, const JsonEncodeOptions& options, int depth) {
  using Type = typename J::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return;
    case Type::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case Type::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case Type::number_float:
      out += JsonFloat(v.template get<double>());
      return;
    case Type::string:
      AppendString(out, v.template get_ref<const typename J::string_t&>(), options.escape_html);
      return;
    case Type::binary:
      AppendString(out, Base64(v.get_binary()), false);
      return;
    case Type::array:
    case Type::object:
      break;
  }
  bool is_object = v.is_object();
  out.push_back(is_object ? '{' : '[');
  if (v.empty()) {
    out.push_back(is_object ? '}' : ']');
    return;
  }
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    AppendNewline(out, options, depth + 1);
    if (is_object) {
      AppendString(out, it.key(), options.escape_html);
      out += options.indent < 0 ? ":" : ": ";
    }
    Encode(out, *it, options, depth + 1);
  }
  AppendNewline(out, options, depth);
  out.push_back(is_object ? '}' : ']');
}

Status CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Fail("exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

// Each invalid byte becomes U+FFFD, as Go's decoder does inside strings;
// outside strings the parser then rejects the character anyway.
std::string ReplaceInvalidBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\uFFFD";
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

template <class J>
Result<J> Parse(std::string_view text) {
  KV_RETURN_IF_ERROR(CheckDepth(text));
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = ReplaceInvalidBytes(text);
    text = repaired;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    std::string_view message = e.what();
    if (message.starts_with("[json.exception.")) {
      if (size_t end = message.find("] "); end != std::string_view::npos) {
        message.remove_prefix(end + 2);
      }
    }
    return Fail(std::string(message));
  }
}

std::string NumberText(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return FormatFloat(v.get<double>());
}

// Go's names of JSON value kinds in decoding errors.
std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

std::unexpected<Error> TypeError(std::string_view what, std::string_view key,
                                 std::string_view type) {
  return Fail(Errorf("json: cannot unmarshal {} into field {} of type {}", what, key, type));
}

template <class Int>
Status ReadInteger(const nlohmann::json& object, std::string_view key, Int& out,
                   std::string_view type) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return TypeError(KindName(*v), key, type);
  const std::optional<int64_t> i = Int64Of(*v);
  if (!i || *i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) {
    return TypeError("number " + NumberText(*v), key, type);
  }
  out = static_cast<Int>(*i);
  return {};
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value, const JsonEncodeOptions& options) {
  std::string out;
  Encode(out, value, options, 0);
  return out;
}

std::string EncodeJSON(const nlohmann::json& value, const JsonEncodeOptions& options) {
  std::string out;
  Encode(out, value, options, 0);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  AppendString(out, s, escape_html);
}

bool IsPlainJSONString(std::string_view s, bool escape_html) {
  // The members of a state file are tens of thousands of short keys and
  // values, nearly all plain, and a look-up per byte was a third of writing
  // one: sixteen bytes are looked at together, and a shorter text as two
  // overlapping halves read into one register.
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  auto stops = [escape_html](__m128i x) {
    // A signed compare takes the controls and every byte from 0x80 on at once.
    __m128i stop = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    if (escape_html) {
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
      stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
    }
    return _mm_movemask_epi8(stop) != 0;
  };
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return false;
    }
    return i == n || !stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    return !stops(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)));
  }
  if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return !stops(
        _mm_set_epi32(0x61616161, 0x61616161, static_cast<int>(tail), static_cast<int>(head)));
  }
#endif
  const StopTable& table = escape_html ? kHtmlStops : kStops;
  for (std::size_t i = 0; i < n; ++i) {
    if (table[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}

void AppendJSON(std::string& out, const nlohmann::ordered_json& value,
                const JsonEncodeOptions& options, int depth) {
  Encode(out, value, options, depth);
}

Result<nlohmann::json> ParseJSON(std::string_view text) { return Parse<nlohmann::json>(text); }

Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string scientific = ShortestFloat(value, std::chars_format::scientific);
  int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent >= 6) return scientific;
  return ShortestFloat(value, std::chars_format::fixed);
}

namespace {

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// EqualFold, with the common cases decided without decoding runes. Two
// ASCII runes fold equal only when they match ignoring ASCII case (the
// other members of their fold orbits, such as the Kelvin sign for "k", are
// not ASCII), so differing leading ASCII bytes settle it at once, and two
// ASCII texts need equal lengths.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  const auto a0 = static_cast<unsigned char>(a[0]), b0 = static_cast<unsigned char>(b[0]);
  if (a0 < 0x80 && b0 < 0x80 && LowerASCII(a0) != LowerASCII(b0)) return false;
  if (a.size() == b.size() && IsASCII(a) && IsASCII(b)) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (LowerASCII(static_cast<unsigned char>(a[i])) !=
          LowerASCII(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  return EqualFold(a, b);
}

}  // namespace

const nlohmann::json* FindKeyFold(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  // A missing member is the common case (empty fields are left out), so
  // the scan must stay cheap.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (KeyEqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Status ReadField(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(KindName(*v), key, "string");
  out = v->get<std::string>();
  return {};
}

Status ReadField(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(KindName(*v), key, "bool");
  out = v->get<bool>();
  return {};
}

std::optional<int64_t> Int64Of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return ExactInt64(value.get<uint64_t>());
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return ExactInt64(value.get<double>());
  return std::nullopt;
}

int64_t CountOf(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return CountInt64(value.get<uint64_t>());
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return CountInt64(value.get<double>());
  return 0;
}

Status ReadField(const nlohmann::json& object, std::string_view key, int64_t& out) {
  return ReadInteger(object, key, out, "int64");
}

Status ReadField(const nlohmann::json& object, std::string_view key, int& out) {
  return ReadInteger(object, key, out, "int");
}

Status ReadField(const nlohmann::json& object, std::string_view key, double& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return TypeError(KindName(*v), key, "float64");
  out = v->get<double>();
  return {};
}

Status ReadField(const nlohmann::json& object, std::string_view key,
                 std::vector<std::string>& out) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return TypeError(KindName(*v), key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const nlohmann::json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return TypeError(KindName(item), key, "string");
    }
  }
  out = std::move(items);
  return {};
}

Status ReadField(const nlohmann::json& object, std::string_view key, nlohmann::json& out) {
  if (const nlohmann::json* v = FindKeyFold(object, key)) out = *v;
  return {};
}

std::string ValueText(const nlohmann::json& value, bool numbers_as_doubles) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      if (numbers_as_doubles) return FormatFloat(value.get<double>());
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      if (numbers_as_doubles) return FormatFloat(value.get<double>());
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatFloat(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += " ";
        out += ValueText(value[i], numbers_as_doubles);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + ValueText(v, numbers_as_doubles);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

}  // namespace korvanth::util

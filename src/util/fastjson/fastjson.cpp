/*
 * Parses JSON with simdjson's DOM and answers questions about the result the way nlohmann would.
 * Parser yields a root element, copying the text into a padded buffer unless enough readable bytes
 * already follow it. The free functions then walk that element to spot clashing keys, convert it,
 * look up members or read integers. Elements belong to the parser that made them, so they must be
 * used before its next parse. ReadPlainString stands apart: it decodes a single string from raw
 * text with no parser at all.
 */
#include "util/fastjson/fastjson.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/numbers.h"
#include "util/text.h"

namespace korvanth::util::fastjson {
namespace {

// The one ordering behind both the sort and EqualFolded, so keys that count as equal always end up
// adjacent once sorted.
bool LessFolded(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerASCII(x) < LowerASCII(y); });
}

bool EqualFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !LessFolded(a, b) && !LessFolded(b, a);
}

// `keys` is scratch shared by the whole walk. Its contents matter only until this returns, so the
// recursion may overwrite them.
bool ObjectHasAmbiguousKeys(simdjson::dom::object object, std::vector<std::string_view>& keys) {
  keys.clear();
  for (simdjson::dom::key_value_pair field : object) keys.push_back(field.key);
  if (keys.size() < 2) return false;
  // Objects on the wire hold a handful of keys: comparing each pair beats
  // sorting until they grow.
  if (keys.size() <= 16) {
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (EqualFolded(keys[i], keys[j])) return true;
      }
    }
    return false;
  }
  // At 17 keys, comparing pairs would take 136 comparisons; after sorting, 16 neighbour checks are
  // enough.
  std::sort(keys.begin(), keys.end(), LessFolded);
  for (size_t i = 1; i < keys.size(); ++i) {
    if (EqualFolded(keys[i - 1], keys[i])) return true;
  }
  return false;
}

bool Ambiguous(simdjson::dom::element element, std::vector<std::string_view>& keys) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      // value_unsafe skips the error check, which is sound only because the case label has settled
      // the type.
      simdjson::dom::object object = element.get_object().value_unsafe();
      if (ObjectHasAmbiguousKeys(object, keys)) return true;
      for (simdjson::dom::key_value_pair field : object) {
        if (Ambiguous(field.value, keys)) return true;
      }
      return false;
    }
    case simdjson::dom::element_type::ARRAY: {
      // Held in a variable: a range over the temporary result would dangle.
      simdjson::dom::array array = element.get_array().value_unsafe();
      for (simdjson::dom::element item : array) {
        if (Ambiguous(item, keys)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

Result<simdjson::dom::element> Parser::Parse(std::string_view text) {
  const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  // The buffer only grows, so a parser reused across texts soon stops allocating.
  if (padded_.size() < need) padded_.resize(need);
  std::memcpy(padded_.data(), text.data(), text.size());
  // Clears what a longer earlier text left behind the new one, within the range simdjson may read.
  std::memset(padded_.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  const simdjson::error_code error =
      parser_.parse(padded_.data(), text.size(), /*realloc_if_needed=*/false).get(root);
  if (error != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(error));
  }
  return root;
}

Result<simdjson::dom::element> Parser::ParseWithin(std::string_view text, std::string_view buffer) {
  // Compared as addresses: `text` may lie anywhere.
  const auto at = reinterpret_cast<std::uintptr_t>(text.data());
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto end = begin + buffer.size();
  // The order matters: `end - at` is unsigned and would wrap if `at > end` were not ruled out
  // first. With a padding of 64, a 30-byte text at offset 10 needs a buffer of 104 bytes; at 103
  // it is copied.
  if (at < begin || at > end || end - at < text.size() + simdjson::SIMDJSON_PADDING) {
    return Parse(text);
  }
  simdjson::dom::element root;
  const simdjson::error_code error =
      parser_.parse(text.data(), text.size(), /*realloc_if_needed=*/false).get(root);
  if (error != simdjson::SUCCESS) {
    return Fail(std::string("json: ") + simdjson::error_message(error));
  }
  return root;
}

bool HasAmbiguousKeys(simdjson::dom::element element) {
  std::vector<std::string_view> keys;
  return Ambiguous(element, keys);
}

nlohmann::ordered_json ToNlohmann(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::OBJECT: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      simdjson::dom::object object = element.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : object) {
        // operator[] keeps a repeated key at its first place while the assignment replaces its
        // value: {"z":1,"a":2,"z":4} becomes {"z":4,"a":2}.
        out[std::string(field.key)] = ToNlohmann(field.value);
      }
      return out;
    }
    case element_type::ARRAY: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      simdjson::dom::array array = element.get_array().value_unsafe();
      for (simdjson::dom::element item : array) {
        out.push_back(ToNlohmann(item));
      }
      return out;
    }
    case element_type::STRING:
      return std::string(element.get_string().value_unsafe());
    case element_type::INT64: {
      const int64_t v = element.get_int64().value_unsafe();
      // simdjson reports 12 as INT64, but nlohmann's parser stores non-negative integers as
      // unsigned, so the type is changed here to match. -7 stays signed.
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case element_type::UINT64:
      return element.get_uint64().value_unsafe();
    case element_type::DOUBLE:
      return element.get_double().value_unsafe();
    case element_type::BOOL:
      return element.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

nlohmann::json ToSortedNlohmann(simdjson::dom::element element) {
  // Repeated keys were already merged by ToNlohmann, so the conversion only has to reorder.
  return nlohmann::json(ToNlohmann(element));
}

bool FindLast(simdjson::dom::element object, std::string_view key, simdjson::dom::element& out) {
  if (object.type() != simdjson::dom::element_type::OBJECT) return false;
  bool found = false;
  // Held in a variable: a range over the temporary result would dangle.
  const simdjson::dom::object members = object.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair field : members) {
    // No early exit on a match, since a later member with the same key must win.
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

// `values[i]` is written only on a match, so read `found[i]` first. The loop is bounded by `names`
// alone; shorter `values` or `found` would be overrun.
void FindLastOfEach(simdjson::dom::element object, std::span<const std::string_view> names,
                    std::span<simdjson::dom::element> values, std::span<bool> found) {
  std::fill(found.begin(), found.end(), false);
  if (object.type() != simdjson::dom::element_type::OBJECT) return;
  const simdjson::dom::object members = object.get_object().value_unsafe();
  for (simdjson::dom::key_value_pair field : members) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (field.key == names[i]) {
        values[i] = field.value;
        found[i] = true;
        // A member goes to the first equal name only, so names should be distinct: the second of
        // two equal names would stay not found.
        break;
      }
    }
  }
}

std::string_view LastText(simdjson::dom::element object, std::string_view key) {
  simdjson::dom::element value;
  // The last member decides even when it is no string: {"a":"1","a":null} gives empty text, not
  // "1". `value` is inspected only after FindLast has set it.
  if (!FindLast(object, key, value) || value.type() != simdjson::dom::element_type::STRING) {
    return {};
  }
  return value.get_string().value_unsafe();
}

}  // namespace korvanth::util::fastjson

namespace korvanth::util::fastjson {

namespace {

// memcpy allows any alignment; the caller must have eight readable bytes at `p`.
uint64_t Load8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The bytes of `word` the string reader must look at: a quote, a backslash,
// a control byte or, while `ascii`, a byte of 0x80 or more, as their high
// bits. A borrow can mark a byte above a marked one too, never below: the
// lowest mark is the first such byte.
uint64_t SpecialBytes(uint64_t word, bool ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // The high bit of a byte comes out set where that byte of `x` is zero. For a quote, 0x22 ^ 0x22
  // is 0, and 0 - 1 borrows to 0xFF; for 'a', 0x43 gives 0x42 & 0xBC, high bit clear. A '#' right
  // after a quote is marked falsely, through the borrow.
  auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x; };
  const uint64_t quote = zero_byte(word ^ (kOnes * '"'));
  const uint64_t backslash = zero_byte(word ^ (kOnes * '\\'));
  // Bytes below 0x20 wrap, as 0x1F - 0x20 gives 0xFF; `& ~word` drops bytes of 0x80 or more, which
  // `high` handles.
  const uint64_t control = (word - kOnes * 0x20) & ~word;
  const uint64_t high = ascii ? word : 0;
  return (quote | backslash | control | high) & kHigh;
}

// `p` moved to the first byte from it on that SpecialBytes marks, or to
// where fewer than eight bytes are left before `end`.
const char* SkipPlainBytes(const char* p, const char* end, bool ascii) {
  // In little-endian order the lowest mark is the earliest byte in memory: a mark at bit 31 means
  // byte 3. Elsewhere `p` comes back unmoved and the caller goes byte by byte.
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      if (const uint64_t marks = SpecialBytes(Load8(p), ascii)) {
        return p + std::countr_zero(marks) / 8;
      }
    }
  }
  return p;
}

}  // namespace

// The first pass only checks and measures, and `in` moves after every check has passed, so a
// nullopt leaves it where it was for the caller's fallback.
std::optional<std::string_view> ReadPlainString(std::string_view& in, std::string& scratch) {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin;
  bool escaped = false;
  bool ascii = true;
  // First pass: find the closing quote and whether anything needs work,
  // skipping eight plain bytes at a time.
  for (;; ++p) {
    // The byte reached may still be a plain one from the last seven, so each test below is needed.
    p = SkipPlainBytes(p, end, ascii);
    if (p == end) return std::nullopt;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return std::nullopt;
    // From here on high bytes no longer stop the skipping; UTF-8 is checked once over the whole
    // string below.
    if (c >= 0x80) ascii = false;
    if (c == '\\') {
      // Steps onto the escaped character, and the loop's ++p then passes it, so an escaped quote
      // does not end the string.
      if (++p == end) return std::nullopt;
      switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          escaped = true;
          break;
        default:
          return std::nullopt;  // "\u" and invalid escapes
      }
    }
  }
  const std::string_view raw(begin, static_cast<size_t>(p - begin));
  if (!ascii && !simdjson::validate_utf8(raw.data(), raw.size())) return std::nullopt;
  // The extra one is the closing quote: `plain"}}` drops six bytes and leaves `}}`.
  in.remove_prefix(raw.size() + 1);
  if (!escaped) return raw;
  scratch.clear();
  // Each escape shrinks from two bytes to one, so the result never outgrows `raw`.
  scratch.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      // Reading the next byte stays in bounds because the first pass refused a backslash with
      // nothing after it.
      switch (raw[++i]) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          c = raw[i];
          break;  // '"', '\\', '/'
      }
    }
    scratch.push_back(c);
  }
  return std::string_view(scratch);
}

// Takes a number only when it is exactly an int64, however it was written: 1e3 gives 1000, while
// 2.5 and 9223372036854775808 give nullopt.
std::optional<int64_t> Int64Of(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::INT64:
      return value.get_int64().value_unsafe();
    case element_type::UINT64:
      return ExactInt64(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return ExactInt64(value.get_double().value_unsafe());
    default:
      return std::nullopt;
  }
}

// Unlike Int64Of, always yields a number: 2.5 gives 2, 1e20 the int64 maximum, and anything that
// is not a number 0.
int64_t CountOf(simdjson::dom::element value) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::INT64:
      return value.get_int64().value_unsafe();
    case element_type::UINT64:
      return CountInt64(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return CountInt64(value.get_double().value_unsafe());
    default:
      return 0;
  }
}

}  // namespace korvanth::util::fastjson

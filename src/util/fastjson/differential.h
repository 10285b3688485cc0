// A harness for proving a fast JSON decoder equal to its reference: a corpus
// of texts (fixture lines, generated variants of them, and texts no fixture
// holds) is decoded both ways and every difference is reported.
//
//   std::vector<std::string> corpus = *fastjson::testing::ReadJSONLines(path);
//   for (const std::string& seed : std::vector(corpus)) {
//     std::ranges::move(fastjson::testing::Variants(seed), std::back_inserter(corpus));
//   }
//   auto diffs = fastjson::testing::Compare(corpus, PrintFast, PrintReference);
//   EXPECT_TRUE(diffs.empty()) << fastjson::testing::Describe(diffs);
//
// Header-only, for test binaries: nothing here belongs in the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvanth::util::fastjson::testing {

// Every non-blank line of a JSON-lines file (a session history, a recorded
// stream's data lines with their "data: " prefix removed).
inline Result<std::vector<std::string>> ReadJSONLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("read corpus: cannot open " + path.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("data: ")) line.erase(0, 6);
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

namespace internal {

// One change to make while writing a JSON value back out. Positions count
// values in document order, the root being 0.
struct Mutation {
  enum class Kind {
    kReplace,          // the value at `position` becomes `text`
    kDuplicateAfter,   // its key appears again after it, holding `text`
    kDuplicateBefore,  // ... before it
    kRenameKey,        // its key becomes `text`
  };
  Kind kind;
  size_t position;
  std::string text;
};

inline void Emit(const nlohmann::ordered_json& value, const Mutation& m, size_t& position,
                 std::string& out);

inline void EmitMember(const std::string& key, const nlohmann::ordered_json& value,
                       const Mutation& m, size_t& position, std::string& out) {
  const size_t mine = position;
  const bool hit = mine == m.position;
  auto key_text = [](const std::string& k) { return nlohmann::json(k).dump() + ":"; };
  if (hit && m.kind == Mutation::Kind::kDuplicateBefore) out += key_text(key) + m.text + ",";
  out += key_text(hit && m.kind == Mutation::Kind::kRenameKey ? m.text : key);
  Emit(value, m, position, out);
  if (hit && m.kind == Mutation::Kind::kDuplicateAfter) out += "," + key_text(key) + m.text;
}

inline void Emit(const nlohmann::ordered_json& value, const Mutation& m, size_t& position,
                 std::string& out) {
  const size_t mine = position++;
  if (mine == m.position && m.kind == Mutation::Kind::kReplace) {
    out += m.text;  // one change per variant: later positions need no count
    return;
  }
  if (value.is_object()) {
    out += "{";
    bool first = true;
    for (const auto& item : value.items()) {
      if (!first) out += ",";
      first = false;
      EmitMember(item.key(), item.value(), m, position, out);
    }
    out += "}";
  } else if (value.is_array()) {
    out += "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ",";
      first = false;
      Emit(item, m, position, out);
    }
    out += "]";
  } else {
    out += value.dump();
  }
}

// The positions of `value`'s own values: {position, is an object member, key}.
struct Slot {
  size_t position;
  bool member;
  std::string key;
};

inline void Slots(const nlohmann::ordered_json& value, bool member, const std::string& key,
                  std::vector<Slot>& out) {
  out.push_back({out.size(), member, key});
  if (value.is_object()) {
    for (const auto& item : value.items()) Slots(item.value(), true, item.key(), out);
  } else if (value.is_array()) {
    for (const auto& item : value) Slots(item, false, "", out);
  }
}

inline std::string CaseVariant(const std::string& key) {
  std::string out = key;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      return out;
    }
  }
  return out + "X";  // no letter to change: a different key, still ambiguous nowhere
}

}  // namespace internal

// Values a fast path is most likely to read unlike nlohmann: escapes and
// characters beyond ASCII, invalid UTF-8, lone surrogates, integers at and
// past the 64-bit edges, numbers out of double range, every other type.
inline const std::vector<std::string>& ReplacementValues() {
  static const std::vector<std::string> values = {
      R"("tab\there \"q\" back\\slash \/ \u00e9 \ud83d\ude00 \u0000")",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "\"bad \xFF byte\"",
      "\"cut \xE2\x82\"",
      R"("lone \ud800 surrogate")",
      "\"\"",
      "9223372036854775807",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "-0",
      "-0.0",
      "1.0",
      "1e400",
      "2.2250738585072014e-308",
      "0.1",
      "null",
      "true",
      "[]",
      "{}",
      R"({"type":"x"})",
  };
  return values;
}

// Variants of one JSON text for a differential corpus: each value replaced
// by each of ReplacementValues, and each object member's key repeated
// (before and after it, with its own and with another value) and changed in
// case. Empty when `json` does not parse.
inline std::vector<std::string> Variants(std::string_view json) {
  nlohmann::ordered_json root =
      nlohmann::ordered_json::parse(json, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return {};
  std::vector<internal::Slot> slots;
  internal::Slots(root, false, "", slots);
  std::vector<std::string> out;
  auto add = [&](internal::Mutation m) {
    size_t position = 0;
    std::string text;
    internal::Emit(root, m, position, text);
    out.push_back(std::move(text));
  };
  using Kind = internal::Mutation::Kind;
  for (const internal::Slot& slot : slots) {
    for (const std::string& value : ReplacementValues())
      add({Kind::kReplace, slot.position, value});
    if (!slot.member) continue;
    for (Kind kind : {Kind::kDuplicateAfter, Kind::kDuplicateBefore}) {
      add({kind, slot.position, "null"});
      add({kind, slot.position, R"("other")"});
    }
    add({Kind::kRenameKey, slot.position, internal::CaseVariant(slot.key)});
  }
  return out;
}

// Whole texts no fixture holds: broken syntax, whitespace and byte-order
// marks, nesting past simdjson's depth limit, control characters.
inline std::vector<std::string> EdgeCases() {
  std::vector<std::string> out = {
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{} x",
      "{}\n",
      " \t\r\n{} ",
      "\xEF\xBB\xBF{}",
      "nul",
      "NaN",
      "01",
      "1.",
      ".5",
      "1e",
      "-",
      "+1",
      "0x10",
      "\"raw \x01 control\"",
      "\"unterminated",
      "[\"\\x\"]",
      "{\"a\":\"\\u12\"}",
      "[1e-400, 5e-324, 1.7976931348623157e308]",
      "{\"\":\"empty key\"}",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"A\":2}",
      "[true,false,null]",
  };
  for (int depth : {1024, 1025, 1500}) {
    out.push_back(std::string(depth, '[') + std::string(depth, ']'));
  }
  return out;
}

// A text on which the two decoders disagree, with what each printed.
struct Mismatch {
  std::string text;
  std::string fast;
  std::string reference;
};

// Decodes every text with both functions, each of which prints its result
// (the decoded value, or its error, in whatever stable form the caller
// chooses), and returns the texts where the prints differ.
inline std::vector<Mismatch> Compare(
    std::span<const std::string> texts, const std::function<std::string(std::string_view)>& fast,
    const std::function<std::string(std::string_view)>& reference) {
  std::vector<Mismatch> out;
  for (const std::string& text : texts) {
    std::string a = fast(text);
    std::string b = reference(text);
    if (a != b) out.push_back({text, std::move(a), std::move(b)});
  }
  return out;
}

// The first few mismatches, readable in a test failure.
inline std::string Describe(std::span<const Mismatch> mismatches, size_t limit = 5) {
  std::ostringstream out;
  out << mismatches.size() << " mismatches";
  for (size_t i = 0; i < mismatches.size() && i < limit; ++i) {
    const Mismatch& m = mismatches[i];
    out << "\n  text:      " << m.text.substr(0, 300) << "\n  fast:      " << m.fast.substr(0, 300)
        << "\n  reference: " << m.reference.substr(0, 300);
  }
  return out.str();
}

}  // namespace korvanth::util::fastjson::testing

// JSON texts parsed with simdjson's DOM, for decoders on hot paths that keep
// an nlohmann::json decode as their reference and their fallback.
//
//   fastjson::Parser parser;  // one per thread; reused across texts
//   KV_ASSIGN_OR_RETURN(simdjson::dom::element root, parser.Parse(event.data));
//   if (fastjson::HasAmbiguousKeys(root)) return SlowDecode(event.data);
//
// simdjson and nlohmann read the same texts alike except where this header
// says otherwise; differential.h checks a decoder built on them against its
// reference over a corpus.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanth::util::fastjson {

// A simdjson DOM parser with a buffer that gives every text the padding
// simdjson reads past its end. Not safe for concurrent use; any number of
// parsers may run at once.
class Parser {
 public:
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Parses a copy of `text`. The element, and everything reached through it,
  // stays valid until the next Parse or the parser's end. Fails with
  // "json: " and simdjson's message where nlohmann would fail too (syntax,
  // invalid UTF-8, lone surrogates) and also where nlohmann would not:
  // nesting deeper than simdjson's limit (1024) and integers outside
  // int64/uint64 (nlohmann reads those as doubles). Callers fall back to
  // nlohmann on any failure.
  Result<simdjson::dom::element> Parse(std::string_view text);
  // The same without the copy where `text` lies inside `buffer` with at least
  // simdjson::SIMDJSON_PADDING bytes of `buffer` after it (simdjson reads
  // them, whatever they hold): a line of a file read whole, say. Anywhere
  // else, as Parse. The element then also needs `buffer` alive and unchanged.
  Result<simdjson::dom::element> ParseWithin(std::string_view text, std::string_view buffer);

 private:
  simdjson::dom::parser parser_;
  std::string padded_;
};

// The readers of util/json.h's Int64Of and CountOf on simdjson's value.
std::optional<int64_t> Int64Of(simdjson::dom::element value);
int64_t CountOf(simdjson::dom::element value);

// True when some object in `element` names a key twice, or names two keys
// that differ only in ASCII case. simdjson keeps every member and finds the
// first; nlohmann keeps the last, and decoders that match keys without regard
// to case may take either: such texts belong on the fallback path.
bool HasAmbiguousKeys(simdjson::dom::element element);

// The value nlohmann::json::parse gives for the text `element` came from:
// the same member order as ordered_json would keep (a repeated key keeps
// its first place and its last value), non-negative integers unsigned,
// negative ones signed, everything else with a fraction or exponent double.
nlohmann::ordered_json ToNlohmann(simdjson::dom::element element);

// The same value with its keys sorted, as nlohmann::json::parse gives it.
nlohmann::json ToSortedNlohmann(simdjson::dom::element element);

// The value of the last member of `object` whose key is exactly `key`, which
// is the one nlohmann keeps when a key repeats. False when `object` is not an
// object or has no such member; `out` is then untouched. Objects on the wire
// hold a handful of members, so every lookup scans them all.
bool FindLast(simdjson::dom::element object, std::string_view key, simdjson::dom::element& out);

// FindLast of several keys in one pass: `values[i]` and `found[i]` for
// `names[i]` (the spans of equal length). Every `found` is false when
// `object` is not an object.
void FindLastOfEach(simdjson::dom::element object, std::span<const std::string_view> names,
                    std::span<simdjson::dom::element> values, std::span<bool> found);

// The text of the last member `key` when it is a string; empty otherwise
// (absent, null, another type, or `object` not an object). Points into the
// parser's buffer: valid until its next Parse.
std::string_view LastText(simdjson::dom::element object, std::string_view key);

}  // namespace korvanth::util::fastjson

namespace korvanth::util::fastjson {

// Reads the JSON string that starts at `in` (just past its opening quote)
// and moves `in` past its closing quote. Only the forms that need no
// decoding beyond the one-letter escapes are taken: a "\u" escape, a control
// byte, invalid UTF-8 or a missing closing quote give nullopt, and the
// caller parses the whole text the general way instead. The value points
// into `in` when it held no escape, else into `scratch`.
std::optional<std::string_view> ReadPlainString(std::string_view& in, std::string& scratch);

}  // namespace korvanth::util::fastjson

// The fast reader is fastjson::... anywhere under korvanth.
namespace korvanth {
namespace fastjson = util::fastjson;
}  // namespace korvanth

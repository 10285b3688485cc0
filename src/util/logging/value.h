// LogValue: one operand or key-value element of a log call.
//
// Log calls take values of mixed types (a key text, then a count, an error, a
// duration...). Each is converted on the spot into a LogValue, which owns a
// copy of what it needs and knows how to show itself in the three places a
// log record can hold it:
//
//   ToText()              the default print form ("%v"): text as it is,
//                         numbers in decimal, floats in their shortest form
//                         ("0.5", "1e+06"), an error as its message text, a
//                         duration as "1m30s", a time as RFC 3339 with
//                         fraction, nil as "<nil>", JSON in its compact
//                         encoding, an attribute as "key=value".
//   JSONText(kNamed)      the JSON text of the value in the records of named
//                         loggers: durations as seconds in a float, times as
//                         RFC 3339 with whole seconds.
//   JSONText(kStructured) the JSON text of the value in the records of the
//                         default structured logger: durations as whole
//                         nanoseconds, times as RFC 3339 with fraction.
//
// Errors and texts both become JSON strings, but only a text counts as a
// string when operands are joined (see JoinOperands) and as a valid key.
//
// A JSON document is logged as it is, but this header knows no JSON library:
// a file that logs one includes util/json.h, which gives util::JsonText for
// the document types. Without it a document does not convert.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/json_text.h"
#include "util/time.h"

namespace korvanth::util::logging {

class Attr;

// A JSON document type: the library's documents name their pointer, object
// and array types.
template <class J>
concept JsonDocument = requires {
  typename J::json_pointer;
  typename J::object_t;
  typename J::array_t;
};

class LogValue {
 public:
  enum class Kind {
    kNil,
    kText,
    kInt,
    kUint,
    kFloat,
    kBool,
    kError,
    kDuration,
    kTime,
    kJson,
    kAttr
  };

  // Which record shape a JSON rendering is for (see the file comment).
  enum class JsonStyle { kNamed, kStructured };

  // nil: "<nil>" as text, null as JSON.
  LogValue() = default;
  LogValue(std::nullptr_t) {}

  LogValue(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}
  LogValue(std::string_view text) : kind_(Kind::kText), text_(text) {}
  // A null pointer is nil, not an empty text.
  LogValue(const char* text) : kind_(text == nullptr ? Kind::kNil : Kind::kText) {
    if (text != nullptr) text_ = text;
  }
  LogValue(const std::filesystem::path& path) : LogValue(path.string()) {}
  // A lone character is a one-character text, not its code.
  template <class C>
  requires std::same_as<C, char> LogValue(C c) : LogValue(std::string(1, c)) {}

  // Exactly bool: pointers and other scalars must not silently become bool.
  template <class B>
  requires std::same_as<B, bool> LogValue(B b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}

  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) LogValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      int_ = static_cast<int64_t>(i);
    } else {
      kind_ = Kind::kUint;
      uint_ = static_cast<uint64_t>(i);
    }
  }
  template <std::floating_point F>
  LogValue(F f) : kind_(Kind::kFloat), float_(static_cast<double>(f)) {}

  // An error shows as its message text.
  LogValue(const Error& err) : kind_(Kind::kError), text_(err.message()) {}
  // A possibly missing error: nil when null.
  LogValue(const Error* err) : kind_(err == nullptr ? Kind::kNil : Kind::kError) {
    if (err != nullptr) text_ = err->message();
  }

  // Any std::chrono duration, kept in nanoseconds.
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}
  LogValue(const Time& t) : kind_(Kind::kTime), time_(t) {}

  // A JSON document as it is, kept as its compact text. Taking every
  // document type here, rather than leaving it to the document's own
  // conversions, keeps a document from silently turning into a text or a
  // number; the text comes from util::JsonText<J>, which util/json.h defines.
  template <JsonDocument J>
  LogValue(const J& j) : kind_(Kind::kJson), text_(util::JsonText<J>::Of(j)) {}

  // A ready attribute (a key with a value, or a group): it stands for a whole
  // key and value where pairs are expected.
  LogValue(Attr attr);

  Kind kind() const { return kind_; }
  bool is_text() const { return kind_ == Kind::kText; }
  // The text of a kText or kError value; empty for other kinds.
  std::string_view text() const;
  // The attribute of a kAttr value; null for other kinds.
  const Attr* attr() const { return attr_.get(); }

  // The default print form (see the file comment).
  std::string ToText() const;
  // The compact JSON text of the value for a record of the given shape. An
  // attribute shows as its value (a group as an object of its members).
  std::string JSONText(JsonStyle style) const;

 private:
  // Plain members rather than a variant: only the ones of kind_ are used.
  Kind kind_ = Kind::kNil;
  std::string text_;                  // kText, kError; kJson: the compact encoding
  int64_t int_ = 0;                   // kInt, kBool (0 or 1), kDuration (nanoseconds)
  uint64_t uint_ = 0;                 // kUint
  double float_ = 0;                  // kFloat
  Time time_;                         // kTime
  std::shared_ptr<const Attr> attr_;  // kAttr
};

// A key with a value, or a key with a group of attributes.
class Attr {
 public:
  // The empty attribute: left out of structured records.
  Attr() = default;
  Attr(std::string key, LogValue value) : key_(std::move(key)), value_(std::move(value)) {}
  static Attr MakeGroup(std::string key, std::vector<Attr> attrs);

  const std::string& key() const { return key_; }
  const LogValue& value() const { return value_; }
  bool is_group() const { return is_group_; }
  const std::vector<Attr>& attrs() const { return attrs_; }

  // "key=value"; a group as "key=[a=1 b=2]".
  std::string ToText() const;

 private:
  std::string key_;
  LogValue value_;
  bool is_group_ = false;
  std::vector<Attr> attrs_;
};

// The operands printed and joined the way the default print formatting joins
// them: a space between two adjacent operands only when neither is a text.
std::string JoinOperands(std::span<const LogValue> values);

// The JSON string of `text`, quoted and escaped as log records carry it (no
// HTML escaping; invalid UTF-8 becomes U+FFFD).
std::string JSONString(std::string_view text);

}  // namespace korvanth::util::logging

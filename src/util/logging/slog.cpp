/*
 * Turns loosely typed call arguments into one-line JSON records and holds the process's default
 * logger. ToAttrs pairs the flat arguments into attributes; StructuredEncoder writes the fixed
 * keys in Head and the attributes in Pairs, where AppendAttr recurses through groups down to
 * AppendLeaf. Head opens the JSON object and neither method closes it, so the pieces form a record
 * only once joined in that order and ended. Default and SetDefaultOutput share one logger slot
 * under default_mu.
 */
#include "util/logging/slog.h"

#include <mutex>

#include "util/logging/json_logger.h"
#include "util/logging/sink.h"

namespace korvanth::util::logging::slog {
namespace {

constexpr std::string_view kBadKey = "!BADKEY";
constexpr auto kStructured = LogValue::JsonStyle::kStructured;

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the four cases, which is then shown as INFO.
  return "INFO";
}

// `first` belongs to the enclosing object and is true only while that object has no key yet, so a
// comma goes before each later key and none trails.
void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += JSONString(key);
  out += ':';
}

// The rewriting of keys that aligns these records with the named loggers'.
void AppendLeaf(std::string& out, bool& first, const Attr& attr) {
  // Leaves before AppendKey, so `first` stays as it was and the next attribute gets no stray
  // comma.
  if (attr.key().empty() && attr.value().kind() == LogValue::Kind::kNil) return;
  if (attr.key() == "msg") {
    AppendKey(out, first, "message");
  } else if (attr.key() == "time") {
    AppendKey(out, first, "timestamp");
  } else {
    AppendKey(out, first, attr.key());
  }
  if (attr.key() == "time" && attr.value().kind() == LogValue::Kind::kTime) {
    // The value holds a Time; its whole-seconds form is the named shape's.
    out += attr.value().JSONText(LogValue::JsonStyle::kNamed);
    return;
  }
  out += attr.value().JSONText(kStructured);
}

void AppendAttr(std::string& out, bool& first, const Attr& attr) {
  if (!attr.is_group()) {
    AppendLeaf(out, first, attr);
    return;
  }
  if (attr.attrs().empty()) return;
  // Inlined members use the caller's `first` and so join its comma sequence: Group("", "a", 1)
  // after the message adds ,"a":1.
  if (attr.key().empty()) {
    for (const Attr& a : attr.attrs()) AppendAttr(out, first, a);
    return;
  }
  AppendKey(out, first, attr.key());
  out += '{';
  // A nested object starts its own comma count; sharing the outer flag would put a comma right
  // after the brace.
  bool inner_first = true;
  for (const Attr& a : attr.attrs()) AppendAttr(out, inner_first, a);
  out += '}';
}

// The records of the default structured logger (see slog.h).
class StructuredEncoder final : public Encoder {
 public:
  std::string Head(Level level, std::string_view logger, std::string_view,
                   std::string_view message) const override {
    std::string head = "{\"timestamp\":";
    head += JSONString(korvanth::Time::Now().FormatRFC3339());
    head += ",\"level\":";
    head += JSONString(LevelText(level));
    head += ",\"message\":";
    head += JSONString(message);
    if (!logger.empty()) {
      head += ",\"logger\":";
      head += JSONString(logger);
    }
    return head;
  }

  // Bad elements become "!BADKEY" attributes inside the record itself.
  std::string Pairs(std::span<const LogValue> pairs, std::vector<Report>&) const override {
    std::string out;
    bool first = false;  // these always follow the fixed keys
    for (const Attr& a : ToAttrs(pairs)) AppendAttr(out, first, a);
    return out;
  }
};

std::mutex default_mu;
// The slot itself is returned by reference, so callers hold default_mu for as long as they read or
// assign it.
std::shared_ptr<Logger>& DefaultSlot() {
  // Leaked on purpose so that records logged during exit still have a logger.
  static auto* slot = new std::shared_ptr<Logger>(
      NewJsonLogger(Sink::Stdout(), std::string(), NewStructuredEncoder()));
  return *slot;
}

}  // namespace

std::vector<Attr> ToAttrs(std::span<const LogValue> args) {
  std::vector<Attr> attrs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (const Attr* attr = args[i].attr(); attr != nullptr) {
      attrs.push_back(*attr);
      continue;
    }
    const LogValue& value = args[i];
    // A text with nothing after it cannot be a key. Only this one element is consumed: 42, "k",
    // "lone" gives !BADKEY with 42, then k with "lone".
    if (!value.is_text() || i + 1 == args.size()) {
      attrs.emplace_back(std::string(kBadKey), value);
      continue;
    }
    std::string key(value.text());
    // Steps onto the value, which exists because the last-element case was handled above; the
    // loop's own ++i then moves past it.
    ++i;
    if (const Attr* attr = args[i].attr(); attr != nullptr) {
      // A ready attribute where a value was due: show it as its own text.
      attrs.emplace_back(std::move(key), LogValue(attr->ToText()));
    } else {
      attrs.emplace_back(std::move(key), args[i]);
    }
  }
  return attrs;
}

Attr String(std::string key, std::string_view value) { return Attr(std::move(key), value); }
Attr Int(std::string key, int64_t value) { return Attr(std::move(key), value); }
Attr Int64(std::string key, int64_t value) { return Attr(std::move(key), value); }
Attr Uint64(std::string key, uint64_t value) { return Attr(std::move(key), value); }
Attr Float64(std::string key, double value) { return Attr(std::move(key), value); }
Attr Bool(std::string key, bool value) { return Attr(std::move(key), value); }
Attr Duration(std::string key, korvanth::Duration value) { return Attr(std::move(key), value); }
Attr Time(std::string key, const korvanth::Time& value) { return Attr(std::move(key), value); }
Attr Any(std::string key, LogValue value) { return Attr(std::move(key), std::move(value)); }

std::shared_ptr<Logger> Default() {
  // Held while the pointer is copied; the caller's copy keeps that logger alive even if the slot
  // is replaced afterwards.
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void SetDefaultOutput(std::shared_ptr<Sink> sink) {
  if (sink == nullptr) sink = Sink::Stdout();
  // Built before locking, so the lock covers just the replacement of the slot.
  std::shared_ptr<Logger> logger =
      NewJsonLogger(std::move(sink), std::string(), NewStructuredEncoder());
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

}  // namespace korvanth::util::logging::slog

namespace korvanth::util::logging {

std::shared_ptr<const Encoder> NewStructuredEncoder() {
  static const auto* encoder =
      new std::shared_ptr<const Encoder>(std::make_shared<slog::StructuredEncoder>());
  return *encoder;
}

}  // namespace korvanth::util::logging

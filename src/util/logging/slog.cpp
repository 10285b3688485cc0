#include "util/logging/slog.h"

#include <mutex>

#include "util/logging/sink.h"

namespace korvanth::util::logging::slog {

namespace detail {

struct Handler {
  std::shared_ptr<Sink> sink;
  Level threshold = Level::kInfo;
};

namespace {

constexpr std::string_view kBadKey = "!BADKEY";

// "key=value", a group as "key=[a=1 b=2]".
std::string AttrText(const Attr& attr) {
  if (!attr.is_group()) return attr.key() + "=" + attr.value().ToText();
  std::string out = attr.key() + "=[";
  for (size_t i = 0; i < attr.attrs().size(); ++i) {
    if (i > 0) out += ' ';
    out += AttrText(attr.attrs()[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<Attr> ArgsToAttrs(std::span<Arg> args) {
  std::vector<Attr> attrs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (Attr* attr = std::get_if<Attr>(&args[i])) {
      attrs.push_back(std::move(*attr));
      continue;
    }
    LogValue& value = std::get<LogValue>(args[i]);
    if (!value.is_text() || i + 1 == args.size()) {
      attrs.emplace_back(std::string(kBadKey), std::move(value));
      continue;
    }
    std::string key(value.text());
    ++i;
    if (Attr* attr = std::get_if<Attr>(&args[i])) {
      // A ready attribute where a value was due: show it as its own text.
      attrs.emplace_back(std::move(key), LogValue(AttrText(*attr)));
    } else {
      attrs.emplace_back(std::move(key), std::move(std::get<LogValue>(args[i])));
    }
  }
  return attrs;
}

}  // namespace detail

namespace {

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
  return "INFO";
}

void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += EncodeLogJSON(std::string(key));
  out += ':';
}

// The rewriting of keys that aligns these records with the named loggers'.
void AppendLeaf(std::string& out, bool& first, const Attr& attr) {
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
    out += EncodeLogJSON(attr.value().ToJSON(LogValue::JsonStyle::kNamed));
    return;
  }
  out += EncodeLogJSON(attr.value().ToJSON(kStructured));
}

void AppendAttr(std::string& out, bool& first, const Attr& attr) {
  if (!attr.is_group()) {
    AppendLeaf(out, first, attr);
    return;
  }
  if (attr.attrs().empty()) return;
  if (attr.key().empty()) {
    for (const Attr& a : attr.attrs()) AppendAttr(out, first, a);
    return;
  }
  AppendKey(out, first, attr.key());
  out += '{';
  bool inner_first = true;
  for (const Attr& a : attr.attrs()) AppendAttr(out, inner_first, a);
  out += '}';
}

std::string EncodeAttrs(const std::vector<Attr>& attrs) {
  std::string out;
  bool first = false;  // these always follow the built-in keys
  for (const Attr& a : attrs) AppendAttr(out, first, a);
  return out;
}

std::mutex default_mu;
std::shared_ptr<const detail::Handler>& DefaultSlot() {
  // Leaked on purpose so that records logged during exit still have a handler.
  static auto* slot = new std::shared_ptr<const detail::Handler>(
      std::make_shared<detail::Handler>(detail::Handler{Sink::Stdout()}));
  return *slot;
}

}  // namespace

Attr Attr::MakeGroup(std::string key, std::vector<Attr> attrs) {
  Attr group(std::move(key), LogValue());
  group.is_group_ = true;
  group.attrs_ = std::move(attrs);
  return group;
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

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(handler_->threshold);
}

Logger Logger::WithAttrs(const std::vector<Attr>& attrs) const {
  return Logger(handler_, fields_ + EncodeAttrs(attrs));
}

void Logger::Emit(Level level, std::string_view message, const std::vector<Attr>& attrs) const {
  std::string record = "{\"timestamp\":";
  record += EncodeLogJSON(korvanth::Time::Now().FormatRFC3339());
  record += ",\"level\":";
  record += EncodeLogJSON(std::string(LevelText(level)));
  record += ",\"message\":";
  record += EncodeLogJSON(std::string(message));
  record += fields_;
  record += EncodeAttrs(attrs);
  record += "}\n";
  handler_->sink->Write(record);
}

Logger Default() {
  std::lock_guard lock(default_mu);
  return Logger(DefaultSlot(), std::string());
}

void SetDefaultOutput(std::shared_ptr<Sink> sink) {
  if (sink == nullptr) sink = Sink::Stdout();
  auto handler = std::make_shared<detail::Handler>(detail::Handler{std::move(sink)});
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(handler);
}

}  // namespace korvanth::util::logging::slog

/*
 * Turns log calls into single lines of JSON and hands them to a shared sink. A call first passes
 * the level check, then its pairs are encoded, and the record is joined from the encoder's head,
 * the logger's attached fields, the call's fields and the closing brace. Fields travel between
 * these steps as text with a leading comma, which works because the head already holds a key.
 * Loggers do not change once built: Named and WithPairs return new ones that share the sink and
 * the encoder.
 */
#include "util/logging/json_logger.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "util/time.h"

namespace korvanth::util::logging {
namespace {

constexpr auto kNamed = LogValue::JsonStyle::kNamed;

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  // A value outside the cases is written as info, so the record still has a level.
  return "info";
}

std::string_view UpperLevelText(Level level) {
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

// ,"key":value for a value already in JSON text.
void AppendField(std::string& out, std::string_view key, std::string_view json) {
  out += ',';
  out += JSONString(key);
  out += ':';
  out += json;
}

// The flag changes only the order and spelling of the fixed keys; pairs are encoded the same way
// for both layouts.
class NamedEncoder final : public Encoder {
 public:
  explicit NamedEncoder(bool structured_head) : structured_head_(structured_head) {}

  std::string Head(Level level, std::string_view logger, std::string_view caller,
                   std::string_view message) const override {
    // The object is returned with its brace still open, for JsonLogger::Write to append fields and
    // close it.
    std::string head;
    const std::string now = JSONString(Time::Now().FormatRFC3339());
    if (structured_head_) {
      head = "{\"timestamp\":" + now;
      AppendField(head, "level", JSONString(UpperLevelText(level)));
      AppendField(head, "message", JSONString(message));
      if (!logger.empty()) AppendField(head, "logger", JSONString(logger));
      if (!caller.empty()) AppendField(head, "caller", JSONString(caller));
      return head;
    }
    head = "{\"level\":" + JSONString(LevelText(level));
    AppendField(head, "timestamp", now);
    if (!logger.empty()) AppendField(head, "logger", JSONString(logger));
    if (!caller.empty()) AppendField(head, "caller", JSONString(caller));
    AppendField(head, "msg", JSONString(message));
    return head;
  }

  std::string Pairs(std::span<const LogValue> pairs, std::vector<Report>& reports) const override {
    std::string out;
    std::string invalid;  // the members of the `invalid` list
    // The step depends on the element: an attribute takes one place, a key with its value two. For
    // "a", 1, attribute, 7, "x", "z" the index goes 0, 2, 3, 5: the key 7 is reported at position
    // 3 and "z" as a lone key.
    for (size_t i = 0; i < pairs.size();) {
      if (const Attr* attr = pairs[i].attr(); attr != nullptr) {
        AppendField(out, attr->key(), pairs[i].JSONText(kNamed));
        i += 1;
        continue;
      }
      // This must come before the reads of pairs[i + 1] below, which would otherwise go past the
      // end of the span.
      if (i + 1 == pairs.size()) {
        std::string extra;
        AppendField(extra, "ignored", pairs[i].JSONText(kNamed));
        reports.push_back({"Ignored key without a value.", std::move(extra)});
        break;
      }
      if (!pairs[i].is_text()) {
        if (!invalid.empty()) invalid += ',';
        invalid += fmt::format("{{\"position\":{},\"key\":{},\"value\":{}}}", i,
                               pairs[i].JSONText(kNamed), pairs[i + 1].JSONText(kNamed));
      } else {
        // The element after a key is taken as its value without a check, even if it is an
        // attribute. Repeated keys are all written.
        AppendField(out, pairs[i].text(), pairs[i + 1].JSONText(kNamed));
      }
      i += 2;
    }
    // All pairs with bad keys share one report, which follows the one for a lone last key.
    if (!invalid.empty()) {
      std::string extra;
      AppendField(extra, "invalid", "[" + invalid + "]");
      reports.push_back({"Ignored key-value pairs with non-string keys.", std::move(extra)});
    }
    return out;
  }

 private:
  const bool structured_head_;
};

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<Sink> sink, std::string name, std::string fields,
             std::shared_ptr<const Encoder> encoder)
      : sink_(std::move(sink)),
        name_(std::move(name)),
        fields_(std::move(fields)),
        encoder_(std::move(encoder)) {}

  void Log(Level level, std::span<const LogValue> values,
           const std::source_location& where) override {
    if (!Enabled(level)) return;
    Write(level, where, JoinOperands(values), {});
  }

  void Logf(Level level, std::string_view message, const std::source_location& where) override {
    if (!Enabled(level)) return;
    Write(level, where, message, {});
  }

  void Logw(Level level, std::string_view message, std::span<const LogValue> pairs,
            const std::source_location& where) override {
    // Returning before the pairs are encoded also means that a call below the level writes no
    // reports about bad pairs.
    if (!Enabled(level)) return;
    const std::string fields = EncodePairs(pairs, where);
    Write(level, where, message, fields);
  }

  std::shared_ptr<Logger> Named(std::string_view name) override {
    // An empty name gives an equal logger; joining it would leave a trailing dot, as in "a.".
    if (name.empty()) return std::make_shared<JsonLogger>(sink_, name_, fields_, encoder_);
    std::string joined = name_.empty() ? std::string(name) : fmt::format("{}.{}", name_, name);
    return std::make_shared<JsonLogger>(sink_, std::move(joined), fields_, encoder_);
  }

  std::shared_ptr<Logger> WithPairs(std::span<const LogValue> pairs) override {
    // The pairs are encoded once, here, and their text is reused in each record, after the older
    // fields. There is no call site to pass on; ShortCaller leaves the caller out when the line is
    // 0 or the file name is empty.
    return std::make_shared<JsonLogger>(sink_, name_, fields_ + EncodePairs(pairs, {}), encoder_);
  }

 private:
  // The pairs as ",k:v" fields; writes the encoder's reports on bad ones
  // first, in records of their own.
  std::string EncodePairs(std::span<const LogValue> pairs, const std::source_location& where) {
    std::vector<Encoder::Report> reports;
    std::string out = encoder_->Pairs(pairs, reports);
    // Calling Write directly skips the level check and cannot lead back into pair encoding. The
    // reports carry this logger's name and the fields it already had.
    for (const Encoder::Report& r : reports) Write(Level::kError, where, r.message, r.fields);
    return out;
  }

  void Write(Level level, const std::source_location& where, std::string_view message,
             std::string_view call_fields) {
    std::string record = encoder_->Head(level, name_, ShortCaller(where), message);
    record += fields_;
    record += call_fields;
    record += "}\n";
    // Record and newline go out in one call, since separate calls would let another logger on the
    // same sink write between them.
    sink_->Write(record);
  }

  const std::shared_ptr<Sink> sink_;
  const std::string name_;
  // The encoded pairs attached with With, each as ,"key":value.
  const std::string fields_;
  const std::shared_ptr<const Encoder> encoder_;
};

}  // namespace

std::shared_ptr<const Encoder> NewNamedEncoder(bool structured_head) {
  return std::make_shared<NamedEncoder>(structured_head);
}

std::shared_ptr<Logger> NewJsonLogger(std::shared_ptr<Sink> sink, std::string name,
                                      std::shared_ptr<const Encoder> encoder) {
  return std::make_shared<JsonLogger>(std::move(sink), std::move(name), std::string(),
                                      std::move(encoder));
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty() || where.line() == 0) return {};
  if (const size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const size_t prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      file.remove_prefix(prev + 1);
    }
  }
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace korvanth::util::logging

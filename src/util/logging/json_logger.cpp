#include "util/logging/json_logger.h"

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>

#include "util/time.h"

namespace korvanth::util::logging {
namespace {

constexpr auto kNamed = LogValue::JsonStyle::kNamed;

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

std::string_view UpperLevelText(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// ,"key":value
void AppendField(std::string& out, std::string_view key, const nlohmann::ordered_json& value) {
  out += ',';
  out += EncodeLogJSON(std::string(key));
  out += ':';
  out += EncodeLogJSON(value);
}

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<Sink> sink, std::string name, std::string fields, bool structured)
      : sink_(std::move(sink)),
        name_(std::move(name)),
        fields_(std::move(fields)),
        structured_(structured) {}

  void Log(Level level, std::span<const LogValue> values,
           const std::source_location& where) override {
    Write(level, where, JoinOperands(values), {});
  }

  void Logf(Level level, std::string_view message, const std::source_location& where) override {
    Write(level, where, message, {});
  }

  void Logw(Level level, std::string_view message, std::span<const LogValue> pairs,
            const std::source_location& where) override {
    const std::string fields = EncodePairs(pairs, where);
    Write(level, where, message, fields);
  }

  std::shared_ptr<Logger> Named(std::string_view name) override {
    if (name.empty()) return std::make_shared<JsonLogger>(sink_, name_, fields_, structured_);
    std::string joined = name_.empty() ? std::string(name) : fmt::format("{}.{}", name_, name);
    return std::make_shared<JsonLogger>(sink_, std::move(joined), fields_, structured_);
  }

  std::shared_ptr<Logger> WithPairs(std::span<const LogValue> pairs) override {
    return std::make_shared<JsonLogger>(sink_, name_, fields_ + EncodePairs(pairs, {}),
                                        structured_);
  }

 private:
  // The well-formed pairs as ",k:v" fields; reports the bad ones in records
  // of their own.
  std::string EncodePairs(std::span<const LogValue> pairs, const std::source_location& where) {
    std::string out;
    nlohmann::ordered_json invalid = nlohmann::ordered_json::array();
    for (size_t i = 0; i < pairs.size(); i += 2) {
      if (i + 1 == pairs.size()) {
        std::string extra;
        AppendField(extra, "ignored", pairs[i].ToJSON(kNamed));
        Write(Level::kError, where, "Ignored key without a value.", extra);
        break;
      }
      if (!pairs[i].is_text()) {
        nlohmann::ordered_json bad;
        bad["position"] = i;
        bad["key"] = pairs[i].ToJSON(kNamed);
        bad["value"] = pairs[i + 1].ToJSON(kNamed);
        invalid.push_back(std::move(bad));
        continue;
      }
      AppendField(out, pairs[i].text(), pairs[i + 1].ToJSON(kNamed));
    }
    if (!invalid.empty()) {
      std::string extra;
      AppendField(extra, "invalid", invalid);
      Write(Level::kError, where, "Ignored key-value pairs with non-string keys.", extra);
    }
    return out;
  }

  void Write(Level level, const std::source_location& where, std::string_view message,
             std::string_view call_fields) {
    std::string record;
    if (structured_) {
      record = "{\"timestamp\":";
      record += EncodeLogJSON(Time::Now().FormatRFC3339());
      AppendField(record, "level", std::string(UpperLevelText(level)));
      AppendField(record, "message", std::string(message));
      if (!name_.empty()) AppendField(record, "logger", name_);
      if (std::string caller = ShortCaller(where); !caller.empty()) {
        AppendField(record, "caller", caller);
      }
    } else {
      record = "{\"level\":";
      record += EncodeLogJSON(std::string(LevelText(level)));
      AppendField(record, "timestamp", Time::Now().FormatRFC3339());
      if (!name_.empty()) AppendField(record, "logger", name_);
      if (std::string caller = ShortCaller(where); !caller.empty()) {
        AppendField(record, "caller", caller);
      }
      AppendField(record, "msg", std::string(message));
    }
    record += fields_;
    record += call_fields;
    record += "}\n";
    sink_->Write(record);
  }

  const std::shared_ptr<Sink> sink_;
  const std::string name_;
  // The encoded pairs attached with With, each as ,"key":value.
  const std::string fields_;
  const bool structured_;
};

}  // namespace

std::shared_ptr<Logger> NewJsonLogger(std::shared_ptr<Sink> sink, std::string name,
                                      bool structured) {
  return std::make_shared<JsonLogger>(std::move(sink), std::move(name), std::string(), structured);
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

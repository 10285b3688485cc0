// A logger for tests that keeps what is logged through it, so a test can
// check the records a component writes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/logging/logger.h"

namespace korvanth::testing {

// Keeps every record it receives, and those of the loggers made from it with
// Named and With (they share one list). Thread-safe. Made with New(); use
// RootCapture to record what components log through the root logger.
class RecordingLogger : public util::logging::Logger,
                        public std::enable_shared_from_this<RecordingLogger> {
 public:
  using Level = util::logging::Level;
  using LogValue = util::logging::LogValue;

  struct Record {
    std::string logger;  // the name given to Named; "" for the first logger
    Level level = Level::kInfo;
    // The joined operands, the formatted text or the key-value message.
    std::string message;
    // Every key and value as text, in order: those given to With first.
    std::vector<std::string> values;
    // The same pairs by key (a lone last key is dropped; a later key wins).
    std::map<std::string, std::string> pairs;
    unsigned line = 0;  // of the call

    // "<level> <message> k=v k2=v2" ("info", "warn" or "error").
    std::string Text() const {
      std::string out = level == Level::kInfo   ? "info "
                        : level == Level::kWarn ? "warn "
                                                : "error ";
      out += message;
      for (size_t i = 0; i + 1 < values.size(); i += 2)
        out += " " + values[i] + "=" + values[i + 1];
      return out;
    }
  };

  static std::shared_ptr<RecordingLogger> New() {
    return std::shared_ptr<RecordingLogger>(
        new RecordingLogger(std::make_shared<Shared>(), "", {}));
  }

  // Every record so far, in the order they were logged.
  std::vector<Record> Records() const {
    std::lock_guard lock(shared_->mu);
    return shared_->records;
  }
  // The records of the logger named `name`.
  std::vector<Record> RecordsOf(std::string_view name) const {
    std::vector<Record> out;
    for (Record& r : Records()) {
      if (r.logger == name) out.push_back(std::move(r));
    }
    return out;
  }
  // Record::Text of every record.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Record& r : Records()) out.push_back(r.Text());
    return out;
  }
  void Clear() {
    std::lock_guard lock(shared_->mu);
    shared_->records.clear();
  }

  void Log(Level level, std::span<const LogValue> values,
           const std::source_location& where) override {
    Add(level, util::logging::JoinOperands(values), {}, where);
  }
  void Logf(Level level, std::string_view message, const std::source_location& where) override {
    Add(level, std::string(message), {}, where);
  }
  void Logw(Level level, std::string_view message, std::span<const LogValue> pairs,
            const std::source_location& where) override {
    Add(level, std::string(message), pairs, where);
  }
  std::shared_ptr<Logger> Named(std::string_view name) override {
    return std::shared_ptr<RecordingLogger>(new RecordingLogger(shared_, std::string(name), with_));
  }
  std::shared_ptr<Logger> WithPairs(std::span<const LogValue> pairs) override {
    std::vector<std::string> with = with_;
    for (const LogValue& v : pairs) with.push_back(v.ToText());
    return std::shared_ptr<RecordingLogger>(new RecordingLogger(shared_, name_, std::move(with)));
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };

  RecordingLogger(std::shared_ptr<Shared> shared, std::string name, std::vector<std::string> with)
      : shared_(std::move(shared)), name_(std::move(name)), with_(std::move(with)) {}

  void Add(Level level, std::string message, std::span<const LogValue> pairs,
           const std::source_location& where) {
    Record r{.logger = name_,
             .level = level,
             .message = std::move(message),
             .values = with_,
             .pairs = {},
             .line = where.line()};
    for (const LogValue& v : pairs) r.values.push_back(v.ToText());
    for (size_t i = 0; i + 1 < r.values.size(); i += 2) r.pairs[r.values[i]] = r.values[i + 1];
    std::lock_guard lock(shared_->mu);
    shared_->records.push_back(std::move(r));
  }

  std::shared_ptr<Shared> shared_;
  std::string name_;
  std::vector<std::string> with_;
};

// Makes a RecordingLogger the root logger while alive (so loggers taken
// with New(name) meanwhile record into it); the default root returns after.
class RootCapture {
 public:
  RootCapture() : log_(RecordingLogger::New()) { util::logging::SetRoot(log_); }
  ~RootCapture() { util::logging::SetRoot(nullptr); }
  RootCapture(const RootCapture&) = delete;
  RootCapture& operator=(const RootCapture&) = delete;

  RecordingLogger& log() const { return *log_; }

 private:
  std::shared_ptr<RecordingLogger> log_;
};

}  // namespace korvanth::testing

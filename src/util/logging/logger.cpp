/*
 * Turns log records into lines of text on the standard output and keeps the process-wide root
 * logger from which named loggers are made. A record that passes the level check is built into one
 * string ending in a line feed and goes to WriteLine in a single call. The text logger holds
 * nothing but a constant name, so the root slot is the only state that changes after construction,
 * and Root and SetRoot both take root_mu before touching it.
 */
#include "util/logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "util/fileio.h"
#include "util/terminal_text.h"

namespace korvanth::util::logging {
namespace {

std::string_view LevelWord(Level level) {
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
  // Reached only for a number that matches no enumerator, such as a Level cast from 2.
  return "INFO";
}

// Writes the whole line to the standard output in as few write(2) calls as the
// kernel allows (one for any line a terminal, pipe or file takes at once),
// through the one writer for terminals.
// Failures are dropped: logging must never fail the caller.
void WriteLine(std::string_view line) { WriteShown(STDOUT_FILENO, line); }

// The pairs as "k=v, k2=v2", an attribute as its own "k=v"; a lone last key
// is dropped.
std::string JoinPairs(std::span<const LogValue> pairs) {
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const bool attr = pairs[i].kind() == LogValue::Kind::kAttr;
    // A key in last place has no value to read, so stopping here also keeps the ++i below inside
    // the span.
    if (!attr && i + 1 == pairs.size()) break;
    if (!out.empty()) out += ", ";
    out += pairs[i].ToText();
    // An attribute fills one slot and an ordinary pair two: only the pair advances i a second
    // time.
    if (attr) continue;
    out += '=';
    out += pairs[++i].ToText();
  }
  return out;
}

class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(std::string name) : name_(std::move(name)) {}

  void Log(Level level, std::span<const LogValue> values, const std::source_location&) override {
    if (!Enabled(level)) return;
    std::string line = JoinOperands(values);
    // With no operands the record is just this line feed, an empty line.
    line += '\n';
    WriteLine(line);
  }

  void Logf(Level level, std::string_view message, const std::source_location&) override {
    if (!Enabled(level)) return;
    std::string line(message);
    line += '\n';
    WriteLine(line);
  }

  void Logw(Level level, std::string_view message, std::span<const LogValue> pairs,
            const std::source_location&) override {
    if (!Enabled(level)) return;
    std::string line(LevelWord(level));
    line += ": ";
    if (!name_.empty()) {
      line += '[';
      line += name_;
      line += "] ";
    }
    line += message;
    // Tests the pairs given, not the joined text, so a lone key "k" still prints " []".
    if (!pairs.empty()) {
      line += " [";
      line += JoinPairs(pairs);
      line += ']';
    }
    line += '\n';
    WriteLine(line);
  }

  std::shared_ptr<Logger> Named(std::string_view name) override { return NewDefault(name); }

  std::shared_ptr<Logger> WithPairs(std::span<const LogValue>) override {
    return NewDefault(name_);
  }

 private:
  const std::string name_;
};

std::mutex root_mu;
std::shared_ptr<Logger>& RootSlot() {
  // Made on first use, so loggers created during static initialisation find it, and never deleted,
  // so logging during exit still works.
  static std::shared_ptr<Logger>* slot = new std::shared_ptr<Logger>();
  return *slot;
}

class DroppingLogger final : public Logger {
 public:
  void Log(Level, std::span<const LogValue>, const std::source_location&) override {}
  void Logf(Level, std::string_view, const std::source_location&) override {}
  void Logw(Level, std::string_view, std::span<const LogValue>,
            const std::source_location&) override {}
  std::shared_ptr<Logger> Named(std::string_view) override { return Dropping(); }
  std::shared_ptr<Logger> WithPairs(std::span<const LogValue>) override { return Dropping(); }
};

}  // namespace

std::shared_ptr<Logger> Dropping() {
  static const std::shared_ptr<Logger> dropping = std::make_shared<DroppingLogger>();
  return dropping;
}

std::shared_ptr<Logger> NewDefault(std::string_view name) {
  return std::make_shared<DefaultLogger>(std::string(name));
}

std::shared_ptr<Logger> Logger::WithAttrs(std::span<const Attr> attrs) {
  // This vector ends with the call, so WithPairs must copy whatever its logger keeps from the
  // span.
  std::vector<LogValue> values(attrs.begin(), attrs.end());
  return WithPairs(values);
}

std::shared_ptr<Logger> Root() {
  std::lock_guard lock(root_mu);
  std::shared_ptr<Logger>& slot = RootSlot();
  // Creating the default under the lock gives threads that race on the first call the same logger.
  if (slot == nullptr) slot = NewDefault("default");
  return slot;
}

void SetRoot(std::shared_ptr<Logger> root) {
  std::lock_guard lock(root_mu);
  RootSlot() = std::move(root);
}

// Root releases root_mu before Named runs, so an implementation of Named may itself call Root.
std::shared_ptr<Logger> New(std::string_view name) { return Root()->Named(name); }

std::string_view FirstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  // The result views the caller's text and lives no longer than it does.
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

}  // namespace korvanth::util::logging

// The process's default structured logger, called directly by the worker, the
// supervision daemon and other components:
//
//   slog::Info("worker heartbeat", "component", "worker", "active_tasks", 3);
//   auto log = slog::With("component", "daemon");
//   log.Warn("restart", slog::Group("child", "pid", pid, "status", status));
//
// Arguments after the message are alternating keys and values, or ready-made
// attributes (String, Int, ..., Group) mixed in freely. A text followed by a
// value is a key and its value; an attribute stands for itself; anything else,
// or a lone last text, becomes the value of an attribute keyed "!BADKEY".
//
// Every record is one JSON object on one line, written with one write(2):
//   {"timestamp":"2026-09-02T20:37:05+02:00","level":"INFO","message":"...",
//    <attributes of With, oldest first>, <attributes of the call>}
// `timestamp` is the local time with whole seconds; `level` is DEBUG, INFO,
// WARN or ERROR. Values: texts, numbers and booleans as JSON values, errors as
// their text, durations as whole nanoseconds, times as RFC 3339 with fraction,
// JSON as it is (LogValue::JsonStyle::kStructured). A group is a nested
// object; a group with an empty key is inlined; an empty group and an
// attribute with an empty key and a nil value are left out.
//
// Key rewriting at every depth: an attribute keyed "msg" is keyed "message",
// one keyed "time" is keyed "timestamp" and, when it holds a Time, shows it as
// RFC 3339 with whole seconds. Group keys are not rewritten.
//
// Records below info are dropped. Until the process log is set up (and again
// after it is closed) records go to the standard output. A Logger made by With
// is bound to the output current when it was made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/logging/value.h"
#include "util/time.h"

namespace korvanth::util::logging {
class Sink;
}

namespace korvanth::util::logging::slog {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// A key with a value, or a key with a group of attributes.
class Attr {
 public:
  // The empty attribute: left out of records.
  Attr() = default;
  Attr(std::string key, LogValue value) : key_(std::move(key)), value_(std::move(value)) {}
  static Attr MakeGroup(std::string key, std::vector<Attr> attrs);

  const std::string& key() const { return key_; }
  const LogValue& value() const { return value_; }
  bool is_group() const { return is_group_; }
  const std::vector<Attr>& attrs() const { return attrs_; }

 private:
  std::string key_;
  LogValue value_;
  bool is_group_ = false;
  std::vector<Attr> attrs_;
};

Attr String(std::string key, std::string_view value);
Attr Int(std::string key, int64_t value);
Attr Int64(std::string key, int64_t value);
Attr Uint64(std::string key, uint64_t value);
Attr Float64(std::string key, double value);
Attr Bool(std::string key, bool value);
Attr Duration(std::string key, korvanth::Duration value);
Attr Time(std::string key, const korvanth::Time& value);
Attr Any(std::string key, LogValue value);

namespace detail {
using Arg = std::variant<Attr, LogValue>;

template <class T>
Arg MakeArg(T&& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Attr>) {
    return Arg(std::in_place_index<0>, std::forward<T>(v));
  } else {
    return Arg(std::in_place_index<1>, std::forward<T>(v));
  }
}

// Pairs up keys and values as described in the file comment.
std::vector<Attr> ArgsToAttrs(std::span<Arg> args);

template <class... A>
std::vector<Attr> ToAttrs(A&&... args) {
  std::array<Arg, sizeof...(A)> list{MakeArg(std::forward<A>(args))...};
  return ArgsToAttrs(list);
}

struct Handler;
}  // namespace detail

// A group of attributes under one key; an empty key inlines them.
template <class... A>
Attr Group(std::string key, A&&... args) {
  return Attr::MakeGroup(std::move(key), detail::ToAttrs(std::forward<A>(args)...));
}

// A structured logger: an output plus the attributes attached with With.
// Cheap to copy; safe to use from any thread.
class Logger {
 public:
  bool Enabled(Level level) const;

  template <class... A>
  void Log(Level level, std::string_view message, A&&... args) const {
    if (!Enabled(level)) return;
    Emit(level, message, detail::ToAttrs(std::forward<A>(args)...));
  }
  template <class... A>
  void Debug(std::string_view message, A&&... args) const {
    Log(Level::kDebug, message, std::forward<A>(args)...);
  }
  template <class... A>
  void Info(std::string_view message, A&&... args) const {
    Log(Level::kInfo, message, std::forward<A>(args)...);
  }
  template <class... A>
  void Warn(std::string_view message, A&&... args) const {
    Log(Level::kWarn, message, std::forward<A>(args)...);
  }
  template <class... A>
  void Error(std::string_view message, A&&... args) const {
    Log(Level::kError, message, std::forward<A>(args)...);
  }

  // A logger with the same output whose records also carry these attributes.
  template <class... A>
  Logger With(A&&... args) const {
    return WithAttrs(detail::ToAttrs(std::forward<A>(args)...));
  }
  Logger WithAttrs(const std::vector<Attr>& attrs) const;

 private:
  friend Logger Default();
  Logger(std::shared_ptr<const detail::Handler> handler, std::string fields)
      : handler_(std::move(handler)), fields_(std::move(fields)) {}
  void Emit(Level level, std::string_view message, const std::vector<Attr>& attrs) const;

  std::shared_ptr<const detail::Handler> handler_;
  std::string fields_;  // the encoded With attributes, each as ,"key":value
};

// The process's default logger, writing where the process log currently goes.
Logger Default();

template <class... A>
void Debug(std::string_view message, A&&... args) {
  Default().Debug(message, std::forward<A>(args)...);
}
template <class... A>
void Info(std::string_view message, A&&... args) {
  Default().Info(message, std::forward<A>(args)...);
}
template <class... A>
void Warn(std::string_view message, A&&... args) {
  Default().Warn(message, std::forward<A>(args)...);
}
template <class... A>
void Error(std::string_view message, A&&... args) {
  Default().Error(message, std::forward<A>(args)...);
}
template <class... A>
Logger With(A&&... args) {
  return Default().With(std::forward<A>(args)...);
}

// Points the default logger at `sink` (the standard output when null), with
// threshold info. Called by the process log (process_log.h) when it opens or
// closes the log file; not meant for other callers.
void SetDefaultOutput(std::shared_ptr<Sink> sink);

}  // namespace korvanth::util::logging::slog

// The structured logger is called as slog::Info(...) from anywhere in the
// program.
namespace korvanth {
namespace slog = util::logging::slog;
}  // namespace korvanth

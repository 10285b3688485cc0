// The process's default structured logger, called directly by the worker, the
// supervision daemon and other components:
//
//   slog::Info("worker heartbeat", "component", "worker", "active_tasks", 3);
//   auto log = slog::With("component", "daemon");
//   log->Warnw("restart", slog::Group("child", "pid", pid, "status", status));
//
// It is a Logger (logger.h) like every other, whose records take the
// structured shape; the functions here are its key-value form. Arguments
// after the message are alternating keys and values, or ready-made
// attributes (String, Int, ..., Group) mixed in freely. A text followed by a
// value is a key and its value; an attribute stands for itself; anything else,
// or a lone last text, becomes the value of an attribute keyed "!BADKEY".
//
// Every record is one JSON object on one line, written with one write(2):
//   {"timestamp":"2026-09-02T20:37:05+02:00","level":"INFO","message":"...",
//    <attributes of With, oldest first>, <attributes of the call>}
// `timestamp` is the local time with whole seconds; `level` is INFO, WARN or
// ERROR. Values: texts, numbers and booleans as JSON values, errors as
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
// after it is closed) records go to the standard output. A logger made by With
// is bound to the output current when it was made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/logging/logger.h"
#include "util/logging/value.h"
#include "util/time.h"

namespace korvanth::util::logging {
class Sink;
}

namespace korvanth::util::logging::slog {

// The one logger interface and its levels, under the names this logger's
// callers know.
using Level = logging::Level;
using Logger = logging::Logger;
using Attr = logging::Attr;

Attr String(std::string key, std::string_view value);
Attr Int(std::string key, int64_t value);
Attr Int64(std::string key, int64_t value);
Attr Uint64(std::string key, uint64_t value);
Attr Float64(std::string key, double value);
Attr Bool(std::string key, bool value);
Attr Duration(std::string key, korvanth::Duration value);
Attr Time(std::string key, const korvanth::Time& value);
Attr Any(std::string key, LogValue value);

// The attributes of a call's arguments, paired up as described in the file
// comment.
std::vector<Attr> ToAttrs(std::span<const LogValue> args);

// A group of attributes under one key; an empty key inlines them.
template <class... A>
Attr Group(std::string key, A&&... args) {
  std::array<LogValue, sizeof...(A)> values{LogValue(std::forward<A>(args))...};
  return Attr::MakeGroup(std::move(key), ToAttrs(values));
}

// The process's default logger, writing where the process log currently goes.
// Never null.
std::shared_ptr<Logger> Default();

// One record of the default logger at `level`.
template <class... A>
void Log(Level level, Message message, A&&... args) {
  if (!Logger::Enabled(level)) return;
  std::array<LogValue, sizeof...(A)> values{LogValue(std::forward<A>(args))...};
  Default()->Logw(level, message.text, values, message.loc);
}
template <class... A>
void Debug(Message message, A&&... args) {
  Log(Level::kDebug, message, std::forward<A>(args)...);
}
template <class... A>
void Info(Message message, A&&... args) {
  Log(Level::kInfo, message, std::forward<A>(args)...);
}
template <class... A>
void Warn(Message message, A&&... args) {
  Log(Level::kWarn, message, std::forward<A>(args)...);
}
template <class... A>
void Error(Message message, A&&... args) {
  Log(Level::kError, message, std::forward<A>(args)...);
}
// The default logger carrying these attributes into its later records.
template <class... A>
std::shared_ptr<Logger> With(A&&... args) {
  return Default()->With(std::forward<A>(args)...);
}

// Points the default logger at `sink` (the standard output when null). Called
// by the process log (process_log.h) when it opens or closes the log file;
// not meant for other callers.
void SetDefaultOutput(std::shared_ptr<Sink> sink);

}  // namespace korvanth::util::logging::slog

// The structured logger is called as slog::Info(...) from anywhere in the
// program.
namespace korvanth {
namespace slog = util::logging::slog;
}  // namespace korvanth

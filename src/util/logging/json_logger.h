// The JSON-lines logger behind the process log, and the two record shapes it
// writes. The front end (names, pairs attached with With, the sink, the
// levels) is one; what a record looks like is its Encoder's.
//
// The named shape (NewNamedEncoder), of the records of named loggers. Every
// record is one JSON object on one line, keys in this order:
//   {"level":"info","timestamp":"2026-09-02T20:37:05+02:00","logger":"a.b",
//    "caller":"session/manager.cpp:88","msg":"...", <pairs>}
// `level` is info, warn or error; `timestamp` is the local time with whole
// seconds; `logger` is the dotted name and is left out when the name is
// empty; `caller` is the last directory and file name of the call site with
// its line, left out when the position is not known; then come the pairs
// attached with With (oldest first) and the call's own pairs, each key with
// its value as JSON (LogValue::JsonStyle::kNamed); an attribute among them
// stands for its key and value, a group as an object. Keys repeat as given.
// With `structured_head`, the fixed keys come as in the structured shape:
//   {"timestamp":"...","level":"INFO","message":"...","logger":"a.b",
//    "caller":"...", <pairs>}
// (level INFO, WARN or ERROR; the rest as above).
//
// A lone last key, or keys that are not texts, never lose the call's record:
// the bad elements are left out of it, and an error record "Ignored key
// without a value." (the key under `ignored`) or "Ignored key-value pairs with
// non-string keys." (a list of {"position","key","value"} under `invalid`)
// is written just before it.
//
// The structured shape (NewStructuredEncoder) is that of slog.h: the fixed
// keys "timestamp", "level" (upper case) and "message", then `logger` when
// the logger has a name (no caller), then the attributes.
#pragma once

#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging/logger.h"
#include "util/logging/sink.h"

namespace korvanth::util::logging {

// One record shape: how the fixed keys of a record and its pairs are written.
// Shared by loggers of any thread; implementations keep no state.
class Encoder {
 public:
  // A record about bad elements of a call's pairs, written at error level
  // just before the call's own record.
  struct Report {
    std::string message;
    std::string fields;  // each as ,"key":value
  };

  virtual ~Encoder() = default;

  // The record from its opening brace through its fixed keys. `logger` is the
  // dotted name (may be empty); `caller` is ShortCaller's text (may be empty).
  virtual std::string Head(Level level, std::string_view logger, std::string_view caller,
                           std::string_view message) const = 0;
  // The pairs as ,"key":value fields; bad elements this shape reports in a
  // record of their own are added to `reports`.
  virtual std::string Pairs(std::span<const LogValue> pairs,
                            std::vector<Report>& reports) const = 0;
};

// The named shape; with `structured_head` its fixed keys come in the order
// and spelling of the structured shape. Never null.
std::shared_ptr<const Encoder> NewNamedEncoder(bool structured_head = false);
// The structured shape. Never null.
std::shared_ptr<const Encoder> NewStructuredEncoder();

// A logger named `name` (may be empty) writing to `sink`, which it shares,
// records shaped by `encoder`.
std::shared_ptr<Logger> NewJsonLogger(std::shared_ptr<Sink> sink, std::string name,
                                      std::shared_ptr<const Encoder> encoder);

// "dir/file.cpp:123" for a call site; "" when the position is unknown.
std::string ShortCaller(const std::source_location& where);

}  // namespace korvanth::util::logging

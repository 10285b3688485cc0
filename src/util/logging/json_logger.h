// The JSON-lines logger behind named loggers and the root adapter.
//
// Every record is one JSON object on one line, keys in this order:
//   {"level":"info","timestamp":"2026-09-02T20:37:05+02:00","logger":"a.b",
//    "caller":"session/manager.cpp:88","msg":"...", <pairs>}
// `level` is info, warn or error; `timestamp` is the local time with whole
// seconds; `logger` is the dotted name and is left out when the name is
// empty; `caller` is the last directory and file name of the call site with
// its line, left out when the position is not known; then come the pairs
// attached with With (oldest first) and the call's own pairs, each key with
// its value as JSON (LogValue::JsonStyle::kNamed). Keys repeat as given.
//
// A lone last key, or keys that are not texts, never lose the call's record:
// the bad elements are left out of it, and an error record "Ignored key
// without a value." (the key under `ignored`) or "Ignored key-value pairs with
// non-string keys." (a list of {"position","key","value"} under `invalid`)
// is written just before it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/logging/logger.h"
#include "util/logging/sink.h"

namespace korvanth::util::logging {

// A logger named `name` (may be empty) writing to `sink`, which it shares.
// With `structured`, records take the shape of slog.h instead:
//   {"timestamp":"...","level":"INFO","message":"...","logger":"a.b",
//    "caller":"...", <pairs>}
// (level INFO, WARN or ERROR; the rest as above).
std::shared_ptr<Logger> NewJsonLogger(std::shared_ptr<Sink> sink, std::string name,
                                      bool structured = false);

// "dir/file.cpp:123" for a call site; "" when the position is unknown.
std::string ShortCaller(const std::source_location& where);

}  // namespace korvanth::util::logging

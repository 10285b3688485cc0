// The one logging interface of every component of the program,
// the plain text logger used until the process log is installed, and the
// process-wide root logger from which every component takes its own named
// logger:
//
//   static const auto log = korvanth::util::logging::New("tools");
//   log->Infow("tool output truncated", "tool", name, "bytes", n);
//   log->Warnf("retrying in {}", delay);
//   log->Error("load failed: ", err);
//
// Every logger is handed around as std::shared_ptr<Logger> and may be called
// from any thread. What a record looks like is the implementation's: the
// process log (process_log.h) writes the records of named loggers in one
// JSON shape and those of the default structured logger (slog.h) in another,
// both behind this interface.
#pragma once

#include <fmt/format.h>

#include <array>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/logging/value.h"

namespace korvanth::util::logging {

// The level of a record. Records below kInfo are dropped by every logger of
// the program (see Logger::Enabled); the numbers leave room between levels.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// A message text together with the place of the call that logs it. Made
// implicitly from anything that views as text, so the call site's position is
// captured without the caller writing it. The text is viewed, not copied: it
// must outlive the call, which any argument does.
struct Message {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Message(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// A format text checked at compile time against the argument types A, with the
// place of the call. A text only known at run time is given as fmt::runtime(s).
template <class... A>
struct FormatMessage {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatMessage(const S& s, std::source_location where = std::source_location::current())
      : format(s), loc(where) {}
  FormatMessage(fmt::basic_runtime<char> s,
                std::source_location where = std::source_location::current())
      : format(s), loc(where) {}
  fmt::format_string<A...> format;
  std::source_location loc;
};

// The first operand of a plain call together with the place of the call.
struct FirstValue {
  template <class T>
  requires std::constructible_from<LogValue, T> FirstValue(
      T&& v, std::source_location where = std::source_location::current())
      : value(std::forward<T>(v)), loc(where) {}
  LogValue value;
  std::source_location loc;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // --- The operations an implementation provides. ---

  // One record whose message is made of plain operands, joined as
  // JoinOperands joins them.
  virtual void Log(Level level, std::span<const LogValue> values,
                   const std::source_location& where) = 0;
  // One record with a message that is already complete.
  virtual void Logf(Level level, std::string_view message, const std::source_location& where) = 0;
  // One record with a fixed message and alternating keys and values. Keys are
  // expected to be texts; an implementation decides what to do with a lone
  // last key or a key of another kind.
  virtual void Logw(Level level, std::string_view message, std::span<const LogValue> pairs,
                    const std::source_location& where) = 0;
  // A logger for the given component name. Never null.
  virtual std::shared_ptr<Logger> Named(std::string_view name) = 0;
  // A logger that carries the given alternating keys and values into its later
  // records (or ignores them, as the implementation documents). Never null.
  virtual std::shared_ptr<Logger> WithPairs(std::span<const LogValue> pairs) = 0;

  // Whether records of `level` are written: info and above. The calling
  // forms below check it before they build anything; an implementation
  // drops the records below it that reach it directly.
  static bool Enabled(Level level) {
    return static_cast<int>(level) >= static_cast<int>(Level::kInfo);
  }

  // --- The calling forms. ---
  // Plain: the operands joined like the default print formatting joins them.
  // Formatted ("f"): fmt's "{}" syntax; a message given alone is taken as it
  // is, so a run-time text holding braces is safe. Key-value ("w"): a fixed
  // message, then alternating keys and values; a ready attribute (Attr,
  // value.h) may stand in for a key and its value.

  template <class... V>
  void Debug(FirstValue first, V&&... rest) {
    Plain(Level::kDebug, std::move(first), std::forward<V>(rest)...);
  }
  template <class... A>
  void Debugf(std::type_identity_t<FormatMessage<A...>> format, A&&... args) {
    Formatted(Level::kDebug, format, std::forward<A>(args)...);
  }
  template <class... KV>
  void Debugw(Message message, KV&&... pairs) {
    Pairs(Level::kDebug, message, std::forward<KV>(pairs)...);
  }

  void Info(std::source_location where = std::source_location::current()) {
    Log(Level::kInfo, {}, where);
  }
  template <class... V>
  void Info(FirstValue first, V&&... rest) {
    Plain(Level::kInfo, std::move(first), std::forward<V>(rest)...);
  }
  void Infof(Message message) { Logf(Level::kInfo, message.text, message.loc); }
  template <class... A>
  void Infof(std::type_identity_t<FormatMessage<A...>> format, A&&... args) {
    Formatted(Level::kInfo, format, std::forward<A>(args)...);
  }
  template <class... KV>
  void Infow(Message message, KV&&... pairs) {
    Pairs(Level::kInfo, message, std::forward<KV>(pairs)...);
  }

  void Warn(std::source_location where = std::source_location::current()) {
    Log(Level::kWarn, {}, where);
  }
  template <class... V>
  void Warn(FirstValue first, V&&... rest) {
    Plain(Level::kWarn, std::move(first), std::forward<V>(rest)...);
  }
  void Warnf(Message message) { Logf(Level::kWarn, message.text, message.loc); }
  template <class... A>
  void Warnf(std::type_identity_t<FormatMessage<A...>> format, A&&... args) {
    Formatted(Level::kWarn, format, std::forward<A>(args)...);
  }
  template <class... KV>
  void Warnw(Message message, KV&&... pairs) {
    Pairs(Level::kWarn, message, std::forward<KV>(pairs)...);
  }

  void Error(std::source_location where = std::source_location::current()) {
    Log(Level::kError, {}, where);
  }
  template <class... V>
  void Error(FirstValue first, V&&... rest) {
    Plain(Level::kError, std::move(first), std::forward<V>(rest)...);
  }
  void Errorf(Message message) { Logf(Level::kError, message.text, message.loc); }
  template <class... A>
  void Errorf(std::type_identity_t<FormatMessage<A...>> format, A&&... args) {
    Formatted(Level::kError, format, std::forward<A>(args)...);
  }
  template <class... KV>
  void Errorw(Message message, KV&&... pairs) {
    Pairs(Level::kError, message, std::forward<KV>(pairs)...);
  }

  // A logger carrying the given alternating keys and values (see WithPairs).
  template <class... KV>
  std::shared_ptr<Logger> With(KV&&... pairs) {
    std::array<LogValue, sizeof...(KV)> values{LogValue(std::forward<KV>(pairs))...};
    return WithPairs(values);
  }
  // A logger carrying the given attributes, in order (see WithPairs).
  std::shared_ptr<Logger> WithAttrs(std::span<const Attr> attrs);

 private:
  template <class... V>
  void Plain(Level level, FirstValue first, V&&... rest) {
    if (!Enabled(level)) return;
    std::array<LogValue, 1 + sizeof...(V)> values{std::move(first.value),
                                                  LogValue(std::forward<V>(rest))...};
    Log(level, values, first.loc);
  }
  template <class... A>
  void Formatted(Level level, const FormatMessage<A...>& format, A&&... args) {
    if (!Enabled(level)) return;
    Logf(level, fmt::vformat(fmt::string_view(format.format), fmt::make_format_args(args...)),
         format.loc);
  }
  template <class... KV>
  void Pairs(Level level, const Message& message, KV&&... pairs) {
    if (!Enabled(level)) return;
    std::array<LogValue, sizeof...(KV)> values{LogValue(std::forward<KV>(pairs))...};
    Logw(level, message.text, values, message.loc);
  }
};

// The process-wide root logger. On first use (and after SetRoot(nullptr)) it
// is a default text logger named "default" writing to the standard output.
// Thread-safe.
std::shared_ptr<Logger> Root();
// Replaces the root logger; null makes the next Root() create a fresh default
// logger. Loggers taken from the old root keep writing through it.
void SetRoot(std::shared_ptr<Logger> root);
// Root()->Named(name): a component's logger, bound to the root current now.
// This is how every component gets its logger; once the entry code installs
// the process log as the root (process_log.h), their records go there.
std::shared_ptr<Logger> New(std::string_view name);

// A default text logger with the given name (may be empty) writing to the
// standard output. Its records carry no level word for the plain and
// formatted forms; the key-value form writes "INFO: [name] message [k=v, k2=v2]"
// (no "[name] " when the name is empty, no " [...]" when no pairs were given;
// an attribute among the pairs shows as its own "key=value").
// Named(n) returns a default logger named n (not joined to the old name);
// With(...) returns a default logger with the same name that prints none of
// the pairs. Every record is one write(2) of a whole line.
std::shared_ptr<Logger> NewDefault(std::string_view name);

// A logger that drops every record, for code whose logging is not what runs
// it (benchmarks, fuzz targets). One instance, shared; Named and With return
// it again.
std::shared_ptr<Logger> Dropping();

// The text before the first line feed, or all of it when there is none.
std::string_view FirstLine(std::string_view text);

}  // namespace korvanth::util::logging

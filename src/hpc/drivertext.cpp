/*
 * Turns loose text around a scheduler command into strict values or clear refusals: a number
 * counts only when the whole text parses, and a job spec passes only when each check holds. The
 * splitting helpers return views, so the caller's text has to outlive the pieces. The job checks
 * stop at the first problem, while the default-key check gathers the unknown keys into one
 * message. Nothing is kept between calls.
 */
#include "hpc/drivertext.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/text.h"

namespace korvanth::hpc {

// A text with n separators gives n + 1 pieces: "a,,b" split at a comma gives "a", "" and "b", and
// the empty text gives one empty piece. The result therefore holds at least one element.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t nl = text.find(separator, start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::vector<std::string_view> SplitLines(std::string_view text) { return Split(text, '\n'); }

std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The explicit range leaves digits, punctuation and bytes above 127 as they are and does not
    // depend on the process locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  // Building the span by hand selects the other overload; passing the list on as it is would call
  // this function again without end.
  return ContainsAny(text, std::span<const std::string_view>(phrases.begin(), phrases.size()));
}

bool ContainsAny(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool ContainsStandaloneLine(std::string_view text, std::string_view line) {
  for (std::string_view l : SplitLines(text)) {
    if (l.ends_with('\r')) l.remove_suffix(1);  // the CR of a CR LF pair
    if (l == line) return true;
  }
  return false;
}

std::optional<int64_t> ParseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses a bare sign as well as the empty text, which also makes the front() below valid.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  std::string_view parsed = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // Digits alone can still be too large: "9223372036854775808" is one past the int64 maximum, so
  // from_chars reports an error and the result is null.
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

bool IsPositiveDecimal(std::string_view text) {
  // "0" and "007" fail on the first digit while "70" passes. The length is not limited, so a true
  // result does not promise that the number fits an integer type.
  return !text.empty() && text.front() >= '1' && text.front() <= '9' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<int64_t> ParseMemorySizeMB(std::string_view text) {
  std::string value = UpperASCII(TrimSpace(text));
  if (value.empty()) return Fail("memory must not be empty");
  // Powers of 1024 relative to a megabyte.
  struct Unit {
    std::string_view suffix;
    int power;
  };
  constexpr Unit kUnits[] = {{"KB", -1}, {"MB", 0}, {"GB", 1}, {"TB", 2}, {"PB", 3},
                             {"K", -1},  {"M", 0},  {"G", 1},  {"T", 2},  {"P", 3}};
  int power = 0;
  // At most one suffix is cut. "4GB" leaves "4" with power 1, while "8B" matches no row, keeps its
  // letter and is refused by the digit check.
  for (const Unit& u : kUnits) {
    if (value.ends_with(u.suffix)) {
      value.resize(value.size() - u.suffix.size());
      power = u.power;
      break;
    }
  }
  if (value.empty()) return Fail(fmt::format("memory {} has no numeric value", Quote(text)));
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(fmt::format(
        "memory {} must be a positive integer with a K, KB, M, MB, G, GB, T, TB, P, or PB suffix",
        Quote(text)));
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number == 0) {
    return Fail(fmt::format("memory {} must be a positive int64 value", Quote(text)));
  }
  // Adding the remainder's 1 after the division avoids the overflow that adding 1023 beforehand
  // could cause near the int64 maximum. 1025 gives 1 + 1 = 2.
  if (power < 0) return number / 1024 + (number % 1024 != 0 ? 1 : 0);
  for (int i = 0; i < power; ++i) {
    // Tested before each multiplication, because signed overflow is undefined. "8589934592P" is
    // 2^33 with power 3: two rounds reach 2^53, which is above the limit of 2^53 - 1, so the third
    // is refused.
    if (number > std::numeric_limits<int64_t>::max() / 1024) {
      return Fail(fmt::format("memory {} overflows MB", Quote(text)));
    }
    number *= 1024;
  }
  return number;
}

StringMap CLocaleEnv() { return StringMap{{"LC_ALL", "C"}, {"LANG", "C"}}; }

Status CheckDefaultKeys(const SchedulerRuntimeConfig& runtime,
                        std::initializer_list<std::string_view> allowed,
                        std::string_view scheduler) {
  if (!runtime.defaults) return {};
  std::vector<std::string> unknown;
  for (const auto& [key, unused] : *runtime.defaults) {  // std::map: byte order
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return {};
  return Fail(NewSchedulerError(
      kInvalidConfig, false,
      fmt::format("unsupported {} default keys: {}", scheduler, fmt::join(unknown, ", "))));
}

std::string TrimmedDefault(const SchedulerRuntimeConfig& runtime, std::string_view key) {
  if (!runtime.defaults) return "";
  auto it = runtime.defaults->find(std::string(key));
  return it == runtime.defaults->end() ? "" : TrimSpace(it->second);
}

std::string CommandDiagnostic(std::string_view logical_binary, std::string_view stdout_text,
                              std::string_view stderr_text, int64_t exit_code) {
  // Output made of blanks alone counts as none, so the next source gets its turn and the message
  // is not blank.
  if (std::string err = TrimSpace(stderr_text); !err.empty()) return err;
  if (std::string out = TrimSpace(stdout_text); !out.empty()) return out;
  return fmt::format("{} exited {} (no output)", logical_binary, exit_code);
}

std::string LowerCombinedOutput(std::string_view stdout_text, std::string_view stderr_text) {
  // The line feed keeps the end of stdout from joining the start of stderr into a phrase that
  // neither of them holds.
  return LowerASCII(fmt::format("{}\n{}", stdout_text, stderr_text));
}

SchedulerError UnsupportedFeature(std::string message) {
  return SchedulerError{std::string(kUnsupportedFeature), false, std::move(message)};
}

Error InvalidJobSpec(std::string message) {
  return NewSchedulerError(kInvalidJobSpec, false, std::move(message));
}

Status ValidatePortableJobSpec(const HPCJobSpec& spec, std::string_view scheduler_type,
                               std::string_view label, std::string_view heredoc_marker) {
  // Only the spec's type is normalized, so scheduler_type has to be passed in normalized form
  // already. An empty type matches whichever scheduler asks.
  std::string type = NormalizeSchedulerType(spec.scheduler_type);
  if (!type.empty() && type != scheduler_type) {
    return Fail(InvalidJobSpec(fmt::format("scheduler_type {} does not match {} backend",
                                           Quote(spec.scheduler_type), label)));
  }
  if (Status st = spec.Validate(); !st) return Fail(InvalidJobSpec(st.error().message()));
  if (!TrimSpace(spec.qos).empty()) {
    return Fail(InvalidJobSpec(fmt::format("qos is not supported by {}", label)));
  }
  if (!spec.extra_args.empty()) {
    return Fail(InvalidJobSpec(fmt::format("extra_args are not supported by {}", label)));
  }
  if (!spec.native_options.empty()) {
    return Fail(InvalidJobSpec(fmt::format("native_options are not supported by {}", label)));
  }
  if (!spec.gpu_type.empty()) {
    return Fail(InvalidJobSpec(fmt::format("gpu_type has no portable {} mapping", label)));
  }
  // The shell ends a here-document at the first line equal to its marker, so such a line would cut
  // the script short and leave the rest to be read as shell input. A script that is not inline
  // skips the test.
  if (spec.script_inline && ContainsStandaloneLine(spec.script, heredoc_marker)) {
    return Fail(InvalidJobSpec(
        fmt::format("inline script must not contain reserved heredoc marker {} on its own line",
                    Quote(heredoc_marker))));
  }
  return {};
}

}  // namespace korvanth::hpc

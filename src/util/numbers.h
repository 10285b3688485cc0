// Integers read from numbers that come from outside (JSON of a model
// server, of a log line, of a file another process wrote), with their range
// checked: a double or an unsigned 64-bit value converted to int64_t by a
// bare cast is undefined or wraps when it does not fit.
//
//   ExactInt64(1e3)   -> 1000       ExactInt64(1e20) -> nullopt (an error)
//   ExactInt64(2.5)   -> nullopt
//   CountInt64(1e20)  -> INT64_MAX  (a count that is only shown saturates)
//   CountInt64(2.7)   -> 2          CountInt64(NaN)  -> 0
//
// The JSON readers over these are Int64Of / CountOf in util/json.h (nlohmann's
// value) and in util/fastjson/fastjson.h (simdjson's).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvanth::util {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// INT64_MAX + 1 == -INT64_MIN is a power of two, so both bounds are exact.
inline bool FitsInt64(double d) {
  return d >= static_cast<double>(kInt64Min) && d < -static_cast<double>(kInt64Min);
}

// `d` when it is a whole number within int64_t.
inline std::optional<int64_t> ExactInt64(double d) {
  if (!FitsInt64(d) || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}
inline std::optional<int64_t> ExactInt64(uint64_t u) {
  if (u > static_cast<uint64_t>(kInt64Max)) return std::nullopt;
  return static_cast<int64_t>(u);
}

// `d` cut toward zero and held within int64_t; NaN reads as 0.
inline int64_t CountInt64(double d) {
  if (std::isnan(d)) return 0;
  if (!FitsInt64(d)) return d > 0 ? kInt64Max : kInt64Min;
  return static_cast<int64_t>(d);
}
inline int64_t CountInt64(uint64_t u) { return ExactInt64(u).value_or(kInt64Max); }

// a + b, held at the bound it would pass.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kInt64Max : kInt64Min;
}

}  // namespace korvanth::util

// What this header gives the whole program: code anywhere under korvanth
// says these names without util::.
namespace korvanth {
using util::CountInt64;
using util::ExactInt64;
using util::FitsInt64;
using util::kInt64Max;
using util::kInt64Min;
using util::SaturatingAdd;
}  // namespace korvanth

// Test helpers of the process log's tests: reading files and scrubbing records
// for byte comparisons.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fd_capture.h"
#include "util/fileio.h"

namespace korvanth::util::logging::testing {

using korvanth::testing::FdCapture;

// The file's content; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  return korvanth::ReadFile(path).value_or("");
}

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Replaces the first string value of `key` with `with`, so records compare
// byte for byte whatever the clock and the line numbers.
inline std::string Scrub(std::string record, std::string_view key, std::string_view with) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const size_t start = record.find(marker);
  if (start == std::string::npos) return record;
  const size_t value = start + marker.size();
  const size_t end = record.find('"', value);
  if (end == std::string::npos) return record;
  return record.replace(value, end - value, with);
}

inline std::string ScrubRecord(std::string record) {
  return Scrub(Scrub(std::move(record), "timestamp", "T"), "caller", "C");
}

}  // namespace korvanth::util::logging::testing

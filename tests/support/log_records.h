// Reading a JSON-lines log back in tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace korvanth::testing {

// The records of `text` (one JSON object a line; other lines skipped)
// whose "message" is `message`, in order.
inline std::vector<nlohmann::json> LogRecordsNamed(std::string_view text,
                                                   std::string_view message) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto record = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (record.is_object() && record.value("message", "") == message) out.push_back(record);
    start = end + 1;
  }
  return out;
}

}  // namespace korvanth::testing

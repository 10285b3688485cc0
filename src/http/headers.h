// HTTP header fields: an ordered list of name/value pairs whose names compare
// case-insensitively (ASCII), as HTTP defines them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanth::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of the name with one field.
  void Set(std::string name, std::string value);
  // Removes every field of the name.
  void Del(std::string_view name);

  // The first value of the name; empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  // All fields in the order they were added, names as given.
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive equality of header names.
bool HeaderNameEqual(std::string_view a, std::string_view b);

}  // namespace korvanth::http

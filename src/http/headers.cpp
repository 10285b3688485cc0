/*
 * Keeps header fields in one vector in the order they were added and finds them by a linear scan
 * that ignores ASCII case in names but leaves their spelling as given.
 */
#include "http/headers.h"

#include <algorithm>

#include "util/text.h"

namespace korvanth::http {

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run before name is moved from. The new field lands at the end.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return HeaderNameEqual(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (HeaderNameEqual(e.first, name)) return e.second;
  }
  // A field with an empty value gives the same result; Has tells the two apart.
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return HeaderNameEqual(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (HeaderNameEqual(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace korvanth::http

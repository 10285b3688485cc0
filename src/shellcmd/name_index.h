// A fixed set of names, such as those of the programs a table knows, looked
// up by a word's text. Every command of a text asks such sets about its
// name, and most names are short: an open-addressed table (a power of two
// in size, at most half full) keyed by FNV-1a answers in a probe or two,
// without the hashing setup and the division of a general hash map, and its
// slots lie together in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanth::shellcmd {

class NameIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  NameIndex() = default;
  // Each name's number is its place in names; a name given again keeps its
  // first place.
  explicit NameIndex(std::vector<std::string> names) : names_(std::move(names)) {
    size_t size = 4;
    while (size < 2 * names_.size()) size *= 2;
    slots_.assign(size, 0);
    for (size_t i = 0; i < names_.size(); ++i) {
      if (Find(names_[i]) != npos) continue;
      size_t at = Hash(names_[i]) & (size - 1);
      while (slots_[at] != 0) at = (at + 1) & (size - 1);
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  // The number of the name, or npos.
  size_t Find(std::string_view name) const {
    if (slots_.empty()) return npos;
    const size_t mask = slots_.size() - 1;
    for (size_t at = Hash(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const size_t i = slots_[at] - 1;
      if (names_[i] == name) return i;
    }
    return npos;
  }

  size_t size() const { return names_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }

 private:
  static size_t Hash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h ^ (h >> 32));
  }

  std::vector<std::string> names_;
  // A name's place plus one; 0 for an empty slot.
  std::vector<uint32_t> slots_;
};

}  // namespace korvanth::shellcmd
